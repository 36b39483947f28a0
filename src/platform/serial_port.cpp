#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace qv::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int kMaxPorts = 32;

std::optional<int> com_number(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 3) != "COM") return std::nullopt;
  int n = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > kMaxPorts) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The variable's map, or nothing when it is not set.
std::optional<std::map<int, fs::path>> map_from_environment() {
  const char* v = std::getenv(std::string(kSerialPortsVariable).c_str());
  if (!v) return std::nullopt;
  std::map<int, fs::path> out;
  std::string_view rest(v);
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(";,");
    std::string_view entry = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto n = com_number(upper(trim(entry.substr(0, eq))));
    std::string_view path = trim(entry.substr(eq + 1));
    if (n && !path.empty() && !out.contains(*n)) out[*n] = fs::path(path);
  }
  return out;
}

// Numbered names of a group (ttyS0, ttyS1, ...) under /sys/class/tty, in number order.
std::vector<std::string> tty_group(std::string_view stem) {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/tty", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string digits = name.substr(stem.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// An on-board port whose driver found a UART (type 0 is a placeholder the
// kernel always creates).
bool uart_present(const std::string& name) {
  std::ifstream f("/sys/class/tty/" + name + "/type");
  int type = 0;
  return (f >> type) && type != 0;
}

std::map<int, fs::path> default_map() {
  std::vector<fs::path> devices;
  std::error_code ec;
  for (const auto& name : tty_group("ttyS"))
    if (uart_present(name) && fs::exists("/dev/" + name, ec)) devices.emplace_back("/dev/" + name);
  for (std::string_view stem : {"ttyUSB", "ttyACM"})
    for (const auto& name : tty_group(stem))
      if (fs::exists("/sys/class/tty/" + name + "/device", ec) && fs::exists("/dev/" + name, ec))
        devices.emplace_back("/dev/" + name);
  std::map<int, fs::path> out;
  for (std::size_t i = 0; i < devices.size() && i < static_cast<std::size_t>(kMaxPorts); ++i)
    out[static_cast<int>(i) + 1] = devices[i];
  return out;
}

std::map<int, fs::path> port_map() {
  if (auto m = map_from_environment()) return *m;
  return default_map();
}

std::optional<speed_t> speed_of(uint32_t baud) {
  static constexpr std::pair<uint32_t, speed_t> kSpeeds[] = {
      {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
      {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (auto [b, s] : kSpeeds)
    if (b == baud) return s;
  return std::nullopt;
}

class Port {
 public:
  explicit Port(int fd) : fd_(fd) {}
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() {
    // Exclusive mode stays on the terminal while any descriptor is open;
    // lifting it lets the next exchange open the port again.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A serial line by the name of its real device (links followed): the kernel's
// serial drivers name theirs tty + letters + number (ttyS0, ttyUSB0, ttyACM0,
// ttyAMA0), pseudo terminals are pts/N, Bluetooth lines rfcommN. Consoles
// (tty1), disks and every other device fail.
bool serial_terminal(const fs::path& device) {
  std::error_code ec;
  const fs::path real = fs::canonical(device, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const std::string s = real.string();
  auto digits_from = [&](std::size_t at) {
    return at < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at), s.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
  };
  if (s.starts_with("/dev/pts/")) return digits_from(9);
  if (s.starts_with("/dev/rfcomm")) return digits_from(11);
  if (!s.starts_with("/dev/tty")) return false;
  std::size_t i = 8;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
  return i > 8 && digits_from(i);
}

}  // namespace

std::optional<fs::path> serial_device_for(std::string_view port_name) {
  std::error_code ec;
  if (port_name.starts_with('/')) {
    fs::path path{std::string(port_name)};
    if (!fs::exists(path, ec)) return std::nullopt;
    return path;
  }
  auto n = com_number(port_name);
  if (!n) return std::nullopt;
  const auto map = port_map();
  auto it = map.find(*n);
  if (it == map.end() || !fs::exists(it->second, ec)) return std::nullopt;
  return it->second;
}

std::vector<std::string> serial_port_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& [n, path] : port_map())
    if (fs::exists(path, ec)) out.push_back(path.string());
  return out;
}

std::expected<std::string, SerialFailure> serial_exchange(std::string_view port_name, const SerialLine& line,
                                                          std::string_view request) {
  auto device = serial_device_for(port_name);
  if (!device || !serial_terminal(*device)) return std::unexpected(SerialFailure::Open);
  const int fd = ::open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SerialFailure::Open);
  if (!::isatty(fd)) {
    ::close(fd);
    return std::unexpected(SerialFailure::Open);
  }
  // TIOCEXCL refuses later opens (but not to root); the lock also stops a
  // second exchange of this or another program running as root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(SerialFailure::Open);
  }
  Port port(fd);
  ::ioctl(fd, TIOCEXCL);

  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (auto s = speed_of(line.baud == 0 ? 9600 : line.baud)) ::cfsetspeed(&tio, *s);
    (void)::tcsetattr(fd, TCSANOW, &tio);
  }
  (void)::tcflush(fd, TCIOFLUSH);
  if (!request.empty()) (void)!::write(fd, request.data(), request.size());
  std::this_thread::sleep_for(line.settle);

  const auto deadline = steady_clock::now() + line.read_constant + line.read_per_byte * line.max_bytes;
  std::string got;
  char buf[256];
  while (got.size() < line.max_bytes) {
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    auto wait = duration_cast<milliseconds>(deadline - now);
    if (!got.empty()) wait = std::min(wait, line.read_interval);
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 1)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the gap or the total time ran out
    if (!(p.revents & POLLIN)) break;
    const auto n = ::read(fd, buf, std::min(sizeof buf, line.max_bytes - got.size()));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.empty()) return std::unexpected(SerialFailure::NoAnswer);
  return got;
}

}  // namespace qv::platform
