/*
 * Records the shell's window requests as text such as "show:main" instead of touching a display,
 * so a test can compare what was asked and in which order. Window requests such as show and close
 * run through act, which logs the request, notes its time, checks that the window exists and then
 * applies the change to the window sets. Events, scripts and the exit code are kept apart from
 * that log. One mutex guards these records, and the reading methods hand out copies taken under
 * it.
 */
#pragma once
// A desktop stand-in that records every request in order, for the shell's
// logic without a display.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace qv::test {

class FakeShell : public app::ShellPlatform {
 public:
  struct Event {
    std::string target;  // a window label, or "*" for all
    std::string name;
    nlohmann::json payload;
  };

  explicit FakeShell(std::set<std::string> windows = {"main", "splash"}) : windows_(std::move(windows)) {}

  // Called for a close request; true stops it (the close handler).
  std::function<bool(std::string_view)> on_close;

  bool exists(std::string_view l) override {
    std::lock_guard g(m_);
    return windows_.count(std::string(l)) > 0;
  }
  // A known window starts out hidden: only show puts its label in the visible set.
  std::expected<bool, std::string> is_visible(std::string_view l) override {
    std::lock_guard g(m_);
    if (!windows_.count(std::string(l))) return std::unexpected(std::string("no window"));
    return visible_.count(std::string(l)) > 0;
  }
  std::expected<bool, std::string> is_fullscreen(std::string_view l) override {
    std::lock_guard g(m_);
    if (!windows_.count(std::string(l))) return std::unexpected(std::string("no window"));
    return fullscreen_.count(std::string(l)) > 0;
  }
  Status show(std::string_view l) override { return act("show", l, [&] { visible_.insert(std::string(l)); }); }
  Status focus(std::string_view l) override { return act("focus", l, [] {}); }
  Status minimize(std::string_view l) override { return act("minimize", l, [] {}); }
  Status maximize(std::string_view l) override { return act("maximize", l, [] {}); }
  Status close(std::string_view l) override {
    // The handler runs before act takes the lock, so it may itself call this shell. A refused
    // close is logged as "close-stopped:main" and leaves the window in place.
    if (on_close && on_close(l)) return act("close-stopped", l, [] {});
    return act("close", l, [&] {
      windows_.erase(std::string(l));
      visible_.erase(std::string(l));
    });
  }
  Status set_fullscreen(std::string_view l, bool on) override {
    return act(on ? "fullscreen-on" : "fullscreen-off", l, [&] {
      if (on)
        fullscreen_.insert(std::string(l));
      else
        fullscreen_.erase(std::string(l));
    });
  }
  Status set_resizable(std::string_view l, bool on) override { return act(on ? "resizable-on" : "resizable-off", l, [] {}); }
  // Does not go through act: it succeeds with no windows left, and no time is noted for it.
  Status set_default_icon_on_all() override {
    std::lock_guard g(m_);
    log_.push_back("icons");
    return {};
  }
  Status eval_script(std::string_view l, const std::string& script) override {
    return act("eval", l, [&] { scripts_.push_back(script); });
  }
  // Goes to the event list and not to the log, and succeeds even when no window has this label.
  Status emit_to(std::string_view l, std::string_view event, const nlohmann::json& p) override {
    std::lock_guard g(m_);
    events_.push_back({std::string(l), std::string(event), p});
    return {};
  }
  Status emit_all(std::string_view event, const nlohmann::json& p) override {
    std::lock_guard g(m_);
    events_.push_back({"*", std::string(event), p});
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard g(m_);
    // A later request replaces the code, while the log keeps an entry for each.
    exit_code_ = code;
    log_.push_back("exit:" + std::to_string(code));
  }

  std::vector<std::string> log() {
    std::lock_guard g(m_);
    return log_;
  }
  std::vector<Event> events() {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard g(m_);
    return scripts_;
  }
  std::optional<int> exit_code() {
    std::lock_guard g(m_);
    return exit_code_;
  }
  // Sets the state without a log entry, so a test can prepare it without adding a request.
  void set_fullscreen_state(const std::string& l, bool on) {
    std::lock_guard g(m_);
    if (on) fullscreen_.insert(l); else fullscreen_.erase(l);
  }
  // The window goes without a close request and without asking on_close; later requests for it
  // answer "no window".
  void remove_window(const std::string& l) {
    std::lock_guard g(m_);
    windows_.erase(l);
  }
  // The time (virtual ms since `origin`) of the first request `what` on `label`.
  std::map<std::string, int64_t> times;

 private:
  // The callback runs with the mutex held, so it must touch the members directly; calling a
  // locking method from it would lock the same mutex twice.
  template <class F>
  Status act(const char* what, std::string_view l, F f) {
    std::lock_guard g(m_);
    const std::string entry = std::string(what) + ":" + std::string(l);
    // Logged before the window is looked up, so a request for a missing window still shows in the
    // log although it fails.
    log_.push_back(entry);
    // Only the first time is kept: "show:main" at 50 ms and again at 90 ms stays 50.
    if (clock && !times.count(entry))
      times[entry] = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - origin).count();
    if (!windows_.count(std::string(l))) return std::unexpected(std::string("no window"));
    f();
    return {};
  }

 public:
  // While this is null no times are noted. It is borrowed, so the clock must outlive the requests.
  const app::Clock* clock = nullptr;
  app::Clock::time_point origin{};

 private:
  std::mutex m_;
  std::set<std::string> windows_, visible_, fullscreen_;
  std::vector<std::string> log_, scripts_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

}  // namespace qv::test
