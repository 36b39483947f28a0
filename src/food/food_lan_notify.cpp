/*
 * Keeps one process-wide notifier behind a mutex and hands out shared pointers, so a notifier in
 * use outlives its replacement.
 */
#include "food/food_lan_notify.hpp"

#include <mutex>

namespace qv::food {

namespace {

struct Slot {
  std::mutex m;
  std::shared_ptr<const FoodLanNotifier> notifier;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void install_food_lan_notifier(FoodLanNotifier notifier) {
  auto next = std::make_shared<const FoodLanNotifier>(std::move(notifier));
  std::lock_guard lock(slot().m);
  slot().notifier = std::move(next);
}

std::shared_ptr<const FoodLanNotifier> active_food_lan_notifier() {
  std::shared_ptr<const FoodLanNotifier> n;
  {
    std::lock_guard lock(slot().m);
    n = slot().notifier;
  }
  // Called after the lock is released, so the callback may itself use the slot without deadlock.
  if (!n || !n->active || !n->active()) return nullptr;
  return n;
}

}  // namespace qv::food
