/*
 * Turns the JSON of a cash movement or of a session's closing into a printable receipt, either as
 * HTML filled into a template or as text with ESC/POS commands. Both closing renderers gather the
 * amounts into one ClosingFigures, sort the payments into its buckets through
 * classify_closing_method, and print the totals the struct derives. The rows that compare counted
 * with expected come from the record as stored, not from those buckets. Text from the record or
 * the configuration is escaped before it enters the HTML.
 */
#include "devices/cash_receipts.hpp"

#include <charconv>
#include <optional>
#include <cmath>
#include <utility>
#include <vector>

#include "common/html_escape.hpp"
#include "common/text.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// The marks in double braces are matched by the pairs in render_cash_movement_html; a mark added
// here needs a pair there.
constexpr std::string_view kMovementTemplate =
    "<!DOCTYPE html><html><body style='font-family:monospace;width:80mm'><h3>{{NOME_EMPRESA}}</h3><p><strong>"
    "{{TIPO_MOVIMENTACAO}}</strong><br>Data: {{DATA_HORA}}<br>Valor: R$ {{VALOR}}<br>Obs: {{OBSERVACAO}}</p></body>"
    "</html>";
// CONFERENCIA stands after the last paragraph because it is replaced by a whole table, or by
// nothing when the closing holds no counted rows.
constexpr std::string_view kClosingTemplate =
    "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body style='font-family:monospace;width:80mm'>"
    "<h3>{{NOME_EMPRESA}}</h3><p>CNPJ: {{CNPJ_EMPRESA}}</p><p><strong>Fechamento da Sessão #{{ID_SESSAO}}</strong><br>"
    "Abertura: {{DATA_ABERTURA}}<br>Fechamento: {{DATA_FECHAMENTO}}<br>Operador: {{USUARIO_FECHAMENTO}}</p><p>"
    "Valor de abertura: R$ {{VALOR_ABERTURA}}<br>Dinheiro: R$ {{VENDAS_DINHEIRO}} | PIX: R$ {{VENDAS_PIX}}<br>"
    "Débito: R$ {{VENDAS_DEBITO}} | Crédito: R$ {{VENDAS_CREDITO}} | A prazo: R$ {{VENDAS_APRAZO}}<br>"
    "Suprimentos: R$ {{TOTAL_SUPRIMENTO}} | Sangrias: R$ {{TOTAL_SANGRIA}}<br><strong>Total de vendas: R$ "
    "{{TOTAL_VENDAS}}</strong><br>Esperado: R$ {{TOTAL_ESPERADO}} | Informado: R$ {{VALOR_INFORMADO}} | Diferença: R$ "
    "{{DIFERENCA}}</p>{{CONFERENCIA}}</body></html>";

// Null means that v is no object or lacks the key. A key whose value is JSON null still gives a
// pointer, so callers check the type as well. The pointer refers into v and lasts no longer than
// it.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An empty string is a value here, so the fallbacks that callers pass to value_or apply only when
// the key is missing or holds another type.
std::optional<std::string> string_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Text counts as 0 here, even "12.50". NaN and infinity also become 0, so one bad figure cannot
// spread through the sums.
double number_only(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (!m || !m->is_number()) return 0;
  const double d = m->get<double>();
  return std::isfinite(d) ? d : 0;
}

// A number, or a text that reads whole as a decimal with a point.
double number_or_point_text(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (!m) return 0;
  if (m->is_number()) return number_only(v, key);
  if (!m->is_string()) return 0;
  const std::string& s = m->get_ref<const std::string&>();
  double d = 0;
  // from_chars ignores the locale and takes no leading blank or plus sign. "12.50" gives 12.5,
  // while "12,50" stops at the comma, fails the end check and gives 0. The isfinite test is needed
  // because from_chars also reads "inf" and "nan".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(d) ? d : 0;
}

std::string company_name(const json& config) { return string_of(config, "NOME_EMPRESA").value_or(""); }

// The amounts of one session; the three totals are worked out on each call, so they follow every
// change of a field. With opening 100, cash 250, pix 40, deposits 50 and withdrawals 80, sales()
// is 290 and expected() is 320; a count of 315 gives a difference of -5.
struct ClosingFigures {
  double cash = 0, pix = 0, debit = 0, credit = 0, on_account = 0;
  double opening = 0, counted = 0, deposits = 0, withdrawals = 0;
  double sales() const { return cash + pix + debit + credit + on_account; }
  // Only cash sales enter, since this is compared with the money counted in the drawer; card, PIX
  // and on-account sales change sales() alone.
  double expected() const { return opening + cash + deposits - withdrawals; }
  double difference() const { return counted - expected(); }
};

// Adds up, so several payments of one method end in the same bucket. A method that classifies as
// empty changes no figure, and so is missing from sales() too.
void add_payment(ClosingFigures& f, std::string_view method, double amount) {
  const std::string_view c = classify_closing_method(method);
  if (c == "DINHEIRO") f.cash += amount;
  else if (c == "PIX") f.pix += amount;
  else if (c == "DEBITO") f.debit += amount;
  else if (c == "CREDITO") f.credit += amount;
  else if (c == "PRAZO") f.on_account += amount;
}

// The counted methods by their names, for the comparison of the closing.
std::string method_label(std::string_view method) {
  // Compares whole names, unlike classify_closing_method, which searches inside them.
  // "CARTAO_DEBITO" becomes "Débito", but "CREDITO_CLIENTE" matches nothing and is shown as it was
  // given, with its own case and accents.
  const std::string m = common::upper_no_accents(method);
  if (m == "DINHEIRO") return "Dinheiro";
  if (m == "PIX") return "PIX";
  if (m == "DEBITO" || m == "CARTAO_DEBITO") return "Débito";
  if (m == "CREDITO" || m == "CARTAO_CREDITO") return "Crédito";
  if (m == "PRAZO" || m == "A_PRAZO" || m == "APRAZO") return "A prazo";
  return std::string(method);
}

// Counted against expected, method by method, as the closing stored them.
struct Counted {
  std::string method;
  double expected = 0, counted = 0, difference = 0;
};

// Keeps the stored order and skips entries that are no objects. The difference is read from the
// record rather than computed, and a missing amount shows as 0.
std::vector<Counted> counted_rows(const json& closing) {
  std::vector<Counted> out;
  if (const json* c = member(closing, "conferencia"); c && c->is_array())
    for (const auto& r : *c)
      if (r.is_object())
        out.push_back({method_label(first_text_of(r, {"METODO"})), number_or_point_text(r, "VALOR_ESPERADO"),
                       number_or_point_text(r, "VALOR_INFORMADO"), number_or_point_text(r, "DIFERENCA")});
  return out;
}

// No rows give an empty string, so the page gets no table with a lone heading. The result goes
// into the template as markup, which is why the method name is escaped here.
std::string counted_html(const std::vector<Counted>& rows) {
  if (rows.empty()) return {};
  std::string html = "<table><tr><th>Forma</th><th>Esperado</th><th>Informado</th><th>Diferença</th></tr>";
  for (const auto& r : rows)
    html += "<tr><td>" + html_escape_report(r.method) + "</td><td>R$ " + format_decimal_comma(r.expected) + "</td><td>R$ " +
            format_decimal_comma(r.counted) + "</td><td>R$ " + format_decimal_comma(r.difference) + "</td></tr>";
  return html + "</table>";
}

// Pads the amount on the left to 10 characters: one of 6 gets 4 blanks. Longer amounts stay whole
// and push the line wider. The labels passed in are 17 characters long, which makes a line of 30
// and keeps the amounts in one column.
std::string line(std::string_view label, double amount) {
  std::string v = format_decimal_comma(amount);
  if (v.size() < 10) v.insert(0, 10 - v.size(), ' ');
  return std::string(label) + "R$ " + v + "\n";
}

}  // namespace

// Looks for a known name anywhere in the method, so "CARTAO_CREDITO" counts as "CREDITO" and
// "A_PRAZO" as "PRAZO". The CREDITO_CLIENTE test has to come before the loop, which would
// otherwise find "CREDITO" in it.
std::string_view classify_closing_method(std::string_view method) {
  const std::string m = common::upper_no_accents(method);
  // Store credit spent at the checkout is no takings of the session: its
  // summary counts it under no method, and under "CREDITO" the printed
  // closing would disagree with the expected card amount.
  if (m.find("CREDITO_CLIENTE") != std::string::npos) return {};
  // With two known names in one method, the earlier in this list wins. The returned view points to
  // a string literal, not into m, so it stays valid after the return.
  for (std::string_view c : {"DINHEIRO", "PIX", "DEBITO", "CREDITO", "PRAZO"})
    if (m.find(c) != std::string::npos) return c;
  return {};
}

// A missing or non-text note prints "Nenhuma", whereas an empty one stays empty. The amount has to
// be a JSON number; text is printed as zero.
std::string render_cash_movement_html(std::string_view templ, const json& movement, const json& config) {
  return fill_template(templ, kMovementTemplate,
              {{"{{NOME_EMPRESA}}", html_escape_report(company_name(config))},
               {"{{TIPO_MOVIMENTACAO}}", html_escape_report(string_of(movement, "TIPO").value_or(""))},
               {"{{DATA_HORA}}", html_escape_report(format_moment_br(string_of(movement, "DATA_HORA").value_or("")))},
               {"{{VALOR}}", format_decimal_comma(number_only(movement, "VALOR"))},
               {"{{OBSERVACAO}}", html_escape_report(string_of(movement, "OBSERVACAO").value_or("Nenhuma"))}});
}

// Each field is looked up under an upper-case and a camel-case or lower-case key, so records in
// either spelling can be printed.
std::string render_cash_movement_text(const json& movement, const json& config) {
  std::string out;
  write_text_receipt_header(out, config, "MOVIMENTACAO - " + first_text_of(movement, {"TIPO", "tipo"}));
  out += "Data/Hora: " + escpos_text(format_moment_br(first_text_of(movement, {"DATA_HORA", "dataHora"}))) + "\n";
  // ESC E 1 switches bold on for the amount.
  out += "\x1B\x45\x01";
  out += "Valor: R$ " + format_decimal_comma(first_number_of(movement, {"VALOR", "valor"})) + "\n";
  // ESC E 0 switches bold off. The zero byte is added as a char because appending a C string stops
  // at its first zero byte and would drop it.
  out += "\x1B\x45";
  out += '\0';
  // Unlike on the HTML page, a movement without a note gets no line at all.
  if (auto note = first_text_of(movement, {"OBSERVACAO", "observacao"}); !note.empty())
    out += "Obs: " + escpos_text(note) + "\n";
  write_text_receipt_footer(out, "Conferencia de Caixa");
  return out;
}

std::string render_cash_closing_html(std::string_view templ, const json& closing, const json& config) {
  // A static object, so that session can refer to it for the whole call without copying. A closing
  // without a session object is still printed, with zero amounts and blank or default texts.
  static const json kEmpty = json::object();
  const json* s = member(closing, "sessao");
  const json& session = s && s->is_object() ? *s : kEmpty;
  ClosingFigures f;
  f.opening = number_only(session, "VALOR_ABERTURA");
  f.counted = number_only(session, "VALOR_FECHAMENTO_INFORMADO");
  f.deposits = number_only(closing, "totalSuprimento");
  f.withdrawals = number_only(closing, "totalSangria");
  // Payments come first because the sales, expected and difference figures below depend on them.
  // Their totals may be numbers or decimal text, while the session's own amounts have to be
  // numbers.
  if (const json* p = member(closing, "pagamentos"); p && p->is_array())
    for (const auto& pay : *p)
      if (pay.is_object()) add_payment(f, string_of(pay, "METODO").value_or(""), number_or_point_text(pay, "TOTAL"));
  std::string id;
  // A numeric ID goes through dump(), so 42 prints as 42; asking nlohmann for a string there would
  // throw.
  if (const json* v = member(session, "ID")) id = v->is_string() ? v->get<std::string>() : v->dump();
  // CONFERENCIA is passed unescaped since counted_html builds markup. The total, expected and
  // difference come from the struct's methods, so they agree with the single amounts printed
  // beside them.
  return fill_template(templ, kClosingTemplate,
              {{"{{NOME_EMPRESA}}", html_escape_report(company_name(config))},
               {"{{CNPJ_EMPRESA}}", html_escape_report(string_of(config, "CNPJ").value_or(""))},
               {"{{ID_SESSAO}}", html_escape_report(id)},
               {"{{DATA_ABERTURA}}", html_escape_report(format_moment_br(string_of(session, "DATA_ABERTURA").value_or("")))},
               {"{{DATA_FECHAMENTO}}", html_escape_report(format_moment_br(string_of(session, "DATA_FECHAMENTO").value_or("")))},
               {"{{CONFERENCIA}}", counted_html(counted_rows(closing))},
               {"{{VALOR_ABERTURA}}", format_decimal_comma(f.opening)},
               {"{{TOTAL_SUPRIMENTO}}", format_decimal_comma(f.deposits)},
               {"{{VENDAS_DINHEIRO}}", format_decimal_comma(f.cash)},
               {"{{TOTAL_SANGRIA}}", format_decimal_comma(f.withdrawals)},
               {"{{TOTAL_ESPERADO}}", format_decimal_comma(f.expected())},
               {"{{VALOR_INFORMADO}}", format_decimal_comma(f.counted)},
               {"{{DIFERENCA}}", format_decimal_comma(f.difference())},
               {"{{VENDAS_PIX}}", format_decimal_comma(f.pix)},
               {"{{VENDAS_DEBITO}}", format_decimal_comma(f.debit)},
               {"{{VENDAS_CREDITO}}", format_decimal_comma(f.credit)},
               {"{{VENDAS_APRAZO}}", format_decimal_comma(f.on_account)},
               {"{{TOTAL_VENDAS}}", format_decimal_comma(f.sales())},
               {"{{USUARIO_FECHAMENTO}}",
                html_escape_report(string_of(session, "NOME_USUARIO_FECHAMENTO").value_or("N/A"))}});
}

// Prints the same sums as the HTML closing, in three blocks: drawer movements, sales by method,
// then the totals in bold. The fixed labels are written without accents because they do not pass
// through escpos_text.
std::string render_cash_closing_text(const json& closing, const json& config) {
  static const json kEmpty = json::object();
  const json* s = member(closing, "sessao");
  const json& session = s && s->is_object() ? *s : kEmpty;
  ClosingFigures f;
  f.opening = first_number_of(session, {"VALOR_ABERTURA"});
  f.counted = first_number_of(session, {"VALOR_FECHAMENTO_INFORMADO"});
  f.deposits = first_number_of(closing, {"totalSuprimento"});
  f.withdrawals = first_number_of(closing, {"totalSangria"});
  // Has to run before the first line is written, as the totals below are read from f.
  if (const json* p = member(closing, "pagamentos"); p && p->is_array())
    for (const auto& pay : *p) add_payment(f, first_text_of(pay, {"METODO"}), first_number_of(pay, {"TOTAL"}));
  std::string out;
  write_text_receipt_header(out, config, "FECHAMENTO DE CAIXA #" + first_text_of(session, {"ID", "id"}));
  out += "Operador: " + escpos_text(first_text_of(session, {"NOME_USUARIO_FECHAMENTO"})) + "\n";
  // Opening and closing times are left out when empty, so no label stands without a date.
  if (auto opened = first_text_of(session, {"DATA_ABERTURA"}); !opened.empty())
    out += "Abertura: " + escpos_text(format_moment_br(opened)) + "\n";
  if (auto closed = first_text_of(session, {"DATA_FECHAMENTO"}); !closed.empty())
    out += "Fechamento: " + escpos_text(format_moment_br(closed)) + "\n";
  out += line("Abertura:        ", f.opening);
  out += line("Suprimentos (+): ", f.deposits);
  out += line("Sangrias (-):    ", f.withdrawals);
  out += std::string(42, '-') + "\n";
  out += line("Dinheiro:        ", f.cash);
  out += line("PIX:             ", f.pix);
  out += line("Debito:          ", f.debit);
  out += line("Credito:         ", f.credit);
  out += line("A Prazo:         ", f.on_account);
  out += "\x1B\x45\x01";
  out += line("TOTAL VENDAS:    ", f.sales());
  out += line("Esperado Caixa:  ", f.expected());
  out += line("Informado:       ", f.counted);
  out += line("Diferenca:       ", f.difference());
  // Bold ends before the comparison rows; without the separate zero byte the command would be
  // incomplete and swallow the next character.
  out += "\x1B\x45";
  out += '\0';
  // The counted rows add their own separator and title, so a closing without them goes straight
  // from the totals to the signature line.
  if (const auto rows = counted_rows(closing); !rows.empty()) {
    out += std::string(42, '-') + "\n";
    out += "CONFERENCIA POR FORMA (esperado / informado)\n";
    for (const auto& r : rows) {
      out += escpos_text(r.method) + ": R$ " + format_decimal_comma(r.expected) + " / R$ " + format_decimal_comma(r.counted) + "\n";
      out += line("  Diferenca:     ", r.difference);
    }
  }
  write_text_receipt_footer(out, "Assinatura Operador: ___________________");
  return out;
}

}  // namespace qv::devices
