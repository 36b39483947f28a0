// Devices launching orders on the food LAN server over loopback sockets:
// 50 devices, each on a comanda of its own, posting a 5-item order every
// 800 ms (62 launches/s offered) for the given seconds, first with auto print off, then on to a capture printer
// (launches/s and p50/p95/p99; bounds 50 launches/s and p99 150 ms, no pool
// time-out, nothing failed after resends, item rows = 5 x committed ids);
// one 10-item launch (p95 60 ms); 20,000 mixed requests (RSS growth 20 MiB,
// open descriptors back to their count).
// Run by hand as root with the QV_TEST_* variables: build/bench/food_lan_launch_bench [seconds]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_server.hpp"
#include "support/private_cups.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// One keep-alive connection of a device; `device` > 0 connects from a
// loopback address of its own (127.0.1.`device`), as each tablet of a shop
// has its own: one address may hold 32 connections, and 50 devices on one
// would end each other's idle connections to make their places.
class Client {
 public:
  explicit Client(std::uint16_t port, int device = 0) : port_(port), device_(device) {}
  ~Client() { drop(); }
  // Status and body; 0 when the exchange failed (the caller sends again).
  std::pair<unsigned, std::string> send(const std::string& method, const std::string& path, const std::string& headers,
                                        const std::string& body) {
    // The connection is opened on first use and again after any drop, so a caller can simply send
    // again after a status of 0.
    if (fd_ < 0 && !open()) return {0, {}};
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers;
    // A POST with an empty body still announces Content-Length: 0, as send-production does below;
    // a GET without a body carries neither header.
    if (!body.empty() || method != "GET")
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    // The kernel may take only part of the request, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the process.
    for (std::size_t sent = 0; sent < raw.size();) {
      auto n = ::send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<std::size_t>(n);
    }
    std::string in;
    std::size_t head_end = std::string::npos, length = 0;
    char buf[16384];
    while (true) {
      // The reply is complete once the header block, its 4-byte blank line and `length` body bytes
      // are in. With head_end at 120 and a length of 30, that is 154 bytes.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
      pollfd p{fd_, POLLIN, 0};
      // The 30 seconds apply to each wait for more bytes, not to the whole reply.
      if (::poll(&p, 1, 30000) <= 0) return fail();
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return fail();
      in.append(buf, static_cast<std::size_t>(n));
      // Runs once, when the end of the headers first appears. Both spellings are 16 characters
      // long with their colon and space, so at + 16 is the first digit. A match beyond head_end
      // lies in the body and is ignored; without the header the length is 0 and the body comes
      // back empty.
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        auto at = in.find("content-length: ");
        if (at == std::string::npos) at = in.find("Content-Length: ");
        length = at == std::string::npos || at > head_end ? 0 : std::stoul(in.substr(at + 16));
      }
    }
    // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
    const unsigned status = static_cast<unsigned>(std::stoi(in.substr(9, 3)));
    std::string out = in.substr(head_end + 4, length);
    // The server is ending this connection, so it is closed here too and the next send opens a new
    // one.
    if (in.find("connection: close") != std::string::npos && in.find("connection: close") < head_end) drop();
    return {status, std::move(out)};
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (device_ > 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<std::uint32_t>(device_ % 255));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        drop();
        return false;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    return true;
  }
  // After a broken exchange the socket may still hold part of an old reply, which the next send
  // would read as its own; hence it is dropped, not reused.
  std::pair<unsigned, std::string> fail() {
    drop();
    return {0, {}};
  }
  // Setting fd_ to -1 makes a second call do nothing and tells send to reconnect.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port_;
  int device_;
  int fd_ = -1;
};

// Resident memory of this process in KiB, read from the VmRSS line; atoll skips the blanks after
// the 6-character label. Gives 0 if the line is not found.
std::int64_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

// The count includes "." and "..", and the descriptor opendir itself uses. They are there on every
// call, so only the difference between two counts has a meaning.
int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Binding to port 0 makes the system choose a free port. The socket is closed again before the
// number is returned, so that the server can bind to it.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
        "porta");
  ::close(fd);
  return ntohs(a.sin_port);
}

// Product ids cycle through 9501 to 9505, the five products main inserts, so a list of 10 names
// each of them twice.
std::string items_json(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i)
    s += std::string(i ? "," : "") + "{\"productId\":\"" + std::to_string(9501 + i % 5) + "\",\"quantity\":1}";
  return s + "]";
}

}  // namespace

// The server runs inside this process, so the memory and descriptor figures cover it as well as
// the clients. The parts run in order on one database: two rounds of 50 devices, the 10-item
// launches, then the mixed requests.
int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1 second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  constexpr int kDevices = 50;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 5);  // the program's; the devices are served on the server's own
  for (int i = 0; i < 5; ++i)
    tdb.exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA) VALUES (" + std::to_string(9501 + i) + ", 'Prato " +
             std::to_string(i) + "', 12.5)");
  // One comanda per device, by index: device d launches only on comandas[d] during the two rounds.
  std::vector<std::int64_t> comandas;
  for (int d = 0; d < kDevices; ++d)
    comandas.push_back(call(pool, "food-comanda-open", {{"tipo", "BALCAO"}})["id"].get<std::int64_t>());

  test::PrivateCups cups;
  check(cups.failure().empty(), "cups: " + cups.failure());
  test::CaptureListener kitchen;
  check(cups.add_raw_queue("cozinha", kitchen.port()).empty(), "fila");
  // With no WHERE, every sector points at the capture queue from the start; in the first round
  // only the auto_print setting decides that launches are not printed.
  tdb.exec("UPDATE FOOD_SETORES_IMP SET IMPRESSORA = 'cozinha', TIPO_ENVIO = 'ESCPOS'");

  const std::uint16_t port = free_port();
  check(food::write_setting(pool, "FOOD_LAN_ENABLED", "1").has_value(), "ajuste");
  check(food::write_setting(pool, "FOOD_LAN_PORT", std::to_string(port)).has_value(), "ajuste");
  check(food::write_setting(pool, "FOOD_LAN_AUTO_PRINT", "0").has_value(), "ajuste");
  auto started = food::start_food_lan_server(pool);
  check(started.has_value(), started ? "" : started.error());
  std::vector<std::string> tokens;
  {
    food::FoodLanState& state = food::food_lan_state();
    for (int d = 0; d < kDevices; ++d) {
      const std::string terminal = "bench-" + std::to_string(d);
      tdb.exec("INSERT INTO FOOD_TERMINAIS (ID, NOME, TOKEN_HASH) VALUES ('" + terminal + "', '" + terminal + "', 'x')");
      tokens.push_back(food::random_hex_token(16));
      std::lock_guard l(state.sessions_lock);
      // Sessions go straight into the server's table, with no login request. The key is the hash
      // of the token, while the device sends the token itself. The values are positional and must
      // follow the field order of LanSession; the last one lets the session expire 24 hours from
      // now.
      state.sessions[food::sha256_hex(tokens.back())] =
          food::LanSession{"1", "Garçom", "Garçom", "GARCOM", terminal, terminal,
                           {"LAUNCH_ORDER", "SPLIT_BILL_PREVIEW", "UPDATE_KITCHEN_STATUS", "VIEW_PRODUCTION"},
                           food::now_millis() + 86'400'000};
    }
  }
  int failures = 0;
  // A missed bound is printed and counted, and the run goes on, so one run shows every miss; the
  // count decides the exit code.
  const auto bound = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("   ACIMA DO LIMITE: %s\n", what);
      ++failures;
    }
  };

  for (const bool print : {false, true}) {
    {
      // The inner block releases the settings lock before the devices start, so their requests
      // never meet it held here.
      food::FoodLanState& state = food::food_lan_state();
      std::unique_lock l(state.settings_lock);
      state.settings.auto_print = print;
    }
    std::mutex m;
    std::vector<double> times;
    std::atomic<long> committed{0}, resends{0}, left{0}, pool_errors{0};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> devices;
    for (int d = 0; d < kDevices; ++d)
      devices.emplace_back([&, d] {
        Client c(port, d + 1);
        std::vector<double> mine;
        const std::string body = "{\"commandId\":\"" + std::to_string(comandas[d]) + "\",\"items\":" + items_json(5) + "}";
        // A device launches at most every 800 ms (a waiter's pace): 62 launches/s offered in all.
        auto next = Clock::now() + std::chrono::milliseconds(16 * d);
        // First launches are 16 ms apart, so 50 devices fill the 800 ms period evenly, the last
        // starting at 784 ms. `next` advances by a fixed step: a device that falls behind launches
        // without sleeping until it has caught up. The end is tested before the sleep, so one last
        // launch may start up to 800 ms after `until`.
        for (long k = 0; Clock::now() < until; ++k) {
          std::this_thread::sleep_until(next);
          next += std::chrono::milliseconds(800);
          // The key is built once per launch and shared by its resends, which marks them as the
          // same order. The prefix keeps the rounds apart: device 3's first launch is "o-3-0"
          // without printing and "p-3-0" with it.
          const std::string headers = "Authorization: Bearer " + tokens[d] + "\r\nidempotency-key: " +
                                      std::string(print ? "p" : "o") + "-" + std::to_string(d) + "-" + std::to_string(k) + "\r\n";
          const auto t0 = Clock::now();
          auto r = c.send("POST", "/api/food/v1/orders", headers, body);
          int tries = 0;
          // At most four resends, five sends in all, without a pause between them. An exchange
          // that failed with status 0 has an empty body, so it counts as a resend but not as a
          // pool error.
          while (r.first != 200 && ++tries < 5) {
            // What the pool answers when no connection came free within its wait.
            if (r.second.find(db::kDatabaseBusy) != std::string::npos) ++pool_errors;
            ++resends;
            r = c.send("POST", "/api/food/v1/orders", headers, body);
          }
          // One sample per launch, with its resends included, so a retry shows up as a slow
          // launch.
          mine.push_back(ms(Clock::now() - t0));
          if (r.first == 200) ++committed;
          else ++left;
        }
        // Each device keeps its own samples and merges them once at the end, so the mutex never
        // adds to a measured time.
        std::lock_guard l(m);
        times.insert(times.end(), mine.begin(), mine.end());
      });
    for (auto& t : devices) t.join();
    // Divided by the seconds asked for, not by the time elapsed. In a 60-second round the bound of
    // 50/s takes 3,000 committed launches out of about 3,750 offered.
    const double rate = static_cast<double>(committed) / seconds;
    std::printf("%s: %ld lançamentos em %d s = %.1f/s; p50 %.1f ms, p95 %.1f ms, p99 %.1f ms; reenvios %ld, "
                "falhas restantes %ld, pool esgotado %ld\n",
                print ? "impressão automática (fila de captura)" : "sem impressão automática", committed.load(), seconds,
                rate, percentile(times, 0.5), percentile(times, 0.95), percentile(times, 0.99), resends.load(),
                left.load(), pool_errors.load());
    bound(rate >= 50, "lançamentos/s abaixo de 50");
    bound(percentile(times, 0.99) <= 150, "p99 acima de 150 ms");
    bound(left == 0 && pool_errors == 0, "falhas depois dos reenvios ou pool esgotado");
    // Both counts run over the whole database, so the second round includes the first; the ratio
    // still holds because every keyed launch has 5 items. Receipts are compared instead of
    // `committed`, so an order stored by the server whose reply was lost still balances.
    auto counts = db::with_connection(pool, [](db::Connection& c) {
      return c.query("SELECT (SELECT COUNT(*) FROM FOOD_COMANDA_ITENS) AS ITENS, (SELECT COUNT(*) FROM "
                     "FOOD_OPERACOES_IDEMP WHERE TIPO = 'LAUNCH_ORDER') AS RECIBOS FROM RDB$DATABASE");
    });
    check(counts.has_value() && !counts->empty(), "contagem");
    const json row = food::row_to_json_object(std::move(counts->front()));
    const auto items = food::arg_i64_lan(row, "ITENS");
    const auto receipts = food::arg_i64_lan(row, "RECIBOS");
    std::printf("   itens %lld = 5 x %lld recibos\n", static_cast<long long>(items), static_cast<long long>(receipts));
    bound(items == 5 * receipts, "itens diferentes de 5 x recibos");
    if (print) std::this_thread::sleep_for(std::chrono::seconds(3));  // the last dispatches end
  }
  {
    food::FoodLanState& state = food::food_lan_state();
    std::unique_lock l(state.settings_lock);
    state.settings.auto_print = false;
  }

  // One 10-item launch, one after another.
  {
    // No device number, so the connection comes from the default loopback address.
    Client c(port);
    std::vector<double> times;
    const std::string body = "{\"commandId\":\"" + std::to_string(comandas[0]) + "\",\"items\":" + items_json(10) + "}";
    for (int k = 0; k < 200; ++k) {
      const auto t0 = Clock::now();
      // No idempotency key and no resend: each call is a new order, and a single failure stops the
      // measurement through check. All 200 go to the same comanda.
      auto r = c.send("POST", "/api/food/v1/orders", "Authorization: Bearer " + tokens[0] + "\r\n", body);
      times.push_back(ms(Clock::now() - t0));
      check(r.first == 200, "lançamento de 10 itens: " + r.second);
    }
    std::printf("lançamento de 10 itens: p50 %.1f ms, p95 %.1f ms\n", percentile(times, 0.5), percentile(times, 0.95));
    bound(percentile(times, 0.95) <= 60, "10 itens p95 acima de 60 ms");
  }

  // 20,000 mixed requests from eight connections: memory and descriptors
  // (the tickets of send-production as HTML pages, not print jobs).
  tdb.exec("UPDATE FOOD_SETORES_IMP SET TIPO_ENVIO = 'HTML'");
  {
    // The same eight connections and threads warm up first (pools, caches,
    // their own memory), then the measured 20,000 requests. Each thread moves
    // to a fresh comanda every 100 requests, so that no read grows with a
    // comanda of thousands of lines and what is measured is what stays.
    std::barrier warm(9), measured(9);
    // Each thread uses 5 comandas in its 500 warm-up requests and 25 in its 2,500 measured ones,
    // 30 of the 31 opened here. The barriers count nine: eight threads and main.
    std::vector<std::vector<std::int64_t>> fresh(8);
    for (auto& list : fresh)
      for (int i = 0; i < 31; ++i) list.push_back(call(pool, "food-comanda-open", {{"tipo", "BALCAO"}})["id"].get<std::int64_t>());
    std::vector<std::thread> ts;
    for (int d = 0; d < 8; ++d)
      ts.emplace_back([&, d] {
        Client c(port);
        const std::string auth = "Authorization: Bearer " + tokens[d] + "\r\n";
        std::size_t next = 0;
        std::string cid;
        // `next` lives outside the lambda, so the second call goes on to unused comandas. k starts
        // again at 0, which picks a new one at once.
        const auto run = [&](int rounds) {
          for (int k = 0; k < rounds; ++k) {
            if (k % 100 == 0) cid = std::to_string(fresh[d][next++]);
            // A quarter of the requests each: a 2-item launch, a split preview, a lookup of an
            // operation id that no request here creates, and a send to production. Replies are not
            // checked, since this part judges only what memory and descriptors remain.
            switch (k % 4) {
              case 0:
                (void)c.send("POST", "/api/food/v1/orders", auth,
                             "{\"commandId\":\"" + cid + "\",\"items\":" + items_json(2) + "}");
                break;
              case 1: (void)c.send("GET", "/api/food/v1/commands/" + cid + "/split-preview?people=3", auth, ""); break;
              case 2: (void)c.send("GET", "/api/food/v1/operations/nada-" + std::to_string(k), auth, ""); break;
              default: (void)c.send("POST", "/api/food/v1/commands/" + cid + "/send-production", auth, ""); break;
            }
          }
        };
        run(500);
        // The first barrier tells main that the warm-up is over; the second holds the threads,
        // their connections still open, until main has taken its baseline. With a single barrier
        // the measured requests could start before it.
        warm.arrive_and_wait();
        measured.arrive_and_wait();
        run(2500);
      });
    // Done before the baseline, so whatever this changes in the open descriptors is already part
    // of fd0. stderr stays on /dev/null until the process ends.
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    warm.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::int64_t rss0 = rss_kib();
    const int fd0 = open_descriptors();
    measured.arrive_and_wait();
    // Joining also ends each thread's Client, which closes its socket; the two seconds after it
    // give the server time to let go of its side.
    for (auto& t : ts) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::int64_t rss1 = rss_kib();
    const int fd1 = open_descriptors();
    (void)quiet;
    std::printf("20.000 pedidos variados: RSS %+lld KiB, descritores %d -> %d\n", static_cast<long long>(rss1 - rss0),
                fd0, fd1);
    // rss_kib counts in KiB, so 20 MiB is 20,480.
    bound(rss1 - rss0 <= 20 * 1024, "RSS cresceu mais de 20 MiB");
    // The baseline was taken with the eight clients connected and the second count after they have
    // gone, so it may be lower but not higher.
    bound(fd1 <= fd0, "descritores acima da linha de base");
  }
  food::stop_food_lan_server();
  return failures ? 1 : 0;
}
