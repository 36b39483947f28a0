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

// One read of the scale on `port` ("COM<n>", any case) at `baud` (0 counts
// as 9600), read by `protocol`.
std::expected<double, std::string> read_serial_scale(std::string_view port, uint32_t baud, std::string_view protocol);

// hardware.config.get, hardware.config.save, hardware.drawer.open,
// hardware.scale.listPorts, hardware.scale.read, hardware.scale.parseBarcode.
DispatchOutcome hardware_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::devices
