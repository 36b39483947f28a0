#pragma once
// The desktop shell is a module of its own (quintavelor-desktop.so beside the
// program), opened only when the program is to make its windows: the dynamic
// loader resolves GTK and WebKit for the desktop alone, never for the
// headless mode, a scheduled backup or a command-line switch.

#include <expected>
#include <memory>
#include <string>

#include "app/asset_server.hpp"
#include "app/shell_desktop.hpp"

namespace qv::app {

struct DesktopModule {
  // open_desktop_display
  std::expected<void, std::string> (*open_display)();
  // A DesktopShell over the assets with its default profile folders; on the
  // thread that opened the display.
  std::unique_ptr<DesktopWindows> (*make_shell)(EmbeddedAssetSet assets);
};

inline constexpr std::string_view kDesktopModuleFile = "quintavelor-desktop.so";
inline constexpr const char* kDesktopModuleEntry = "qv_desktop_module";

// The module beside the running program, opened once and never closed.
std::expected<const DesktopModule*, std::string> load_desktop_module();

}  // namespace qv::app
