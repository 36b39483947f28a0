// The port map from the environment, and one exchange over a pseudo
// terminal whose far end this test plays: the request arrives, an answer in
// two parts is read whole when the gap between them is short and only up to
// the gap when it is long, and silence is no answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/serial_port.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/qv-serial-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct EnvMap {
  explicit EnvMap(const std::string& value) { ::setenv(std::string(kSerialPortsVariable).c_str(), value.c_str(), 1); }
  ~EnvMap() { ::unsetenv(std::string(kSerialPortsVariable).c_str()); }
};

TEST(SerialPortMap, TheVariableListsThePortsAlone) {
  TempDir d;
  for (const char* f : {"a", "b", "c"}) std::ofstream(d.path / f) << "";
  EnvMap env(" com1 = " + (d.path / "a").string() + ";COM3=" + (d.path / "b").string() + ", COM40=" +
             (d.path / "c").string() + ";COM2=" + (d.path / "nada").string() + ";sem-igual;COM0=" +
             (d.path / "c").string() + ";COM1=" + (d.path / "c").string());
  EXPECT_EQ(serial_port_names(), (std::vector<std::string>{(d.path / "a").string(), (d.path / "b").string()}));
  EXPECT_EQ(serial_device_for("COM1"), d.path / "a");  // the first entry of a name holds
  EXPECT_EQ(serial_device_for("COM3"), d.path / "b");
  EXPECT_FALSE(serial_device_for("COM2"));   // its device is not there
  EXPECT_FALSE(serial_device_for("COM40"));  // beyond 32
  EXPECT_FALSE(serial_device_for("com1"));   // names come upper-cased
  EXPECT_FALSE(serial_device_for("COM"));
  EXPECT_EQ(serial_device_for((d.path / "c").string()), d.path / "c");  // a path is itself
  EXPECT_FALSE(serial_device_for((d.path / "nada").string()));
}

// The far end of a pseudo terminal whose near end the map names COM1.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  // Waits for the request and gives it back. Until the near end is open
  // again the master reports a hang-up and reads fail: those are waited out.
  std::string request() {
    char buf[64];
    for (const auto until = steady_clock::now() + seconds(3); steady_clock::now() < until;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        const auto n = ::read(master, buf, sizeof buf);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return {};
  }
  void send(std::string_view s) { (void)!::write(master, s.data(), s.size()); }
};

TEST(SerialExchange, OneAnswerEndsAtTheGapOrTheTotalTime) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  EnvMap env("COM1=" + pty.slave);
  SerialLine line;
  struct Case {
    milliseconds gap;
    std::string expected;
  };
  for (const Case& c : {Case{milliseconds(30), "01.250"}, Case{milliseconds(250), "01."}}) {
    std::string asked;
    std::thread scale([&] {
      asked = pty.request();
      pty.send("01.");
      std::this_thread::sleep_for(c.gap);
      pty.send("250");
    });
    auto r = serial_exchange("COM1", line, std::string_view("\x05", 1));
    scale.join();
    EXPECT_EQ(asked, std::string("\x05", 1));
    ASSERT_TRUE(r) << c.gap.count();
    EXPECT_EQ(*r, c.expected) << c.gap.count();
    // What came after the gap is not left for the next exchange.
    char drain[64];
    std::this_thread::sleep_for(milliseconds(50));
    pollfd p{pty.master, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(pty.master, drain, sizeof drain) > 0) {
    }
  }
  line.read_constant = milliseconds(200);
  line.read_per_byte = milliseconds(0);
  auto silent = serial_exchange("COM1", line, std::string_view("\x05", 1));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), SerialFailure::NoAnswer);
  EXPECT_EQ(serial_exchange("COM2", line, "x").error(), SerialFailure::Open);

  // The device by its path answers the same; what is no serial line is never opened for writing.
  // The silent exchange's request is still waiting at the far end: it is not this one's.
  {
    char drain[64];
    pollfd p{pty.master, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && ::read(pty.master, drain, sizeof drain) > 0) {
    }
  }
  std::thread scale([&] {
    (void)pty.request();
    pty.send("02.000");
  });
  auto by_path = serial_exchange(pty.slave, SerialLine{}, std::string_view("\x05", 1));
  scale.join();
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, "02.000");
  TempDir d;
  std::ofstream(d.path / "arquivo") << "intacto";
  for (const std::string& p : {(d.path / "arquivo").string(), std::string("/dev/null"), std::string("/dev/tty1")})
    EXPECT_EQ(serial_exchange(p, line, "x").error(), SerialFailure::Open) << p;
  std::ifstream f(d.path / "arquivo");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "intacto");
}

}  // namespace
}  // namespace qv::platform
