#pragma once
// The food LAN server's announcement over multicast DNS, so that devices on
// the shop's network find it without an address typed in.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::food {

struct LanMdnsResponder;  // the responder of one server start, on its own thread

struct LanServiceAnnouncement {
  std::shared_ptr<LanMdnsResponder> responder;
  std::string full_name;  // instance name + "." + service type
};

// The establishment name kept to ASCII letters, digits, space, "-" and "_"
// (at most 36), trimmed, + " (" + port + ")"; "Quintavelor-" + id when empty.
std::string lan_mdns_instance_name(std::string_view establishment, std::uint16_t port, std::string_view server_id);
// "quintavelor-" + the server id's letters, digits and "-" (at most 24,
// lowered; "desktop" when none) + ".local.".
std::string lan_mdns_host_name(std::string_view server_id);
std::vector<std::pair<std::string, std::string>> lan_mdns_txt(std::string_view establishment,
                                                              std::string_view server_id, std::uint16_t port);

// Every failure is logged and gives none; the server runs without it.
std::shared_ptr<LanServiceAnnouncement> announce_food_lan_service(std::string_view establishment,
                                                                  std::string_view server_id, std::uint16_t port,
                                                                  std::string_view ipv4);
// Unregisters and shuts the responder down without waiting for it.
void withdraw_food_lan_service(std::shared_ptr<LanServiceAnnouncement> announcement);

}  // namespace qv::food
