#pragma once
// What the shell logic needs of the desktop web-view shell: windows found by
// label, window requests, scripts and events. Callable from any thread; the
// desktop and headless implementations carry requests to their main loop.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qv::app {

using json = nlohmann::json;

class ShellPlatform {
 public:
  using Status = std::expected<void, std::string>;
  virtual ~ShellPlatform() = default;

  virtual bool exists(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status maximize(std::string_view label) = 0;
  // Goes through the close handler, which may stop it.
  virtual Status close(std::string_view label) = 0;
  virtual Status set_fullscreen(std::string_view label, bool on) = 0;
  virtual Status set_resizable(std::string_view label, bool on) = 0;
  virtual Status set_default_icon_on_all() = 0;
  virtual Status eval_script(std::string_view label, const std::string& script) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const json& payload) = 0;
  virtual Status emit_all(std::string_view event, const json& payload) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void request_exit(int code) = 0;
};

// Resizable on, then full screen on; failures ignored.
inline void make_resizable_fullscreen(ShellPlatform& shell, std::string_view label) {
  (void)shell.set_resizable(label, true);
  (void)shell.set_fullscreen(label, true);
}

}  // namespace qv::app
