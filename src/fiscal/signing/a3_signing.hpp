#pragma once
// Signatures with the private key of an A3 card, which never leaves the
// token: the digest is computed here and the token makes the RSA PKCS#1 v1.5
// signature over its DigestInfo (CKM_RSA_PKCS), after a login with the
// stored PIN. Also the table of card failures and their Portuguese texts,
// which decides when the stored PIN is dropped.
//
// At most one card operation of the process runs at a time: a3_sign, and the
// mutual-TLS POSTs for their whole call, hold a3_device_lock().

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fiscal/fiscal_types.hpp"

namespace qv::fiscal {

enum class A3DigestAlgorithm { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };

std::mutex& a3_device_lock();

// Signature bytes: big-endian, the key's modulus length.
std::expected<std::string, std::string> a3_sign(std::string_view thumbprint, SignatureAlgorithm algorithm,
                                                std::string_view data);
// Only while a3_device_lock() is held (the TLS signer inside a POST).
std::expected<std::string, std::string> a3_sign_unlocked(std::string_view thumbprint, A3DigestAlgorithm algorithm,
                                                         std::string_view data);
// The same over a digest already made (the TLS library hands over the hash).
std::expected<std::string, std::string> a3_sign_digest_unlocked(std::string_view thumbprint,
                                                                A3DigestAlgorithm algorithm, std::string_view digest);

// Whether the token of the certificate offers CKM_RSA_PKCS_PSS.
bool a3_token_has_rsa_pss(std::string_view thumbprint);

// The card failure codes of the message table.
inline constexpr std::uint32_t kA3Cancelled = 1223;
inline constexpr std::uint32_t kA3CancelledHresult = 0x800704C7;
inline constexpr std::uint32_t kA3CancelledByUser = 0x8010006E;
inline constexpr std::uint32_t kA3WrongPin = 0x8010006B;
inline constexpr std::uint32_t kA3PinBlocked = 0x8010006C;
inline constexpr std::uint32_t kA3NoCard = 0x8010000C;
inline constexpr std::uint32_t kA3CardRemoved = 0x80100069;
inline constexpr std::uint32_t kA3NoReaders = 0x8010002E;
inline constexpr std::uint32_t kA3ServiceStopped = 0x8010001E;
inline constexpr std::uint32_t kA3BadFlags = 0x80090009;

// A PIN refusal (wrong, blocked or cancelled).
bool is_a3_pin_code(std::uint32_t code);

// The message for a code of the table; wrong, blocked and cancelled PINs also
// clear the stored PIN (both places) before the text is made. `shown` is how
// the code is written where the text quotes it ("PKCS#11 0x000000E0");
// empty: "Windows 0x" and the code.
std::string a3_error_text(std::uint32_t code, std::string_view operation, std::string_view shown = {});

// A PKCS#11 result on the table's codes: PIN incorrect, invalid or of a bad
// length -> wrong PIN; locked -> blocked; cancelled -> cancelled; token
// absent -> no card; device removed -> removed; anything else: none.
std::optional<std::uint32_t> a3_code_of_pkcs11(CK_RV rv);
std::string a3_pkcs11_error_text(CK_RV rv, std::string_view operation);

}  // namespace qv::fiscal
