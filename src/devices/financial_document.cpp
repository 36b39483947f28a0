/*
 * Builds one of three A4 pages for a receivable or payable by joining HTML pieces directly,
 * without a template. The company data and the record's texts are escaped when they are read,
 * through company_of and the small field helpers, so the page builders insert them as they are.
 * Those helpers list the alternative key names in one place for all three documents. Dates of
 * issue come from the clock, while due dates are printed as the record holds them.
 */
#include "devices/financial_document.hpp"

#include <ctime>

#include "common/html_escape.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// Holds text already escaped for HTML. Escaping it again would show entities on the page, and a
// new field has to be escaped in company_of.
struct Company {
  std::string name, cnpj, address;
};

Company company_of(const json& config) {
  return {html_escape_report(first_text_of(config, {"NOME_EMPRESA", "RAZAO_SOCIAL"})),
          html_escape_report(first_text_of(config, {"CNPJ"})), html_escape_report(first_text_of(config, {"ENDERECO"}))};
}

// The one way record text reaches the pages: whatever it returns is escaped and can be joined into
// the markup. Reading a field with first_text_of directly would skip that.
std::string text(const json& v, std::initializer_list<std::string_view> keys) {
  return html_escape_report(first_text_of(v, keys));
}

// The local date of printing, so the same record printed on another day carries another date. The
// 10 characters and the closing zero fit the 16 bytes.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d/%m/%Y", &local);
  return buf;
}

// The keys cover records of different origin, such as a customer, a person or a drawee ("sacado").
// The result is escaped, as with the four helpers below.
std::string customer(const json& r) { return text(r, {"clienteNome", "pessoaNome", "CLIENTE_NOME", "NOME", "sacado"}); }
std::string customer_doc(const json& r) { return text(r, {"clienteDoc", "documento", "CPF_CNPJ"}); }
std::string description(const json& r) { return text(r, {"descricao", "DESCRICAO"}); }
std::string number(const json& r) { return text(r, {"numero", "NUMERO", "id", "ID"}); }
// Printed as stored; no date format is applied here.
std::string due_date(const json& r) { return text(r, {"vencimento", "DATA_VENCIMENTO"}); }
// The amount paid only when no amount of the document is there.
std::string amount(const json& r) {
  return format_decimal_comma(first_number_of(r, {"valor", "VALOR", "VALOR_TOTAL", "valorPago"}));
}

// One wording serves both directions, money received and money paid. The number and the amount are
// read once and used twice each, so title and heading, or box and sentence, cannot differ.
std::string receipt(const json& r, const Company& c) {
  const std::string n = number(r), value = amount(r);
  // Neighbouring literals without a plus are joined by the compiler. Where a plus stands between
  // two literals, the left side has to be a std::string already, which the early "+ n" sees to.
  return "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>Recibo #" + n + "</title>\n" +
         "<style>@page{size:A4;margin:16mm}body{font-family:Arial,sans-serif;font-size:11pt}.rec{border:2px solid "
         "#1e293b;border-radius:8px;padding:20px}.top{display:flex;justify-content:space-between;border-bottom:1px "
         "solid #cbd5e1;padding-bottom:10px;margin-bottom:16px}.val{font-size:15pt;font-weight:700;background:#f1f5f9;"
         "padding:8px 14px;border-radius:6px}</style></head><body>\n"
         "<div class=\"rec\">\n"
         "  <div class=\"top\"><div><strong>" + c.name + "</strong><br>CNPJ: " + c.cnpj + "<br>" + c.address +
         "</div><div class=\"val\">R$ " + value + "</div></div>\n" +
         "  <h2 style=\"text-align:center;margin:8px 0 18px\">RECIBO DE PAGAMENTO #" + n + "</h2>\n" +
         "  <p>Recebemos de / Pagamos a <strong>" + customer(r) + "</strong> (Doc: " + customer_doc(r) +
         ") a importância de <strong>R$ " + value + "</strong>, referente a: <em>" + description(r) + "</em>.</p>\n" +
         "  <p style=\"margin-top:24px\">Data: " + today() + "</p>\n" +
         "  <p style=\"margin-top:40px;text-align:center\">" + std::string(48, '_') + "<br>" + c.name + "</p>\n" +
         "</div></body></html>";
}

// Describes a single due date and amount; instalments are not read here. The acceptance date and
// the signature are left as blanks to be filled in by hand.
std::string duplicate(const json& r, const Company& c) {
  const std::string n = number(r);
  return "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>Duplicata #" + n + "</title>\n" +
         "<style>@page{size:A4;margin:14mm}body{font-family:Arial,sans-serif;font-size:10pt}.dup{border:2px solid "
         "#111;padding:16px}.row{display:flex;justify-content:space-between;margin:8px 0}table{width:100%;"
         "border-collapse:collapse;margin:12px 0}td,th{border:1px solid #333;padding:6px}</style></head><body>\n"
         "<div class=\"dup\">\n"
         "  <div class=\"row\"><div><strong>" + c.name + "</strong><br>CNPJ: " + c.cnpj + "<br>" + c.address +
         "</div><div style=\"text-align:right\"><strong>DUPLICATA MERCANTIL Nº " + n + "</strong><br>Emissão: " +
         today() + "</div></div>\n" +
         "  <table><tr><th>Fatura / Nº</th><th>Valor R$</th><th>Vencimento</th><th>Desconto / Condições</th></tr>\n"
         "  <tr><td>" + n + "</td><td><strong>R$ " + amount(r) + "</strong></td><td>" + due_date(r) +
         "</td><td>Pagável em qualquer agência ou na empresa</td></tr></table>\n" +
         "  <p><strong>Sacado:</strong> " + customer(r) + " &nbsp;|&nbsp; <strong>CPF/CNPJ:</strong> " +
         customer_doc(r) + "</p>\n" +
         "  <p><strong>Referente a:</strong> " + description(r) + "</p>\n" +
         "  <p style=\"margin-top:26px\">Reconheço(emos) a exatidão desta Duplicata de Venda Mercantil na importância "
         "acima.</p>\n"
         "  <div class=\"row\" style=\"margin-top:34px\"><div>Data do Aceite: ____/____/______</div><div>" +
         std::string(36, '_') + "<br>Assinatura do Sacado</div></div>\n" +
         "</div></body></html>";
}

std::string booklet(const json& r, const Company& c) {
  std::string stubs;
  // find is called only on an object. A record without a "parcelas" array, or with an empty one,
  // still gives a complete page, just without stubs.
  if (auto it = r.is_object() ? r.find("parcelas") : r.end(); r.is_object() && it != r.end() && it->is_array()) {
    // These are the same on every stub, so they are read from the record once, outside the loop.
    // The count covers all entries of the array.
    const std::string n = std::to_string(it->size()), who = customer(r), doc = customer_doc(r), ref = description(r);
    size_t i = 0;
    for (const auto& p : *it) {
      // The position is counted from the order in the array, not taken from the instalment: three
      // entries give 1/3, 2/3 and 3/3. Unlike amount(), the value has no fallback to the amount
      // paid.
      const std::string pos = std::to_string(++i) + "/" + n, due = due_date(p),
                        value = format_decimal_comma(first_number_of(p, {"valor", "VALOR", "VALOR_TOTAL"}));
      // Position, due date and value appear on both halves of the stub, so each part still names
      // its instalment once they are separated. The id comes from the instalment, while customer
      // and reference come from the whole record.
      stubs += "<div class='stub'><div class='left'><strong>" + c.name + "</strong><br>Parcela " + pos + " (Doc #" +
               text(p, {"id", "ID", "numero"}) + ")<br>Venc: <strong>" + due + "</strong><br>Valor: <strong>R$ " +
               value + "</strong></div><div class='right'><div class='rhead'><strong>" + c.name +
               "</strong><span>CARNÊ " + pos + "</span></div><div>Cliente: <strong>" + who + "</strong> (" + doc +
               ")</div><div>Ref: " + ref + " | Vencimento: <strong>" + due + "</strong> | Valor: <strong>R$ " + value +
               "</strong></div><div class='line'>Recebido em ____/____/______ &nbsp; Assinatura: "
               "______________________</div></div></div>";
    }
  }
  // The class names must match those used in the stubs above. The page-break rule keeps a stub
  // from being split over two sheets, and the dashed border marks the line between its halves.
  return "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>Carnê de Pagamento</title>\n"
         "<style>@page{size:A4;margin:10mm}body{font-family:Arial,sans-serif;font-size:9pt}.stub{display:flex;border:"
         "1px solid #333;margin-bottom:8px;page-break-inside:avoid}.left{width:32%;border-right:1px dashed "
         "#333;padding:8px}.right{width:68%;padding:8px}.rhead{display:flex;justify-content:space-between;"
         "border-bottom:1px solid #ccc;padding-bottom:4px;margin-bottom:6px}.line{margin-top:12px;font-size:8.5pt}"
         "</style></head><body>" +
         stubs + "</body></html>";
}

}  // namespace

// The comparison is case-sensitive, so "Duplicata" gives a receipt. An unknown kind is no error;
// the caller gets a page in every case.
std::string render_financial_document(std::string_view kind, const json& record, const json& config) {
  const Company c = company_of(config);
  if (kind == "carne") return booklet(record, c);
  if (kind == "duplicata") return duplicate(record, c);
  return receipt(record, c);
}

}  // namespace qv::devices
