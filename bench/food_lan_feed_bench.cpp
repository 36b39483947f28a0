// What the devices read and are told, on a busy evening: 60 tables, 40 open
// comandas with 400 items, a catalogue of 2,000 products, 30 add-on groups
// and 200 add-ons, one logged-in device.
// - GET /menu built after a change, 50 times: p95 150 ms;
// - GET /menu, /tables, /commands and a comanda's items under wrk with 16
//   and 64 connections (the device's headers; past 32, one address's share,
//   half from loopback and half from the machine's network address) beside
//   a bare Beast server on the same threads writing the same bytes: bound
//   25 % of its requests per second, p99 at 64 connections 50 ms (the menu
//   150 ms);
// - the counter's product search while 64 connections read the menu: p95
//   at most 1.5 times its p95 alone;
// - broadcast_table_updated with 200 tables: p95 15 ms;
// - 100 WebSocket clients, 1,000 events at 200/s: p99 delivery 50 ms, with
//   and without one client that stops reading;
// - one publish on the channel: 10 µs.
// Run by hand with the QV_TEST_* variables: build/bench/food_lan_feed_bench [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_http_server.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "food/food_schema.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_events.hpp"
#include "food/lan_read_cache.hpp"
#include "food/lan_records.hpp"
#include "food/lan_server.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

int over_bound = 0;

void report(const char* what, double value, double bound, const char* unit, bool above_is_bad = true) {
  const bool over = above_is_bad ? value > bound : value < bound;
  if (over) ++over_bound;
  std::printf("  %-60s %10.2f %s (bound %.0f %s)%s\n", what, value, unit, bound, unit, over ? "   FORA DO LIMITE" : "");
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
        "porta");
  ::close(fd);
  return ntohs(a.sin_port);
}

void seed(test::TestDatabase& tdb) {
  for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_COMANDAS", "FOOD_MESAS", "FOOD_ADICIONAIS", "FOOD_GRUPOS_ADIC", "ESTOQUE",
                 "PRODUTO_GRUPOS"})
    tdb.exec(std::string("DELETE FROM ") + t);
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; DECLARE C INTEGER; BEGIN "
      "WHILE (I <= 60) DO BEGIN "
      "INSERT INTO FOOD_MESAS (ID, NUMERO, NOME, CAPACIDADE) VALUES (:I, :I, 'Mesa ' || :I, 4); "
      "IF (I <= 40) THEN BEGIN "
      "INSERT INTO FOOD_COMANDAS (ID, CODIGO, TIPO, ID_MESA, STATUS, PESSOAS, GARCOM_NOME, TAXA_SERVICO_PCT) "
      "VALUES (:I, 'M' || :I, 'MESA', :I, 'ABERTA', 2, 'Ana', 10); "
      "C = 1; WHILE (C <= 10) DO BEGIN "
      "INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM, "
      "IMPRESSO_COZINHA) VALUES (:I, 'Prato ' || :C, 1, 12.5, 12.5, MOD(:C, 2)); C = C + 1; END "
      "END I = I + 1; END END");
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN "
      "WHILE (I <= 30) DO BEGIN INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (:I, 'Grupo ' || :I); "
      "INSERT INTO FOOD_GRUPOS_ADIC (ID, NOME, MIN_ESCOLHAS, MAX_ESCOLHAS) VALUES (:I, 'Adicionais ' || :I, 0, 3); "
      "I = I + 1; END "
      "I = 1; WHILE (I <= 200) DO BEGIN INSERT INTO FOOD_ADICIONAIS (ID_GRUPO, NOME, PRECO) "
      "VALUES (MOD(:I, 30) + 1, 'Adicional ' || :I, 2.5); I = I + 1; END "
      "I = 1; WHILE (I <= 2000) DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO, ID_GRUPO, "
      "OBSERVACOES) VALUES (:I, 'Produto ' || :I, 19.9, 1, MOD(:I, 30) + 1, 'Descrição do produto'); "
      "I = I + 1; END END");
  tdb.exec("DELETE FROM FOOD_TERMINAIS");
  tdb.exec("INSERT INTO FOOD_TERMINAIS (ID, NOME, TOKEN_HASH) VALUES ('bench-term', 'Tablet', 'x')");
}

struct Fanout {
  double p99 = -1;
  long received = 0, complete = 0;
};

// 100 clients in four processes, 1,000 events at 200/s. Each process
// connects from a loopback address of its own: one address may hold 32
// connections (the server's share per device), and a hundred handshakes
// from one would be refused past it.
Fanout fan_out(std::uint16_t port, const std::string& token, bool one_stalled) {
  constexpr int kProcesses = 4, kPerProcess = 25, kEvents = 1000;
  std::vector<FILE*> children;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string cmd = "/usr/bin/python3 " QV_BENCH_DIR "/food_lan_ws_fanout.py ws://127.0.0.1:" +
                            std::to_string(port) + "/ws/food/v1 " + token + " " + std::to_string(kPerProcess) + " " +
                            std::to_string(kEvents) + " 127.0.0." + std::to_string(11 + i);
    children.push_back(::popen(cmd.c_str(), "r"));
  }
  char line[4096];
  for (FILE* c : children) {
    const bool read = std::fgets(line, sizeof line, c) != nullptr;
    check(read && std::string(line) == "READY\n", std::string("clientes: ") + (read ? line : "sem resposta"));
  }
  int stalled = -1;
  if (one_stalled) {
    stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "cliente parado");
    const std::string hs = "GET /ws/food/v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Authorization: Bearer " + token + "\r\n\r\n";
    (void)::send(stalled, hs.data(), hs.size(), MSG_NOSIGNAL);
  }
  const auto want = 100u + (one_stalled ? 1u : 0u);
  for (int i = 0; i < 500 && food::food_lan_state().connected_clients < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  check(food::food_lan_state().connected_clients == want, "sessões abertas");
  const std::string pad(300, 'x');  // an event of a table's size
  auto next = Clock::now();
  for (int n = 0; n < kEvents; ++n) {
    next += std::chrono::milliseconds(5);
    std::this_thread::sleep_until(next);
    food::LanEvent e;
    e.event_type = "TABLE_UPDATED";
    e.message = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    e.item_id = pad;
    e.timestamp_millis = n;
    food::broadcast_lan_event(food::food_lan_state().events, std::nullopt, e);
  }
  Fanout out;
  std::vector<double> p99s;
  for (FILE* c : children) {
    check(std::fgets(line, sizeof line, c) != nullptr, "resultado dos clientes");
    ::pclose(c);
    json r = json::parse(line);
    p99s.push_back(r["p99"].get<double>());
    out.received += r["received"].get<long>();
    out.complete += r["complete"].get<long>();
  }
  out.p99 = *std::max_element(p99s.begin(), p99s.end());
  if (stalled >= 0) ::close(stalled);
  for (int i = 0; i < 500 && food::food_lan_state().connected_clients > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 5);  // the program's pool
  check(food::ensure_food_schema(pool).has_value(), "food schema");
  seed(tdb);

  const std::uint16_t port = free_port();
  tdb.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_PORT', '" + std::to_string(port) +
           "') MATCHING (CHAVE)");
  tdb.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_ENABLED', '1') MATCHING (CHAVE)");
  tdb.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_MDNS_ENABLED', '0') MATCHING (CHAVE)");
  auto started = food::start_food_lan_server(pool);
  check(started.has_value(), started ? "" : started.error());
  const std::string token = "bench-token";
  const std::string key = food::sha256_hex(token);
  auto& state = food::food_lan_state();
  {
    std::lock_guard l(state.sessions_lock);
    state.sessions[key] = food::LanSession{.display_name = "Ana",
                                           .terminal_id = "bench-term",
                                           .permissions = {"VIEW_TABLES", "VIEW_COMMANDS", "VIEW_MENU"},
                                           .expires_at_millis = food::now_millis() + food::kLanSessionTtlMillis};
  }
  const std::vector<std::string> headers = {"Authorization: Bearer " + token, "x-quintavelor-protocol: 1.0"};
  const std::string head_lines = "Authorization: Bearer " + token + "\r\nx-quintavelor-protocol: 1.0\r\n";

  std::printf("food LAN reads, %d s per wrk round\n", seconds);
  // The menu built from the database, as after each change: every read here
  // follows a change.
  std::vector<double> menu;
  std::size_t menu_bytes = 0;
  for (int i = 0; i < 50; ++i) {
    food::lan_reads_changed(true, false);
    const auto t0 = Clock::now();
    const std::string r = raw_reply(port, "GET /api/food/v1/menu HTTP/1.1\r\nHost: bench\r\n" + head_lines + "\r\n");
    menu.push_back(ms(Clock::now() - t0));
    check(r.starts_with("HTTP/1.1 200") && r.find("\"Produto 2000\"") != std::string::npos,
          "menu: " + r.substr(0, 300) + " after " + std::to_string(ms(Clock::now() - t0)) + " ms");
    menu_bytes = r.size();
  }
  std::printf("  menu reply: %zu bytes\n", menu_bytes);
  report("GET /menu built after a change, 2,000 products, p95 ms", percentile(menu, 0.95), 150, "ms");

  // 64 connections from one machine: one address may hold 32 (the server's
  // share per device), so past 32 half come from loopback and half from the
  // machine's own network address, each its own wrk.
  const std::string outward = food::local_ipv4();
  auto spread = [&](std::uint16_t to, const std::string& path, int connections, int secs) {
    if (connections <= 32) return run_wrk("http://127.0.0.1:" + std::to_string(to) + path, connections, secs, 2, headers);
    check(outward != "127.0.0.1", "64 conexões pedem um endereço da máquina além do loopback");
    WrkFigures parts[2];
    std::thread other([&] {
      parts[1] = run_wrk("http://" + outward + ":" + std::to_string(to) + path, connections / 2, secs, 2, headers);
    });
    parts[0] = run_wrk("http://127.0.0.1:" + std::to_string(to) + path, connections - connections / 2, secs, 2, headers);
    other.join();
    WrkFigures f;
    f.requests_per_second = parts[0].requests_per_second + parts[1].requests_per_second;
    f.p50_ms = (parts[0].p50_ms + parts[1].p50_ms) / 2;
    f.p99_ms = std::max(parts[0].p99_ms, parts[1].p99_ms);  // the worse of the two halves
    f.failures = parts[0].failures + parts[1].failures;
    f.refused = parts[0].refused + parts[1].refused;
    f.output = parts[0].output + parts[1].output;
    return f;
  };

  // Each read route against a bare server writing the same bytes on the same
  // threads (one I/O thread, four workers), side by side, rounds alternating.
  struct Route {
    const char* path;
    double p99_bound;
  };
  const Route routes[] = {{"/api/food/v1/menu", 150},
                          {"/api/food/v1/tables", 50},
                          {"/api/food/v1/commands", 50},
                          {"/api/food/v1/commands/7/items", 50}};
  std::printf("  %-32s %5s %10s %8s %8s %10s %8s %8s %7s\n", "route", "conns", "ours r/s", "p50 ms", "p99 ms",
              "bare r/s", "p50 ms", "p99 ms", "ratio");
  long refused = 0;
  for (const Route& r : routes) {
    const std::string reply =
        raw_reply(port, "GET " + std::string(r.path) + " HTTP/1.1\r\nHost: bench\r\n" + head_lines + "\r\n");
    check(reply.starts_with("HTTP/1.1 200"), std::string(r.path) + ": " + reply.substr(0, 300));
    BareHttpServer bare(reply, 4, {}, true);
    for (int connections : {16, 64}) {
      (void)spread(port, r.path, connections, 1);
      (void)spread(bare.port(), r.path, connections, 1);
      std::vector<WrkFigures> a, b;
      for (int round = 0; round < 3; ++round) {
        a.push_back(spread(port, r.path, connections, seconds));
        b.push_back(spread(bare.port(), r.path, connections, seconds));
        // A connection refused at the door (one address's share is full) is
        // no wrong answer: counted, and said below.
        check(a.back().requests_per_second > 0 && a.back().failures == a.back().refused,
              std::string(r.path) + ": " + a.back().output);
        refused += a.back().refused;
      }
      auto mid = [](std::vector<WrkFigures> v) {
        std::sort(v.begin(), v.end(),
                  [](const WrkFigures& x, const WrkFigures& y) { return x.requests_per_second < y.requests_per_second; });
        return v[1];
      };
      const WrkFigures o = mid(a), t = mid(b);
      std::printf("  %-32s %5d %10.0f %8.2f %8.2f %10.0f %8.2f %8.2f %6.0f%%\n", r.path, connections,
                  o.requests_per_second, o.p50_ms, o.p99_ms, t.requests_per_second, t.p50_ms, t.p99_ms,
                  100 * o.requests_per_second / t.requests_per_second);
      const std::string name = std::string(r.path) + " " + std::to_string(connections) + " conns";
      report((name + " / bare server, %").c_str(), 100 * o.requests_per_second / t.requests_per_second, 25, "%", false);
      if (connections == 64) report((name + ", p99 ms").c_str(), o.p99_ms, r.p99_bound, "ms");
    }
  }

  if (refused) std::printf("  connections refused at the door over every round: %ld\n", refused);

  // The counter while the waiters read: a product search through its channel
  // on the program's pool, alone and while 64 connections read the menu. The
  // devices are served on the server's own connections, so the counter waits
  // for none of them.
  auto counter_calls = [&](int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      const json found = call(pool, "db-search-products", {{"term", "Produto " + std::to_string(100 + i % 900)}});
      v.push_back(ms(Clock::now() - t0));
      check(found.is_array() && !found.empty(), "busca de produtos: " + found.dump().substr(0, 200));
    }
    return v;
  };
  (void)counter_calls(20);
  const std::vector<double> quiet = counter_calls(200);
  std::vector<double> busy;
  {
    std::atomic<bool> hammering{true};
    WrkFigures menu_load;
    std::thread load([&] {
      menu_load = spread(port, "/api/food/v1/menu", 64, std::max(3, seconds * 2));
      hammering = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    while (hammering) {
      const auto more = counter_calls(10);
      busy.insert(busy.end(), more.begin(), more.end());
    }
    load.join();
    check(menu_load.failures == menu_load.refused && menu_load.requests_per_second > 0,
          "menu sob carga: " + menu_load.output);
    std::printf("  the menu meanwhile: %.0f requests/s, p99 %.2f ms (64 conns)\n", menu_load.requests_per_second,
                menu_load.p99_ms);
  }
  std::printf("  counter's product search: alone p50 %.2f p95 %.2f p99 %.2f ms; with 64 conns on the menu p50 %.2f "
              "p95 %.2f p99 %.2f ms (%zu calls)\n",
              percentile(quiet, 0.5), percentile(quiet, 0.95), percentile(quiet, 0.99), percentile(busy, 0.5),
              percentile(busy, 0.95), percentile(busy, 0.99), busy.size());
  // Held to its own time alone (the search itself is not what is measured):
  // the devices may cost it the machine's share of the CPU, not a connection.
  report("counter's product search, p95 with 64 conns on the menu / alone, %",
         100 * percentile(busy, 0.95) / std::max(percentile(quiet, 0.95), 1.0), 150, "%");

  // Nothing was written by all these reads but the devices' last-seen time, once.
  food::write_lan_last_seen(pool, true);

  tdb.exec("EXECUTE BLOCK AS DECLARE I INTEGER = 61; BEGIN WHILE (I <= 200) DO BEGIN "
           "INSERT INTO FOOD_MESAS (ID, NUMERO, NOME) VALUES (:I, :I, 'Mesa ' || :I); I = I + 1; END END");
  auto rx = state.events.subscribe();
  std::vector<double> table_events;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    food::broadcast_table_updated(state.events, pool, 1 + (i * 37) % 200);
    table_events.push_back(ms(Clock::now() - t0));
    check(state.events.receive(rx) != nullptr, "table event");
  }
  report("broadcast_table_updated with 200 tables, p95 ms", percentile(table_events, 0.95), 15, "ms");
  std::vector<double> publishes;
  const std::string text(400, 'x');
  for (int round = 0; round < 20; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) state.events.send({text, std::nullopt});
    publishes.push_back(ms(Clock::now() - t0));  // ms per 1,000 = µs per publish
    while (state.events.receive(rx)) {
    }
  }
  report("one publish on the channel, p95 µs", percentile(publishes, 0.95), 10, "µs");
  state.events.unsubscribe();

  for (bool stalled : {false, true}) {
    const Fanout f = fan_out(port, token, stalled);
    std::printf("  fan-out%s: %ld events received, %ld clients complete and in order\n",
                stalled ? " with one client not reading" : "", f.received, f.complete);
    check(f.received == 100'000 && f.complete == 100, "every client gets every event in order");
    report(stalled ? "WebSocket delivery p99 ms, one client stalled" : "WebSocket delivery p99 ms, 100 clients",
           f.p99, 50, "ms");
  }
  food::stop_food_lan_server();
  if (over_bound) std::printf("%d medida(s) fora do limite\n", over_bound);
  return over_bound ? 1 : 0;
}
