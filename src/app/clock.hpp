#pragma once
// The shell's sense of time. Every wait of the start-up, the maintenance
// routine and the exits goes through it, so tests can run the same code with
// time sped up instead of waiting real seconds.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::app {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // `speed` virtual seconds pass per real second (1 in production).
  explicit Clock(double speed = 1.0) : speed_(speed), origin_(std::chrono::steady_clock::now()) {}

  time_point now() const {
    auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<duration>(real * speed_);
  }
  template <class Rep, class Period>
  void sleep_for(std::chrono::duration<Rep, Period> d) const {
    std::this_thread::sleep_for(to_real(d));
  }
  // Waits until `pred` holds or `d` has passed; spurious wakes do not extend the limit.
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::duration<Rep, Period> d,
                Pred pred) const {
    return cv.wait_for(lk, to_real(d), pred);
  }

 private:
  template <class Rep, class Period>
  duration to_real(std::chrono::duration<Rep, Period> d) const {
    return std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(d) / speed_);
  }
  double speed_;
  time_point origin_;
};

}  // namespace qv::app
