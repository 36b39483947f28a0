// The first administrator's password recovery through its public channels
// on a private database, against a loopback cloud service that plays the
// three exchanges. python3-bcrypt judges the stored hash independently.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "app/router.hpp"
#include "db/os_config_permission.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"
#include "upkeep/fake_cloud_http.hpp"
#include "upkeep/recovery.hpp"
#include "users/users_schema.hpp"

namespace qv::upkeep {
namespace {

using test::FakeCloudHttp;
using test::HttpReply;
using test::HttpSeen;

// Each test gets a fresh fixture, so its database, pool and fake service are its own. The recovery
// session and the environment variable belong to the whole process instead, which is why SetUp
// puts both into a known state.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::build_pool(tdb.config(2));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
    ASSERT_TRUE(users::ensure_users_schema(pool));
    // The login reads the service-order flags, which come with their own step.
    ASSERT_TRUE(db::schema_version(pool));
    ASSERT_TRUE(db::ensure_os_config_permission(pool));
    // RDB$DATABASE holds exactly one row, so the SELECT yields one insert, or none when the key
    // already exists. The tests compare against this literal id in the request bodies.
    tdb.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) SELECT 'DATABASE_ID', 'b3c1d2e4-0000-4000-8000-000000000001' "
             "FROM RDB$DATABASE WHERE NOT EXISTS (SELECT 1 FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID')");
    // The inserts rely on ids being handed out from 1 in this order. Id 1 is no administrator, id
    // 2 is one written in lower case with blanks around it, and id 3 is a plainly written one.
    // Getting 2 shows that the lookup ignores case and outer blanks and takes the lowest matching
    // id.
    tdb.exec("INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES ('caixa', 'x', 'Vendedor')");
    tdb.exec("INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES ('chefe', 'antiga', ' administrador ')");
    tdb.exec("INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES ('gerente', 'x', 'ADMINISTRADOR')");
    // Two layers: the outer one tells whether the query worked, the inner optional whether an
    // administrator exists. Hence the double dereference below.
    auto first = first_admin_id(pool);
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, std::optional<int32_t>(2));
    ASSERT_EQ(ok("mark-first-admin-recovery", {{"userId", **first}, {"user", {{"id", 3}, {"privilegio", "Administrador"}}}}),
              (json{{"success", true}}));
    {
      // The session outlives the fixture, so a request id or token held by an earlier test would
      // change the stages seen here. The inner block releases the lock as soon as the reset is
      // done.
      auto lock = lock_recovery_state();
      recovery_session() = RecoverySession{};
    }
    cloud = std::make_unique<FakeCloudHttp>([this](const HttpSeen& s) { return answer(s); });
    setenv("QUINTAVELOR_API_BASE_URL", cloud->base().c_str(), 1);
  }
  void TearDown() override {
    // The server's handler reads forgot_reply through this fixture. That member is declared after
    // cloud and would be destroyed before it, so the server has to stop here, while the fixture is
    // still whole.
    cloud.reset();
    setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:9", 1);
  }
  HttpReply answer(const HttpSeen& s) {
    // With exceptions off, a malformed body becomes a discarded value instead of throwing inside
    // the handler. The verify branch is the one that looks into it.
    const json body = json::parse(s.body, nullptr, false);
    if (s.path == "/api/v1/recovery/desktop/forgot") return HttpReply{.body = forgot_reply.dump()};
    if (s.path == "/api/v1/recovery/desktop/verify") {
      // The token carries the request id it was issued for, with blanks around it. A verify for
      // req-9 returns " tok-req-9 ", so a held "tok-req-9" proves both which id was sent and that
      // the reply was trimmed.
      if (body.value("code", "") == "123456") return HttpReply{.body = json{{"resetToken", " tok-" + body.value("requestId", "") + " "}}.dump()};
      return HttpReply{.status = 400, .body = json{{"error", "Código inválido ou expirado."}}.dump()};
    }
    if (s.path == "/api/v1/recovery/desktop/reset") return HttpReply{.body = "{}"};
    return HttpReply{.status = 404, .body = "{}"};
  }
  json ok(std::string_view channel, const json& payload) { return qv::test::channel_ok(pool, channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return qv::test::channel_fails(pool, channel, payload);
  }
  // Reads the column through the administrator's attachment, not through the pool under test. Id 2
  // must exist, and its value must be text or std::get throws.
  std::string stored_hash() {
    auto rows = tdb.admin().query("SELECT SENHA FROM USUARIOS WHERE ID = 2");
    return std::get<std::string>((*rows)[0][0].value);
  }
  // Takes the session to the point where a reset is allowed, and needs forgot_reply at its
  // default. A failing ASSERT leaves this helper but not the calling test.
  void verified() {
    ASSERT_EQ(ok("recovery-forgot", {{"email", " dono@loja.com.br "}})["requestId"], "req-1");
    ASSERT_EQ(ok("recovery-verify", {{"code", " 123456 "}}), (json{{"success", true}}));
  }
  // Callers use back() for the latest request, which needs at least one request to that path.
  std::vector<json> bodies(std::string_view path) {
    std::vector<json> out;
    for (const auto& s : cloud->seen())
      if (s.path == path) out.push_back(json::parse(s.body));
    return out;
  }

  qv::test::TestDatabase tdb;
  db::DbPool pool;
  std::unique_ptr<FakeCloudHttp> cloud;
  // Tests may reassign this between calls to change what the service answers next.
  json forgot_reply = {{"requestId", " req-1 "}, {"message", "Código enviado."}};
};

// One continuous walk: each call depends on the session left by the one before, so the steps can't
// be reordered. Some refusals are channel errors, read with fails(), while others are normal
// replies with success false, read with ok().
TEST_F(Recovery, StagesAndTheirTexts) {
  EXPECT_EQ(ok("recovery-info", nullptr), (json{{"success", true}, {"name", "chefe"}, {"pending", false}, {"ready", false}}));
  EXPECT_EQ(fails("recovery-reset", {{"password", "novasenha"}, {"confirmPassword", "novasenha"}}),
            "Sessão de recuperação expirada. Solicite um novo código.");
  EXPECT_EQ(ok("recovery-forgot", {{"email", "sem-arroba"}})["success"], false);
  EXPECT_TRUE(cloud->seen().empty()) << "refused before any request";
  EXPECT_EQ(ok("recovery-forgot", {{"email", " dono@loja.com.br "}}),
            (json{{"success", true}, {"requestId", "req-1"}, {"message", "Código enviado."}}));
  EXPECT_EQ(bodies("/api/v1/recovery/desktop/forgot").back(),
            (json{{"databaseId", "b3c1d2e4-0000-4000-8000-000000000001"}, {"localUserId", 2}, {"email", "dono@loja.com.br"}}));
  // A request id is held now but no token, so the refusal differs from the one given before any
  // request.
  EXPECT_EQ(fails("recovery-reset", {{"password", "novasenha"}, {"confirmPassword", "novasenha"}}),
            "Valide o código recebido por e-mail antes de redefinir a senha.");
  EXPECT_EQ(ok("recovery-verify", {{"code", " "}}),
            (json{{"success", false}, {"message", "Informe o código recebido por e-mail."}}));
  // The service's 400 reply reaches the caller as an ordinary message, with the service's own
  // text.
  EXPECT_EQ(ok("recovery-verify", {{"code", "000000"}}),
            (json{{"success", false}, {"message", "Código inválido ou expirado."}}));
  // The payload's request id wins over the held one, and is held afterwards.
  EXPECT_EQ(ok("recovery-verify", {{"code", "123456"}, {"requestId", " req-9 "}}), (json{{"success", true}}));
  EXPECT_EQ(bodies("/api/v1/recovery/desktop/verify").back()["requestId"], "req-9");
  EXPECT_EQ(ok("recovery-info", nullptr)["pending"], true);
  {
    auto lock = lock_recovery_state();
    EXPECT_EQ(recovery_session().request_id, std::optional<std::string>("req-9"));
    EXPECT_EQ(recovery_session().reset_token, std::optional<std::string>("tok-req-9"));
  }
  // A forgot reply without an id holds none: a verify without one is refused.
  forgot_reply = {{"message", ""}};
  EXPECT_EQ(ok("recovery-forgot", {{"email", "dono@loja.com.br"}}),
            (json{{"success", true}, {"requestId", ""}, {"message", ""}}));
  // The new forgot also dropped req-9 and its token, so nothing is pending.
  EXPECT_EQ(ok("recovery-info", nullptr)["pending"], false);
  EXPECT_EQ(ok("recovery-verify", {{"code", "123456"}}),
            (json{{"success", false}, {"message", "Solicitação de recuperação não encontrada. Solicite um novo código."}}));
}

TEST_F(Recovery, PasswordRules) {
  verified();
  const std::string four = "\xF0\x9F\x98\x80";  // one character of 4 bytes
  auto repeat = [](const std::string& s, int n) {
    std::string o;
    for (int i = 0; i < n; ++i) o += s;
    return o;
  };
  const std::string length_text = "Use ao menos 8 caracteres e no máximo 72 bytes.";
  // The minimum counts characters and the maximum counts bytes. Nineteen 4-byte characters make 76
  // bytes and are refused, while eight make 32 and pass. The pair differing in one capital shows
  // that the confirmation is compared exactly.
  struct Case {
    std::string password, confirm, refusal;  // empty refusal: passes the rules
  } cases[] = {
      {"abcdefg", "abcdefg", length_text},
      {std::string(73, 'a'), std::string(73, 'a'), length_text},
      {repeat(four, 19), repeat(four, 19), length_text},
      {"Segredo1", "segredo1", "As senhas não conferem."},
      {"abcdefgh", "abcdefgh", ""},
      {std::string(72, 'a'), std::string(72, 'a'), ""},
      {repeat(four, 8), repeat(four, 8), ""},
  };
  for (const auto& c : cases) {
    json r = ok("recovery-reset", {{"password", c.password}, {"confirmPassword", c.confirm}});
    if (c.refusal.empty()) {
      EXPECT_EQ(r, (json{{"success", true}})) << c.password;
      // A successful reset ends the session, so the next case needs a new one. A refused case
      // keeps it, which lets the following case reach the rules again.
      verified();
    } else {
      EXPECT_EQ(r, (json{{"success", false}, {"message", c.refusal}})) << c.password;
    }
  }
}

TEST_F(Recovery, TheStoredHashLogsIn) {
  verified();
  // The outer blanks are part of the password and must survive into the hash.
  const std::string password = " nova senha ";
  ASSERT_EQ(ok("recovery-reset", {{"password", password}, {"confirmPassword", password}}), (json{{"success", true}}));
  const std::string hash = stored_hash();
  EXPECT_TRUE(hash.starts_with("$2b$12$")) << hash;
  // The service receives the very hash that was stored, and the body has no field for the plain
  // password.
  EXPECT_EQ(bodies("/api/v1/recovery/desktop/reset").back(),
            (json{{"requestId", "req-1"}, {"databaseId", "b3c1d2e4-0000-4000-8000-000000000001"},
                  {"resetToken", "tok-req-1"}, {"credential", {{"hash", hash}}}}));
  // The hash contains dollar signs, which the shell would expand inside the command, so it travels
  // in the environment.
  setenv("QV_RECOVERY_HASH", hash.c_str(), 1);
  const std::string cmd = "/usr/bin/python3 -c \"import bcrypt,os,sys; "
                          "sys.exit(0 if bcrypt.checkpw(b' nova senha ', os.environ['QV_RECOVERY_HASH'].encode()) else 1)\"";
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, so the exit code counts only after a normal exit.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "python3-bcrypt refused " << hash;
  EXPECT_EQ(ok("login", {{"nome", "chefe"}, {"senha", password}})["success"], true);
  EXPECT_NE(ok("login", {{"nome", "chefe"}, {"senha", "nova senha"}})["success"], true) << "the blanks count";
  EXPECT_EQ(ok("recovery-info", nullptr)["pending"], false);
}

TEST_F(Recovery, AcceptedByTheServiceButNotStoredKeepsTheToken) {
  verified();
  tdb.exec("CREATE EXCEPTION QV_TESTE_SENHA 'senha bloqueada'");
  // Makes any update of USUARIOS fail, so the service accepts the reset and the local write then
  // does not happen.
  tdb.exec("CREATE TRIGGER QV_TESTE_BLOQUEIA FOR USUARIOS BEFORE UPDATE AS BEGIN EXCEPTION QV_TESTE_SENHA; END");
  const std::string error = fails("recovery-reset", {{"password", "novasenha"}, {"confirmPassword", "novasenha"}});
  EXPECT_TRUE(error.starts_with("Falha ao atualizar a senha local no banco Firebird: ")) << error;
  EXPECT_EQ(stored_hash(), "antiga");
  EXPECT_EQ(ok("recovery-info", nullptr)["pending"], true);
  tdb.exec("DROP TRIGGER QV_TESTE_BLOQUEIA");
  EXPECT_EQ(ok("recovery-reset", {{"password", "novasenha"}, {"confirmPassword", "novasenha"}}), (json{{"success", true}}));
  // The retry needed no new code, yet it asked the service again: one request for the failed
  // attempt and one for the successful one.
  EXPECT_EQ(bodies("/api/v1/recovery/desktop/reset").size(), 2u);
}

TEST_F(Recovery, DispatcherOffersTheNoDatabaseOperationsFirst) {
  EXPECT_TRUE(cloud_recovery_dispatch(pool, "updates.status", json::object()).is_value());
  // Operation names are matched with their case; a name that differs is passed on as not handled,
  // not reported as an error.
  EXPECT_TRUE(cloud_recovery_dispatch(pool, "recovery.Info", json::object()).is_not_mine());
  EXPECT_TRUE(cloud_recovery_dispatch(pool, "recovery.info", json::object()).is_value());
  tdb.exec("UPDATE USUARIOS SET PRIVILEGIO = 'Vendedor'");
  // Without an administrator the lookup still succeeds and returns an empty optional.
  auto none = first_admin_id(pool);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace qv::upkeep
