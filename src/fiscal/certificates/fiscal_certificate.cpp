// The A1 certificate: opening the PKCS#12 file with our own reader, the key in
// memory and its PKCS#1 v1.5 signatures; the signer of each certificate kind.

#include "fiscal/certificates/fiscal_certificate.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/base64.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/certificates/pkcs12_reader.hpp"

namespace qv::fiscal {

namespace {

// Takes every error off the calling thread's OpenSSL queue, oldest first, joined with "; ", so the
// next failure starts from an empty queue. With nothing queued the fixed text stands in, so the
// result is never empty.
std::string openssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "formato de chave não reconhecido" : out;
}

// The shared pointer takes over the caller's one reference; wrapping the same raw pointer twice
// would free the key twice.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EvpPkeyFree{}); }

// A PKCS#8 PrivateKeyInfo holding an RSA key, else none.
std::shared_ptr<EVP_PKEY> rsa_from_pkcs8(std::span<const std::uint8_t> der) {
  // d2i moves the pointer it is given past what it parsed, so it gets this local copy.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  // The new key does not depend on `p8`, which is therefore released before the result is tested,
  // on success and failure alike.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!k) return nullptr;
  // Owned before the type check, so a key of another type, such as EC, is freed by the early
  // return.
  auto key = own(k);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return nullptr;
  return key;
}

// Some files carry the bare PKCS#1 RSAPrivateKey where the PrivateKeyInfo belongs.
std::expected<std::shared_ptr<EVP_PKEY>, std::string> rsa_from_pkcs1(std::span<const std::uint8_t> der) {
  // The PKCS#8 attempt that open_entry makes first leaves its errors queued; without this they
  // would be mixed into the text returned here.
  ERR_clear_error();
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return std::unexpected(openssl_error_text());
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // Both conditions count: `k` is written by the decoder through the address given above, and a
  // key left there by a failed decode still has to be freed.
  if (ok != 1 || !k) {
    if (k) EVP_PKEY_free(k);
    return std::unexpected(openssl_error_text());
  }
  return own(k);
}

const EVP_MD* digest_of(SignatureAlgorithm a) { return a == SignatureAlgorithm::RsaSha1 ? EVP_sha1() : EVP_sha256(); }

// The DigestInfo prefix + digest that PKCS#1 v1.5 puts in the block, plus its 11 bytes of framing.
std::size_t minimum_modulus_bytes(SignatureAlgorithm a) { return a == SignatureAlgorithm::RsaSha1 ? 35 + 11 : 51 + 11; }

std::expected<std::string, std::string> a1_sign(const A1Certificate& c, SignatureAlgorithm algorithm,
                                                std::string_view data) {
  EVP_PKEY* key = c.private_key.get();
  if (!key) return std::unexpected("Chave privada do certificado A1 ausente.");
  // For RSA the size is the modulus length in bytes. A 480-bit key has 60: enough for SHA-1 (35 +
  // 11 = 46), refused for SHA-256 (51 + 11 = 62).
  if (static_cast<std::size_t>(EVP_PKEY_get_size(key)) < minimum_modulus_bytes(algorithm))
    return std::unexpected("Chave RSA do certificado A1 é pequena demais para assinar com " +
                           std::string(signature_algorithm_name(algorithm)) + ".");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Belongs to `ctx` once the init succeeds and is freed with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t n = 0;
  // The order matters: the init creates `pctx`, the padding is set on it, and the call with a null
  // buffer only asks for the greatest signature length, put in `n`.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, digest_of(algorithm), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::unexpected("Falha ao assinar com a chave do certificado A1: " + openssl_error_text());
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::unexpected("Falha ao assinar com a chave do certificado A1: " + openssl_error_text());
  // The second call rewrote `n` with the length really produced, which may not exceed the size
  // asked for first.
  sig.resize(n);
  return sig;
}

}  // namespace

std::string_view signature_algorithm_name(SignatureAlgorithm a) {
  return a == SignatureAlgorithm::RsaSha1 ? "RsaSha1" : "RsaSha256";
}

namespace {

// Made only by open_entry, and only with a key and at least one certificate, so callers may take
// the front of `chain_der` unchecked.
struct OpenedEntry {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::string> chain_der;
};

// Why the file could not be opened, in the words its caller shows.
struct OpenFailure {
  // Only Reader and Key carry a `detail`; a1_tls_identity relies on that to choose between the
  // bare detail and the full sentence.
  enum class Step { File, WrongPassword, Reader, NoKey, Key, NoCertificate } step;
  std::string detail;
};

std::expected<OpenedEntry, OpenFailure> open_entry(std::span<const std::uint8_t> pkcs12, std::string_view password) {
  using Step = OpenFailure::Step;
  // 0x30 is the DER SEQUENCE tag that opens a PKCS#12 file. The size is tested first, so an empty
  // span is never indexed.
  if (pkcs12.size() < 16 || pkcs12[0] != 0x30) return std::unexpected(OpenFailure{Step::File, {}});
  auto store = read_pkcs12_keystore(pkcs12, password);
  // A password that does not open the file fails the integrity check first;
  // the owner is told what to do instead of the reader's own words.
  if (!store && store.error().kind == Pkcs12Error::Kind::MacMismatch) return std::unexpected(OpenFailure{Step::WrongPassword, {}});
  if (!store) return std::unexpected(OpenFailure{Step::Reader, store.error().text()});
  auto first = keystore_first_entry(*store);
  if (!first) return std::unexpected(OpenFailure{Step::NoKey, {}});
  // A view without ownership, good only while `first` lives; both decoders below read from it.
  std::span<const std::uint8_t> key_der = first->entry.key.view();
  std::shared_ptr<EVP_PKEY> key = rsa_from_pkcs8(key_der);
  // PKCS#8 is tried before bare PKCS#1, and only the second attempt's error is reported. A PKCS#8
  // file with an EC key therefore also ends in Step::Key.
  if (!key) {
    auto bare = rsa_from_pkcs1(key_der);
    if (!bare) return std::unexpected(OpenFailure{Step::Key, bare.error()});
    key = std::move(*bare);
  }
  if (first->entry.chain.empty()) return std::unexpected(OpenFailure{Step::NoCertificate, {}});
  OpenedEntry out{std::move(key), {}};
  // The DER bytes are copied in chain order, so the result outlives the keystore and the holder
  // stays at the front.
  for (const auto& c : first->entry.chain) out.chain_der.emplace_back(c.der.begin(), c.der.end());
  return out;
}

std::string open_failure_text(const OpenFailure& f) {
  switch (f.step) {
    case OpenFailure::Step::File: return "Arquivo PKCS#12 (.pfx/.p12) inválido ou corrompido.";
    case OpenFailure::Step::WrongPassword:
      return "Senha do certificado A1 incorreta. Informe a senha entregue com o arquivo .pfx e tente novamente.";
    case OpenFailure::Step::Reader:
      return "Não foi possível abrir o certificado A1 (.pfx). Verifique a senha informada. Detalhe: " + f.detail;
    case OpenFailure::Step::NoKey: return "O arquivo .pfx não contém uma chave privada associada a um certificado digital.";
    case OpenFailure::Step::Key: return "Chave privada RSA do certificado A1 incompatível: " + f.detail;
    case OpenFailure::Step::NoCertificate: return "O arquivo .pfx não contém o certificado X.509 titular.";
  }
  // Reached only by a value outside the enum, as each step returns above.
  return {};
}

}  // namespace

std::expected<A1Certificate, std::string> open_a1_certificate(std::span<const std::uint8_t> pkcs12,
                                                              std::string_view password) {
  auto entry = open_entry(pkcs12, password);
  if (!entry) return std::unexpected(open_failure_text(entry.error()));
  A1Certificate c;
  c.private_key = std::move(entry->key);
  c.pkcs12_der = SecretBytes(pkcs12);
  c.password = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  // Only the holder's certificate is kept; the rest of the chain goes with `entry`. This must come
  // before the Base64 and the summary, which read `c.cert_der`.
  c.cert_der = std::move(entry->chain_der.front());
  c.cert_base64 = common::base64_encode(c.cert_der);
  // A certificate that does not decode still opens, with empty texts. `isValidNow` is not carried
  // over, so an expired one opens as well.
  CertificateInfo info = certificate_info(c.cert_der);
  c.subject = info.subject;
  c.serial_hex = info.serialHex;
  c.cnpj = info.cnpj;
  c.valid_from = info.validFrom;
  c.valid_to = info.validTo;
  return c;
}

std::expected<A1TlsIdentity, std::string> a1_tls_identity(std::span<const std::uint8_t> pkcs12,
                                                          std::string_view password) {
  auto entry = open_entry(pkcs12, password);
  if (!entry) {
    const auto& f = entry.error();
    // A wrong password has no detail and gives the full sentence; a reader or key failure gives
    // its own text without the sentence around it.
    return std::unexpected(f.detail.empty() ? open_failure_text(f) : f.detail);
  }
  return A1TlsIdentity{std::move(entry->key), std::move(entry->chain_der)};
}

nlohmann::json a1_certificate_summary(const A1Certificate& c) {
  // Both branches build a json value because the conditional operator needs one common type.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();  // std::map underneath: members sorted
  j["tipo"] = "A1";
  j["subject"] = c.subject;
  j["cnpj"] = opt(c.cnpj);
  j["validFrom"] = opt(c.valid_from);
  j["validTo"] = opt(c.valid_to);
  j["serialHex"] = c.serial_hex;
  j["derBytes"] = c.cert_der.size();
  return j;
}

nlohmann::json fiscal_certificate_summary(const FiscalCertificate& certificate) {
  if (const auto* a1 = std::get_if<A1Certificate>(&certificate)) return a1_certificate_summary(*a1);
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // The members both card kinds share; each caller then adds "mode" and what is its own.
  auto card = [&](const CertificateInfo& info, std::string_view thumbprint, std::string_view der) {
    nlohmann::json j = nlohmann::json::object();  // std::map underneath: members sorted
    j["tipo"] = "A3";
    j["thumbprint"] = std::string(thumbprint);
    j["subject"] = info.subject;
    j["issuer"] = info.issuer;
    j["cnpj"] = opt(info.cnpj);
    j["validFrom"] = opt(info.validFrom);
    j["validTo"] = opt(info.validTo);
    j["serialHex"] = info.serialHex;
    j["derBytes"] = der.size();
    return j;
  };
  if (const auto* local = std::get_if<A3LocalCertificate>(&certificate)) {
    nlohmann::json j = card(local->record.info, local->thumbprint, local->cert_der);
    j["mode"] = "local";
    j["providerName"] = opt(local->record.providerName);
    return j;
  }
  // The last kind left. A fourth alternative in the variant would make this std::get throw, so it
  // needs its own branch above.
  const auto& remote = std::get<A3RemoteCertificate>(certificate);
  nlohmann::json j = card(remote.info, remote.thumbprint, remote.cert_der);
  j["mode"] = "remote";
  // The host is shown, but the bearer token is left out of the summary.
  j["serverHost"] = remote.server_host;
  return j;
}

std::string_view certificate_kind_label(const FiscalCertificate& certificate) {
  // Anything that is not A1 counts as "A3", so a new kind would take that label silently.
  return std::holds_alternative<A1Certificate>(certificate) ? "A1" : "A3";
}

std::expected<std::string, std::string> certificate_sign(const FiscalCertificate& certificate,
                                                         SignatureAlgorithm algorithm, std::string_view data) {
  if (const auto* a1 = std::get_if<A1Certificate>(&certificate)) return a1_sign(*a1, algorithm, data);
  // The proxy gets the algorithm as a flag, true for SHA-256. Like the other signers it is handed
  // `data` itself, not a digest.
  if (const auto* remote = std::get_if<A3RemoteCertificate>(&certificate))
    return lan_proxy_sign(remote->server_host, remote->token, remote->thumbprint,
                          algorithm == SignatureAlgorithm::RsaSha256, data);
  const auto& a3 = std::get<A3LocalCertificate>(certificate);
  return a3_sign(a3.thumbprint, algorithm, data);
}

bool verify_xml_signature(EVP_PKEY* public_key, SignatureAlgorithm algorithm, std::string_view data,
                          std::string_view signature) {
  // With no public key nothing can be checked, and that counts as not verified.
  if (!public_key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 is accepted.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(algorithm), nullptr, public_key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A rejected signature can leave errors queued; cleared here, they cannot turn up in the text of
  // a later, unrelated failure.
  ERR_clear_error();
  return ok;
}

}  // namespace qv::fiscal
