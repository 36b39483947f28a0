#pragma once
// The vendor's Ed25519 key that signs the update manifests: read from its PEM
// form, fingerprinted, and used for the strict verification of a signature.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::upkeep {

using Ed25519Key = std::array<uint8_t, 32>;

inline constexpr std::string_view kPemHint =
    "Use o conteúdo completo do arquivo PEM, incluindo BEGIN PUBLIC KEY e END PUBLIC KEY.";

// One "PUBLIC KEY" block holding an Ed25519 SubjectPublicKeyInfo whose 32
// bytes decode to a curve point; literal "\n" pairs read as line breaks (a
// key kept on one line of an environment variable).
std::expected<Ed25519Key, std::string> parse_ed25519_public_key_pem(std::string_view pem);

// SHA-256 (lower-case hexadecimal) of the key's DER SubjectPublicKeyInfo.
std::expected<std::string, std::string> ed25519_key_fingerprint(const Ed25519Key& key);

// RFC 8032 verification that also refuses what the bare equation accepts: S
// not below the group order, R or the key of small order, a key encoding
// that is not canonical.
bool ed25519_verify_strict(const Ed25519Key& key, std::string_view signature, std::string_view message);

}  // namespace qv::upkeep
