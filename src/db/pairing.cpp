/*
 * Hands the server's database login to a terminal over TCP, encrypted under a key that both ends
 * derive from a typed code. The terminal sends a random nonce with an HMAC proof over it, so the
 * code itself does not travel. On the server, a connection thread redeems the one live key with
 * that proof, then seals the credentials under the same key. The terminal receives the bundle
 * still sealed and opens it in a separate call with the same code. A code must be issued before
 * the listener can answer, and one successful redemption uses it up.
 */
#include "db/pairing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/request_body.hpp"
#include "common/text.hpp"
#include "db/install_config.hpp"
#include "platform/errno_text.hpp"
#include "platform/machine_protect.hpp"

namespace qv::db {

using json = nlohmann::json;

namespace {

// Two labels turn one PairingKey into two unrelated keys, one for proofs and one for bundles. Both
// ends must use identical bytes, or proofs and bundles stop matching.
constexpr std::string_view kRequestKeyLabel = "Quintavelor pairing request key v2";
constexpr std::string_view kBundleKeyLabel = "Quintavelor terminal bundle key v2";
static_assert(kRequestKeyLabel.size() == 34 && kBundleKeyLabel.size() == 34);
// Part of the agreement between server and terminal: a different count at one end derives a
// different key from the same code.
constexpr int kKdfRounds = 200000;

constexpr unsigned char kBundleVersion = 0x02;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
// Bundle layout: version (1), salt (16), IV (12), ciphertext, tag (16). The 29 header bytes travel
// in clear but are authenticated.
constexpr std::size_t kHeaderSize = 1 + kSaltSize + kIvSize;
// 45 bytes, a bundle with empty ciphertext. decode_bundle enforces it, so the size subtraction in
// open_decoded cannot wrap below zero.
constexpr std::size_t kMinBundleSize = kHeaderSize + kTagSize;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kProofSize = 32;

constexpr std::size_t kRequestReadSize = 8192;
constexpr std::size_t kReplyLimit = 65536;
constexpr int kMaxConnections = 64;
// These limits apply to each blocking socket call, not to a whole exchange.
constexpr std::chrono::milliseconds kServerIoTimeout{3000};
constexpr std::chrono::milliseconds kClientConnectTimeout{1200};
constexpr std::chrono::milliseconds kClientIoTimeout{1500};

// Crockford's base32: no I, L, O or U to misread.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

constexpr std::string_view kEmptyCode = "O código de autorização do terminal está vazio.";
constexpr std::string_view kCodeMismatch =
    "O código de autorização digitado não corresponde às credenciais do Servidor.";
constexpr std::string_view kBadFormat = "Formato ou versão do pacote de credenciais do terminal inválido.";
constexpr std::string_view kBadCredentials = "Credenciais do banco recebidas para o terminal são inválidas.";

using Mac = std::array<unsigned char, 32>;

// Holds a derived key and clears it on every way out of the scope, early returns included.
struct Wiped {
  Mac bytes{};
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void hmac_sha256(std::span<const unsigned char> key, std::string_view data, Mac& out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
}

void request_key(const PairingKey& key, Mac& out) { hmac_sha256(key.bytes, kRequestKeyLabel, out); }

// The salt is hashed after the label, so each bundle gets its own key even when the pairing key is
// the same.
void bundle_key(const PairingKey& key, std::string_view salt, Mac& out) {
  std::string info(kBundleKeyLabel);
  info += salt;
  hmac_sha256(key.bytes, info, out);
}

// Two HMAC steps: the pairing key and label give the request key, which then signs the nonce. Both
// ends call this, the terminal to send the proof and the server to compare it.
std::string proof_of(const PairingKey& key, std::string_view nonce) {
  Wiped kp;
  request_key(key, kp.bytes);
  Mac proof{};
  hmac_sha256(kp.bytes, nonce, proof);
  return std::string(reinterpret_cast<const char*>(proof.data()), proof.size());
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Does the checks that need no key: Base64, minimum length and version byte. Its result meets the
// precondition of open_decoded.
std::expected<std::string, std::string> decode_bundle(std::string_view text) {
  auto bytes = base64_decode_padded(common::trim_unicode_ws(text));
  if (!bytes) return std::unexpected("Pacote de credenciais do terminal inválido (Base64): " + bytes.error());
  if (bytes->size() < kMinBundleSize || static_cast<unsigned char>((*bytes)[0]) != kBundleVersion)
    return std::unexpected(std::string(kBadFormat));
  return bytes;
}

// Expects bytes that passed decode_bundle. The salt is read from offset 1, just after the version
// byte.
std::expected<DbCredentials, std::string> open_decoded(const PairingKey& key, const std::string& bundle) {
  const auto* in = reinterpret_cast<const unsigned char*>(bundle.data());
  const std::size_t size = bundle.size() - kMinBundleSize;
  Wiped kb;
  bundle_key(key, std::string_view(bundle).substr(1, kSaltSize), kb.bytes);
  std::string plain(size, '\0');
  // Declared after `plain`, so it is destroyed first and clears the text while the string still
  // exists.
  struct WipePlain {
    std::string& s;
    ~WipePlain() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{plain};
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), in + kHeaderSize + size, kTagSize);

  CipherCtx ctx;
  int len = 0, final_len = 0;
  // The order matters: cipher, IV length, then key and IV. The call with a null output feeds the
  // header as authenticated data, and the tag must be set before the final step. The contents of
  // `plain` count only once that final step returns 1.
  const bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvSize), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, kb.bytes.data(), in + 1 + kSaltSize) == 1 &&
                  EVP_DecryptUpdate(ctx.p, nullptr, &len, in, static_cast<int>(kHeaderSize)) == 1 &&
                  EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kHeaderSize,
                                    static_cast<int>(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  // A wrong code and altered bytes both end in a failed tag check, so they share one message.
  if (!ok) return std::unexpected(std::string(kCodeMismatch));

  json value;
  try {
    value = json::parse(plain);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("JSON inválido no pacote de credenciais do terminal: ") + e.what());
  }
  // Absent or wrongly typed fields are skipped rather than rejected here; the check below then
  // catches a missing user or password. User and role are trimmed, the password is kept exactly as
  // sent.
  DbCredentials c;
  if (value.is_object()) {
    if (auto it = value.find("user"); it != value.end() && it->is_string())
      c.user = std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
    if (auto it = value.find("password"); it != value.end() && it->is_string()) c.password = it->get<std::string>();
    if (auto it = value.find("role"); it != value.end() && it->is_string()) {
      std::string_view role = common::trim_unicode_ws(it->get_ref<const std::string&>());
      if (!role.empty()) c.role = std::string(role);
    }
  }
  if (c.user.empty() || c.password.size() < 16) return std::unexpected(std::string(kBadCredentials));
  return c;
}

// Sole owner of a descriptor, closed on destruction; a negative value means there is none. Copying
// is disabled because two owners would close the same descriptor twice.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void set_io_timeouts(int fd, std::chrono::milliseconds t) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may accept only part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process. A send
// time-out also returns false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Default credential source for a listener that was given no callback. A terminal yields nothing,
// as does a failed load.
std::optional<DbCredentials> server_app_credentials() {
  if (get_install_config().install_role == "terminal") return std::nullopt;
  auto c = load_db_credentials(CredentialKind::App);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<std::string> text_of(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

PairingKey::~PairingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Makes the typed and the issued form of a code equal: "abcd-o1il" becomes "ABCD0111". Other
// characters are kept, so a typing mistake gives a different key rather than an error here.
std::string normalize_pairing_code(std::string_view typed) {
  std::string out;
  for (char c : common::trim_unicode_ws(typed)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    out.push_back(c);
  }
  return out;
}

// The protocol name serves as the salt, so both ends reach the same key from the code alone. Only
// the normalized form is hashed, which makes hyphens and letter case irrelevant.
std::expected<std::shared_ptr<const PairingKey>, std::string> derive_pairing_key(std::string_view code) {
  std::string k = normalize_pairing_code(code);
  if (k.empty()) return std::unexpected(std::string(kEmptyCode));
  auto key = std::make_shared<PairingKey>();
  const int ok = PKCS5_PBKDF2_HMAC(k.data(), static_cast<int>(k.size()),
                                   reinterpret_cast<const unsigned char*>(kPairingProtocol.data()),
                                   static_cast<int>(kPairingProtocol.size()), kKdfRounds, EVP_sha256(),
                                   static_cast<int>(key->bytes.size()), key->bytes.data());
  OPENSSL_cleanse(k.data(), k.size());
  if (ok != 1) return std::unexpected(std::string("Falha ao derivar a chave do código de autorização."));
  return key;
}

// Nonce and proof are raw bytes, so they go through Base64 to fit in JSON text.
json make_pairing_request(const PairingKey& key, std::string_view nonce) {
  return json{{"nonce", base64_encode_padded(nonce)},
              {"proof", base64_encode_padded(proof_of(key, nonce))},
              {"protocol", kPairingProtocol}};
}

bool pairing_proof_matches(const PairingKey& key, std::string_view nonce, std::string_view proof) {
  // The lengths are checked first because the comparison below reads exactly kProofSize bytes from
  // both buffers. An empty nonce or proof fails here.
  if (nonce.size() != kNonceSize || proof.size() != kProofSize) return false;
  const std::string expected = proof_of(key, nonce);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike an ordinary comparison.
  return CRYPTO_memcmp(expected.data(), proof.data(), kProofSize) == 0;
}

std::expected<std::string, std::string> seal_terminal_bundle(const PairingKey& key, const DbCredentials& credentials) {
  std::string plain;
  try {
    // An absent role is written as null, which open_decoded skips because it is not a string.
    plain = json{{"password", credentials.password},
                 {"role", credentials.role ? json(*credentials.role) : json(nullptr)},
                 {"user", std::string(common::trim_unicode_ws(credentials.user))}}
                .dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Falha ao serializar pacote de credenciais do terminal: ") + e.what());
  }
  struct WipePlain {
    std::string& s;
    ~WipePlain() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{plain};
  auto random = platform::os_random_bytes(kSaltSize + kIvSize);
  if (!random) return std::unexpected(random.error());

  std::string bundle(1, static_cast<char>(kBundleVersion));
  // The 28 random bytes fill the salt and the IV in one go.
  bundle += *random;
  // Full size is set before `out` is taken, since a later resize could move the buffer and leave
  // the pointer dangling.
  bundle.resize(kHeaderSize + plain.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(bundle.data());
  Wiped kb;
  bundle_key(key, std::string_view(bundle).substr(1, kSaltSize), kb.bytes);

  CipherCtx ctx;
  int len = 0, final_len = 0;
  // Mirrors the steps in open_decoded. The header must already be complete, as it is authenticated
  // here, and the tag can be read only after the final step. GCM output is as long as its input,
  // so the tag lands right after the ciphertext.
  const bool ok =
      ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, kb.bytes.data(), out + 1 + kSaltSize) == 1 &&
      EVP_EncryptUpdate(ctx.p, nullptr, &len, out, static_cast<int>(kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(ctx.p, out + kHeaderSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.p, out + kHeaderSize + len, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + kHeaderSize + plain.size()) ==
          1;
  if (!ok) return std::unexpected(std::string("Falha ao cifrar pacote de credenciais do terminal."));
  return base64_encode_padded(bundle);
}

std::expected<std::string, std::string> seal_terminal_bundle(std::string_view code, const DbCredentials& credentials) {
  auto key = derive_pairing_key(code);
  if (!key) return std::unexpected(key.error());
  return seal_terminal_bundle(**key, credentials);
}

std::expected<DbCredentials, std::string> open_terminal_bundle(const PairingKey& key, std::string_view bundle) {
  auto bytes = decode_bundle(bundle);
  if (!bytes) return std::unexpected(bytes.error());
  return open_decoded(key, *bytes);
}

std::expected<DbCredentials, std::string> open_terminal_bundle(std::string_view code, std::string_view bundle) {
  // An empty code is reported before any fault in the bundle.
  if (normalize_pairing_code(code).empty()) return std::unexpected(std::string(kEmptyCode));
  // The bundle's own checks come before the slow key derivation.
  auto bytes = decode_bundle(bundle);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = derive_pairing_key(code);
  if (!key) return std::unexpected(key.error());
  return open_decoded(**key, *bytes);
}

// ---- the server's code ----

PairingCodes::PairingCodes(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Issuing replaces the previous code, even one still unexpired, and resets the failure count. If
// the random source or the derivation fails, the previous code stays in force.
std::expected<PairingCodes::Issued, std::string> PairingCodes::issue() {
  auto random = platform::os_random_bytes(10);  // 80 bits, 16 characters of 5 bits
  if (!random) return std::unexpected("Falha ao gerar o código de autorização: " + random.error());
  std::string code;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : *random) {
    acc = (acc << 8) | c;
    bits += 8;
    // Takes 5 bits at a time from the top of the accumulator. Bytes FF 00 give 31 (Z), then 28
    // (W), then 0, with one bit carried over. Older bits stay in `acc`, but the mask drops them.
    while (bits >= 5) {
      bits -= 5;
      // The sizes count hyphens already added, which gives four groups of four: 16 characters and
      // 3 hyphens.
      if (code.size() == 4 || code.size() == 9 || code.size() == 14) code.push_back('-');
      code.push_back(kCodeAlphabet[(acc >> bits) & 31]);
    }
  }
  OPENSSL_cleanse(random->data(), random->size());
  // The slow derivation runs before the lock is taken, so redeem calls do not wait for it.
  auto key = derive_pairing_key(code);
  if (!key) return std::unexpected(key.error());
  // Two clocks: the wall time is only reported to the caller, while expiry is enforced with now_,
  // a steady clock by default, so changing the system time does not lengthen or shorten a code's
  // life.
  const auto wall = std::chrono::system_clock::now() + kPairingCodeLifetime;
  std::lock_guard lock(mutex_);
  key_ = std::move(*key);
  expires_ = now_() + kPairingCodeLifetime;
  failures_ = 0;
  return Issued{std::move(code),
                std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count()};
}

// Check and removal happen under one lock, so two connections with valid proofs cannot both get
// the key. Null covers no code, an expired code and a wrong proof alike.
std::shared_ptr<const PairingKey> PairingCodes::redeem(std::string_view nonce, std::string_view proof) {
  std::lock_guard lock(mutex_);
  if (!key_) return nullptr;
  if (now_() >= expires_) {
    key_.reset();
    return nullptr;
  }
  // The key leaves with the caller, so the code is spent even if sealing or sending fails
  // afterwards.
  if (pairing_proof_matches(*key_, nonce, proof)) return std::exchange(key_, nullptr);
  // Failures are counted per issued code, across all connections; reaching the limit drops the
  // code, and a new one must be issued.
  if (++failures_ >= kPairingMaxFailures) key_.reset();
  return nullptr;
}

PairingCodes& process_pairing_codes() {
  static PairingCodes codes;
  return codes;
}

// ---- the listener ----

struct PairingListener::State {
  int listen_fd = -1;
  // Pipe that ends the accept loop: the destructor writes to wake[1], and poll watches wake[0].
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  // Not owned; it must outlive the listener.
  PairingCodes* codes = nullptr;
  std::function<std::optional<DbCredentials>()> credentials;
  std::mutex mutex;
  std::condition_variable idle;
  // Connections being served, guarded by `mutex`; `idle` is signalled at each decrease.
  int active = 0;
  std::thread acceptor;

  // Runs when the last shared_ptr goes, which also covers a start that failed halfway: descriptors
  // still at -1 are skipped.
  ~State() {
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

// Takes ownership of the descriptor. Every refusal simply closes the connection without a reply,
// so the terminal cannot tell the reasons apart.
void serve_connection(PairingListener::State& s, int raw_fd) {
  Socket conn(raw_fd);
  set_io_timeouts(conn.get(), kServerIoTimeout);
  // One read: a request split over several segments is judged on the first.
  std::string buf(kRequestReadSize, '\0');
  ssize_t n;
  do n = ::recv(conn.get(), buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  buf.resize(static_cast<std::size_t>(n));
  const std::string text = common::sanitize_utf8(buf);
  const auto read = common::read_request_body(std::string(common::trim_unicode_ws(text)));
  if (!read || !read->is_object()) return;
  const json& request = *read;
  // Messages without the right protocol tag leave before redeem and do not count as failed
  // attempts.
  if (text_of(request, "protocol") != kPairingProtocol) return;

  // Anything tagged that does not prove the code is a wrong attempt.
  auto decoded = [&](const char* name) {
    // A missing or undecodable field becomes an empty string, which fails the length check in
    // pairing_proof_matches and so counts as a failure.
    auto t = text_of(request, name);
    if (!t) return std::string();
    auto b = base64_decode_padded(*t);
    return b ? std::move(*b) : std::string();
  };
  auto key = s.codes->redeem(decoded("nonce"), decoded("proof"));
  if (!key) return;
  // Credentials are loaded only after the proof is accepted; if none are available, the code has
  // already been used up.
  auto credentials = s.credentials ? s.credentials() : server_app_credentials();
  if (!credentials) return;
  auto bundle = seal_terminal_bundle(*key, *credentials);
  if (!bundle) return;
  (void)send_all(conn.get(), json{{"success", true}, {"terminalDbBundle", *bundle}}.dump());
}

void accept_loop(const std::shared_ptr<PairingListener::State>& s) {
  for (;;) {
    // Waits without a time limit, so the wake pipe is what lets a quiet listener stop.
    pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so a stop request wins over waiting connections.
    if (fds[1].revents || (fds[0].revents & (POLLERR | POLLNVAL))) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Without descriptors or memory the connection stays queued and poll returns at once; the
      // pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      std::lock_guard lock(s->mutex);
      if (s->active >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      // Counted before the thread exists, so the destructor cannot see zero while a connection is
      // about to be served.
      ++s->active;
    }
    // Holds its own reference to the state, so the mutex and condition variable still exist when a
    // detached thread signals its end.
    auto done = [s] {
      std::lock_guard lock(s->mutex);
      --s->active;
      s->idle.notify_all();
    };
    try {
      std::thread([s, fd, done] {
        // Returns only after its Socket has closed the descriptor, so the connection is closed
        // before it stops being counted.
        serve_connection(*s, fd);
        done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped unanswered.
      ::close(fd);
      done();
    }
  }
}

}  // namespace

PairingListener::PairingListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Any early return releases the state, whose destructor closes what was opened so far. `codes` is
// kept as a pointer.
std::expected<std::unique_ptr<PairingListener>, std::string> PairingListener::start(PairingCodes& codes,
                                                                                    PairingListenerOptions options) {
  auto s = std::make_shared<State>();
  s->codes = &codes;
  s->credentials = std::move(options.credentials);
  auto address = ipv4_socket_address(options.bind_address, options.port);
  if (!address) return std::unexpected("endereço de escuta inválido: " + options.bind_address);
  // Reads errno when called, so it must directly follow the failing call, before the state's
  // destructor closes anything.
  auto sys = [](const char* what) { return std::string(what) + ": " + platform::errno_text(errno); };
  s->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd < 0) return std::unexpected(sys("socket"));
  const int one = 1;
  (void)::setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s->listen_fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0)
    return std::unexpected(sys("bind"));
  if (::listen(s->listen_fd, 16) != 0) return std::unexpected(sys("listen"));
  // Asks for the actual port because binding to port 0 lets the system choose one.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(sys("getsockname"));
  s->port = ntohs(bound.sin_port);
  if (::pipe2(s->wake, O_CLOEXEC) != 0) return std::unexpected(sys("pipe"));
  try {
    s->acceptor = std::thread([s] { accept_loop(s); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread: ") + e.what());
  }
  return std::unique_ptr<PairingListener>(new PairingListener(std::move(s)));
}

// The order is needed: wake, join, then wait. Once the acceptor has joined, `active` can only
// fall, so reaching zero means no thread still uses the codes or the credentials callback.
PairingListener::~PairingListener() {
  const char byte = 1;
  (void)!::write(state_->wake[1], &byte, 1);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->active == 0; });
}

uint16_t PairingListener::port() const { return state_->port; }

namespace {

struct ProcessListener {
  std::mutex mutex;
  // Empty until the first start attempt or stop; afterwards it holds the answer given to later
  // callers.
  std::optional<PairingListenerStatus> outcome;
  std::unique_ptr<PairingListener> listener;
};

ProcessListener& process_listener() {
  // Never destroyed: the listener's threads must not meet a destroyed mutex at exit.
  static auto* p = new ProcessListener;
  return *p;
}

}  // namespace

// The listener is moved out under the lock but destroyed after its release, because its destructor
// waits for running connections. The recorded outcome keeps ensure_pairing_listener from starting
// another one.
void stop_pairing_listener() {
  std::unique_ptr<PairingListener> closing;
  {
    auto& p = process_listener();
    std::lock_guard lock(p.mutex);
    closing = std::move(p.listener);
    p.outcome = PairingListenerStatus::Unavailable;
  }
}

uint16_t configured_pairing_port() {
  const char* v = std::getenv("QUINTAVELOR_PAIRING_PORT");
  if (!v) return kPairingPort;
  const std::string_view text(v);
  // Only digits, five at most, so strtoul cannot overflow or meet a sign. "08080" gives 8080; "0"
  // and "70000" pass here but fall back to the default in the range check.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return kPairingPort;
  const unsigned long n = std::strtoul(v, nullptr, 10);
  return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : kPairingPort;
}

// Only the first attempt uses `port`; later calls return the recorded outcome, so a failed bind is
// not retried. The terminal answer is not recorded, so the role is checked at each call.
PairingListenerStatus ensure_pairing_listener(uint16_t port) {
  if (get_install_config().install_role == "terminal") return PairingListenerStatus::Terminal;
  auto& p = process_listener();
  std::lock_guard lock(p.mutex);
  auto& outcome = p.outcome;
  if (!outcome) {
    auto started = PairingListener::start(process_pairing_codes(), {.bind_address = "0.0.0.0", .port = port});
    if (started) {
      // Pairing stays available until the program stops.
      p.listener = std::move(*started);
      outcome = PairingListenerStatus::Listening;
    } else {
      std::fprintf(stderr, "[Quintavelor Pareamento] porta %u indisponível: %s\n", static_cast<unsigned>(port),
                   started.error().c_str());
      outcome = PairingListenerStatus::Unavailable;
    }
  }
  return *outcome;
}

// ---- the terminal's side ----

std::optional<std::string> request_terminal_bundle(std::string_view server, std::string_view code, uint16_t port) {
  // Every failure from here on returns the same empty result, whether the code, the network or the
  // reply is at fault.
  auto key = derive_pairing_key(code);
  if (!key) return std::nullopt;
  auto addresses = resolve_tcp(std::string(common::trim_unicode_ws(server)), port);
  if (!addresses || addresses->empty()) return std::nullopt;
  // Only the first resolved address is tried.
  auto fd = tcp_connect(addresses->front(), kClientConnectTimeout);
  if (!fd) return std::nullopt;
  Socket conn(*fd);
  set_io_timeouts(conn.get(), kClientIoTimeout);
  auto nonce = platform::os_random_bytes(kNonceSize);
  if (!nonce) return std::nullopt;
  if (!send_all(conn.get(), make_pairing_request(**key, *nonce).dump())) return std::nullopt;
  ::shutdown(conn.get(), SHUT_WR);
  // The reply has no length prefix; it ends when the server closes, a read fails or times out, or
  // the limit is reached.
  std::string reply;
  char buf[4096];
  // The size is tested before each read, so the last one can carry the reply up to 4095 bytes past
  // the limit.
  while (reply.size() < kReplyLimit) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // The reply comes from whatever answers at that address: bounded like a request.
  const auto read = common::read_request_body(std::move(reply));
  if (!read || !read->is_object()) return std::nullopt;
  const json& value = *read;
  // Only the bundle field decides; "success" is not looked at. The text is returned still sealed,
  // and a wrong bundle shows up only when it is opened.
  auto bundle = text_of(value, "terminalDbBundle");
  if (!bundle) return std::nullopt;
  std::string_view t = common::trim_unicode_ws(*bundle);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace qv::db
