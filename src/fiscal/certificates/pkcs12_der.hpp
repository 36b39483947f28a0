#pragma once
// The strict DER decoder of the PKCS#12 reader and the records it decodes
// (PFX, CMS ContentInfo and EncryptedData, safe bags, PKCS#8, PBE
// parameters). DER only: definite lengths in their shortest form, minimal
// integers, sorted SET OF without duplicates, nothing after a record. Each
// record owns copies of its octets; nothing refers back into the input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fiscal/certificates/pkcs12_error.hpp"

namespace qv::fiscal::der {

using Bytes = std::vector<uint8_t>;
template <class T>
using Result = std::expected<T, DerError>;

// Inputs of 2^28 octets or more are refused whole.
inline constexpr size_t kMaxInput = size_t{1} << 28;

// An element held undecoded: its identifier octet and its contents.
struct Any {
  uint8_t tag = 0;
  Bytes content;
  // Identifier, shortest length form, contents: the octets it was read from.
  Bytes encode() const;
};

struct AlgorithmIdentifier {
  Bytes oid;  // contents octets
  std::optional<Any> parameters;
};

struct ContentInfo {
  Bytes content_type;
  Any content;  // the element inside [0]
};

struct DigestInfo {
  AlgorithmIdentifier algorithm;
  Bytes digest;
};

struct MacData {
  DigestInfo mac;
  Bytes salt;
  int32_t iterations = 1;
};

struct Pfx {
  uint8_t version = 0;
  ContentInfo auth_safe;
  std::optional<MacData> mac_data;
};

struct Attribute {
  Bytes type;
  std::vector<Any> values;  // DER order
};

struct EncryptedContentInfo {
  Bytes content_type;
  AlgorithmIdentifier algorithm;
  std::optional<Bytes> encrypted_content;
};

struct EncryptedData {
  uint8_t version = 0;
  EncryptedContentInfo info;
  std::optional<std::vector<Attribute>> unprotected_attributes;
};

struct SafeBag {
  Bytes bag_id;
  // The complete encoding of the element; wiped when dropped, since a bag
  // read from decrypted octets may hold a key in the clear (a keyBag).
  SecretBytes bag_value;
  std::optional<std::vector<Attribute>> attributes;
};

struct CertBag {
  Bytes cert_id;
  Bytes cert_value;
};

struct EncryptedPrivateKeyInfo {
  AlgorithmIdentifier algorithm;
  Bytes encrypted_data;
};

struct PrivateKeyInfo {
  AlgorithmIdentifier algorithm;
  SecretBytes private_key;
  std::optional<std::vector<Attribute>> attributes;
};

struct PbeParams {
  Bytes salt;
  uint64_t iterations = 0;
};

// One element's place in the buffer.
struct Element {
  uint8_t tag = 0;
  size_t start = 0;          // identifier octet
  size_t content_start = 0;
  size_t end = 0;            // one past the last contents octet
  bool constructed() const { return (tag & 0x20) != 0; }
  bool context_specific() const { return (tag & 0xC0) == 0x80; }
};

// Reads elements one after the other from [pos, end) of a buffer; positions
// in errors count from the start of the buffer.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> buf) : buf_(buf), pos_(0), end_(buf.size()) {}
  Reader(std::span<const uint8_t> buf, size_t pos, size_t end) : buf_(buf), pos_(pos), end_(end) {}

  bool at_end() const { return pos_ >= end_; }
  size_t position() const { return pos_; }
  // The identifier octet of the next element (checked), none at the end.
  Result<std::optional<uint8_t>> peek_tag() const;
  Result<Element> element();
  Result<Element> expect(uint8_t tag);
  // A context-specific constructed element, any number.
  Result<Element> context_wrapper();
  Reader inside(const Element& e) const { return Reader(buf_, e.content_start, e.end); }
  std::span<const uint8_t> content(const Element& e) const {
    return buf_.subspan(e.content_start, e.end - e.content_start);
  }
  std::span<const uint8_t> encoding(const Element& e) const { return buf_.subspan(e.start, e.end - e.start); }
  // Octets left over are trailing data.
  Result<void> finish() const;

  Result<Bytes> oid();
  Result<Bytes> octet_string();
  Result<uint8_t> uint8();
  Result<uint64_t> uint64();
  Result<int32_t> int32();
  Result<Any> any();
  Result<AlgorithmIdentifier> algorithm_identifier();
  // SET OF Attribute read from an element already taken (SET or IMPLICIT tag).
  Result<std::vector<Attribute>> attributes_in(const Element& set);
  // An IMPLICIT OPTIONAL SET OF Attribute numbered `number`.
  Result<std::optional<std::vector<Attribute>>> implicit_attributes(uint8_t number);

 private:
  DerError error(DerError::Kind kind, uint8_t tag, size_t at) const;
  std::span<const uint8_t> buf_;
  size_t pos_;
  size_t end_;
};

// What `decode` reads from `r`, which must be all there is.
template <class F>
std::invoke_result_t<F&, Reader&> all_of(Reader r, F&& decode) {
  auto v = decode(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

// The next element, of `tag`, its contents read whole by `decode`.
template <class F>
std::invoke_result_t<F&, Reader&> within(Reader& r, uint8_t tag, F&& decode) {
  auto e = r.expect(tag);
  if (!e) return std::unexpected(std::move(e.error()));
  return all_of(r.inside(*e), decode);
}

// One record read by `decode` from a whole byte string, nothing after it.
template <class T, class F>
Result<T> whole(std::span<const uint8_t> bytes, F&& decode) {
  if (bytes.size() >= kMaxInput) {
    DerError e;
    e.kind = DerError::Kind::Overflow;
    return std::unexpected(std::move(e));
  }
  return all_of(Reader(bytes), decode);
}

// Identifier octet check of the accepted universal, application,
// context-specific and private tags.
std::optional<DerError::Kind> check_tag(uint8_t tag);
// Contents octets of an OBJECT IDENTIFIER: valid or the failure kind.
std::optional<DerError::Kind> check_oid(std::span<const uint8_t> content);
std::string oid_dotted(std::span<const uint8_t> content);
// Contents octets of an identifier in dotted form, for the constants.
Bytes oid_from_dotted(std::string_view dotted);

// Entry points: one record from a whole byte string, nothing after it.
Result<Pfx> decode_pfx(std::span<const uint8_t> bytes);
Result<Bytes> decode_octet_string(std::span<const uint8_t> bytes);
Result<std::vector<ContentInfo>> decode_authenticated_safe(std::span<const uint8_t> bytes);
Result<EncryptedData> decode_encrypted_data(std::span<const uint8_t> bytes);
Result<std::vector<SafeBag>> decode_safe_contents(std::span<const uint8_t> bytes);
Result<CertBag> decode_cert_bag(std::span<const uint8_t> bag_value);
Result<EncryptedPrivateKeyInfo> decode_shrouded_key_bag(std::span<const uint8_t> bag_value);
// The secret value octets of a secret bag's value.
Result<Bytes> decode_secret_bag(std::span<const uint8_t> bag_value);
Result<EncryptedPrivateKeyInfo> decode_encrypted_private_key_info(std::span<const uint8_t> bytes);
Result<PrivateKeyInfo> decode_private_key_info(std::span<const uint8_t> bytes);
// The contents of a BMPString (even length, not yet checked for code units).
Result<Bytes> decode_bmp_string(std::span<const uint8_t> bytes);
Result<Bytes> decode_oid(std::span<const uint8_t> bytes);
Result<PbeParams> decode_pbe_params(std::span<const uint8_t> bytes);

}  // namespace qv::fiscal::der
