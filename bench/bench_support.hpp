#pragma once
// What every benchmark needs: stop at the first wrong answer, time in
// milliseconds, percentiles, and a call through the channel a screen uses.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace qv::bench {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A benchmark of a wrong result measures nothing: it stops.
inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "falhou: %s\n", what.c_str());
    std::exit(1);
  }
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The times of `runs` calls of f, given the run's number (from 0) when it
// takes one.
template <class F>
std::vector<double> timed(int runs, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if constexpr (std::is_invocable_v<F&, int>)
      f(i);
    else
      f();
    out.push_back(ms(Clock::now() - t0));
  }
  return out;
}

// One timed operation on a line of its own: its name padded to `width`, p50
// and p95, and, given a limit, the limit its p50 is held to. Answers the p50.
inline double report_times(int width, const std::string& what, const std::vector<double>& v,
                           std::optional<double> limit_ms = std::nullopt) {
  const double p50 = percentile(v, 0.5);
  std::printf("  %-*s p50 %8.2f ms   p95 %8.2f ms", width, what.c_str(), p50, percentile(v, 0.95));
  if (limit_ms) std::printf("   (limite %.0f ms)%s", *limit_ms, p50 > *limit_ms ? "  ACIMA" : "");
  std::printf("\n");
  return p50;
}

// The same for the quick reads held to their p99, in finer steps.
inline void report_p99(int width, const std::string& what, const std::vector<double>& v, double budget_ms) {
  const double p99 = percentile(v, 0.99);
  std::printf("  %-*s p50 %7.3f ms   p99 %7.3f ms   (limite %g ms)%s\n", width, what.c_str(), percentile(v, 0.5), p99,
              budget_ms, p99 > budget_ms ? "  ACIMA DO LIMITE" : "");
}

// The channel with its router mapping and dispatcher; with a session user,
// the payload is given it as the shell gives it.
inline json call(const db::DbPool& pool, std::string_view channel, const json& payload,
                 const std::optional<json>& user = std::nullopt) {
  auto o = app::dispatch_channel(pool, channel, user ? app::attach_session_user(payload, channel, *user) : payload);
  check(o.is_value(), std::string(channel) + ": " + o.error);
  return std::move(o.value);
}

// What no write can go below on this machine and database: one statement's
// round trip on a pooled connection inside a transaction, and the commit of a
// one-row write (its statement's round trip taken off). A bound of
// "1.3 × (statements × a round trip + a commit)" is built from these two.
struct Floor {
  double trip_ms = 0;
  double commit_ms = 0;  // p50
  double bound(double statements, double factor = 1.3) const { return factor * (statements * trip_ms + commit_ms); }
};

inline Floor measure_floor(const db::DbPool& pool) {
  Floor f;
  constexpr int kTrips = 2000;
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    for (int i = 0; i < 50; ++i) (void)tx.query("SELECT 1 FROM RDB$DATABASE");
    const auto t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i)
      if (auto q = tx.query("SELECT 1 FROM RDB$DATABASE"); !q) return std::unexpected(q.error());
    f.trip_ms = ms(Clock::now() - t0) / kTrips;
    return {};
  });
  check(r.has_value(), "SELECT 1");
  // A second measurement in one process finds the table already there.
  (void)db::execute_ddl(pool, "CREATE TABLE BENCH_COMMIT (ID INTEGER)");
  std::vector<double> commits;
  for (int i = 0; i < 200; ++i) {
    const auto c0 = Clock::now();
    auto w = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      const db::Param prm[] = {int64_t{i}};
      return tx.exec("INSERT INTO BENCH_COMMIT (ID) VALUES (?)", prm);
    });
    check(w.has_value(), "commit");
    commits.push_back(ms(Clock::now() - c0) - f.trip_ms);
  }
  f.commit_ms = percentile(std::move(commits), 0.5);
  return f;
}

inline void print_floor(const Floor& f) {
  std::printf("one statement round trip (SELECT 1 FROM RDB$DATABASE): %.3f ms; a write commit: p50 %.2f ms\n",
              f.trip_ms, f.commit_ms);
}

// One timed operation against its bound; true when its p95 is above it.
inline bool report_against(const Floor& f, const char* what, const std::vector<double>& times, double statements) {
  const double bound = f.bound(statements);
  const double p95 = percentile(times, 0.95);
  std::printf("%-34s %5.1f statements   p50 %7.2f ms   p95 %7.2f ms   bound %7.2f ms%s\n", what, statements,
              percentile(times, 0.5), p95, bound, p95 > bound ? "   ACIMA DO LIMITE" : "");
  return p95 > bound;
}

}  // namespace qv::bench
