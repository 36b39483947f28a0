// The CFOP rules every NF-e and NFC-e item goes through: the ST test and the
// resolution (with the built-in list's lookup inside it), and the lookup
// alone for a code written with a point. No database. Run by hand:
// build/bench/cfop_bench [calls]. Exits with 2 when a median per call
// passes the target (2 µs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr double kTargetUs = 2.0;

// Median of 31 rounds of `calls` calls, in µs per call.
template <class F>
double per_call_us(int calls, F&& f) {
  std::vector<double> t;
  for (int round = 0; round < 31; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
  }
  return percentile(t, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fiscal::NatureCfops venda{"5102", "6102", "5405", "6404"};
  const char* items[] = {"5102", "", "6102", "5405", "1202", "5.929"};
  size_t sink = 0;

  const double resolve = per_call_us(calls, [&](int i) {
    const bool st = fiscal::is_st_tax_code(i % 3 ? "102" : "500", "00", true);
    auto c = fiscal::resolve_cfop(items[i % 6], i % 5 ? "55" : "65", 1, 1, 1 + i % 3, st, venda);
    sink += c.size();
  });
  check(fiscal::resolve_cfop("", "55", 1, 1, 2, true, venda) == "6404", "resolução 6404");
  const double lookup = per_call_us(calls, [&](int i) {
    auto e = fiscal::find_builtin_cfop(i % 2 ? "3.949" : "1.101");  // the list's last and its first entry
    sink += e ? e->title.size() : 0;
  });
  check(sink > 0, "resultados");

  const bool ok = resolve <= kTargetUs && lookup <= kTargetUs;
  std::printf("  ST + resolução de um item: p50 %.3f µs por chamada\n", resolve);
  std::printf("  busca na lista embutida (\"3.949\"/\"1.101\"): p50 %.3f µs por chamada   (alvo %.0f µs)%s\n", lookup,
              kTargetUs, ok ? "" : "  ACIMA DO ALVO");
  return ok ? 0 : 2;
}
