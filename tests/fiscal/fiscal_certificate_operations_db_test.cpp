// The certificate panel and the documents list through the screens' channels
// on a real database: A1 files made by openssl, A3 cards on SoftHSM2, the
// test signature checked by openssl and the SEFAZ status asked of a loopback
// mutual-TLS fake.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "common/base64.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/certificates/fiscal_certificate_operations.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/nfe/fiscal_documents.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/tls_test_server.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Drives the certificate and document channels in process, with this administrator attached to the
// payload, and compares replies with the rows left in the database. One database and its pool are
// shared by the fixture's tests, and the fixture resets the role, the company row, the documents
// and the PIN before each of them. The tests upload or select a certificate first, because signing
// and the SEFAZ query read it back from the company row. SEFAZ traffic is redirected to a local
// TLS server through environment variables. Those and the settings table outlast a test, so tests
// that change them prepare or restore them themselves.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// Holds what is costly to build and is shared by the tests below: the migrated database, its pool
// and the card store.
class SharedDatabase : public test_db::FiscalDatabase {
 public:
  SharedDatabase() : FiscalDatabase(3) {}
  fs::path config_file;

 protected:
  // Points the process at its test resources before the tests run. The install file is only named
  // here, and set_role writes its contents, so a role must be set before a channel depends on it.
  // The path lies under the fixture's temporary directories, which have to exist by then.
  void migrated() override {
    setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
    (void)test::a3_cards();
    // The proxy a selection starts listens on a port of its own here.
    setenv("QUINTAVELOR_FISCAL_PROXY_PORT", "38452", 1);
    config_file = dirs->root() / "install-config.json";
    setenv("QUINTAVELOR_INSTALL_CONFIG_FILE", config_file.c_str(), 1);
  }
};

// Registered during static initialisation, so it is in place before the tests start. GoogleTest
// owns the object and deletes it after the run, so nothing here may delete it. The call returns
// the pointer it was given, which makes the cast back valid.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// Replaces the whole install file. The temporary stream closes at the end of the statement, so the
// contents are on disk before the next channel call reads them. A test can therefore change role
// midway.
void set_role(const std::string& role, const std::string& host = "127.0.0.1") {
  std::ofstream(kEnv->config_file, std::ios::trunc)
      << json{{"installRole", role}, {"serverHost", host}, {"version", 2}}.dump();
}

// Packs the "later" key and certificate into a PKCS#12 file and returns it as Base64 on one line.
// The extra text goes to openssl as options, such as "-legacy" or "-nokeys". Name and password
// stand inside single quotes in a shell command, so neither may contain one. A name used twice
// overwrites its file.
std::string pfx_base64(const std::string& name, const std::string& password, const std::string& extra = "") {
  const auto& cards = test::a3_cards();
  const fs::path out = cards.dir / (name + ".p12");
  auto made = test::sh("openssl pkcs12 -export " + extra + " -inkey '" + (cards.dir / "later.key").string() +
                       "' -in '" + (cards.dir / "later.pem").string() + "' -passout 'pass:" + password + "' -out '" +
                       out.string() + "' 2>&1");
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns one.
  EXPECT_EQ(made.code, 0) << made.out;
  return common::base64_encode(test::read_file(out));
}

// Gives the tests short ways to call a channel and to look at the database behind it.
class CertificateOps : public ::testing::Test {
 protected:
  // Puts back the server role, an empty documents table, the seeded company row and no held PIN.
  // CONFIGURACOES is left alone, so a proxy token written by one test is still there for the next
  // unless that test deletes it.
  void SetUp() override {
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    set_role("server");
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    exec("DELETE FROM EMPRESA_FISCAL");
    exec(std::string(kSeedEmpresaFiscal));
    clear_a3_pin();
  }
  const db::DbPool& pool() { return *kEnv->pool; }
  // Goes through the same dispatcher as the screens, with the session user added to the payload
  // first. A payload that is no object is passed along too, which some tests rely on.
  DispatchOutcome call(std::string_view channel, const json& payload) {
    return app::dispatch_channel(pool(), channel, app::attach_session_user(payload, channel, kAdmin));
  }
  // Records a failure if the channel refused, yet still returns the value, so the checks that
  // follow in the test also run.
  json ok(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  // The counterpart of ok: it expects a refusal and returns its text. An unexpected success is
  // printed cut to 300 characters.
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump().substr(0, 300);
    return o.error;
  }
  // The assertion leaves this helper alone. A failed statement marks the test as failed, but the
  // test goes on to its next line.
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Returns the first row keyed by column name, or JSON null when the query fails or finds
  // nothing. Callers use that null to tell an absent row from a row with null columns.
  json row(const std::string& sql) {
    auto r = kEnv->tdb->admin().query(sql);
    EXPECT_TRUE(r) << sql;
    if (!r || r->empty()) return nullptr;
    json o = json::object();
    for (const auto& c : r->front()) o[c.name] = db_value_to_json(c.value);
    return o;
  }
};

// Uploads two good files, then a series of bad ones, and checks at the end that the row still
// holds the last good upload.
TEST_F(CertificateOps, A1UploadStoresTheFileAndRefusesBadInput) {
  const std::string modern = pfx_base64("modern", "senha");
  const std::string legacy = pfx_base64("legacy", "senha", "-legacy");

  // The same key pair is packed with openssl's present defaults and with its legacy algorithms,
  // and both must open. The second name also has outer blanks and a capital extension.
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"x.pfx", modern}, {" EMPRESA.PFX ", legacy}}) {
    // A PIN held before the upload goes: the company no longer signs with a card.
    ASSERT_TRUE(set_a3_pin("1234", false));
    // Imitates a browser's data URL and adds a line break after every 64 characters. Both must be
    // stripped before the text is decoded or stored.
    std::string wrapped = "data:application/x-pkcs12;base64,";
    for (std::size_t i = 0; i < data.size(); i += 64) wrapped += data.substr(i, 64) + "\r\n";
    json r = ok("fiscal-upload-certificate", {{"fileName", name}, {"base64Data", wrapped}, {"password", "senha"}});
    const std::string trimmed = name == "x.pfx" ? "x.pfx" : "EMPRESA.PFX";
    // The message counts the bytes of the decoded file, not the characters of its Base64 text.
    const std::string bytes = std::to_string(decode_base64_strict(data).value().size());
    const std::string valid_to = r["certificate"]["validTo"].get<std::string>();
    EXPECT_EQ(r["message"], "Certificado Digital A1 \"" + trimmed + "\" validado e instalado com sucesso (" + bytes +
                                " bytes). Validade: " + valid_to + ".");
    EXPECT_EQ(r["certificate"]["tipo"], "A1");
    EXPECT_EQ(r["company"]["certificadoTipo"], "A1");
    EXPECT_EQ(r.dump().find("senha"), std::string::npos) << "a reply carries no password";
    // The PIN was set a few lines above for the session, so this shows that the upload itself
    // dropped it.
    EXPECT_FALSE(a3_pin_status().session);
    json stored = row("SELECT CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT, CERTIFICADO_SERIAL, CERTIFICADO_BASE64, "
                      "CERTIFICADO_SENHA, CERTIFICADO_NOME, CERTIFICADO_VALIDADE FROM EMPRESA_FISCAL WHERE ID = 1");
    EXPECT_EQ(stored["CERTIFICADO_TIPO"], "A1");
    // No thumbprint may stay beside the file, since the loader takes a stored thumbprint as
    // pointing to a card when there is no file.
    EXPECT_TRUE(stored["CERTIFICADO_THUMBPRINT"].is_null());
    EXPECT_EQ(stored["CERTIFICADO_BASE64"], data) << "the data URL and the line breaks are not stored";
    EXPECT_EQ(stored["CERTIFICADO_SENHA"], "senha");
    EXPECT_EQ(stored["CERTIFICADO_NOME"], trimmed);
    EXPECT_EQ(stored["CERTIFICADO_SERIAL"], r["certificate"]["serialHex"]);
    // Position 10 separates the date from the time. Ten characters of date, the separator and
    // eight of time make 19, so anything after the seconds is cut before comparing.
    std::string when = valid_to;
    when[10] = 'T';
    EXPECT_EQ(stored["CERTIFICADO_VALIDADE"], when.substr(0, 19));
  }

  // This decodes without error but starts with the letter "e". A PKCS#12 file is DER and starts
  // with 0x30.
  const std::string text64 = common::base64_encode("este arquivo é um texto e não um PKCS#12");
  // The cases cover name, extension, password, emptiness, size, Base64 and structure. "p12"
  // without a dot is no extension, and a numeric password counts as none. The limit is on the
  // characters sent: 7340032 pass it and decode to 5505024 zero bytes, which then fail the
  // structure check. One character more gets the size message although 7340033 is no multiple of
  // 4, so size is checked before decoding.
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {{{"fileName", "  "}, {"base64Data", modern}, {"password", "senha"}},
       "Selecione um arquivo de certificado digital (.pfx ou .p12)."},
      {{{"fileName", "x.pfx.txt"}, {"base64Data", modern}, {"password", "senha"}},
       "Formato inválido. O certificado digital A1 deve ser um arquivo .pfx ou .p12."},
      {{{"fileName", "p12"}, {"base64Data", modern}, {"password", "senha"}},
       "Formato inválido. O certificado digital A1 deve ser um arquivo .pfx ou .p12."},
      {{{"fileName", "x.pfx"}, {"base64Data", modern}, {"password", ""}}, "Informe a senha do certificado digital A1."},
      {{{"fileName", "x.pfx"}, {"base64Data", modern}, {"password", 12}}, "Informe a senha do certificado digital A1."},
      {{{"fileName", "x.pfx"}, {"base64Data", "data:x;base64, \n"}, {"password", "senha"}},
       "O arquivo do certificado está vazio."},
      {{{"fileName", "x.pfx"}, {"base64Data", std::string(7340033, 'A')}, {"password", "senha"}},
       "O arquivo do certificado excede o tamanho máximo permitido (5 MB)."},
      {{{"fileName", "x.pfx"}, {"base64Data", std::string(7340032, 'A')}, {"password", "senha"}},
       "O arquivo selecionado não possui assinatura estrutural PKCS#12 (.pfx/.p12) válida."},
      {{{"fileName", "x.pfx"}, {"base64Data", modern.substr(1)}, {"password", "senha"}},
       "Conteúdo Base64 do certificado inválido ou corrompido."},
      // Refused by its first byte, before any password is tried.
      {{{"fileName", "x.p12"}, {"base64Data", text64}, {"password", "qualquer"}},
       "O arquivo selecionado não possui assinatura estrutural PKCS#12 (.pfx/.p12) válida."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("fiscal-upload-certificate", c.payload), c.error) << c.payload.dump().substr(0, 120);
  // A blank is a password: the reader is asked, and refuses it.
  const std::string wrong = fails("fiscal-upload-certificate", {{"fileName", "x.pfx"}, {"base64Data", modern}, {"password", " "}});
  EXPECT_EQ(wrong, "Senha do certificado A1 incorreta. Informe a senha entregue com o arquivo .pfx e tente novamente.");
  // The password is right here, but the file has no private key and could not sign. The wording is
  // left open and just has to be non-empty.
  const std::string nokey = pfx_base64("nokey", "senha", "-nokeys");
  EXPECT_FALSE(fails("fiscal-upload-certificate", {{"fileName", "x.pfx"}, {"base64Data", nokey}, {"password", "senha"}}).empty());
  // Nothing of the refusals reached the row.
  EXPECT_EQ(row("SELECT CERTIFICADO_NOME FROM EMPRESA_FISCAL")["CERTIFICADO_NOME"], "EMPRESA.PFX");
}

// Removal must work twice over: with a stored certificate, and when the company row itself is
// gone.
TEST_F(CertificateOps, RemovalClearsEveryColumnEvenWithoutTheRow) {
  ok("fiscal-upload-certificate", {{"fileName", "x.pfx"}, {"base64Data", pfx_base64("rm", "s")}, {"password", "s"}});
  json r = ok("fiscal-remove-certificate");
  EXPECT_EQ(r["message"], "Certificado Digital removido das configurações fiscais.");
  json stored = row("SELECT CERTIFICADO_TIPO, CERTIFICADO_BASE64, CERTIFICADO_SENHA, CERTIFICADO_NOME, "
                    "CERTIFICADO_VALIDADE, CERTIFICADO_SERIAL, CERTIFICADO_PUB_BASE64 FROM EMPRESA_FISCAL");
  // The type returns to "A1" instead of null, so an empty configuration reads as an A1 company
  // with no file.
  EXPECT_EQ(stored["CERTIFICADO_TIPO"], "A1");
  for (auto k : {"CERTIFICADO_BASE64", "CERTIFICADO_SENHA", "CERTIFICADO_NOME", "CERTIFICADO_VALIDADE",
                 "CERTIFICADO_SERIAL", "CERTIFICADO_PUB_BASE64"})
    EXPECT_TRUE(stored[k].is_null()) << k;
  // With no row there is nothing to clear, and removal still succeeds. The test channel then
  // reports that no certificate is configured, the same answer the loader gives for empty columns.
  exec("DELETE FROM EMPRESA_FISCAL");
  EXPECT_EQ(ok("fiscal-remove-certificate")["success"], true);
  EXPECT_EQ(fails("fiscal-test-certificate", {{"testSefaz", false}}),
            "Nenhum Certificado Digital (A1 ou A3) está configurado nas Configurações Fiscais.");
}

// The name is the CN value up to the next comma, trimmed. "CN=" and "cn=" are recognised and "Cn="
// is not, in which case the whole subject is shown. A blank CN falls back to the whole subject as
// well.
TEST(A3DisplayName, FollowsTheCnRules) {
  EXPECT_EQ(a3_display_name("CN=EMPRESA X LTDA, OU=Setor, O=Grupo", "AB"), "A3 - EMPRESA X LTDA");
  EXPECT_EQ(a3_display_name("O=Grupo, cn=  loja  ", "AB"), "A3 - loja");
  EXPECT_EQ(a3_display_name("O=Grupo,Cn=Nome", "AB"), "A3 - O=Grupo,Cn=Nome");
  EXPECT_EQ(a3_display_name("CN= ,O=Grupo", "AB"), "A3 - CN= ,O=Grupo");
  // With no subject the first 12 characters of the thumbprint identify the card.
  EXPECT_EQ(a3_display_name("", "0123456789ABCDEF"), "Certificado A3 (0123456789AB)");
  // The limit covers the prefix too: "A3 - " takes 5 characters, leaving 195 of the 300.
  EXPECT_EQ(a3_display_name("CN=" + std::string(300, 'x'), "AB").size(), 200u);
  // The "T" becomes a blank and the "Z" is dropped, with no shift of the hour.
  EXPECT_EQ(validity_text_for_db("2027-01-31T23:59:59Z"), "2027-01-31 23:59:59");
}

// Selects a card on the server and follows what that changes: the company row, the held PIN, the
// proxy token and the list of certificates.
TEST_F(CertificateOps, A3SelectionPinAndStoreList) {
  const std::string tp = test::a3_cards().thumbprint.at("later");
  // Writes the thumbprint in lower case with a colon between pairs, so "AB12" becomes "ab:12". The
  // selection has to accept this form and store the plain one.
  std::string colons;
  for (std::size_t i = 0; i < tp.size(); i += 2)
    colons += (i ? ":" : "") + std::string{static_cast<char>(std::tolower(tp[i])), static_cast<char>(std::tolower(tp[i + 1]))};
  json r = ok("fiscal-select-certificate-a3", {{"thumbprint", colons}, {"pin", "1234"}, {"persistPinDpapi", false}});
  EXPECT_EQ(r["certificate"]["thumbprint"], tp);
  const std::string name = r["company"]["certificadoNome"].get<std::string>();
  EXPECT_TRUE(name.starts_with("A3 - OUTRA ")) << name;
  // The notice names the port the proxy listens on (this run moved it).
  const std::string port = std::to_string(fiscal::lan_proxy_port());
  EXPECT_EQ(r["message"], "Certificado Digital A3 \"" + name +
                              "\" ativado com sucesso! O Proxy Fiscal LAN (porta " + port +
                              ") está pronto para atender os "
                              "Terminais PDV.");
  // The PIN was sent with persistence off, so it is held for the session.
  EXPECT_TRUE(a3_pin_status().session);
  json stored = row("SELECT CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT, CERTIFICADO_BASE64, CERTIFICADO_SENHA FROM "
                    "EMPRESA_FISCAL");
  EXPECT_EQ(stored["CERTIFICADO_TIPO"], "A3");
  EXPECT_EQ(stored["CERTIFICADO_THUMBPRINT"], tp);
  // The file and its password are empty once a card is chosen, so the row describes one
  // certificate at a time.
  EXPECT_TRUE(stored["CERTIFICADO_BASE64"].is_null());
  EXPECT_TRUE(stored["CERTIFICADO_SENHA"].is_null());
  // Terminals authenticate to the proxy with this token, so selecting a card must leave one in the
  // settings. The helper's null would mean that no such row exists.
  auto token = row("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'FISCAL_LAN_PROXY_TOKEN'");
  EXPECT_FALSE(token.is_null()) << "the proxy's token is provisioned";

  // One digit too few and one too many: the length is checked after the separators are removed,
  // and a near match is not accepted.
  for (const std::string& bad : {tp.substr(1), tp + "A"})
    EXPECT_EQ(fails("fiscal-select-certificate-a3", {{"thumbprint", bad}}),
              "Selecione um Certificado Digital A3 válido na lista do Windows.");

  json pin = ok("fiscal-set-a3-pin", {{"pin", "1234"}, {"persistDpapi", true}});
  EXPECT_TRUE(pin["hasDpapiPin"]);
  EXPECT_TRUE(pin["message"].get<std::string>().starts_with("PIN do Certificado A3 salvo cifrado localmente"));
  // An explicit clear wins over a PIN sent with it, and a PIN of blanks means clear. A PIN is set
  // again before each call so that there is something to remove.
  for (const json& clear : {json{{"pin", "1234"}, {"clear", true}}, json{{"pin", "   "}}}) {
    ASSERT_TRUE(set_a3_pin("1234", false));
    json c = ok("fiscal-set-a3-pin", clear);
    EXPECT_FALSE(c["hasSessionPin"]);
    EXPECT_FALSE(c["hasDpapiPin"]);
  }
  json list = ok("fiscal-list-windows-certificates");
  EXPECT_EQ(list["isTerminal"], false);
  EXPECT_EQ(list["proxyPort"], fiscal::lan_proxy_port());
  // The store may list other certificates too, so the test looks for the chosen one without
  // relying on its position or on the count.
  bool found = false;
  for (const auto& c : list["certificates"]) found = found || c["thumbprint"] == tp;
  EXPECT_TRUE(found);
}

// On a terminal the card channels refuse, and the list reports the state of the server's proxy
// instead of local certificates.
TEST_F(CertificateOps, TerminalRefusesTheCardAndReportsTheProxy) {
  set_role("terminal", "127.0.0.1");
  // Refused before the payload is read.
  EXPECT_EQ(fails("fiscal-select-certificate-a3", "não é um objeto"),
            "A seleção e ativação do Certificado A3 deve ser feita no computador Servidor onde o token/cartão está "
            "conectado.");
  EXPECT_EQ(fails("fiscal-set-a3-pin", json::array()),
            "O PIN do Certificado A3 deve ser configurado no computador Servidor onde o token/cartão está conectado.");
  // The token may remain from an earlier test, because SetUp does not clear this table. Without
  // this line the uninitialised case might not be reached.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FISCAL_LAN_PROXY_TOKEN'");
  json none = ok("fiscal-list-windows-certificates");
  EXPECT_EQ(none["isTerminal"], true);
  EXPECT_EQ(none["proxyOnline"], false);
  EXPECT_EQ(none["proxyError"], "O Proxy Fiscal LAN ainda não foi inicializado no Servidor.");
  EXPECT_EQ(none["certificates"], json::array());
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FISCAL_LAN_PROXY_TOKEN', ?) MATCHING (CHAVE)",
       {std::string(64, 'a')});
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", "9", 1);  // nothing listens there
  json down = ok("fiscal-list-windows-certificates");
  // Put back straight after the call, since the environment is shared by the whole process and the
  // other tests expect this port.
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", "38452", 1);
  // An unreachable proxy is not a failure of the channel. The reply succeeds and carries the
  // offline state, a null health and a reason to show.
  EXPECT_EQ(down["proxyOnline"], false);
  EXPECT_TRUE(down["proxyHealth"].is_null());
  EXPECT_FALSE(down["proxyError"].get<std::string>().empty());
  // An A1 file works on every role.
  EXPECT_EQ(ok("fiscal-upload-certificate", {{"fileName", "t.pfx"}, {"base64Data", pfx_base64("t", "s")}, {"password", "s"}})["success"],
            true);
  EXPECT_EQ(ok("fiscal-remove-certificate")["success"], true);
}

// ---------------------------------------------------------------- the test

std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

// Built on first use and shared afterwards, because a static local runs its initialiser once.
const fs::path& fake_dir() {
  static const fs::path dir = [] {
    // The certificate must name the real SEFAZ hosts of models 55 and 65, in the form
    // "DNS:a,DNS:b". The client still connects by those names although the traffic ends at this
    // computer, and a certificate for another host would fail its TLS check.
    std::string san;
    for (auto modelo : {"55", "65"})
      san += (san.empty() ? "DNS:" : ",DNS:") + host_of(sefaz_service_url("SP", modelo, "HOMOLOGACAO").statusServico);
    auto made = test::make_fake_service_dir("fake-sefaz-ops", "sefaz-falsa", san, 78, false);
    EXPECT_EQ(made.made.code, 0) << made.made.out;
    return made.dir;
  }();
  return dir;
}

// Redirects the SEFAZ status hosts to a local server for as long as the object lives. The tests
// give it a scope of its own so that one redirection is gone before the next begins.
struct FakeSefaz {
  std::unique_ptr<test::TlsTestServer> server;
  explicit FakeSefaz(std::vector<test::ScriptedReply> replies, bool listening = true) {
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (fake_dir() / "ca.pem").c_str(), 1);
    // This port stands when no server is started. The redirection still applies, so the query
    // meets a dead local port instead of reaching the real service.
    int port = 9;
    if (listening) {
      // The server must start before the redirection is written, because its port is known only
      // then.
      server = std::make_unique<test::TlsTestServer>(test::TlsTestServer::Options{fake_dir(), {}, true, std::move(replies)});
      port = server->port();
    }
    std::string to;
    for (auto modelo : {"55", "65"})
      to += (to.empty() ? "" : ",") + host_of(sefaz_service_url("SP", modelo, "HOMOLOGACAO").statusServico) +
            ":443:127.0.0.1:" + std::to_string(port);
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", to.c_str(), 1);
  }
  // The server pointer is empty in the case that does not listen, hence the check before stopping
  // it.
  ~FakeSefaz() {
    if (server) server->stop();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
};

// Builds a complete HTTP reply around a status code. The motive is inserted as markup, so a caller
// passes a whole xMotivo element, or nothing to leave the element out. The length is counted in
// bytes from the finished body.
test::ScriptedReply status_reply(const std::string& cstat, const std::string& motive) {
  const std::string body = "<soap:Envelope><soap:Body><retConsStatServ><tpAmb>2</tpAmb><cStat>" + cstat + "</cStat>" +
                           motive + "</retConsStatServ></soap:Body></soap:Envelope>";
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: {}\r\n\r\n{}",
                      body.size(), body)};
}

// Checks the signature first without the network, then the three outcomes of the SEFAZ query: in
// operation, answering with another status, and unreachable.
TEST_F(CertificateOps, TestSignsAndAsksTheSefaz) {
  // Both columns are emptied so that the query has to fall back on its default state and
  // environment.
  exec("UPDATE EMPRESA_FISCAL SET UF = '', AMBIENTE = ''");
  ok("fiscal-upload-certificate", {{"fileName", "x.pfx"}, {"base64Data", pfx_base64("test", "senha")}, {"password", "senha"}});

  json quick = ok("fiscal-test-certificate", {{"testSefaz", false}});
  // An RSA signature is as long as the key's modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(quick["signatureBytes"], 256);
  EXPECT_EQ(quick["message"], "Certificado A1 validado: assinatura criptográfica OK (256 bytes).");
  EXPECT_TRUE(quick["sefaz"].is_null());
  EXPECT_EQ(quick["certificate"]["tipo"], "A1");
  // The signature the test makes is one openssl accepts for the certificate.
  auto loaded = load_fiscal_certificate(pool());
  ASSERT_TRUE(loaded);
  auto sig = certificate_sign(*loaded, SignatureAlgorithm::RsaSha1, "Quintavelor-Cert-HealthCheck-v1");
  ASSERT_TRUE(sig);
  const auto& cards = test::a3_cards();
  // Written in binary so that no byte is altered. The temporary streams close at the end of their
  // statements, before openssl opens the files.
  std::ofstream(cards.dir / "hc.sig", std::ios::binary) << *sig;
  std::ofstream(cards.dir / "hc.txt", std::ios::binary) << "Quintavelor-Cert-HealthCheck-v1";
  // The public key is taken from the certificate and not from the key file, so success also proves
  // that the key and certificate belong together.
  auto verified = test::sh("cd '" + cards.dir.string() + "' && openssl x509 -in later.pem -pubkey -noout > hc.pub && "
                           "openssl dgst -sha1 -verify hc.pub -signature hc.sig hc.txt 2>&1");
  EXPECT_EQ(verified.code, 0) << verified.out;

  {
    FakeSefaz fake({status_reply("107", "")});
    // The text "false" is not the JSON value false, so the SEFAZ is still asked. Likewise the
    // number 65 is not the text "65", and the model falls back to 55.
    json r = ok("fiscal-test-certificate", {{"testSefaz", "false"}, {"modelo", 65}});
    EXPECT_EQ(r["sefazOk"], true);
    // The reply had no motive, so the wording for code 107 is supplied by the program.
    EXPECT_EQ(r["message"], "Certificado A1 validado! Assinatura OK e SEFAZ respondeu: Serviço em Operação.");
    EXPECT_EQ(r["sefaz"]["endpoint"], std::string(sefaz_service_url("SP", "55", "HOMOLOGACAO").statusServico))
        << "an empty UF asks SP, an empty environment homologation, a number 65 the model 55 service";
    const auto seen = fake.server->seen_after(1);
    ASSERT_EQ(seen.size(), 1u);
    // The defaults must reach the request body as well as the address: environment 2 is
    // homologation and state code 35 is São Paulo.
    EXPECT_NE(seen[0].request.find("<tpAmb>2</tpAmb><cUF>35</cUF>"), std::string::npos);
  }
  {
    FakeSefaz fake({status_reply("108", "<xMotivo>Servico Paralisado Momentaneamente</xMotivo>")});
    json r = ok("fiscal-test-certificate", {{"testSefaz", true}, {"modelo", "65"}});
    // The call counts as a success because the signature worked. The SEFAZ state is reported apart
    // from it in sefazOk.
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["sefazOk"], false);
    EXPECT_EQ(r["message"], "Assinatura com certificado A1 OK. SEFAZ retornou [108]: Servico Paralisado Momentaneamente.");
    EXPECT_EQ(r["sefaz"]["endpoint"], std::string(sefaz_service_url("SP", "65", "HOMOLOGACAO").statusServico));
  }
  {
    // No server is started, so the connection fails. The reason has to appear both on its own and
    // inside the message, while the signature result is kept.
    FakeSefaz fake({}, false);
    json r = ok("fiscal-test-certificate", {{"testSefaz", true}});
    EXPECT_EQ(r["sefazOk"], false);
    EXPECT_TRUE(r["sefaz"].is_null());
    const std::string why = r["sefazError"].get<std::string>();
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(r["message"], "Assinatura com certificado A1 OK, mas falha ao consultar SEFAZ: " + why);
  }
}

// ---------------------------------------------------------------- the documents list

TEST_F(CertificateOps, DocumentsListFiltersAndHoldsItsLimit) {
  // Inserts one document, with an empty code or category stored as null. Later inserts come first
  // in the list, so the order of these calls fixes the positions checked below.
  auto doc = [&](const std::string& tipo, const std::string& status, int numero, const std::string& motivo,
                 const std::string& cstat, const std::string& dest = "CLIENTE", const std::string& category = "") {
    exec("INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, "
         "MOTIVO_STATUS, DEST_NOME, VALOR_TOTAL, CSTAT, REJEICAO_CATEGORIA) VALUES (?, '65', 1, ?, CURRENT_TIMESTAMP, ?, "
         "'HOMOLOGACAO', ?, ?, 10.5, ?, ?)",
         {tipo, int64_t{numero}, status, motivo, dest, cstat.empty() ? db::Param{} : db::Param{cstat},
          category.empty() ? db::Param{} : db::Param{category}});
  };
  doc("NFCE", "CONTINGENCIA", 1, "", "");
  doc("NFCE", "AUTORIZADO", 2, "Autorizado o uso da NF-e", "100");
  doc("NFCE", "CONTINGENCIA", 3, "", "");
  doc("NFE", "REJEITADO", 4, "Rejeição: Duplicidade de NF-e", "", "JOÃO");
  // Brings the total to twelve, which is what the unlimited queries below count.
  for (int i = 5; i <= 12; ++i) doc("NFCE", "AUTORIZADO", i, "Autorizado", "100");

  json cont = ok("fiscal-list-documents", {{"status", "CONTINGENCIA"}, {"limit", 100}});
  ASSERT_TRUE(cont.is_array());
  ASSERT_EQ(cont.size(), 2u);
  EXPECT_EQ(cont[0]["numero"], 3);
  EXPECT_EQ(cont[1]["numero"], 1);
  EXPECT_EQ(cont[0]["valorTotal"], 10.5);
  EXPECT_EQ(ok("fiscal-list-documents", {{"tipo", "NFCE' OR '1'='1"}}).size(), 0u) << "a quote is text";
  const json authorised = ok("fiscal-list-documents", {{"status", "AUTORIZADO"}, {"limit", 1}})[0];
  EXPECT_EQ(authorised["cStat"], "100");
  EXPECT_EQ(authorised["rejeicaoCategoria"], "");

  // A limit of 5.5 is no whole number and gives the default of 100, so all twelve come back. A
  // negative limit is raised to 1, and a payload that is no object means no filter at all.
  EXPECT_EQ(ok("fiscal-list-documents", {{"limit", 5}}).size(), 5u);
  EXPECT_EQ(ok("fiscal-list-documents", {{"limit", 5.5}}).size(), 12u);
  EXPECT_EQ(ok("fiscal-list-documents", {{"limit", 3000000000LL}}).size(), 12u) << "held within the 32-bit range";
  EXPECT_EQ(ok("fiscal-list-documents", {{"limit", -4}}).size(), 1u);
  EXPECT_EQ(ok("fiscal-list-documents", "nada").size(), 12u);

  // A whole number above the 32-bit range is held at its top, 2147483647. The next value does not
  // fit a signed 64-bit integer and gives the default of 100 instead, as text does.
  EXPECT_EQ(read_document_list_filter({{"limit", 3000000000LL}}).limit, 2147483647);
  EXPECT_EQ(read_document_list_filter({{"limit", 18446744073709551615ULL}}).limit, 100);
  EXPECT_EQ(read_document_list_filter({{"limit", "5"}}).limit, 100);
  EXPECT_EQ(read_document_list_filter({{"origemOsId", 2.5}}).origem_os_id, 0);

  // Every word is needed, accents and capitals folded.
  json dup = ok("fiscal-list-documents", {{"rejeicaoQuery", "  duplicidade joao "}, {"limit", 1}});
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0]["numero"], 4);
  EXPECT_EQ(ok("fiscal-list-documents", {{"rejeicaoQuery", "duplicidade maria"}}).size(), 0u);

  // The guidance: the stored category wins over the catalogue's, a code is
  // read from the motive, an authorised document is not classified.
  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  doc("NFCE", "REJEITADO", 20, "Rejeição 539", "539", "A", "CERTIFICADO_CSC");
  doc("NFCE", "ERRO", 21, "Rejeicao 539: Duplicidade com diferença na chave", "", "B");
  doc("NFCE", "AUTORIZADO", 22, "Autorizado o uso", "100", "C");
  doc("NFCE", "AUTORIZADO", 23, "Denegado", "302", "D");
  doc("NFCE", "REJEITADO", 24, "Rejeição: DUPLICIDADE DE NF-E [chave]", "204", "ÉRICO");
  json all = ok("fiscal-list-documents", {{"limit", 10}});
  ASSERT_EQ(all.size(), 5u);
  // Newest first, document 20 was inserted first and is therefore the last of the five. Its stored
  // category replaces the catalogue's, while title and severity still come from the entry for 539.
  const json& stored = all[4];
  EXPECT_EQ(stored["cStat"], "539");
  EXPECT_EQ(stored["rejeicaoCategoria"], "CERTIFICADO_CSC");
  EXPECT_EQ(stored["rejeicaoTitulo"], "Duplicidade de NF-e / NFC-e com diferença na Chave de Acesso");
  EXPECT_EQ(stored["rejeicaoSeveridade"], "CORRIGIVEL");
  // Document 21 has no stored code. The 539 is read out of "Rejeicao 539:" in its motive, and the
  // category then comes from the catalogue.
  const json& motive = all[3];
  EXPECT_EQ(motive["cStat"], "539");
  EXPECT_EQ(motive["rejeicaoCategoria"], "NUMERACAO");
  EXPECT_FALSE(motive["rejeicaoCategoriaLabel"].get<std::string>().empty());
  EXPECT_EQ(all[2]["cStat"], "100");
  EXPECT_EQ(all[2]["rejeicaoCategoria"], "");
  EXPECT_EQ(all[1]["cStat"], "302") << "a code that is no success is classified whatever the status";
  EXPECT_NE(all[1]["rejeicaoCategoria"], "");
  // Accented capitals fold; every word must be found; the title is searched too.
  json found = ok("fiscal-list-documents", {{"rejeicaoQuery", "duplicidade erico"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["numero"], 24);
  EXPECT_EQ(ok("fiscal-list-documents", {{"rejeicaoQuery", "chave acesso"}}).size(), 2u) << "the 539 title";

  // A rejection search looks at the 300 newest documents, whatever the limit.
  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  // The first of these two becomes the 301st newest once the block below adds 299 more, and the
  // second becomes the 300th. They sit on either side of the window's edge.
  doc("NFE", "REJEITADO", 1, "Rejeição 204: Duplicidade", "204", "MAIS ANTIGO");
  doc("NFE", "REJEITADO", 2, "Rejeição 204: Duplicidade", "204", "DENTRO DA JANELA");
  exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 299) DO BEGIN "
       "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, VALOR_TOTAL, CSTAT) "
       "VALUES ('NFCE', '65', 1, 100 + :i, CURRENT_TIMESTAMP, 'AUTORIZADO', 'HOMOLOGACAO', 1, '100'); i = i + 1; END END");
  json window = ok("fiscal-list-documents", {{"rejeicaoQuery", "duplicidade"}, {"limit", 1}});
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0]["destNome"], "DENTRO DA JANELA");
  EXPECT_EQ(ok("fiscal-list-documents", {{"rejeicaoQuery", "mais antigo"}, {"limit", 1}}).size(), 0u);
  // A limit above 300 widens the search with it, so 301 reaches the oldest document.
  EXPECT_EQ(ok("fiscal-list-documents", {{"rejeicaoQuery", "mais antigo"}, {"limit", 301}}).size(), 1u);
}

// With "offset" the list answers a page, newest first, with the count and
// the screen's counters over every document of the filter; the pages join
// into the whole list.
TEST_F(CertificateOps, DocumentsListPagesWithTheCountersOfEveryDocument) {
  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  // Type and status follow from the counter, so the totals can be worked out. One statement
  // inserts all the rows and they share its timestamp, so pages can join correctly only if the
  // order does not rest on the date alone.
  exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 23) DO BEGIN "
       "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, MOTIVO_STATUS, "
       "VALOR_TOTAL, CSTAT) VALUES (IIF(MOD(:i, 4) = 0, 'NFE', 'NFCE'), '65', 1, 500 + :i, CURRENT_TIMESTAMP, "
       "DECODE(MOD(:i, 6), 0, 'AUTORIZADO', 1, 'HOMOLOG_SIMULADA', 2, 'REJEITADO', 3, 'ERRO', 4, 'CONTINGENCIA', "
       "'CANCELADO'), 'HOMOLOGACAO', IIF(MOD(:i, 6) IN (2, 3), 'Rejeição 204: Duplicidade de NF-e', 'Autorizado'), "
       "1, IIF(MOD(:i, 6) IN (2, 3), '204', '100')); i = i + 1; END END");
  // For type NFE the counter is 0, 4, 8, 12, 16 and 20. Modulo 6 that gives 0, 4, 2, 0, 4, 2: two
  // authorised, two contingency, two rejected and none cancelled. The search for "duplicidade"
  // takes remainders 2 and 3, which are eight documents.
  struct Case {
    json filter;
    int64_t total, autorizados, erros, contingencia, cancelados;
  };
  // i = 0..22 by i mod 6: 4 + 4 authorised and simulated, 4 + 4 rejected and errors, 4 contingency, 3 cancelled.
  for (const Case& c : {Case{json::object(), 23, 8, 8, 4, 3}, Case{{{"tipo", "NFE"}}, 6, 2, 2, 2, 0},
                        Case{{{"status", "CONTINGENCIA"}}, 4, 0, 0, 4, 0},
                        Case{{{"rejeicaoQuery", "duplicidade"}}, 8, 0, 8, 0, 0}}) {
    SCOPED_TRACE(c.filter.dump());
    json whole_filter = c.filter;
    // Larger than the 23 rows and sent without an offset, so this is the complete list the pages
    // must add up to.
    whole_filter["limit"] = 1000;
    const json whole = ok("fiscal-list-documents", whole_filter);
    ASSERT_TRUE(whole.is_array()) << "\"limit\" alone keeps the bare list";
    ASSERT_EQ(static_cast<int64_t>(whole.size()), c.total);
    json joined = json::array();
    // For 23 documents the offsets are 0, 5, 10, 15 and 20, and the last page has three rows.
    for (int64_t offset = 0; offset <= c.total; offset += 5) {
      json asked = c.filter;
      asked["limit"] = 5;
      asked["offset"] = offset;
      const json page = ok("fiscal-list-documents", asked);
      ASSERT_EQ(page["total"], c.total);
      EXPECT_EQ(page["offset"], offset);
      // The counters are the same on each page because they cover the whole filter, not the five
      // rows shown.
      EXPECT_EQ(page["sums"], (json{{"autorizados", c.autorizados},
                                    {"erros", c.erros},
                                    {"contingencia", c.contingencia},
                                    {"cancelados", c.cancelados}}));
      ASSERT_LE(page["rows"].size(), 5u);
      for (const auto& row : page["rows"]) joined.push_back(row);
    }
    // Equality covers the order too, so a row repeated or skipped between two pages fails here.
    EXPECT_EQ(joined, whole);
  }
  // A filter longer than its column finds nothing, as a page too.
  const json none = ok("fiscal-list-documents", {{"tipo", "NFCE-MUITO-LONGO"}, {"limit", 5}, {"offset", 0}});
  EXPECT_EQ(none["rows"], json::array());
  EXPECT_EQ(none["total"], 0);
}

}  // namespace
}  // namespace qv::fiscal
