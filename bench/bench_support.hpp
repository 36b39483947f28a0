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
#include <vector>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "app/session_payload.hpp"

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

// The channel with its router mapping and dispatcher; with a session user,
// the payload is given it as the shell gives it.
inline json call(const db::DbPool& pool, std::string_view channel, const json& payload,
                 const std::optional<json>& user = std::nullopt) {
  auto o = app::dispatch_channel(pool, channel, user ? app::attach_session_user(payload, channel, *user) : payload);
  check(o.is_value(), std::string(channel) + ": " + o.error);
  return std::move(o.value);
}

}  // namespace qv::bench
