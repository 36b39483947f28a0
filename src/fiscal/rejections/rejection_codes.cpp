/*
 * Finds the code of a refused transmission in loosely formatted text and maps codes to categories,
 * labels and suggested actions. extract_rejection_code runs a chain of finders from the most
 * explicit source to the vaguest, and the first hit wins. The numeric finders share
 * is_success_cstat to pass over statuses that are no rejection. The code then goes to the shared
 * catalogue or to classify_rejection, whose fixed lists and ranges also cover codes the catalogue
 * lacks.
 */
#include "fiscal/rejections/rejection_codes.hpp"

#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"

namespace qv::fiscal {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, whatever the locale. The bytes of an accented UTF-8 letter are not alphanumeric
// here, so find_adn_code sees them as a word boundary.
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// Statuses in brackets that are the HTTP layer's, not the authority's.
bool is_bracketed_http_status(std::string_view d) {
  return d == "400" || d == "401" || d == "403" || d == "404" || d == "500";
}

std::optional<std::string> bracketed_code(std::string_view msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] != '[') continue;
    std::size_t j = i + 1;
    while (j < msg.size() && is_digit(msg[j])) ++j;
    std::size_t n = j - i - 1;
    // Only three or four digits directly closed by "]" qualify, so "[12]" and "[nItem:2]" are
    // passed over.
    if (n < 3 || n > 4 || j >= msg.size() || msg[j] != ']') continue;
    std::string_view d = msg.substr(i + 1, n);
    // A skipped status does not end the search: "[400] falha [539]" gives "539".
    if (is_success_cstat(d) || is_bracketed_http_status(d)) continue;
    return std::string(d);
  }
  return std::nullopt;
}

// Accepts "539", "539 - Duplicidade" and "539: Duplicidade", but not "539 itens", where the number
// is just part of a sentence. Only the start of the trimmed message is examined.
std::optional<std::string> leading_code(std::string_view msg) {
  std::string_view t = common::trim_unicode_ws(msg);
  if (t.size() < 3) return std::nullopt;
  std::size_t j = 0;
  while (j < t.size() && is_digit(t[j])) ++j;
  if (j < 3 || j > 4) return std::nullopt;
  std::string_view d = t.substr(0, j);
  if (j < t.size()) {
    std::size_t k = j;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n')) ++k;
    // White space may stand before the separator, but a dash or colon must follow it.
    if (k >= t.size() || (t[k] != '-' && t[k] != ':')) return std::nullopt;
  }
  if (is_success_cstat(d)) return std::nullopt;
  return std::string(d);
}

std::optional<std::string> code_after_keyword(std::string_view msg) {
  static constexpr std::array<std::string_view, 7> kKeywords = {
      "rejeição", "rejeicao", "cstat", "codigo", "código", "denegação", "denegacao"};
  // The keywords are lower case. Digits are unchanged by the folding, so the code can be cut
  // straight from this copy.
  std::string low = common::ascii_lower(msg);
  for (std::string_view kw : kKeywords) {
    // Every occurrence of one keyword is tried before the next keyword, so array order outranks
    // position: "cStat 539, rejeição 204" gives "204".
    for (std::size_t at = low.find(kw); at != std::string::npos; at = low.find(kw, at + 1)) {
      std::size_t start = at + kw.size();
      // The number must begin within 18 bytes after the keyword. One that begins inside the window
      // is still read to its end, even beyond it.
      std::size_t end = std::min(low.size(), start + 18);
      for (std::size_t i = start; i < end;) {
        if (!is_digit(low[i])) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < low.size() && is_digit(low[j])) ++j;
        std::string_view d = std::string_view(low).substr(i, j - i);
        // "Rejeição ADN (HTTP 400): ..." is a refusal that came without a code.
        const bool http_status = i >= 5 && std::string_view(low).substr(i - 5, 5) == "http ";
        if ((d.size() == 3 || d.size() == 4) && !is_success_cstat(d) && !http_status) return std::string(d);
        // Jumps over the whole run of digits, so a longer number such as 12345 never yields "1234"
        // or "345".
        i = j;
      }
    }
  }
  return std::nullopt;
}

// Keeps the last status that is no success: for 104 followed by 539 the answer is "539". Tags are
// matched literally, so an element with a prefix or attributes is not seen.
std::optional<std::string> reply_cstat(std::string_view xml) {
  std::optional<std::string> last;
  for (std::size_t at = xml.find("<cStat>"); at != std::string_view::npos; at = xml.find("<cStat>", at)) {
    // 7 is the length of "<cStat>", and the 8 added below is that of "</cStat>".
    std::size_t from = at + 7;
    std::size_t close = xml.find("</cStat>", from);
    // An unclosed element ends the scan but keeps what was found before it.
    if (close == std::string_view::npos) break;
    std::string v = trimmed(xml.substr(from, close - from));
    if (!is_success_cstat(v)) last = v;
    at = close + 8;
  }
  return last;
}

bool looks_like_network_failure(std::string_view msg) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "timed out", "timeout",   "connection", "falha de comunicação", "falha de comunicacao", "dns",
      "error sending request", "http 502", "http 503", "http 504", "serviço paralisado"};
  // A plain substring test, which is why it is consulted last: a message with both a code and
  // "timeout" yields the code.
  std::string low = common::ascii_lower(msg);
  for (std::string_view w : kWords)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// An unsigned 32-bit decimal: one leading "+" and leading zeros allowed.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot wrap,
    // however long the input. 4294967295 is read; 4294967296 gives none.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Category, description and action for codes without a catalogue entry; the diagnosis uses the
// description as its title. These objects hold std::string and are built during static
// initialisation, so classify_rejection must not be called from another source file's static
// initialiser.
const RejectionClassification kEmitente{"EMITENTE", "Emitente não habilitado ou irregular na SEFAZ",
                                        "VERIFICAR_CREDENCIAMENTO"};
const RejectionClassification kNumeracao{"NUMERACAO_DUPLICIDADE", "Conflito de numeração, duplicidade ou inutilização",
                                         "INUTILIZAR_FAIXA"};
const RejectionClassification kDestinatario{"DESTINATARIO", "Inconsistência cadastral do destinatário ou emitente",
                                            "REEMITIR_CORRIGINDO"};
const RejectionClassification kCertificado{"CERTIFICADO", "Rejeição relacionada ao Certificado Digital A1/A3",
                                           "EDITAR_CERTIFICADO"};
const RejectionClassification kSchema{"SCHEMA_XML", "Erro de estrutura XML, assinatura ou parâmetro técnico",
                                      "EDITAR_EMPRESA"};
const RejectionClassification kPrazo{"PRAZO_EVENTO", "Rejeição em evento fiscal (Cancelamento / CC-e / Prazo)",
                                     "ABRIR_CONFIG_FISCAL"};
const RejectionClassification kReforma{"REFORMA_TRIBUTARIA",
                                       "Inconsistência nos campos da Reforma Tributária (IBS/CBS)", "EDITAR_PRODUTO"};
const RejectionClassification kProduto{"PRODUTO_TRIBUTACAO", "Rejeição fiscal retornada pela SEFAZ",
                                       "REEMITIR_CORRIGINDO"};
const RejectionClassification kOutros{"OUTROS", "Rejeição fiscal retornada pelo fisco", "REEMITIR_CORRIGINDO"};
const RejectionClassification kNfse{"NFSE_NACIONAL", "Rejeição na validação da NFS-e Nacional (ADN)",
                                    "EDITAR_EMPRESA"};
const RejectionClassification kRede{"SEFAZ_INDISPONIVEL", "Falha de comunicação com os servidores da SEFAZ/ADN",
                                    "VERIFICAR_SEFAZ"};

}  // namespace

bool is_success_cstat(std::string_view code) {
  static constexpr std::array<std::string_view, 11> kSuccess = {"100", "101", "102", "103", "104", "105",
                                                                "107", "128", "135", "136", "150"};
  // Compared as text after trimming: " 100 " is a success, "0100" is not.
  std::string_view t = common::trim_unicode_ws(code);
  for (std::string_view s : kSuccess)
    if (t == s) return true;
  return false;
}

std::optional<std::string> find_adn_code(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Digits required after the letter: four for E, three for X, and zero meaning this character
    // starts no code.
    std::size_t want = (c == 'E' || c == 'e') ? 4 : (c == 'X' || c == 'x') ? 3 : 0;
    // The letter must not continue a word, so the final E of "NFE1234" is passed over.
    if (!want || (i > 0 && is_alnum(text[i - 1]))) continue;
    std::size_t j = i + 1;
    while (j < text.size() && is_digit(text[j])) ++j;
    // The count must be exact and the word must end there: "e1234" gives "E1234", but "E12345" and
    // "E1234a" give nothing.
    if (j - i - 1 != want || (j < text.size() && is_alnum(text[j]))) continue;
    std::string code(text.substr(i, j - i));
    code[0] = static_cast<char>(c == 'e' ? 'E' : c == 'x' ? 'X' : c);
    return code;
  }
  return std::nullopt;
}

// The order of the steps is the rule: each runs only when those before it found nothing, so a
// weaker hint never overrides a stronger one.
std::optional<std::string> extract_rejection_code(std::optional<std::string_view> explicit_code,
                                                  std::string_view message, std::string_view reply_xml) {
  if (explicit_code) {
    std::string c = common::ascii_upper(common::trim_unicode_ws(*explicit_code));
    // A blank or success code falls through to the texts: an explicit "100" with "[539]" in the
    // message gives "539". Other explicit codes are returned trimmed and upper-cased, with no
    // check of their form.
    if (!c.empty() && !is_success_cstat(c)) return c;
  }
  // The letter codes come before the numeric patterns, so "[539] E1234" gives "E1234".
  if (auto c = find_adn_code(message)) return c;
  if (auto c = find_adn_code(reply_xml)) return c;
  if (auto c = bracketed_code(message)) return c;
  if (auto c = leading_code(message)) return c;
  if (auto c = code_after_keyword(message)) return c;
  if (auto c = reply_cstat(reply_xml)) return c;
  if (looks_like_network_failure(message)) return std::string("NET_ERR");
  return std::nullopt;
}

RejectionClassification classify_rejection(std::string_view code) {
  std::string c = common::ascii_upper(common::trim_unicode_ws(code));
  if (c.empty()) return kOutros;
  // The first letter alone decides; the digits are not checked.
  if (c[0] == 'E' || c[0] == 'X') return kNfse;
  if (c == "NET_ERR") return kRede;
  auto n = read_u32(c);
  // Other text that is no number, such as the "DESCONHECIDO" used by the diagnosis, ends in
  // OUTROS. Leading zeros do not matter here: "0539" is classified as 539.
  if (!n) return kOutros;
  switch (*n) {
    case 203: case 245: case 301: case 781:
      return kEmitente;
    case 204: case 206: case 539: case 563: case 656:
      return kNumeracao;
    case 207: case 208: case 209: case 210: case 232: case 233: case 234: case 235:
    case 302: case 508: case 518: case 528:
      return kDestinatario;
    case 213: case 490:
      return kCertificado;
    case 215: case 225: case 402: case 404:
      return kSchema;
    case 501: case 573: case 578: case 580: case 588: case 594:
      return kPrazo;
    default:
      break;
  }
  // The ranges overlap neither one another nor the single codes above, so their order is free. A
  // new code must keep that, or be placed in the switch, which is decided first.
  if (*n >= 280 && *n <= 298) return kCertificado;
  if (*n >= 600 && *n <= 609) return kDestinatario;
  if (*n >= 462 && *n <= 464) return kSchema;
  if (*n >= 1000 && *n <= 1999) return kReforma;
  // The default for numbers in no list or range, 999 and 2000 among them.
  return kProduto;
}

std::string rejection_category(std::optional<std::string_view> code, std::string_view message) {
  std::string c;
  // A blank code counts as not given. A non-blank one is taken as it stands, and the message is
  // not searched.
  if (code && !common::trim_unicode_ws(*code).empty()) {
    c = common::ascii_upper(common::trim_unicode_ws(*code));
  } else {
    auto found = extract_rejection_code(std::nullopt, message, "");
    if (!found) return "OUTROS";
    c = *found;
  }
  // The catalogue comes first, so its category replaces the classifier's for the same code.
  if (const RejectionEntry* e = rejection_catalog_entry(c)) return e->cat;
  return classify_rejection(c).category;
}

// Some categories have two accepted keys; the classifier produces "NFSE_NACIONAL" and
// "NUMERACAO_DUPLICIDADE", for instance. Unknown keys share the label of "OUTROS". The labels also
// enter the catalogue's search texts, so rewording one changes what a search can match.
std::string rejection_category_label(std::string_view category) {
  std::string k = common::ascii_upper(common::trim_unicode_ws(category));
  if (k == "EMITENTE") return "Emitente / Credenciamento SEFAZ";
  if (k == "NFSE_ADN" || k == "NFSE_NACIONAL") return "NFS-e Nacional (ADN)";
  if (k == "NUMERACAO" || k == "NUMERACAO_DUPLICIDADE") return "Numeração / Duplicidade";
  if (k == "SCHEMA_XML") return "Estrutura XML / Schema / Assinatura";
  if (k == "CERTIFICADO" || k == "CERTIFICADO_CSC") return "Certificado Digital A1/A3 e CSC";
  if (k == "DESTINATARIO") return "Destinatário / Tomador";
  if (k == "PRAZO_EVENTO" || k == "EVENTOS_INUT") return "Prazo / Eventos / Inutilização";
  if (k == "PAGAMENTO_TOTAIS") return "Pagamentos / Totais da Nota";
  if (k == "PRODUTO_TRIBUTACAO") return "Produto / NCM / CEST / CFOP / Impostos";
  if (k == "REFORMA_TRIBUTARIA") return "Reforma Tributária (IBS / CBS / RTC)";
  if (k == "SEFAZ_INDISPONIVEL") return "Comunicação / SEFAZ Indisponível";
  return "Outras Rejeições";
}

// Keys are compared exactly, without the trimming and upper-casing that rejection_category_label
// applies. "ABRIR_CONFIG_FISCAL" gets its label from the final return, as do unknown keys.
std::string rejection_action_label(std::string_view a) {
  if (a == "EDITAR_EMPRESA" || a == "ABRIR_EMPRESA_FISCAL") return "Abrir Configurações da Empresa Fiscal";
  if (a == "ABRIR_PRODUTOS" || a == "EDITAR_PRODUTO") return "Revisar Cadastro do Produto";
  if (a == "VERIFICAR_SEFAZ" || a == "CONSULTAR_STATUS_SEFAZ") return "Consultar Status SEFAZ";
  if (a == "INUTILIZAR_FAIXA" || a == "ABRIR_INUTILIZACAO") return "Abrir Inutilização / Numeração";
  if (a == "ABRIR_CERTIFICADO" || a == "EDITAR_CERTIFICADO") return "Abrir Certificado Digital / CSC";
  if (a == "ABRIR_DESTINATARIO" || a == "REEMITIR_CORRIGINDO") return "Corrigir e Reemitir Nota";
  if (a == "VERIFICAR_CREDENCIAMENTO") return "Verificar Ambiente / Credenciamento";
  return "Abrir Configurações Fiscais";
}

}  // namespace qv::fiscal
