#pragma once
// The one error type of the PKCS#12 reader, and the wiped byte buffer in which
// the reader keeps passwords, derived keys and decrypted keys. The texts are
// English and reach the user after "Detalhe: ", exactly as written here
// (the misspelt "certiticate" included: users and support match on it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::fiscal {

// A violation found by the DER decoder (or a value refused at one place).
struct DerError {
  enum class Kind {
    Incomplete,        // first: expected length, second: actual length
    IndefiniteLength,
    IncorrectLength,   // tag
    NotCanonical,      // tag
    MalformedOid,
    UnknownOid,        // oid (dotted)
    SetOfDuplicate,
    Overflow,
    UnexpectedTag,     // expected_tag (when one was required), tag found
    UnsupportedTag,    // tag: the raw identifier octet
    InvalidTagNumber,
    TrailingData,      // first: bytes decoded, second: bytes remaining
    MalformedValue,    // tag
  };
  Kind kind = Kind::MalformedValue;
  uint8_t tag = 0;
  std::optional<uint8_t> expected_tag;
  size_t first = 0;
  size_t second = 0;
  std::string oid;
  // Offset in the buffer being decoded when the failure was found, if known.
  std::optional<size_t> position;

  std::string message() const;
};

// "BOOLEAN", "INTEGER", ... or "CONTEXT-SPECIFIC [0] (constructed)".
std::string der_tag_name(uint8_t tag);

inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagBmpString = 0x1E;
inline constexpr uint8_t kTagSequence = 0x30;
inline constexpr uint8_t kTagSet = 0x31;

struct Pkcs12Error {
  enum class Kind {
    Der,
    InvalidPfxVersion,
    UnsupportedContentType,
    UnsupportedCertificateType,
    X509,
    InvalidLength,
    UnpadError,
    InvalidParameters,
    UnsupportedEncryptionScheme,
    UnsupportedMacAlgorithm,
    Message,
    MacMismatch,
  };
  Kind kind = Kind::Message;
  DerError der;        // Der
  std::string detail;  // X509: its whole text; Message: the text

  std::string text() const;

  static Pkcs12Error of(Kind kind) { return Pkcs12Error{kind, {}, {}}; }
  static Pkcs12Error from_der(DerError e) { return Pkcs12Error{Kind::Der, std::move(e), {}}; }
  static Pkcs12Error message(std::string text) { return Pkcs12Error{Kind::Message, {}, std::move(text)}; }
  static Pkcs12Error x509(std::string text) { return Pkcs12Error{Kind::X509, {}, std::move(text)}; }
};

// Bytes that must not outlive their use in memory: wiped when dropped or
// overwritten, and shortened only after wiping the cut-off tail.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<const uint8_t> view() const { return bytes_; }
  // Shortens to n bytes, wiping the rest first.
  void truncate(size_t n);
  bool operator==(const SecretBytes& o) const { return bytes_ == o.bytes_; }

 private:
  void wipe();
  std::vector<uint8_t> bytes_;
};

}  // namespace qv::fiscal
