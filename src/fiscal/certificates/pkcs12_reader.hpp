#pragma once
// Opens an A1 certificate: a PKCS#12 file (password integrity and privacy
// modes) read by our own strict decoder, its MAC checked with the password
// before anything is decrypted, its keys paired with their certificate
// chains. A pure function of the bytes and the password: no state, no file,
// no log line; every key byte it hands out is wiped when dropped.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fiscal/certificates/pkcs12_bags.hpp"
#include "fiscal/certificates/pkcs12_error.hpp"

namespace qv::fiscal {

struct KeystoreCertificate {
  std::vector<uint8_t> der;
  std::string subject;
  std::string issuer;
};

struct PrivateKeyChain {
  SecretBytes key;  // PKCS#8 PrivateKeyInfo, DER
  std::vector<uint8_t> local_key_id;
  std::vector<KeystoreCertificate> chain;  // leaf first, then its issuers upwards
};

struct AnyUsageCertificate {
  KeystoreCertificate certificate;
};

struct SecretKey {
  SecretBytes key;
  std::vector<uint8_t> local_key_id;
  SecretKeyAlgorithm algorithm;
};

using KeystoreEntry = std::variant<PrivateKeyChain, AnyUsageCertificate, SecretKey>;

// Alias → entry, in the order of the aliases' UTF-8 bytes compared unsigned
// (std::string's ordering): "B" before "a" before "ab".
using Keystore = std::map<std::string, KeystoreEntry>;

std::expected<Keystore, Pkcs12Error> read_pkcs12_keystore(std::span<const uint8_t> bytes, std::string_view password);

struct KeystoreFirstEntry {
  std::string alias;
  PrivateKeyChain entry;
};

// The first private-key chain in alias order; the other entries are passed over.
std::optional<KeystoreFirstEntry> keystore_first_entry(const Keystore& keystore);

}  // namespace qv::fiscal
