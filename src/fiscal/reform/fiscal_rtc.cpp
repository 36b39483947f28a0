/*
 * Calculates taxes under the reform's transition years for MEI, the unified base, Simples Nacional
 * and the regular regime. Each fiscal_calc_ function reads its JSON argument with defaults, forces
 * years and amounts into range, rounds step by step and returns one JSON object with inputs,
 * results and texts. They keep no state between calls and don't call one another; what they share
 * is the rounding, the year clamp and, for Simples and the regular regime, the default rates by
 * year. All but the MEI one also build rfbPayloadJson, the inputs in the form meant for the tax
 * authority's calculator.
 */
#include "fiscal/reform/fiscal_rtc.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/fiscal_escape.hpp"
#include "fiscal/reform/rtc_format.hpp"

namespace qv::fiscal {

using json = nlohmann::json;
using rtc::f1;
using rtc::f2;
using rtc::f4;
using rtc::text_or;

// Halves go away from zero, judged on the stored double: 0.125 gives 0.13, but 1.005 times 100
// lands just under 100.5 and gives 1.00. Changing how or when amounts are rounded shifts cents in
// the results.
double round2(double x) { return std::round(x * 100.0) / 100.0; }
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

// Rates are percentages, so callers divide by 100. From 2029 to 2032 the two smaller rates grow by
// a tenth of their final value a year: 1.1 and 0.67 are 10% of 11.0 and 6.7, and 2032 stands at
// 40%. Years before 2026 get the 2026 row, years after 2032 the last one.
ReformRates default_reform_rates(int64_t year) {
  if (year <= 2026) return {0.9, 0.05, 0.05};
  if (year <= 2028) return {8.8, 0.05, 0.05};
  switch (year) {
    case 2029: return {8.8, 1.1, 0.67};
    case 2030: return {8.8, 2.2, 1.34};
    case 2031: return {8.8, 3.3, 2.01};
    case 2032: return {8.8, 4.4, 2.68};
    default: return {8.8, 11.0, 6.7};
  }
}

namespace {

// Everything before 2027, zero and negative years included, becomes 2026, and later years stop at
// hi. Callers can therefore test for 2026 with a plain equality.
int64_t clamp_year(int64_t y, int64_t hi) { return y < 2027 ? 2026 : (y > hi ? hi : y); }

// Negative amounts are raised to the bound without an error, here and in within().
double at_least(double v, double lo) { return v < lo ? lo : v; }
double within(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

json rates_json(const ReformRates& r) { return {{"cbs", r.cbs}, {"ibsUf", r.ibs_uf}, {"ibsMun", r.ibs_mun}}; }

// ---------------------------------------------------------------- MEI

struct MeiActivity {
  // inss_pct is a percentage of the minimum wage, while icms_base and iss_base are fixed monthly
  // amounts in reais. limit is the yearly revenue ceiling; it is used as a divisor and must not be
  // zero.
  double inss_pct, icms_base, iss_base, limit;
};

// Expects uppercase text. An unknown activity isn't refused: it pays the INSS part alone, under
// the common ceiling.
MeiActivity mei_activity(std::string_view a) {
  if (a == "COMERCIO") return {5, 1, 0, 81000};
  if (a == "SERVICOS") return {5, 0, 5, 81000};
  if (a == "COMERCIO_SERVICOS") return {5, 1, 5, 81000};
  if (a == "MEI_CAMINHONEIRO") return {12, 1, 5, 251600};
  return {5, 0, 0, 81000};
}

struct MeiPhase {
  const char* fase;
  // factor is the part of ICMS and ISS still due, from 1 down to 0; cbs and ibs are fixed monthly
  // amounts in reais, not rates.
  double factor, cbs, ibs;
};

// The two fixed amounts add up to 1.00 in 2027 and 2028, then rise by 0.40 a year (1.40 in 2029,
// 2.60 in 2032) and reach 3.00 from 2033, while factor falls by a tenth a year until it drops to
// 0.
MeiPhase mei_phase(int64_t year) {
  if (year <= 2026) return {"Ano-teste (MEI isento de IBS/CBS)", 1, 0, 0};
  if (year <= 2028) return {"Início CBS/IBS fixo (+R$ 1,00/mês: R$ 0,994 CBS + R$ 0,006 IBS)", 1, 0.994, 0.006};
  switch (year) {
    case 2029: return {"Transição 10% (redução gradual ICMS/ISS)", 0.9, 1.194, 0.206};
    case 2030: return {"Transição 20% (redução gradual ICMS/ISS)", 0.8, 1.394, 0.406};
    case 2031: return {"Transição 30% (redução gradual ICMS/ISS)", 0.7, 1.594, 0.606};
    case 2032: return {"Transição 40% (redução gradual ICMS/ISS)", 0.6, 1.794, 0.806};
    default: return {"Regime pleno (ICMS/ISS extintos; IBS+CBS = R$ 3,00/mês)", 0, 1.994, 1.006};
  }
}

json mei_das_row(int64_t year, const MeiActivity& act, double wage) {
  const MeiPhase ph = mei_phase(year);
  const double inss = round2(wage * act.inss_pct / 100.0);
  const double icms = round2(ph.factor * act.icms_base);
  const double iss = round2(ph.factor * act.iss_base);
  const double fixo = round2(ph.cbs + ph.ibs);
  const double mensal = round2(inss + icms + iss + fixo);
  return {{"ano", year},       {"fase", ph.fase},   {"inssPct", act.inss_pct},
          {"inss", inss},      {"icms", icms},      {"iss", iss},
          {"cbsFixo", ph.cbs}, {"ibsFixo", ph.ibs}, {"ibsCbsFixoTotal", fixo},
          {"dasMensalTotal", mensal}, {"dasAnualEstimado", round2(mensal * 12)}};
}

}  // namespace

json fiscal_calc_mei(const json& p) {
  // The year may go up to 2035 although the schedule below ends in 2033; later years use the same
  // final phase, so their amounts equal those of the 2033 row.
  const int64_t ano = clamp_year(arg_i64_or(p, "ano", 2026), 2035);
  const std::string atividade = common::to_upper_unicode(text_or(p, "atividade", "COMERCIO_SERVICOS"));
  const double wage = at_least(arg_f64_or(p, "salarioMinimo", 1621), 1);
  const double f = at_least(arg_f64_or(p, "faturamentoAnual", 0), 0);
  const MeiActivity act = mei_activity(atividade);

  json cronograma = json::array();
  for (int64_t y = 2026; y <= 2033; ++y) cronograma.push_back(mei_das_row(y, act, wage));

  const double L = act.limit;
  // The ceiling plus 20%: 97200 for a limit of 81000.
  const double tol = round2(1.2 * L);
  const double pct = round2(f / L * 100.0);
  // Never negative: past the ceiling the remaining balance is 0.
  const double saldo = round2(std::max(L - f, 0.0));
  std::string status, alerta;
  // The tests run from the highest threshold down, so the order matters. For 81000, revenue of
  // exactly 97200 is still within the tolerance, and exactly 81000 isn't yet an excess but falls
  // under the 80% warning.
  if (f > tol) {
    status = "DESENQUADRAMENTO_IMEDIATO";
    alerta = "Faturamento excedeu em mais de 20% o limite anual (R$ " + f2(L) +
             "). O desenquadramento para ME (Simples Nacional) é retroativo a janeiro do ano-calendário.";
  } else if (f > L) {
    status = "EXCESSO_ATE_20";
    alerta = "Faturamento acima do teto (R$ " + f2(L) + ") dentro da margem de 20% (até R$ " + f2(tol) +
             "). Haverá DAS complementar sobre o excedente e migração para ME no ano seguinte.";
  } else if (pct >= 80) {
    // pct is already rounded to two decimals here, so 64796 of 81000, which is 79.995%, counts as
    // 80.00 and warns.
    status = "ATENCAO";
    alerta = "Você já atingiu " + f1(pct) + "% do teto anual MEI. Saldo restante: R$ " + f2(saldo) + ".";
  } else {
    status = "REGULAR";
    alerta = "Enquadramento regular dentro do limite anual do MEI (R$ " + f2(L) + "). Saldo disponível: R$ " +
             f2(saldo) + ".";
  }

  return {
      {"ano", ano},
      {"atividade", atividade},
      {"crt", 4},
      {"dispensadoGrupoIbsCbs", true},
      {"permiteOpcaoPorFora", false},
      {"transfereCreditoIntegralB2B", false},
      {"salarioMinimo", wage},
      {"dasAtual", mei_das_row(ano, act, wage)},
      {"cronograma", std::move(cronograma)},
      {"tetoAnual",
       {{"limite", L},
        {"limiteTolerancia20", tol},
        {"faturamentoInformado", round2(f)},
        {"percentualUtilizado", pct},
        {"saldoDisponivel", saldo},
        {"status", status},
        {"alerta", alerta}}},
      {"regrasEmissao",
       {{"paraPj", "Obrigatória emissão de NF-e/NFC-e (CRT 4) ou NFS-e Nacional sem destaque de IBS/CBS."},
        {"paraPf",
         "Dispensada emissão por operação para consumidor PF (vendas/serviços cobertos pela DASN-SIMEI, salvo "
         "exigência do cliente — Dec. 13.140/2026 e Res. CGSN 195/2026)."},
        {"xmlNota",
         "<!-- MEI (CRT 4): dispensado do grupo <IBSCBS> conforme LC 214/2025 (art. 348, III, \"c\") e NT "
         "2026.005 v1.00 -->"}}},
  };
}

// ---------------------------------------------------------------- unified base

json fiscal_calc_base_unificada(const json& p) {
  // Finds the taxable base for three uses from one set of amounts. With products of 1000, ICMS of
  // 180 and IS of 50 for goods in 2027, the subtotal is 1000, baseIS 820, baseRG 870 and baseSN
  // 1050.
  const int64_t ano = clamp_year(arg_i64_or(p, "anoFatoGerador", 2027), 2040);
  const std::string tipo = common::to_upper_unicode(text_or(p, "tipoDocumento", "55"));
  const std::string natureza = common::to_lower_unicode(text_or(p, "natureza", "bem"));
  const bool servico = natureza == "servico";
  auto amount = [&](std::string_view key, double dflt = 0) { return at_least(arg_f64_or(p, key, dflt), 0); };
  // vServ is the default for vProd, so a service document may send its value under either name;
  // the two are not added together.
  const double vProd = amount("vProd", arg_f64_or(p, "vServ", 0));
  const double vFrete = amount("vFrete"), vSeg = amount("vSeg"), vOutro = amount("vOutro"), vDesc = amount("vDesc");
  const double vIS = amount("vIS"), vPIS = amount("vPIS"), vCOFINS = amount("vCOFINS"), vICMS = amount("vICMS");
  const double vFCP = amount("vFCP"), vISS = amount("vISS");

  // A discount larger than the other amounts gives 0, not a negative base.
  const double subtotal = round2(std::max(vProd + vFrete + vSeg + vOutro - vDesc, 0.0));
  json avisos = json::array();
  const std::string y = std::to_string(ano);
  double pis = 0, cofins = 0, icms = 0, fcp = 0, iss = 0;
  // Taxes contained in the price are deducted while they still exist. PIS and COFINS count in 2026
  // alone; in later years a value sent for them is left out and reported in avisos, so the user
  // sees why it had no effect.
  if (ano == 2026) {
    pis = vPIS;
    cofins = vCOFINS;
  } else {
    if (vPIS > 0)
      avisos.push_back("vPIS (R$ " + f2(vPIS) + ") ignorado em " + y + ": PIS extinto a partir de 2027 (LC 214/2025).");
    if (vCOFINS > 0)
      avisos.push_back("vCOFINS (R$ " + f2(vCOFINS) + ") ignorado em " + y +
                       ": COFINS extinta a partir de 2027 (LC 214/2025).");
  }
  // Independent of the block above, so from 2033 one document can collect warnings for all five
  // taxes.
  if (ano >= 2033) {
    if (vICMS > 0) avisos.push_back("vICMS (R$ " + f2(vICMS) + ") ignorado em " + y + ": ICMS extinto a partir de 2033.");
    if (vFCP > 0) avisos.push_back("vFCP (R$ " + f2(vFCP) + ") ignorado em " + y + ": FCP extinto a partir de 2033.");
    if (vISS > 0) avisos.push_back("vISS (R$ " + f2(vISS) + ") ignorado em " + y + ": ISS extinto a partir de 2033.");
  } else if (servico) {
    // Services deduct ISS, goods deduct ICMS and FCP. ICMS sent for a service brings a warning and
    // is not deducted.
    iss = vISS;
    if (vICMS > 0)
      avisos.push_back("vICMS (R$ " + f2(vICMS) +
                       ") informado para operação de serviço; verificar natureza do documento.");
  } else {
    icms = vICMS;
    fcp = vFCP;
  }
  const double deduzidos = round2(cofins + pis + icms + fcp + iss);
  // IS is worked out on the price without the contained taxes, and is then itself part of the
  // regular base; hence baseRG builds on baseIS.
  const double baseIS = round2(std::max(subtotal - deduzidos, 0.0));
  const double baseRG = round2(std::max(baseIS + vIS, 0.0));
  // The Simples base starts from the subtotal again, so the contained taxes stay in it.
  const double baseSN = round2(std::max(subtotal + vIS, 0.0));

  // composicao shows what was really deducted, whereas rfbPayloadJson carries the amounts as
  // received, including those ignored above, so that the other calculator can apply its own rules.
  return {
      {"anoFatoGerador", ano},
      {"tipoDocumento", tipo},
      {"natureza", natureza},
      {"subtotalOperacao", subtotal},
      {"totalTributosPorDentroExcluidos", deduzidos},
      {"baseRG", baseRG},
      {"baseIS", baseIS},
      {"baseSN", baseSN},
      {"avisos", std::move(avisos)},
      {"composicao",
       {{"vProd", vProd}, {"vFrete", vFrete}, {"vSeg", vSeg}, {"vOutro", vOutro}, {"vDesc", vDesc}, {"vIS", vIS},
        {"pisDeduzido", pis}, {"cofinsDeduzido", cofins}, {"icmsDeduzido", icms}, {"fcpDeduzido", fcp},
        {"issDeduzido", iss}}},
      {"rfbPayloadJson",
       {{"anoFatoGerador", ano}, {"tipoDocumento", tipo}, {"natureza", natureza}, {"vProd", vProd},
        {"vFrete", vFrete}, {"vSeg", vSeg}, {"vOutro", vOutro}, {"vDesc", vDesc}, {"vIS", vIS}, {"vPIS", vPIS},
        {"vCOFINS", vCOFINS}, {"vICMS", vICMS}, {"vFCP", vFCP}, {"vISS", vISS}}},
  };
}

// ---------------------------------------------------------------- Simples Nacional

namespace {

// Upper limits of twelve-month revenue, inclusive and in rising order, which the band search
// relies on.
constexpr double kBandLimits[6] = {180000, 360000, 720000, 1800000, 3600000, 4800000};

// Accepts the Roman numeral, the digit or the ANEXO_ form, in uppercase. Any other text means
// annex I.
int annex_of(std::string_view a) {
  if (a == "II" || a == "2" || a == "ANEXO_II") return 2;
  if (a == "III" || a == "3" || a == "ANEXO_III") return 3;
  if (a == "IV" || a == "4" || a == "ANEXO_IV") return 4;
  if (a == "V" || a == "5" || a == "ANEXO_V") return 5;
  return 1;
}

// The empty first entry lets the annex number serve directly as the index.
constexpr const char* kAnnexNames[6] = {"", "I", "II", "III", "IV", "V"};

}  // namespace

// Compares two ways of paying for one sale: everything inside the DAS, or IBS and CBS outside it
// with the rest of the DAS still due. Both start from the same effective rate and the same sale
// value.
json fiscal_calc_simples(const json& p) {
  const std::string anexo_txt = common::to_upper_unicode(text_or(p, "anexo", "I"));
  const double rbt12 = at_least(arg_f64_or(p, "rbt12", 180000), 0);
  const double folha = at_least(arg_f64_or(p, "folhaSalarios12m", 0), 0);
  const double valor = at_least(arg_f64_or(p, "valorOperacao", 10000), 0);
  const int64_t ano = clamp_year(arg_i64_or(p, "anoFatoGerador", 2027), 2040);
  const std::string cativ = text_or(p, "cAtivSN", "0101");
  const double reducao = within(arg_f64_or(p, "reducaoAliquota", 0), 0, 100);
  const ReformRates def = default_reform_rates(ano);
  // A reference rate in the request replaces the year's default, also when it is 0; a negative one
  // becomes 0.
  auto ref = [&](std::string_view key, double dflt) { return at_least(arg_opt_f64_rtc(p, key).value_or(dflt), 0); };
  const double cbsRef = ref("aliquotaCbsRef", def.cbs);
  const double ibsUfRef = ref("aliquotaIbsUfRef", def.ibs_uf);
  const double ibsMunRef = ref("aliquotaIbsMunRef", def.ibs_mun);

  // Payroll as a percentage of revenue, with 0 when there is no revenue to divide by. It is
  // rounded to four decimals before being compared with 28: a payroll of 50400 on 180000 gives 28
  // and passes.
  const double fatorR = rbt12 > 0 ? round4(folha / rbt12 * 100.0) : 0.0;
  int annex = annex_of(anexo_txt);
  const bool aplicouFatorR = anexo_txt == "V" && fatorR >= 28;
  // Sales asked for under "V" are taxed by annex III once payroll is large enough. This must come
  // before the band lookup, which uses annex; the answer returns both the requested and the
  // effective annex.
  if (aplicouFatorR) annex = 3;

  // Band 6 is the starting value and stays when none of the first five limits reaches rbt12, so
  // revenue above the overall ceiling is still calculated with the last band. Exactly 180000 is
  // band 1, one cent more is band 2.
  int faixa = 6;
  for (int i = 0; i < 5; ++i)
    if (kBandLimits[i] >= rbt12) {
      faixa = i + 1;
      break;
    }
  const SimplesBand& band = simples_annex(annex)[faixa - 1];
  // Band 1 uses the nominal rate directly, which also avoids dividing by an rbt12 of 0. For higher
  // bands the deduction lowers the rate: with a nominal 10, a deduction of 6000 and revenue of
  // 300000, (30000 - 6000) / 300000 gives 8%.
  const double efetiva =
      faixa == 1 ? band.nominal
                 : std::max(round4((rbt12 * band.nominal / 100.0 - band.deduction) / rbt12 * 100.0), 0.0);

  const double das = round2(efetiva / 100.0 * valor);
  // The band's percentages divide the DAS itself, not the sale. Each share is rounded alone, so
  // the eight may differ from das by some cents.
  auto share = [&](double pct) { return round2(pct / 100.0 * das); };
  const double irpj = share(band.irpj), csll = share(band.csll), cofins = share(band.cofins), pis = share(band.pis),
               cpp = share(band.cpp), ipi = share(band.ipi), icms = share(band.icms), iss = share(band.iss);
  // Turns shares of the DAS into rates on the sale. COFINS and PIS take the place of CBS, ICMS and
  // ISS that of IBS: with shares of 12 and 3 and an effective 8%, the CBS rate is 1.2%.
  const double pCbsDas = round4((band.cofins + band.pis) / 100.0 * efetiva);
  const double pIbsDas = round4((band.icms + band.iss) / 100.0 * efetiva);
  const double vCbsDas = round2(cofins + pis);
  const double vIbsDas = round2(icms + iss);
  const double creditoDas = round2(vCbsDas + vIbsDas);

  // Multiplied before dividing, as the regular regime's rates are: the
  // factor first rounds the fifth decimal the other way on some halves.
  const auto reduced = [&](double ref) { return round4(ref * (100.0 - reducao) / 100.0); };
  // A reduction of 60 brings a rate of 8.8 down to 3.52. It acts on the outside scenario only; the
  // DAS figures above don't depend on it.
  const double eCbs = reduced(cbsRef), eIbsUf = reduced(ibsUfRef), eIbsMun = reduced(ibsMunRef);
  const double vCbs = round2(eCbs / 100.0 * valor), vIbsUf = round2(eIbsUf / 100.0 * valor),
               vIbsMun = round2(eIbsMun / 100.0 * valor);
  const double vIbs = round2(vIbsUf + vIbsMun);
  const double creditoFora = round2(vCbs + vIbs);
  // What is left of the DAS is found by subtraction, not by adding the other shares, so their
  // rounding differences stay in it. With a DAS of 400, of which 190 is credit, 210 remains; 890
  // of IBS and CBS on a sale of 10000 then makes 1100 in total, a load of 11%.
  const double remanescente = round2(std::max(das - creditoDas, 0.0));
  const double totalFora = round2(creditoFora + remanescente);
  const double cargaFora = valor > 0 ? round2(totalFora / valor * 100.0) : 0.0;

  // Positive means that paying outside costs more now; difCredito is what the buyer gains in
  // credit by it.
  const double difDesembolso = round2(totalFora - das);
  const double difCredito = round2(creditoFora - creditoDas);
  std::string recomendacao;
  // The ceiling notice comes first because it matters whatever the comparison says. Equal costs
  // fall into the last branch.
  if (rbt12 > 4800000)
    recomendacao = "Atenção: RBT12 acima de R$ 4.800.000,00 — empresa sujeita à exclusão do Simples Nacional.";
  else if (difDesembolso > 0)
    recomendacao =
        "No DAS (Padrão) a carga direta é menor para vendas B2C (consumidor final). Avalie o modo Por Fora caso sua "
        "carteira principal seja B2B (clientes PJ exigindo crédito integral de IBS/CBS).";
  else
    recomendacao = "Recolher IBS/CBS Por Fora reduz o desembolso imediato e ainda transfere crédito integral ao "
                   "comprador PJ.";

  // Above 3600000 the company leaves the state and city sublimit, which is reported as CRT 2.
  const int crt = rbt12 > 3600000 ? 2 : 1;
  std::string xml = "<!-- NT 2026.005 v1.00 — Simples Nacional (CRT " + std::to_string(crt) + ") -->\n";
  xml += "<gTribSN>\n";
  // The activity code is free text from the request, so it is escaped before it enters the XML.
  xml += "  <cAtivSN>" + xml_escape(cativ) + "</cAtivSN>\n";
  xml += "  <tpRegimeIBSCBS>1</tpRegimeIBSCBS> <!-- 1 = No DAS | 2 = Por Fora -->\n";
  xml += "  <pCBS>" + f4(pCbsDas) + "</pCBS>\n";
  xml += "  <vCBS>" + f2(vCbsDas) + "</vCBS>\n";
  xml += "  <pIBS>" + f4(pIbsDas) + "</pIBS>\n";
  xml += "  <vIBS>" + f2(vIbsDas) + "</vIBS>\n";
  xml += "</gTribSN>";

  return {
      {"anexoSolicitado", anexo_txt},
      {"anexoEfetivo", kAnnexNames[annex]},
      {"aplicouFatorR", aplicouFatorR},
      {"fatorR", fatorR},
      {"rbt12", rbt12},
      {"valorOperacao", valor},
      {"faixa", faixa},
      {"aliquotaNominal", band.nominal},
      {"parcelaDeduzir", band.deduction},
      {"aliquotaEfetiva", efetiva},
      {"sublimiteExcedido", rbt12 > 3600000},
      {"tetoExcedido", rbt12 > 4800000},
      {"cenarioDas",
       {{"valorDasTotal", das},
        {"cargaEfetivaPct", efetiva},
        {"aliquotaCbsNoDas", pCbsDas},
        {"aliquotaIbsNoDas", pIbsDas},
        {"valorCbsNoDas", vCbsDas},
        {"valorIbsNoDas", vIbsDas},
        {"creditoTransferivelB2B", creditoDas},
        {"reparticao",
         {{"irpj", irpj}, {"csll", csll}, {"cofins", cofins}, {"pis", pis}, {"cpp", cpp}, {"ipi", ipi},
          {"icms", icms}, {"iss", iss}}}}},
      {"cenarioPorFora",
       {{"dasRemanescente", remanescente},
        {"aliquotaCbsEfetiva", eCbs},
        {"aliquotaIbsUfEfetiva", eIbsUf},
        {"aliquotaIbsMunEfetiva", eIbsMun},
        {"valorCbs", vCbs},
        {"valorIbsUf", vIbsUf},
        {"valorIbsMun", vIbsMun},
        {"valorIbs", vIbs},
        {"totalTributos", totalFora},
        {"cargaEfetivaPct", cargaFora},
        {"creditoTransferivelB2B", creditoFora}}},
      {"comparativo",
       {{"diferencaDesembolso", difDesembolso}, {"diferencaCreditoB2B", difCredito}, {"recomendacao", recomendacao}}},
      {"xmlPreview", xml},
      {"rfbPayloadJson",
       {{"dataFatoGerador", std::to_string(ano) + "-06-15"},
        {"cAtivSN", cativ},
        {"anexo", kAnnexNames[annex]},
        {"rbt12", rbt12},
        {"folhaSalarios12m", folha},
        {"valorOperacao", valor},
        {"tpRegimeIBSCBS", 1}}},
  };
}

// ---------------------------------------------------------------- regular regime

namespace {

// Gives the city code as a number for the payload. Text without digits, or with more than int64
// can hold, falls back to the same default city the request uses.
int64_t municipio_number(std::string_view text) {
  const std::string d = common::digits_only(text);
  if (d.empty()) return 3550308;
  int64_t v = 0;
  for (char c : d) {
    // Tested before multiplying, because signed overflow is undefined: v * 10 plus the digit fits
    // exactly when v isn't above this quotient.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return 3550308;
    v = v * 10 + (c - '0');
  }
  return v;
}

// True for the regimes that show IBS and CBS on the document. For the others the effective rates
// stay 0 and no item XML is built.
bool applies_rates(TaxRegimeKind k) { return k == TaxRegimeKind::REGIME_REGULAR || k == TaxRegimeKind::SIMPLES_RTC_POR_FORA; }

}  // namespace

// Works item by item, adds the rounded item values into the document totals, and then picks
// message and XML by regime. An absent or non-array "itens" isn't an error: it gives zero totals
// and an empty list.
json fiscal_calc_regime_regular(const json& p) {
  const int64_t ano = clamp_year(arg_i64_or(p, "anoFatoGerador", 2026), 2040);
  const std::string dh = text_or(p, "dhFatoGerador", std::to_string(ano) + "-06-15T10:00:00-03:00");
  const std::string tipo = common::to_upper_unicode(text_or(p, "tipoDocumento", "55"));
  const std::string uf = common::to_upper_unicode(text_or(p, "uf", "SP"));
  const std::string municipio = text_or(p, "municipio", "3550308");
  const TaxRegimeKind kind = classify_tax_regime(text_or(p, "regime", "REGIME_REGULAR"));
  const int crt = tax_regime_crt(kind);
  const bool mei = kind == TaxRegimeKind::MEI;
  const bool rated = applies_rates(kind);
  const ReformRates def = default_reform_rates(ano);

  // Takes the place of an item that isn't an object, so the loop can hold a reference without
  // copying and the item still appears, filled with defaults.
  static const json kEmpty = json::object();
  const json* itens = nullptr;
  if (p.is_object())
    if (auto it = p.find("itens"); it != p.end() && it->is_array()) itens = &*it;

  // These add values already rounded per item, so the document totals agree with the lines. They
  // are rounded once more on output to remove the binary residue of adding doubles.
  double sBruto = 0, sDesc = 0, sAcres = 0, sLiq = 0, sBaseIs = 0, sBase = 0, sIs = 0, sCbs = 0, sUf = 0, sMun = 0;
  json out = json::array();
  json rfbItens = json::array();
  std::string blocks;
  // Room for the XML of all items up front; this affects only how often the string grows, not its
  // content.
  blocks.reserve(std::size_t(1200) * (p.is_object() && p.contains("itens") && p["itens"].is_array() ? p["itens"].size() : 0));
  const std::size_t n = itens ? itens->size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const json& it = (*itens)[i].is_object() ? (*itens)[i] : kEmpty;
    // The position counted from 1 stands in when the item has no number.
    const int64_t numero = arg_i64_or(it, "numero", int64_t(i + 1));
    std::string descricao = text_or(it, "descricao", "Item");
    std::string natureza = common::to_lower_unicode(text_or(it, "natureza", "bem"));
    std::string ncm = text_or(it, "ncm", "");
    std::string nbs = text_or(it, "nbs", "");
    std::string cst = text_or(it, "cst", "000");
    std::string cclass = text_or(it, "cClassTrib", "000001");
    std::string unidade = common::to_upper_unicode(text_or(it, "unidade", "UN"));
    const double q = at_least(arg_f64_or(it, "quantidade", 1), 0);
    const double vu = at_least(arg_f64_or(it, "valorUnitario", 0), 0);
    const double desc = at_least(arg_f64_or(it, "valorDesconto", 0), 0);
    const double frete = at_least(arg_f64_or(it, "valorFrete", 0), 0);
    const double seguro = at_least(arg_f64_or(it, "valorSeguro", 0), 0);
    const double outras = at_least(arg_f64_or(it, "valorOutrasDespesas", 0), 0);
    const bool temIs = arg_bool(it, "temIs");
    const double isAdv = within(arg_f64_or(it, "aliquotaIsAdValorem", 0), 0, 200);
    const double isEsp = at_least(arg_f64_or(it, "aliquotaIsEspecifica", 0), 0);
    // For these two codes the reduction is forced to 100, whatever the item says, so the effective
    // rates become 0 while the nominal ones are still reported.
    const bool cstZero = cst == "400" || cst == "410";
    const double reducao = cstZero ? 100.0 : within(arg_f64_or(it, "reducaoAliquota", 0), 0, 100);
    // A rate on the item wins over the year's default. The nominal rates are kept apart from the
    // effective ones because estado and the payload depend on them.
    const double nCbs = at_least(arg_opt_f64_rtc(it, "aliquotaCbs").value_or(def.cbs), 0);
    const double nUf = at_least(arg_opt_f64_rtc(it, "aliquotaIbsUf").value_or(def.ibs_uf), 0);
    const double nMun = at_least(arg_opt_f64_rtc(it, "aliquotaIbsMun").value_or(def.ibs_mun), 0);

    const double bruto = round2(q * vu);
    const double acess = round2(seguro + frete + outras);
    // Held at 0, so an item discounted below nothing can't lower the totals of the others.
    const double liquido = round2(std::max(bruto + acess - desc, 0.0));
    const bool isApplies = temIs && !mei;
    // An MEI item has no base at all and ignores temIs. An item in the Simples DAS keeps its base
    // although its rates are 0, so the base still reaches the totals.
    double valorIs = 0, baseIs = 0, base = mei ? 0.0 : liquido;
    if (isApplies) {
      // An amount per unit plus a percentage of the net value, each rounded. For 10 units at 10.00
      // with 0.50 per unit and 10%, that is 5.00 + 10.00 = 15.00, and the IBS/CBS base becomes
      // 115.00 because IS is part of it.
      valorIs = round2(round2(isEsp * q) + round2(isAdv / 100.0 * liquido));
      baseIs = liquido;
      base = round2(liquido + valorIs);
    }
    double eCbs = 0, eUf = 0, eMun = 0;
    if (rated) {
      eCbs = round4(nCbs * (100.0 - reducao) / 100.0);
      eUf = round4(nUf * (100.0 - reducao) / 100.0);
      eMun = round4(nMun * (100.0 - reducao) / 100.0);
    }
    // The item above with the 2027 rates: CBS 8.8% of 115.00 is 10.12, and the two IBS parts at
    // 0.05% are 0.06 each, so IBS is 0.12 and the item's taxes with IS come to 25.24.
    const double vCbs = round2(eCbs / 100.0 * base), vUf = round2(eUf / 100.0 * base), vMun = round2(eMun / 100.0 * base);
    const double vIbs = round2(vUf + vMun);
    const double vTot = round2(vCbs + vIbs + valorIs);

    // "CALCULADO" is given only in 2026 with nominal rates equal to that year's defaults. The
    // margin of 0.0001 absorbs inexact doubles. Later years, or other rates, count as a
    // simulation.
    std::string estado;
    if (mei)
      estado = "DISPENSADO_MEI";
    else if (ano == 2026 && std::fabs(nCbs - def.cbs) <= 0.0001 && std::fabs(nUf - def.ibs_uf) <= 0.0001 &&
             std::fabs(nMun - def.ibs_mun) <= 0.0001)
      estado = "CALCULADO";
    else
      estado = "CALCULO_SIMULADO";

    const std::string num = std::to_string(numero);
    std::string memo;
    if (mei)
      memo = "Item #" + num + ": MEI (CRT 4) — sem destaque de IBS/CBS (NT 2026.005). Valor líquido: R$ " + f2(liquido) + ".";
    else if (cst == "510")
      memo = "Item #" + num + " (CST 510 Diferimento): Base R$ " + f2(base) + " | CBS dif. " + f2(eCbs) + "% (R$ " +
             f2(vCbs) + ") | IBS UF " + f2(eUf) + "% (R$ " + f2(vUf) + ") | IBS Mun " + f2(eMun) + "% (R$ " + f2(vMun) + ")";
    else
      memo = fmt::format("Item #{}: Base IS R$ {}{} -> Base IBS/CBS R$ {} | Red. {}% | CBS {}% (R$ {}) | "
                         "IBS UF {}% (R$ {}) | IBS Mun {}% (R$ {})",
                         numero, f2(liquido), isApplies ? " + IS R$ " + f2(valorIs) : std::string(), f2(base),
                         f1(reducao), f2(eCbs), f2(vCbs), f2(eUf), f2(vUf), f2(eMun), f2(vMun));

    sBruto += bruto;
    sDesc += desc;
    sAcres += acess;
    sLiq += liquido;
    sBaseIs += baseIs;
    sBase += base;
    sIs += valorIs;
    sCbs += vCbs;
    sUf += vUf;
    sMun += vMun;

    // The base sent is the value before IS, since IS goes in its own object below and isn't to be
    // counted twice. The rates sent are the nominal ones.
    json rfb = rtc::ObjectBuilder()(
                   "aliquotasNominais", rtc::ObjectBuilder()("cbs", nCbs)("ibsMun", nMun)("ibsUf", nUf).take())(
                   "baseCalculo", liquido)("cClassTrib", cclass)("cst", cst)("numero", numero)("quantidade", q)(
                   "unidade", unidade)
                   .take();
    // A service with an NBS code sends that. Otherwise the NCM is used if there is one, also for a
    // service without NBS; with neither, no code is sent.
    if (natureza == "servico" && !nbs.empty())
      rfb["nbs"] = nbs;
    else if (!ncm.empty())
      rfb["ncm"] = ncm;
    if (isApplies)
      rfb["impostoSeletivo"] = {{"cst", "000"},        {"cClassTrib", "000001"}, {"baseCalculo", liquido},
                                {"quantidade", q},     {"unidade", unidade},     {"aliquotaAdValorem", isAdv},
                                {"aliquotaEspecifica", isEsp}};
    rfbItens.push_back(std::move(rfb));

    if (rated) {
      // One formatting call per block: the 100-item documents notice the
      // temporaries of piecewise concatenation.
      fmt::format_to(std::back_inserter(blocks),
                     "  <det nItem=\"{}\">\n    <imposto>\n      <IBSCBS>\n        <CST>{}</CST>\n"
                     "        <cClassTrib>{}</cClassTrib>\n        <gIBSCBS>\n          <vBC>{:.2f}</vBC>\n"
                     "          <gIBSUF>\n            <pIBSUF>{:.4f}</pIBSUF>\n            <pAliqEfet>{:.4f}</pAliqEfet>\n"
                     "            <vIBSUF>{:.2f}</vIBSUF>\n          </gIBSUF>\n          <gIBSMun>\n"
                     "            <pIBSMun>{:.4f}</pIBSMun>\n            <pAliqEfet>{:.4f}</pAliqEfet>\n"
                     "            <vIBSMun>{:.2f}</vIBSMun>\n          </gIBSMun>\n          <gCBS>\n"
                     "            <pCBS>{:.4f}</pCBS>\n            <pAliqEfet>{:.4f}</pAliqEfet>\n"
                     "            <vCBS>{:.2f}</vCBS>\n          </gCBS>\n        </gIBSCBS>\n      </IBSCBS>\n",
                     numero, xml_escape(cst), xml_escape(cclass), base, nUf, eUf, vUf, nMun, eMun, vMun, nCbs, eCbs, vCbs);
      // With both IS rates at 0 the group is left out of the XML, though the payload above still
      // carries its object.
      if (isApplies && valorIs > 0)
        fmt::format_to(std::back_inserter(blocks),
                       "      <IS>\n        <CSTIS>000</CSTIS>\n        <vBCIS>{:.2f}</vBCIS>\n        <pIS>{:.4f}</pIS>\n"
                       "        <vIS>{:.2f}</vIS>\n      </IS>\n",
                       liquido, isAdv, valorIs);
      // Closes what the det block opened; the IS group has to go in between, inside the same
      // imposto element.
      blocks += "    </imposto>\n  </det>\n";
    }

    // The text fields are moved into the result here, so the payload and the XML, which also need
    // them, must be built before this point. Keys are listed in ascending order, as in the payload
    // object above.
    out.push_back(rtc::ObjectBuilder()
                      ("aliquotaCbsEfetiva", eCbs)
                      ("aliquotaCbsNominal", nCbs)
                      ("aliquotaIbsMunEfetiva", eMun)
                      ("aliquotaIbsMunNominal", nMun)
                      ("aliquotaIbsUfEfetiva", eUf)
                      ("aliquotaIbsUfNominal", nUf)
                      ("baseIbsCbs", base)
                      ("baseIs", baseIs)
                      ("cClassTrib", std::move(cclass))
                      ("cst", std::move(cst))
                      ("descricao", std::move(descricao))
                      ("estadoItem", std::move(estado))
                      ("memoriaCalculo", std::move(memo))
                      ("natureza", std::move(natureza))
                      ("nbs", std::move(nbs))
                      ("ncm", std::move(ncm))
                      ("numero", numero)
                      ("percentualReducao", reducao)
                      ("quantidade", q)
                      ("unidade", std::move(unidade))
                      ("valorBruto", bruto)
                      ("valorCbs", vCbs)
                      ("valorIbs", vIbs)
                      ("valorIbsMun", vMun)
                      ("valorIbsUf", vUf)
                      ("valorIs", valorIs)
                      ("valorLiquido", liquido)
                      ("valorTotalTributos", vTot)
                      ("valorUnitario", vu)
                      .take());
  }

  const double totalIbs = round2(sUf + sMun);
  const double totalTributos = round2(totalIbs + sCbs + sIs);
  // Load on the net value, with 0 when there is none. The single item of the examples gives 25.24
  // on 100.00, so 25.24%.
  const double carga = sLiq > 0 ? round2(totalTributos / sLiq * 100.0) : 0.0;
  const std::string y = std::to_string(ano);
  const double tCbs = round2(sCbs), tUf = round2(sUf), tMun = round2(sMun), tIs = round2(sIs);

  std::string mensagem, xml;
  // The document type comes from the request and ends up inside XML comments and text, so the
  // escaped form is used in the XML and the plain one in the JSON.
  const std::string tipoX = xml_escape(tipo);
  switch (kind) {
    case TaxRegimeKind::SIMPLES_NACIONAL:
      mensagem = "Simples Nacional no DAS (CRT 1 — NT 2026.005): sem destaque de IBS/CBS em <IBSCBS>; utilize a "
                 "sub-aba Simples Nacional para apurar alíquota efetiva, Fator R e comparativo DAS vs Por Fora.";
      xml = "<!-- Documento Mod. " + tipoX + " | CRT 1 (Simples Nacional DAS — NT 2026.005) -->\n<emit>\n  <CRT>1</CRT>\n"
            "</emit>\n<gTribSN>\n  <tpRegimeIBSCBS>1</tpRegimeIBSCBS>\n  <vBCIBSCBS>" + f2(round2(sBase)) +
            "</vBCIBSCBS>\n  <vCBS>0.00</vCBS>\n  <vIBS>0.00</vIBS>\n</gTribSN>";
      break;
    case TaxRegimeKind::MEI:
      mensagem = "MEI (CRT 4 — LC 214/2025 e NT 2026.005): dispensado do destaque de IBS/CBS e do grupo <IBSCBS>. "
                 "Tributos pagos em valor fixo mensal no DAS-MEI; consulte a sub-aba MEI (2026–2033).";
      xml = "<!-- Documento Mod. " + tipoX + " | CRT 4 (MEI) -->\n<emit>\n  <CRT>4</CRT>\n</emit>\n"
            "<!-- MEI dispensado do grupo <IBSCBS> conforme LC 214/2025 (art. 348, III, \"c\") e NT 2026.005 v1.00 -->";
      break;
    // Serves both regimes that show IBS and CBS; they differ in message and CRT but share the XML,
    // with the item blocks placed between the issuer and the totals.
    default: {
      if (kind == TaxRegimeKind::SIMPLES_RTC_POR_FORA)
        mensagem = "Simples Nacional Híbrido — IBS/CBS Por Fora (Art. 41 LC 214/2025, Ano " + y + "): CBS R$ " + f2(tCbs) +
                   " | IBS R$ " + f2(totalIbs) + ". Permite transferência integral de crédito ao comprador PJ.";
      else
        mensagem = "Regime Regular (CRT 3 — LC 214/2025, Ano " + y + "): CBS R$ " + f2(tCbs) + " | IBS R$ " +
                   f2(totalIbs) + " (UF R$ " + f2(tUf) + " + Mun R$ " + f2(tMun) + ")" +
                   (sIs > 0 ? " | IS R$ " + f2(tIs) + " (compõe base IBS/CBS)" : std::string()) +
                   " — Crédito integral não cumulativo ao adquirente PJ.";
      xml = "<!-- Grupo RTC (NT 2025.002-RTC) | Mod. " + tipoX + " | Ano " + y + " | CRT " + std::to_string(crt) +
            " -->\n<infNFe>\n  <emit>\n    <CRT>" + std::to_string(crt) + "</CRT>\n  </emit>\n" + blocks;
      xml += "  <total>\n    <IBSCBSTot>\n      <vBCIBSCBS>" + f2(round2(sBase)) + "</vBCIBSCBS>\n      <gIBS>\n";
      xml += "        <vIBSUF>" + f2(tUf) + "</vIBSUF>\n        <vIBSMun>" + f2(tMun) + "</vIBSMun>\n        <vIBS>" +
             f2(totalIbs) + "</vIBS>\n      </gIBS>\n      <gCBS>\n        <vCBS>" + f2(tCbs) +
             "</vCBS>\n      </gCBS>\n    </IBSCBSTot>\n";
      // The IS total appears only when some item had IS, matching the per-item groups.
      if (sIs > 0)
        xml += "    <ISTot>\n      <vBCIS>" + f2(round2(sBaseIs)) + "</vBCIS>\n      <vIS>" + f2(tIs) +
               "</vIS>\n    </ISTot>\n";
      xml += "  </total>\n</infNFe>";
    }
  }

  return {
      {"anoFatoGerador", ano},
      {"tipoDocumento", tipo},
      {"uf", uf},
      {"municipio", municipio},
      {"regime", tax_regime_text(kind)},
      {"crt", crt},
      {"permiteCredito", rated},
      {"totalBruto", round2(sBruto)},
      {"totalDescontos", round2(sDesc)},
      {"totalAcrescimos", round2(sAcres)},
      {"totalLiquido", round2(sLiq)},
      {"baseIsTotal", round2(sBaseIs)},
      {"baseIbsCbsTotal", round2(sBase)},
      {"totalIs", tIs},
      {"totalCbs", tCbs},
      {"totalIbsUf", tUf},
      {"totalIbsMun", tMun},
      {"totalIbs", totalIbs},
      {"totalTributos", totalTributos},
      {"cargaEfetivaPct", carga},
      {"aliquotasPadraoAno", rates_json(def)},
      {"mensagemLegal", mensagem},
      {"itens", std::move(out)},
      {"xmlPreview", xml},
      {"rfbPayloadJson",
       {{"id", "QUINTAVELOR-" + y + "-" + tipo},
        {"versao", "1.0.0"},
        {"dataHoraEmissao", dh},
        {"municipio", municipio_number(municipio)},
        {"uf", uf},
        {"itens", std::move(rfbItens)}}},
  };
}

}  // namespace qv::fiscal
