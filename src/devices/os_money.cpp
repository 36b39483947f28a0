/*
 * Builds the four totals and one HTML block in a single pass, in an order that matters. The item
 * rows come first, because their sums stand in for product and service amounts the order does not
 * store. The totals follow, then the payments, whose change and balance are measured against the
 * total. The plan's terms come last and only add lines; they change no figure. Text taken from the
 * records is escaped on its way into the HTML, while the helpers put labels in as they get them.
 */
#include "devices/os_money.hpp"

#include <algorithm>
#include <vector>

#include "common/html_escape.hpp"
#include "common/text.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// Compares the trimmed, ASCII upper-cased code, so "pix" and " PIX " both give "Pix". An unknown
// code is printed in that upper-cased form: "cheque" gives "CHEQUE". It comes back unescaped; the
// caller escapes it.
std::string method_label(std::string_view method) {
  const std::string m = common::ascii_upper(common::trim_unicode_ws(method));
  if (m == "DINHEIRO") return "Dinheiro";
  if (m == "PIX") return "Pix";
  if (m == "DEBITO" || m == "DÉBITO" || m == "CARTAO_DEBITO") return "Débito";
  if (m == "CREDITO" || m == "CRÉDITO" || m == "CARTAO_CREDITO") return "Crédito";
  if (m == "A_PRAZO" || m == "APRAZO" || m == "CREDIARIO") return "A prazo (saldo a receber)";
  return m;
}

// The label goes into the HTML raw, so a caller with text from a record must escape it first.
std::string money_line(std::string_view label, double amount) {
  return "<p><strong>" + std::string(label) + "</strong> R$ " + format_decimal_comma(amount) + "</p>";
}

// Only an integer JSON number counts.
std::optional<long long> integer_member(const json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

}  // namespace

std::string format_date_br(std::string_view text) {
  const std::string_view t = common::trim_unicode_ws(text);
  if (t.empty()) return {};
  // A find that fails gives npos, the largest size, so the minimum picks whichever separator was
  // found, and with neither the whole text is kept.
  const std::string_view head = t.substr(0, std::min(t.find('T'), t.find(' ')));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dash; (dash = head.find('-', start)) != std::string_view::npos; start = dash + 1)
    parts.push_back(head.substr(start, dash - start));
  parts.push_back(head.substr(start));
  // Only the shape is checked, three pieces with a first one of four bytes, not that they are
  // digits. "2024-04" has two pieces and falls through to the return below, which gives the whole
  // trimmed text and not the cut head.
  if (parts.size() == 3 && parts[0].size() == 4)
    return std::string(parts[2]) + "/" + std::string(parts[1]) + "/" + std::string(parts[0]);
  return std::string(t);
}

OsMoney summarize_os_money(const json& order, const json& items, const json& payments, const json& plan) {
  OsMoney m;
  std::string rows;
  double product_sum = 0, service_sum = 0;
  if (items.is_array())
    for (const auto& it : items) {
      double qty = first_number_of(it, {"QUANTIDADE", "quantidade", "qtd"});
      // Written as a negation so that NaN also becomes 1, together with zero and negative
      // quantities.
      if (!(qty > 0)) qty = 1;
      const double price = first_number_of(it, {"PRECO_UNITARIO", "VALOR_UNITARIO", "valorUnitario", "preco"});
      const double line = charged_line_total(qty, price);
      // "serv" anywhere in the type makes a line a service, so "Serviço" and "SERVICO" both match.
      // Any other type, an empty one included, counts as a product.
      const bool service =
          common::ascii_lower(first_text_of(it, {"TIPO", "TIPO_ITEM", "tipo"})).find("serv") != std::string::npos;
      (service ? service_sum : product_sum) += line;
      rows += "<tr><td>" + html_escape_report(first_text_of(it, {"DESCRICAO", "descricao", "nome", "NOME"})) +
              "</td><td class=\"num\">" + format_quantity(qty) + "</td><td class=\"num\">R$ " +
              format_decimal_comma(price) + "</td><td class=\"num\">R$ " + format_decimal_comma(line) + "</td></tr>";
    }
  const double stored_products = first_number_of(order, {"VALOR_PRODUTOS", "valorProdutos"});
  const double stored_services = first_number_of(order, {"VALOR_SERVICOS", "valorServicos"});
  const double stored_total = first_number_of(order, {"VALOR_TOTAL", "valorTotal"});
  // A stored amount wins only above 0. With 0 stored and item lines of 30 and 20, the figure is
  // 50.
  m.products = stored_products > 0 ? stored_products : product_sum;
  m.services = stored_services > 0 ? stored_services : service_sum;
  const double subtotal = m.products + m.services;
  m.discount = first_number_of(order, {"VALOR_DESCONTO", "desconto", "DESCONTO"});
  // A stored total is taken as it is, without subtracting the discount from it. Otherwise the
  // discount comes off the subtotal and stops at 0: 100 less 120 gives 0, not -20.
  if (stored_total > 0) m.total = stored_total;
  else if (subtotal <= 0) m.total = stored_total;
  else m.total = std::max(subtotal - m.discount, 0.0);

  std::string payment_lines;
  double paid = 0, on_account = 0;
  if (payments.is_array())
    for (const auto& p : payments) {
      const std::string method = first_text_of(p, {"METODO", "metodo"});
      const double amount = first_number_of(p, {"VALOR", "valor"});
      // An entry with neither a positive amount nor a method is dropped. One with a method but no
      // amount still prints its line.
      if (!(amount > 0) && method.empty()) continue;
      paid += amount;
      // An "a_prazo" amount is owed, not received. It counts in what was paid, so that change
      // comes out right, and is taken out again for the received figure.
      if (common::ascii_lower(common::trim_unicode_ws(method)) == "a_prazo") on_account += amount;
      payment_lines += money_line(html_escape_report(method_label(method)) + ":", amount);
    }
  const double change = std::max(paid - m.total, 0.0);
  // Total 100, cash 70 and "a_prazo" 50: paid is 120, change 20, received 120 - 50 - 20 = 50 and
  // balance 50. The order's own paid amount is used only when the payments add up to nothing.
  const double received =
      paid > 0 ? std::max(paid - on_account - change, 0.0) : first_number_of(order, {"VALOR_PAGO", "valorPago", "valorPagoAgora"});
  const double balance = std::max(m.total - received, 0.0);

  std::string lines;
  if (subtotal > 0) lines += money_line("Subtotal de produtos e serviços:", subtotal);
  if (!payment_lines.empty() || received > 0) lines += payment_lines + money_line("Total recebido na OS:", received);
  // Half a cent is the threshold, so a rounding remainder of doubles does not print as R$ 0,00.
  // With an on-account payment the line is left out, since that payment's own line already shows
  // the amount to be received.
  if (balance > 0.005 && on_account <= 0.005) lines += money_line("Saldo restante:", balance);
  if (change > 0.005) lines += money_line("Troco:", change);
  if (plan.is_object()) {
    if (const double interest = first_number_of(plan, {"interest"}); interest > 0)
      lines += money_line("Acréscimo a prazo:", interest);
    if (const double total = first_number_of(plan, {"total"}); total > 0)
      lines += money_line("Saldo a prazo na finalização:", total);
    if (const long long cards = integer_member(plan, "creditCount").value_or(0); cards > 1)
      lines += "<p><strong>Parcelas no cartão de crédito:</strong> " + std::to_string(cards) + "x</p>";
    auto inst = plan.find("installments");
    if (inst != plan.end() && inst->is_array()) {
      const size_t n = inst->size();
      size_t i = 0;
      for (const auto& e : *inst) {
        ++i;
        // An instalment without an integer number takes its place in the list, counted from 1: the
        // third of three prints as "3/3".
        const long long number = integer_member(e, "number").value_or(static_cast<long long>(i));
        lines += "<p><strong>Parcela " + std::to_string(number) + "/" + std::to_string(n) + ":</strong> R$ " +
                 format_decimal_comma(first_number_of(e, {"value", "valor"})) + " — vencimento " +
                 html_escape_report(format_date_br(first_text_of(e, {"due", "vencimento"}))) + "</p>";
      }
      if (n >= 1)
        if (auto rules = plan.find("rules"); rules != plan.end()) {
          const double rate = first_number_of(*rules, {"lateRate"});
          const std::string type = first_text_of(*rules, {"lateType"});
          if (rate > 0 || !type.empty())
            lines += "<p><strong>Juros por atraso:</strong> " + format_decimal_comma(rate) + "% ao dia" +
                     (type.empty() ? std::string() : ", " + html_escape_report(type)) + "</p>";
        }
    }
  }
  // Returning here leaves the block empty instead of an empty frame; the four figures are still
  // set.
  if (rows.empty() && lines.empty()) return m;
  m.finance_html = "<div class=\"section\" id=\"finance-details\">";
  if (!rows.empty())
    m.finance_html += "<table class=\"items-table\"><thead><tr><th>Produtos e Serviços</th><th class=\"num\">Qtd</th>"
                      "<th class=\"num\">Unit.</th><th class=\"num\">Subtotal</th></tr></thead><tbody>" +
                      rows + "</tbody></table>";
  m.finance_html += "<div class=\"finance-lines\">" + lines + "</div></div>";
  return m;
}

}  // namespace qv::devices
