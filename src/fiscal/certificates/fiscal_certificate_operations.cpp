/*
 * Checks and stores the company's choice of certificate for the settings screen and answers it in
 * JSON. Each panel function first calls ensure_fiscal_schema; those that take a certificate check
 * it before the UPDATE of row 1 of EMPRESA_FISCAL, so a refused one leaves the stored one in
 * place. The functions that change something read the company record again at the end, so the
 * reply shows what was stored. The card's PIN is kept apart from that row, in the PIN store, and
 * is set or cleared beside it. Choosing or listing cards outside a terminal also starts the
 * signing proxy that terminals use.
 */
#include "fiscal/certificates/fiscal_certificate_operations.hpp"

#include <array>
#include <span>
#include <variant>

#include "common/text.hpp"
#include "db/install_config.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// The port the messages and replies name: the proxy's fixed port, not a setting.
constexpr int kProxyPort = 3052;
// Base64 turns 3 bytes into 4 characters, so 7,340,032 characters / 4 * 3 gives the decoded size,
// 5.25 MiB. Counting characters lets the upload be refused before anything is decoded.
constexpr std::size_t kMaxBase64Chars = 0x700000;  // 5,505,024 decoded bytes
constexpr std::string_view kTestText = "Quintavelor-Cert-HealthCheck-v1";

// A text member as it stands; absent or of another type, the empty text.
std::string text_member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Set only by the JSON value true.
bool flag_member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// Tells an absent member from one that is present but false, a difference flag_member hides. The
// two names of the PIN's persistence flag need it to decide which one counts.
bool has_member(const json& payload, std::string_view key) {
  return payload.is_object() && payload.contains(key);
}

// Every Unicode white-space character removed, wherever it stands. Bytes that
// are not UTF-8 are kept (the Base64 check refuses them).
std::string without_unicode_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone: 0xE2 >> 4 is 0xE, so three bytes. A byte that
    // cannot lead a sequence counts as one.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop below
    // inside the view.
    if (i + len > s.size()) len = 1;
    char32_t cp = b;
    if (len > 1) {
      // The mask keeps the lead byte's payload: 0x7F >> 3 is 0x0F for three bytes. E2 80 89 then
      // gives 0x2, 0x80 and 0x2009, a thin space, which is dropped.
      cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (!common::is_unicode_whitespace(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string db_failure(const db::DbError& e) { return db::db_error_message(e); }

// Row 1 of EMPRESA_FISCAL, made with the schema's defaults when missing.
db::ClientResult<void> ensure_company_row(db::Connection& c) {
  // Run on the same connection just before the UPDATE. That statement names ID = 1, and on an
  // empty table it would change no row and still report no error, so the certificate would be lost
  // silently.
  auto found = c.query("SELECT ID FROM EMPRESA_FISCAL WHERE ID = 1");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->empty()) return {};
  return c.exec("INSERT INTO EMPRESA_FISCAL (ID, REGIME_TRIBUTARIO, AMBIENTE) VALUES (1, 'SIMPLES_NACIONAL', 'HOMOLOGACAO')");
}

// The certificate's UPDATE: with the validity cast when there is one, and on
// its failure (or without one) once more with the current time.
db::ClientResult<void> store_with_validity(db::Connection& c, std::string_view with_validity,
                                           std::string_view with_now, std::vector<db::Param> params,
                                           const std::string& validity) {
  if (!validity.empty()) {
    // A copy, because the second statement has one placeholder fewer and needs the list without
    // the validity.
    std::vector<db::Param> all = params;
    // Appended last, as the cast is the last placeholder of the statement. A new placeholder after
    // it would shift the values.
    all.emplace_back(validity);
    // The error of this first try is dropped; the caller sees only the outcome of the second. A
    // validity the database cannot cast therefore does not stop the certificate from being stored.
    if (auto r = c.exec(with_validity, all)) return {};
  }
  return c.exec(with_now, params);
}

// Called after a write, it loads the record anew instead of patching an older copy. If that read
// fails, the caller gets the error although the write is already done.
std::expected<json, std::string> company_record(const db::DbPool& pool) {
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  return fiscal_company_reply(std::move(*company));
}

bool is_terminal() { return db::get_install_config().install_role == "terminal"; }

}  // namespace

// Only swaps and drops letters and checks nothing: a text that is no timestamp fails in the CAST,
// and store_with_validity then uses the current time. An empty text stays empty and skips the CAST
// altogether.
std::string validity_text_for_db(std::string_view valid_to) {
  std::string out;
  out.reserve(valid_to.size());
  for (char ch : valid_to) {
    if (ch == 'T')
      out += ' ';
    else if (ch != 'Z')
      out += ch;
  }
  return out;
}

// Walks the comma-separated parts until one gives a name. "O=X, CN=ACME, C=BR" yields "O=X" first,
// which does not match, then "CN=ACME" after trimming, hence "A3 - ACME"; the third part is not
// looked at.
std::string a3_display_name(std::string_view subject, std::string_view thumbprint) {
  std::string name;
  std::size_t start = 0;
  // With start equal to the size, one last empty part is examined and start then passes the size,
  // so an empty subject or a trailing comma also ends the loop.
  while (name.empty() && start <= subject.size()) {
    std::size_t comma = subject.find(',', start);
    if (comma == std::string_view::npos) comma = subject.size();
    const std::string_view part = common::trim_unicode_ws(subject.substr(start, comma - start));
    if (part.size() >= 3 && (part.starts_with("CN=") || part.starts_with("cn="))) {
      const std::string_view rest = common::trim_unicode_ws(part.substr(3));
      // A CN with nothing after it leaves the name empty and the search goes on with the next
      // part.
      if (!rest.empty()) name = "A3 - " + std::string(rest);
    }
    start = comma + 1;
  }
  if (name.empty())
    name = subject.empty() ? "Certificado A3 (" + common::first_chars(thumbprint, 12) + ")" : "A3 - " + std::string(subject);
  return common::first_chars(name, 200);
}

// Runs from the cheap checks to the costly ones: file name, password, size, Base64, first byte,
// and last the opening with the password. The row is written only when the file has opened.
std::expected<json, std::string> upload_a1_certificate(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const std::string sent_name = text_member(payload, "fileName");
  const std::string file_name(common::trim_unicode_ws(sent_name));
  if (file_name.empty()) return std::unexpected(std::string("Selecione um arquivo de certificado digital (.pfx ou .p12)."));
  const std::string lower = common::ascii_lower(file_name);
  if (!lower.ends_with(".pfx") && !lower.ends_with(".p12"))
    return std::unexpected(std::string("Formato inválido. O certificado digital A1 deve ser um arquivo .pfx ou .p12."));
  std::string password = text_member(payload, "password");
  if (password.empty()) return std::unexpected(std::string("Informe a senha do certificado digital A1."));

  // Kept in a variable of its own because body is a view into it.
  const std::string sent = text_member(payload, "base64Data");
  std::string_view body = common::trim_unicode_ws(sent);
  // A browser's data URL carries a prefix before the Base64. In
  // "data:application/x-pkcs12;base64,MII" the marker is found at 25 and is 8 characters long, so
  // the body starts at 33 with "MII". Plain Base64 has no marker and passes whole.
  if (const auto at = body.find(";base64,"); at != std::string_view::npos) body = body.substr(at + 8);
  const std::string base64 = without_unicode_ws(body);
  if (base64.empty()) return std::unexpected(std::string("O arquivo do certificado está vazio."));
  if (base64.size() > kMaxBase64Chars)
    return std::unexpected(std::string("O arquivo do certificado excede o tamanho máximo permitido (5 MB)."));
  auto bytes = decode_base64_strict(base64);
  if (!bytes) return std::unexpected(std::string("Conteúdo Base64 do certificado inválido ou corrompido."));
  // A PKCS#12 file is an ASN.1 SEQUENCE, whose tag byte is 0x30. This turns away a renamed file of
  // another kind with a clearer message than a failed opening would give; the size test also
  // guards the read of byte 0.
  if (bytes->size() < 16 || static_cast<unsigned char>((*bytes)[0]) != 0x30)
    return std::unexpected(
        std::string("O arquivo selecionado não possui assinatura estrutural PKCS#12 (.pfx/.p12) válida."));
  // Taken now, because the success message needs it after the bytes have been wiped.
  const std::size_t decoded_size = bytes->size();

  auto opened = open_a1_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), password);
  // Wiped before the result is looked at, so that both outcomes pass through here. What is stored
  // later is the Base64 text, not these bytes.
  wipe_text(*bytes);
  if (!opened) {
    wipe_text(password);
    return std::unexpected(std::move(opened.error()));
  }
  json summary = a1_certificate_summary(*opened);
  // A certificate without an end date gives the empty text, which stores the current time and
  // leaves the validity out of the message.
  const std::string valid_to = opened->valid_to.value_or("");
  const std::string validity = validity_text_for_db(valid_to);

  // Both statements grow from this text, so the placeholders keep one order: serial, public part,
  // file, password, name, then the validity if there is one. Setting the thumbprint to NULL drops
  // the link to an earlier card, which load_fiscal_certificate would otherwise fall back on if the
  // file were ever empty.
  static constexpr std::string_view kSet =
      "UPDATE EMPRESA_FISCAL SET CERTIFICADO_TIPO = 'A1', CERTIFICADO_THUMBPRINT = NULL, CERTIFICADO_SERIAL = ?, "
      "CERTIFICADO_PUB_BASE64 = ?, CERTIFICADO_BASE64 = ?, CERTIFICADO_SENHA = ?, CERTIFICADO_NOME = ?, ";
  static const std::string kWithValidity = std::string(kSet) + "CERTIFICADO_VALIDADE = CAST(? AS TIMESTAMP) WHERE ID = 1";
  static const std::string kWithNow = std::string(kSet) + "CERTIFICADO_VALIDADE = CURRENT_TIMESTAMP WHERE ID = 1";
  std::vector<db::Param> params{common::first_chars(opened->serial_hex, 128), opened->cert_base64, base64, password,
                                file_name};
  // Making the row and filling it share one connection, and a failure of the first step skips the
  // second.
  auto stored = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    if (auto r = ensure_company_row(c); !r) return r;
    return store_with_validity(c, kWithValidity, kWithNow, std::move(params), validity);
  });
  wipe_text(password);
  if (!stored) return std::unexpected(db_failure(stored.error()));
  // The company now signs with a file, so the card's PIN has no more use. It goes only after the
  // store succeeded; a failed one leaves the former card usable.
  clear_a3_pin();

  auto company = company_record(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  std::string message = "Certificado Digital A1 \"" + file_name + "\" validado e instalado com sucesso (" +
                        std::to_string(decoded_size) + " bytes).";
  if (!valid_to.empty()) message += " Validade: " + valid_to + ".";
  return json{{"success", true}, {"message", message}, {"certificate", std::move(summary)}, {"company", std::move(*company)}};
}

std::expected<json, std::string> select_a3_certificate(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // The card is plugged into the server, so the lookup below would search the wrong computer's
  // store.
  if (is_terminal())
    return std::unexpected(std::string(
        "A seleção e ativação do Certificado A3 deve ser feita no computador Servidor onde o token/cartão está conectado."));
  const std::string thumbprint = normalize_thumbprint(text_member(payload, "thumbprint"));
  // A thumbprint is a SHA-1 digest, 20 bytes written as 40 hexadecimal digits. Anything else is
  // refused before the store is searched.
  if (thumbprint.size() != 40)
    return std::unexpected(std::string("Selecione um Certificado Digital A3 válido na lista do Windows."));
  // The card has to be found here before the PIN or the row changes. The values stored below come
  // from this record, not from the payload.
  auto record = a3_certificate_by_thumbprint(thumbprint);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string name = a3_display_name(record->info.subject, record->thumbprint);

  std::string pin = text_member(payload, "pin");
  // A blank PIN leaves the one already kept as it is, unlike set_a3_certificate_pin, where a blank
  // one clears it.
  if (!common::trim_unicode_ws(pin).empty()) {
    // If both flags are sent, persistPinDpapi decides here, even when it is false: false with
    // persistDpapi true does not remember the PIN. set_a3_certificate_pin ranks the two names the
    // other way round.
    const bool remember =
        has_member(payload, "persistPinDpapi") ? flag_member(payload, "persistPinDpapi") : flag_member(payload, "persistDpapi");
    // A PIN the store refuses ends the call before the UPDATE, so the earlier certificate stays
    // active.
    auto set = set_a3_pin(pin, remember);
    wipe_text(pin);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  wipe_text(pin);

  const std::string validity = validity_text_for_db(record->info.validTo.value_or(""));
  // The file and its password are set to NULL, so the A1 key does not stay in the database once a
  // card takes over.
  static constexpr std::string_view kSet =
      "UPDATE EMPRESA_FISCAL SET CERTIFICADO_TIPO = 'A3', CERTIFICADO_THUMBPRINT = ?, CERTIFICADO_SERIAL = ?, "
      "CERTIFICADO_PUB_BASE64 = ?, CERTIFICADO_BASE64 = NULL, CERTIFICADO_SENHA = NULL, CERTIFICADO_NOME = ?, ";
  static const std::string kWithValidity = std::string(kSet) + "CERTIFICADO_VALIDADE = CAST(? AS TIMESTAMP) WHERE ID = 1";
  static const std::string kWithNow = std::string(kSet) + "CERTIFICADO_VALIDADE = CURRENT_TIMESTAMP WHERE ID = 1";
  // The order must match the placeholders above: thumbprint, serial, public part, name. The public
  // part is what load_a3 gives a terminal, which has no card to read it from.
  std::vector<db::Param> params{record->thumbprint, common::first_chars(record->info.serialHex, 128), record->certDerB64,
                                name};
  auto stored = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    if (auto r = ensure_company_row(c); !r) return r;
    return store_with_validity(c, kWithValidity, kWithNow, std::move(params), validity);
  });
  if (!stored) return std::unexpected(db_failure(stored.error()));

  (void)provision_lan_proxy_token(pool);  // the proxy's start makes one too; a failure here changes nothing
  // Comes after the UPDATE, so the row already names the new card when the proxy starts.
  start_fiscal_lan_proxy(pool);

  auto company = company_record(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  const std::string message = "Certificado Digital A3 \"" + name + "\" ativado com sucesso! O Proxy Fiscal LAN (porta " +
                              std::to_string(kProxyPort) + ") está pronto para atender os Terminais PDV.";
  return json{{"success", true},
              {"message", message},
              {"certificate", json(a3_certificate_json(*record))},
              {"company", std::move(*company)}};
}

// Changes only the PIN; the certificate row is not written. The reply tells where a PIN is held
// afterwards, never the PIN itself.
std::expected<json, std::string> set_a3_certificate_pin(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  if (is_terminal())
    return std::unexpected(std::string(
        "O PIN do Certificado A3 deve ser configurado no computador Servidor onde o token/cartão está conectado."));
  const bool clear = flag_member(payload, "clear");
  std::string pin = text_member(payload, "pin");
  const bool remember =
      has_member(payload, "persistDpapi") ? flag_member(payload, "persistDpapi") : flag_member(payload, "persistPinDpapi");
  // No system dialog asks for a card's PIN on this platform and the vault is
  // this machine's key, so the texts say that instead of promising a prompt.
  std::string message;
  // The clear flag wins even when a PIN is sent with it. Trimming serves only this test: a PIN
  // that is kept goes on as it was typed, spaces included.
  if (clear || common::trim_unicode_ws(pin).empty()) {
    clear_a3_pin();
    message = "PIN do Certificado A3 removido da memória e do cofre local desta máquina. Informe o PIN novamente "
              "antes da próxima assinatura com o token/cartão.";
  } else {
    auto set = set_a3_pin(pin, remember);
    // Wiped before the result is checked, because the error return below would otherwise leave the
    // text behind.
    wipe_text(pin);
    if (!set) return std::unexpected(std::move(set.error()));
    message = remember ? "PIN do Certificado A3 salvo cifrado localmente com a chave desta máquina (protegido contra "
                         "bloqueio do token em caso de erro)."
                       : "PIN do Certificado A3 mantido em memória apenas para esta sessão do Quintavelor.";
  }
  wipe_text(pin);
  // Asked after the change, so the two flags in the reply show the real state of the store and not
  // what the payload wished for.
  const A3PinStatus status = a3_pin_status();
  auto company = company_record(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  return json{{"success", true},
              {"hasSessionPin", status.session},
              {"hasDpapiPin", status.file},
              {"message", message},
              {"company", std::move(*company)}};
}

// Leaves the type at A1 with every other certificate column NULL. load_fiscal_certificate then
// finds neither file nor thumbprint and says that none is configured; a type left at A3 would
// instead say the card is not linked.
std::expected<json, std::string> remove_fiscal_certificate(const db::DbPool& pool) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // No company row is made here: without one the UPDATE changes nothing, and there is no
  // certificate to remove either.
  auto removed = db::with_connection(pool, [](db::Connection& c) {
    return c.exec(
        "UPDATE EMPRESA_FISCAL SET CERTIFICADO_TIPO = 'A1', CERTIFICADO_THUMBPRINT = NULL, CERTIFICADO_SERIAL = NULL, "
        "CERTIFICADO_PUB_BASE64 = NULL, CERTIFICADO_BASE64 = NULL, CERTIFICADO_SENHA = NULL, CERTIFICADO_NOME = NULL, "
        "CERTIFICADO_VALIDADE = NULL WHERE ID = 1");
  });
  if (!removed) return std::unexpected(db_failure(removed.error()));
  // Only once the row is cleared, so a failed removal leaves a card that can still sign.
  clear_a3_pin();
  auto company = company_record(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  return json{{"success", true},
              {"message", "Certificado Digital removido das configurações fiscais."},
              {"company", std::move(*company)}};
}

// Answers two different shapes, told apart by isTerminal: a terminal reports on the server's
// proxy, any other computer lists its own certificates. A caller has to look at that flag before
// it reads the remaining keys.
std::expected<json, std::string> list_store_certificates_reply(const db::DbPool& pool) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const db::InstallConfig config = db::get_install_config();
  // Without a configured host the loopback address stands in, both in the reply and for the health
  // call below.
  const std::string host = config.server_host.empty() ? std::string("127.0.0.1") : config.server_host;
  if (config.install_role == "terminal") {
    auto token = read_lan_proxy_token(pool);
    if (!token) return std::unexpected(std::move(token.error()));
    json reply{{"success", true}, {"isTerminal", true}, {"serverHost", host}, {"proxyPort", kProxyPort}};
    // A missing token and a proxy that does not answer are states to show, not errors: success
    // stays true and proxyError holds the reason. Only a failed read of the token ends the call.
    if (!*token) {
      reply["proxyOnline"] = false;
      reply["proxyHealth"] = nullptr;
      reply["proxyError"] = "O Proxy Fiscal LAN ainda não foi inicializado no Servidor.";
    } else if (auto health = lan_proxy_health(host, **token); !health) {
      reply["proxyOnline"] = false;
      reply["proxyHealth"] = nullptr;
      reply["proxyError"] = health.error();
    } else {
      // The proxy answered. The three keys set in each branch are the same, so the screen finds
      // them in each case, null where they do not apply.
      reply["proxyOnline"] = true;
      reply["proxyHealth"] = nlohmann::ordered_json{{"ok", health->ok},
                                                    {"mode", health->mode},
                                                    {"certTipo", health->certTipo},
                                                    {"activeThumbprint", health->activeThumbprint},
                                                    {"certPresentInWindows", health->certPresentInWindows},
                                                    {"hasSessionPin", health->hasSessionPin},
                                                    {"hasDpapiPin", health->hasDpapiPin}};
      reply["proxyError"] = nullptr;
    }
    // Empty on purpose: the cards are in the server's computer, and a terminal's own store would
    // offer certificates it cannot select.
    reply["certificates"] = json::array();
    return reply;
  }
  // Asked for before proxyRunning is read below, so opening the list is enough to bring up the
  // proxy.
  start_fiscal_lan_proxy(pool);
  auto listed = list_store_certificates();
  if (!listed) return std::unexpected(std::move(listed.error()));
  json certificates = json::array();
  for (const auto& record : *listed) certificates.push_back(json(a3_certificate_json(record)));
  const A3PinStatus status = a3_pin_status();
  return json{{"success", true},
              {"isTerminal", false},
              {"serverHost", host},
              {"proxyRunning", fiscal_lan_proxy_running()},
              {"proxyPort", kProxyPort},
              {"hasSessionPin", status.session},
              {"hasDpapiPin", status.file},
              {"certificates", std::move(certificates)}};
}

// Two steps with different weight. Loading and signing must succeed or the call ends in an error;
// a SEFAZ that fails or declines is only reported inside a reply whose success stays true.
std::expected<json, std::string> test_fiscal_certificate(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto signature = certificate_sign(*certificate, SignatureAlgorithm::RsaSha1, kTestText);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // An RSA signature is as long as the key's modulus: 256 bytes for 2048 bits. The limit of 64
  // bytes matches a 512-bit key, so a shorter result is no usable signature.
  if (signature->size() < 64) return std::unexpected(std::string("Assinatura de teste retornou tamanho inesperado."));
  const std::string kind(certificate_kind_label(*certificate));
  const std::string size = std::to_string(signature->size());
  // Starts as the answer for a signature without a SEFAZ query; the steps below overwrite only
  // what they learn.
  json reply{{"success", true},
             {"signOk", true},
             {"signatureBytes", signature->size()},
             {"sefazOk", false},
             {"sefaz", nullptr},
             {"sefazError", nullptr},
             {"certificate", fiscal_certificate_summary(*certificate)}};

  const auto test_sefaz = payload.is_object() ? payload.find("testSefaz") : payload.end();
  // Only the JSON value false skips the query. An absent member, null or the text "false" still
  // runs it, the reverse of flag_member's default.
  if (payload.is_object() && test_sefaz != payload.end() && test_sefaz->is_boolean() && !test_sefaz->get<bool>()) {
    reply["message"] = "Certificado " + kind + " validado: assinatura criptográfica OK (" + size + " bytes).";
    return reply;
  }
  auto company_text = [&](std::string_view key) {
    const auto it = company->find(key);
    return it != company->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string uf = company_text("uf");
  // The query needs a state and an environment even when the company record is still blank. The
  // fallback environment is HOMOLOGACAO, the SEFAZ's test one, so an unfinished setup does not
  // reach production.
  if (common::trim_unicode_ws(uf).empty()) uf = "SP";
  std::string ambiente = company_text("ambiente");
  if (common::trim_unicode_ws(ambiente).empty()) ambiente = "HOMOLOGACAO";
  // Only the text "65" selects the consumer invoice. A JSON number 65 reads as the empty text in
  // text_member and gives 55, as does any other value.
  const std::string modelo = text_member(payload, "modelo") == "65" ? "65" : "55";

  auto status = sefaz_status_servico(uf, modelo, ambiente, *certificate);
  // The query itself failed. signOk is already true and sefazOk still false, so the screen can
  // tell a working certificate from an unreachable service.
  if (!status) {
    reply["sefazError"] = status.error();
    reply["message"] = "Assinatura com certificado " + kind + " OK, mas falha ao consultar SEFAZ: " + status.error();
    return reply;
  }
  // The status service reads a missing element as the empty text: both count as absent.
  auto reply_text = [&](std::string_view key, std::string_view fallback) {
    const auto it = status->find(key);
    return it != status->end() && it->is_string() && !it->get_ref<const std::string&>().empty()
               ? it->get<std::string>()
               : std::string(fallback);
  };
  const auto ok = status->find("success");
  // An answer that is not a success keeps sefazOk false but passes on the service's code and
  // reason, with "?" and a fixed text where they are missing.
  if (ok != status->end() && ok->is_boolean() && ok->get<bool>()) {
    reply["sefazOk"] = true;
    reply["message"] = "Certificado " + kind + " validado! Assinatura OK e SEFAZ respondeu: " +
                       reply_text("xMotivo", "Serviço em Operação") + ".";
  } else {
    reply["message"] = "Assinatura com certificado " + kind + " OK. SEFAZ retornou [" + reply_text("cStat", "?") +
                       "]: " + reply_text("xMotivo", "Sem detalhe") + ".";
  }
  // Moved last, because ok and reply_text both read from this value above.
  reply["sefaz"] = std::move(*status);
  return reply;
}

}  // namespace qv::fiscal
