// The failed-login count and its waits, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <vector>

#include "users/login_throttle.hpp"

namespace qv::users {
namespace {

using namespace std::chrono_literals;
using Outcome = LoginThrottle::Outcome;

struct ManualClock {
  LoginThrottle::Clock::time_point t{std::chrono::hours(1)};
  LoginThrottle::Now fn() {
    return [this] { return t; };
  }
};

void fail(LoginThrottle& th, std::string_view name) {
  auto a = th.admit(name);
  ASSERT_TRUE(a) << name;
  a->finish(Outcome::Failure);
}

TEST(LoginThrottle, WaitDoublesFromTheSixthAttemptUpToThirtySeconds) {
  // failures so far -> the wait before the next attempt is checked
  const std::vector<std::pair<int, std::chrono::seconds>> table = {
      {0, 0s}, {4, 0s}, {5, 2s}, {6, 4s}, {7, 8s}, {8, 16s}, {9, 30s}, {10, 30s}, {64, 30s}, {1000000, 30s}};
  for (auto [failures, wait] : table) EXPECT_EQ(LoginThrottle::wait_after(failures), wait) << failures;
  EXPECT_EQ(LoginThrottle::refusal_text(2s), "Muitas tentativas. Aguarde 2 segundos.");
}

TEST(LoginThrottle, AttemptsInsideTheWaitAreRefusedUncheckedAndASuccessClears) {
  ManualClock clock;
  LoginThrottle th(clock.fn());
  for (int i = 0; i < 5; ++i) fail(th, "Ana");
  EXPECT_EQ(th.failures("ana"), 5);

  // The 6th attempt: 2 s after the 5th failure. Earlier ones are told how long is left
  // (never below 2 s) and count as nothing.
  for (auto [elapsed, told] : {std::pair{0ms, 2s}, {1500ms, 2s}, {1999ms, 2s}}) {
    clock.t += elapsed;
    auto a = th.admit("  ANA ");
    ASSERT_FALSE(a) << elapsed.count();
    EXPECT_EQ(a.error(), told);
    clock.t -= elapsed;
  }
  EXPECT_EQ(th.failures("ana"), 5);
  // Other names are not touched.
  EXPECT_TRUE(th.admit("Bruno"));

  clock.t += 2s;
  fail(th, "ana");  // the 6th, checked and wrong: now 4 s
  clock.t += 1s;
  auto early = th.admit("ana");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), 3s);
  clock.t += 3s;
  fail(th, "ana");  // the 7th: now 8 s
  clock.t += 7s;
  ASSERT_FALSE(th.admit("ana"));
  clock.t += 1s;
  auto right = th.admit("ana");
  ASSERT_TRUE(right);
  right->finish(Outcome::Success);
  EXPECT_EQ(th.failures("ana"), 0);
  for (int i = 0; i < 5; ++i) fail(th, "ana");  // five free attempts again
  EXPECT_FALSE(th.admit("ana"));
}

TEST(LoginThrottle, SimultaneousAttemptsGetNoMoreChecksThanASequence) {
  ManualClock clock;
  LoginThrottle th(clock.fn());
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 5; ++i) {
    auto a = th.admit("caixa");
    ASSERT_TRUE(a);
    running.push_back(std::move(*a));
  }
  auto sixth = th.admit("caixa");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), 2s);
  // A check that could not be made (a failed database call) counts as nothing.
  running.pop_back();
  EXPECT_EQ(th.failures("caixa"), 0);
  auto again = th.admit("caixa");
  ASSERT_TRUE(again);
  running.push_back(std::move(*again));
  for (auto& a : running) a.finish(Outcome::Failure);
  EXPECT_EQ(th.failures("caixa"), 5);

  // After the wait, one attempt is let through at a time.
  clock.t += 2s;
  auto one = th.admit("caixa");
  ASSERT_TRUE(one);
  EXPECT_FALSE(th.admit("caixa"));
  one->finish(Outcome::Failure);
  EXPECT_EQ(th.admit("caixa").error(), 4s);
}

TEST(LoginThrottle, InventedNamesCannotGrowItWithoutBoundAndTheBusiestStays) {
  ManualClock clock;
  LoginThrottle th(clock.fn());
  for (int i = 0; i < 5; ++i) fail(th, "alvo");
  for (size_t i = 0; i < LoginThrottle::kMaxNames + 100; ++i) {
    clock.t += 1ms;
    fail(th, "nome" + std::to_string(i));
  }
  // The oldest invented names went first; the name under attack, older still
  // but with more failures, keeps its count.
  EXPECT_EQ(th.failures("alvo"), 5);
  EXPECT_EQ(th.failures("nome0"), 0);
  EXPECT_EQ(th.failures("nome" + std::to_string(LoginThrottle::kMaxNames + 99)), 1);
}

}  // namespace
}  // namespace qv::users
