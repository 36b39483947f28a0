#pragma once
// Serial ports by their devices ("/dev/ttyS0", "/dev/ttyUSB0"), and one
// exchange that sends a request and reads a single short answer, the way a
// checkout scale is asked for its weight.
//
// The machine's ports: the on-board ones (/dev/ttyS*, only those with a UART
// behind them) first, then the USB adapters (/dev/ttyUSB*, /dev/ttyACM*),
// each group in number order. Settings written before the ports were named by
// their devices hold "COM1", "COM2", ...: COMn is the n-th of those ports.
// QUINTAVELOR_SERIAL_PORTS, when set, lists the ports alone, as
// "COM1=/dev/ttyUSB0;COM2=/dev/pts/7" (';' or ',' between entries, names in
// any case).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

inline constexpr std::string_view kSerialPortsVariable = "QUINTAVELOR_SERIAL_PORTS";

// The device a port names when it exists: an absolute path is itself, an
// upper-case "COM<n>" (n from 1 to 32) is the map's n-th port.
std::optional<std::filesystem::path> serial_device_for(std::string_view port_name);

// The devices of the ports that exist, in the map's order.
std::vector<std::string> serial_port_names();

struct SerialLine {
  uint32_t baud = 9600;  // 0 counts as 9600; a speed the system lacks keeps the port's own
  std::chrono::milliseconds settle{120};          // between the request and the read
  std::chrono::milliseconds read_interval{80};    // longest gap between two bytes
  std::chrono::milliseconds read_constant{900};   // total read time: constant ...
  std::chrono::milliseconds read_per_byte{10};    // ... plus this for every byte asked
  std::size_t max_bytes = 64;
};

enum class SerialFailure {
  Open,      // no device, no access, or another reader holds the port
  NoAnswer,  // nothing came back within the read time
};

// Opens the device of `port_name` for this exchange alone (nobody else may
// open it meanwhile) when it is a serial terminal, and nothing else: a path
// from a screen never opens a disk, a console or another kind of device. Then
// sets 8N1 raw at the line's speed, discards both queues,
// writes `request`, waits, and reads once: up to `max_bytes`, ending at the
// total time or at the first gap longer than the interval. The port is
// closed again before returning.
std::expected<std::string, SerialFailure> serial_exchange(std::string_view port_name, const SerialLine& line,
                                                          std::string_view request);

}  // namespace qv::platform
