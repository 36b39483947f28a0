// The enveloped XML signature of the fiscal documents, in the exact form the
// SEFAZ web services and the national NFS-e service accept: the element's
// canonical digest, a SignedInfo built as fixed text and signed as it stands,
// the certificate in KeyInfo.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/base64.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/signing/fiscal_sign.hpp"

namespace qv::fiscal {

namespace {

// The signed form of SignedInfo carries the namespace itself, because canonicalising it alone
// brings down the declaration of the enclosing Signature. In the document it is inherited, so this
// opening is swapped for a bare <SignedInfo> when the block is built.
constexpr std::string_view kSignedInfoStart = "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">";

// Every algorithm other than RsaSha1 is hashed with SHA-256; sign_xml_with names the algorithms in
// SignedInfo by the same test, and the two must agree.
std::string digest_base64(SignatureAlgorithm a, std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, a == SignatureAlgorithm::RsaSha1 ? EVP_sha1() : EVP_sha256(),
             nullptr);
  return common::base64_encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The RSA public key of a DER certificate, or none.
std::shared_ptr<EVP_PKEY> read_public_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  // X509_get_pubkey returns a reference of its own, so the certificate can be freed before the key
  // is used.
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  if (!k) return nullptr;
  // Ownership passes before the type is tested, so a key that is not RSA is freed on the way out.
  std::shared_ptr<EVP_PKEY> key(k, EvpPkeyFree{});
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return nullptr;
  return key;
}

// The same, kept for the few certificates a shop signs with: reading a
// certificate costs a fifth of a signature's work, and every document signed
// checks its signature against the certificate's key.
std::shared_ptr<EVP_PKEY> public_key_of(std::string_view der) {
  // Entries are matched by the whole DER text, so a renewed certificate gets an entry of its own.
  struct Known {
    std::string der;
    std::shared_ptr<EVP_PKEY> key;
  };
  constexpr std::size_t kKept = 8;
  static std::mutex mutex;
  static std::vector<Known> known;
  {
    // The lock is not held while a certificate is parsed. Two threads that miss together may both
    // parse and store it, which costs a slot but gives either of them a valid key.
    std::lock_guard lock(mutex);
    for (const auto& k : known)
      if (k.der == der) return k.key;
  }
  std::shared_ptr<EVP_PKEY> key = read_public_key(der);
  // A failure is not remembered; the next call with that certificate parses it again.
  if (!key) return key;
  std::lock_guard lock(mutex);
  // The entry stored longest ago goes, however recently it was used: a ninth certificate pushes
  // out the first. Callers holding that key keep it alive through their shared_ptr.
  if (known.size() >= kKept) known.erase(known.begin());
  known.push_back({std::string(der), key});
  return key;
}

// The value of `name`="…" (or '…') in the start tag, taken as written.
std::optional<std::string_view> attribute_value(std::string_view start_tag, std::string_view name) {
  // The double-quoted form is looked for in the whole tag before the single-quoted one. The result
  // is a view into the tag, with entities left unresolved.
  for (char quote : {'"', '\''}) {
    std::string pattern = std::string(name) + "=" + quote;
    auto at = start_tag.find(pattern);
    if (at == std::string_view::npos) continue;
    auto from = at + pattern.size();
    auto to = start_tag.find(quote, from);
    if (to == std::string_view::npos) continue;
    return start_tag.substr(from, to - from);
  }
  return std::nullopt;
}

// Takes the first default declaration in the document's text. Prefixed ones such as xmlns:ds=" do
// not match, as the pattern wants the equals sign right after the name.
std::optional<std::string> document_default_namespace(std::string_view document) {
  constexpr std::string_view pattern = "xmlns=\"";
  auto at = document.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  auto to = document.find('"', at + pattern.size());
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(document.substr(at + pattern.size(), to - at - pattern.size()));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Gives the offset where the closing tag begins, not where it ends; the caller adds the tag's
// length.
std::optional<std::size_t> find_nfce_supl_end(std::string_view text) {
  auto at = text.find("</infNFeSupl>");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// The view points into the certificate object, which has to outlive it.
std::string_view certificate_der(const FiscalCertificate& c) {
  return std::visit([](const auto& k) -> std::string_view { return k.cert_der; }, c);
}

std::string_view certificate_base64(const FiscalCertificate& c) {
  return std::visit([](const auto& k) -> std::string_view { return k.cert_base64; }, c);
}

std::expected<SignedXml, std::string> sign_xml(std::string_view document, std::string_view element,
                                               std::string_view id_attribute, SignatureAlgorithm algorithm,
                                               const FiscalCertificate& certificate) {
  // The lambda refers to the caller's certificate, and sign_xml_with calls it before returning, so
  // nothing needs to be copied.
  return sign_xml_with(document, element, id_attribute, algorithm, certificate_der(certificate),
                       certificate_base64(certificate), [&](SignatureAlgorithm a, std::string_view data) {
                         return certificate_sign(certificate, a, data);
                       });
}

// Signs the first element of the given name and returns the document with the Signature block
// inserted, along with the base64 digest. The steps depend on each other: the digest goes into
// SignedInfo, SignedInfo goes to the signer, and the signature goes into the block. The signer is
// called once, after the element has been found and canonicalised.
std::expected<SignedXml, std::string> sign_xml_with(std::string_view document, std::string_view element,
                                                    std::string_view id_attribute, SignatureAlgorithm algorithm,
                                                    std::string_view cert_der, std::string_view cert_base64,
                                                    const XmlSigner& signer) {
  const std::string name(element);
  std::shared_ptr<EVP_PKEY> public_key = public_key_of(cert_der);

  const std::string open = "<" + name;
  const auto start = document.find(open);
  if (start == std::string_view::npos)
    return std::unexpected("Elemento <" + name + "> não encontrado no XML para assinatura.");
  // "<infNFe" is also how "<infNFeSupl" begins, so the next character has to end the name. A
  // longer name is reported as malformed; the search does not go on to a later match.
  const auto after = start + open.size();
  if (after >= document.size() || !(is_blank(document[after]) || document[after] == '/' || document[after] == '>'))
    return std::unexpected("Tag <" + name + "> malformada no XML.");
  // The first closing tag after the start is taken, so the element must not contain another of its
  // own name.
  const std::string close = "</" + name + ">";
  const auto close_at = document.find(close, start);
  if (close_at == std::string_view::npos)
    return std::unexpected("Tag de fechamento </" + name + "> não encontrada no XML.");
  const auto end = close_at + close.size();
  const std::string_view element_text = document.substr(start, end - start);

  // Only the start tag is searched for the attribute, so an Id on a child element is not taken by
  // mistake.
  const auto gt = element_text.find('>');
  if (gt == std::string_view::npos) return std::unexpected("Tag de abertura sem '>' ao extrair atributo Id.");
  auto id = attribute_value(element_text.substr(0, gt), id_attribute);
  if (!id) return std::unexpected("Atributo " + std::string(id_attribute) + " não encontrado no elemento a assinar.");

  // The string has to live through the next call, which receives only a view of it.
  auto inherited = document_default_namespace(document);
  auto canonical =
      canonicalize_c14n(element_text, inherited ? std::optional<std::string_view>(*inherited) : std::nullopt);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string digest = digest_base64(algorithm, *canonical);

  const bool sha1 = algorithm == SignatureAlgorithm::RsaSha1;
  std::string signed_info;
  signed_info.reserve(1024);
  signed_info += kSignedInfoStart;
  // This text is written directly in canonical form, with start and end tag even for empty
  // elements and no blanks between them, because it is signed without passing through
  // canonicalize_c14n. A verifier canonicalises SignedInfo again, so one added space or
  // self-closed tag would make the signature fail.
  signed_info +=
      "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></CanonicalizationMethod>"
      "<SignatureMethod Algorithm=\"";
  signed_info += sha1 ? "http://www.w3.org/2000/09/xmldsig#rsa-sha1" : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  signed_info += "\"></SignatureMethod><Reference URI=\"#";
  // The value goes in as it stands in the attribute: Id="NFe123" gives URI="#NFe123".
  signed_info += *id;
  signed_info +=
      "\"><Transforms><Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></Transform>"
      "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></Transform></Transforms>"
      "<DigestMethod Algorithm=\"";
  signed_info += sha1 ? "http://www.w3.org/2000/09/xmldsig#sha1" : "http://www.w3.org/2001/04/xmlenc#sha256";
  signed_info += "\"></DigestMethod><DigestValue>";
  signed_info += digest;
  signed_info += "</DigestValue></Reference></SignedInfo>";

  // The signer receives the SignedInfo text itself, not its hash; hashing is part of its work.
  auto signature = signer(algorithm, signed_info);
  if (!signature) return std::unexpected(signature.error());
  std::string sig = std::move(*signature);
  if (public_key && !verify_xml_signature(public_key.get(), algorithm, signed_info, sig)) {
    // Some card middleware hands the signature back little-endian.
    std::string reversed(sig.rbegin(), sig.rend());
    // The reversed bytes count only if they verify in their turn, so a signature from another key
    // still ends in this error.
    if (!verify_xml_signature(public_key.get(), algorithm, signed_info, reversed))
      return std::unexpected("Assinatura digital (" + std::string(signature_algorithm_name(algorithm)) +
                             ") retornada pelo certificado não conferiu com a chave pública X.509 (" +
                             std::to_string(sig.size()) + " bytes).");
    sig = std::move(reversed);
  }

  std::string block;
  block.reserve(signed_info.size() + cert_base64.size() + 1024);
  block += "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>";
  // Leaves out the opening with the namespace and keeps the rest byte for byte as signed.
  block += std::string_view(signed_info).substr(kSignedInfoStart.size());
  block += "<SignatureValue>";
  block += common::base64_encode(sig);
  block += "</SignatureValue><KeyInfo><X509Data><X509Certificate>";
  block += cert_base64;
  block += "</X509Certificate></X509Data></KeyInfo></Signature>";

  // The block normally follows the signed element at once. In an NFC-e the infNFeSupl group stands
  // between infNFe and Signature, so there the block goes behind that group.
  std::size_t place = end;
  if (name == "infNFe") {
    std::string_view rest = document.substr(end);
    std::size_t skip = 0;
    while (skip < rest.size() && is_blank(rest[skip])) ++skip;
    // With infNFe ending at 100, two blanks, and the supplement's closing tag 50 bytes into the
    // remaining text, the place is 100 + 2 + 50 + 13 = 165.
    if (rest.substr(skip).starts_with("<infNFeSupl")) {
      if (auto supl = find_nfce_supl_end(rest.substr(skip)))
        place = end + skip + *supl + std::string_view("</infNFeSupl>").size();
    }
  }
  std::string out;
  out.reserve(document.size() + block.size());
  // Both halves of the document are copied unchanged; indenting or rewriting the element after
  // this point would no longer match the digest.
  out.append(document.substr(0, place));
  out += block;
  out.append(document.substr(place));
  return SignedXml{std::move(out), digest};
}

}  // namespace qv::fiscal
