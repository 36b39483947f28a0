// The tax-reform calculators, the document reform values and the DANFSe
// preview through the screens' channels on a real database, against the
// worked figures of the rules (never the code's own output).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/tcp_relay.hpp"
#include "db/temp_data_dirs.hpp"
#include "devices/pdf_export.hpp"
#include "fiscal/reform/fiscal_rtc.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// The user each channel call runs as; call() attaches it to the payload.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// GoogleTest owns the environment once registered. Its pool is ready only after the environment
// has been set up, so the tests that need it assert it first.
test_db::FiscalDatabase* const kEnv =
    static_cast<test_db::FiscalDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::FiscalDatabase(3)));

// Sends a payload through the same dispatcher as the screens and returns the answer. The check is
// not fatal: on an error the message shows channel, payload and cause, and the test goes on with
// the value it got.
json call(std::string_view channel, const json& payload = json::object()) {
  auto o = app::dispatch_channel(*kEnv->pool, channel, app::attach_session_user(payload, channel, kAdmin));
  EXPECT_TRUE(o.is_value()) << channel << " " << payload.dump() << ": " << o.error;
  return o.value;
}

// ---------------------------------------------------------------- MEI

TEST(RtcMei, YearsScheduleAndActivities) {
  // Stops the test here rather than letting call() dereference a null pool.
  ASSERT_TRUE(kEnv->pool);
  json r = call("fiscal-calc-mei");
  EXPECT_EQ(r["ano"], 2026);
  EXPECT_DOUBLE_EQ(r["dasAtual"]["dasMensalTotal"].get<double>(), 87.05);
  EXPECT_EQ(r["crt"], 4);
  EXPECT_EQ(r["dispensadoGrupoIbsCbs"], true);
  // One row for each year from 2026 to 2033, so row i is the year 2026 + i and row 7 the last.
  ASSERT_EQ(r["cronograma"].size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r["cronograma"][i]["ano"], 2026 + i);
  EXPECT_DOUBLE_EQ(r["cronograma"][1]["dasMensalTotal"].get<double>(), 88.05);
  // The year asked for must give the same total as its row in the schedule, here one real more
  // than in 2026.
  EXPECT_DOUBLE_EQ(call("fiscal-calc-mei", {{"ano", 2027}})["dasAtual"]["dasMensalTotal"].get<double>(), 88.05);
  // A year before the first is raised to 2026; further down, 2040 is lowered to 2035.
  EXPECT_EQ(call("fiscal-calc-mei", {{"ano", 2020}})["ano"], 2026);

  json late = call("fiscal-calc-mei", {{"ano", 2040}});
  EXPECT_EQ(late["ano"], 2035);
  json row2033 = late["cronograma"][7];
  EXPECT_EQ(row2033["ano"], 2033);
  json row = late["dasAtual"];
  EXPECT_EQ(row["ano"], 2035);
  // 2035 has no row of its own in the schedule. With the year made equal, the whole row must match
  // that of 2033, which shows that the amounts stay the same from then on.
  row["ano"] = 2033;
  EXPECT_EQ(row, row2033);
  EXPECT_EQ(row2033["fase"], "Regime pleno (ICMS/ISS extintos; IBS+CBS = R$ 3,00/mês)");
  EXPECT_DOUBLE_EQ(row2033["icms"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(row2033["ibsCbsFixoTotal"].get<double>(), 3.0);

  json truck = call("fiscal-calc-mei", {{"atividade", "mei_caminhoneiro"}});
  EXPECT_EQ(truck["atividade"], "MEI_CAMINHONEIRO");
  EXPECT_DOUBLE_EQ(truck["dasAtual"]["inssPct"].get<double>(), 12);
  EXPECT_DOUBLE_EQ(truck["tetoAnual"]["limite"].get<double>(), 251600);
  // The tolerance is 20 % over the ceiling: 251,600 × 1.2 = 301,920.
  EXPECT_DOUBLE_EQ(truck["tetoAnual"]["limiteTolerancia20"].get<double>(), 301920);

  // A minimum wage of 0 is raised to 1. This activity carries neither ICMS nor ISS and keeps the
  // ordinary ceiling of 81,000.
  json other = call("fiscal-calc-mei", {{"atividade", "industria"}, {"salarioMinimo", 0}});
  EXPECT_DOUBLE_EQ(other["salarioMinimo"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(other["dasAtual"]["icms"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(other["dasAtual"]["iss"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(other["tetoAnual"]["limite"].get<double>(), 81000);
}

TEST(RtcMei, RevenueLimitStatusAndAlerts) {
  ASSERT_TRUE(kEnv->pool);
  struct Case {
    double revenue;
    const char* status;
    double pct;
    const char* alert;
  };
  // The ceiling is 81,000 and the tolerance ends at 97,200, both included. One cent above that is
  // already immediate exclusion although the percentage still rounds to 120, so the amount decides
  // there. The 80 % warning follows the rounded percentage instead: 64,796 is 79.995 %, shown as
  // 80 and warned, while 64,795 is 79.994 %, shown as 79.99 and regular.
  const Case cases[] = {
      {81000, "ATENCAO", 100, "Você já atingiu 100.0% do teto anual MEI. Saldo restante: R$ 0.00."},
      {97200, "EXCESSO_ATE_20", 120,
       "Faturamento acima do teto (R$ 81000.00) dentro da margem de 20% (até R$ 97200.00). Haverá DAS complementar "
       "sobre o excedente e migração para ME no ano seguinte."},
      {97200.01, "DESENQUADRAMENTO_IMEDIATO", 120,
       "Faturamento excedeu em mais de 20% o limite anual (R$ 81000.00). O desenquadramento para ME (Simples "
       "Nacional) é retroativo a janeiro do ano-calendário."},
      {64796, "ATENCAO", 80, "Você já atingiu 80.0% do teto anual MEI. Saldo restante: R$ 16204.00."},
      // 80.25 % is a tie, rounded away from zero as the screen's gauge shows it.
      {65002.5, "ATENCAO", 80.25, "Você já atingiu 80.3% do teto anual MEI. Saldo restante: R$ 15997.50."},
      {64795, "REGULAR", 79.99,
       "Enquadramento regular dentro do limite anual do MEI (R$ 81000.00). Saldo disponível: R$ 16205.00."},
  };
  for (const Case& c : cases) {
    json t = call("fiscal-calc-mei", {{"faturamentoAnual", c.revenue}})["tetoAnual"];
    EXPECT_EQ(t["status"], c.status) << c.revenue;
    EXPECT_DOUBLE_EQ(t["percentualUtilizado"].get<double>(), c.pct) << c.revenue;
    EXPECT_EQ(t["alerta"], c.alert) << c.revenue;
  }
  // The issuing rules come with an empty request too, and are compared word for word because the
  // screen shows them as they are.
  json rules = call("fiscal-calc-mei")["regrasEmissao"];
  EXPECT_EQ(rules["paraPj"], "Obrigatória emissão de NF-e/NFC-e (CRT 4) ou NFS-e Nacional sem destaque de IBS/CBS.");
  EXPECT_EQ(rules["paraPf"],
            "Dispensada emissão por operação para consumidor PF (vendas/serviços cobertos pela DASN-SIMEI, salvo "
            "exigência do cliente — Dec. 13.140/2026 e Res. CGSN 195/2026).");
  EXPECT_EQ(rules["xmlNota"],
            "<!-- MEI (CRT 4): dispensado do grupo <IBSCBS> conforme LC 214/2025 (art. 348, III, \"c\") e NT 2026.005 "
            "v1.00 -->");
}

// ---------------------------------------------------------------- unified base

TEST(RtcBaseUnificada, YearsNaturesAndWarnings) {
  ASSERT_TRUE(kEnv->pool);
  // The subtotal is 1000 + 50 + 20 + 10 − 50 = 1030. The three tests on this example change only
  // the year, which decides which taxes are taken out of it.
  const json example = {{"anoFatoGerador", 2027}, {"tipoDocumento", "55"}, {"natureza", "bem"}, {"vProd", 1000},
                        {"vFrete", 50},  {"vSeg", 20},  {"vOutro", 10},  {"vDesc", 50},   {"vIS", 30},
                        {"vPIS", 16.50}, {"vCOFINS", 76}, {"vICMS", 180}, {"vFCP", 10},   {"vISS", 0}};
  json r = call("fiscal-calc-base-unificada", example);
  EXPECT_DOUBLE_EQ(r["subtotalOperacao"].get<double>(), 1030);
  // In 2027 only ICMS and FCP leave the base: 180 + 10 = 190. The selective tax base is 1030 − 190
  // = 840, the regular base adds the 30 of vIS for 870, and the Simples base adds it to the full
  // subtotal, 1060.
  EXPECT_DOUBLE_EQ(r["totalTributosPorDentroExcluidos"].get<double>(), 190);
  EXPECT_DOUBLE_EQ(r["baseIS"].get<double>(), 840);
  EXPECT_DOUBLE_EQ(r["baseRG"].get<double>(), 870);
  EXPECT_DOUBLE_EQ(r["baseSN"].get<double>(), 1060);
  EXPECT_EQ(r["avisos"], json::array({"vPIS (R$ 16.50) ignorado em 2027: PIS extinto a partir de 2027 (LC 214/2025).",
                                      "vCOFINS (R$ 76.00) ignorado em 2027: COFINS extinta a partir de 2027 (LC 214/2025)."}));
  // The body for the official calculator repeats the amount as typed, even though the local sum
  // ignored it.
  EXPECT_DOUBLE_EQ(r["rfbPayloadJson"]["vPIS"].get<double>(), 16.5);
  EXPECT_DOUBLE_EQ(r["composicao"]["pisDeduzido"].get<double>(), 0);

  json y2026 = example;
  y2026["anoFatoGerador"] = 2026;
  r = call("fiscal-calc-base-unificada", y2026);
  // In 2026 PIS and COFINS still count, so 190 + 16.50 + 76 = 282.50 is excluded, and nothing is
  // left to warn about.
  EXPECT_DOUBLE_EQ(r["totalTributosPorDentroExcluidos"].get<double>(), 282.50);
  EXPECT_DOUBLE_EQ(r["baseIS"].get<double>(), 747.50);
  EXPECT_DOUBLE_EQ(r["baseRG"].get<double>(), 777.50);
  EXPECT_TRUE(r["avisos"].empty());

  json y2033 = example;
  y2033["anoFatoGerador"] = 2033;
  r = call("fiscal-calc-base-unificada", y2033);
  // From 2033 nothing is excluded, so the bases are the subtotal and the subtotal plus 30.
  EXPECT_DOUBLE_EQ(r["totalTributosPorDentroExcluidos"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(r["baseIS"].get<double>(), 1030);
  EXPECT_DOUBLE_EQ(r["baseRG"].get<double>(), 1060);
  // The warnings come in a fixed order, PIS, COFINS, ICMS, FCP, and the vISS of 0 raises none.
  ASSERT_EQ(r["avisos"].size(), 4u);
  EXPECT_EQ(r["avisos"][2], "vICMS (R$ 180.00) ignorado em 2033: ICMS extinto a partir de 2033.");
  EXPECT_EQ(r["avisos"][3], "vFCP (R$ 10.00) ignorado em 2033: FCP extinto a partir de 2033.");
  // An amount typed with a third decimal: halves away from zero in the text.
  for (auto [typed, shown] : {std::pair{16.125, "16.13"}, {0.125, "0.13"}, {0.375, "0.38"}}) {
    // These three amounts are exact in binary, so they are true ties. Rounding halves to the even
    // digit would show 16.12 and 0.12. The request names no year, and the text shows that 2027 is
    // assumed.
    r = call("fiscal-calc-base-unificada", {{"vPIS", typed}});
    EXPECT_EQ(r["avisos"][0], std::string("vPIS (R$ ") + shown +
                                  ") ignorado em 2027: PIS extinto a partir de 2027 (LC 214/2025).");
  }

  // A service is valued by vServ and has its ISS taken out: 500 − 25 = 475.
  r = call("fiscal-calc-base-unificada", {{"natureza", "servico"}, {"vServ", 500}, {"vISS", 25}});
  EXPECT_EQ(r["anoFatoGerador"], 2027);
  EXPECT_DOUBLE_EQ(r["subtotalOperacao"].get<double>(), 500);
  EXPECT_DOUBLE_EQ(r["totalTributosPorDentroExcluidos"].get<double>(), 25);
  EXPECT_DOUBLE_EQ(r["baseIS"].get<double>(), 475);

  // The early year is raised to 2026, where ICMS is still in force, so the warning is about the
  // nature of the operation and not about the year.
  r = call("fiscal-calc-base-unificada", {{"natureza", "servico"}, {"vServ", 500}, {"vICMS", 9}, {"anoFatoGerador", 2020}});
  EXPECT_EQ(r["anoFatoGerador"], 2026);
  EXPECT_EQ(r["avisos"], json::array({"vICMS (R$ 9.00) informado para operação de serviço; verificar natureza do documento."}));

  // A discount above the goods stops at 0 instead of going negative, and vIS is then added to that
  // 0.
  r = call("fiscal-calc-base-unificada", {{"vProd", 100}, {"vDesc", 500}, {"vIS", 7}});
  EXPECT_DOUBLE_EQ(r["subtotalOperacao"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(r["baseIS"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(r["baseRG"].get<double>(), 7);
  EXPECT_DOUBLE_EQ(r["baseSN"].get<double>(), 7);
}

// ---------------------------------------------------------------- Simples Nacional

TEST(RtcSimples, ScreenDefaults) {
  ASSERT_TRUE(kEnv->pool);
  json r = call("fiscal-calc-simples", {{"anexo", "I"}, {"rbt12", 180000}, {"folhaSalarios12m", 0},
                                        {"valorOperacao", 10000}, {"anoFatoGerador", 2027}});
  EXPECT_EQ(r["faixa"], 1);
  EXPECT_DOUBLE_EQ(r["aliquotaEfetiva"].get<double>(), 4);
  const json& das = r["cenarioDas"];
  EXPECT_DOUBLE_EQ(das["valorDasTotal"].get<double>(), 400);
  // The shares split the 400 exactly: 22 + 14 + 50.96 + 11.04 + 166 + 136 = 400.
  const json& sp = das["reparticao"];
  EXPECT_DOUBLE_EQ(sp["irpj"].get<double>(), 22);
  EXPECT_DOUBLE_EQ(sp["csll"].get<double>(), 14);
  EXPECT_DOUBLE_EQ(sp["cofins"].get<double>(), 50.96);
  EXPECT_DOUBLE_EQ(sp["pis"].get<double>(), 11.04);
  EXPECT_DOUBLE_EQ(sp["cpp"].get<double>(), 166);
  EXPECT_DOUBLE_EQ(sp["icms"].get<double>(), 136);
  EXPECT_DOUBLE_EQ(sp["ipi"].get<double>(), 0);
  // Inside the DAS, CBS takes the place of PIS and COFINS, 11.04 + 50.96 = 62, and IBS that of
  // ICMS, 136. Their sum, 198, is the credit passed to the buyer.
  EXPECT_DOUBLE_EQ(das["aliquotaCbsNoDas"].get<double>(), 0.62);
  EXPECT_DOUBLE_EQ(das["valorCbsNoDas"].get<double>(), 62);
  EXPECT_DOUBLE_EQ(das["aliquotaIbsNoDas"].get<double>(), 1.36);
  EXPECT_DOUBLE_EQ(das["valorIbsNoDas"].get<double>(), 136);
  EXPECT_DOUBLE_EQ(das["creditoTransferivelB2B"].get<double>(), 198);
  // Outside the DAS, CBS is 880 and IBS 5 + 5, all of it credit: 890. The DAS loses the 198 it
  // held for them and keeps 202, so the total is 1092, or 10.92 % of the operation.
  const json& fora = r["cenarioPorFora"];
  EXPECT_DOUBLE_EQ(fora["valorCbs"].get<double>(), 880);
  EXPECT_DOUBLE_EQ(fora["valorIbsUf"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(fora["valorIbsMun"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(fora["creditoTransferivelB2B"].get<double>(), 890);
  EXPECT_DOUBLE_EQ(fora["dasRemanescente"].get<double>(), 202);
  EXPECT_DOUBLE_EQ(fora["totalTributos"].get<double>(), 1092);
  EXPECT_DOUBLE_EQ(fora["cargaEfetivaPct"].get<double>(), 10.92);
  // Both differences come to 692 by separate ways: 1092 − 400 paid, and 890 − 198 in credit.
  EXPECT_DOUBLE_EQ(r["comparativo"]["diferencaDesembolso"].get<double>(), 692);
  EXPECT_DOUBLE_EQ(r["comparativo"]["diferencaCreditoB2B"].get<double>(), 692);
  EXPECT_EQ(r["comparativo"]["recomendacao"],
            "No DAS (Padrão) a carga direta é menor para vendas B2C (consumidor final). Avalie o modo Por Fora caso sua "
            "carteira principal seja B2B (clientes PJ exigindo crédito integral de IBS/CBS).");
  // Compared as a whole, because order, indentation and decimals are part of the preview: four
  // decimals for rates, two for amounts.
  EXPECT_EQ(r["xmlPreview"],
            "<!-- NT 2026.005 v1.00 — Simples Nacional (CRT 1) -->\n"
            "<gTribSN>\n"
            "  <cAtivSN>0101</cAtivSN>\n"
            "  <tpRegimeIBSCBS>1</tpRegimeIBSCBS> <!-- 1 = No DAS | 2 = Por Fora -->\n"
            "  <pCBS>0.6200</pCBS>\n"
            "  <vCBS>62.00</vCBS>\n"
            "  <pIBS>1.3600</pIBS>\n"
            "  <vIBS>136.00</vIBS>\n"
            "</gTribSN>");
  // The request gives only a year; the calculator's body needs a full date, so a fixed day in June
  // is used.
  EXPECT_EQ(r["rfbPayloadJson"]["dataFatoGerador"], "2027-06-15");
  // An empty request is the same as the screen's defaults, save the echoed text.
  json empty = call("fiscal-calc-simples");
  EXPECT_EQ(empty["cenarioPorFora"], r["cenarioPorFora"]);
}

TEST(RtcSimples, FatorRBandsAndExclusion) {
  ASSERT_TRUE(kEnv->pool);
  // Payroll over revenue is 150,000 / 500,000 = 30 %, which reaches the 28 % needed to move from
  // annex V to III. The effective rate there is (500,000 × 13.5 % − 17,640) / 500,000 = 9.972 %.
  json r = call("fiscal-calc-simples", {{"anexo", "V"}, {"rbt12", 500000}, {"folhaSalarios12m", 150000}});
  EXPECT_DOUBLE_EQ(r["fatorR"].get<double>(), 30);
  EXPECT_EQ(r["anexoEfetivo"], "III");
  EXPECT_EQ(r["aplicouFatorR"], true);
  EXPECT_EQ(r["faixa"], 3);
  EXPECT_DOUBLE_EQ(r["aliquotaEfetiva"].get<double>(), 9.972);

  // Three requests that stay in annex V: the first is just under 28 %, and the other two write the
  // annex as "5" and "ANEXO_V", for which the payroll ratio is not applied even at 30 % and 80 %.
  for (const json& p : {json{{"anexo", "V"}, {"rbt12", 500000}, {"folhaSalarios12m", 139999.5}},
                        json{{"anexo", "5"}, {"rbt12", 500000}, {"folhaSalarios12m", 150000}},
                        json{{"anexo", "ANEXO_V"}, {"rbt12", 500000}, {"folhaSalarios12m", 400000}}}) {
    json v = call("fiscal-calc-simples", p);
    EXPECT_EQ(v["anexoEfetivo"], "V") << p.dump();
    EXPECT_EQ(v["aplicouFatorR"], false) << p.dump();
  }
  // The ratio keeps four decimals, 27.9999, so it is not rounded up to the threshold.
  EXPECT_DOUBLE_EQ(call("fiscal-calc-simples", {{"anexo", "V"}, {"rbt12", 500000}, {"folhaSalarios12m", 139999.5}})["fatorR"].get<double>(), 27.9999);

  // The upper limit of a band belongs to the band; one cent more is the next one.
  EXPECT_EQ(call("fiscal-calc-simples", {{"rbt12", 180000}})["faixa"], 1);
  EXPECT_EQ(call("fiscal-calc-simples", {{"rbt12", 180000.01}})["faixa"], 2);
  // With no revenue there is nothing to divide by: the ratio is 0 and the first band's nominal
  // rate, 6 %, stands as the effective rate. The annex is also read in lower case.
  json zero = call("fiscal-calc-simples", {{"rbt12", 0}, {"anexo", "iii"}});
  EXPECT_EQ(zero["anexoEfetivo"], "III");
  EXPECT_EQ(zero["faixa"], 1);
  EXPECT_DOUBLE_EQ(zero["fatorR"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(zero["aliquotaEfetiva"].get<double>(), 6);

  // Above the 4,800,000 ceiling the sum is still made, with the last band. What changes is the CRT
  // in the preview, 2 instead of 1, and the advice, which now speaks only of exclusion.
  json big = call("fiscal-calc-simples", {{"rbt12", 5000000}});
  EXPECT_EQ(big["faixa"], 6);
  EXPECT_EQ(big["sublimiteExcedido"], true);
  EXPECT_EQ(big["tetoExcedido"], true);
  EXPECT_TRUE(big["xmlPreview"].get<std::string>().starts_with("<!-- NT 2026.005 v1.00 — Simples Nacional (CRT 2) -->\n"));
  EXPECT_EQ(big["comparativo"]["recomendacao"],
            "Atenção: RBT12 acima de R$ 4.800.000,00 — empresa sujeita à exclusão do Simples Nacional.");

  // The reduction multiplies before it divides: 0.05 × 69.5 / 100 is 0.03475, rounded up.
  json half = call("fiscal-calc-simples", {{"anoFatoGerador", 2027}, {"reducaoAliquota", 30.5}});
  EXPECT_DOUBLE_EQ(half["cenarioPorFora"]["aliquotaIbsUfEfetiva"].get<double>(), 0.0348);
  // Each half of the IBS is 0.0348 % of 10,000, or 3.48, and two of them make 6.96.
  EXPECT_DOUBLE_EQ(half["cenarioPorFora"]["valorIbs"].get<double>(), 6.96);
  // CBS is 8.8 % × 0.695 = 6.116 %, or 611.60, so the total is 611.60 + 6.96 + 202 = 820.56.
  EXPECT_DOUBLE_EQ(half["cenarioPorFora"]["totalTributos"].get<double>(), 820.56);

  // A full reduction leaves only the rest of the DAS to pay. Paying outside is then cheaper than
  // the full DAS, and the advice turns round.
  json full = call("fiscal-calc-simples", {{"reducaoAliquota", 100}});
  EXPECT_DOUBLE_EQ(full["cenarioPorFora"]["valorIbs"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(full["cenarioPorFora"]["totalTributos"].get<double>(),
                   full["cenarioPorFora"]["dasRemanescente"].get<double>());
  EXPECT_EQ(full["comparativo"]["recomendacao"],
            "Recolher IBS/CBS Por Fora reduz o desembolso imediato e ainda transfere crédito integral ao comprador PJ.");
}

// Every cell of the annex table against the published tables as kept in the
// reference file (an empty cell of the law is a 0 share).
TEST(RtcSimples, AnnexTableMatchesTheLaw) {
  // The macro is a string literal joined to the path by the compiler. The test needs neither the
  // pool nor a channel, as it reads the table directly.
  std::ifstream in(QV_FIXTURES_DIR "/fiscal/simples_anexos_lc123_2006.csv");
  ASSERT_TRUE(in);
  std::string line;
  // Drops the heading row.
  std::getline(in, line);
  int rows = 0;
  const std::vector<std::string> names = {"I", "II", "III", "IV", "V"};
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // getline() gives no cell after a final comma, so a row whose last share is empty comes out
    // short. Padding to 14 cells keeps every index used below valid.
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    while (f.size() < 14) f.push_back("");
    // An unknown annex name gives 5 + 1 = 6, which the next assertion stops before the table is
    // read.
    const int annex = int(std::find(names.begin(), names.end(), f[0]) - names.begin()) + 1;
    ASSERT_LE(annex, 5) << line;
    const int band = std::stoi(f[1]);
    // Bands are counted from 1 in the file and from 0 in the array.
    const SimplesBand& b = simples_annex(annex)[band - 1];
    auto num = [&](int i) { return f[i].empty() ? 0.0 : std::stod(f[i]); };
    EXPECT_DOUBLE_EQ(b.limit, num(3)) << line;
    EXPECT_DOUBLE_EQ(b.nominal, num(4)) << line;
    EXPECT_DOUBLE_EQ(b.deduction, num(5)) << line;
    // The order must be that of the file's columns 6 to 13, because the loop pairs them by
    // position.
    const double got[] = {b.irpj, b.csll, b.cofins, b.pis, b.cpp, b.icms, b.ipi, b.iss};
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(got[i], num(6 + i)) << line << " column " << i;
    ++rows;
  }
  // 5 annexes of 6 bands. Without this count a file holding only its heading would pass with
  // nothing compared.
  EXPECT_EQ(rows, 30);
}

// ---------------------------------------------------------------- regular regime

json is_item() {
  // An item of 150.00 with a selective tax of 10 %, so 15.00. The tests of the regular, MEI and
  // Simples regimes share it to show what each makes of the same sale.
  return {{"descricao", "Bebida"}, {"valorUnitario", 150.00}, {"temIs", true}, {"aliquotaIsAdValorem", 10.0}};
}

TEST(RtcRegular, SelectiveTaxItemAndPreview) {
  ASSERT_TRUE(kEnv->pool);
  json r = call("fiscal-calc-regime-regular", {{"anoFatoGerador", 2026}, {"itens", json::array({is_item()})}});
  const json& it = r["itens"][0];
  // The selective tax enters the base of the others: 150 + 15 = 165. CBS is 0.9 % of that, 1.485,
  // rounded to 1.49, and each half of the IBS is 0.0825, rounded to 0.08.
  EXPECT_DOUBLE_EQ(it["valorIs"].get<double>(), 15);
  EXPECT_DOUBLE_EQ(it["baseIbsCbs"].get<double>(), 165);
  EXPECT_DOUBLE_EQ(it["valorCbs"].get<double>(), 1.49);
  EXPECT_DOUBLE_EQ(it["valorIbsUf"].get<double>(), 0.08);
  EXPECT_DOUBLE_EQ(it["valorIbsMun"].get<double>(), 0.08);
  // The sum of the two rounded halves. Rounding 0.1 % of 165 at once would give 0.17 and disagree
  // with the parts shown.
  EXPECT_DOUBLE_EQ(it["valorIbs"].get<double>(), 0.16);
  EXPECT_DOUBLE_EQ(it["valorTotalTributos"].get<double>(), 16.65);
  EXPECT_EQ(it["estadoItem"], "CALCULADO");
  EXPECT_EQ(it["memoriaCalculo"],
            "Item #1: Base IS R$ 150.00 + IS R$ 15.00 -> Base IBS/CBS R$ 165.00 | Red. 0.0% | CBS 0.90% (R$ 1.49) | IBS "
            "UF 0.05% (R$ 0.08) | IBS Mun 0.05% (R$ 0.08)");
  EXPECT_EQ(r["mensagemLegal"],
            "Regime Regular (CRT 3 — LC 214/2025, Ano 2026): CBS R$ 1.49 | IBS R$ 0.16 (UF R$ 0.08 + Mun R$ 0.08) | IS "
            "R$ 15.00 (compõe base IBS/CBS) — Crédito integral não cumulativo ao adquirente PJ.");
  EXPECT_DOUBLE_EQ(r["totalTributos"].get<double>(), 16.65);
  // The load is measured on the net value and not on the enlarged base: 16.65 / 150 = 11.1 %.
  EXPECT_DOUBLE_EQ(r["cargaEfetivaPct"].get<double>(), 11.1);
  EXPECT_EQ(r["permiteCredito"], true);
  // The full text fixes the order of the groups and shows that the totals repeat the sums of the
  // one item.
  EXPECT_EQ(r["xmlPreview"],
            "<!-- Grupo RTC (NT 2025.002-RTC) | Mod. 55 | Ano 2026 | CRT 3 -->\n"
            "<infNFe>\n"
            "  <emit>\n"
            "    <CRT>3</CRT>\n"
            "  </emit>\n"
            "  <det nItem=\"1\">\n"
            "    <imposto>\n"
            "      <IBSCBS>\n"
            "        <CST>000</CST>\n"
            "        <cClassTrib>000001</cClassTrib>\n"
            "        <gIBSCBS>\n"
            "          <vBC>165.00</vBC>\n"
            "          <gIBSUF>\n"
            "            <pIBSUF>0.0500</pIBSUF>\n"
            "            <pAliqEfet>0.0500</pAliqEfet>\n"
            "            <vIBSUF>0.08</vIBSUF>\n"
            "          </gIBSUF>\n"
            "          <gIBSMun>\n"
            "            <pIBSMun>0.0500</pIBSMun>\n"
            "            <pAliqEfet>0.0500</pAliqEfet>\n"
            "            <vIBSMun>0.08</vIBSMun>\n"
            "          </gIBSMun>\n"
            "          <gCBS>\n"
            "            <pCBS>0.9000</pCBS>\n"
            "            <pAliqEfet>0.9000</pAliqEfet>\n"
            "            <vCBS>1.49</vCBS>\n"
            "          </gCBS>\n"
            "        </gIBSCBS>\n"
            "      </IBSCBS>\n"
            "      <IS>\n"
            "        <CSTIS>000</CSTIS>\n"
            "        <vBCIS>150.00</vBCIS>\n"
            "        <pIS>10.0000</pIS>\n"
            "        <vIS>15.00</vIS>\n"
            "      </IS>\n"
            "    </imposto>\n"
            "  </det>\n"
            "  <total>\n"
            "    <IBSCBSTot>\n"
            "      <vBCIBSCBS>165.00</vBCIBSCBS>\n"
            "      <gIBS>\n"
            "        <vIBSUF>0.08</vIBSUF>\n"
            "        <vIBSMun>0.08</vIBSMun>\n"
            "        <vIBS>0.16</vIBS>\n"
            "      </gIBS>\n"
            "      <gCBS>\n"
            "        <vCBS>1.49</vCBS>\n"
            "      </gCBS>\n"
            "    </IBSCBSTot>\n"
            "    <ISTot>\n"
            "      <vBCIS>150.00</vBCIS>\n"
            "      <vIS>15.00</vIS>\n"
            "    </ISTot>\n"
            "  </total>\n"
            "</infNFe>");
  const json& body = r["rfbPayloadJson"];
  // The identifier is put together from the year and the document model, which is 55 when the
  // request names none.
  EXPECT_EQ(body["id"], "QUINTAVELOR-2026-55");
  EXPECT_EQ(body["dataHoraEmissao"], "2026-06-15T10:00:00-03:00");
  EXPECT_EQ(body["itens"][0]["impostoSeletivo"]["aliquotaAdValorem"], 10.0);
}

TEST(RtcRegular, YearsRegimesAndEdges) {
  ASSERT_TRUE(kEnv->pool);
  const json plain = {{"valorUnitario", 100}};
  // Returns the whole answer for one payload, so that each check below fits on a line. Braces
  // around a single item make a JSON array of one.
  auto one = [&](json payload) { return call("fiscal-calc-regime-regular", payload); };
  EXPECT_EQ(one({{"itens", {plain}}})["itens"][0]["estadoItem"], "CALCULADO");
  // Outside 2026 the item is marked as simulated; further down, a rate given by the user has the
  // same effect within 2026.
  EXPECT_EQ(one({{"anoFatoGerador", 2027}, {"itens", {plain}}})["itens"][0]["estadoItem"], "CALCULO_SIMULADO");
  json own = plain;
  own["aliquotaCbs"] = 1.0;
  EXPECT_EQ(one({{"itens", {own}}})["itens"][0]["estadoItem"], "CALCULO_SIMULADO");
  // The year is held between 2026 and 2040, and is also accepted as text.
  EXPECT_EQ(one({{"anoFatoGerador", 2020}})["anoFatoGerador"], 2026);
  json y2050 = one({{"anoFatoGerador", 2050}});
  EXPECT_EQ(y2050["anoFatoGerador"], 2040);
  EXPECT_DOUBLE_EQ(y2050["aliquotasPadraoAno"]["ibsUf"].get<double>(), 11.0);
  EXPECT_EQ(one({{"anoFatoGerador", "2031"}})["anoFatoGerador"], 2031);

  // The memo rounds a rate or a reduction ending in a half away from zero,
  // whatever the item's situation.
  for (auto [cst, reduction, shown] : {std::tuple{"000", 10.0, "IBS UF 0.05%"}, {"510", 10.0, "IBS UF 0.05%"},
                                       {"000", 12.25, "Red. 12.3%"}}) {
    // A rate of 0.05 % cut by 10 % is 0.045 % and must show as 0.05; a reduction of 12.25 % must
    // show as 12.3.
    json item = plain;
    item["cst"] = cst;
    item["reducaoAliquota"] = reduction;
    const std::string memo = one({{"itens", {item}}})["itens"][0]["memoriaCalculo"];
    EXPECT_NE(memo.find(shown), std::string::npos) << cst << " " << reduction << ": " << memo;
  }

  // The tax situation outweighs the request: 410 makes the reduction 100 % although 30 was sent.
  json zeroed = plain;
  zeroed["cst"] = "410";
  zeroed["reducaoAliquota"] = 30;
  json z = one({{"itens", {zeroed}}})["itens"][0];
  EXPECT_DOUBLE_EQ(z["percentualReducao"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(z["valorCbs"].get<double>() + z["valorIbs"].get<double>(), 0);
  EXPECT_EQ(z["estadoItem"], "CALCULADO");

  // MEI drops the selective tax and the base as well, not only IBS and CBS, and the preview
  // carries a note in place of the tax group.
  json mei = one({{"regime", "MEI"}, {"itens", {is_item()}}});
  EXPECT_EQ(mei["itens"][0]["estadoItem"], "DISPENSADO_MEI");
  EXPECT_DOUBLE_EQ(mei["itens"][0]["valorIs"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(mei["itens"][0]["baseIbsCbs"].get<double>(), 0);
  EXPECT_EQ(mei["crt"], 4);
  EXPECT_EQ(mei["xmlPreview"],
            "<!-- Documento Mod. 55 | CRT 4 (MEI) -->\n<emit>\n  <CRT>4</CRT>\n</emit>\n"
            "<!-- MEI dispensado do grupo <IBSCBS> conforme LC 214/2025 (art. 348, III, \"c\") e NT 2026.005 v1.00 -->");
  EXPECT_EQ(mei["mensagemLegal"],
            "MEI (CRT 4 — LC 214/2025 e NT 2026.005): dispensado do destaque de IBS/CBS e do grupo <IBSCBS>. Tributos "
            "pagos em valor fixo mensal no DAS-MEI; consulte a sub-aba MEI (2026–2033).");

  // Under Simples within the DAS, CBS and IBS are 0 but the selective tax of 15 remains, and it
  // still enlarges the base shown to 165.
  json sn = one({{"regime", "SIMPLES_NACIONAL"}, {"itens", {is_item()}}});
  EXPECT_DOUBLE_EQ(sn["totalCbs"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(sn["totalIs"].get<double>(), 15);
  EXPECT_DOUBLE_EQ(sn["totalTributos"].get<double>(), 15);
  EXPECT_EQ(sn["permiteCredito"], false);
  EXPECT_EQ(sn["xmlPreview"],
            "<!-- Documento Mod. 55 | CRT 1 (Simples Nacional DAS — NT 2026.005) -->\n<emit>\n  <CRT>1</CRT>\n</emit>\n"
            "<gTribSN>\n  <tpRegimeIBSCBS>1</tpRegimeIBSCBS>\n  <vBCIBSCBS>165.00</vBCIBSCBS>\n  <vCBS>0.00</vCBS>\n"
            "  <vIBS>0.00</vIBS>\n</gTribSN>");

  // A discount larger than the price leaves a net value of 0, and the load is then 0 instead of a
  // division by zero.
  json off = one({{"itens", {{{"valorUnitario", 10}, {"valorDesconto", 50}}}}});
  EXPECT_DOUBLE_EQ(off["itens"][0]["valorLiquido"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(off["cargaEfetivaPct"].get<double>(), 0);

  // The municipality is returned as typed, while the calculator's body gets the digits alone as a
  // number. A service sends its NBS and leaves out the NCM even when both are given; an empty NCM
  // is left out too.
  json svc = one({{"municipio", "35.50308"},
                  {"itens", {{{"natureza", "SERVICO"}, {"nbs", "1.0101"}, {"ncm", "84713012"}}, {{"ncm", ""}}}}});
  EXPECT_EQ(svc["municipio"], "35.50308");
  EXPECT_EQ(svc["rfbPayloadJson"]["municipio"], 3550308);
  EXPECT_EQ(svc["rfbPayloadJson"]["itens"][0]["nbs"], "1.0101");
  EXPECT_FALSE(svc["rfbPayloadJson"]["itens"][0].contains("ncm"));
  EXPECT_FALSE(svc["rfbPayloadJson"]["itens"][1].contains("ncm"));
  EXPECT_FALSE(svc["rfbPayloadJson"]["itens"][1].contains("nbs"));

  json none = one(json::object());
  EXPECT_TRUE(none["itens"].empty());
  EXPECT_DOUBLE_EQ(none["totalTributos"].get<double>(), 0);
}

// ---------------------------------------------------------------- document reform values

RtcItemInput item(double q, double price) {
  // Only quantity and price vary. Everything else keeps the defaults of RtcItemInput, so each test
  // sets just the fields it is about.
  RtcItemInput i;
  i.numero = 1;
  i.descricao = "Item";
  i.quantidade = q;
  i.valor_unitario = price;
  return i;
}

TEST(RtcDocument, RegimesReductionsAndSelectiveTax) {
  // 2 × 50 is a base of 100: CBS 0.90 and two IBS halves of 0.05, 1.00 in all. The state given
  // here appears in the calculation memo.
  RtcSummary s = rtc_legal_message(TaxRegimeKind::REGIME_REGULAR, {item(2, 50)}, "SP");
  ASSERT_EQ(s.itens.size(), 1u);
  EXPECT_DOUBLE_EQ(s.itens[0].base_calculo_rtc, 100);
  EXPECT_DOUBLE_EQ(s.itens[0].valor_cbs, 0.90);
  EXPECT_DOUBLE_EQ(s.itens[0].valor_ibs_total, 0.10);
  EXPECT_DOUBLE_EQ(s.itens[0].valor_total_tributos_rtc, 1.00);
  EXPECT_EQ(s.itens[0].cst_ibs_cbs, "000");
  EXPECT_EQ(s.itens[0].cclass_trib, "000001");
  EXPECT_EQ(s.mensagem_fiscal_legal,
            "DOCUMENTO FISCAL EMITIDO EM CONFORMIDADE COM A REFORMA TRIBUTARIA (LC 214/2025 - CRT 3). CBS: R$ 0.90 | "
            "IBS: R$ 0.10 (UF: R$ 0.05, Mun: R$ 0.05). PERMITE APROVEITAMENTO DE CREDITO.");
  EXPECT_EQ(s.itens[0].memoria_calculo,
            "Base IBS/CBS: R$ 100.00 | Redução: 0.0% | CBS: 0.90% (R$ 0.90) | IBS UF (SP): 0.05% (R$ 0.05) | IBS Mun: "
            "0.05% (R$ 0.05)");

  // Both situations reduce the tax to nothing yet keep the base at 100, unlike MEI, whose base is
  // 0.
  for (const char* cst : {"400", "410"}) {
    RtcItemInput i = item(2, 50);
    i.cst_ibs_cbs = cst;
    RtcSummary z = rtc_legal_message(TaxRegimeKind::REGIME_REGULAR, {i}, "SP");
    EXPECT_DOUBLE_EQ(z.itens[0].percentual_reducao, 100) << cst;
    EXPECT_DOUBLE_EQ(z.itens[0].base_calculo_rtc, 100) << cst;
    EXPECT_DOUBLE_EQ(z.total_tributos_reforma, 0) << cst;
  }
  // The reduction is held between 0 and 100: 60 leaves 0.9 × 0.4 = 0.36, 150 acts as 100, and −10
  // as none.
  for (auto [red, want] : std::vector<std::pair<double, double>>{{60, 0.36}, {150, 0}, {-10, 0.9}}) {
    RtcItemInput i = item(2, 50);
    i.reducao = red;
    i.aliquota_cbs = 0.9;
    EXPECT_DOUBLE_EQ(rtc_legal_message(TaxRegimeKind::REGIME_REGULAR, {i}, "SP").itens[0].aliquota_cbs_efetiva, want) << red;
  }

  // The selective tax of 10 joins the base, making 110, and is named in both the memo and the
  // legal text.
  RtcItemInput withIs = item(1, 100);
  withIs.tem_is = true;
  withIs.aliquota_is = 10;
  RtcSummary is = rtc_legal_message(TaxRegimeKind::REGIME_REGULAR, {withIs}, "SP");
  EXPECT_DOUBLE_EQ(is.itens[0].valor_is, 10);
  EXPECT_DOUBLE_EQ(is.itens[0].base_calculo_rtc, 110);
  EXPECT_TRUE(is.itens[0].memoria_calculo.ends_with(" | IS: R$ 10.00 (integra base IBS/CBS)"));
  EXPECT_TRUE(is.mensagem_fiscal_legal.ends_with(" | IS: R$ 10.00. PERMITE APROVEITAMENTO DE CREDITO.")) << is.mensagem_fiscal_legal;
  // The flag without a rate counts as a tax of 0, and the legal text then leaves the selective tax
  // out altogether.
  withIs.aliquota_is.reset();
  RtcSummary noRate = rtc_legal_message(TaxRegimeKind::REGIME_REGULAR, {withIs}, "SP");
  EXPECT_DOUBLE_EQ(noRate.itens[0].valor_is, 0);
  EXPECT_EQ(noRate.mensagem_fiscal_legal.find("IS:"), std::string::npos);

  // 10 + 5 − 50 would be negative, so the base stops at 0, while the discount total still reports
  // the 50 given.
  RtcItemInput over = item(1, 10);
  over.desconto = 50;
  over.frete = 5;
  RtcSummary o = rtc_legal_message(TaxRegimeKind::REGIME_REGULAR, {over}, "SP");
  EXPECT_DOUBLE_EQ(o.itens[0].base_calculo_rtc, 0);
  EXPECT_DOUBLE_EQ(o.total_descontos, 50);

  // Puts back the rate cleared above, since the Simples and MEI cases reuse this item and need a
  // tax to keep or to drop.
  withIs.aliquota_is = 10;
  RtcSummary sn = rtc_legal_message(TaxRegimeKind::SIMPLES_NACIONAL, {withIs}, "SP");
  EXPECT_DOUBLE_EQ(sn.itens[0].valor_cbs, 0);
  EXPECT_DOUBLE_EQ(sn.itens[0].valor_total_tributos_rtc, 10);
  EXPECT_FALSE(sn.permite_credito_adquirente);
  EXPECT_EQ(sn.mensagem_fiscal_legal,
            "DOCUMENTO EMITIDO POR ME OU EPP OPTANTE PELO SIMPLES NACIONAL (CRT 1). TRIBUTOS APURADOS NA FORMA DO DAS "
            "(LC 123/2006 E LC 214/2025). NAO GERA DIREITO A CREDITO INTEGRAL DE IBS/CBS.");

  // MEI removes the selective tax that Simples kept; only the memo still shows the net value of
  // 100.
  RtcSummary mei = rtc_legal_message(TaxRegimeKind::MEI, {withIs}, "SP");
  EXPECT_DOUBLE_EQ(mei.itens[0].valor_is, 0);
  EXPECT_DOUBLE_EQ(mei.itens[0].base_calculo_rtc, 0);
  EXPECT_TRUE(mei.dispensado_grupo_ibs_cbs);
  EXPECT_EQ(mei.itens[0].memoria_calculo,
            "MEI (CRT 4) | Valor Líquido: R$ 100.00 | Dispensado do destaque de IBS/CBS e do grupo <IBSCBS> (LC 214/2025 "
            "e NT 2026.005)");
  // The JSON form names the regime by its text and writes the field names the screens read.
  json mj = rtc_summary_json(mei);
  EXPECT_EQ(mj["crt"], 4);
  EXPECT_EQ(mj["regimeTributario"], "MEI");
  EXPECT_EQ(mj["itens"][0]["cclassTrib"], "000001");

  // With no items the text is still complete, with amounts of 0.00.
  RtcSummary empty = rtc_legal_message(TaxRegimeKind::SIMPLES_RTC_POR_FORA, {}, "SP");
  EXPECT_TRUE(empty.itens.empty());
  EXPECT_EQ(empty.mensagem_fiscal_legal,
            "DOCUMENTO FISCAL EMITIDO POR ME/EPP OPTANTE PELO SIMPLES NACIONAL COM RECOLHIMENTO DE IBS E CBS POR FORA "
            "(ART. 41 DA LC 214/2025). CBS: R$ 0.00 | IBS: R$ 0.00. PERMITE APROVEITAMENTO INTEGRAL DE CREDITO.");
}

// ---------------------------------------------------------------- DANFSe preview

TEST(RtcDanfse, DatabaseDownGivesTheSamples) {
  ASSERT_TRUE(kEnv->pool);
  // The pool reaches the real server through this relay, so the connection can be broken without
  // touching the server other tests use.
  test::TcpRelay relay(test::server().host, test::server().port);
  ASSERT_TRUE(relay.ok());
  auto cfg = kEnv->tdb->config(1);
  cfg.host = "127.0.0.1";
  cfg.port = relay.port();
  // Limits how long the request waits for a connection that cannot come.
  cfg.checkout_timeout = std::chrono::milliseconds(1500);
  auto small = db::build_pool(cfg);
  ASSERT_TRUE(small) << db::db_error_message(small.error());
  // The pool has to be built first, as it connects through the relay; cutting it afterwards leaves
  // a valid pool whose database is gone.
  relay.cut();
  const std::string ch = "fiscal-render-danfse-preview";
  auto o = app::dispatch_channel(*small, ch, app::attach_session_user(json::object(), ch, kAdmin));
  // Losing the database must not make the preview fail: it answers with sample data instead.
  ASSERT_TRUE(o.is_value()) << o.error;
  const json& s = o.value["resumo"];
  EXPECT_EQ(s["regime"], "SIMPLES_NACIONAL");
  // The sample is a service of 1000 with 20 of ISS. The tax is not withheld, so the net amount
  // stays at 1000.
  EXPECT_DOUBLE_EQ(s["baseIss"].get<double>(), 1000);
  EXPECT_DOUBLE_EQ(s["valorIss"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(s["baseRtc"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(s["valorLiquido"].get<double>(), 1000);
  const std::string html = o.value["html"];
  EXPECT_NE(html.find("EMPRESA PRESTADORA DE SERVICOS LTDA"), std::string::npos);
  EXPECT_NE(html.find("NFS-e Nº<strong>000001</strong>"), std::string::npos);
  EXPECT_NE(html.find("(LC 214/2025 • Ano 2026)"), std::string::npos);
}

TEST(RtcDanfse, RegimesRatesAndWithholding) {
  ASSERT_TRUE(kEnv->pool);
  json r = call("fiscal-render-danfse-preview", {{"regime", "regular"}, {"valorServico", 1000}, {"aliquotaIss", 5}});
  const json& s = r["resumo"];
  // ISS leaves the base of the new taxes: 1000 − 50 = 950. CBS is 8.55, and each IBS half is
  // 0.475, rounded to 0.48, so IBS is their sum, 0.96, and not the 0.95 of a single rounding.
  EXPECT_DOUBLE_EQ(s["valorIss"].get<double>(), 50);
  EXPECT_DOUBLE_EQ(s["baseRtc"].get<double>(), 950);
  EXPECT_DOUBLE_EQ(s["valorCbs"].get<double>(), 8.55);
  EXPECT_DOUBLE_EQ(s["valorIbsUf"].get<double>(), 0.48);
  EXPECT_DOUBLE_EQ(s["valorIbsMun"].get<double>(), 0.48);
  EXPECT_DOUBLE_EQ(s["valorIbs"].get<double>(), 0.96);
  EXPECT_EQ(s["crt"], 3);

  // The page prints the rate after the reduction, 0.9 × 0.4 = 0.36 %. A reduction of 150 then acts
  // as 100.
  json red = call("fiscal-render-danfse-preview", {{"regime", "regular"}, {"reducaoAliquota", 60}});
  EXPECT_NE(red["html"].get<std::string>().find("CBS Federal (0.36%)"), std::string::npos);
  json full = call("fiscal-render-danfse-preview", {{"regime", "regular"}, {"reducaoAliquota", 150}});
  EXPECT_DOUBLE_EQ(full["resumo"]["valorIbs"].get<double>() + full["resumo"]["valorCbs"].get<double>(), 0);

  // When the customer withholds the ISS, the 50 comes off what the provider receives, and the XML
  // says so with code 2. Otherwise the net amount is the full 1000.
  json ret = call("fiscal-render-danfse-preview", {{"issRetido", true}, {"aliquotaIss", 5}});
  EXPECT_NE(ret["html"].get<std::string>().find("ISS (5.00% — Retido)"), std::string::npos);
  EXPECT_NE(ret["xmlNfse"].get<std::string>().find("<tpRetISSQN>2</tpRetISSQN>"), std::string::npos);
  EXPECT_DOUBLE_EQ(ret["resumo"]["valorLiquido"].get<double>(), 950);
  json normal = call("fiscal-render-danfse-preview", {{"aliquotaIss", 5}});
  EXPECT_NE(normal["html"].get<std::string>().find("ISS (5.00% — Normal)"), std::string::npos);
  EXPECT_DOUBLE_EQ(normal["resumo"]["valorLiquido"].get<double>(), 1000);

  // The ISS rate sent is ignored for MEI, as its tax is inside the monthly payment.
  json mei = call("fiscal-render-danfse-preview", {{"regime", "MEI"}, {"aliquotaIss", 5}});
  EXPECT_DOUBLE_EQ(mei["resumo"]["valorIss"].get<double>(), 0);
  EXPECT_EQ(mei["resumo"]["crt"], 4);
  const std::string mx = mei["xmlNfse"];
  EXPECT_NE(mx.find("\n      <!-- MEI (CRT 4): dispensado do destaque de IBS/CBS na NFS-e Nacional (LC 214/2025 e NT "
                    "2026.005) -->\n"),
            std::string::npos);
  // The note found above stands in place of the group, so its tag must not appear anywhere in the
  // XML.
  EXPECT_EQ(mx.find("<IBSCBS>"), std::string::npos);
  EXPECT_NE(mx.find("<opSimpNac>2</opSimpNac>"), std::string::npos);
  EXPECT_NE(mei["html"].get<std::string>().find("<div class=\"mei\"><strong>MEI (CRT 4 — LC 214/2025 e NT 2026.005):</strong>"),
            std::string::npos);

  // A discount of 2000 exceeds the service value, so the bases stop at 0 and no tax turns
  // negative.
  json off = call("fiscal-render-danfse-preview", {{"regime", "regular"}, {"valorDesconto", 2000}});
  EXPECT_DOUBLE_EQ(off["resumo"]["baseIss"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(off["resumo"]["valorCbs"].get<double>(), 0);

  // The year is held between 2026 and 2040, as in the regular regime calculator.
  EXPECT_NE(call("fiscal-render-danfse-preview", {{"anoFatoGerador", 2019}})["html"].get<std::string>().find("• Ano 2026)"),
            std::string::npos);
  EXPECT_NE(call("fiscal-render-danfse-preview", {{"anoFatoGerador", 2050}})["html"].get<std::string>().find("• Ano 2040)"),
            std::string::npos);
  // An ISS rate above 100 is cut to 100, so the tax equals the whole 1000, and the XML shows the
  // rate actually used.
  json cap = call("fiscal-render-danfse-preview", {{"aliquotaIss", 150}});
  EXPECT_DOUBLE_EQ(cap["resumo"]["valorIss"].get<double>(), 1000);
  EXPECT_NE(cap["xmlNfse"].get<std::string>().find("<pAliq>100.00</pAliq>"), std::string::npos);
}

// The clock is read for the page and for the XML; the XML's offset is
// always -03:00, whatever the machine's zone.
TEST(RtcDanfse, ClockAndEscapes) {
  using namespace std::chrono;
  const auto fixed = sys_days{year{2026} / 3 / 2} + hours{17} + minutes{5} + seconds{9};
  // The page prints local time, so the zone is fixed to UTC to make its digits equal to those of
  // the fixed instant on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // Called directly and not through the channel, because the clock can only be handed in here.
  json r = render_danfse_preview({{"prestadorRazao", "A&B <Serviços>"}}, json::object(), [&] { return fixed; });
  const std::string xml = r["xmlNfse"], html = r["html"];
  EXPECT_NE(xml.find("<dhProc>2026-03-02T17:05:09-03:00</dhProc>"), std::string::npos);
  EXPECT_NE(html.find("02/03/2026 17:05:09"), std::string::npos);
  // The name goes through escaping on its way into the XML and into the page; left as typed, its
  // "&" and "<" would break the markup.
  EXPECT_NE(xml.find("<xNome>A&amp;B &lt;Serviços&gt;</xNome>"), std::string::npos);
  EXPECT_NE(html.find("A&amp;B &lt;Serviços&gt;"), std::string::npos);
  EXPECT_NE(xml.find("<infNFSe Id=\"NFS35503080000000001\">"), std::string::npos);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NFSe versao=\"1.00\""));
}

// Returns what the shell command writes to standard output, or an empty string if it could not be
// started. The exit status is not returned, so a caller that needs it has the shell print it.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Outside readers of the preview: libxml2 parses the sample and gives the
// provider's name back as typed, and Chromium, printing the page through the
// program's own PDF export, shows it as typed beside the heading.
TEST(RtcDanfse, LibxmlAndChromiumReadItBack) {
  ASSERT_TRUE(kEnv->pool);
  // An accent, angle brackets and an ampersand: the characters that wrong encoding or escaping
  // would change.
  const std::string name = "Oficina <Zé> & Filhos";
  json r = call("fiscal-render-danfse-preview", {{"prestadorRazao", name}, {"regime", "regular"}});
  // The process number keeps test programs running side by side out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-danfse-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto xml = dir / "nfse.xml";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(xml, std::ios::binary) << r["xmlNfse"].get<std::string>();
  // Any message of the parser would come before the printed status, so "0\n" alone means no
  // complaint and a clean exit.
  EXPECT_EQ(run("xmllint --nonet --noout '" + xml.string() + "' 2>&1; echo $?"), "0\n");
  // Elements are matched by local name because the document declares a namespace, which a plain
  // path would not match.
  EXPECT_EQ(run("xmllint --nonet --xpath \"string(//*[local-name()='prest']/*[local-name()='xNome'])\" '" + xml.string() +
                "'"),
            name + "\n");  // xmllint ends its answer with a line break

  auto pdf = devices::render_html_to_pdf(r["html"].get<std::string>(), "danfse");
  ASSERT_TRUE(pdf) << pdf.error();
  // A path with another ending means that no PDF was made, and the message points to the browser
  // as the likely cause.
  ASSERT_TRUE(pdf->ends_with(".pdf")) << *pdf << " (sem Chromium?)";
  // The final dash sends the text to standard output, where run() collects it.
  const std::string text = run("pdftotext -enc UTF-8 '" + *pdf + "' -");
  EXPECT_NE(text.find("DANFSe — DOCUMENTO AUXILIAR DA NFS-e NACIONAL"), std::string::npos) << text;
  EXPECT_NE(text.find(name), std::string::npos) << text;
  std::filesystem::remove_all(dir);
  // The exporter chose where to put the PDF, so it is removed apart from the test's own directory.
  std::filesystem::remove(*pdf);
}

}  // namespace
}  // namespace qv::fiscal
