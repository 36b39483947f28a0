/*
 * Exercises the install configuration from file search to saving, the database host and port
 * derived from it, the connection probe built on them, and the authentication a real client
 * offers. The configuration and probe tests lay out files or QUINTAVELOR_ variables inside a
 * TempDataDirs and then call the function, which looks them up afresh on each call, so a later set
 * or remove changes the next answer. LoopbackListener plays the server: the kernel picks its port,
 * and the probe tests hand that port over through QUINTAVELOR_DB_PORT or a resolver.
 */
#include "db/install_config.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <optional>

#include "db/loopback_listener.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using test::LoopbackListener;
using test::TempDataDirs;

constexpr const char* kFile = "install-config.json";

// The per-user copy is looked at before the data folder's copy, and the first one that parses as
// JSON settles everything; members are never merged from both. In the unknown role row, "Servidor"
// falls back to "server" even though the other copy says "terminal". A missing file or broken JSON
// passes the search on, while a valid array stops it.
TEST(InstallConfig, FirstLocationThatParsesDecides) {
  const struct {
    const char* name;
    // Empty means the file is not created at all, which differs from a file with no content.
    std::optional<std::string> user;     // per-user copy
    std::optional<std::string> machine;  // data folder's copy
    InstallConfig expected;
  } cases[] = {
      {"no file", {}, {}, {"server", "127.0.0.1"}},
      {"role and host trimmed, role in any case",
       R"({"installRole": " Terminal ", "serverHost": " 10.0.0.5 "})",
       {},
       {"terminal", "10.0.0.5"}},
      {"an unknown role is ignored",
       R"({"installRole": "Servidor", "serverHost": "srv"})",
       R"({"installRole": "terminal"})",
       {"server", "srv"}},
      {"a blank host is ignored", R"({"installRole": "terminal", "serverHost": "   "})", {}, {"terminal", "127.0.0.1"}},
      {"members of other types are ignored",
       R"({"installRole": 1, "serverHost": ["x"], "version": 9, "z": 0})",
       {},
       {"server", "127.0.0.1"}},
      {"an array ends the search with the defaults",
       "[]",
       R"({"installRole": "terminal", "serverHost": "b"})",
       {"server", "127.0.0.1"}},
      {"invalid JSON goes on to the next location",
       "{\"installRole\": ",
       R"({"installRole": "terminal", "serverHost": "b"})",
       {"terminal", "b"}},
      {"bytes that are not UTF-8 go on too",
       "{\"serverHost\": \"\xC3\x28\"}",
       R"({"serverHost": "b"})",
       {"server", "b"}},
      {"byte-order marks are read past",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"installRole\": \"TERMINAL\"}",
       {},
       {"terminal", "127.0.0.1"}},
      {"the data folder's copy alone", {}, R"({"installRole": "terminal", "serverHost": "b"})", {"terminal", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each row, so a copy written by one row cannot be found by the next.
    TempDataDirs dirs;
    if (c.user) TempDataDirs::write(dirs.user_dir() / kFile, *c.user);
    if (c.machine) TempDataDirs::write(dirs.machine_dir() / kFile, *c.machine);
    EXPECT_EQ(get_install_config(), c.expected);
  }

  // A folder where the per-user file would be is skipped.
  TempDataDirs dirs;
  // Creates a directory under the file's own name, so the path exists but holds nothing to parse,
  // and "b" has to come from the other location.
  fs::create_directories(dirs.user_dir() / kFile);
  TempDataDirs::write(dirs.machine_dir() / kFile, R"({"serverHost": "b"})");
  EXPECT_EQ(get_install_config().server_host, "b");
  // The override variable names the only location.
  TempDataDirs::write(dirs.root() / "only.json", R"({"serverHost": "c"})");
  // The blanks around the path must be trimmed, or the name would match no file. The data folder
  // still holds "b", so reading "c" shows that the variable takes precedence.
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", " " + (dirs.root() / "only.json").string() + " ");
  EXPECT_EQ(get_install_config().server_host, "c");
  fs::remove(dirs.root() / "only.json");
  // Once its file is gone the override yields the defaults; it does not fall back to the data
  // folder, which would give "b".
  EXPECT_EQ(get_install_config().server_host, "127.0.0.1");

  // A process without a profile reads and writes the data folder's copy only,
  // never one under the shared temporary folder.
  TempDataDirs bare;
  for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"}) bare.unset(name);
  // Comparing with a one-element list also fails if an extra location is returned.
  EXPECT_EQ(install_config_paths(), std::vector<fs::path>{bare.machine_dir() / kFile});
}

TEST(InstallConfig, SavingWritesEveryLocationWhole) {
  TempDataDirs dirs;
  // Values are normalised before they are written: the role is trimmed and lowercased, and a blank
  // host becomes 127.0.0.1.
  ASSERT_TRUE(save_install_config({" TERMINAL ", "  "}));
  // Compared byte for byte: two-space indent, no newline at the end, and a version member that the
  // caller does not pass.
  const std::string written =
      "{\n  \"installRole\": \"terminal\",\n  \"serverHost\": \"127.0.0.1\",\n  \"version\": 2\n}";
  EXPECT_EQ(TempDataDirs::read(dirs.user_dir() / kFile), written);
  EXPECT_EQ(TempDataDirs::read(dirs.machine_dir() / kFile), written);
  EXPECT_EQ(get_install_config(), (InstallConfig{"terminal", "127.0.0.1"}));

  // "servidor" is not a known role, so it reads back as "server", while the host keeps its text
  // without the blanks.
  ASSERT_TRUE(save_install_config({"servidor", " 192.168.0.10 "}));
  EXPECT_EQ(get_install_config(), (InstallConfig{"server", "192.168.0.10"}));
  // Replaced by rename: nothing but the files themselves stays behind.
  for (const fs::path& folder : {dirs.user_dir(), dirs.machine_dir()})
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), kFile) << e.path();

  // One location that cannot be written does not fail the save; both do.
  fs::remove(dirs.machine_dir() / kFile);
  // A directory in the file's place makes the write fail whatever rights the test runs with, which
  // removing permissions would not do for root.
  fs::create_directories(dirs.machine_dir() / kFile);
  EXPECT_TRUE(save_install_config({"terminal", "a"}));
  EXPECT_EQ(get_install_config(), (InstallConfig{"terminal", "a"}));
  fs::remove(dirs.user_dir() / kFile);
  // The regular file had to be removed first, because a directory cannot be created over it.
  fs::create_directories(dirs.user_dir() / kFile);
  auto r = save_install_config({"terminal", "b"});
  ASSERT_FALSE(r);
  // Only the start is compared, since the system's reason after the colon can vary. With both
  // locations failing, the error names the data folder's path.
  EXPECT_TRUE(r.error().starts_with("Falha ao gravar '" + (dirs.machine_dir() / kFile).string() + "': ")) << r.error();

  // With the override variable only that file is written.
  TempDataDirs alone;
  // The test does not create "sub", so the save has to make the missing parent folder itself.
  alone.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (alone.root() / "sub" / "only.json").string());
  ASSERT_TRUE(save_install_config({"terminal", "c"}));
  EXPECT_TRUE(fs::is_regular_file(alone.root() / "sub" / "only.json"));
  EXPECT_FALSE(fs::exists(alone.user_dir() / kFile));
  EXPECT_FALSE(fs::exists(alone.machine_dir() / kFile));
}

TEST(InstallConfig, DatabaseHostAndPort) {
  const struct {
    const char* file;
    const char* host_variable;  // null: unset
    const char* expected;
  } hosts[] = {
      {R"({"installRole": "server", "serverHost": "10.0.0.5"})", nullptr, "127.0.0.1"},
      {R"({"installRole": "terminal", "serverHost": " 10.0.0.5 "})", nullptr, "10.0.0.5"},
      {R"({"installRole": "terminal", "serverHost": "10.0.0.5"})", " db.loja ", "db.loja"},
      {R"({"installRole": "server"})", "db.loja", "db.loja"},
      {R"({"installRole": "terminal", "serverHost": "10.0.0.5"})", "  ", "10.0.0.5"},
  };
  for (const auto& c : hosts) {
    TempDataDirs dirs;
    TempDataDirs::write(dirs.machine_dir() / kFile, c.file);
    if (c.host_variable) dirs.set("QUINTAVELOR_DB_HOST", c.host_variable);
    EXPECT_EQ(database_host(), c.expected) << c.file;
  }

  // Blanks around the number and a single leading plus are accepted; the rest must be digits up to
  // 65535. Anything else gives 3050 instead of an error or a wrapped number: 65536 does not become
  // 0, and "3050x" is not read up to its letter.
  const struct {
    const char* value;
    uint16_t port;
  } ports[] = {{"+3051", 3051}, {" 3055 ", 3055}, {"65535", 65535}, {"70000", 3050},  {"65536", 3050}, {"-1", 3050},
               {"abc", 3050},   {"", 3050},       {"+", 3050},      {"++3051", 3050}, {"30 50", 3050}, {"3050x", 3050}};
  TempDataDirs dirs;
  EXPECT_EQ(database_port(), 3050);
  for (const auto& c : ports) {
    dirs.set("QUINTAVELOR_DB_PORT", c.value);
    EXPECT_EQ(database_port(), c.port) << "'" << c.value << "'";
  }
}

// Builds the whole expected sentence, so the tests compare it exactly; the port appears in it
// twice.
std::string connect_failure(uint16_t port, const std::string& system_text) {
  return "Não foi possível conectar ao Firebird no servidor 127.0.0.1:" + std::to_string(port) + " (" + system_text +
         "). Verifique se o servidor está ligado e a porta " + std::to_string(port) + " liberada no firewall.";
}

TEST(TestServerConnection, ItsFourMessagesAndTheFirstAddressOnly) {
  TempDataDirs dirs;
  LoopbackListener open;
  ASSERT_TRUE(open.ok());
  const uint16_t closed = test::closed_port();
  // Makes a resolver that ignores the name and port it is given and returns fixed addresses. Each
  // address carries its own port, so the order of the list decides which socket is tried.
  auto addresses = [](std::vector<uint16_t> ports) {
    return [ports](const std::string&, uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
      std::vector<SocketAddress> out;
      for (uint16_t p : ports) out.push_back(*ipv4_socket_address("127.0.0.1", p));
      return out;
    };
  };

  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(open.port()));
  EXPECT_EQ(test_server_connection("  \t"),
            std::unexpected(std::string("Informe o endereço IP ou hostname do servidor.")));
  EXPECT_TRUE(test_server_connection(" 127.0.0.1 "));
  EXPECT_TRUE(test_server_connection("localhost"));
  // Nothing is sent: the listener's side reads the end of the stream at once.
  {
    // The kernel completed both successful probes from its queue, so accept returns the older one
    // even though the client has already closed it. recv then gives 0 for an orderly end, where
    // any byte sent would give 1.
    const int peer = ::accept(open.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
    ::close(peer);
  }

  ServerProbe failing_resolver{
      [](const std::string&, uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
        return std::unexpected(std::string("Name or service not known"));
      }};
  EXPECT_EQ(test_server_connection(" servidor-x ", failing_resolver).error(),
            "Endereço de servidor inválido ('servidor-x'): Name or service not known");
  // An empty list is reported with a text of its own, apart from a resolver that returns an error.
  EXPECT_EQ(test_server_connection("servidor-x", ServerProbe{addresses({})}).error(),
            "Não foi possível resolver o endereço 'servidor-x'.");
  // Only the first resolved address is tried, even when a later one answers.
  EXPECT_FALSE(test_server_connection("servidor-x", ServerProbe{addresses({closed, open.port()})}));
  EXPECT_TRUE(test_server_connection("servidor-x", ServerProbe{addresses({open.port(), closed})}));

  // The text names the port tried and still asks for port 3050 in the firewall.
  dirs.set("QUINTAVELOR_DB_PORT", "+" + std::to_string(closed));
  // The variable holds a leading plus, yet the message shows the parsed number.
  EXPECT_EQ(test_server_connection("127.0.0.1").error(), connect_failure(closed, "conexão recusada (ECONNREFUSED)"));
}

// The listener never accepts, so one waiting connection fills its queue and the next handshake
// stays unanswered. The probe must then end by its own time limit and report ETIMEDOUT, not a
// refusal.
TEST(TestServerConnection, GivesUpWhenTheServerNeverCompletes) {
  TempDataDirs dirs;
  LoopbackListener full("127.0.0.1", 0);
  ASSERT_TRUE(full.ok());
  const int filler = test::connect_loopback("127.0.0.1", full.port());  // fills the backlog of 0 (+1)
  ASSERT_GE(filler, 0);
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(full.port()));
  // The result is kept and the filler closed before anything is asserted, because a failing ASSERT
  // leaves the test at once and would leak the socket.
  auto r = test_server_connection("127.0.0.1");
  ::close(filler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), connect_failure(full.port(), "tempo de conexão esgotado (ETIMEDOUT)"));
}

// Every connection of the system authenticates with SRP only and encrypts the
// wire, so a host that the install configuration points at learns no
// password hash and reads nothing.
TEST(ConnectionSecurity, SrpAuthenticationAndAnEncryptedWire) {
  test::TestDatabase tdb;
  // Filtering on CURRENT_CONNECTION leaves exactly one row, the attachment that runs the query, so
  // both columns describe the same connection.
  auto rows = tdb.admin().query(
      "SELECT TRIM(MON$AUTH_METHOD) AS AUTH, RDB$GET_CONTEXT('SYSTEM', 'WIRE_ENCRYPTED') AS ENCRYPTED "
      "FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  // std::get throws on another alternative, so the type is asserted first; a null would stop here
  // too.
  ASSERT_TRUE(std::holds_alternative<std::string>(row[0].value));
  EXPECT_TRUE(std::get<std::string>(row[0].value).starts_with("Srp")) << std::get<std::string>(row[0].value);
  ASSERT_TRUE(std::holds_alternative<std::string>(row[1].value));
  EXPECT_EQ(std::get<std::string>(row[1].value), "TRUE");
}

// A host that is not a Firebird server reads what the client offers first: it
// must not be asked for anything but SRP, whatever that host would accept.
TEST(ConnectionSecurity, TheClientOffersNothingButSrpToAnyHost) {
  LoopbackListener rogue;
  ASSERT_TRUE(rogue.ok());
  ConnectParams p{.host = "127.0.0.1",
                  .port = rogue.port(),
                  .database = "/qualquer/banco.fdb",
                  .user = "QVLAPP_X",
                  .password = "0123456789abcdef",
                  .connect_timeout_s = 5};
  auto client = test::client();
  // Opening blocks until the other side answers, so it runs on its own thread while this one plays
  // the server. The lambda borrows client and p, which are declared earlier and so outlive the
  // future, whose destructor waits for the thread.
  auto attempt = std::async(std::launch::async, [&] { return Connection::open(client, p); });

  pollfd wait{rogue.fd(), POLLIN, 0};
  // A listening socket becomes readable when a connection is pending, so the accept that follows
  // does not block.
  ASSERT_EQ(::poll(&wait, 1, 5000), 1);
  const int peer = ::accept(rogue.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string offer;
  char buf[4096];
  pollfd more{peer, POLLIN, 0};
  // The client sends its offer and then waits for a reply, so reading to the end of the stream
  // would hang. 300 ms of silence ends the loop instead, and the offer may arrive in several
  // pieces.
  while (::poll(&more, 1, 300) == 1) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    offer.append(buf, static_cast<size_t>(n));
  }
  ::close(peer);
  // The peer has to be closed before this wait, as that is what ends the client's wait for a
  // reply.
  EXPECT_FALSE(attempt.get());

  // Shows that the offer was really captured; with an empty buffer the absence checks below would
  // pass without proving anything.
  EXPECT_NE(offer.find("Srp256"), std::string::npos);
  for (const char* weak : {"Legacy_Auth", "Win_Sspi"}) EXPECT_EQ(offer.find(weak), std::string::npos) << weak;
}

}  // namespace
}  // namespace qv::db
