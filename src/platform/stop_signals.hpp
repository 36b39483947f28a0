#pragma once
// SIGTERM and SIGINT as a request to stop, taken by one thread of the
// program's own. The Firebird client library installs handlers for both
// signals when it is loaded and, on either, shuts every attachment of the
// process down while the program serves on; with both signals blocked in
// every thread, no handler ever runs and the watcher alone receives them.

#include <functional>

namespace qv::platform {

// Blocks SIGTERM and SIGINT in the calling thread and gives both their
// default disposition (one the parent left ignored would never arrive).
// The program calls it before any thread exists, ahead of the shared
// libraries' initialisers (one of them starts a thread), so every thread
// inherits the mask: a new thread starts with its creator's mask. Children
// started through child_process reset it; anything else that starts a
// program must reset it too.
void block_stop_signals();

// Gives the calling thread the two signals back, for a run that stops the
// ordinary way (the scheduled backup).
void unblock_stop_signals();

// Starts the thread that waits for SIGTERM or SIGINT and calls `on_stop`
// with the first one, on that thread. Later signals are taken and dropped:
// the stop it started is bounded in time already.
void watch_stop_signals(std::function<void(int signal)> on_stop);

}  // namespace qv::platform
