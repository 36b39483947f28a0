#pragma once
// Many rows in one round trip: an EXECUTE BLOCK of a fixed number of slots,
// each slot the same statements over its own parameters. The text depends
// only on the slots and the fixed pieces given here, never on values, so a
// caller prepares it once per connection and binds every value; a slot left
// unused gets NULL parameters and its statements test for them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace qv::db {

// Parameters take the types of the columns they fill, so the server converts
// each value as it would for a one-row statement.
struct SlotParam {
  std::string_view name;    // a slot's parameter is this name followed by the slot number
  std::string_view column;  // TABLE.COLUMN
};

// "EXECUTE BLOCK (<shared>, <per_slot × slots>) AS BEGIN <statements × slots> END",
// where "#" in the statements stands for the slot number. Shared parameters
// come first, then each slot's in order: that is the order of the values.
// With `returns` ("NAME TYPE, ...") the block is selectable: its statements
// assign those outputs and SUSPEND a row each time, read in that order.
std::string statement_block(std::span<const SlotParam> shared, std::span<const SlotParam> per_slot, size_t slots,
                            std::string_view statements, std::string_view returns = {});

// "?,?,…,?": n marks, for an IN list of a fixed length.
std::string question_marks(size_t n);

// ids[first, first + N) as the parameters of an IN list of N marks; a chunk
// short of ids repeats its last one (which changes nothing in an IN list), so
// every chunk runs the one statement text. `ids` must not be empty.
template <size_t N>
std::array<Param, N> padded_ids(std::span<const int64_t> ids, size_t first) {
  std::array<Param, N> p;
  for (size_t k = 0; k < N; ++k) p[k] = ids[std::min(first + k, ids.size() - 1)];
  return p;
}

}  // namespace qv::db
