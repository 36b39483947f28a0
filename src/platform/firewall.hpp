#pragma once
// Inbound firewall rules for the ports the shop's terminals use. A rule that
// cannot be applied is written to standard error and passed over: the
// program's start-up never fails because of the firewall.

#include <cstdint>
#include <string_view>

namespace qv::platform {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Makes sure an inbound TCP rule of that name allows the port; never fails.
  virtual void ensure_inbound_tcp_rule(std::string_view name, uint16_t port) = 0;
};

// ufw when it is installed (a rule is found by its comment in `ufw status`,
// else added with `ufw allow <port>/tcp comment <name>`); without ufw the
// rule is logged as not applied.
Firewall& system_firewall();

}  // namespace qv::platform
