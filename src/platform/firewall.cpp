/*
 * Adds inbound TCP rules by running ufw as a child process and waiting for it. The rule is first
 * searched for in the status listing and added only when its name is not found there; failures end
 * in not_applied, which logs them and returns nothing to the caller.
 */
#include "platform/firewall.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/child_process.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

void not_applied(std::string_view name, const std::string& why) {
  // A string_view need not end in a null character, so its length is passed as the precision.
  std::fprintf(stderr, "[Quintavelor] Regra de firewall \"%.*s\" não aplicada: %s\n", static_cast<int>(name.size()),
               name.data(), why.c_str());
}

class SystemFirewall final : public Firewall {
 public:
  void ensure_inbound_tcp_rule(std::string_view name, uint16_t port) override {
    std::optional<fs::path> ufw;
    for (const char* c : {"/usr/sbin/ufw", "/sbin/ufw"}) {
      std::error_code ec;
      if (fs::is_regular_file(c, ec)) {
        ufw = c;
        break;
      }
    }
    if (!ufw) return not_applied(name, "ufw não está instalado");

    // The rule's name is kept as its comment, which `ufw status` lists.
    auto status = run_child(ChildCommand{.program = *ufw, .args = {"status"}, .time_limit = 30s});
    // A status query that fails does not stop the work: control falls through to the add below.
    if (status && status->succeeded() && status->out.find(name) != std::string::npos) return;

    auto add = run_child(ChildCommand{.program = *ufw,
                                      .args = {"allow", std::to_string(port) + "/tcp", "comment", std::string(name)},
                                      .time_limit = 30s});
    // Two separate failures: ufw could not be run at all, or it ran and reported an error.
    if (!add) return not_applied(name, add.error().text);
    if (!add->succeeded()) return not_applied(name, "ufw terminou com código " + std::to_string(add->exit_code));
  }
};

}  // namespace

Firewall& system_firewall() {
  static SystemFirewall instance;
  return instance;
}

}  // namespace qv::platform
