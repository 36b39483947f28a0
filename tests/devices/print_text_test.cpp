// The pure pieces of printing: routing, the field readers, number formats,
// the ESC/POS head and foot, the sale receipt, the cash receipts, the
// estimate and the financial documents, and the safe
// names of saved files.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <vector>

#include "common/html_escape.hpp"
#include "devices/cash_receipts.hpp"
#include "devices/estimate_document.hpp"
#include "devices/financial_document.hpp"
#include "devices/os_document.hpp"
#include "devices/os_money.hpp"
#include "devices/pdf_export.hpp"
#include "devices/print_config.hpp"
#include "devices/printers.hpp"
#include "devices/sale_receipt.hpp"

namespace qv::devices {
namespace {

// Gives the bytes as upper-case pairs with a blank between them. The loop variable is unsigned
// because a byte above 0x7F in a signed char would shift to a negative index into d.
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The configuration holds the routing list as JSON text inside a string, not as a nested list, so
// it is dumped here.
json routing(const json& list) { return json{{"PRINTER_ROUTING_JSON", list.dump()}}; }

TEST(PrintRoute, TableOfConfigurations) {
  struct Case {
    const char* what;
    json config;
    const char* kind;
    std::string printer, paper;
  };
  const json recibo_only = {{"IMPRESSORA_RECIBO", " Caixa1 "}};
  // An entry wins when its modules hold the kind asked for and its name is not blank; the first
  // such entry is taken. Its paper is used as written, or 80mm when it has none. If no entry
  // qualifies, the IMPRESSORA_ keys are tried, and with neither the printer is empty and the paper
  // depends on the kind: A4 for the DANFE and the reports, 80mm for the sale receipt.
  const Case cases[] = {
      {"first claiming entry with a name wins",
       routing(json::array({{{"name", ""}, {"modules", {"RECIBO_VENDA"}}},
                            {{"name", "Balcao"}, {"paper", "58mm"}, {"modules", {"RECIBO_VENDA"}}},
                            {{"name", "Outra"}, {"modules", {"RECIBO_VENDA"}}}})),
       "RECIBO_VENDA", "Balcao", "58mm"},
      {"no named claimer falls back", [] {
         // The blank name keeps this entry from winning though it claims the kind, so the
         // single-printer key answers. routing() returns one key, hence the lambda to add the
         // second.
         json c = routing(json::array({{{"name", "  "}, {"modules", {"RECIBO_VENDA"}}}}));
         c["IMPRESSORA_RECIBO"] = "Caixa1";
         return c;
       }(), "RECIBO_VENDA", "Caixa1", "80mm"},
      {"module trimmed, case ignored", routing(json::array({{{"name", "T1"}, {"modules", {" recibo_venda "}}}})),
       "RECIBO_VENDA", "T1", "80mm"},
      {"kind asked in mixed case", routing(json::array({{{"name", "T1"}, {"modules", {"RECIBO_VENDA"}}}})),
       " Recibo_Venda ", "T1", "80mm"},
      {"paper kept as written", routing(json::array({{{"name", "T1"}, {"paper", "a4"}, {"modules", {"RECIBO_VENDA"}}}})),
       "RECIBO_VENDA", "T1", "a4"},
      {"entries without modules, non-objects and other items skipped",
       routing(json::array({1, {{"name", "X"}}, {{"name", "Y"}, {"modules", json::array()}},
                            {{"name", "Z"}, {"modules", {5, nullptr, "RECIBO_VENDA"}}}})),
       "RECIBO_VENDA", "Z", "80mm"},
      {"bad JSON falls back", {{"PRINTER_ROUTING_JSON", "[{"}, {"IMPRESSORA_RECIBO", "Caixa1"}}, "RECIBO_VENDA",
       "Caixa1", "80mm"},
      {"an object instead of a list falls back",
       {{"PRINTER_ROUTING_JSON", R"({"name":"T1","modules":["RECIBO_VENDA"]})"}, {"IMPRESSORA_RECIBO", "Caixa1"}},
       "RECIBO_VENDA", "Caixa1", "80mm"},
      {"nothing: receipt", json::object(), "RECIBO_VENDA", "", "80mm"},
      {"nothing: DANFE", json::object(), "DANFE_NFE", "", "A4"},
      {"nothing: reports", json::object(), "RELATORIO_GERENCIAL", "", "A4"},
      {"not an object at all", json("x"), "DANFSE_NFSE", "", "A4"},
      {"payment receipt falls to IMPRESSORA_RECIBO", {{"IMPRESSORA_COMPROVANTE", ""}, {"IMPRESSORA_RECIBO", "R1"}},
       "OS_PAGAMENTO", "R1", "80mm"},
      {"payment receipt takes IMPRESSORA_COMPROVANTE first",
       {{"IMPRESSORA_COMPROVANTE", "C1"}, {"IMPRESSORA_RECIBO", "R1"}}, "OS_PAGAMENTO", "C1", "80mm"},
      {"labels", {{"IMPRESSORA_ETIQUETAS", "E1"}, {"IMPRESSORA_RECIBO", "R1"}}, "ETIQUETA", "E1", "80mm"},
      {"fiscal coupon", {{"IMPRESSORA_CUPOM", "F1"}}, "DANFCE_NFCE", "F1", "80mm"},
      {"unknown kind", recibo_only, "QUALQUER", "Caixa1", "80mm"},
  };
  for (const auto& c : cases) {
    PrintRoute r = resolve_print_route(c.config, c.kind);
    EXPECT_EQ(r.printer, c.printer) << c.what;
    EXPECT_EQ(r.paper, c.paper) << c.what;
  }
  // Unlike the route lookup, the alias is matched as it stands: "ETIQUETA" is known, " etiqueta"
  // is not and becomes the sale receipt, as does empty text.
  EXPECT_EQ(document_kind_for_alias("ETIQUETA"), "ETIQUETA_PRODUTO");
  EXPECT_EQ(document_kind_for_alias(" etiqueta"), "RECIBO_VENDA");
  EXPECT_EQ(document_kind_for_alias("DAV"), "ORCAMENTO");
  EXPECT_EQ(document_kind_for_alias(""), "RECIBO_VENDA");
}

TEST(PrintHelpers, FieldReadersAndFormats) {
  // Inputs that look alike but read differently: 0 is a value, while false and blanks count as
  // nothing; " 12" and "1.234,56" are text that the number reader rejects.
  const json v = {{"zero", 0}, {"spaces", "   "}, {"no", false}, {"n", 12}, {"f", 12.5}, {"t", "  Ana "},
                  {"comma", "12,5"}, {"lead", " 12"}, {"thousands", "1.234,56"}, {"nan", "nan"}, {"plus", "+3"}};
  EXPECT_EQ(first_text_of(v, {"zero"}), "0");
  // The keys are tried in order and the first that gives text wins, trimmed. Blank text, false and
  // a missing key are passed over.
  EXPECT_EQ(first_text_of(v, {"spaces", "no", "missing", "t"}), "Ana");
  EXPECT_EQ(first_text_of(v, {"f"}), "12.5");
  EXPECT_EQ(first_text_of(v, {"spaces", "no"}), "");
  EXPECT_EQ(first_text_of(json::array({1}), {"0"}), "");
  EXPECT_DOUBLE_EQ(first_number_of(v, {"comma"}), 12.5);
  // The reader passes over a leading blank, a number with both separators, "nan" and false, and
  // stops at 12. With nothing left it gives 0; number_of returns an empty result instead, so a
  // caller can tell no number from a real 0.
  EXPECT_DOUBLE_EQ(first_number_of(v, {"lead", "thousands", "nan", "no", "n"}), 12.0);
  EXPECT_DOUBLE_EQ(first_number_of(v, {"lead", "thousands"}), 0.0);
  EXPECT_DOUBLE_EQ(first_number_of(v, {"plus"}), 3.0);
  EXPECT_FALSE(number_of(v, {"spaces"}));

  EXPECT_EQ(format_decimal_comma(1234.5), "1.234,50");
  // Cents are rounded and the whole part is grouped in threes: 1234567.891 gives 1.234.567,89. The
  // plain format gives the same cents without the dots.
  EXPECT_EQ(format_decimal_comma(1234567.891), "1.234.567,89");
  EXPECT_EQ(format_decimal_comma(-1000), "-1.000,00");
  EXPECT_EQ(format_decimal_comma(999.99), "999,99");
  EXPECT_EQ(format_decimal_plain(1234567.891), "1234567,89");
  // The dates of every printout: a day, a moment to the minute, anything else as given.
  const std::pair<std::string, std::string> days[] = {{"2024-03-10", "10/03/2024"}, {"2026-12-30T20:04:04.006", "30/12/2026"}, {"", ""}, {"amanhã", "amanhã"}};
  for (const auto& [in, out] : days) EXPECT_EQ(format_day_br(in), out) << in;
  const std::pair<std::string, std::string> moments[] = {{"2026-12-30T20:04:04.006", "30/12/2026 20:04"}, {"2026-12-30 08:15:00", "30/12/2026 08:15"},
                                                         {"2026-12-30", "30/12/2026"}, {"30/12/2026 20:04", "30/12/2026 20:04"}};
  for (const auto& [in, out] : moments) EXPECT_EQ(format_moment_br(in), out) << in;
  EXPECT_EQ(format_decimal_comma(0), "0,00");
  EXPECT_EQ(format_decimal_comma(-3.456), "-3,46");
  // A value that rounds to zero must lose its minus sign, or a receipt would show "-0,00". The
  // last expression is 60.01 less 60.01 in exact arithmetic, though doubles may leave a tiny
  // remainder.
  for (double zero : {-0.0, -5e-15, -0.004, 60.01 - (100 + 0.01 - 40)}) EXPECT_EQ(format_decimal_comma(zero), "0,00") << zero;
  EXPECT_EQ(format_decimal_comma(-0.005001), "-0,01");
  // Quantities are rounded to thousandths; a whole result prints without decimals, so 2.0004 gives
  // "2" and 1.5 gives "1,500". A whole number beyond the 64-bit range stops at
  // 9223372036854775807, as 1e300 shows.
  EXPECT_EQ(format_quantity(2.0004), "2");
  EXPECT_EQ(format_quantity(1.5), "1,500");
  EXPECT_EQ(format_quantity(0.25), "0,250");
  EXPECT_EQ(format_quantity(-3), "-3");
  EXPECT_EQ(format_quantity(1e300), "9223372036854775807");

  EXPECT_EQ(common::html_escape_report("<a href=\"x\">O'Neil & Cia</a>"),
            "&lt;a href=&quot;x&quot;&gt;O&#39;Neil &amp; Cia&lt;/a&gt;");
  // The length 11 is given because the text holds a zero byte, where a plain C string would end.
  // The accented letter becomes its base letter; ESC, the zero byte, 0x19 and the stray byte 0xFA
  // each become one blank, so none of them reaches the printer as a command byte.
  EXPECT_EQ(escpos_text(std::string("Jo\xC3\xA3o\x1Bp\x00\x19\xFA!", 11)), "Joao p   !");
}

TEST(PrintHelpers, HeadAndFootBytes) {
  std::string empty;
  // ESC @ resets the printer, ESC a 1 centres and ESC E 1 turns bold on. Without a company name
  // bold goes on and straight off again, with no line printed. The codes ending in zero need an
  // explicit length or a separate '\0' in the expected text.
  write_text_receipt_header(empty, json::object(), "Titulo");
  const std::string sep(42, '-');
  EXPECT_EQ(empty, std::string("\x1B\x40\x1B\x61\x01\x1B\x45\x01\x1B\x45", 10) + '\0' + sep + "\n" +
                       std::string("\x1B\x45\x01", 3) + "TITULO\n" + std::string("\x1B\x45\0\x1B\x61\0", 6) + sep +
                       "\n");
  // The empty NOME_EMPRESA gives way to RAZAO_SOCIAL. An empty title still prints its line feed
  // between the bold codes. The address loses its accents and its long dash becomes a hyphen.
  std::string full;
  write_text_receipt_header(full,
                            {{"NOME_EMPRESA", ""}, {"RAZAO_SOCIAL", "Pão\x1Bp Ltda"}, {"CNPJ", "12.345"},
                             {"ENDERECO", "Rua São João – 10"}, {"TELEFONE", "11 5555"}},
                            "");
  EXPECT_EQ(full, std::string("\x1B\x40\x1B\x61\x01\x1B\x45\x01", 8) + "PAO P LTDA\n" + std::string("\x1B\x45\0", 3) +
                      "CNPJ: 12.345\nRua Sao Joao - 10\nTel: 11 5555\n" + sep + "\n" + std::string("\x1B\x45\x01", 3) +
                      "\n" + std::string("\x1B\x45\0\x1B\x61\0", 6) + sep + "\n");
  std::string foot;
  write_text_receipt_footer(foot, "Obrigado, João!");
  // GS V 66 0, the paper cut, must be the last four bytes: text after it would fall on the next
  // ticket.
  EXPECT_EQ(hex(foot.substr(foot.size() - 4)), "1D 56 42 00");
  EXPECT_EQ(foot, sep + "\n" + std::string("\x1B\x61\x01", 3) + "Obrigado, Joao!\nQuintavelor\n\n\n\n" +
                      std::string("\x1D\x56\x42\0", 4));
}

// The receipt's lines between the head and the foot.
std::vector<std::string> body_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing line feed adds no empty last line, and text after the last one still counts as a
  // line. Control codes stay in the line, so a bold line has to be looked up with its codes.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Compares whole lines, so padding and width are checked as well as the words.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : body_lines(text))
    if (l == line) return true;
  return false;
}

TEST(SaleReceipt, EdgeCasesOnBothForms) {
  const json cfg = json::object();
  // An empty record.
  {
    const std::string h = render_sale_receipt_html(json::object(), cfg);
    EXPECT_NE(h.find("<title>Comprovante Venda #</title>"), std::string::npos);
    EXPECT_NE(h.find("<strong>Comprovante #</strong><div>"), std::string::npos);
    // The sale has no date, so the current one is printed and the test can check its shape alone.
    EXPECT_TRUE(std::regex_search(h, std::regex(R"(<div>\d\d/\d\d/\d{4} \d\d:\d\d</div><div>Cliente: Consumidor / Diversos</div>)")));
    EXPECT_NE(h.find("</tr></thead><tbody></tbody></table>"), std::string::npos);
    EXPECT_NE(h.find("<span>Desconto:</span><span>R$ 0,00</span>"), std::string::npos);
    EXPECT_NE(h.find("<div class=\"grand\"><span>Total:</span><span>R$ 0,00</span>"), std::string::npos);
    EXPECT_NE(h.find("<span>Troco:</span><span>R$ 0,00</span>"), std::string::npos);
    EXPECT_NE(h.find("<ul class=\"pags\"></ul>"), std::string::npos);
    EXPECT_TRUE(h.ends_with("</body></html>"));
    const std::string t = render_sale_receipt_text(json::object(), cfg);
    // The literal is split because the C of COMPROVANTE is a hex digit: in one piece it would be
    // read as part of the \x01 escape.
    EXPECT_TRUE(has_line(t, "\x1B\x45\x01" "COMPROVANTE DE VENDA"));
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\nData: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\n)")));
    // The text form leaves out a zero discount and zero change, while the page prints both as R$
    // 0,00.
    EXPECT_EQ(t.find("Desconto"), std::string::npos);
    EXPECT_EQ(t.find("Troco"), std::string::npos);
    EXPECT_TRUE(has_line(t, "\x1B\x45\x01TOTAL A PAGAR:            R$       0,00"));
    EXPECT_TRUE(has_line(t, "ITEM                 QTD     UNIT    TOTAL"));
    EXPECT_TRUE(has_line(t, "Cliente: Consumidor / Diversos"));
  }
  // Numbers, customers, items, payments, escaping, accents, dates.
  const json sale = {
      {"vendaId", 57},
      {"data", "2025-01-31T10:00:00"},
      {"cliente", {{"nome", "João <\"&'>"}}},
      {"itens",
       {{{"nome", "Caneta"}, {"quantidade", 2}, {"preco", 3.5}},
        {{"descricao", "Papel"}, {"quantidade", 1.25}, {"preco", "2,00"}, {"subtotal", 6.3}},
        {{"nome", "Cola"}, {"quantidade", 1}, {"preco", 1}, {"subtotal", "abc"}}}},
      {"desconto", "1,5"},
      {"total", 12.25},
      {"troco", 0.75},
      {"pagamentos",
       {{{"metodo", "Dinheiro"}, {"valor", 13}},
        {{"metodo", "Nada"}, {"valor", 0}},
        {{"metodo", "Negativo"}, {"valor", -2}},
        {{"forma", "Cartao de credito parcelado em tres vezes"}, {"VALOR", "4"}}}}};
  // The sale mixes the accepted spellings: nome or descricao, metodo or forma, valor or VALOR, and
  // numbers as text with a comma.
  const std::string h = render_sale_receipt_html(sale, cfg);
  EXPECT_NE(h.find("<title>Comprovante Venda #57</title>"), std::string::npos);
  EXPECT_NE(h.find("<div>31/01/2025 10:00</div>"), std::string::npos);
  EXPECT_NE(h.find("Cliente: João &lt;&quot;&amp;&#39;&gt;</div>"), std::string::npos);
  EXPECT_NE(h.find("<tr><td>Caneta</td><td class='num'>2</td><td class='num'>R$ 3,50</td><td class='num'>R$ 7,00</td></tr>"),
            std::string::npos);
  // The page works out the line, 1.25 x 2.00 = 2.50, and does not use the item's subtotal of 6.3.
  // The text form checked below prints that subtotal, 6,30, and gives 0,00 for the subtotal "abc".
  EXPECT_NE(h.find("<td>Papel</td><td class='num'>1,250</td><td class='num'>R$ 2,00</td><td class='num'>R$ 2,50</td>"),
            std::string::npos);
  EXPECT_NE(h.find("<li><span>Dinheiro</span><strong>R$ 13,00</strong></li><li><span>Cartao"), std::string::npos);
  EXPECT_EQ(h.find("Nada"), std::string::npos);
  EXPECT_EQ(h.find("Negativo"), std::string::npos);
  const std::string t = render_sale_receipt_text(sale, cfg);
  EXPECT_TRUE(has_line(t, "\x1B\x45\x01" "COMPROVANTE DE VENDA #57"));
  EXPECT_TRUE(has_line(t, "Data: 31/01/2025 10:00"));
  EXPECT_TRUE(has_line(t, "Cliente: Joao <\"&'>"));
  EXPECT_TRUE(has_line(t, "         2 x R$     3,50 = R$      7,00"));
  EXPECT_TRUE(has_line(t, "     1,250 x R$     2,00 = R$      6,30"));
  EXPECT_TRUE(has_line(t, "         1 x R$     1,00 = R$      0,00"));
  EXPECT_TRUE(has_line(t, "Desconto:                 R$       1,50"));
  EXPECT_TRUE(has_line(t, "\x1B\x45\x01TOTAL A PAGAR:            R$      12,25"));
  // Bold is switched off at the start of the line after the total, so the codes belong to the
  // first payment's line. The explicit length 3 keeps the zero byte.
  EXPECT_TRUE(has_line(t, std::string("\x1B\x45\0", 3) + "  Dinheiro" + std::string(15, ' ') + "R$      13,00"));
  // A long method name is not cut; it pushes the amount to the right, past the column where the
  // others stand.
  EXPECT_TRUE(has_line(t, "  Cartao de credito parcelado em tres vezes R$       4,00"));
  EXPECT_TRUE(has_line(t, "Troco:                    R$       0,75"));
  EXPECT_EQ(t.find("Nada"), std::string::npos);
  EXPECT_TRUE(t.ends_with("Documento sem valor fiscal - Obrigado!\nQuintavelor\n\n\n\n" + std::string("\x1D\x56\x42\0", 4)));

  // The customer rules.
  struct CustomerCase {
    json sale;
    std::string name;
  };
  // The nested nome wins when it is text, even empty text. When it is there but is not text, the
  // nested NOME is not tried and CLIENTE_NOME is next. A CLIENTE_NOME that is not text gives the
  // general customer.
  const CustomerCase customers[] = {
      {{{"cliente", {{"nome", "Ana"}}}}, "Ana"},
      {{{"cliente", {{"nome", 5}}}, {"CLIENTE_NOME", "Bia"}}, "Bia"},
      {{{"cliente", {{"nome", 5}, {"NOME", "Nao lido"}}}}, "Consumidor / Diversos"},
      {{{"cliente", {{"NOME", "Caio"}}}}, "Caio"},
      {{{"cliente", {{"nome", ""}}}, {"CLIENTE_NOME", "Bia"}}, ""},
      {{{"CLIENTE_NOME", 7}}, "Consumidor / Diversos"},
  };
  for (const auto& c : customers) {
    EXPECT_NE(render_sale_receipt_html(c.sale, cfg).find("<div>Cliente: " + c.name + "</div>"), std::string::npos)
        << c.sale.dump();
    EXPECT_TRUE(has_line(render_sale_receipt_text(c.sale, cfg), "Cliente: " + c.name)) << c.sale.dump();
  }
  // "itens" that is not a list: no items, "items" not tried.
  EXPECT_NE(render_sale_receipt_html({{"itens", "x"}, {"items", {{{"nome", "Nao"}}}}}, cfg).find("<tbody></tbody>"),
            std::string::npos);
  EXPECT_NE(render_sale_receipt_html({{"items", {{{"nome", "Sim"}}}}}, cfg).find("<td>Sim</td>"), std::string::npos);
  // A name carrying printer commands prints blanks.
  const std::string injected =
      render_sale_receipt_text({{"itens", {{{"nome", std::string("Bala\x1Bp\x00\x19\xC3\xBA", 10)}}}}}, cfg);
  // Ten bytes become nine characters: ESC, the zero byte and 0x19 each turn into a blank, and the
  // two bytes of ú into u.
  EXPECT_TRUE(has_line(injected, "Bala p  u")) << injected;
  EXPECT_EQ(injected.find("\x1Bp"), std::string::npos);
}

// What the point of sale sends: its stored sale as "get-detalhes-venda" gives it.
TEST(SaleReceipt, ReadsThePointOfSalesStoredSale) {
  // Here the id and date sit under historico, the items under venda, and pagamentos is an object
  // from method to amount instead of a list.
  const json sale_data = json::parse(R"({
    "cliente": {"contato": null, "documento": null, "endereco": null, "id": null, "nome": "Diversos"},
    "desconto": 0.0,
    "historico": {"data_venda": "2025-03-14T15:30:05.000", "id": 1, "status": "CONCLUIDA"},
    "pagamentos": {"dinheiro": 39.97, "total": 39.97, "pix": 0},
    "venda": {"itens": [{"id": 10, "nome": "Caderno", "preco": 9.99, "quantidade": 3},
                        {"id": 11, "nome": "Queijo", "preco": 20.0, "quantidade": 0.5}]}})");
  const std::string h = render_sale_receipt_html(sale_data, json::object());
  EXPECT_NE(h.find("<title>Comprovante Venda #1</title>"), std::string::npos);
  EXPECT_NE(h.find("<td>Caderno</td><td class='num'>3</td><td class='num'>R$ 9,99</td><td class='num'>R$ 29,97</td>"),
            std::string::npos);
  EXPECT_NE(h.find("<td>Queijo</td><td class='num'>0,500</td>"), std::string::npos);
  EXPECT_NE(h.find("<span>Total:</span><span>R$ 39,97</span>"), std::string::npos);
  // The closing </ul> straight after the cash line shows that pix, being 0, and the total entry of
  // the same object are not printed as payments.
  EXPECT_NE(h.find("<li><span>Dinheiro</span><strong>R$ 39,97</strong></li></ul>"), std::string::npos);
  EXPECT_NE(h.find("<div>14/03/2025 15:30</div><div>Cliente: Diversos</div>"), std::string::npos);
  const std::string t = render_sale_receipt_text(sale_data, json::object());
  EXPECT_TRUE(has_line(t, "Caderno"));
  EXPECT_TRUE(has_line(t, "\x1B\x45\x01TOTAL A PAGAR:            R$      39,97"));
  EXPECT_TRUE(has_line(t, std::string("\x1B\x45\0", 3) + "  Dinheiro" + std::string(15, ' ') + "R$      39,97")) << t;
  EXPECT_EQ(t.find("PIX"), std::string::npos);
  // Flat keys win over the stored sale's.
  json both = sale_data;
  both["total"] = 5;
  // An empty flat list still counts as given, so the stored items are not used.
  both["itens"] = json::array();
  EXPECT_NE(render_sale_receipt_html(both, json::object()).find("<tbody></tbody>"), std::string::npos);
  EXPECT_NE(render_sale_receipt_html(both, json::object()).find("Total:</span><span>R$ 5,00"), std::string::npos);

  // The stored total comes before the discount; the receipt's total is what was paid.
  json discounted = sale_data;
  discounted["desconto"] = 1.0;
  discounted["pagamentos"] = {{"dinheiro", 38.97}, {"total", 39.97}};
  EXPECT_NE(render_sale_receipt_html(discounted, json::object()).find("<span>Total:</span><span>R$ 38,97</span>"),
            std::string::npos);
  const std::string dt = render_sale_receipt_text(discounted, json::object());
  EXPECT_TRUE(has_line(dt, "Desconto:                 R$       1,00")) << dt;
  EXPECT_TRUE(has_line(dt, "\x1B\x45\x01TOTAL A PAGAR:            R$      38,97")) << dt;
}

// Each line prints what the sale charged for it: whole cents times the quantity, halves up.
TEST(SaleReceipt, LineTotalsAsTheSaleChargedThem) {
  // 12.35 is 1235 cents; times 0.5 gives 617.5, which goes up to 618, or 6,18. Likewise 1.5 x 999
  // = 1498.5 gives 14,99 and 0.25 x 1990 = 497.5 gives 4,98.
  const struct {
    double quantity, price;
    const char* line;
  } cases[] = {{0.5, 12.35, "6,18"}, {1.5, 9.99, "14,99"}, {0.25, 19.90, "4,98"}, {3, 9.99, "29,97"}};
  for (const auto& c : cases) {
    const json sale = {{"itens", {{{"nome", "X"}, {"quantidade", c.quantity}, {"preco", c.price}}}}};
    // Searching up to the end of the row pins the last cell, the line's total; the unit price
    // could otherwise match.
    EXPECT_NE(render_sale_receipt_html(sale, json::object()).find(std::string("<td class='num'>R$ ") + c.line + "</td></tr>"),
              std::string::npos)
        << c.quantity << " x " << c.price;
    const std::string t = render_sale_receipt_text(sale, json::object());
    // The amount is right-aligned in nine characters, so "6,18" has five blanks before it besides
    // the one after R$.
    EXPECT_NE(t.find(std::string(" = R$ ") + std::string(9 - std::string(c.line).size(), ' ') + c.line + "\n"),
              std::string::npos)
        << t;
  }
}

TEST(CashReceipts, MovementAndClosingOnBothForms) {
  const json cfg = {{"NOME_EMPRESA", "Sol <Ltda>"}};
  // The movement: page fields only as strings and numbers, text fields read loosely.
  const std::string page = render_cash_movement_html("", {{"TIPO", "SANGRIA"}, {"DATA_HORA", "2025-01-31T10:00:00"}, {"VALOR", 20}}, cfg);
  // A missing observation prints Nenhuma, but one that is there and empty prints nothing, as the
  // next check shows.
  EXPECT_EQ(page, "<!DOCTYPE html><html><body style='font-family:monospace;width:80mm'><h3>Sol &lt;Ltda&gt;</h3><p><strong>"
                  "SANGRIA</strong><br>Data: 31/01/2025 10:00<br>Valor: R$ 20,00<br>Obs: Nenhuma</p></body></html>");
  // A template of blanks and line feeds counts as no template, so the default page is used.
  EXPECT_NE(render_cash_movement_html(" \n ", {{"OBSERVACAO", ""}}, cfg).find("<br>Obs: </p>"), std::string::npos);
  // The page does not read the text "10,00" as an amount and prints zero; the text form below
  // accepts it and prints R$ 10,00.
  EXPECT_NE(render_cash_movement_html("", {{"VALOR", "10,00"}}, cfg).find("Valor: R$ 0,00"), std::string::npos);
  // A known mark is replaced wherever it occurs; a mark with no known name stays in the page as
  // written.
  EXPECT_EQ(render_cash_movement_html("{{VALOR}}|{{VALOR}}|{{OUTRO}}", {{"VALOR", -3.5}}, cfg), "-3,50|-3,50|{{OUTRO}}");
  EXPECT_EQ(render_cash_movement_html("sem marcas", json::object(), cfg), "sem marcas");
  const std::string text = render_cash_movement_text({{"tipo", "Suprimento"}, {"valor", "10,00"}}, cfg);
  EXPECT_TRUE(has_line(text, "\x1B\x45\x01MOVIMENTACAO - SUPRIMENTO"));
  EXPECT_TRUE(has_line(text, "Data/Hora: "));
  EXPECT_TRUE(has_line(text, "\x1B\x45\x01Valor: R$ 10,00"));
  EXPECT_EQ(text.find("Obs:"), std::string::npos);
  EXPECT_NE(text.find("Conferencia de Caixa\n"), std::string::npos);

  // The closing's figures, and methods by class.
  const json closing = {{"sessao", {{"ID", 15}, {"VALOR_ABERTURA", 100}, {"VALOR_FECHAMENTO_INFORMADO", 155},
                                    {"NOME_USUARIO_FECHAMENTO", "João"}, {"DATA_ABERTURA", "2026-12-30T08:00:00.000"},
                                    {"DATA_FECHAMENTO", "2026-12-30 18:30:05"}}},
                        {"conferencia", {{{"METODO", "DINHEIRO"}, {"VALOR_ESPERADO", 1160.5}, {"VALOR_INFORMADO", 1155}, {"DIFERENCA", -5.5}},
                                         {{"METODO", "PIX"}, {"VALOR_ESPERADO", "22.5"}, {"VALOR_INFORMADO", "22.5"}, {"DIFERENCA", 0}}}},
                        {"totalSuprimento", 30},
                        {"totalSangria", 40},
                        {"pagamentos", {{{"METODO", "DINHEIRO"}, {"TOTAL", 50}}, {{"METODO", "DINHEIRO"}, {"TOTAL", "20.5"}},
                                        {{"METODO", "Pix"}, {"TOTAL", 10}}, {{"METODO", "Cartão de Débito"}, {"TOTAL", 10}},
                                        {{"METODO", "CREDITO"}, {"TOTAL", 10}}, {{"METODO", "A_PRAZO"}, {"TOTAL", 10}},
                                        {{"METODO", "VALE"}, {"TOTAL", 10}}, {{"METODO", "PIX"}, {"TOTAL", "12,50"}}}}};
  // Cash is 50 + 20.5 = 70.50. The page passes over the PIX entry "12,50" for its comma and VALE
  // for having no class, so sales are 70.50 + 4 x 10 = 110.50. Expected cash is opening 100 + cash
  // 70.50 + supplies 30 - withdrawals 40 = 160.50, and the counted 155 leaves -5.50.
  const std::string cp = render_cash_closing_html("", closing, cfg);
  EXPECT_NE(cp.find("<strong>Fechamento da Sessão #15</strong><br>Abertura: 30/12/2026 08:00<br>Fechamento: 30/12/2026 18:30<br>"
                    "Operador: João</p><p>Valor de abertura: R$ 100,00<br>Dinheiro: R$ 70,50 | PIX: R$ 10,00<br>Débito: R$ 10,00 | "
                    "Crédito: R$ 10,00 | A prazo: R$ 10,00<br>Suprimentos: R$ 30,00 | Sangrias: R$ 40,00<br><strong>Total "
                    "de vendas: R$ 110,50</strong><br>Esperado: R$ 160,50 | Informado: R$ 155,00 | Diferença: R$ -5,50"),
            std::string::npos)
      << cp;
  // Counted against expected, method by method.
  EXPECT_NE(cp.find("<tr><td>Dinheiro</td><td>R$ 1.160,50</td><td>R$ 1.155,00</td><td>R$ -5,50</td></tr><tr><td>PIX</td><td>R$ 22,50</td>"),
            std::string::npos)
      << cp;
  EXPECT_EQ(render_cash_closing_html("{{USUARIO_FECHAMENTO}} {{ID_SESSAO}}", json::object(), cfg), "N/A ");
  const std::string ct = render_cash_closing_text(closing, cfg);
  EXPECT_TRUE(has_line(ct, "\x1B\x45\x01" "FECHAMENTO DE CAIXA #15"));
  EXPECT_TRUE(has_line(ct, "Operador: Joao"));
  EXPECT_TRUE(has_line(ct, "Abertura: 30/12/2026 08:00"));
  EXPECT_TRUE(has_line(ct, "Fechamento: 30/12/2026 18:30"));
  // The two figures are expected and counted, taken from conferencia as given; this 1.160,50 is
  // not the 160,50 that the page works out from the session.
  EXPECT_TRUE(has_line(ct, "Dinheiro: R$ 1.160,50 / R$ 1.155,00"));
  EXPECT_TRUE(has_line(ct, "Dinheiro:        R$      70,50"));
  EXPECT_TRUE(has_line(ct, "PIX:             R$      22,50"));  // the text form reads "12,50" too
  // The text form adds the 12.50 the page passed over: 110.50 + 12.50 = 123.00. VALE is left out
  // here too.
  EXPECT_TRUE(has_line(ct, "\x1B\x45\x01TOTAL VENDAS:    R$     123,00"));
  EXPECT_TRUE(has_line(ct, "Diferenca:       R$      -5,50"));
  EXPECT_TRUE(has_line(render_cash_closing_text(json::object(), cfg), "\x1B\x45\x01" "FECHAMENTO DE CAIXA #"));
  // A name with both cash and PIX is taken as cash. Accents and case do not matter.
  // CREDITO_CLIENTE is kept apart from card credit and, like CHEQUE, gets no class.
  EXPECT_EQ(classify_closing_method("Dinheiro e PIX"), "DINHEIRO");
  EXPECT_EQ(classify_closing_method("cartão de crédito"), "CREDITO");
  EXPECT_EQ(classify_closing_method("CHEQUE"), "");
  EXPECT_EQ(classify_closing_method("CREDITO_CLIENTE"), "");
}

TEST(EstimateDocuments, PageAndTextOfEstimateAndPreSale) {
  const json cfg = {{"NOME_EMPRESA", "Sol & Cia"}, {"ENDERECO", "Rua A, 1"}, {"CNPJ", 123}};
  // The page numbers the estimate by orcamentoId, 12, and the text form by numero, 7, so the
  // record carries both. The CNPJ above is a number, not text, and prints as nothing on the page.
  const json record = {{"orcamentoId", 12}, {"numero", 7}, {"total", 9},
                       {"observacao", "Observação"},
                       {"itens", {{{"nome", "Caneta <azul>"}, {"quantidade", 3}, {"preco", 2.5}},
                                  {{"DESCRICAO", "Caderno\x1B"}, {"QUANTIDADE", "1,5"}, {"PRECO_UNITARIO", "2"}}}}};
  const std::string page = render_estimate_html("", record, cfg);
  const std::string pad(20, ' ');
  EXPECT_NE(page.find("<h2>Sol &amp; Cia — Orçamento #12</h2><p>CNPJ:  | Rua A, 1<br>Data: "), std::string::npos) << page;
  EXPECT_NE(page.find(" | Cliente: Diversos </p>"), std::string::npos);  // no telephone: the line ends with a space
  // The blanks are the row's own indentation inside the page, so a change to that layout breaks
  // this check although the figures are right.
  EXPECT_NE(page.find("<tbody><tr>\n" + pad + "<td>Caneta &lt;azul&gt;</td>\n" + pad +
                      "<td style=\"text-align: center;\">3</td>\n" + pad + "<td style=\"text-align: right;\">R$ 2,50</td>\n" +
                      pad + "<td style=\"text-align: right;\">R$ 7,50</td>\n" + std::string(16, ' ') + "</tr><tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td style=\"text-align: center;\">1,500</td>"), std::string::npos);
  EXPECT_NE(page.find("Total: R$ 9,00</h3>"), std::string::npos);  // the record's total, not the lines' sum
  EXPECT_EQ(page.find("DAV"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(Data: \d\d/\d\d/\d{4} \d\d:\d\d \|)")));

  const std::string text = render_estimate_text(record, cfg, false);
  EXPECT_TRUE(has_line(text, "\x1B\x45\x01ORCAMENTO #7"));
  EXPECT_TRUE(has_line(text, "Cliente: Diversos"));
  EXPECT_TRUE(has_line(text, "Caneta <azul>"));
  EXPECT_TRUE(has_line(text, "         3 x R$     2,50 = R$      7,50"));
  EXPECT_TRUE(has_line(text, "Caderno "));  // a control character is a blank on the printer
  EXPECT_TRUE(has_line(text, "     1,500 x R$     2,00 = R$      3,00"));
  EXPECT_TRUE(has_line(text, "\x1B\x45\x01TOTAL:                    R$       9,00"));
  // The zero byte is added as a one-character string; inside the literal it would end the text
  // that find() is given.
  EXPECT_NE(text.find("R$       9,00\n\x1B\x45" + std::string(1, '\0') + "Obs: Observacao\n"), std::string::npos);
  EXPECT_NE(text.find("Valido por 7 dias\n"), std::string::npos);
  EXPECT_EQ(text.find("NAO E DOCUMENTO FISCAL"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("\nData: \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d\n")));

  // The pre-sale document: its own default page, title, warning and foot.
  const json dav = {{"tipo", "pre-dav"}, {"cliente", {{"nome", "José"}, {"telefone", "9999"}}}};
  EXPECT_TRUE(is_pre_sale_document(dav));
  // Blanks alone count as no template, and the record's tipo, not an argument, selects the
  // pre-sale page. The text form takes that choice as its last argument.
  const std::string dp = render_estimate_html(" \n ", dav, cfg);
  EXPECT_NE(dp.find("— DAV #</h2><div class='warn'>NÃO É DOCUMENTO FISCAL — NÃO É VÁLIDO COMO RECIBO E COMO GARANTIA DE "
                    "MERCADORIA</div>"),
            std::string::npos);
  EXPECT_NE(dp.find("Cliente: José 9999</p>"), std::string::npos);
  const std::string dt = render_estimate_text(dav, cfg, true);
  EXPECT_NE(dt.find("\x1B\x45\x01" "DAV - DOC AUXILIAR DE VENDA #\n\x1B\x45"), std::string::npos);
  // The warning is broken so that it fits the paper: its first line fills the 42 columns of the
  // rule exactly.
  EXPECT_NE(dt.find("NAO E DOCUMENTO FISCAL - NAO E VALIDO COMO\nRECIBO E COMO GARANTIA DE MERCADORIA.\n" +
                    std::string(42, '-') + "\nData: "),
            std::string::npos);
  // The text form prints the name without the telephone that the page adds.
  EXPECT_TRUE(has_line(dt, "Cliente: Jose"));
  EXPECT_NE(dt.find("Vedada a autenticacao\n"), std::string::npos);
  EXPECT_EQ(dt.find("Obs:"), std::string::npos);

  // The flag and the customer, case by case.
  struct Flag { json record; bool pre_sale; };
  // Case is ignored and a tipo that is present decides, even when it is not text: with tipo 5 the
  // TIPO of "DAV" is not read. A record that is no object is not a pre-sale.
  for (const auto& [r, want] : std::vector<Flag>{{{{"tipo", "dav"}}, true}, {{{"TIPO", "DAV"}}, true},
                                                 {{{"tipo", 5}, {"TIPO", "DAV"}}, false}, {{{"tipo", "orcamento"}}, false},
                                                 {json::object(), false}, {json::array(), false}})
    EXPECT_EQ(is_pre_sale_document(r), want) << r.dump();
  struct Customer { json record; std::string name; };
  // A nested nome that is not text sends the reader to CLIENTE_NOME, past the nested NOME; an
  // empty nome is kept as it is. A cliente given as bare text is not read as a name.
  for (const auto& [r, want] : std::vector<Customer>{
           {{{"cliente", {{"NOME", "Ana"}}}}, "Ana"},
           {{{"cliente", {{"nome", 5}, {"NOME", "Ana"}}}, {"CLIENTE_NOME", "Bia"}}, "Bia"},
           {{{"cliente", {{"nome", ""}}}, {"CLIENTE_NOME", "Bia"}}, ""},
           {{{"cliente", "Carla"}, {"CLIENTE_NOME", 3}}, "Diversos"}})
    EXPECT_NE(render_estimate_html("[{{NOME_CLIENTE}}]", r, cfg).find("[" + want + "]"), std::string::npos) << r.dump();

  // `itens` not a list gives no rows, and `items` is not consulted then.
  EXPECT_EQ(render_estimate_html("<{{ITENS_ORCAMENTO}}>", {{"itens", "x"}, {"items", record["itens"]}}, cfg), "<>");
  EXPECT_NE(render_estimate_html("{{ITENS_ORCAMENTO}}", {{"items", record["itens"]}}, cfg).find("Caneta"), std::string::npos);
  EXPECT_EQ(render_estimate_html("sem marcas {{OUTRA}}", record, cfg), "sem marcas {{OUTRA}}");
}

// The checkout stores each line as whole cents of the price times the quantity,
// halves up, and the total as their sum: every printed line must be that line,
// and the lines must add up to the printed total, on the estimate and the DAV.
TEST(EstimateDocuments, LinesAsTheCheckoutChargedThemAddUpToTheTotal) {
  const struct {
    double quantity, price;
    std::string line;
  } cases[] = {{0.5, 12.35, "6,18"}, {3, 2.5, "7,50"}, {1.5, 2.33, "3,50"}};
  const std::string pad16(16, ' ');
  // Dropping the comma turns "17,18" into 1718, so the sums are exact integers. This works for
  // amounts below 1.000,00, where no dot appears, and the cases here stay below that.
  const auto cents = [](const std::string& text) { return std::stol(std::regex_replace(text, std::regex(","), "")); };
  for (const char* kind : {"orcamento", "dav"}) {
    json items = json::array();
    for (const auto& c : cases) {
      const json item = {{"nome", "X"}, {"quantidade", c.quantity}, {"preco", c.price}};
      items.push_back(item);
      const json one = {{"tipo", kind}, {"itens", {item}}};
      const std::string page = render_estimate_html("", one, json::object());
      EXPECT_NE(page.find("R$ " + c.line + "</td>\n" + pad16 + "</tr>"), std::string::npos)
          << kind << ' ' << c.quantity << " x " << c.price << '\n' << page;
      const std::string text = render_estimate_text(one, json::object(), is_pre_sale_document(one));
      EXPECT_NE(text.find(" = R$ " + std::string(9 - c.line.size(), ' ') + c.line + "\n"), std::string::npos)
          << kind << ' ' << c.quantity << " x " << c.price << '\n' << text;
    }

    // 6,18 + 7,50 + 3,50 = 17,18. Adding the unrounded lines instead, 6.175 + 7.5 + 3.495 = 17.17,
    // would be a cent off.
    const json all = {{"tipo", kind}, {"total", 17.18}, {"itens", items}};
    const std::string page = render_estimate_html("", all, json::object());
    const std::string text = render_estimate_text(all, json::object(), is_pre_sale_document(all));
    ASSERT_NE(page.find("Total: R$ 17,18</h3>"), std::string::npos) << page;
    ASSERT_TRUE(has_line(text, "\x1B\x45\x01TOTAL:                    R$      17,18")) << text;
    // Each pattern must meet line totals alone. On the page the row's end tag follows the last
    // cell; in the text the " = R$" sets a line apart from the grand total, which has no equals
    // sign.
    const std::pair<const std::string*, std::regex> forms[] = {
        {&page, std::regex("R\\$ (\\d+,\\d\\d)</td>\n" + pad16 + "</tr>")},
        {&text, std::regex(" = R\\$ +(\\d+,\\d\\d)\n")}};
    for (const auto& [printed, line] : forms) {
      long sum = 0, lines = 0;
      for (std::sregex_iterator m(printed->begin(), printed->end(), line), end; m != end; ++m, ++lines)
        sum += cents((*m)[1]);
      // Three matches are required, so that a line printed in another layout is reported as
      // missing and not just as a wrong sum.
      EXPECT_EQ(lines, 3) << *printed;
      EXPECT_EQ(sum, 1718) << kind << '\n' << *printed;
    }
  }
}

TEST(FinancialDocuments, ReceiptDuplicateAndBooklet) {
  const json cfg = {{"RAZAO_SOCIAL", "Sol & Filhos"}, {"CNPJ", "12.345"}, {"ENDERECO", "Rua B"}};
  const std::regex today_re(R"(\d\d/\d\d/\d{4})");
  const json dup = {{"numero", 45}, {"valor", 150}, {"vencimento", "10/03/2025"}, {"clienteNome", "Ana & Bia"},
                    {"documento", "123"}, {"descricao", "Venda 9"}};
  const std::string d = render_financial_document("duplicata", dup, cfg);
  std::smatch m;
  // The record has no issue date and the document prints the current day. ASSERT is used because
  // m[1] is read further down.
  ASSERT_TRUE(std::regex_search(d, m, std::regex(R"(Emissão: (\d\d/\d\d/\d{4})</div>)")));
  char buf[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(buf, sizeof buf, "%d/%m/%Y", &local);
  EXPECT_EQ(m[1], buf);
  EXPECT_NE(d.find("<title>Duplicata #45</title>\n<style>@page{size:A4;margin:14mm}"), std::string::npos);
  EXPECT_NE(d.find("\n  <div class=\"row\"><div><strong>Sol &amp; Filhos</strong><br>CNPJ: 12.345<br>Rua B</div><div "
                   "style=\"text-align:right\"><strong>DUPLICATA MERCANTIL Nº 45</strong><br>Emissão: "),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("\n  <tr><td>45</td><td><strong>R$ 150,00</strong></td><td>10/03/2025</td><td>Pagável em qualquer "
                   "agência ou na empresa</td></tr></table>\n"),
            std::string::npos);
  EXPECT_NE(d.find("<strong>Sacado:</strong> Ana &amp; Bia &nbsp;|&nbsp; <strong>CPF/CNPJ:</strong> 123</p>\n"),
            std::string::npos);
  EXPECT_TRUE(d.ends_with("<br>Assinatura do Sacado</div></div>\n</div></body></html>"));

  // Any other kind, CARNE among them, is the receipt; the amount paid only when no amount is there.
  for (std::string_view kind : {"recibo", "CARNE", ""}) {
    // VALOR is there but "x" is not a number, so the amount falls to valorPago, 30. The missing
    // document and description leave their places empty.
    const std::string r = render_financial_document(kind, {{"id", 8}, {"valorPago", 30}, {"VALOR", "x"}, {"NOME", "Ana & Bia"}}, cfg);
    EXPECT_NE(r.find("<title>Recibo #8</title>"), std::string::npos) << kind;
    EXPECT_NE(r.find("<div class=\"val\">R$ 30,00</div>"), std::string::npos);
    EXPECT_NE(r.find("\n  <p>Recebemos de / Pagamos a <strong>Ana &amp; Bia</strong> (Doc: ) a importância de <strong>R$ "
                     "30,00</strong>, referente a: <em></em>.</p>\n"),
              std::string::npos);
    EXPECT_NE(r.find("<p style=\"margin-top:40px;text-align:center\">" + std::string(48, '_') + "<br>Sol &amp; Filhos</p>\n</div></body></html>"),
              std::string::npos);
  }
  // With both amounts readable, valor is printed and valorPago ignored.
  EXPECT_NE(render_financial_document("recibo", {{"valor", 10}, {"valorPago", 30}}, cfg).find("R$ 10,00"), std::string::npos);

  // The booklet: one stub per instalment, each with its own number; the record's amount is not used.
  const std::string head = "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>Carnê de Pagamento</title>\n";
  // No instalments, or something that is not a list, gives a page with an empty body, not a
  // receipt for the record's valor.
  for (const json& none : {json{{"valor", 9}}, json{{"parcelas", "x"}}}) {
    const std::string e = render_financial_document("carne", none, cfg);
    EXPECT_TRUE(e.starts_with(head));
    EXPECT_TRUE(e.ends_with("</style></head><body></body></html>")) << e;
  }
  // The third instalment is not an object. It still takes a place in the count, so the stubs run
  // 1/3 to 3/3, and it prints without number or due date and with R$ 0,00.
  const json booklet = {{"clienteNome", "Ana & Bia"}, {"descricao", "TV"}, {"valor", 999}, {"valorPago", 5},
                        {"parcelas", {{{"numero", 101}, {"valor", 50}, {"vencimento", "10/01/2025"}, {"valorPago", 7}},
                                      {{"ID", 102}, {"VALOR_TOTAL", "50,5"}}, 7}}};
  const std::string b = render_financial_document("carne", booklet, cfg);
  EXPECT_NE(b.find("<body><div class='stub'><div class='left'><strong>Sol &amp; Filhos</strong><br>Parcela 1/3 (Doc #101)"
                   "<br>Venc: <strong>10/01/2025</strong><br>Valor: <strong>R$ 50,00</strong></div><div class='right'><div "
                   "class='rhead'><strong>Sol &amp; Filhos</strong><span>CARNÊ 1/3</span></div><div>Cliente: <strong>Ana "
                   "&amp; Bia</strong> ()</div><div>Ref: TV | Vencimento: <strong>10/01/2025</strong> | Valor: <strong>R$ "
                   "50,00</strong></div><div class='line'>Recebido em ____/____/______ &nbsp; Assinatura: "
                   "______________________</div></div></div><div class='stub'>"),
            std::string::npos)
      << b;
  // ID and VALOR_TOTAL are read when numero and valor are missing, and "50,5" as text becomes R$
  // 50,50.
  EXPECT_NE(b.find("Parcela 2/3 (Doc #102)<br>Venc: <strong></strong><br>Valor: <strong>R$ 50,50</strong>"), std::string::npos);
  EXPECT_NE(b.find("Parcela 3/3 (Doc #)<br>Venc: <strong></strong><br>Valor: <strong>R$ 0,00</strong>"), std::string::npos);
  EXPECT_NE(b.find("<span>CARNÊ 3/3</span>"), std::string::npos);
  EXPECT_EQ(b.find("999"), std::string::npos);
}

TEST(OsMoney, FiguresAndFinanceLines) {
  const json service = {{"TIPO", "Serviço"}, {"DESCRICAO", "Troca <tela>"}, {"QUANTIDADE", 1}, {"PRECO_UNITARIO", 150}};
  const json product = {{"tipo", "Produto"}, {"nome", "Cabo"}, {"qtd", 0}, {"preco", 20}};
  // A quantity of 0 counts as 1, so the product adds 20. The stored VALOR_PRODUTOS of 0 does not
  // replace that sum. The total is 20 + 150 - 10 = 160, and it is also the balance, nothing being
  // paid.
  OsMoney m = summarize_os_money({{"VALOR_DESCONTO", 10}, {"VALOR_PRODUTOS", 0}}, {service, product}, nullptr, nullptr);
  EXPECT_EQ(std::vector<double>({m.products, m.services, m.discount, m.total}), std::vector<double>({20, 150, 10, 160}));
  EXPECT_NE(m.finance_html.find("<tr><td>Troca &lt;tela&gt;</td><td class=\"num\">1</td><td class=\"num\">R$ 150,00</td>"
                                "<td class=\"num\">R$ 150,00</td></tr><tr><td>Cabo</td><td class=\"num\">1</td>"),
            std::string::npos)
      << m.finance_html;
  EXPECT_NE(m.finance_html.find("<div class=\"finance-lines\"><p><strong>Subtotal de produtos e serviços:</strong> R$ 170,00</p>"
                                "<p><strong>Saldo restante:</strong> R$ 160,00</p></div></div>"),
            std::string::npos)
      << m.finance_html;
  EXPECT_EQ(m.finance_html.find("Total recebido"), std::string::npos);
  // A VALOR_TOTAL in the order is used in place of the 170 the items add up to.
  EXPECT_EQ(summarize_os_money({{"VALOR_TOTAL", 200}}, {service, product}, nullptr, nullptr).total, 200);

  struct Case { json order, payments; std::vector<std::string> has, lacks; };
  // In the first case 100 in cash is received and the a_prazo 60 covers the rest, so no balance is
  // printed. In the second, 200 in cash against 160 is received as 160 with 40 in change. In the
  // third the payments come to 0 and the order's valorPago of 30 is taken, leaving 70. In the
  // last, CREDIARIO is labelled as on credit but counts as received.
  const std::vector<Case> cases = {
      {{{"VALOR_TOTAL", 160}}, {{{"METODO", "DINHEIRO"}, {"VALOR", 100}}, {{"metodo", "a_prazo"}, {"valor", 60}}},
       {"<p><strong>Dinheiro:</strong> R$ 100,00</p><p><strong>A prazo (saldo a receber):</strong> R$ 60,00</p>"
        "<p><strong>Total recebido na OS:</strong> R$ 100,00</p>"},
       {"Saldo restante", "Troco"}},
      {{{"VALOR_TOTAL", 160}}, {{{"METODO", "DINHEIRO"}, {"VALOR", 200}}},
       {"<p><strong>Total recebido na OS:</strong> R$ 160,00</p><p><strong>Troco:</strong> R$ 40,00</p>"}, {"Saldo"}},
      {{{"VALOR_TOTAL", 100}, {"valorPago", 30}}, {{{"METODO", "boleto"}}, {{"METODO", "débito"}, {"VALOR", "0"}}, {{"VALOR", 0}}},
       {"<strong>BOLETO:</strong> R$ 0,00", "<strong>DéBITO:</strong> R$ 0,00", "Total recebido na OS:</strong> R$ 30,00",
        "Saldo restante:</strong> R$ 70,00"},
       {}},
      {{{"VALOR_TOTAL", 100}}, {{{"METODO", "CREDIARIO"}, {"VALOR", 100}}},
       {"<strong>A prazo (saldo a receber):</strong> R$ 100,00", "Total recebido na OS:</strong> R$ 100,00"}, {"Saldo"}},
  };
  // A method without a fixed label prints in upper case, but its accented letter stays as it was:
  // "débito" becomes "DéBITO".
  for (const auto& c : cases) {
    const std::string h = summarize_os_money(c.order, json::array(), c.payments, nullptr).finance_html;
    for (const auto& want : c.has) EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
    for (const auto& not_want : c.lacks) EXPECT_EQ(h.find(not_want), std::string::npos) << not_want << "\n" << h;
    EXPECT_EQ(h.find("items-table"), std::string::npos);
  }

  // The payment plan's lines.
  const json plan = {{"interest", 5}, {"total", 55}, {"creditCount", 3},
                     {"installments", {{{"number", 1}, {"value", 50}, {"due", "2024-04-05"}}}},
                     {"rules", {{"lateRate", 0.033}, {"lateType", "simples"}}}};
  // The late rate is rounded to two decimals, 0.033 to 0,03, and the credit count of 3 prints as
  // 3x.
  const std::string p = summarize_os_money(json::object(), nullptr, nullptr, plan).finance_html;
  EXPECT_NE(p.find("<p><strong>Acréscimo a prazo:</strong> R$ 5,00</p><p><strong>Saldo a prazo na finalização:</strong> R$ "
                   "55,00</p><p><strong>Parcelas no cartão de crédito:</strong> 3x</p><p><strong>Parcela 1/1:</strong> R$ "
                   "50,00 — vencimento 05/04/2024</p><p><strong>Juros por atraso:</strong> 0,03% ao dia, simples</p>"),
            std::string::npos)
      << p;
  json no_inst = plan;
  // The late-interest line depends on the instalments: the rules alone do not print it.
  no_inst.erase("installments");
  EXPECT_EQ(summarize_os_money(json::object(), nullptr, nullptr, no_inst).finance_html.find("Juros"), std::string::npos);
  // The card line needs a whole number above 1; one payment, a fraction or a number written as
  // text prints nothing.
  for (const json& count : {json(1), json(2.5), json("3")}) {
    json c = plan;
    c["creditCount"] = count;
    EXPECT_EQ(summarize_os_money(json::object(), nullptr, nullptr, c).finance_html.find("cartão"), std::string::npos) << count;
  }
  // An empty order without items or payments gives an empty string, not an empty block; a plan
  // given as an empty list adds nothing.
  EXPECT_EQ(summarize_os_money(json::object(), json::array(), json::array(), json::array()).finance_html, "");
  EXPECT_EQ(format_date_br(" 2024-04-05T10:00 "), "05/04/2024");
  EXPECT_EQ(format_date_br("05/04/2024"), "05/04/2024");
  EXPECT_EQ(format_date_br("24-04-05"), "24-04-05");
}

TEST(OsDocument, KindsRowsAndSignature) {
  const std::string sig = "data:image/png;base64,AAAA";
  // The configuration switches the technician's signature on for the exit document and off for the
  // entry one. " SIM " shows that the switch is trimmed and its case ignored. The logo is a web
  // address, which is not embedded, as checked below.
  const json cfg = {{"NOME_EMPRESA", "Oficina <Sol>"}, {"CIDADE", "Lins"}, {"UF", "SP"}, {"OS_ASSINATURA_DATA_URL", sig},
                    {"OS_ASSINATURA_SAIDA", " SIM "}, {"OS_ASSINATURA_ENTRADA", "nao"}, {"TERMOS_GARANTIA", "90 dias <peças>"},
                    {"TERMOS_ENTRADA", "Orçamento em 3 dias"}, {"LOGO_DATA_URL", "http://x/logo.png"}};
  const json os = {{"ID", 12}, {"STATUS", "Pronta"}, {"DATA_ENTRADA", "2024-03-05T14:30:00.000"}, {"CLIENTE_NOME", "<b>Ana</b>"},
                   {"ENDERECO", "Rua A"}, {"NUMERO", "10"}, {"BAIRRO", "Centro"}, {"CIDADE", "Lins"}, {"ESTADO", "SP"},
                   {"PLACA", "ABC1D23"}, {"KM_ENTRADA", 0}, {"KM_SAIDA", 15200}, {"GARANTIA_DIAS", 90}, {"GARANTIA_KM", 0},
                   {"CHECKLIST_JSON", R"({"tampa":" ok ","riscos":true,"bateria":false,"vazio":"  "})"},
                   {"NOME_TECNICO", "Rui"}, {"VALOR_TOTAL", 160}, {"DATA_SAIDA", "2024-03-06 09:05:00"}};
  const json record = {{"os", os}, {"itens", json::array()}, {"pagamentos", {{{"METODO", "DINHEIRO"}, {"VALOR", 200}}}},
                       {"finance", nullptr}};
  const std::string out = render_os_document(record, cfg, "saida");
  // Zero or empty fields leave their part out: KM_ENTRADA 0 leaves the exit reading alone, and
  // GARANTIA_KM 0 leaves "90 dias". In the checklist true prints the bare name, false and blank
  // text print nothing, and the order is alphabetical because the JSON object sorts its keys.
  for (std::string_view want : {
           "<title>Termo de Entrega e Garantia - OS #12</title>",
           "<p class=\"company-name\">Oficina &lt;Sol&gt;</p><p>Lins/SP</p><p></p></div></div>",
           "<span class=\"os-number\">ORDEM DE SERVIÇO Nº 12</span> &bull; Status: <strong>Pronta</strong></p><p>Data de "
           "Entrada: <strong>05/03/2024 14:30</strong></p>",
           "<h2 class=\"title\">COMPROVANTE DE SAÍDA - TERMOS DE GARANTIA</h2>",
           "<label>Cliente:</label><span class=\"os-detail-value\">&lt;b&gt;Ana&lt;/b&gt;</span>",
           "<label>Endereço:</label><span class=\"os-detail-value\">Rua A, 10 - Centro - Lins/SP</span>",
           "<label>Veículo:</label>",
           "<label>Placa:</label><span class=\"os-detail-value\"><strong>ABC1D23</strong></span>",
           "<label>Hodômetro (KM):</label><span class=\"os-detail-value\">Saída: 15200 km</span>",
           "<label>Garantia:</label><span class=\"os-detail-value\"><strong>90 dias</strong></span>",
           "<label>Checklist Entrada:</label><span class=\"os-detail-value\">riscos • tampa: ok</span>",
           "<strong>SOBRE A GARANTIA DO EQUIPAMENTO:</strong></p><pre class=\"warranty-terms\">90 dias &lt;peças&gt;</pre>",
           "<tr class=\"grand\"><td>VALOR TOTAL</td><td>R$ 160,00</td></tr>",
           "<p><strong>Troco:</strong> R$ 40,00</p>",
           "<div class=\"signature-box has-signature\"><img class=\"signature-img\" src=\"data:image/png;base64,AAAA\" "
           "alt=\"Assinatura do técnico responsável\"><div class=\"signature-line\"></div><p class=\"signature-label\">Técnico "
           "Responsável: Rui</p>",
           "<p>Data e Hora da Entrega: <strong>06/03/2024 09:05</strong></p></div></div><div class=\"print-brand-footer\">"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
  EXPECT_EQ(out.find("id=\"header-logo\""), std::string::npos);  // not a data URL
  EXPECT_EQ(out.find("Observações:"), std::string::npos);

  // The other kinds: exact texts only; the payment receipt never prints the signature.
  struct Kind { std::string kind, title, terms; bool signature; };
  // The kind is matched exactly: "Entrada" with a capital is not the entry document and becomes
  // the exit one, as does empty text. "pagamento" uses the warranty terms and leaves the signature
  // out.
  for (const auto& k : std::vector<Kind>{{"entrada", "Comprovante de Entrada - OS #", "Orçamento em 3 dias", false},
                                         {"pagamento", "Comprovante de Pagamento - OS #", "90 dias &lt;peças&gt;", false},
                                         {"Entrada", "Termo de Entrega e Garantia - OS #", "90 dias", true},
                                         {"SAIDA", "Termo de Entrega e Garantia - OS #", "90 dias", true},
                                         {"", "Termo de Entrega e Garantia - OS #", "90 dias", true}}) {
    const std::string page = render_os_document(record, cfg, k.kind);
    EXPECT_NE(page.find("<title>" + k.title + "12</title>"), std::string::npos) << k.kind;
    EXPECT_NE(page.find("<pre class=\"warranty-terms\">" + k.terms), std::string::npos) << k.kind;
    EXPECT_EQ(page.find("<img class=\"signature-img\"") != std::string::npos, k.signature) << k.kind;
  }
  json on = cfg;
  on["OS_ASSINATURA_ENTRADA"] = "true";
  EXPECT_NE(render_os_document(record, on, "entrada").find("<img class=\"signature-img\""), std::string::npos);
  // A signature that is not a data URL is not embedded even with the switch on. The logo now is
  // one, and the quote inside it is escaped so that it cannot end the src attribute.
  on["OS_ASSINATURA_DATA_URL"] = "http://x/s.png";
  on["LOGO_DATA_URL"] = "data:image/png;base64,\"B";
  EXPECT_NE(render_os_document(record, on, "entrada").find("<img id=\"header-logo\" src=\"data:image/png;base64,&quot;B\" alt=\"Logotipo da Empresa\">"), std::string::npos);
  EXPECT_EQ(render_os_document(record, on, "entrada").find("<img class=\"signature-img\""), std::string::npos);

  // A bare record without ids: the number is empty, the dates are now, a year without plate, warranty rows by case.
  const std::string bare = render_os_document({{"ANO_VEICULO", 2019}, {"GARANTIA_DIAS", 0.9}, {"TIPO_OBJETO", "carro"},
                                               {"NUMERO", "5"}, {"CIDADE", "Lins"}, {"CHECKLIST_JSON", "[1]"}},
                                              json::object(), "entrada");
  // The fields lie at the top level here, with no os object around them, and are read as the order
  // itself.
  EXPECT_NE(bare.find("- OS #</title>"), std::string::npos);
  EXPECT_NE(bare.find("ORDEM DE SERVIÇO Nº </span></p>"), std::string::npos);
  EXPECT_NE(bare.find("<label>Veículo:</label>"), std::string::npos);
  EXPECT_NE(bare.find("<label>Ano:</label><span class=\"os-detail-value\">2019</span>"), std::string::npos);
  // A house number without a street is left out, so the address is the city alone.
  EXPECT_NE(bare.find("<label>Endereço:</label><span class=\"os-detail-value\">Lins</span>"), std::string::npos);
  // 0.9 days is cut to 0, and a warranty of 0 days and no distance prints no row.
  EXPECT_EQ(bare.find("Garantia:"), std::string::npos);
  // The checklist text is valid JSON but a list, not an object, so no row is printed.
  EXPECT_EQ(bare.find("Checklist"), std::string::npos);
  EXPECT_EQ(bare.find("finance-details"), std::string::npos);
  EXPECT_TRUE(std::regex_search(bare, std::regex(R"(Data de Entrada: <strong>\d\d/\d\d/\d{4} \d\d:\d\d</strong>)")));
  // With both limits set, the row joins them and says that the first one reached ends the
  // warranty; GARANTIA_KM may be text.
  EXPECT_NE(render_os_document({{"GARANTIA_DIAS", 30}, {"GARANTIA_KM", "1000"}}, cfg, "saida")
                .find("<strong>30 dias ou 1000 km (o que ocorrer primeiro)</strong>"),
            std::string::npos);

  struct Date { std::string in, out; };
  // A time is accepted after T or a blank and cut to the minute; "1430" has no colon, so just the
  // day is kept. A two-digit year is not taken for a date.
  for (const auto& [in, want] : std::vector<Date>{{"2024-03-05T14:30:00.000", "05/03/2024 14:30"}, {"2024-03-05", "05/03/2024"},
                                                 {" 05/03/2024 10:00 ", "05/03/2024 10:00"}, {"2024-03-05 1430", "05/03/2024"},
                                                 {"24-03-05T10:00", "24-03-05T10:00"}, {"", ""}})
    EXPECT_EQ(format_datetime_br(in), want) << in;
  // Blanks around the word and its case are ignored, but the whole word must match: "sim!" is
  // refused.
  for (std::string_view t : {"1", " on ", "Sim", "YES", "true"}) EXPECT_TRUE(is_truthy_text(t)) << t;
  for (std::string_view t : {"0", "nao", "", "sim!"}) EXPECT_FALSE(is_truthy_text(t)) << t;
}

TEST(PdfNames, SafePrefixAndTestPage) {
  // A character outside the allowed ones becomes one underscore: ó is two bytes but gives a single
  // one, and "../x.y" gives three before the x. Dots and slashes go too, so the prefix cannot name
  // another folder.
  EXPECT_EQ(safe_file_prefix("Relatório de Vendas"), "Relat_rio_de_Vendas");
  EXPECT_EQ(safe_file_prefix(""), "documento");
  EXPECT_EQ(safe_file_prefix("venda_15"), "venda_15");
  EXPECT_EQ(safe_file_prefix("../x.y"), "___x_y");
  // The test page is plain text with "\r\n" ends and keeps its accents, as in "Balcão", unlike the
  // ESC/POS receipts, which lose them.
  const std::string page = test_page_text("Caixa 1", "58mm", "Balcão", "01/02/2025 10:00:00");
  const std::string rule(40, '=');
  EXPECT_EQ(page, rule + "\r\nQUINTAVELOR - TESTE DE IMPRESSAO\r\n" + rule +
                      "\r\nImpressora: Caixa 1\r\nIdentificacao: Balcão\r\nFormato: 58mm\r\n"
                      "Data/Hora: 01/02/2025 10:00:00\r\nStatus: Comunicacao Estabelecida com Sucesso!\r\n" +
                      rule + "\r\n\r\n\r\n");
}

}  // namespace
}  // namespace qv::devices
