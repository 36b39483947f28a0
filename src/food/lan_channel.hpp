#pragma once
// The broadcast channel every WebSocket connection of the food LAN server
// reads its own copy of each event from. It keeps the last 512 entries, each
// with its sequence number; a receiver is just the number of the next entry
// it wants. A send never waits, is dropped when nobody listens, and a
// receiver that fell more than 512 behind goes on from the oldest entry
// still held. (Built in lan_events.cpp.)

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::food {

struct LanBroadcastMessage {
  std::string text;                   // the event's JSON text
  std::optional<std::string> target;  // only this terminal's connections
};

class LanEventChannel {
 public:
  static constexpr std::size_t kCapacity = 512;
  struct Receiver {
    std::uint64_t next = 0;  // sequence number of the next entry to read
  };
  // Only entries sent after this call reach the receiver.
  Receiver subscribe();
  void unsubscribe();
  // False when no receiver exists (the entry is dropped).
  bool send(LanBroadcastMessage message);
  // The receiver's next entry, or none when it has read everything; a
  // receiver overtaken by the ring jumps to the oldest entry held.
  std::shared_ptr<const LanBroadcastMessage> receive(Receiver& r);
  // Called after every send that found a receiver, outside the lock: each
  // running server wakes its connections with its own. A server that is
  // draining keeps its wake beside its successor's until its sockets go;
  // an empty function takes the owner's wake away.
  void set_wake(const void* owner, std::function<void()> wake);
  unsigned receivers() const;

 private:
  mutable std::mutex m_;
  std::array<std::shared_ptr<const LanBroadcastMessage>, kCapacity> ring_;
  std::uint64_t head_ = 0;  // sequence number of the next send
  unsigned receivers_ = 0;
  using Wakes = std::vector<std::pair<const void*, std::function<void()>>>;
  std::shared_ptr<const Wakes> wakes_;  // replaced whole, so a send calls them unlocked
};

}  // namespace qv::food
