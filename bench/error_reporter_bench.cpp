// The error reporter's costs on the thread that failed: the redaction of a
// long stack trace and of adversarial texts (linear, never quadratic), and an
// append to a queue file already at its 512 KiB bound.
// Run by hand: build/bench/error_reporter_bench [runs]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "upkeep/error_queue.hpp"
#include "upkeep/error_report.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Compares the median with the budget and marks the line when it is over. The p99 is only shown,
// and the mark does not change the exit code.
void report(const std::string& what, const std::vector<double>& t, double budget) {
  const double p50 = percentile(t, 0.5);
  std::printf("  %-44s p50 %7.3f ms   p99 %7.3f ms   (limite %g ms)%s\n", what.c_str(), p50, percentile(t, 0.99),
              budget, p50 > budget ? "  ACIMA DO LIMITE" : "");
}

std::string repeated(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string trace;
  while (trace.size() < 14000)
    trace += "    at handler (/home/caixa/app/x.js:12:7) senha=abc token: eyJabc.def C:\\Users\\op\\y 123.456.789-09\n";
  // The loop above stops at the first whole line past the mark; this cuts the text to exactly
  // 14000 characters, even in the middle of a line.
  trace.resize(14000);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"rastro de 14.000 caracteres", trace},
      {"10.000 x \"eyJ\"", repeated("eyJ", 10000)},
      {"10.000 x \"bearer \"", repeated("bearer ", 10000)},
      {"10.000 x \"senha=\"", repeated("senha=", 10000)},
  };
  for (const auto& [name, text] : texts) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
      const auto a = Clock::now();
      const std::string out = upkeep::redact_error_text(text, 14000);
      t.push_back(ms(Clock::now() - a));
      check(!out.empty(), name);
    }
    // The budget is chosen by the text's name: 0.5 ms for the one starting with "rastro", 5 ms for
    // the repeated patterns. Renaming that entry would change its limit.
    report("redação: " + name, t, name.starts_with("rastro") ? 0.5 : 5.0);
  }

  char dir[] = "/tmp/qv-bench-erros-XXXXXX";
  // mkdtemp writes the final name over the X's, so dir must be a writable array and the queue path
  // is built only afterwards.
  check(::mkdtemp(dir) != nullptr, "pasta temporária");
  const std::filesystem::path queue = std::filesystem::path(dir) / "error-queue.jsonl";
  json record{{"message", std::string(10000, 'x')}};
  // 60 records of 10,000 characters come to over 600,000, more than the 524,288 of the bound, so
  // the file is already full when timing starts.
  for (int i = 0; i < 60; ++i) check(upkeep::append_error_report(queue, record).has_value(), "fila");
  // Proves the setup: an append to a small file would give a flattering time.
  check(std::filesystem::file_size(queue) > 500000, "fila cheia");
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto a = Clock::now();
    check(upkeep::append_error_report(queue, record).has_value(), "acréscimo");
    t.push_back(ms(Clock::now() - a));
  }
  report("acréscimo a uma fila de 512 KiB", t, 5.0);
  std::filesystem::remove_all(dir);
  return 0;
}
