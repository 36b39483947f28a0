#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "app/shell.hpp"
#include "common/text.hpp"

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

bool is_allowed_external_url(std::string_view address, const std::vector<std::string>& bases) {
  const std::string_view a = common::trim_unicode_ws(address);
  if (a.empty() || a.size() > 512) return false;
  bool prefix_ok = false;
  for (const auto& base : bases) {
    if (a == base || (a.starts_with(base) && a.size() > base.size() && a[base.size()] == '/')) {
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
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(std::string("Não foi possível abrir o navegador: ") + std::strerror(rc));
  // The opener is not waited for; its exit is only collected.
  std::thread([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).detach();
  return {};
}

}  // namespace qv::app
