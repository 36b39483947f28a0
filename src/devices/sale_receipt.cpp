/*
 * Turns a sale record of either shape into one Sale and lays it out twice: as an A4 HTML page and
 * as 42-column text with ESC/POS commands. Both renderers begin with read_sale, so the choice
 * between alternative keys, the defaults and the total are settled in one place and the layouts
 * cannot disagree on them. The shop's details come from the separate config object. Nothing is
 * kept between calls; the one outside input is the clock, read when the sale carries no date.
 */
#include "devices/sale_receipt.hpp"

#include <cmath>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "common/html_escape.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// Local time, through the reentrant localtime_r. The formatted text must fit 64 bytes with its
// terminator, since strftime leaves the buffer unspecified when it does not; the formats used here
// give 16 and 19 characters.
std::string now_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

// One line of the sale. An absent subtotal and a subtotal of 0 are different things: the first is
// worked out from quantity and price when the text receipt prints it, the second is printed as 0.
struct Item {
  std::string description;
  double quantity = 0;
  double unit_price = 0;
  std::optional<double> subtotal;  // the item has the key (0 when not a number)
};

struct Payment {
  std::string method;
  double amount = 0;
};

struct Sale {
  std::string number;
  std::string date;  // empty: now
  std::string customer;
  std::string customer_doc;  // CPF or CNPJ, when the sale names one
  std::vector<Item> items;
  double discount = 0;
  double total = 0;
  double change = 0;
  std::vector<Payment> payments;
};

// Null when v is not an object or lacks the key, which lets look-ups be tried on values of any
// type. A key holding JSON null still gives a pointer. The pointer leads into v and lasts only as
// long as v does.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The customer: cliente.nome, else cliente.NOME, each only as a string (a
// member of another type ends the search there), else CLIENTE_NOME.
std::string customer_name(const json& sale) {
  if (const json* c = member(sale, "cliente"); c && c->is_object()) {
    for (std::string_view k : {"nome", "NOME"}) {
      const json* n = member(*c, k);
      if (!n) continue;
      if (n->is_string()) return n->get<std::string>();
      break;
    }
  }
  if (const json* n = member(sale, "CLIENTE_NOME"); n && n->is_string()) return n->get<std::string>();
  return "Consumidor / Diversos";
}

// Labels of the point of sale's payment keys.
std::string method_label(const std::string& key) {
  if (key == "dinheiro") return "Dinheiro";
  if (key == "debito") return "Cartão de Débito";
  if (key == "credito") return "Cartão de Crédito";
  if (key == "pix") return "PIX";
  if (key == "aPrazo") return "A Prazo";
  if (key == "creditoCliente") return "Crédito do Cliente";
  // A key without a label is printed as it stands, so a new payment method still shows on the
  // receipt.
  return key;
}

// Fills a Sale key by key, the flat names first and the stored sale's nested ones after them. It
// works on any JSON value: what is not found leaves an empty text, an empty list or 0.
Sale read_sale(const json& v) {
  Sale s;
  const json* historico = member(v, "historico");
  s.number = first_text_of(v, {"vendaId", "ID", "id"});
  // The nested id is asked for only when the flat keys gave no text; the date below follows the
  // same order.
  if (s.number.empty() && historico) s.number = first_text_of(*historico, {"id"});
  s.date = first_text_of(v, {"data", "DATA_HORA", "DATA_VENDA"});
  if (s.date.empty() && historico) s.date = first_text_of(*historico, {"data_venda"});
  s.customer = customer_name(v);
  if (const json* c = member(v, "cliente"); c && c->is_object()) s.customer_doc = first_text_of(*c, {"documento", "cpf_cnpj", "CPF_CNPJ", "cpfCnpj"});
  // The customer object's document wins; the keys on the sale itself are read only when that gave
  // nothing.
  if (s.customer_doc.empty()) s.customer_doc = first_text_of(v, {"CLIENTE_DOC", "CPF_CNPJ", "cpfCnpj"});

  const json* items = nullptr;
  // The first key present decides, whatever its type. An "itens" that is not a list therefore
  // hides "items" and "venda.itens", and the receipt has no item lines.
  if (const json* i = member(v, "itens"))
    items = i;
  else if (const json* i2 = member(v, "items"))
    items = i2;
  else if (const json* venda = member(v, "venda"))
    items = member(*venda, "itens");
  if (items && items->is_array()) {
    for (const auto& it : *items) {
      Item item;
      item.description = first_text_of(it, {"nome", "descricao", "DESCRICAO", "PRODUTO_NOME"});
      item.quantity = first_number_of(it, {"quantidade", "QUANTIDADE"});
      item.unit_price = first_number_of(it, {"preco", "PRECO_UNITARIO", "precoUnitario"});
      // The key's presence is tested apart from its value, because first_number_of alone could not
      // tell a missing subtotal from one of 0.
      if (member(it, "subtotal")) item.subtotal = first_number_of(it, {"subtotal"});
      s.items.push_back(std::move(item));
    }
  }
  s.discount = first_number_of(v, {"desconto", "DESCONTO"});
  s.change = first_number_of(v, {"troco", "TROCO"});

  const json* payments = member(v, "pagamentos");
  // Kept optional so that a total of 0 in the record counts as given and is not replaced by the
  // payments' total.
  std::optional<double> total = number_of(v, {"total", "VALOR_TOTAL"});
  // The stored sale's "total" is its VALOR_TOTAL, taken before the discount;
  // what the customer pays is that less the discount printed above it.
  if (!total && payments && payments->is_object()) {
    total = number_of(*payments, {"total"});
    // With a payments total of 100 and a discount of 10 the receipt shows 90. A total found under
    // the flat keys above is printed as it is, without this subtraction.
    if (total) *total -= s.discount;
  }
  s.total = total.value_or(0.0);
  if (payments && payments->is_array()) {
    for (const auto& p : *payments) {
      Payment pay{first_text_of(p, {"metodo", "METODO", "forma"}), first_number_of(p, {"valor", "VALOR"})};
      // Methods with nothing paid are left out; so are negative amounts and those that could not
      // be read, which count as 0.
      if (pay.amount > 0) s.payments.push_back(std::move(pay));
    }
  } else if (payments && payments->is_object()) {
    // nlohmann::json keeps object keys sorted, so the methods are printed in the order of their
    // keys and not in the order they were entered.
    for (const auto& [key, value] : payments->items()) {
      // This member is the sum of the others; listed as a method it would show the money twice.
      if (key == "total") continue;
      const double amount = first_number_of(*payments, {key});
      if (amount > 0) s.payments.push_back({method_label(key), amount});
    }
  }
  return s;
}

// Both pads count bytes, so columns line up only for text with one byte per character; payment
// names go through escpos_text before they are padded. A text already at the width or beyond is
// returned whole, never cut, and pushes the rest of its line to the right.
std::string pad_right(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}
std::string pad_left(const std::string& s, size_t width) {
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

}  // namespace

// Builds the page from the rows and payments prepared first, then the fixed style, the heading,
// the table and the totals box. Texts from the record or the settings pass through
// html_escape_report before they join the markup, and a new field must do the same.
std::string render_sale_receipt_html(const json& sale_record, const json& config) {
  const Sale s = read_sale(sale_record);
  // Escaped once here for both places that show it, the page title and the heading.
  const std::string number = html_escape_report(s.number);
  const std::string date = html_escape_report(s.date.empty() ? now_text("%d/%m/%Y %H:%M") : format_moment_br(s.date));
  std::string rows;
  for (const auto& i : s.items) {
    rows += "<tr><td>" + html_escape_report(i.description) + "</td><td class='num'>" + format_quantity(i.quantity) +
            "</td><td class='num'>R$ " + format_decimal_comma(i.unit_price) + "</td><td class='num'>R$ " +
            format_decimal_comma(charged_line_total(i.quantity, i.unit_price)) + "</td></tr>";
  }
  std::string pays;
  for (const auto& p : s.payments)
    pays += "<li><span>" + html_escape_report(p.method) + "</span><strong>R$ " + format_decimal_comma(p.amount) +
            "</strong></li>";

  std::string h;
  // Only a hint to spare regrowth: a logo held as a data URL can be longer than this, and the
  // string then grows by itself.
  h.reserve(3000 + rows.size() + pays.size());
  h += "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>Comprovante Venda #" + number +
       "</title>\n";
  h += "<style>\n";
  h += "  @page { size: A4; margin: 14mm; }\n";
  h += "  body { font-family: 'Segoe UI', Arial, sans-serif; color: #1f2937; font-size: 10pt; }\n";
  h += "  .head { border-bottom: 2px solid #1e3a8a; padding-bottom: 10px; margin-bottom: 14px; display: flex; "
       "justify-content: space-between; }\n";
  h += "  .head h1 { margin: 0; font-size: 15pt; color: #1e3a8a; }\n";
  h += "  table { width: 100%; border-collapse: collapse; margin: 12px 0; }\n";
  h += "  th, td { border-bottom: 1px solid #e5e7eb; padding: 6px 8px; text-align: left; }\n";
  h += "  th { background: #f3f4f6; font-size: 9pt; text-transform: uppercase; }\n";
  h += "  .num { text-align: right; white-space: nowrap; }\n";
  h += "  .totals { margin-top: 12px; display: flex; justify-content: flex-end; }\n";
  h += "  .totals-box { width: 280px; border: 1px solid #d1d5db; border-radius: 6px; padding: 10px 14px; }\n";
  h += "  .totals-box div { display: flex; justify-content: space-between; margin: 4px 0; }\n";
  h += "  .grand { font-size: 13pt; font-weight: 700; border-top: 1px solid #d1d5db; padding-top: 6px; }\n";
  h += "  ul.pags { list-style: none; padding: 0; margin: 8px 0 0; }\n";
  h += "  ul.pags li { display: flex; justify-content: space-between; font-size: 9.5pt; padding: 2px 0; }\n";
  h += "  .foot { margin-top: 24px; font-size: 8.5pt; color: #6b7280; text-align: center; border-top: 1px solid "
       "#e5e7eb; padding-top: 8px; }\n";
  h += "</style></head><body>\n";
  h += "<div class=\"head\">\n";
  // The shop's logo where the settings hold one (the A4 page has room beside the name).
  if (const std::string logo = first_text_of(config, {"LOGO_DATA_URL"}); logo.starts_with("data:image/"))
    h += "  <img src=\"" + html_escape_report(logo) + "\" alt=\"Logotipo da Empresa\" style=\"max-height:64px;max-width:160px\">\n";
  h += "  <div><h1>" + html_escape_report(first_text_of(config, {"NOME_EMPRESA", "RAZAO_SOCIAL"})) +
       "</h1><div>CNPJ: " + html_escape_report(first_text_of(config, {"CNPJ"})) + " &bull; " +
       html_escape_report(first_text_of(config, {"TELEFONE"})) + "</div><div>" +
       html_escape_report(first_text_of(config, {"ENDERECO"})) + "</div></div>\n";
  h += "  <div style=\"text-align:right\"><strong>Comprovante #" + number + "</strong><div>" + date +
       "</div><div>Cliente: " + html_escape_report(s.customer) + "</div>" +
       (s.customer_doc.empty() ? std::string() : "<div>CPF/CNPJ: " + html_escape_report(s.customer_doc) + "</div>") +
       "</div>\n";
  h += "</div>\n";
  // The rows are finished markup whose texts were escaped when they were built; escaping them
  // again would print the tags.
  h += "<table><thead><tr><th>Descrição</th><th class=\"num\">Qtd</th><th class=\"num\">Unitário</th><th "
       "class=\"num\">Total</th></tr></thead><tbody>" +
       rows + "</tbody></table>\n";
  h += "<div class=\"totals\"><div class=\"totals-box\">\n";
  // The page shows discount and change even when they are 0, while the text receipt leaves out
  // those lines.
  h += "  <div><span>Desconto:</span><span>R$ " + format_decimal_comma(s.discount) + "</span></div>\n";
  h += "  <div class=\"grand\"><span>Total:</span><span>R$ " + format_decimal_comma(s.total) + "</span></div>\n";
  h += "  <div><span>Troco:</span><span>R$ " + format_decimal_comma(s.change) + "</span></div>\n";
  h += "  <ul class=\"pags\">" + pays + "</ul>\n";
  h += "</div></div>\n";
  h += "<div class=\"foot\">Comprovante sem valor fiscal &bull; Emitido pelo Quintavelor</div>\n";
  h += "</body></html>";
  return h;
}

// Builds the whole job in one string: header, customer, items, totals, payments, footer. The
// result holds control bytes, among them a NUL, so it must be passed on with its length and not as
// a C string.
std::string render_sale_receipt_text(const json& sale_record, const json& config) {
  const Sale s = read_sale(sale_record);
  std::string out;
  out.reserve(512 + s.items.size() * 96);
  write_text_receipt_header(out, config,
                            s.number.empty() ? std::string("COMPROVANTE DE VENDA") : "COMPROVANTE DE VENDA #" + s.number);
  out += "Data: " + escpos_text(s.date.empty() ? now_text("%d/%m/%Y %H:%M:%S") : format_moment_br(s.date)) + "\n";
  out += "Cliente: " + escpos_text(s.customer) + "\n";
  if (!s.customer_doc.empty()) out += "CPF/CNPJ: " + escpos_text(s.customer_doc) + "\n";
  const std::string sep(42, '-');
  out += sep + "\n";
  // The headings and gaps add up to the 42 columns of the separator: 4 + 17 + 3 + 5 + 4 + 4 + 5.
  out += "ITEM" + std::string(17, ' ') + "QTD" + std::string(5, ' ') + "UNIT" + std::string(4, ' ') + "TOTAL\n";
  for (const auto& i : s.items) {
    out += escpos_text(i.description) + "\n";
    // The subtotal recorded with the item wins; quantity times price is worked out only for an
    // item without that key.
    const double line = i.subtotal ? *i.subtotal : charged_line_total(i.quantity, i.unit_price);
    // The description has its own line above, so its length cannot shift the figures. This line
    // takes 2 + 8 + 6 + 8 + 6 + 9 = 39 columns, as long as no number outgrows its field.
    out += "  " + pad_left(format_quantity(i.quantity), 8) + " x R$ " + pad_left(format_decimal_comma(i.unit_price), 8) +
           " = R$ " + pad_left(format_decimal_comma(line), 9) + "\n";
  }
  out += sep + "\n";
  if (s.discount > 0) out += pad_right("Desconto:", 26) + "R$ " + pad_left(format_decimal_comma(s.discount), 10) + "\n";
  // ESC E 1 turns emphasis on for the total line alone.
  out += "\x1B\x45\x01";
  out += pad_right("TOTAL A PAGAR:", 26) + "R$ " + pad_left(format_decimal_comma(s.total), 10) + "\n";
  out += "\x1B\x45";
  // The 0 that ends the emphasis is added as a single char, since a string literal appended as
  // text stops at its first NUL. Without it the printer would take the next byte of the receipt as
  // the command's argument.
  out += '\0';
  for (const auto& p : s.payments)
    out += "  " + pad_right(escpos_text(p.method), 22) + " R$ " + pad_left(format_decimal_comma(p.amount), 10) + "\n";
  if (s.change > 0) out += pad_right("Troco:", 26) + "R$ " + pad_left(format_decimal_comma(s.change), 10) + "\n";
  write_text_receipt_footer(out, "Documento sem valor fiscal - Obrigado!");
  return out;
}

}  // namespace qv::devices
