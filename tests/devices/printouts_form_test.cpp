// Every document the program prints or shows as a page, rendered from the
// stored form of its data (amounts above a thousand, days and moments as the
// database gives them): the visible text carries money as "1.234,56" and
// dates as dd/mm/aaaa, and neither a stored ISO day or moment nor an amount
// written with a decimal point.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/cash_receipts.hpp"
#include "devices/estimate_document.hpp"
#include "devices/financial_document.hpp"
#include "devices/os_document.hpp"
#include "devices/sale_receipt.hpp"
#include "sales/dav.hpp"
#include "sales/exchanges.hpp"

namespace {

using nlohmann::json;
using namespace qv;

// The text a reader sees: tags and the style sheet left out, entities as characters.
std::string visible(std::string page) {
  // The style block goes first: once its tags were stripped, the CSS text would stay behind as if
  // it were visible. [\s\S] is used because a dot does not match a line break here, and the lazy
  // *? stops at the first closing tag.
  page = std::regex_replace(page, std::regex("<style[\\s\\S]*?</style>"), " ");
  // A tag becomes a space, not nothing, so the figures of neighbouring cells do not run together
  // into one number that the checks would misread.
  page = std::regex_replace(page, std::regex("<[^>]*>"), " ");
  // This lets "R$&nbsp;1234.56" read as "R$ 1234.56", a form the money pattern of the test can
  // catch.
  page = std::regex_replace(page, std::regex("&nbsp;"), " ");
  return page;
}

const json kConfig = {{"NOME_EMPRESA", "Oficina Bela Vista"}, {"CNPJ", "12.345.678/0001-95"}, {"ENDERECO", "Rua A, 10"}};

// Each renderer sits in a table and runs twice: once for the forms that must and must not appear,
// and once for the presence of a date.
TEST(Printouts, EveryDocumentWritesMoneyAndDatesTheBrazilianWay) {
  // The same product in two shapes: lower-case keys for the receipts and the estimate, column
  // names for the DAV and the voucher.
  const json items = {{{"nome", "Furadeira"}, {"quantidade", 1}, {"preco", 1234.56}, {"subtotal", 1234.56}}};
  const json stored_items = {{{"DESCRICAO", "Furadeira"}, {"QUANTIDADE", 1}, {"PRECO_UNITARIO", 1234.56}, {"TOTAL_ITEM", 1234.56}}};
  // The opening moment has a T and milliseconds while the closing one has a space, so one slip
  // exercises both stored forms.
  const json session = {{"ID", 9}, {"VALOR_ABERTURA", 1000}, {"VALOR_FECHAMENTO_INFORMADO", 2234.56},
                        {"DATA_ABERTURA", "2026-12-30T08:00:00.000"}, {"DATA_FECHAMENTO", "2026-12-30 18:30:05"},
                        {"NOME_USUARIO_FECHAMENTO", "Ana"}};
  // The figures agree with each other: 1000 at opening plus 1234.56 in cash gives the 2234.56
  // expected, which equals the amount informed, so the difference is 0.
  const json closing = {{"sessao", session},
                        {"pagamentos", {{{"METODO", "DINHEIRO"}, {"TOTAL", 1234.56}}}},
                        {"conferencia", {{{"METODO", "DINHEIRO"}, {"VALOR_ESPERADO", 2234.56}, {"VALOR_INFORMADO", 2234.56}, {"DIFERENCA", 0}}}}};
  const json order = {{"ID", 31}, {"DATA_ENTRADA", "2026-12-28T09:15:00.000"}, {"DATA_SAIDA", "2026-12-30 17:40:00"},
                      {"NOME", "Carlos"}, {"CPF_CNPJ", "222.333.444-05"}, {"EQUIPAMENTO", "Notebook"}, {"VALOR_TOTAL", 1234.56},
                      {"itens", {{{"DESCRICAO", "Tela"}, {"QUANTIDADE", 1}, {"PRECO_UNITARIO", 1234.56}, {"TIPO", "Produto"}}}}};
  const json dav = {{"NUMERO_DAV", 5}, {"CLIENTE_NOME", "Carlos"}, {"CLIENTE_DOC", "222.333.444-05"},
                    {"VALOR_TOTAL", 1234.56}, {"CRIADO_EM", "2026-12-30 20:04:04"}};
  const json exchange = {{"CODIGO_VALE", "VT-20261230-00001"}, {"ID_VENDA_ORIGEM", 4}, {"VALOR_DEVOLVIDO", 1234.56},
                         {"TIPO_RESOLUCAO", "VALE_CREDITO"}, {"DATA_HORA", "2026-12-30T20:04:04.006"}};

  // std::function puts off the rendering until the loops below call it. The lambdas capture the
  // JSON values above by reference, so those must outlive the table.
  const struct {
    const char* document;
    std::function<std::string()> render;
  } documents[] = {
      {"sale receipt (page)", [&] { return devices::render_sale_receipt_html({{"vendaId", 7}, {"data", "2026-12-30T20:04:04.006"}, {"itens", items}, {"total", 1234.56}, {"pagamentos", {{{"metodo", "Dinheiro"}, {"valor", 1234.56}}}}}, kConfig); }},
      {"sale receipt (printer)", [&] { return devices::render_sale_receipt_text({{"vendaId", 7}, {"data", "2026-12-30T20:04:04.006"}, {"itens", items}, {"total", 1234.56}}, kConfig); }},
      {"closing slip (page)", [&] { return devices::render_cash_closing_html("", closing, kConfig); }},
      {"closing slip (printer)", [&] { return devices::render_cash_closing_text(closing, kConfig); }},
      {"cash movement (page)", [&] { return devices::render_cash_movement_html("", {{"TIPO", "SANGRIA"}, {"DATA_HORA", "2026-12-30T10:00:00.000"}, {"VALOR", 1234.56}}, kConfig); }},
      {"cash movement (printer)", [&] { return devices::render_cash_movement_text({{"TIPO", "SANGRIA"}, {"DATA_HORA", "2026-12-30 10:00:00"}, {"VALOR", 1234.56}}, kConfig); }},
      {"estimate", [&] { return devices::render_estimate_html("", {{"orcamentoId", 3}, {"itens", items}, {"total", 1234.56}}, kConfig); }},
      {"financial receipt", [&] { return devices::render_financial_document("recibo", {{"id", 8}, {"valor", 1234.56}, {"NOME", "Carlos"}}, kConfig); }},
      {"service order entry", [&] { return devices::render_os_document(order, kConfig, "entrada"); }},
      {"service order exit", [&] { return devices::render_os_document(order, kConfig, "saida"); }},
      {"DAV", [&] { return sales::render_dav_html(dav, stored_items, "Oficina Bela Vista", "12.345.678/0001-95"); }},
      {"exchange voucher", [&] { return sales::render_exchange_voucher(exchange, {stored_items[0]}, "Oficina Bela Vista"); }},
  };
  // The time is optional, so a bare "2026-12-30" is caught too. The voucher code VT-20261230-00001
  // does not match, since its digits are not split as 4-2-2.
  const std::regex iso(R"(\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2})?)");
  // The lookahead spares the right form: in "R$ 1.234,56" the two digits after the point are
  // followed by a 4, so there is no match, while "R$ 1234.56" does match.
  const std::regex point_money(R"(R\$ *-?\d+\.\d{2}(?!\d))");
  for (const auto& d : documents) {
    const std::string text = visible(d.render());
    EXPECT_NE(text.find("1.234,56"), std::string::npos) << d.document << ":\n" << text;
    EXPECT_FALSE(std::regex_search(text, iso)) << d.document << ":\n" << text;
    EXPECT_FALSE(std::regex_search(text, point_money)) << d.document << ":\n" << text;
  }
  // The customer's CPF/CNPJ and the shop's CNPJ on the receipt, when known.
  const std::string receipt = devices::render_sale_receipt_html(
      {{"vendaId", 7}, {"cliente", {{"nome", "Carlos"}, {"documento", "222.333.444-05"}}}, {"itens", items}}, kConfig);
  // This looks in the raw page rather than the visible text, because the enclosing div is part of
  // what is expected.
  EXPECT_NE(receipt.find("<div>CPF/CNPJ: 222.333.444-05</div>"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("CNPJ: 12.345.678/0001-95"), std::string::npos) << receipt;
  // The customer's number here equals the shop's CNPJ, so the "CPF/CNPJ: " label and the line
  // break are what tell the customer's line from the shop's. The sale has no items or total.
  EXPECT_TRUE(devices::render_sale_receipt_text({{"vendaId", 7}, {"CLIENTE_DOC", "12.345.678/0001-95"}}, kConfig).find("CPF/CNPJ: 12.345.678/0001-95\n") !=
              std::string::npos);

  // The documents that carry their day show it in the one form.
  for (const auto& d : documents) {
    const std::string name = d.document;
    // The data given to these two above holds no day. The test is by prefix, so a new row whose
    // name starts with either word would be skipped as well.
    if (name.starts_with("estimate") || name.starts_with("financial")) continue;  // dated when printed
    // One date of this form anywhere in the text is enough; the check does not say which of the
    // document's dates it was.
    EXPECT_TRUE(std::regex_search(visible(d.render()), std::regex(R"(\d\d/\d\d/20\d\d)"))) << d.document;
  }
}

}  // namespace
