#pragma once
// The tax-reform calculators of the fiscal calculator screen (MEI, unified
// base, Simples Nacional, regular regime), the reform values of an emitted
// NF-e/NFC-e and the DANFSe preview. All pure computations on their input:
// every missing or malformed member takes its default, nothing fails.
// Amounts are doubles rounded to cents (and rates to four decimals) half
// away from zero, each formula in its stated order, since the worked
// figures only come out that way.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fiscal/fiscal_args.hpp"

namespace qv::fiscal {

double round2(double x);
double round4(double x);

// The default CBS, IBS UF and IBS Mun rates (percent) of a year of the
// transition; years before 2027 count as 2026, after 2033 as 2033.
struct ReformRates {
  double cbs;
  double ibs_uf;
  double ibs_mun;
};
ReformRates default_reform_rates(int64_t year);

// "fiscal.calc.mei"
nlohmann::json fiscal_calc_mei(const nlohmann::json& payload);
// "fiscal.calc.baseUnificada"
nlohmann::json fiscal_calc_base_unificada(const nlohmann::json& payload);
// "fiscal.calc.simples"
nlohmann::json fiscal_calc_simples(const nlohmann::json& payload);
// "fiscal.calc.regimeRegular"
nlohmann::json fiscal_calc_regime_regular(const nlohmann::json& payload);

// One band of a Simples Nacional annex (LC 123/2006 as worded by LC
// 155/2016, in force up to 12/2026): the upper RBT12 limit, the nominal
// rate, the amount to deduct and the DAS split in percent (0 where the
// annex has no share for that tax).
struct SimplesBand {
  double limit;
  double nominal;
  double deduction;
  double irpj, csll, cofins, pis, cpp, icms, ipi, iss;
};
// Annex 1..5 (I..V); bands 1..6 in order.
const std::array<SimplesBand, 6>& simples_annex(int annex);

// ---------------------------------------------------------------- document values

struct RtcItemInput {
  int64_t numero = 0;
  std::string descricao;
  double quantidade = 0, valor_unitario = 0, desconto = 0, frete = 0, outras = 0;
  std::optional<double> aliquota_cbs, aliquota_ibs_uf, aliquota_ibs_mun;
  std::optional<double> reducao;
  std::optional<double> aliquota_is;
  bool tem_is = false;
  std::optional<std::string> cclass_trib, cst_ibs_cbs;
};

struct RtcItemValues {
  int64_t id = 0;
  std::string descricao;
  double valor_total_bruto = 0, valor_liquido_item = 0, base_calculo_rtc = 0;
  std::string cclass_trib, cst_ibs_cbs;
  double percentual_reducao = 0;
  double aliquota_cbs_efetiva = 0, valor_cbs = 0;
  double aliquota_ibs_uf_efetiva = 0, valor_ibs_uf = 0;
  double aliquota_ibs_mun_efetiva = 0, valor_ibs_mun = 0;
  double valor_ibs_total = 0, valor_is = 0, valor_total_tributos_rtc = 0;
  std::string memoria_calculo;
};

struct RtcSummary {
  TaxRegimeKind regime = TaxRegimeKind::SIMPLES_NACIONAL;
  bool dispensado_grupo_ibs_cbs = false;
  double total_produtos = 0, total_descontos = 0, total_frete = 0, total_documento = 0;
  double base_calculo_total_rtc = 0, total_cbs = 0, total_ibs_uf = 0, total_ibs_mun = 0, total_ibs = 0,
         total_is = 0, total_tributos_reforma = 0;
  bool permite_credito_adquirente = false;
  std::string mensagem_fiscal_legal;
  std::vector<RtcItemValues> itens;
};

// The reform values of a document's items under the issuer's regime; `uf`
// only names the state in the memos.
RtcSummary rtc_legal_message(TaxRegimeKind regime, const std::vector<RtcItemInput>& items, std::string_view uf);
nlohmann::json rtc_summary_json(const RtcSummary& summary);
nlohmann::json rtc_item_json(const RtcItemValues& item);

// ---------------------------------------------------------------- DANFSe preview

using RtcClock = std::function<std::chrono::system_clock::time_point()>;

// {"html", "xmlNfse", "resumo"} from the screen's request and the company
// record (an empty object when it could not be read).
nlohmann::json render_danfse_preview(const nlohmann::json& request, const nlohmann::json& company,
                                     const RtcClock& clock = std::chrono::system_clock::now);

}  // namespace qv::fiscal
