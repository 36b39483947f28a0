#pragma once
// The safe bags of a PKCS#12 file: shrouded private keys, X.509 certificates
// and secret keys, with the localKeyId, friendlyName and key-usage
// attributes the reader pairs them by. Other bag types are passed over.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/certificates/pkcs12_der.hpp"
#include "fiscal/certificates/pkcs12_error.hpp"

namespace qv::fiscal {

struct SecretKeyAlgorithm {
  enum class Kind {
    Aes,
    Aes128Cbc,
    Aes192Cbc,
    Aes256Cbc,
    DesCbc,
    DesEde3Cbc,
    BlowfishCbc,
    Rc2Cbc,
    Rc4,
    Camellia256Cbc,
    HmacSha1,
    HmacSha224,
    HmacSha256,
    HmacSha384,
    HmacSha512,
    Other,
  };
  Kind kind = Kind::Other;
  std::string other_oid;  // Other: the identifier in dotted form
  bool operator==(const SecretKeyAlgorithm&) const = default;
};

struct BagPrivateKey {
  SecretBytes key;  // the decrypted PKCS#8 PrivateKeyInfo, as decrypted
  std::vector<uint8_t> local_key_id;
  std::optional<std::string> friendly_name;
};

struct BagCertificate {
  std::vector<uint8_t> der;
  std::string subject;  // one-line RFC 2253 rendering, for pairing and aliases
  std::string issuer;
  std::optional<std::string> friendly_name;
  std::optional<std::vector<uint8_t>> local_key_id;
  bool any_usage = false;
};

struct BagSecretKey {
  SecretBytes key;
  std::vector<uint8_t> local_key_id;
  SecretKeyAlgorithm algorithm;
  std::optional<std::string> friendly_name;
};

struct SafeBagSet {
  std::vector<BagPrivateKey> private_keys;
  std::vector<BagCertificate> certificates;
  std::vector<BagSecretKey> secret_keys;
};

struct ParsedCertificate {
  std::vector<uint8_t> der;
  std::string subject;
  std::string issuer;
};

std::expected<SafeBagSet, Pkcs12Error> read_safe_bags(std::vector<der::SafeBag> bags, std::string_view password);

// Parses the DER as an X.509 certificate; OpenSSL's refusal becomes the X509 error.
std::expected<ParsedCertificate, Pkcs12Error> read_bag_certificate(std::span<const uint8_t> der);

// The key octets and its algorithm identifier, or nothing when any step fails.
struct OpenedSecretKey {
  SecretBytes key;
  std::vector<uint8_t> algorithm_oid;
};
std::optional<OpenedSecretKey> open_secret_key(std::span<const uint8_t> secret_value, std::string_view password);

SecretKeyAlgorithm secret_key_algorithm_of(std::span<const uint8_t> oid);

}  // namespace qv::fiscal
