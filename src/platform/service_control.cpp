#include "platform/service_control.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<fs::path> first_file(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (is_file(c)) return fs::path(c);
  return std::nullopt;
}

void note(const std::string& text) { std::fprintf(stderr, "[Quintavelor] %s\n", text.c_str()); }

// Debian's packages build their folders in; FIREBIRD would only be needed
// for a server kept in a folder of its own (a bundled runtime).
bool is_system_folder(const fs::path& dir) { return dir == "/usr/sbin" || dir == "/usr/bin" || dir == "/sbin"; }

class SystemServiceControl final : public ServiceControl {
 public:
  void start_service() override {
    std::error_code ec;
    if (!fs::is_directory("/run/systemd/system", ec)) return;  // systemd is not what runs this machine
    auto systemctl = first_file({"/usr/bin/systemctl", "/bin/systemctl"});
    if (!systemctl) return;
    ChildCommand command{
        .program = *systemctl, .args = {"start", "firebird3.0.service"}, .capture_output = false, .time_limit = 60s};
    auto r = run_child(command);
    if (!r)
      note("systemctl não pôde ser iniciado: " + r.error().text);
    else if (!r->succeeded())
      note("systemctl start firebird3.0.service terminou com código " + std::to_string(r->exit_code));
  }

  bool start_server(const fs::path& program) override {
    const passwd* fb = ::getpwnam("firebird");
    if (!fb) {
      note("servidor Firebird não iniciado: o usuário firebird não existe neste computador");
      return false;
    }
    ChildCommand command;
    command.capture_output = false;
    command.working_dir = program.parent_path();
    if (!is_system_folder(program.parent_path())) command.env.emplace_back("FIREBIRD", program.parent_path().string());
    if (::geteuid() == 0) {
      // A server run as root would leave database files that it cannot open
      // later as its own user: it always runs as "firebird".
      auto setpriv = first_file({"/usr/bin/setpriv", "/bin/setpriv"});
      if (!setpriv) {
        note("servidor Firebird não iniciado: setpriv não encontrado");
        return false;
      }
      prepare_runtime_dir(*fb);
      command.program = *setpriv;
      command.args = {"--reuid=firebird", "--regid=firebird", "--init-groups", program.string()};
    } else if (::geteuid() == fb->pw_uid) {
      command.program = program;
    } else {
      note("servidor Firebird não iniciado: só o usuário firebird (ou root) pode iniciá-lo");
      return false;
    }
    auto pid = start_detached(command);
    if (!pid) {
      note("servidor Firebird não pôde ser iniciado: " + pid.error().text);
      return false;
    }
    return true;
  }

 private:
  // The server keeps its lock and pid files here; a freshly booted machine
  // without systemd has no such folder.
  static void prepare_runtime_dir(const passwd& fb) {
    const char* dir = "/run/firebird3.0";
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (::mkdir(dir, 0770) != 0) return;
    if (::chown(dir, fb.pw_uid, fb.pw_gid) != 0) note("não foi possível entregar /run/firebird3.0 ao usuário firebird");
    ::chmod(dir, 0770);
  }
};

}  // namespace

ServiceControl& system_service_control() {
  static SystemServiceControl instance;
  return instance;
}

}  // namespace qv::platform
