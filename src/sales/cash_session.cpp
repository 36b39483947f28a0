#include "sales/cash_session.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "sales/cash_summary.hpp"
#include "sales/checkout_permissions.hpp"
#include "sales/sales_schema.hpp"
#include "users/session_user.hpp"

namespace qv::sales {

namespace {

constexpr std::string_view kAlreadyOpen = "Já existe um caixa aberto.";
constexpr std::string_view kSessionNotFound = "Sessão de caixa não encontrada.";
constexpr std::string_view kAlreadyClosed = "Esta sessão de caixa já está fechada.";

// The methods of a counted closing, in the order they are written.
constexpr std::string_view kCountMethods[] = {"DINHEIRO", "PIX", "DEBITO", "CREDITO", "A_PRAZO"};
// The summary member each one is expected from.
constexpr std::string_view kExpectedFrom[] = {"totalEsperadoEmCaixa", "pix", "debito", "credito", "aPrazo"};

// A typed amount: a number as it is, a text read as a Brazilian decimal, a
// missing member or blank text 0. Anything else (null, a boolean, an array,
// an object, unreadable text) is no amount: taking it as 0 would open or
// close the drawer with a sum nobody typed.
std::optional<double> amount_arg(const json& payload, const char* name) {
  if (!payload.is_object()) return 0.0;
  auto it = payload.find(name);
  if (it == payload.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (common::trim_unicode_ws(text).empty()) return 0.0;
  return common::parse_decimal_br(text);
}

// The money columns are NUMERIC(15,2): a larger amount is a typing slip, and
// would otherwise reach the cashier as the server's overflow message.
constexpr double kLargestAmount = 9999999999999.99;

bool valid_amount(std::optional<double> v) { return v && std::isfinite(*v) && *v >= 0.0 && *v <= kLargestAmount; }

// Every per-method count of a closing is an amount (a negative one counts as
// 0, as the screen sends it).
bool valid_count_amounts(const json& conferencia) {
  for (const auto& e : conferencia) {
    if (!e.is_object()) continue;
    const auto v = amount_arg(e, "valorInformado");
    if (!v || !std::isfinite(*v) || *v > kLargestAmount) return false;
  }
  return true;
}

struct CountLine {
  std::string_view method;
  double expected = 0.0;
  double stated = 0.0;
  double difference = 0.0;
};

using StatedCounts = std::map<std::string, double, std::less<>>;

// What the operator counted per method; without a count, the single amount
// is the cash.
StatedCounts stated_counts(const json& conferencia, double stated_cash) {
  StatedCounts stated;
  for (const auto& e : conferencia) {
    if (!e.is_object()) continue;
    const std::string method(common::trim_unicode_ws(
        common::json_value_as_text(e.contains("metodo") ? e["metodo"] : json()).value_or(std::string())));
    if (method.empty()) continue;
    const double v = amount_arg(e, "valorInformado").value_or(0.0);
    stated[method] = round_cents(v < 0.0 ? 0.0 : v);
  }
  if (stated.empty()) stated["DINHEIRO"] = round_cents(stated_cash);
  return stated;
}

// The count against the session's summary (its "resumo").
std::vector<CountLine> count_lines(const json& resumo, const StatedCounts& stated) {
  std::vector<CountLine> lines;
  for (size_t i = 0; i < std::size(kCountMethods); ++i) {
    CountLine l{kCountMethods[i]};
    const auto from = resumo.find(kExpectedFrom[i]);
    l.expected = round_cents(from == resumo.end() ? 0.0 : common::json_value_as_f64(*from));
    const auto s = stated.find(kCountMethods[i]);
    l.stated = s == stated.end() ? 0.0 : s->second;
    l.difference = round_cents(l.stated - l.expected);
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

bool blind_close_value_on(std::string_view value) {
  std::string v(common::trim_unicode_ws(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "true" || v == "sim" || v == "1";
}

std::expected<int32_t, std::string> cash_session_user_id(const json& payload) {
  if (!payload.is_object() || !payload.contains("user") || !payload["user"].is_object())
    return std::unexpected(std::string("Autenticação obrigatória para operar o caixa."));
  const json& user = payload["user"];
  auto id = db::parse_id(user.contains("id") ? user["id"] : json());
  if (!id) return std::unexpected(id.error().text());
  return *id;
}

std::expected<json, std::string> last_cash_session(const db::DbPool& pool) {
  auto rows = db::with_connection(
      pool, [](db::Connection& c) { return c.query("SELECT FIRST 1 * FROM CAIXA_SESSOES ORDER BY ID DESC"); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  if (rows->empty()) return json(nullptr);
  return db::row_to_json_ms(std::move(rows->front()));
}

std::expected<json, std::string> open_cash_session(const db::DbPool& pool, const json& payload) {
  const auto read = amount_arg(payload, "valorAbertura");
  if (!valid_amount(read)) return std::unexpected(std::string("Valor de abertura inválido."));
  const double amount = *read;
  auto user = cash_session_user_id(payload);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!users::checkout_permission(payload["user"], "abrir_fechar_caixa", true))
    return std::unexpected(std::string(kNoCashSessionPermission));
  // The index that keeps a second open session out; a database that cannot
  // get it here (a terminal) still has the check below.
  (void)ensure_sales_indexes(pool);

  // Read committed without record versions: a second opening's check waits
  // for the first one's uncommitted row and then sees it, instead of both
  // passing the check and meeting in a deadlock that the server takes its
  // deadlock time-out to notice.
  auto open_in = [&](db::Tx& tx) -> db::ClientResult<json> {
    auto open = tx.query_one("SELECT FIRST 1 ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO' ORDER BY ID DESC");
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open) return std::unexpected(db::ClientError::other(std::string(kAlreadyOpen)));
    const db::Param p[] = {amount, int64_t{*user}};
    return db::query_row_json(tx,
                                  "INSERT INTO CAIXA_SESSOES (VALOR_ABERTURA, ID_USUARIO_ABERTURA, STATUS) VALUES (?, "
                                  "?, 'ABERTO') RETURNING ID, STATUS, DATA_ABERTURA, VALOR_ABERTURA",
                                  p);
  };
  auto opened = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2, open_in);
  if (!opened) {
    // A second opening that met the first one in the open-session index.
    if (db::is_unique_violation(opened.error()))
      return std::unexpected(db::db_error_message(db::DbError::fb(db::ClientError::other(std::string(kAlreadyOpen)))));
    return std::unexpected(db::db_error_message(opened.error()));
  }
  return json::array({std::move(*opened)});
}

std::expected<json, std::string> close_cash_session(const db::DbPool& pool, const json& payload) {
  auto id = db::parse_id(payload.is_object() && payload.contains("sessionId") ? payload["sessionId"] : json());
  if (!id) return std::unexpected(id.error().text());
  const auto read = amount_arg(payload, "valorInformado");
  if (!valid_amount(read)) return std::unexpected(std::string("Valor de fechamento inválido."));
  const double stated_cash = *read;
  auto user = cash_session_user_id(payload);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!users::checkout_permission(payload["user"], "abrir_fechar_caixa", true))
    return std::unexpected(std::string(kNoCashSessionPermission));
  const bool blind =
      payload.contains("modoCego") && payload["modoCego"].is_boolean() && payload["modoCego"].get<bool>();
  const json conferencia =
      payload.contains("conferencia") && payload["conferencia"].is_array() ? payload["conferencia"] : json::array();
  if (!valid_count_amounts(conferencia)) return std::unexpected(std::string("Valor de fechamento inválido."));

  const bool counting = blind || !conferencia.empty();
  StatedCounts counted;
  if (counting) {
    if (auto r = ensure_cash_closure_schema(pool); !r) return std::unexpected(std::move(r.error()));
    counted = stated_counts(conferencia, stated_cash);
  }
  // Those of the run that committed: a rerun after a conflict reads them again.
  std::vector<CountLine> lines;

  // As the money writes of the session: its row lock is what orders them.
  auto close_in = [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param key[] = {int64_t{*id}};
    auto row = tx.query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID = ? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    // A counted closing of an unknown session answers as its summary does.
    if (!*row)
      return std::unexpected(counting ? db::sale_validation_error(kSessionNotFound)
                                      : db::ClientError::other(std::string(kSessionNotFound)));
    json current = db::row_to_json_ms(std::move(**row));
    const json& status = current["STATUS"];
    if (!status.is_string() || common::trim_unicode_ws(status.get_ref<const std::string&>()) != "ABERTO")
      return std::unexpected(db::ClientError::other(std::string(kAlreadyClosed)));
    // The expected figures are read under the lock every sale of the session
    // takes: read before it, they miss a sale that held the lock while this
    // closing waited, and the count stored disagrees with the details.
    if (counting) {
      auto summary = cash_session_summary_in(tx, *id);
      if (!summary) return std::unexpected(std::move(summary.error()));
      lines = count_lines((*summary)["resumo"], counted);
    }
    const db::Param upd[] = {stated_cash, int64_t{*user}, int64_t{*id}};
    auto reply = db::query_row_json(tx,
                                        "UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO', DATA_FECHAMENTO = "
                                        "CURRENT_TIMESTAMP, VALOR_FECHAMENTO_INFORMADO = ?, ID_USUARIO_FECHAMENTO = ? "
                                        "WHERE ID = ? AND STATUS = 'ABERTO' RETURNING ID, STATUS",
                                        upd);
    if (!reply) return reply;
    if (!counting) return reply;
    if (auto d = tx.exec("DELETE FROM CAIXA_FECH_CONF WHERE ID_SESSAO = ?", key); !d)
      return std::unexpected(std::move(d.error()));
    for (const auto& l : lines) {
      const db::Param ins[] = {int64_t{*id},  std::string(l.method), l.expected, l.stated, l.difference,
                               int64_t{blind ? 1 : 0}};
      if (auto r = tx.exec(
              "INSERT INTO CAIXA_FECH_CONF (ID_SESSAO, METODO, VALOR_ESPERADO, VALOR_INFORMADO, DIFERENCA, "
              "MODO_CEGO) VALUES (?, ?, ?, ?, ?, ?)",
              ins);
          !r)
        return std::unexpected(std::move(r.error()));
    }
    return reply;
  };
  auto closed = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2, close_in);
  if (!closed) return std::unexpected(db::db_error_message(closed.error()));
  json reply = std::move(*closed);
  if (!counting) return reply;

  json count = json::array();
  double expected = 0.0, stated = 0.0;
  for (const auto& l : lines) {
    count.push_back(json{{"metodo", l.method},
                         {"valorEsperado", l.expected},
                         {"valorInformado", l.stated},
                         {"diferenca", l.difference}});
    expected += l.expected;
    stated += l.stated;
  }
  reply["modoCego"] = blind;
  reply["conferencia"] = std::move(count);
  reply["totalEsperado"] = round_cents(expected);
  reply["totalInformado"] = round_cents(stated);
  reply["totalDiferenca"] = round_cents(stated - expected);
  return reply;
}

json blind_close_config(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'CAIXA_FECHAMENTO_CEGO'");
  });
  // A setting that cannot be read means the ordinary closing.
  bool on = false;
  if (rows && !rows->empty()) {
    json row = db::row_to_json_ms(std::move(rows->front()));
    on = blind_close_value_on(common::json_value_as_text(row["VALOR"]).value_or(std::string()));
  }
  return json{{"blindCloseEnabled", on}};
}

std::expected<json, std::string> save_blind_close_config(const db::DbPool& pool, const json& payload) {
  const bool on = payload.is_object() && payload.contains("blindCloseEnabled") &&
                  payload["blindCloseEnabled"].is_boolean() && payload["blindCloseEnabled"].get<bool>();
  const db::Param p[] = {std::string(on ? "1" : "0")};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.exec(
        "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('CAIXA_FECHAMENTO_CEGO', ?) MATCHING (CHAVE)", p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}, {"blindCloseEnabled", on}};
}

DispatchOutcome cash_session_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  std::expected<json, std::string> r;
  if (op == "cash.session.last" || op == "cash.last") r = last_cash_session(pool);
  else if (op == "cash.session.open" || op == "cash.open") r = open_cash_session(pool, payload);
  else if (op == "cash.session.close" || op == "cash.close") r = close_cash_session(pool, payload);
  else if (op == "cash.blindConfig.get") r = blind_close_config(pool);
  else if (op == "cash.blindConfig.save") r = save_blind_close_config(pool, payload);
  else if (op == "cash.session.summary" || op == "cash.summary") r = cash_session_summary(pool, payload);
  else if (op == "cash.session.history" || op == "cash.history") r = cash_session_history(pool, payload);
  else if (op == "cash.session.closureDetails" || op == "cash.closeDetails") r = cash_closure_details(pool, payload);
  else return DispatchOutcome::not_mine();
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::sales
