/*
 * Turns a JSON payload into one of four operations on financial titles: renegotiating open
 * receivables into instalments, copying an account over later months, settling receivables in a
 * batch, and printing titles as HTML. The public functions at the end normalise the payload and
 * refuse an empty selection; the three that write then hand a lambda to run_claimed_write, and the
 * matching helper does its checks and its statements on the one transaction it is given.
 * Renegotiation and batch receipt add up in integer cents and go back to a double when binding.
 * Printing only reads: it collects the rows first and builds the page afterwards.
 */
#include "finance/title_operations.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "common/html_escape.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "devices/print_config.hpp"
#include "db/claimed_write.hpp"
#include "finance/finance_banking.hpp"
#include "finance/finance_ledger.hpp"
#include "finance/ledger_schema.hpp"

namespace qv::finance {

namespace {

using db::Param;
using std::chrono::year_month_day;

// Upper limit for both renegotiation instalments and replicated months, through clamp_months. The
// refusal text in renegotiate_in spells out the 60, so the two have to change together.
constexpr int64_t kMaxInstalments = 60;

// A refusal inside the work that rolls it back and reaches the screen as
// these words alone.
db::ClientError refusal(std::string message) { return db::sale_validation_error(message); }
// The texts the Parts give as raised by the database layer.
db::ClientError database_refusal(std::string_view message) {
  return db::sale_validation_error("erro Firebird: " + std::string(message));
}

// Gives a reference, not a copy: it points into obj, or to one shared null when obj is no object
// or lacks the key. The object passed in must therefore outlive the result.
const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Ids in the order given, so {12, 7} becomes "12, 7"; an empty list gives an empty text.
std::string joined(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out;
}

// Exactly a real "%Y-%m-%d" day.
std::optional<year_month_day> read_ymd(std::string_view s) {
  // The length is tested first, so the fixed positions read here and below are in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // With eight digits proven here, the from_chars calls below cannot fail, which is why their
  // result is not looked at.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  const year_month_day d{std::chrono::year(num(0, 4)), std::chrono::month(unsigned(num(5, 2))),
                         std::chrono::day(unsigned(num(8, 2)))};
  // Digits in the right places are not yet a date: "2025-02-30" gets this far and is turned away
  // here.
  if (!d.ok()) return std::nullopt;
  return d;
}

// The zero padding matters: it gives the ten-character form that read_ymd accepts back, for
// example 2025-03-07 and not 2025-3-7.
std::string ymd_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

year_month_day today_local() {
  // today_text is the module's local "%Y-%m-%d"; it always reads.
  return *read_ymd(today_text());
}

// Never refuses: a missing, zero or negative count becomes 1 and 75 becomes 60. Callers can divide
// by the result and loop up to it without a further check.
int64_t clamp_months(std::optional<int64_t> given) {
  if (!given || *given < 2) return 1;
  return std::min(*given, kMaxInstalments);
}

// For binding and display at the very end, 12345 giving 123.45; adding up is done before this, in
// cents.
double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// A stored amount as cents (null counts as 0).
int64_t column_cents(const json& row, std::string_view column) { return amount_cents(arg_f64_finance(row, column)); }

// Anything but a JSON integer becomes the empty parameter, so a title without a customer, supplier
// or cost centre passes that absence on to the new row instead of an id of 0.
db::Param id_param(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::monostate{};
}

// An empty text stays an empty text; only a value that is no string becomes the empty parameter.
db::Param text_param(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::monostate{};
}

// ---- renegotiation -------------------------------------------------------------

struct OpenTitle {
  json customer;
  int64_t balance_cents = 0;
};

// Works in three passes: lock and read the titles, check them and add up their balances, then
// cancel them and insert the instalments. No row is written until each title has passed. The ids
// must be non-empty and free of duplicates and n at least 1, which renegotiate_receivables sees
// to.
db::ClientResult<json> renegotiate_in(db::Tx& tx, const std::vector<int64_t>& ids, int64_t n, year_month_day first_due,
                                      int64_t surcharge_cents, int64_t discount_cents, const std::string& observacao) {
  // Locked in ascending id, whatever order the screen gave, so that two
  // renegotiations of overlapping titles queue instead of deadlocking; a
  // receipt of one of them waits too, and the later of the two finds the
  // title no longer open.
  std::vector<int64_t> ascending = ids;
  std::sort(ascending.begin(), ascending.end());
  // Keyed by id because the rows are read in ascending order but checked below in the order of the
  // payload.
  std::map<int64_t, json> rows;
  for (int64_t id : ascending) {
    const Param key[] = {id};
    auto r = tx.query_one(
        "SELECT ID_CLIENTE, VALOR_TOTAL, VALOR_RECEBIDO, STATUS FROM CONTAS_RECEBER WHERE ID = ? WITH LOCK", key);
    if (!r) return std::unexpected(std::move(r.error()));
    // A title that does not exist is merely left out of the map; the next loop notices the gap and
    // names the id.
    if (*r) rows.emplace(id, row_to_json_date(std::move(**r)));
  }
  int64_t sum = 0;
  json customer;
  // Walks the payload's order, so the refusal names the first unfit title as the user listed them.
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t id = ids[i];
    auto it = rows.find(id);
    if (it == rows.end()) return std::unexpected(database_refusal("Conta a receber #" + std::to_string(id) + " não encontrada."));
    const json& row = it->second;
    const std::string status = arg_str(row, "STATUS");
    if (status == "PAGO" || status == "CANCELADO")
      return std::unexpected(database_refusal("Conta #" + std::to_string(id) + " já está " + status +
                                              " e não pode ser renegociada."));
    // The first title sets the customer that the others must match. The comparison is between JSON
    // values, so titles that all lack a customer count as the same one, and the instalments then
    // have none either.
    if (i == 0)
      customer = member(row, "ID_CLIENTE");
    else if (member(row, "ID_CLIENTE") != customer)
      return std::unexpected(database_refusal("Todas as contas selecionadas devem pertencer ao mesmo cliente."));
    // An overpaid title counts as 0 and does not lower what the others owe: balances of 100,00 and
    // -20,00 add up to 100,00.
    sum += std::max<int64_t>(column_cents(row, "VALOR_TOTAL") - column_cents(row, "VALOR_RECEBIDO"), 0);
  }
  // A discount larger than the debt stops at one cent instead of going to zero or below. With a
  // single instalment that cent becomes the new title; with two or more the next check refuses it.
  const int64_t cents = std::max<int64_t>(sum + surcharge_cents - discount_cents, 1);
  // Every instalment is worth at least a cent: a title of R$ 0,00 is no charge.
  if (cents < n) return std::unexpected(refusal("Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela."));

  const std::string list = joined(ids);
  // Named after the first id of the payload, not the lowest: for 12 and 7 it is "RENEG-12". The
  // cancelled titles get this text in NOVO_DOCUMENTO and the instalments extend it, as in
  // "RENEG-12-1/3", which ties both sides together.
  const std::string document = "RENEG-" + std::to_string(ids.front());
  // The update has no condition on STATUS because the rows have been locked since the first pass,
  // so the state checked above still holds.
  for (int64_t id : ids) {
    const Param p[] = {document, id};
    if (auto r = tx.exec(
            "UPDATE CONTAS_RECEBER SET STATUS = 'CANCELADO', CANCELADA_EM = CURRENT_TIMESTAMP, MOTIVO_CANCELAMENTO = "
            "'Renegociado', NOVO_DOCUMENTO = ?, OBSERVACAO = COALESCE(OBSERVACAO, '') || ' [RENEGOCIADO]' WHERE ID = ?",
            p);
        !r)
      return std::unexpected(std::move(r.error()));
  }
  const std::string note =
      observacao.empty() ? "Renegociado dos títulos " + list : observacao + " | Origem: " + list;
  // Whole cents are divided and the last instalment takes what is left over, so the parts add up
  // exactly: 10000 cents in 3 give 3333, 3333 and 3334.
  const int64_t base = cents / n;
  const int64_t remainder = cents % n;
  json created = json::array();
  for (int64_t k = 1; k <= n; ++k) {
    const int64_t value = k == n ? base + remainder : base;
    const std::string part = std::to_string(k) + "/" + std::to_string(n);
    // Due dates are counted from first_due each time, k - 1 months on, and not from the previous
    // instalment; the first falls on first_due itself, and a day shortened in one month is not
    // carried into the next. VALOR_TOTAL and VALOR_PRINCIPAL take the same value, with surcharge
    // and discount already in it.
    const Param p[] = {"Renegociação (" + list + ") - Parc. " + part,
                       id_param(customer),
                       reais(value),
                       reais(value),
                       ymd_text(add_months_clamped(first_due, k - 1)),
                       note,
                       k,
                       n,
                       document + "-" + part,
                       ids.front()};
    auto r = tx.query_one(
        "INSERT INTO CONTAS_RECEBER (DESCRICAO, ID_CLIENTE, VALOR_TOTAL, VALOR_PRINCIPAL, DATA_VENCIMENTO, OBSERVACAO, "
        "STATUS, PARCELA_NUMERO, PARCELA_TOTAL, NUMERO_DOCUMENTO, ESPECIE, TIPO_DOCUMENTO, ID_RENEGOCIACAO_ORIGEM) "
        "VALUES (?, ?, ?, ?, ?, ?, 'ABERTO', ?, ?, ?, 'RENEGOCIACAO', 'RENEGOCIACAO', ?) RETURNING ID",
        p);
    if (!r) return std::unexpected(std::move(r.error()));
    created.push_back(row_to_json_date(std::move(**r)).value("ID", json()));
  }
  return json{{"success", true}, {"cancelledIds", ids}, {"createdIds", created}, {"novoTotal", cents_json(cents)}};
}

// ---- replication ------------------------------------------------------------------

db::ClientResult<json> replicate_in(db::Tx& tx, bool payable, int64_t id, int64_t months) {
  // Reads the source once and inserts one copy per month, leaving the source as it is. The copies
  // start open: amounts already received and the source's state are not read.
  const Param key[] = {id};
  // The copies keep the source's account of the chart and cost centre: a
  // monthly bill belongs where its first month does.
  auto source = tx.query_one(payable ? "SELECT DESCRICAO, VALOR, CAST(DATA_VENCIMENTO AS VARCHAR(20)), ID_FORNECEDOR, "
                                       "ID_CLIENTE, OBSERVACAO, ID_PLANO_CONTA, ID_CENTRO_CUSTO FROM CONTAS_PAGAR "
                                       "WHERE ID = ?"
                                     : "SELECT DESCRICAO, ID_CLIENTE, VALOR_TOTAL, CAST(DATA_VENCIMENTO AS VARCHAR(20)), "
                                       "OBSERVACAO, ID_PLANO_CONTA, ID_CENTRO_CUSTO FROM CONTAS_RECEBER WHERE ID = ?",
                             key);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source)
    return std::unexpected(database_refusal(payable ? "Conta a pagar não encontrada." : "Conta a receber não encontrada."));
  // Positions, not names: the cast's column has no name of its own.
  db::ResultRow& row = **source;
  // Wraps a copy of one cell in a row of its own under the name "V", so that a column without a
  // usable name still goes through the same conversion as the others. Since the cell is copied, a
  // position can be read again on each turn of the loop.
  auto value_json = [&](size_t i) {
    db::ResultRow one{row[i]};
    one.front().name = "V";
    return row_to_json_date(std::move(one)).value("V", json());
  };
  const json descricao = value_json(0);
  const std::string description(
      common::trim_unicode_ws(descricao.is_string() ? descricao.get_ref<const std::string&>() : std::string_view()));
  // The two SELECTs list their columns in different orders, so each position depends on payable.
  // Adding or moving a column in either one means revisiting these indexes and those in the two
  // parameter lists below.
  const json amount = value_json(payable ? 1 : 2);
  const json due = value_json(payable ? 2 : 3);
  const json observacao = value_json(payable ? 5 : 4);
  // Today is the fallback when the source has no due date or one that does not read.
  year_month_day base = today_local();
  if (due.is_string()) {
    const std::string_view t = common::trim_unicode_ws(due.get_ref<const std::string&>());
    // Only the first ten characters are tried, so a time after the day does no harm: "2025-03-10
    // 00:00:00" reads as 2025-03-10. The min keeps a shorter text whole, and read_ymd then rejects
    // it.
    if (auto d = read_ymd(t.substr(0, std::min<size_t>(t.size(), 10)))) base = *d;
  }
  const double value = amount.is_number() ? amount.get<double>() : 0.0;
  json created = json::array();
  // Starts at 1 because the source already stands for its own month: a bill due 2025-01-15 copied
  // 3 times falls due on the 15th of February, March and April.
  for (int64_t k = 1; k <= months; ++k) {
    const std::string text = description + " (Réplica " + std::to_string(k) + "/" + std::to_string(months) + ")";
    const std::string when = ymd_text(add_months_clamped(base, k));
    std::optional<db::ResultRow> inserted;
    // The branches differ in more than the table: a payable starts as 'PENDENTE' and carries both
    // a supplier and a customer, a receivable starts as 'ABERTO' and carries only the customer.
    if (payable) {
      const Param p[] = {text,          value, when, id_param(value_json(3)), id_param(value_json(4)), text_param(observacao),
                         id_param(value_json(6)), id_param(value_json(7))};
      auto r = tx.query_one(
          "INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, ID_FORNECEDOR, ID_CLIENTE, OBSERVACAO, "
          "ID_PLANO_CONTA, ID_CENTRO_CUSTO, STATUS) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PENDENTE') RETURNING ID",
          p);
      if (!r) return std::unexpected(std::move(r.error()));
      inserted = std::move(*r);
    } else {
      const Param p[] = {text, id_param(value_json(1)), value, when, text_param(observacao), id_param(value_json(5)),
                         id_param(value_json(6))};
      auto r = tx.query_one(
          "INSERT INTO CONTAS_RECEBER (DESCRICAO, ID_CLIENTE, VALOR_TOTAL, DATA_VENCIMENTO, OBSERVACAO, ID_PLANO_CONTA, "
          "ID_CENTRO_CUSTO, STATUS) VALUES (?, ?, ?, ?, ?, ?, ?, 'ABERTO') RETURNING ID",
          p);
      if (!r) return std::unexpected(std::move(r.error()));
      inserted = std::move(*r);
    }
    created.push_back(row_to_json_date(std::move(*inserted)).value("ID", json()));
  }
  return json{{"success", true}, {"createdIds", created}, {"count", months}};
}

// ---- batch receipt --------------------------------------------------------------

db::ClientResult<json> batch_receive_in(db::Tx& tx, const std::vector<int64_t>& ids, const std::string& forma,
                                        const std::string& conta, const std::string& observacao) {
  // Both grow only after a title's update has changed a row, so the ids reported, the count in the
  // ledger text and the amount describe the same set of titles.
  std::vector<int64_t> settled;
  int64_t total = 0;
  for (int64_t id : ids) {
    const Param key[] = {id};
    // Locked as read: the amount counted is what this update replaces, not
    // what stood before a receipt that committed between the two statements.
    auto r = tx.query_one("SELECT VALOR_TOTAL, VALOR_RECEBIDO, STATUS FROM CONTAS_RECEBER WHERE ID = ? WITH LOCK", key);
    if (!r) return std::unexpected(std::move(r.error()));
    // Missing, paid and cancelled titles are passed over here, whereas a renegotiation refuses the
    // whole request for one of them. An id listed twice is also counted once, since its second
    // reading finds the 'PAGO' written by the first.
    if (!*r) continue;
    const json row = row_to_json_date(std::move(**r));
    const std::string status = arg_str(row, "STATUS");
    // The update below repeats this test in SQL with IS NULL spelled out: a null STATUS makes NOT
    // IN unknown, and such a title would otherwise pass here but never be matched there.
    if (status == "PAGO" || status == "CANCELADO") continue;
    // Conditioned on the state: a batch that settled the title first (and
    // committed while this one waited) leaves nothing here to change or count.
    auto changed = tx.exec_count(
        "UPDATE CONTAS_RECEBER SET VALOR_RECEBIDO = VALOR_TOTAL, STATUS = 'PAGO', DATA_PAGAMENTO = CURRENT_TIMESTAMP "
        "WHERE ID = ? AND (STATUS IS NULL OR STATUS NOT IN ('PAGO','CANCELADO'))",
        key);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) continue;
    settled.push_back(id);
    // Adds what was still owed, not the full value: a title of 100,00 with 30,00 received adds
    // 70,00. The row was read before the update, so it still holds the earlier VALOR_RECEBIDO.
    total += std::max<int64_t>(column_cents(row, "VALOR_TOTAL") - column_cents(row, "VALOR_RECEBIDO"), 0);
  }
  // Checked before the ledger insert, so a batch that settled nothing leaves no entry in the cash
  // book.
  if (settled.empty()) return std::unexpected(database_refusal("Nenhum título aberto foi encontrado para baixa."));
  const std::string count = std::to_string(settled.size());
  const std::string historico = observacao.empty()
                                    ? "Recebimento em lote / Convênio (" + count + " títulos)"
                                    : "Recebimento em lote (" + count + " títulos) - " + observacao;
  // One cash-book entry stands for the whole batch, dated today; the single titles are not named
  // in it, only their number.
  const Param p[] = {today_text(), historico, reais(total), conta, forma};
  if (auto r = tx.exec(
          "INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, CONTA_ORIGEM, FORMA_PAGAMENTO, "
          "DOCUMENTO_REF) VALUES (?, 'ENTRADA', ?, ?, ?, ?, 'LOTE_CONV')",
          p);
      !r)
    return std::unexpected(std::move(r.error()));
  return json{{"success", true}, {"settledIds", settled}, {"totalReceived", cents_json(total)}};
}

// ---- printed documents ------------------------------------------------------------

constexpr std::string_view kPageHead =
    "<!DOCTYPE html><html lang='pt-BR'><head><meta charset='utf-8'/><title>";
// Begins by closing the title element that kPageHead leaves open, so the page has to be put
// together as head, title, style, body and tail. The class names are the ones document_box and
// booklet_row write.
constexpr std::string_view kPageStyle =
    "</title><style>body{font-family:Arial,sans-serif;font-size:12px;color:#111;margin:16px;}.doc-box{border:1px solid "
    "#333;padding:16px;margin-bottom:18px;border-radius:4px;page-break-inside:avoid;}.doc-head{display:flex;justify-"
    "content:space-between;border-bottom:1px solid #ccc;padding-bottom:8px;margin-bottom:10px;}.doc-title{font-size:"
    "16px;font-weight:bold;}.doc-grid{display:grid;grid-template-columns:1fr 1fr;gap:8px;margin-bottom:12px;}.doc-decl{"
    "margin:14px 0;font-style:italic;}.doc-sign{display:flex;justify-content:space-around;margin-top:28px;text-align:"
    "center;}.carne-row{display:flex;border:1px solid #333;margin-bottom:12px;page-break-inside:avoid;}.carne-row "
    ".stub{width:32%;border-right:1px dashed #333;padding:10px;font-size:11px;}.carne-row .main{width:68%;padding:"
    "10px;}.carne-row .hdr{font-weight:bold;border-bottom:1px solid #ccc;margin-bottom:6px;padding-bottom:4px;}.carne-"
    "row .grid{display:flex;justify-content:space-between;margin:8px 0;}.carne-row .sign{margin-top:14px;font-size:"
    "11px;}</style></head><body>";
constexpr std::string_view kPageTail = "</body></html>";

// The texts of one title, ready for the page: the two builders below paste them in as they are, so
// whoever fills this must have escaped them for HTML first. The same goes for the issuer and cnpj
// passed beside it.
struct Printed {
  int64_t id = 0;
  std::string description, customer, document, due, value;
};

std::string document_box(const std::string& title, const std::string& issuer, const std::string& cnpj,
                         const Printed& p) {
  std::string b;
  b += "<div class='doc-box'><div class='doc-head'><div><strong>" + issuer;
  b += "</strong><br/><small>" + cnpj;
  b += "</small></div><div class='doc-title'>" + title + " #" + std::to_string(p.id);
  b += "</div></div><div class='doc-grid'><div><strong>Sacado / Cliente:</strong> " + p.customer + " " + p.document;
  b += "</div><div><strong>Vencimento:</strong> " + p.due;
  b += "</div><div><strong>Valor:</strong> R$ " + p.value;
  b += "</div><div><strong>Referente a:</strong> " + p.description;
  b += "</div></div><p class='doc-decl'>Reconhecemos a exatidão deste documento financeiro no valor acima "
       "especificado.</p><div class='doc-sign'><div>_______________________________<br/><small>Emitente (" +
       issuer;
  b += ")</small></div><div>_______________________________<br/><small>Sacado / Assinatura</small></div></div></div>";
  return b;
}

// k and n are the place among the titles being printed, counted from 1, and not the instalment
// numbers stored with the title.
std::string booklet_row(const std::string& title, const std::string& issuer, const std::string& cnpj, const Printed& p,
                        size_t k, size_t n) {
  const std::string part = std::to_string(k) + "/" + std::to_string(n);
  std::string b;
  b += "<div class='carne-row'><div class='stub'><div class='hdr'>" + issuer;
  b += "</div><div><strong>Parc:</strong> " + part;
  b += " | <strong>Doc:</strong> #" + std::to_string(p.id);
  b += "</div><div><strong>Venc:</strong> " + p.due;
  b += "</div><div><strong>Valor:</strong> R$ " + p.value;
  b += "</div><div><strong>Sacado:</strong> " + p.customer;
  b += "</div></div><div class='main'><div class='hdr'>" + title + " - " + issuer + " " + cnpj;
  b += "</div><div><strong>Sacado:</strong> " + p.customer + " " + p.document;
  b += "</div><div><strong>Referente a:</strong> " + p.description;
  b += "</div><div class='grid'><span><strong>Parcela:</strong> " + part;
  b += "</span><span><strong>Vencimento:</strong> " + p.due;
  b += "</span><span><strong>Valor:</strong> R$ " + p.value;
  b += "</span></div><div class='sign'>Recebido em ____/____/______ &nbsp;&nbsp; Assinatura: "
       "______________________</div></div></div>";
  return b;
}

// A failed query, a setting with no row and an empty value all come back as an empty text, so a
// settings problem does not stop the printing.
std::string setting_text(db::Connection& c, std::string_view sql) {
  auto r = c.query(sql);
  if (!r || r->empty()) return {};
  return arg_str(row_to_json_date(std::move(r->front())), "VALOR");
}

}  // namespace

TitleResult renegotiate_receivables(const db::DbPool& pool, const json& payload) {
  // Runs before the claimed write, so the ledger's schema is ensured outside the transaction that
  // renegotiate_in works on.
  if (auto ready = ensure_ledger_schema(pool); !ready) return std::unexpected(std::move(ready.error()));
  const json& given = member(payload, "accountIds");
  // A title listed twice is one title: counted, cancelled and named once.
  std::vector<int64_t> ids;
  // Keeps the order of first appearance, {7, 9, 7} giving {7, 9}, because the first id names the
  // new document and is stored as the origin of its instalments.
  for (int64_t id : json_array_ids(given))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.empty()) return std::unexpected("Selecione ao menos uma conta a receber para renegociar.");
  const int64_t n = clamp_months(arg_opt_i64_finance(payload, "parcelas"));
  const auto first_due = read_ymd(arg_str(payload, "primeiroVencimento"));
  if (!first_due) return std::unexpected("Informe a data do primeiro vencimento (AAAA-MM-DD).");
  // A negative surcharge or discount counts as 0, so neither can be used to act as the other. Both
  // are whole cents from here on.
  const int64_t surcharge = amount_cents(std::max(arg_f64_finance(payload, "acrescimo"), 0.0));
  const int64_t discount = amount_cents(std::max(arg_f64_finance(payload, "desconto"), 0.0));
  const std::string observacao = arg_str(payload, "observacao");
  // The lambda borrows the locals above by reference, so it has to run before this function
  // returns, which it does as its result is what gets returned.
  return db::run_claimed_write(pool, "RECEIVABLES_RENEGOTIATE", payload, [&](db::Tx& tx) {
    return renegotiate_in(tx, ids, n, *first_due, surcharge, discount, observacao);
  });
}

TitleResult replicate_account(const db::DbPool& pool, const json& payload) {
  const std::string kind = common::to_lower_unicode(arg_str(payload, "kind"));
  const auto id = arg_opt_i64_finance(payload, "accountId");
  if (!id) return std::unexpected("ID da conta ausente.");
  const int64_t months = clamp_months(arg_opt_i64_finance(payload, "months"));
  // Every other kind, a missing one included, means a receivable.
  const bool payable = kind == "pagar" || kind == "payable";
  // The account and cost-centre columns the copies carry come with the ledger.
  if (auto ready = ensure_ledger_schema(pool); !ready) return std::unexpected(std::move(ready.error()));
  return db::run_claimed_write(pool, "ACCOUNT_REPLICATE", payload,
                           [&](db::Tx& tx) { return replicate_in(tx, payable, *id, months); });
}

TitleResult batch_receive_receivables(const db::DbPool& pool, const json& payload) {
  const std::vector<int64_t> ids = json_array_ids(member(payload, "accountIds"));
  if (ids.empty()) return std::unexpected("Selecione ao menos um título para baixar em lote.");
  std::string forma = common::to_upper_unicode(arg_str(payload, "formaPagamento"));
  // Defaults for the ledger entry when the payload names no payment form or account. The form is
  // put in upper case; the account is kept as typed.
  if (forma.empty()) forma = "CONVENIO_LOTE";
  std::string conta = arg_str(payload, "contaDestino");
  if (conta.empty()) conta = "CAIXA_GERAL";
  const std::string observacao = arg_str(payload, "observacao");
  return db::run_claimed_write(pool, "RECEIVABLES_BATCH_RECEIVE", payload,
                           [&](db::Tx& tx) { return batch_receive_in(tx, ids, forma, conta, observacao); });
}

TitleResult print_financial_documents(const db::DbPool& pool, const json& payload) {
  constexpr std::string_view kNoId = "Informe ao menos um título para impressão.";
  std::vector<int64_t> ids;
  const json& list = member(payload, "accountIds");
  // An array in "accountIds" wins even when it is empty: "accountId" is looked at only when there
  // is no array, so an empty selection is refused and does not fall back to the single id.
  if (list.is_array()) {
    ids = json_array_ids(list);
  } else if (auto one = arg_opt_i64_finance(payload, "accountId")) {
    ids.push_back(*one);
  }
  if (ids.empty()) return std::unexpected(std::string(kNoId));
  const std::string doc_type = common::to_upper_unicode(arg_str(payload, "docType"));
  // Any other docType, or none, prints the receipt.
  const std::string title = doc_type == "CARNE"       ? "CARNÊ DE PAGAMENTO"
                            : doc_type == "DUPLICATA" ? "DUPLICATA MERCANTIL"
                                                      : "RECIBO FINANCEIRO";

  // What the database part hands over, so that the HTML is built from plain values after the
  // callback has ended.
  struct Read {
    std::string issuer, cnpj;
    std::vector<json> rows;
  };
  auto read = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<Read> {
    Read out;
    out.issuer = setting_text(c, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'NOME_EMPRESA'");
    if (out.issuer.empty()) out.issuer = "Quinta Velor";
    out.cnpj = setting_text(c, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'CNPJ_EMPRESA'");
    // The page follows the order of the payload. An id with no row is skipped, while a failing
    // query gives up the whole document.
    for (int64_t id : ids) {
      const Param key[] = {id};
      auto r = c.query(
          "SELECT cr.ID, cr.DESCRICAO, cr.VALOR_TOTAL, cr.VALOR_RECEBIDO, cr.DATA_VENCIMENTO, cr.STATUS, c.NOME AS "
          "CLIENTE_NOME, COALESCE(c.CPF_CNPJ, '') AS CLIENTE_DOC, COALESCE(c.CONTATO, '') AS CLIENTE_CONTATO FROM "
          "CONTAS_RECEBER cr LEFT JOIN CLIENTES c ON c.ID = cr.ID_CLIENTE WHERE cr.ID = ?",
          key);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!r->empty()) out.rows.push_back(row_to_json_date(std::move(r->front())));
    }
    return out;
  });
  if (!read) return std::unexpected(db::db_error_message(read.error()));
  if (read->rows.empty()) return std::unexpected("Nenhum título encontrado para os IDs informados.");

  // Escaped once here because they are the same for every title; the heading needs no escaping,
  // being one of the three fixed texts above.
  const std::string issuer = common::html_escape_report(read->issuer);
  const std::string cnpj = common::html_escape_report(read->cnpj);
  std::string html;
  html += kPageHead;
  html += title;
  html += kPageStyle;
  // Counts the rows found, not the ids asked for: five ids with one missing are numbered 1/4 to
  // 4/4.
  const size_t n = read->rows.size();
  for (size_t k = 0; k < n; ++k) {
    const json& row = read->rows[k];
    Printed p;
    p.id = arg_opt_i64_finance(row, "ID").value_or(0);
    p.description = common::html_escape_report(arg_str(row, "DESCRICAO"));
    p.customer = common::html_escape_report(arg_str(row, "CLIENTE_NOME"));
    p.document = common::html_escape_report(arg_str(row, "CLIENTE_DOC"));
    p.due = common::html_escape_report(devices::format_day_br(arg_str(row, "DATA_VENCIMENTO")));
    // The full value of the title is printed, even when part of it has been received. It is a
    // formatted number and goes in without escaping.
    p.value = devices::format_decimal_comma(arg_f64_finance(row, "VALOR_TOTAL"));
    html += doc_type == "CARNE" ? booklet_row(title, issuer, cnpj, p, k + 1, n) : document_box(title, issuer, cnpj, p);
  }
  html += kPageTail;
  return json{{"success", true}, {"title", title}, {"html", html}};
}

}  // namespace qv::finance
