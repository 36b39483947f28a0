/*
 * Reads the tax regime from the company JSON and the ICMS code and rates from an item, then
 * decides whether the item can be accepted. The item check picks CSOSN or CST by the caller's
 * flag, not by the company, tests the code against its table and then asks for the rates that code
 * needs. The first failure ends the check and becomes the refusal text. No state is kept and the
 * JSON is not changed.
 */
#include "fiscal/nfe/icms_situations.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/fiscal_args.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Only a JSON string counts: a csosn sent as the number 101 reads as missing, so item_csosn
// answers 102.
std::string code_digits(const json& item, std::string_view key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? common::digits_only(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

std::string nfe_crt(const json& company) {
  std::string regime;
  if (company.is_object())
    if (auto it = company.find("regimeTributario"); it != company.end() && it->is_string())
      regime = common::ascii_upper(it->get_ref<const std::string&>());
  if (regime == "MEI") return "4";
  if (regime == "LUCRO_REAL" || regime == "REGIME_REGULAR" || regime == "LUCRO_PRESUMIDO") return "3";
  if (regime == "SIMPLES_EXCESSO" || regime == "SIMPLES_RTC_POR_FORA") return "2";
  // A missing, non-text or unlisted regime also ends here.
  return "1";
}

std::string item_csosn(const json& item) {
  std::string c = code_digits(item, "csosn");
  return c.empty() ? "102" : c;
}
std::string item_cst_icms(const json& item) {
  std::string c = code_digits(item, "cstIcms");
  return c.empty() ? "00" : c;
}

bool icms_code_in(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Zero, negative and non-finite values count as not given; the negated comparison also catches
// NaN.
std::optional<double> item_given_rate(const json& item, std::string_view key) {
  if (!item.is_object() || !item.contains(key)) return std::nullopt;
  const double v = arg_f64_or(item, key, 0);
  if (!(v > 0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> icms_item_refusal(const json& item, int n, bool simples) {
  const std::string code = simples ? item_csosn(item) : item_cst_icms(item);
  const std::string label = (simples ? "CSOSN " : "CST ") + code;
  // Codes are compared as text, so leading zeros matter: CST "0" is refused while "00" passes.
  if (simples && !icms_code_in(code, {"101", "102", "103", "201", "202", "203", "300", "400", "500", "900"}))
    return fmt::format("Item {}: CSOSN {} não existe na tabela do Simples Nacional (use 101, 102, 103, 201, 202, "
                       "203, 300, 400, 500 ou 900).",
                       n, code);
  if (!simples && !icms_code_in(code, {"00", "10", "20", "30", "40", "41", "50", "51", "60", "70", "90"}))
    return fmt::format("Item {}: CST de ICMS {} não existe na tabela do ICMS (use 00, 10, 20, 30, 40, 41, 50, 51, "
                       "60, 70 ou 90).",
                       n, code);
  // These checks add up. CST 70 with mvaSt 40 and aliquotaIcmsSt 18 passes both ST checks, yet is
  // still refused below without reducaoBcIcms.
  const bool st = simples ? icms_code_in(code, {"201", "202", "203"}) : icms_code_in(code, {"10", "30", "70"});
  if (st && !item_given_rate(item, "mvaSt")) return fmt::format("Item {}: informe a MVA do ICMS-ST ({}).", n, label);
  if (st && !item_given_rate(item, "aliquotaIcmsSt"))
    return fmt::format("Item {}: informe a alíquota do ICMS-ST ({}).", n, label);
  if (!simples && (code == "20" || code == "70") && !item_given_rate(item, "reducaoBcIcms"))
    return fmt::format("Item {}: informe o percentual de redução da base de cálculo do ICMS ({}).", n, label);
  if (!simples && code == "51" && !item_given_rate(item, "diferimentoIcms"))
    return fmt::format("Item {}: informe o percentual de diferimento do ICMS ({}).", n, label);
  if (simples && (code == "101" || code == "201") && !item_given_rate(item, "aliquotaCreditoSn"))
    return fmt::format("Item {}: informe a alíquota de crédito do ICMS do Simples Nacional ({}).", n, label);
  // An empty result means the item is accepted.
  return std::nullopt;
}

}  // namespace qv::fiscal
