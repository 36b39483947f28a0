/*
 * Turns a stored fiscal document into a printable HTML receipt. fiscal_document_danfe checks the
 * id, reads the company and the document row, packs the columns into a JSON record and, for model
 * 65, hands record, company and sent XML to render_danfe_nfce_html. The renderer takes totals,
 * recipient and protocol from the record and just the item lines from the XML. Plain string
 * searches cut those values out, with no XML parser behind them. Text is decoded from XML entities
 * on the way in and HTML-escaped on the way out, so a new field needs both steps.
 */
#include "fiscal/fiscal_danfe.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "common/text.hpp"
#include "db/transaction.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/fiscal_escape.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/fiscal_text.hpp"
#include "sales/qr_code.hpp"

namespace qv::fiscal::danfe {

namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// One pass from left to right, never rereading what it wrote: "&amp;lt;" gives the text "&lt;" and
// not "<". Numeric references such as "&#39;" and unknown entities pass through unchanged.
std::string decode_entities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&')
      for (const auto& [name, c] : kEntities)
        if (s.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          done = true;
          break;
        }
    // Reached for an ordinary byte and also for an ampersand that opens none of the five names,
    // which is then kept as it is.
    if (!done) out += s[i++];
  }
  return out;
}

// The document's members as every page reads them.
std::string text_of(const json& doc, std::string_view key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? trimmed(it->get_ref<const std::string&>()) : std::string();
}
// A missing member, a string or a fractional number gives the default. The unsigned case is read
// apart because the JSON library stores non-negative parsed integers as unsigned.
int64_t int_of(const json& doc, std::string_view key, int64_t dflt) {
  if (!doc.is_object()) return dflt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return dflt;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}
// A null counts as zero here, which is how an amount that fiscal_document_danfe could not express
// as a finite number ends up printed as "R$ 0,00".
double money_of(const json& doc, std::string_view key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Empty means absent or unusable, so that the caller picks its own fallback; a zero written in the
// XML stays a real zero.
std::optional<double> xml_number(std::string_view xml, std::string_view tag) {
  const std::string t = xml_tag_text(xml, tag);
  // Needed before the parse: for an empty text strtod stops at the start, which is also the end,
  // and the check below would accept it as 0.
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text must be the number: "12.5" passes, "12.5 kg" is refused, and so are "nan" and
  // "1e999", which strtod reads as not finite.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Compares with the unaccented word, ignoring ASCII case. Whatever else arrives, a blank or the
// accented spelling included, counts as not production, so the page then carries the notice of no
// fiscal value.
bool is_production(std::string_view ambiente) {
  if (ambiente.size() != 8) return false;
  constexpr std::string_view word = "producao";
  for (size_t i = 0; i < 8; ++i) {
    char c = ambiente[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Folds A to Z alone, byte by byte; accented letters must match exactly in their UTF-8 bytes.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Appended to the page by plain concatenation. Passed through fmt::format, its single braces would
// be read as replacement fields.
constexpr std::string_view kNfceStyle =
    // Chromium drops "80mm auto" as invalid and would print on Letter: the
    // declaration before it keeps the 80 mm roll there.
    "@page { size: 80mm 297mm; size: 80mm auto; margin: 2mm; }\n"
    "body { font-family: 'Courier New', monospace; font-size: 11px; color: #000; width: 76mm; margin: 0 auto; "
    "padding: 4px; }\n"
    ".c { text-align: center; }\n"
    ".r { text-align: right; }\n"
    ".b { font-weight: 700; }\n"
    "hr { border: none; border-top: 1px dashed #333; margin: 6px 0; }\n"
    "table { width: 100%; border-collapse: collapse; font-size: 10px; }\n"
    "th, td { padding: 2px 1px; vertical-align: top; }\n"
    "th { border-bottom: 1px dashed #333; text-align: left; }\n"
    ".warn { border: 1px solid #000; padding: 4px; margin: 6px 0; text-align: center; font-size: 10px; }\n"
    ".chave { word-break: break-all; font-size: 10px; letter-spacing: 0.3px; margin: 4px 0; }\n"
    ".qr { border: 1px solid #111; padding: 6px; margin: 6px auto; font-size: 9px; word-break: break-all; }\n"
    ".qr svg { display: block; width: 40mm; height: 40mm; margin: 4px auto; }\n";

}  // namespace

// Finds the first "<tag>" without attributes and the first closing tag after it; an opening tag
// that carries attributes is not matched. Missing tags and an empty element both give an empty
// text. Trimming comes before decoding.
std::string xml_tag_text(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto a = xml.find(open);
  if (a == std::string_view::npos) return "";
  const auto start = a + open.size();
  const auto b = xml.find(close, start);
  if (b == std::string_view::npos) return "";
  return decode_entities(common::trim_unicode_ws(xml.substr(start, b - start)));
}

// Narrows the search to the first parent element, so that a tag name used in several places is
// read from the right one: "dest" with "xNome" skips the xNome of an earlier "emit". The parent is
// matched without its ">" and so may carry attributes.
std::string xml_child_text(std::string_view xml, std::string_view parent, std::string_view child) {
  const auto a = xml.find("<" + std::string(parent));
  if (a == std::string_view::npos) return "";
  const std::string close = "</" + std::string(parent) + ">";
  const auto b = xml.find(close, a);
  if (b == std::string_view::npos) return "";
  return xml_tag_text(xml.substr(a, b + close.size() - a), child);
}

// Copies out each item element, tags included, in document order. "<det" is searched without its
// ">" because the item carries its number as an attribute, as in <det nItem="1">. An item left
// unclosed ends the scan and the ones before it are kept.
std::vector<std::string> xml_det_blocks(std::string_view xml) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const auto a = xml.find("<det", at);
    if (a == std::string_view::npos) break;
    const auto b = xml.find("</det>", a);
    if (b == std::string_view::npos) break;
    // The 6 is the length of "</det>", which belongs to the block; the next search starts right
    // behind it.
    out.emplace_back(xml.substr(a, b + 6 - a));
    at = b + 6;
  }
  return out;
}

// Two decimals with a comma and no thousands separator: 1234.5 gives "R$ 1234,50".
std::string format_brl(double value) {
  std::string s = fmt::format("{:.2f}", value);
  // A tiny negative such as -0.001 rounds to "-0.00", and the sign would look like a debt on the
  // receipt.
  if (s == "-0.00") s = "0.00";
  for (char& c : s)
    if (c == '.') c = ',';
  return "R$ " + s;
}

// Groups the digits by four from the left, so the 44 digits of a key make eleven groups. A last
// group may be shorter: "12345" gives "1234 5". Non-digits are dropped first.
std::string format_access_key(std::string_view key) {
  const std::string digits = common::digits_only(key);
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 4) {
    if (!out.empty()) out += ' ';
    out += digits.substr(i, 4);
  }
  return out;
}

// The digit count chooses the mask: 11 digits give "123.456.789-09", 14 give "12.345.678/0001-95".
// Punctuation already present is dropped and set again. With another count the text comes back
// trimmed but otherwise as it was typed.
std::string format_cpf_cnpj(std::string_view text) {
  const std::string d = common::digits_only(text);
  if (d.size() == 11) return fmt::format("{}.{}.{}-{}", d.substr(0, 3), d.substr(3, 3), d.substr(6, 3), d.substr(9));
  if (d.size() == 14)
    return fmt::format("{}.{}.{}/{}-{}", d.substr(0, 2), d.substr(2, 3), d.substr(5, 3), d.substr(8, 4), d.substr(12));
  return trimmed(text);
}

// Builds the page from the record, the company and the sent XML without touching the database.
// Missing members fall back to fixed texts or zeros, so a page comes out even for a sparse record.
std::string render_danfe_nfce_html(const json& doc, const json& company, std::string_view xml) {
  std::string emitter = text_of(company, "nomeFantasia");
  if (emitter.empty()) emitter = text_of(company, "razaoSocial");
  if (emitter.empty()) emitter = "EMITENTE";
  const int64_t numero = int_of(doc, "numero", 0);
  const int64_t serie = int_of(doc, "serie", 1);
  std::string protocolo = text_of(doc, "protocolo");
  if (protocolo.empty()) protocolo = "Aguardando transmissão";
  const std::string chave = text_of(doc, "chaveAcesso");
  std::string qr = text_of(doc, "qrcodeUrl");
  // Without a stored URL the access key itself is drawn as the code and printed under it.
  if (qr.empty()) qr = chave;
  // The printed total is the stored one; it is not summed from the item lines below.
  const double total = money_of(doc, "valorTotal");

  std::string consumer;
  const std::string dest_doc = text_of(doc, "destCnpjCpf");
  const std::string dest_nome = text_of(doc, "destNome");
  if (!dest_doc.empty()) consumer = dest_nome + " (" + dest_doc + ")";
  else if (!dest_nome.empty()) consumer = dest_nome;
  else consumer = "Consumidor não identificado";

  std::string rows;
  const auto blocks = xml_det_blocks(xml);
  int n = 0;
  for (const auto& block : blocks) {
    // The fallbacks keep an item printable when a tag is missing: quantity 1, unit price 0 and,
    // without vProd, price times quantity. With qCom 2 and vUnCom 3.50 alone the line shows "R$
    // 7,00".
    const double q = xml_number(block, "qCom").value_or(1.0);
    const double unit = xml_number(block, "vUnCom").value_or(0.0);
    const double line = xml_number(block, "vProd").value_or(unit * q);
    // The item number is the position in the XML counted from 001, not the number written in the
    // item's attribute.
    rows += fmt::format("<tr><td>{:03}</td><td>{}</td><td class=\"r\">{:.3f} {}</td><td class=\"r\">{}</td></tr>\n",
                        ++n, html_escape(xml_tag_text(block, "xProd")), q, html_escape(xml_tag_text(block, "uCom")),
                        format_brl(line));
  }
  // No item could be cut from the XML, for instance because none is stored: a single row with the
  // document number and total stands in for the list.
  if (blocks.empty())
    rows = fmt::format("<tr><td colspan=\"4\">Documento Fiscal #{} — Total {}</td></tr>\n", numero, format_brl(total));

  std::string notices;
  if (!is_production(text_of(doc, "ambiente")))
    notices += "<div class=\"warn\">EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO — SEM VALOR FISCAL</div>\n";
  if (equals_ascii_ci(text_of(doc, "status"), "contingencia"))
    notices += "<div class=\"warn\"><strong>EMITIDA EM CONTINGÊNCIA</strong><br>Pendente de autorização na SEFAZ</div>\n";

  // The receipt must be scannable: the code itself, drawn by the system's
  // own encoder, above its text (a text too long for it keeps the text alone).
  std::string qr_image;
  if (auto svg = sales::render_qr_svg(qr, 4)) {
    // Whatever precedes the "<svg" tag, such as an XML declaration, is cut off, since the drawing
    // is placed inside an HTML body.
    const auto at = svg->find("<svg");
    if (at != std::string::npos) qr_image = svg->substr(at);
  }

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>DANFE NFC-e #" +
       std::to_string(numero) + "</title><style>\n" + std::string(kNfceStyle) + "</style></head><body>\n";
  h += "<div class=\"c b\">" + html_escape(emitter) + "</div>\n";
  h += "<div class=\"c\">CNPJ: " + html_escape(text_of(company, "cnpj")) + " &bull; IE: " +
       html_escape(text_of(company, "inscricaoEstadual")) + " &bull; UF: " + html_escape(text_of(company, "uf")) +
       "</div>\n<hr>\n";
  h += "<div class=\"c b\">DANFE NFC-e — Documento Auxiliar da Nota Fiscal de Consumidor Eletrônica</div>\n";
  h += notices + "<hr>\n";
  h += "<table><thead><tr><th>#</th><th>Descrição</th><th class=\"r\">Qtd</th><th class=\"r\">Total</th></tr></thead>"
       "<tbody>\n" + rows + "</tbody></table>\n<hr>\n";
  h += "<div class=\"b\" style=\"display:flex;justify-content:space-between;font-size:13px;\"><span>VALOR TOTAL</span>"
       "<span>" + format_brl(total) + "</span></div>\n";
  // IBS is printed as one amount, the state share plus the municipal share: 1.20 and 0.30 show as
  // "R$ 1,50".
  h += "<div style=\"font-size:10px;margin-top:4px;\">RTC (LC 214/2025): CBS " + format_brl(money_of(doc, "valorCbs")) +
       " | IBS " + format_brl(money_of(doc, "valorIbsUf") + money_of(doc, "valorIbsMun")) + "</div>\n<hr>\n";
  h += fmt::format("<div class=\"c\"><strong>NFC-e nº {:09} &bull; Série {:03}</strong></div>\n", numero, serie);
  h += "<div class=\"c\">Emissão: " + html_escape(text_of(doc, "dataEmissao")) + "</div>\n";
  h += "<div class=\"c\">Protocolo: " + html_escape(protocolo) + "</div>\n<hr>\n";
  h += "<div class=\"c b\">Consulte pela Chave de Acesso:</div>\n";
  h += "<div class=\"c chave\">" + html_escape(format_access_key(chave)) + "</div>\n";
  h += "<div class=\"c\">Consumidor: " + html_escape(consumer) + "</div>\n";
  h += "<div class=\"qr c\"><strong>QR Code SEFAZ</strong><br>" + qr_image + html_escape(qr) + "</div>\n";
  h += "</body></html>\n";
  return h;
}

}  // namespace qv::fiscal::danfe

namespace qv::fiscal {

namespace {
constexpr std::string_view kNoId = "Informe o ID do documento fiscal para gerar o DANFE.";
}

// The payload may be the bare id or an object with "id". The checks run in a fixed order, schema,
// id, company, row, model, and the first to fail gives the answer.
std::expected<nlohmann::json, std::string> fiscal_document_danfe(const db::DbPool& pool, const nlohmann::json& payload) {
  using json = nlohmann::json;
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const json* id_value = payload.is_number() ? &payload : nullptr;
  if (payload.is_object() && payload.contains("id")) id_value = &payload["id"];
  int64_t id = 0;
  // Unsigned is tested first because is_number_integer also holds for unsigned values. One above
  // the signed range becomes 0 and is refused below like a missing id; a fraction or a string
  // leaves the id at 0 too.
  if (id_value && id_value->is_number_unsigned()) {
    const uint64_t u = id_value->get<uint64_t>();
    id = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  } else if (id_value && id_value->is_number_integer()) {
    id = id_value->get<int64_t>();
  }
  if (id <= 0) return std::unexpected(std::string(kNoId));
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));

  auto row = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<db::ResultRow>> {
    const db::Param p[] = {id};
    auto found = c.query(
        "SELECT ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, CAST(DATA_EMISSAO AS VARCHAR(24)), STATUS, "
        "AMBIENTE, PROTOCOLO, DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, VALOR_CBS, VALOR_IBS_UF, VALOR_IBS_MUN, "
        "QRCODE_URL, XML_ENVIO, XML_PROTOCOLO FROM DOCUMENTOS_FISCAIS WHERE ID = ?",
        p);
    if (!found) return std::unexpected(std::move(found.error()));
    // An empty optional keeps "no such document" apart from a database failure, so each gets its
    // own message.
    if (found->empty()) return std::optional<db::ResultRow>();
    return std::optional<db::ResultRow>(std::move(found->front()));
  });
  if (!row) return std::unexpected(db::db_error_message(row.error()));
  if (!*row) return std::unexpected(std::string("Documento fiscal não encontrado."));
  // Columns are read by position in the SELECT from here on: 0 is ID, 12 is VALOR_TOTAL, 17 is
  // XML_ENVIO. A column inserted in the middle shifts the ones after it.
  const db::ResultRow& r = **row;
  auto text = [&](size_t i) { return rows::row_col_text(r, i); };
  auto money = [&](size_t i) -> json {
    const double d = rows::row_col_f64(r, i);
    // JSON has no NaN or infinity, so such an amount is stored as null.
    return std::isfinite(d) ? json(d) : json(nullptr);
  };
  std::string emissao = text(6);
  // Drops the fraction of a second and puts a T between date and time: "2025-03-01 10:20:30.0000"
  // becomes "2025-03-01T10:20:30".
  if (emissao.size() > 19) emissao.resize(19);
  if (emissao.size() > 10 && emissao[10] == ' ') emissao[10] = 'T';
  const json doc = {{"id", rows::row_col_i64(r, 0)},   {"tipoDoc", text(1)},      {"modelo", text(2)},
                    {"serie", rows::row_col_i64(r, 3)}, {"numero", rows::row_col_i64(r, 4)},
                    {"chaveAcesso", text(5)},           {"dataEmissao", emissao},  {"status", text(7)},
                    {"ambiente", text(8)},              {"protocolo", text(9)},    {"destCnpjCpf", text(10)},
                    {"destNome", text(11)},             {"valorTotal", money(12)}, {"valorCbs", money(13)},
                    {"valorIbsUf", money(14)},          {"valorIbsMun", money(15)}, {"qrcodeUrl", text(16)}};
  const std::string modelo = text(2);
  const std::string tipo = text(1);
  const std::string xml_envio = text(17);
  if (modelo == "65")
    return json{{"success", true}, {"modelo", modelo}, {"html", danfe::render_danfe_nfce_html(doc, *company, xml_envio)}};
  // The A4 pages of the NF-e and of the NFS-e are their own renderers.
  (void)tipo;
  return std::unexpected(std::string("O DANFE deste modelo de documento ainda não está disponível nesta versão."));
}

}  // namespace qv::fiscal
