// The server's fiscal proxy on loopback, on a database of its own and the
// SoftHSM2 card of the tests: p50/p95 of /v1/health through the terminal's
// client (target: p50 under 10 ms), /v1/sign next to a direct a3_sign of the
// same bytes (target: at most 20 ms more at p50), and eight terminals signing
// at once (every signature must succeed). Exits with 2 when a target is missed.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "support/test_db.hpp"

namespace {

// The proxy is given this in place of the platform's firewall, so a run adds no inbound rule to
// the machine.
struct NoFirewall : qv::platform::Firewall {
  void ensure_inbound_tcp_rule(std::string_view, uint16_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using namespace qv::fiscal;
  using bench::check;
  using bench::ms;
  using bench::percentile;
  using Clock = bench::Clock;
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;

  const auto& cards = qv::fiscal::test::a3_cards();
  // These variables point the key, PIN and module settings at the test card's files, replacing
  // values the caller may have set. They come before the first call that uses the card.
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
  setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
  setenv("QUINTAVELOR_PKCS11_MODULE", qv::fiscal::test::softhsm_module().c_str(), 1);
  const std::string config = (cards.dir / "bench-install.json").string();
  std::FILE* f = std::fopen(config.c_str(), "w");
  std::fputs(R"({"installRole":"server","serverHost":"127.0.0.1","version":2})", f);
  std::fclose(f);
  setenv("QUINTAVELOR_INSTALL_CONFIG_FILE", config.c_str(), 1);
  check(set_a3_pin("1234", false).has_value(), "PIN");
  const std::string tp = cards.thumbprint.at("later");

  qv::test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config(4));
  check(pool.has_value(), "pool");
  // Created by hand because this bench runs no migration, only the fiscal schema step below.
  tdb.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(130) NOT NULL PRIMARY KEY, VALOR BLOB SUB_TYPE TEXT)");
  check(ensure_fiscal_schema(*pool).has_value(), "fiscal schema");
  // Row 1 names the card's certificate as the company's. MATCHING (ID) makes the statement work
  // whether or not the schema step has already put that row there.
  tdb.exec("UPDATE OR INSERT INTO EMPRESA_FISCAL (ID, CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT) VALUES (1, 'A3', '" + tp +
           "') MATCHING (ID)");

  NoFirewall firewall;
  db::RunOnce once;
  LanProxyState state;
  // Port 0 lets the system pick a free one, so a run does not clash with a proxy already on the
  // machine. State, firewall and once are passed by address and must outlive the proxy's use of
  // them.
  start_fiscal_lan_proxy(*pool, {.state = &state, .bind_address = "127.0.0.1", .port = 0, .firewall = &firewall,
                                 .firewall_once = &once});
  // The start returns before the proxy is known to be listening, so this polls for up to 500 x 10
  // ms, five seconds.
  for (int i = 0; i < 500 && !state.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  check(state.running, "the proxy listening");
  // The real port is known only now. The client calls below take a host but no port, so it reaches
  // them through this variable, which must be set before the first of them.
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", std::to_string(state.port.load()).c_str(), 1);
  auto token = provision_lan_proxy_token(*pool);
  check(token.has_value(), "token");

  std::vector<double> health;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto h = lan_proxy_health("127.0.0.1", *token);
    health.push_back(ms(Clock::now() - t0));
    check(h && h->certPresentInWindows, h ? "certificate on the card" : h.error());
  }
  const std::string data(1024, 's');
  std::vector<double> direct, proxied;
  // Direct and proxied signatures alternate over the same bytes, so a slow spell of the machine
  // weighs on both series alike.
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    check(a3_sign(tp, SignatureAlgorithm::RsaSha256, data).has_value(), "a3_sign");
    direct.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto s = lan_proxy_sign("127.0.0.1", *token, tp, true, data);
    proxied.push_back(ms(Clock::now() - t0));
    check(s.has_value(), s ? "" : s.error());
  }

  // One slot per thread: each terminal writes only its own string, so no lock is needed as long as
  // the vector keeps its size.
  std::vector<std::string> failures(8);
  std::vector<std::thread> terminals;
  const auto t0 = Clock::now();
  for (std::size_t t = 0; t < failures.size(); ++t)
    terminals.emplace_back([&, t] {
      // With n = 100 each terminal signs 26 times, 208 in all. A failure does not stop the loop;
      // the slot keeps the last error.
      for (int i = 0; i < n / 4 + 1; ++i)
        if (auto s = lan_proxy_sign("127.0.0.1", *token, tp, true, data); !s) failures[t] = s.error();
    });
  // The joins come before the slots are read and before the clock stops, so the time covers the
  // slowest terminal.
  for (auto& t : terminals) t.join();
  const double together = ms(Clock::now() - t0);
  for (const auto& e : failures) check(e.empty(), "eight terminals: " + e);

  const double health_p50 = percentile(health, 0.5);
  // The difference between two medians, not the median of the differences: 12 ms proxied and 9 ms
  // direct give 3 ms.
  const double overhead = percentile(proxied, 0.5) - percentile(direct, 0.5);
  std::printf("/v1/health: p50 %.2f ms, p95 %.2f ms (alvo: p50 < 10 ms)\n", health_p50, percentile(health, 0.95));
  std::printf("a3_sign direto: p50 %.2f ms; /v1/sign: p50 %.2f ms, p95 %.2f ms; acréscimo p50 %.2f ms (alvo: <= 20 ms)\n",
              percentile(direct, 0.5), percentile(proxied, 0.5), percentile(proxied, 0.95), overhead);
  std::printf("8 terminais x %d assinaturas: %.0f ms no total, nenhum erro\n", n / 4 + 1, together);
  // Only the two time targets are decided here; a failed signature has already ended the run
  // through check.
  return health_p50 < 10 && overhead <= 20 ? 0 : 2;
}
