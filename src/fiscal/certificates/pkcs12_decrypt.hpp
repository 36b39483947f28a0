#pragma once
// Password-based decryption of the PKCS#12 reader: the PKCS#12 PBE schemes
// with SHA-1 and 3DES or RC2-40, and PBES2 with PBKDF2 or scrypt and AES-CBC.
// OpenSSL supplies the primitives; the scheme choice, the parameter checks,
// the padding check and the cost caps are ours.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <openssl/types.h>

#include "fiscal/certificates/pkcs12_der.hpp"
#include "fiscal/certificates/pkcs12_error.hpp"

namespace qv::fiscal {

// A file is an upload from outside: derivation counts above this, and scrypt
// costs above the memory bound, are refused before anything is derived.
inline constexpr int64_t kMaxKdfIterations = 1'000'000;
inline constexpr uint64_t kMaxScryptMemory = uint64_t{256} << 20;

using Pkcs12Result = std::expected<SecretBytes, Pkcs12Error>;

// The plaintext of encrypted octets under the item's algorithm identifier.
Pkcs12Result decrypt_pbe_content(const der::AlgorithmIdentifier& algorithm, std::span<const uint8_t> ciphertext,
                                 std::string_view password);

// The PKCS#12 PBE path alone (scheme identifier: contents octets).
Pkcs12Result pkcs12_pbe_decrypt(std::span<const uint8_t> scheme_oid, std::span<const uint8_t> salt,
                                uint64_t iterations, std::span<const uint8_t> ciphertext, std::string_view password);

// The password as a BMPString with its two zero terminator bytes; a
// character beyond U+FFFF (or text that is not UTF-8) is a Der value error.
Pkcs12Result password_bmp(std::string_view password);

// RFC 7292 B.2 with the digest `md` (SHA-1 or SHA-256); `iterations` below 2 make one.
Pkcs12Result pkcs12_derive(const SecretBytes& bmp_password, std::span<const uint8_t> salt, int id,
                           int32_t iterations, size_t length, const EVP_MD* md);

// The reader's own library context (default and legacy providers), never the process default.
OSSL_LIB_CTX* pkcs12_library_context();

}  // namespace qv::fiscal
