#pragma once
// Terminal pairing: a terminal receives the application user's database
// credentials from the server once, over TCP 3051, sealed under a one-time
// code that the server's back office shows and that the person setting up the
// terminal types in.
//
// The code (80 bits from the OS random source, 16 base32 characters shown as
// four groups of four) lives only on the server, only as its PBKDF2 hash, for
// 2 minutes, and dies at its first use or after 5 wrong proofs. The terminal
// proves that it knows the code before the server answers, and the server
// answers nothing at all to anything else, so nobody on the network can
// collect bundles to guess the code offline.
//
// Wire format (both directions one compact UTF-8 JSON object, no line end):
//   request: {"nonce": B64(16 random bytes), "proof": B64(HMAC-SHA-256(Kp, nonce)),
//             "protocol": "QUINTAVELOR_PAIR_V1"}
//   reply:   {"success": true, "terminalDbBundle": B64(bundle)}
// Keys: S  = PBKDF2-HMAC-SHA-256(code normalised, salt "QUINTAVELOR_PAIR_V1", 200000 rounds, 32 bytes)
//       Kp = HMAC-SHA-256(S, "Quintavelor pairing request key v2")
//       Kb = HMAC-SHA-256(S, "Quintavelor terminal bundle key v2" || salt)
// Bundle: 0x02 | salt (16) | IV (12) | AES-256-GCM(Kb, IV, plaintext, additional data = the 29
//         bytes before it) | tag (16); plaintext {"password", "role" (text or null), "user"}.
// B64 is the standard alphabet with "=" padding.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/credentials.hpp"

namespace qv::db {

inline constexpr uint16_t kPairingPort = 3051;
inline constexpr std::string_view kPairingProtocol = "QUINTAVELOR_PAIR_V1";
inline constexpr std::chrono::seconds kPairingCodeLifetime{120};
inline constexpr int kPairingMaxFailures = 5;

// The pairing port of this installation: QUINTAVELOR_PAIRING_PORT when it
// holds a port number (1 to 65535, digits only), else kPairingPort. Server
// and terminals must agree on it; tests move it off the shared default.
uint16_t configured_pairing_port();

// What the person types: letters in any case, blanks and dashes anywhere;
// O reads as 0 and I, L as 1. The result is the key material.
std::string normalize_pairing_code(std::string_view typed);

// S above; a blank code is refused.
struct PairingKey {
  std::array<unsigned char, 32> bytes{};
  ~PairingKey();
};
std::expected<std::shared_ptr<const PairingKey>, std::string> derive_pairing_key(std::string_view code);

// The request JSON for a nonce (16 bytes).
nlohmann::json make_pairing_request(const PairingKey& key, std::string_view nonce);
bool pairing_proof_matches(const PairingKey& key, std::string_view nonce, std::string_view proof);

std::expected<std::string, std::string> seal_terminal_bundle(std::string_view code, const DbCredentials& credentials);
std::expected<std::string, std::string> seal_terminal_bundle(const PairingKey& key, const DbCredentials& credentials);
std::expected<DbCredentials, std::string> open_terminal_bundle(std::string_view code, std::string_view bundle);
std::expected<DbCredentials, std::string> open_terminal_bundle(const PairingKey& key, std::string_view bundle);

// The server's one live code. Issuing a new one ends the previous one.
class PairingCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PairingCodes(Clock now = {});

  struct Issued {
    std::string code;       // "ABCD-EFGH-JKMN-PQRS"
    int64_t expires_at_ms;  // wall clock, ms since 1970
  };
  std::expected<Issued, std::string> issue();

  // The key of the live code when the request's proof checks (the code dies
  // then); a wrong proof counts towards the code's failures.
  std::shared_ptr<const PairingKey> redeem(std::string_view nonce, std::string_view proof);

 private:
  std::mutex mutex_;
  Clock now_;
  std::shared_ptr<const PairingKey> key_;
  std::chrono::steady_clock::time_point expires_{};
  int failures_ = 0;
};

// The process's codes, shared by the back-office operation and the listener.
PairingCodes& process_pairing_codes();

struct PairingListenerOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = kPairingPort;  // 0: any free port (tests)
  // The credentials to hand out; empty: the application user's, and nothing
  // on a computer configured as a terminal.
  std::function<std::optional<DbCredentials>()> credentials;
};

class PairingListener {
 public:
  // Binds and starts the accepting thread; each connection is served on a
  // short thread of its own.
  static std::expected<std::unique_ptr<PairingListener>, std::string> start(PairingCodes& codes,
                                                                            PairingListenerOptions options = {});
  ~PairingListener();  // stops accepting and waits for the connections being served
  PairingListener(const PairingListener&) = delete;
  PairingListener& operator=(const PairingListener&) = delete;

  uint16_t port() const;

  struct State;

 private:
  explicit PairingListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

enum class PairingListenerStatus { Terminal, Listening, Unavailable };

// On a server, the first call in the process starts the listener on
// 0.0.0.0:port with the process's codes and it lives until the process ends
// or stop_pairing_listener; later calls answer the first outcome. A terminal
// starts nothing.
PairingListenerStatus ensure_pairing_listener(uint16_t port = configured_pairing_port());

// The program's stop: closes the listener ensure_pairing_listener started
// (waiting for the connections it is serving) and keeps it from starting
// again; later ensure calls answer Unavailable.
void stop_pairing_listener();

// The terminal's side: one request to server:port proving the code; the
// bundle text of the reply, or nothing (no reply, refusal, time-outs).
std::optional<std::string> request_terminal_bundle(std::string_view server, std::string_view code,
                                                   uint16_t port = configured_pairing_port());

}  // namespace qv::db
