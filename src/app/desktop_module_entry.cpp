// The one name the desktop module shows the program (desktop_module.hpp);
// everything else in it stays inside.

#include "app/desktop_module.hpp"

namespace qv::app {
namespace {

std::unique_ptr<DesktopWindows> make_shell(EmbeddedAssetSet assets) {
  return std::make_unique<DesktopShell>(assets, DesktopShell::default_options());
}

constexpr DesktopModule kModule{&open_desktop_display, &make_shell};

}  // namespace
}  // namespace qv::app

extern "C" [[gnu::visibility("default")]] const qv::app::DesktopModule* qv_desktop_module() {
  return &qv::app::kModule;
}
