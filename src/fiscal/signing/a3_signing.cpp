/*
 * Signs with a card's RSA key through PKCS#11. a3_sign takes the device lock and passes the data
 * to a3_sign_unlocked, which hashes it; a3_sign_digest_unlocked then finds the certificate by
 * thumbprint, opens a session on its slot, logs in, finds the key and has the token sign. PKCS#11
 * failures are mapped onto the card codes and worded by a3_error_text, which also drops the stored
 * PIN on a refusal, so merely making such a text has a side effect. Lookup errors are passed on as
 * they come.
 */
#include "fiscal/signing/a3_signing.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"

namespace qv::fiscal {

namespace {

// Operation names quoted in the messages; they have to read well both in parentheses and after
// "durante".
constexpr std::string_view kKeyAccess = "acesso à chave privada do certificado";
constexpr std::string_view kPinCheck = "validação do PIN PKCS#11";
constexpr std::string_view kSignSize = "cálculo de tamanho da assinatura PKCS#11";
constexpr std::string_view kSign = "assinatura digital PKCS#11";

// digest_info ends with the digest's own length byte, so appending the raw digest completes the
// structure. SHA-256: 19 prefix bytes, the last 0x20, then 32 of digest, 51 in all.
struct DigestSpec {
  const EVP_MD* (*md)();
  std::string_view digest_info;  // the DER prefix of the DigestInfo
  std::size_t length;
};

DigestSpec spec_of(A3DigestAlgorithm a) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte inside each prefix. Read as a C string, the 15-byte SHA-1
  // prefix would stop after 12 bytes.
  switch (a) {
    case A3DigestAlgorithm::Sha1:
      return {EVP_sha1, "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14"sv, 20};
    case A3DigestAlgorithm::Sha256:
      return {EVP_sha256, "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"sv, 32};
    case A3DigestAlgorithm::Sha384:
      return {EVP_sha384, "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30"sv, 48};
    case A3DigestAlgorithm::Sha512:
      return {EVP_sha512, "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40"sv, 64};
  }
  return {EVP_sha256, {}, 32};
}

// Always eight upper-case digits: 1223 becomes "000004C7".
std::string hex8(std::uint32_t v) { return fmt::format("{:08X}", v); }

}  // namespace

// Not recursive: a thread that already holds it has to call the unlocked functions, since a3_sign
// would lock it a second time.
std::mutex& a3_device_lock() {
  static std::mutex m;
  return m;
}

// The same five codes for which a3_error_text clears the stored PIN; a code added to one list
// belongs in the other.
bool is_a3_pin_code(std::uint32_t code) {
  return code == kA3Cancelled || code == kA3CancelledHresult || code == kA3WrongPin || code == kA3PinBlocked ||
         code == kA3CancelledByUser;
}

std::string a3_error_text(std::uint32_t code, std::string_view o, std::string_view shown) {
  std::string op(o);
  // Used by the default text alone. The no-card and no-reader texts build their own form, without
  // the word "Windows" when `shown` is empty.
  std::string code_text = shown.empty() ? "Windows 0x" + hex8(code) : std::string(shown);
  switch (code) {
    case kA3Cancelled:
    case kA3CancelledHresult:
    case kA3CancelledByUser:
      clear_a3_pin();
      return "Operação com Certificado A3 cancelada pelo usuário (" + op + "). O PIN em cache foi limpo por segurança.";
    // A token counts wrong PINs and locks itself after a few, so a refused one must not be sent
    // again by the next signature.
    case kA3WrongPin:
      clear_a3_pin();
      return "PIN do Certificado A3 incorreto (" + op +
             "). O PIN salvo foi limpo automaticamente para evitar o bloqueio do token/cartão. Informe o PIN correto "
             "nas Configurações Fiscais.";
    case kA3PinBlocked:
      clear_a3_pin();
      return "O PIN do Certificado A3 está BLOQUEADO no token/cartão (" + op +
             "). O PIN salvo foi limpo. Desbloqueie o token com o código PUK no gerenciador do fabricante antes de "
             "tentar novamente.";
    case kA3NoCard:
    case kA3CardRemoved:
      return "Token/Cartão do Certificado A3 não detectado ou removido (" + op + ", código " +
             (shown.empty() ? "0x" + hex8(code) : std::string(shown)) +
             "). Verifique se o dispositivo está conectado à porta USB.";
    case kA3NoReaders:
      return "Nenhuma leitora de Smartcard/Token USB encontrada neste computador (" + op + ", código " +
             (shown.empty() ? "0x" + hex8(code) : std::string(shown)) +
             "). Verifique os drivers do fabricante do certificado A3.";
    case kA3ServiceStopped:
      return "Serviço 'Cartão Inteligente' (pcscd) do Windows está parado (" + op +
             "). Inicie o serviço e tente novamente.";
    case kA3BadFlags:
      return "O driver CSP/KSP do Certificado A3 rejeitou as flags criptográficas solicitadas pelo Windows durante " +
             op + " (NTE_BAD_FLAGS / 0x80090009).";
    default:
      return "Falha no Certificado Digital A3 durante " + op + " (código " + code_text + ").";
  }
}

// Codes that come out as none, CKR_PIN_EXPIRED among them, get the general text and leave the
// stored PIN in place.
std::optional<std::uint32_t> a3_code_of_pkcs11(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return kA3WrongPin;
    case CKR_PIN_LOCKED:
      return kA3PinBlocked;
    case CKR_FUNCTION_CANCELED:
      return kA3Cancelled;
    case CKR_TOKEN_NOT_PRESENT:
      return kA3NoCard;
    case CKR_DEVICE_REMOVED:
      return kA3CardRemoved;
    default:
      return std::nullopt;
  }
}

// The mapping looks at the whole result, the quoted number at its low 32 bits. CKR_DEVICE_ERROR
// (0x30) maps to nothing, so 0xFFFFFFFF selects the default text, which quotes "PKCS#11
// 0x00000030".
std::string a3_pkcs11_error_text(CK_RV rv, std::string_view operation) {
  std::string shown = "PKCS#11 0x" + hex8(static_cast<std::uint32_t>(rv));
  // A result outside the table never lands on one of its codes by chance.
  return a3_error_text(a3_code_of_pkcs11(rv).value_or(0xFFFFFFFFu), operation, shown);
}

std::expected<std::string, std::string> a3_sign(std::string_view thumbprint, SignatureAlgorithm algorithm,
                                                std::string_view data) {
  // Held from the certificate search to the finished signature, so no other holder's login or
  // signature comes in between.
  std::lock_guard lock(a3_device_lock());
  return a3_sign_unlocked(thumbprint,
                          algorithm == SignatureAlgorithm::RsaSha1 ? A3DigestAlgorithm::Sha1 : A3DigestAlgorithm::Sha256,
                          data);
}

std::expected<std::string, std::string> a3_sign_unlocked(std::string_view thumbprint, A3DigestAlgorithm algorithm,
                                                         std::string_view data) {
  DigestSpec spec = spec_of(algorithm);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &md_len, spec.md(), nullptr) != 1) {
    // The code is outside the table, so a hashing failure gets the general text and does not touch
    // the PIN.
    return std::unexpected(a3_error_text(0xFFFFFFFFu, kSign, "OpenSSL"));
  }
  return a3_sign_digest_unlocked(thumbprint, algorithm,
                                 std::string_view(reinterpret_cast<const char*>(md), md_len));
}

std::expected<std::string, std::string> a3_sign_digest_unlocked(std::string_view thumbprint,
                                                                A3DigestAlgorithm algorithm, std::string_view digest) {
  auto store = open_personal_store();
  if (!store) return std::unexpected(store.error());
  auto cert = find_store_certificate(*store, thumbprint);
  if (!cert) return std::unexpected(cert.error());

  // Declared after `store`, so it is destroyed first, while the module it was opened on is still
  // held there.
  auto session = platform::open_pkcs11_session(store->module, cert->slot);
  if (!session) return std::unexpected(a3_pkcs11_error_text(session.error(), kKeyAccess));
  auto* f = session->fn();

  CK_RV rv;
  const auto pin = load_a3_pin();
  // A stored PIN goes before the reader's PIN pad. With neither, the function returns without
  // calling C_Login, so no attempt is spent on the token.
  if (pin) {
    rv = f->C_Login(session->handle(), CKU_USER,
                    reinterpret_cast<unsigned char*>(const_cast<char*>(pin->str().data())), pin->str().size());
  } else if (cert->protectedAuthPath) {
    // The reader's own PIN pad asks for it.
    rv = f->C_Login(session->handle(), CKU_USER, nullptr, 0);
  } else {
    return std::unexpected("PIN do Certificado A3 não informado (" + std::string(kKeyAccess) +
                           "). Informe o PIN nas Configurações Fiscais.");
  }
  // PKCS#11 shares the login state among the application's sessions on a token. Finding it already
  // logged in is therefore no failure, but only a login made here is marked on this session.
  if (rv == CKR_OK) session->mark_logged_in();
  else if (rv != CKR_USER_ALREADY_LOGGED_IN) return std::unexpected(a3_pkcs11_error_text(rv, kPinCheck));

  // The private key is recognised by carrying the same CKA_ID as the certificate. The search has
  // to follow the login, because private objects are hidden before it.
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  auto keys = platform::find_pkcs11_objects(
      *session, {CK_ATTRIBUTE{CKA_CLASS, &cls, sizeof cls},
                 CK_ATTRIBUTE{CKA_ID, const_cast<char*>(cert->ckaId.data()), cert->ckaId.size()}});
  if (!keys) return std::unexpected(a3_pkcs11_error_text(keys.error(), kKeyAccess));
  if (keys->empty()) return std::unexpected(a3_pkcs11_error_text(CKR_KEY_HANDLE_INVALID, kKeyAccess));

  DigestSpec spec = spec_of(algorithm);
  // Matters for callers that bring their own digest: 20 bytes announced as SHA-256 are refused
  // here, before the prefix could claim a length of 32.
  if (digest.size() != spec.length) return std::unexpected(a3_pkcs11_error_text(CKR_DATA_LEN_RANGE, kSign));
  std::string info(spec.digest_info);
  info.append(digest);

  // CKM_RSA_PKCS only pads and signs what it is given, so the DigestInfo must already be complete.
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  rv = f->C_SignInit(session->handle(), &mech, keys->front());
  if (rv != CKR_OK) return std::unexpected(a3_pkcs11_error_text(rv, kSign));
  // A key that wants the PIN for each use must get it between C_SignInit and C_Sign, so this call
  // cannot move up to the first login.
  rv = platform::pkcs11_login_for_operation(*session, keys->front(), pin ? &pin->str() : nullptr);
  if (rv != CKR_OK) return std::unexpected(a3_pkcs11_error_text(rv, kPinCheck));
  auto* in = reinterpret_cast<unsigned char*>(info.data());
  CK_ULONG size = 0;
  // With no buffer C_Sign only reports the size and keeps the operation open, so the second call
  // needs no new C_SignInit.
  rv = f->C_Sign(session->handle(), in, info.size(), nullptr, &size);
  // A size of zero reported with CKR_OK is turned into CKR_GENERAL_ERROR, so that the message does
  // not quote a success code.
  if (rv != CKR_OK || size == 0) return std::unexpected(a3_pkcs11_error_text(rv == CKR_OK ? CKR_GENERAL_ERROR : rv, kSignSize));
  std::string signature(size, '\0');
  rv = f->C_Sign(session->handle(), in, info.size(), reinterpret_cast<unsigned char*>(signature.data()), &size);
  if (rv != CKR_OK) return std::unexpected(a3_pkcs11_error_text(rv, kSign));
  // The second call sets `size` to the bytes really written, which may be fewer than announced.
  signature.resize(size);
  return signature;
}

// Needs neither session nor PIN. A certificate that cannot be found counts as no support, and so
// does a token that lists the mechanism without the signing flag.
bool a3_token_has_rsa_pss(std::string_view thumbprint) {
  auto store = open_personal_store();
  if (!store) return false;
  auto cert = find_store_certificate(*store, thumbprint);
  if (!cert) return false;
  CK_MECHANISM_INFO info{};
  return store->module->fn()->C_GetMechanismInfo(cert->slot, CKM_RSA_PKCS_PSS, &info) == CKR_OK &&
         (info.flags & CKF_SIGN) != 0;
}

}  // namespace qv::fiscal
