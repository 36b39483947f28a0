#pragma once
// The checkout's devices: the peripherals settings, the cash drawer (a pulse
// through the receipt printer it hangs on), the serial ports, one weight read
// from a serial scale, and scale-label barcodes with their product.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::devices {

using json = nlohmann::json;

// The hexadecimal digits of `text` (every other character dropped), two to
// a byte.
std::expected<std::string, std::string> parse_drawer_command_hex(std::string_view text);

// A port as the shop reads it: "COM<n>" of older settings as the device it
// opens when there is one; a device path, or a COM port without a device, as given.
std::string shown_port(std::string_view port);

// One read of the scale on `port` (a device path such as "/dev/ttyUSB0", or
// "COM<n>" in any case) at `baud` (0 counts as 9600), read by `protocol`.
std::expected<double, std::string> read_serial_scale(std::string_view port, uint32_t baud, std::string_view protocol);

// hardware.config.get, hardware.config.save, hardware.drawer.open,
// hardware.scale.listPorts, hardware.scale.read, hardware.scale.parseBarcode.
DispatchOutcome hardware_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::devices
