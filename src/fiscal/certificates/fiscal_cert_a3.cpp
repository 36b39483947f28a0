#include "fiscal/certificates/fiscal_cert_a3.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "fiscal/certificates/x509_der.hpp"

namespace qv::fiscal {

namespace {

std::string hex_upper(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string hex_lower(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The attribute types RFC 4514 gives a short name to.
std::optional<std::string_view> rfc4514_short_name(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_streetAddress: return "STREET";
    case NID_domainComponent: return "DC";
    case NID_userId: return "UID";
    default: return std::nullopt;
  }
}

bool is_text_string(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

std::string escape_rfc4514_value(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    bool lead = i == 0;
    bool trail = i + 1 == v.size();
    if ((lead && (c == '#' || c == ' ')) || (trail && c == ' ')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string dotted_oid(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string rfc4514_attribute(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  auto short_name = rfc4514_short_name(OBJ_obj2nid(obj));
  int type = ASN1_STRING_type(data);
  if (short_name && is_text_string(type)) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) {
      std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
      return std::string(*short_name) + "=" + escape_rfc4514_value(value);
    }
  }
  // The dotted identifier and the value's own DER.
  ASN1_TYPE* any = ASN1_TYPE_new();
  std::string der_hex;
  if (any && ASN1_TYPE_set1(any, type, data) == 1) {
    unsigned char* der = nullptr;
    int n = i2d_ASN1_TYPE(any, &der);
    if (n > 0) {
      der_hex = hex_lower(der, static_cast<std::size_t>(n));
      OPENSSL_free(der);
    }
  }
  ASN1_TYPE_free(any);
  return dotted_oid(obj) + "=#" + der_hex;
}

// Relative names from the last to the first, "," between them, "+" inside one.
std::string rfc4514_name(const X509_NAME* name) {
  if (!name) return {};
  int count = X509_NAME_entry_count(name);
  std::string out;
  int i = count - 1;
  while (i >= 0) {
    int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i));
    int first = i;
    while (first > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, first - 1)) == set) --first;
    if (!out.empty()) out += ',';
    for (int j = first; j <= i; ++j) {
      if (j > first) out += '+';
      out += rfc4514_attribute(X509_NAME_get_entry(name, j));
    }
    i = first - 1;
  }
  return out;
}

std::optional<std::pair<std::string, std::time_t>> utc_text(const ASN1_TIME* t) {
  if (!t) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::pair{text, timegm(&tm)};
}

std::string serial_hex(const X509* x) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_INTEGER(serial, &der);
  if (n <= 0) return {};
  // Skip the tag and the length octets.
  std::size_t pos = 1;
  if (n > 1 && (der[1] & 0x80)) pos = 2 + (der[1] & 0x7f);
  else pos = 2;
  std::string out = pos <= static_cast<std::size_t>(n) ? hex_upper(der + pos, static_cast<std::size_t>(n) - pos) : "";
  OPENSSL_free(der);
  return out;
}

std::optional<std::string> cnpj_in_alt_name(std::string_view value) {
  static constexpr std::string_view oid("\x06\x05\x60\x4C\x01\x03\x03", 7);
  auto at = value.find(oid);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + oid.size(), 40);
  std::size_t run = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] >= '0' && rest[i] <= '9') {
      if (++run == 14) return std::string(rest.substr(i - 13, 14));
    } else {
      run = 0;
    }
  }
  return std::nullopt;
}

std::optional<std::string> cnpj_of(const X509* x) {
  int count = X509_get_ext_count(x);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                           static_cast<std::size_t>(ASN1_STRING_length(data)));
    if (auto c = cnpj_in_alt_name(bytes)) return c;
  }
  return find_cnpj_digits(rfc4514_name(X509_get_subject_name(x)));
}

std::string not_found_text(std::string_view normalized) {
  return "Certificado Digital A3 (" + std::string(normalized) +
         ") não encontrado no repositório do Windows (CurrentUser\\MY). Verifique se o token/cartão está conectado e "
         "instalado.";
}

std::string open_failure_text(const platform::Pkcs11Failure& f) {
  if (f.rv) {
    return fmt::format(
        "Não foi possível abrir o Repositório de Certificados do Windows (CurrentUser\\MY, código PKCS#11 0x{:08X}).",
        static_cast<unsigned long>(*f.rv));
  }
  return "Não foi possível abrir o Repositório de Certificados do Windows (CurrentUser\\MY, módulo PKCS#11: " + f.text +
         ").";
}

CK_ATTRIBUTE class_attr(CK_OBJECT_CLASS* cls) { return CK_ATTRIBUTE{CKA_CLASS, cls, sizeof *cls}; }

// The certificates of one token; a token that cannot be read is left out, as
// a card pulled out while the store was read.
void read_token(const std::shared_ptr<platform::Pkcs11Module>& module, CK_SLOT_ID slot,
                std::vector<StoreCertificate>& out) {
  CK_TOKEN_INFO token{};
  if (module->fn()->C_GetTokenInfo(slot, &token) != CKR_OK) return;
  auto session = platform::open_pkcs11_session(module, slot);
  if (!session) return;
  std::string manufacturer = platform::pkcs11_text(token.manufacturerID, sizeof token.manufacturerID);
  std::string model = platform::pkcs11_text(token.model, sizeof token.model);
  std::string provider = manufacturer.empty() ? model : model.empty() ? manufacturer : manufacturer + " " + model;

  std::vector<std::string> key_ids;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    auto keys = platform::find_pkcs11_objects(*session, {class_attr(&cls)});
    if (!keys) continue;
    for (auto k : *keys) {
      if (auto id = platform::pkcs11_attribute(*session, k, CKA_ID)) key_ids.push_back(*id);
    }
  }
  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  auto certs = platform::find_pkcs11_objects(
      *session, {class_attr(&cert_class), CK_ATTRIBUTE{CKA_CERTIFICATE_TYPE, &x509, sizeof x509}});
  if (!certs) return;
  for (auto c : *certs) {
    auto der = platform::pkcs11_attribute(*session, c, CKA_VALUE);
    if (!der) continue;
    StoreCertificate sc;
    sc.der = std::move(*der);
    sc.ckaId = platform::pkcs11_attribute(*session, c, CKA_ID).value_or("");
    sc.slot = slot;
    sc.hasKeyObject = !sc.ckaId.empty() && std::find(key_ids.begin(), key_ids.end(), sc.ckaId) != key_ids.end();
    if (!provider.empty()) sc.providerName = provider;
    sc.protectedAuthPath = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    out.push_back(std::move(sc));
  }
}

}  // namespace

nlohmann::ordered_json a3_certificate_json(const A3CertificateRecord& r) {
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["thumbprint"] = r.thumbprint;
  j["subject"] = r.info.subject;
  j["issuer"] = r.info.issuer;
  j["cnpj"] = opt(r.info.cnpj);
  j["serialHex"] = r.info.serialHex;
  j["validFrom"] = opt(r.info.validFrom);
  j["validTo"] = opt(r.info.validTo);
  j["isValidNow"] = r.info.isValidNow;
  j["hasPrivateKey"] = r.hasPrivateKey;
  j["certDerB64"] = r.certDerB64;
  j["providerName"] = opt(r.providerName);
  return j;
}

std::string normalize_thumbprint(std::string_view text) {
  std::string out;
  out.reserve(40);
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) out += c;
    else if (c >= 'a' && c <= 'f') out += static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::expected<std::array<std::uint8_t, 20>, std::string> thumbprint_bytes(std::string_view text) {
  std::string n = normalize_thumbprint(text);
  if (n.size() != 40) {
    return std::unexpected(
        "Thumbprint SHA-1 do certificado A3 inválido (esperado 40 caracteres hexadecimais, recebido " +
        std::to_string(n.size()) + ").");
  }
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::array<std::uint8_t, 20> out{};
  for (std::size_t i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(val(n[2 * i]) * 16 + val(n[2 * i + 1]));
  return out;
}

std::string der_thumbprint(std::string_view der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return hex_upper(md, sizeof md);
}

std::expected<PersonalStore, std::string> open_personal_store() {
  auto module = platform::acquire_pkcs11_module();
  if (!module) return std::unexpected(open_failure_text(module.error()));
  PersonalStore store;
  store.module = *module;
  CK_ULONG count = 0;
  CK_RV rv = store.module->fn()->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return std::unexpected(open_failure_text({rv, "C_GetSlotList"}));
  std::vector<CK_SLOT_ID> slots(count);
  if (count > 0) {
    rv = store.module->fn()->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) return std::unexpected(open_failure_text({rv, "C_GetSlotList"}));
    slots.resize(count);
  }
  for (auto slot : slots) read_token(store.module, slot, store.certificates);
  return store;
}

std::expected<StoreCertificate, std::string> find_store_certificate(const PersonalStore& store,
                                                                    std::string_view thumbprint) {
  auto bytes = thumbprint_bytes(thumbprint);
  if (!bytes) return std::unexpected(bytes.error());
  std::string wanted = hex_upper(bytes->data(), bytes->size());
  for (const auto& c : store.certificates) {
    if (der_thumbprint(c.der) == wanted) return c;
  }
  return std::unexpected(not_found_text(wanted));
}

std::optional<A3CertificateRecord> a3_certificate_record(const StoreCertificate& certificate) {
  if (certificate.der.empty()) return std::nullopt;
  A3CertificateRecord r;
  r.thumbprint = der_thumbprint(certificate.der);
  r.hasPrivateKey = certificate.hasKeyObject;
  if (r.hasPrivateKey) r.providerName = certificate.providerName;
  r.info = certificate_info(certificate.der);
  r.certDerB64 = common::base64_encode(certificate.der);
  return r;
}

std::expected<A3CertificateRecord, std::string> a3_certificate_by_thumbprint(std::string_view thumbprint) {
  auto store = open_personal_store();
  if (!store) return std::unexpected(store.error());
  auto cert = find_store_certificate(*store, thumbprint);
  if (!cert) return std::unexpected(cert.error());
  auto record = a3_certificate_record(*cert);
  if (!record) return std::unexpected("Falha ao ler metadados X.509 do certificado selecionado no token.");
  if (!record->hasPrivateKey)
    return std::unexpected("O certificado selecionado não possui chave privada associada no token.");
  return *record;
}

std::expected<std::vector<A3CertificateRecord>, std::string> list_store_certificates() {
  auto store = open_personal_store();
  if (!store) return std::unexpected(store.error());
  std::vector<A3CertificateRecord> out;
  for (const auto& c : store->certificates) {
    auto r = a3_certificate_record(c);
    if (r && r->hasPrivateKey) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(), [](const A3CertificateRecord& a, const A3CertificateRecord& b) {
    if (a.info.isValidNow != b.info.isValidNow) return a.info.isValidNow;
    if (a.info.cnpj.has_value() != b.info.cnpj.has_value()) return a.info.cnpj.has_value();
    if (a.info.validTo.has_value() != b.info.validTo.has_value()) return a.info.validTo.has_value();
    if (a.info.validTo && *a.info.validTo != *b.info.validTo) return *a.info.validTo > *b.info.validTo;
    return false;
  });
  return out;
}

CertificateInfo certificate_info(std::string_view der) {
  CertificateInfo info;
  auto x = x509_of(der);
  if (!x) return info;
  info.subject = rfc4514_name(X509_get_subject_name(x.get()));
  info.issuer = rfc4514_name(X509_get_issuer_name(x.get()));
  info.serialHex = serial_hex(x.get());
  info.cnpj = cnpj_of(x.get());
  auto from = utc_text(X509_get0_notBefore(x.get()));
  auto to = utc_text(X509_get0_notAfter(x.get()));
  if (from) info.validFrom = from->first;
  if (to) info.validTo = to->first;
  if (from && to) {
    std::time_t now = std::time(nullptr);
    info.isValidNow = from->second <= now && now <= to->second;
  }
  return info;
}

std::optional<std::string> certificate_cnpj(std::string_view der) {
  auto x = x509_of(der);
  if (!x) return std::nullopt;
  return cnpj_of(x.get());
}

std::optional<std::string> find_cnpj_digits(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j - i == 14) return std::string(text.substr(i, 14));
    i = j;
  }
  return std::nullopt;
}

}  // namespace qv::fiscal
