#pragma once
// The cash drawer and scale settings of this computer (not of the shop): one
// JSON file, "peripherals.json", beside the application's database
// credentials file. Reading is tolerant member by member; nothing is cached,
// so a save holds from the next device request on.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qv::devices {

using json = nlohmann::json;

inline constexpr const char* kDefaultDrawerCommandHex = "1B 70 00 19 FA";

struct PeripheralsConfig {
  bool drawerEnabled = false;
  bool drawerAutoOpenCash = false;
  std::string drawerPrinterName;
  std::string drawerCommandHex = kDefaultDrawerCommandHex;
  bool scaleEanEnabled = true;
  std::string scaleEanPrefix = "2";
  uint32_t scaleEanCodeLen = 6;      // 4 to 6
  std::string scaleEanMode = "weight";  // "weight" or "price"
  bool scaleSerialEnabled = false;
  std::string scaleSerialPort = "/dev/ttyS0";  // a device path, or an upper-case COM name of older settings
  uint32_t scaleSerialBaud = 9600;
  std::string scaleSerialProtocol = "toledo";  // "toledo", "filizola" or "urano"

  bool operator==(const PeripheralsConfig&) const = default;
};

PeripheralsConfig default_peripherals_config();
// The defaults, each replaced by the member of `value` that passes its rule.
PeripheralsConfig peripherals_config_from_json(const json& value);
// The twelve members; a plain json object, so its keys come out sorted.
json peripherals_config_to_json(const PeripheralsConfig& config);

// The folder of the application's credentials file joined with
// "peripherals.json" (the bare name when that path names no folder).
std::filesystem::path peripherals_config_path();
PeripheralsConfig load_peripherals_config();
// Written through a temporary file beside it and renamed: a failure leaves
// the earlier file whole.
std::expected<void, std::string> save_peripherals_config(const PeripheralsConfig& config);

}  // namespace qv::devices
