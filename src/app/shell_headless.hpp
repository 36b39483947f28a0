#pragma once
// The shell without a desktop: the windows "splash" and "main" are pages a
// browser opens at addresses printed on start. Loopback only; every request
// must carry the run's random token; commands arrive as HTTP POSTs and events
// leave over a WebSocket. Screen tests drive it with a real browser.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <memory>
#include <string>

#include "app/asset_server.hpp"
#include "app/shell_platform.hpp"
#include "platform/file_dialog.hpp"

namespace qv::app {

class HeadlessShell final : public ShellPlatform {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // Screen tests only: the back end's file dialogs answer from a queue that
    // the test fills through "/__qv/test/file-chooser" (same token rules as
    // every other request). Off, that address does not exist.
    bool test_file_chooser = false;
  };
  using IpcHandler = std::function<std::expected<json, std::string>(std::string_view channel, const json& data)>;
  using CloseHandler = std::function<bool(std::string_view label)>;

  explicit HeadlessShell(EmbeddedAssetSet assets);
  ~HeadlessShell() override;

  void set_ipc(IpcHandler h);
  void set_close_handler(CloseHandler h);
  // Binds, prints "QV_READY <origin>" and one "QV_WINDOW <label> <address>"
  // per window, runs `on_ready` once, and serves until request_exit.
  // A bind failure is returned as text.
  std::expected<int, std::string> run(const Options& options, const std::function<void()>& on_ready,
                                      std::ostream& out);

  // The test file chooser's answer to one dialog: the next queued file, or
  // cancelled (nothing queued, a queued cancel, or the chooser off).
  std::optional<std::filesystem::path> choose_file(const platform::FileDialog& dialog);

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

  struct Impl;  // opaque; public so the server's own types can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::app
