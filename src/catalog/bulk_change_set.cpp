/*
 * Turns a JSON request for bulk product edits into a typed change set, then works out for one
 * product at a time which columns to assign and which before/after rows to show.
 * kBulkRegisterFields drives the plain register fields: the same index selects the table entry,
 * the requested value and the product's old value. Parsing stops at the first refusal and returns
 * its message; reading a product row falls back to defaults instead of refusing. The computation
 * takes a parsed change set and a snapshot, and settles cost before sale price, and sale price
 * before the wholesale and iFood prices derived from it. Throughout, an empty optional means leave
 * the field alone, while a monostate value means clear it.
 */
#include "catalog/bulk_change_set.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "catalog/catalog_field_rules.hpp"
#include "catalog/pricing.hpp"
#include "common/money.hpp"
#include "common/text.hpp"

namespace qv::catalog {

namespace {

using K = BulkFieldKind;
using R = CodeRule;

// The accepted words for a Choice sit in read_register_field, not in the table, so another Choice
// entry would also accept only Produto and Serviço.
constexpr BulkRegisterField choice(std::string_view key, std::string_view column, std::string_view label) {
  return {.key = key, .kind = K::Choice, .column = column, .label = label};
}
// dflt is the old value a snapshot assumes when the column is null or unreadable; it is not used
// when reading a request. A null VENDA_FRACIONADA therefore previews as "Sim" before the change.
constexpr BulkRegisterField flag(std::string_view key, std::string_view column, std::string_view label,
                                 int64_t dflt = 0, K kind = K::Flag) {
  return {.key = key, .kind = kind, .column = column, .label = label, .flag_default = dflt};
}
// none is what the preview shows in place of an id, both for an old value that is null and for a
// new one that clears the column.
constexpr BulkRegisterField id_ref(std::string_view key, std::string_view column, std::string_view label,
                                   std::string_view none) {
  return {.key = key, .kind = K::IdOrClear, .column = column, .label = label, .none_text = none};
}
// Text longer than max is cut by first_chars, not refused. Upper-casing comes before the cut.
constexpr BulkRegisterField text(std::string_view key, std::string_view column, std::string_view label, size_t max,
                                 bool upper = false, bool clearable = false) {
  return {.key = key, .kind = K::Text, .column = column, .label = label, .max_chars = max, .upper = upper,
          .clearable = clearable};
}
// head and tail wrap the text as the user gave it, trimmed: ncm "123" is refused with "NCM
// inválido: '123'. Informe exatamente 8 dígitos."
constexpr BulkRegisterField code(std::string_view key, std::string_view column, std::string_view label, CodeRule rule,
                                 std::string_view head, std::string_view tail, bool clearable = false) {
  return {.key = key, .kind = K::Code, .column = column, .label = label, .clearable = clearable, .rule = rule,
          .refusal_head = head, .refusal_tail = tail};
}
constexpr BulkRegisterField rate(std::string_view key, std::string_view column, std::string_view label) {
  return {.key = key, .kind = K::Rate, .column = column, .label = label};
}

// Compared after upper-casing, so "__clear__" works too. Among register fields it is honoured by
// id fields and by the Text and Code entries marked clearable.
constexpr std::string_view kClearToken = "__CLEAR__";
constexpr std::string_view kBlank = "(em branco)";

}  // namespace

// Entries are also addressed by position: kBulkFieldIdFornecedor and kBulkFieldIdGrupo index
// snapshot fields laid out in this order, so they must still match after an entry is inserted or
// moved.
const std::array<BulkRegisterField, kBulkRegisterFieldCount> kBulkRegisterFields = {{
    // The order is the order of reading, of the SET list and of the preview's rows.
    choice("tipo", "TIPO", "Tipo"),
    flag("ativo", "ATIVO", "Situação", 1, K::ActiveFlag),
    id_ref("idFornecedor", "ID_FORNECEDOR", "Fornecedor", "(sem fornecedor)"),
    id_ref("idGrupo", "ID_GRUPO", "Grupo", "(sem grupo)"),
    text("familia", "FAMILIA", "Família", 60),
    text("unidadeSaida", "UNIDADE_SAIDA", "Unid. Saída", 10, true),
    text("unidadeEntrada", "UNIDADE_ENTRADA", "Unid. Entrada", 10, true),
    text("unidadeTributavel", "UNIDADE_TRIBUTAVEL", "Unid. Tributável", 10, true),
    flag("vendaFracionada", "VENDA_FRACIONADA", "Venda Fracionada", 1),
    flag("ehPesavel", "EH_PESAVEL", "Pesável"),
    flag("controlaValidade", "CONTROLA_VALIDADE", "Controla Validade"),
    flag("controlaSerie", "CONTROLA_SERIE", "Controla Série"),
    code("csosn", "CSOSN", "CSOSN", R::Csosn, "CSOSN inválido: '",
         "'. Use um código oficial (101, 102, 103, 201, 202, 203, 300, 400, 500 ou 900)."),
    code("cstIcms", "CST_ICMS", "CST ICMS", R::Len2or3, "CST ICMS inválido: '", "'."),
    rate("aliquotaIcms", "ALIQUOTA_ICMS", "Alíq. ICMS"),
    {.key = "origemMercadoria", .kind = K::Origin, .column = "ORIGEM_MERCADORIA", .label = "Origem"},
    code("cfopInterno", "CFOP_INTERNO", "CFOP Interno", R::CfopInterno, "CFOP interno inválido: '",
         "' (esperado 4 dígitos iniciando em 5 ou 1)."),
    code("cfopExterno", "CFOP_EXTERNO", "CFOP Externo", R::CfopExterno, "CFOP externo inválido: '",
         "' (esperado 4 dígitos iniciando em 6 ou 2)."),
    code("ncm", "NCM", "NCM", R::Exact8, "NCM inválido: '", "'. Informe exatamente 8 dígitos."),
    code("cest", "CEST", "CEST", R::Exact7, "CEST inválido: '", "'. Informe exatamente 7 dígitos.", true),
    code("cstPis", "CST_PIS", "CST PIS", R::Exact2, "CST PIS inválido: '", "' (2 dígitos)."),
    rate("aliquotaPis", "ALIQUOTA_PIS", "Alíq. PIS"),
    code("cstCofins", "CST_COFINS", "CST COFINS", R::Exact2, "CST COFINS inválido: '", "' (2 dígitos)."),
    rate("aliquotaCofins", "ALIQUOTA_COFINS", "Alíq. COFINS"),
    code("cstIpi", "CST_IPI", "CST IPI", R::Exact2, "CST IPI inválido: '", "' (2 dígitos)."),
    code("enqIpi", "ENQ_IPI", "Enq. IPI", R::Len1to3, "Código de enquadramento IPI inválido: '", "'."),
    rate("aliquotaFcp", "ALIQUOTA_FCP", "Alíq. FCP"),
    code("tipoItemSped", "TIPO_ITEM_SPED", "Tipo SPED", R::Exact2, "Tipo de item SPED inválido: '",
         "' (2 dígitos, ex.: 00, 01, 09)."),
    text("cbenef", "CBENEF", "cBenef", 30, true, true),
    code("cstIbsCbs", "CST_IBS_CBS", "CST IBS/CBS", R::Exact3, "CST IBS/CBS inválido: '",
         "' (3 dígitos, ex.: 000, 200)."),
    code("cclassTrib", "CCLASS_TRIB", "cClassTrib", R::Len1to20, "cClassTrib inválido: '", "'."),
    rate("reducaoAliquota", "REDUCAO_ALIQUOTA", "Redução RTC"),
    rate("aliquotaCbs", "ALIQUOTA_CBS", "Alíq. CBS"),
    rate("aliquotaIbsUf", "ALIQUOTA_IBS_UF", "Alíq. IBS UF"),
    rate("aliquotaIbsMun", "ALIQUOTA_IBS_MUN", "Alíq. IBS Mun."),
    text("servicoCtribNac", "SERVICO_CTRIB_NAC", "cTribNac", 30),
    text("servicoNbs", "SERVICO_NBS", "NBS", 30),
    rate("servicoAliquotaIss", "SERVICO_ALIQUOTA_ISS", "Alíq. ISS"),
}};

namespace {

using common::ascii_lower;
using common::ascii_upper;
using common::first_chars;
using common::digits_only;

// An optional sign and decimal digits only, within 64 bits.
std::optional<int64_t> signed_digits(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  // A single sign is removed here, so a second one, as in "+-5", fails the digit check below.
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  // Covers a lone sign as well as inner spaces, decimal points and trailing letters.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Through unsigned so that the most negative value parses too.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mag);
  // from_chars reports out of range when the digits exceed 64 unsigned bits; the signed limits are
  // checked separately below.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (mag > kMax) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  // The negative side reaches one further than the positive: a magnitude of 9223372036854775808 is
  // valid only with a minus sign.
  if (mag > kMax + 1) return std::nullopt;
  // The minimum is returned directly because its magnitude has no positive int64_t counterpart to
  // negate.
  return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
}

// Converting a double outside the int64_t range is undefined behaviour, so such values are clamped
// before the cast and NaN becomes 0. Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t saturating_round(double x) {
  const double r = std::round(x);
  if (std::isnan(r)) return 0;
  // As a double this literal is 2^63, the first value that no longer fits, which is why the
  // comparison includes equality.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Rounds the binary product with halves away from zero. With scale 100, 1.005 gives 1.00, because
// 1.005 * 100 lands just under 100.5.
double round_to(double x, double scale) { return std::round(x * scale) / scale; }
double round4(double x) { return round_to(x, 10000.0); }
double round2(double x) { return round_to(x, 100.0); }

// A percentage of a price is computed as a price table computes it, exactly;
// reais and percentages past the ceiling stay binary.
constexpr double kExactCeiling = 1e12;

// Gives the price with the percentage applied, as an integer count of fractions of a cent. The
// price is first brought to whole cents, so 19.90 enters as 1990.
std::optional<__int128> percent_units(double reais, double pct) {
  // Written as negated comparisons so that NaN, which fails every ordering, also takes the nullopt
  // path and the callers' binary fallback.
  if (!(std::fabs(reais) <= kExactCeiling) || !(std::fabs(pct) <= kExactCeiling)) return std::nullopt;
  return percent_adjusted_units(std::llround(reais * 100.0), pct);
}

// Keeps the fraction of a cent, so that a rounding mode applied afterwards still sees it.
double units_as_reais(__int128 units) { return static_cast<double>(units) / (100.0 * kPercentUnitsPerCent); }

// Goes to whole cents while still in integers; the only floating-point step is the last division
// by 100.
double units_to_cents(__int128 units) { return static_cast<double>(percent_units_to_cents(units)) / 100.0; }

// pct is the change, not the factor: 20.00 with 35 gives 27.00, and a 10% discount is passed as
// -10. The result is in whole cents on both paths.
double percent_to_cents(double reais, double pct) {
  auto units = percent_units(reais, pct);
  return units ? units_to_cents(*units) : round2(reais * (pct / 100.0 + 1.0));
}

// "Set" readers share the rule that an absent key, null and blank text leave the field alone.
const json* present_value(const json& actions, std::string_view key) {
  // The pointer returned refers into actions and is valid only while that object lives unchanged.
  auto it = actions.find(key);
  if (it == actions.end() || it->is_null()) return nullptr;
  if (it->is_string() && common::trim_unicode_ws(it->get_ref<const std::string&>()).empty()) return nullptr;
  return &*it;
}

// Expects d already stripped to digits. Apart from the CSOSN list and the first digit of a CFOP,
// only the length is checked, so an unassigned code of the right length passes.
bool code_accepted(CodeRule rule, const std::string& d) {
  const size_t n = d.size();
  switch (rule) {
    case R::Csosn:
      for (std::string_view c : {"101", "102", "103", "201", "202", "203", "300", "400", "500", "900"})
        if (d == c) return true;
      return false;
    case R::Len2or3: return n == 2 || n == 3;
    case R::CfopInterno: return n == 4 && (d[0] == '5' || d[0] == '1');
    case R::CfopExterno: return n == 4 && (d[0] == '6' || d[0] == '2');
    case R::Exact2: return n == 2;
    case R::Exact3: return n == 3;
    case R::Exact7: return n == 7;
    case R::Exact8: return n == 8;
    case R::Len1to3: return n >= 1 && n <= 3;
    case R::Len1to20: return n >= 1 && n <= 20;
    case R::None: return true;
  }
  return false;
}

// There are four outcomes: nullopt leaves the column alone, monostate clears it, a value sets it,
// and an error refuses the request. The variant type returned for each kind must match what
// compute_bulk_item takes out for that kind.
BulkRead read_register_field(const json& actions, const BulkRegisterField& f) {
  switch (f.kind) {
    case K::Choice: {
      auto it = actions.find(f.key);
      if (it == actions.end()) return std::nullopt;
      const std::string t = bulk_text_value(*it);
      // bulk_text_value gives empty text for null, arrays and objects, so these count as not given
      // here.
      if (t.empty()) return std::nullopt;
      const std::string l = ascii_lower(t);
      // Singular, plural and unaccented spellings fold into two stored values: "servicos" is
      // stored as "Serviço".
      if (l == "produto" || l == "produtos") return BulkFieldValue{std::string("Produto")};
      if (l == "servico" || l == "servicos" || l == "serviço" || l == "serviços")
        return BulkFieldValue{std::string("Serviço")};
      return std::unexpected(std::string("Tipo inválido: escolha 'Produto' ou 'Serviço'."));
    }
    // Both kinds read alike; they differ only in the preview words, Ativo/Inativo against Sim/Não.
    case K::ActiveFlag:
    case K::Flag: {
      auto r = read_bulk_flag(actions, f.key);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::nullopt;
      return BulkFieldValue{**r};
    }
    case K::IdOrClear: return read_bulk_id_or_clear(actions, f.key);
    case K::Text: {
      auto it = actions.find(f.key);
      if (it == actions.end()) return std::nullopt;
      auto t = bulk_optional_text(*it);
      if (!t) return std::nullopt;
      // Tested before casing and cutting, or the token itself would be stored as the field's text.
      if (f.clearable && ascii_upper(*t) == kClearToken) return BulkFieldValue{std::monostate{}};
      std::string v = f.upper ? ascii_upper(*t) : *t;
      return BulkFieldValue{first_chars(v, f.max_chars)};
    }
    case K::Code: {
      auto it = actions.find(f.key);
      if (it == actions.end()) return std::nullopt;
      auto t = bulk_optional_text(*it);
      if (!t) return std::nullopt;
      if (f.clearable && ascii_upper(*t) == kClearToken) return BulkFieldValue{std::monostate{}};
      // Punctuation is dropped before the rule is checked and only digits are stored: an NCM typed
      // as "1234.56.78" becomes "12345678" and passes Exact8.
      std::string d = digits_only(*t);
      if (!code_accepted(f.rule, d))
        return std::unexpected(std::string(f.refusal_head) + *t + std::string(f.refusal_tail));
      return BulkFieldValue{std::move(d)};
    }
    case K::Origin: {
      auto it = actions.find(f.key);
      // Blank input has to be caught first, since bulk_int_value returns nothing for both blank
      // and malformed text and the latter is refused.
      if (it == actions.end() || it->is_null() || bulk_text_value(*it).empty()) return std::nullopt;
      auto n = bulk_int_value(*it);
      if (!n) return std::unexpected(std::string(origin_invalid_message()));
      if (*n < 0 || *n > 8) return std::unexpected(std::string("Origem da mercadoria deve estar entre 0 e 8."));
      return BulkFieldValue{*n};
    }
    case K::Rate: {
      // The percentage is only range-checked here; compute_bulk_item rounds it to four decimals
      // when it assigns it.
      auto r = read_bulk_range(actions, f.key, 100);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::nullopt;
      return BulkFieldValue{**r};
    }
  }
  return std::nullopt;
}

// Unlike read_bulk_flag this cannot refuse: a missing key, unreadable text or any number other
// than 1 means off. true, "sim" and "1" turn the option on.
bool read_option_flag(const json& actions, std::string_view key) {
  auto it = actions.find(key);
  if (it == actions.end()) return false;
  auto n = bulk_int_value(*it);
  return n && *n == 1;
}

std::string sim_nao(int64_t v) { return v != 0 ? "Sim" : "Não"; }

// Appends without looking for an earlier assignment to the same column. The conditions in
// compute_bulk_item are what keep MARGEM_LUCRO and PRECO_VENDA, each assigned from two places,
// down to one.
void assign(BulkItemResult& r, std::string_view column, db::Param value) {
  r.assignments.push_back({column, std::move(value)});
}

}  // namespace

// Does no trimming, so " 5" gives nothing; bulk_int_value trims before it calls the same parser.
std::optional<int64_t> bulk_parse_integer(std::string_view text) { return signed_digits(text); }

// True when what is written can differ between products under the same change set. A set sale
// price counts too, because the margin stored with it comes from each product's cost. A margin
// alone does not: without recalculation it is the same value for everyone.
bool BulkChangeSet::depends_on_product() const {
  return preco_venda || preco_custo || (margem_lucro && recalcular_venda_por_margem) || preco_atacado_desc_pct ||
         preco_ifood_acrescimo_pct || zerar_estoque_negativo;
}

// Only IdOrClear entries fill id in read_bulk_snapshot, so the index has to point at one of those.
std::optional<int64_t> BulkProductSnapshot::id_fornecedor() const { return fields[kBulkFieldIdFornecedor].id; }
std::optional<int64_t> BulkProductSnapshot::id_grupo() const { return fields[kBulkFieldIdGrupo].id; }

// Scalars become text so that a code sent as the number 102 reads like "102". Null, arrays and
// objects give empty text, which callers treat as no value.
std::string bulk_text_value(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return std::string(common::trim_unicode_ws(v.get_ref<const std::string&>()));
    case json::value_t::boolean: return v.get<bool>() ? "1" : "0";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return v.dump();
    default: return {};
  }
}

std::optional<std::string> bulk_optional_text(const json& v) {
  std::string t = bulk_text_value(v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Numbers are read leniently and strings strictly: the number 1.5 rounds to 2, while the text
// "1.5" gives nothing because signed_digits accepts digits only.
std::optional<int64_t> bulk_int_value(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      // The JSON library parses non-negative integers as unsigned, so ordinary positive numbers
      // come through here; those beyond the signed range are clamped.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
      return static_cast<int64_t>(u);
    }
    case json::value_t::number_float: return saturating_round(v.get<double>());
    case json::value_t::string: {
      const std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
      const std::string l = ascii_lower(t);
      // The words let flags be sent as text, but they work for every caller: an id given as "sim"
      // reads as 1.
      if (l == "sim" || l == "true") return 1;
      if (l == "nao" || l == "não" || l == "false") return 0;
      return signed_digits(t);
    }
    default: return std::nullopt;
  }
}

// Booleans give nothing here, unlike in bulk_int_value.
std::optional<double> bulk_number_value(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string t(common::trim_unicode_ws(v.get_ref<const std::string&>()));
  // Accepts a decimal comma, so "12,5" is 12.5. Thousands separators are not supported: "1.234,56"
  // becomes "1.234.56", parsing stops at the second point, and the value is rejected.
  std::replace(t.begin(), t.end(), ',', '.');
  std::string_view s = t;
  // from_chars takes a "-" but not a "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would lose its plus sign and parse as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double x = 0;
  // This format also accepts exponents, so "1e3" is 1000, and the words inf and nan, which is why
  // the readers of request values test isfinite afterwards.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return x;
}

std::string display_or_blank(const std::optional<std::string>& t) {
  if (!t) return std::string(kBlank);
  auto v = common::trim_unicode_ws(*t);
  return v.empty() ? std::string(kBlank) : std::string(v);
}

namespace {
std::string two_decimals_br(double x) {
  // Adding 0.0 turns negative zero into plain zero: -0.001 rounds to -0.0 and would otherwise
  // print with a minus sign.
  std::string s = fmt::format("{:.2f}", round2(x) + 0.0);
  if (s == "-0.00") s = "0.00";
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}
}  // namespace

std::string format_money_br(double x) { return "R$ " + common::format_amount_br(round2(x)); }
std::string format_percent_br(double x) { return two_decimals_br(x) + "%"; }
// Three decimals with a comma and no grouping: 1.5 shows as "1,500". The literal "0,000" in
// compute_bulk_item follows this format.
std::string format_quantity(double x) {
  std::string s = fmt::format("{:.3f}", x);
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// The outer layer carries the refusal and the inner optional says whether the key was given. A
// readable number other than 0 or 1, such as 2, is refused.
std::expected<std::optional<int64_t>, std::string> read_bulk_flag(const json& actions, std::string_view key) {
  const json* v = present_value(actions, key);
  if (!v) return std::nullopt;
  auto n = bulk_int_value(*v);
  if (!n || (*n != 0 && *n != 1))
    return std::unexpected("Valor inválido para " + std::string(key) + ": informe Sim (1) ou Não (0).");
  return *n;
}

// JSON null and blank text leave the column alone, whereas the text "null", the clear token and 0
// empty it. Negative ids and other text are refused.
BulkRead read_bulk_id_or_clear(const json& actions, std::string_view key) {
  const json* v = present_value(actions, key);
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const std::string u = ascii_upper(common::trim_unicode_ws(v->get_ref<const std::string&>()));
    // Has to precede the integer reading, which would find no number in these words and lead to a
    // refusal.
    if (u == "NULL" || u == kClearToken) return BulkFieldValue{std::monostate{}};
  }
  auto n = bulk_int_value(*v);
  if (n && *n > 0) return BulkFieldValue{*n};
  if (n && *n == 0) return BulkFieldValue{std::monostate{}};
  return std::unexpected("Identificador inválido para " + std::string(key) + ".");
}

// Both bounds are inclusive. The value is returned unrounded, leaving precision to
// compute_bulk_item.
std::expected<std::optional<double>, std::string> read_bulk_range(const json& actions, std::string_view key,
                                                                  int64_t maximum) {
  const json* v = present_value(actions, key);
  if (!v) return std::nullopt;
  auto x = bulk_number_value(*v);
  if (!x) return std::unexpected("Valor numérico inválido para " + std::string(key) + ".");
  // NaN would slip past the two comparisons, since both are false for it; isfinite catches it.
  if (!std::isfinite(*x) || *x < 0 || *x > static_cast<double>(maximum))
    return std::unexpected(fmt::format("Valor fora da faixa permitida para {} (0 a {}).", key, maximum));
  return *x;
}

std::expected<std::optional<PriceAdjustment>, std::string> read_bulk_price_adjustment(const json& actions,
                                                                                      std::string_view key) {
  auto it = actions.find(key);
  if (it == actions.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return std::unexpected("Configuração de preço inválida em " + std::string(key) + ".");
  const json& o = *it;
  auto m = o.find("mode");
  // An object with no mode, an empty mode or "none" means no adjustment, and its value and
  // rounding are then not looked at.
  if (m == o.end()) return std::nullopt;
  PriceAdjustment a;
  a.mode = ascii_lower(bulk_text_value(*m));
  if (a.mode.empty() || a.mode == "none") return std::nullopt;
  if (a.mode != "percent" && a.mode != "fixed_delta" && a.mode != "set_value" && a.mode != "from_cost_margin")
    return std::unexpected("Modo de ajuste inválido em " + std::string(key) + ": " + a.mode + ".");
  auto val = o.find("value");
  std::optional<double> x;
  if (val != o.end()) x = bulk_number_value(*val);
  if (!x) return std::unexpected("Informe o valor numérico para o ajuste de " + std::string(key) + ".");
  if (!std::isfinite(*x)) return std::unexpected("Valor numérico inválido em " + std::string(key) + ".");
  a.value = *x;
  // At -100 the price would drop to zero and below that turn negative. -50 is fine: it halves the
  // price.
  if (a.mode == "percent" && a.value <= -100)
    return std::unexpected(std::string("O percentual de redução deve ser maior que -100%."));
  if (a.mode == "set_value" && a.value < 0) return std::unexpected(std::string("O novo preço não pode ser negativo."));
  auto rnd = o.find("rounding");
  // Only a missing key takes the default. A rounding that is present but null or blank becomes
  // empty text and is refused below.
  a.rounding = rnd == o.end() ? std::string(default_rounding()) : ascii_lower(bulk_text_value(*rnd));
  if (a.rounding != "none" && a.rounding != "integer" && a.rounding != "end_90" && a.rounding != "end_99")
    return std::unexpected("Modo de arredondamento inválido: " + a.rounding + ".");
  return a;
}

// All or nothing: the first refusal discards whatever was read so far, so a caller sees either a
// complete change set or one message.
std::expected<BulkChangeSet, std::string> parse_bulk_change_set(const json& payload) {
  const json* actions = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("actions");
    if (it != payload.end() && it->is_object()) actions = &*it;
  }
  if (!actions) return std::unexpected(std::string("Informe ao menos uma alteração em massa para aplicar."));
  const json& a = *actions;
  BulkChangeSet c;
  for (size_t i = 0; i < kBulkRegisterFieldCount; ++i) {
    // The value is stored under the index of its table entry, and compute_bulk_item relies on that
    // to find its column, label and old value.
    auto r = read_register_field(a, kBulkRegisterFields[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    c.fields[i] = std::move(*r);
  }
  // Each reader stops the reading at its refusal, in the order the screen lists the fields.
#define QV_READ(expr, target)                                  \
  do {                                                         \
    auto r_ = (expr);                                          \
    if (!r_) return std::unexpected(std::move(r_.error()));    \
    target = std::move(*r_);                                   \
  } while (0)
  // The macro returns from this function, so the order of these lines decides which message a
  // request with several bad values gets. It has no bearing on the order of calculation, where
  // cost comes first.
  QV_READ(read_bulk_price_adjustment(a, "precoVenda"), c.preco_venda);
  QV_READ(read_bulk_price_adjustment(a, "precoCusto"), c.preco_custo);
  // The margin is a percentage over cost, so it may pass 100: at the limit of 10000 a cost of 1.00
  // gives a price of 101.00.
  QV_READ(read_bulk_range(a, "margemLucro", 10000), c.margem_lucro);
  c.recalcular_venda_por_margem = read_option_flag(a, "recalcularVendaPorMargem");
  // Stopping at 99 keeps the discount from taking the whole price: 10.00 still leaves 0.10.
  QV_READ(read_bulk_range(a, "precoAtacadoDescPct", 99), c.preco_atacado_desc_pct);
  QV_READ(read_bulk_range(a, "qtdPrecoAtacado", 1000000), c.qtd_preco_atacado);
  QV_READ(read_bulk_flag(a, "utilizarPrecoAtacado"), c.utilizar_preco_atacado);
  QV_READ(read_bulk_range(a, "precoIfoodAcrescimoPct", 500), c.preco_ifood_acrescimo_pct);
  QV_READ(read_bulk_range(a, "comissao", 100), c.comissao);
  QV_READ(read_bulk_range(a, "estoqueMinimo", 1000000), c.estoque_minimo);
  QV_READ(read_bulk_range(a, "estoqueIdeal", 1000000), c.estoque_ideal);
#undef QV_READ
  c.zerar_estoque_negativo = read_option_flag(a, "zerarEstoqueNegativo");
  // Checked last, so a malformed value is reported in preference to an empty selection.
  if (!bulk_change_has_fields(c)) return std::unexpected(std::string("Selecione pelo menos um campo para alterar em massa."));
  return c;
}

// Reads a product row without refusing anything: missing columns and unreadable values become
// zero, empty or the table's default, so there is always an old value to compare with and
// calculate from.
BulkProductSnapshot read_bulk_snapshot(const json& row) {
  // A lasting null value lets col return a reference even when the column is absent.
  static const json kNull;
  auto col = [&](std::string_view name) -> const json& {
    if (!row.is_object()) return kNull;
    auto it = row.find(name);
    return it == row.end() ? kNull : *it;
  };
  auto number = [&](std::string_view name) { return bulk_number_value(col(name)).value_or(0.0); };
  BulkProductSnapshot s;
  s.id = bulk_int_value(col("ID")).value_or(0);
  s.codigo_barras = bulk_text_value(col("CODIGO_BARRAS"));
  s.descricao = bulk_text_value(col("DESCRICAO"));
  for (size_t i = 0; i < kBulkRegisterFieldCount; ++i) {
    const auto& f = kBulkRegisterFields[i];
    const json& v = col(f.column);
    // Only the member that suits the field's kind is filled; compute_bulk_item picks the member by
    // the same kind.
    auto& out = s.fields[i];
    switch (f.kind) {
      case K::Choice:
      case K::Text:
      case K::Code: out.text = bulk_optional_text(v); break;
      case K::IdOrClear: out.id = bulk_int_value(v); break;
      case K::ActiveFlag:
      // With its default of 1, a null ATIVO is shown as "Ativo" in the before column.
      case K::Flag: out.integer = bulk_int_value(v).value_or(f.flag_default); break;
      case K::Origin: out.integer = bulk_int_value(v).value_or(0); break;
      case K::Rate: out.number = bulk_number_value(v).value_or(0.0); break;
    }
  }
  s.preco_venda = number("PRECO_VENDA");
  s.preco_custo = number("PRECO_CUSTO");
  s.margem_lucro = number("MARGEM_LUCRO");
  s.preco_atacado = number("PRECO_ATACADO");
  s.qtd_preco_atacado = number("QTD_PRECO_ATACADO");
  s.utilizar_preco_atacado = bulk_int_value(col("UTILIZAR_PRECO_ATACADO")).value_or(0);
  s.preco_ifood = number("PRECO_IFOOD");
  s.comissao = number("COMISSAO");
  s.estoque_atual = number("ESTOQUE_ATUAL");
  s.estoque_minimo = number("ESTOQUE_MINIMO");
  s.estoque_ideal = number("ESTOQUE_IDEAL");
  return s;
}

// current is the price being changed and base the cost that from_cost_margin builds on. An empty
// result means there is nothing to take a percentage of, which the caller turns into a note; an
// error stops the whole item.
std::expected<std::optional<double>, std::string> apply_price_adjustment(double current, double base,
                                                                         const PriceAdjustment& a) {
  const double v = a.value;
  double x = 0;
  std::optional<__int128> exact;  // x, when it is a percentage of a price
  if (a.mode == "percent") {
    // Any percentage of a zero price is still zero, so this is reported as not applicable instead
    // of being written.
    if (current <= 0) return std::nullopt;
    exact = percent_units(current, v);
    // x stays unrounded so that the rounding mode works on the true fraction.
    x = exact ? units_as_reais(*exact) : current * (v / 100.0 + 1.0);
  } else if (a.mode == "fixed_delta") {
    x = current + v;
  } else if (a.mode == "set_value") {
    x = v;
  } else if (a.mode == "from_cost_margin") {
    // The percentage is added to the cost, not taken as a share of the price: a cost of 10.00 with
    // 30 gives 13.00.
    if (base <= 0) return std::nullopt;
    exact = percent_units(base, v);
    x = exact ? units_as_reais(*exact) : base * (v / 100.0 + 1.0);
  } else {
    // parse_bulk_change_set lets only the four modes above through, so this answers adjustments
    // built some other way.
    return std::unexpected("Modo de ajuste de preço inválido: " + a.mode);
  }
  // Tested before rounding. A fixed_delta of -5 on 3.00 ends here, as does a from_cost_margin
  // below -100; exactly zero is allowed.
  if (x < 0) return std::unexpected(std::string("A operação resultaria em preço negativo. Ajuste o percentual ou valor."));
  if (a.rounding == "integer") {
    x = std::round(x);
  } else if (a.rounding == "end_90") {
    const double f = std::floor(x);
    // Goes up to the next .90 but lets a price up to 0.05 above one fall back to it: 10.20 and
    // 10.95 give 10.90, 10.96 gives 11.90. The tiny addend absorbs binary error at the boundary.
    x = (x - 0.05 <= f + 0.9 + 0.000000001) ? f + 0.9 : f + 1.9;
  } else if (a.rounding == "end_99") {
    // Stays within the same whole real: 10.00 and 10.50 both give 10.99.
    x = std::floor(x) + 0.99;
  } else if (exact) {
    // With no rounding mode, a percentage goes from exact units straight to cents, so x and its
    // binary error play no part.
    return units_to_cents(*exact);
  }
  return round2(x);
}

// Computes without changing the snapshot. Assignments are what gets written and changes are what
// the preview shows; a requested register value is assigned even when it equals the old one. Only
// a price adjustment can make it fail.
std::expected<BulkItemResult, std::string> compute_bulk_item(const BulkProductSnapshot& snap, const BulkChangeSet& c) {
  BulkItemResult r;
  std::vector<std::string> notes;
  auto row = [&](std::string_view column, std::string_view label, const std::string& before,
                 const std::string& after) { push_field_change(r.changes, column, label, before, after); };

  for (size_t i = 0; i < kBulkRegisterFieldCount; ++i) {
    if (!c.fields[i]) continue;
    const auto& f = kBulkRegisterFields[i];
    const auto& v = *c.fields[i];
    const auto& old = snap.fields[i];
    switch (f.kind) {
      case K::Choice:
      case K::Text:
      case K::Code:
        // For these kinds the alternative to a string is monostate, the request to clear the
        // column.
        if (const auto* s = std::get_if<std::string>(&v)) {
          assign(r, f.column, *s);
          row(f.column, f.label, display_or_blank(old.text), *s);
        } else {
          assign(r, f.column, std::monostate{});
          row(f.column, f.label, display_or_blank(old.text), std::string(kBlank));
        }
        break;
      case K::ActiveFlag: {
        // std::get throws on any other alternative, so this depends on read_register_field
        // returning an integer for flags.
        const int64_t n = std::get<int64_t>(v);
        assign(r, f.column, n);
        row(f.column, f.label, old.integer != 0 ? "Ativo" : "Inativo", n != 0 ? "Ativo" : "Inativo");
        break;
      }
      case K::Flag: {
        const int64_t n = std::get<int64_t>(v);
        assign(r, f.column, n);
        row(f.column, f.label, sim_nao(old.integer), sim_nao(n));
        break;
      }
      case K::IdOrClear: {
        auto shown = [&](std::optional<int64_t> id) {
          return id ? "#" + std::to_string(*id) : std::string(f.none_text);
        };
        const auto* id = std::get_if<int64_t>(&v);
        // Both arms are spelled as db::Param because the conditional needs a common type for an id
        // and an empty value.
        assign(r, f.column, id ? db::Param{*id} : db::Param{std::monostate{}});
        row(f.column, f.label, shown(old.id), shown(id ? std::optional<int64_t>(*id) : std::nullopt));
        break;
      }
      case K::Origin: {
        const int64_t n = std::get<int64_t>(v);
        assign(r, f.column, n);
        row(f.column, f.label, std::to_string(old.integer), std::to_string(n));
        break;
      }
      case K::Rate: {
        // Stored with four decimals but shown with two: 12.34567 is assigned as 12.3457 and
        // previewed as "12,35%".
        const double x = round4(std::get<double>(v));
        assign(r, f.column, x);
        row(f.column, f.label, format_percent_br(old.number), format_percent_br(x));
        break;
      }
    }
  }

  const double S = snap.preco_venda;
  const double C = snap.preco_custo;
  // E is the cost that later steps use: the current one, replaced below if the change produces a
  // new one.
  double E = C;
  if (c.preco_custo) {
    // The cost is both current value and base, so from_cost_margin applied to the cost marks up
    // the cost itself.
    auto k = apply_price_adjustment(C, C, *c.preco_custo);
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k) {
      assign(r, "PRECO_CUSTO", **k);
      row("PRECO_CUSTO", "Preço Custo", format_money_br(C), format_money_br(**k));
      r.price_changed = true;
      E = **k;
    } else {
      notes.emplace_back("Custo zerado (ajuste % ignorado)");
    }
  }
  // Filled in whether or not the cost changed, so it holds the cost that applies after this
  // change.
  r.final_cost = E;

  // F follows the sale price in the same way; the wholesale and iFood prices are taken from it,
  // not from S.
  double F = S;
  if (c.preco_venda) {
    // Passes E and not C so that a cost changed in the same request counts: cost 10.00 raised 10%
    // is 11.00, and a 30% margin then gives 14.30.
    auto p = apply_price_adjustment(S, E, *c.preco_venda);
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p) {
      const double P = **p;
      assign(r, "PRECO_VENDA", P);
      row("PRECO_VENDA", "Preço Venda", format_money_br(S), format_money_br(P));
      r.price_changed = true;
      F = P;
      // Keeps the stored margin in step with the new price: cost 8.00 and price 10.00 give 25. A
      // price below cost stores 0, a zero cost is skipped to avoid dividing by it, and an explicit
      // margin takes precedence. No preview row is added for this derived value.
      if (E > 0 && !c.margem_lucro) assign(r, "MARGEM_LUCRO", std::max(0.0, round4((P - E) / E * 100.0)));
    } else {
      notes.emplace_back("Base zerada para cálculo de venda");
    }
  }

  if (c.margem_lucro) {
    const double m = *c.margem_lucro;
    row("MARGEM_LUCRO", "Margem Lucro", format_percent_br(snap.margem_lucro), format_percent_br(m));
    assign(r, "MARGEM_LUCRO", round4(m));
    // A sale price adjustment in the same request wins, even if it ended in a note; the margin is
    // then only stored.
    if (!c.preco_venda && c.recalcular_venda_por_margem) {
      if (E > 0) {
        // With a cost of 20.00 and a margin of 35 the price becomes 27.00.
        const double P = percent_to_cents(E, m);
        assign(r, "PRECO_VENDA", P);
        row("PRECO_VENDA", "Preço Venda", format_money_br(S), format_money_br(P));
        r.price_changed = true;
        F = P;
      } else {
        notes.emplace_back("Custo zerado (venda não recalculada)");
      }
    }
  }

  if (c.preco_atacado_desc_pct) {
    if (F > 0) {
      // The discount is passed as a negative change: 27.00 with 10 gives 24.30.
      const double W = std::max(0.0, percent_to_cents(F, -*c.preco_atacado_desc_pct));
      assign(r, "PRECO_ATACADO", W);
      row("PRECO_ATACADO", "Preço Atacado", format_money_br(snap.preco_atacado), format_money_br(W));
    } else {
      notes.emplace_back("Preço venda zerado (atacado ignorado)");
    }
  }
  if (c.qtd_preco_atacado) {
    assign(r, "QTD_PRECO_ATACADO", *c.qtd_preco_atacado);
    row("QTD_PRECO_ATACADO", "Qtd. Atacado", format_quantity(snap.qtd_preco_atacado),
        format_quantity(*c.qtd_preco_atacado));
  }
  if (c.utilizar_preco_atacado) {
    assign(r, "UTILIZAR_PRECO_ATACADO", *c.utilizar_preco_atacado);
    row("UTILIZAR_PRECO_ATACADO", "Usar Atacado", sim_nao(snap.utilizar_preco_atacado),
        sim_nao(*c.utilizar_preco_atacado));
  }
  if (c.preco_ifood_acrescimo_pct) {
    if (F > 0) {
      // An increase over the final sale price: 27.00 with 20 gives 32.40.
      const double I = percent_to_cents(F, *c.preco_ifood_acrescimo_pct);
      assign(r, "PRECO_IFOOD", I);
      row("PRECO_IFOOD", "Preço iFood", format_money_br(snap.preco_ifood), format_money_br(I));
    } else {
      notes.emplace_back("Preço venda zerado (iFood ignorado)");
    }
  }
  if (c.comissao) {
    // The commission keeps two decimals, unlike the tax rates, which keep four.
    const double x = round2(*c.comissao);
    assign(r, "COMISSAO", x);
    row("COMISSAO", "Comissão", format_percent_br(snap.comissao), format_percent_br(x));
  }
  if (c.estoque_minimo) {
    assign(r, "ESTOQUE_MINIMO", *c.estoque_minimo);
    row("ESTOQUE_MINIMO", "Est. Mínimo", format_quantity(snap.estoque_minimo), format_quantity(*c.estoque_minimo));
  }
  if (c.estoque_ideal) {
    assign(r, "ESTOQUE_IDEAL", *c.estoque_ideal);
    row("ESTOQUE_IDEAL", "Est. Ideal", format_quantity(snap.estoque_ideal), format_quantity(*c.estoque_ideal));
  }
  if (c.zerar_estoque_negativo) {
    // Zero and positive stock are left untouched and only leave a note.
    if (snap.estoque_atual < 0) {
      assign(r, "ESTOQUE_ATUAL", 0.0);
      row("ESTOQUE_ATUAL", "Estoque Atual", format_quantity(snap.estoque_atual), "0,000");
      r.zero_negative_stock = true;
      // Three decimals, the same precision as the quantity shown in the preview.
      r.previous_stock = round_to(snap.estoque_atual, 1000.0);
    } else {
      notes.emplace_back("Estoque não é negativo");
    }
  }

  // A reason is given only when nothing would be written. If some other column was assigned, the
  // notes are dropped and the item counts as changed. With two notes the text reads "Custo zerado
  // (ajuste % ignorado); Estoque não é negativo".
  if (r.assignments.empty() && !notes.empty()) {
    std::string joined;
    for (const auto& n : notes) {
      if (!joined.empty()) joined += "; ";
      joined += n;
    }
    r.skipped_reason = std::move(joined);
  }
  return r;
}

}  // namespace qv::catalog
