#pragma once
// The PIN of the A3 card, held so that signatures and mutual-TLS calls can
// log in to the token without asking each time, and so that a PIN the card
// refused is not presented again: a slot in the memory of the process, and,
// when the user asks to remember it, the file "a3-pin.dat" sealed with the
// machine key (platform/machine_protect through db::dpapi_protect) and
// written at mode 0600, so that only the account that wrote it, on this
// computer, reads it back. Every copy of a PIN is wiped where it dies; no PIN
// reaches a log, an error text or a reply.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fiscal {

// A text wiped from memory when it dies. Move-only.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string_view text) : text_(text) {}
  WipedText(WipedText&& o) noexcept;
  WipedText& operator=(WipedText&& o) noexcept;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// Wipes the bytes of a string in place (and leaves it empty).
void wipe_text(std::string& text);

struct A3PinStatus {
  bool session = false;  // a PIN is held by the process
  bool file = false;     // a PIN file exists (not read)
};

inline constexpr std::string_view kA3PinFormat = "quintavelor-a3-pin-dpapi-v1";

// $QUINTAVELOR_A3_PIN_FILE (trimmed), else $APPDATA/Quintavelor/a3-pin.dat,
// else the user's data folder, else the machine's data folder when no home
// is known. Never looks at the disk.
std::filesystem::path a3_pin_file_path();

std::expected<void, std::string> set_a3_pin(std::string_view pin, bool remember);
void clear_a3_pin();
std::optional<WipedText> load_a3_pin();
A3PinStatus a3_pin_status();

}  // namespace qv::fiscal
