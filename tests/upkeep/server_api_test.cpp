#include "upkeep/server_api.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "db/credentials.hpp"
#include "db/loopback_listener.hpp"
#include "db/temp_data_dirs.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
using test::LoopbackListener;
using test::TempDataDirs;

constexpr const char* kFile = "install-config.json";

json answer(const DispatchOutcome& o) {
  EXPECT_TRUE(o.is_value()) << (o.is_error() ? o.error : "not mine");
  return o.value;
}

TEST(ServerApi, AnswersItsOperationsByTheirExactNames) {
  TempDataDirs dirs;
  for (const char* other : {"system.installconfig.get", "System.installConfig.get", "network.discover",
                            "network.discoverServer ", "system.terminalPairing", "cloud.backup.Enable", "updates.Check",
                            "Updates.status", "updates.downloa", "updates.install ", ""})
    EXPECT_TRUE(server_api_dispatch(other, json::object()).is_not_mine()) << other;
  EXPECT_EQ(answer(server_api_dispatch("system.installConfig.get", nullptr)),
            (json{{"installRole", "server"}, {"serverHost", "127.0.0.1"}, {"version", 1}}));
}

TEST(ServerApi, SavingTheInstallConfigTakesWhatThePayloadSays) {
  const struct {
    const char* name;
    const char* payload;
    const char* role;
    const char* host;
  } cases[] = {
      {"role in capitals, host with blanks", R"({"installRole": "TERMINAL", "serverHost": "  192.168.0.10 "})",
       "terminal", "192.168.0.10"},
      {"role trimmed", R"({"installRole": " Terminal "})", "terminal", "10.9.9.9"},
      {"an unknown role changes nothing", R"({"installRole": "client"})", "server", "10.9.9.9"},
      {"ip when there is no serverHost", R"({"ip": "10.0.0.2"})", "server", "10.0.0.2"},
      {"a serverHost that is no text hides ip", R"({"serverHost": 5, "ip": "10.0.0.2"})", "server", "10.9.9.9"},
      {"a serverHost of blanks", R"({"serverHost": "   ", "ip": "10.0.0.2"})", "server", "10.9.9.9"},
      {"the logged user is ignored", R"({"user": {"id": 1, "installRole": "terminal"}})", "server", "10.9.9.9"},
      {"not an object", R"("terminal")", "server", "10.9.9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataDirs dirs;
    TempDataDirs::write(dirs.machine_dir() / kFile, R"({"installRole": "server", "serverHost": "10.9.9.9"})");
    const json expected = {{"installRole", c.role}, {"serverHost", c.host}, {"version", 1}};
    EXPECT_EQ(answer(server_api_dispatch("system.installConfig.save", json::parse(c.payload))), expected);
    EXPECT_EQ(answer(server_api_dispatch("system.installConfig.get", nullptr)), expected);
    EXPECT_EQ(json::parse(TempDataDirs::read(dirs.user_dir() / kFile))["version"], 2);
  }

  TempDataDirs dirs;
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", dirs.root().string());  // a folder: cannot be written
  auto failed = server_api_dispatch("system.installConfig.save", json{{"installRole", "terminal"}});
  ASSERT_TRUE(failed.is_error());
  EXPECT_TRUE(failed.error.starts_with("Falha ao gravar '" + dirs.root().string() + "': ")) << failed.error;
}

// Probes that only record the addresses asked, with the servers the test names.
struct RecordingProbe {
  std::set<std::string> servers;
  std::mutex mutex;
  std::vector<std::string> asked;
  uint16_t port_seen = 0;

  DiscoveryOptions options(std::optional<std::array<uint8_t, 4>> local) {
    DiscoveryOptions o;
    o.local_ipv4 = [local] { return local; };
    o.probe = [this](const std::string& address, uint16_t port, std::chrono::milliseconds) {
      std::lock_guard lock(mutex);
      asked.push_back(address);
      port_seen = port;
      return servers.contains(address);
    };
    return o;
  }
  std::set<std::string> asked_set() const { return {asked.begin(), asked.end()}; }
};

std::set<std::string> hosts(const std::string& prefix, int first, int last, int skip = 0) {
  std::set<std::string> out;
  for (int n = first; n <= last; ++n)
    if (n != skip) out.insert(prefix + std::to_string(n));
  return out;
}

TEST(DiscoverServer, SweepsTheLocalNetworkInBatchesOf32) {
  TempDataDirs dirs;
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(test::LoopbackListener().port()));  // nothing on 127.0.0.1

  // A server at .40 is found in the second batch; the third never starts.
  RecordingProbe at40;
  at40.servers = {"192.168.1.40"};
  EXPECT_EQ(discover_server(at40.options(std::array<uint8_t, 4>{192, 168, 1, 7})), "192.168.1.40");
  EXPECT_EQ(at40.asked_set(), hosts("192.168.1.", 1, 64, 7));
  EXPECT_EQ(at40.asked.size(), 63u);

  // Nothing answers: .1 to .254 but the own number, then the own address.
  RecordingProbe none;
  EXPECT_EQ(discover_server(none.options(std::array<uint8_t, 4>{10, 0, 3, 254})), std::nullopt);
  auto expected = hosts("10.0.3.", 1, 253);
  expected.insert("10.0.3.254");
  EXPECT_EQ(none.asked_set(), expected);
  EXPECT_EQ(none.asked.back(), "10.0.3.254");
  EXPECT_EQ(none.asked.size(), 254u);

  // Only the computer itself answers.
  RecordingProbe own;
  own.servers = {"10.0.3.9"};
  EXPECT_EQ(discover_server(own.options(std::array<uint8_t, 4>{10, 0, 3, 9})), "10.0.3.9");

  // The database port of every probe follows QUINTAVELOR_DB_PORT.
  for (const auto& [value, port] :
       std::vector<std::pair<std::string, uint16_t>>{{"3055", 3055}, {"letras", 3050}, {"70000", 3050}}) {
    dirs.set("QUINTAVELOR_DB_PORT", value);
    RecordingProbe p;
    p.servers = {"10.0.3.1"};
    EXPECT_EQ(discover_server(p.options(std::array<uint8_t, 4>{10, 0, 3, 9})), "10.0.3.1");
    EXPECT_EQ(p.port_seen, port) << value;
  }
}

TEST(DiscoverServer, ConfiguredHostFirstAndLoopbackLast) {
  TempDataDirs dirs;
  LoopbackListener configured("127.0.0.2");
  ASSERT_TRUE(configured.ok());
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(configured.port()));

  // A reachable configured host answers without any sweep.
  ASSERT_TRUE(db::save_install_config({"terminal", " 127.0.0.2 "}));
  RecordingProbe untouched;
  EXPECT_EQ(discover_server(untouched.options(std::array<uint8_t, 4>{192, 168, 1, 7})), "127.0.0.2");
  EXPECT_TRUE(untouched.asked.empty());

  // "127.0.0.1" as the configured host is swept past; with no local network
  // only the loopback test is left, which fails here.
  ASSERT_TRUE(db::save_install_config({"terminal", "127.0.0.1"}));
  RecordingProbe no_route;
  EXPECT_EQ(discover_server(no_route.options(std::nullopt)), std::nullopt);
  EXPECT_TRUE(no_route.asked.empty());

  LoopbackListener local("127.0.0.1");
  ASSERT_TRUE(local.ok());
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(local.port()));
  EXPECT_EQ(discover_server(no_route.options(std::nullopt)), "127.0.0.1");
}

TEST(DiscoverServer, RealProbesOnLoopbackOnly) {
  TempDataDirs dirs;
  LoopbackListener server("127.0.0.40");
  ASSERT_TRUE(server.ok());
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(server.port()));
  DiscoveryOptions loopback;
  loopback.local_ipv4 = [] { return std::array<uint8_t, 4>{127, 0, 0, 7}; };  // sweeps 127.0.0.x only
  EXPECT_EQ(answer(server_api_dispatch("network.discoverServer", nullptr, {.discovery = loopback})), "127.0.0.40");

  LoopbackListener itself("127.0.0.7");
  ASSERT_TRUE(itself.ok());
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(itself.port()));
  EXPECT_EQ(discover_server(loopback), "127.0.0.7");
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(test::LoopbackListener().port()));
  EXPECT_EQ(answer(server_api_dispatch("network.discoverServer", nullptr, {.discovery = loopback})), nullptr);
}

// A server with its pairing listener and a stand-in database port, both on loopback.
struct ShopServer {
  db::PairingCodes codes;
  db::DbCredentials app{"QVLAPP_0123456789ABCDEF", "0123456789abcdef0123456789abcdef", {}};
  std::unique_ptr<db::PairingListener> listener;
  LoopbackListener firebird;
  ServerApiOptions options;

  ShopServer() {
    auto started = db::PairingListener::start(
        codes, {.bind_address = "127.0.0.1", .port = 0, .credentials = [this] { return std::optional(app); }});
    if (!started) ADD_FAILURE() << started.error();
    listener = std::move(*started);
    options.pairing_port = listener->port();
    options.pairing_codes = &codes;
    options.ensure_pairing_listener = [] { return db::PairingListenerStatus::Listening; };
  }
};

TEST(TestAndSaveConnection, PairsWithTheCodeTheServerShows) {
  TempDataDirs dirs;
  ShopServer server;
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(server.firebird.port()));

  const json created = answer(server_api_dispatch("system.terminalPairing.create", nullptr, server.options));
  ASSERT_EQ(created.size(), 2u) << created;
  const std::string code = created["code"].get<std::string>();
  EXPECT_EQ(code.size(), 19u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ-"), std::string::npos) << code;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(created["expiresAt"].get<int64_t>()), static_cast<double>(now_ms + 120'000), 5'000);

  const json reply = answer(server_api_dispatch(
      "network.testAndSaveConnection",
      json{{"ip", " 127.0.0.1 "}, {"pairingCode", " " + code + " "}, {"user", nullptr}}, server.options));
  EXPECT_EQ(reply, (json{{"success", true}, {"installRole", "terminal"}, {"serverHost", "127.0.0.1"}}));
  EXPECT_EQ(db::load_db_credentials(db::CredentialKind::App), server.app);
  EXPECT_EQ(db::get_install_config(), (db::InstallConfig{"terminal", "127.0.0.1"}));
  EXPECT_TRUE(fs::is_regular_file(dirs.machine_dir() / "firebird-app.json"));
  EXPECT_TRUE(fs::is_regular_file(dirs.user_dir() / "firebird-app.json"));

  // A code the server refuses (here: the one already used) leaves the
  // terminal unpaired and its set-up as it was, and says so.
  server.app.user = "QVLAPP_OUTRO";
  const std::string before = TempDataDirs::read(dirs.machine_dir() / "firebird-app.json");
  ASSERT_TRUE(db::save_install_config({"server", "127.0.0.1"}));
  const json refused = answer(server_api_dispatch("network.testAndSaveConnection",
                                                  json{{"serverHost", "localhost"}, {"pairingCode", code}}, server.options));
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("O Servidor não autorizou este terminal.")) << refused;
  EXPECT_EQ(TempDataDirs::read(dirs.machine_dir() / "firebird-app.json"), before);
  EXPECT_EQ(db::get_install_config(), (db::InstallConfig{"server", "127.0.0.1"}));
}

TEST(TestAndSaveConnection, RefusalsLeaveEverythingAsItWas) {
  TempDataDirs dirs;
  ShopServer server;
  const uint16_t closed = LoopbackListener().port();
  const std::string address_message = "Por favor, informe o endereço IP do computador Servidor.";
  const std::string code_message = "Por favor, informe o código de autorização gerado no computador Servidor.";
  const std::string closed_message =
      "Não foi possível conectar ao Firebird no servidor 127.0.0.1:" + std::to_string(closed) +
      " (conexão recusada (ECONNREFUSED)). Verifique se o servidor está ligado e a porta " + std::to_string(closed) +
      " liberada no firewall.";
  const struct {
    const char* name;
    json payload;
    bool port_open;
    std::string message;
  } cases[] = {
      {"ip of blanks even with a serverHost",
       {{"ip", "   "}, {"serverHost", "127.0.0.1"}, {"pairingCode", "X"}},
       true,
       address_message},
      {"ip that is no text", {{"ip", 10}, {"pairingCode", "X"}}, true, address_message},
      {"no address at all", {{"pairingCode", "X"}}, true, address_message},
      {"a payload that is no object", "127.0.0.1", true, address_message},
      {"database port closed", {{"ip", "127.0.0.1"}, {"pairingCode", "X"}}, false, closed_message},
      {"no pairing code", {{"ip", "127.0.0.1"}, {"pairingCode", "  "}}, true, code_message},
      {"a pairing code that is no text", {{"ip", "127.0.0.1"}, {"pairingCode", 1234}}, true, code_message},
  };
  ASSERT_TRUE(db::save_install_config({"server", "10.1.1.1"}));
  const std::string config_before = TempDataDirs::read(dirs.user_dir() / kFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dirs.set("QUINTAVELOR_DB_PORT", std::to_string(c.port_open ? server.firebird.port() : closed));
    EXPECT_EQ(answer(server_api_dispatch("network.testAndSaveConnection", c.payload, server.options)),
              (json{{"success", false}, {"message", c.message}}));
    EXPECT_EQ(TempDataDirs::read(dirs.user_dir() / kFile), config_before);
    EXPECT_FALSE(fs::exists(dirs.machine_dir() / "firebird-app.json"));
  }

  // The configuration cannot be saved: the call fails with that text.
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(server.firebird.port()));
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", dirs.root().string());
  const std::string code = answer(server_api_dispatch("system.terminalPairing.create", nullptr, server.options))["code"];
  auto failed = server_api_dispatch("network.testAndSaveConnection", json{{"ip", "127.0.0.1"}, {"pairingCode", code}},
                                    server.options);
  ASSERT_TRUE(failed.is_error());
  EXPECT_TRUE(failed.error.starts_with("Falha ao gravar '")) << failed.error;
}

TEST(TerminalPairingCreate, OnlyAServerThatListensGivesACode) {
  TempDataDirs dirs;
  db::PairingCodes codes;
  ServerApiOptions options{.pairing_codes = &codes};
  options.ensure_pairing_listener = [] { return db::PairingListenerStatus::Unavailable; };
  auto r = server_api_dispatch("system.terminalPairing.create", nullptr, options);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error, "Não foi possível abrir a porta 3051 para autorizar terminais neste computador.");
  options.pairing_port = 4051;
  r = server_api_dispatch("system.terminalPairing.create", nullptr, options);
  EXPECT_EQ(r.error, "Não foi possível abrir a porta 4051 para autorizar terminais neste computador.");

  ASSERT_TRUE(db::save_install_config({"terminal", "10.0.0.1"}));
  options.ensure_pairing_listener = [] {
    ADD_FAILURE() << "a terminal must not listen";
    return db::PairingListenerStatus::Listening;
  };
  r = server_api_dispatch("system.terminalPairing.create", nullptr, options);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error,
            "Este computador está configurado como Terminal. Gere o código de autorização no computador "
            "Servidor.");
}

}  // namespace
}  // namespace qv::upkeep
