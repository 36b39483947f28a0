#include "food/lan_kitchen_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

namespace qv::food {
namespace {

std::size_t task_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread may stay listed for a moment after its join.
std::size_t tasks_settling_at(std::size_t expected) {
  std::size_t n = task_count();
  for (int i = 0; i < 500 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = task_count();
  }
  return n;
}

// Prints that wait at a gate until the test opens it, recording what ran.
struct Kitchen {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::map<std::int32_t, std::vector<std::int32_t>> printed;  // comanda -> line ids, in print order
  std::map<std::int32_t, std::vector<std::int32_t>> unprinted;
  std::vector<std::string> why;
  std::set<std::int32_t> busy;
  bool overlapped = false;
  int started = 0;

  KitchenQueue queue(std::size_t workers, std::size_t capacity) {
    return {workers, capacity,
            [this](const KitchenJob& job) {
              std::unique_lock l(lock);
              ++started;
              if (!busy.insert(job.comanda_id).second) overlapped = true;
              changed.notify_all();
              changed.wait(l, [&] { return open; });
              for (const auto& line : job.lines) printed[job.comanda_id].push_back(line.id);
              busy.erase(job.comanda_id);
              changed.notify_all();
            },
            [this](const KitchenJob& job, const char* reason) {
              std::lock_guard l(lock);
              for (const auto& line : job.lines) unprinted[job.comanda_id].push_back(line.id);
              why.emplace_back(reason);
            }};
  }
  void open_gate() {
    std::lock_guard l(lock);
    open = true;
    changed.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock l(lock);
    return changed.wait_for(l, std::chrono::seconds(30), [&] { return started >= n; });
  }
  std::size_t lines_done() {
    std::lock_guard l(lock);
    std::size_t n = 0;
    for (const auto& [c, ids] : printed) n += ids.size();
    for (const auto& [c, ids] : unprinted) n += ids.size();
    return n;
  }
};

KitchenJob job(std::int32_t comanda, std::int32_t line) { return {comanda, {{line, "KITCHEN"}}, {}}; }

TEST(KitchenQueue, ABurstPrintsEveryLineOnceInOrderOnAFewThreads) {
  Kitchen k;
  const std::size_t before = task_count();
  auto q = k.queue(4, 256);
  // Eight devices, each launching on its own five comandas, 600 launches in all.
  std::vector<std::thread> devices;
  for (int d = 0; d < 8; ++d)
    devices.emplace_back([&q, d] {
      for (int i = 0; i < 75; ++i) q.push(job(d * 5 + i % 5, d * 1000 + i));
    });
  for (auto& t : devices) t.join();
  ASSERT_TRUE(k.wait_started(4));
  // Every worker holds a print at the gate; the other launches wait as records.
  EXPECT_EQ(tasks_settling_at(before + 4), before + 4);
  k.open_gate();
  for (int i = 0; i < 3000 && k.lines_done() < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.stop();
  EXPECT_EQ(tasks_settling_at(before), before);
  EXPECT_FALSE(k.overlapped) << "two prints of one comanda at once";
  EXPECT_TRUE(k.unprinted.empty());
  ASSERT_EQ(k.printed.size(), 40u);
  for (const auto& [comanda, ids] : k.printed) {
    const int d = comanda / 5;
    std::vector<std::int32_t> expected;
    for (int i = comanda % 5; i < 75; i += 5) expected.push_back(d * 1000 + i);
    EXPECT_EQ(ids, expected) << "comanda " << comanda;
  }
}

TEST(KitchenQueue, AFullQueueAndAStopRecordWhatWasNotPrinted) {
  Kitchen k;
  const std::size_t before = task_count();
  auto q = k.queue(1, 2);
  q.push(job(1, 10));
  ASSERT_TRUE(k.wait_started(1));
  q.push(job(1, 11));  // behind the print in hand: a place of its own
  q.push(job(2, 20));
  q.push(job(3, 30));  // full
  q.push(job(2, 21));  // joins the waiting print of its comanda
  {
    std::lock_guard l(k.lock);
    EXPECT_EQ(k.unprinted, (std::map<std::int32_t, std::vector<std::int32_t>>{{3, {30}}}));
    EXPECT_EQ(k.why, std::vector<std::string>{"fila de impressão cheia"});
  }
  // The stop waits for the print in hand and hands back the queued ones.
  auto stopped = std::async(std::launch::async, [&] { q.stop(); });
  for (int i = 0; i < 3000 && k.lines_done() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  k.open_gate();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop hung";
  EXPECT_EQ(k.printed, (std::map<std::int32_t, std::vector<std::int32_t>>{{1, {10}}}));
  EXPECT_EQ(k.unprinted, (std::map<std::int32_t, std::vector<std::int32_t>>{{1, {11}}, {2, {20, 21}}, {3, {30}}}));
  EXPECT_EQ(k.why, (std::vector<std::string>{"fila de impressão cheia", "o servidor está parando", "o servidor está parando"}));
  EXPECT_EQ(tasks_settling_at(before), before);

  // The server's next start prints again.
  q.push(job(4, 40));
  for (int i = 0; i < 3000 && k.lines_done() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(k.printed[4], std::vector<std::int32_t>{40});
}

}  // namespace
}  // namespace qv::food
