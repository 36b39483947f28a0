#pragma once
// The fiscal test programs that talk to a loopback fake of a tax service: the
// fake's folder, the card module, the fake's CA trusted and a manager on top
// of the program's database, and tests that call the screens' channels as
// that manager on a company configured afresh.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "common/base64.hpp"
#include "support/channel_calls.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::app {
void register_module_schema_functions();
}

namespace qv::fiscal::test_db {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The fake's folder: its name, the server certificate's common name and
// serial, and the names it answers for ("DNS:a,DNS:b").
struct FakeService {
  std::string folder;
  std::string common_name;
  int serial = 0;
  // Called in SetUp, once the program's statics are all made.
  std::function<std::string()> san;
};

// The names a fake's certificate answers for: "DNS:a,DNS:b".
inline std::string dns_names(const std::set<std::string>& hosts) {
  std::string san;
  for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  return san;
}

// Every module's schema steps run; once the database is up, the fake's folder
// (the test CA, the server certificate, "a1.p12") is made, the SoftHSM2
// module and the fake's CA put in the environment, and user 1, "Gerente", a
// manager, added.
class FiscalServiceDatabase : public FiscalDatabase {
 public:
  FiscalServiceDatabase(uint32_t pool_size, FakeService service)
      : FiscalDatabase(pool_size), service_(std::move(service)) {}

  fs::path fake;

 protected:
  void register_steps() override { app::register_module_schema_functions(); }
  void migrated() override {
    setenv("QUINTAVELOR_PKCS11_MODULE", fiscal::test::softhsm_module().c_str(), 1);
    auto made =
        fiscal::test::make_fake_service_dir(service_.folder, service_.common_name, service_.san(), service_.serial, true);
    ASSERT_EQ(made.made.code, 0) << made.made.out;
    fake = made.dir;
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (fake / "ca.pem").c_str(), 1);
    prepared();
    if (::testing::Test::HasFatalFailure()) return;
    exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
    seeded();
  }
  // Before the manager is added (files beside the fake's), and after.
  virtual void prepared() {}
  virtual void seeded() {}

 private:
  FakeService service_;
};

// The fake on loopback, in the program's fake folder: one scripted reply per
// connection (the last repeats), and every name in `hosts` led to it while it
// lives.
struct FakeTaxService {
  std::unique_ptr<fiscal::test::TlsTestServer> server;
  FakeTaxService(const fs::path& folder, const std::set<std::string>& hosts,
                 std::vector<fiscal::test::ScriptedReply> replies) {
    server = std::make_unique<fiscal::test::TlsTestServer>(
        fiscal::test::TlsTestServer::Options{folder, {}, true, std::move(replies)});
    std::string to;
    for (const auto& h : hosts) to += (to.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(server->port());
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", to.c_str(), 1);
  }
  ~FakeTaxService() {
    server->stop();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
};

// What a fake received, read as text: the body of an HTTP request; the first
// stretch of `text` from `open` to the next `close`, both kept; the text of
// the first <tag>. Empty where it is not there.
inline std::string body_of(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}
inline std::string between(const std::string& text, const std::string& open, const std::string& close) {
  auto a = text.find(open);
  if (a == std::string::npos) return "";
  auto b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b + close.size() - a);
}
inline std::string tag_text(const std::string& xml, const std::string& tag) {
  auto a = xml.find("<" + tag + ">");
  if (a == std::string::npos) return "";
  a += tag.size() + 2;
  return xml.substr(a, xml.find("</" + tag + ">", a) - a);
}

// xmlsec1 on an NF-e message signed over its `element` ("infNFe"), written to
// "signed.xml" in the fake's folder, trusting the fake's CA.
inline fiscal::test::Shell xmlsec_verify_nfe(const fs::path& fake, const std::string& xml, const std::string& element) {
  const auto file = fake / "signed.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return fiscal::test::sh("xmlsec1 --verify --id-attr:Id 'http://www.portalfiscal.inf.br/nfe:" + element +
                          "' --trusted-pem '" + (fake / "ca.pem").string() + "' '" + file.string() + "' 2>&1");
}

// A SOAP 1.2 answer of the SEFAZ web service `wsdl` ("NFeAutorizacao4")
// around `inner`.
inline fiscal::test::ScriptedReply soap_reply(std::string_view wsdl, const std::string& inner) {
  const std::string body = "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
                           "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/" +
                           std::string(wsdl) + "\">" + inner + "</nfeResultMsg></soap:Body></soap:Envelope>";
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: {}\r\n\r\n{}",
                      body.size(), body)};
}

// The supermarket that emits the NF-e and NFC-e of these programs, in São
// Paulo, with its NFC-e token and the next numbers of both models.
inline constexpr std::string_view kMarketCompany =
    "UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Mercado Bom Preco Ltda', "
    "NOME_FANTASIA = 'Bom Preco', INSCRICAO_ESTADUAL = '110.042.490.114', UF = 'SP', "
    "COD_MUNICIPIO_IBGE = '3550308', CSC_ID = '000001', CSC_TOKEN = 'A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6', "
    "NUMERO_NFCE = 41, NUMERO_NFE = 57, ENDERECO_LOGRADOURO = 'Rua das Flores', ENDERECO_NUMERO = '100', "
    "ENDERECO_BAIRRO = 'Centro', ENDERECO_MUNICIPIO = 'São Paulo', ENDERECO_CEP = '01001000' WHERE ID = 1";

// Calls through the screens' channels as the program's manager, and reads
// over the administrator's own connection, on a FiscalServiceDatabase.
class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(FiscalServiceDatabase* env) : env_(env) {}

  // The company row as a fresh install seeds it, then `update` on it.
  void configure_company(std::string_view update) {
    exec("DELETE FROM EMPRESA_FISCAL");
    exec(std::string(kSeedEmpresaFiscal));
    exec(std::string(update));
  }
  // The fake's A1 through the panel's upload.
  void install_certificate() {
    const std::string pfx = common::base64_encode(fiscal::test::read_file(env_->fake / "a1.p12"));
    ok("fiscal-upload-certificate", {{"fileName", "a1.pfx"}, {"base64Data", pfx}, {"password", "senha"}});
  }

  // The checkout's open cash session, or one opened now with 100.
  int64_t cash_session() {
    json last = ok("get-ultimo-caixa");
    if (last.is_object() && last["STATUS"] == "ABERTO") return last["ID"].get<int64_t>();
    return ok("abrir-caixa", {{"valorAbertura", 100}})[0]["ID"].get<int64_t>();
  }
  // A sale's SaleData as the checkout reads it back, with the sale's id as
  // the checkout sends it.
  json sale_data_of(int64_t sale) {
    json data = ok("get-detalhes-venda", json{{"saleId", sale}})["saleData"];
    data["vendaId"] = sale;
    return data;
  }

  const db::DbPool& pool() { return *env_->pool; }
  void exec(const std::string& sql) { env_->exec(sql); }
  DispatchOutcome call(std::string_view channel, const json& payload) {
    return app::dispatch_channel(pool(), channel, app::attach_session_user(payload, channel, kManager));
  }
  json ok(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump().substr(0, 400);
    return o.error;
  }
  std::vector<json> rows(const std::string& sql) { return qv::test::query_json(env_->tdb->admin(), sql); }
  json one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? json() : r.front();
  }

  static inline const json kManager = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

 private:
  FiscalServiceDatabase* env_;
};

}  // namespace qv::fiscal::test_db
