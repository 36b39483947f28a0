/*
 * Keeps the one shared state of the food LAN server and runs its life. A start reads the settings
 * from CONFIGURACOES, binds the listener, announces the service and hands the socket to the HTTP
 * side; a stop takes the running server out of the state and undoes those steps in a fixed order.
 * Settings and pool are copied out under short locks, so database work happens without them. The
 * desktop channels at the end work on the same state: saving the configuration restarts the
 * server, and revoking or deleting a terminal drops its sessions.
 */
#include "food/lan_server.hpp"

#include <map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_events.hpp"
#include "food/lan_mdns.hpp"
#include "food/lan_launch.hpp"
#include "food/lan_pool.hpp"
#include "platform/errno_text.hpp"
#include "users/session_user.hpp"

namespace qv::food {

namespace {

// Printed below through data() with %s, which needs a terminating null; a view of a whole literal
// has one, a view of a part would not.
constexpr std::string_view kLogPrefix = "[Quintavelor Food LAN] ";

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// Text as it is and integers in decimal; a value of another kind gives an empty text, which the
// readers below treat as unset.
std::string column_text(const db::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

// Guards clock_override, and is held while the override runs.
std::mutex clock_lock;
std::function<std::int64_t()> clock_override;

// Digits with an optional single leading "+"; none for anything else or a
// value past `max`.
std::optional<std::uint64_t> plus_digits(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v never wraps. With max 65535 and v 6553, the digit 5 passes
    // (65530 / 10 = 6553) and gives 65535, while the digit 6 is refused (65529 / 10 = 6552). The
    // subtraction needs max to be at least 9.
    if (v > (max - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

LanApiError make_error(std::uint16_t status, const char* code, std::string message) {
  return LanApiError{status, code, std::move(message)};
}

}  // namespace

// ---------------------------------------------------------------- errors

LanApiError lan_validation_error(std::string m) { return make_error(400, "VALIDATION_ERROR", std::move(m)); }
LanApiError lan_unauthorized(std::string m) { return make_error(401, "UNAUTHORIZED", std::move(m)); }
LanApiError lan_forbidden(std::string m) { return make_error(403, "FORBIDDEN", std::move(m)); }
LanApiError lan_not_found(std::string m) { return make_error(404, "NOT_FOUND", std::move(m)); }
LanApiError lan_conflict(std::string m) { return make_error(409, "CONFLICT", std::move(m)); }
LanApiError lan_internal_error(std::string m) {
  std::fprintf(stderr, "%sErro interno HTTP 500: %s\n", kLogPrefix.data(), m.c_str());
  return make_error(500, "INTERNAL_ERROR", std::move(m));
}
LanApiError lan_invalid_credentials() { return lan_unauthorized("Usuário ou senha inválidos."); }
LanApiError lan_cancel_forbidden() { return lan_forbidden("Usuário sem permissão para cancelar itens."); }
LanApiError lan_operation_not_found() { return lan_not_found("Operação não encontrada."); }
LanApiError lan_cancelled_item_conflict() {
  return lan_conflict("Não é possível alterar o status de um item cancelado.");
}
LanApiError lan_open_command_failed() { return lan_internal_error("Falha ao abrir comanda no banco de dados."); }

// Tries the validation words first, so a text with both "não encontrada" and "cancelada" answers
// 400, not 409. The search is by exact bytes: case and accents count, and rewording a launch error
// can change its status. A text with none of the words is logged and answers 500.
LanApiError classify_launch_error(std::string_view text) {
  for (std::string_view w : {"não encontrada", "não encontrado", "indisponível"})
    if (text.find(w) != std::string_view::npos) return lan_validation_error(std::string(text));
  for (std::string_view w : {"fechada", "cancelada"})
    if (text.find(w) != std::string_view::npos) return lan_conflict(std::string(text));
  return lan_internal_error(std::string(text));
}

std::string lan_error_body(const LanApiError& e) {
  // This json type sorts its members by key, which gives the promised order. The same text goes
  // out under two names, "erro" and "message".
  json j = {{"code", e.code}, {"erro", e.message}, {"message", e.message}};
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw while an
  // error is being answered.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void evict_expired_lan_sessions(std::unordered_map<std::string, LanSession>& sessions, std::int64_t now) {
  std::erase_if(sessions, [now](const auto& kv) { return kv.second.expires_at_millis <= now; });
}

// ---------------------------------------------------------------- state and settings

FoodLanState& food_lan_state() {
  // Built on the first call, which the language makes safe against several threads at once; later
  // calls return the same object.
  static FoodLanState state;
  return state;
}

// A missing key, a blank value and a failed query all give none, so a caller cannot tell an unset
// key from a database error.
std::optional<std::string> read_setting(const db::DbPool& pool, std::string_view key) {
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<std::string>> {
    const db::Param p[] = {std::string(key)};
    auto rows = c.query("SELECT FIRST 1 VALOR FROM CONFIGURACOES WHERE CHAVE = ?", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().empty()) return std::nullopt;
    std::string v = trimmed(column_text(rows->front()[0].value));
    if (v.empty()) return std::nullopt;
    return v;
  });
  if (!r) return std::nullopt;
  return *r;
}

std::expected<void, std::string> write_setting(const db::DbPool& pool, std::string_view key, std::string_view value) {
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    const db::Param p[] = {std::string(key), std::string(value)};
    // MATCHING (CHAVE) updates the row that has the key and inserts one otherwise, so saving a
    // setting again does not add a second row.
    auto w = c.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", p);
    if (!w) return std::unexpected(std::move(w.error()));
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return {};
}

// Blanks around the number and one leading "+" are accepted: " +8080 " gives 8080. Both "80"
// (below 1024) and "70000" (past the maximum) give 8091.
std::uint16_t parse_lan_port(std::string_view text) {
  auto v = plus_digits(common::trim_unicode_ws(text), 65535);
  if (!v || *v < 1024) return kLanDefaultPort;
  return static_cast<std::uint16_t>(*v);
}

// A switch is off only for these three words in any ASCII case, so "FALSE" and " 0 " are off and
// "1" is on. Blank values do not come here from the settings reader, which drops them and keeps
// the field's default.
bool parse_lan_flag(std::string_view text) {
  const std::string t = common::ascii_lower(common::trim_unicode_ws(text));
  return !(t == "false" || t == "nao" || t == "0");
}

FoodLanSettings read_food_lan_settings(const db::DbPool& pool) {
  // One statement for every key: the server starts with the program, before
  // the login page has its list, and each read was a round trip of that wait.
  // The fiscal company's name comes along, for the announcement when
  // NOME_EMPRESA is not set; a database without that table still gets the rest.
  static constexpr std::string_view kKeys =
      "SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE IN ('FOOD_LAN_ENABLED', 'FOOD_LAN_PORT', "
      "'FOOD_LAN_AUTO_PRINT', 'FOOD_LAN_KDS_ENABLED', 'FOOD_LAN_MDNS_ENABLED', 'FOOD_LAN_SERVER_ID', 'NOME_EMPRESA')";
  // Both halves are cast alike so that the union has one column type. The company row carries a
  // made-up key whose leading blank is trimmed below, leaving "EMPRESA_FISCAL"; its value is the
  // trade name, or the legal name when the trade name is blank.
  static constexpr std::string_view kKeysAndCompany =
      "SELECT CAST(CHAVE AS VARCHAR(130)), CAST(VALOR AS VARCHAR(2000)) FROM CONFIGURACOES WHERE CHAVE IN "
      "('FOOD_LAN_ENABLED', 'FOOD_LAN_PORT', 'FOOD_LAN_AUTO_PRINT', 'FOOD_LAN_KDS_ENABLED', 'FOOD_LAN_MDNS_ENABLED', "
      "'FOOD_LAN_SERVER_ID', 'NOME_EMPRESA') UNION ALL SELECT CAST(' EMPRESA_FISCAL' AS VARCHAR(130)), "
      "CAST(COALESCE(NULLIF(TRIM(f.NOME_FANTASIA), ''), f.RAZAO_SOCIAL) AS VARCHAR(2000)) FROM (SELECT FIRST 1 "
      "NOME_FANTASIA, RAZAO_SOCIAL FROM EMPRESA_FISCAL ORDER BY ID) f";
  std::map<std::string, std::string> values;
  // True once the joined statement has run, which means the company table was asked even if it
  // gave no row.
  bool company_read = false;
  (void)db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto rows = c.query(kKeysAndCompany);
    if (rows) company_read = true;
    else rows = c.query(kKeys);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
      if (row.size() < 2) continue;
      std::string key = trimmed(column_text(row[0].value));
      std::string v = trimmed(column_text(row[1].value));
      // Blank values are left out, so they count as unset; for a repeated key the first row stays.
      if (!v.empty()) values.emplace(std::move(key), std::move(v));
    }
    return {};
  });
  const auto get = [&](const char* key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  // Starts from the defaults of the struct, and a key that was not found leaves its default in
  // place.
  FoodLanSettings s;
  if (auto v = get("FOOD_LAN_ENABLED")) s.enabled = parse_lan_flag(*v);
  if (auto v = get("FOOD_LAN_PORT")) s.port = parse_lan_port(*v);
  if (auto v = get("FOOD_LAN_AUTO_PRINT")) s.auto_print = parse_lan_flag(*v);
  if (auto v = get("FOOD_LAN_KDS_ENABLED")) s.kds_enabled = parse_lan_flag(*v);
  if (auto v = get("FOOD_LAN_MDNS_ENABLED")) s.mdns_enabled = parse_lan_flag(*v);
  // NOME_EMPRESA wins over the fiscal company. If the table was read and had no name, the fallback
  // is stored, which spares establishment_name a second query; if the table could not be read, the
  // name stays empty and establishment_name asks for itself.
  if (auto v = get("NOME_EMPRESA")) s.company_name = *v;
  else if (auto f = get("EMPRESA_FISCAL")) s.company_name = *f;
  else if (company_read) s.company_name = std::string(kLanFallbackName);
  if (auto v = get("FOOD_LAN_SERVER_ID")) {
    s.server_id = *v;
  } else {
    std::string uuid = users::new_uuid_v4();
    // The hyphens go first, so the cut takes 12 hex digits: "3f2a9c1b-7d4e-..." becomes
    // "SRV-DESK-3F2A9C1B7D4E".
    std::erase(uuid, '-');
    s.server_id = "SRV-DESK-" + common::ascii_upper(uuid.substr(0, 12));
    (void)write_setting(pool, "FOOD_LAN_SERVER_ID", s.server_id);  // unstored: this reading only
  }
  return s;
}

std::expected<db::DbPool, LanApiError> lan_db_pool(FoodLanState& state) {
  // The pool is copied under the lock and used after it is released, so lan_connections_for does
  // not run while pool_lock is held.
  std::optional<db::DbPool> shared;
  {
    std::shared_lock l(state.pool_lock);
    shared = state.pool;
  }
  if (shared) return lan_connections_for(*shared);
  // Building this error also logs it, so each call made before a pool is set leaves a line on
  // stderr.
  return std::unexpected(lan_internal_error("Banco de dados ainda não está conectado."));
}

void set_lan_db_pool(FoodLanState& state, const db::DbPool& pool) {
  std::unique_lock l(state.pool_lock);
  state.pool = pool;
}

std::string establishment_name(const db::DbPool& pool, const FoodLanSettings& settings) {
  // The settings reader has usually filled the name in already, and then no query is made.
  if (!settings.company_name.empty()) return settings.company_name;
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<std::string> {
    auto rows = c.query("SELECT FIRST 1 NOME_FANTASIA, RAZAO_SOCIAL FROM EMPRESA_FISCAL ORDER BY ID");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::string();
    // The columns are tried in the order of the SELECT: the trade name if it is not blank, else
    // the legal name.
    for (const auto& col : rows->front())
      if (auto t = trimmed(column_text(col.value)); !t.empty()) return t;
    return std::string();
  });
  // A failed query, an empty table and blank names all end in the fallback, so the result is never
  // empty.
  if (r && !r->empty()) return *r;
  return std::string(kLanFallbackName);
}

// Reads a single key instead of the full settings, then shares the lookup of the other overload.
std::string establishment_name(const db::DbPool& pool) {
  FoodLanSettings settings;
  if (auto v = read_setting(pool, "NOME_EMPRESA")) settings.company_name = *v;
  return establishment_name(pool, settings);
}

namespace {

// Finds the local address by connecting a UDP socket: that sends no packet, it only makes the
// system choose a route and a source address, which getsockname then reads. The target must be a
// dotted IPv4 address, since inet_pton resolves no names; a host name gives none.
std::optional<std::string> outward_address(const char* target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  std::optional<std::string> out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && inet_pton(AF_INET, target, &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0 && got.sin_family == AF_INET) {
      const std::uint32_t a = ntohl(got.sin_addr.s_addr);
      if (a != 0 && (a >> 24) != 127) {
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &got.sin_addr, buf, sizeof buf)) out = buf;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string local_ipv4() {
  const char* probe = std::getenv("QUINTAVELOR_FOOD_LAN_PROBE_HOST");
  // An empty variable counts as unset. If the probe gives no address, for instance without a
  // default route, the private target below is tried.
  if (auto a = outward_address(probe && *probe ? probe : "8.8.8.8")) return *a;
  if (auto a = outward_address("192.168.1.1")) return *a;
  return "127.0.0.1";
}

std::int64_t now_millis() {
  {
    // The override is called with the lock held, so it must not call now_millis or set_lan_clock
    // itself: the mutex is not recursive.
    std::lock_guard l(clock_lock);
    if (clock_override) return clock_override();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_lan_clock(std::function<std::int64_t()> clock) {
  std::lock_guard l(clock_lock);
  clock_override = std::move(clock);
}

// Reads the part before the first dot: "v1.0" and "1" both give 1, while ".5" leaves nothing and
// gives none. Without a dot, find returns npos and substr keeps the whole text.
std::optional<std::uint32_t> parse_protocol_major(std::string_view text) {
  std::string_view t = common::trim_unicode_ws(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  while (!t.empty() && t.front() == 'V') t.remove_prefix(1);
  t = t.substr(0, t.find('.'));
  auto v = plus_digits(t, 4'294'967'295ULL);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string pairing_qr_payload(std::string_view host, std::uint16_t port, std::string_view code,
                               std::string_view name, std::string_view server_id) {
  // Trimmed before the cut, so leading blanks do not use up the 48 characters; a blank name takes
  // the fallback.
  std::string n = common::first_chars(trimmed(name), 48);
  if (n.empty()) n = kLanFallbackName;
  // The port goes out as a number, the other members as text.
  json j = {{"code", trimmed(code)},       {"host", trimmed(host)},           {"port", port},
            {"protocolVersion", kLanProtocolVersion}, {"serverId", trimmed(server_id)}, {"serverName", n},
            {"serverType", kLanServerType}};
  return std::string(kLanPairPrefix) + j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string arg_str_lan(const json& value, std::string_view key) { return arg_str(value, key); }

// ---------------------------------------------------------------- life

namespace {

void set_last_error(FoodLanState& state, std::optional<std::string> text) {
  std::lock_guard l(state.last_error_lock);
  state.last_error = std::move(text);
}

// The settings are read into a local before the lock is taken, so readers of the old ones do not
// wait for the database. The status call comes through here too, and so also replaces the shared
// pool and settings.
void refresh_state(FoodLanState& state, const db::DbPool& pool) {
  set_lan_db_pool(state, pool);
  FoodLanSettings s = read_food_lan_settings(pool);
  std::unique_lock l(state.settings_lock);
  state.settings = std::move(s);
}

// The caller holds life_lock. Does nothing when no server runs, so a start may call it without
// asking first.
void stop_server_locked(FoodLanState& state) {
  std::optional<RunningLanServer> running;
  {
    std::lock_guard l(state.server_lock);
    // Moving from an optional leaves it engaged, so the reset below is what makes the state read
    // as stopped. From here on the slow steps work on the local copy without server_lock.
    running = std::move(state.server);
    state.server.reset();
  }
  if (!running) return;
  RunningLanServer& old = *running;
  // The routes go first, while the connections they may be using are still open.
  shutdown_lan_server(old.handle);
  // After the routes, so no launch queues behind it; before the connections
  // close, so the prints in hand can still mark their lines. Not under the
  // server's lock: a print asks whether the server runs.
  stop_kitchen_dispatch();
  withdraw_food_lan_service(std::move(old.announcement));
  // The devices' last-seen times still in memory are not lost with the server.
  if (auto pool = lan_db_pool(state)) write_lan_last_seen(*pool, true);
  // Last of all, because the last-seen times above are still written through a pool taken from
  // lan_db_pool.
  close_lan_connections();
}

}  // namespace

std::expected<void, std::string> start_food_lan_server(const db::DbPool& pool) {
  (void)ensure_food_schema(pool);
  FoodLanState& state = food_lan_state();
  // Held to the end of the start, so a second start or a stop waits and then sees a finished
  // state.
  std::lock_guard life(state.life_lock);
  refresh_state(state, pool);
  FoodLanSettings s;
  {
    std::shared_lock l(state.settings_lock);
    s = state.settings;
  }
  // Switched off is a success, not an error: a running server is stopped and an old error text is
  // cleared.
  if (!s.enabled) {
    stop_server_locked(state);
    set_last_error(state, std::nullopt);
    return {};
  }
  bool running = false;
  {
    std::lock_guard l(state.server_lock);
    // Only the port is compared. A running server on the same port is kept as it is even if other
    // settings changed, which is why config_save stops it before starting.
    running = state.server && state.server->port == s.port;
  }
  if (running) {
    open_lan_connections(pool);  // the program may have moved to another pool
    return {};
  }
  // Reached with no server, or with one on another port; that one is fully stopped before the new
  // port is bound.
  stop_server_locked(state);
  const std::string name = establishment_name(pool, s);
  const std::string ipv4 = local_ipv4();
  // No SO_REUSEPORT: a port another program holds must fail here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR lets a restart bind the port while connections of the previous server are still
  // in TIME_WAIT.
  const int one = 1;
  // The chain ends at the first call that fails, so errno belongs to that call.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The text is built before the close below, which could overwrite errno. It is also kept as
    // the last error, so the status can show it later.
    std::string text = "Não foi possível iniciar o servidor Food LAN na porta " + std::to_string(s.port) + ": " +
                       platform::errno_text(errno);
    if (fd >= 0) ::close(fd);
    set_last_error(state, text);
    return std::unexpected(text);
  }
  // The present flags are read first, so that setting O_NONBLOCK keeps the others. The HTTP side
  // expects a non-blocking listener.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::string text = std::string("Falha ao configurar socket não-bloqueante: ") + platform::errno_text(errno);
    ::close(fd);
    return std::unexpected(text);
  }
  std::shared_ptr<LanServiceAnnouncement> announcement;
  // The socket already listens, so a device that connects before the server's thread runs waits in
  // the system's queue.
  if (s.mdns_enabled) announcement = announce_food_lan_service(name, s.server_id, s.port, ipv4);
  // From now on the desktop's food operations and kitchen printing tell the
  // devices (while one is connected).
  install_food_lan_event_builders();
  // Opened before the launch, so the connections are there when the first route runs.
  open_lan_connections(pool);
  auto handle = launch_lan_server(fd, s.port);
  if (!handle) {
    close_lan_connections();
    return std::unexpected("Falha ao criar thread do servidor Food LAN: " + handle.error());
  }
  // Cleared only now that the launch has worked; until here the text of an earlier failure stays
  // readable.
  set_last_error(state, std::nullopt);
  std::lock_guard l(state.server_lock);
  // From this point the status and the next start see the server as running.
  state.server = RunningLanServer{std::move(*handle), s.port, std::move(announcement)};
  return {};
}

// Waits for a start in progress to end, and does nothing if no server runs. Code that already
// holds life_lock has to call stop_server_locked instead.
void stop_food_lan_server() {
  FoodLanState& state = food_lan_state();
  std::lock_guard life(state.life_lock);
  stop_server_locked(state);
}

std::expected<json, std::string> food_lan_status(const db::DbPool& pool) {
  if (auto r = ensure_food_schema(pool); !r) return std::unexpected(r.error());
  FoodLanState& state = food_lan_state();
  refresh_state(state, pool);
  FoodLanSettings s;
  {
    std::shared_lock l(state.settings_lock);
    s = state.settings;
  }
  bool running = false, announced = false;
  // The configured port stands in only while no server runs. With 8092 stored and the server still
  // on 8091, "configuredPort" is 8092 while "port" and both addresses say 8091.
  std::uint16_t port = s.port;
  {
    std::lock_guard l(state.server_lock);
    if (state.server) running = true, port = state.server->port, announced = state.server->announcement != nullptr;
  }
  // Stays JSON null when there is no error, so the member "lastError" is present either way.
  json last = nullptr;
  {
    std::lock_guard l(state.last_error_lock);
    if (state.last_error) last = *state.last_error;
  }
  const std::string host = local_ipv4();
  json j;  // members in key order
  j["autoPrintOnSend"] = s.auto_print;
  j["configuredPort"] = s.port;
  j["connectedClients"] = state.connected_clients.load();
  j["enabled"] = s.enabled;
  j["establishmentName"] = establishment_name(pool);
  j["host"] = host;
  j["kdsEnabled"] = s.kds_enabled;
  j["lastError"] = last;
  j["mdnsActive"] = announced;
  j["mdnsEnabled"] = s.mdns_enabled;
  j["mdnsServiceType"] = kLanMdnsServiceType;
  j["port"] = port;
  j["protocolVersion"] = kLanProtocolVersion;
  j["running"] = running;
  j["serverId"] = s.server_id;
  j["serverVersion"] = common::kAppVersion;
  j["url"] = "http://" + host + ":" + std::to_string(port);
  j["wsUrl"] = "ws://" + host + ":" + std::to_string(port) + "/ws/food/v1";
  return j;
}

void install_food_lan_desktop_notifier(std::function<void(std::string_view)> notifier) {
  FoodLanState& state = food_lan_state();
  std::unique_lock l(state.notifier_lock);
  state.notifier = std::move(notifier);
}

void revoke_terminal_sessions(std::string_view terminal_id, std::string_view message) {
  FoodLanState& state = food_lan_state();
  // The event goes first, so a connection of the terminal reads it before it
  // learns that its login is gone.
  broadcast_session_revoked(state.events, terminal_id, message);
  {
    std::lock_guard l(state.sessions_lock);
    // A terminal may have several sessions, one per login token, and all of them go.
    std::erase_if(state.sessions, [&](const auto& kv) { return kv.second.terminal_id == terminal_id; });
  }
  forget_lan_terminal_check(terminal_id);
}

// ---------------------------------------------------------------- desktop channels

namespace {

DispatchOutcome from_status(std::expected<json, std::string> r) {
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

DispatchOutcome config_save(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_food_schema(pool); !r) return DispatchOutcome::fail(r.error());
  // The stored values are the starting point, so a member that the payload lacks, or has with the
  // wrong type, keeps its present value.
  FoodLanSettings s = read_food_lan_settings(pool);
  if (payload.is_object()) {
    const std::pair<const char*, bool*> flags[] = {{"enabled", &s.enabled},
                                                   {"autoPrintOnSend", &s.auto_print},
                                                   {"kdsEnabled", &s.kds_enabled},
                                                   {"mdnsEnabled", &s.mdns_enabled}};
    // Only real booleans count; 1 or "true" leaves the switch as it was.
    for (auto [key, out] : flags)
      if (auto it = payload.find(key); it != payload.end() && it->is_boolean()) *out = it->get<bool>();
    if (auto it = payload.find("port"); it != payload.end()) {
      // Kept in 64 bits until the range is checked: cast to 16 bits at once, 73627 would turn into
      // 8091. Null, a negative number, a fraction or a text that is not digits leaves this empty
      // and the port unchanged.
      std::optional<std::uint64_t> asked;
      if (it->is_number_unsigned()) asked = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) asked = it->get<std::int64_t>();
      else if (it->is_string()) asked = plus_digits(common::trim_unicode_ws(it->get_ref<const std::string&>()), UINT64_MAX);
      if (asked) {
        // Unlike a stored text, which falls back to 8091, a number out of range is refused here,
        // before anything is written.
        if (*asked < 1024 || *asked > 65535)
          return DispatchOutcome::fail("Porta inválida. Utilize uma porta entre 1024 e 65535.");
        s.port = static_cast<std::uint16_t>(*asked);
      }
    }
  }
  // Written in the form that parse_lan_flag reads back.
  const auto flag = [](bool b) { return b ? "1" : "0"; };
  const std::pair<const char*, std::string> writes[] = {{"FOOD_LAN_ENABLED", flag(s.enabled)},
                                                        {"FOOD_LAN_PORT", std::to_string(s.port)},
                                                        {"FOOD_LAN_AUTO_PRINT", flag(s.auto_print)},
                                                        {"FOOD_LAN_KDS_ENABLED", flag(s.kds_enabled)},
                                                        {"FOOD_LAN_MDNS_ENABLED", flag(s.mdns_enabled)}};
  // Ends at the first write that fails, and the server is then not restarted.
  for (const auto& [key, value] : writes)
    if (auto w = write_setting(pool, key, value); !w) return DispatchOutcome::fail(w.error());
  if (auto id = trimmed(s.server_id); !id.empty())
    if (auto w = write_setting(pool, "FOOD_LAN_SERVER_ID", id); !w) return DispatchOutcome::fail(w.error());
  // The stop is needed: with the port unchanged, a start alone would return early and the new
  // switches would not reach the running server.
  stop_food_lan_server();
  // The settings are already stored here, so a start that fails, for example on a port in use,
  // reports its error but leaves the new values saved.
  if (auto r = start_food_lan_server(pool); !r) return DispatchOutcome::fail(r.error());
  return from_status(food_lan_status(pool));
}

// The payload may be the bare id as a string or an object with the member "id".
std::string terminal_id_of(const json& payload) {
  if (payload.is_string()) return trimmed(payload.get_ref<const std::string&>());
  return arg_str_lan(payload, "id");
}

DispatchOutcome terminals_list(const db::DbPool& pool) {
  if (auto r = ensure_food_schema(pool); !r) return DispatchOutcome::fail(r.error());
  // Comes before the query because the list shows and sorts by ULTIMO_ACESSO.
  write_lan_last_seen(pool, false);
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT ID, NOME, PLATAFORMA, ATIVO, CRIADO_EM, ULTIMO_ACESSO FROM FOOD_TERMINAIS "
        "ORDER BY ATIVO DESC, ULTIMO_ACESSO DESC, CRIADO_EM DESC");
  });
  if (!rows) return DispatchOutcome::fail(db::db_error_message(rows.error()));
  return DispatchOutcome::of(rows_to_json_array(std::move(*rows)));
}

// No terminal has an id longer than the column: the server would refuse the
// parameter, where an id that names no row is no error.
bool may_name_a_terminal(std::string_view id) { return common::utf8_length(id) <= 64; }

DispatchOutcome terminal_revoke(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_food_schema(pool); !r) return DispatchOutcome::fail(r.error());
  const std::string id = terminal_id_of(payload);
  if (id.empty()) return DispatchOutcome::fail("ID de terminal inválido.");
  // Revoking is the default: a bare id, or an object without "ativo", switches the terminal off.
  // With "ativo" true or a non-zero integer it is switched on again and its sessions are left
  // alone.
  std::int64_t ativo = 0;
  if (payload.is_object())
    if (auto it = payload.find("ativo"); it != payload.end())
      ativo = (it->is_boolean() && it->get<bool>()) || (it->is_number_integer() && it->get<std::int64_t>() != 0) ? 1 : 0;
  auto w = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    // Leaves without a statement and still counts as success, like an id that matches no row.
    if (!may_name_a_terminal(id)) return {};
    const db::Param p[] = {ativo, id};
    auto r = c.exec("UPDATE FOOD_TERMINAIS SET ATIVO = ? WHERE ID = ?", p);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
  if (!w) return DispatchOutcome::fail(db::db_error_message(w.error()));
  // Only after the row has been updated, so a failed update does not end the sessions.
  if (ativo == 0) revoke_terminal_sessions(id, "Este terminal foi revogado pelo operador no Quintavelor Desktop.");
  return DispatchOutcome::of(json{{"success", true}, {"id", id}, {"ativo", ativo}});
}

DispatchOutcome terminal_delete(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_food_schema(pool); !r) return DispatchOutcome::fail(r.error());
  const std::string id = terminal_id_of(payload);
  if (id.empty()) return DispatchOutcome::fail("ID de terminal inválido.");
  // Here the sessions end before the row is deleted, so the devices are logged out even if the
  // DELETE fails.
  revoke_terminal_sessions(id, "Este terminal foi removido pelo operador no Quintavelor Desktop.");
  auto w = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    if (!may_name_a_terminal(id)) return {};
    const db::Param p[] = {id};
    auto r = c.exec("DELETE FROM FOOD_TERMINAIS WHERE ID = ?", p);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
  if (!w) return DispatchOutcome::fail(db::db_error_message(w.error()));
  return DispatchOutcome::of(json{{"success", true}, {"id", id}});
}

}  // namespace

// The names are matched exactly, and a name not listed here gives not_mine instead of an error.
DispatchOutcome food_lan_server_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  if (op == "food.lan.status") return from_status(food_lan_status(pool));
  if (op == "food.lan.pairCode") return from_status(issue_pairing_code(pool, payload));
  if (op == "food.lan.config.save") return config_save(pool, payload);
  if (op == "food.lan.terminals.list") return terminals_list(pool);
  if (op == "food.lan.terminal.revoke") return terminal_revoke(pool, payload);
  if (op == "food.lan.terminal.delete") return terminal_delete(pool, payload);
  return DispatchOutcome::not_mine();
}

}  // namespace qv::food
