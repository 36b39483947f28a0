// The card's key reaches OpenSSL as an RSA key whose private operations are
// callbacks of ours (RSA_METHOD), the documented way for OpenSSL 3.0 to use a
// key it cannot see: such a key takes OpenSSL's legacy path.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "fiscal/sefaz/a3_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include "common/text.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/sefaz/fiscal_curl.hpp"
#include "fiscal/certificates/x509_der.hpp"
#include "platform/data_dirs.hpp"
#include "platform/machine_protect.hpp"
#include "platform/no_sigpipe.hpp"

namespace qv::fiscal {

namespace {

// ---------------------------------------------------------------- helpers

std::string errno_detail(int err) { return std::string(std::strerror(err)) + " (" + std::to_string(err) + ")"; }

// Empties the calling thread's OpenSSL error queue, oldest entry first, joining the texts with ";
// ". Because reading removes them, a second call right after gives only "erro TLS", and any look
// at the queue (SSL_get_error, ERR_peek_error) must come before this one.
std::string openssl_detail() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "erro TLS" : out;
}

// A connection target moved by QUINTAVELOR_FISCAL_CONNECT_TO.
std::pair<std::string, std::uint16_t> connect_target(const UrlParts& url) {
  // The variable holds comma-separated entries of four fields, host:port:newhost:newport. With
  // "h1:443:h2:8443" a URL for h1 on port 443 is dialled at h2 on port 8443, and the first entry
  // that matches wins.
  if (auto v = platform::env_text("QUINTAVELOR_FISCAL_CONNECT_TO")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      std::vector<std::string_view> f;
      std::size_t b = 0;
      // The index runs one past the last character so that the final field, which no colon
      // follows, is pushed too: "h1:443:h2:8443" yields four fields.
      for (std::size_t i = 0; i <= item.size(); ++i) {
        if (i == item.size() || item[i] == ':') {
          f.push_back(item.substr(b, i - b));
          b = i + 1;
        }
      }
      // An entry with another number of fields is skipped without an error. An IPv6 literal brings
      // colons of its own, so it cannot be written here.
      if (f.size() != 4) continue;
      if (f[0] == url.host && f[1] == std::to_string(url.port)) {
        // atoi gives 0 for text that is not a number, so the range test also rejects that, and the
        // search goes on with the next entry.
        int port = std::atoi(std::string(f[3]).c_str());
        if (port > 0 && port < 65536) return {std::string(f[2]), static_cast<std::uint16_t>(port)};
      }
    }
  }
  return {url.host, url.port};
}

std::string ca_bundle_path() {
  if (auto v = platform::env_text("QUINTAVELOR_FISCAL_CA_FILE")) return *v;
  return (platform::program_data_dir() / "fiscal-ca.pem").string();
}

// Every certificate of a PEM file into the store; how many were added.
int add_pem_file(X509_STORE* store, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    // A file that cannot be opened counts as no certificates. The queue is cleared so that a later
    // openssl_detail() does not report this as the cause of something else.
    ERR_clear_error();
    return 0;
  }
  int n = 0;
  // The loop ends when the reader finds no further certificate, which leaves an error in the queue
  // even after a normal end of file; hence the clearing below. A certificate that cannot be parsed
  // ends it too, and those read before it stay in the store.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released whether or not the certificate was
    // added.
    if (X509_STORE_add_cert(store, x) == 1) ++n;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

// The system's roots (SSL_CERT_FILE, else OpenSSL's default file) and the
// fiscal bundle, read once and kept while neither file changes: reading the
// system's bundle costs more than the whole handshake.
struct RootsCache {
  // Guards the three fields below, which change together when a file changes.
  std::mutex mutex;
  // The stamps of both files at the time the store was filled; a difference causes a reload.
  std::string key;
  // The cache's own reference. Callers of shared_roots() get a further one.
  X509_STORE* store = nullptr;
  int count = 0;
};

// Path, modification time and size in one string. A file that is not there gives "path@-", so its
// later appearance changes the stamp and makes shared_roots() load it.
std::string file_stamp(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  auto size = std::filesystem::file_size(path, ec);
  return path + "@" + (ec ? "-" : std::to_string(t.time_since_epoch().count()) + ":" + std::to_string(size));
}

// A reference to the shared store (free it) and how many roots it holds.
std::pair<X509_STORE*, int> shared_roots() {
  static RootsCache cache;
  const char* env_file = std::getenv(X509_get_default_cert_file_env());
  std::string system = env_file ? env_file : X509_get_default_cert_file();
  std::string bundle = ca_bundle_path();
  std::string key = file_stamp(system) + "|" + file_stamp(bundle);
  std::lock_guard lock(cache.mutex);
  if (!cache.store || cache.key != key) {
    // This drops only the cache's reference: a TLS context still using the old store holds its own
    // and goes on with it.
    if (cache.store) X509_STORE_free(cache.store);
    cache.store = X509_STORE_new();
    cache.count = add_pem_file(cache.store, system) + add_pem_file(cache.store, bundle);
    cache.key = key;
  }
  // The reference is added while the lock is held; otherwise another thread could replace and free
  // the store between the lookup and the increment.
  X509_STORE_up_ref(cache.store);
  return {cache.store, cache.count};
}

// ---------------------------------------------------------------- the card's key object

struct LastError {
  // OpenSSL's key callbacks can only answer success or failure. The text meant for the user
  // travels through this object instead, from the callback to the transport that started the
  // handshake.
  std::mutex mutex;
  std::optional<std::string> text;
  bool card = false;  // the card refused (not merely a scheme)
  void set(std::string t, bool by_card) {
    std::lock_guard lock(mutex);
    text = std::move(t);
    card = by_card;
  }
  // Returns a copy made under the lock, or nothing when no callback has failed. The bool is the
  // card flag, which the transports turn into TransportFailure::Card or Handshake.
  std::optional<std::pair<std::string, bool>> get() {
    std::lock_guard lock(mutex);
    if (!text) return std::nullopt;
    return std::pair{*text, card};
  }
};

// What the key callbacks know of their connection. OpenSSL holds only a raw pointer to it, so it
// lives on the stack of the transport function for the whole exchange. allow_pss is false for the
// own-socket client and follows the token's mechanism list for libcurl.
struct KeyContext {
  std::string thumbprint;
  std::shared_ptr<LastError> last_error;
  bool allow_pss = false;
};

// The index is registered once per process, on first use, and names the slot of an RSA object
// where card_key() puts the KeyContext and context_of() finds it.
int key_index() {
  static int idx = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

KeyContext* context_of(const RSA* rsa) { return static_cast<KeyContext*>(RSA_get_ex_data(rsa, key_index())); }

// Called by OpenSSL for PKCS#1 v1.5 signatures: m is the bare digest and type names its hash. It
// returns 1 with sig and sig_len filled, or 0. It takes no device lock itself; winhttp_mtls_post()
// holds a3_device_lock() during the handshake.
int card_rsa_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* sig_len,
                  const RSA* rsa) {
  KeyContext* k = context_of(rsa);
  if (!k) return 0;
  std::optional<A3DigestAlgorithm> alg;
  switch (type) {
    case NID_sha1: alg = A3DigestAlgorithm::Sha1; break;
    case NID_sha256: alg = A3DigestAlgorithm::Sha256; break;
    case NID_sha384: alg = A3DigestAlgorithm::Sha384; break;
    case NID_sha512: alg = A3DigestAlgorithm::Sha512; break;
    default: break;
  }
  if (!alg) {
    // The card was not asked, so the flag is false: the transport reports a Handshake failure, and
    // another transport may still be tried.
    k->last_error->set("Esquema de assinatura TLS não suportado pelo Certificado A3.", false);
    return 0;
  }
  auto s = a3_sign_digest_unlocked(k->thumbprint, *alg,
                                   std::string_view(reinterpret_cast<const char*>(m), m_len));
  if (!s) {
    k->last_error->set(s.error(), true);
    return 0;
  }
  // sig has room for RSA_size bytes, 256 for a 2048-bit key; a longer answer would write past its
  // end.
  if (s->size() > static_cast<std::size_t>(RSA_size(rsa))) return 0;
  std::memcpy(sig, s->data(), s->size());
  *sig_len = static_cast<unsigned int>(s->size());
  return 1;
}

// RSA-PSS arrives here already encoded by OpenSSL: the raw RSA operation of
// the token completes it, where the token has RSA-PSS at all.
int card_rsa_priv_enc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  KeyContext* k = context_of(rsa);
  if (!k) return -1;
  // Without padding, the block is already as long as the modulus and can go to the token as it is.
  // Any other padding would need work not done here, so it is refused as an unsupported scheme,
  // not as a card failure.
  if (padding != RSA_NO_PADDING || !k->allow_pss) {
    k->last_error->set("O Certificado A3 não suporta assinaturas RSA-PSS.", false);
    return -1;
  }
  auto store = open_personal_store();
  if (!store) {
    k->last_error->set(store.error(), true);
    return -1;
  }
  auto cert = find_store_certificate(*store, k->thumbprint);
  if (!cert) {
    k->last_error->set(cert.error(), true);
    return -1;
  }
  auto session = platform::open_pkcs11_session(store->module, cert->slot);
  if (!session) {
    k->last_error->set(a3_pkcs11_error_text(session.error(), "acesso à chave privada do certificado"), true);
    return -1;
  }
  auto pin = load_a3_pin();
  // A missing PIN is acceptable only when the token has a protected authentication path, that is,
  // when the PIN is typed on the reader. C_Login is then called with a null PIN.
  if (!pin && !cert->protectedAuthPath) {
    k->last_error->set("PIN do Certificado A3 não informado (acesso à chave privada do certificado). Informe o PIN "
                       "nas Configurações Fiscais.",
                       true);
    return -1;
  }
  auto* f = session->fn();
  CK_RV rv = pin ? f->C_Login(session->handle(), CKU_USER,
                              reinterpret_cast<unsigned char*>(const_cast<char*>(pin->str().data())), pin->str().size())
                 : f->C_Login(session->handle(), CKU_USER, nullptr, 0);
  // Only a login made by this call is marked on the session. CKR_USER_ALREADY_LOGGED_IN is no
  // error, since PKCS#11 login state is shared by all of an application's sessions with the token.
  if (rv == CKR_OK) session->mark_logged_in();
  else if (rv != CKR_USER_ALREADY_LOGGED_IN) {
    k->last_error->set(a3_pkcs11_error_text(rv, "validação do PIN PKCS#11"), true);
    return -1;
  }
  // The private key is found by the CKA_ID it shares with its certificate, so a token with several
  // keys signs with the one that belongs to this holder.
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  auto keys = platform::find_pkcs11_objects(
      *session, {CK_ATTRIBUTE{CKA_CLASS, &cls, sizeof cls},
                 CK_ATTRIBUTE{CKA_ID, const_cast<char*>(cert->ckaId.data()), cert->ckaId.size()}});
  if (!keys || keys->empty()) {
    // A search that succeeds but finds nothing has no error code of its own, so
    // CKR_KEY_HANDLE_INVALID stands in for one.
    k->last_error->set(a3_pkcs11_error_text(keys ? CKR_KEY_HANDLE_INVALID : keys.error(),
                                            "acesso à chave privada do certificado"),
                       true);
    return -1;
  }
  // CKM_RSA_X_509 is RSA without padding: the token must not pad again what OpenSSL has already
  // encoded.
  CK_MECHANISM mech{CKM_RSA_X_509, nullptr, 0};
  rv = f->C_SignInit(session->handle(), &mech, keys->front());
  // On entry to C_Sign this is the room in the output buffer; on return it is the length of the
  // signature.
  CK_ULONG len = static_cast<CK_ULONG>(RSA_size(rsa));
  if (rv == CKR_OK) {
    // PKCS#11 wants the extra login of a key that asks for the PIN at each use after C_SignInit
    // and before C_Sign. Moved elsewhere, it would not count for this signature.
    rv = platform::pkcs11_login_for_operation(*session, keys->front(), pin ? &pin->str() : nullptr);
    if (rv != CKR_OK) {
      k->last_error->set(a3_pkcs11_error_text(rv, "validação do PIN PKCS#11"), true);
      return -1;
    }
  }
  if (rv == CKR_OK)
    rv = f->C_Sign(session->handle(), const_cast<unsigned char*>(from), static_cast<CK_ULONG>(flen), to, &len);
  if (rv != CKR_OK) {
    // Only a code known to a3_code_of_pkcs11() counts as the card's refusal. Any other is reported
    // as a handshake failure, which lets the next transport try, perhaps with a scheme the token
    // can do.
    k->last_error->set(a3_pkcs11_error_text(rv, "assinatura digital PKCS#11"), a3_code_of_pkcs11(rv).has_value());
    return -1;
  }
  return static_cast<int>(len);
}

// Starts as a copy of OpenSSL's software method, so public-key operations still run there; only
// signing and the raw private operation are redirected to the card. One method serves every key
// and is kept until the process ends.
RSA_METHOD* card_rsa_method() {
  static RSA_METHOD* m = [] {
    RSA_METHOD* meth = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(meth, "quintavelor-a3-card");
    RSA_meth_set_sign(meth, card_rsa_sign);
    RSA_meth_set_priv_enc(meth, card_rsa_priv_enc);
    return meth;
  }();
  return m;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key object of the holder's certificate; `context` must outlive it.
PkeyPtr card_key(X509* holder, KeyContext* context) {
  EVP_PKEY* pub = X509_get0_pubkey(holder);
  // A certificate with another kind of key, such as EC, gives null, which the callers report as an
  // unreadable RSA key.
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return nullptr;
  const RSA* pub_rsa = EVP_PKEY_get0_RSA(pub);
  if (!pub_rsa) return nullptr;
  RSA* rsa = RSA_new();
  RSA_set_method(rsa, card_rsa_method());
  // Only the modulus and the public exponent are set. The private exponent stays null because it
  // remains on the card. RSA_set0_key takes over the duplicated numbers.
  RSA_set0_key(rsa, BN_dup(RSA_get0_n(pub_rsa)), BN_dup(RSA_get0_e(pub_rsa)), nullptr);
  RSA_set_ex_data(rsa, key_index(), context);
  EVP_PKEY* pkey = EVP_PKEY_new();
  // The RSA object now belongs to pkey and is freed with it. The KeyContext does not: it stays the
  // caller's.
  EVP_PKEY_assign_RSA(pkey, rsa);
  return PkeyPtr(pkey);
}

// The issuers of the holder found on the tokens and among the roots, without
// the self-signed root; no network fetch.
std::vector<X509Ptr> issuer_chain(X509* holder, const PersonalStore& store, X509_STORE* roots) {
  // Candidates are the certificates on the tokens, then the roots. The order matters because the
  // search below keeps the last match, so a copy among the roots is preferred to one on a token.
  std::vector<X509Ptr> pool;
  for (const auto& c : store.certificates)
    if (auto x = x509_of(c.der)) pool.push_back(std::move(x));
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(roots);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    // A store can hold CRLs as well, for which this gives null. The pointer is borrowed, so a
    // reference is added before X509Ptr takes charge of it.
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) {
      X509_up_ref(x);
      pool.emplace_back(x);
    }
  }
  std::vector<X509Ptr> chain;
  X509* current = holder;
  // Climbs one issuer per turn. For a holder issued by B, B by A and A by a self-signed root, the
  // result is B, A. The limit of eight ends the climb if certificates issue each other in a
  // circle.
  for (int depth = 0; depth < 8; ++depth) {
    // A self-signed holder has no issuer to send, so the chain is empty.
    if (X509_check_issued(current, current) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (auto& c : pool)
      if (X509_check_issued(c.get(), current) == X509_V_OK && X509_cmp(c.get(), current) != 0) issuer = c.get();
    // Stops where no issuer is known, leaving a partial chain, or at the self-signed root, which a
    // server must already have and need not be sent.
    if (!issuer || X509_check_issued(issuer, issuer) == X509_V_OK) break;
    X509_up_ref(issuer);
    chain.emplace_back(issuer);
    current = issuer;
  }
  return chain;
}

// ---------------------------------------------------------------- mode table

std::mutex& modes_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by certificate thumbprint and kept in memory only, so the order is learned again after a
// restart. std::less<> allows lookup by string_view without building a string. Use it with
// modes_mutex() held.
std::map<std::string, A3TransportMode, std::less<>>& modes() {
  static std::map<std::string, A3TransportMode, std::less<>> m;
  return m;
}
void record_mode(std::string_view tp, A3TransportMode mode) {
  std::lock_guard lock(modes_mutex());
  modes()[std::string(tp)] = mode;
}

// Only a handshake failure justifies another transport. After a card refusal such as a wrong PIN,
// a new attempt would send the same PIN again and use up another of the card's tries.
bool falls_back(const TransportError& e) { return e.kind == TransportFailure::Handshake; }

// Runs the schannel step and, only after a handshake failure there, the a3tls step. The one that
// succeeds is recorded and goes first next time. If both fail, the caller sees the second one's
// message.
std::expected<FiscalHttpResponse, std::string> schannel_then_a3_tls(std::string_view tp, const A3TransportSteps& s) {
  auto r = s.schannel();
  if (r) {
    record_mode(tp, A3TransportMode::SchannelFirst);
    return *r;
  }
  if (!falls_back(r.error())) return std::unexpected(r.error().message);
  auto t = s.a3tls();
  if (t) {
    record_mode(tp, A3TransportMode::A3TlsFirst);
    return *t;
  }
  return std::unexpected(t.error().message);
}

// ---------------------------------------------------------------- own-socket TLS client

enum class Profile { NoPss, Pkcs1 };

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The state one connection's callbacks share, reached through the SSL object's ex data. The
// pointers are borrowed from own_tls_post(), where their owners are declared before the SSL object
// and so are destroyed after it.
struct ClientState {
  Profile profile;
  X509* holder = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509Ptr>* chain = nullptr;
  // Handshakes begun, the first one included.
  int handshakes = 0;
};

int state_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// OpenSSL calls this for many events; only the start of a handshake counts. The first makes the
// count 1, so a count of 5 means four renegotiations.
void count_handshakes(const SSL* ssl, int where, int) {
  if (where & SSL_CB_HANDSHAKE_START) {
    if (auto* st = static_cast<ClientState*>(SSL_get_ex_data(ssl, state_index()))) ++st->handshakes;
  }
}

// The resolver: the card's certificate only when the server offers a PKCS#1
// scheme the card can sign.
// More than four renegotiations: the next one is refused when the server
// asks for the client's certificate again.
constexpr int kMaxHandshakes = 5;

// Used by the NoPss profile, where the certificate is already set. A return of 0 aborts the
// handshake: with the limit at 5, the fourth renegotiation passes and the fifth, count 6, is
// refused. A missing state is refused as well.
int refuse_extra_renegotiation(SSL* ssl, void*) {
  auto* st = static_cast<ClientState*>(SSL_get_ex_data(ssl, state_index()));
  return st && st->handshakes <= kMaxHandshakes ? 1 : 0;
}

int resolve_client_certificate(SSL* ssl, void*) {
  auto* st = static_cast<ClientState*>(SSL_get_ex_data(ssl, state_index()));
  if (!st || st->handshakes > kMaxHandshakes) return 0;
  std::vector<std::uint16_t> offered;
  // Index -1 asks only for the number of signature algorithms the server listed.
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char r[2];
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &r[0], &r[1]);
    // OpenSSL gives the signature byte in r[0] and the hash byte in r[1], while TLS puts the hash
    // first. RSA with SHA-256 has hash 4 and signature 1, which gives 0x0401, the form
    // choose_a3_scheme() compares.
    offered.push_back(static_cast<std::uint16_t>(r[1] << 8 | r[0]));
  }
  if (!choose_a3_scheme(offered)) return 1;  // the handshake goes on without one
  if (SSL_use_certificate(ssl, st->holder) != 1 || SSL_use_PrivateKey(ssl, st->key) != 1) return 0;
  for (auto& c : *st->chain) SSL_add1_chain_cert(ssl, c.get());
  return 1;
}

// Takes the bare address: an IPv6 literal in brackets would not be recognised. The buffer is as
// long as the longer of the two forms, 16 bytes for IPv6.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Closes the socket on every way out of own_tls_post(). SSL_set_fd() does not take ownership, so
// SSL_free() does not close it a second time. It must not be copied, since each copy would close
// the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One HTTPS exchange over a socket of our own: set up TLS, connect, send the request, read until
// the response is complete, parse it. The two profiles differ in when the client certificate is
// given, in ALPN and in the wording of errors. The caller must hold the device lock, because the
// card may sign during any handshake, including a renegotiation.
TransportResult own_tls_post(Profile profile, const PersonalStore& store, const StoreCertificate& certificate,
                             const UrlParts& url, const HttpHeaders& headers, std::string_view body,
                             std::int32_t connect_timeout_ms, std::int32_t io_timeout_ms) {
  // OpenSSL writes with write(2): a peer that reset the connection must not
  // end the program.
  const platform::SigpipeBlocked no_sigpipe;
  const std::string& host = url.host;
  auto other = [](std::string m) { return std::unexpected(TransportError{TransportFailure::Other, std::move(m)}); };
  X509Ptr holder = x509_of(certificate.der);
  if (!holder) return other("Não foi possível ler os bytes X.509 do certificado A3.");

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return other("Falha na configuração TLS 1.2 do certificado A3: " + openssl_detail());
  auto [roots, root_count] = shared_roots();
  // Done before the count is tested, so that the early return below frees the reference along with
  // the context.
  SSL_CTX_set_cert_store(ctx.get(), roots);  // the context takes the reference
  if (root_count == 0)
    return other("Nenhuma Autoridade Certificadora Raiz foi carregada do repositório ROOT do Windows.");
  // TLS 1.2 is both minimum and maximum: TLS 1.3 allows only RSA-PSS for handshake signatures with
  // an RSA key, which this client does not offer the card.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The card signs PKCS#1 v1.5 only; in the "PKCS#1" profile our order of
  // preference decides, not the server's.
  SSL_CTX_set1_client_sigalgs_list(ctx.get(), "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA1");
  if (profile == Profile::Pkcs1) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The ALPN wire format puts a length byte before each name: 8 for "http/1.1".
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  }
  SSL_CTX_set_info_callback(ctx.get(), count_handshakes);

  // allow_pss is false, so a raw private operation is refused in card_rsa_priv_enc() before the
  // token is touched.
  KeyContext key_context{normalize_thumbprint(der_thumbprint(certificate.der)), std::make_shared<LastError>(), false};
  PkeyPtr key = card_key(holder.get(), &key_context);
  if (!key) return other("Falha na configuração TLS 1.2 do certificado A3: chave RSA do certificado ilegível.");
  // roots is still valid although its reference was given away: the context keeps the store alive.
  std::vector<X509Ptr> chain = issuer_chain(holder.get(), store, roots);
  ClientState state{profile, holder.get(), key.get(), &chain, 0};
  if (profile == Profile::Pkcs1) {
    // In this profile the certificate is set during the handshake, once the server's signature
    // algorithms are known; in the other it is set on the context beforehand.
    SSL_CTX_set_cert_cb(ctx.get(), resolve_client_certificate, nullptr);
  } else {
    if (SSL_CTX_use_certificate(ctx.get(), holder.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
      return other("Falha ao criar credencial OpenSSL (sem RSA-PSS): " + openssl_detail());
    for (auto& c : chain) SSL_CTX_add1_chain_cert(ctx.get(), c.get());
    SSL_CTX_set_cert_cb(ctx.get(), refuse_extra_renegotiation, nullptr);
  }

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return other("Falha ao inicializar conexão TLS 1.2 com " + host + ": " + openssl_detail());
  // Must come before SSL_connect(): without the state no handshake is counted, and both
  // certificate callbacks answer 0, which ends the handshake.
  SSL_set_ex_data(ssl.get(), state_index(), &state);
  // An address is checked against the certificate's IP entries and is not sent as SNI, which
  // carries DNS names only.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    // The first call sends the name so the server can pick its certificate; the second makes
    // verification compare that name. Without the second, a valid certificate for any other host
    // would be accepted.
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1)
      return other("Host inválido para TLS: " + host);
  }

  // Only the TCP destination follows QUINTAVELOR_FISCAL_CONNECT_TO. SNI and the name check above
  // keep url.host, so the server reached must still show a certificate for the original host.
  auto sock = connect_tcp(url, connect_timeout_ms, io_timeout_ms);
  if (!sock) return other(sock.error());
  Fd fd{*sock};
  SSL_set_fd(ssl.get(), fd.fd);

  const bool nopss = profile == Profile::NoPss;
  // Turns a failed SSL call into a TransportError. It must run straight after that call:
  // SSL_get_error() looks at the error queue, errno can change with any system call, and
  // openssl_detail() then empties the queue.
  auto failure = [&](int rc, std::string_view stage) -> TransportError {
    int err = SSL_get_error(ssl.get(), rc);
    int sys = errno;
    std::string detail = openssl_detail();
    // What a key callback recorded comes first, since OpenSSL's own error would say only that
    // signing failed.
    if (auto k = key_context.last_error->get()) {
      return TransportError{k->second ? TransportFailure::Card : TransportFailure::Handshake, k->first};
    }
    TransportFailure kind = TransportFailure::Handshake;
    bool timed_out = false;
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && (sys == EAGAIN || sys == EWOULDBLOCK)) {
      // The socket blocks, so "want read" means its time limit passed.
      kind = TransportFailure::Other;
      timed_out = true;
      detail = errno_detail(ETIMEDOUT);
    } else if (err == SSL_ERROR_SYSCALL) {
      // Reset and Eof are kept apart from Other because run_a3_transports() tries the schannel
      // step after either of them when the a3tls step goes first.
      if (sys == ECONNRESET) kind = TransportFailure::Reset;
      else if (rc == 0 || sys == 0) kind = TransportFailure::Eof;
      else kind = TransportFailure::Other;
      detail = sys ? errno_detail(sys) : "conexão encerrada pelo servidor";
    } else if (detail.find("unexpected eof") != std::string::npos) {
      kind = TransportFailure::Eof;
    } else if (stage != "handshake") {
      // Once the handshake is over, a remaining TLS error becomes Other, so falls_back() does not
      // send the request again through another transport.
      kind = TransportFailure::Other;
    }
    std::string text = nopss ? "Erro de comunicação mTLS OpenSSL (sem RSA-PSS) com " + host + " (" + detail + ")."
                             : "Erro de comunicação mTLS (TLS 1.2 PKCS#1) com " + host + ": " + detail;
    // The client without PSS names the socket's own failures as they came:
    // a close or a failed read in the handshake, a failed send of the request.
    if (nopss && stage == "handshake" && kind == TransportFailure::Eof)
      text = "Conexão TLS encerrada pelo servidor " + host + " durante handshake/renegociação.";
    else if (nopss && stage == "handshake" &&
             ((err == SSL_ERROR_SYSCALL && sys != 0) || timed_out))
      text = "Erro ao ler handshake TLS 1.2 OpenSSL de " + host + ": " + detail;
    else if (nopss && stage == "write")
      text = "Falha ao enviar requisição HTTPS OpenSSL para " + host + ": " + detail;
    // The read stage has a wording of its own in both profiles, replacing the text chosen above.
    if (stage == "read")
      text = nopss ? "Falha ao ler resposta HTTPS OpenSSL (sem RSA-PSS) de " + host + ": " + detail
                   : "Falha ao ler resposta HTTPS (TLS 1.2 PKCS#1) de " + host + ": " + detail;
    return TransportError{kind, text};
  };

  // Both the error queue and errno are cleared before each SSL call, because failure() reads them
  // and would otherwise blame something left from earlier.
  ERR_clear_error();
  errno = 0;
  int rc = SSL_connect(ssl.get());
  if (rc != 1) return std::unexpected(failure(rc, "handshake"));

  std::string request = build_http_request(url, headers, body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ERR_clear_error();
    errno = 0;
    // SSL_write takes an int, so each call gets at most 1 MiB; a request of 2.5 MiB goes out in
    // three calls.
    int w = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 20)));
    if (w <= 0) return std::unexpected(failure(w, "write"));
    sent += static_cast<std::size_t>(w);
  }

  std::string plain;
  plain.reserve(4096);
  HttpResponseScan scan;
  const std::size_t read_size = nopss ? 16384 : 8192;
  std::string buf(read_size, '\0');
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
    // A renegotiation runs inside SSL_read, so the limit is tested here before the result is
    // looked at. It then gets its own message instead of a general read failure.
    if (state.handshakes > kMaxHandshakes) return other("Limite de renegociações TLS excedido com " + host + ".");
    if (r > 0) {
      plain.append(buf.data(), static_cast<std::size_t>(r));
      // The raw text also contains what is not body, such as the headers, hence 64 KiB above the
      // body's limit. The test stops a server that keeps sending from filling the memory.
      if (plain.size() > kFiscalResponseLimit + 65536)
        return other("Resposta HTTPS de " + host + " excede o limite de 16 MiB.");
      // Ends the reading as soon as the response is whole; a server that keeps the connection open
      // would otherwise hold us until the read's time limit.
      if (scan.complete(plain)) break;
      continue;
    }
    int err = SSL_get_error(ssl.get(), r);
    // The server sent close_notify, the regular end of a TLS stream.
    if (err == SSL_ERROR_ZERO_RETURN) break;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A server that stops sending: the read's time limit ends the call
      // instead of reading again for ever with the card's lock held.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(failure(r, "read"));
      continue;
    }
    if (errno == EINTR) continue;
    // The server closed without close_notify: what arrived after a complete
    // header block is the response. Only a plain end of stream counts: a reset
    // or a TLS error after the headers is a failed read, not a short answer.
    const int sys = errno;
    // OpenSSL 3 reports a close without close_notify as SSL_ERROR_SSL with its own reason code,
    // other versions as SSL_ERROR_SYSCALL; both forms are recognised. The queue is only peeked at,
    // so failure() can still read it.
    const bool plain_eof =
        (err == SSL_ERROR_SYSCALL && (r == 0 || sys == 0)) ||
        (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (plain_eof && plain.size() >= 4 && plain.find("\r\n\r\n") != std::string::npos) {
      ERR_clear_error();
      break;
    }
    // Puts back the value saved above, because failure() reads errno again and calls made in
    // between may have changed it.
    errno = sys;
    return std::unexpected(failure(r, "read"));
  }
  // Sends our close_notify without waiting for the server's. The result is ignored because the
  // response has already been read.
  SSL_shutdown(ssl.get());
  auto parsed = parse_http_response(plain, host);
  if (!parsed) return other(parsed.error());
  return *parsed;
}

// ---------------------------------------------------------------- libcurl

struct CurlSetup {
  // Borrowed pointers for curl_ssl_ctx(), which runs inside curl_easy_perform(); curl_mtls_post()
  // keeps their owners alive until that returns.
  X509* holder;
  EVP_PKEY* key;
  std::vector<X509Ptr>* chain;
};

// libcurl calls this with its SSL_CTX before the handshake, the one place where a key that exists
// only as callbacks can be attached.
CURLcode curl_ssl_ctx(CURL*, void* sslctx, void* userdata) {
  auto* s = static_cast<CurlSetup*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The roots read once for every transport (the system's and the fiscal
  // bundle) replace libcurl's own reading of the system's file.
  SSL_CTX_set_cert_store(ctx, shared_roots().first);
  // The error returned here is one that curl_mtls_post() maps to Handshake, so the other
  // transports get their turn.
  if (SSL_CTX_use_certificate(ctx, s->holder) != 1 || SSL_CTX_use_PrivateKey(ctx, s->key) != 1)
    return CURLE_SSL_CERTPROBLEM;
  for (auto& c : *s->chain) SSL_CTX_add1_chain_cert(ctx, c.get());
  return CURLE_OK;
}

TransportResult curl_mtls_post(const PersonalStore& store, const StoreCertificate& certificate, const UrlParts& url,
                               const HttpHeaders& headers, std::string_view body, std::int32_t connect_timeout_ms,
                               std::int32_t io_timeout_ms) {
  // curl_global_init() must run before any handle is created, and once is enough for the process.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string& host = url.host;
  auto other = [](std::string m) { return std::unexpected(TransportError{TransportFailure::Other, std::move(m)}); };
  X509Ptr holder = x509_of(certificate.der);
  if (!holder) return other("Não foi possível ler os bytes X.509 do certificado A3.");
  std::string tp = der_thumbprint(certificate.der);
  CK_MECHANISM_INFO pss{};
  // PSS is allowed only when the token lists the mechanism and also marks it as usable for
  // signing; being listed for verification alone is not enough.
  bool has_pss = store.module->fn()->C_GetMechanismInfo(certificate.slot, CKM_RSA_PKCS_PSS, &pss) == CKR_OK &&
                 (pss.flags & CKF_SIGN) != 0;
  KeyContext key_context{tp, std::make_shared<LastError>(), has_pss};
  PkeyPtr key = card_key(holder.get(), &key_context);
  if (!key) return other("Falha ao associar o Certificado A3 à conexão mTLS libcurl (chave RSA ilegível).");
  // The issuers come from the tokens and the fiscal bundle (the ICP-Brasil
  // chain); libcurl loads the system's roots itself.
  X509_STORE* roots = X509_STORE_new();
  add_pem_file(roots, ca_bundle_path());
  std::vector<X509Ptr> chain = issuer_chain(holder.get(), store, roots);
  X509_STORE_free(roots);
  CurlSetup setup{holder.get(), key.get(), &chain};

  // One handle for the process, used under a3_device_lock() only; every call
  // makes a new connection and a new handshake.
  static CURL* curl = curl_easy_init();
  if (!curl) return other("Falha ao iniciar sessão libcurl.");
  // The previous call left options pointing at its own local variables; the reset removes them. It
  // does not close connections, which the two reuse options below take care of.
  curl_easy_reset(curl);
  curl_slist* list = append_curl_headers(nullptr, headers);
  // libcurl does not copy these lists, so the guards keep them until the function ends, after the
  // transfer.
  CurlList list_guard(list, curl_slist_free_all);
  CurlList connect_to(curl_connect_to(url), curl_slist_free_all);
  CurlReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // libcurl gets the URL back from the parts that were checked, so that it
  // reads the same host and port as the checks and the other transports.
  std::string u = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  // The port is written only when it is not the HTTPS default: host h1 with port 8443 and path /ws
  // becomes h1:8443/ws after the scheme.
  if (url.port != 443) u += ":" + std::to_string(url.port);
  u += url.path;
  set_curl_post_options(curl, {.url = u.c_str(),
                               .body = body,
                               .headers = list,
                               .connect_to = connect_to.get(),
                               .ssl_ctx = curl_ssl_ctx,
                               .ssl_ctx_data = &setup,
                               .reply = &reply,
                               .errbuf = errbuf});
  // Minimum and maximum version share one option value, so both flags are needed to stay on TLS
  // 1.2.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // With both set to null, libcurl reads no CA file of its own; the roots come from the store that
  // curl_ssl_ctx() installs.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(connect_timeout_ms, 1)));
  // This limit covers the whole call, connection included, so it is the sum: 10000 and 30000 ms
  // give 40000. The own-socket client instead limits each single read or write. Values below 1 are
  // raised to 1 because libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(connect_timeout_ms, 1)) +
                                                 static_cast<long>(std::max(io_timeout_ms, 1)));
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // Tested first, because an oversized reply is known from our own flag, while libcurl's code
    // tells only that the transfer failed. The key callbacks' message comes next, as in
    // own_tls_post().
    if (reply.too_large) return other("Resposta HTTPS de " + host + " excede o limite de 16 MiB.");
    if (auto k = key_context.last_error->get()) {
      return std::unexpected(TransportError{k->second ? TransportFailure::Card : TransportFailure::Handshake, k->first});
    }
    TransportFailure kind = (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM) ? TransportFailure::Handshake
                                                                                            : TransportFailure::Other;
    return std::unexpected(TransportError{kind, fmt::format("Erro de comunicação mTLS libcurl com {} (erro libcurl {}: {}).",
                                                            host, static_cast<int>(rc),
                                                            errbuf[0] ? errbuf : curl_easy_strerror(rc))});
  }
  return curl_response(curl, reply);
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<std::uint16_t> choose_a3_scheme(const std::vector<std::uint16_t>& offered) {
  // Our order decides, not the server's: if SHA-1 and SHA-384 are offered in that order, the
  // answer is SHA-384. Nothing is returned when no PKCS#1 scheme is offered.
  for (std::uint16_t want : {kRsaPkcs1Sha256, kRsaPkcs1Sha384, kRsaPkcs1Sha512, kRsaPkcs1Sha1}) {
    for (auto o : offered)
      if (o == want) return want;
  }
  return std::nullopt;
}

std::string fiscal_ca_bundle_path() { return ca_bundle_path(); }
std::pair<std::string, std::uint16_t> fiscal_connect_target(const UrlParts& url) { return connect_target(url); }

// Nothing is returned until a schannel or a3tls step has succeeded for this certificate;
// run_a3_transports() then starts with libcurl.
std::optional<A3TransportMode> a3_transport_mode(std::string_view tp) {
  std::lock_guard lock(modes_mutex());
  auto it = modes().find(tp);
  if (it == modes().end()) return std::nullopt;
  return it->second;
}

// Chooses the order of the transports for one certificate. Without a recorded mode libcurl goes
// first, and its success is not recorded, so it stays first. Once one of the other two has
// succeeded, libcurl is no longer tried for that certificate in this process.
std::expected<FiscalHttpResponse, std::string> run_a3_transports(std::string_view tp, const A3TransportSteps& s) {
  auto mode = a3_transport_mode(tp);
  if (mode == A3TransportMode::SchannelFirst) return schannel_then_a3_tls(tp, s);
  if (mode == A3TransportMode::A3TlsFirst) {
    auto t = s.a3tls();
    if (t) return *t;
    // The learned a3tls step gives way to schannel only when the server cut the connection. Even a
    // handshake failure ends the call here, unlike in falls_back(). If schannel fails too, the
    // a3tls message is the one returned.
    if (t.error().kind == TransportFailure::Reset || t.error().kind == TransportFailure::Eof) {
      auto r = s.schannel();
      if (r) {
        record_mode(tp, A3TransportMode::SchannelFirst);
        return *r;
      }
    }
    return std::unexpected(t.error().message);
  }
  auto c = s.curl();
  if (c) return *c;
  if (!falls_back(c.error())) return std::unexpected(c.error().message);
  return schannel_then_a3_tls(tp, s);
}

// Raises limits that are too small: 200 and 3000 ms become 1000 and 5000.
TcpTimeouts tcp_timeouts(std::int32_t connect_timeout_ms, std::int32_t io_timeout_ms) {
  return {std::max(connect_timeout_ms, 1000), std::max(io_timeout_ms, 5000)};
}

// Returns a connected, blocking socket with its time limits set; the caller must close it.
std::expected<int, std::string> connect_tcp(const UrlParts& url, std::int32_t connect_timeout_ms,
                                            std::int32_t io_timeout_ms) {
  auto t = tcp_timeouts(connect_timeout_ms, io_timeout_ms);
  auto [host, port] = connect_target(url);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  // Messages name the host and port of the URL, even when the connection was directed elsewhere.
  std::string where = url.host + ":" + std::to_string(url.port);
  if (g != 0) {
    return std::unexpected("Falha ao resolver DNS de " + where + " (" + gai_strerror(g) + " (" + std::to_string(g) +
                           ")).");
  }
  if (!res) return std::unexpected("Nenhum endereço IP encontrado para " + url.host + ".");
  std::string last = "sem endereço";
  int fd = -1;
  // Addresses are tried in the resolver's order, each with the full connection limit: two silent
  // ones at 5000 ms take about 10 seconds. If all fail, the message carries the last one's reason.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno_detail(errno);
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    // A blocking connect() would wait for the system's own limit, often minutes; in non-blocking
    // mode poll() can enforce ours.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = c == 0 ? 0 : errno;
    if (c != 0 && err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, t.connect_ms);
      if (pr == 1) {
        // poll() reports the socket as writable after a failed connection too, so the real outcome
        // has to be read from SO_ERROR.
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = pr == 0 ? ETIMEDOUT : errno;
      }
    }
    if (err == 0) {
      // Back to blocking mode: own_tls_post() takes "want read" with EAGAIN as a passed time
      // limit, which holds only for a blocking socket.
      fcntl(fd, F_SETFL, flags);
      // Milliseconds split into seconds and microseconds: 7500 gives 7 and 500000.
      timeval tv{t.io_ms / 1000, (t.io_ms % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      freeaddrinfo(res);
      return fd;
    }
    last = errno_detail(err);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return std::unexpected("Falha ao conectar TCP em " + where + " (" + last + ").");
}

// Despite the name, this is the OpenSSL client on our own socket, in the profile that sets the
// certificate before the handshake.
TransportResult schannel_mtls_post(const PersonalStore& store, const StoreCertificate& certificate, const UrlParts& url,
                                   const HttpHeaders& headers, std::string_view body, std::int32_t connect_timeout_ms,
                                   std::int32_t io_timeout_ms) {
  return own_tls_post(Profile::NoPss, store, certificate, url, headers, body, connect_timeout_ms, io_timeout_ms);
}

// The same client in the profile that presents the certificate only if the server lists a PKCS#1
// scheme.
TransportResult a3_tls_mtls_post(const PersonalStore& store, const StoreCertificate& certificate, const UrlParts& url,
                                 const HttpHeaders& headers, std::string_view body, std::int32_t connect_timeout_ms,
                                 std::int32_t io_timeout_ms) {
  return own_tls_post(Profile::Pkcs1, store, certificate, url, headers, body, connect_timeout_ms, io_timeout_ms);
}

// The entry point: checks the request, takes the device lock, finds the certificate on the tokens
// and lets run_a3_transports() choose the way. Failures come back as text for the user.
std::expected<FiscalHttpResponse, std::string> winhttp_mtls_post(std::string_view thumbprint, std::string_view url_text,
                                                                 const HttpHeaders& headers, std::string_view body,
                                                                 std::int32_t connect_timeout_ms,
                                                                 std::int32_t io_timeout_ms) {
  auto url = split_https_url(url_text);
  if (!url) return std::unexpected(url.error());
  // URL and headers are checked before the lock is taken and the tokens are opened, so a bad
  // request does not wait for the card.
  if (!url->https) return std::unexpected("mTLS via libcurl exige conexão HTTPS.");
  if (auto u = check_fiscal_url(*url); !u) return std::unexpected(u.error());
  if (auto h = check_fiscal_headers(headers); !h) return std::unexpected(h.error());
  std::string tp = normalize_thumbprint(thumbprint);
  // Held until the response is in, network time included. The shared libcurl handle and the
  // signing callbacks, which do not lock, depend on it, so calls with a card run one at a time.
  std::lock_guard lock(a3_device_lock());
  auto store = open_personal_store();
  if (!store) return std::unexpected(store.error());
  auto cert = find_store_certificate(*store, thumbprint);
  if (!cert) return std::unexpected(cert.error());
  // The steps capture locals by reference, which is valid because they run before this function
  // returns. They are filled by position, so their order must match the fields of
  // A3TransportSteps.
  A3TransportSteps steps{
      [&] { return curl_mtls_post(*store, *cert, *url, headers, body, connect_timeout_ms, io_timeout_ms); },
      [&] { return schannel_mtls_post(*store, *cert, *url, headers, body, connect_timeout_ms, io_timeout_ms); },
      [&] { return a3_tls_mtls_post(*store, *cert, *url, headers, body, connect_timeout_ms, io_timeout_ms); },
  };
  return run_a3_transports(tp, steps);
}

}  // namespace qv::fiscal
