// The tax-reform calculators and the DPS writer, without the database:
// each calculator and rtc_legal_message over 100 items, and build_dps_xml
// of one service; the median of N runs.
// Targets: 1 ms per calculation of 100 items, 50 µs per DPS.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fiscal/nfse/fiscal_nfse_adn.hpp"
#include "fiscal/reform/fiscal_rtc.hpp"

namespace {

using namespace qv;
using bench::Clock;
using bench::json;

// Times each of the `runs` calls to f on its own and returns the median in microseconds: bench::ms
// gives milliseconds, hence the factor of 1000. There is no warm-up, so the first, cold call is
// one of the samples; the median keeps it from weighing on the result.
template <typename F>
double median_us(int runs, F&& f) {
  std::vector<double> t;
  t.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(bench::ms(Clock::now() - a) * 1000.0);
  }
  return bench::percentile(t, 0.5);
}

// Only prints. A time over its target gets the mark, but main still returns 0, so a script has to
// read the text. A time equal to the target counts as ok.
void report(const char* what, double us, double target_us) {
  std::printf("%-34s %9.1f µs  (alvo %.0f µs) %s\n", what, us, target_us, us <= target_us ? "ok" : "ACIMA DO ALVO");
}

}  // namespace

int main() {
  constexpr int kRuns = 400;
  json items = json::array();
  std::vector<fiscal::RtcItemInput> inputs;
  // Builds the same 100 items twice, as JSON for the calculator and as structs for
  // rtc_legal_message, so a change to one belongs in the other too. Every third item has temIs set
  // (33 of them) and every seventh gets cst "510" (14 of them); item 21 is the first with both.
  // The cst goes into the JSON alone.
  for (int i = 1; i <= 100; ++i) {
    items.push_back({{"descricao", "Item " + std::to_string(i)}, {"valorUnitario", 10.0 + i}, {"quantidade", 2},
                     {"valorDesconto", 1.5}, {"temIs", i % 3 == 0}, {"aliquotaIsAdValorem", 10}, {"cst", i % 7 ? "000" : "510"}});
    fiscal::RtcItemInput in;
    in.numero = i;
    in.descricao = "Item " + std::to_string(i);
    in.quantidade = 2;
    in.valor_unitario = 10.0 + i;
    in.desconto = 1.5;
    in.tem_is = i % 3 == 0;
    in.aliquota_is = 10;
    inputs.push_back(std::move(in));
  }
  const json regular = {{"anoFatoGerador", 2029}, {"itens", items}};
  // The timed lambdas below throw their results away, so the item counts are verified here, once,
  // before any timing.
  bench::check(fiscal::fiscal_calc_regime_regular(regular)["itens"].size() == 100, "regime regular");
  bench::check(fiscal::rtc_legal_message(fiscal::TaxRegimeKind::REGIME_REGULAR, inputs, "SP").itens.size() == 100,
               "rtc_legal_message");

  report("fiscal.calc.regimeRegular (100)", median_us(kRuns, [&] { fiscal::fiscal_calc_regime_regular(regular); }), 1000);
  // The time includes turning the message into its summary JSON, not the calculation alone.
  report("rtc_legal_message (100)", median_us(kRuns, [&] {
           fiscal::rtc_summary_json(fiscal::rtc_legal_message(fiscal::TaxRegimeKind::REGIME_REGULAR, inputs, "SP"));
         }), 1000);
  // The other calculators take no items: one call each.
  const json simples = {{"anexo", "V"}, {"rbt12", 500000}, {"folhaSalarios12m", 150000}};
  report("fiscal.calc.simples", median_us(kRuns, [&] { fiscal::fiscal_calc_simples(simples); }), 1000);
  const json mei = {{"faturamentoAnual", 64796}};
  report("fiscal.calc.mei", median_us(kRuns, [&] { fiscal::fiscal_calc_mei(mei); }), 1000);
  const json base = {{"vProd", 1000}, {"vPIS", 16.5}, {"vCOFINS", 76}, {"vICMS", 180}};
  report("fiscal.calc.baseUnificada", median_us(kRuns, [&] { fiscal::fiscal_calc_base_unificada(base); }), 1000);

  const json company = {{"cnpj", "12.345.678/0001-95"}, {"ambiente", "HOMOLOGACAO"},
                        {"regimeTributario", "SIMPLES_NACIONAL"}, {"inscricaoMunicipal", "12345"}};
  const json request = {{"valorServico", "1500,00"}, {"descricaoServico", "Manutenção & reparo"},
                        {"tomador", {{"documento", "123.456.789-09"}, {"nome", "Fulano"}}}};
  bench::check(fiscal::build_dps_xml(company, request, 1, 42).has_value(), "build_dps_xml");
  // 4,000 runs, ten times the others, for a target of 50 µs. A failed build would go unnoticed
  // here, which is why has_value is checked just above.
  report("build_dps_xml", median_us(kRuns * 10, [&] { (void)fiscal::build_dps_xml(company, request, 1, 42); }), 50);
  return 0;
}
