// The food service's ticket and marketplace work: building the ESC/POS and
// HTML tickets of a 30-item comanda (bound 200 µs for the ESC/POS one), and
// "food-ifood-poll" of 50 new placed orders against a loopback TLS
// marketplace (bound 1.5 s a poll: recording, 50 order details, 50 comandas
// with two items each, the acknowledgement).
// Run by hand with the QV_TEST_* variables: build/bench/ifood_bench [polls]
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "fiscal/tls_test_server.hpp"
#include "food/kitchen_tickets.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;
namespace fs = std::filesystem;

namespace {

// Shared by both benchmarks: report adds one for each p95 over its bound, and main turns a count
// above zero into exit code 2.
int over_bound = 0;

// Samples and bound are both in milliseconds, and a p95 equal to the bound still passes.
void report(const char* what, const std::vector<double>& v, double bound_ms) {
  const double p95 = percentile(v, 0.95);
  const bool over = p95 > bound_ms;
  if (over) ++over_bound;
  std::printf("  %-48s p50 %9.3f ms   p95 %9.3f ms   bound %7.3f ms%s\n", what, percentile(v, 0.5), p95, bound_ms,
              over ? "   ACIMA DO LIMITE" : "");
}

// Times the two ticket builders alone, with no database or server involved. Both get the same
// comanda, items and timestamp in each pass, so their figures can be compared.
void tickets() {
  const json comanda = {{"ID", 42}, {"CODIGO", "MS-203015"}, {"TIPO", "MESA"}, {"MESA_NUMERO", "7"},
                        {"CLIENTE_NOME", "João da Silva"}, {"GARCOM_NOME", "Ana"}, {"OBSERVACOES", "Aniversário"}};
  json items = json::array();
  // The remainders mix the line shapes: of 30 items, 10 have a fractional quantity, 15 a note and
  // 6 a border. Item 0, for example, has quantity 0.35 and a border but no note.
  for (int i = 0; i < 30; ++i)
    items.push_back({{"ID", i + 1},
                     {"DESCRICAO", fmt::format("Pão de queijo com açúcar nº {}", i)},
                     {"QUANTIDADE", i % 3 == 0 ? 0.35 : 2.0},
                     {"OBSERVACOES", i % 2 ? "sem cebola, bem passado" : ""},
                     {"ADICIONAIS_JSON", R"([{"nome":"Bacon","quantidade":1,"preco":3.5}])"},
                     {"BORDA_NOME", i % 5 == 0 ? "Catupiry" : ""}});
  const auto at = std::chrono::system_clock::now();
  std::vector<double> escpos, html;
  // Summing the sizes makes use of each ticket built, and the check after the loop fails if all of
  // them came out empty.
  size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    const std::string t = food::build_escpos_ticket("Cozinha", comanda, items, false, false, at);
    escpos.push_back(ms(Clock::now() - t0));
    bytes += t.size();
    const auto h0 = Clock::now();
    const std::string h = food::build_html_ticket("Cozinha", comanda, items, false, false, at);
    html.push_back(ms(Clock::now() - h0));
    bytes += h.size();
  }
  check(bytes > 0, "tickets");
  // 0.2 ms is the 200 µs bound. The HTML times are held to 1 ms by the next call, and exceeding
  // that also affects the exit code.
  report("ticket ESC/POS de 30 itens", escpos, 0.2);
  report("ticket HTML de 30 itens (sem limite próprio)", html, 1.0);
}

// Content-Length is the body's size in bytes, so accented UTF-8 text is counted correctly and an
// empty body gives 0.
std::string http_reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

// The displayId is the last four characters: "ord-0-0007" gives "0007". An id shorter than four
// would make the subtraction wrap around and substr throw.
std::string order_json(const std::string& id) {
  return json{{"id", id},
              {"displayId", id.substr(id.size() - 4)},
              {"customer", {{"name", "Cliente " + id}}},
              {"delivery", {{"deliveryAddress", {{"formattedAddress", "Rua A, 10 - Centro"}}}}},
              {"total", {{"deliveryFee", 5}}},
              {"items",
               {{{"name", "X-Burger"}, {"quantity", 2}, {"unitPrice", 20},
                 {"options", {{{"name", "Bacon"}, {"quantity", 1}, {"unitPrice", 3}}}}},
                {{"name", "Refri"}, {"quantity", 1}, {"unitPrice", 6}}}}}
      .dump();
}

// The order of the setup matters: the certificates must exist before the server starts, the server
// must have its port before the base URL is set, and the environment must be complete before the
// first marketplace call.
void polls(int runs) {
  // The process id in the name keeps two simultaneous runs from overwriting each other's keys.
  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-ifood-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string cmd = fmt::format(
      "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-bench-ca "
      ">/dev/null 2>&1 && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=ifood-falso -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && openssl x509 -req -in "
      "server.csr -CA ca.pem -CAkey ca.key -set_serial 82 -days 2 -copy_extensions copy -out server.pem >/dev/null 2>&1",
      dir.string());
  check(std::system(cmd.c_str()) == 0, "certificados de teste");

  // This is also the counter of the poll loop below. The server's callback holds a reference to
  // it, so each poll is offered ids not used before: ord-0-0000 to ord-0-0049, then ord-1-0000
  // onwards.
  int round = 0;
  fiscal::test::TlsTestServer::Options o{dir, {}, false, {}};
  o.respond = [&round](const std::string& request) {
    // Keeps only the method and target. The token and polling routes are compared in full, so a
    // query string added to either would fall through to the last reply.
    const std::string line = request.substr(0, request.find(" HTTP/1.1\r\n"));
    if (line == "POST /authentication/v1.0/oauth/token")
      return fiscal::test::ScriptedReply{http_reply(200, R"({"accessToken":"tok-bench","expiresIn":21600})")};
    if (line == "GET /order/v1.0/events:polling") {
      json events = json::array();
      for (int i = 0; i < 50; ++i)
        events.push_back({{"id", fmt::format("ev-{}-{}", round, i)},
                          {"orderId", fmt::format("ord-{}-{:04}", round, i)},
                          {"code", "PLC"},
                          {"fullCode", "PLACED"}});
      return fiscal::test::ScriptedReply{http_reply(200, events.dump())};
    }
    constexpr std::string_view detail = "GET /order/v1.0/orders/";
    // The rest of the target is the order id, which goes back in the body so that the details
    // match the event that announced them.
    if (line.starts_with(detail)) return fiscal::test::ScriptedReply{http_reply(200, order_json(line.substr(detail.size())))};
    // Any other request, the acknowledgement included, gets a 202 with an empty body.
    return fiscal::test::ScriptedReply{http_reply(202, "")};
  };
  fiscal::test::TlsTestServer server(std::move(o));
  ::setenv("QUINTAVELOR_IFOOD_CA_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("QUINTAVELOR_IFOOD_BASE_URL", fmt::format("https://127.0.0.1:{}", server.port()).c_str(), 1);

  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  // The credentials' key comes from the application's password, as every
  // installation holds it outside the database.
  ::setenv("QUINTAVELOR_DB_USER", "QV_APP_BENCH", 1);
  ::setenv("QUINTAVELOR_DB_PASSWORD", "Senha-App-Bench-0042", 1);
  // Configuration and authentication finish before the first clock reading, so they do not count
  // towards the poll times.
  call(pool, "food-ifood-config-save", {{"clientId", "cli"}, {"clientSecret", "s"}, {"merchantId", "m-1"}});
  call(pool, "food-ifood-auth", json::object());
  print_floor(measure_floor(pool));

  std::vector<double> v;
  // There is no warm-up poll: the first one is a sample like the rest and weighs on the p95, more
  // so with few runs.
  for (round = 0; round < runs; ++round) {
    const uint64_t before = db::statements_run();
    const auto t0 = Clock::now();
    const json r = call(pool, "food-ifood-poll", json::object());
    v.push_back(ms(Clock::now() - t0));
    check(r["ordersImported"] == 50, "50 pedidos importados: " + r.dump());
    // The statement count is printed for the first poll only.
    if (round == 0)
      std::printf("  poll de 50 pedidos: %llu statements\n",
                  static_cast<unsigned long long>(db::statements_run() - before));
  }
  report("food-ifood-poll de 50 pedidos novos", v, 1500);
  // The server is stopped before its directory is removed. The error_code overload does not throw
  // on a failed removal, so leftover files do not change the result.
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 5 polls, with a minimum of 1 for zero, negative or non-numeric arguments.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  tickets();
  polls(runs);
  return over_bound > 0 ? 2 : 0;
}
