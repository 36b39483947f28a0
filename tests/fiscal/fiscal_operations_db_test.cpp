// The fiscal back office through the screens' channels on a real database:
// the dispatcher's names, the company's fiscal configuration (read, legacy
// fallbacks, save and its normalisation), the column conversions on values
// as Firebird delivers them, the products' fiscal data and the calculator's
// product list, and the database failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "catalog/catalog_extras_schema.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/tcp_relay.hpp"
#include "db/temp_data_dirs.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"
#include "fiscal/fiscal_operations.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/product_fiscal.hpp"
#include "fiscal/product_icms.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// call() attaches this user to its payloads, so the channels are exercised as an administrator and
// no refusal for lack of privilege is covered here. The tests that call fiscal_operations_dispatch
// directly pass no user at all.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// googletest takes ownership of a registered environment and deletes it, so this pointer is only
// borrowed. Registration happens during static initialisation, before the environment has been set
// up, which is why the fixture asks for the pool in SetUp and not earlier.
test_db::FiscalDatabase* const kEnv =
    static_cast<test_db::FiscalDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::FiscalDatabase(3)));

// Already quoted and in parentheses, so it can be appended right after an IN. SetUp deletes by
// this list and legacy_values() reads by it; a key that a save writes but the list lacks would
// leak into the next test and be missing from the comparisons.
constexpr const char* kLegacyKeys =
    "('PROXIMA_NFSE', 'NFSE_CODIGO_MUNICIPIO', 'NFSE_CODIGO_SERVICO', 'NFSE_REGIME', 'NFSE_ALIQUOTA_ISS', "
    "'NFSE_ALIQUOTA_IBS', 'NFSE_ALIQUOTA_CBS', 'NFSE_CINDOP')";

// Each test starts with no products, none of the listed settings and the seeded company row.
// Requests go through call() and the pool, while exec(), row(), legacy_values() and product() use
// the admin connection, so the tables are prepared and inspected without passing through the code
// under test.
class FiscalOps : public ::testing::Test {
 protected:
  // Also called by hand inside case loops to get a fresh company row for each case. The company
  // table is emptied before the seed is inserted, so whatever an earlier case did to row 1 is
  // gone. The ENDERECO setting is not in the list, so a test that writes it has to delete it.
  void SetUp() override {
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    exec("DELETE FROM ESTOQUE");
    exec(std::string("DELETE FROM CONFIGURACOES WHERE CHAVE IN ") + kLegacyKeys);
    exec("DELETE FROM EMPRESA_FISCAL");
    exec(std::string(kSeedEmpresaFiscal));
  }
  const db::DbPool& pool() { return *kEnv->pool; }
  // The common path of the tests: the user is attached to the payload and the router picks the
  // handler by the screen's channel name. The outcome is handed back unjudged, so ok() and fails()
  // can each demand their own side of it.
  DispatchOutcome call(std::string_view channel, const json& payload) {
    return app::dispatch_channel(pool(), channel, app::attach_session_user(payload, channel, kAdmin));
  }
  // Returns a value, so it can only use EXPECT: the ASSERT macros need a void function. A failed
  // call is therefore recorded and the test goes on with whatever the outcome holds.
  json ok(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << " " << payload.dump() << ": " << o.error;
    return o.value;
  }
  // The mirror of ok(): it gives back the message so that callers can compare the exact words the
  // user would read, and it prints the unexpected value when the call succeeded.
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << " " << payload.dump() << ": " << o.value.dump();
    return o.error;
  }
  // A failed ASSERT here ends only this helper, not the test that called it; the test is marked as
  // failed and continues.
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Matching on the key makes this work both on the cleared settings SetUp leaves and on a key
  // that a save has already written.
  void legacy(const std::string& key, const std::string& value) {
    exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", {key, value});
  }
  // One row of a query as JSON: columns by their names, values as the
  // conversions give them.
  json row(const std::string& sql, std::vector<db::Param> params = {}) {
    // Only the first row is taken, and no row gives JSON null. Columns are keyed by name, so two
    // columns of the same name in one query would collapse into one member.
    auto r = kEnv->tdb->admin().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    if (!r || r->empty()) return nullptr;
    json o = json::object();
    for (const auto& c : r->front()) o[c.name] = db_value_to_json(c.value);
    return o;
  }
  json legacy_values() {
    auto r = kEnv->tdb->admin().query(std::string("SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE IN ") + kLegacyKeys);
    EXPECT_TRUE(r);
    // Only keys that exist become members, so comparing the whole object also proves that no key
    // is missing. The values are the stored texts, hence "2" and not 2.0 in the expectations.
    json o = json::object();
    for (const auto& rw : *r) o[column_text(rw, 0)] = column_text(rw, 1);
    return o;
  }
  // The two extra arguments are SQL spliced into the statement, each starting with a comma and
  // both listing the same number of items; only the description is bound. With ", ATIVO" and ", 0"
  // the statement becomes INSERT INTO ESTOQUE (DESCRICAO, ATIVO) VALUES (?, 0) RETURNING ID.
  int64_t product(const std::string& name, const std::string& more_columns = "", const std::string& more_values = "") {
    auto r = kEnv->tdb->admin().query("INSERT INTO ESTOQUE (DESCRICAO" + more_columns + ") VALUES (?" + more_values +
                                          ") RETURNING ID",
                                      std::vector<db::Param>{name});
    EXPECT_TRUE(r && !r->empty()) << (r ? "" : r.error().text());
    return std::get<int64_t>((*r)[0][0].value);
  }
  // The record without what depends on the machine (install role, PIN files).
  static json portable(json record) {
    // Each field must be present before it is erased, so one that disappears from the record still
    // fails the test although its value is not compared. The record is taken by value and the
    // caller's own stays complete.
    for (auto k : {"installRole", "serverHost", "a3HasSessionPin", "a3HasDpapiPin"}) {
      EXPECT_TRUE(record.contains(k)) << k;
      record.erase(k);
    }
    return record;
  }
};

// Names must match exactly: a capital letter, a trailing blank, a prefix or one letter too many
// leaves the name unclaimed, which is a different outcome from an error.
TEST_F(FiscalOps, DispatcherNames) {
  for (const char* name : {"Fiscal.company.get", "fiscal.company.get ", "fiscal.company", "fiscal.rejection.search",
                           "fiscal.catalog.searchNcm", "", "fiscal.company.getx"})
    EXPECT_TRUE(fiscal_operations_dispatch(pool(), name, json::object()).is_not_mine()) << name;
  // Each of these has to answer an empty payload with a value, so the calculators may not demand
  // any member of their input.
  for (const char* name : {"fiscal.company.get", "fiscal.company.save", "fiscal.product.get", "fiscal.calc.listProducts",
                           "fiscal.calc.mei", "fiscal.calc.baseUnificada", "fiscal.calc.simples",
                           "fiscal.calc.regimeRegular", "fiscal.calc.danfsePreview"})
    EXPECT_TRUE(fiscal_operations_dispatch(pool(), name, json::object()).is_value()) << name;
  // The save's id check answers, so the handler was reached.
  EXPECT_EQ(fiscal_operations_dispatch(pool(), "fiscal.product.save", json::object()).error,
            "Identificador do produto/serviço inválido para salvar dados fiscais.");
  // The company read takes no payload: whatever comes, the same record.
  const json plain = ok("fiscal-get-company");
  EXPECT_EQ(ok("fiscal-get-company", json{{"cnpj", "x"}, {"id", 9}}), plain);
  // A bare string in place of an object is ignored as well. The comparison also shows that the
  // dispatcher's own name and the screen's channel lead to the same record.
  EXPECT_EQ(fiscal_operations_dispatch(pool(), "fiscal.company.get", json("lixo")).value, plain);
  // The origin import and the return effects answer their own input checks.
  EXPECT_EQ(fails("fiscal-nfe-import-source", json::object()), "Informe o número/ID do documento para importação.");
  // A negative total is refused as a bad amount instead of being brought up to zero, unlike the
  // rates and the revenue of the company form.
  EXPECT_EQ(fails("fiscal-nfe-devolucao-effects", json{{"valorTotal", -1}}), "Valor monetário inválido.");
}

// The emitter's address: saved part by part, the town's name from the IBGE
// list; the settings' one-line address shown until the street is typed; a
// bad part refused with nothing written.
TEST_F(FiscalOps, TheEmitterAddressIsSavedFromTheMunicipalityList) {
  // The seed row has no street, so this line is what the next read shows. It stays in the table
  // through the whole test, which lets the later check prove that it is hidden and not deleted.
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('ENDERECO', 'Av. Brasil, 500 - Centro') "
       "MATCHING (CHAVE)");
  EXPECT_EQ(ok("fiscal-get-company")["enderecoConfiguracoes"], "Av. Brasil, 500 - Centro");

  // The state comes in lower case and the text without its accents, and both must still match.
  // Several towns may fit the text, so the state is checked on all of them and the full entry only
  // on the first.
  const json found = ok("fiscal-municipios-search", {{"uf", "sp"}, {"texto", "sao jose dos"}});
  ASSERT_TRUE(found.is_array() && !found.empty()) << found.dump();
  for (const auto& m : found) EXPECT_EQ(m["uf"], "SP") << m.dump();
  EXPECT_EQ(found[0], (json{{"codigo", "3549904"}, {"nome", "São José dos Campos"}, {"uf", "SP"}})) << found.dump();
  // The same text field also accepts an IBGE code, here without any state to narrow the search.
  EXPECT_EQ(ok("fiscal-municipios-search", {{"texto", "3304557"}}),
            (json::array({{{"codigo", "3304557"}, {"nome", "Rio de Janeiro"}, {"uf", "RJ"}}})));
  // Campinas lies in SP, so the RJ filter leaves nothing. A search without a match is an empty
  // list and not an error.
  EXPECT_EQ(ok("fiscal-municipios-search", {{"uf", "RJ"}, {"texto", "Campinas"}}), json::array());

  // The form carries things the save has to deal with: blanks around the street, punctuation in
  // the CEP and a town name that must lose against the one belonging to the code.
  const json form = {{"cnpj", "12.345.678/0001-95"}, {"uf", "SP"},          {"codMunicipioIbge", "3549904"},
                     {"logradouro", " Av. Brasil "},    {"numero", "500"},    {"complemento", "Loja 2"},
                     {"bairro", "Centro"},             {"cep", "12.210-000"}, {"telefone", "(12) 3333-4444"},
                     {"municipio", "ignorado"}};
  const json saved = ok("fiscal-save-company", form);
  EXPECT_EQ(saved["logradouro"], "Av. Brasil");
  EXPECT_EQ(saved["numero"], "500");
  EXPECT_EQ(saved["complemento"], "Loja 2");
  EXPECT_EQ(saved["bairro"], "Centro");
  EXPECT_EQ(saved["codMunicipioIbge"], "3549904");
  EXPECT_EQ(saved["municipio"], "São José dos Campos");
  // Only the digits of "12.210-000" are kept, while the telephone stays as typed.
  EXPECT_EQ(saved["cep"], "12210000");
  EXPECT_EQ(saved["telefone"], "(12) 3333-4444");
  // Once a street is stored the one-line address is answered empty, although the setting still
  // exists.
  EXPECT_EQ(saved["enderecoConfiguracoes"], "");

  // Each change spoils one member of an otherwise valid form, so the message can only come from
  // that member. The CEP has 7 digits and the district 61 letters against a limit of 60. A CNPJ of
  // ones fails its check digits too: the first twelve weigh 58, 58 mod 11 is 3, so the next digit
  // would have to be 8.
  struct Case {
    json change;
    std::string error;
  } cases[] = {
      {{{"codMunicipioIbge", "3549905"}}, "Município não encontrado na lista do IBGE (código 3549905): escolha-o pelo nome."},
      {{{"cep", "1221000"}}, "O CEP do emitente deve ter 8 dígitos."},
      {{{"bairro", std::string(61, 'B')}}, "O bairro do endereço tem no máximo 60 caracteres."},
      {{{"cnpj", "11.222.333/0001-00"}}, "CNPJ inválido: confira os dígitos."},
      {{{"cnpj", "11.111.111/1111-11"}}, "CNPJ inválido: confira os dígitos."},
  };
  for (const auto& c : cases) {
    json bad = form;
    bad.update(c.change);
    // A valid new street goes with each bad member. If parts were written before all of them had
    // been checked, the read after the refusal would show "Outra Rua".
    bad["logradouro"] = "Outra Rua";
    EXPECT_EQ(fails("fiscal-save-company", bad), c.error) << c.change.dump();
    EXPECT_EQ(ok("fiscal-get-company")["logradouro"], "Av. Brasil") << "nada gravado";
  }

  // The company data screen saves the address alone: the state follows the
  // town, the rest of the record stays.
  const json moved = ok("fiscal-save-company-address", {{"logradouro", "Rua do Ouvidor"}, {"numero", "50"},
                                                        {"bairro", "Centro"}, {"codMunicipioIbge", "3304557"},
                                                        {"cep", "20040-030"}, {"telefone", "(21) 2222-3333"}});
  // The payload names no state; RJ can only come from the town code 3304557.
  EXPECT_EQ(moved["uf"], "RJ");
  EXPECT_EQ(moved["municipio"], "Rio de Janeiro");
  EXPECT_EQ(moved["logradouro"], "Rua do Ouvidor");
  // An address is saved as a whole: the complement left out of the payload is cleared, and the
  // earlier "Loja 2" does not survive beside the new street.
  EXPECT_EQ(moved["complemento"], "");
  EXPECT_EQ(moved["cep"], "20040030");
  EXPECT_EQ(moved["cnpj"], saved["cnpj"]);
  // The address screen checks the CEP like the full form, and again the street sent with it must
  // not be stored.
  EXPECT_EQ(fails("fiscal-save-company-address", {{"logradouro", "Outra"}, {"cep", "2004003"}}),
            "O CEP do emitente deve ter 8 dígitos.");
  EXPECT_EQ(ok("fiscal-get-company")["logradouro"], "Rua do Ouvidor");
  // SetUp does not clear this key, and the tests that compare the complete record expect an empty
  // one-line address.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'ENDERECO'");
}

TEST_F(FiscalOps, CompanyRecordOfTheSeedRowAndOfNoRow) {
  // The record is compared as a whole and not member by member, so a field added to it, renamed or
  // dropped fails here until the expectation follows. The JSON library compares numbers by value,
  // so 2 and 2.0 count as equal.
  const json seed = portable(ok("fiscal-get-company"));
  const json expected_seed = json::parse(R"({
    "id": 1, "cnpj": "", "razaoSocial": "", "nomeFantasia": "", "inscricaoEstadual": "", "inscricaoMunicipal": "",
    "cnae": "", "regimeTributario": "SIMPLES_NACIONAL", "codMunicipioIbge": "", "uf": "", "ambiente": "HOMOLOGACAO",
    "serieNfe": 1, "numeroNfe": 1, "serieNfce": 1, "numeroNfce": 1, "serieNfse": 1, "numeroNfse": 1,
    "cscId": "", "cscToken": "", "cscTokenConfigurado": false, "certificadoValidade": "", "certificadoNome": "",
    "emissaoAutomaticaPdv": false, "hasCertificado": false, "nfseCodigoMunicipio": "", "nfseCtribNac": "",
    "nfseNbs": "", "nfseCstIbscbs": "000", "nfseCclassTrib": "000001", "nfseCindop": "",
    "nfseRegimeEspecial": "NENHUM", "nfseLocalIncidencia": "ESTABELECIMENTO_PRESTADOR", "nfseReducaoAliquota": 0.0,
    "nfseAliquotaIss": 2.0, "nfseAliquotaCbs": 0.9, "nfseAliquotaIbsUf": 0.05, "nfseAliquotaIbsMun": 0.05,
    "nfseIssRetido": false, "meiAtividade": "COMERCIO_SERVICOS", "meiFaturamentoAnual": 0.0,
    "rfbApiRegularUrl": "", "rfbApiSimplesUrl": "", "rfbApiDanfseUrl": "", "certificadoTipo": "A1",
    "certificadoThumbprint": "", "certificadoSerial": "", "fiscalLanProxyRunning": false, "fiscalLanProxyPort": 3052,
    "logradouro": "", "numero": "", "complemento": "", "bairro": "", "municipio": "", "cep": "", "telefone": "",
    "enderecoConfiguracoes": ""
  })");
  EXPECT_EQ(seed, expected_seed) << seed.dump(1);

  // Without a row the record still answers, but thinner: the CNPJ, the names, the state, the town
  // code, the CSC members, the certificate's name and validity and the automatic emission flag are
  // absent, not empty. Readers of the record must allow for missing members.
  exec("DELETE FROM EMPRESA_FISCAL");
  const json none = portable(ok("fiscal-get-company"));
  const json expected_none = json::parse(R"({
    "id": 1, "regimeTributario": "SIMPLES_NACIONAL", "ambiente": "HOMOLOGACAO",
    "serieNfe": 1, "numeroNfe": 1, "serieNfce": 1, "numeroNfce": 1, "serieNfse": 1, "numeroNfse": 1,
    "cscTokenConfigurado": false, "hasCertificado": false, "nfseCodigoMunicipio": "", "nfseCtribNac": "",
    "nfseNbs": "", "nfseCstIbscbs": "000", "nfseCclassTrib": "000001", "nfseCindop": "",
    "nfseRegimeEspecial": "NENHUM", "nfseLocalIncidencia": "ESTABELECIMENTO_PRESTADOR", "nfseReducaoAliquota": 0.0,
    "nfseAliquotaIss": 2.0, "nfseAliquotaCbs": 0.9, "nfseAliquotaIbsUf": 0.05, "nfseAliquotaIbsMun": 0.05,
    "nfseIssRetido": false, "meiAtividade": "COMERCIO_SERVICOS", "meiFaturamentoAnual": 0.0,
    "rfbApiRegularUrl": "", "rfbApiSimplesUrl": "", "rfbApiDanfseUrl": "", "certificadoTipo": "A1",
    "certificadoThumbprint": "", "certificadoSerial": "", "fiscalLanProxyRunning": false, "fiscalLanProxyPort": 3052,
    "logradouro": "", "numero": "", "complemento": "", "bairro": "", "municipio": "", "cep": "", "telefone": "",
    "enderecoConfiguracoes": ""
  })");
  EXPECT_EQ(none, expected_none) << none.dump(1);

  // The signing proxy's listener of this process shows in the record.
  process_lan_proxy_state().running = true;
  // No listener is started; the flag in the process-wide state is enough to change the record.
  const bool shown = ok("fiscal-get-company")["fiscalLanProxyRunning"];
  // Put back before the check because the state outlives this test, and the tests that compare the
  // complete record would otherwise see the proxy running.
  process_lan_proxy_state().running = false;
  EXPECT_TRUE(shown);
}

// An emission holds the company row locked while the authority answers; the
// record is read meanwhile (a reprint, the settings) as last committed.
TEST_F(FiscalOps, CompanyAndCertificateReadWhileAnEmissionHoldsTheRow) {
  // The lock has to belong to another attachment and another transaction than the pool's,
  // otherwise the reads would simply see their own change.
  auto other = kEnv->tdb->connect();
  ASSERT_TRUE(other);
  auto holder = other->begin(db::STANDARD_TX_OPTIONS);
  ASSERT_TRUE(holder);
  // The update stays uncommitted, which keeps the row locked in Firebird. A read that asks for a
  // lock or waits for the other transaction's outcome would stop here.
  ASSERT_TRUE(holder->exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = NUMERO_NFCE + 1 WHERE ID = 1"));
  const auto before = std::chrono::steady_clock::now();
  std::atomic<bool> answered{false};
  // The reads run in a thread of their own so that a blocked one cannot hang the test: this thread
  // keeps the time and can still release the lock.
  std::thread reader([&] {
    EXPECT_TRUE(call("fiscal-get-company", json::object()).is_value());
    EXPECT_FALSE(load_fiscal_certificate(pool()).has_value());  // none configured, said at once
    answered = true;
  });
  // Polls until the reader is done or five seconds have passed, so the good case ends early and
  // the bad one has a limit.
  while (!answered && std::chrono::steady_clock::now() - before < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Taken before the rollback: once the lock is gone a reader that had been waiting finishes too,
  // and the flag would no longer tell the two cases apart.
  const bool in_time = answered;
  // The rollback must come before the join. If the reads do wait for the lock, joining first would
  // wait for a thread that only this rollback can free.
  ASSERT_TRUE(holder->rollback());
  reader.join();
  EXPECT_TRUE(in_time) << "the reads waited for the lock";
}

// The older settings fill in for the company row only under conditions that differ by field. Each
// case plants settings, changes row 1 and names only the members concerned.
TEST_F(FiscalOps, CompanyRecordOfLegacySettingsAndColumns) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string update;  // SET clause of row 1, empty: none
    json expected;       // members that must hold
  };
  // The setting's 57 is shown while the row stands at 1, but a row at 58 wins. The single IBS rate
  // is split: 0,15 gives 0.075 for the state and 0.075 for the town. A rate that is no number
  // gives the default, 0.9 for CBS. The old service code counts only when the row has neither a
  // service code nor an NBS. The old municipality goes before the company's own town. A thumbprint
  // makes the certificate A3 even where the column says A1.
  const Case cases[] = {
      {"next NFS-e from the settings", {{"PROXIMA_NFSE", "57"}}, "NUMERO_NFSE = 1", {{"numeroNfse", 57}}},
      {"the row's own number", {{"PROXIMA_NFSE", "57"}}, "NUMERO_NFSE = 58", {{"numeroNfse", 58}}},
      {"a bad setting", {{"PROXIMA_NFSE", "-3"}}, "NUMERO_NFSE = 0", {{"numeroNfse", 0}}},
      {"half the IBS rate", {{"NFSE_ALIQUOTA_IBS", "0,15"}}, "NFSE_ALIQUOTA_IBS_UF = NULL, NFSE_ALIQUOTA_IBS_MUN = NULL",
       {{"nfseAliquotaIbsUf", 0.075}, {"nfseAliquotaIbsMun", 0.075}}},
      {"the ISS and CBS rates", {{"NFSE_ALIQUOTA_ISS", " 3,5 "}, {"NFSE_ALIQUOTA_CBS", "x"}},
       "NFSE_ALIQUOTA_ISS = NULL, NFSE_ALIQUOTA_CBS = NULL", {{"nfseAliquotaIss", 3.5}, {"nfseAliquotaCbs", 0.9}}},
      {"special regime", {{"NFSE_REGIME", "2"}}, "NFSE_REGIME_ESPECIAL = 'NENHUM'", {{"nfseRegimeEspecial", "MEI"}}},
      {"service code beside an NBS", {{"NFSE_CODIGO_SERVICO", "0107"}}, "NFSE_CTRIB_NAC = '', NFSE_NBS = '1150'",
       {{"nfseCtribNac", ""}}},
      {"service code alone", {{"NFSE_CODIGO_SERVICO", "0107"}}, "NFSE_CTRIB_NAC = '', NFSE_NBS = ''",
       {{"nfseCtribNac", "0107"}}},
      {"municipality", {{"NFSE_CODIGO_MUNICIPIO", "3304557"}}, "COD_MUNICIPIO_IBGE = '3550308'",
       {{"nfseCodigoMunicipio", "3304557"}}},
      {"municipality of the company", {}, "COD_MUNICIPIO_IBGE = '3550308'", {{"nfseCodigoMunicipio", "3550308"}}},
      {"A3 by its column", {}, "CERTIFICADO_TIPO = ' a3 ', CERTIFICADO_NOME = 'Empresa'",
       {{"certificadoTipo", "A3"}, {"hasCertificado", true}}},
      {"A3 by its thumbprint", {}, "CERTIFICADO_TIPO = 'A1', CERTIFICADO_NOME = '', CERTIFICADO_THUMBPRINT = 'aa:bb:0c'",
       {{"certificadoTipo", "A3"}, {"certificadoThumbprint", "AABB0C"}, {"hasCertificado", true}}},
      {"automatic emission 2", {}, "EMISSAO_AUTOMATICA_PDV = 2", {{"emissaoAutomaticaPdv", false}}},
      {"automatic emission 1", {}, "EMISSAO_AUTOMATICA_PDV = 1, NFSE_ISS_RETIDO = 1",
       {{"emissaoAutomaticaPdv", true}, {"nfseIssRetido", true}}},
      {"NULL series", {}, "SERIE_NFE = NULL", {{"serieNfe", 0}}},
      {"validity", {}, "CERTIFICADO_VALIDADE = TIMESTAMP '2027-05-06 07:08:09.5'",
       {{"certificadoValidade", "2027-05-06T07:08:09"}}},
      {"empty texts kept", {}, "REGIME_TRIBUTARIO = '', AMBIENTE = '', MEI_ATIVIDADE = ''",
       {{"regimeTributario", ""}, {"ambiente", ""}, {"meiAtividade", "COMERCIO_SERVICOS"}}},
  };
  for (const auto& c : cases) {
    // Without a new row the columns set by earlier cases would pile up, and the settings planted
    // for one case would answer in the next.
    SetUp();
    for (const auto& [k, v] : c.settings) legacy(k, v);
    if (!c.update.empty()) exec("UPDATE EMPRESA_FISCAL SET " + c.update + " WHERE ID = 1");
    const json r = ok("fiscal-get-company");
    // Only the listed members are compared; the complete record is pinned down by the seed row's
    // test.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(r[it.key()], it.value()) << c.what;
  }
}

// Two failures with opposite treatment: if the older settings cannot be read the record is still
// given, whereas a company table that cannot be read is an error.
TEST_F(FiscalOps, CompanyReadFailures) {
  legacy("PROXIMA_NFSE", "57");
  // The settings' statement names a column the table no longer has.
  exec("ALTER TABLE CONFIGURACOES ALTER COLUMN VALOR TO VALOR_RENOMEADO");
  // The call's result is kept and the column renamed back before anything is compared. ok() does
  // not stop the test on a failure, so the rename back is still reached.
  const json r = ok("fiscal-get-company");
  exec("ALTER TABLE CONFIGURACOES ALTER COLUMN VALOR_RENOMEADO TO VALOR");
  EXPECT_EQ(r["numeroNfse"], 1);  // as if no older setting existed

  // A missing column makes the company's SELECT fail as a whole, and no record with defaults may
  // be shown in its place. The user gets a sentence with the Firebird code, not the engine's own
  // text.
  exec("ALTER TABLE EMPRESA_FISCAL DROP CERTIFICADO_SERIAL");
  const std::string e = fails("fiscal-get-company");
  EXPECT_EQ(e, "A estrutura do banco de dados está incompleta ou desatualizada (código Firebird 335544578).");
  // The column must come back for the tests that follow. The read after it also shows that the
  // pool goes on working after the failed statement.
  exec("ALTER TABLE EMPRESA_FISCAL ADD CERTIFICADO_SERIAL VARCHAR(128)");
  EXPECT_TRUE(call("fiscal-get-company", json::object()).is_value());
}

// With no row 1 to update, the save has to create it, and the empty form leaves each value to its
// default.
TEST_F(FiscalOps, SaveOfAnEmptyFormOnAnEmptyTable) {
  exec("DELETE FROM EMPRESA_FISCAL");
  const json reply = ok("fiscal-save-company", json::object());
  // The reply is the record as the next read gives it, so the screen can show it without asking
  // again.
  EXPECT_EQ(reply, ok("fiscal-get-company"));
  const json stored = row(
      "SELECT CNPJ, RAZAO_SOCIAL, REGIME_TRIBUTARIO, COD_MUNICIPIO_IBGE, UF, AMBIENTE, SERIE_NFE, NUMERO_NFE, "
      "SERIE_NFCE, NUMERO_NFCE, SERIE_NFSE, NUMERO_NFSE, CSC_ID, CSC_TOKEN, EMISSAO_AUTOMATICA_PDV, "
      "NFSE_CODIGO_MUNICIPIO, NFSE_CTRIB_NAC, NFSE_NBS, NFSE_CST_IBSCBS, NFSE_CCLASS_TRIB, NFSE_CINDOP, "
      "NFSE_REGIME_ESPECIAL, NFSE_LOCAL_INCIDENCIA, NFSE_REDUCAO_ALIQUOTA, NFSE_ALIQUOTA_ISS, NFSE_ALIQUOTA_CBS, "
      "NFSE_ALIQUOTA_IBS_UF, NFSE_ALIQUOTA_IBS_MUN, NFSE_ISS_RETIDO, MEI_ATIVIDADE, MEI_FATURAMENTO_ANUAL, "
      "RFB_API_REGULAR_URL, RFB_API_SIMPLES_URL, RFB_API_DANFSE_URL FROM EMPRESA_FISCAL WHERE ID = 1");
  // The save fills in more than the read does: for a missing row the read shows no town, but the
  // save stores 3550308 and SP. The absent security code is stored as NULL, not as an empty text.
  const json expected = json::parse(R"({
    "CNPJ": "", "RAZAO_SOCIAL": "", "REGIME_TRIBUTARIO": "SIMPLES_NACIONAL", "COD_MUNICIPIO_IBGE": "3550308",
    "UF": "SP", "AMBIENTE": "HOMOLOGACAO", "SERIE_NFE": 1, "NUMERO_NFE": 1, "SERIE_NFCE": 1, "NUMERO_NFCE": 1,
    "SERIE_NFSE": 1, "NUMERO_NFSE": 1, "CSC_ID": "", "CSC_TOKEN": null, "EMISSAO_AUTOMATICA_PDV": 0,
    "NFSE_CODIGO_MUNICIPIO": "3550308", "NFSE_CTRIB_NAC": "", "NFSE_NBS": "", "NFSE_CST_IBSCBS": "000",
    "NFSE_CCLASS_TRIB": "000001", "NFSE_CINDOP": "", "NFSE_REGIME_ESPECIAL": "NENHUM",
    "NFSE_LOCAL_INCIDENCIA": "ESTABELECIMENTO_PRESTADOR", "NFSE_REDUCAO_ALIQUOTA": 0.0, "NFSE_ALIQUOTA_ISS": 2.0,
    "NFSE_ALIQUOTA_CBS": 0.9, "NFSE_ALIQUOTA_IBS_UF": 0.05, "NFSE_ALIQUOTA_IBS_MUN": 0.05, "NFSE_ISS_RETIDO": 0,
    "MEI_ATIVIDADE": "COMERCIO_SERVICOS", "MEI_FATURAMENTO_ANUAL": 0.0, "RFB_API_REGULAR_URL": "",
    "RFB_API_SIMPLES_URL": "", "RFB_API_DANFSE_URL": ""
  })");
  EXPECT_EQ(stored, expected) << stored.dump(1);
  // A save also writes the older settings. The single IBS rate is the sum of the two shares, 0.05
  // + 0.05 = "0.1", and numbers are written without trailing zeros, so 2.0 becomes "2".
  EXPECT_EQ(legacy_values(), json::parse(R"({
    "PROXIMA_NFSE": "1", "NFSE_CODIGO_MUNICIPIO": "3550308", "NFSE_CODIGO_SERVICO": "", "NFSE_REGIME": "1",
    "NFSE_ALIQUOTA_ISS": "2", "NFSE_ALIQUOTA_IBS": "0.1", "NFSE_ALIQUOTA_CBS": "0.9", "NFSE_CINDOP": ""
  })"));
}

TEST_F(FiscalOps, SaveNormalisesTheForm) {
  struct Case {
    json form;
    const char* column;  // of EMPRESA_FISCAL, or "legacy:<key>"
    json expected;
  };
  // Series and numbers count only as positive JSON integers: 0, "7" and 5.0 all become 1. Rates
  // also accept text with a comma and are held between 0 and 100, so 150 gives 100 and -1 gives 0,
  // while "nan" and "inf" give the default and not a limit. Flags need a JSON true; neither 1 nor
  // "true" will do. An empty tax regime is kept, but one that is not text becomes the default.
  const Case cases[] = {
      {{{"serieNfe", 0}}, "SERIE_NFE", 1},
      {{{"serieNfe", -5}}, "SERIE_NFE", 1},
      {{{"serieNfe", "7"}}, "SERIE_NFE", 1},
      {{{"serieNfe", 5.0}}, "SERIE_NFE", 1},
      {{{"numeroNfe", 120}}, "NUMERO_NFE", 120},
      {{{"nfseAliquotaIss", "3,5"}}, "NFSE_ALIQUOTA_ISS", 3.5},
      {{{"nfseAliquotaIss", 150}}, "NFSE_ALIQUOTA_ISS", 100.0},
      {{{"nfseAliquotaIss", -1}}, "NFSE_ALIQUOTA_ISS", 0.0},
      {{{"nfseAliquotaIss", "nan"}}, "NFSE_ALIQUOTA_ISS", 2.0},
      {{{"nfseAliquotaCbs", "inf"}}, "NFSE_ALIQUOTA_CBS", 0.9},
      {{{"emissaoAutomaticaPdv", "true"}}, "EMISSAO_AUTOMATICA_PDV", 0},
      {{{"emissaoAutomaticaPdv", 1}}, "EMISSAO_AUTOMATICA_PDV", 0},
      {{{"emissaoAutomaticaPdv", true}}, "EMISSAO_AUTOMATICA_PDV", 1},
      {{{"regimeTributario", ""}}, "REGIME_TRIBUTARIO", ""},
      {{{"regimeTributario", 3}}, "REGIME_TRIBUTARIO", "SIMPLES_NACIONAL"},
      {{{"nfseCstIbscbs", " "}}, "NFSE_CST_IBSCBS", "000"},
      {{{"cnpj", " 12.345.678/0001-95 "}}, "CNPJ", "12.345.678/0001-95"},
      {{{"meiAtividade", "mei_caminhoneiro"}}, "MEI_ATIVIDADE", "MEI_CAMINHONEIRO"},
      {{{"meiFaturamentoAnual", -10}}, "MEI_FATURAMENTO_ANUAL", 0.0},
      {{{"meiFaturamentoAnual", "1e30"}}, "MEI_FATURAMENTO_ANUAL", 9999999999999.99},
      {{{"meiFaturamentoAnual", "nan"}}, "MEI_FATURAMENTO_ANUAL", 0.0},
      {{{"rfbApiRegularUrl", " http://127.0.0.1:8080/api// "}}, "RFB_API_REGULAR_URL", "http://127.0.0.1:8080/api"},
      {{{"codMunicipioIbge", "3304557"}, {"nfseCodigoMunicipio", "  "}}, "NFSE_CODIGO_MUNICIPIO", "3304557"},
      {{{"nfseCtribNac", "010101"}, {"nfseNbs", "115021000"}}, "legacy:NFSE_CODIGO_SERVICO", "010101 / NBS 115021000"},
      {{{"nfseNbs", "115021000"}}, "legacy:NFSE_CODIGO_SERVICO", "115021000"},
      {{{"nfseRegimeEspecial", "NENHUM"}, {"regimeTributario", "MEI"}}, "legacy:NFSE_REGIME", "2"},
      {{{"nfseRegimeEspecial", "NENHUM"}, {"regimeTributario", "SIMPLES_RTC_POR_FORA"}}, "legacy:NFSE_REGIME", "1"},
      {{{"regimeTributario", "REGIME_REGULAR"}}, "legacy:NFSE_REGIME", "3"},
      {{{"nfseRegimeEspecial", "SOCIEDADE_PROFISSIONAIS"}, {"regimeTributario", "MEI"}}, "legacy:NFSE_REGIME", "3"},
      {{{"nfseRegimeEspecial", "SIMPLES_NACIONAL"}, {"regimeTributario", "MEI"}}, "legacy:NFSE_REGIME", "1"},
      {{{"nfseRegimeEspecial", "mei"}, {"regimeTributario", "MEI"}}, "legacy:NFSE_REGIME", "2"},
      {{{"nfseAliquotaIbsUf", 0.07}, {"nfseAliquotaIbsMun", 0.0555}}, "legacy:NFSE_ALIQUOTA_IBS", "0.1255"},
      {{{"nfseAliquotaIss", "3,75"}}, "legacy:NFSE_ALIQUOTA_ISS", "3.75"},
      {{{"numeroNfse", 57}}, "legacy:PROXIMA_NFSE", "57"},
  };
  // There is no reset between cases, so each form is saved over what the previous one left. The
  // case with only the NBS relies on that: its old service code is "115021000" alone, so the
  // 010101 of the case before was not carried over.
  for (const auto& c : cases) {
    const json reply = ok("fiscal-save-company", c.form);
    const std::string column = c.column;
    // For the old regime code the special regime decides first: SOCIEDADE_PROFISSIONAIS gives "3"
    // even for a MEI company. Only NENHUM or a missing one falls back to the tax regime, where MEI
    // gives "2", REGIME_REGULAR "3" and the Simples variant "1". The IBS shares 0.07 and 0.0555
    // are added to "0.1255".
    if (column.starts_with("legacy:")) {
      EXPECT_EQ(legacy_values()[column.substr(7)], c.expected) << c.form.dump();
    } else {
      // Read from the table and not from the reply, because the read has fallbacks of its own that
      // could hide what was really stored.
      EXPECT_EQ(row("SELECT " + column + " FROM EMPRESA_FISCAL WHERE ID = 1")[column], c.expected) << c.form.dump();
    }
    // The reply must match a new read for each form, including those whose values were corrected
    // on the way.
    EXPECT_EQ(reply, ok("fiscal-get-company")) << c.form.dump();
  }
}

// Documents are issued while the settings form stays open: a counter sent
// back as the form read it keeps the number the emissions reached, one the
// user typed (or a caller that says nothing of what it read) is written.
TEST_F(FiscalOps, ASaveDoesNotWindBackTheCountersTheFormRead) {
  struct Case {
    const char* what;
    json form;
    const char* column;
    json expected;
  };
  // The row stands at 520 when the form arrives. Sent 500 and read 500 means untouched, so 520
  // stays; sent 600 and read 500 means typed, so 600 is written. Without the "Lido" member 500 is
  // written although it is lower.
  const Case cases[] = {
      {"NFC-e as read", {{"numeroNfce", 500}, {"numeroNfceLido", 500}}, "NUMERO_NFCE", 520},
      {"NFC-e typed", {{"numeroNfce", 600}, {"numeroNfceLido", 500}}, "NUMERO_NFCE", 600},
      {"NFC-e, nothing said of the read", {{"numeroNfce", 500}}, "NUMERO_NFCE", 500},
      {"NF-e as read", {{"numeroNfe", 40}, {"numeroNfeLido", 40}}, "NUMERO_NFE", 45},
      {"NFS-e as read", {{"numeroNfse", 7}, {"numeroNfseLido", 7}}, "NUMERO_NFSE", 9},
      {"NFS-e typed", {{"numeroNfse", 70}, {"numeroNfseLido", 7}}, "NUMERO_NFSE", 70},
  };
  for (const auto& c : cases) {
    SetUp();
    // A value that neither the form nor the row uses, so that an untouched setting can be told
    // from one written again with the same number.
    legacy("PROXIMA_NFSE", "3");
    // Plays the part of the emissions made since the form was opened: each counter is now ahead of
    // the number the form read.
    exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFE = 45, NUMERO_NFCE = 520, NUMERO_NFSE = 9 WHERE ID = 1");
    const json reply = ok("fiscal-save-company", c.form);
    EXPECT_EQ(row(std::string("SELECT ") + c.column + " FROM EMPRESA_FISCAL WHERE ID = 1")[c.column], c.expected)
        << c.what;
    // A counter that was kept must come back in the reply as 520 and not as the 500 that was sent,
    // or the screen would go on showing the old number.
    EXPECT_EQ(reply, ok("fiscal-get-company")) << c.what;
    // The older settings' copy of the NFS-e number follows only a number written.
    if (c.form.contains("numeroNfseLido"))
      EXPECT_EQ(legacy_values()["PROXIMA_NFSE"], c.expected == c.form["numeroNfse"] ? c.expected.dump() : "3")
          << c.what;
  }
}

TEST_F(FiscalOps, TheSecurityCodeStaysOnTheServerSide) {
  // The code is trimmed before it is stored. The reply carries an empty text and a flag in its
  // place, so the screen can tell that a code exists without receiving it.
  const json saved = ok("fiscal-save-company", {{"cscId", "000001"}, {"cscToken", " SEGREDO-123 "}});
  EXPECT_EQ(saved["cscToken"], "");
  EXPECT_EQ(saved["cscTokenConfigurado"], true);
  EXPECT_EQ(saved["cscId"], "000001");
  EXPECT_EQ(row("SELECT CSC_TOKEN FROM EMPRESA_FISCAL WHERE ID = 1")["CSC_TOKEN"], "SEGREDO-123");
  // The screen sends back what it received: an empty code, or none at all.
  for (const json& form : {json{{"cscToken", ""}}, json{{"cscToken", "  "}}, json::object(), json{{"cscToken", 5}}}) {
    // A blank, missing or non-text code means "keep what is stored". The screen never had the code
    // to send back, so taking an empty field literally would erase it at each save of the form.
    EXPECT_EQ(ok("fiscal-save-company", form)["cscTokenConfigurado"], true) << form.dump();
    EXPECT_EQ(row("SELECT CSC_TOKEN FROM EMPRESA_FISCAL WHERE ID = 1")["CSC_TOKEN"], "SEGREDO-123") << form.dump();
  }
  EXPECT_EQ(ok("fiscal-get-company")["cscToken"], "");
  // The emitter reads the code through the library.
  auto company = load_fiscal_company(pool());
  // The loaders' view differs from the screen's: the real code is present and the flag is not.
  // What load_fiscal_company gives must therefore not be sent to a screen as it is.
  ASSERT_TRUE(company) << company.error();
  EXPECT_EQ((*company)["cscToken"], "SEGREDO-123");
  EXPECT_FALSE(company->contains("cscTokenConfigurado"));
  // Any text that is not blank replaces the stored code, without asking for the old one.
  ok("fiscal-save-company", {{"cscToken", "NOVO"}});
  EXPECT_EQ(row("SELECT CSC_TOKEN FROM EMPRESA_FISCAL WHERE ID = 1")["CSC_TOKEN"], "NOVO");
}

TEST_F(FiscalOps, ColumnConversionsOnFirebirdValues) {
  // One row with a column for each kind of value. The index in the cases below is the position in
  // this list, so a column may only be added at the end or with the cases renumbered.
  auto r = kEnv->tdb->admin().query(
      "SELECT CAST(3.0 AS DOUBLE PRECISION), CAST(' 42' AS VARCHAR(5)), CAST(NULL AS INTEGER), "
      "TIMESTAMP '2026-01-02 03:04:05.6789', CAST(12.5 AS NUMERIC(7,4)), CAST(-7 AS BIGINT), TRUE, "
      "CAST('abc' AS VARCHAR(3) CHARACTER SET OCTETS), CAST('+7' AS CHAR(2)), CAST(' 2,5 ' AS VARCHAR(6)), "
      "CAST('1.234,56' AS VARCHAR(8)), CAST(2 AS SMALLINT) FROM RDB$DATABASE");
  ASSERT_TRUE(r && r->size() == 1) << (r ? "" : r.error().text());
  // This name hides the fixture's row() helper for the rest of the test.
  const db::ResultRow& row = r->front();
  struct Case {
    size_t index;
    std::string text;
    int64_t integer;
    // Empty when the value is no number. The integer conversion has no such answer: it gives 0
    // both for a real zero and for a value it cannot read.
    std::optional<double> number;
  };
  // The two number conversions differ in strictness. " 42" is 42.0 as a number but 0 as an integer
  // because of the blank, and the double 3.0 is 0 as an integer too. A decimal comma is
  // understood, "1.234,56" with its thousands point is not. NULL and an index past the row behave
  // alike: empty text, 0, no number. The timestamp loses its fraction without rounding up.
  const Case cases[] = {
      {0, "3.0", 0, 3.0},          {1, " 42", 0, 42.0},
      {2, "", 0, std::nullopt},    {3, "2026-01-02T03:04:05", 0, std::nullopt},
      {4, "12.5", 0, 12.5},        {5, "-7", -7, -7.0},
      {6, "", 0, std::nullopt},    {7, "abc", 0, std::nullopt},
      {8, "+7", 7, 7.0},           {9, " 2,5 ", 0, 2.5},
      {10, "1.234,56", 0, std::nullopt}, {11, "2", 2, 2.0},
      {12, "", 0, std::nullopt},  // past the row
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_text(row, c.index), c.text) << c.index;
    EXPECT_EQ(column_i64(row, c.index), c.integer) << c.index;
    EXPECT_EQ(column_f64(row, c.index), c.number) << c.index;
  }
  // A boolean has no text or number form in the column helpers, but it does reach JSON as a real
  // boolean.
  EXPECT_EQ(db_value_to_json(row[6].value), true);
}

TEST_F(FiscalOps, ProductFiscalRead) {
  // The row mixes good codes with values outside their range, an empty text and a NULL, which the
  // checks after the id cases expect to see corrected on reading.
  const int64_t id = product("Cerveja", ", NCM, CEST, QTD_TRIBUTAVEL, ORIGEM_MERCADORIA, TEM_IS, CSOSN, ALIQUOTA_CBS",
                             ", '22030000', '0302100', 0, 9, 2, '', NULL");
  const std::string sid = std::to_string(id);
  struct Case {
    json payload;
    int64_t produto_id;
    bool configured;
  };
  // An id is a positive integer or its text, with blanks allowed, and may also come bare. A
  // fractional type is refused even for a whole value. A bad produtoId ends the search: the valid
  // id beside it is not tried. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; it has
  // to give 0. An unknown id is echoed back with the defaults.
  const Case cases[] = {
      {{{"produtoId", " " + sid + " "}}, id, true},
      {{{"produtoId", static_cast<double>(id)}}, 0, false},
      {{{"produtoId", "abc"}, {"id", id}}, 0, false},
      {{{"id", sid}}, id, true},
      {json(id), id, true},
      {json(sid), id, true},
      {{{"produtoId", 0}}, 0, false},
      {{{"produtoId", -4}}, 0, false},
      {{{"produtoId", 4294967297LL}}, 0, false},
      {{{"produtoId", id + 1000}}, id + 1000, false},
      {json::object(), 0, false},
  };
  for (const auto& c : cases) {
    const json r = ok("fiscal-get-product", c.payload);
    EXPECT_EQ(r["produtoId"], c.produto_id) << c.payload.dump();
    EXPECT_EQ(r["configured"], c.configured) << c.payload.dump();
    EXPECT_EQ(r.size(), 53u);  // the 45 fields, the id, "configured" and the six ICMS rates
  }
  const json r = ok("fiscal-get-product", {{"produtoId", id}});
  EXPECT_EQ(r["ncm"], "22030000");
  // The stored 0 is no usable quantity and is read as 1. In the same way origin 9 is brought down
  // to 8, a TEM_IS of 2 is not true, the empty CSOSN becomes 102 and the NULL rate 0.9.
  EXPECT_EQ(r["qtdTributavel"], 1.0);
  EXPECT_EQ(r["origemMercadoria"], 8);
  EXPECT_EQ(r["temIs"], false);
  EXPECT_EQ(r["csosn"], "102");
  EXPECT_EQ(r["aliquotaCbs"], 0.9);

  struct Stored {
    std::string columns, values;
    json expected;
  };
  // Values below the range go to 0 for the origin and to 1 for the quantity. A CSOSN of blanks is
  // not empty and stays as it is. A product counts as configured with a service code, but not with
  // a CEST alone.
  const Stored stored[] = {
      {", ORIGEM_MERCADORIA, QTD_TRIBUTAVEL, CSOSN", ", -1, -2, '   '",
       {{"origemMercadoria", 0}, {"qtdTributavel", 1.0}, {"csosn", "   "}, {"configured", false}}},
      {", SERVICO_CTRIB_NAC, SERVICO_ISS_RETIDO, TEM_IS", ", '010101', 1, 1",
       {{"configured", true}, {"servicoIssRetido", true}, {"temIs", true}}},
      {", CEST", ", '0302100'", {{"configured", false}, {"cest", "0302100"}}},
  };
  for (const auto& s : stored) {
    const int64_t p = product("Item " + s.values, s.columns, s.values);
    const json got = ok("fiscal-get-product", {{"produtoId", p}});
    for (auto it = s.expected.begin(); it != s.expected.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << s.values;
  }
  // Every fiscal column NULL: the defaults, not configured.
  std::string nulls;
  // Listed by name and set to NULL by an update, because an insert that leaves columns out takes
  // whatever defaults the table declares.
  for (auto col : {"NCM", "CEST", "GTIN_EAN", "UNIDADE_TRIBUTAVEL", "CFOP_INTERNO", "CFOP_EXTERNO", "ORIGEM_MERCADORIA",
                   "CSOSN", "CST_ICMS", "ALIQUOTA_ICMS", "CST_PIS", "ALIQUOTA_PIS", "CST_COFINS", "ALIQUOTA_COFINS",
                   "CST_IPI", "ALIQUOTA_IPI", "CST_IBS_CBS", "CCLASS_TRIB", "ALIQUOTA_CBS", "ALIQUOTA_IBS_UF",
                   "ALIQUOTA_IBS_MUN", "REDUCAO_ALIQUOTA", "CREDITO_PRESUMIDO_RTC", "TEM_IS", "CST_IS", "CCLASS_TRIB_IS",
                   "ALIQUOTA_IS", "SERVICO_CTRIB_NAC", "SERVICO_NBS", "SERVICO_CINDOP", "SERVICO_ALIQUOTA_ISS",
                   "SERVICO_ISS_RETIDO", "SERVICO_LOCAL_INCIDENCIA", "TIPO_ITEM_SPED", "CBENEF", "IND_ESCALA",
                   "CNPJ_FABRICANTE", "COD_FCI", "COD_ANP", "ALIQUOTA_FCP", "ENQ_IPI", "QTD_TRIBUTAVEL", "ANVISA_CODIGO",
                   "ANVISA_MOTIVO_ISENCAO", "ANVISA_PMC"})
    nulls += std::string(nulls.empty() ? "" : ", ") + col + " = NULL";
  const int64_t bare = product("Sem dados fiscais");
  exec("UPDATE ESTOQUE SET " + nulls + " WHERE ID = ?", {bare});
  json bare_form = product_fiscal_json(default_product_fiscal(), bare, false);
  // The ICMS rates are not part of the product's own fiscal fields and are added by a separate
  // function; an empty set gives the members a product without rates is answered with.
  put_product_icms_rates({}, bare_form);
  EXPECT_EQ(ok("fiscal-get-product", {{"produtoId", bare}}), bare_form);
}

TEST_F(FiscalOps, ProductFiscalSave) {
  // The barcode is there to be found unchanged after all the saves below.
  const int64_t id = product("Refrigerante", ", CODIGO_BARRAS", ", '7890001'");
  struct Case {
    json fields;
    const char* column;
    json expected;
  };
  // NCM, CFOP and CNPJ lose their punctuation. Emptied, they differ: the NCM stays empty, the
  // internal CFOP returns to 5102 and the maker's CNPJ becomes NULL. Origin 12 is cut to 8, "3" is
  // accepted and 2.5 gives 0. With temIs false the code and rate of that tax are cleared even when
  // sent. The ANVISA price is an amount, not a rate: 250000 passes and 1e20 stops at
  // 99999999999.99.
  const Case cases[] = {
      {{{"ncm", "2203.00.00"}}, "NCM", "22030000"},
      {{{"ncm", ""}}, "NCM", ""},
      {{{"cfopInterno", "5.405"}}, "CFOP_INTERNO", "5405"},
      {{{"cfopInterno", ""}}, "CFOP_INTERNO", "5102"},
      {{{"origemMercadoria", 12}}, "ORIGEM_MERCADORIA", 8},
      {{{"origemMercadoria", 2.5}}, "ORIGEM_MERCADORIA", 0},
      {{{"origemMercadoria", "3"}}, "ORIGEM_MERCADORIA", 3},
      {{{"indEscala", "sim"}}, "IND_ESCALA", "S"},
      {{{"indEscala", "não"}}, "IND_ESCALA", "N"},
      {{{"indEscala", "x"}}, "IND_ESCALA", nullptr},
      {{{"cnpjFabricante", ""}}, "CNPJ_FABRICANTE", nullptr},
      {{{"cnpjFabricante", "12.345.678/0001-95"}}, "CNPJ_FABRICANTE", "12345678000195"},
      {{{"cbenef", " sp123 "}}, "CBENEF", "SP123"},
      {{{"temIs", false}, {"cstIs", "000"}, {"aliquotaIs", 5}}, "CST_IS", ""},
      {{{"temIs", false}, {"aliquotaIs", 5}}, "ALIQUOTA_IS", 0.0},
      {{{"temIs", true}, {"aliquotaIs", "2,5"}}, "ALIQUOTA_IS", 2.5},
      {{{"aliquotaIcms", "18,5"}}, "ALIQUOTA_ICMS", 18.5},
      {{{"aliquotaIcms", "nan"}}, "ALIQUOTA_ICMS", 0.0},
      {{{"qtdTributavel", "0,5"}}, "QTD_TRIBUTAVEL", 0.5},
      {{{"anvisaPmc", 250000}}, "ANVISA_PMC", 250000.0},
      {{{"anvisaPmc", 1e20}}, "ANVISA_PMC", 99999999999.99},
      {{{"unidadeTributavel", " kg "}}, "UNIDADE_TRIBUTAVEL", "KG"},
  };
  for (const auto& c : cases) {
    json payload = c.fields;
    payload["produtoId"] = id;
    const json reply = ok("fiscal-save-product", payload);
    // Configured after each of these saves, including the one with an empty NCM.
    EXPECT_EQ(reply["configured"], true) << payload.dump();
    EXPECT_EQ(reply["produtoId"], id);
    EXPECT_EQ(row(std::string("SELECT ") + c.column + " FROM ESTOQUE WHERE ID = ?", {id})[c.column], c.expected)
        << payload.dump();
  }
  // The product's own columns are not touched.
  EXPECT_EQ(row("SELECT DESCRICAO, CODIGO_BARRAS FROM ESTOQUE WHERE ID = ?", {id}),
            json({{"DESCRICAO", "Refrigerante"}, {"CODIGO_BARRAS", "7890001"}}));
  // The id as text under "id"; the reply is the record saved.
  const json by_text = ok("fiscal-save-product", {{"id", " " + std::to_string(id) + " "}, {"ncm", "22021000"}});
  EXPECT_EQ(by_text["ncm"], "22021000");
  EXPECT_EQ(by_text, ok("fiscal-get-product", {{"produtoId", id}}));

  // Saving is stricter than reading: a bare id is enough for the read but is refused here. An
  // unusable id is an error and not an answer with defaults, since there would be no product to
  // write to.
  for (const json& bad : {json{{"produtoId", 0}}, json(id), json{{"produtoId", static_cast<double>(id)}},
                          json{{"produtoId", "abc"}, {"id", id}}, json{{"ncm", "22021000"}},
                          json{{"produtoId", 4294967297LL}}, json{{"id", -1}}})
    EXPECT_EQ(fails("fiscal-save-product", bad), "Identificador do produto/serviço inválido para salvar dados fiscais.")
        << bad.dump();
  EXPECT_EQ(row("SELECT NCM FROM ESTOQUE WHERE ID = ?", {id})["NCM"], "22021000");
}

TEST_F(FiscalOps, CalculatorProductList) {
  EXPECT_EQ(ok("fiscal-calc-list-products"), json::array());
  // 450 active products, named P000 to P449, are more than the list returns. The padding to three
  // digits makes the order of the names the order of the numbers.
  exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 450) DO BEGIN "
       "INSERT INTO ESTOQUE (DESCRICAO, ATIVO) VALUES ('P' || LPAD(:i, 3, '0'), 1); i = i + 1; END END");
  // Older tables let ATIVO be NULL; such a product counts as active.
  exec("ALTER TABLE ESTOQUE ALTER ATIVO DROP NOT NULL");
  // The names starting with A sort before all the P rows, so this one would be first in the list
  // if inactive products were not left out.
  const int64_t inactive = product("A0 inativo", ", ATIVO", ", 0");
  const int64_t unknown = product("A1 sem flag", ", ATIVO, TIPO, UNIDADE_SAIDA", ", NULL, 'Serviço', NULL");
  // Empty, NULL and out-of-range columns, to show that the calculator's list applies the same
  // defaults as the product form: "000", 0.9, 0.05, 2.0 and false.
  product("A2 servico", ", TIPO, CST_IBS_CBS, ALIQUOTA_CBS, ALIQUOTA_IBS_UF, SERVICO_ALIQUOTA_ISS, TEM_IS",
          ", 'SERVICO', '', NULL, NULL, NULL, 2");
  product("A3 produto", ", TIPO, UNIDADE_SAIDA, PRECO_VENDA, NCM", ", 'Produto', '', 12.5, '22021000'");
  product("A4 acento maiusculo", ", TIPO", ", 'SERVIÇO'");
  const json list = ok("fiscal-calc-list-products");
  // Stops the test here if the size is wrong, because the checks below index up to 299.
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["id"], unknown);
  for (const auto& item : list) EXPECT_NE(item["id"], inactive);
  // Strictly increasing descriptions prove the order and also that no product appears twice.
  for (size_t i = 1; i < list.size(); ++i)
    EXPECT_LT(list[i - 1]["descricao"].get<std::string>(), list[i]["descricao"].get<std::string>());
  // Four active A products take places 0 to 3, so 296 P rows are left for the other places: P000
  // to P295. The limit is therefore applied after the sorting and after the inactive products are
  // removed.
  EXPECT_EQ(list[299]["descricao"], "P295");
  EXPECT_EQ(list[0]["natureza"], "servico");
  EXPECT_EQ(list[0]["unidade"], "UN");
  EXPECT_EQ(list[1]["natureza"], "servico");
  EXPECT_EQ(list[1]["cst"], "000");
  EXPECT_EQ(list[1]["aliquotaCbs"], 0.9);
  EXPECT_EQ(list[1]["aliquotaIbsUf"], 0.05);
  EXPECT_EQ(list[1]["servicoAliquotaIss"], 2.0);
  EXPECT_EQ(list[1]["temIs"], false);
  EXPECT_EQ(list[2]["natureza"], "bem");
  EXPECT_EQ(list[2]["unidade"], "UN");
  EXPECT_EQ(list[2]["precoVenda"], 12.5);
  EXPECT_EQ(list[2]["ncm"], "22021000");
  EXPECT_EQ(list[3]["natureza"], "bem");  // the capital "Ç" is not the lower-case letter
  EXPECT_EQ(list[4].size(), 19u);
  // The rows go first: one of them has a NULL in ATIVO, which would conflict with the constraint
  // being restored for the other tests.
  exec("DELETE FROM ESTOQUE");
  exec("ALTER TABLE ESTOQUE ALTER ATIVO SET NOT NULL");
}

TEST_F(FiscalOps, ServerOutOfReach) {
  // The pool reaches the server through this relay, so the network can be cut for it alone while
  // the admin connection and the other tests keep the real server.
  test::TcpRelay relay(test::server().host, test::server().port);
  ASSERT_TRUE(relay.ok());
  auto cfg = kEnv->tdb->config(1);
  cfg.host = "127.0.0.1";
  cfg.port = relay.port();
  // Once the relay is cut no new connection can be made, so the calls below have to give up by
  // themselves; a short limit keeps the test quick.
  cfg.checkout_timeout = std::chrono::milliseconds(1500);
  auto small = db::build_pool(cfg);
  ASSERT_TRUE(small) << db::db_error_message(small.error());
  // Created while everything is reachable, so the product channels get an id that exists and can
  // fail only because of the database.
  const int64_t id = product("Fora do ar");
  relay.cut();
  // The pool's idle connection meets the cut first and is discarded (the
  // company record, read in a transaction of its own, would take a new one).
  const auto first = app::dispatch_channel(*small, "fiscal-calc-list-products",
                                           app::attach_session_user(json::object(), "fiscal-calc-list-products", kAdmin));
  ASSERT_TRUE(first.is_error());
  // Said in words, never with the engine's text.
  EXPECT_FALSE(first.error.empty());
  EXPECT_EQ(first.error.find("erro Firebird"), std::string::npos) << first.error;
  // With the pool now unable to connect, each channel must answer with an error. For the company
  // read this matters most: its defaults for a missing row must not stand in for a database that
  // cannot be reached.
  for (const auto& [channel, payload] : std::vector<std::pair<std::string, json>>{
           {"fiscal-get-company", json::object()},
           {"fiscal-save-company", json::object()},
           {"fiscal-get-product", json{{"produtoId", id}}},
           {"fiscal-save-product", json{{"produtoId", id}}},
           {"fiscal-calc-list-products", json::object()}}) {
    auto o = app::dispatch_channel(*small, channel, app::attach_session_user(payload, channel, kAdmin));
    ASSERT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
    EXPECT_FALSE(o.error.empty()) << channel;
    EXPECT_EQ(o.error.find("erro Firebird"), std::string::npos) << channel << ": " << o.error;
  }
}

TEST_F(FiscalOps, AKilledAttachmentIsDiscarded) {
  auto small = db::build_pool(kEnv->tdb->config(1));
  ASSERT_TRUE(small);
  // The count before the kill, so that the last check can tell exactly how many connections were
  // opened because of it.
  const auto opened = small->stats().opened;
  int64_t attachment = 0;
  {
    auto c = db::get_connection(*small);
    ASSERT_TRUE(c);
    // The number is read inside the inner scope so that the connection is back in the pool before
    // the server drops it. The next request then picks up the dead connection from the pool, which
    // is the situation being tested.
    attachment = *c->conn().attachment_id();
  }
  kEnv->tdb->kill_attachment(attachment);
  auto o = app::dispatch_channel(*small, "fiscal-calc-list-products",
                                 app::attach_session_user(json::object(), "fiscal-calc-list-products", kAdmin));
  // The request that meets the dead connection fails; it is not repeated behind the caller's back.
  ASSERT_TRUE(o.is_error()) << o.value.dump();
  EXPECT_FALSE(o.error.empty());
  EXPECT_EQ(o.error.find("erro Firebird"), std::string::npos) << o.error;
  // The second request has to work without any help, which is possible only if the dead connection
  // was not put back into the pool.
  auto again = app::dispatch_channel(*small, "fiscal-get-company", app::attach_session_user(json::object(), "fiscal-get-company", kAdmin));
  EXPECT_TRUE(again.is_value()) << again.error;
  // Exactly one new connection: the dead one was replaced once, and the healthy one was not thrown
  // away after use.
  EXPECT_EQ(small->stats().opened, opened + 1);
}

}  // namespace
}  // namespace qv::fiscal

namespace qv::fiscal {
namespace {

// The emission completes its items from the products' fiscal data as the
// fiscal screen saved it.
TEST_F(FiscalOps, ItemsAreCompletedFromTheProductsFiscalData) {
  // The fiscal data goes in through the save channel and not by SQL, so the items below receive
  // the codes as normalised: "2202.10.00" becomes 22021000 and "lt" becomes LT.
  const int64_t id = product("Refrigerante 2L");
  ok("fiscal-save-product", {{"produtoId", id},
                             {"ncm", "2202.10.00"},
                             {"cest", "03.002.00"},
                             {"gtinEan", "7891000315507"},
                             {"unidadeTributavel", "lt"},
                             {"cfopInterno", "5405"},
                             {"cfopExterno", "6404"},
                             {"csosn", "500"},
                             {"cstIcms", "60"},
                             {"origemMercadoria", 2},
                             {"aliquotaIcms", 18},
                             {"aliquotaPis", 1.65},
                             {"aliquotaCofins", 7.6}});
  // The whole item is compared, so an unwanted extra member fails too. What counts as already
  // given depends on the type: the origin as the text "0" stays, but the CSOSN as the number 102
  // is replaced by the product's "500". An id that is zero, of the wrong type or of no known
  // product leaves the item exactly as it came.
  struct Case {
    json item;
    json expected;
  } cases[] = {
      // A blank NCM and a missing unit are filled; a rate of 0 the item carries is kept.
      {{{"produtoId", id}, {"ncm", "   "}, {"aliquotaIcms", 0}, {"quantidade", 2}},
       {{"produtoId", id},
        {"ncm", "22021000"},
        {"cest", "0300200"},
        {"gtinEan", "7891000315507"},
        {"unidadeTributavel", "LT"},
        {"unidade", "LT"},
        {"cfopInterno", "5405"},
        {"cfopExterno", "6404"},
        {"csosn", "500"},
        {"cstIcms", "60"},
        {"origem", 2},
        {"aliquotaIcms", 0},
        {"aliquotaPis", 1.65},
        {"aliquotaCofins", 7.6},
        {"quantidade", 2}}},
      // What the item already says stays; the product id under `id` (the sale's form) counts.
      {{{"id", id}, {"ncm", "11111111"}, {"unidade", "CX"}, {"origem", "0"}, {"csosn", 102}},
       {{"id", id},
        {"ncm", "11111111"},
        {"cest", "0300200"},
        {"gtinEan", "7891000315507"},
        {"unidadeTributavel", "LT"},
        {"unidade", "CX"},
        {"cfopInterno", "5405"},
        {"cfopExterno", "6404"},
        {"csosn", "500"},
        {"cstIcms", "60"},
        {"origem", "0"},
        {"aliquotaIcms", 18.0},
        {"aliquotaPis", 1.65},
        {"aliquotaCofins", 7.6}}},
      // A string produtoId changes nothing, even with an integer id beside it.
      {{{"produtoId", std::to_string(id)}, {"id", id}}, {{"produtoId", std::to_string(id)}, {"id", id}}},
      {{{"produtoId", 0}}, {{"produtoId", 0}}},
      {{{"produtoId", id + 1000}}, {{"produtoId", id + 1000}}},
  };
  for (const auto& c : cases) {
    // The function completes the item in place, so it works on a copy and the case stays intact
    // for the message.
    json item = c.item;
    fill_item_fiscal_from_product(pool(), item);
    EXPECT_EQ(item, c.expected) << c.item.dump();
  }

  // The completed item written: ST CSOSN 500 and its CFOP from the product.
  json item = {{"produtoId", id}, {"descricao", "Refrigerante 2L"}, {"valorUnitario", 9.5}};
  // This item brings only a description and a price, so the codes and the unit checked in the
  // document can come from nowhere but the product.
  fill_item_fiscal_from_product(pool(), item);
  const json company = {{"cnpj", "12345678000195"}, {"uf", "SP"}, {"ambiente", "PRODUCAO"}, {"logradouro", "Rua das Flores"}, {"numero", "100"}, {"bairro", "Centro"}, {"codMunicipioIbge", "3550308"}, {"cep", "01001000"}};
  auto doc = build_nfe_xml(company, {{"itens", {item}}}, "65", 1, 1, {}, false);
  // The document is used right below, so the test must stop here if it could not be built.
  ASSERT_TRUE(doc) << doc.error();
  // The first text spans four neighbouring elements and thereby fixes their order as well as their
  // values. Under CSOSN 500 the group holds only the origin and the code, and the rate 1.65 is
  // written with four decimals.
  for (const char* s : {"<NCM>22021000</NCM><CEST>0300200</CEST><CFOP>5405</CFOP><uCom>LT</uCom>",
                        "<ICMSSN500><orig>2</orig><CSOSN>500</CSOSN></ICMSSN500>", "<pPIS>1.6500</pPIS>"})
    EXPECT_NE(doc->xml.find(s), std::string::npos) << s << "\n" << doc->xml;
}

}  // namespace
}  // namespace qv::fiscal
