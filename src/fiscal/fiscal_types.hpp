#pragma once
// Records the fiscal transports and signers share.

#include <cstdint>
#include <string>

namespace qv::fiscal {

// The reply of a fiscal HTTPS POST; no status is an error by itself. The body
// is the response bytes as UTF-8, each invalid sequence replaced by U+FFFD.
struct FiscalHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// RSA PKCS#1 v1.5 over SHA-1 (NF-e, NFC-e, events) or SHA-256 (the NFS-e DPS).
enum class SignatureAlgorithm { RsaSha1, RsaSha256 };

}  // namespace qv::fiscal
