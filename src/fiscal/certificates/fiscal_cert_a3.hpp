#pragma once
// The A3 certificates of the smart cards and tokens plugged into this
// computer, read through PKCS#11 (platform/pkcs11_module): every certificate
// object of every token present is in the store, found by the SHA-1
// thumbprint of its DER. Also the X.509 summary (names as RFC 4514 text,
// serial, validity) and the CNPJ rule that the A1 certificates use too.
// Nothing here logs in to a token, so listing never asks for a PIN.

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pkcs11_module.hpp"

namespace qv::fiscal {

struct CertificateInfo {
  std::string subject;    // RFC 4514
  std::string issuer;     // RFC 4514
  std::string serialHex;  // the encoded serial octets, upper-case hex
  std::optional<std::string> cnpj;
  std::optional<std::string> validFrom;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::optional<std::string> validTo;
  bool isValidNow = false;
};

struct A3CertificateRecord {
  std::string thumbprint;
  CertificateInfo info;
  bool hasPrivateKey = false;
  std::string certDerB64;
  std::optional<std::string> providerName;
};

// Members in the order the certificate screens read them; absent values null.
nlohmann::ordered_json a3_certificate_json(const A3CertificateRecord& record);

// Only 0-9, A-F and a-f remain, the letters upper-cased.
std::string normalize_thumbprint(std::string_view text);
std::expected<std::array<std::uint8_t, 20>, std::string> thumbprint_bytes(std::string_view text);
// 40 upper-case hex digits of SHA-1(der).
std::string der_thumbprint(std::string_view der);

// One certificate object of a token.
struct StoreCertificate {
  std::string der;
  std::string ckaId;
  CK_SLOT_ID slot = 0;
  bool hasKeyObject = false;  // a key object with the same CKA_ID is visible without login
  std::optional<std::string> providerName;  // the token's manufacturer and model
  bool protectedAuthPath = false;           // the reader has its own PIN pad
};

// A snapshot of the certificates of every token present, holding the module
// for the signer that follows.
struct PersonalStore {
  std::shared_ptr<platform::Pkcs11Module> module;
  std::vector<StoreCertificate> certificates;  // token by token, in object order
};

std::expected<PersonalStore, std::string> open_personal_store();
std::expected<StoreCertificate, std::string> find_store_certificate(const PersonalStore& store,
                                                                    std::string_view thumbprint);
std::optional<A3CertificateRecord> a3_certificate_record(const StoreCertificate& certificate);
std::expected<A3CertificateRecord, std::string> a3_certificate_by_thumbprint(std::string_view thumbprint);
// Valid now first, then with a CNPJ, then the later end of validity first.
std::expected<std::vector<A3CertificateRecord>, std::string> list_store_certificates();

// Never fails: a DER that does not decode gives empty texts, not valid now.
CertificateInfo certificate_info(std::string_view der);
std::optional<std::string> certificate_cnpj(std::string_view der);
// The first maximal run of exactly 14 ASCII digits.
std::optional<std::string> find_cnpj_digits(std::string_view text);

}  // namespace qv::fiscal
