/*
 * Decodes the DER structures of a PKCS#12 file into plain records. A Reader walks a byte buffer:
 * element() checks a header and steps over the whole element, and the typed methods build on it.
 * The decode functions at the end compose these steps, opening nested structures through within,
 * inside and all_of. Elements carry offsets into the shared buffer, so error positions refer to
 * that buffer even in nested readers. Failures travel up as DerError values, and decoding stops at
 * the first one.
 */
#include "fiscal/certificates/pkcs12_der.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qv::fiscal::der {

namespace {

using Kind = DerError::Kind;

// Builds an error without a Reader, for the free functions that only know a position.
DerError make(Kind kind, uint8_t tag, std::optional<size_t> at) {
  DerError e;
  e.kind = kind;
  e.tag = tag;
  e.position = at;
  return e;
}

// Writes the shortest length form. Below 128 that is one octet; 300 is 0x012C, so the low octet is
// collected first and the result is 82 01 2C.
void put_length(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  while (n > 0) {
    tmp[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

Bytes copy(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A version INTEGER from `low` to `high`; any other is a malformed value.
Result<uint8_t> version_in(Reader& r, uint8_t low, uint8_t high) {
  // Taken before reading, so that a refused version points at the start of its INTEGER and not
  // behind it.
  const size_t at = r.position();
  auto v = r.uint8();
  if (!v) return v;
  if (*v < low || *v > high) return std::unexpected(make(Kind::MalformedValue, kTagInteger, at));
  return v;
}

// Elements of a SET OF in DER order (identifier, length octets, contents:
// comparing whole encodings orders them so), refusing duplicates.
template <class T, class F>
Result<std::vector<T>> set_of(const Reader& outer, const Element& set, F&& decode_one) {
  Reader r = outer.inside(set);
  std::vector<std::pair<std::span<const uint8_t>, T>> items;
  while (!r.at_end()) {
    // The copy steps over the element to learn its extent, while `r` itself stays put for
    // decode_one to read the same element.
    Reader probe = r;
    auto e = probe.element();
    if (!e) return std::unexpected(std::move(e.error()));
    auto v = decode_one(r);
    if (!v) return std::unexpected(std::move(v.error()));
    // The stored span points into the outer reader's buffer, which must outlive this function's
    // sorting; only the decoded values are returned.
    items.emplace_back(outer.encoding(*e), std::move(*v));
  }
  auto less = [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
  };
  // The result follows the order of the encodings, not the order in the file: a set written as 02
  // 01 05, 02 01 03 comes back with 3 first. An unsorted set is accepted.
  std::stable_sort(items.begin(), items.end(), less);
  // After sorting, equal encodings are neighbours, so comparing each item with the one before it
  // finds any duplicate.
  for (size_t i = 1; i < items.size(); ++i) {
    if (std::ranges::equal(items[i - 1].first, items[i].first))
      return std::unexpected(make(Kind::SetOfDuplicate, set.tag, set.start));
  }
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& [enc, v] : items) out.push_back(std::move(v));
  return out;
}

// An attribute is an identifier and a set of values. The values stay undecoded as Any, since their
// type depends on the identifier.
Result<Attribute> attribute(Reader& r) {
  return within(r, kTagSequence, [](Reader& s) -> Result<Attribute> {
    Attribute a;
    auto type = s.oid();
    if (!type) return std::unexpected(std::move(type.error()));
    a.type = std::move(*type);
    auto set = s.expect(kTagSet);
    if (!set) return std::unexpected(std::move(set.error()));
    auto values = set_of<Any>(s, *set, [](Reader& v) { return v.any(); });
    if (!values) return std::unexpected(std::move(values.error()));
    a.values = std::move(*values);
    return a;
  });
}

Result<ContentInfo> content_info(Reader& r) {
  return within(r, kTagSequence, [](Reader& s) -> Result<ContentInfo> {
    ContentInfo ci;
    auto type = s.oid();
    if (!type) return std::unexpected(std::move(type.error()));
    ci.content_type = std::move(*type);
    // 0xA0 is the explicit [0] wrapper around the content. What it holds depends on the content
    // type, so it is kept as Any for a later decoder.
    auto content = within(s, 0xA0, [](Reader& inner) { return inner.any(); });
    if (!content) return std::unexpected(std::move(content.error()));
    ci.content = std::move(*content);
    return ci;
  });
}

Result<MacData> mac_data(Reader& r) {
  return within(r, kTagSequence, [](Reader& s) -> Result<MacData> {
    MacData m;
    auto mac = within(s, kTagSequence, [](Reader& d) -> Result<DigestInfo> {
      auto alg = d.algorithm_identifier();
      if (!alg) return std::unexpected(std::move(alg.error()));
      auto digest = d.octet_string();
      if (!digest) return std::unexpected(std::move(digest.error()));
      return DigestInfo{std::move(*alg), std::move(*digest)};
    });
    if (!mac) return std::unexpected(std::move(mac.error()));
    m.mac = std::move(*mac);
    auto salt = s.octet_string();
    if (!salt) return std::unexpected(std::move(salt.error()));
    m.salt = std::move(*salt);
    // The iteration count may be left out; m.iterations then keeps its initial value. At the end
    // of the data the peeked tag is empty and matches nothing.
    auto t = s.peek_tag();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == kTagInteger) {
      auto it = s.int32();
      if (!it) return std::unexpected(std::move(it.error()));
      m.iterations = *it;
    }
    return m;
  });
}

// Splits the algorithm from the encrypted octets without decrypting. A shrouded key bag and a bare
// EncryptedPrivateKeyInfo share this.
Result<EncryptedPrivateKeyInfo> encrypted_private_key_info(Reader& r) {
  return within(r, kTagSequence, [](Reader& s) -> Result<EncryptedPrivateKeyInfo> {
    auto alg = s.algorithm_identifier();
    if (!alg) return std::unexpected(std::move(alg.error()));
    auto data = s.octet_string();
    if (!data) return std::unexpected(std::move(data.error()));
    return EncryptedPrivateKeyInfo{std::move(*alg), std::move(*data)};
  });
}

// A context-specific constructed wrapper, its contents read whole by `decode`.
template <class F>
std::invoke_result_t<F&, Reader&> in_context_wrapper(Reader& r, F&& decode) {
  auto w = r.context_wrapper();
  if (!w) return std::unexpected(std::move(w.error()));
  return all_of(r.inside(*w), decode);
}

// A context-specific constructed wrapper holding exactly one primitive OCTET STRING.
Result<Bytes> wrapped_octet_string(Reader& r) {
  return in_context_wrapper(r, [](Reader& inner) { return inner.octet_string(); });
}

// An empty SEQUENCE gives an empty vector. decode_one has to consume an element or fail, or the
// loop would not end. Unlike set_of, this keeps the file's order and allows duplicates.
template <class T>
Result<std::vector<T>> sequence_of(Reader& r, Result<T> (*decode_one)(Reader&)) {
  return within(r, kTagSequence, [&](Reader& s) -> Result<std::vector<T>> {
    std::vector<T> out;
    while (!s.at_end()) {
      auto v = decode_one(s);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  });
}

// The SET OF Attribute that may end a bag; none when the next element is not a SET.
Result<std::optional<std::vector<Attribute>>> trailing_attributes(Reader& s) {
  using Out = std::optional<std::vector<Attribute>>;
  auto t = s.peek_tag();
  if (!t) return std::unexpected(std::move(t.error()));
  // The peeked element is left unread when it is not a SET, so the enclosing structure still sees
  // it.
  if (*t != kTagSet) return Out{};
  auto set = s.element();
  if (!set) return std::unexpected(std::move(set.error()));
  auto attrs = s.attributes_in(*set);
  if (!attrs) return std::unexpected(std::move(attrs.error()));
  return Out{std::move(*attrs)};
}

Result<SafeBag> safe_bag(Reader& r) {
  return within(r, kTagSequence, [](Reader& s) -> Result<SafeBag> {
    SafeBag bag;
    auto id = s.oid();
    if (!id) return std::unexpected(std::move(id.error()));
    bag.bag_id = std::move(*id);
    auto value = s.element();
    if (!value) return std::unexpected(std::move(value.error()));
    // Keeps the whole encoding of the value, wrapper tag and length included. The decoders for the
    // bag types, such as decode_cert_bag, start at that wrapper. It goes into SecretBytes because
    // a bag may hold key material.
    bag.bag_value = SecretBytes(s.encoding(*value));
    auto attrs = trailing_attributes(s);
    if (!attrs) return std::unexpected(std::move(attrs.error()));
    bag.attributes = std::move(*attrs);
    return bag;
  });
}

}  // namespace

// Rebuilds the element from tag and contents. element() accepts only the shortest length form and
// put_length writes that same form, so a parsed element comes back byte for byte.
Bytes Any::encode() const {
  Bytes out;
  // Room for the tag, the length marker and up to four length octets.
  out.reserve(content.size() + 6);
  out.push_back(tag);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Returns nothing when the tag is acceptable, otherwise the reason for refusing it.
std::optional<DerError::Kind> check_tag(uint8_t tag) {
  // Five set low bits announce a tag number that continues in further octets; this reader handles
  // single-octet tags only.
  if ((tag & 0x1F) == 0x1F) return Kind::InvalidTagNumber;
  // Application, context-specific and private tags pass here, primitive or constructed. What they
  // mean is for the caller to decide.
  if ((tag & 0xC0) != 0) return std::nullopt;
  // For universal tags the constructed bit counts as well. SEQUENCE and SET pass only as 0x30 and
  // 0x31, and an OCTET STRING only as 0x04; the constructed form 0x24 is unsupported.
  switch (tag) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x09: case 0x0A: case 0x0C:
    case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: case 0x18: case 0x1A: case 0x1E:
    case 0x30: case 0x31:
      return std::nullopt;
    default:
      return Kind::UnsupportedTag;
  }
}

// Checks the contents octets of an identifier: 3 to 39 of them, a first octet below 120, and
// further arcs that fit in 32 bits. Returns nothing when they are acceptable.
std::optional<DerError::Kind> check_oid(std::span<const uint8_t> c) {
  if (c.size() >= 40) return Kind::IncorrectLength;
  if (c.size() < 3) return Kind::MalformedOid;
  if (c[0] >= 120) return Kind::MalformedOid;
  size_t i = 1;
  while (i < c.size()) {
    uint64_t value = 0;
    size_t n = 0;
    while (true) {
      // Catches two cases: the octets end in the middle of an arc, or an arc runs past five
      // octets. Five octets carry 35 bits, hence the separate test against 32 bits below.
      if (i >= c.size() || n >= 5) return Kind::MalformedOid;
      const uint8_t b = c[i++];
      value = (value << 7) | (b & 0x7F);
      ++n;
      if ((b & 0x80) == 0) break;
    }
    if (value > 0xFFFFFFFFull) return Kind::MalformedOid;
  }
  return std::nullopt;
}

std::string oid_dotted(std::span<const uint8_t> c) {
  if (c.empty()) return {};
  std::string out;
  // The first octet joins two arcs as first * 40 + second. 0x2A is 42 and gives 1.2; 0x60 is 96
  // and gives 2.16.
  const unsigned first = c[0] < 40 ? 0 : c[0] < 80 ? 1 : 2;
  out = std::to_string(first) + "." + std::to_string(c[0] - first * 40);
  uint64_t value = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    // Seven bits per octet, and a set high bit means that the arc goes on. 86 48 gives 6 * 128 +
    // 72 = 840.
    value = (value << 7) | (c[i] & 0x7F);
    if ((c[i] & 0x80) == 0) {
      out += "." + std::to_string(value);
      value = 0;
    }
  }
  return out;
}

// The inverse of oid_dotted, returning contents octets without tag and length. Text with fewer
// than two arcs gives an empty result. It does not apply check_oid.
Bytes oid_from_dotted(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t i = 0;
  // `<=` lets the loop run once more for an empty piece after a trailing dot; otherwise i ends one
  // past the size and stops it.
  while (i <= dotted.size()) {
    size_t j = dotted.find('.', i);
    if (j == std::string_view::npos) j = dotted.size();
    uint64_t v = 0;
    std::from_chars(dotted.data() + i, dotted.data() + j, v);
    arcs.push_back(v);
    i = j + 1;
  }
  Bytes out;
  if (arcs.size() < 2) return out;
  out.push_back(static_cast<uint8_t>(arcs[0] * 40 + arcs[1]));
  for (size_t k = 2; k < arcs.size(); ++k) {
    uint8_t tmp[10];
    int n = 0;
    uint64_t v = arcs[k];
    // A do loop, so that an arc of 0 still produces one octet.
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v > 0);
    while (n > 0) {
      --n;
      // The groups were collected lowest first and are written in reverse, with the high bit set
      // on all but the last. 113549 becomes 86 F7 0D.
      out.push_back(static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
    }
  }
  return out;
}

DerError Reader::error(DerError::Kind kind, uint8_t tag, size_t at) const { return make(kind, tag, at); }

// Looks at the next tag without moving. The end of the data is an empty optional and not an error,
// so a comparison with a wanted tag simply fails there; this is how optional fields are detected.
Result<std::optional<uint8_t>> Reader::peek_tag() const {
  if (at_end()) return std::optional<uint8_t>{};
  const uint8_t tag = buf_[pos_];
  if (auto k = check_tag(tag)) return std::unexpected(error(*k, tag, pos_));
  return std::optional<uint8_t>{tag};
}

// Reads one header, checks that the contents fit and moves past the whole element. The position
// changes only on success, so a failed call leaves the reader where it was.
Result<Element> Reader::element() {
  const size_t start = pos_;
  if (start >= end_) {
    DerError e = error(Kind::Incomplete, 0, start);
    // For Incomplete errors, `first` is the offset up to which data was needed and `second` the
    // offset where it ends.
    e.first = start + 1;
    e.second = end_;
    return std::unexpected(e);
  }
  const uint8_t tag = buf_[start];
  if (auto k = check_tag(tag)) return std::unexpected(error(*k, tag, start));
  auto incomplete = [&](size_t expected) {
    DerError e = error(Kind::Incomplete, tag, start);
    e.first = expected;
    e.second = end_;
    return std::unexpected(e);
  };
  if (start + 1 >= end_) return incomplete(start + 2);
  const uint8_t first = buf_[start + 1];
  size_t length = 0;
  size_t header = 2;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    return std::unexpected(error(Kind::IndefiniteLength, tag, start));
  } else if (first <= 0x84) {
    // The low seven bits count the length octets that follow. In 82 01 00 there are two, giving a
    // length of 256 and a header of 4 octets.
    const size_t n = first & 0x7F;
    if (start + 2 + n > end_) return incomplete(start + 2 + n);
    for (size_t i = 0; i < n; ++i) length = (length << 8) | buf_[start + 2 + i];
    // The smallest length that needs n octets. 81 7F is refused because 127 fits the short form,
    // and 82 00 FF because one octet would do.
    static constexpr size_t kMinimum[5] = {0, 0x80, 0x100, 0x10000, 0x1000000};
    if (length < kMinimum[n]) return std::unexpected(error(Kind::IncorrectLength, tag, start));
    if (length >= kMaxInput) return std::unexpected(error(Kind::Overflow, tag, start));
    header = 2 + n;
  } else {
    return std::unexpected(error(Kind::IncorrectLength, tag, start));
  }
  const size_t content_start = start + header;
  // Compares with the octets that remain. The checks above ensure content_start does not pass
  // end_, so the subtraction cannot wrap.
  if (length > end_ - content_start) return incomplete(content_start + length);
  pos_ = content_start + length;
  return Element{tag, start, content_start, pos_};
}

Result<Element> Reader::expect(uint8_t tag) {
  const size_t start = pos_;
  auto e = element();
  if (!e) return e;
  if (e->tag != tag) {
    // element() has already stepped over the element, so the position is put back. The caller
    // finds the reader unchanged after a mismatch.
    pos_ = start;
    DerError err = error(Kind::UnexpectedTag, e->tag, start);
    err.expected_tag = tag;
    return std::unexpected(err);
  }
  return e;
}

// Accepts any context-specific constructed tag, whatever its number, and restores the position
// otherwise. Callers that need one number name the tag themselves, as content_info does with 0xA0.
Result<Element> Reader::context_wrapper() {
  const size_t start = pos_;
  auto e = element();
  if (!e) return e;
  if (!e->context_specific() || !e->constructed()) {
    pos_ = start;
    return std::unexpected(error(Kind::UnexpectedTag, e->tag, start));
  }
  return e;
}

// Tells whether this reader's range was used up. The error gives the offset of the first leftover
// octet and how many there are.
Result<void> Reader::finish() const {
  if (pos_ < end_) {
    DerError e = error(Kind::TrailingData, 0, pos_);
    e.first = pos_;
    e.second = end_ - pos_;
    return std::unexpected(e);
  }
  return {};
}

Result<Bytes> Reader::oid() {
  auto e = expect(kTagOid);
  if (!e) return std::unexpected(std::move(e.error()));
  auto c = content(*e);
  // The identifier is checked before it is copied, so a returned one can be compared or rendered
  // without further tests.
  if (auto k = check_oid(c)) return std::unexpected(error(*k, kTagOid, e->start));
  return copy(c);
}

Result<Bytes> Reader::octet_string() {
  auto e = expect(kTagOctetString);
  if (!e) return std::unexpected(std::move(e.error()));
  return copy(content(*e));
}

namespace {

// Minimal two's complement: at least one octet, no redundant leading octet.
std::optional<Kind> integer_form(std::span<const uint8_t> c, size_t max_octets) {
  // max_octets bounds the encoded form, sign octet included.
  if (c.empty() || c.size() > max_octets) return Kind::NotCanonical;
  if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80))) return Kind::NotCanonical;
  return std::nullopt;
}

// Turns INTEGER contents into an unsigned value of at most `width` octets.
Result<uint64_t> unsigned_value(std::span<const uint8_t> c, size_t width, size_t at) {
  // One octet more than the width is allowed for the leading zero that keeps a value with its top
  // bit set positive: 255 is encoded as 00 FF.
  if (auto k = integer_form(c, width + 1)) return std::unexpected(make(*k, kTagInteger, at));
  if (c[0] & 0x80) return std::unexpected(make(Kind::MalformedValue, kTagInteger, at));
  if (c[0] == 0x00) c = c.subspan(1);
  // Catches a value that used the extra octet for digits. With width 1, 01 00 is 256 and is
  // refused here.
  if (c.size() > width) return std::unexpected(make(Kind::IncorrectLength, kTagInteger, at));
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return v;
}

}  // namespace

Result<uint8_t> Reader::uint8() {
  auto e = expect(kTagInteger);
  if (!e) return std::unexpected(std::move(e.error()));
  auto v = unsigned_value(content(*e), 1, e->start);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint8_t>(*v);
}

Result<uint64_t> Reader::uint64() {
  auto e = expect(kTagInteger);
  if (!e) return std::unexpected(std::move(e.error()));
  return unsigned_value(content(*e), 8, e->start);
}

Result<int32_t> Reader::int32() {
  auto e = expect(kTagInteger);
  if (!e) return std::unexpected(std::move(e.error()));
  auto c = content(*e);
  if (auto k = integer_form(c, 4)) return std::unexpected(error(*k, kTagInteger, e->start));
  // Starts from the sign, so short negative values extend correctly: FF 7F shifts into FFFFFF7F,
  // which is -129.
  uint32_t v = (c[0] & 0x80) ? 0xFFFFFFFFu : 0u;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int32_t>(v);
}

Result<Any> Reader::any() {
  auto e = element();
  if (!e) return std::unexpected(std::move(e.error()));
  return Any{e->tag, copy(content(*e))};
}

Result<AlgorithmIdentifier> Reader::algorithm_identifier() {
  return within(*this, kTagSequence, [](Reader& s) -> Result<AlgorithmIdentifier> {
    AlgorithmIdentifier a;
    auto id = s.oid();
    if (!id) return std::unexpected(std::move(id.error()));
    a.oid = std::move(*id);
    // Parameters are optional. Leaving them out and giving an explicit NULL stay distinguishable:
    // the first is an empty optional, the second an Any with the NULL tag.
    if (!s.at_end()) {
      auto p = s.any();
      if (!p) return std::unexpected(std::move(p.error()));
      a.parameters = std::move(*p);
    }
    return a;
  });
}

// Does not look at the element's own tag, so it serves both a plain SET and an implicitly tagged
// one.
Result<std::vector<Attribute>> Reader::attributes_in(const Element& set) {
  return set_of<Attribute>(*this, set, [](Reader& r) { return attribute(r); });
}

// Finds the attributes under the context tag `number`, where that tag stands in place of the SET
// tag. Fields are expected in rising order of number: lower ones are skipped, and a higher one or
// another class means there are no attributes and is left unread.
Result<std::optional<std::vector<Attribute>>> Reader::implicit_attributes(uint8_t number) {
  using Out = std::optional<std::vector<Attribute>>;
  while (true) {
    auto t = peek_tag();
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t || (**t & 0xC0) != 0x80) return Out{};
    const uint8_t n = **t & 0x1F;
    if (n > number) return Out{};
    auto e = element();
    if (!e) return std::unexpected(std::move(e.error()));
    if (n < number) continue;  // a lower-numbered field this record does not read
    // A set holds elements, so its implicit tag must have the constructed bit: for number 1 that
    // is 0xA1, and 0x81 is refused.
    if (!e->constructed()) return std::unexpected(error(Kind::NotCanonical, e->tag, e->start));
    auto attrs = attributes_in(*e);
    if (!attrs) return std::unexpected(std::move(attrs.error()));
    return Out{std::move(*attrs)};
  }
}

Result<Pfx> decode_pfx(std::span<const uint8_t> bytes) {
  return whole<Pfx>(bytes, [](Reader& r) {
    return within(r, kTagSequence, [](Reader& s) -> Result<Pfx> {
      Pfx pfx;
      // Version 3 is the only one accepted.
      auto version = version_in(s, 3, 3);
      if (!version) return std::unexpected(std::move(version.error()));
      pfx.version = *version;
      auto auth = content_info(s);
      if (!auth) return std::unexpected(std::move(auth.error()));
      pfx.auth_safe = std::move(*auth);
      auto t = s.peek_tag();
      if (!t) return std::unexpected(std::move(t.error()));
      // The MAC is optional. Without it mac_data keeps its initial value; this function only
      // decodes and verifies nothing.
      if (*t == kTagSequence) {
        auto m = mac_data(s);
        if (!m) return std::unexpected(std::move(m.error()));
        pfx.mac_data = std::move(*m);
      }
      return pfx;
    });
  });
}

Result<Bytes> decode_octet_string(std::span<const uint8_t> bytes) {
  return whole<Bytes>(bytes, [](Reader& r) { return r.octet_string(); });
}

Result<std::vector<ContentInfo>> decode_authenticated_safe(std::span<const uint8_t> bytes) {
  return whole<std::vector<ContentInfo>>(bytes, [](Reader& r) { return sequence_of<ContentInfo>(r, content_info); });
}

Result<EncryptedData> decode_encrypted_data(std::span<const uint8_t> bytes) {
  return whole<EncryptedData>(bytes, [](Reader& r) {
    return within(r, kTagSequence, [](Reader& s) -> Result<EncryptedData> {
      EncryptedData ed;
      auto version = version_in(s, 0, 5);
      if (!version) return std::unexpected(std::move(version.error()));
      ed.version = *version;
      auto info = within(s, kTagSequence, [](Reader& c) -> Result<EncryptedContentInfo> {
        EncryptedContentInfo info;
        auto type = c.oid();
        if (!type) return std::unexpected(std::move(type.error()));
        info.content_type = std::move(*type);
        auto alg = c.algorithm_identifier();
        if (!alg) return std::unexpected(std::move(alg.error()));
        info.algorithm = std::move(*alg);
        auto t = c.peek_tag();
        if (!t) return std::unexpected(std::move(t.error()));
        // The mask leaves out the constructed bit, so both 0x80 and 0xA0 come here and the second
        // gets a specific error below. When the field is absent, encrypted_content is not set.
        if (*t && (**t & 0xC0) == 0x80 && (**t & 0x1F) == 0) {
          auto ct = c.element();
          if (!ct) return std::unexpected(std::move(ct.error()));
          // A constructed form would carry the ciphertext in pieces, each with its own header;
          // copying it as it stands would mix those headers into the ciphertext.
          if (ct->constructed()) return std::unexpected(make(Kind::NotCanonical, ct->tag, ct->start));
          info.encrypted_content = copy(c.content(*ct));
        }
        return info;
      });
      if (!info) return std::unexpected(std::move(info.error()));
      ed.info = std::move(*info);
      // Asks for number 1, since [0] belongs to the encrypted content inside the nested SEQUENCE.
      auto attrs = s.implicit_attributes(1);
      if (!attrs) return std::unexpected(std::move(attrs.error()));
      ed.unprotected_attributes = std::move(*attrs);
      return ed;
    });
  });
}

Result<std::vector<SafeBag>> decode_safe_contents(std::span<const uint8_t> bytes) {
  return whole<std::vector<SafeBag>>(bytes, [](Reader& r) { return sequence_of<SafeBag>(r, safe_bag); });
}

// Takes the bag value as safe_bag kept it, so two wrappers are opened: one around the bag, one
// around the certificate octets. The certificate itself is not parsed here.
Result<CertBag> decode_cert_bag(std::span<const uint8_t> bag_value) {
  return whole<CertBag>(bag_value, [](Reader& r) {
    return in_context_wrapper(r, [](Reader& inner) {
      return within(inner, kTagSequence, [](Reader& s) -> Result<CertBag> {
        CertBag bag;
        auto id = s.oid();
        if (!id) return std::unexpected(std::move(id.error()));
        bag.cert_id = std::move(*id);
        auto value = wrapped_octet_string(s);
        if (!value) return std::unexpected(std::move(value.error()));
        bag.cert_value = std::move(*value);
        return bag;
      });
    });
  });
}

// Opens the bag's wrapper and hands the rest to the shared decoder. The key is still encrypted in
// the result.
Result<EncryptedPrivateKeyInfo> decode_shrouded_key_bag(std::span<const uint8_t> bag_value) {
  return whole<EncryptedPrivateKeyInfo>(bag_value, [](Reader& r) {
    return in_context_wrapper(r, [](Reader& inner) { return encrypted_private_key_info(inner); });
  });
}

Result<Bytes> decode_secret_bag(std::span<const uint8_t> bag_value) {
  return whole<Bytes>(bag_value, [](Reader& r) -> Result<Bytes> {
    auto w = r.element();  // its tag is not looked at
    if (!w) return std::unexpected(std::move(w.error()));
    return all_of(r.inside(*w), [](Reader& inner) {
      return within(inner, kTagSequence, [](Reader& s) -> Result<Bytes> {
        // The type identifier must be well formed, but it is not returned.
        auto type = s.oid();
        if (!type) return std::unexpected(std::move(type.error()));
        auto value = wrapped_octet_string(s);
        if (!value) return std::unexpected(std::move(value.error()));
        // The attributes are decoded and dropped, so a malformed set still fails the bag.
        if (auto attrs = trailing_attributes(s); !attrs) return std::unexpected(std::move(attrs.error()));
        return value;
      });
    });
  });
}

Result<EncryptedPrivateKeyInfo> decode_encrypted_private_key_info(std::span<const uint8_t> bytes) {
  return whole<EncryptedPrivateKeyInfo>(bytes, [](Reader& r) { return encrypted_private_key_info(r); });
}

// Expects decrypted PKCS#8 octets with version 0. The key octets are returned as they stand,
// without looking at the algorithm.
Result<PrivateKeyInfo> decode_private_key_info(std::span<const uint8_t> bytes) {
  return whole<PrivateKeyInfo>(bytes, [](Reader& r) {
    return within(r, kTagSequence, [](Reader& s) -> Result<PrivateKeyInfo> {
      PrivateKeyInfo pki;
      if (auto version = version_in(s, 0, 0); !version) return std::unexpected(std::move(version.error()));
      auto alg = s.algorithm_identifier();
      if (!alg) return std::unexpected(std::move(alg.error()));
      pki.algorithm = std::move(*alg);
      auto key = s.expect(kTagOctetString);
      if (!key) return std::unexpected(std::move(key.error()));
      // Copied straight from the input into SecretBytes. Going through octet_string() would leave
      // another copy of the key in an ordinary vector.
      pki.private_key = SecretBytes(s.content(*key));
      auto attrs = s.implicit_attributes(0);
      if (!attrs) return std::unexpected(std::move(attrs.error()));
      pki.attributes = std::move(*attrs);
      return pki;
    });
  });
}

Result<Bytes> decode_bmp_string(std::span<const uint8_t> bytes) {
  return whole<Bytes>(bytes, [](Reader& r) -> Result<Bytes> {
    auto e = r.expect(kTagBmpString);
    if (!e) return std::unexpected(std::move(e.error()));
    auto c = r.content(*e);
    // Each character takes two octets, so an odd length cannot be valid. The octets are returned
    // undecoded, without tag and length.
    if (c.size() % 2 != 0) return std::unexpected(make(Kind::MalformedValue, kTagBmpString, e->start));
    return copy(c);
  });
}

Result<Bytes> decode_oid(std::span<const uint8_t> bytes) {
  return whole<Bytes>(bytes, [](Reader& r) { return r.oid(); });
}

// Reads the salt and count of the PKCS#12 schemes. The count may be anything that fits 64 bits;
// limits are applied during decryption, not here.
Result<PbeParams> decode_pbe_params(std::span<const uint8_t> bytes) {
  return whole<PbeParams>(bytes, [](Reader& r) {
    return within(r, kTagSequence, [](Reader& s) -> Result<PbeParams> {
      PbeParams p;
      auto salt = s.octet_string();
      if (!salt) return std::unexpected(std::move(salt.error()));
      p.salt = std::move(*salt);
      auto it = s.uint64();
      if (!it) return std::unexpected(std::move(it.error()));
      p.iterations = *it;
      return p;
    });
  });
}

}  // namespace qv::fiscal::der
