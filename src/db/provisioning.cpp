#include "db/provisioning.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/text.hpp"
#include "db/install_config.hpp"
#include "db/pairing.hpp"
#include "platform/machine_protect.hpp"

namespace qv::db {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool is_terminal() { return get_install_config().install_role == "terminal"; }


// isql speaks the server's English: the shop gets the cause in its own
// words, with the SQLSTATE for whoever has to look further.
std::string isql_failure_cause(const platform::ChildResult& r, uint16_t port) {
  if (r.timed_out || r.term_signal) return child_failure_detail(r);
  std::string state;
  if (auto at = r.err.find("SQLSTATE = "); at != std::string::npos) state = r.err.substr(at + 11, 5);
  if (state.starts_with("08"))
    return fmt::format("o servidor Firebird na porta {} não aceitou a conexão (SQLSTATE {})", port, state);
  if (state == "28000")
    return fmt::format("o servidor Firebird recusou o usuário ou a senha do administrador (SQLSTATE {})", state);
  if (!state.empty()) return fmt::format("isql-fb terminou com código {} (SQLSTATE {})", r.exit_code, state);
  return fmt::format("isql-fb terminou com código {}", r.exit_code);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string doubled_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

TextResult<DbCredentials> generated_credentials(std::string_view prefix, std::optional<std::string> role) {
  auto name = random_hex(8);
  if (!name) return std::unexpected(std::move(name.error()));
  auto password = random_hex(24);
  if (!password) return std::unexpected(std::move(password.error()));
  return DbCredentials{std::string(prefix) + common::ascii_upper(*name), *password, std::move(role)};
}

// The service may take a moment to open its port after systemd started it.
void wait_for_server(uint16_t port) {
  for (int round = 0; round < 15; ++round) {
    if (database_port_answers(port)) return;
    std::this_thread::sleep_for(200ms);
  }
}

// The shop's server is the system's service: it is asked to start only when
// it is the one that listens on the configured port, and the program never
// runs a server of its own (one would outlive it, on a port nobody set).
void ensure_server_runs(uint16_t port, const ProvisionDeps& deps) {
  if (database_port_answers(port)) return;
  if (const uint16_t service = firebird_service_port(); service != port) {
    std::fprintf(stderr,
                 "[Quintavelor] O servidor Firebird na porta %u não responde; o serviço firebird3.0 atende na porta "
                 "%u e não foi iniciado.\n",
                 static_cast<unsigned>(port), static_cast<unsigned>(service));
    return;
  }
  deps.services->start_service();
  wait_for_server(port);
}

platform::ChildCommand isql_run(const fs::path& isql, std::vector<std::string> args, std::string script,
                                std::optional<std::string_view> user, std::optional<std::string_view> password,
                                std::chrono::milliseconds limit) {
  platform::ChildCommand command;
  command.program = isql;
  command.args = std::move(args);
  set_tool_environment(command, isql, user, password);
  command.stdin_text = std::move(script);
  command.time_limit = limit;
  return command;
}

}  // namespace

RunOnce& process_firewall_once() {
  static RunOnce once;
  return once;
}

std::vector<FirewallRule> firewall_rules(uint16_t database_port) {
  return {{fmt::format("Quintavelor Firebird TCP {}", database_port), database_port},
          {fmt::format("Quintavelor Pairing TCP {}", configured_pairing_port()), configured_pairing_port()},
          {"Quintavelor Fiscal Proxy TCP 3052", 3052}};
}

void ensure_firewall_rules(platform::Firewall& firewall) {
  for (const auto& rule : firewall_rules(database_port())) firewall.ensure_inbound_tcp_rule(rule.name, rule.port);
}

std::filesystem::path firebird_conf_path() {
  if (auto v = env_setting("QUINTAVELOR_FIREBIRD_CONF")) return fs::path(*v);
  return fs::path(kDefaultFirebirdConf);
}

namespace {

// The last uncommented value of `key` (any case) in a firebird.conf text.
std::optional<std::string> conf_value(std::string_view conf_text, std::string_view key) {
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at <= conf_text.size()) {
    std::size_t end = conf_text.find('\n', at);
    if (end == std::string_view::npos) end = conf_text.size();
    std::string_view line = common::trim_ascii_ws(conf_text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (common::ascii_upper(std::string(common::trim_ascii_ws(line.substr(0, eq)))) != key) continue;
    std::string_view value = line.substr(eq + 1);
    if (auto hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
    value = common::trim_ascii_ws(value);
    if (value.empty())
      found.reset();
    else
      found = std::string(value);
  }
  return found;
}

}  // namespace

std::optional<std::string> remote_bind_address(std::string_view conf_text) {
  return conf_value(conf_text, "REMOTEBINDADDRESS");
}

uint16_t firebird_service_port() {
  auto text = platform::read_whole_file(firebird_conf_path());
  if (!text) return 3050;
  const auto value = conf_value(*text, "REMOTESERVICEPORT");
  if (!value) return 3050;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
  if (ec != std::errc() || end != value->data() + value->size() || port == 0 || port > 65535) return 3050;
  return static_cast<uint16_t>(port);
}

bool is_loopback_address(std::string_view address) {
  const std::string a = common::ascii_upper(std::string(common::trim_ascii_ws(address)));
  return a == "LOCALHOST" || a == "::1" || a == "[::1]" || a.starts_with("127.");
}

std::optional<std::string> loopback_only_warning() {
  if (is_terminal()) return std::nullopt;
  const fs::path conf = firebird_conf_path();
  auto text = platform::read_whole_file(conf);
  if (!text) return std::nullopt;
  auto bind = remote_bind_address(*text);
  if (!bind || !is_loopback_address(*bind)) return std::nullopt;
  return fmt::format(
      "O Firebird deste servidor atende só neste computador (RemoteBindAddress = {} em {}): os terminais não "
      "conseguem conectar na porta {}. Altere RemoteBindAddress, reinicie o Firebird e libere a porta {} no "
      "firewall.",
      *bind, conf.string(), database_port(), database_port());
}

void ensure_firewall_rules_once(platform::Firewall& firewall, RunOnce& once) {
  if (is_terminal()) return;
  std::call_once(once.flag, [&] { ensure_firewall_rules(firewall); });
}

ProvisionDeps system_provision_deps() {
  return ProvisionDeps{
      .services = &platform::system_service_control(),
      .firewall = &platform::system_firewall(),
      .firewall_once = &process_firewall_once(),
      .start_pairing_listener = [] { (void)ensure_pairing_listener(); },
      .tools = system_tools(),
  };
}

bool database_port_answers(uint16_t port) {
  auto address = ipv4_socket_address("127.0.0.1", port);
  if (!address) return false;
  auto fd = tcp_connect(*address, 400ms);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

TextResult<> provision_database(const ProvisionProgress& progress, const ProvisionDeps& deps) {
  if (is_terminal()) return {};
  auto report = [&](uint8_t percent, std::string_view message) {
    if (progress) progress(percent, message);
  };

  report(22, "Verificando regras de rede e firewall...");
  ensure_firewall_rules_once(*deps.firewall, *deps.firewall_once);
  if (deps.start_pairing_listener) deps.start_pairing_listener();

  const uint16_t port = database_port();
  report(35, "Iniciando servidor de banco de dados Firebird...");
  ensure_server_runs(port, deps);

  report(50, "Verificando base de dados e credenciais...");
  const std::string file = database_file_setting();
  auto app = load_db_credentials(CredentialKind::App);
  auto backup = load_db_credentials(CredentialKind::Backup);
  if (app && backup && is_file(file)) return {};

  {
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
  }
  auto isql = deps.tools.find_tool(kIsqlToolName);
  if (!isql)
    return std::unexpected(
        std::string("Utilitário isql-fb do Firebird não encontrado para provisionar o banco de dados."));

  DbCredentials app_user, backup_user;
  if (app) {
    app_user = *app;
  } else {
    auto g = generated_credentials("QVLAPP_", std::nullopt);
    if (!g) return std::unexpected(std::move(g.error()));
    app_user = std::move(*g);
  }
  if (backup) {
    backup_user = *backup;
  } else {
    auto g = generated_credentials("QVLBKP_", std::string(kDefaultBackupRole));
    if (!g) return std::unexpected(std::move(g.error()));
    backup_user = std::move(*g);
  }
  // Loaded names come from the environment or from files: they go into the
  // script only after the same check as every other name written there.
  auto app_name = checked_firebird_name(app_user.user);
  auto backup_name = checked_firebird_name(backup_user.user);
  if (!app_name || !backup_name) return std::unexpected(std::string(kProvisionNameRefusal));
  auto admin = read_admin_password();
  if (!admin) return std::unexpected(std::string(kAdminPasswordMissing));

  if (!is_file(file)) {
    report(56, "Criando base de dados inicial Quintavelor...");
    std::string create = fmt::format(
        "CREATE DATABASE '127.0.0.1/{}:{}' USER 'SYSDBA' PASSWORD '{}' PAGE_SIZE 16384 DEFAULT CHARACTER SET "
        "UTF8;\nCOMMIT;\nQUIT;\n",
        port, doubled_quotes(file), doubled_quotes(*admin));
    // Whether it worked shows in the user script below, which needs the file.
    auto r =
        deps.tools.run(isql_run(*isql, {"-q"}, std::move(create), std::nullopt, std::nullopt, deps.tools.time_limit));
    if (!r && r.error().kind == platform::ChildError::Kind::Start)
      return std::unexpected("Falha ao executar isql-fb para criar o banco: " + r.error().text);
  }

  report(62, "Configurando credenciais seguras do banco...");
  std::string users =
      "SET BAIL ON;\n"
      "CREATE OR ALTER USER " +
      *app_name + " PASSWORD '" + doubled_quotes(app_user.password) +
      "' USING PLUGIN Srp;\n"
      "CREATE OR ALTER USER " +
      *backup_name + " PASSWORD '" + doubled_quotes(backup_user.password) +
      "' USING PLUGIN Srp GRANT ADMIN ROLE;\n"
      "GRANT RDB$ADMIN TO " +
      *backup_name +
      ";\n"
      "COMMIT;\n"
      "QUIT;\n";
  auto r = run_user_script(deps.tools, isql_run(*isql, {"-q", fmt::format("127.0.0.1/{}:{}", port, file)},
                                                std::move(users), "SYSDBA", *admin, deps.tools.time_limit));
  // Credentials of users that were never made would stop every later start
  // at the check above, with nobody able to connect: the files are written
  // only once the server has the users.
  if (!r) return std::unexpected(std::string(kProvisionUsersFailed) + r.error().text);
  if (!r->succeeded()) return std::unexpected(std::string(kProvisionUsersFailed) + isql_failure_cause(*r, port));

  if (auto s = save_db_credentials(CredentialKind::App, app_user); !s) return std::unexpected(std::move(s.error()));
  if (auto s = save_db_credentials(CredentialKind::Backup, backup_user); !s)
    return std::unexpected(std::move(s.error()));
  return {};
}

}  // namespace qv::db
