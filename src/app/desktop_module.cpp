/*
 * Opens the desktop interface library from the folder of the running program and hands out its
 * table of two functions. The first call does the work; its outcome, table or error text, stays in
 * a function-local static that later calls copy, so a failure is not tried again.
 */
#include "app/desktop_module.hpp"

#include <dlfcn.h>

#include <mutex>

#include "platform/task_scheduler.hpp"

namespace qv::app {

std::expected<const DesktopModule*, std::string> load_desktop_module() {
  static std::once_flag once;
  static std::expected<const DesktopModule*, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    const auto program = platform::current_executable();
    if (!program) {
      loaded = std::unexpected("Não foi possível localizar o programa para abrir a interface gráfica. " +
                               std::string(kDesktopHeadlessHint));
      return;
    }
    const std::string file = (program->parent_path() / kDesktopModuleFile).string();
    // RTLD_NOW resolves the module's functions here, so a missing library or symbol ends in
    // dlerror's text instead of failing later.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      loaded = std::unexpected("Não foi possível carregar a interface gráfica (" + file + "): " +
                               std::string(why ? why : "erro desconhecido") + ". " + std::string(kDesktopHeadlessHint));
      return;
    }
    using Entry = const DesktopModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopModuleEntry));
    const DesktopModule* module = entry ? entry() : nullptr;
    // Callers may use both functions of a returned table without testing them for null.
    if (!module || !module->open_display || !module->make_shell) {
      loaded = std::unexpected("A interface gráfica " + file + " não é desta versão do programa. " +
                               std::string(kDesktopHeadlessHint));
      return;
    }
    loaded = module;
  });
  return loaded;
}

}  // namespace qv::app
