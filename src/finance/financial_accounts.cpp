/*
 * Creates, edits, pays, cancels and lists payable and receivable accounts, and posts receipts on
 * receivables. Writes enter through account_operations_dispatch, which checks the user and then
 * runs write_account or receive_account inside a claimed transaction. An existing account's row is
 * locked before its state is judged, so the checks and the updates see the same values. Balances
 * are reckoned in whole cents and turned into reais on the way to the database. The lists enter
 * through financial_accounts_dispatch and bind their filter values as parameters.
 */
#include "finance/financial_accounts.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/json_args.hpp"
#include "common/list_page.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"
#include "db/claimed_write.hpp"
#include "finance/finance_ledger.hpp"
#include "finance/ledger_schema.hpp"
#include "finance/recurring_accounts.hpp"
#include "sales/cash_session.hpp"
#include "sales/sellers_commission.hpp"

namespace qv::finance {

namespace {

using db::Param;

constexpr std::string_view kNoPermission = "Esta operação exige permissão financeira.";
constexpr std::string_view kNotFound = "Conta não encontrada.";
constexpr std::string_view kBadDue = "Vencimento inválido.";
constexpr std::string_view kBadMoney = "Valor monetário inválido.";
constexpr std::string_view kClosedOrMissing = "Conta encerrada ou não encontrada.";
constexpr std::string_view kAboveBalance = "Valor maior que o saldo ou inválido.";
constexpr std::string_view kInterestLimit = "Juros calculados excedem o limite suportado.";
constexpr std::string_view kNoSessionOpen = "O caixa está fechado. Abra o caixa antes de registrar o recebimento.";
// The receipt's limit on one posting of late interest, in cents.
constexpr int64_t kMaxInterestCents = 999'999'999'999;

db::ClientError refusal(std::string_view message) { return db::sale_validation_error(message); }

// The reply for requests turned down before the claimed transaction starts, which is why
// "uncertain" can be false: the account rows are untouched.
json failure(std::string_view message) {
  return json{{"message", std::string(message)}, {"success", false}, {"uncertain", false}};
}

const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string text_of(const json& v) {
  return std::string(common::trim_unicode_ws(common::json_value_as_text(v).value_or(std::string())));
}

std::string trimmed(const json& obj, std::string_view key) { return text_of(member(obj, key)); }

// A stored amount as cents, halves away from zero (null counts as 0).
int64_t stored_cents(const json& row, std::string_view column) {
  return amount_cents(common::json_value_as_f64(member(row, column)));
}

// Meant for the edge, where a parameter or the commission takes reais; sums and comparisons stay
// in cents, since repeated double arithmetic would drift.
double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Rounds halves away from zero: 5/2 gives quotient 2 and remainder 1, so 3; -5/2 gives -3. The
// sign is taken from num because a quotient of 0 has lost it. The 128-bit arguments hold the
// product of two 64-bit amounts; den must not be 0, and the result has to fit 64 bits.
int64_t round_div(__int128 num, __int128 den) {
  if (den < 0) num = -num, den = -den;
  const __int128 q = num / den, r = num % den;
  if (2 * (r < 0 ? -r : r) >= den) return static_cast<int64_t>(q + (num < 0 ? -1 : 1));
  return static_cast<int64_t>(q);
}

// "%Y-%m-%d" with its digits where they belong and a real calendar day.
std::optional<std::chrono::sys_days> read_date(std::string_view s) {
  // Exactly ten characters, so a timestamp is refused; callers that may hold one cut it first.
  // Checking the digits by hand keeps signs and blanks out of the arithmetic below, and d.ok()
  // then refuses days such as 30 February.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day d{std::chrono::year{num(0, 4)}, std::chrono::month{unsigned(num(5, 2))},
                                      std::chrono::day{unsigned(num(8, 2))}};
  if (!d.ok()) return std::nullopt;
  return std::chrono::sys_days{d};
}

bool is_admin(const json& user) {
  const std::string p = common::to_lower_unicode(trimmed(user, "privilegio"));
  return p == "admin" || p == "administrador";
}

// Three ways in: an administrator, the boolean permFinanceiro, or the permission leaf of the
// account's own side. A user granted contas_receber alone therefore cannot write payables.
bool may_write(const json& user, AccountKind kind) {
  if (is_admin(user)) return true;
  const json& flag = member(user, "permFinanceiro");
  if (flag.is_boolean() && flag.get<bool>()) return true;
  return has_finance_permission(user, kind == AccountKind::Payable ? "contas_pagar" : "contas_receber");
}

// ---- extra columns of a receivable ------------------------------------------

enum class ExtraKind { Text, Id, Amount, Date };

// Describes how one optional column is filled: the spellings its key may have, tried in order, and
// the reading its value gets. limit counts characters and matters to Text alone; the other kinds
// leave it at 0.
struct ExtraColumn {
  std::string_view column;
  std::array<std::string_view, 3> keys;  // unused places empty
  ExtraKind kind;
  size_t limit = 0;
};

// Column names from this table are spliced into SQL text by update_receivable_extras, so they must
// stay constants of the program. Values go in as bound parameters.
const std::vector<ExtraColumn>& extra_columns() {
  static const std::vector<ExtraColumn> columns = {
      {"NUMERO_DOCUMENTO", {"numero_documento", "numeroDocumento", "NUMERO_DOCUMENTO"}, ExtraKind::Text, 30},
      {"ESPECIE", {"especie", "ESPECIE"}, ExtraKind::Text, 40},
      {"PORTADOR", {"portador", "PORTADOR"}, ExtraKind::Text, 60},
      {"TIPO_DOCUMENTO", {"tipo_documento", "tipoDocumento", "TIPO_DOCUMENTO"}, ExtraKind::Text, 30},
      {"NRO_PDV", {"nro_pdv", "nroPdv", "NRO_PDV"}, ExtraKind::Text, 30},
      {"ID_DOCUMENTO_FISCAL", {"id_documento_fiscal", "idDocumentoFiscal", "ID_DOCUMENTO_FISCAL"}, ExtraKind::Id},
      {"DESCONTO_ATE_DATA", {"desconto_ate_data", "descontoAteData", "DESCONTO_ATE_DATA"}, ExtraKind::Amount},
      {"DATA_LIMITE_DESCONTO", {"data_limite_desconto", "dataLimiteDesconto", "DATA_LIMITE_DESCONTO"}, ExtraKind::Date},
      {"PERC_TAXA", {"perc_taxa", "percTaxa", "PERC_TAXA"}, ExtraKind::Amount},
      {"PERC_TAXA_ANTECIPACAO", {"perc_taxa_antecipacao", "percTaxaAntecipacao", "PERC_TAXA_ANTECIPACAO"},
       ExtraKind::Amount},
      {"VALOR_TAXA", {"valor_taxa", "valorTaxa", "VALOR_TAXA"}, ExtraKind::Amount},
      {"VALOR_TAXA_OPERACAO", {"valor_taxa_operacao", "valorTaxaOperacao", "VALOR_TAXA_OPERACAO"}, ExtraKind::Amount},
      {"ID_CONTA_BANCARIA", {"id_conta_bancaria", "idContaBancaria", "ID_CONTA_BANCARIA"}, ExtraKind::Id},
      {"CODIGO_BANCO", {"codigo_banco", "codigoBanco", "CODIGO_BANCO"}, ExtraKind::Text, 10},
      {"AGENCIA", {"agencia", "AGENCIA"}, ExtraKind::Text, 15},
      {"CONTA_BANCO", {"conta_banco", "contaBanco", "CONTA_BANCO"}, ExtraKind::Text, 20},
      {"NUMERO_CHEQUE", {"numero_cheque", "numeroCheque", "NUMERO_CHEQUE"}, ExtraKind::Text, 20},
      {"NOSSO_NUMERO", {"nosso_numero", "nossoNumero", "NOSSO_NUMERO"}, ExtraKind::Text, 30},
      {"NOSSO_NUM_CORRESP", {"nosso_num_corresp", "nossoNumCorresp", "NOSSO_NUM_CORRESP"}, ExtraKind::Text, 40},
      {"ID_PLANO_CONTA", {"id_plano_conta", "idPlanoConta", "ID_PLANO_CONTA"}, ExtraKind::Id},
      {"ID_CENTRO_CUSTO", {"id_centro_custo", "idCentroCusto", "ID_CENTRO_CUSTO"}, ExtraKind::Id},
  };
  return columns;
}

// Does not fail: what cannot be read becomes null for texts, ids and dates, and 0 for amounts, as
// do negative amounts. A key sent with a blank value thus clears or zeroes its column.
Param extra_value(const json& v, const ExtraColumn& col) {
  switch (col.kind) {
    case ExtraKind::Text: {
      const std::string t = text_of(v);
      if (t.empty()) return std::monostate{};
      return common::first_chars(t, col.limit);
    }
    case ExtraKind::Id: {
      const json wrap = {{"v", v}};
      auto id = arg_opt_i64_finance(wrap, "v");
      if (id && *id > 0) return *id;
      return std::monostate{};
    }
    case ExtraKind::Amount: {
      double d = 0;
      if (v.is_number()) d = v.get<double>();
      else if (v.is_string()) d = common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
      if (!std::isfinite(d)) d = 0;
      return std::max(d, 0.0);
    }
    case ExtraKind::Date: {
      // Cutting to ten characters lets a timestamp pass by its day part.
      const std::string t = common::first_chars(text_of(v), 10);
      if (read_date(t)) return t;
      return std::monostate{};
    }
  }
  return std::monostate{};
}

// ---- the seven writes --------------------------------------------------------

db::ClientResult<json> lock_row(db::Tx& tx, std::string_view table, int64_t id) {
  // WITH LOCK holds the row until the transaction ends, so the status and amounts the caller
  // judges cannot change before its update. The table name picks one of two fixed statements and
  // is not spliced in.
  const Param key[] = {id};
  auto row = tx.query_one(table == "CONTAS_PAGAR" ? "SELECT * FROM CONTAS_PAGAR WHERE ID=? WITH LOCK"
                                                  : "SELECT * FROM CONTAS_RECEBER WHERE ID=? WITH LOCK",
                          key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(refusal(kNotFound));
  return row_to_json_date(std::move(**row));
}

// A party of a payable counts when present, not null and not blank.
bool party_given(const json& input, std::string_view key) {
  const json& v = member(input, key);
  return !v.is_null() && !text_of(v).empty();
}

// Takes the query result whole, errors included, so an INSERT with RETURNING can be wrapped
// directly. A result without a row leaves the id null for parse_id to judge.
db::ClientResult<json> returned_id(db::ClientResult<std::optional<db::ResultRow>> row) {
  if (!row) return std::unexpected(std::move(row.error()));
  json id;
  if (*row) id = row_to_json_date(std::move(**row)).value("ID", json());
  auto parsed = db::parse_id(id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return json(*parsed);
}

// A payable's account of the chart and cost centre, as the payable form
// sends them: each key that is present sets its column, an empty or 0 id
// clears it. A bill is classified by an expense or cost account; an
// account or centre deleted since the bill was filed may stay on it, but
// none may be newly chosen.
struct Classification {
  // Parallel lists: values[i] belongs to columns[i]. The account, when present, comes before the
  // cost centre, and set_classification counts on that order.
  std::vector<std::string_view> columns;
  std::vector<Param> values;
};

db::ClientResult<Classification> payable_classification(db::Tx& tx, const json& input, const json& stored) {
  Classification out;
  // Returns the first spelling found, even when its value is null: a present null clears the
  // column, while a null pointer means the column is left alone.
  const auto present = [&](std::initializer_list<std::string_view> keys) -> const json* {
    for (std::string_view k : keys)
      if (auto it = input.find(k); it != input.end()) return &*it;
    return nullptr;
  };
  // True when the locked row already carries this id. On a create the stored row is null, so
  // nothing counts as kept and an inactive choice is refused.
  const auto kept = [&](std::string_view column, int64_t id) {
    const json& v = member(stored, column);
    return v.is_number_integer() && v.get<int64_t>() == id;
  };
  if (const json* v = present({"id_plano_conta", "idPlanoConta", "ID_PLANO_CONTA"})) {
    Param value = extra_value(*v, ExtraColumn{"ID_PLANO_CONTA", {}, ExtraKind::Id});
    if (const auto* id = std::get_if<int64_t>(&value)) {
      const Param key[] = {*id};
      auto row = tx.query_one("SELECT TIPO, ATIVO FROM PLANO_CONTAS WHERE ID=?", key);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(refusal("Conta do plano de contas não encontrada."));
      const json account = row_to_json_date(std::move(**row));
      if (trimmed(account, "TIPO") != "DESPESA")
        return std::unexpected(refusal("Selecione uma conta de despesa ou custo do plano de contas."));
      // A bill already on inactive account 7 can be saved again with 7, but a bill on account 5
      // cannot move to 7.
      if (member(account, "ATIVO") != json(1) && !kept("ID_PLANO_CONTA", *id))
        return std::unexpected(refusal("Conta do plano de contas inativa."));
    }
    out.columns.push_back("ID_PLANO_CONTA");
    out.values.push_back(std::move(value));
  }
  if (const json* v = present({"id_centro_custo", "idCentroCusto", "ID_CENTRO_CUSTO"})) {
    Param value = extra_value(*v, ExtraColumn{"ID_CENTRO_CUSTO", {}, ExtraKind::Id});
    if (const auto* id = std::get_if<int64_t>(&value)) {
      const Param key[] = {*id};
      auto row = tx.query_one("SELECT ATIVO FROM CENTROS_CUSTO WHERE ID=?", key);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(refusal("Centro de custo não encontrado."));
      if (row_to_json_date(std::move(**row)).value("ATIVO", json()) != json(1) && !kept("ID_CENTRO_CUSTO", *id))
        return std::unexpected(refusal("Centro de custo inativo."));
    }
    out.columns.push_back("ID_CENTRO_CUSTO");
    out.values.push_back(std::move(value));
  }
  return out;
}

db::ClientResult<void> set_classification(db::Tx& tx, int64_t payable_id, Classification c) {
  if (c.columns.empty()) return {};
  // Two fixed texts: the columns come from the list above, never from input.
  const bool both = c.columns.size() == 2;
  const std::string_view sql = both ? "UPDATE CONTAS_PAGAR SET ID_PLANO_CONTA=?,ID_CENTRO_CUSTO=? WHERE ID=?"
                               : c.columns.front() == "ID_PLANO_CONTA" ? "UPDATE CONTAS_PAGAR SET ID_PLANO_CONTA=? WHERE ID=?"
                                                                       : "UPDATE CONTAS_PAGAR SET ID_CENTRO_CUSTO=? WHERE ID=?";
  c.values.push_back(payable_id);
  return tx.exec(sql, c.values);
}

}  // namespace

// Grants on true or on the integer 1; the text "1" or a 2 gives no right. A gap in the permission
// tree reads as null and so as no.
bool has_finance_permission(const json& user, std::string_view leaf) {
  const json& v = member(member(member(member(user, "permissoes"), "gestao"), "financeiro"), leaf);
  if (v.is_boolean()) return v.get<bool>();
  return v.is_number_integer() && v.get<int64_t>() == 1;
}

// Hands back the trimmed text rather than a date value; in this fixed form, comparing texts orders
// them as days, which write_account uses.
db::ClientResult<std::string> parse_due_date(const json& value) {
  std::string t = text_of(value);
  if (!read_date(t)) return std::unexpected(refusal(kBadDue));
  return t;
}

// Builds one UPDATE from the keys that input holds: columns not mentioned keep their values,
// mentioned ones are overwritten even by a blank. An input with portador and percTaxa gives "SET
// PORTADOR=?, PERC_TAXA=?", in the table's order. Without known keys nothing runs.
db::ClientResult<void> update_receivable_extras(db::Tx& tx, int64_t receivable_id, const json& input) {
  if (!input.is_object()) return {};
  std::string sql;
  std::vector<Param> params;
  for (const auto& col : extra_columns()) {
    for (std::string_view key : col.keys) {
      if (key.empty()) break;
      auto it = input.find(key);
      if (it == input.end()) continue;
      sql += sql.empty() ? "UPDATE CONTAS_RECEBER SET " : ", ";
      sql += col.column;
      sql += "=?";
      params.push_back(extra_value(*it, col));
      break;
    }
  }
  if (params.empty()) return {};
  sql += " WHERE ID=?";
  params.push_back(receivable_id);
  return tx.exec(sql, params);
}

// PAY and DELETE finish in their own blocks; CREATE and EDIT share the field checks below and
// split by side afterwards. For an existing account the row is locked before anything is judged,
// so two requests on it take turns. Payables and receivables are written through different
// columns, hence the separate statements.
db::ClientResult<json> write_account(db::Tx& tx, const json& input, AccountKind kind, std::string_view verb) {
  const bool payable = kind == AccountKind::Payable;
  const std::string_view table = payable ? "CONTAS_PAGAR" : "CONTAS_RECEBER";
  const bool create = verb == "CREATE";
  int64_t id = 0;
  json row;
  if (!create) {
    auto parsed = db::parse_id(member(input, "id"));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    id = *parsed;
    auto locked = lock_row(tx, table, id);
    if (!locked) return std::unexpected(std::move(locked.error()));
    row = std::move(*locked);
  }
  const std::string status = create ? std::string() : trimmed(row, "STATUS");
  const std::string motivo = trimmed(input, "motivo");
  // For CREATE the id in this reply is still 0, so the create paths answer with one of their own.
  const json done = {{"success", true}, {"ID", id}};

  if (verb == "PAY") {
    if (!payable) return std::unexpected(refusal(kNotFound));
    if (status == "CANCELADO") return std::unexpected(refusal("Conta cancelada."));
    // A repeated PAY succeeds without writing, which keeps the first DATA_PAGAMENTO.
    if (status == "PAGO") return json{{"success", true}, {"alreadyApplied", true}};
    const Param key[] = {id};
    if (auto r = tx.exec("UPDATE CONTAS_PAGAR SET STATUS='PAGO', DATA_PAGAMENTO=CURRENT_TIMESTAMP WHERE ID=?", key); !r)
      return std::unexpected(std::move(r.error()));
    return done;
  }
  // Deleting marks the account CANCELADO and keeps the row. Money already received blocks it, also
  // on a PAGO_PARCIAL title, which the status test alone would let through.
  if (verb == "DELETE") {
    if (status == "CANCELADO") return json{{"success", true}, {"alreadyApplied", true}};
    const json& received = member(row, "VALOR_RECEBIDO");
    double got = 0;
    if (received.is_number()) got = received.get<double>();
    else if (received.is_string()) got = common::parse_decimal_br(received.get_ref<const std::string&>()).value_or(0.0);
    if (got > 0 || status == "PAGO")
      return std::unexpected(
          refusal("Conta com pagamento registrado não pode ser excluída. Faça a conciliação financeira."));
    if (payable) {
      const Param key[] = {id};
      if (auto r = tx.exec("UPDATE CONTAS_PAGAR SET STATUS='CANCELADO' WHERE ID=?", key); !r)
        return std::unexpected(std::move(r.error()));
    } else {
      const Param p[] = {common::first_chars(motivo, 200), id};
      if (auto r = tx.exec("UPDATE CONTAS_RECEBER SET STATUS='CANCELADO', CANCELADA_EM=CURRENT_TIMESTAMP, "
                           "MOTIVO_CANCELAMENTO=? WHERE ID=?",
                           p);
          !r)
        return std::unexpected(std::move(r.error()));
    }
    return done;
  }
  if (!create && verb != "EDIT") return std::unexpected(refusal(kNotFound));

  if (!create && (status == "PAGO" || status == "CANCELADO"))
    return std::unexpected(refusal("Conta encerrada não pode ser alterada."));
  auto due = parse_due_date(member(input, "data_vencimento"));
  if (!due) return std::unexpected(std::move(due.error()));
  const std::string descricao = trimmed(input, "descricao");
  if (descricao.empty()) return std::unexpected(refusal("Informe a descrição da conta."));
  int64_t cents = 0;
  if (payable || create) {
    auto c = db::parse_positive_money_cents(member(input, payable ? "valor" : "valor_total"));
    if (!c) return std::unexpected(std::move(c.error()));
    cents = *c;
  } else {
    // The total of an existing receivable is not editable here, because receive_account moves it
    // with interest and discounts. The form may leave valor_total out or send the stored amount;
    // the comparison is made in cents, so 150 and 150.00 are equal.
    cents = stored_cents(row, "VALOR_TOTAL");
    const json& sent = member(input, "valor_total");
    if (!sent.is_null()) {
      auto c = db::parse_positive_money_cents(sent);
      if (!c) return std::unexpected(std::move(c.error()));
      if (*c != cents)
        return std::unexpected(refusal("O valor de uma conta existente não pode ser alterado por este formulário."));
    }
  }
  const std::string observacao = trimmed(input, "observacao");

  if (payable) {
    // An edit writes both party columns whatever was sent, so a party missing from the input does
    // not survive it.
    Param supplier, customer;
    const bool has_supplier = party_given(input, "id_fornecedor"), has_customer = party_given(input, "id_cliente");
    if (has_supplier && has_customer) return std::unexpected(refusal("Selecione somente um favorecido."));
    if (has_supplier) {
      auto s = db::parse_id(input["id_fornecedor"]);
      if (!s) return std::unexpected(std::move(s.error()));
      supplier = int64_t{*s};
    }
    if (has_customer) {
      auto c = db::parse_id(input["id_cliente"]);
      if (!c) return std::unexpected(std::move(c.error()));
      customer = int64_t{*c};
    }
    // Judged before the bill is written, so a refused account or centre stops the work early; on a
    // create the columns are set by a second statement, as that needs the new id.
    auto classification = payable_classification(tx, input, row);
    if (!classification) return std::unexpected(std::move(classification.error()));
    if (create) {
      const Param p[] = {descricao, reais(cents), *due, supplier, customer, observacao};
      auto newid = returned_id(tx.query_one("INSERT INTO CONTAS_PAGAR(DESCRICAO,VALOR,DATA_VENCIMENTO,ID_FORNECEDOR,"
                                            "ID_CLIENTE,OBSERVACAO,STATUS) VALUES(?,?,?,?,?,?,'PENDENTE') RETURNING ID",
                                            p));
      if (!newid) return newid;
      if (auto r = set_classification(tx, newid->get<int64_t>(), std::move(*classification)); !r)
        return std::unexpected(std::move(r.error()));
      return json{{"success", true}, {"ID", *newid}};
    }
    const Param p[] = {descricao, reais(cents), *due, supplier, customer, observacao, id};
    if (auto r = tx.exec("UPDATE CONTAS_PAGAR SET DESCRICAO=?,VALOR=?,DATA_VENCIMENTO=?,ID_FORNECEDOR=?,ID_CLIENTE=?,"
                         "OBSERVACAO=? WHERE ID=?",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = set_classification(tx, id, std::move(*classification)); !r)
      return std::unexpected(std::move(r.error()));
    return done;
  }

  if (create) {
    auto customer = db::parse_id(member(input, "id_cliente"));
    if (!customer) return std::unexpected(std::move(customer.error()));
    // The lists join the customer: a title of an unknown one would vanish
    // from every screen with its money.
    const Param ck[] = {int64_t{*customer}};
    auto known = tx.query_one("SELECT 1 FROM CLIENTES WHERE ID=?", ck);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return std::unexpected(refusal("Cliente não encontrado."));
    // Total and principal start equal. Later interest raises VALOR_TOTAL alone, which leaves
    // VALOR_PRINCIPAL as the base for splitting receipts.
    const Param p[] = {descricao, int64_t{*customer}, reais(cents), reais(cents), *due, observacao};
    auto newid = returned_id(tx.query_one("INSERT INTO CONTAS_RECEBER(DESCRICAO,ID_CLIENTE,VALOR_TOTAL,VALOR_PRINCIPAL,"
                                          "VALOR_RECEBIDO,DATA_VENCIMENTO,STATUS,OBSERVACAO) VALUES(?,?,?,?,0,?,'ABERTO',"
                                          "?) RETURNING ID",
                                          p));
    if (!newid) return newid;
    if (auto r = update_receivable_extras(tx, newid->get<int64_t>(), input); !r)
      return std::unexpected(std::move(r.error()));
    return json{{"success", true}, {"ID", *newid}};
  }

  const std::string old_due = common::first_chars(text_of(member(row, "DATA_VENCIMENTO")), 10);
  // JUROS_DATA stays as it is when the due date is unchanged or set to today or earlier. On the
  // 10th, moving a title from the 1st to the 20th sets JUROS_DATA to the 20th; without that,
  // receive_account would go on counting from an older JUROS_DATA.
  if (*due == old_due || *due <= today_text()) {
    const Param p[] = {descricao, *due, observacao, id};
    if (auto r = tx.exec("UPDATE CONTAS_RECEBER SET DESCRICAO=?,DATA_VENCIMENTO=?,OBSERVACAO=? WHERE ID=?", p); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    // The due date moves into the future: late interest starts again from it.
    const Param p[] = {descricao, *due, observacao, *due, id};
    if (auto r = tx.exec("UPDATE CONTAS_RECEBER SET DESCRICAO=?,DATA_VENCIMENTO=?,OBSERVACAO=?,JUROS_DATA=? WHERE ID=?",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
  }
  if (auto r = update_receivable_extras(tx, id, input); !r) return std::unexpected(std::move(r.error()));
  return done;
}

// ---- the receipt -------------------------------------------------------------

namespace {

db::ClientResult<int64_t> cents_member(const json& obj, std::string_view key) {
  return db::parse_money_cents(member(obj, key));
}

// The first of two members that is present and not null.
const json& preferred(const json& input, std::string_view key, const json& pagamentos, std::string_view fallback) {
  const json& v = member(input, key);
  return v.is_null() ? member(pagamentos, fallback) : v;
}

db::ClientResult<int64_t> add_cents(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::unexpected(refusal(kBadMoney));
  return out;
}

// Late interest due since `start`, in cents; nothing when the dates do not
// read or no whole day has passed.
db::ClientResult<int64_t> late_interest(std::string_view type, int64_t rate4, int64_t open_cents,
                                        int64_t posted_cents, std::string_view start, std::string_view today) {
  auto from = read_date(start), to = read_date(today);
  if (!from || !to) return 0;
  // Calendar days between the two dates: a start of today gives 0, a start of yesterday 1.
  const int64_t days = (*to - *from).count();
  if (days < 1) return 0;
  double interest = 0;
  if (type == "compostos") {
    // Compound growth of (1 + fraction)^days - 1, worked through logarithms to stay accurate for
    // tiny daily rates. At 1% (rate4 10,000) over 30 days, 10,000 open cents give 3,478. The bound
    // of 30 on the exponent stops runaway growth before expm1.
    const double x = std::log1p(static_cast<double>(rate4) / 1e6) * static_cast<double>(days);
    if (!std::isfinite(x) || x > 30) return std::unexpected(refusal(kInterestLimit));
    interest = std::round(static_cast<double>(open_cents) * std::expm1(x));
  } else {
    // Exact on the stored rate: JUROS_TAXA has four decimals and is a
    // percentage, so the daily fraction is rate4 / 1,000,000.
    const int64_t base = std::max<int64_t>(0, open_cents - posted_cents);
    interest = static_cast<double>(round_div(static_cast<__int128>(days) * rate4 * base, 1'000'000));
  }
  if (!std::isfinite(interest) || interest < 0 || interest > static_cast<double>(kMaxInterestCents))
    return std::unexpected(refusal(kInterestLimit));
  return static_cast<int64_t>(interest);
}

struct CardRates {
  // Percentages of the amount paid by card; they stay 0, and so charge no fee, when no rules are
  // stored.
  double debit = 0, credit = 0;
};

// Reads the stored rules leniently: a missing row, a value that is not text or JSON that does not
// parse leaves zero rates. A failed query still stops the receipt.
db::ClientResult<CardRates> card_rates(db::Tx& tx) {
  auto row = tx.query_one("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
  if (!row) return std::unexpected(std::move(row.error()));
  CardRates out;
  if (!*row) return out;
  const json r = db::row_to_json_ms(std::move(**row));
  const json& text = member(r, "VALOR");
  if (!text.is_string()) return out;
  const json rules = json::parse(text.get_ref<const std::string&>(), nullptr, false);
  if (!rules.is_object()) return out;
  out.debit = common::json_value_as_f64(member(rules, "debit"));
  out.credit = common::json_value_as_f64(member(rules, "credit"));
  return out;
}

int64_t percent_of(int64_t cents, double rate) {
  const double v = std::round(static_cast<double>(cents) * rate / 100.0);
  return std::isfinite(v) ? static_cast<int64_t>(v) : 0;
}

}  // namespace

// Posts one payment on a receivable. The steps depend on their order: lock the session and the
// title, read the amounts, add late interest due up to today, and only then compare the payment
// with the balance. After that come the customer's credit, the split between interest and
// principal, the new totals, the commission and one cash movement for each method used. A refusal
// on the way returns an error to the surrounding transaction.
db::ClientResult<json> receive_account(db::Tx& tx, const json& input, const json& user) {
  const json& conta = member(input, "conta");
  // A conta object takes precedence, with ID before id; accountId is read when conta is not an
  // object.
  json id_value;
  if (conta.is_object()) id_value = member(conta, "ID").is_null() ? member(conta, "id") : member(conta, "ID");
  else id_value = member(input, "accountId");
  auto account = db::parse_id(id_value);
  if (!account) return std::unexpected(std::move(account.error()));

  // Locks in this order: the session, the receivable, the customer.
  int64_t session = 0;
  // The fixed lock order keeps two receipts from each holding a row the other waits for. A session
  // named by the request must still be open under the lock; it is not swapped for another.
  const json& named = member(input, "sessionId");
  if (!named.is_null() && !text_of(named).empty()) {
    auto s = db::parse_id(named);
    if (!s) return std::unexpected(std::move(s.error()));
    const Param key[] = {int64_t{*s}};
    auto row = tx.query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID = ? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || trimmed(db::row_to_json_ms(std::move(**row)), "STATUS") != "ABERTO")
      return std::unexpected(refusal(sales::kSessionClosedOrChanged));
    session = *s;
  } else {
    // Without a named session the newest open one takes the money, locked so that it cannot be
    // closed before the movements are written.
    auto row = tx.query_one("SELECT FIRST 1 ID, STATUS FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO' ORDER BY ID DESC "
                            "WITH LOCK");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(refusal(kNoSessionOpen));
    auto s = db::parse_id(db::row_to_json_ms(std::move(**row))["ID"]);
    if (!s) return std::unexpected(std::move(s.error()));
    session = *s;
  }

  // The copy read under this lock feeds the figures below; the new totals are written back as
  // absolute values, which would undo a parallel receipt if the row were not held.
  const Param key[] = {int64_t{*account}};
  auto locked = tx.query_one("SELECT * FROM CONTAS_RECEBER WHERE ID = ? WITH LOCK", key);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(refusal(kClosedOrMissing));
  const json row = row_to_json_date(std::move(**locked));
  const std::string status = common::to_upper_unicode(trimmed(row, "STATUS"));
  if (status == "PAGO" || status == "CANCELADO") return std::unexpected(refusal(kClosedOrMissing));

  const json& pagamentos = member(input, "pagamentos");
  auto a_prazo = cents_member(pagamentos, "aPrazo");
  if (!a_prazo) return std::unexpected(std::move(a_prazo.error()));
  if (*a_prazo > 0) return std::unexpected(refusal("Recebimento não pode gerar outra venda a prazo."));
  // Pairs the request's key with the METODO stored in the cash movement. The index is shared with
  // amounts, and its order decides which movement is last and takes the rounding remainder.
  static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
      {"dinheiro", "DINHEIRO"}, {"debito", "DEBITO"}, {"credito", "CREDITO"}, {"pix", "PIX"}};
  int64_t amounts[4] = {};
  int64_t S = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto c = cents_member(pagamentos, kMethods[i].first);
    if (!c) return std::unexpected(std::move(c.error()));
    amounts[i] = *c;
    auto sum = add_cents(S, *c);
    if (!sum) return std::unexpected(std::move(sum.error()));
    S = *sum;
  }
  // D is the discount and C the customer's credit spent; S above is the sum of the four methods.
  // SC is what counts as received, and P adds the discount: everything that lowers the debt.
  auto D = db::parse_money_cents(preferred(input, "valorDesconto", pagamentos, "desconto"));
  if (!D) return std::unexpected(std::move(D.error()));
  auto C = db::parse_money_cents(preferred(input, "valorPagoCredito", pagamentos, "creditoCliente"));
  if (!C) return std::unexpected(std::move(C.error()));
  auto SC = add_cents(S, *C);
  if (!SC) return std::unexpected(std::move(SC.error()));
  auto P = add_cents(*SC, *D);
  if (!P) return std::unexpected(std::move(P.error()));
  if (*P < 1) return std::unexpected(refusal(kAboveBalance));

  // T is the title's total, R the amount already received, JS posted interest still unpaid and JT
  // interest posted altogether.
  int64_t T = stored_cents(row, "VALOR_TOTAL"), R = stored_cents(row, "VALOR_RECEBIDO");
  int64_t JS = stored_cents(row, "JUROS_SALDO"), JT = stored_cents(row, "JUROS_TOTAL");
  // JUROS_TAXA with four decimals becomes a whole number: 0.0333 gives 333. Rounding removes the
  // binary noise of the product.
  const int64_t rate4 = std::llround(common::json_value_as_f64(member(row, "JUROS_TAXA")) * 10000.0);
  const std::string type = common::to_lower_unicode(trimmed(row, "JUROS_TIPO"));
  std::string interest_date = trimmed(row, "JUROS_DATA");
  const std::string today = today_text();
  if (T - R > 0 && rate4 > 0) {
    // Interest runs from the last posting or reset in JUROS_DATA, or from the due date when there
    // is none.
    const std::string start =
        common::first_chars(interest_date.empty() ? trimmed(row, "DATA_VENCIMENTO") : interest_date, 10);
    auto I = late_interest(type, rate4, T - R, JS, start, today);
    if (!I) return std::unexpected(std::move(I.error()));
    // Days whose interest rounds to no cent keep counting: moving the date on them would drop that interest
    // for good on a title paid in small, frequent parts.
    if (*I > 0) {
      // The sums go to temporaries first, so T, JS and JT change together once all three are known
      // to fit. Setting interest_date to today makes the next receipt count from here and not
      // charge the same days again.
      int64_t t2 = 0, js2 = 0, jt2 = 0;
      if (__builtin_add_overflow(T, *I, &t2) || __builtin_add_overflow(JS, *I, &js2) ||
          __builtin_add_overflow(JT, *I, &jt2))
        return std::unexpected(refusal(kInterestLimit));
      T = t2, JS = js2, JT = jt2;
      interest_date = today;
    }
  }
  // Checked after interest is added: with 10,000 cents open and 300 of new interest, up to 10,300
  // can be settled, discount included.
  if (*P > T - R) return std::unexpected(refusal(kAboveBalance));

  if (*C > 0) {
    const json& customer = member(row, "ID_CLIENTE");
    if (!customer.is_number_integer() || customer.get<int64_t>() <= 0)
      return std::unexpected(refusal("Conta sem cliente vinculado para uso de crédito."));
    const Param ck[] = {customer.get<int64_t>()};
    // The balance is checked and reduced under the same lock, so two receipts cannot spend the
    // same credit. A customer row that is missing gives the same refusal as a low balance.
    auto balance = tx.query_one("SELECT COALESCE(SALDO_CREDITO, 0) AS SALDO_CREDITO FROM CLIENTES WHERE ID = ? WITH LOCK",
                                ck);
    if (!balance) return std::unexpected(std::move(balance.error()));
    if (!*balance || stored_cents(db::row_to_json_ms(std::move(**balance)), "SALDO_CREDITO") < *C)
      return std::unexpected(refusal("Saldo de crédito do cliente insuficiente para esta baixa."));
    const Param up[] = {reais(*C), customer.get<int64_t>()};
    if (auto r = tx.exec("UPDATE CLIENTES SET SALDO_CREDITO = COALESCE(SALDO_CREDITO, 0) - ? WHERE ID = ?", up); !r)
      return std::unexpected(std::move(r.error()));
    const Param mv[] = {customer.get<int64_t>(), reais(*C), "Baixa da conta a receber #" + std::to_string(*account)};
    if (auto r = tx.exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, VALOR, OBSERVACAO) VALUES (?, "
                         "'DEBITO', 'BAIXA_RECEBER', ?, ?)",
                         mv);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  const int64_t received = *SC;
  // The discount lowers the total instead of counting as received, and the new total NT is not let
  // fall below R.
  const int64_t NT = std::max(T - *D, R);
  // A payment covers unpaid interest first, the remainder goes to principal: with 300 cents of
  // interest open, a payment of 1,000 gives IR 300 and PN 700.
  const int64_t IR = std::min(std::max<int64_t>(JS, 0), received);
  const bool has_principal = !member(row, "VALOR_PRINCIPAL").is_null();
  // The principal base. A title without VALOR_PRINCIPAL gets the total less the interest posted on
  // it.
  const int64_t PB = has_principal ? stored_cents(row, "VALOR_PRINCIPAL") : std::max<int64_t>(T - JT, 0);
  const int64_t PN = received - IR;
  // Principal received before this payment: the earlier receipts less the part of posted interest
  // already paid, JT - JS.
  const int64_t PRB = std::max<int64_t>(R - std::max<int64_t>(JT - JS, 0), 0);
  const bool has_profit = !member(row, "LUCRO_PREVISTO").is_null();
  int64_t profit = 0;
  if (has_profit && PB > 0) {
    const int64_t LP = stored_cents(row, "LUCRO_PREVISTO");
    // Profit is recognised as the share due after this payment minus the share due before it, so
    // rounding cannot accumulate. With a profit of 1,000 on a principal of 3,000, three payments
    // of 1,000 give 333, 334 and 333, which add up to 1,000. The min keeps the share at 100% when
    // more than the principal comes in.
    profit = round_div(static_cast<__int128>(LP) * std::min(PN + PRB, PB), PB) -
             round_div(static_cast<__int128>(LP) * std::min(PRB, PB), PB);
  }
  auto rates = card_rates(tx);
  if (!rates) return std::unexpected(std::move(rates.error()));

  {
    // COALESCE fixes the principal at the first receipt for titles that lacked it; later ones find
    // it set.
    const Param p[] = {reais(PB), int64_t{*account}};
    if (auto r = tx.exec("UPDATE CONTAS_RECEBER SET VALOR_PRINCIPAL = COALESCE(VALOR_PRINCIPAL, ?) WHERE ID = ?", p); !r)
      return std::unexpected(std::move(r.error()));
  }
  {
    const std::string date10 = common::first_chars(interest_date, 10);
    // Writes the interest state back: what this payment covered leaves JUROS_SALDO, JUROS_TOTAL
    // keeps its full sum, and JUROS_DATA is today when interest was posted, otherwise its former
    // value.
    const Param p[] = {reais(NT), reais(std::max<int64_t>(JS - received, 0)), reais(JT),
                       date10.empty() ? Param{} : Param{date10}, int64_t{*account}};
    if (auto r = tx.exec("UPDATE CONTAS_RECEBER SET VALOR_TOTAL = ?, JUROS_SALDO = ?, JUROS_TOTAL = ?, JUROS_DATA = ? "
                         "WHERE ID = ?",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
  }
  const int64_t NR = R + received;
  const int64_t remaining = NT - NR;
  // For a title of 10,000 cents with nothing received yet, a payment of 4,000 with a discount of
  // 1,000 gives NT 9,000 and 5,000 remaining, so PAGO_PARCIAL.
  const std::string new_status = remaining > 0 ? "PAGO_PARCIAL" : "PAGO";
  {
    // VALOR_RECEBIDO is replaced by the new sum, while the discount and credit columns are added
    // to, with null taken as 0.
    const Param p[] = {reais(NR), reais(*D), reais(*C), new_status, int64_t{*account}};
    if (auto r = tx.exec("UPDATE CONTAS_RECEBER SET VALOR_RECEBIDO = ?, VALOR_DESCONTO = COALESCE(VALOR_DESCONTO, 0) + "
                         "?, VALOR_PAGO_CREDITO = COALESCE(VALOR_PAGO_CREDITO, 0) + ?, STATUS = ?, DATA_PAGAMENTO = "
                         "CURRENT_TIMESTAMP WHERE ID = ?",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  // Commission is reckoned on principal, not on interest, and needs a sale or service order behind
  // the title.
  if (PN > 0) {
    const auto link = [&](std::string_view col) -> std::optional<int64_t> {
      const json& v = member(row, col);
      if (v.is_number_integer() && v.get<int64_t>() > 0) return v.get<int64_t>();
      return std::nullopt;
    };
    const auto sale = link("ID_VENDA"), order = link("ID_OS");
    if (sale || order) sales::register_receipt_commission(tx, *account, sale, order, reais(PN));
  }

  // Credit and discount bring no money into the session, so a payment made of them alone writes no
  // cash movement, and the user's id is not read.
  if (S > 0) {
    auto actor = db::parse_id(member(user, "id"));
    if (!actor) return std::unexpected(std::move(actor.error()));
    int64_t CI = 0;
    if (received > 0 && IR > 0) {
      // Interest is shared between the four methods and customer credit in proportion: with S 600
      // and credit 400, interest of 300 puts 180 on the methods. The clamp keeps it within both S
      // and IR.
      CI = round_div(static_cast<__int128>(S) * IR, received);
      CI = std::clamp<int64_t>(CI, 0, std::min(S, IR));
    }
    size_t last = 0;
    for (size_t i = 0; i < 4; ++i)
      if (amounts[i] > 0) last = i;
    int64_t running = 0, interest_given = 0, profit_given = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int64_t amount = amounts[i];
      if (amount <= 0) continue;
      running += amount;
      int64_t interest = 0, row_profit = 0;
      // The last method used takes what is left, so the rows add up to CI and profit exactly. With
      // CI 100 over 1,000 in DINHEIRO and 2,000 in PIX, the first gets 33 and the last 67.
      if (i == last) {
        interest = CI - interest_given;
        row_profit = profit - profit_given;
      } else {
        interest = round_div(static_cast<__int128>(CI) * running, std::max<int64_t>(S, 1)) - interest_given;
        row_profit = round_div(static_cast<__int128>(profit) * running, std::max<int64_t>(S, 1)) - profit_given;
      }
      interest_given += interest;
      profit_given += row_profit;
      const std::string_view method = kMethods[i].second;
      // The fee is taken on the method's full amount, interest included, and recorded beside VALOR
      // without reducing it.
      const int64_t fee = method == "CREDITO" ? percent_of(amount, rates->credit)
                          : method == "DEBITO" ? percent_of(amount, rates->debit)
                                               : 0;
      // The order follows the column list of the INSERT. LUCRO_REALIZADO is null, not 0, for a
      // title that has no expected profit.
      const Param p[] = {session,
                         reais(amount),
                         std::string(method),
                         int64_t{*actor},
                         int64_t{*account},
                         reais(std::max<int64_t>(amount - interest, 0)),
                         reais(interest),
                         has_profit ? Param{reais(row_profit)} : Param{},
                         reais(fee)};
      if (auto r = tx.exec("INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, VALOR, METODO, ID_USUARIO, "
                           "ID_CONTA_RECEBER, PRINCIPAL_RECEBIDO, JUROS_RECEBIDOS, LUCRO_REALIZADO, TAXAS_CARTAO) "
                           "VALUES (?, 'RECEBIMENTO', ?, ?, ?, ?, ?, ?, ?, ?)",
                           p);
          !r)
        return std::unexpected(std::move(r.error()));
    }
  }

  const int64_t balance = std::max<int64_t>(remaining, 0);
  return json{{"success", true},        {"accountId", *account}, {"received", cents_json(received)},
              {"balance", cents_json(balance)}, {"status", new_status},  {"saldoPendente", cents_json(balance)}};
}

// ---- dispatchers ---------------------------------------------------------------

namespace {

struct AccountOperation {
  std::string_view name;
  std::string_view action;
  AccountKind kind;
  std::string_view verb;  // empty: the receipt
};

// The two receive names share one action, so the same request gets the same fingerprint under
// either.
constexpr AccountOperation kOperations[] = {
    {"payables.create", db::kActionPayableCreate, AccountKind::Payable, "CREATE"},
    {"payables.update", db::kActionPayableEdit, AccountKind::Payable, "EDIT"},
    {"payables.pay", db::kActionPayablePay, AccountKind::Payable, "PAY"},
    {"payables.delete", db::kActionPayableDelete, AccountKind::Payable, "DELETE"},
    {"receivables.create", db::kActionReceivableCreate, AccountKind::Receivable, "CREATE"},
    {"receivables.update", db::kActionReceivableEdit, AccountKind::Receivable, "EDIT"},
    {"receivables.delete", db::kActionReceivableDelete, AccountKind::Receivable, "DELETE"},
    {"receivables.receive", db::kActionAccountReceive, AccountKind::Receivable, ""},
    {"receivables.operation.receive", db::kActionAccountReceive, AccountKind::Receivable, ""},
};

std::string search_pattern(const std::string& text) { return "%" + common::to_upper_unicode(text) + "%"; }

DispatchOutcome list_rows(const db::DbPool& pool, const std::string& sql, const std::vector<Param>& params) {
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, params); });
  if (!rows) return DispatchOutcome::fail(db::db_error_message(rows.error()));
  json out = json::array();
  for (auto& r : *rows) out.push_back(db::row_to_json_ms(std::move(r)));
  return DispatchOutcome::of(std::move(out));
}

double number_or_zero(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// The two lists' statements in their parts: the columns, the account table
// with its alias, and the joins that name the person.
struct ListShape {
  std::string_view columns;
  std::string_view table;
  std::string_view joins;
};

constexpr ListShape kPayables{"cp.*, COALESCE(f.NOME_FANTASIA, f.RAZAO_SOCIAL, c.NOME) AS PESSOA", "CONTAS_PAGAR cp",
                              " LEFT JOIN FORNECEDORES f ON cp.ID_FORNECEDOR = f.ID LEFT JOIN CLIENTES c ON "
                              "cp.ID_CLIENTE = c.ID"};
// An inner join, so a receivable without its customer does not show; payables use left joins
// because a bill may name a supplier, a customer or neither.
constexpr ListShape kReceivables{"cr.*, c.NOME AS NOME_CLIENTE, c.CONTATO, COALESCE(c.SALDO_CREDITO, 0) AS "
                                 "CLIENTE_SALDO_CREDITO",
                                 "CONTAS_RECEBER cr", " JOIN CLIENTES c ON cr.ID_CLIENTE = c.ID"};

std::string S(std::string_view v) { return std::string(v); }

// One page of a list: its rows in a stable order (the id breaks ties of a
// due date, so that no row shows on two pages or on none), and the count
// and sums of the whole filtered list, read in the same snapshot. The page
// is chosen on the narrow keys first and only its rows are read whole:
// sorting every wide row of a year to keep 200 would cost more than the
// page itself.
DispatchOutcome account_page(const db::DbPool& pool, bool payable, const std::string& where,
                             const std::vector<Param>& params, const common::ListPage& page) {
  const ListShape& shape = payable ? kPayables : kReceivables;
  const std::string a = payable ? "cp." : "cr.";
  const std::string from = " FROM " + S(shape.table) + S(shape.joins);
  // The inner query sorts and cuts on id and due date; the outer one joins the full rows back and
  // sorts again, because a join does not promise to keep the inner order.
  const std::string rows_sql = "SELECT " + S(shape.columns) + " FROM (SELECT FIRST ? SKIP ? " + a + "ID AS K_ID, " + a +
                               "DATA_VENCIMENTO AS K_DUE" + from + where + " ORDER BY " + a + "DATA_VENCIMENTO ASC, " +
                               a + "ID ASC) k JOIN " + S(shape.table) + " ON " + a + "ID = k.K_ID" + S(shape.joins) +
                               " ORDER BY k.K_DUE ASC, k.K_ID ASC";
  // The sums meet every customer of the filter: one hashed pass over the
  // customers costs less than a key look-up for each of a year's titles,
  // which the engine chooses when the key is left bare.
  const std::string sums_sql =
      payable ? "SELECT COUNT(*) AS TOTAL, COALESCE(SUM(cp.VALOR), 0) AS VALOR" + from + where
              : "SELECT COUNT(*) AS TOTAL, COALESCE(SUM(cr.VALOR_TOTAL), 0) AS VALOR_TOTAL, "
                "COALESCE(SUM(cr.VALOR_RECEBIDO), 0) AS VALOR_RECEBIDO, COALESCE(SUM(cr.JUROS_TOTAL), 0) AS "
                "JUROS_TOTAL FROM CONTAS_RECEBER cr JOIN CLIENTES c ON cr.ID_CLIENTE = c.ID + 0" +
                    where;
  // FIRST and SKIP stand before the filter in the statement, so their values lead the list. The
  // sums query has no such placeholders and takes the filter values alone.
  std::vector<Param> page_params{Param{page.limit}, Param{page.offset}};
  page_params.insert(page_params.end(), params.begin(), params.end());
  json rows = json::array();
  json totals;
  constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};
  auto r = db::with_transaction(pool, kSnapshot, [&](db::Tx& tx) -> db::ClientResult<void> {
    auto got = tx.query(rows_sql, page_params);
    if (!got) return std::unexpected(std::move(got.error()));
    for (auto& row : *got) rows.push_back(db::row_to_json_ms(std::move(row)));
    auto sums = tx.query(sums_sql, params);
    if (!sums) return std::unexpected(std::move(sums.error()));
    if (!sums->empty()) totals = db::row_to_json_ms(std::move(sums->front()));
    return {};
  });
  if (!r) return DispatchOutcome::fail(db::db_error_message(r.error()));
  // TOTAL travels as the row count; the remaining columns are rounded to two decimals in the loop
  // below, and a value that is not a number counts as 0.
  const int64_t total = totals.is_object() && totals["TOTAL"].is_number_integer() ? totals["TOTAL"].get<int64_t>() : 0;
  json sums = json::object();
  if (totals.is_object())
    for (auto& [key, value] : totals.items())
      if (key != "TOTAL") sums[key] = std::round(number_or_zero(value) * 100) / 100;
  return DispatchOutcome::of(common::list_page_reply(std::move(rows), total, page, std::move(sums)));
}

DispatchOutcome account_list(const db::DbPool& pool, const json& payload, bool payable) {
  const std::string status = trimmed(payload, "status"), start = trimmed(payload, "startDate"),
                    end = trimmed(payload, "endDate"), search = trimmed(payload, "searchTerm");
  const std::string a = payable ? "cp." : "cr.";
  const ListShape& shape = payable ? kPayables : kReceivables;
  const std::string sql = "SELECT " + S(shape.columns) + " FROM " + S(shape.table) + S(shape.joins);
  // Conditions and parameters grow together: each added text must bring as many values as it has
  // placeholders, in the same order, as they are bound by position.
  std::vector<std::string> conditions;
  std::vector<Param> params;
  if (!status.empty() && status != "TODOS") {
    conditions.push_back(a + "STATUS = ?");
    params.push_back(status);
  }
  if (!start.empty()) {
    conditions.push_back(a + "DATA_VENCIMENTO >= ?");
    params.push_back(start);
  }
  if (!end.empty()) {
    conditions.push_back(a + "DATA_VENCIMENTO <= ?");
    params.push_back(end);
  }
  if (!search.empty()) {
    const std::string pattern = search_pattern(search);
    if (payable) {
      // Cast: a "?" takes the width of the column beside it, and a search
      // longer than a name would fail the list instead of finding nothing.
      conditions.push_back(
          "(UPPER(COALESCE(f.NOME_FANTASIA, f.RAZAO_SOCIAL, c.NOME)) LIKE CAST(? AS VARCHAR(8191)) OR "
          "c.CONTATO LIKE CAST(? AS VARCHAR(8191)) OR f.CONTATO LIKE CAST(? AS VARCHAR(8191)))");
      params.insert(params.end(), 3, pattern);
    } else {
      conditions.push_back(
          "(UPPER(c.NOME) LIKE CAST(? AS VARCHAR(8191)) OR c.CONTATO LIKE CAST(? AS VARCHAR(8191)) OR "
          "UPPER(COALESCE(cr.NUMERO_DOCUMENTO, '')) LIKE CAST(? AS VARCHAR(8191)) OR "
          "UPPER(COALESCE(cr.NOSSO_NUMERO, '')) LIKE CAST(? AS VARCHAR(8191)))");
      params.insert(params.end(), 4, pattern);
    }
  }
  std::string where;
  for (size_t i = 0; i < conditions.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  const auto page = common::list_page_of(payload);
  // Without page arguments the answer is the plain array of matching rows; with them it is one
  // page plus count and sums.
  if (!page) return list_rows(pool, sql + where + " ORDER BY " + a + "DATA_VENCIMENTO ASC", params);
  return account_page(pool, payable, where, params, *page);
}

DispatchOutcome recent_receivables(const db::DbPool& pool, const json& payload) {
  // Here the payload is itself the search text; an object counts as no search.
  const std::string search = payload.is_object() ? std::string() : text_of(payload);
  std::string sql = "SELECT FIRST 30 cr.*, c.NOME AS NOME_CLIENTE FROM CONTAS_RECEBER cr JOIN CLIENTES c ON "
                    "cr.ID_CLIENTE = c.ID WHERE cr.STATUS IN ('ABERTO', 'PAGO_PARCIAL')";
  std::vector<Param> params;
  if (!search.empty()) {
    sql += " AND (UPPER(c.NOME) LIKE CAST(? AS VARCHAR(8191)) OR c.CONTATO LIKE CAST(? AS VARCHAR(8191)))";
    params.insert(params.end(), 2, search_pattern(search));
  }
  // Firebird applies FIRST after the sort, so these are the thirty open titles that fall due
  // earliest.
  sql += " ORDER BY cr.DATA_VENCIMENTO ASC";
  return list_rows(pool, sql, params);
}

}  // namespace

DispatchOutcome account_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  const AccountOperation* op = nullptr;
  for (const auto& o : kOperations)
    if (o.name == operation) op = &o;
  if (op == nullptr) return DispatchOutcome::not_mine();
  const json input = member(payload, "input");
  const json user = member(payload, "user");
  const std::string fingerprint = db::operation_fingerprint(op->action, db::fingerprint_actor(user), input);
  // This refusal and the two below are ordinary replies with "success": false, not failed outcomes
  // as in the lists.
  if (!user.is_object() || member(user, "id").is_null()) return DispatchOutcome::of(failure("Autentique-se novamente."));
  // A receipt does not ask for the finance permission; what it needs is an open cash session,
  // checked in receive_account.
  const bool receipt = op->verb.empty();
  // The permission goes before the claim: a refused user leaves no claimed id.
  if (!receipt && !may_write(user, op->kind)) return DispatchOutcome::of(failure(kNoPermission));
  // A bill filed with its account reads the chart and writes the columns the
  // ledger step adds.
  if (op->kind == AccountKind::Payable && (op->verb == "CREATE" || op->verb == "EDIT"))
    if (auto ready = ensure_ledger_schema(pool); !ready) return DispatchOutcome::of(failure(ready.error()));
  auto r = db::run_claimed_transaction(pool, op->action, input, user, fingerprint, [&](db::Tx& tx) {
    return receipt ? receive_account(tx, input, user) : write_account(tx, input, op->kind, op->verb);
  });
  if (!r) return DispatchOutcome::of(db::app_error_text(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

DispatchOutcome financial_accounts_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  // Payables are answered before the schema and recurring steps, so those run for the receivable
  // lists alone.
  if (operation == "payables.list") return account_list(pool, payload, true);
  if (operation != "receivables.list" && operation != "receivables.recent") return DispatchOutcome::not_mine();
  // The document and bank columns the lists filter on; a failure here
  // leaves the list to run on what the table has.
  (void)db::ensure_schema_v35(pool);
  // The months that subscriptions owe show in the list they are asked for.
  generate_pending_recurring(pool);
  if (operation == "receivables.list") return account_list(pool, payload, false);
  return recent_receivables(pool, payload);
}

}  // namespace qv::finance
