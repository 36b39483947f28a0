#include "food/lan_kitchen_queue.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qv::food {

KitchenQueue::KitchenQueue(std::size_t workers, std::size_t capacity, Run run, Unprinted unprinted)
    : workers_(std::max<std::size_t>(workers, 1)), capacity_(std::max<std::size_t>(capacity, 1)),
      run_(std::move(run)), unprinted_(std::move(unprinted)) {}

KitchenQueue::~KitchenQueue() { stop(); }

void KitchenQueue::push(KitchenJob job) {
  std::unique_lock l(lock_);
  if (stopping_) {
    l.unlock();
    unprinted_(job, "o servidor está parando");
    return;
  }
  // Not one that is printing: its print may have read the pending lines already.
  auto same = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const KitchenJob& j) { return j.comanda_id == job.comanda_id; });
  if (same != waiting_.end()) {
    same->lines.insert(same->lines.end(), job.lines.begin(), job.lines.end());
    same->pool = std::move(job.pool);
    return;
  }
  if (waiting_.size() >= capacity_) {
    l.unlock();
    unprinted_(job, "fila de impressão cheia");
    return;
  }
  waiting_.push_back(std::move(job));
  if (threads_.size() < workers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The workers already running take it; with none, nobody would.
      if (threads_.empty()) {
        KitchenJob lost = std::move(waiting_.back());
        waiting_.pop_back();
        l.unlock();
        unprinted_(lost, "não foi possível criar a thread de impressão");
        return;
      }
    }
  }
  ready_.notify_one();
}

void KitchenQueue::work() {
  std::unique_lock l(lock_);
  for (;;) {
    std::deque<KitchenJob>::iterator next;
    ready_.wait(l, [&] {
      if (stopping_) return true;
      next = std::find_if(waiting_.begin(), waiting_.end(),
                          [&](const KitchenJob& j) { return !printing_.contains(j.comanda_id); });
      return next != waiting_.end();
    });
    if (stopping_) return;
    KitchenJob job = std::move(*next);
    waiting_.erase(next);
    printing_.insert(job.comanda_id);
    l.unlock();
    try {
      run_(job);
    } catch (...) {
      // A print that threw must not end the worker; its lines stay pending.
    }
    l.lock();
    printing_.erase(job.comanda_id);
    // The comanda's next print may wait for exactly this one.
    ready_.notify_all();
  }
}

void KitchenQueue::stop() {
  std::lock_guard turn(stop_lock_);
  std::deque<KitchenJob> left;
  std::vector<std::thread> threads;
  {
    std::lock_guard l(lock_);
    stopping_ = true;
    left.swap(waiting_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (const auto& job : left) unprinted_(job, "o servidor está parando");
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard l(lock_);
  stopping_ = false;
}

}  // namespace qv::food
