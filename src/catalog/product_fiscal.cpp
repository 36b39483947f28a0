/*
 * Writes the fiscal columns of a product with one UPDATE that is driven by a single table of
 * fields. Each row of that table names the JSON key, the column and the kind of cleaning, and both
 * the SQL text and the parameter list walk it in the same order, so the placeholders and the
 * values stay paired. Bad input is not refused: it is cut, clamped or replaced by a default. The
 * caller supplies the transaction.
 */
#include "catalog/product_fiscal.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "catalog/extras_args.hpp"
#include "common/text.hpp"

namespace qv::catalog {

namespace {

using json = nlohmann::json;

// Selects the branch of the switch in product_fiscal_params. A new kind needs a case there that
// adds exactly one parameter; without it, the values after it would shift to the wrong columns.
enum class Kind {
  Digits,     // the first n digits of the text
  Text,       // trimmed, default when empty, first n characters
  UpperText,  // as Text, upper-cased after the cut
  NullText,   // as UpperText or Text; blank is stored as NULL
  Cfop,       // up to 4 digits; none gives the default
  Origin,     // integer 0..8
  Rate,       // number with default, held to 0..100
  Flag,
  IsText,     // only when the item bears the selective tax
  IsRate,
  Scale,      // "S", "N" or empty
  Quantity,   // above 0, else 1
  Money,      // not below 0
};

// One row of the table. n is the limit in characters or digits and matters only to the text-like
// kinds; number_default is read only by Rate, and upper only by NullText.
struct Field {
  std::string_view key;
  std::string_view column;
  Kind kind;
  size_t n = 0;
  std::string_view text_default = "";
  double number_default = 0;
  bool upper = false;
};

// The fiscal columns in the order of the statement.
constexpr Field kFields[] = {
    {"ncm", "NCM", Kind::Digits, 8},
    {"cest", "CEST", Kind::Digits, 7},
    {"gtinEan", "GTIN_EAN", Kind::Text, 20},
    {"unidadeTributavel", "UNIDADE_TRIBUTAVEL", Kind::UpperText, 10, "UN"},
    {"cfopInterno", "CFOP_INTERNO", Kind::Cfop, 4, "5102"},
    {"cfopExterno", "CFOP_EXTERNO", Kind::Cfop, 4, "6102"},
    {"origemMercadoria", "ORIGEM_MERCADORIA", Kind::Origin},
    {"csosn", "CSOSN", Kind::Text, 5, "102"},
    {"cstIcms", "CST_ICMS", Kind::Text, 5, "00"},
    {"aliquotaIcms", "ALIQUOTA_ICMS", Kind::Rate},
    {"cstPis", "CST_PIS", Kind::Text, 5, "49"},
    {"aliquotaPis", "ALIQUOTA_PIS", Kind::Rate},
    {"cstCofins", "CST_COFINS", Kind::Text, 5, "49"},
    {"aliquotaCofins", "ALIQUOTA_COFINS", Kind::Rate},
    {"cstIpi", "CST_IPI", Kind::Text, 5, "99"},
    {"aliquotaIpi", "ALIQUOTA_IPI", Kind::Rate},
    {"cstIbsCbs", "CST_IBS_CBS", Kind::Text, 10, "000"},
    {"cclassTrib", "CCLASS_TRIB", Kind::Text, 20, "000001"},
    {"aliquotaCbs", "ALIQUOTA_CBS", Kind::Rate, 0, "", 0.9},
    {"aliquotaIbsUf", "ALIQUOTA_IBS_UF", Kind::Rate, 0, "", 0.05},
    {"aliquotaIbsMun", "ALIQUOTA_IBS_MUN", Kind::Rate, 0, "", 0.05},
    {"reducaoAliquota", "REDUCAO_ALIQUOTA", Kind::Rate},
    {"creditoPresumidoRtc", "CREDITO_PRESUMIDO_RTC", Kind::Text, 20},
    {"temIs", "TEM_IS", Kind::Flag},
    {"cstIs", "CST_IS", Kind::IsText, 10},
    {"cclassTribIs", "CCLASS_TRIB_IS", Kind::IsText, 20},
    {"aliquotaIs", "ALIQUOTA_IS", Kind::IsRate},
    {"servicoCtribNac", "SERVICO_CTRIB_NAC", Kind::Text, 30},
    {"servicoNbs", "SERVICO_NBS", Kind::Text, 30},
    {"servicoCindop", "SERVICO_CINDOP", Kind::Text, 20},
    {"servicoAliquotaIss", "SERVICO_ALIQUOTA_ISS", Kind::Rate, 0, "", 2.0},
    {"servicoIssRetido", "SERVICO_ISS_RETIDO", Kind::Flag},
    {"servicoLocalIncidencia", "SERVICO_LOCAL_INCIDENCIA", Kind::Text, 30, "ESTABELECIMENTO_PRESTADOR"},
    {"tipoItemSped", "TIPO_ITEM_SPED", Kind::Text, 2, "00"},
    {"cbenef", "CBENEF", Kind::NullText, 30, "", 0, true},
    {"indEscala", "IND_ESCALA", Kind::Scale},
    {"cnpjFabricante", "CNPJ_FABRICANTE", Kind::Digits, 14},
    {"codFci", "COD_FCI", Kind::NullText, 36, "", 0, true},
    {"codAnp", "COD_ANP", Kind::Digits, 9},
    {"aliquotaFcp", "ALIQUOTA_FCP", Kind::Rate},
    {"enqIpi", "ENQ_IPI", Kind::Text, 5, "999"},
    {"qtdTributavel", "QTD_TRIBUTAVEL", Kind::Quantity},
    {"anvisaCodigo", "ANVISA_CODIGO", Kind::NullText, 13},
    {"anvisaMotivoIsencao", "ANVISA_MOTIVO_ISENCAO", Kind::NullText, 255},
    {"anvisaPmc", "ANVISA_PMC", Kind::Money},
};
// Ties the table to the count the header documents. Adding a column means changing both, while the
// SQL and the parameters follow the table by themselves.
static_assert(std::size(kFields) == 45);

// These are stored as NULL when blank, so the documents leave their tags out.
bool null_when_blank(std::string_view column) {
  // Matched by column name, so a renamed column must change here too. The rule is separate from
  // the kind: NCM and CNPJ_FABRICANTE are both Digits, but a blank NCM stays an empty string while
  // a blank CNPJ_FABRICANTE becomes NULL.
  return column == "CBENEF" || column == "IND_ESCALA" || column == "CNPJ_FABRICANTE" || column == "COD_FCI" ||
         column == "COD_ANP" || column == "ANVISA_CODIGO" || column == "ANVISA_MOTIVO_ISENCAO";
}

// A member that is absent or not a string reads as empty. A code sent as the JSON number 102
// therefore counts as blank and takes the field's default.
std::string text_member(const json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Skips everything but digits and stops collecting at n: "8471.30.12" with n = 8 gives "84713012".
std::string digits(std::string_view s, size_t n) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9' && out.size() < n) out.push_back(c);
  return out;
}

// Gives the default when the member is absent, blank, of another type or not wholly numeric, as in
// "18%". The result can still be infinite or NaN, so each caller tests or clamps it.
double number_or(const json& obj, std::string_view key, double dflt) {
  const auto it = obj.find(key);
  if (it == obj.end()) return dflt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return dflt;
  std::string t(common::trim_unicode_ws(it->get_ref<const std::string&>()));
  if (t.empty()) return dflt;
  for (char& c : t)
    if (c == ',') c = '.';
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() ? d : dflt;
}

// Clamps to 0..100: -5 gives 0 and 120 gives 100. A non-finite value has no nearest bound to keep,
// so it takes the default.
double held(double x, double dflt) {
  if (!std::isfinite(x)) return dflt;
  return x < 0 ? 0 : x > 100 ? 100 : x;
}

}  // namespace

const std::string& product_fiscal_update_sql() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Only the constant column names enter the text; the values are bound.
  static const std::string sql = [] {
    std::string s = "UPDATE ESTOQUE SET ";
    for (size_t i = 0; i < std::size(kFields); ++i) s += (i ? ", " : "") + std::string(kFields[i].column) + " = ?";
    return s + " WHERE ID = ?";
  }();
  return sql;
}

// Yields a value for every column on every call. A key missing from the object therefore resets
// its column to the default instead of keeping what is stored, so callers must send the full set
// of fields.
std::vector<db::Param> product_fiscal_params(int32_t product_id, const json& fiscal) {
  // Static, so the reference below does not dangle when the input is not an object.
  static const json empty = json::object();
  const json& obj = fiscal.is_object() ? fiscal : empty;
  // Read before the loop because the selective-tax fields depend on it. When it is false they are
  // stored as empty text and a rate of 0, whatever the object holds for them.
  const bool tem_is = args::arg_bool(obj, "temIs");
  std::vector<db::Param> out;
  out.reserve(std::size(kFields) + 1);
  for (const auto& f : kFields) {
    const std::string raw = text_member(obj, f.key);
    const std::string_view trimmed = common::trim_unicode_ws(raw);
    switch (f.kind) {
      case Kind::Digits:
        out.emplace_back(digits(raw, f.n));
        break;
      case Kind::Text:
      case Kind::UpperText: {
        // The default replaces blank text before the cut, so a blank "csosn" is stored as "102".
        std::string t = args::first_chars(trimmed.empty() ? f.text_default : trimmed, f.n);
        out.emplace_back(f.kind == Kind::UpperText ? common::to_upper_unicode(t) : t);
        break;
      }
      case Kind::NullText: {
        std::string t = args::first_chars(trimmed, f.n);
        if (f.upper) t = common::to_upper_unicode(t);
        out.emplace_back(std::move(t));
        break;
      }
      case Kind::Cfop: {
        const auto it = obj.find(f.key);
        // "5.102" gives "5102". Text without a single digit leaves d empty, and the next line then
        // restores the default.
        const std::string d = digits(it != obj.end() && it->is_string() ? raw : std::string(f.text_default), f.n);
        out.emplace_back(d.empty() ? std::string(f.text_default) : d);
        break;
      }
      case Kind::Origin: {
        // An absent origin is 0, and values outside the range move to the nearest end: 12 is
        // stored as 8.
        const auto o = args::arg_opt_i64(obj, f.key).value_or(0);
        out.emplace_back(int64_t{o < 0 ? 0 : o > 8 ? 8 : o});
        break;
      }
      case Kind::Rate:
        out.emplace_back(held(number_or(obj, f.key, f.number_default), f.number_default));
        break;
      case Kind::Flag:
        out.emplace_back(int64_t{args::arg_bool(obj, f.key) ? 1 : 0});
        break;
      case Kind::IsText:
        out.emplace_back(tem_is ? args::first_chars(trimmed, f.n) : std::string());
        break;
      case Kind::IsRate:
        out.emplace_back(tem_is ? held(number_or(obj, f.key, 0), 0) : 0.0);
        break;
      case Kind::Scale: {
        // Only the first letter counts, so "sim" is stored as "S". Any other letter becomes empty
        // text, which turns into NULL below.
        const std::string s = common::to_upper_unicode(args::first_chars(trimmed, 1));
        out.emplace_back(s == "S" || s == "N" ? s : std::string());
        break;
      }
      case Kind::Quantity: {
        // Zero, negative and unreadable quantities all become 1, while "0,5" is kept as 0.5.
        const double q = number_or(obj, f.key, 1.0);
        out.emplace_back(std::isfinite(q) && q > 0 ? q : 1.0);
        break;
      }
      case Kind::Money: {
        const double m = number_or(obj, f.key, 0);
        out.emplace_back(std::isfinite(m) && m > 0 ? m : 0.0);
        break;
      }
    }
    // Runs after the switch and looks at the parameter just added, whatever kind produced it.
    // Numeric parameters fail the get_if and stay as they are.
    if (null_when_blank(f.column)) {
      const auto* s = std::get_if<std::string>(&out.back());
      if (s && common::trim_unicode_ws(*s).empty()) out.back() = std::monostate{};
    }
  }
  // Must come last, since the final placeholder of the statement is the one in WHERE ID = ?.
  out.emplace_back(int64_t{product_id});
  return out;
}

db::ClientResult<void> save_product_fiscal(db::Tx& tx, int32_t product_id, const json& fiscal) {
  // Both calls walk the same constant table, which is what makes the parameters fit the statement.
  const auto params = product_fiscal_params(product_id, fiscal);
  return tx.exec(product_fiscal_update_sql(), params);
}

}  // namespace qv::catalog
