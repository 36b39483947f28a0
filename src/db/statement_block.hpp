#pragma once
// Many rows in one round trip: an EXECUTE BLOCK of a fixed number of slots,
// each slot the same statements over its own parameters. The text depends
// only on the slots and the fixed pieces given here, never on values, so a
// caller prepares it once per connection and binds every value; a slot left
// unused gets NULL parameters and its statements test for them.

#include <span>
#include <string>
#include <string_view>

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
std::string statement_block(std::span<const SlotParam> shared, std::span<const SlotParam> per_slot, size_t slots,
                            std::string_view statements);

}  // namespace qv::db
