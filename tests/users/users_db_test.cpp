// Users, login, settings, first access, checkout configuration and drafts
// through the real channels, on a private database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/fake_shell.hpp"
#include "app/router.hpp"
#include "app/shell.hpp"
#include "db/os_config_permission.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_v33.hpp"
#include "db/temp_data_dirs.hpp"
#include "db/transaction.hpp"
#include "platform/child_process.hpp"
#include "platform/file_dialog.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"
#include "users/drafts.hpp"
#include "users/first_admin.hpp"
#include "users/login.hpp"
#include "users/pdv_config.hpp"
#include "users/session_user.hpp"
#include "users/settings.hpp"
#include "users/users_dispatch.hpp"
#include "users/users_schema.hpp"

namespace qv::users {
namespace {

using app::dispatch_channel;
namespace fs = std::filesystem;

// Sends user, login, settings, first-access, checkout and draft calls to a temporary Firebird
// database and checks replies, error texts and stored rows. UsersDb builds the pool and schema for
// a test; calls go through that pool, while direct inserts and checks go through the database's
// admin connection. LoginThroughShell puts the shell's state and login throttle in front of the
// same router, and DraftsDb adds a draft folder. Callers travel in the payload's "user" object, as
// kAdmin does, so a test changes rights by changing JSON. Asserted user ids follow from the order
// of inserts into an empty table, so creation steps cannot be reordered freely.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// GoogleTest makes a new fixture object for each test, so each one starts with its own database
// and user ids start over at 1.
class UsersDb : public ::testing::Test {
 protected:
  // The pool comes first because the schema steps run through it. A fatal assertion here makes
  // GoogleTest skip the test body, so a broken schema shows up as a setup failure and not as a row
  // of odd replies.
  void SetUp() override {
    auto p = db::build_pool(tdb.config(2));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
    ASSERT_TRUE(ensure_users_schema(pool));
    // The service-order flags come with their own step, which records a version.
    ASSERT_TRUE(db::schema_version(pool));
    ASSERT_TRUE(db::ensure_os_config_permission(pool));
  }
  // For calls that must succeed as calls; it hands back the reply. A wrong password is such a call
  // too: its reply carries success false, whereas a refused operation is an error whose text comes
  // from fails.
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool, channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool, channel, payload);
  }
  // Writes the row directly, past the channel's checks and hashing, so SENHA holds exactly the
  // given text. Tests use this to plant plain-text passwords, ready hashes and roles with blanks
  // around them.
  void insert_user(const std::string& name, const std::string& senha, const std::string& priv = "Vendedor") {
    db::Param p[] = {name, senha, priv};
    ASSERT_TRUE(tdb.admin().exec("INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES (?, ?, ?)", p));
  }
  std::string text(const std::string& sql) {
    auto rows = tdb.admin().query(sql);
    if (!rows || rows->empty()) return "<none>";
    auto* s = std::get_if<std::string>(&(*rows)[0][0].value);
    if (!s) return "<null>";
    return *s;
  }
  // Declared before the pool: members are destroyed in reverse order, so the pool handle goes
  // before the database it points to.
  test::TestDatabase tdb;
  db::DbPool pool;
};

// python3-bcrypt, an implementation independent of libcrypt.
bool python_bcrypt_checks(const std::string& password, const std::string& hash) {
  platform::ChildSpec child;
  child.program = "/usr/bin/python3";
  child.args = {"-c",
               "import bcrypt,os,sys; sys.exit(0 if bcrypt.checkpw(os.environb[b'PW'], os.environb[b'H']) else 3)"};
  // The script reads both values as raw bytes from its environment, so an accented password
  // reaches bcrypt byte for byte.
  child.env = {{"PW", password}, {"H", hash}};
  child.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child(child);
  // A script that cannot start, lacks the module or runs out of time gives false as well, so a
  // false result means something only next to a true one for the same hash.
  return r && r->succeeded();
}

TEST_F(UsersDb, LegacyPasswordIsRewrittenOnceAsBcrypt) {
  // Stored as plain text. The name is trimmed at login but the password is not, so " pw" fails
  // while "  maria \t" is found.
  insert_user("maria", "pw");
  const json fail = {{"success", false}, {"message", "Usuário ou senha inválidos."}};
  EXPECT_EQ(ok("login", {{"nome", "maria"}, {"senha", " pw"}}), fail);
  auto r = ok("login", {{"nome", "  maria \t"}, {"senha", "pw"}});
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["user"]["nome"], "maria");
  // The first successful login replaced the plain text by a cost-10 bcrypt hash of the password
  // exactly as typed; the second implementation confirms it and rejects "pw ".
  const auto stored = text("SELECT SENHA FROM USUARIOS WHERE NOME = 'maria'");
  EXPECT_EQ(stored.size(), 60u);
  EXPECT_TRUE(stored.starts_with("$2b$10$"));
  EXPECT_TRUE(python_bcrypt_checks("pw", stored));
  EXPECT_FALSE(python_bcrypt_checks("pw ", stored));
  EXPECT_EQ(ok("login", {{"nome", "maria"}, {"senha", "pw"}})["success"], true);
  // A new hash would carry a new salt and differ, so equal text proves that the second login wrote
  // nothing.
  EXPECT_EQ(text("SELECT SENHA FROM USUARIOS WHERE NOME = 'maria'"), stored);
  // Wrong password, unknown name, empty name, missing fields, no payload and an overlong name
  // share one reply, so it does not tell which part was wrong.
  for (const json& p : {json{{"nome", "maria"}, {"senha", "PW"}}, json{{"nome", "ninguem"}, {"senha", "pw"}},
                        json{{"nome", ""}, {"senha", "pw"}}, json{{"nome", "maria"}}, json(nullptr),
                        json{{"nome", std::string(300, 'm')}, {"senha", "pw"}}})  // a name wider than the column
    EXPECT_EQ(ok("login", p), fail) << p.dump();
}

TEST_F(UsersDb, HashFormsAtLogin) {
  // 4 + 54 = 58 bytes start like a hash but are too short for one, so the text counts as a plain
  // password and logs in when typed literally.
  const std::string fake58 = "$2b$" + std::string(54, 'q');
  insert_user("legado", fake58);
  EXPECT_EQ(ok("login", {{"nome", "legado"}, {"senha", fake58}})["success"], true);
  // A cost-12 hash, as the recovery writes it, made by the other implementation.
  platform::ChildSpec child{.program = "/usr/bin/python3",
                           .args = {"-c", "import bcrypt;print(bcrypt.hashpw(b'forte', bcrypt.gensalt(12)).decode())"}};
  auto h = platform::run_child(child);
  ASSERT_TRUE(h && h->succeeded());
  // print ends its output with a newline, which would make the stored hash 61 bytes long, so the
  // text is cut there.
  std::string hash12 = h->out.substr(0, h->out.find('\n'));
  insert_user("recuperado", hash12, " ADMIN ");
  auto r = ok("login", {{"nome", "recuperado"}, {"senha", "forte"}});
  ASSERT_EQ(r["success"], true);
  // The role was stored as " ADMIN ". The session shows it trimmed, and it counts as
  // administrator: permOsHistory is true though no flag was set for this user.
  EXPECT_EQ(r["user"]["privilegio"], "ADMIN");
  EXPECT_EQ(r["user"]["permOsHistory"], true);
  // A valid hash of another cost is left as it is; login does not bring it down to the cost 10
  // used for new passwords.
  EXPECT_EQ(text("SELECT SENHA FROM USUARIOS WHERE NOME = 'recuperado'"), hash12);
}

// A bcrypt hash made by the other implementation.
std::string python_bcrypt_hash(const std::string& password, int cost = 10) {
  platform::ChildSpec child;
  child.program = "/usr/bin/python3";
  child.args = {"-c", "import bcrypt,os,sys; sys.stdout.write(bcrypt.hashpw(os.environb[b'PW'], "
                      "bcrypt.gensalt(int(os.environ['C']))).decode())"};
  child.env = {{"PW", password}, {"C", std::to_string(cost)}};
  child.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child(child);
  // An empty string stands for failure. It fails the is_bcrypt_hash assertion of the caller, so no
  // blank password is inserted by mistake.
  return r && r->succeeded() ? r->out : std::string();
}

TEST_F(UsersDb, NulBytesAndPasswordsLongerThanBcryptReads) {
  // The explicit length 7 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "abc".
  const std::string nul = std::string("abc\0def", 7);
  // The two lengths sit on either side of the limit: 72 is the longest allowed password, 73 the
  // shortest refused one.
  const std::string b72(72, 'k'), b73(73, 'k');
  std::string c36, c37;  // 72 and 74 bytes of two-byte characters
  for (int i = 0; i < 36; ++i) c36 += "ç";
  c37 = c36 + "ç";
  const std::string too_long = "A senha pode ter no máximo 72 bytes (cada letra acentuada conta como 2).";
  const std::string bad_char = "A senha contém um caractere inválido.";
  // The first access refuses both before anything is written.
  for (const auto& [pw, message] : {std::pair{b73, too_long}, {nul, bad_char}})
    EXPECT_EQ(fails("complete-first-access", {{"username", "chefe"}, {"senha", pw}}), message);
  // An empty list after the refusals proves that neither attempt left an administrator behind.
  EXPECT_EQ(ok("list-initial-admins", nullptr), json::array());
  // Creates user 1, the account the update cases below aim at and the id that kAdmin carries.
  ASSERT_EQ(ok("complete-first-access", {{"username", "chefe"}, {"senha", "segredo1"}}), (json{{"success", true}}));
  struct Case { const char* channel; json payload; std::string message; } refused[] = {
      {"create-user", {{"nome", "n1"}, {"senha", nul}, {"user", kAdmin}}, bad_char},
      {"create-user", {{"nome", "n2"}, {"senha", b73}, {"user", kAdmin}}, too_long},
      {"create-user", {{"nome", "n3"}, {"senha", c37}, {"user", kAdmin}}, too_long},
      // A name with a control character (a NUL, an escape) is no name anyone typed.
      {"create-user", {{"nome", nul}, {"senha", "x1"}, {"user", kAdmin}}, "Nome de usuário inválido."},
      {"create-user", {{"nome", "caixa\x1b"}, {"senha", "x1"}, {"user", kAdmin}}, "Nome de usuário inválido."},
      {"update-user", {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}, {"senha", b73}, {"user", kAdmin}},
       too_long},
      {"update-user", {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}, {"senha", nul}, {"user", kAdmin}},
       bad_char},
  };
  // Read before the refused calls, so the comparison after them shows that neither refused update
  // touched the stored hash. The count of 1 does the same for the refused creations.
  const std::string before = text("SELECT SENHA FROM USUARIOS WHERE ID = 1");
  for (const auto& c : refused) EXPECT_EQ(fails(c.channel, c.payload), c.message) << c.payload.dump();
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS VARCHAR(9)) FROM USUARIOS"), "1");
  EXPECT_EQ(text("SELECT SENHA FROM USUARIOS WHERE ID = 1"), before);

  // Exactly 72 bytes is allowed, in any characters, and logs in with all of them.
  for (const auto& [name, pw] : {std::pair{"k72", b72}, {"c36", c36}}) {
    ASSERT_TRUE(ok("create-user", {{"nome", name}, {"senha", pw}, {"user", kAdmin}}).contains("id"));
    EXPECT_EQ(ok("login", {{"nome", name}, {"senha", pw}})["success"], true) << name;
    // Dropping the 72nd byte must fail, which proves that the last byte takes part in the check.
    // For c36 the cut falls inside the final two-byte character.
    EXPECT_EQ(ok("login", {{"nome", name}, {"senha", pw.substr(0, 71)}})["success"], false) << name;
    EXPECT_TRUE(python_bcrypt_checks(pw, text(std::string("SELECT SENHA FROM USUARIOS WHERE NOME = '") + name + "'")));
  }

  // A hash stored before the limit, of a 100-byte password, keeps working with
  // that password. bcrypt reads 72 bytes of it, so a login that differs only
  // after them is let in as it always was; one byte short of 72 is not.
  const std::string long_pw = std::string(72, 'L') + std::string(28, 'x');
  const std::string stored = python_bcrypt_hash(long_pw);
  // Catches a failed script run, whose empty result would otherwise be planted as the password.
  ASSERT_TRUE(is_bcrypt_hash(stored)) << stored;
  insert_user("antigo", stored);
  for (const auto& [pw, success] : {std::pair{long_pw, true}, {std::string(72, 'L') + "outro final", true},
                                    {std::string(72, 'L'), true}, {std::string(71, 'L'), false}})
    EXPECT_EQ(ok("login", {{"nome", "antigo"}, {"senha", pw}})["success"], success) << pw.size();

  // A password cut at a NUL byte used to log in as the part before it.
  insert_user("nulo", *hash_password("abc"));
  // One account holds a hash and the other plain text, so both ways of comparing a password meet
  // the NUL byte.
  insert_user("legado0", "abc");
  for (const char* name : {"nulo", "legado0"}) {
    EXPECT_EQ(ok("login", {{"nome", name}, {"senha", nul}}),
              (json{{"success", false}, {"message", "Usuário ou senha inválidos."}})) << name;
    // The name is held to the same rule: "nulo" followed by a NUL and more text must not find the
    // account "nulo".
    EXPECT_EQ(ok("login", {{"nome", std::string(name) + std::string("\0x", 2)}, {"senha", "abc"}})["success"], false);
    // Comes last on purpose: this success rewrites the plain password of legado0 as a hash, and
    // the refusals above are meant to meet it as plain text.
    EXPECT_EQ(ok("login", {{"nome", name}, {"senha", "abc"}})["success"], true) << name;
  }
}

// The shell's IPC command over the real router and this database: the road
// the login page takes, with the process's own count of failed logins.
class LoginThroughShell : public UsersDb {
 protected:
  // The base setup runs first because the shell state is given the pool it creates.
  void SetUp() override {
    UsersDb::SetUp();
    state.set_pool(pool);
    services.report_ipc_error = [](std::string_view, std::string_view, std::string_view) {};
    app::emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt);
  }
  // A dispatch that fails is recorded as a test failure and returned as null, so the caller's
  // comparison fails too instead of reading a result that is not there.
  json login(const std::string& nome, const std::string& senha) {
    auto r = app::ipc_dispatch(ctx, "login", {{"nome", nome}, {"senha", senha}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  app::AppState state;
  test::FakeShell shell;
  app::ShellServices services;
  app::Clock clock;
  // Built from the members above it. Members are initialised in declaration order, so moving it up
  // would hand over objects that do not exist yet.
  app::ShellContext ctx{state, shell, services, clock, app::default_router(), {}};
};

// A wrong password and a running wait both answer success false and differ in the message, so the
// tests compare whole replies.
const json kInvalid = {{"success", false}, {"message", "Usuário ou senha inválidos."}};
// The seconds are part of the expected text, so the length of the wait is checked as well as its
// presence.
json wait_reply(int seconds) {
  return {{"success", false}, {"message", "Muitas tentativas. Aguarde " + std::to_string(seconds) + " segundos."}};
}

// Five failures are free, the sixth check has to wait 2 s after the fifth failure, and a failed
// sixth raises the wait to 4 s. The waits are real: the test sleeps through two of 2 s each.
TEST_F(LoginThroughShell, SixWrongPasswordsThenTheRightOne) {
  using steady = std::chrono::steady_clock;
  insert_user("Caixa Um", *hash_password("certa"));
  insert_user("Outra", *hash_password("dela"));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login("Caixa Um", "errada"), kInvalid) << i;
  // Read after the fifth reply, so it is no earlier than the moment the throttle counts from.
  // Sleeping until this time plus 2 s therefore cannot end too soon.
  const auto fifth = steady::now();

  // The 6th waits: it and the right password right after it are answered at
  // once with the wait, unchecked, in any spelling of the name.
  for (const auto& [name, pw] : {std::pair{"Caixa Um", "errada"}, {"Caixa Um", "certa"}, {" CAIXA UM ", "certa"}})
    EXPECT_EQ(login(name, pw), wait_reply(2)) << name << pw;
  // The refused tries, one with the right password among them, log nobody in. They do not add to
  // the wait either: it stayed at 2 s for all three.
  EXPECT_FALSE(state.session_user());
  // Another name keeps its own count.
  EXPECT_EQ(login("Outra", "x"), kInvalid);

  // After the wait the right one logs in, and the shell keeps the user.
  std::this_thread::sleep_until(fifth + std::chrono::seconds(2));
  // The success also proves that the three tries made during the wait were not counted as
  // failures, since a longer wait would still be running now.
  auto in = login("Caixa Um", "certa");
  ASSERT_EQ(in["success"], true) << in.dump();
  ASSERT_TRUE(state.session_user());
  EXPECT_EQ((*state.session_user())["nome"], "Caixa Um");

  // The success cleared the count: five free attempts again, and after the
  // wait of the 6th, the 6th is checked; a 7th at once must wait 4 s.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login("Caixa Um", "errada"), kInvalid) << i;
  const auto again = steady::now();
  EXPECT_EQ(login("Caixa Um", "errada"), wait_reply(2));
  std::this_thread::sleep_until(again + std::chrono::seconds(2));
  EXPECT_EQ(login("Caixa Um", "errada"), kInvalid);
  // The failed sixth check started the next wait, and the right password gets no exception from
  // it.
  EXPECT_EQ(login("Caixa Um", "certa"), wait_reply(4));
}

TEST_F(LoginThroughShell, EightClientsAtOnceGetFiveChecksBeforeTheWait) {
  insert_user("Alvo", *hash_password("certa"));
  // Atomic because eight threads count at once. "other" catches a dispatch error or an unexpected
  // reply, which would otherwise vanish from the totals.
  std::atomic<int> checked{0}, waited{0}, other{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Client c numbers its passwords from c * 1000. With a pause of 5 ms, 1.5 s holds at most
        // about 300 tries, so the ranges do not meet and each password is different.
        auto r = app::ipc_dispatch(ctx, "login", {{"nome", "Alvo"}, {"senha", "tentativa" + std::to_string(c * 1000 + i)}});
        // The wait is compared as 2 s for the whole burst. The reply names the full wait and not
        // what is left of it, so late in the burst it still has to say 2.
        if (r && *r == kInvalid) ++checked;
        else if (r && *r == wait_reply(2)) ++waited;
        else ++other;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  // Joining first makes the counters final and ends the threads' use of the shared context before
  // the checks below.
  for (auto& t : clients) t.join();
  // Whatever the timing, the 6th check comes 2 s after the 5th failure at the
  // earliest, and the 1.5 s burst ends before that.
  EXPECT_EQ(checked, 5);
  // More than one waiting reply per client on average, so the burst really kept running into the
  // wait.
  EXPECT_GT(waited, 8);
  EXPECT_EQ(other, 0);
  // The throttle keeps the name in lower case. Its count equals the checked attempts: those turned
  // away by the wait were not added.
  EXPECT_EQ(state.login_throttle.failures("alvo"), 5);
}

TEST_F(UsersDb, PoolFailureIsTheCallsFailure) {
  // A pool of one connection can be emptied by a single checkout, and the short timeout keeps the
  // test from waiting long for the failure.
  auto cfg = tdb.config(1);
  cfg.checkout_timeout = std::chrono::milliseconds(300);
  auto small = db::build_pool(cfg);
  ASSERT_TRUE(small);
  auto held = db::get_connection(*small);  // the only connection: the login finds none
  ASSERT_TRUE(held);
  auto o = dispatch_channel(*small, "login", {{"nome", "a"}, {"senha", "b"}});
  ASSERT_TRUE(o.is_error());
  // A busy database has to surface as an error. Answered as an ordinary failed login, it would
  // tell the user that the password was wrong.
  EXPECT_EQ(o.error, db::kDatabaseBusy);
}

TEST_F(UsersDb, PermissionChunksStayWithTheirUser) {
  json tree = default_permission_tree(false, true, true, true, true, true);
  // The addition ,"pad":"" costs 1 + 5 + 1 + 2 = 9 bytes besides its filling, hence the 9. The
  // total of 1253 makes three chunks: 450, 450 and 353.
  tree["pad"] = std::string(1253 - tree.dump().size() - 9, 'x');  // "pad":"..." brings it to 1,253 bytes
  ASSERT_EQ(tree.dump().size(), 1253u);
  auto c = db::get_connection(pool);
  ASSERT_TRUE(c);
  // Users 1 and 12 are chosen because "USER_PERMS_1" is also the start of "USER_PERMS_12". Code
  // that matched by prefix alone would mix or delete the other user's rows.
  save_user_permissions(c->conn(), 1, tree);
  save_user_permissions(c->conn(), 12, json{{"other", true}});
  auto rows = tdb.admin().query(
      "SELECT TRIM(CHAVE), CHAR_LENGTH(VALOR) FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'USER_PERMS_1' ORDER BY 1");
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& r : *rows) got.emplace_back(std::get<std::string>(r[0].value), std::get<int64_t>(r[1].value));
  // The underscore sorts after the digit 2, so user 12 comes first. Its tree {"other":true} is 14
  // characters and fits in one value, so its key has no chunk number; the long tree is numbered
  // from 0.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"USER_PERMS_12", 14}, {"USER_PERMS_1_0", 450}, {"USER_PERMS_1_1", 450}, {"USER_PERMS_1_2", 353}}));
  EXPECT_EQ(load_user_permissions(c->conn(), 1), tree);
  EXPECT_EQ(load_user_permissions(c->conn(), 12), (json{{"other", true}}));
}

TEST_F(UsersDb, UserAdministrationRefusals) {
  ASSERT_EQ(ok("complete-first-access", {{"username", "chefe"}, {"senha", "segredo1"}}), (json{{"success", true}}));
  // A hand-made session that may manage users and holds one more right, the products leaf. That
  // leaf is therefore what it can pass on to others.
  const json manager = {{"id", 2},
                        {"privilegio", "Vendedor"},
                        {"permCadastro", true},
                        {"permissoes", {{"gestao", {{"configuracoes", {{"usuarios", true}}}, {"cadastros", {{"produtos", true}}}}}}}};
  auto created = ok("create-user", {{"nome", "gerente"}, {"senha", "x1"}, {"privilegio", "Vendedor"},
                                    {"permissoes", manager["permissoes"]}, {"user", kAdmin}});
  // The ids 2, 3 and 4 are asserted because the payloads below name these accounts by number.
  ASSERT_EQ(created["id"], 2);
  EXPECT_EQ(ok("create-user", {{"nome", "caixa"}, {"senha", "x2"},
                               {"permissoes", {{"gestao", {{"cadastros", {{"produtos", true}}}}}}}, {"user", manager}})["id"], 3);
  ASSERT_EQ(ok("create-user", {{"nome", "adm2"}, {"senha", "x3"}, {"privilegio", "admin"}, {"user", kAdmin}})["id"], 4);
  // Several cases break two rules at once, and the expected message shows which check comes first.
  // A manager demoting user 1 hears about the initial administrator, not about administrator
  // accounts in general; user 1 deleting itself hears about its own login, while administrator 9
  // gets the initial-administrator message.
  struct Case { const char* channel; json payload; const char* message; } cases[] = {
      {"create-user", {{"nome", "novo"}, {"senha", "a"}, {"privilegio", "Administrador"}, {"user", manager}},
       "Apenas administradores podem criar contas de administrador."},
      {"update-user", {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Vendedor"}, {"user", kAdmin}},
       "O administrador inicial não pode ser excluído ou perder seu perfil."},
      // The account is the reason, whatever rights the form sends along.
      {"update-user", {{"id", 4}, {"nome", "adm2"}, {"privilegio", "Vendedor"}, {"permissoes", {{"x", false}}}, {"user", manager}},
       "Apenas administradores podem alterar uma conta de administrador."},
      {"update-user", {{"id", 4}, {"nome", "adm2"}, {"privilegio", "Vendedor"}, {"user", manager}},
       "Apenas administradores podem alterar uma conta de administrador."},
      {"update-user", {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Vendedor"}, {"user", manager}},
       "O administrador inicial não pode ser excluído ou perder seu perfil."},
      {"update-user", {{"id", 3}, {"nome", "caixa"}, {"permissoes", {{"gestao", {{"financeiro", {{"cheques", true}}}}}}}, {"user", manager}},
       "Sem permissão para conceder permissões que você não possui."},
      {"update-user", {{"id", 2}, {"nome", "gerente"}, {"permissoes", {{"gestao", {{"configuracoes", {{"usuarios", true}}}}}}}, {"user", manager}},
       "Não é possível alterar as próprias permissões."},
      {"delete-user", {{"id", 1}, {"user", kAdmin}}, "Não é possível excluir o próprio usuário logado."},
      {"delete-user", {{"id", 1}, {"user", {{"id", 9}, {"privilegio", "admin"}}}},
       "O administrador inicial não pode ser excluído ou perder seu perfil."},
      {"delete-user", {{"id", 0}, {"user", kAdmin}}, "Identificador de usuário inválido."},
      {"delete-user", {{"id", -1}, {"user", kAdmin}}, "Identificador de usuário inválido."},
      {"delete-user", {{"id", "abc"}, {"user", kAdmin}}, "Identificador de usuário inválido."},
      {"create-user", {{"nome", std::string(51, 'a')}, {"senha", "a"}, {"user", kAdmin}}, "Nome de usuário inválido."},
      {"create-user", {{"nome", "   "}, {"senha", "a"}, {"user", kAdmin}}, "Nome de usuário inválido."},
      {"create-user", {{"nome", "sem"}, {"user", kAdmin}}, "Senha obrigatória para criar usuário."},
      {"get-all-users", {{"user", {{"id", 5}, {"privilegio", "Vendedor"}}}}, "Sem permissão para gerenciar usuários."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.channel, c.payload), c.message) << c.payload.dump();
  // The attempts to demote user 1, one by an administrator and one by a manager, left the role in
  // place.
  EXPECT_EQ(text("SELECT PRIVILEGIO FROM USUARIOS WHERE ID = 1"), "Administrador");
  // 50 accented characters are more than 50 bytes and still a valid name.
  std::string accented;
  // The limit counts characters: 50 times "é" is 100 bytes in UTF-8 and passes, while the 51 plain
  // letters above were refused.
  for (int i = 0; i < 50; ++i) accented += "é";
  EXPECT_TRUE(ok("create-user", {{"nome", accented}, {"senha", "a"}, {"user", kAdmin}}).contains("id"));
  auto list = ok("get-all-users", {{"user", kAdmin}});
  // The five are chefe, gerente, caixa, adm2 and the accented name; the refused creations added
  // nobody.
  ASSERT_EQ(list.size(), 5u);
  for (const auto& u : list) {
    EXPECT_FALSE(u.contains("SENHA"));
    EXPECT_TRUE(u["permissoes"].is_object());
  }
  EXPECT_EQ(ok("delete-user", {{"id", 3}, {"user", kAdmin}}), json::array());
  // Deleting an id that does not exist gives the same empty answer as a real deletion, so
  // repeating the call is no error.
  EXPECT_EQ(ok("delete-user", {{"id", 99}, {"user", kAdmin}}), json::array());
  // The permission rows of user 3 went with the account. The prefix match covers the plain key and
  // numbered chunks alike.
  EXPECT_EQ(text("SELECT CHAVE FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'USER_PERMS_3'"), "<none>");

  // A manager hands on an order leaf it holds, though its session names the
  // order flag after another leaf.
  const json os_manager = {
      {"id", 2},
      {"privilegio", "Vendedor"},
      {"permissoes", {{"gestao", {{"configuracoes", {{"usuarios", true}}}}}, {"os", {{"finalizar", true}}}}}};
  EXPECT_TRUE(ok("create-user", {{"nome", "tecnico"}, {"senha", "x5"}, {"permissoes", {{"os", {{"finalizar", true}}}}},
                                 {"user", os_manager}})
                  .contains("id"));
  // The same manager lacks os.gerenciar, so being allowed to finish orders does not let it grant
  // their management.
  EXPECT_EQ(fails("create-user", {{"nome", "tecnico2"}, {"senha", "x6"}, {"permissoes", {{"os", {{"gerenciar", true}}}}},
                                  {"user", os_manager}}),
            "Sem permissão para conceder permissões que você não possui.");
}

// The user form's save: every leaf of the tree, the boxes named ticked, and
// the coarse flags of the groups that hold a ticked box.
json form_tree(std::initializer_list<std::string_view> boxes) {
  // Starts from the default tree with every flag off, so unticked boxes are present in the payload
  // too, as they are when the form sends them.
  json t = default_permission_tree(false, false, false, false, false, false);
  for (std::string_view b : boxes) {
    std::string pointer = "/" + std::string(b);
    // Turns a dotted name into a JSON pointer: "pdv.sangria_suprimento" becomes
    // "/pdv/sangria_suprimento". Writing through a pointer creates what is missing, so a misspelt
    // box would silently add a new leaf.
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    t[json::json_pointer(pointer)] = true;
  }
  return t;
}
// The coarse flags are worked out from the same tree, so they agree with the boxes. A test that
// needs them to disagree overwrites a flag afterwards. There is no id in here; an update has to
// add it.
json form_save(const std::string& nome, const std::string& senha, const json& tree, const json& user) {
  return {{"nome", nome},
          {"senha", senha},
          {"privilegio", "Caixa"},
          {"permissoes", tree},
          {"permCadastro", gestao_section_granted(tree, "cadastros")},
          {"permFinanceiro", gestao_section_granted(tree, "financeiro")},
          {"permRelatorios", gestao_section_granted(tree, "relatorios")},
          {"permConfig", gestao_section_granted(tree, "configuracoes")},
          {"permOsConfig", permission_path_granted(tree, "os.configuracoes")},
          {"user", user}};
}

// Any settings box gives the session the coarse settings flag; the user and
// backup guards go by their own leaves, and by the flag only for a user whose
// tree has no backup leaf.
TEST_F(UsersDb, UserAndBackupGuardsGoByTheirOwnLeavesNotByAnySettingsBox) {
  ASSERT_EQ(ok("complete-first-access", {{"username", "chefe"}, {"senha", "segredo1"}}), (json{{"success", true}}));
  for (auto [nome, box] : {std::pair{"impressora", "gestao.configuracoes.impressora"},
                           std::pair{"gerente", "gestao.configuracoes.usuarios"},
                           std::pair{"backup", "gestao.configuracoes.backup"}})
    ASSERT_TRUE(ok("create-user", form_save(nome, "senha123", form_tree({box}), kAdmin)).contains("id"));
  // The settings flag alone, as an older database keeps it: no tree anywhere.
  ASSERT_TRUE(tdb.admin().exec(
      "INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO, PERM_CONFIG) VALUES ('antigo', 'senha123', 'Vendedor', 1)"));
  // A chooser that returns nothing acts as a cancelled dialog. A restore that gets past its guard
  // thus ends with "canceled" and does not touch the database.
  platform::install_file_chooser([](const platform::FileDialog&) { return std::optional<fs::path>(); });
  struct Who {
    const char* nome;
    const char* senha;
    bool users;
    bool backups;
  } const table[] = {
      {"chefe", "segredo1", true, true},  {"impressora", "senha123", false, false},
      {"gerente", "senha123", true, false}, {"backup", "senha123", false, true},
      {"antigo", "senha123", false, true},
  };
  const json users_no = "Sem permissão para gerenciar usuários.", restore_no = "Sem permissão para restaurar o banco de dados.";
  // Turns either outcome into JSON, an error becoming its text, so one comparison can expect a
  // value for one user and a refusal for another.
  auto answer = [&](std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool, channel, payload);
    return o.is_error() ? json(o.error) : o.value;
  };
  for (const auto& w : table) {
    // The session comes from a real login instead of being written by hand, so the guards see
    // exactly what the login derives from the stored tree or flag.
    const json login = ok("login", {{"nome", w.nome}, {"senha", w.senha}});
    ASSERT_EQ(login["success"], true) << w.nome;
    const json& session = login["user"];
    // All five users hold the coarse settings flag, so the differences in the table must come from
    // something finer than that flag.
    ASSERT_EQ(session["permConfig"], true) << w.nome;
    const std::string novo = std::string("novo_") + w.nome, alvo = std::string("alvo_") + w.nome;
    // The administrator creates the account to be deleted, so it exists whether or not the user
    // under test may create one.
    const json victim = ok("create-user", {{"nome", alvo}, {"senha", "alvo1234"}, {"user", kAdmin}})["id"];
    // No box is ticked, so a refusal comes from the guard on user management and not from the rule
    // about granting rights one lacks.
    const json created = answer("create-user", form_save(novo, "novo1234", form_tree({}), session));
    if (w.users)
      EXPECT_TRUE(created.is_object() && created.contains("id")) << w.nome << " " << created.dump();
    else
      EXPECT_EQ(created, users_no) << w.nome;
    // The row is read as well as the reply, so a call that refused and still wrote, or agreed and
    // wrote nothing, would be noticed.
    EXPECT_EQ(text("SELECT NOME FROM USUARIOS WHERE NOME = '" + novo + "'"), w.users ? novo : "<none>") << w.nome;
    EXPECT_EQ(answer("delete-user", {{"id", victim}, {"user", session}}), w.users ? json::array() : users_no) << w.nome;
    EXPECT_EQ(text("SELECT NOME FROM USUARIOS WHERE NOME = '" + alvo + "'"), w.users ? "<none>" : alvo) << w.nome;
    const json canceled = {{"success", true}, {"canceled", true}};
    // The order of the steps shows in the answer: without the right the refusal comes before any
    // dialog, with it the dialog opens and is cancelled.
    EXPECT_EQ(answer("restore-unificado", {{"user", session}}), w.backups ? canceled : restore_no) << w.nome;
    // A relative path is refused once the permission check has passed. The two messages tell which
    // check stopped the call, and no restore starts in either case.
    EXPECT_EQ(answer("restore-database", {{"candidate", "relativo.fdb"}, {"user", session}}),
              w.backups ? json("Arquivo candidato para restauração inválido ou inexistente.") : restore_no)
        << w.nome;
  }
  // The chooser belongs to the whole process, so it is taken out again or later tests would
  // inherit it.
  platform::install_file_chooser(nullptr);
}

// The form sends the whole tree, the boxes the manager lacks still ticked:
// what the user already holds stays, only what is new must be the manager's.
TEST_F(UsersDb, AManagerSavesAUserHoldingRightsItLacksButGrantsNoNewOnes) {
  ASSERT_EQ(ok("complete-first-access", {{"username", "chefe"}, {"senha", "segredo1"}}), (json{{"success", true}}));
  ASSERT_EQ(ok("create-user", form_save("gerente", "senha123", form_tree({"gestao.configuracoes.usuarios"}), kAdmin))["id"], 2);
  ASSERT_EQ(ok("create-user", form_save("caixa", "senha123",
                                        form_tree({"pdv.sangria_suprimento", "gestao.financeiro.cheques"}), kAdmin))["id"],
            3);
  ASSERT_EQ(ok("create-user", form_save("outro", "senha123", form_tree({}), kAdmin))["id"], 4);
  const json manager = ok("login", {{"nome", "gerente"}, {"senha", "senha123"}})["user"];
  // Confirms that the manager holds no finance right, so the cheque right kept below is really one
  // it could not grant.
  ASSERT_EQ(manager["permFinanceiro"], false);
  // Keeps the tree of user 3 as the list reports it, which is what a form would show and send back
  // unchanged.
  json shown;
  for (const auto& row : ok("get-all-users", {{"user", manager}}))
    if (row["ID"] == 3) shown = row["permissoes"];
  ASSERT_EQ(shown["pdv"]["sangria_suprimento"], true);

  // A new password, the boxes as the list gave them.
  EXPECT_EQ(ok("update-user", [&] {
              // form_save builds a payload for creation, so the id of the account to change is
              // added here.
              json p = form_save("caixa", "nova1234", shown, manager);
              p["id"] = 3;
              return p;
            }()),
            json::array());
  // The login proves that the new password was stored, and the two checks after it that the rights
  // outside the manager's own survived the save.
  const json cashier = ok("login", {{"nome", "caixa"}, {"senha", "nova1234"}});
  ASSERT_EQ(cashier["success"], true);
  EXPECT_EQ(cashier["user"]["permissoes"], shown);
  EXPECT_EQ(cashier["user"]["permFinanceiro"], true);

  // Joins both tables, password hashes and permission rows included, into one text, so a write
  // anywhere in them shows up as a difference.
  auto rows = [&] {
    std::string all;
    for (const auto& r : test::query_json(tdb.admin(), "SELECT ID, NOME, SENHA, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, "
                                                       "PERM_RELATORIOS, PERM_CONFIG, PERMISSOES_JSON FROM USUARIOS ORDER BY ID"))
      all += r.dump() + "\n";
    for (const auto& r : test::query_json(tdb.admin(), "SELECT CHAVE, VALOR FROM CONFIGURACOES ORDER BY CHAVE"))
      all += r.dump() + "\n";
    return all;
  };
  // Taken after the permitted save, so the comparison at the end covers just the refused calls.
  const std::string before = rows();
  json more = shown;
  // Neither the manager nor user 3 holds this leaf. The rights kept beside it must not carry it
  // through.
  more["gestao"]["relatorios"]["operacoes"] = true;
  json flag_only = form_save("outro", "outra123", form_tree({}), manager);
  // Tree and flag disagree here: no finance box is ticked, but the coarse flag asks for the group,
  // and that alone must be refused.
  flag_only["permFinanceiro"] = true;
  struct Case {
    const char* what;
    json payload;
  } const cases[] = {
      {"a right of another user's", form_save("outro", "outra123", form_tree({"pdv.sangria_suprimento"}), manager)},
      {"a flag nobody held", flag_only},
      {"a new right beside the kept ones", form_save("caixa", "outra123", more, manager)},
  };
  for (const auto& c : cases) {
    json p = c.payload;
    p["id"] = p["nome"] == "caixa" ? 3 : 4;
    EXPECT_EQ(fails("update-user", p), "Sem permissão para conceder permissões que você não possui.") << c.what;
  }
  // A new account has nothing to keep, so a leaf that user 3 may retain on an update is refused on
  // a creation.
  EXPECT_EQ(fails("create-user", form_save("novo", "novo1234", form_tree({"pdv.sangria_suprimento"}), manager)),
            "Sem permissão para conceder permissões que você não possui.");
  // The refused updates also carried new passwords. Equal snapshots show that a refusal drops the
  // whole save and not just the rights.
  EXPECT_EQ(rows(), before);
}

TEST_F(UsersDb, FirstAccessAndItsBinding) {
  EXPECT_EQ(ok("list-initial-admins", nullptr), json::array());
  EXPECT_EQ(fails("complete-first-access", {{"username", std::string(51, 'a')}, {"senha", "x"}}),
            "Nome do administrador inicial inválido.");
  // The payload has both a 58-byte hash and a password. The malformed hash is refused; the call
  // does not fall back to the password beside it.
  EXPECT_EQ(fails("complete-first-access", {{"username", "a"}, {"hash", "$2b$" + std::string(54, 'x')}, {"senha", "x"}}),
            "Hash de senha inválido.");
  // Stores the name trimmed, creates user 1 and binds it as the initial administrator in one call,
  // as the recovery state below shows.
  EXPECT_EQ(ok("complete-first-access", {{"username", " chefe "}, {"senha", "segredo1"}}), (json{{"success", true}}));
  EXPECT_EQ(fails("complete-first-access", {{"username", "outro"}, {"senha", "segredo1"}}),
            "Administrador inicial já configurado.");
  EXPECT_EQ(ok("get-first-admin-recovery-state", nullptr),
            (json{{"ID", 1}, {"USER_ID", 1}, {"LAST_REQUEST", nullptr}, {"PENDING", nullptr}}));
  // Marking the account that is already bound succeeds again, and no caller is asked for in that
  // case.
  EXPECT_EQ(ok("mark-first-admin-recovery", {{"userId", 1}}), (json{{"success", true}}));
  // The id must be a JSON number here, although a session id may also arrive as text.
  EXPECT_EQ(fails("mark-first-admin-recovery", {{"userId", "1"}}), "Identificador de usuário inválido.");
  ok("create-user", {{"nome", "vend"}, {"senha", "a"}, {"user", kAdmin}});
  ok("create-user", {{"nome", "adm2"}, {"senha", "a"}, {"privilegio", "admin"}, {"user", kAdmin}});
  // Users 2 and 3 fail for different reasons: the first is no administrator, the second is one but
  // comes after the binding to user 1.
  EXPECT_EQ(fails("mark-first-admin-recovery", {{"userId", 2}}),
            "Apenas um administrador pode ser marcado como administrador inicial.");
  EXPECT_EQ(fails("mark-first-admin-recovery", {{"userId", 3}}), "Administrador inicial já definido.");
  auto login = ok("login", {{"nome", "chefe"}, {"senha", "segredo1"}});
  EXPECT_EQ(login["user"]["permConfig"], true);
  // The initial administrator gets the user-management leaf without having been given a tree.
  EXPECT_EQ(login["user"]["permissoes"]["gestao"]["configuracoes"]["usuarios"], true);
}

// Two first-access saves at once (two screens of a new installation): one
// makes the administrator, the other is told so, never a database error.
TEST_F(UsersDb, FirstAccessSavedTwiceAtOnce) {
  // Hashed once beforehand, so both calls go straight to their database work and overlap there
  // instead of spending their time in bcrypt.
  const std::string hash = *hash_password("segredo1");
  // Asking for the state also creates FIRST_ADMIN_RECOVERY, which the first DELETE in the loop
  // needs.
  ASSERT_TRUE(ok("get-first-admin-recovery-state", nullptr).is_null());
  // The outcome depends on timing, so the race is run eight times, each time on emptied tables
  // that look like a new installation.
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(tdb.admin().exec("DELETE FROM FIRST_ADMIN_RECOVERY"));
    ASSERT_TRUE(tdb.admin().exec("DELETE FROM USUARIOS"));
    // Each thread writes its own slot and both are joined before the slots are read, so no lock is
    // needed. The pool's two connections let the calls run side by side.
    DispatchOutcome replies[2];
    std::thread a([&] { replies[0] = dispatch_channel(pool, "complete-first-access", {{"username", "um"}, {"hash", hash}}); });
    std::thread b([&] { replies[1] = dispatch_channel(pool, "complete-first-access", {{"username", "dois"}, {"hash", hash}}); });
    a.join();
    b.join();
    // Exactly one call may succeed: 2 would mean two initial administrators, 0 that each blocked
    // the other.
    const int made = replies[0].is_value() + replies[1].is_value();
    EXPECT_EQ(made, 1) << round << ": " << replies[0].error << " / " << replies[1].error;
    for (const auto& r : replies)
      if (r.is_error()) EXPECT_EQ(r.error, "Administrador inicial já configurado.") << round;
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM USUARIOS"), "1");
  }
}

TEST_F(UsersDb, PublicMarkNeedsExactlyOneAdministratorWhileUnbound) {
  insert_user("a1", "x", "Técnico");  // user 1 is no administrator: nothing is bound
  insert_user("a2", "x", "Administrador");
  insert_user("a3", "x", "Administrador");
  EXPECT_EQ(ok("get-first-admin-recovery-state", nullptr), nullptr);
  // With two administrators the choice is ambiguous, so a mark without a caller is refused. The
  // next call makes the same choice with administrator 3 as caller and is accepted.
  EXPECT_EQ(fails("mark-first-admin-recovery", {{"userId", 2}}), "Autenticação obrigatória.");
  EXPECT_EQ(ok("mark-first-admin-recovery", {{"userId", 2}, {"user", {{"id", 3}, {"privilegio", "Administrador"}}}}),
            (json{{"success", true}}));
  EXPECT_EQ(ok("get-first-admin-recovery-state", nullptr)["USER_ID"], 2);
}

// Called in-process by the password recovery and by the user operations; no channel.
TEST_F(UsersDb, RecoveryUserAndProtectionFollowTheBinding) {
  // Goes directly to the module's dispatcher, because these operations are not reachable as
  // channels through the router.
  auto call = [&](std::string_view op, const json& p) { return users_settings_dispatch(pool, op, p); };
  const std::string unbound =
      "Este banco ainda não possui vínculo do administrador inicial. Contate o suporte para migrar o cadastro "
      "original.";
  const json allowed = {{"success", true}};
  // No table yet: nobody is protected, and asking for the user creates nothing.
  EXPECT_EQ(call("firstAdminRecovery.protect", {{"userId", 1}, {"role", "Vendedor"}}).value, allowed);
  EXPECT_EQ(call("firstAdminRecovery.user", nullptr).error, unbound);
  EXPECT_FALSE(*db::table_exists(pool, "FIRST_ADMIN_RECOVERY"));
  // A table without row 1: user 1 is no administrator.
  insert_user("tec", "x", "Técnico");
  // The query creates the table but binds nobody, since the only user is a technician.
  EXPECT_EQ(ok("get-first-admin-recovery-state", nullptr), nullptr);
  EXPECT_EQ(call("firstAdminRecovery.user", nullptr).error, unbound);
  insert_user("chefe", "x", " Administrador ");
  ASSERT_EQ(ok("mark-first-admin-recovery", {{"userId", 2}}), allowed);
  // The role comes back as stored, blanks included, although it was trimmed to decide that user 2
  // is an administrator.
  EXPECT_EQ(call("firstAdminRecovery.user", nullptr).value,
            (json{{"ID", 2}, {"NOME", "chefe"}, {"PRIVILEGIO", " Administrador "}}));
  // Protection stops the bound user from losing the administrator role, and nothing else: user 1
  // may get any role. A payload without a role counts as losing it. The text "2" is allowed
  // through because it matches no id.
  struct Case { json payload; bool allowed; } cases[] = {
      {{{"userId", 2}, {"role", "ADMINISTRADOR"}}, true},
      {{{"userId", 2}, {"role", " admin "}}, true},
      {{{"userId", 2}, {"role", "Vendedor"}}, false},
      {{{"userId", 2}}, false},
      {{{"userId", 1}, {"role", "Vendedor"}}, true},
      {{{"userId", "2"}, {"role", "Vendedor"}}, true},  // not an integer: nobody's id
  };
  for (const auto& c : cases) {
    auto o = call("firstAdminRecovery.protect", c.payload);
    if (c.allowed)
      EXPECT_EQ(o.value, allowed) << c.payload.dump() << o.error;
    else
      EXPECT_EQ(o.error, kFirstAdminProtected) << c.payload.dump();
  }
  // The bound user changed behind the system's back.
  for (const char* change : {"UPDATE USUARIOS SET PRIVILEGIO = 'Vendedor' WHERE ID = 2", "DELETE FROM USUARIOS WHERE ID = 2"}) {
    // Written straight to the table, past the protection. The changes build on each other: the
    // user is first demoted, then gone, and both states give the same message.
    tdb.exec(change);
    EXPECT_EQ(call("firstAdminRecovery.user", nullptr).error, "Administrador inicial indisponível. Contate o suporte.")
        << change;
  }
}

TEST_F(UsersDb, SettingsHideReservedKeysAndRefuseThem) {
  // The reserved rows are planted with SQL because save-setting refuses their keys. They must stay
  // out of the list read at the end.
  tdb.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FISCAL_LAN_PROXY_TOKEN', 'segredo')");
  tdb.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('DATABASE_ID', 'id')");
  tdb.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('USER_PERMS_5', '{}')");
  // The backup leaf is enough for this caller to change settings; the caller without a tree
  // further down is refused.
  const json cfg = {{"id", 4}, {"privilegio", "Vendedor"},
                    {"permissoes", {{"gestao", {{"configuracoes", {{"backup", true}}}}}}}};
  EXPECT_EQ(ok("save-setting", {{"key", "  NOME_EMPRESA "}, {"value", "Loja"}, {"user", cfg}}), json::array());
  EXPECT_EQ(ok("save-setting", {{"key", "FLAG"}, {"value", true}, {"user", kAdmin}}), json::array());
  EXPECT_EQ(ok("save-setting", {{"key", "VAZIO"}, {"value", nullptr}, {"user", kAdmin}}), json::array());
  // 121 characters is too long, blanks trim to nothing, and the rest are reserved names, a
  // numbered chunk of the logo among them.
  for (auto key : {std::string(121, 'K'), std::string("  "), std::string("DATABASE_ID"),
                   std::string("FISCAL_LAN_PROXY_TOKEN"), std::string("USER_PERMS_1"), std::string("LOGO_DATA_URL_0")})
    EXPECT_EQ(fails("save-setting", {{"key", key}, {"value", "x"}, {"user", kAdmin}}), "Chave de configuração inválida.");
  EXPECT_EQ(fails("save-setting", {{"key", "A"}, {"value", "x"}, {"user", {{"id", 4}, {"privilegio", "Vendedor"}}}}),
            "Sem permissão para alterar configurações.");
  auto all = ok("get-all-settings", {{"user", kAdmin}});
  // Compared as a whole object, so a leaked reserved key fails the test. Values come back as text:
  // true as "true" and null as "".
  EXPECT_EQ(all, (json{{"NOME_EMPRESA", "Loja"}, {"FLAG", "true"}, {"VAZIO", ""}}));
}

TEST_F(UsersDb, LogoChunksAndTheImageReaderStorage) {
  // The prefix is 22 bytes, so the URL has 451, one more than a chunk of 450 holds, and needs a
  // second chunk for its last byte.
  const std::string url451 = "data:image/png;base64," + std::string(451 - 22, 'A');
  save_data_url_setting(pool, "LOGO_DATA_URL", url451);
  EXPECT_EQ(text("SELECT LIST(TRIM(CHAVE)) FROM (SELECT CHAVE FROM CONFIGURACOES ORDER BY CHAVE)"),
            "LOGO_DATA_URL_0,LOGO_DATA_URL_1");
  // The three are a text without image data, a prefix in capitals, and a URL one byte too long: 22
  // + (limit - 21). They are ignored without an error and the earlier logo stays.
  for (auto bad : {std::string("data:image"), std::string("DATA:IMAGE/png;base64,AAAA"),
                   "data:image/png;base64," + std::string(kMaxDataUrlBytes - 21, 'A')})
    save_data_url_setting(pool, "LOGO_DATA_URL", bad);
  EXPECT_EQ(load_data_url_setting(pool, "LOGO_DATA_URL"), url451);
  const std::string bigger = "data:image/png;base64," + std::string(2000, 'B');
  // 2022 bytes make five chunks, four of 450 and one of 222, in place of the former two.
  save_data_url_setting(pool, "LOGO_DATA_URL", bigger);
  EXPECT_EQ(load_data_url_setting(pool, "LOGO_DATA_URL"), bigger);
  // The list joins the chunks under the plain key, so the screen sees one logo and not its pieces.
  EXPECT_EQ(ok("get-all-settings", {{"user", kAdmin}})["LOGO_DATA_URL"], bigger);
  // Chunks 10, 2, 0, 1 join in number order; malformed numbers are ignored.
  tdb.exec("DELETE FROM CONFIGURACOES");
  for (auto [k, v] : {std::pair{"K_10", "e"}, {"K_2", "/x"}, {"K_0", "data:"}, {"K_1", "image"}, {"K_x", "!"},
                      {"K_", "!"}, {"K_-1", "!"}}) {
    db::Param p[] = {std::string(k), std::string(v)};
    ASSERT_TRUE(tdb.admin().exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?)", p));
  }
  // Sorted as text, K_10 would come before K_2 and give "data:imagee/x"; in number order "e" comes
  // last.
  EXPECT_EQ(load_data_url_setting(pool, "K"), "data:image/xe");
  // Saving LOGO_PATH empty removes the stored copy.
  save_data_url_setting(pool, "LOGO_DATA_URL", url451);
  ok("save-setting", {{"key", "LOGO_PATH"}, {"value", ""}, {"user", kAdmin}});
  EXPECT_FALSE(load_data_url_setting(pool, "LOGO_DATA_URL"));
}

// A 1x1 PNG.
constexpr std::string_view kPixelPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
    "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xdf\xc0\xf0\x1f\x00\x06\x80\x02\x7f\x10\x4c"
    "\x1b\xe1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);
// The same 70 bytes in Base64: 23 groups of three and one byte over, hence the two padding signs
// at the end.
constexpr std::string_view kPixelPngDataUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP438DwHwAGgAJ/EEwb4QAAAABJRU5ErkJggg==";

TEST_F(UsersDb, SavingTheLogoPathStoresTheImageAndATooLargeOneKeepsTheOld) {
  test::TempDataDirs dirs;
  // The path goes out with a blank on each side and the key in lower case, so each save also
  // checks that the value is trimmed and the key recognised in that spelling.
  auto save_logo_path = [&](const fs::path& p) {
    EXPECT_EQ(ok("save-setting", {{"key", "logo_path"}, {"value", " " + p.string() + " "}, {"user", kAdmin}}),
              json::array());
  };
  const fs::path copy = dirs.user_dir() / "company_logo.png";  // where select-logo puts its copy
  test::TempDataDirs::write(copy, std::string(kPixelPng));
  save_logo_path(copy);
  EXPECT_EQ(load_data_url_setting(pool, "LOGO_DATA_URL"), kPixelPngDataUrl);
  EXPECT_EQ(ok("get-all-settings", nullptr)["LOGO_DATA_URL"], kPixelPngDataUrl);
  // Over 2 MiB once encoded: read, but never stored in place of the old copy.
  const fs::path big = dirs.machine_dir() / "grande.png";
  // 1,600,070 bytes stay below 2 MiB as a file, but Base64 turns them into 2,133,428 characters,
  // above the 2,097,152 of 2 MiB.
  test::TempDataDirs::write(big, std::string(kPixelPng) + std::string(1'600'000, '\0'));
  save_logo_path(big);
  EXPECT_EQ(load_data_url_setting(pool, "LOGO_DATA_URL"), kPixelPngDataUrl);
  // The chosen path is saved even though its image was too large, so setting and stored copy can
  // name different images.
  EXPECT_EQ(text("SELECT TRIM(VALOR) FROM CONFIGURACOES WHERE CHAVE = 'logo_path'"), big.string());
  // A chosen file that could not be copied stays where it is: as the saved
  // logo it is readable wherever it lies.
  const fs::path own = dirs.root() / "fotos" / "Logo.PNG";
  // The extra byte makes this file's data URL differ from the first one, which proves that this
  // file was read. The extension in capitals still counts as PNG.
  test::TempDataDirs::write(own, std::string(kPixelPng) + "x");
  save_logo_path(own);
  const std::string own_url =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP438DwHwAGgAJ/EEwb4QAAAABJRU5ErkJggng=";
  EXPECT_EQ(load_data_url_setting(pool, "LOGO_DATA_URL"), own_url);
  // Not an image the reader serves: the stored copy stays.
  test::TempDataDirs::write(dirs.user_dir() / "notas.txt", "texto");
  save_logo_path(dirs.user_dir() / "notas.txt");
  EXPECT_EQ(load_data_url_setting(pool, "LOGO_DATA_URL"), own_url);
}

TEST_F(UsersDb, SelectLogoCopiesTheChosenImageIntoTheLogoFolder) {
  test::TempDataDirs dirs;
  // The chooser captures this variable by reference, so assigning to it decides what the next
  // dialog returns.
  std::optional<fs::path> choice;
  std::vector<std::string> titles;
  platform::install_file_chooser([&](const platform::FileDialog& d) {
    titles.push_back(d.title);
    return choice;
  });
  const fs::path picked = dirs.root() / "fotos";
  test::TempDataDirs::write(picked / "Logo.PNG", std::string(kPixelPng));
  test::TempDataDirs::write(picked / "semextensao", "bytes");
  test::TempDataDirs::write(picked / "logo.Jpeg", "jpeg");
  // The copy takes a fixed name and the chosen extension in lower case, or .png when there is
  // none. A cancelled dialog, a missing file and a folder give null.
  struct Case { std::optional<fs::path> choice; json answer; } cases[] = {
      {picked / "Logo.PNG", (dirs.user_dir() / "company_logo.png").string()},
      {picked / "semextensao", (dirs.user_dir() / "company_logo.png").string()},
      {picked / "logo.Jpeg", (dirs.user_dir() / "company_logo.jpeg").string()},
      {std::nullopt, nullptr},        // cancelled
      {picked / "sumiu.png", nullptr},  // not an existing file
      {picked, nullptr},
  };
  for (const auto& c : cases) {
    choice = c.choice;
    EXPECT_EQ(ok("select-logo", {{"user", kAdmin}}), c.answer) << (c.choice ? c.choice->string() : "cancelled");
  }
  // The second case replaced the copy made by the first under the same name, and the cases after
  // it left that file alone.
  EXPECT_EQ(test::TempDataDirs::read(dirs.user_dir() / "company_logo.png"), "bytes");
  // One title per case: the dialog opened each time, also where the answer was null.
  EXPECT_EQ(titles.size(), std::size(cases));
  EXPECT_EQ(titles.front(), "Selecionar Logo da Empresa");
  // A logo folder that cannot be made: the chosen file itself.
  test::TempDataDirs::write(dirs.root() / "arquivo", "x");
  // The application folder now points to a regular file, so no folder can be created beneath it
  // and the copy has nowhere to go.
  dirs.set("APPDATA", (dirs.root() / "arquivo").string());
  choice = picked / "Logo.PNG";
  EXPECT_EQ(ok("select-logo", {{"user", kAdmin}}), (picked / "Logo.PNG").string());
  // No chooser in this process (the headless shell): cancelled.
  platform::install_file_chooser(nullptr);
  EXPECT_EQ(ok("select-logo", {{"user", kAdmin}}), nullptr);
}

TEST_F(UsersDb, CheckoutConfiguration) {
  auto d = ok("pdv-config-get", nullptr);
  EXPECT_EQ(d, pdv_config_defaults());
  // Reading answers with the defaults but stores nothing; the row appears with the first save.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM PDV_CONFIG_TERMINAL"), "0");
  // A decimal comma is understood and a percentage is clamped to 0 to 100, while true is no number
  // and gives the default 10. An unknown operation becomes PERGUNTAR, a price table that is
  // fractional or negative becomes null, and a shortcut text is cut at 1000 characters.
  struct Case { json payload; const char* column; json expected; } cases[] = {
      {{{"descontoMaxPct", "12,5"}}, "DESCONTO_MAX_PCT", 12.5},
      {{{"descontoMaxPct", 150}}, "DESCONTO_MAX_PCT", 100.0},
      {{{"descontoMaxPct", -3}}, "DESCONTO_MAX_PCT", 0.0},
      {{{"descontoMaxPct", true}}, "DESCONTO_MAX_PCT", 10.0},
      {{{"f2OperacaoPadrao", " dav "}}, "F2_OPERACAO_PADRAO", "DAV"},
      {{{"f2OperacaoPadrao", "Orçamento"}}, "F2_OPERACAO_PADRAO", "PERGUNTAR"},
      {{{"tabelaPrecoPadrao", "7"}}, "TABELA_PRECO_PADRAO", 7},
      {{{"tabelaPrecoPadrao", 2.5}}, "TABELA_PRECO_PADRAO", nullptr},
      {{{"tabelaPrecoPadrao", -2}}, "TABELA_PRECO_PADRAO", nullptr},
      {{{"atalhosJson", std::string(1200, 'z')}}, "ATALHOS_JSON", std::string(1000, 'z')},
      {json::object(), "ATALHOS_JSON", std::string(kDefaultShortcuts)},
      // A flag is no text: the default map, not "true".
      {{{"atalhosJson", true}}, "ATALHOS_JSON", std::string(kDefaultShortcuts)},
      {{{"bloquearEstoqueNeg", "Sim"}}, "BLOQUEAR_ESTOQUE_NEG", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ok("pdv-config-save", c.payload), (json{{"success", true}}));
    EXPECT_EQ(ok("pdv-config-get", nullptr)[c.column], c.expected) << c.payload.dump();
  }
  // Thirteen saves still leave one row, so a save updates the terminal's row instead of adding
  // another.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM PDV_CONFIG_TERMINAL"), "1");
}

TEST_F(UsersDb, CheckoutConfigurationOnATerminalWithoutTheTable) {
  test::TempDataDirs dirs;
  // Points the installation lookup at a file of this test, which the next line fills with the
  // terminal role.
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (dirs.root() / "install-config.json").string());
  test::TempDataDirs::write(dirs.root() / "install-config.json", R"({"installRole":"terminal","serverHost":"127.0.0.1"})");
  // The schema check remembers its result within the process. Without this reset an earlier test's
  // answer as a server would be reused.
  reset_pdv_config_check();
  // On a terminal the step succeeds without creating the table; the missing structure shows up
  // when a channel needs it.
  EXPECT_TRUE(ensure_pdv_config_schema(pool));
  for (auto channel : {"pdv-config-get", "pdv-config-save"}) {
    auto error = fails(channel, json::object());
    // Only the beginning is compared, because the text goes on with a database error code.
    EXPECT_TRUE(error.starts_with("A estrutura do banco de dados está incompleta ou desatualizada (código Firebird ")) << error;
  }
  EXPECT_FALSE(*db::table_exists(pool, "PDV_CONFIG_TERMINAL"));
  // Forgets the terminal's result, so that a later test in the same process checks again.
  reset_pdv_config_check();
}

class DraftsDb : public UsersDb {
 protected:
  void SetUp() override {
    UsersDb::SetUp();
    // The process id keeps test runs that execute at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("qv-drafts-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The blanks around the path are deliberate: the files are later looked for in dir itself, so
    // the variable has to be trimmed when read.
    setenv("QUINTAVELOR_DRAFTS_DIR", ("  " + dir.string() + " ").c_str(), 1);
  }
  void TearDown() override {
    // The variable outlives the fixture within the process, so it is removed before another test
    // can write to this folder.
    unsetenv("QUINTAVELOR_DRAFTS_DIR");
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(DraftsDb, SaveLoadDeleteAndTheirRefusals) {
  const json u7 = {{"id", "7"}};
  // A draft that does not exist loads as null, and deleting it still succeeds, so a screen need
  // not ask first.
  EXPECT_EQ(ok("business-draft-load", {{"kind", "pdv"}, {"user", u7}}), nullptr);
  EXPECT_EQ(ok("business-draft-delete", {{"kind", "pdv"}, {"user", u7}}), (json{{"success", true}}));
  ASSERT_EQ(ok("business-draft-save", {{"kind", "pdv"}, {"data", {{"itens", {1}}}}, {"user", u7}}), (json{{"success", true}}));
  auto doc = ok("business-draft-load", {{"kind", "pdv"}, {"user", u7}});
  // The caller's id was the text "7"; the document keeps it as a number.
  EXPECT_EQ(doc["userId"], 7);
  EXPECT_EQ(doc["data"]["itens"], json({1}));
  EXPECT_TRUE(doc["savedAt"].get<std::string>().ends_with("+00:00"));
  // The file is named after user and kind. Finding no other name also shows that the save left no
  // temporary file.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "7-pdv.json");
  // The copy has user 8 in its name but user 7 inside. The load trusts the id in the document, so
  // moving a file does not move a draft to another user.
  fs::copy_file(dir / "7-pdv.json", dir / "8-pdv.json");
  EXPECT_EQ(fails("business-draft-load", {{"kind", "pdv"}, {"user", {{"id", 8}}}}), "Rascunho pertence a outro contexto.");
  // Leading zeros are accepted and lead to the same file, because the name is built from the
  // parsed number.
  EXPECT_EQ(ok("business-draft-load", {{"kind", "pdv"}, {"user", {{"id", "0000000000000000007"}}}})["userId"], 7);
  // 9223372036854775808 is one above the largest signed 64-bit number and is refused instead of
  // wrapping to a negative id.
  for (const json& u : {json{{"id", " 7"}}, json{{"id", 0}}, json{{"id", -1}}, json{{"id", 2.5}}, json(nullptr),
                        json{{"id", "9223372036854775808"}}, json{{"id", "--7"}}})
    EXPECT_EQ(fails("business-draft-load", {{"kind", "pdv"}, {"user", u}}), "Sessão não autenticada para acessar rascunhos.");
  EXPECT_EQ(fails("business-draft-save", {{"kind", "PDV"}, {"data", json::object()}, {"user", u7}}),
            "Rascunho não autorizado: tipo de tela inválido.");
  // Kind and data are both wrong here, and the message about the data shows that it is checked
  // first.
  EXPECT_EQ(fails("business-draft-save", {{"kind", "PDV"}, {"data", json::array()}, {"user", u7}}),
            "Rascunho inválido: os dados devem ser um objeto.");
  // The text alone fills the limit, so the document around it pushes the draft over.
  EXPECT_EQ(fails("business-draft-save", {{"kind", "os"}, {"data", {{"t", std::string(kMaxDraftBytes, 'x')}}}, {"user", u7}}),
            "Rascunho grande demais (limite 512KB).");
  EXPECT_EQ(ok("business-draft-delete", {{"kind", "pdv"}, {"user", u7}}), (json{{"success", true}}));
  EXPECT_FALSE(fs::exists(dir / "7-pdv.json"));
}

TEST_F(DraftsDb, SizeLimitIsExactAndARefusalKeepsTheDraft) {
  const json u7 = {{"id", 7}};
  // The document around the data, with savedAt at its longest (nanoseconds).
  const json frame = {{"data", {{"t", ""}}}, {"kind", "pdv"}, {"savedAt", "2026-01-01T00:00:00.123456789+00:00"},
                      {"userId", 7}, {"version", 1}};
  // The frame is measured with an empty text, and each padding "x" adds one byte. Padding of this
  // length therefore gives exactly kMaxDraftBytes, and one more goes over.
  const size_t room = kMaxDraftBytes - frame.dump().size();
  auto save = [&](size_t pad) {
    return dispatch_channel(pool, "business-draft-save", {{"kind", "pdv"}, {"data", {{"t", std::string(pad, 'x')}}}, {"user", u7}});
  };
  // A clock reading whose nanoseconds end in zeros writes a shorter savedAt;
  // such a try is made again.
  bool exact = false;
  for (int i = 0; i < 5 && !exact; ++i) {
    // This padding has to be accepted in every try: a shorter savedAt only makes the document
    // smaller.
    auto o = save(room);
    ASSERT_TRUE(o.is_value()) << o.error;
    exact = fs::file_size(dir / "7-pdv.json") == kMaxDraftBytes;
  }
  EXPECT_TRUE(exact);
  bool refused = false;
  // One byte more fits when savedAt happens to be shorter, so an accepted save is no failure here;
  // one refusal within five tries is what counts.
  for (int i = 0; i < 5 && !refused; ++i) {
    auto o = save(room + 1);
    refused = o.is_error();
    if (refused) {
      EXPECT_EQ(o.error, "Rascunho grande demais (limite 512KB).");
    }
  }
  EXPECT_TRUE(refused);
  // At least "room" and not exactly: a try of the second loop may have been accepted with one byte
  // more. The refused save left the last accepted draft in place.
  EXPECT_GE(ok("business-draft-load", {{"kind", "pdv"}, {"user", u7}})["data"]["t"].get<std::string>().size(), room);
}

TEST_F(DraftsDb, FailedRenameLeavesNoTemporaryFile) {
  // A folder where the draft file belongs: the rename onto it fails.
  fs::create_directories(dir / "7-os.json" / "ocupado");
  EXPECT_EQ(fails("business-draft-save", {{"kind", "os"}, {"data", {{"a", 1}}}, {"user", {{"id", 7}}}}),
            "o caminho é uma pasta, não um arquivo (EISDIR)");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Only the folder is left, so the file written before the failed rename was removed again.
  EXPECT_EQ(left, std::vector<std::string>{"7-os.json"});
  // Reading it fails too, and says so rather than calling the draft malformed.
  EXPECT_EQ(fails("business-draft-load", {{"kind", "os"}, {"user", {{"id", 7}}}}),
            "Não foi possível ler o rascunho: o caminho é uma pasta, não um arquivo (EISDIR)");
}

TEST_F(DraftsDb, PendingOperationThatCompletedEndsTheDraft) {
  // The test creates the operations table itself; the drafts saved below refer to its rows by
  // request id.
  tdb.exec("CREATE TABLE BUSINESS_OPERATIONS (REQUEST_ID VARCHAR(36), ACTOR_ID INTEGER, ACTION VARCHAR(40), RESULT_JSON BLOB SUB_TYPE TEXT)");
  tdb.exec("INSERT INTO BUSINESS_OPERATIONS VALUES ('r1', 7, 'SALE_FINALIZE', '{\"success\":true,\"id\":5}')");
  tdb.exec("INSERT INTO BUSINESS_OPERATIONS VALUES ('r2', 7, 'OS_CREATE', '{\"success\":true}')");
  tdb.exec("INSERT INTO BUSINESS_OPERATIONS VALUES ('r3', 8, 'SALE_FINALIZE', '{\"success\":true}')");
  tdb.exec("INSERT INTO BUSINESS_OPERATIONS VALUES ('r4', 7, 'SALE_FINALIZE', '{\"success\":false}')");
  const json u7 = {{"id", 7}};
  // Each of these misses one condition: r2 is another action, r3 another user's, r4 did not
  // succeed and r9 has no row. The draft must come back untouched each time.
  for (auto rid : {"r2", "r3", "r4", "r9"}) {
    ok("business-draft-save", {{"kind", "pdv"}, {"data", {{"pendingRequestId", rid}}}, {"user", u7}});
    EXPECT_EQ(ok("business-draft-load", {{"kind", "pdv"}, {"user", u7}})["data"]["pendingRequestId"], rid);
  }
  ok("business-draft-save", {{"kind", "pdv"}, {"data", {{"pendingRequestId", "r1"}}}, {"user", u7}});
  // r1 matches action, user and success. The load answers with the stored result in place of the
  // draft and deletes the file, so a finished sale is not offered again as unfinished work.
  EXPECT_EQ(ok("business-draft-load", {{"kind", "pdv"}, {"user", u7}}),
            (json{{"completed", true}, {"result", {{"success", true}, {"id", 5}}}, {"requestId", "r1"}}));
  EXPECT_FALSE(fs::exists(dir / "7-pdv.json"));
}

// The handler of "products.details.migrate" on a provisioned server, where the
// application user may not change the schema and the owner's isql run does.
TEST(ProductDetailsMigrate, AnswersAndFailsWithTheStepsTextAndServesTheUpgrade) {
  test::OwnerSetup owner;
  auto pool = owner.app_pool();
  // The application user needs its rights on the database before the first call, as the handler
  // runs over that user's pool.
  ASSERT_TRUE(db::grant_app_permissions());
  auto migrate = [&] {
    // The step remembers that it has run, so each call starts by forgetting that; otherwise the
    // later calls would answer from memory.
    db::reset_estoque_v33_check();
    return users_settings_dispatch(pool, "products.details.migrate", json::object());
  };
  // The terminal comes first, while the table is still missing: the refusal has to depend on the
  // role and not on work already done. Switching to server then lets the same call succeed.
  owner.become_terminal();
  EXPECT_EQ(migrate().error, db::kV33TerminalRefusal);
  owner.become_server();
  const json done = {{"success", true}};
  EXPECT_EQ(migrate().value, done);
  // Looked up through the owner's pool, so the answer does not depend on what the application user
  // may see.
  EXPECT_TRUE(*db::table_exists(owner.admin_pool(), "ESTOQUE"));
  EXPECT_EQ(migrate().value, done);  // already complete
  // The upgrade finds the same handler under the step's name.
  register_users_schema_functions();
  auto step = db::process_schema_registry().find("products.details.migrate");
  ASSERT_TRUE(step);
  // Forgets the result once more, so the step found in the registry does its own check instead of
  // repeating the last answer.
  db::reset_estoque_v33_check();
  EXPECT_TRUE((*step)(pool));
}

}  // namespace
}  // namespace qv::users
