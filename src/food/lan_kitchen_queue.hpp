#pragma once
// The kitchen prints that device launches start wait here for one of a few
// workers, so a burst of launches costs queued records, not threads.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "food/lan_launch.hpp"

namespace qv::food {

struct KitchenJob {
  std::int32_t comanda_id = 0;
  std::vector<RoutedItem> lines;  // in launch order
  db::DbPool pool;
};

// A print prints every pending line of its comanda, so launches on a comanda
// whose print has not begun join that print instead of taking a place. Prints
// of one comanda run one after another, in launch order; other comandas'
// prints run beside them.
class KitchenQueue {
 public:
  using Run = std::function<void(const KitchenJob&)>;
  // What was launched but will not be printed here (the queue was full or it
  // stopped): its lines stay pending for the desktop's print.
  using Unprinted = std::function<void(const KitchenJob&, const char* why)>;

  KitchenQueue(std::size_t workers, std::size_t capacity, Run run, Unprinted unprinted);
  ~KitchenQueue();
  KitchenQueue(const KitchenQueue&) = delete;
  KitchenQueue& operator=(const KitchenQueue&) = delete;

  // Never waits on a print; the workers start with the first job.
  void push(KitchenJob job);
  // Lets the prints in hand finish, hands every queued one to `unprinted` and
  // ends the workers. A push afterwards starts them again.
  void stop();

 private:
  void work();

  const std::size_t workers_, capacity_;
  const Run run_;
  const Unprinted unprinted_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<KitchenJob> waiting_;
  std::set<std::int32_t> printing_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::mutex stop_lock_;
};

}  // namespace qv::food
