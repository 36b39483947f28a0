/*
 * Works out the CBS, IBS and IS of a document's items under the issuer's regime and turns the
 * result into JSON. One pass over the items derives each item's amounts, writes its memo and feeds
 * running sums; the sums are rounded into the totals after the loop, and the legal message is
 * written last because two of its texts quote them. The JSON functions copy finished values and
 * compute nothing, so any change to a figure belongs in the pass. No state survives a call.
 */
#include <algorithm>

#include "fiscal/reform/fiscal_rtc.hpp"
#include "fiscal/reform/rtc_format.hpp"

namespace qv::fiscal {

using json = nlohmann::json;
using rtc::f1;
using rtc::f2;

RtcSummary rtc_legal_message(TaxRegimeKind regime, const std::vector<RtcItemInput>& items, std::string_view uf) {
  RtcSummary s;
  s.regime = regime;
  s.dispensado_grupo_ibs_cbs = regime == TaxRegimeKind::MEI;
  s.permite_credito_adquirente =
      regime == TaxRegimeKind::REGIME_REGULAR || regime == TaxRegimeKind::SIMPLES_RTC_POR_FORA;
  const std::string ufs(uf);
  double sBruto = 0, sDesc = 0, sFrete = 0, sLiq = 0, sBase = 0, sCbs = 0, sUf = 0, sMun = 0, sIs = 0;
  s.itens.reserve(items.size());
  for (const RtcItemInput& in : items) {
    RtcItemValues v;
    v.id = in.numero;
    v.descricao = in.descricao;
    // Both floors keep an item from going negative: 2 x 50.00 with freight 10 and discount 5 gives
    // gross 100 and net 105, while a discount above the other amounts gives net 0.
    const double gross = std::max(in.quantidade * in.valor_unitario, 0.0);
    const double net = std::max(gross + in.frete + in.outras - in.desconto, 0.0);
    v.cst_ibs_cbs = in.cst_ibs_cbs.value_or("000");
    v.cclass_trib = in.cclass_trib.value_or("000001");
    // CST 400 and 410 force a full reduction whatever the item's own percentage says, so its CBS
    // and IBS come out zero. Otherwise the clamp keeps the factor below within 0 to 1.
    const double red = (v.cst_ibs_cbs == "400" || v.cst_ibs_cbs == "410")
                           ? 100.0
                           : std::clamp(in.reducao.value_or(0.0), 0.0, 100.0);
    double is = 0, base = 0, nCbs = 0, nUf = 0, nMun = 0;
    // For MEI the base, IS and rates stay zero, so the formulas below give zero amounts without a
    // branch of their own.
    if (regime != TaxRegimeKind::MEI) {
      // IS comes first because it is part of the CBS/IBS base: net 100 at 10% gives IS 10 and base
      // 110. The rate is ignored unless the item is flagged, and a negative one counts as zero.
      if (in.tem_is) is = round2(std::max(in.aliquota_is.value_or(0.0), 0.0) / 100.0 * net);
      base = round2(net + is);
      // Under SIMPLES_NACIONAL the base and IS are still reported, but the rates stay zero and so
      // do CBS and IBS.
      if (regime != TaxRegimeKind::SIMPLES_NACIONAL) {
        // Only an absent rate takes the default; an explicit 0 is kept. These defaults are fixed
        // and do not follow default_reform_rates.
        nCbs = in.aliquota_cbs.value_or(0.9);
        nUf = in.aliquota_ibs_uf.value_or(0.05);
        nMun = in.aliquota_ibs_mun.value_or(0.05);
      }
    }
    const double factor = (100.0 - red) / 100.0;
    // The reduction lowers the rate, not the base, and the rate is rounded before the amount is
    // taken so that the amount agrees with the reported rate. With 0.9%, a reduction of 60 and
    // base 110.00, the rate is 0.36% and the CBS 0.396, rounded to 0.40.
    v.aliquota_cbs_efetiva = round4(std::max(nCbs * factor, 0.0));
    v.aliquota_ibs_uf_efetiva = round4(std::max(nUf * factor, 0.0));
    v.aliquota_ibs_mun_efetiva = round4(std::max(nMun * factor, 0.0));
    v.valor_cbs = round2(v.aliquota_cbs_efetiva / 100.0 * base);
    v.valor_ibs_uf = round2(v.aliquota_ibs_uf_efetiva / 100.0 * base);
    v.valor_ibs_mun = round2(v.aliquota_ibs_mun_efetiva / 100.0 * base);
    v.valor_ibs_total = round2(v.valor_ibs_uf + v.valor_ibs_mun);
    v.valor_is = is;
    v.valor_total_tributos_rtc = round2(v.valor_cbs + v.valor_ibs_total + is);
    v.valor_total_bruto = round2(gross);
    v.valor_liquido_item = round2(net);
    v.base_calculo_rtc = base;
    v.percentual_reducao = red;
    if (regime == TaxRegimeKind::MEI)
      v.memoria_calculo = "MEI (CRT 4) | Valor Líquido: R$ " + f2(net) +
                          " | Dispensado do destaque de IBS/CBS e do grupo <IBSCBS> (LC 214/2025 e NT 2026.005)";
    else
      v.memoria_calculo = "Base IBS/CBS: R$ " + f2(base) + " | Redução: " + f1(red) + "% | CBS: " +
                          f2(v.aliquota_cbs_efetiva) + "% (R$ " + f2(v.valor_cbs) + ") | IBS UF (" + ufs + "): " +
                          f2(v.aliquota_ibs_uf_efetiva) + "% (R$ " + f2(v.valor_ibs_uf) + ") | IBS Mun: " +
                          f2(v.aliquota_ibs_mun_efetiva) + "% (R$ " + f2(v.valor_ibs_mun) + ")" +
                          (is > 0 ? " | IS: R$ " + f2(is) + " (integra base IBS/CBS)" : std::string());
    // Gross and net are summed unrounded, but the taxes are summed from the rounded item amounts,
    // so the tax totals match the items shown: three items of 0.004 each total 0.00, not 0.01.
    sBruto += gross;
    sDesc += in.desconto;
    sFrete += in.frete;
    sLiq += net;
    sBase += base;
    sCbs += v.valor_cbs;
    sUf += v.valor_ibs_uf;
    sMun += v.valor_ibs_mun;
    sIs += is;
    // The item is moved away here, so anything that reads v has to stay above this line.
    s.itens.push_back(std::move(v));
  }
  s.total_produtos = round2(sBruto);
  s.total_descontos = round2(sDesc);
  s.total_frete = round2(sFrete);
  s.total_documento = round2(sLiq);
  s.base_calculo_total_rtc = round2(sBase);
  s.total_cbs = round2(sCbs);
  s.total_ibs_uf = round2(sUf);
  s.total_ibs_mun = round2(sMun);
  s.total_ibs = round2(sUf + sMun);
  s.total_is = round2(sIs);
  s.total_tributos_reforma = round2(sIs + sCbs + s.total_ibs);

  // There is no default case: a regime outside these four would leave the message empty.
  switch (regime) {
    case TaxRegimeKind::SIMPLES_NACIONAL:
      s.mensagem_fiscal_legal =
          "DOCUMENTO EMITIDO POR ME OU EPP OPTANTE PELO SIMPLES NACIONAL (CRT 1). TRIBUTOS APURADOS NA FORMA DO DAS "
          "(LC 123/2006 E LC 214/2025). NAO GERA DIREITO A CREDITO INTEGRAL DE IBS/CBS.";
      break;
    case TaxRegimeKind::MEI:
      s.mensagem_fiscal_legal =
          "DOCUMENTO EMITIDO POR MEI (CRT 4 - MICROEMPREENDEDOR INDIVIDUAL). TRIBUTOS RECOLHIDOS EM VALOR FIXO NO "
          "DAS-MEI (LC 123/2006 ART. 18-A E LC 214/2025). DISPENSADO DO GRUPO <IBSCBS> CONFORME NT 2026.005. NAO GERA "
          "DIREITO A CREDITO DE IBS/CBS.";
      break;
    case TaxRegimeKind::SIMPLES_RTC_POR_FORA:
      s.mensagem_fiscal_legal =
          "DOCUMENTO FISCAL EMITIDO POR ME/EPP OPTANTE PELO SIMPLES NACIONAL COM RECOLHIMENTO DE IBS E CBS POR FORA "
          "(ART. 41 DA LC 214/2025). CBS: R$ " +
          f2(sCbs) + " | IBS: R$ " + f2(s.total_ibs) + ". PERMITE APROVEITAMENTO INTEGRAL DE CREDITO.";
      break;
    case TaxRegimeKind::REGIME_REGULAR:
      s.mensagem_fiscal_legal =
          "DOCUMENTO FISCAL EMITIDO EM CONFORMIDADE COM A REFORMA TRIBUTARIA (LC 214/2025 - CRT 3). CBS: R$ " + f2(sCbs) +
          " | IBS: R$ " + f2(s.total_ibs) + " (UF: R$ " + f2(sUf) + ", Mun: R$ " + f2(sMun) + ")" +
          (sIs > 0 ? " | IS: R$ " + f2(sIs) : std::string()) + ". PERMITE APROVEITAMENTO DE CREDITO.";
      break;
  }
  return s;
}

// The keys stand in ascending order, which ObjectBuilder appends without a search; give a new
// member its alphabetical place.
json rtc_item_json(const RtcItemValues& v) {
  return rtc::ObjectBuilder()
      ("aliquotaCbsEfetiva", v.aliquota_cbs_efetiva)
      ("aliquotaIbsMunEfetiva", v.aliquota_ibs_mun_efetiva)
      ("aliquotaIbsUfEfetiva", v.aliquota_ibs_uf_efetiva)
      ("baseCalculoRtc", v.base_calculo_rtc)
      ("cclassTrib", v.cclass_trib)
      ("cstIbsCbs", v.cst_ibs_cbs)
      ("descricao", v.descricao)
      ("id", v.id)
      ("memoriaCalculo", v.memoria_calculo)
      ("percentualReducao", v.percentual_reducao)
      ("valorCbs", v.valor_cbs)
      ("valorIbsMun", v.valor_ibs_mun)
      ("valorIbsTotal", v.valor_ibs_total)
      ("valorIbsUf", v.valor_ibs_uf)
      ("valorIs", v.valor_is)
      ("valorLiquidoItem", v.valor_liquido_item)
      ("valorTotalBruto", v.valor_total_bruto)
      ("valorTotalTributosRtc", v.valor_total_tributos_rtc)
      .take();
}

json rtc_summary_json(const RtcSummary& s) {
  // Starting from an explicit array makes a document without items answer [] rather than null.
  json itens = json::array();
  for (const auto& i : s.itens) itens.push_back(rtc_item_json(i));
  return {{"regimeTributario", tax_regime_text(s.regime)},
          {"crt", tax_regime_crt(s.regime)},
          {"dispensadoGrupoIbsCbs", s.dispensado_grupo_ibs_cbs},
          {"totalProdutos", s.total_produtos},
          {"totalDescontos", s.total_descontos},
          {"totalFrete", s.total_frete},
          {"totalDocumento", s.total_documento},
          {"baseCalculoTotalRtc", s.base_calculo_total_rtc},
          {"totalCbs", s.total_cbs},
          {"totalIbsUf", s.total_ibs_uf},
          {"totalIbsMun", s.total_ibs_mun},
          {"totalIbs", s.total_ibs},
          {"totalIs", s.total_is},
          {"totalTributosReforma", s.total_tributos_reforma},
          {"permiteCreditoAdquirente", s.permite_credito_adquirente},
          {"mensagemFiscalLegal", s.mensagem_fiscal_legal},
          {"itens", std::move(itens)}};
}

}  // namespace qv::fiscal
