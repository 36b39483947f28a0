#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>

#include "app/shell.hpp"
#include "catalog/price_checker.hpp"
#include "common/text.hpp"
#include "db/pairing.hpp"
#include "food/lan_server.hpp"
#include "platform/errno_text.hpp"

extern char** environ;

namespace qv::app {

using namespace std::chrono_literals;

namespace {

constexpr const char* kClosePromptScript =
    "if (typeof window.openBackupOnCloseModal === 'function') { window.openBackupOnCloseModal(); }";

// Next code point of UTF-8 text, or nullopt for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

}  // namespace

bool on_main_close_requested(ShellContext& ctx, std::string_view label) {
  if (label != "main") return false;
  if (ctx.state.exit_requested) return false;
  if (ctx.state.close_passes_once.exchange(false)) return false;
  if (!ctx.state.session_user()) return false;
  auto pool = ctx.state.pool();
  if (!pool) return false;
  // The setting is read on a worker so the window never freezes on the
  // database; the close is held until it answers.
  ctx.run_detached([&ctx, pool = *pool] {
    if (ctx.services.auto_backup_on_close_enabled(pool)) {
      (void)ctx.shell.emit_all("app-close-backup-prompt", json::object());
      if (ctx.shell.exists("main")) (void)ctx.shell.eval_script("main", kClosePromptScript);
    } else {
      ctx.state.close_passes_once = true;
      (void)ctx.shell.close("main");
    }
  });
  return true;
}

void exit_after_update(ShellContext& ctx) {
  std::thread([&ctx] {
    ctx.clock.sleep_for(650ms);
    if (ctx.shell.exists("main")) (void)ctx.shell.close("main");
    ctx.shell.request_exit(0);
  }).detach();
}

void stop_application(ShellContext& ctx, std::chrono::milliseconds grace) {
  // A stop asked by the system (the service manager, a shutdown, Ctrl+C) has
  // nobody at the screen to answer the backup-on-close prompt, and waiting
  // for one would outlast the time the system gives before it kills the
  // process: the close of "main" passes without it.
  ctx.state.exit_requested = true;
  if (!ctx.state.calls.close_and_wait(grace))
    std::fprintf(stderr, "[Quintavelor] Encerrando com chamadas ainda em andamento após %lld ms.\n",
                 static_cast<long long>(grace.count()));
  ctx.shell.request_exit(0);
}

void close_started_services(ShellContext& ctx, std::chrono::milliseconds limit) {
  // On a thread of its own, so that a server gone silent (a detach that
  // waits on a dead route) cannot hold the exit past `limit`.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([&ctx, done] {
    (void)catalog::price_checker_stop();
    db::stop_pairing_listener();
    // The food LAN server answers devices from the pool closed below.
    food::stop_food_lan_server();
    if (auto pool = ctx.state.pool()) pool->close();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::timeout)
    std::fprintf(stderr, "[Quintavelor] Os serviços não terminaram em %lld ms; encerrando assim mesmo.\n",
                 static_cast<long long>(limit.count()));
}

bool is_allowed_external_url(std::string_view address, const std::vector<ExternalUrlBase>& bases) {
  const std::string_view a = common::trim_unicode_ws(address);
  if (a.empty()) return false;
  bool prefix_ok = false;
  for (const auto& entry : bases) {
    const std::string& base = entry.base;
    if (a.size() <= entry.max_bytes &&
        (a == base || (a.starts_with(base) && a.size() > base.size() && a[base.size()] == '/'))) {
      prefix_ok = true;
      break;
    }
  }
  if (!prefix_ok) return false;
  for (size_t i = 0; i < a.size();) {
    auto cp = next_code_point(a, i);
    if (!cp) return false;
    const char32_t c = *cp;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || common::is_unicode_whitespace(c)) return false;
    if (c < 0x80 && std::strchr("\"&';<>^`|", static_cast<char>(c)) && c != 0) return false;
  }
  return true;
}

std::expected<void, std::string> open_external_url(const std::string& address) {
  std::string program = "xdg-open";
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // The opener starts with the default signal dispositions and an empty
  // mask: this process blocks its stop signals in every thread.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("Não foi possível abrir o navegador: ") + platform::errno_text(rc));
  // The opener is not waited for; its exit is only collected.
  std::thread([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).detach();
  return {};
}

}  // namespace qv::app
