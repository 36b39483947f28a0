/*
 * Publishes the food server on the local network over mDNS through Avahi and takes it back again.
 * announce_food_lan_service builds the names and TXT records, registers them in an entry group and
 * starts Avahi's event thread last; the announcement it returns owns the responder that keeps all
 * this alive. withdraw_food_lan_service removes the entries under the poll lock and leaves the
 * teardown to another thread.
 */
#include "food/lan_mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>
#include <thread>

#include "common/text.hpp"
#include "food/lan_server.hpp"

namespace qv::food {

namespace {

// Avahi takes the service type without a domain; the full name given to the caller is built from
// kLanMdnsServiceType instead.
constexpr const char* kAvahiType = "_quintavelor-food._tcp";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void log_line(const std::string& text) { std::fprintf(stderr, "[Quintavelor Food LAN] %s\n", text.c_str()); }

}  // namespace

// Owns the Avahi objects and frees what exists, so a half-built responder can simply be dropped.
// The event thread must stop before the client is freed, as it could still be using it, and the
// poll goes last because the client is attached to it. `started` guards the stop, which is valid
// only for a running thread.
struct LanMdnsResponder {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool started = false;
  ~LanMdnsResponder() {
    if (started) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees its groups too
    if (poll) avahi_threaded_poll_free(poll);
  }
};

// Keeps at most 36 ASCII characters, which with the longest suffix, " (65535)", makes 44 and stays
// within the 63 bytes of a DNS label. Other bytes are dropped: "Café Sol" on port 8080 becomes
// "Caf Sol (8080)". A name with nothing left falls back to the server id.
std::string lan_mdns_instance_name(std::string_view establishment, std::uint16_t port, std::string_view server_id) {
  std::string kept;
  for (char c : establishment) {
    if (kept.size() >= 36) break;
    if (ascii_alnum(c) || c == ' ' || c == '-' || c == '_') kept += c;
  }
  std::string name(common::trim_unicode_ws(kept));
  if (name.empty()) return "Quintavelor-" + std::string(server_id);
  return name + " (" + std::to_string(port) + ")";
}

// Keeps only letters, digits and hyphens, the characters a host name allows, and at most 24 of
// them: "A1_b2" gives "quintavelor-a1b2.local.". The final dot is always present, and the
// announcement relies on that when it pops the last character.
std::string lan_mdns_host_name(std::string_view server_id) {
  std::string label;
  for (char c : server_id) {
    if (label.size() >= 24) break;
    if (ascii_alnum(c) || c == '-') label += c;
  }
  label = common::ascii_lower(label);
  if (label.empty()) label = "desktop";
  return "quintavelor-" + label + ".local.";
}

std::vector<std::pair<std::string, std::string>> lan_mdns_txt(std::string_view establishment,
                                                              std::string_view server_id, std::uint16_t port) {
  return {{"serverId", std::string(server_id)},
          {"serverType", std::string(kLanServerType)},
          {"protocolVersion", std::string(kLanProtocolVersion)},
          {"establishmentName", common::first_chars(establishment, 64)},
          {"port", std::to_string(port)}};
}

// Returns null on failure after logging the reason; the local responder then frees whatever was
// built. The event thread starts only after the commit, so the setup needs no poll lock.
std::shared_ptr<LanServiceAnnouncement> announce_food_lan_service(std::string_view establishment,
                                                                  std::string_view server_id, std::uint16_t port,
                                                                  std::string_view ipv4) {
  auto r = std::make_shared<LanMdnsResponder>();
  int error = 0;
  r->poll = avahi_threaded_poll_new();
  if (r->poll)
    r->client = avahi_client_new(avahi_threaded_poll_get(r->poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  if (!r->poll || !r->client) {
    log_line(std::string("mDNS indisponível: ") + (r->poll ? avahi_strerror(error) : "sem laço de eventos"));
    return nullptr;
  }
  const std::string instance = lan_mdns_instance_name(establishment, port, server_id);
  std::string host = lan_mdns_host_name(server_id);
  host.pop_back();  // the responder takes the name without its final dot
  AvahiStringList* txt = nullptr;
  // Each call returns the new head of the list, so the result must be assigned back.
  for (const auto& [k, v] : lan_mdns_txt(establishment, server_id, port))
    txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
  r->group = avahi_entry_group_new(r->client, nullptr, nullptr);
  int rc = r->group ? 0 : avahi_client_errno(r->client);
  AvahiAddress address;
  // An address that does not parse is not an error: the service is registered without the address
  // record for its host name.
  const bool has_address = avahi_address_parse(std::string(ipv4).c_str(), AVAHI_PROTO_INET, &address) != nullptr;
  if (rc == 0)
    rc = avahi_entry_group_add_service_strlst(r->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                              instance.c_str(), kAvahiType, nullptr, host.c_str(), port, txt);
  // The service names its own host instead of the machine's, so that name needs an address record.
  // No reverse entry is published, since the address normally has one for the machine's own name.
  if (rc == 0 && has_address)
    rc = avahi_entry_group_add_address(r->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                       host.c_str(), &address);
  // Avahi keeps its own copy of the records, so the list is freed here for success and failure
  // alike, before the early return.
  avahi_string_list_free(txt);
  if (rc != 0) {
    log_line(std::string("Não foi possível criar a descrição do serviço mDNS: ") + avahi_strerror(rc));
    return nullptr;
  }
  if ((rc = avahi_entry_group_commit(r->group)) != 0) {
    log_line(std::string("Falha ao registrar mDNS: ") + avahi_strerror(rc));
    return nullptr;
  }
  if (avahi_threaded_poll_start(r->poll) < 0) {
    log_line("Falha ao registrar mDNS: o laço do mDNS não iniciou");
    return nullptr;
  }
  r->started = true;
  auto a = std::make_shared<LanServiceAnnouncement>();
  a->responder = std::move(r);
  a->full_name = instance + "." + std::string(kLanMdnsServiceType);
  return a;
}

// Does nothing for a null announcement or one already withdrawn, because the responder is moved
// out on the first call.
void withdraw_food_lan_service(std::shared_ptr<LanServiceAnnouncement> announcement) {
  if (!announcement || !announcement->responder) return;
  auto r = std::move(announcement->responder);
  // The event thread is running by now, so the group may be touched only under this lock. It must
  // be released before the responder is destroyed: stopping the thread while holding it would
  // deadlock.
  avahi_threaded_poll_lock(r->poll);
  if (r->group) avahi_entry_group_reset(r->group);
  avahi_threaded_poll_unlock(r->poll);
  // The responder's own thread is joined off the caller's, which holds the server lock.
  std::thread([r = std::move(r)]() mutable { r.reset(); }).detach();
}

}  // namespace qv::food
