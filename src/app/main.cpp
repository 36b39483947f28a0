// Process entry. "--version" prints the version; "--run-scheduled-backup"
// runs one scheduled backup without windows; "--headless-ui" serves the windows as pages (the mode every screen
// test drives); otherwise the desktop application, one instance per session.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/channel_access.hpp"
#include "app/channel_map.hpp"
#include "app/router.hpp"
#include "app/shell.hpp"
#include "app/desktop_module.hpp"
#include "app/shell_headless.hpp"
#include "common/app_version.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "platform/file_dialog.hpp"
#include "platform/single_instance.hpp"
#include "platform/stop_signals.hpp"
#include "upkeep/error_capture.hpp"
#include "upkeep/error_queue.hpp"

using namespace qv::app;
namespace platform = qv::platform;

namespace {

// Outside links the screens may open: the product's site, its web panel, and
// the chat service's click-to-chat address the service-order receipts use.
// A chat link carries the whole summary of an order, encoded: a few items
// already pass the 512 bytes the other entries keep.
const std::vector<ExternalUrlBase> kAllowedExternalUrlBases = {
    {"https://quintavelor.com.br"}, {"https://painel.quintavelor.com.br"}, {"https://wa.me", 4096}};

constexpr std::string_view kScheduledBackupSwitch = "--run-scheduled-backup";
constexpr std::string_view kHeadlessSwitch = "--headless-ui";

std::optional<HeadlessShell::Options> parse_headless(const std::string& arg) {
  HeadlessShell::Options o;
  if (arg == "--headless-ui") return o;
  const std::string prefix = "--headless-ui=";
  if (!arg.starts_with(prefix)) return std::nullopt;
  const std::string value = arg.substr(prefix.size());
  const auto colon = value.rfind(':');
  o.host = colon == std::string::npos ? value : value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
      return std::nullopt;
    o.port = static_cast<uint16_t>(std::stoul(port));
  }
  return o;
}

// No fatal-error hook, no single-instance check and no window: this runs
// beside an open desktop instance.
int run_scheduled_backup() {
  const ShellServices services = default_shell_services();
  if (auto r = services.run_scheduled_backup(); !r) {
    std::fprintf(stderr, "[Quintavelor Backup] Falha no backup agendado: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

int run_headless(int argc, char** argv) {
  qv::upkeep::install_fatal_error_hook();
  HeadlessShell::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (auto o = parse_headless(arg)) {
      options = *o;
    } else {
      std::fprintf(stderr, "Uso: quintavelor [--headless-ui[=127.0.0.1:PORTA]]\nArgumento não reconhecido: %s\n",
                   arg.c_str());
      return 2;
    }
  }
  // The headless shell has no single-instance rule: every run sends its own queue.
  qv::upkeep::spawn_error_report_sender();

  AppState state;
  const ShellServices services = default_shell_services();
  const Clock clock;
  HeadlessShell shell(embedded_assets());
  // Screen tests answer the back end's file dialogs themselves; otherwise
  // every dialog of the headless shell answers cancelled.
  if (const char* v = std::getenv("QV_TEST_FILE_CHOOSER"); v && std::string_view(v) == "1") {
    options.test_file_chooser = true;
    platform::install_file_chooser([&shell](const platform::FileDialog& d) { return shell.choose_file(d); });
  }
  ShellContext ctx{state, shell, services, clock, default_router(), kAllowedExternalUrlBases};
  shell.set_close_handler([&ctx](std::string_view label) { return on_main_close_requested(ctx, label); });
  shell.set_ipc([&ctx](std::string_view channel, const json& data) { return ipc_dispatch(ctx, channel, data); });
  platform::watch_stop_signals([&ctx](int) { stop_application(ctx); });

  auto code = shell.run(options, [&ctx] { setup_application(ctx); }, std::cout);
  if (!code) {
    std::fprintf(stderr, "[Quintavelor] %s\n", code.error().c_str());
    return 1;
  }
  close_started_services(ctx);
  // Workers may still be waiting on the database or the start-up: the process
  // ends here without waiting for them.
  std::fflush(nullptr);
  std::_Exit(*code);
}

int run_desktop() {
  qv::upkeep::install_fatal_error_hook();
  if (auto missing = missing_desktop_display()) {
    std::fprintf(stderr, "[Quintavelor] %s\n", missing->c_str());
    return 1;
  }

  // The single-instance rule. Without the mutex the application runs
  // unprotected and without a listener; without the event it runs unreachable.
  std::optional<platform::NamedMutex> mutex;
  std::optional<platform::ActivationEvent> event;
  if (auto dir = platform::session_object_dir()) {
    bool second = false;
    if (auto m = platform::NamedMutex::create(platform::kSingleInstanceMutexName, *dir)) {
      if (m->already_exists())
        second = true;  // the handle closes here, before the signal
      else
        mutex = std::move(*m);
    }
    if (second) {
      (void)platform::signal_running_instance(*dir);
      return 0;
    }
    if (mutex)
      if (auto e = platform::ActivationEvent::create(platform::kActivationEventName, *dir)) event = std::move(*e);
  }
  qv::upkeep::spawn_error_report_sender();

  auto desktop = load_desktop_module();
  if (!desktop) {
    std::fprintf(stderr, "[Quintavelor] %s\n", desktop.error().c_str());
    return 1;
  }
  if (auto d = (*desktop)->open_display(); !d) {
    std::fprintf(stderr, "[Quintavelor] %s\n", d.error().c_str());
    return 1;
  }

  AppState state;
  const ShellServices services = default_shell_services();
  const Clock clock;
  std::unique_ptr<DesktopWindows> windows = (*desktop)->make_shell(embedded_assets());
  DesktopWindows& shell = *windows;
  // The back end's file dialogs (the company logo) open over the main window.
  platform::install_file_chooser([&shell](const platform::FileDialog& d) { return shell.choose_file(d); });
  ShellContext ctx{state, shell, services, clock, default_router(), kAllowedExternalUrlBases};
  shell.set_close_handler([&ctx](std::string_view label) { return on_main_close_requested(ctx, label); });
  shell.set_ipc([&ctx](std::string_view channel, const json& data) { return ipc_dispatch(ctx, channel, data); });
  // The stop quits the window loop, as the last window's close does.
  platform::watch_stop_signals([&ctx](int) { stop_application(ctx); });

  const int code = shell.run([&] {
    if (event) {
      std::thread(platform::run_activation_listener, std::move(*event), std::move(*mutex),
                  [&shell] { shell.activate_existing_window(); })
          .detach();
    }
    setup_application(ctx);
  });
  close_started_services(ctx);
  std::fflush(nullptr);
  std::_Exit(code);
}

// SIGTERM and SIGINT are blocked before any shared library's initialiser
// runs: the web engine's starts a thread of its own, and the database client
// handles both signals by shutting its attachments down. The stop watcher
// takes them instead (see platform/stop_signals.hpp).
void block_stop_signals_first(int, char**, char**) { platform::block_stop_signals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockStopSignals)(int, char**, char**) =
    block_stop_signals_first;

}  // namespace

// Every channel of the map has an access rule; a build that added one
// without a rule does not start, so the channel never answers unguarded.
bool every_channel_has_a_rule() {
  std::vector<std::string_view> names;
  for (const auto& row : qv::app::channel_rows()) names.push_back(row.channel);
  const auto missing = qv::app::channels_without_rule(names);
  for (auto c : missing)
    std::fprintf(stderr, "[Quintavelor] Canal sem regra de acesso: %.*s\n", static_cast<int>(c.size()), c.data());
  return missing.empty();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") {
      std::printf("Quintavelor %.*s\n", static_cast<int>(qv::common::kAppVersion.size()),
                  qv::common::kAppVersion.data());
      return 0;
    }
  if (!every_channel_has_a_rule()) return 70;
  // The upgrade runner finds the modules' schema steps by name.
  register_module_schema_functions();
  // Before any worker thread can reach the cloud service.
  qv::fiscal::init_http_library();
  for (int i = 1; i < argc; ++i)
    if (argv[i] == kScheduledBackupSwitch) {
      platform::unblock_stop_signals();
      return run_scheduled_backup();
    }
  // Any argument of the headless family selects that mode, which reads its
  // arguments strictly; the desktop application reads no other argument.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(kHeadlessSwitch)) return run_headless(argc, argv);
  return run_desktop();
}
