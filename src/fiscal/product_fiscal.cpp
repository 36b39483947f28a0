/*
 * Turns a product's fiscal data between form JSON, the ProductFiscal record and the ESTOQUE
 * columns, all driven by the kFields table. The same table yields the SQL texts, the parameter
 * list, the JSON keys and the positions at which a row is read, so its order ties these functions
 * together. Input is cleaned and bounded by parse_product_fiscal on the way to
 * save_product_fiscal; reading a row back only fills in defaults and corrects a few values. A new
 * column needs a member in ProductFiscal and an entry in the table.
 */
#include "fiscal/product_fiscal.hpp"

#include <cmath>
#include <iterator>
#include <string_view>
#include <variant>

#include "common/text.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_args.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// How the form's member becomes the field.
enum class Rule {
  // Fewer than n digits are kept as they are, without padding.
  Digits,     // the first n ASCII digits of the text
  Text,       // trimmed, the default when empty, the first n characters
  UpperText,  // as Text, upper-cased after the cut
  Cfop,       // up to n digits; an absent member or no digit gives the default
  Origin,     // an integer held to 0..8
  Rate,       // a number with its default, held to 0..100
  // True or false as arg_bool reads the member.
  Flag,
  IsText,     // only when the item bears the selective tax
  // As Rate with a default of 0, but forced to 0 without the selective tax.
  IsRate,
  Scale,      // "S", "N" or empty
  Quantity,   // above 0, else 1
  Price,      // not below 0, at most what NUMERIC(13,2) holds
};

using TextField = std::string ProductFiscal::*;
using NumberField = double ProductFiscal::*;
using IntField = int64_t ProductFiscal::*;
using FlagField = bool ProductFiscal::*;
using Member = std::variant<TextField, NumberField, IntField, FlagField>;

// The type behind `member` must suit `rule`: parse_field fetches it with std::get, which throws
// std::bad_variant_access on a mismatch that the compiler does not catch. `n` matters only to the
// rules that cut text. The defaults serve both a blank form value and an empty or NULL column.
struct Field {
  std::string_view key;
  std::string_view column;
  Member member;
  Rule rule;
  size_t n = 0;
  std::string_view text_default = "";
  double number_default = 0;
  // Used only when the UPDATE parameters are built: a blank text is then stored as NULL instead of
  // as an empty string.
  bool null_when_blank = false;  // the documents leave the tag out
};

using P = ProductFiscal;

// The fiscal columns in the order of both statements.
const Field kFields[] = {
    {"ncm", "NCM", &P::ncm, Rule::Digits, 8},
    {"cest", "CEST", &P::cest, Rule::Digits, 7},
    {"gtinEan", "GTIN_EAN", &P::gtin_ean, Rule::Text, 20},
    {"unidadeTributavel", "UNIDADE_TRIBUTAVEL", &P::unidade_tributavel, Rule::UpperText, 10, "UN"},
    {"cfopInterno", "CFOP_INTERNO", &P::cfop_interno, Rule::Cfop, 4, "5102"},
    {"cfopExterno", "CFOP_EXTERNO", &P::cfop_externo, Rule::Cfop, 4, "6102"},
    {"origemMercadoria", "ORIGEM_MERCADORIA", &P::origem_mercadoria, Rule::Origin},
    {"csosn", "CSOSN", &P::csosn, Rule::Text, 5, "102"},
    {"cstIcms", "CST_ICMS", &P::cst_icms, Rule::Text, 5, "00"},
    {"aliquotaIcms", "ALIQUOTA_ICMS", &P::aliquota_icms, Rule::Rate},
    {"cstPis", "CST_PIS", &P::cst_pis, Rule::Text, 5, "49"},
    {"aliquotaPis", "ALIQUOTA_PIS", &P::aliquota_pis, Rule::Rate},
    {"cstCofins", "CST_COFINS", &P::cst_cofins, Rule::Text, 5, "49"},
    {"aliquotaCofins", "ALIQUOTA_COFINS", &P::aliquota_cofins, Rule::Rate},
    {"cstIpi", "CST_IPI", &P::cst_ipi, Rule::Text, 5, "99"},
    {"aliquotaIpi", "ALIQUOTA_IPI", &P::aliquota_ipi, Rule::Rate},
    {"cstIbsCbs", "CST_IBS_CBS", &P::cst_ibs_cbs, Rule::Text, 10, "000"},
    {"cclassTrib", "CCLASS_TRIB", &P::cclass_trib, Rule::Text, 20, "000001"},
    {"aliquotaCbs", "ALIQUOTA_CBS", &P::aliquota_cbs, Rule::Rate, 0, "", 0.9},
    {"aliquotaIbsUf", "ALIQUOTA_IBS_UF", &P::aliquota_ibs_uf, Rule::Rate, 0, "", 0.05},
    {"aliquotaIbsMun", "ALIQUOTA_IBS_MUN", &P::aliquota_ibs_mun, Rule::Rate, 0, "", 0.05},
    {"reducaoAliquota", "REDUCAO_ALIQUOTA", &P::reducao_aliquota, Rule::Rate},
    {"creditoPresumidoRtc", "CREDITO_PRESUMIDO_RTC", &P::credito_presumido_rtc, Rule::Text, 20},
    {"temIs", "TEM_IS", &P::tem_is, Rule::Flag},
    {"cstIs", "CST_IS", &P::cst_is, Rule::IsText, 10},
    {"cclassTribIs", "CCLASS_TRIB_IS", &P::cclass_trib_is, Rule::IsText, 20},
    {"aliquotaIs", "ALIQUOTA_IS", &P::aliquota_is, Rule::IsRate},
    {"servicoCtribNac", "SERVICO_CTRIB_NAC", &P::servico_ctrib_nac, Rule::Text, 30},
    {"servicoNbs", "SERVICO_NBS", &P::servico_nbs, Rule::Text, 30},
    {"servicoCindop", "SERVICO_CINDOP", &P::servico_cindop, Rule::Text, 20},
    {"servicoAliquotaIss", "SERVICO_ALIQUOTA_ISS", &P::servico_aliquota_iss, Rule::Rate, 0, "", 2.0},
    {"servicoIssRetido", "SERVICO_ISS_RETIDO", &P::servico_iss_retido, Rule::Flag},
    {"servicoLocalIncidencia", "SERVICO_LOCAL_INCIDENCIA", &P::servico_local_incidencia, Rule::Text, 30,
     "ESTABELECIMENTO_PRESTADOR"},
    {"tipoItemSped", "TIPO_ITEM_SPED", &P::tipo_item_sped, Rule::Text, 2, "00"},
    {"cbenef", "CBENEF", &P::cbenef, Rule::UpperText, 30, "", 0, true},
    {"indEscala", "IND_ESCALA", &P::ind_escala, Rule::Scale, 0, "", 0, true},
    {"cnpjFabricante", "CNPJ_FABRICANTE", &P::cnpj_fabricante, Rule::Digits, 14, "", 0, true},
    {"codFci", "COD_FCI", &P::cod_fci, Rule::UpperText, 36, "", 0, true},
    {"codAnp", "COD_ANP", &P::cod_anp, Rule::Digits, 9, "", 0, true},
    {"aliquotaFcp", "ALIQUOTA_FCP", &P::aliquota_fcp, Rule::Rate},
    {"enqIpi", "ENQ_IPI", &P::enq_ipi, Rule::Text, 5, "999"},
    {"qtdTributavel", "QTD_TRIBUTAVEL", &P::qtd_tributavel, Rule::Quantity, 0, "", 1.0},
    {"anvisaCodigo", "ANVISA_CODIGO", &P::anvisa_codigo, Rule::Text, 13, "", 0, true},
    {"anvisaMotivoIsencao", "ANVISA_MOTIVO_ISENCAO", &P::anvisa_motivo_isencao, Rule::Text, 255, "", 0, true},
    {"anvisaPmc", "ANVISA_PMC", &P::anvisa_pmc, Rule::Price},
};
// Catches an entry added to or dropped from the table, but not a ProductFiscal member that has no
// entry.
static_assert(std::size(kFields) == 45);

// The largest value NUMERIC(13,2) holds.
constexpr double kMaxPrice = 99999999999.99;

// Only a JSON text counts: a code sent as the number 1234 reads as empty.
std::string text_member(const json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Punctuation is skipped rather than ending the scan: "12.34-56" with n = 4 gives "1234".
std::string first_digits(std::string_view s, size_t n) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9' && out.size() < n) out.push_back(c);
  return out;
}

// A non-finite number (typed as "inf" or "nan") counts as left out.
double finite_or(double x, double dflt) { return std::isfinite(x) ? x : dflt; }
// NaN fails both comparisons and would pass through unchanged, so callers run finite_or first.
double held_0_100(double x) { return x < 0 ? 0 : x > 100 ? 100 : x; }

// Holds the origin to 0..8. A JSON fraction, even 2.0, counts as 0, as do null and a boolean.
int64_t origin_of(const json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return 0;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    // Compared before the cast, so a huge unsigned value becomes 8 rather than a negative number
    // that would end up as 0.
    return it->get<uint64_t>() > 8 ? 8 : static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else if (it->is_string()) {
    // Trimmed, an optional sign and digits; anything else (a point included) is 0.
    v = arg_i64_or(json{{"v", *it}}, "v", 0);
  } else {
    return 0;
  }
  return v < 0 ? 0 : v > 8 ? 8 : v;
}

// Cleans one form member by its rule and writes it through the member pointer. It reads `tem_is`
// as an argument because the selective-tax fields depend on a different member than their own.
void parse_field(const Field& f, const json& obj, bool tem_is, ProductFiscal& out) {
  const std::string raw = text_member(obj, f.key);
  const std::string_view trimmed = common::trim_unicode_ws(raw);
  const auto text = [&](std::string v) { out.*std::get<TextField>(f.member) = std::move(v); };
  const auto number = [&](double v) { out.*std::get<NumberField>(f.member) = v; };
  switch (f.rule) {
    case Rule::Digits:
      text(first_digits(raw, f.n));
      break;
    case Rule::Text:
    case Rule::UpperText: {
      // A blank or missing text takes the default before the cut. Trimming also comes first, so
      // leading blanks do not use up the n characters.
      std::string t = common::first_chars(trimmed.empty() ? f.text_default : trimmed, f.n);
      text(f.rule == Rule::UpperText ? common::to_upper_unicode(t) : t);
      break;
    }
    case Rule::Cfop: {
      const auto it = obj.find(f.key);
      const bool given = it != obj.end() && it->is_string();
      // The default is used both for a missing member and for a text without digits: "5.102" gives
      // "5102", "abc" gives the default, and "51" stays "51".
      const std::string d = first_digits(given ? std::string_view(raw) : f.text_default, f.n);
      text(d.empty() ? std::string(f.text_default) : d);
      break;
    }
    case Rule::Origin:
      out.*std::get<IntField>(f.member) = origin_of(obj, f.key);
      break;
    case Rule::Rate:
      // The non-finite check must come before the bounds: "inf" then gives the field's default,
      // whereas bounding it first would give 100. A finite 150 becomes 100 and -3 becomes 0.
      number(held_0_100(finite_or(arg_f64_or(obj, f.key, f.number_default), f.number_default)));
      break;
    case Rule::Flag:
      out.*std::get<FlagField>(f.member) = arg_bool(obj, f.key);
      break;
    case Rule::IsText:
      // Codes sent along with an unset "temIs" are dropped, so no selective-tax data stays on an
      // item that does not bear it.
      text(tem_is ? common::first_chars(trimmed, f.n) : std::string());
      break;
    case Rule::IsRate:
      number(tem_is ? held_0_100(finite_or(arg_f64_or(obj, f.key, 0), 0)) : 0.0);
      break;
    case Rule::Scale: {
      // Only the first character decides: "sim" gives "S", "n" gives "N" and "x" gives the empty
      // text.
      const std::string s = common::to_upper_unicode(common::first_chars(trimmed, 1));
      text(s == "S" || s == "N" ? s : std::string());
      break;
    }
    case Rule::Quantity: {
      // Zero and negative quantities become 1 as well, not just missing or non-finite ones.
      const double q = arg_f64_or(obj, f.key, 1.0);
      number(std::isfinite(q) && q > 0 ? q : 1.0);
      break;
    }
    case Rule::Price: {
      const double m = finite_or(arg_f64_or(obj, f.key, 0), 0);
      // Held to the column's limit so that an oversized price is stored as 99999999999.99 instead
      // of making the UPDATE fail.
      number(m < 0 ? 0 : m > kMaxPrice ? kMaxPrice : m);
      break;
    }
  }
}

}  // namespace

// These values come from the member initialisers in ProductFiscal, while parsing and reading a row
// use the defaults in kFields; a changed default must be changed in both.
ProductFiscal default_product_fiscal() { return ProductFiscal{}; }

ProductFiscal parse_product_fiscal(const json& fiscal) {
  static const json empty = json::object();
  const json& obj = fiscal.is_object() ? fiscal : empty;
  // Read ahead of the loop so that the selective-tax fields do not depend on where "temIs" stands
  // in the table.
  const bool tem_is = arg_bool(obj, "temIs");
  ProductFiscal out;
  for (const auto& f : kFields) parse_field(f, obj, tem_is, out);
  return out;
}

// Built once on first use; the returned reference stays valid for the rest of the program. The
// comma goes in front of every column but the first.
const std::string& product_fiscal_update_sql() {
  static const std::string sql = [] {
    std::string s = "UPDATE ESTOQUE SET ";
    for (size_t i = 0; i < std::size(kFields); ++i) s += (i ? ", " : "") + std::string(kFields[i].column) + " = ?";
    return s + " WHERE ID = ?";
  }();
  return sql;
}

// Carries neither the product id nor aliases, so product_fiscal_from_row finds each value by its
// position in kFields.
const std::string& product_fiscal_select_sql() {
  static const std::string sql = [] {
    std::string s = "SELECT ";
    for (size_t i = 0; i < std::size(kFields); ++i) s += (i ? ", " : "") + std::string(kFields[i].column);
    return s + " FROM ESTOQUE WHERE ID = ?";
  }();
  return sql;
}

// Walks kFields in the same order as the UPDATE's placeholders and visits each member pointer to
// pick the parameter type. The result has 46 entries: 45 columns and the id.
std::vector<db::Param> product_fiscal_params(int32_t product_id, const ProductFiscal& r) {
  std::vector<db::Param> out;
  out.reserve(std::size(kFields) + 1);
  for (const auto& f : kFields) {
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, TextField>) {
            const std::string& s = r.*m;
            // Tested on the trimmed text, so a record filled without parse_product_fiscal that
            // holds only blanks is stored as NULL too.
            if (f.null_when_blank && common::trim_unicode_ws(s).empty())
              out.emplace_back(std::monostate{});
            else
              out.emplace_back(s);
          } else if constexpr (std::is_same_v<M, NumberField>) {
            out.emplace_back(r.*m);
          } else if constexpr (std::is_same_v<M, IntField>) {
            out.emplace_back(r.*m);
          } else {
            // Flags are stored as the integers 1 and 0; product_fiscal_from_row takes exactly 1 as
            // true.
            out.emplace_back(int64_t{r.*m ? 1 : 0});
          }
        },
        f.member);
  }
  // Must stay last, since the id's placeholder is in the WHERE clause after all the columns.
  out.emplace_back(int64_t{product_id});
  return out;
}

// Replaces all 45 columns: a key missing from `fiscal` writes its default over the stored value,
// so a caller changing one field must pass the others as well.
db::ClientResult<void> save_product_fiscal(db::Tx& tx, int32_t product_id, const json& fiscal) {
  const auto params = product_fiscal_params(product_id, parse_product_fiscal(fiscal));
  return tx.exec(product_fiscal_update_sql(), params);
}

// Unlike the UPDATE parameters, blank texts stay "" here even for columns stored as NULL, and
// flags are JSON booleans.
json product_fiscal_json(const ProductFiscal& r, int64_t product_id, bool configured) {
  json out = json::object();
  out["produtoId"] = product_id;
  out["configured"] = configured;
  for (const auto& f : kFields) {
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, NumberField>)
            out[std::string(f.key)] = std::isfinite(r.*m) ? json(r.*m) : json(nullptr);
          else
            out[std::string(f.key)] = r.*m;
        },
        f.member);
  }
  return out;
}

// Expects a row from product_fiscal_select_sql, because column i is taken to be kFields[i].
ProductFiscal product_fiscal_from_row(const db::ResultRow& row) {
  ProductFiscal out;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, TextField>) {
            std::string t = column_text(row, i);
            // Only an entirely empty text takes the default; lengths, digits and letter case are
            // not checked again.
            out.*m = t.empty() ? std::string(f.text_default) : std::move(t);
          } else if constexpr (std::is_same_v<M, NumberField>) {
            // NULL gives the default, but a stored rate is not held to 0..100 as it is when parsed
            // from the form.
            out.*m = column_f64(row, i).value_or(f.number_default);
          } else if constexpr (std::is_same_v<M, IntField>) {
            const int64_t o = column_i64(row, i);
            out.*m = o < 0 ? 0 : o > 8 ? 8 : o;
          } else {
            out.*m = column_i64(row, i) == 1;
          }
        },
        f.member);
  }
  // Written as a negated comparison so that NaN, which compares false with everything, also
  // becomes 1.
  if (!(out.qtd_tributavel > 0)) out.qtd_tributavel = 1.0;
  return out;
}

bool product_fiscal_configured(const ProductFiscal& r) { return !r.ncm.empty() || !r.servico_ctrib_nac.empty(); }

std::expected<std::optional<ProductFiscal>, std::string> load_product_fiscal(const db::DbPool& pool,
                                                                             int32_t product_id) {
  // A product table that cannot be made sure of is still read as it stands.
  (void)db::ensure_estoque_v33(pool);
  // Kept in this function's scope because the span handed to the query only points at it.
  const db::Param id{int64_t{product_id}};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(product_fiscal_select_sql(), std::span<const db::Param>(&id, 1));
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  if (rows->empty()) return std::optional<ProductFiscal>{};
  return std::optional<ProductFiscal>{product_fiscal_from_row(rows->front())};
}

}  // namespace qv::fiscal
