#pragma once
// The replies waiters' devices read far more often than their data changes
// (the menu, the tables): kept in memory, built once after each change by
// the first reader that finds them out of date. A change made by this
// program marks them at once; a change made by another program on the same
// database (a terminal's desktop) shows after the entry's age bound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::food {

enum class LanRead { Menu, Tables, OpenCommands };

// The data behind the menu and/or the tables changed (or may have); the
// open comandas' list and every comanda's items change with the tables.
void lan_reads_changed(bool menu, bool tables);

// The stored body of `which` when no change came since it was built and it
// is younger than `max_age`; else `build`'s, stored for the next readers.
// One build at a time: readers that find the entry out of date meanwhile wait
// for it. A build that fails (none) stores nothing.
std::shared_ptr<const std::string> cached_lan_read(LanRead which, std::chrono::milliseconds max_age,
                                                   const std::function<std::optional<std::string>()>& build);

// The same for one comanda's items, kept per comanda. Readers of an out-of-date
// entry may build it side by side; the newest build is kept.
std::shared_ptr<const std::string> cached_command_items(std::int32_t comanda, std::chrono::milliseconds max_age,
                                                        const std::function<std::optional<std::string>()>& build);

}  // namespace qv::food
