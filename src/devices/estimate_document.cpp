/*
 * Prints a saved estimate, or its pre-sale variant (DAV), as an HTML page or as ESC/POS text. Both
 * renderers read customer, items and total through the same helpers, which accept more than one
 * spelling of most keys and fall back to a default. Line totals are computed from quantity and
 * price, but the grand total is taken from the record and not summed from the lines. The HTML
 * renderer decides from the record which built-in template applies, while the text renderer is
 * told by its pre_sale argument.
 */
#include "devices/estimate_document.hpp"

#include <ctime>
#include <optional>

#include "common/html_escape.hpp"
#include "common/text.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// Ends with the style element still open, so that a template can add rules of its own; each one
// has to close it and the head before its heading.
constexpr std::string_view kStyle =
    "<!DOCTYPE html><html lang='pt-BR'><head><meta charset='UTF-8'><style>@page{size:A4;margin:14mm}body{font-family:"
    "Arial,sans-serif;font-size:10pt}table{width:100%;border-collapse:collapse}th,td{border-bottom:1px solid "
    "#ddd;padding:6px}";
constexpr std::string_view kBody =
    "<p>CNPJ: {{CNPJ_EMPRESA}} | {{ENDERECO_EMPRESA}}<br>Data: {{DATA_ORCAMENTO}} | Cliente: {{NOME_CLIENTE}} "
    "{{CLIENTE_TELEFONE}}</p><table><thead><tr><th>Item</th><th>Qtd</th><th>Unit.</th><th>Subtotal</th></tr></thead>"
    "<tbody>{{ITENS_ORCAMENTO}}</tbody></table><h3 style='text-align:right'>Total: R$ {{TOTAL_ORCAMENTO}}</h3></body>"
    "</html>";

// Joined on the first call and kept for the life of the program, so the returned reference stays
// valid. The pre-sale template works the same way.
const std::string& estimate_template() {
  static const std::string t = std::string(kStyle) +
                               "</style></head><body><h2>{{NOME_EMPRESA}} — Orçamento #{{ORCAMENTO_ID}}</h2>" +
                               std::string(kBody);
  return t;
}

const std::string& pre_sale_template() {
  // Adds the rule for the warning box before closing the style element, and puts the box between
  // heading and body.
  static const std::string t =
      std::string(kStyle) +
      ".warn{border:1px solid #111;padding:6px;text-align:center;font-weight:700;margin:8px 0}</style></head><body>"
      "<h2>{{NOME_EMPRESA}} — DAV #{{ORCAMENTO_ID}}</h2><div class='warn'>NÃO É DOCUMENTO FISCAL — NÃO É VÁLIDO COMO "
      "RECIBO E COMO GARANTIA DE MERCADORIA</div>" +
      std::string(kBody);
  return t;
}

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string string_or_empty(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// `nome`, else `NOME`, inside the customer; a name of another type sends the
// search straight to the top-level CLIENTE_NOME. Empty strings count.
std::string customer_name(const json& record) {
  // Kept optional to tell an empty name from a missing one: "" is printed as it is, and "Diversos"
  // appears only when no text was found. With "nome" 5, "NOME" "A" and CLIENTE_NOME "B", the
  // result is "B".
  std::optional<std::string> found;
  if (const json* c = member(record, "cliente"); c && c->is_object()) {
    const json* n = member(*c, "nome");
    if (!n) n = member(*c, "NOME");
    if (n && n->is_string()) found = n->get<std::string>();
  }
  if (!found)
    if (const json* n = member(record, "CLIENTE_NOME"); n && n->is_string()) found = n->get<std::string>();
  return found.value_or("Diversos");
}

// A customer that is no object needs no check here, since member returns null for it and the
// result is empty.
std::string customer_field(const json& record, std::string_view key) {
  const json* c = member(record, "cliente");
  return c ? string_or_empty(*c, key) : std::string();
}

// "items" is read only when "itens" is absent; an "itens" of another type gives no items, even
// beside a filled "items". The static empty array lets callers loop over the reference without a
// check.
const json& items_of(const json& record) {
  static const json kNone = json::array();
  const json* i = member(record, "itens");
  if (!i) i = member(record, "items");
  return i && i->is_array() ? *i : kNone;
}

struct Item {
  std::string description;
  double quantity, price;
};

// The values are listed in the order of Item's fields; reordering the struct would need the same
// change here.
Item item_of(const json& item) {
  return {first_text_of(item, {"nome", "descricao", "DESCRICAO"}), first_number_of(item, {"quantidade", "QUANTIDADE"}),
          first_number_of(item, {"preco", "PRECO_UNITARIO"})};
}

// Local time of the machine at printing, not a date from the record, so a reprint shows a new
// date. localtime_r fills the caller's own struct, which keeps concurrent calls apart.
std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &local);
  return buf;
}

// Aligns by bytes and never cuts: a text already at the width or beyond it is returned whole.
std::string right(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

const std::string kSeparator = std::string(42, '-') + "\n";

}  // namespace

// The type check has to precede get_ref, which throws on a value that is no string.
bool is_pre_sale_document(const json& record) {
  const json* t = member(record, "tipo");
  if (!t) t = member(record, "TIPO");
  return t && t->is_string() && common::ascii_upper(t->get_ref<const std::string&>()).find("DAV") != std::string::npos;
}

// The blanks and line breaks between cells only indent the markup. Descriptions are escaped row by
// row, because the finished rows enter the template as they are.
std::string render_estimate_html(std::string_view templ, const json& record, const json& config) {
  const std::string pad20(20, ' ');
  std::string rows;
  for (const auto& raw : items_of(record)) {
    const Item it = item_of(raw);
    rows += "<tr>\n" + pad20 + "<td>" + html_escape_report(it.description) + "</td>\n" + pad20 +
            "<td style=\"text-align: center;\">" + format_quantity(it.quantity) + "</td>\n" + pad20 +
            "<td style=\"text-align: right;\">R$ " + format_decimal_comma(it.price) + "</td>\n" + pad20 +
            "<td style=\"text-align: right;\">R$ " + format_decimal_comma(charged_line_total(it.quantity, it.price)) +
            "</td>\n" + std::string(16, ' ') + "</tr>";
  }
  // CLIENTE_DOCUMENTO stands in neither built-in template; it is there for a template the caller
  // passes in.
  return fill_template(
      templ, is_pre_sale_document(record) ? pre_sale_template() : estimate_template(),
      {{"{{NOME_EMPRESA}}", html_escape_report(string_or_empty(config, "NOME_EMPRESA"))},
       {"{{ENDERECO_EMPRESA}}", html_escape_report(string_or_empty(config, "ENDERECO"))},
       {"{{CNPJ_EMPRESA}}", html_escape_report(string_or_empty(config, "CNPJ"))},
       {"{{ORCAMENTO_ID}}", html_escape_report(first_text_of(record, {"orcamentoId", "numero", "NUMERO", "ID", "id"}))},
       {"{{DATA_ORCAMENTO}}", html_escape_report(now_text())},
       {"{{NOME_CLIENTE}}", html_escape_report(customer_name(record))},
       {"{{CLIENTE_TELEFONE}}", html_escape_report(customer_field(record, "telefone"))},
       {"{{CLIENTE_DOCUMENTO}}", html_escape_report(customer_field(record, "documento"))},
       {"{{TOTAL_ORCAMENTO}}", format_decimal_comma(first_number_of(record, {"total", "VALOR_TOTAL"}))},
       {"{{ITENS_ORCAMENTO}}", rows}});
}

std::string render_estimate_text(const json& record, const json& config, bool pre_sale) {
  std::string out;
  // Lists the number ahead of orcamentoId, where the HTML page lists them the other way round.
  const std::string number = first_text_of(record, {"numero", "NUMERO", "orcamentoId", "ID", "id"});
  write_text_receipt_header(out, config, (pre_sale ? "DAV - DOC AUXILIAR DE VENDA #" : "ORCAMENTO #") + number);
  // The notice is split by hand: its first line fills the 42 columns exactly, so a longer wording
  // needs another break.
  if (pre_sale) {
    out += "NAO E DOCUMENTO FISCAL - NAO E VALIDO COMO\n";
    out += "RECIBO E COMO GARANTIA DE MERCADORIA.\n";
    out += kSeparator;
  }
  out += "Data: " + now_text() + "\n";
  out += "Cliente: " + escpos_text(customer_name(record)) + "\n";
  out += kSeparator;
  for (const auto& raw : items_of(record)) {
    const Item it = item_of(raw);
    out += escpos_text(it.description) + "\n";
    // The widths add up to 39 columns: 2 blanks, 8 for the quantity, 6, 8 for the price, 6, and 9
    // for the line total.
    out += "  " + right(format_quantity(it.quantity), 8) + " x R$ " + right(format_decimal_comma(it.price), 8) +
           " = R$ " + right(format_decimal_comma(charged_line_total(it.quantity, it.price)), 9) + "\n";
  }
  out += kSeparator;
  out += "\x1B\x45\x01";
  // 6 + 20 + 3 + 10 is 39 as well, so the grand total ends under the line totals. Change the two
  // layouts together.
  out += "TOTAL:" + std::string(20, ' ') + "R$ " +
         right(format_decimal_comma(first_number_of(record, {"total", "VALOR_TOTAL"})), 10) + "\n";
  out += "\x1B\x45";
  // Completes the bold-off command; as part of the literal above, this zero byte would be lost in
  // the append.
  out += '\0';
  if (auto note = first_text_of(record, {"observacao", "OBSERVACAO"}); !note.empty())
    out += "Obs: " + escpos_text(note) + "\n";
  write_text_receipt_footer(out, pre_sale ? "Vedada a autenticacao" : "Valido por 7 dias");
  return out;
}

}  // namespace qv::devices
