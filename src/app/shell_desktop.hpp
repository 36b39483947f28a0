#pragma once
// The shell on the desktop: two GTK windows ("splash" and "main") with one
// WebKitGTK web view each. The asset set is served on app://localhost with the
// page policy; every page's top frame gets the command and event client, whose
// only command reaches the back end on a worker thread. Every request of any
// thread is carried to the GTK main thread and run there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/asset_server.hpp"
#include "app/shell_platform.hpp"
#include "platform/file_dialog.hpp"

namespace qv::app {

inline constexpr std::string_view kDesktopHeadlessHint =
    "Para usar o Quintavelor sem janelas, inicie-o com --headless-ui.";

// Why no window can be opened here at all (neither DISPLAY nor
// WAYLAND_DISPLAY is set), or nothing.
std::optional<std::string> missing_desktop_display();

// Opens the display for the windows. Without one (no DISPLAY nor
// WAYLAND_DISPLAY, or GTK cannot open it) the text says so and points at the
// headless mode.
std::expected<void, std::string> open_desktop_display();

// What the program asks of the desktop shell besides the windows: the
// program reaches it through the desktop module (desktop_module.hpp), so it
// names no GTK type.
class DesktopWindows : public ShellPlatform {
 public:
  using IpcHandler = std::function<std::expected<json, std::string>(std::string_view channel, const json& data)>;
  // Called for a close request of a window; true stops it.
  using CloseHandler = std::function<bool(std::string_view label)>;

  virtual void set_ipc(IpcHandler h) = 0;
  virtual void set_close_handler(CloseHandler h) = 0;
  virtual int run(const std::function<void()>& on_ready) = 0;
  virtual void activate_existing_window() = 0;
  virtual std::optional<std::filesystem::path> choose_file(const platform::FileDialog& dialog) = 0;
};

class DesktopShell final : public DesktopWindows {
 public:

  struct Options {
    // The web views' profile (local storage, caches). Empty: WebKit's own default.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
  };
  // $XDG_DATA_HOME/com.quintavelor.app and $XDG_CACHE_HOME/com.quintavelor.app
  // (with their ~/.local/share and ~/.cache defaults).
  static Options default_options();

  // On the thread that opened the display, which then runs the loop.
  DesktopShell(EmbeddedAssetSet assets, Options options);
  ~DesktopShell() override;

  void set_ipc(IpcHandler h) override;
  void set_close_handler(CloseHandler h) override;

  // Creates "splash" and "main" (hidden, their pages loading), runs `on_ready`
  // and then the event loop, until the last window has closed or request_exit.
  // Gives the exit code.
  int run(const std::function<void()>& on_ready) override;

  // Brings the running instance forward: the splash during the start-up,
  // "main" afterwards. Any thread; carried out on the main thread.
  void activate_existing_window() override;
  // Work for the main thread; false once the loop has ended.
  bool post(std::function<void()> work);
  // The window's X11 window id (once it is realized).
  std::expected<uint64_t, std::string> native_handle(std::string_view label);
  // Runs `body` as the body of an async function in the window's page and
  // waits for its JSON result. Not from the main thread.
  std::expected<json, std::string> evaluate(std::string_view label, const std::string& body);
  // GTK's file chooser, modal over "main" while that window is shown; waits
  // for the choice. Not from the main thread; nothing once the loop has ended.
  std::optional<std::filesystem::path> choose_file(const platform::FileDialog& dialog) override;

  bool exists(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_fullscreen(std::string_view label) override;
  Status show(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status maximize(std::string_view label) override;
  Status close(std::string_view label) override;
  Status set_fullscreen(std::string_view label, bool on) override;
  Status set_resizable(std::string_view label, bool on) override;
  Status set_default_icon_on_all() override;
  Status eval_script(std::string_view label, const std::string& script) override;
  Status emit_to(std::string_view label, std::string_view event, const json& payload) override;
  Status emit_all(std::string_view event, const json& payload) override;
  void request_exit(int code) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::app
