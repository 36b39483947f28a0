/*
 * Turns the bytes of a PKCS#12 file into a map from alias to entry. The outer structure is decoded
 * first, a MAC, when present, is checked next, and then each content part, plain or encrypted
 * under the password, is read into one shared SafeBagSet. Only after the last part has been read
 * are keys matched with certificates, so a key and its certificate may sit in different parts. The
 * first error at any step ends the reading and is returned; no partial keystore comes out.
 */
#include "fiscal/certificates/pkcs12_reader.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <unordered_map>

#include "fiscal/certificates/pkcs12_decrypt.hpp"

namespace qv::fiscal {

namespace {

using der::Bytes;

// Converted once from dotted form, so that content types and digest algorithms can be compared
// byte for byte with those in the file.
struct ReaderOids {
  Bytes data = der::oid_from_dotted("1.2.840.113549.1.7.1");
  Bytes encrypted_data = der::oid_from_dotted("1.2.840.113549.1.7.6");
  Bytes sha1 = der::oid_from_dotted("1.3.14.3.2.26");
  Bytes sha256 = der::oid_from_dotted("2.16.840.1.101.3.4.2.1");
};

const ReaderOids& oids() {
  static const ReaderOids o;
  return o;
}

bool same(std::span<const uint8_t> a, const Bytes& b) { return std::ranges::equal(a, b); }

Pkcs12Error der_error(DerError e) { return Pkcs12Error::from_der(std::move(e)); }

// Password integrity: HMAC over the authSafe content under a key derived from the password.
std::expected<void, Pkcs12Error> check_mac(const der::Pfx& pfx, std::string_view password) {
  // The caller must have tested mac_data first; this dereference has no check of its own.
  const der::MacData& mac = *pfx.mac_data;
  const EVP_MD* md = nullptr;
  if (same(mac.mac.algorithm.oid, oids().sha1)) md = EVP_sha1();
  else if (same(mac.mac.algorithm.oid, oids().sha256)) md = EVP_sha256();
  else return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedMacAlgorithm));
  auto bmp = password_bmp(password);
  if (!bmp) return std::unexpected(std::move(bmp.error()));
  // Zero, negative and one all mean a single iteration. The count comes from the file and sets the
  // cost of the derivation, so the upper limit below is applied before any hashing.
  const int32_t iterations = mac.iterations < 2 ? 1 : mac.iterations;
  if (iterations > kMaxKdfIterations) return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidParameters));
  // The MAC key is as long as the digest: 20 bytes for SHA-1, 32 for SHA-256.
  const size_t length = static_cast<size_t>(EVP_MD_get_size(md));
  // In the PKCS#12 derivation 3 selects MAC key material; with another value the same password
  // would give a different key and the comparison would fail.
  auto key = pkcs12_derive(*bmp, mac.salt, 3, iterations, length, md);
  if (!key) return std::unexpected(std::move(key.error()));
  const Bytes& content = pfx.auth_safe.content.content;
  // An empty vector may return a null data pointer, so HMAC gets the address of this byte together
  // with length 0.
  static const uint8_t kNothing = 0;
  uint8_t computed[EVP_MAX_MD_SIZE];
  unsigned int computed_length = 0;
  if (!HMAC(md, key->data(), static_cast<int>(key->size()), content.empty() ? &kNothing : content.data(),
            content.size(), computed, &computed_length))
    return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::MacMismatch));
  // The length test must come first: it keeps CRYPTO_memcmp from reading past a digest shorter
  // than the computed one. A 20-byte digest under SHA-256 is a mismatch without any byte compared.
  const bool equal = mac.mac.digest.size() == computed_length &&
                     CRYPTO_memcmp(computed, mac.mac.digest.data(), computed_length) == 0;
  // The result is already held in a bool, so the computed MAC is wiped on both the matching and
  // the mismatching path.
  OPENSSL_cleanse(computed, sizeof computed);
  if (!equal) return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::MacMismatch));
  return {};
}

// Two digits per byte with leading zeros kept, so 0x0A 0xF3 gives "0af3" and different ids never
// share a text.
std::string lower_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

KeystoreCertificate keystore_certificate(const BagCertificate& c) { return {c.der, c.subject, c.issuer}; }

// First-in-list-order lookups of the certificates, made once: a file with
// many keys and certificates pairs in linear time.
struct CertificateIndex {
  // Both maps hold positions in the vector given to the constructor, so they are valid only while
  // that vector keeps its order. try_emplace leaves an existing key alone, which is what makes the
  // first certificate win.
  std::unordered_map<std::string, size_t> by_local_key_id;
  std::unordered_map<std::string, size_t> issuer_by_subject;  // certificates not flagged for any usage

  explicit CertificateIndex(const std::vector<BagCertificate>& certs) {
    for (size_t i = 0; i < certs.size(); ++i) {
      const auto& c = certs[i];
      if (c.local_key_id) by_local_key_id.try_emplace(std::string(c.local_key_id->begin(), c.local_key_id->end()), i);
      if (!c.any_usage) issuer_by_subject.try_emplace(c.subject, i);
    }
  }
};

// Leaf, then each issuer found by subject text among the certificates not
// flagged for any usage. A certificate already in the chain ends the walk,
// so certificates that name each other as issuer cannot loop.
std::vector<KeystoreCertificate> chain_of(const std::vector<BagCertificate>& certs, const CertificateIndex& index,
                                          size_t leaf) {
  std::vector<KeystoreCertificate> chain{keystore_certificate(certs[leaf])};
  std::vector<bool> in_chain(certs.size(), false);
  in_chain[leaf] = true;
  size_t current = leaf;
  while (true) {
    const auto found = index.issuer_by_subject.find(certs[current].issuer);
    if (found == index.issuer_by_subject.end()) break;
    const size_t next = found->second;
    const BagCertificate& issuer = certs[next];
    // A certificate with the leaf's own subject is never added again. A self-signed leaf finds
    // itself here, is not pushed, and the test below ends the walk with a chain of one.
    if (issuer.subject != certs[leaf].subject) {
      if (in_chain[next]) break;
      chain.push_back(keystore_certificate(issuer));
      in_chain[next] = true;
    }
    // A self-issued certificate is the top: leaf, intermediate and root give a chain of three, and
    // the root stops the walk after being added.
    if (issuer.issuer == issuer.subject) break;
    current = next;
  }
  return chain;
}

// Moves the key material out of the set, so the set can be paired only once. Certificates are
// copied instead, because several keys may share an issuer. Entries go in as private keys, then
// any-usage certificates, then secret keys, and a later one replaces an earlier one with the same
// alias.
Keystore pair_entries(SafeBagSet& set) {
  Keystore keystore;
  const CertificateIndex index(set.certificates);
  for (auto& key : set.private_keys) {
    const auto leaf = index.by_local_key_id.find(std::string(key.local_key_id.begin(), key.local_key_id.end()));
    // A private key whose local key id matches no certificate is left out without an error.
    if (leaf == index.by_local_key_id.end()) continue;
    const BagCertificate& leaf_cert = set.certificates[leaf->second];
    std::string alias = key.friendly_name ? *key.friendly_name : leaf_cert.subject;
    PrivateKeyChain entry{std::move(key.key), key.local_key_id, chain_of(set.certificates, index, leaf->second)};
    keystore.insert_or_assign(std::move(alias), std::move(entry));
  }
  for (const auto& cert : set.certificates) {
    // A certificate becomes an entry of its own only with the any-usage flag and without a local
    // key id; the others can appear only inside chains.
    if (cert.local_key_id || !cert.any_usage) continue;
    std::string alias = cert.friendly_name ? *cert.friendly_name : cert.subject;
    keystore.insert_or_assign(std::move(alias), AnyUsageCertificate{keystore_certificate(cert)});
  }
  for (auto& secret : set.secret_keys) {
    // The alias is worked out before the statement below moves local_key_id away.
    std::string alias = secret.friendly_name ? *secret.friendly_name : lower_hex(secret.local_key_id);
    keystore.insert_or_assign(std::move(alias),
                              SecretKey{std::move(secret.key), std::move(secret.local_key_id), secret.algorithm});
  }
  return keystore;
}

// Keeps the order of the file across its parts, on which the first-wins lookups of
// CertificateIndex depend.
void append(SafeBagSet& to, SafeBagSet&& from) {
  for (auto& k : from.private_keys) to.private_keys.push_back(std::move(k));
  for (auto& c : from.certificates) to.certificates.push_back(std::move(c));
  for (auto& s : from.secret_keys) to.secret_keys.push_back(std::move(s));
}

}  // namespace

std::expected<Keystore, Pkcs12Error> read_pkcs12_keystore(std::span<const uint8_t> bytes, std::string_view password) {
  // A size equal to the limit is refused too, before any decoding.
  if (bytes.size() >= der::kMaxInput) {
    DerError e;
    e.kind = DerError::Kind::Overflow;
    return std::unexpected(der_error(e));
  }
  auto pfx = der::decode_pfx(bytes);
  if (!pfx) return std::unexpected(der_error(std::move(pfx.error())));
  if (pfx->mac_data) {
    if (auto mac = check_mac(*pfx, password); !mac) return std::unexpected(std::move(mac.error()));
  }
  const ReaderOids& o = oids();
  if (!same(pfx->auth_safe.content_type, o.data))
    return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedContentType));
  auto safe_octets = der::decode_octet_string(pfx->auth_safe.content.encode());
  if (!safe_octets) return std::unexpected(der_error(std::move(safe_octets.error())));
  auto infos = der::decode_authenticated_safe(*safe_octets);
  if (!infos) return std::unexpected(der_error(std::move(infos.error())));

  SafeBagSet all;
  for (const auto& info : *infos) {
    std::expected<std::vector<der::SafeBag>, DerError> bags;
    if (same(info.content_type, o.data)) {
      auto octets = der::decode_octet_string(info.content.encode());
      if (!octets) return std::unexpected(der_error(std::move(octets.error())));
      bags = der::decode_safe_contents(*octets);
    } else if (same(info.content_type, o.encrypted_data)) {
      auto ed = der::decode_encrypted_data(info.content.encode());
      if (!ed) return std::unexpected(der_error(std::move(ed.error())));
      if (ed->version != 0) return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidPfxVersion));
      // The encrypted content is optional; when absent, the decoder is given an empty input and
      // its verdict is handled like any other.
      if (ed->info.encrypted_content) {
        auto plain = decrypt_pbe_content(ed->info.algorithm, *ed->info.encrypted_content, password);
        if (!plain) return std::unexpected(std::move(plain.error()));
        bags = der::decode_safe_contents(plain->view());
      } else {
        bags = der::decode_safe_contents({});
      }
    } else {
      // One part of another type refuses the whole file rather than being skipped.
      return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedContentType));
    }
    if (!bags) return std::unexpected(der_error(std::move(bags.error())));
    auto set = read_safe_bags(std::move(*bags), password);
    if (!set) return std::unexpected(std::move(set.error()));
    append(all, std::move(*set));
  }
  return pair_entries(all);
}

// The keystore is const, so the alias, key and chain are copied; the result stays valid after the
// keystore is gone and holds its own copy of the key.
std::optional<KeystoreFirstEntry> keystore_first_entry(const Keystore& keystore) {
  for (const auto& [alias, entry] : keystore) {
    if (const auto* chain = std::get_if<PrivateKeyChain>(&entry)) return KeystoreFirstEntry{alias, *chain};
  }
  return std::nullopt;
}

}  // namespace qv::fiscal
