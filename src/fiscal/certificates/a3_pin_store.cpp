#include "fiscal/certificates/a3_pin_store.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/text.hpp"
#include "db/credentials.hpp"
#include "platform/data_dirs.hpp"
#include "platform/machine_protect.hpp"

namespace qv::fiscal {

namespace fs = std::filesystem;

namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

// The session PIN; empty when none is held.
std::string& slot() {
  static std::string pin;
  return pin;
}

bool is_pin_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void remove_pin_file() {
  fs::path p = a3_pin_file_path();
  if (!is_pin_file(p)) return;
  std::error_code ec;
  fs::remove(p, ec);
}

void store_in_slot(std::string_view pin) {
  std::lock_guard lock(slot_mutex());
  wipe_text(slot());
  slot().assign(pin);
}

// Creates the missing folders of `dir`, each made here at 0700.
std::error_code make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (auto e = make_private_dirs(dir.parent_path())) return e;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

}  // namespace

void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

WipedText::WipedText(WipedText&& o) noexcept : text_(std::move(o.text_)) { wipe_text(o.text_); }

WipedText& WipedText::operator=(WipedText&& o) noexcept {
  if (this != &o) {
    wipe_text(text_);
    text_ = std::move(o.text_);
    wipe_text(o.text_);
  }
  return *this;
}

WipedText::~WipedText() { wipe_text(text_); }

fs::path a3_pin_file_path() {
  if (auto v = db::env_setting("QUINTAVELOR_A3_PIN_FILE")) return fs::path(*v);
  if (auto v = db::env_setting("APPDATA")) return fs::path(*v) / "Quintavelor" / "a3-pin.dat";
  if (platform::env_text("XDG_DATA_HOME") || platform::env_text("HOME")) return platform::app_data_dir() / "a3-pin.dat";
  return platform::program_data_dir() / "a3-pin.dat";
}

std::expected<void, std::string> set_a3_pin(std::string_view pin, bool remember) {
  std::string_view trimmed = common::trim_unicode_ws(pin);
  if (trimmed.empty()) {
    clear_a3_pin();
    return {};
  }
  store_in_slot(trimmed);
  if (!remember) {
    remove_pin_file();
    return {};
  }
  auto sealed = db::dpapi_protect(trimmed);
  if (!sealed) return std::unexpected(sealed.error());
  std::string text;
  try {
    nlohmann::json doc = {{"format", kA3PinFormat}, {"data", *sealed}};
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Falha ao serializar PIN A3 cifrado: ") + e.what());
  }
  fs::path path = a3_pin_file_path();
  fs::path dir = path.parent_path();
  if (auto ec = make_private_dirs(dir)) {
    return std::unexpected("Falha ao criar diretório para PIN A3 '" + dir.string() + "': " + ec.message());
  }
  if (auto w = platform::write_file_atomic(path, text, 0600); !w) {
    return std::unexpected("Falha ao salvar PIN A3 cifrado em '" + path.string() + "': " + w.error());
  }
  return {};
}

void clear_a3_pin() {
  {
    std::lock_guard lock(slot_mutex());
    wipe_text(slot());
  }
  remove_pin_file();
}

std::optional<WipedText> load_a3_pin() {
  {
    std::lock_guard lock(slot_mutex());
    if (!slot().empty()) return WipedText(slot());
  }
  fs::path path = a3_pin_file_path();
  if (!is_pin_file(path)) return std::nullopt;
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::nullopt;
  std::string data;
  try {
    auto doc = nlohmann::json::parse(db::skip_byte_order_marks(*bytes));
    if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_string()) return std::nullopt;
    data = doc["data"].get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto opened = db::dpapi_unprotect(data);
  if (!opened) return std::nullopt;
  WipedText plain(*opened);
  wipe_text(*opened);
  if (db::first_invalid_utf8(plain.str())) return std::nullopt;
  std::string_view pin = common::trim_unicode_ws(plain.str());
  if (pin.empty()) return std::nullopt;
  store_in_slot(pin);
  return WipedText(pin);
}

A3PinStatus a3_pin_status() {
  A3PinStatus s;
  {
    std::lock_guard lock(slot_mutex());
    s.session = !slot().empty();
  }
  s.file = is_pin_file(a3_pin_file_path());
  return s;
}

}  // namespace qv::fiscal
