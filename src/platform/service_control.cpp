/*
 * Asks systemd to start the Firebird service and writes failures to standard error, so the caller
 * gets no result to branch on. The start ends early and silently when systemd or its systemctl
 * program is absent; otherwise it runs systemctl as a child process.
 */
#include "platform/service_control.hpp"

#include <cstdio>
#include <system_error>

#include "platform/child_process.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The order of the candidates is their preference; a path that cannot be examined counts as
// absent.
std::optional<fs::path> first_file(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (is_file(c)) return fs::path(c);
  return std::nullopt;
}

void note(const std::string& text) { std::fprintf(stderr, "[Quintavelor] %s\n", text.c_str()); }

class SystemServiceControl final : public ServiceControl {
 public:
  void start_service() override {
    std::error_code ec;
    if (!fs::is_directory("/run/systemd/system", ec)) return;  // systemd is not what runs this machine
    auto systemctl = first_file({"/usr/bin/systemctl", "/bin/systemctl"});
    if (!systemctl) return;
    ChildCommand command{
        .program = *systemctl, .args = {"start", "firebird3.0.service"}, .capture_output = false, .time_limit = 60s};
    // An error here means no child ran; a child that ran and did not succeed has an exit code to
    // report.
    auto r = run_child(command);
    if (!r)
      note("systemctl não pôde ser iniciado: " + r.error().text);
    else if (!r->succeeded())
      note("systemctl start firebird3.0.service terminou com código " + std::to_string(r->exit_code));
  }
};

}  // namespace

ServiceControl& system_service_control() {
  static SystemServiceControl instance;
  return instance;
}

}  // namespace qv::platform
