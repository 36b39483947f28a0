#pragma once
// What the benchmarks that measure beside a command-line tool share: the
// tool run by its path with a time limit, its output read back, and the
// median of a series.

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

}  // namespace qv::bench
