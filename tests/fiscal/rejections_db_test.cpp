// The rejection assistant through its channels on a real database: the
// dictionary (also with the database down), the summary of rejected
// documents, the diagnosis of stored documents and of loose data, the
// pre-validation on demand and the dispatcher's names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/rejections/fiscal_rejections.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// Registered while statics are initialised, so that its SetUp comes ahead of the first test.
// GoogleTest owns and deletes the object.
test_db::FiscalDatabase* const kEnv =
    static_cast<test_db::FiscalDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::FiscalDatabase(3)));

// The tests share one database, so SetUp puts it back to no documents and the seeded company row.
// Rows are written over the admin connection, while the channels under test get the pool.
class Rejections : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing there reaches a
    // null pool.
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    exec("DELETE FROM EMPRESA_FISCAL");
    exec(std::string(kSeedEmpresaFiscal));
  }
  const db::DbPool& pool() { return *kEnv->pool; }
  // Goes through the router, which takes hyphenated channel names; DispatcherNames calls the
  // module itself with dotted ones.
  DispatchOutcome call(std::string_view channel, const json& payload, const db::DbPool* on = nullptr) {
    return app::dispatch_channel(on ? *on : pool(), channel, app::attach_session_user(payload, channel, kAdmin));
  }
  // Uses EXPECT because ASSERT only compiles in a function returning void. It checks that the
  // channel answered with a value, not that the value's success field is true.
  json ok(std::string_view channel, const json& payload = json::object(), const db::DbPool* on = nullptr) {
    auto o = call(channel, payload, on);
    EXPECT_TRUE(o.is_value()) << channel << " " << payload.dump() << ": " << o.error;
    return o.value;
  }
  std::string fails(std::string_view channel, const json& payload) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << " " << payload.dump() << ": " << o.value.dump();
    return o.error;
  }
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // A stored document emitted `age_days` ago; answers its id.
  int64_t document(const std::string& tipo, const std::string& status, const std::string& cstat,
                   const std::string& motivo, double age_days = 0.1, const std::string& modelo = "55",
                   const std::string& xml_envio = "", const std::string& xml_protocolo = "") {
    // Subtracting a number from a timestamp counts days in Firebird, so age_days 0.1 is 2.4 hours
    // ago. The values follow the order of the placeholders, where motivo comes before cstat, the
    // reverse of the parameters. Series 1, number 12 and 'Cliente' are fixed, and the diagnosis
    // test checks them.
    auto r = kEnv->tdb->admin().query(
        "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, "
        "MOTIVO_STATUS, CSTAT, VALOR_TOTAL, XML_ENVIO, XML_PROTOCOLO, DEST_NOME) VALUES (?, ?, 1, 12, '3526', "
        "CURRENT_TIMESTAMP - CAST(? AS DOUBLE PRECISION), ?, 'HOMOLOGACAO', ?, ?, 10, ?, ?, 'Cliente') RETURNING ID",
        std::vector<db::Param>{tipo, modelo, age_days, status, motivo, cstat, xml_envio, xml_protocolo});
    EXPECT_TRUE(r && !r->empty()) << (r ? "" : r.error().text());
    return std::get<int64_t>((*r)[0][0].value);
  }
  static std::vector<std::string> codes(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["codigo"]);
    return out;
  }
};

// The match is exact: a changed case, a missing or extra letter, the bare prefix and an empty name
// are answered as not mine.
TEST_F(Rejections, DispatcherNames) {
  for (const char* name : {"Fiscal.rejection.search", "fiscal.rejection.searc", "fiscal.rejection.searchx",
                           "fiscal.rejection", "fiscal.rejection.SUMMARY", ""})
    EXPECT_TRUE(fiscal_rejections_dispatch(pool(), name, json::object()).is_not_mine()) << name;
  for (const char* name : {"fiscal.rejection.search", "fiscal.rejection.summary", "fiscal.rejection.diagnose",
                           "fiscal.rejection.prevalidate"})
    EXPECT_TRUE(fiscal_rejections_dispatch(pool(), name, json::object()).is_value()) << name;
}

// Several counts below depend on the catalogue's 107 entries, so adding or removing one means
// updating them.
TEST_F(Rejections, DictionarySearch) {
  json r781 = ok("fiscal-rejection-search", {{"query", "781"}});
  EXPECT_EQ(r781["success"], true);
  EXPECT_EQ(r781["version"], "2026.1");
  EXPECT_EQ(r781["totalCatalogo"], 107);
  EXPECT_EQ(r781["items"][0]["codigo"], "781");
  EXPECT_EQ(r781["items"][0]["referencias"].size(), 2u);
  EXPECT_EQ(r781["items"][0]["regraMoc"], "1C17-38");
  EXPECT_EQ(r781["items"][0]["modelos"], json({"65", "55"}));
  EXPECT_EQ(r781["items"][0]["acaoLabel"], "Abrir Configurações da Empresa Fiscal");

  EXPECT_EQ(codes(ok("fiscal-rejection-search", {{"query", "E0160"}})["items"])[0], "E0160");
  // Codes that begin with the query come first, in ascending order. Only the first six are fixed;
  // more results may follow.
  std::vector<std::string> twenty = codes(ok("fiscal-rejection-search", {{"query", "20"}})["items"]);
  ASSERT_GE(twenty.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(twenty.begin(), twenty.begin() + 6),
            (std::vector<std::string>{"203", "204", "206", "207", "208", "209"}));

  json cred = ok("fiscal-rejection-search", {{"query", "credenciamento"}, {"limit", 200}});
  int emitentes = 0;
  for (const auto& i : cred["items"]) emitentes += i["categoria"] == "EMITENTE";
  EXPECT_EQ(emitentes, 18);  // the data set's 17 and MEI_NFF

  // A query of dashes alone gives the whole catalogue in code order, unlike "zzzz nada" further
  // down, which gives nothing.
  std::vector<std::string> all = codes(ok("fiscal-rejection-search", {{"query", "---"}, {"limit", 200}})["items"]);
  ASSERT_EQ(all.size(), 107u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.back(), "X999");
  EXPECT_EQ(codes(ok("fiscal-rejection-search")["items"]),
            std::vector<std::string>(all.begin(), all.begin() + 50));

  // 0 is raised to 1 and 500 yields the 107 there are, while a negative, fractional or text limit
  // falls back to the default of 50.
  for (auto [limit, want] : std::vector<std::pair<json, std::size_t>>{
           {0, 1}, {500, 107}, {-5, 50}, {80.5, 50}, {"10", 50}, {80, 80}})
    EXPECT_EQ(ok("fiscal-rejection-search", {{"limit", limit}})["items"].size(), want) << limit.dump();

  // The category is matched without regard to case or surrounding spaces.
  EXPECT_EQ(ok("fiscal-rejection-search", {{"categoria", "nfse_adn"}, {"limit", 200}})["items"].size(), 12u);
  EXPECT_EQ(ok("fiscal-rejection-search", {{"categoria", " PAGAMENTO_TOTAIS "}, {"limit", 200}})["items"].size(), 11u);
  json nfce = ok("fiscal-rejection-search", {{"modelo", "65"}, {"limit", 200}});
  EXPECT_EQ(nfce["items"].size(), 69u + 10u + 1u + 1u);  // both models, 65 only, NET_ERR, MEI_NFF
  for (const auto& i : nfce["items"]) {
    bool has65 = false;
    for (const auto& m : i["modelos"]) has65 = has65 || m == "65";
    EXPECT_TRUE(has65) << i["codigo"];
  }
  EXPECT_EQ(ok("fiscal-rejection-search", {{"query", "zzzz nada"}})["items"], json::array());

  // No database needed.
  db::DbPool down;
  // The pool was never connected, so a search that went to the database would come back as an
  // error and fail in ok().
  json offline = ok("fiscal-rejection-search", json::object(), &down);
  EXPECT_EQ(offline["items"].size(), 50u);
}

TEST_F(Rejections, Summary) {
  // Of these six documents four count: the authorised one and the one 200 days old stay out.
  document("NFE", "REJEITADO", "204", "Rejeição: Duplicidade de NF-e", 3);
  document("NFE", "REJEITADO", "539", "Rejeição 539: Duplicidade com diferença na chave", 2);
  // Status ERRO counts as a rejection too, and with CSTAT empty the 204 is read from the motive,
  // so this joins the first document's group.
  int64_t newer204 = document("NFCE", "ERRO", "", "Rejeição: 204 Duplicidade de NF-e", 1.5, "65");
  // With no code in either field it goes to the OUTROS group.
  document("NFE", "REJEITADO", "", "Falha inesperada no envio", 0.5);
  document("NFE", "AUTORIZADO", "100", "Autorizado o uso da NF-e", 0.2);
  document("NFE", "REJEITADO", "778", "Rejeição 778", 200);  // outside 90 days

  json s = ok("fiscal-rejection-summary");
  EXPECT_EQ(s["days"], 90);
  EXPECT_EQ(s["totalRejeitados"], 4);
  ASSERT_EQ(s["grupos"].size(), 3u);
  const json& g204 = s["grupos"][0];
  EXPECT_EQ(g204["codigo"], "204");
  EXPECT_EQ(g204["quantidade"], 2);
  // The "ultimo" fields come from the newest document of the group, 1.5 days old against 3, though
  // the group spans both models.
  EXPECT_EQ(g204["ultimoDocId"], newer204);
  EXPECT_EQ(g204["ultimoModelo"], "65");
  EXPECT_EQ(g204["ultimoMotivo"], "Rejeição: 204 Duplicidade de NF-e");
  EXPECT_EQ(g204["titulo"], "Duplicidade de NF-e / NFC-e");
  EXPECT_EQ(g204["categoria"], "NUMERACAO");
  EXPECT_EQ(g204["categoriaLabel"], "Numeração / Duplicidade");
  EXPECT_EQ(g204["acaoLabel"], "Abrir Configurações da Empresa Fiscal");
  EXPECT_EQ(g204["ultimaData"].get<std::string>().size(), 19u);
  // Equal counts: the newer document first.
  EXPECT_EQ(s["grupos"][1]["codigo"], "OUTROS");
  EXPECT_EQ(s["grupos"][1]["severidade"], "MEDIA");
  EXPECT_EQ(s["grupos"][1]["categoria"], "OUTROS");
  EXPECT_EQ(s["grupos"][1]["titulo"], "Rejeição fiscal retornada pelo fisco");
  EXPECT_EQ(s["grupos"][1]["acaoSugerida"], "REEMITIR_CORRIGINDO");
  EXPECT_EQ(s["grupos"][2]["codigo"], "539");

  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", 0}})["days"], 1);
  // A json built from a C++ int holds a signed number, while parsed text gives 0 as an unsigned
  // one; the channel must accept both.
  EXPECT_EQ(ok("fiscal-rejection-summary", json::parse(R"({"days":0})"))["days"], 1) << "as a screen's text reads";
  // One day back leaves just the document of 0.5 days; the one of 0.2 is authorised.
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", 0}})["totalRejeitados"], 1);
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", 99999}})["days"], 3650);
  // The range stops at 3650 days, still enough to take in the one 200 days old: 4 + 1 = 5.
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", 99999}})["totalRejeitados"], 5);
  // Text and fractions fall back to 90, but a negative number is raised to 1, unlike the search
  // limit, where it gives the default.
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", "30"}})["days"], 90);
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", -4}})["days"], 1);
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"days", 2.5}})["days"], 90);

  // An apostrophe would end a quoted SQL text early, so finding this document shows that the type
  // reaches the query as a value.
  document("N'FE", "REJEITADO", "204", "x");
  json quoted = ok("fiscal-rejection-summary", {{"tipo", "N'FE"}});
  EXPECT_EQ(quoted["totalRejeitados"], 1);
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"tipo", "NFCE"}})["totalRejeitados"], 1);
  // The type is compared exactly, case included, unlike the search's category.
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"tipo", "nfce"}})["totalRejeitados"], 0);
  EXPECT_EQ(ok("fiscal-rejection-summary", {{"tipo", "NFCE_CONTINGENCIA"}})["totalRejeitados"], 0);

  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  // nlohmann::json sorts object keys, so the whole text can be compared; with no documents grupos
  // is an empty array, not null.
  EXPECT_EQ(ok("fiscal-rejection-summary").dump(), R"({"days":90,"grupos":[],"success":true,"totalRejeitados":0})");
}

TEST_F(Rejections, DiagnoseStoredAndLoose) {
  exec("UPDATE EMPRESA_FISCAL SET RAZAO_SOCIAL = 'Loja Teste', CNPJ = '12345678000190', UF = 'SP' WHERE ID = 1");
  // documentId decides once present: 0 means loose data, and id 99 is not tried, or the answer
  // would be the not-found error checked below.
  json loose = ok("fiscal-rejection-diagnose", {{"documentId", 0}, {"cStat", "204"}, {"id", 99}});
  EXPECT_FALSE(loose.contains("document"));
  EXPECT_EQ(loose["success"], true);
  EXPECT_EQ(loose["rejeicao"]["codigo"], "204");
  EXPECT_EQ(loose["empresa"]["razaoSocial"], "Loja Teste");
  EXPECT_TRUE(loose["empresa"].contains("regimeTributario"));
  // Text and fractions do not count as a document id, so these requests are diagnosed from their
  // loose data. cStat is accepted as a number too.
  EXPECT_FALSE(ok("fiscal-rejection-diagnose", {{"documentId", "15"}, {"cStat", 539}}).contains("document"));
  EXPECT_EQ(ok("fiscal-rejection-diagnose", {{"documentId", "15"}, {"cStat", 539}})["rejeicao"]["codigo"], "539");
  EXPECT_FALSE(ok("fiscal-rejection-diagnose", {{"documentId", 1.5}}).contains("document"));
  // "motivo" decides once present, even empty.
  EXPECT_EQ(ok("fiscal-rejection-diagnose", {{"motivo", ""}, {"message", "Rejeição 778"}})["rejeicao"]["codigo"],
            "DESCONHECIDO");
  std::string report = ok("fiscal-rejection-diagnose", {{"numero", 12}, {"serie", 1}, {"tipoDoc", ""}})["rejeicao"]
                                                       ["textoContabilidade"];
  EXPECT_NE(report.find("Documento: - (Mod. -) | Série 1 | Número 12"), std::string::npos) << report;
  EXPECT_EQ(ok("fiscal-rejection-diagnose", json::array())["rejeicao"]["codigo"], "DESCONHECIDO");

  // A whole positive id with no row is an error and does not fall back to loose data.
  EXPECT_EQ(fails("fiscal-rejection-diagnose", {{"documentId", 987654}}),
            "erro Firebird: Documento fiscal não encontrado.");

  const std::string sent =
      "<NFe><det nItem=\"1\"><prod><cProd>77</cProd><xProd>Pão de queijo</xProd><NCM>19052090</NCM></prod></det></NFe>";
  std::string protocol;
  while (protocol.size() < 6000) protocol += "ç";  // 3000 characters, 6000 bytes
  // CSTAT is empty, so 778 must be found in the motive, and its [nItem:1] selects the det element
  // of the sent XML that supplies the item's name and code.
  int64_t id = document("NFCE", "REJEITADO", "", "Rejeição: 778 NCM inexistente [nItem:1]", 0.1, "65", sent, protocol);
  json stored = ok("fiscal-rejection-diagnose", {{"id", id}});
  ASSERT_TRUE(stored.contains("document")) << stored.dump();
  const json& doc = stored["document"];
  EXPECT_EQ(doc["id"], id);
  EXPECT_EQ(doc["cStat"], "778");
  EXPECT_EQ(doc["tipoDoc"], "NFCE");
  EXPECT_EQ(doc["serie"], 1);
  EXPECT_EQ(doc["numero"], 12);
  EXPECT_EQ(doc["destNome"], "Cliente");
  EXPECT_EQ(doc["hasXmlEnvio"], true);
  EXPECT_EQ(doc["hasXmlProtocolo"], true);
  std::string cut = doc["xmlProtocoloResumo"];
  EXPECT_EQ(cut.size(), 3000u);  // 1500 two-byte characters
  EXPECT_EQ(cut, protocol.substr(0, 3000));
  EXPECT_EQ(stored["rejeicao"]["itemAfetado"]["descricao"], "Pão de queijo");
  EXPECT_EQ(stored["rejeicao"]["itemAfetado"]["codigo"], "77");
  EXPECT_NE(stored["rejeicao"]["textoContabilidade"].get<std::string>().find(
                "Emitente: Loja Teste | CNPJ: 12345678000190 | IE: - | UF: SP | Ambiente: HOMOLOGACAO"),
            std::string::npos);
}

TEST_F(Rejections, PrevalidateOnDemand) {
  // With the tax registrations filled in, the item's CFOP is the one thing reported below.
  exec("UPDATE EMPRESA_FISCAL SET CNPJ = '12345678000190', INSCRICAO_ESTADUAL = '123' WHERE ID = 1");
  // A CFOP starting with 6 is for sales to another state, which model 65 does not allow.
  json item = {{"nome", "Suco"}, {"ncm", "22021000"}, {"cfop", "6102"}, {"quantidade", 1}, {"preco", 3}};
  json nfce = ok("fiscal-rejection-prevalidate", {{"modelo", "65"}, {"payload", {{"itens", {item}}}}});
  EXPECT_EQ(nfce["ok"], false);
  // success repeats ok, so a blocked document is still a normal answer of the channel, not an
  // error.
  EXPECT_EQ(nfce["success"], nfce["ok"]);
  EXPECT_EQ(nfce["certificadoInstalado"], false);
  ASSERT_EQ(nfce["bloqueios"].size(), 1u);
  EXPECT_EQ(nfce["bloqueios"][0]["codigo"], "725");
  // Items are counted from 1 in the field path.
  EXPECT_EQ(nfce["bloqueios"][0]["campo"], "itens[1].cfop");
  EXPECT_EQ(nfce["bloqueios"][0]["rejeicao"]["codigo"], "725");
  // The same item passes under a model other than 65, so the block comes from the model and the
  // CFOP together.
  json nfe = ok("fiscal-rejection-prevalidate", {{"modelo", "99"}, {"payload", {{"itens", {item}}}}});
  EXPECT_EQ(nfe["ok"], true);
  EXPECT_EQ(nfe["success"], true);
  EXPECT_EQ(nfe["bloqueios"], json::array());
  // Without "payload" the request itself is the document.
  json flat = ok("fiscal-rejection-prevalidate", {{"modelo", "65"}, {"itens", json::array()}});
  EXPECT_EQ(flat["bloqueios"][0]["mensagem"],
            "Pré-validação [610]: A nota fiscal deve conter ao menos 1 item com valor positivo.");
  exec("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = 'MEI' WHERE ID = 1");
  // The item still has its CFOP of 6102, yet 725 is gone: for a MEI company the regime's block is
  // the only one.
  json mei = ok("fiscal-rejection-prevalidate", {{"modelo", "65"}, {"payload", {{"itens", {item}}}}});
  ASSERT_EQ(mei["bloqueios"].size(), 1u);
  EXPECT_EQ(mei["bloqueios"][0]["codigo"], "MEI_NFF");
}

}  // namespace
}  // namespace qv::fiscal
