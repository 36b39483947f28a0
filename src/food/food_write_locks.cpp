/*
 * Spreads table and comanda rows over process-wide mutex stripes, and builds the moved-comanda
 * error carrying a lock conflict's sqlstate.
 */
#include "food/food_write_locks.hpp"

#include <array>

namespace qv::food {

std::mutex& row_write_mutex(LockedRow kind, int64_t id) {
  static std::array<std::mutex, 64> stripes;
  const uint64_t key = static_cast<uint64_t>(id) * 2 + (kind == LockedRow::Comanda ? 1 : 0);
  // The top 6 bits of the product give 0 to 63, one per stripe.
  return stripes[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

db::ClientError comanda_left_locked_table() {
  db::ClientError e = db::ClientError::other("A comanda mudou de mesa durante a operação; tente novamente.");
  e.sqlstate = "40001";
  return e;
}

}  // namespace qv::food
