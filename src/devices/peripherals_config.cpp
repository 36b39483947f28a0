#include "devices/peripherals_config.hpp"

#include <limits>
#include <system_error>

#include "common/text.hpp"
#include "db/credentials.hpp"
#include "platform/errno_text.hpp"
#include "platform/machine_protect.hpp"

namespace qv::devices {

namespace {

namespace fs = std::filesystem;

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void take_flag(const json& obj, const char* key, bool& out) {
  if (auto* v = member(obj, key); v && v->is_boolean()) out = v->get<bool>();
}

// The trimmed text of a string member; nothing for another type.
std::optional<std::string> trimmed_text(const json& obj, const char* key) {
  auto* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(common::trim_unicode_ws(v->get_ref<const std::string&>()));
}

// A non-negative JSON integer (no fraction, no exponent: 6.0 is not one).
std::optional<uint64_t> whole_number(const json& obj, const char* key) {
  auto* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

PeripheralsConfig default_peripherals_config() { return {}; }

PeripheralsConfig peripherals_config_from_json(const json& value) {
  PeripheralsConfig c;
  if (!value.is_object()) return c;
  take_flag(value, "drawerEnabled", c.drawerEnabled);
  take_flag(value, "drawerAutoOpenCash", c.drawerAutoOpenCash);
  take_flag(value, "scaleEanEnabled", c.scaleEanEnabled);
  take_flag(value, "scaleSerialEnabled", c.scaleSerialEnabled);
  if (auto t = trimmed_text(value, "drawerPrinterName")) c.drawerPrinterName = *t;
  if (auto t = trimmed_text(value, "drawerCommandHex"); t && !t->empty()) c.drawerCommandHex = *t;
  if (auto t = trimmed_text(value, "scaleEanPrefix"); t && !t->empty()) c.scaleEanPrefix = *t;
  if (auto n = whole_number(value, "scaleEanCodeLen")) c.scaleEanCodeLen = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 4, 6));
  if (auto t = trimmed_text(value, "scaleEanMode")) {
    const std::string m = common::ascii_lower(*t);
    if (m == "weight" || m == "price") c.scaleEanMode = m;
  }
  // A device path keeps its case (the system's names are case-sensitive); a
  // name such as com3 of older settings is read upper-cased.
  if (auto t = trimmed_text(value, "scaleSerialPort"); t && !t->empty())
    c.scaleSerialPort = t->starts_with('/') ? *t : common::ascii_upper(*t);
  // A speed beyond 32 bits is no speed at all: the default stays.
  if (auto n = whole_number(value, "scaleSerialBaud"); n && *n != 0 && *n <= std::numeric_limits<uint32_t>::max())
    c.scaleSerialBaud = static_cast<uint32_t>(*n);
  if (auto t = trimmed_text(value, "scaleSerialProtocol")) {
    const std::string p = common::ascii_lower(*t);
    if (p == "toledo" || p == "filizola" || p == "urano") c.scaleSerialProtocol = p;
  }
  return c;
}

json peripherals_config_to_json(const PeripheralsConfig& c) {
  return json{{"drawerEnabled", c.drawerEnabled},
              {"drawerAutoOpenCash", c.drawerAutoOpenCash},
              {"drawerPrinterName", c.drawerPrinterName},
              {"drawerCommandHex", c.drawerCommandHex},
              {"scaleEanEnabled", c.scaleEanEnabled},
              {"scaleEanPrefix", c.scaleEanPrefix},
              {"scaleEanCodeLen", c.scaleEanCodeLen},
              {"scaleEanMode", c.scaleEanMode},
              {"scaleSerialEnabled", c.scaleSerialEnabled},
              {"scaleSerialPort", c.scaleSerialPort},
              {"scaleSerialBaud", c.scaleSerialBaud},
              {"scaleSerialProtocol", c.scaleSerialProtocol}};
}

fs::path peripherals_config_path() {
  const fs::path folder = db::credentials_file_path(db::CredentialKind::App).parent_path();
  return folder.empty() ? fs::path("peripherals.json") : folder / "peripherals.json";
}

PeripheralsConfig load_peripherals_config() {
  auto text = platform::read_whole_file(peripherals_config_path());
  if (!text) return default_peripherals_config();
  // A byte-order mark in front counts as damage, as any other parse
  // failure: the defaults hold (the parser itself would skip it).
  if (text->starts_with("\xEF\xBB\xBF")) return default_peripherals_config();
  json parsed = json::parse(*text, nullptr, false, false);
  if (parsed.is_discarded()) return default_peripherals_config();
  return peripherals_config_from_json(parsed);
}

std::expected<void, std::string> save_peripherals_config(const PeripheralsConfig& config) {
  const fs::path path = peripherals_config_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Falha ao criar diretório de periféricos: " + platform::error_code_text(ec));
  }
  std::string bytes;
  try {
    bytes = peripherals_config_to_json(config).dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Falha ao serializar configuração de periféricos: ") + e.what());
  }
  // Shared by every user of the computer: readable and writable by the
  // folder's group.
  if (auto w = platform::write_file_atomic(path, bytes, 0664); !w)
    return std::unexpected("Falha ao gravar peripherals.json: " + w.error());
  return {};
}

}  // namespace qv::devices
