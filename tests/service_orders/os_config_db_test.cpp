// Technicians and the service-order settings through the channels the
// service-order screen uses, on a private database brought to the last
// schema step.
#include <gtest/gtest.h>

#include <memory>

#include "app/router.hpp"
#include "platform/child_process.hpp"
#include "service_orders/os_dispatch.hpp"
#include "service_orders/os_technicians.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::service_orders {
namespace {

// The id 999 belongs to no row the tests insert: the permission check is given the request alone,
// so a user named in the payload is enough. The blanks and capitals in the privilege make each
// request signed with it also exercise the trimming.
const json kAdmin = {{"id", 999}, {"nome", "admin"}, {"privilegio", " ADMINISTRADOR "}};

// googletest takes ownership of a registered environment and deletes it itself, so this pointer
// must not be deleted. Registration happens during static initialisation, before the tests run;
// the call returns the base type, hence the cast back.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(4)));

// Requests go in through the channels, and their effect is read back with SQL on the admin
// connection, so a wrong reply and a wrong row are caught separately. The database is shared
// between tests; SetUp brings the tables they touch back to a known state.
class OsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to
    // dereference a null pool.
    ASSERT_TRUE(shared->pool);
    // Orders go before users because an order row refers to its technician through ID_TECNICO.
    shared->tdb->exec("DELETE FROM ORDENS_SERVICO");
    // The user with ID 1 stays, which is why the tests compare user counts with an earlier count
    // instead of a fixed number.
    shared->tdb->exec("DELETE FROM USUARIOS WHERE ID > 1");
    // STARTING WITH takes the underscore literally, where LIKE would treat it as a wildcard.
    // Settings outside these names survive, so the tests compare totals of this table too.
    shared->tdb->exec("DELETE FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'OS_' OR CHAVE STARTING WITH 'NFSE_' OR "
                      "CHAVE IN ('PROXIMO_NUMERO_OS','TERMOS_GARANTIA','TERMOS_ENTRADA','RODAPE_COMPROVANTE',"
                      "'PROXIMA_NFSE')");
  }
  const db::DbPool& pool() { return *shared->pool; }
  db::Connection& admin() { return shared->tdb->admin(); }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(admin(), sql, std::move(params));
  }
  // The argument is pasted after FROM, so it may carry a WHERE clause as well as a table name.
  // COUNT yields one row even for an empty table, which keeps at(0) valid.
  int64_t count(const std::string& from) { return rows("SELECT COUNT(*) AS N FROM " + from).at(0)["N"].get<int64_t>(); }
  // The payload is a copy, so the caller's object stays unsigned. The user sits beside the data
  // fields at the top level, replacing a user already there.
  static json as(json payload, const json& user) {
    payload["user"] = user;
    return payload;
  }
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool(), channel, payload); }
  // Returns the error text, so that a test compares the exact message and not merely the fact of a
  // refusal.
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool(), channel, payload);
  }
  // Inserts straight into the table, past the channel's checks, which allows users with a
  // privilege the technician channel would not give. Returns the generated ID.
  int64_t user(const std::string& name, const std::string& privilege) {
    db::Param p[] = {name, privilege};
    auto r = admin().query("INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES (?, 'x', ?) RETURNING ID", p);
    EXPECT_TRUE(r) << r.error().text();
    return db::row_to_json_ms(std::move(r->front()))["ID"].get<int64_t>();
  }
  static json tech(json extra = json::object()) {
    json t = {{"nome", "Carlos"}, {"senha", "segredo1"}, {"permissoes", {{"permOsOrders", true}}}};
    // A merge patch removes a member whose patch value is null and merges nested objects. So
    // {"senha", nullptr} sends no password at all rather than a null one, and a patch of
    // "permissoes" keeps the flags it does not name.
    t.merge_patch(extra);
    return t;
  }
  // A complete set that the save accepts; a test changes one member to get one reason for refusal.
  // The values are texts, the order number included.
  static json os_settings(json extra = json::object()) {
    json s = {{"PROXIMO_NUMERO_OS", "10"}, {"TERMOS_GARANTIA", " 90 dias "}, {"TERMOS_ENTRADA", ""},
              {"RODAPE_COMPROVANTE", "Obrigado"}};
    s.merge_patch(extra);
    return s;
  }
};

// python3-bcrypt, an implementation independent of libcrypt.
bool bcrypt_verifies(const std::string& password, const std::string& hash) {
  // Password and hash travel in the environment, so their quotes and dollar signs need no escaping
  // in the script, and os.environb hands them over as the bytes bcrypt expects. Exit code 3 means
  // a mismatch.
  platform::ChildCommand child{
      .program = "/usr/bin/python3",
      .args = {"-c", "import bcrypt,os,sys; sys.exit(0 if bcrypt.checkpw(os.environb[b'PW'], os.environb[b'H']) else 3)"},
      .env = {{"PW", password}, {"H", hash}},
      .time_limit = std::chrono::seconds(20)};
  auto r = platform::run_child(child);
  // False also covers a child that could not start, ran out of time or lacks the bcrypt module, so
  // a failed expectation does not by itself prove a wrong hash.
  return r && r->succeeded();
}

// ----------------------------------------------------------------- permission

TEST(OsConfigPermission, Table) {
  struct Case {
    json payload;
    std::string refusal;  // empty: allowed
  };
  const std::string none = "Sem permissão para alterar configurações de OS.";
  // A flag counts only as a JSON boolean: the text "true" is refused. The id is judged before the
  // privilege, so an administrator with id 0 is still unauthenticated, and 2147483648, one above
  // the largest 32-bit signed integer, has a message of its own.
  const std::vector<Case> cases = {
      {{{"user", {{"id", 3}, {"privilegio", " ADMINISTRADOR "}}}}, ""},
      {{{"user", {{"id", 3}, {"privilegio", "admin"}}}}, ""},
      {{{"user", {{"id", 3}, {"privilegio", "Técnico"}}}}, none},
      {{{"user", {{"id", 3}, {"privilegio", "Técnico"}, {"permOsConfig", true}}}}, ""},
      {{{"user", {{"id", 3}, {"privilegio", "Técnico"}, {"permConfig", true}}}}, ""},
      {{{"user", {{"id", 3}, {"privilegio", "Técnico"}, {"permOsConfig", "true"}}}}, none},
      {{{"user", {{"id", 3}, {"permissoes", {{"os", {{"configuracoes", true}}}}}}}}, ""},
      {{{"user", {{"id", 0}, {"privilegio", "Administrador"}}}}, "Autenticação obrigatória."},
      {json::object(), "Autenticação obrigatória."},
      {{{"user", "admin"}}, "Autenticação obrigatória."},
      {{{"user", {{"id", 2147483648LL}, {"privilegio", "Administrador"}}}}, "Usuário autenticado inválido."},
  };
  for (const Case& c : cases) {
    auto r = require_os_config_permission(c.payload);
    // The error is read only when the result holds one; a request allowed by mistake compares as
    // an empty text and fails with the payload printed.
    if (c.refusal.empty()) EXPECT_TRUE(r) << c.payload.dump();
    else EXPECT_EQ(r ? std::string() : r.error(), c.refusal) << c.payload.dump();
  }
}

// ----------------------------------------------------------------- technicians

TEST_F(OsConfig, TechniciansSaveListLoginAndDelete) {
  // A user who is not a technician: she must stay out of the lists, block her name for others, and
  // be out of reach of update and delete.
  const int64_t maria = user("MARIA", "Caixa");
  EXPECT_EQ(ok("save-os-technician", as(tech(), kAdmin)), (json{{"success", true}}));
  const json listed = ok("get-tecnicos", json::object());
  ASSERT_EQ(listed.size(), 1u);
  const int64_t carlos = listed[0]["ID"].get<int64_t>();
  EXPECT_EQ(listed[0], (json{{"ID", carlos}, {"NOME", "Carlos"}}));
  EXPECT_EQ(ok("get-os-technicians", json::object()),
            (json{{{"ID", carlos}, {"NOME", "Carlos"}, {"PERM_OS_ORDERS", 1}, {"PERM_OS_DASHBOARD", 0},
                   {"PERM_OS_HISTORY", 0}, {"PERM_OS_CONFIG", 0}}}));
  const json stored = rows("SELECT SENHA, PRIVILEGIO, PERM_CONFIG FROM USUARIOS WHERE ID = ?", {carlos}).at(0);
  EXPECT_EQ(stored["PRIVILEGIO"], "Técnico");
  // The prefix names the bcrypt variant 2b and cost 10.
  EXPECT_TRUE(stored["SENHA"].get<std::string>().starts_with("$2b$10$")) << stored.dump();
  EXPECT_TRUE(bcrypt_verifies("segredo1", stored["SENHA"].get<std::string>()));
  EXPECT_EQ(ok("login", {{"nome", "Carlos"}, {"senha", "segredo1"}})["success"], true);

  const auto before = count("USUARIOS");
  const std::string bad = "Dados de técnico inválidos.";
  // Without an id the request creates a technician, so a password is required. The 51-letter name
  // is one over the limit; 50 letters are accepted further down.
  for (const json& change : {tech({{"senha", nullptr}}), tech({{"senha", ""}}), tech({{"nome", "  "}}),
                             tech({{"nome", std::string(51, 'n')}}), tech({{"permissoes", {{"permOsOrders", "true"}}}}),
                             tech({{"permissoes", nullptr}}), tech({{"id", 0}})})
    EXPECT_EQ(fails("save-os-technician", as(change, kAdmin)), bad) << change.dump();
  // Above the 32-bit range the id has a different refusal from id 0, which counts as invalid data.
  EXPECT_EQ(fails("save-os-technician", as(tech({{"id", 3000000000LL}}), kAdmin)), "Técnico inválido.");
  // "maria" collides with the stored "MARIA": names are unique regardless of case.
  EXPECT_EQ(fails("save-os-technician", as(tech({{"nome", "maria"}}), kAdmin)),
            "erro Firebird: error: Já existe um usuário com este nome.");
  EXPECT_EQ(fails("save-os-technician", as(tech({{"id", maria}}), kAdmin)), "erro Firebird: error: Técnico não encontrado.");
  EXPECT_EQ(fails("save-os-technician", as(tech(), json{{"id", 4}, {"privilegio", "Técnico"}})),
            "Sem permissão para alterar configurações de OS.");
  EXPECT_EQ(fails("save-os-technician", tech()), "Autenticação obrigatória.");
  // None of the refusals above may leave a row behind.
  EXPECT_EQ(count("USUARIOS"), before);

  // Update by a text id: the name trimmed, no "senha" keeps the password; a
  // 60-byte bcrypt text is kept, a 58-byte one is hashed.
  const std::string fifty(50, 'c');
  // The name is sent with 52 characters and passes, so the limit of 50 applies after trimming.
  EXPECT_EQ(ok("save-os-technician",
               as(tech({{"id", std::to_string(carlos)}, {"nome", " " + fifty + " "}, {"senha", nullptr},
                        {"permissoes", {{"permOsOrders", false}, {"permOsDashboard", true}, {"permOsConfig", true}}}}),
                  kAdmin)),
            (json{{"success", true}}));
  json row = rows("SELECT NOME, SENHA, PERM_OS_ORDERS, PERM_OS_CONFIG FROM USUARIOS WHERE ID = ?", {carlos}).at(0);
  EXPECT_EQ(row["NOME"], fifty);
  EXPECT_EQ(row["SENHA"], stored["SENHA"]);
  EXPECT_EQ(row["PERM_OS_ORDERS"], 0);
  EXPECT_EQ(row["PERM_OS_CONFIG"], 1);
  // 7 characters of prefix and 53 more make 60, the length of a real bcrypt hash, so the text is
  // stored as it is.
  const std::string hash60 = "$2b$10$" + std::string(53, 'a');
  ok("save-os-technician", as(tech({{"id", carlos}, {"nome", "Carlos"}, {"senha", hash60}}), kAdmin));
  EXPECT_EQ(rows("SELECT SENHA FROM USUARIOS WHERE ID = ?", {carlos}).at(0)["SENHA"], hash60);
  // 7 + 51 = 58: the prefix alone does not make a hash, so this is treated as a plain password.
  const std::string text58 = "$2b$10$" + std::string(51, 'a');
  ok("save-os-technician", as(tech({{"id", carlos}, {"nome", "Carlos"}, {"senha", text58}}), kAdmin));
  const std::string hashed = rows("SELECT SENHA FROM USUARIOS WHERE ID = ?", {carlos}).at(0)["SENHA"];
  EXPECT_NE(hashed, text58);
  EXPECT_TRUE(bcrypt_verifies(text58, hashed));
  EXPECT_EQ(ok("login", {{"nome", "Carlos"}, {"senha", text58}})["success"], true);

  // Delete: not oneself, not one named by an order.
  const json self = {{"id", carlos}, {"privilegio", "Técnico"}, {"permOsConfig", true}};
  // This user holds the settings permission, so the refusal comes from the id being his own. The
  // next line does the same with the administrator's 999.
  EXPECT_EQ(fails("delete-os-technician", json{{"id", carlos}, {"user", self}}), "Técnico inválido.");
  EXPECT_EQ(fails("delete-os-technician", json{{"id", 999}, {"user", kAdmin}}), "Técnico inválido.");
  EXPECT_EQ(fails("delete-os-technician", json{{"id", 0}, {"user", kAdmin}}), "Técnico inválido.");
  EXPECT_EQ(fails("delete-os-technician", json{{"id", 3000000000LL}, {"user", kAdmin}}), "Técnico inválido.");
  shared->tdb->exec("INSERT INTO ORDENS_SERVICO (ID, ID_TECNICO, STATUS) VALUES (1, " + std::to_string(carlos) +
                    ", 'Na fila')");
  EXPECT_EQ(fails("delete-os-technician", json{{"id", carlos}, {"user", kAdmin}}),
            "erro Firebird: error: Este técnico possui OS vinculadas. Preserve o cadastro para manter o histórico.");
  EXPECT_EQ(count("USUARIOS"), before);
  // The order has to go first, or the last delete of this technician would be refused again.
  shared->tdb->exec("DELETE FROM ORDENS_SERVICO");
  EXPECT_EQ(ok("delete-os-technician", json{{"id", maria}, {"user", kAdmin}}), (json{{"success", true}}));
  EXPECT_EQ(count("USUARIOS"), before);  // not a technician: nothing deleted
  EXPECT_EQ(ok("delete-os-technician", json{{"id", carlos}, {"user", kAdmin}}), (json{{"success", true}}));
  EXPECT_EQ(ok("get-tecnicos", json::object()), json::array());
}

// ----------------------------------------------------------------- settings

TEST_F(OsConfig, SettingsSaveAndRead) {
  // The signature key is present even when nothing is stored; other settings appear only once
  // saved.
  EXPECT_EQ(ok("get-os-settings", json::object()), (json{{"OS_ASSINATURA_DATA_URL", ""}}));
  EXPECT_EQ(ok("get-nfse-settings", json::object()), json::object());
  const std::string invalid = "Configuração de OS inválida.";
  const auto before = count("CONFIGURACOES");
  // In turn: the basic fields missing, a number where a text is due, an unknown key, and a boolean
  // switch.
  for (const json& s : {json{{"OS_ASSINATURA_ENTRADA", "1"}, {"OS_ASSINATURA_DATA_URL", ""}},
                        os_settings({{"PROXIMO_NUMERO_OS", 5}}), os_settings({{"OUTRA", "x"}}),
                        os_settings({{"OS_ASSINATURA_SAIDA", true}})})
    EXPECT_EQ(fails("save-os-settings", as(s, kAdmin)), invalid) << s.dump();
  EXPECT_EQ(fails("save-nfse-settings", as(json{{"OS_ASSINATURA_ENTRADA", "1"}}, kAdmin)), invalid);
  EXPECT_EQ(fails("save-os-settings", as(os_settings(), {{"id", 4}, {"privilegio", "Caixa"}})),
            "Sem permissão para alterar configurações de OS.");
  EXPECT_EQ(count("CONFIGURACOES"), before);

  // Switches: " SIM " and TRUE are on; 2, no, verdadeiro and "" are off.
  for (const auto& [sent, stored] : std::vector<std::pair<std::string, std::string>>{
           {" SIM ", "1"}, {"TRUE", "1"}, {"on", "1"}, {"2", "0"}, {"no", "0"}, {"verdadeiro", "0"}, {"", "0"}}) {
    ok("save-os-settings", as(os_settings({{"OS_ASSINATURA_ENTRADA", sent}}), kAdmin));
    EXPECT_EQ(ok("get-os-settings", json::object())["OS_ASSINATURA_ENTRADA"], stored) << sent;
  }
  json got = ok("get-os-settings", json::object());
  // Free text keeps its outer blanks, unlike names and the signature.
  EXPECT_EQ(got["TERMOS_GARANTIA"], " 90 dias ");
  EXPECT_EQ(got["PROXIMO_NUMERO_OS"], "10");
  EXPECT_FALSE(got.contains("OS_ASSINATURA_SAIDA"));

  // The signature: 2 MiB stored in chunks and read back whole; one byte more refused.
  const std::string head = "data:image/png;base64,";
  // The limit of 2,097,152 bytes covers the whole data URL: 22 for the head leave 2,097,130
  // letters.
  const std::string big = head + std::string(2'097'152 - head.size(), 'A');
  // The three added blanks would push the text over the limit, so it is measured after trimming.
  ok("save-os-settings", as(os_settings({{"OS_ASSINATURA_DATA_URL", "  " + big + " "}}), kAdmin));
  // The trailing underscore in the prefix selects the numbered chunks. More than 4000 rows for
  // 2,097,152 characters means fewer than 525 in each on average.
  EXPECT_GT(count("CONFIGURACOES WHERE CHAVE STARTING WITH 'OS_ASSINATURA_DATA_URL_'"), 4000);
  EXPECT_EQ(ok("get-os-settings", json::object())["OS_ASSINATURA_DATA_URL"], big);
  const std::string too_big = "Imagem de assinatura digitalizada inválida ou muito grande (máx. 2 MB).";
  const auto stored_rows = count("CONFIGURACOES");
  // One byte too many, no type, a type that is not accepted, a quote that would end an HTML
  // attribute, no base64 marker, and a remote address: all share one message.
  for (const std::string& bad : {big + "A", std::string("data:image"), std::string("data:image/svg+xml;base64,AAAA"),
                                 std::string("data:image/png;base64,AAAA\" onerror=\"alert(1)"),
                                 std::string("data:image/png,AAAA"), std::string("https://x/y.png")})
    EXPECT_EQ(fails("save-os-settings", as(os_settings({{"OS_ASSINATURA_DATA_URL", bad}}), kAdmin)), too_big)
        << bad.substr(0, 40);
  // A refused image leaves the stored one in place.
  EXPECT_EQ(count("CONFIGURACOES"), stored_rows);
  // A small one fits one row; an empty text removes every row of it.
  ok("save-os-settings", as(os_settings({{"OS_ASSINATURA_DATA_URL", "data:image/gif;base64,R0lGOD=="}}), kAdmin));
  // One row in total also proves that the thousands of chunks of the previous image are gone.
  EXPECT_EQ(count("CONFIGURACOES WHERE CHAVE STARTING WITH 'OS_ASSINATURA_DATA_URL'"), 1);
  ok("save-os-settings", as(os_settings({{"OS_ASSINATURA_DATA_URL", " "}}), kAdmin));
  EXPECT_EQ(count("CONFIGURACOES WHERE CHAVE STARTING WITH 'OS_ASSINATURA_DATA_URL'"), 0);
  EXPECT_EQ(ok("get-os-settings", json::object())["OS_ASSINATURA_DATA_URL"], "");

  // The service-invoice area.
  json nfse = json::object();
  // Each value is the first six characters of its key, such as "PROXIM" or "NFSE_C", so the save
  // takes these fields as plain text.
  for (auto k : {"PROXIMA_NFSE", "NFSE_CODIGO_MUNICIPIO", "NFSE_CODIGO_SERVICO", "NFSE_REGIME", "NFSE_ALIQUOTA_ISS",
                 "NFSE_ALIQUOTA_IBS", "NFSE_ALIQUOTA_CBS", "NFSE_CINDOP", "NFSE_CERT_PATH"})
    nfse[k] = std::string(k).substr(0, 6);
  EXPECT_EQ(ok("save-nfse-settings", as(nfse, kAdmin)), (json{{"success", true}}));
  // Exact equality also shows that the service-order settings saved earlier do not appear in this
  // area.
  EXPECT_EQ(ok("get-nfse-settings", json::object()), nfse);

  // Without the channel map's area the dispatcher refuses.
  for (auto op : {"os.settings.get", "os.settings.save"}) {
    // Calling the dispatcher directly skips the channel layer, so the request carries no area.
    auto o = os_dispatch(pool(), op, json{{"user", kAdmin}, {"settings", os_settings()}});
    ASSERT_TRUE(o.is_error()) << op;
    EXPECT_EQ(o.error, "Área de configuração de OS inválida.") << op;
  }
  // An area that is present but not recognised, here in capitals, is refused the same way.
  auto o = os_dispatch(pool(), "os.settings.get", json{{"area", "OS"}});
  EXPECT_EQ(o.error, "Área de configuração de OS inválida.");
}

}  // namespace
}  // namespace qv::service_orders
