/*
 * Turns the reader's error values into the English text shown to users, and implements the erasing
 * side of the buffer that holds secrets. Pkcs12Error::text passes decoder failures on to
 * DerError::message, which calls der_tag_name wherever a tag has to be named. The SecretBytes
 * members share one rule: octets are cleansed while the vector still counts them, before it is
 * reassigned, shortened or destroyed.
 */
#include "fiscal/certificates/pkcs12_error.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace qv::fiscal {

// For universal tags the constructed bit 0x20 is masked off, so 0x30 gives 0x10, "SEQUENCE". Other
// classes spell it out: 0xA0 has class 0x80, number 0 and the bit set, giving "CONTEXT-SPECIFIC
// [0] (constructed)".
std::string der_tag_name(uint8_t tag) {
  const uint8_t cls = tag & 0xC0;
  if (cls == 0) {
    switch (tag & 0x1F) {
      case 0x01: return "BOOLEAN";
      case 0x02: return "INTEGER";
      case 0x03: return "BIT STRING";
      case 0x04: return "OCTET STRING";
      case 0x05: return "NULL";
      case 0x06: return "OBJECT IDENTIFIER";
      case 0x09: return "REAL";
      case 0x0A: return "ENUMERATED";
      case 0x0C: return "UTF8String";
      case 0x10: return "SEQUENCE";
      case 0x11: return "SET";
      case 0x12: return "NumericString";
      case 0x13: return "PrintableString";
      case 0x14: return "TeletexString";
      case 0x15: return "VideotexString";
      case 0x16: return "IA5String";
      case 0x17: return "UTCTime";
      case 0x18: return "GeneralizedTime";
      case 0x1A: return "VisibleString";
      case 0x1E: return "BMPString";
      default: return fmt::format("0x{:02x}", tag);  // never a decoded tag
    }
  }
  const char* cls_name = cls == 0x40 ? "APPLICATION" : cls == 0x80 ? "CONTEXT-SPECIFIC" : "PRIVATE";
  return fmt::format("{} [{}] ({})", cls_name, tag & 0x1F, (tag & 0x20) ? "constructed" : "primitive");
}

std::string DerError::message() const {
  std::string m;
  switch (kind) {
    case Kind::Incomplete:
      m = fmt::format("ASN.1 DER message is incomplete: expected {}, actual {}", first, second);
      break;
    case Kind::IndefiniteLength: m = "indefinite length disallowed"; break;
    case Kind::IncorrectLength: m = "incorrect length for " + der_tag_name(tag); break;
    case Kind::NotCanonical: m = "ASN.1 " + der_tag_name(tag) + " not canonically encoded as DER"; break;
    case Kind::MalformedOid: m = "malformed OID"; break;
    case Kind::UnknownOid: m = "unknown/unsupported OID: " + oid; break;
    case Kind::SetOfDuplicate: m = "SET OF contains duplicate"; break;
    case Kind::Overflow: m = "integer overflow"; break;
    case Kind::UnexpectedTag:
      m = "unexpected ASN.1 DER tag: ";
      if (expected_tag) m += "expected " + der_tag_name(*expected_tag) + ", ";
      m += "got " + der_tag_name(tag);
      break;
    case Kind::UnsupportedTag: m = fmt::format("unknown/unsupported ASN.1 DER tag: 0x{:02x}", tag); break;
    case Kind::InvalidTagNumber: m = "invalid tag number"; break;
    case Kind::TrailingData:
      m = fmt::format("trailing data at end of DER message: decoded {} bytes, {} bytes remaining", first, second);
      break;
    case Kind::MalformedValue: m = "malformed ASN.1 DER value for " + der_tag_name(tag); break;
  }
  // Applies to every kind; offset 0 is printed too, since only an absent position is skipped.
  if (position) m += fmt::format(" at DER byte {}", *position);
  return m;
}

std::string Pkcs12Error::text() const {
  switch (kind) {
    case Kind::Der: return der.message();
    case Kind::InvalidPfxVersion: return "Invalid PFX version";
    case Kind::UnsupportedContentType: return "Unsupported ContentType";
    case Kind::UnsupportedCertificateType: return "Unsupported certiticate type";
    case Kind::X509: return detail;
    case Kind::InvalidLength: return "Invalid length";
    case Kind::UnpadError: return "Unpad error";
    case Kind::InvalidParameters: return "Invalid parameters";
    case Kind::UnsupportedEncryptionScheme: return "Unsupported encryption scheme";
    case Kind::UnsupportedMacAlgorithm: return "Unsupported MAC algorithm";
    case Kind::Message: return detail;
    case Kind::MacMismatch: return "MAC tag mismatch";
  }
  return detail;
}

// OPENSSL_cleanse is used because a plain memset before a free may be optimised away. Only size()
// octets are covered, not spare capacity.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// The old octets go first, as the vector assignment may free their block or leave a tail past a
// shorter new size. Without the self check, wiping would zero the source as well.
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    // A moved-from vector is only guaranteed to be valid, so clearing makes the source reliably
    // empty.
    o.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

// Never grows the buffer. Cutting 32 octets to 20 cleanses the 12 from offset 20, then resizes; in
// the reverse order they would linger in capacity that wipe() does not reach.
void SecretBytes::truncate(size_t n) {
  if (n >= bytes_.size()) return;
  OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

}  // namespace qv::fiscal
