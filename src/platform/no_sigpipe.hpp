#pragma once
// Writes to a pipe or socket whose other end is gone must fail with EPIPE,
// not end the whole program with SIGPIPE. While one of these lives the signal
// is blocked on this thread (the mask is per thread, so nothing else changes),
// and one raised meanwhile is taken back before the mask is restored.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace qv::platform {

class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  // errno is kept: the caller reads the blocked write's failure after this.
  ~SigpipeBlocked() {
    const int saved = errno;
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_set_{}, old_{};
};

}  // namespace qv::platform
