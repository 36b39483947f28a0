// The program's desktop entry as the desktop tests drive it: the same shell,
// single-instance rule, close handler and IPC command, but with the tests'
// pages (or the real ones), a start-up that waits for the test, and commands
// read from standard input, one per line: "<id> <verb> <arguments>". Each
// answer is a line "QV_REPLY <id> <json>"; the shell's doings are announced
// as "QV_READY", "QV_ACTIVATED" and "QV_CLOSE_REQUESTED <label>".
//
//   eval <label> <body>       body of an async function run in the window's page
//   emit_all <event> <json>   emit_to <label> <event> <json>
//   release                   lets the held start-up go on
//   stop_closes <0|1>         the close handler stops every close of "main" (1) or decides as in production (0)
//   close <label>             exit <code>             xid <label>
//   state <label>             toplevels (type and role of every GTK top-level window)
//   select_logo               the company-logo operation with the shell's file chooser (waits for the choice)
//   export_csv <json>         the report CSV export with the shell's save dialog (waits for the choice)
//
// Options: --hold-startup, --stop-closes, --real-pages (the program's own asset set).

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell.hpp"
#include "app/shell_desktop.hpp"
#include "platform/file_dialog.hpp"
#include "platform/single_instance.hpp"
#include "stock/report_csv.hpp"
#include "users/settings.hpp"

namespace qv::app {
EmbeddedAssetSet desktop_test_pages();
}

using namespace qv::app;
namespace platform = qv::platform;

namespace {

std::mutex out_m;
void say(const std::string& line) {
  std::lock_guard g(out_m);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string reply_text(const std::expected<json, std::string>& r) {
  return (r ? json{{"ok", *r}} : json{{"err", r.error()}}).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The start-up thread waits here until the test lets it go on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
};

json window_state(DesktopShell& shell, const std::string& label) {
  auto v = shell.is_visible(label);
  auto f = shell.is_fullscreen(label);
  return {{"exists", shell.exists(label)}, {"visible", v && *v}, {"fullscreen", f && *f}};
}

std::expected<json, std::string> run_command(DesktopShell& shell, Gate& gate, std::atomic<bool>& stop_closes,
                                             const std::string& verb, std::istringstream& in) {
  auto rest = [&in] {
    std::string r;
    std::getline(in >> std::ws, r);
    return r;
  };
  auto status = [](ShellPlatform::Status s) -> std::expected<json, std::string> {
    if (!s) return std::unexpected(s.error());
    return json(true);
  };
  std::string label;
  if (verb == "eval") {
    in >> label;
    return shell.evaluate(label, rest());
  }
  if (verb == "emit_all") {
    std::string event;
    in >> event;
    return status(shell.emit_all(event, json::parse(rest())));
  }
  if (verb == "emit_to") {
    std::string event;
    in >> label >> event;
    return status(shell.emit_to(label, event, json::parse(rest())));
  }
  if (verb == "release") {
    gate.release();
    return json(true);
  }
  if (verb == "stop_closes") {
    int on = 0;
    in >> on;
    stop_closes = on != 0;
    return json(true);
  }
  if (verb == "close") {
    in >> label;
    return status(shell.close(label));
  }
  if (verb == "exit") {
    int code = 0;
    in >> code;
    shell.request_exit(code);
    return json(true);
  }
  if (verb == "xid") {
    in >> label;
    auto id = shell.native_handle(label);
    if (!id) return std::unexpected(id.error());
    return json(*id);
  }
  if (verb == "state") {
    in >> label;
    return window_state(shell, label);
  }
  if (verb == "select_logo") return qv::users::select_company_logo(qv::users::default_settings_services());
  if (verb == "export_csv")
    return qv::stock::export_report_csv(json::parse(rest(), nullptr, false), qv::stock::default_csv_export_services());
  if (verb == "toplevels") {
    auto count = std::make_shared<std::promise<json>>();
    auto f = count->get_future();
    shell.post([count] {
      GList* all = gtk_window_list_toplevels();
      json list = json::array();
      for (GList* l = all; l; l = l->next) {
        const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
        list.push_back({{"type", G_OBJECT_TYPE_NAME(l->data)}, {"role", role ? role : ""}});
      }
      g_list_free(all);
      count->set_value(list);
    });
    return f.get();
  }
  return std::unexpected("comando desconhecido: " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  bool hold_startup = false;
  bool real_pages = false;
  std::atomic<bool> stop_closes{false};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hold-startup") hold_startup = true;
    if (a == "--real-pages") real_pages = true;
    if (a == "--stop-closes") stop_closes = true;
  }

  std::optional<platform::NamedMutex> mutex;
  std::optional<platform::ActivationEvent> event;
  auto dir = platform::session_object_dir();
  if (!dir) {
    std::fprintf(stderr, "sem pasta de sessão: %s\n", dir.error().c_str());
    return 3;
  }
  auto m = platform::NamedMutex::create(platform::kSingleInstanceMutexName, *dir);
  if (!m || m->already_exists()) {
    std::fprintf(stderr, "outra instância já roda\n");
    return 3;
  }
  mutex = std::move(*m);
  if (auto e = platform::ActivationEvent::create(platform::kActivationEventName, *dir)) event = std::move(*e);

  if (auto d = open_desktop_display(); !d) {
    std::fprintf(stderr, "%s\n", d.error().c_str());
    return 1;
  }

  Gate gate;
  if (!hold_startup) gate.release();
  AppState state;
  ShellServices services = default_shell_services();
  // No database in these tests: the start-up takes its failure path as soon
  // as the test lets it.
  services.find_fbclient = [&gate]() -> std::optional<std::filesystem::path> {
    gate.wait();
    return std::nullopt;
  };
  services.create_pool = []() -> Outcome<qv::db::DbPool> { return std::unexpected(std::string("sem banco")); };
  const Clock clock;
  DesktopShell shell(real_pages ? embedded_assets() : desktop_test_pages(), DesktopShell::default_options());
  platform::install_file_chooser([&shell](const platform::FileDialog& d) { return shell.choose_file(d); });
  ShellContext ctx{state, shell, services, clock, default_router(), {"https://quintavelor.com.br"}};
  shell.set_close_handler([&](std::string_view label) {
    say("QV_CLOSE_REQUESTED " + std::string(label));
    if (stop_closes && label == "main") return true;
    return on_main_close_requested(ctx, label);
  });
  shell.set_ipc([&ctx](std::string_view channel, const json& data) { return ipc_dispatch(ctx, channel, data); });

  const int code = shell.run([&] {
    if (event)
      std::thread(platform::run_activation_listener, std::move(*event), std::move(*mutex), [&shell] {
        say("QV_ACTIVATED");
        shell.activate_existing_window();
      }).detach();
    setup_application(ctx);
    std::thread([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::thread([&, line] {
          std::istringstream in(line);
          std::string id, verb;
          in >> id >> verb;
          std::expected<json, std::string> r;
          try {
            r = run_command(shell, gate, stop_closes, verb, in);
          } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
          }
          say("QV_REPLY " + id + " " + reply_text(r));
        }).detach();
      }
    }).detach();
    say("QV_READY");
  });
  // Not fflush(nullptr): it would wait for the lock of standard input, which
  // the command reader holds while it waits for a line.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
