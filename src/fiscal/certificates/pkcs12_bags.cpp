/*
 * Turns decoded PKCS#12 safe bags into private keys, certificates and secret keys, with the name
 * and key id their attributes give. read_safe_bags takes the bags in order, reads the attributes
 * first and then branches on the bag's OID: keys are decrypted with the password, certificates go
 * to OpenSSL through read_bag_certificate, secrets to open_secret_key. A key or certificate that
 * fails ends the whole read, while a secret that does not open is passed over. The state shared
 * between calls is two constant OID tables and OpenSSL's error queue, which is cleared before a
 * certificate is parsed.
 */
#include "fiscal/certificates/pkcs12_bags.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "fiscal/certificates/pkcs12_decrypt.hpp"

namespace qv::fiscal {

namespace {

using der::Bytes;

// The OIDs are held in encoded form, so a bag or attribute is recognised by comparing bytes, with
// no dotted text made for each one.
struct BagOids {
  Bytes shrouded_key = der::oid_from_dotted("1.2.840.113549.1.12.10.1.2");
  Bytes cert = der::oid_from_dotted("1.2.840.113549.1.12.10.1.3");
  Bytes secret = der::oid_from_dotted("1.2.840.113549.1.12.10.1.5");
  Bytes local_key_id = der::oid_from_dotted("1.2.840.113549.1.9.21");
  Bytes friendly_name = der::oid_from_dotted("1.2.840.113549.1.9.20");
  Bytes key_usage = der::oid_from_dotted("2.16.840.1.113894.746875.1.1");
  Bytes any_extended_key_usage = der::oid_from_dotted("2.5.29.37.0");
  Bytes x509_certificate = der::oid_from_dotted("1.2.840.113549.1.9.22.1");
};

const BagOids& oids() {
  // Built at the first call and constant from then on; C++ makes this initialisation happen once
  // even with several threads.
  static const BagOids o;
  return o;
}

bool same(std::span<const uint8_t> a, const Bytes& b) { return std::ranges::equal(a, b); }

// The first value of the first attribute of this type that has one.
const der::Any* first_value(const std::optional<std::vector<der::Attribute>>& attrs, const Bytes& type) {
  // The pointer returned leads into this vector, so it is valid only while the bag's attributes
  // are.
  if (!attrs) return nullptr;
  for (const auto& a : *attrs)
    if (same(a.type, type) && !a.values.empty()) return &a.values.front();
  return nullptr;
}

// An unset member means the attribute is absent or did not decode; the two are not told apart.
struct BagAttributes {
  std::optional<Bytes> local_key_id;
  std::optional<std::string> friendly_name;
  bool any_usage = false;
};

// Big-endian 16-bit units to UTF-8. 00 E9 gives u = 0xE9, below 0x800, so C3 A9; 20 AC gives
// 0x20AC and takes three bytes, E2 82 AC.
std::optional<std::string> bmp_text(std::span<const uint8_t> units) {
  std::string out;
  out.reserve(units.size());
  // Stops before an odd last byte, which is ignored.
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    const uint32_t u = (uint32_t{units[i]} << 8) | units[i + 1];
    // A BMPString has no surrogate pairs, so a surrogate, like 0xFFFF, voids the whole text
    // instead of leaving a gap in it.
    if (u == 0xFFFF || (u >= 0xD800 && u <= 0xDFFF)) return std::nullopt;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// A value that does not decode leaves its attribute unset; it never fails the bag.
BagAttributes read_attributes(const std::optional<std::vector<der::Attribute>>& attrs) {
  const BagOids& o = oids();
  BagAttributes out;
  if (const der::Any* v = first_value(attrs, o.local_key_id)) {
    if (auto id = der::decode_octet_string(v->encode())) out.local_key_id = std::move(*id);
  }
  if (const der::Any* v = first_value(attrs, o.friendly_name)) {
    if (auto units = der::decode_bmp_string(v->encode())) out.friendly_name = bmp_text(*units);
  }
  if (const der::Any* v = first_value(attrs, o.key_usage)) {
    // True only when the attribute's first value is the "any" usage; further values are not looked
    // at.
    if (auto id = der::decode_oid(v->encode())) out.any_usage = same(*id, o.any_extended_key_usage);
  }
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The RFC 2253 form prints the parts last to first, joined by commas: C=BR, O=X, CN=A becomes
  // "CN=A,O=X,C=BR". A name that cannot be printed gives the empty text and does not fail the
  // certificate.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so the text is copied before the BIO is freed on return.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// OpenSSL queues the innermost cause first and the enclosing structures
// after it; an early end anywhere in the queue is "requires more data".
std::string x509_failure_text() {
  std::string cause;
  std::string where;
  bool early_end = false;
  const char* data = nullptr;
  int flags = 0;
  // Each call takes one entry off the queue, so it is empty when the loop ends.
  while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    const int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_ASN1 &&
        (reason == ASN1_R_HEADER_TOO_LONG || reason == ASN1_R_TOO_LONG || reason == ASN1_R_NOT_ENOUGH_DATA))
      early_end = true;
    // The first entry sets the cause and later ones do not replace it, while where is overwritten
    // each time. "wrong tag" followed by an entry with "Type=X509" gives "Parsing Error: wrong tag
    // (Type=X509)".
    if (cause.empty()) {
      const char* why = ERR_reason_error_string(e);
      cause = why ? why : "invalid certificate";
    }
    if ((flags & ERR_TXT_STRING) && data && *data) where = data;  // the outermost field named wins
  }
  if (early_end) return "Parsing requires more data";
  if (cause.empty()) cause = "invalid certificate";
  return "Parsing Error: " + cause + (where.empty() ? "" : " (" + where + ")");
}

}  // namespace

std::expected<ParsedCertificate, Pkcs12Error> read_bag_certificate(std::span<const uint8_t> der) {
  // Entries left by earlier OpenSSL calls would otherwise be read by x509_failure_text as the
  // cause of this failure.
  ERR_clear_error();
  if (der.empty()) return std::unexpected(Pkcs12Error::x509("Parsing requires more data"));
  // d2i_X509 moves this pointer past what it read, which is how the check below notices bytes
  // after the certificate.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(Pkcs12Error::x509(x509_failure_text()));
  if (p != der.data() + der.size()) return std::unexpected(Pkcs12Error::x509("Parsing Error: trailing data"));
  ParsedCertificate out;
  // The bytes as they came, not encoded again, so a hash or signature over them still matches.
  out.der.assign(der.begin(), der.end());
  out.subject = name_text(X509_get_subject_name(cert.get()));
  out.issuer = name_text(X509_get_issuer_name(cert.get()));
  return out;
}

// Peels three layers: the encrypted structure, the decrypted content, and the private key info
// inside, whose algorithm OID names the cipher or MAC the key is for. A failure at any layer gives
// no value and no reason.
std::optional<OpenedSecretKey> open_secret_key(std::span<const uint8_t> secret_value, std::string_view password) {
  auto epki = der::decode_encrypted_private_key_info(secret_value);
  if (!epki) return std::nullopt;
  auto plain = decrypt_pbe_content(epki->algorithm, epki->encrypted_data, password);
  if (!plain) return std::nullopt;
  auto pki = der::decode_private_key_info(plain->view());
  if (!pki) return std::nullopt;
  return OpenedSecretKey{std::move(pki->private_key), std::move(pki->algorithm.oid)};
}

SecretKeyAlgorithm secret_key_algorithm_of(std::span<const uint8_t> oid) {
  using K = SecretKeyAlgorithm::Kind;
  // The size is written out: one entry too many does not compile, and a size too large leaves
  // blank entries at the end.
  static const std::array<std::pair<Bytes, K>, 15> table = {{
      {der::oid_from_dotted("2.16.840.1.101.3.4.1"), K::Aes},
      {der::oid_from_dotted("2.16.840.1.101.3.4.1.2"), K::Aes128Cbc},
      {der::oid_from_dotted("2.16.840.1.101.3.4.1.22"), K::Aes192Cbc},
      {der::oid_from_dotted("2.16.840.1.101.3.4.1.42"), K::Aes256Cbc},
      {der::oid_from_dotted("1.3.14.3.2.7"), K::DesCbc},
      {der::oid_from_dotted("1.2.840.113549.3.7"), K::DesEde3Cbc},
      {der::oid_from_dotted("1.3.6.1.4.1.3029.1.2"), K::BlowfishCbc},
      {der::oid_from_dotted("1.2.840.113549.3.2"), K::Rc2Cbc},
      {der::oid_from_dotted("1.2.840.113549.3.4"), K::Rc4},
      {der::oid_from_dotted("1.2.392.200011.61.1.1.1.4"), K::Camellia256Cbc},
      {der::oid_from_dotted("1.2.840.113549.2.7"), K::HmacSha1},
      {der::oid_from_dotted("1.2.840.113549.2.8"), K::HmacSha224},
      {der::oid_from_dotted("1.2.840.113549.2.9"), K::HmacSha256},
      {der::oid_from_dotted("1.2.840.113549.2.10"), K::HmacSha384},
      {der::oid_from_dotted("1.2.840.113549.2.11"), K::HmacSha512},
  }};
  // The whole OID is compared, so the general AES entry does not catch 2.16.840.1.101.3.4.1.2,
  // which begins with it.
  for (const auto& [id, kind] : table)
    if (same(oid, id)) return SecretKeyAlgorithm{kind, {}};
  // An unlisted algorithm is no failure; its dotted OID is kept so that it can still be named.
  return SecretKeyAlgorithm{K::Other, der::oid_dotted(oid)};
}

std::expected<SafeBagSet, Pkcs12Error> read_safe_bags(std::vector<der::SafeBag> bags, std::string_view password) {
  const BagOids& o = oids();
  SafeBagSet out;
  // A bag of a type other than the three below is skipped without an error.
  for (auto& bag : bags) {
    BagAttributes attrs = read_attributes(bag.attributes);
    if (same(bag.bag_id, o.shrouded_key)) {
      auto epki = der::decode_shrouded_key_bag(bag.bag_value.view());
      if (!epki) return std::unexpected(Pkcs12Error::from_der(std::move(epki.error())));
      auto plain = decrypt_pbe_content(epki->algorithm, epki->encrypted_data, password);
      if (!plain) return std::unexpected(std::move(plain.error()));
      // A key without a local key id is left out, since that id is what ties it to its
      // certificate. It has been decrypted by then, so a wrong password still shows.
      if (attrs.local_key_id)
        out.private_keys.push_back({std::move(*plain), std::move(*attrs.local_key_id), std::move(attrs.friendly_name)});
    } else if (same(bag.bag_id, o.cert)) {
      auto cb = der::decode_cert_bag(bag.bag_value.view());
      if (!cb) return std::unexpected(Pkcs12Error::from_der(std::move(cb.error())));
      if (!same(cb->cert_id, o.x509_certificate))
        return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedCertificateType));
      auto cert = read_bag_certificate(cb->cert_value);
      if (!cert) return std::unexpected(std::move(cert.error()));
      // Unlike a key, a certificate is kept without a local key id, as the certificates of a chain
      // often have none.
      out.certificates.push_back({std::move(cert->der), std::move(cert->subject), std::move(cert->issuer),
                                  std::move(attrs.friendly_name), std::move(attrs.local_key_id), attrs.any_usage});
    } else if (same(bag.bag_id, o.secret)) {
      auto value = der::decode_secret_bag(bag.bag_value.view());
      if (!value) return std::unexpected(Pkcs12Error::from_der(std::move(value.error())));
      auto opened = open_secret_key(*value, password);
      // Only a malformed bag is an error here. A secret that does not open, or has no local key
      // id, is dropped and the other bags are still read.
      if (opened && attrs.local_key_id) {
        out.secret_keys.push_back({std::move(opened->key), std::move(*attrs.local_key_id),
                                   secret_key_algorithm_of(opened->algorithm_oid), std::move(attrs.friendly_name)});
      }
    }
  }
  return out;
}

}  // namespace qv::fiscal
