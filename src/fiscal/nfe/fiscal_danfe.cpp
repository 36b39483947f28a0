/*
 * Builds the printable HTML pages of fiscal documents and answers the request for one of them.
 * fiscal_document_danfe reads a row of DOCUMENTOS_FISCAIS and the company record, packs the
 * columns into a JSON object and hands it, with the stored XML, to one of three renderers:
 * receipt, A4 page or service page. The renderers read the XML by substring search instead of a
 * parser and fall back to the row, the company or a fixed text where an element is missing. The
 * readers return decoded plain text, so document text has to pass html_escape exactly once on its
 * way into the markup.
 */
#include "fiscal/nfe/fiscal_danfe.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "common/iso_date.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "fiscal/nfe/barcode128.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/fiscal_escape.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "platform/data_dirs.hpp"
#include "sales/qr_code.hpp"

namespace qv::fiscal::danfe {

namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// Decodes the five predefined XML entities in one pass and never looks again at what it wrote, so
// a less-than sign that was escaped twice comes out escaped once, not as a bare sign. Everything
// else, numeric references included, is copied unchanged.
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
    if (!done) out += s[i++];
  }
  return out;
}

// The document's members as every page reads them.
std::string text_of(const json& doc, std::string_view key) {
  // A document that is no object, a missing key and a member that is no string all read as empty
  // text, so callers have a single case to test for.
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? trimmed(it->get_ref<const std::string&>()) : std::string();
}
// Only JSON integers are read; a fraction or a number kept as text counts as absent and yields
// dflt.
int64_t int_of(const json& doc, std::string_view key, int64_t dflt) {
  if (!doc.is_object()) return dflt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return dflt;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}
// A null reads as 0. fiscal_document_danfe stores null for an amount that is not finite, so such
// an amount prints as zero.
double money_of(const json& doc, std::string_view key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The whole trimmed text must be one finite number: "12.50" is read, while "12.50 kg", "inf" and
// an empty element give none. Returning none instead of 0 lets callers tell a missing value from a
// declared zero.
std::optional<double> xml_number(std::string_view xml, std::string_view tag) {
  const std::string t = xml_tag_text(xml, tag);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Folds only the letters A to Z, so "PRODUCAO" passes, while the accented spelling takes ten bytes
// in UTF-8 and fails the size test. Any other text, the empty one included, counts as not
// production.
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

// Bytes outside A to Z must be identical, so accented letters in different case do not compare
// equal.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first "<tag>" ... "</tag>" span, the tags included; empty when absent.
std::string xml_block(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag), close = "</" + std::string(tag) + ">";
  size_t at = xml.find(open);
  // The character after the name has to close the tag or begin its attributes. Without this test
  // "emit" would also stop at a longer element name that starts with the same letters.
  while (at != std::string_view::npos && at + open.size() < xml.size() && xml[at + open.size()] != '>' &&
         xml[at + open.size()] != ' ')
    at = xml.find(open, at + 1);
  if (at == std::string_view::npos) return {};
  const size_t end = xml.find(close, at);
  // An opening tag with no closing one counts as absent, so a caller never gets half a block.
  return end == std::string_view::npos ? std::string() : std::string(xml.substr(at, end + close.size() - at));
}

// Every "<tag>" ... "</tag>" span in order.
std::vector<std::string> xml_blocks(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  // Only an opening tag without attributes matches here. The search resumes behind each closing
  // tag, so the spans do not overlap, and an unclosed one ends the list.
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
    const size_t end = xml.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(xml.substr(at, end + close.size() - at));
    at = end + close.size();
  }
  return out;
}

// A total of the ICMSTot group: the items carry elements of the same names.
double icms_total(std::string_view xml, std::string_view tag) {
  const std::string t = xml_child_text(xml, "ICMSTot", tag);
  if (t.empty()) return 0;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && std::isfinite(d) ? d : 0;
}
// dflt replaces only an absent or empty total. A declared 0.00 stays 0, and text that is no finite
// number also gives 0 instead of dflt.
double icms_total_or(std::string_view xml, std::string_view tag, double dflt) {
  return xml_child_text(xml, "ICMSTot", tag).empty() ? dflt : icms_total(xml, tag);
}

// A number as the pages print it: comma, thousands with a point, at least
// `min` and at most `max` decimals (trailing zeros beyond `min` dropped).
std::string br_number(double value, int min, int max) {
  // Writes max decimals first and trims afterwards. With min 2 and max 10, 12.5 starts as
  // "12.5000000000", is cut back to "12.50" and ends as "12,50", while 0.1234 keeps its four
  // decimals.
  std::string t = fmt::format("{:.{}f}", value, max);
  const size_t dot = t.find('.');
  if (dot != std::string::npos) {
    size_t keep = t.size();
    while (keep > dot + 1 + static_cast<size_t>(min) && t[keep - 1] == '0') --keep;
    t.resize(keep);
    // Matters when min is 0: with all the decimals trimmed away, the point would be left alone at
    // the end.
    if (t.back() == '.') t.pop_back();
  }
  const size_t point = t.find('.');
  std::string whole = t.substr(0, point), frac = point == std::string::npos ? "" : t.substr(point + 1);
  const bool negative = !whole.empty() && whole[0] == '-';
  // The sign comes off before the grouping, which counts characters: left in place, -123456 would
  // print as "-.123.456".
  if (negative) whole.erase(0, 1);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A point goes before a digit when the digits from there to the end are a multiple of three:
    // in 1234567 that is at indexes 1 and 4, which gives 1.234.567.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + (frac.empty() ? "" : "," + frac);
}

// The payment forms of the NF-e's tPag table, by their names on a receipt.
std::string payment_label(std::string_view code, std::string_view other) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"01", "Dinheiro"},          {"02", "Cheque"},           {"03", "Cartão de Crédito"},
      {"04", "Cartão de Débito"},  {"05", "Crédito Loja"},     {"10", "Vale Alimentação"},
      {"11", "Vale Refeição"},     {"12", "Vale Presente"},    {"13", "Vale Combustível"},
      {"15", "Boleto Bancário"},   {"16", "Depósito Bancário"}, {"17", "PIX"},
      {"18", "Transferência bancária"}, {"19", "Programa de fidelidade"}, {"90", "Sem pagamento"},
  };
  for (const auto& [c, name] : kForms)
    if (c == code) return std::string(name);
  // A code that is not in the table shows the document's own description, or "Outros" when it has
  // none. That description is plain text, so the caller escapes the result.
  return other.empty() ? std::string("Outros") : std::string(other);
}

// The emitter as the document names it, the company record where the
// document is silent.
struct Emitter {
  std::string name, trade_name, cnpj, ie, uf, address;
};

// Identity fields fall back one at a time, each to its own member of the company record. When
// neither place has a name, the trade name stands in, and then a fixed word, so name is never
// empty.
Emitter emitter_of(const json& company, std::string_view xml) {
  const std::string emit = xml_block(xml, "emit");
  const std::string ender = xml_block(emit, "enderEmit");
  auto pick = [&](std::string_view tag, std::string_view key) {
    std::string t = xml_tag_text(emit, tag);
    return t.empty() ? text_of(company, key) : t;
  };
  Emitter e;
  e.name = pick("xNome", "razaoSocial");
  e.trade_name = pick("xFant", "nomeFantasia");
  if (e.name.empty()) e.name = e.trade_name;
  if (e.name.empty()) e.name = "EMITENTE";
  e.cnpj = pick("CNPJ", "cnpj");
  e.ie = pick("IE", "inscricaoEstadual");
  // Address parts fall back only when the document has no address block at all. Filling single
  // gaps would mix two addresses: a block without a complement prints none, even if the company
  // record has one.
  auto part = [&](std::string_view tag, std::string_view key) {
    std::string t = xml_tag_text(ender, tag);
    return t.empty() && ender.empty() ? text_of(company, key) : t;
  };
  // Has to be set before the address is joined, because the town line below appends it.
  e.uf = part("UF", "uf");
  const std::string street = part("xLgr", "logradouro"), number = part("nro", "numero"),
                    extra = part("xCpl", "complemento"), district = part("xBairro", "bairro"),
                    town = part("xMun", "municipio"), cep = common::digits_only(part("CEP", "cep"));
  // Each separator depends on whether something already stands before it, so a missing part leaves
  // no stray comma or dash. A full address reads "Rua A, 10, Sala 2 - Centro - Natal/RN - CEP
  // 59000-000". The state prints only together with a town, and the CEP only when it has exactly
  // eight digits.
  std::string a = street;
  if (!number.empty()) a += (a.empty() ? "" : ", ") + number;
  if (!extra.empty()) a += (a.empty() ? "" : ", ") + extra;
  if (!district.empty()) a += (a.empty() ? "" : " - ") + district;
  if (!town.empty()) a += (a.empty() ? "" : " - ") + town + (e.uf.empty() ? "" : "/" + e.uf);
  if (cep.size() == 8) a += (a.empty() ? "CEP " : " - CEP ") + cep.substr(0, 5) + "-" + cep.substr(5);
  e.address = a;
  return e;
}

// The roll's width comes first (80 or 58 mm); everything else wraps to it.
constexpr std::string_view kNfceStyle =
    "body { font-family: 'Courier New', monospace; font-size: 11px; color: #000; margin: 0 auto; padding: 2px; }\n"
    ".c { text-align: center; }\n"
    ".r { text-align: right; }\n"
    ".b { font-weight: 700; }\n"
    "hr { border: none; border-top: 1px dashed #333; margin: 5px 0; }\n"
    "table { width: 100%; border-collapse: collapse; font-size: 10px; }\n"
    "th, td { padding: 1px; vertical-align: top; }\n"
    "thead tr:last-child th { border-bottom: 1px dashed #333; }\n"
    "th { text-align: left; font-weight: 700; }\n"
    "tr.item td { padding-top: 3px; word-break: break-word; }\n"
    "td:first-child, th:first-child { white-space: nowrap; padding-right: 4px; }\n"
    ".ln { display: flex; justify-content: space-between; gap: 6px; font-size: 10px; }\n"
    ".ln span:last-child { text-align: right; white-space: nowrap; }\n"
    ".ln.b { font-size: 11px; }\n"
    ".warn { border: 1px solid #000; padding: 4px; margin: 5px 0; text-align: center; font-size: 10px; }\n"
    ".warn.sim { border-width: 2px; font-size: 11px; }\n"
    ".url { word-break: break-all; font-size: 9px; }\n"
    ".chave { word-break: break-all; font-size: 10px; letter-spacing: 0.3px; margin: 4px 0; }\n"
    ".qr { margin: 6px auto; }\n"
    ".qr svg { display: block; width: 38mm; height: 38mm; margin: 4px auto; }\n"
    ".tax { font-size: 9px; margin-top: 3px; text-align: center; }\n";

// Chromium drops "80mm auto" as invalid and would print on Letter: the
// declaration before it keeps the roll's width there.
std::string nfce_page_style(int paper_mm) {
  // Only 58 selects the narrow roll; any other number becomes 80. The body is 4 mm narrower than
  // the paper, which is the two side margins of 2 mm: 76 for the 80 mm roll and 54 for the 58 mm
  // one.
  const int width = paper_mm == 58 ? 58 : 80;
  return fmt::format("@page {{ size: {0}mm 297mm; size: {0}mm auto; margin: 2mm; }}\nbody {{ width: {1}mm; }}\n",
                     width, width - 4);
}

}  // namespace

// Reads the first element whose opening tag is exactly this name without attributes, wherever it
// sits in xml. A caller that needs one particular occurrence narrows the text first, by a block or
// by its parent. Absent, unclosed and empty elements all give an empty text. The result is trimmed
// and decoded, so it must be escaped again before it goes into a page.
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

// Limits the search to the first parent, so that an equal name elsewhere is not taken: vProd
// inside ICMSTot is the total, while the first vProd of the document belongs to an item. The
// parent is matched without the end of its opening tag, so one with attributes is found too.
std::string xml_child_text(std::string_view xml, std::string_view parent, std::string_view child) {
  const auto a = xml.find("<" + std::string(parent));
  if (a == std::string_view::npos) return "";
  const std::string close = "</" + std::string(parent) + ">";
  const auto b = xml.find(close, a);
  if (b == std::string_view::npos) return "";
  return xml_tag_text(xml.substr(a, b + close.size() - a), child);
}

// The opening is matched without its end because an item carries its number as an attribute. A
// detPag element behind the last item also begins with these letters, but no item end follows it,
// so the loop stops there.
std::vector<std::string> xml_det_blocks(std::string_view xml) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const auto a = xml.find("<det", at);
    if (a == std::string_view::npos) break;
    const auto b = xml.find("</det>", a);
    if (b == std::string_view::npos) break;
    // The 6 is the length of the closing item tag, which stays part of the span.
    out.emplace_back(xml.substr(a, b + 6 - a));
    at = b + 6;
  }
  return out;
}

std::string format_brl(double value) { return "R$ " + common::format_amount_br(value); }

// Drops everything but the digits and joins groups of four with single spaces: the 44 digits of a
// full key give eleven groups. A shorter last group is kept as it is.
std::string format_access_key(std::string_view key) {
  const std::string digits = common::digits_only(key);
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 4) {
    if (!out.empty()) out += ' ';
    out += digits.substr(i, 4);
  }
  return out;
}

// The number of digits decides the form: 11 give 123.456.789-01 and 14 give 12.345.678/0001-99.
// With any other count the text comes back as it was given, only trimmed.
std::string format_cpf_cnpj(std::string_view text) {
  const std::string d = common::digits_only(text);
  if (d.size() == 11) return fmt::format("{}.{}.{}-{}", d.substr(0, 3), d.substr(3, 3), d.substr(6, 3), d.substr(9));
  if (d.size() == 14)
    return fmt::format("{}.{}.{}/{}-{}", d.substr(0, 2), d.substr(2, 3), d.substr(5, 3), d.substr(8, 4), d.substr(12));
  return trimmed(text);
}

// Builds the receipt. The parts are prepared as strings first and joined in printing order at the
// end. Items, totals, payments and the consumer come from the XML where it has them; number,
// series, key, status, protocol, CBS and IBS come from the row. An empty xml still gives a page,
// with one summary row and the row's total as the amount to pay.
std::string render_danfe_nfce_html(const json& doc, const json& company, std::string_view xml, int paper_mm) {
  const Emitter emit = emitter_of(company, xml);
  const int64_t numero = int_of(doc, "numero", 0);
  const int64_t serie = int_of(doc, "serie", 1);
  const std::string chave = text_of(doc, "chaveAcesso");
  std::string qr = text_of(doc, "qrcodeUrl");
  // Without a stored QR address the code carries the bare access key.
  if (qr.empty()) qr = chave;
  const std::string status = text_of(doc, "status");
  // Status and environment are judged separately: a simulated document can carry its own notice
  // and the homologation one together, while contingency replaces the protocol lines.
  const bool simulated = equals_ascii_ci(status, "homolog_simulada");
  const bool contingency = equals_ascii_ci(status, "contingencia");

  // Items: code and description, then quantity, unit, unit value and total.
  std::string rows;
  const auto blocks = xml_det_blocks(xml);
  int n = 0;
  double goods = 0;
  for (const auto& block : blocks) {
    // A missing quantity counts as 1 and a missing unit value as 0. The declared vProd is the line
    // total; only without it is the total computed, for example 2.50 * 3 = 7.50.
    const double q = xml_number(block, "qCom").value_or(1.0);
    const double unit = xml_number(block, "vUnCom").value_or(0.0);
    const double line = xml_number(block, "vProd").value_or(unit * q);
    // The sum of the lines stands in for the goods total when ICMSTot has no vProd.
    goods += line;
    const std::string code = xml_tag_text(block, "cProd");
    rows += fmt::format("<tr class=\"item\"><td>{:03}</td><td colspan=\"3\">{}{}</td></tr>\n", ++n,
                        code.empty() ? std::string() : html_escape(code) + " ", html_escape(xml_tag_text(block, "xProd")));
    // The unit value keeps up to ten decimals, because one shortened to two would no longer
    // multiply back to the line total beside it.
    rows += "<tr class=\"item-v\"><td></td><td class=\"r\">" + br_number(q, 3, 3) + " " +
            html_escape(xml_tag_text(block, "uCom")) + "</td><td class=\"r\">x " + br_number(unit, 2, 10) +
            "</td><td class=\"r\">" + br_number(line, 2, 2) + "</td></tr>\n";
  }
  const double total = money_of(doc, "valorTotal");
  if (blocks.empty())
    rows = fmt::format("<tr><td colspan=\"4\">Documento Fiscal #{} — Total {}</td></tr>\n", numero, format_brl(total));

  // Totals: what the document declares, the amount to pay its vNF.
  const double v_prod = icms_total_or(xml, "vProd", goods);
  const double v_desc = icms_total_or(xml, "vDesc", 0);
  // Freight, insurance and other charges share one printed line: 5.00 of freight and 2.00 of other
  // charges show as 7,00. That line, like the discount, is left out when it is not above zero.
  const double v_more = icms_total_or(xml, "vFrete", 0) + icms_total_or(xml, "vSeg", 0) + icms_total_or(xml, "vOutro", 0);
  const double v_nf = icms_total_or(xml, "vNF", total);
  // Inserts label and value as they come. A caller that passes document text has to escape it
  // first, as the payment lines do; formatted numbers need nothing.
  auto line = [](std::string_view label, const std::string& value, std::string_view cls = "") {
    return "<div class=\"ln" + std::string(cls.empty() ? "" : " ") + std::string(cls) + "\"><span>" +
           std::string(label) + "</span><span>" + value + "</span></div>\n";
  };
  std::string totals;
  // Counts item lines, not units: a single line of 12 pieces counts as 1.
  totals += line("Qtd. total de itens", std::to_string(blocks.size()));
  totals += line("Valor total R$", br_number(v_prod, 2, 2));
  if (v_desc > 0) totals += line("Descontos R$", br_number(v_desc, 2, 2));
  if (v_more > 0) totals += line("Acréscimos R$", br_number(v_more, 2, 2));
  totals += line("Valor a Pagar R$", br_number(v_nf, 2, 2), "b");

  std::string payments = line("FORMA DE PAGAMENTO", "VALOR PAGO R$", "b");
  // Each detPag is read by itself, so that a payment form stays paired with its own amount.
  // Searching the whole document would return the first form and the first amount every time.
  for (const auto& p : xml_blocks(xml, "detPag"))
    payments += line(html_escape(payment_label(xml_tag_text(p, "tPag"), xml_tag_text(p, "xPag"))),
                     br_number(xml_number(p, "vPag").value_or(0), 2, 2));
  // Change is printed only when it is present and above zero.
  if (const auto troco = xml_number(xml, "vTroco"); troco && *troco > 0) payments += line("Troco R$", br_number(*troco, 2, 2));

  // The consumer as the document names it.
  std::string consumer;
  {
    // Without a dest element the block is empty, the lookups in it find nothing, and the
    // identification falls through to the row's destCnpjCpf.
    const std::string dest = xml_block(xml, "dest");
    std::string id = xml_tag_text(dest, "CPF");
    std::string label = "CPF";
    if (id.empty()) {
      id = xml_tag_text(dest, "CNPJ");
      label = "CNPJ";
    }
    if (id.empty() && !text_of(doc, "destCnpjCpf").empty()) {
      // Fourteen digits are labelled CNPJ and any other count CPF. A text without digits leaves id
      // empty, and the consumer is then printed as not identified.
      id = common::digits_only(text_of(doc, "destCnpjCpf"));
      label = id.size() == 14 ? "CNPJ" : "CPF";
    }
    if (id.empty()) {
      consumer = "CONSUMIDOR NÃO IDENTIFICADO";
    } else {
      consumer = "CONSUMIDOR " + label + ": " + format_cpf_cnpj(id);
      std::string name = xml_tag_text(dest, "xNome");
      // In the homologation environment the NF-e rules put this fixed phrase where the recipient's
      // name would stand, so the row's name is printed in its place.
      if (name.empty() || name.starts_with("NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO")) name = text_of(doc, "destNome");
      // consumer stays plain text up to here and is escaped once when the page is joined. Escaping
      // the name here as well would print the entities themselves.
      if (!name.empty()) consumer += " — " + name;
    }
  }

  std::string emitted = xml_tag_text(xml, "dhEmi");
  // The document's own moment comes first; the row's dataEmissao serves only when the XML has
  // none.
  if (emitted.empty()) emitted = text_of(doc, "dataEmissao");
  std::string authorisation;
  // In contingency the notice takes the place of the protocol, even when the row holds one.
  if (contingency) {
    authorisation = "<div class=\"warn\"><strong>EMITIDA EM CONTINGÊNCIA</strong><br>Pendente de autorização na SEFAZ</div>\n";
  } else {
    std::string protocolo = text_of(doc, "protocolo");
    if (protocolo.empty()) protocolo = "Aguardando transmissão";
    authorisation = "<div class=\"c\">Protocolo de autorização: " + html_escape(protocolo) + "</div>\n";
    // The moment of receipt belongs to the infProt group, so the line appears only when the XML
    // passed in contains that group.
    const std::string when = xml_child_text(xml, "infProt", "dhRecbto");
    if (!when.empty()) authorisation += "<div class=\"c\">Data de autorização: " + html_escape(common::format_moment_br(when, true)) + "</div>\n";
  }

  std::string notices;
  if (simulated)
    notices += "<div class=\"warn sim\"><strong>SIMULAÇÃO — sem valor fiscal</strong><br>Nada foi enviado à SEFAZ</div>\n";
  // Any environment other than production gets this notice, a missing one included: a doubtful
  // document is marked as having no fiscal value.
  if (!is_production(text_of(doc, "ambiente")))
    notices += "<div class=\"warn\">EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO — SEM VALOR FISCAL</div>\n";

  // The receipt must be scannable: the code itself, drawn by the system's
  // own encoder (a text too long for it keeps the text alone).
  std::string qr_image;
  // Whatever precedes the svg element, such as an XML declaration, is cut off, because the image
  // goes inline into the body of the page.
  if (auto svg = sales::render_qr_svg(qr, 4)) {
    const auto at = svg->find("<svg");
    if (at != std::string::npos) qr_image = svg->substr(at);
  }
  std::string consult = xml_tag_text(xml, "urlChave");

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
       "content=\"width=device-width\"><title>DANFE NFC-e #" + std::to_string(numero) + "</title><style>\n" +
       nfce_page_style(paper_mm) + std::string(kNfceStyle) + "</style></head><body>\n";
  h += "<div class=\"c b\">" + html_escape(emit.name) + "</div>\n";
  // The trade name gets a line of its own only when it differs. This also covers the case where
  // emitter_of used it as the name, which would otherwise print it twice.
  if (!emit.trade_name.empty() && emit.trade_name != emit.name)
    h += "<div class=\"c\">" + html_escape(emit.trade_name) + "</div>\n";
  h += "<div class=\"c\">CNPJ: " + html_escape(format_cpf_cnpj(emit.cnpj)) + " &bull; IE: " + html_escape(emit.ie) +
       "</div>\n";
  if (!emit.address.empty()) h += "<div class=\"c\">" + html_escape(emit.address) + "</div>\n";
  h += "<hr>\n<div class=\"c b\">DANFE NFC-e — Documento Auxiliar da Nota Fiscal de Consumidor Eletrônica</div>\n";
  h += notices + "<hr>\n";
  h += "<table><thead><tr><th>#</th><th>Código / Descrição</th><th class=\"r\"></th><th class=\"r\"></th></tr>"
       "<tr><th></th><th class=\"r\">Qtde UN</th><th class=\"r\">Vl Unit</th><th class=\"r\">Vl Total</th></tr>"
       "</thead><tbody>\n" + rows + "</tbody></table>\n<hr>\n";
  h += totals + "<hr>\n" + payments + "<hr>\n";
  h += "<div class=\"c b\">Consulte pela Chave de Acesso em</div>\n";
  if (!consult.empty()) h += "<div class=\"c url\">" + html_escape(consult) + "</div>\n";
  h += "<div class=\"c chave\">" + html_escape(format_access_key(chave)) + "</div>\n<hr>\n";
  h += "<div class=\"c\">" + html_escape(consumer) + "</div>\n<hr>\n";
  h += fmt::format("<div class=\"c\"><strong>NFC-e nº {:09} &bull; Série {:03} &bull; ", numero, serie) +
       html_escape(common::format_moment_br(emitted, true)) + "</strong></div>\n";
  h += authorisation;
  h += "<div class=\"qr c\">" + qr_image + "</div>\n";
  // These taxes come from the row's columns, not from the XML, and the state and municipal shares
  // of IBS are added into one figure: 0.50 and 0.25 show as 0,75.
  h += "<div class=\"tax\">Tributos (LC 214/2025): CBS " + format_brl(money_of(doc, "valorCbs")) + " | IBS " +
       format_brl(money_of(doc, "valorIbsUf") + money_of(doc, "valorIbsMun")) + "</div>\n";
  // Read from the totals group, so an item's own vTotTrib is not mistaken for the sum. A missing
  // or zero total drops the line.
  if (const auto approx = icms_total(xml, "vTotTrib"); approx > 0)
    h += "<div class=\"tax\">Tributos totais incidentes (Lei Federal 12.741/2012): " + format_brl(approx) + "</div>\n";
  h += "</body></html>\n";
  return h;
}

namespace {

// The bar code is stretched to the width of its box and to 13 mm of height. That works because its
// SVG is drawn without keeping its proportions.
constexpr std::string_view kNfeStyle =
    "@page { size: A4 portrait; margin: 10mm; }\n"
    "body { font-family: Arial, Helvetica, sans-serif; font-size: 10px; color: #111; margin: 0; }\n"
    ".box { border: 1px solid #222; padding: 5px 7px; margin-bottom: 6px; }\n"
    ".grid-header { display: grid; grid-template-columns: 2fr 1fr 2.4fr; gap: 6px; margin-bottom: 6px; }\n"
    ".barcode svg { display: block; width: 100%; height: 13mm; margin: 2px 0 4px; }\n"
    ".grid-4 { display: grid; grid-template-columns: repeat(4, 1fr); gap: 6px; margin-bottom: 6px; }\n"
    ".lbl { font-size: 8px; text-transform: uppercase; color: #555; display: block; }\n"
    ".val { font-size: 11px; font-weight: 700; }\n"
    ".chave { font-family: 'Courier New', monospace; font-size: 11px; font-weight: 700; letter-spacing: 0.6px; }\n"
    ".homolog { background: #fef3c7; border: 2px solid #b45309; color: #92400e; text-align: center; padding: 6px; "
    "font-weight: 700; margin-bottom: 8px; }\n"
    "table { width: 100%; border-collapse: collapse; margin-top: 4px; }\n"
    "th, td { border: 1px solid #333; padding: 4px 5px; font-size: 9px; }\n"
    "th { background: #f3f4f6; text-align: left; text-transform: uppercase; }\n"
    ".r { text-align: right; }\n";


// The order of the list is the order of preference, and a text of blanks alone counts as empty.
// The arguments are all computed before the call, so every lookup in the list runs even when the
// first one succeeds.
std::string first_nonempty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    std::string s = trimmed(t);
    if (!s.empty()) return s;
  }
  return "";
}

// An element that is present but no number is passed over for the next source, while a declared
// zero ends the search: 0 in the first source wins over 2.5 in the second.
std::optional<double> first_number(std::initializer_list<std::pair<std::string_view, std::string_view>> sources) {
  for (const auto& [xml, tag] : sources)
    if (auto d = xml_number(xml, tag)) return d;
  return std::nullopt;
}

// "producao" in any ASCII case, or "PRODUÇÃO" with its capital Ç and Ã.
bool is_danfse_production(std::string_view ambiente) {
  if (is_production(ambiente)) return true;
  constexpr std::string_view accented = "PRODU\xC3\x87\xC3\x83O";
  if (ambiente.size() != accented.size()) return false;
  for (size_t i = 0; i < accented.size(); ++i) {
    char c = ambiente[i];
    const char want = accented[i];
    // The bytes of the accented letters have to match as they are, since the folding below works
    // on single ASCII bytes. "produÇÃo" therefore passes, while "produção", with its small
    // accented letters, does not.
    if (static_cast<unsigned char>(want) >= 0x80) {
      if (c != want) return false;
      continue;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != want) return false;
  }
  return true;
}

// The rate is already a percentage and is not scaled here: 2.5 prints as "2,50", and the caller
// adds the sign.
std::string rate_text(double rate) { return br_number(rate, 2, 2); }

// The sheet is kept in two halves because render_danfse_html writes the badge rule between them,
// and the colour in that rule depends on the document's status.
constexpr std::string_view kDanfseStyleHead =
    "@page { size: A4 portrait; margin: 10mm; }\n"
    "body { font-family: Arial, Helvetica, sans-serif; font-size: 11px; color: #0f172a; margin: 0; padding: 8px; "
    "background: #fff; }\n"
    ".doc { max-width: 780px; margin: 0 auto; border: 2px solid #0b263e; border-radius: 6px; overflow: hidden; }\n"
    ".homolog { background: #fef3c7; border-bottom: 2px solid #b45309; color: #92400e; text-align: center; "
    "padding: 7px 10px; font-weight: 700; font-size: 11px; }\n"
    ".head { background: #0b263e; color: #fff; padding: 14px 18px; display: flex; justify-content: space-between; "
    "align-items: center; gap: 14px; }\n"
    ".head h1 { margin: 0; font-size: 15px; letter-spacing: 0.03em; }\n"
    ".head p { margin: 3px 0 0; font-size: 10.5px; opacity: 0.88; }\n"
    ".num-box { text-align: right; min-width: 155px; }\n"
    ".num-box .n { font-size: 18px; font-weight: 700; display: block; }\n";

constexpr std::string_view kDanfseStyleTail =
    ".chave-bar { background: #f1f5f9; border-bottom: 1px solid #cbd5e1; padding: 9px 16px; }\n"
    ".chave { font-family: 'Courier New', monospace; font-size: 11.5px; font-weight: 700; letter-spacing: 0.5px; "
    "word-break: break-all; margin-top: 2px; color: #0b263e; }\n"
    ".sec { padding: 11px 16px; border-top: 1px solid #cbd5e1; }\n"
    ".sec h2 { margin: 0 0 8px; font-size: 10.5px; text-transform: uppercase; color: #08486b; letter-spacing: 0.04em; }\n"
    ".grid-2 { display: grid; grid-template-columns: 1fr 1fr; gap: 8px 14px; }\n"
    ".grid-3 { display: grid; grid-template-columns: repeat(3, 1fr); gap: 8px; }\n"
    ".grid-4 { display: grid; grid-template-columns: repeat(4, 1fr); gap: 8px; }\n"
    ".grid-2 > div, .grid-3 > div, .grid-4 > div { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 4px; "
    "padding: 6px 9px; }\n"
    ".lbl { display: block; font-size: 9px; text-transform: uppercase; color: #475569; margin-bottom: 2px; }\n"
    ".desc { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 4px; padding: 10px; line-height: 1.5; "
    "white-space: pre-wrap; font-size: 11.5px; }\n"
    ".subline { margin-bottom: 7px; font-size: 10.5px; color: #334155; }\n"
    ".tot-liq { background: #eff6ff !important; border-color: #93c5fd !important; }\n"
    ".tot-liq strong { font-size: 14px; color: #0b263e; }\n"
    ".foot { background: #f1f5f9; border-top: 1px solid #cbd5e1; padding: 9px 16px; font-size: 9.5px; color: #475569; "
    "display: flex; justify-content: space-between; gap: 12px; flex-wrap: wrap; }\n"
    ".url { font-family: 'Courier New', monospace; font-size: 9px; word-break: break-all; color: #0f172a; "
    "margin-top: 3px; }\n"
    "@media print { body { padding: 0; } .doc { border-width: 1px; } }\n";

// The value of the NFS-e's Id attribute without its "NFS" prefix.
std::string nfse_id_key(std::string_view nfse) {
  // An attribute value of "NFS123" gives "123". When the attribute is missing or unclosed the
  // result is empty, which sends the renderer to the row's protocol or key.
  constexpr std::string_view marker = "Id=\"NFS";
  const auto a = nfse.find(marker);
  if (a == std::string_view::npos) return "";
  const auto start = a + marker.size();
  const auto b = nfse.find('"', start);
  if (b == std::string_view::npos) return "";
  return trimmed(nfse.substr(start, b - start));
}

std::string group_by_five(std::string_view key) {
  std::string kept;
  // Separators already present are dropped before grouping, so "AB-12345" becomes "AB123 45". A
  // key with no letter or digit prints as a dash.
  for (char c : key)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) kept += c;
  std::string out;
  for (size_t i = 0; i < kept.size(); i += 5) {
    if (!out.empty()) out += ' ';
    out += kept.substr(i, 5);
  }
  return out.empty() ? std::string("—") : out;
}

}  // namespace

// Builds the A4 page. Here the emitter's names and registrations come from the company record, and
// only the address line goes through emitter_of. The grand total is the row's valorTotal, while
// the items and the ICMS figures are read from the XML. Missing texts get fixed wording, so no box
// is left out.
std::string render_danfe_nfe_html(const json& doc, const json& company, std::string_view xml) {
  const Emitter emit = emitter_of(company, xml);
  std::string emitter = text_of(company, "razaoSocial");
  if (emitter.empty()) emitter = "EMITENTE";
  const int64_t numero = int_of(doc, "numero", 0);
  const int64_t serie = int_of(doc, "serie", 1);
  std::string protocolo = text_of(doc, "protocolo");
  if (protocolo.empty()) protocolo = "Sem protocolo";
  std::string natureza = xml_tag_text(xml, "natOp");
  if (natureza.empty()) natureza = "VENDA DE MERCADORIA";
  std::string dest = text_of(doc, "destNome");
  if (dest.empty()) dest = "Consumidor Final";
  std::string carrier = xml_child_text(xml, "transporta", "xNome");
  if (carrier.empty()) carrier = "Sem transporte informado / Sem frete";
  std::string info = xml_tag_text(xml, "infCpl");
  if (info.empty()) info = "Documento emitido pelo Quintavelor — Motor Fiscal 100% Nativo";
  // Only an explicit 0 marks an entry; a missing tpNF, like any other value, prints as an exit.
  const std::string operation = xml_tag_text(xml, "tpNF") == "0" ? "0 - ENTRADA" : "1 - SAÍDA";
  const double total = money_of(doc, "valorTotal");

  std::string rows;
  const auto blocks = xml_det_blocks(xml);
  for (const auto& block : blocks) {
    const double q = xml_number(block, "qCom").value_or(1.0);
    const double unit = xml_number(block, "vUnCom").value_or(0.0);
    const double line = xml_number(block, "vProd").value_or(unit * q);
    rows += "<tr><td>" + html_escape(xml_tag_text(block, "cProd")) + "</td><td>" +
            html_escape(xml_tag_text(block, "xProd")) + "</td><td>" + html_escape(xml_tag_text(block, "NCM")) +
            "</td><td>" + html_escape(xml_tag_text(block, "CFOP")) + "</td><td>" +
            html_escape(xml_tag_text(block, "uCom")) + "</td>" +
            "<td class=\"r\">" + br_number(q, 3, 3) + "</td><td class=\"r\">" + br_number(unit, 2, 10) +
            "</td><td class=\"r\">" + br_number(line, 2, 2) + "</td></tr>\n";
  }
  // Without items the table still gets one row, spanning its eight columns, with the number and
  // total from the row.
  if (blocks.empty())
    rows = fmt::format("<tr><td colspan=\"8\">Documento NF-e #{} — Valor Total {}</td></tr>\n", numero,
                       format_brl(total));

  // Takes ready markup in inner and does not escape it; the callers escape each document text
  // while they build that markup.
  auto box = [](std::string_view label, const std::string& inner, std::string_view style = {}) {
    return std::string("<div class=\"box\"") + (style.empty() ? "" : " style=\"" + std::string(style) + "\"") +
           "><span class=\"lbl\">" + std::string(label) + "</span>" + inner + "</div>\n";
  };
  // Zeros fill the number up to nine places, so 123 prints as 000000123; a longer number is not
  // cut.
  const std::string number9 = fmt::format("{:09}", numero);

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>DANFE NF-e nº " + number9 +
       "</title><style>\n" + std::string(kNfeStyle) + "</style></head><body>\n";
  if (!is_production(text_of(doc, "ambiente")))
    h += "<div class=\"homolog\">SEM VALOR FISCAL — EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO</div>\n";
  h += "<div class=\"grid-header\">\n";
  h += "<div class=\"box\"><span class=\"lbl\">Identificação do Emitente</span>"
       "<div style=\"font-size:13px;font-weight:700;\">" + html_escape(emitter) + "</div><div>" +
       html_escape(text_of(company, "nomeFantasia")) + "</div><div>CNPJ: " + html_escape(text_of(company, "cnpj")) +
       " &bull; IE: " + html_escape(text_of(company, "inscricaoEstadual")) + " &bull; UF: " +
       html_escape(text_of(company, "uf")) + "</div>" +
       (emit.address.empty() ? std::string() : "<div class=\"ender\">" + html_escape(emit.address) + "</div>") +
       "</div>\n";
  h += "<div class=\"box\" style=\"text-align:center;\"><div style=\"font-size:16px;font-weight:700;\">DANFE</div>"
       "<div style=\"font-size:8px;\">Documento Auxiliar da Nota Fiscal Eletrônica</div>"
       "<div style=\"margin:4px 0;font-weight:700;\">" + html_escape(operation) + "</div><div><strong>Nº " + number9 +
       "</strong></div>" + fmt::format("<div>Série {:03}</div>", serie) + "</div>\n";
  // The key as the CODE-128C bar code the DANFE carries above its digits.
  const std::string key_digits = common::digits_only(text_of(doc, "chaveAcesso"));
  std::string bars;
  // Only a complete key of 44 digits gets bars; otherwise the box shows the digits alone. The
  // height of 50 is in the drawing's own units, where one module is 1 wide: 44 digits make a
  // drawing 297 units wide, and the style sheet sets its printed size.
  if (key_digits.size() == 44)
    if (auto svg = code128c_svg(key_digits, 50)) bars = "<div class=\"barcode\">" + *svg + "</div>";
  h += "<div class=\"box\">" + bars + "<span class=\"lbl\">Chave de Acesso</span><div class=\"chave\">" +
       html_escape(format_access_key(text_of(doc, "chaveAcesso"))) +
       "</div><span class=\"lbl\" style=\"margin-top:6px;\">Protocolo de Autorização de Uso</span><div class=\"val\">" +
       html_escape(protocolo) + "</div><span class=\"lbl\" style=\"margin-top:4px;\">Data / Hora Emissão</span><div>" +
       html_escape(common::format_moment_br(text_of(doc, "dataEmissao"), true)) + "</div></div>\n";
  h += "</div>\n<div class=\"grid-4\">\n";
  h += box("Natureza da Operação", "<div class=\"val\">" + html_escape(natureza) + "</div>", "grid-column: span 2;");
  h += box("Destinatário / Remetente", "<div>" + html_escape(dest) + "</div>");
  h += box("CNPJ / CPF Destinatário", "<div>" + html_escape(text_of(doc, "destCnpjCpf")) + "</div>");
  h += "</div>\n<div class=\"grid-4\">\n";
  // The lookup stays inside ICMSTot, because each item may carry its own vBC and vICMS and the
  // first of them would be found otherwise. Absent totals print as zero.
  h += box("Base ICMS", "<div class=\"val\">" + format_brl(icms_total(xml, "vBC")) + "</div>");
  h += box("Valor ICMS", "<div class=\"val\">" + format_brl(icms_total(xml, "vICMS")) + "</div>");
  h += box("Frete / Desconto / IPI", "<div>" + format_brl(icms_total(xml, "vFrete")) + " / " +
                                         format_brl(icms_total(xml, "vDesc")) + " / " +
                                         format_brl(icms_total(xml, "vIPI")) + "</div>");
  h += box("Valor Total da Nota", "<div class=\"val\" style=\"font-size:13px;\">" + format_brl(total) + "</div>");
  h += "</div>\n";
  h += box("Reforma Tributária (LC 214/2025 — Informativo RTC)",
           "<div>CBS: <strong>" + format_brl(money_of(doc, "valorCbs")) + "</strong> &bull; IBS Estadual: <strong>" +
               format_brl(money_of(doc, "valorIbsUf")) + "</strong> &bull; IBS Municipal: <strong>" +
               format_brl(money_of(doc, "valorIbsMun")) + "</strong></div>");
  h += box("Transportador / Volumes", "<div>" + html_escape(carrier) + "</div>");
  h += box("Dados dos Produtos / Serviços",
           "<table><thead><tr><th>Código</th><th>Descrição</th><th>NCM</th><th>CFOP</th><th>UN</th>"
           "<th class=\"r\">Qtd</th><th class=\"r\">V. Unit</th><th class=\"r\">V. Total</th></tr></thead><tbody>\n" +
               rows + "</tbody></table>");
  h += box("Dados Adicionais / Informações Complementares", "<div>" + html_escape(info) + "</div>");
  h += "</body></html>\n";
  return h;
}

// A variable that is set but empty counts as unset. The result is joined directly to a path that
// begins with a slash, so a value set there should not end in one. The default depends on the
// environment, so the printed address points to the portal the document belongs to.
std::string nfse_consultation_host(bool production) {
  auto v = platform::env_text(production ? "QUINTAVELOR_NFSE_CONSULTA_PRODUCAO" : "QUINTAVELOR_NFSE_CONSULTA_HOMOLOGACAO");
  if (v && !v->empty()) return *v;
  return production ? "https://www.nfse.gov.br" : "https://www.producaorestrita.nfse.gov.br";
}

// Builds the service page from two XML texts. For most fields nfse is asked first, then dps, then
// the row or the company record, and last a fixed text or a dash. An empty nfse therefore still
// gives a full page from the remaining sources. The values are gathered as plain text and escaped
// where they enter the markup.
std::string render_danfse_html(const json& doc, const json& company, std::string_view dps, std::string_view nfse) {
  // Short readers for the two texts. Those with one argument take the first element of that name
  // anywhere; those with a parent stay inside it, which keeps the provider's xNome and CNPJ apart
  // from the taker's.
  auto n = [&](std::string_view tag) { return xml_tag_text(nfse, tag); };
  auto d = [&](std::string_view tag) { return xml_tag_text(dps, tag); };
  auto nc = [&](std::string_view parent, std::string_view tag) { return xml_child_text(nfse, parent, tag); };
  auto dc = [&](std::string_view parent, std::string_view tag) { return xml_child_text(dps, parent, tag); };
  auto or_default = [](std::string s, std::string_view dflt) { return s.empty() ? std::string(dflt) : s; };

  const bool production = is_danfse_production(text_of(doc, "ambiente"));
  const std::string name = or_default(
      first_nonempty({nc("emit", "xNome"), text_of(company, "razaoSocial"), text_of(company, "nomeFantasia")}),
      "PRESTADOR DE SERVIÇOS");
  const std::string trade = first_nonempty({nc("emit", "xFant"), text_of(company, "nomeFantasia")});
  const std::string cnpj_raw = first_nonempty({nc("emit", "CNPJ"), text_of(company, "cnpj")});
  const std::string cnpj = cnpj_raw.empty() ? std::string("—") : format_cpf_cnpj(cnpj_raw);
  const std::string im = first_nonempty({nc("emit", "IM"), dc("prest", "IM"), text_of(company, "inscricaoMunicipal")});
  const std::string issue_place = or_default(first_nonempty({n("xLocEmi"), text_of(company, "uf"), d("cLocPrestacao")}), "—");
  const std::string regime = or_default(text_of(company, "regimeTributario"), "Conforme cadastro fiscal");
  const std::string taker =
      or_default(first_nonempty({nc("toma", "xNome"), dc("toma", "xNome"), text_of(doc, "destNome")}),
                 "Tomador não identificado");
  // Within each text CNPJ is tried before CPF, and both are tried in nfse before dps is asked, so
  // a number from the issued document wins over one from the DPS.
  const std::string taker_doc_raw = first_nonempty({nc("toma", "CNPJ"), nc("toma", "CPF"), dc("toma", "CNPJ"),
                                                    dc("toma", "CPF"), text_of(doc, "destCnpjCpf")});
  const std::string taker_doc = taker_doc_raw.empty() ? std::string("Não informado") : format_cpf_cnpj(taker_doc_raw);
  const std::string taker_mail = first_nonempty({nc("toma", "email"), dc("toma", "email")});
  // A number turned into text is never empty, so it closes the list: with no number in the XML or
  // the row the page shows 0, and the series below falls back to 1.
  const std::string numero = first_nonempty({n("nNFSe"), std::to_string(int_of(doc, "numero", 0))});
  const std::string dps_serie = first_nonempty({n("serie"), d("serie"), std::to_string(int_of(doc, "serie", 1))});
  const std::string dps_numero = first_nonempty({n("nDPS"), d("nDPS"), std::to_string(int_of(doc, "numero", 0))});
  const std::string competence = common::format_day_br(first_nonempty({n("dCompet"), d("dCompet")}));
  const std::string issued = common::format_moment_br(
      or_default(first_nonempty({n("dhProc"), d("dhEmi"), text_of(doc, "dataEmissao")}), "—"), true);
  const std::string status = or_default(text_of(doc, "status"), "AUTORIZADO");

  std::string key = nfse_id_key(nfse);
  if (key.empty()) {
    const std::string protocolo = text_of(doc, "protocolo");
    const std::string chave = text_of(doc, "chaveAcesso");
    // The protocol replaces chave only when it has at least 44 characters and is no shorter than
    // chave: one of 50 wins over a chave of 44, while one of 15 leaves chave in use.
    key = protocolo.size() >= 44 && protocolo.size() >= chave.size() ? protocolo : chave;
  }
  // Uses the key without grouping; the spaces of group_by_five are for the printed line only and
  // would break the address.
  const std::string url = nfse_consultation_host(production) + "/ConsultaPublica/?tpc=1&chave=" + key;

  // Two states have a colour of their own, compared without regard to ASCII case; any other status
  // takes the third.
  const std::string badge = equals_ascii_ci(status, "autorizado")  ? "#065f46"
                            : equals_ascii_ci(status, "cancelado") ? "#991b1b"
                                                                   : "#92400e";
  const std::string code = or_default(first_nonempty({n("cTribNac"), d("cTribNac")}), "—");
  const std::string code_text = n("xTribNac");
  // When nfse names neither the place of incidence nor that of the service, the issuing place
  // found above is used, which may itself already be the dash.
  const std::string place = or_default(first_nonempty({n("xLocIncid"), n("xLocPrestacao"), issue_place}), "—");
  const std::string description =
      or_default(first_nonempty({n("xDescServ"), d("xDescServ")}), "Prestação de serviços conforme NFS-e #" + numero);

  // The order matters here, because each fallback uses the results before it: base falls back to
  // value, iss to rate and base, and net to value.
  const double value = first_number({{nfse, "vServ"}, {dps, "vServ"}}).value_or(money_of(doc, "valorTotal"));
  const double base = xml_number(nfse, "vBC").value_or(value);
  const double rate = first_number({{nfse, "pAliqAplic"}, {dps, "pAliq"}}).value_or(0.0);
  // The fallback treats rate as a percentage: 2.5 on a base of 1000 gives 2.5 / 100 * 1000 = 25. A
  // declared vISSQN wins even when it is zero or differs from that product.
  const double iss = xml_number(nfse, "vISSQN").value_or(rate > 0 ? rate / 100 * base : 0.0);
  const double net = xml_number(nfse, "vLiq").value_or(value);
  const std::string ret_code = first_nonempty({n("tpRetISSQN"), d("tpRetISSQN")});
  // Codes 2 and 3 are named; anything else, an absent code included, prints as not retained.
  const std::string retention = ret_code == "2"   ? "2 - Retido pelo Tomador"
                                : ret_code == "3" ? "3 - Retido pelo Intermediário"
                                                  : "1 - Não Retido";
  const double cbs = money_of(doc, "valorCbs"), ibs_uf = money_of(doc, "valorIbsUf"),
               ibs_mun = money_of(doc, "valorIbsMun");

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>DANFSe Nacional nº " +
       html_escape(numero) + "</title><style>\n" + std::string(kDanfseStyleHead) +
       ".badge { display: inline-block; margin-top: 4px; padding: 2px 8px; border-radius: 999px; font-size: 9.5px; "
       "font-weight: 700; background: " + badge + "; color: #fff; }\n" + std::string(kDanfseStyleTail) +
       "</style></head><body>\n<div class=\"doc\">\n";
  if (!production)
    h += "<div class=\"homolog\">SEM VALOR FISCAL — EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO (PRODUÇÃO RESTRITA)</div>\n";
  h += "<div class=\"head\"><div><h1>DANFSe — DOCUMENTO AUXILIAR DA NFS-e NACIONAL</h1>"
       "<p>Nota Fiscal de Serviço Eletrônica &bull; Padrão Nacional (SEFIN/ADN)</p><p>DPS: Série " +
       html_escape(dps_serie) + " / Nº " + html_escape(dps_numero) +
       (competence.empty() ? std::string() : " &bull; Competência: " + html_escape(competence)) +
       "</p></div><div class=\"num-box\"><span>NFS-e Nº</span><span class=\"n\">" + html_escape(numero) +
       "</span><div>" + html_escape(issued) + "</div><span class=\"badge\">" + html_escape(status) +
       "</span></div></div>\n";
  h += "<div class=\"chave-bar\"><span class=\"lbl\">Chave de Acesso da NFS-e Nacional</span><div class=\"chave\">" +
       html_escape(group_by_five(key)) + "</div></div>\n";
  // The trade name appears only when it adds something: "Loja A" under the name "LOJA A" is not
  // repeated.
  const bool show_trade = !trade.empty() && !equals_ascii_ci(trade, name);
  h += "<div class=\"sec\"><h2>1. Prestador de Serviços</h2><div class=\"grid-2\">"
       "<div><span class=\"lbl\">Razão Social / Nome</span><strong>" + html_escape(name) + "</strong>" +
       (show_trade ? "<div style=\"font-size:10px;color:#475569;\">" + html_escape(trade) + "</div>" : std::string()) +
       "</div><div><span class=\"lbl\">CNPJ" + (im.empty() ? std::string() : " / Inscrição Municipal") +
       "</span><strong>" + html_escape(cnpj) + "</strong>" +
       (im.empty() ? std::string() : " &bull; IM: <strong>" + html_escape(im) + "</strong>") +
       "</div><div><span class=\"lbl\">Município Emissor</span><strong>" + html_escape(issue_place) +
       "</strong></div><div><span class=\"lbl\">Regime Tributário</span><strong>" + html_escape(regime) +
       "</strong></div></div></div>\n";
  h += "<div class=\"sec\"><h2>2. Tomador de Serviços</h2><div class=\"grid-2\">"
       "<div><span class=\"lbl\">Nome / Razão Social</span><strong>" + html_escape(taker) +
       "</strong></div><div><span class=\"lbl\">CPF / CNPJ</span><strong>" + html_escape(taker_doc) + "</strong>" +
       (taker_mail.empty() ? std::string()
                           : "<div style=\"font-size:10px;color:#475569;\">" + html_escape("E-mail: " + taker_mail) +
                                 "</div>") +
       "</div></div></div>\n";
  h += "<div class=\"sec\"><h2>3. Discriminação do Serviço</h2><div class=\"subline\">Código Tributação Nacional "
       "(cTribNac): <strong>" + html_escape(code) + "</strong>" +
       (code_text.empty() ? std::string() : html_escape(" (" + code_text + ")")) +
       " &bull; Local da Prestação/Incidência: <strong>" + html_escape(place) + "</strong></div><div class=\"desc\">" +
       html_escape(description) + "</div></div>\n";
  h += "<div class=\"sec\"><h2>4. Valores e Tributação Municipal (ISSQN)</h2><div class=\"grid-4\">"
       "<div><span class=\"lbl\">Valor do Serviço</span><strong>" + format_brl(value) +
       "</strong></div><div><span class=\"lbl\">Base de Cálculo</span><strong>" + format_brl(base) +
       "</strong></div><div><span class=\"lbl\">Alíquota / ISSQN</span><strong>" + rate_text(rate) + "% &bull; " +
       format_brl(iss) + "</strong></div><div class=\"tot-liq\"><span class=\"lbl\">Valor Líquido</span><strong>" +
       format_brl(net) + "</strong></div></div><div style=\"margin-top:6px;font-size:10px;color:#334155;\">"
       "Retenção ISSQN: <strong>" + html_escape(retention) + "</strong></div></div>\n";
  // One amount above zero is enough to show all three; when they are all zero or missing the
  // section is left out.
  if (cbs > 0 || ibs_uf > 0 || ibs_mun > 0)
    h += "<div class=\"sec\"><h2>Reforma Tributária do Consumo (LC 214/2025 — Informativo RTC)</h2><div "
         "class=\"grid-3\"><div><span class=\"lbl\">CBS</span><strong>" + format_brl(cbs) +
         "</strong></div><div><span class=\"lbl\">IBS Estadual</span><strong>" + format_brl(ibs_uf) +
         "</strong></div><div><span class=\"lbl\">IBS Municipal</span><strong>" + format_brl(ibs_mun) +
         "</strong></div></div></div>\n";
  h += "<div class=\"foot\"><div><strong>Consulta de Autenticidade no Portal Nacional da NFS-e:</strong><div "
       "class=\"url\">" + html_escape(url) + "</div></div><div style=\"text-align:right;\"><div>Emitido pelo "
       "Quintavelor</div><div>Motor Fiscal Nativo (ADN NFS-e)</div></div></div>\n";
  h += "</div>\n</body></html>\n";
  return h;
}

}  // namespace qv::fiscal::danfe

namespace qv::fiscal {

namespace {
constexpr std::string_view kNoId = "Informe o ID do documento fiscal para gerar o DANFE.";
}

namespace {

// Only the exact text "58mm" selects the narrow roll. A payload that is just a number, a missing
// member and a numeric 58 all give 80.
int paper_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return 80;
  const auto it = payload.find("papel");
  return it != payload.end() && it->is_string() && it->get<std::string>() == "58mm" ? 58 : 80;
}

}  // namespace

// Answers with the page of one stored document. It prepares the schema, settles the id, loads the
// company and reads the row, in that order; the first failure is returned as its message and
// nothing is rendered. The schema step comes ahead of the reads because they rely on the fiscal
// tables.
std::expected<nlohmann::json, std::string> fiscal_document_danfe(const db::DbPool& pool, const nlohmann::json& payload) {
  using json = nlohmann::json;
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // The payload may be the id itself or an object with an "id" member.
  const json* id_value = payload.is_number() ? &payload : nullptr;
  if (payload.is_object() && payload.contains("id")) id_value = &payload["id"];
  int64_t id = 0;
  // In nlohmann's JSON an unsigned number also answers true to is_number_integer, so this test has
  // to come first. A value above INT64_MAX becomes 0 instead of wrapping to a negative number, and
  // is refused below.
  if (id_value && id_value->is_number_unsigned()) {
    const uint64_t u = id_value->get<uint64_t>();
    id = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  } else if (id_value && id_value->is_number_integer()) {
    id = id_value->get<int64_t>();
  }
  // Every unusable id ends here: missing, zero, negative, too large, fractional, or written as
  // text such as "12".
  if (id <= 0) return std::unexpected(std::string(kNoId));
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));

  // A missing row is a successful result holding an empty optional, which keeps "not found" apart
  // from a database error. The row is moved out of the callback, and the page is built only after
  // it has returned.
  auto row = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<db::ResultRow>> {
    const db::Param p[] = {id};
    // The code below addresses these columns by position, from 0 for ID to 18 for XML_PROTOCOLO.
    // Adding or moving a column here means adjusting those indexes.
    auto found = c.query(
        "SELECT ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, CAST(DATA_EMISSAO AS VARCHAR(24)), STATUS, "
        "AMBIENTE, PROTOCOLO, DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, VALOR_CBS, VALOR_IBS_UF, VALOR_IBS_MUN, "
        "QRCODE_URL, XML_ENVIO, XML_PROTOCOLO FROM DOCUMENTOS_FISCAIS WHERE ID = ?",
        p);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::optional<db::ResultRow>();
    return std::optional<db::ResultRow>(std::move(found->front()));
  });
  if (!row) return std::unexpected(db::db_error_message(row.error()));
  if (!*row) return std::unexpected(std::string("Documento fiscal não encontrado."));
  const db::ResultRow& r = **row;
  auto text = [&](size_t i) { return rows::row_col_text(r, i); };
  // JSON has no NaN or infinity, so such an amount is stored as null, which money_of reads as 0.
  auto money = [&](size_t i) -> json {
    const double d = rows::row_col_f64(r, i);
    return std::isfinite(d) ? json(d) : json(nullptr);
  };
  // The cast gives a text such as "2025-01-31 14:05:09.0000". Cutting it at 19 characters drops
  // the fraction, and the blank at index 10 becomes a T: "2025-01-31T14:05:09".
  std::string emissao = text(6);
  if (emissao.size() > 19) emissao.resize(19);
  if (emissao.size() > 10 && emissao[10] == ' ') emissao[10] = 'T';
  // The renderers look these members up by name and read an unknown one as empty, zero or a
  // default without any error, so a key renamed here has to be renamed there too.
  const json doc = {{"id", rows::row_col_i64(r, 0)},   {"tipoDoc", text(1)},      {"modelo", text(2)},
                    {"serie", rows::row_col_i64(r, 3)}, {"numero", rows::row_col_i64(r, 4)},
                    {"chaveAcesso", text(5)},           {"dataEmissao", emissao},  {"status", text(7)},
                    {"ambiente", text(8)},              {"protocolo", text(9)},    {"destCnpjCpf", text(10)},
                    {"destNome", text(11)},             {"valorTotal", money(12)}, {"valorCbs", money(13)},
                    {"valorIbsUf", money(14)},          {"valorIbsMun", money(15)}, {"qrcodeUrl", text(16)}};
  const std::string modelo = text(2);
  const std::string tipo = text(1);
  const std::string xml_envio = text(17);
  std::string html;
  // Model "65" outranks the document type: "65" with type "nfse" gives the receipt, while "55"
  // with type "NFSE" gives the service page. Any model not named here, an empty one included, gets
  // the A4 page. Only the service page also receives XML_PROTOCOLO, as its nfse text.
  if (danfe::equals_ascii_ci(modelo, "nfse") || (modelo != "65" && danfe::equals_ascii_ci(tipo, "nfse")))
    html = danfe::render_danfse_html(doc, *company, xml_envio, text(18));
  else if (modelo == "65")
    html = danfe::render_danfe_nfce_html(doc, *company, xml_envio, paper_of(payload));
  else
    html = danfe::render_danfe_nfe_html(doc, *company, xml_envio);
  return json{{"success", true}, {"modelo", modelo}, {"html", std::move(html)}};
}

}  // namespace qv::fiscal
