#pragma once
// What the benchmarks that measure beside a command-line tool share: the
// tool run by its path with a time limit, its output read back, the median
// of a series, and xmlsec1's signature of an NF-e.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/child_process.hpp"

namespace qv::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// /usr/bin/<program>, at most a minute; a program that cannot start stops the benchmark.
inline platform::ChildResult run(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildCommand c;
  c.program = std::filesystem::path("/usr/bin") / program;
  c.args = args;
  c.time_limit = std::chrono::seconds(60);
  auto r = platform::run_child(c);
  check(r.has_value(), program);
  return *r;
}

// The same, and it must succeed.
inline void tool(const std::string& program, const std::vector<std::string>& args) {
  auto r = run(program, args);
  check(r.succeeded(), program + ": " + r.err);
}

// The times of `runs` signatures by `xmlsec1 --sign` with the A1 key and
// certificate (PEM files in `dir`), on the same NF-e as `signed_doc`: its
// Signature, emptied, is xmlsec1's template (written into `dir` too).
inline std::vector<double> xmlsec_sign_times(const std::filesystem::path& dir, const std::string& signed_doc, int runs) {
  std::string tmpl = signed_doc;
  auto blank = [&](const std::string& open, const std::string& close) {
    auto a = tmpl.find(open) + open.size();
    tmpl.erase(a, tmpl.find(close, a) - a);
  };
  blank("<DigestValue>", "</DigestValue>");
  blank("<SignatureValue>", "</SignatureValue>");
  blank("<X509Certificate>", "</X509Certificate>");
  std::ofstream(dir / "template.xml", std::ios::binary) << tmpl;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto r = run("xmlsec1", {"--sign", "--privkey-pem", (dir / "a1.key").string() + "," + (dir / "a1.pem").string(),
                             "--id-attr:Id", "http://www.portalfiscal.inf.br/nfe:infNFe", "--output",
                             (dir / "xmlsec.xml").string(), (dir / "template.xml").string()});
    times.push_back(ms(Clock::now() - t));
    check(r.succeeded(), "xmlsec1 --sign: " + r.err);
  }
  return times;
}

// xmlsec1's own work per document, its start-up taken off: the median over
// `runs` pairs of one process signing the template (written by
// xmlsec_sign_times) once and one signing it 1 + `batch` times, the
// difference divided by `batch`.
inline double xmlsec_work_per_document(const std::filesystem::path& dir, int runs, int batch = 20) {
  const std::vector<std::string> head = {"--sign",  "--privkey-pem", (dir / "a1.key").string() + "," + (dir / "a1.pem").string(),
                                         "--id-attr:Id", "http://www.portalfiscal.inf.br/nfe:infNFe", "--output",
                                         (dir / "xmlsec.xml").string()};
  const auto timed = [&](int documents) {
    std::vector<std::string> args = head;
    for (int i = 0; i < documents; ++i) args.push_back((dir / "template.xml").string());
    const auto t = Clock::now();
    auto r = run("xmlsec1", args);
    const double took = ms(Clock::now() - t);
    check(r.succeeded(), "xmlsec1 --sign: " + r.err);
    return took;
  };
  std::vector<double> per_document;
  for (int i = 0; i < runs; ++i) {
    const double one = timed(1);
    per_document.push_back((timed(1 + batch) - one) / batch);
  }
  return median(per_document);
}

}  // namespace qv::bench
