#pragma once
// The LAN server's own database connections. A busy evening of tablets waits
// on these, never on the counter's: the program's shared pool is left to the
// desktop, and the tablets' reads and writes run side by side on a bounded
// number of attachments of the same database.

#include <cstdint>

#include "db/pool.hpp"

namespace qv::food {

// One for each of the four route workers and of the four kitchen prints that
// may run at a time: a print in progress never leaves a worker waiting.
inline constexpr std::uint32_t kLanConnections = 8;

// Starts opening the LAN's connections to `shared`'s database with its
// credentials (on a thread of their own; the call does not wait), unless
// they are open or opening for it already. When they cannot be opened the
// routes use `shared` (said in the log), as a server with none of its own.
void open_lan_connections(const db::DbPool& shared);
// Ends them: the idle ones close now, one at work when its request ends.
void close_lan_connections();
// The LAN's own connections when open for `shared`'s pool (waiting, up to
// its checkout time, while they are being opened), else `shared`.
db::DbPool lan_connections_for(const db::DbPool& shared);

}  // namespace qv::food
