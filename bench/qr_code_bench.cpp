// The checkout's QR code: a static PIX payment code of 126 bytes built,
// encoded and drawn as SVG, as "pix-local-generate-qr" does after the
// settings read. No database. Run by hand: build/bench/qr_code_bench [runs]
// Exits with 2 when the median passes the target (200 µs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "sales/pdv_pix_local.hpp"
#include "sales/qr_code.hpp"

using namespace qv;
using namespace qv::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<double> t;
  t.reserve(static_cast<size_t>(runs));
  size_t bytes = 0;
  for (int i = 0; i < runs + 50; ++i) {
    const auto t0 = Clock::now();
    auto code = sales::build_pix_brcode("11222333000181", "MINHA LOJA LTDA", "SAO PAULO", 10.0, "A1");
    check(code.has_value() && code->size() == 126, "código PIX");
    auto svg = sales::render_qr_svg(*code, 4);
    check(svg.has_value(), "SVG");
    bytes = svg->size();
    if (i >= 50) t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double p50 = percentile(t, 0.5), p95 = percentile(t, 0.95);
  std::printf("  código PIX de 126 bytes + QR versão 6 em SVG (%zu bytes): p50 %.1f µs   p95 %.1f µs   (alvo 200 µs)%s\n",
              bytes, p50, p95, p50 <= 200 ? "" : "  ACIMA DO ALVO");
  return p50 <= 200 ? 0 : 2;
}
