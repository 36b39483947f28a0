#pragma once
// A CUPS scheduler of the test's own: a private configuration in a temporary
// folder, a Unix socket only (no TCP port), raw queues whose device is a
// capture listener on 127.0.0.1. Clients (libcups, lpstat) reach it through
// CUPS_SERVER. The scheduler runs as root with its jobs as "lp", so the tests
// that need it run as root (scripts/test does). Stopped by its pid.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// A TCP listener on 127.0.0.1 that keeps what every connection sent, one
// entry per connection, as a printer on port 9100 receives its jobs.
class CaptureListener {
 public:
  CaptureListener();
  ~CaptureListener();
  CaptureListener(const CaptureListener&) = delete;
  CaptureListener& operator=(const CaptureListener&) = delete;

  uint16_t port() const { return port_; }
  // Waits until `count` connections have ended; false at the time limit.
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(45));
  std::vector<std::string> received();
  size_t connections();
  void clear();

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> jobs_;
  size_t accepted_ = 0;
  std::thread thread_;
};

class PrivateCups {
 public:
  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Empty when it is up; else why not (not root, cupsd missing, no start).
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& socket() const { return socket_; }

  // A raw queue to socket://127.0.0.1:port; "" or the failure's text.
  std::string add_raw_queue(const std::string& name, uint16_t port, const std::string& info = {});
  std::string set_default(const std::string& name);
  std::string reject_jobs(const std::string& name);
  // The queue's address over the scheduler's socket, for ipptool.
  std::string queue_uri(const std::string& name) const;
  // Runs a CUPS client tool with CUPS_SERVER set; its output, or "" on failure.
  std::string tool(const std::string& program, const std::vector<std::string>& args, int* exit_code = nullptr);
  // One of the scheduler's logs ("page_log", "error_log"), as it stands; "" when not written yet.
  std::string log(const std::string& name) const;

  // Stops the scheduler (by its pid) and starts it again on the same folder.
  void stop();
  bool start();

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace qv::test
