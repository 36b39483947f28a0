/*
 * Checks and normalizes the codes that GTIN lookup and recording share, and reads and writes the
 * table FISCAL_GTIN_CACHE. Codes are reduced to their digits first, so dotted and plain forms come
 * out equal. A write stores the main fields in columns and the whole record as JSON; a read trusts
 * the columns and takes from the JSON only the fields that have none. Database trouble is not
 * reported: a write returns quietly and a read looks like a miss.
 */
#include "fiscal/catalogue/gtin_rules.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "common/text.hpp"
#include "db/pool.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

namespace {

// Also true for an empty text, so callers test the length first.
bool all_zeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// Nothing is padded or cut: for length 8, "2202.10.00" gives 22021000, while "2202.10" and
// "00000000" give none.
std::optional<std::string> complete_code(std::string_view text, std::size_t length) {
  std::string d = digits_only(text);
  if (d.size() != length || all_zeros(d)) return std::nullopt;
  return d;
}

db::Param text_or_null(const json& v, std::size_t width) {
  if (!v.is_string()) return std::monostate{};
  return common::first_chars(v.get_ref<const std::string&>(), width);
}

// An unusable code becomes NULL in its column, though the JSON payload keeps the text as it came.
db::Param code_or_null(const json& v, std::optional<std::string> (*normal)(std::string_view)) {
  if (!v.is_string()) return std::monostate{};
  auto c = normal(v.get_ref<const std::string&>());
  if (!c) return std::monostate{};
  return *c;
}

const json& member(const json& o, const char* key) {
  static const json none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// An empty column becomes null, which the lookup reads as a missing value.
json text_or_json_null(std::string s) { return s.empty() ? json(nullptr) : json(std::move(s)); }

}  // namespace

std::expected<std::string, std::string> validate_gtin(std::string_view text) {
  std::string d = digits_only(text);
  if (d.size() != 8 && d.size() != 12 && d.size() != 13 && d.size() != 14)
    return std::unexpected("Informe um código de barras GTIN/EAN válido com 8, 12, 13 ou 14 dígitos.");
  if (all_zeros(d)) return std::unexpected("Código de barras zerado inválido.");
  // Only the 13-digit form is refused for a leading 2; the other lengths go on to the check digit.
  if (d.size() == 13 && d.front() == '2')
    return std::unexpected("Códigos iniciados por 2 são de uso interno/balança e não possuem cadastro global GTIN.");
  int sum = 0;
  int weight = 3;
  // The loop starts just left of the check digit, with weights 3, 1, 3 going leftwards. For
  // 12345670 the sum is 21+6+15+4+9+2+3 = 60.
  for (std::size_t i = d.size() - 1; i-- > 0;) {
    sum += (d[i] - '0') * weight;
    weight = weight == 3 ? 1 : 3;
  }
  // A sum ending in 0 needs its own case, since 10 is no digit: 60 gives 0, while 47 gives 3.
  int check = sum % 10 == 0 ? 0 : 10 - sum % 10;
  if (check != d.back() - '0') return std::unexpected("Dígito verificador do código de barras (GTIN/EAN) inválido.");
  return d;
}

std::optional<std::string> normalize_ncm(std::string_view text) { return complete_code(text, 8); }
std::optional<std::string> normalize_cest(std::string_view text) { return complete_code(text, 7); }

// Case and outer blanks do not matter, so " mei " gives 4. Whatever is not listed, an empty regime
// included, gives 1.
int regime_crt_code(std::string_view regime) {
  std::string r = common::ascii_upper(common::trim_unicode_ws(regime));
  if (r == "4" || r == "MEI") return 4;
  for (std::string_view normal : {"3", "NORMAL", "LUCRO_REAL", "REGIME_NORMAL", "REGIME_REGULAR", "LUCRO_PRESUMIDO"})
    if (r == normal) return 3;
  return 1;
}

void gtin_cache_put(const db::DbPool& pool, const json& record) {
  if (!record.is_object() || record.empty()) return;
  const json& gtin = member(record, "gtin");
  // The GTIN is the row's key, so a record without one is not stored. It is not validated here;
  // that is up to the caller.
  if (!gtin.is_string() || gtin.get_ref<const std::string&>().empty()) return;
  const json& unidade = member(record, "unidade");
  const json& fonte = member(record, "fonte");
  const json& confianca = member(record, "confianca");
  // Stays 50 when "confianca" is missing or no integer; even 98.0 counts as no integer.
  int64_t confidence = 50;
  if (confianca.is_number_integer())
    confidence = confianca.is_number_unsigned() ? static_cast<int32_t>(confianca.get<uint64_t>())
                                                : static_cast<int32_t>(confianca.get<int64_t>());
  std::string payload;
  try {
    payload = record.dump();
  } catch (const json::exception&) {
    payload = "{}";  // text that is not UTF-8 cannot be written as JSON
  }
  std::vector<db::Param> params{
      gtin.get<std::string>(),
      text_or_null(member(record, "descricao"), 240),
      text_or_null(member(record, "marca"), 120),
      code_or_null(member(record, "ncm"), normalize_ncm),
      code_or_null(member(record, "cest"), normalize_cest),
      unidade.is_string() ? db::Param(common::first_chars(unidade.get_ref<const std::string&>(), 10)) : db::Param("UN"),
      fonte.is_string() ? db::Param(common::first_chars(fonte.get_ref<const std::string&>(), 32)) : db::Param("MANUAL"),
      confidence,
      std::move(payload),
  };
  if (!pool.valid()) return;
  auto conn = db::get_connection(pool);
  if (!conn) return;
  // MATCHING keeps one row per GTIN. A later record replaces every column, nulls included,
  // whatever the confidence of either.
  auto r = conn->conn().exec(
      "UPDATE OR INSERT INTO FISCAL_GTIN_CACHE (GTIN, DESCRICAO, MARCA, NCM, CEST, UNIDADE, FONTE, CONFIANCA, "
      "PAYLOAD_JSON, ATUALIZADO_EM) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) MATCHING (GTIN)",
      params);
  if (!r && db::is_connection_error(r.error())) conn->mark_broken();
}

std::optional<json> gtin_cache_get(const db::DbPool& pool, std::string_view gtin) {
  if (!pool.valid()) return std::nullopt;
  auto conn = db::get_connection(pool);
  if (!conn) return std::nullopt;
  std::vector<db::Param> params{std::string(gtin)};
  auto rows = conn->conn().query(
      "SELECT FIRST 1 GTIN, DESCRICAO, MARCA, NCM, CEST, UNIDADE, FONTE, CONFIANCA, PAYLOAD_JSON "
      "FROM FISCAL_GTIN_CACHE WHERE GTIN = ?",
      params);
  if (!rows) {
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  const db::ResultRow& row = rows->front();
  // A payload that does not parse becomes an empty object, so the columns still make a usable
  // record.
  json payload = json::parse(rows::row_col_text(row, 8), nullptr, false);
  if (!payload.is_object()) payload = json::object();
  // The image and nutrition data have no column of their own; they survive a rewrite only because
  // the record returned here carries them back into the next payload.
  auto from_payload = [&](const char* key) {
    auto it = payload.find(key);
    return it == payload.end() ? json(nullptr) : *it;
  };
  std::string unidade = rows::row_col_text(row, 5);
  std::string fonte = rows::row_col_text(row, 6);
  return json{{"gtin", rows::row_col_text(row, 0)},
              {"descricao", text_or_json_null(rows::row_col_text(row, 1))},
              {"marca", text_or_json_null(rows::row_col_text(row, 2))},
              {"ncm", text_or_json_null(rows::row_col_text(row, 3))},
              {"cest", text_or_json_null(rows::row_col_text(row, 4))},
              {"unidade", unidade.empty() ? std::string("UN") : unidade},
              {"imagemUrl", from_payload("imagemUrl")},
              {"nutricao", from_payload("nutricao")},
              {"fonte", fonte.empty() ? std::string("CACHE_LOCAL") : fonte},
              {"confianca", rows::row_col_i64(row, 7)}};
}

}  // namespace qv::fiscal
