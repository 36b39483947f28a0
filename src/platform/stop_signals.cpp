/*
 * Turns SIGTERM and SIGINT into a plain function call. Blocking leaves them pending, and the
 * watcher thread collects them with sigwait, which relies on that mask.
 */
#include "platform/stop_signals.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace qv::platform {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  // The mask comes before the default dispositions: a signal arriving in between stays pending
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTERM, &dfl, nullptr);
  sigaction(SIGINT, &dfl, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void watch_stop_signals(std::function<void(int signal)> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    const sigset_t set = stop_set();
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (first) {
        first = false;
        on_stop(sig);
      }
    }
  }).detach();
}

}  // namespace qv::platform
