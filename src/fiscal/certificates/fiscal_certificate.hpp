#pragma once
// The company certificate through which every fiscal signature and every
// mutual-TLS call is made: an A1 file opened in memory, or an A3 card of this
// computer; each kind's signer, and the checks of a signature against the
// certificate's public key.

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db_value.hpp"
#include "db/pool.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/fiscal_types.hpp"
#include "fiscal/certificates/pkcs12_error.hpp"

namespace qv::fiscal {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An opened A1 file. The key, the file and the password are copies owned by
// this value alone (the TLS identity is made again from the file for each
// POST); the file and password bytes are wiped when it is dropped, and the
// key's numbers by OpenSSL when its last holder goes.
struct A1Certificate {
  std::shared_ptr<EVP_PKEY> private_key;  // RSA
  SecretBytes pkcs12_der;
  SecretBytes password;  // UTF-8, as it opened the file
  std::string cert_der;
  std::string cert_base64;
  std::string subject;     // RFC 4514; empty when the certificate does not parse
  std::string serial_hex;  // empty when the certificate does not parse
  std::optional<std::string> cnpj;
  std::optional<std::string> valid_from;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::optional<std::string> valid_to;
};

// A card certificate of this computer, signing through PKCS#11.
struct A3LocalCertificate {
  std::string thumbprint;  // normalised
  A3CertificateRecord record;
  std::string cert_base64;  // the store's Base64 text as given
  std::string cert_der;
  std::string serial;
};

// On a terminal: the server's card, reached through its fiscal signing proxy.
// The token is the installation's bearer token; the private key stays on the server.
struct A3RemoteCertificate {
  std::string thumbprint;  // normalised
  std::string server_host;
  std::string token;
  std::string cert_der;     // from CERTIFICADO_PUB_BASE64
  std::string cert_base64;  // that text without white space
  CertificateInfo info;
  std::string serial;
};

using FiscalCertificate = std::variant<A1Certificate, A3LocalCertificate, A3RemoteCertificate>;

std::expected<A1Certificate, std::string> open_a1_certificate(std::span<const std::uint8_t> pkcs12,
                                                              std::string_view password);

// The TLS client identity of an A1 file, read again by our own reader (so
// that files OpenSSL's import refuses work for TLS too): the RSA key and the
// chain, holder first. A failure is the reader's or the key's error text.
struct A1TlsIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::string> chain_der;
};
std::expected<A1TlsIdentity, std::string> a1_tls_identity(std::span<const std::uint8_t> pkcs12,
                                                          std::string_view password);

// {"cnpj","derBytes","serialHex","subject","tipo":"A1","validFrom","validTo"},
// absent values null, members sorted.
nlohmann::json a1_certificate_summary(const A1Certificate& certificate);

// What the certificate screens show of the loaded certificate, by its kind:
// the A1 summary above; a card of this computer as {"tipo":"A3","mode":"local",
// "thumbprint","subject","issuer","cnpj","validFrom","validTo","serialHex",
// "providerName","derBytes"}; the server's card seen from a terminal as
// {"tipo":"A3","mode":"remote","serverHost", ...the same without
// "providerName"}. Absent values null, members sorted.
nlohmann::json fiscal_certificate_summary(const FiscalCertificate& certificate);

// "A1", or "A3" for both card kinds: the kind as the messages name it.
std::string_view certificate_kind_label(const FiscalCertificate& certificate);

// The text form of an algorithm in messages: "RsaSha1" or "RsaSha256".
std::string_view signature_algorithm_name(SignatureAlgorithm algorithm);

// RSA PKCS#1 v1.5 over the digest of `data`, made by the certificate's kind
// (the key in memory or the card). Big-endian signature bytes.
std::expected<std::string, std::string> certificate_sign(const FiscalCertificate& certificate,
                                                         SignatureAlgorithm algorithm, std::string_view data);

// Whether `signature` is a valid PKCS#1 v1.5 signature of `data`'s digest.
bool verify_xml_signature(EVP_PKEY* public_key, SignatureAlgorithm algorithm, std::string_view data,
                          std::string_view signature);

}  // namespace qv::fiscal

// ---------------------------------------------------------------- the XML signature

namespace qv::fiscal {

struct SignedXml {
  std::string xml;           // the document with the Signature element inserted
  std::string digest_value;  // Base64 of the signed element's digest
};

// An enveloped signature of the first <element> (its `id_attribute` names the
// Reference), RSA PKCS#1 v1.5 with the certificate's signer, checked against
// the certificate's public key before use. The caller's text is not changed.
std::expected<SignedXml, std::string> sign_xml(std::string_view document, std::string_view element,
                                               std::string_view id_attribute, SignatureAlgorithm algorithm,
                                               const FiscalCertificate& certificate);

// The same with the signer and the certificate handed in apart: `cert_der`
// gives the public key of the check (none when it does not parse) and
// `cert_base64` goes into KeyInfo.
using XmlSigner = std::function<std::expected<std::string, std::string>(SignatureAlgorithm, std::string_view)>;
std::expected<SignedXml, std::string> sign_xml_with(std::string_view document, std::string_view element,
                                                    std::string_view id_attribute, SignatureAlgorithm algorithm,
                                                    std::string_view cert_der, std::string_view cert_base64,
                                                    const XmlSigner& signer);

// Where the first "</infNFeSupl>" starts in `text`.
std::optional<std::size_t> find_nfce_supl_end(std::string_view text);

// The DER and the KeyInfo Base64 of a certificate, whatever its kind.
std::string_view certificate_der(const FiscalCertificate& certificate);
std::string_view certificate_base64(const FiscalCertificate& certificate);

}  // namespace qv::fiscal

// ---------------------------------------------------------------- the mutual-TLS POST

namespace qv::fiscal {

// Whole seconds between 5 and 120.
int fiscal_post_timeout_seconds(int seconds);

// One HTTPS POST with the certificate as the TLS client identity: A1 through
// libcurl with the key and chain in memory (connection 12 s, whole exchange
// T), an A3 card through its transports (connection 15 s, send and receive
// T). Any status is a response; only a failed exchange is an error text.
std::expected<FiscalHttpResponse, std::string> fiscal_mtls_post(const FiscalCertificate& certificate,
                                                                std::string_view url, const HttpHeaders& headers,
                                                                std::string_view body, int timeout_seconds);

}  // namespace qv::fiscal

// ---------------------------------------------------------------- loading from the fiscal settings

namespace qv::fiscal {

// A text or blob value as text (invalid UTF-8 replaced); NULL and any other type empty.
std::string column_text(const db::Value& value);
// Column `index` as text, trimmed at both ends, or only at the end when
// `trim_both` is false; an index beyond the row gives the empty text.
std::string row_col_text(const db::ResultRow& row, std::size_t index, bool trim_both);

// The company certificate from the certificate columns of EMPRESA_FISCAL row 1,
// read anew on every call.
std::expected<FiscalCertificate, std::string> load_fiscal_certificate(const db::DbPool& pool);

}  // namespace qv::fiscal
