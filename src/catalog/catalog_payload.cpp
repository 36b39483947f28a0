#include "catalog/catalog_payload.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <charconv>
#include <limits>

#include "catalog/extras_args.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"

namespace qv::catalog {

std::optional<std::string> json_value_text_or_json(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<int32_t> json_value_as_i32(const json& v) {
  int64_t x = 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
      return static_cast<int32_t>(u);
    }
    x = v.get<int64_t>();
  } else if (v.is_string()) {
    std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    uint64_t u = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    if (u > 2147483648ULL) return std::nullopt;
    x = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  } else {
    return std::nullopt;
  }
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(x);
}

int32_t payload_id(const json& payload) {
  if (!payload.is_object()) return json_value_as_i32(payload).value_or(0);
  if (const auto it = payload.find("id"); it != payload.end())
    if (const auto id = json_value_as_i32(*it)) return *id;
  if (const auto it = payload.find("ID"); it != payload.end())
    if (const auto id = json_value_as_i32(*it)) return *id;
  return 0;
}

std::string fold_search_term(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const std::string clean = common::sanitize_utf8(text);
  if (U_FAILURE(status)) return common::to_upper_unicode(clean);
  const icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size()))),
                     status);
  if (U_FAILURE(status)) return common::to_upper_unicode(clean);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (c < 0x300 || c > 0x36F) bare.append(c);
    i += U16_LENGTH(c);
  }
  std::string out;
  bare.toUTF8String(out);
  return common::to_upper_unicode(out);
}

std::string sql_fold_expression(std::string_view expr) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"Á", "A"}, {"À", "A"}, {"Â", "A"}, {"Ã", "A"}, {"Ä", "A"}, {"á", "A"}, {"à", "A"}, {"â", "A"},
      {"ã", "A"}, {"ä", "A"}, {"É", "E"}, {"È", "E"}, {"Ê", "E"}, {"Ë", "E"}, {"é", "E"}, {"è", "E"},
      {"ê", "E"}, {"ë", "E"}, {"Í", "I"}, {"Ì", "I"}, {"Î", "I"}, {"Ï", "I"}, {"í", "I"}, {"ì", "I"},
      {"î", "I"}, {"ï", "I"}, {"Ó", "O"}, {"Ò", "O"}, {"Ô", "O"}, {"Õ", "O"}, {"Ö", "O"}, {"ó", "O"},
      {"ò", "O"}, {"ô", "O"}, {"õ", "O"}, {"ö", "O"}, {"Ú", "U"}, {"Ù", "U"}, {"Û", "U"}, {"Ü", "U"},
      {"ú", "U"}, {"ù", "U"}, {"û", "U"}, {"ü", "U"}, {"Ç", "C"}, {"ç", "C"}, {"Ñ", "N"}, {"ñ", "N"},
  };
  std::string s = "UPPER(" + std::string(expr) + ")";
  for (const auto& [from, to] : kPairs) s = "REPLACE(" + s + ", '" + std::string(from) + "', '" + std::string(to) + "')";
  return s;
}

std::string json_value_digits(const json& v) {
  const std::string text = v.is_null() ? std::string() : json_value_text_or_json(v).value_or(std::string());
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<std::string> payload_cpf_cnpj(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (const auto it = payload.find("cpf_cnpj"); it != payload.end() && !it->is_null())
    return json_value_text_or_json(*it);
  if (const auto it = payload.find("cpfCnpj"); it != payload.end()) return json_value_text_or_json(*it);
  return std::nullopt;
}

std::expected<json, std::string> query_rows_as_json(const db::DbPool& pool, std::string_view sql,
                                                    std::span<const db::Param> params) {
  auto rows = args::query(pool, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
}

}  // namespace qv::catalog
