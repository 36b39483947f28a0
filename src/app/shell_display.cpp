#include <cstdlib>

#include "app/shell_desktop.hpp"

namespace qv::app {

// Asked before the desktop module is opened: a machine without a screen is
// told so without loading the window libraries.
std::optional<std::string> missing_desktop_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return "Nenhuma tela gráfica disponível (DISPLAY e WAYLAND_DISPLAY não estão definidas). " +
         std::string(kDesktopHeadlessHint);
}

}  // namespace qv::app
