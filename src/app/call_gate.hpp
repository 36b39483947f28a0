#pragma once
// The screens' calls in flight, and the gate that stops new ones when the
// program is stopping: the stop closes the gate and then waits, for a bounded
// time, for the calls already running to give their answers.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qv::app {

class CallGate {
 public:
  // Held for the length of one call.
  class Pass {
   public:
    explicit Pass(CallGate& g) : gate_(&g) {}
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    CallGate* gate_;
  };

  // A pass, or nothing once the gate is closed.
  std::optional<Pass> enter() {
    std::lock_guard g(m_);
    if (closed_) return std::nullopt;
    ++in_flight_;
    return std::optional<Pass>(std::in_place, *this);
  }

  // Refuses every later call; true when the calls in flight all ended within `limit`.
  bool close_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    closed_ = true;
    return cv_.wait_for(lk, limit, [&] { return in_flight_ == 0; });
  }

  bool closed() const {
    std::lock_guard g(m_);
    return closed_;
  }

 private:
  void leave() {
    std::lock_guard g(m_);
    if (--in_flight_ == 0) cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace qv::app
