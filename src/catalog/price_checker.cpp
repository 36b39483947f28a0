/*
 * Answers price requests from shop terminals over TCP or UDP and manages the settings and the
 * background thread behind that service. Start reads the saved row, binds the socket in the
 * caller's thread so that a bind failure can be returned, then hands socket and settings to the
 * thread. For each request the thread normalises the code, looks up product and price, and frames
 * one reply; the simulation takes the same steps without a socket. Start, stop and status share
 * one static state, in which an atomic flag tells the thread to end and a mutex keeps start and
 * stop apart.
 */
#include "catalog/price_checker.hpp"

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "catalog/extras_args.hpp"
#include "catalog/pricing.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"
#include "platform/errno_text.hpp"
#include "users/pdv_config.hpp"

namespace qv::catalog {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The column defaults repeat the values in price_checker_defaults, which stands in while the row
// is missing; change both together.
constexpr std::string_view kCreate =
    "CREATE TABLE BUSCA_PRECO_CONFIG ("
    "ID INTEGER PRIMARY KEY, "
    "ATIVO SMALLINT DEFAULT 0 NOT NULL, "
    "PROTOCOLO VARCHAR(20) DEFAULT 'GERTEC_TCP' NOT NULL, "
    "PORTA INTEGER DEFAULT 6500 NOT NULL, "
    "MSG_BOAS_VINDAS VARCHAR(120) DEFAULT 'APROXIME O CODIGO DE BARRAS', "
    "MSG_NAO_ENCONTRADO VARCHAR(120) DEFAULT 'PRODUTO NAO ENCONTRADO')";

constexpr std::string_view kNullProductColumns = "Produto sem descrição ou preço de venda cadastrado.";

// These three waits bound how long a loop goes without looking at the running flag while no
// request is being answered, and so how long a stop has to wait for it.
constexpr auto kIdleTcp = std::chrono::milliseconds(120);
constexpr int kUdpWaitMs = 500;
constexpr int kTcpReadWaitMs = 2000;

// One guard for the process, shared by ensure_price_checker_schema and its reset.
db::SchemaOnce& table_once() {
  static db::SchemaOnce once;
  return once;
}

// What a server thread works with, captured when it starts: settings saved
// later take effect at the next start.
struct ServerSettings {
  std::string protocol;
  std::string not_found;
  db::DbPool pool;
};

// The one server of the process. start and stop take `control` one at a
// time; stop joins the thread, so a start right after can bind the port.
struct ServerState {
  // Held through the whole bind and launch, and through the join in stop. The status call does not
  // take it, so it need not wait for a stop in progress; that is why the fields it reads are
  // atomic or have their own mutex.
  std::mutex control;
  std::atomic<bool> running{false};
  std::atomic<uint16_t> port{kDefaultPriceCheckerPort};
  std::mutex protocol_mutex;
  std::string protocol;
  std::thread thread;

  // Destroying a std::thread that is still joinable terminates the process, so a server left
  // running is ended here at exit. The thread also holds a reference to running, which therefore
  // has to outlive it.
  ~ServerState() {
    running.store(false);
    if (thread.joinable()) thread.join();
  }
};

ServerState& server() {
  static ServerState s;
  return s;
}

// A timeout and a failed poll both give false. A hang-up or socket error can give true, and the
// read that follows then reports it.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::string answer(const ServerSettings& s, std::string_view request) {
  // The request is raw bytes from the network, so it is made valid UTF-8 before the text helpers
  // see it.
  const std::string code = normalize_price_code(common::sanitize_utf8(request));
  std::optional<PriceHit> hit;
  // An empty code is not looked up: it would equal the trimmed barcode of a product whose barcode
  // is blank.
  if (!code.empty()) {
    // A failed look-up is answered as not found: the terminal has no other text.
    if (auto r = price_lookup(s.pool, code); r) hit = std::move(*r);
  }
  return price_checker_frame(s.protocol, hit, s.not_found);
}

// The acceptor is built on io and must be destroyed before it, which this member order ensures. An
// io_context cannot be moved, so the pair travels to the thread in a unique_ptr.
struct TcpServer {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

struct UdpServer {
  asio::io_context io;
  udp::socket socket{io};
};

// Serves one connection at a time, with one request and one reply on each. Owning srv means that
// the port is closed when the loop returns, before a join on the thread completes.
void tcp_loop(std::unique_ptr<TcpServer> srv, ServerSettings settings, const std::atomic<bool>& running) {
  while (running.load()) {
    boost::system::error_code ec;
    tcp::socket conn(srv->io);
    srv->acceptor.accept(conn, ec);
    if (ec) {
      // Nothing pending (or a connection that died before it was taken):
      // look at the flag again and go on serving.
      std::this_thread::sleep_for(kIdleTcp);
      continue;
    }
    // A terminal that connects and stays silent is dropped after this wait; without it the read
    // could block the other terminals and a stop for good.
    if (!wait_readable(conn.native_handle(), kTcpReadWaitMs)) continue;
    char buf[kPriceCheckerMaxRequest];
    const size_t n = conn.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) continue;
    const std::string frame = answer(settings, std::string_view(buf, n));
    asio::write(conn, asio::buffer(frame), ec);
    // Errors from the write and the shutdown are ignored, since the terminal may already have
    // gone; conn closes at the end of the pass either way.
    conn.shutdown(tcp::socket::shutdown_both, ec);
  }
}

// Polls before receiving because the socket is blocking: the timeout brings the loop back to the
// flag when no datagram arrives. The reply goes to the address the datagram came from.
void udp_loop(std::unique_ptr<UdpServer> srv, ServerSettings settings, const std::atomic<bool>& running) {
  while (running.load()) {
    if (!wait_readable(srv->socket.native_handle(), kUdpWaitMs)) continue;
    // One byte more than a request may have: a datagram that fills it is too long.
    char buf[kPriceCheckerMaxRequest + 1];
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = srv->socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec || n > kPriceCheckerMaxRequest) continue;
    const std::string frame = answer(settings, std::string_view(buf, n));
    srv->socket.send_to(asio::buffer(frame), from, 0, ec);
  }
}

std::string bind_failure(std::string_view kind, uint16_t port, const boost::system::error_code& ec) {
  return fmt::format("Falha ao abrir porta {} {}: {}", kind, port, platform::error_code_text(ec));
}

// The cut comes after the accents are stripped, so the 40 counts bytes of the text that is sent.
std::string ascii_field(std::string_view text) {
  std::string s = common::strip_accents(common::trim_unicode_ws(text));
  if (s.size() > 40) s.resize(40);
  return s;
}

// Rounds to cents and writes a decimal comma without a thousands separator: 1234.5 becomes
// "1234,50". A value such as -0.001 rounds to negative zero, which the test below replaces with
// plain zero.
std::string price_text(double price) {
  double rounded = std::round(price * 100.0) / 100.0;
  if (rounded == 0) rounded = 0;  // no "-0,00"
  std::string s = fmt::format("{:.2f}", rounded);
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// Sets the flag before the thread looks at it; a thread the system cannot
// give leaves the server stopped.
template <class F>
std::optional<std::string> launch(ServerState& st, F&& make_thread) {
  st.running.store(true);
  try {
    st.thread = make_thread();
  } catch (const std::system_error& e) {
    st.running.store(false);
    return std::string("Falha ao iniciar o servidor Busca-Preço: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> ensure_price_checker_schema(const db::DbPool& pool) {
  return table_once().run(pool, [&]() -> std::expected<void, std::string> {
    // Tries a connection first, so that an unreachable database is returned as an error and not
    // mistaken for a missing table.
    if (auto c = db::get_connection(pool); !c) return std::unexpected(db::db_error_message(c.error()));
    auto present = db::table_exists(pool, "BUSCA_PRECO_CONFIG");
    // A probe that fails is treated like a missing table: the CREATE is tried and its result
    // dropped.
    if (present && *present) return {};
    // The owner makes it where the application may not; on a terminal the
    // server owns the schema and the read that follows reports the gap.
    const std::string create(kCreate);
    (void)db::apply_schema_statements(pool, std::span(&create, 1));
    return {};
  });
}

void reset_price_checker_schema_check() { table_once().reset(); }

json price_checker_defaults() {
  return {{"ID", 1},
          {"ATIVO", 0},
          {"PROTOCOLO", "GERTEC_TCP"},
          {"PORTA", kDefaultPriceCheckerPort},
          {"MSG_BOAS_VINDAS", "APROXIME O CODIGO DE BARRAS"},
          {"MSG_NAO_ENCONTRADO", "PRODUTO NAO ENCONTRADO"}};
}

std::expected<json, std::string> price_checker_config(const db::DbPool& pool) {
  if (auto r = ensure_price_checker_schema(pool); !r) return std::unexpected(r.error());
  auto rows = args::query(pool, "SELECT * FROM BUSCA_PRECO_CONFIG WHERE ID = 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return price_checker_defaults();
  json out = json::object();
  const json row = db::row_to_json(std::move((*rows)[0]), db::DateStyle::Seconds);
  // Callers look the members up by upper-case names such as "PROTOCOLO", so the keys are brought
  // to that form whatever case the row carries.
  for (auto it = row.begin(); it != row.end(); ++it) out[common::to_upper_unicode(it.key())] = it.value();
  return out;
}

uint16_t price_checker_port(std::optional<int64_t> configured) {
  if (!configured) return kDefaultPriceCheckerPort;
  // Clamped as int64_t before narrowing: 80 becomes 1024 and 70000 becomes 65535, where a bare
  // cast would make 4464 of it.
  return static_cast<uint16_t>(std::clamp<int64_t>(*configured, 1024, 65535));
}

std::expected<json, std::string> price_checker_config_save(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_price_checker_schema(pool); !r) return std::unexpected(r.error());
  const int64_t active = args::arg_bool(payload, "ativo") ? 1 : 0;
  std::string protocol = common::to_upper_unicode(args::arg_str(payload, "protocolo"));
  // The protocol is upper-cased before the comparison, so "kiosk" is accepted; an empty or unknown
  // one is stored as "GERTEC_TCP".
  if (protocol != "KIOSK" && protocol != "SWEDA_UDP" && protocol != "GERTEC_TCP") protocol = "GERTEC_TCP";
  const int64_t port = price_checker_port(args::arg_opt_i64(payload, "porta"));
  // The order must match the placeholders of both statements below, which share this array.
  db::Param p[] = {active, protocol, port, args::arg_str(payload, "msgBoasVindas"),
                   args::arg_str(payload, "msgNaoEncontrado")};
  // The count and the write run on the same connection. The count decides between UPDATE and
  // INSERT, so the settings stay in the single row with ID 1.
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto count = c.query("SELECT COUNT(*) FROM BUSCA_PRECO_CONFIG WHERE ID = 1");
    if (!count) return std::unexpected(std::move(count.error()));
    const bool exists = !count->empty() && args::value_as_i64((*count)[0][0].value).value_or(0) > 0;
    if (exists)
      return c.exec(
          "UPDATE BUSCA_PRECO_CONFIG SET ATIVO=?, PROTOCOLO=?, PORTA=?, MSG_BOAS_VINDAS=?, MSG_NAO_ENCONTRADO=? "
          "WHERE ID = 1",
          p);
    return c.exec(
        "INSERT INTO BUSCA_PRECO_CONFIG (ID, ATIVO, PROTOCOLO, PORTA, MSG_BOAS_VINDAS, MSG_NAO_ENCONTRADO) "
        "VALUES (1, ?, ?, ?, ?, ?)",
        p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

// A request "#00789\r\n" gives "00789", and "AB-12" gives "AB12". Leading zeros stay, as the code
// is compared as text.
std::string normalize_price_code(std::string_view request) {
  std::string_view t = common::trim_unicode_ws(request);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  std::string code;
  for (char c : t) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The limit of 32 matches the VARCHAR(32) casts in price_lookup; raise them together.
    if (alnum && code.size() < 32) code.push_back(c);
  }
  return code;
}

// For a product CAFE at 12.5 the UDP line is "CAFE;R$ 12,50" and the TCP line "#CAFE|12,50", each
// ended by CR LF. The UDP not-found line keeps its two fields by sending 0,00 as the price.
std::string price_checker_frame(std::string_view protocol, const std::optional<PriceHit>& hit,
                                std::string_view not_found_message) {
  const bool sweda = common::to_upper_unicode(protocol) == "SWEDA_UDP";
  if (hit) {
    const std::string desc = ascii_field(hit->description);
    return sweda ? desc + ";R$ " + price_text(hit->price) + "\r\n" : "#" + desc + "|" + price_text(hit->price) + "\r\n";
  }
  const std::string msg = ascii_field(not_found_message);
  return sweda ? msg + ";0,00\r\n" : "#" + msg + "\r\n";
}

std::expected<int64_t, std::string> checkout_default_table(const db::DbPool& pool) {
  auto cfg = users::pdv_config_get(pool);
  if (!cfg) return std::unexpected(cfg.error());
  const json& t = common::json_member(*cfg, "TABELA_PRECO_PADRAO");
  // A missing, non-integer or negative setting counts as no table.
  return t.is_number_integer() ? std::max<int64_t>(args::json_integer_or_zero(t), 0) : 0;
}

std::expected<std::optional<PriceHit>, std::string> price_lookup(const db::DbPool& pool, std::string_view code) {
  // The code is bound twice, once for the barcode and once for the id. The id is compared as
  // decimal text, so "15" finds id 15 but "0015" does not.
  db::Param p[] = {std::string(code), std::string(code)};
  // Each "?" takes the type of what it is compared with: beside the id's
  // VARCHAR(20), a code of 21 to 32 characters would be refused as truncated
  // instead of looked up. The width a normalised code can have is declared.
  auto rows = args::query(pool,
                          "SELECT FIRST 1 DESCRICAO, PRECO_VENDA, ID FROM ESTOQUE WHERE COALESCE(ATIVO, 1) = 1 AND "
                          "(TRIM(CODIGO_BARRAS) = CAST(? AS VARCHAR(32)) OR CAST(ID AS VARCHAR(20)) = CAST(? AS VARCHAR(32)))",
                          p);
  if (!rows) return std::unexpected(rows.error());
  // Not found is a success holding an empty optional, which lets callers tell it from a failed
  // query.
  if (rows->empty()) return std::optional<PriceHit>{};
  const auto& row = (*rows)[0];
  auto price = args::value_as_f64(row[1].value);
  // A product without a text description or a readable price is an error here; the simulation
  // returns that text.
  if (!std::holds_alternative<std::string>(row[0].value) || !price) return std::unexpected(std::string(kNullProductColumns));
  PriceHit hit{args::value_as_text(row[0].value), *price};
  // The price a walk-in customer pays at the counter: the checkout's default
  // table applied by the rule the sale checks with. A base price the sale
  // cannot take (negative) is shown as it stands.
  const auto* id = std::get_if<int64_t>(&row[2].value);
  const int64_t product = id ? *id : 0;
  // The table rule works in whole cents. If the base price cannot be read as cents, this block is
  // skipped and hit keeps the column's value.
  if (auto base = db::parse_money_cents(json(*price)); base) {
    auto table_id = checkout_default_table(pool);
    if (!table_id) return std::unexpected(table_id.error());
    if (*table_id > 0)
      if (auto s = ensure_pricing_schema(pool); !s) return std::unexpected(s.error());
    // Loads the table for this one product; when there is none, table_price_cents gets a null
    // pointer.
    auto table = load_price_table(pool, *table_id, std::vector<int64_t>{product});
    if (!table) return std::unexpected(db::db_error_message(table.error()));
    // Back from cents to a decimal price: 1290 becomes 12.90.
    hit.price = static_cast<double>(table_price_cents(*base, *table ? &**table : nullptr, product)) / 100.0;
  }
  return std::optional<PriceHit>{std::move(hit)};
}

std::expected<json, std::string> price_checker_start(const db::DbPool& pool) {
  auto cfg = price_checker_config(pool);
  if (!cfg) return std::unexpected(cfg.error());
  const std::string protocol = args::arg_str(*cfg, "PROTOCOLO");
  const std::string not_found = args::arg_str(*cfg, "MSG_NAO_ENCONTRADO");
  const uint16_t port = price_checker_port(args::arg_opt_i64(*cfg, "PORTA"));

  ServerState& st = server();
  // Taken after the settings are read, so a slow database does not hold up a stop.
  std::lock_guard lock(st.control);
  if (st.running.load())
    return json{{"success", true}, {"running", true}, {"port", st.port.load()}, {"protocol", protocol}};
  // Assigning a new thread over one that is still joinable would terminate the process, so launch
  // needs this handle to be empty.
  if (st.thread.joinable()) st.thread.join();

  ServerSettings settings{protocol, not_found, pool};
  boost::system::error_code ec;
  if (protocol == "SWEDA_UDP") {
    auto srv = std::make_unique<UdpServer>();
    srv->socket.open(udp::v4(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first failure; returning
    // then destroys srv and closes the socket.
    if (!ec) srv->socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return std::unexpected(bind_failure("UDP", port, ec));
    if (auto e = launch(st, [&] { return std::thread(udp_loop, std::move(srv), std::move(settings), std::cref(st.running)); }))
      return std::unexpected(*e);
  } else {
    auto srv = std::make_unique<TcpServer>();
    srv->acceptor.open(tcp::v4(), ec);
    // A port left in TIME_WAIT by the last answers must not block a restart;
    // a live listener still refuses the bind.
    if (!ec) srv->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) srv->acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) srv->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Makes accept return at once when nobody is waiting. A blocking accept would keep the loop
    // from seeing the flag, and stop would hang in its join until the next connection.
    if (!ec) srv->acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(bind_failure("TCP", port, ec));
    if (auto e = launch(st, [&] { return std::thread(tcp_loop, std::move(srv), std::move(settings), std::cref(st.running)); }))
      return std::unexpected(*e);
  }
  // Published only after the launch succeeded, so a failed start leaves the port and protocol of
  // the last successful one in the status.
  st.port.store(port);
  {
    std::lock_guard p(st.protocol_mutex);
    st.protocol = protocol;
  }
  return json{{"success", true}, {"running", true}, {"port", port}, {"protocol", protocol}};
}

// Also succeeds when no server is running. The join waits for a request in progress, its look-up
// included.
json price_checker_stop() {
  ServerState& st = server();
  std::lock_guard lock(st.control);
  st.running.store(false);
  if (st.thread.joinable()) st.thread.join();
  return json{{"success", true}, {"running", false}};
}

// Before the first start this reports the default port and an empty protocol; after a stop it
// keeps the last values with running false.
json price_checker_status() {
  ServerState& st = server();
  std::string protocol;
  {
    std::lock_guard p(st.protocol_mutex);
    protocol = st.protocol;
  }
  return json{{"running", st.running.load()}, {"port", st.port.load()}, {"protocol", protocol}};
}

// Uses the saved settings, not those of a running server, and needs no server at all. Unlike the
// thread's answer, it returns look-up errors to the caller.
std::expected<json, std::string> price_checker_simulate(const db::DbPool& pool, const json& payload) {
  const std::string barcode = args::arg_str(payload, "barcode");
  auto cfg = price_checker_config(pool);
  if (!cfg) return std::unexpected(cfg.error());
  const std::string protocol = args::arg_str(*cfg, "PROTOCOLO");
  const std::string not_found = args::arg_str(*cfg, "MSG_NAO_ENCONTRADO");
  // The code as a terminal would send it, so the reply is the one it would get.
  const std::string code = normalize_price_code(barcode);
  std::optional<PriceHit> hit;
  if (!code.empty()) {
    auto r = price_lookup(pool, code);
    if (!r) return std::unexpected(r.error());
    hit = std::move(*r);
  }
  // The frame carries the shortened description, while "nome" below carries the full one.
  const std::string frame = price_checker_frame(protocol, hit, not_found);
  if (hit)
    return json{{"found", true},
                {"nome", hit->description},
                {"preco", std::isfinite(hit->price) ? json(hit->price) : json(nullptr)},
                {"protocolFrame", frame}};
  return json{{"found", false}, {"message", not_found}, {"protocolFrame", frame}};
}

// Start, stop and status act on the one server of the process; the pool is handed on by the
// operations that read or write the database.
DispatchOutcome price_checker_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  std::expected<json, std::string> r;
  if (op == "priceChecker.configGet")
    r = price_checker_config(pool);
  else if (op == "priceChecker.configSave")
    r = price_checker_config_save(pool, payload);
  else if (op == "priceChecker.start")
    r = price_checker_start(pool);
  else if (op == "priceChecker.stop")
    r = price_checker_stop();
  else if (op == "priceChecker.status")
    r = price_checker_status();
  else if (op == "priceChecker.lookup")
    r = price_checker_simulate(pool, payload);
  else
    return DispatchOutcome::not_mine();
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::catalog
