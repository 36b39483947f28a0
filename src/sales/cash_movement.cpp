#include "sales/cash_movement.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/column_limits.hpp"
#include "db/transaction.hpp"
#include "sales/cash_session.hpp"
#include "sales/checkout_permissions.hpp"
#include "users/session_user.hpp"

namespace qv::sales {

namespace {

using common::first_chars;

constexpr std::string_view kInvalidMoney = "Valor monetário inválido.";
constexpr size_t kNoteLimit = 500;

struct MovementKind {
  std::string_view action;
  std::string_view tipo;
};

// The first `limit` characters (code points) of UTF-8 text.

std::string trimmed_member(const json& input, const char* name) {
  if (!input.is_object() || !input.contains(name)) return {};
  return std::string(common::trim_unicode_ws(common::json_value_as_text(input[name]).value_or(std::string())));
}

// Administrators, and otherwise the checkout leaf when the tree holds it;
// the financial flag decides only for a tree without that leaf, so an
// operator whose tree turns deposits off is refused even with it.
bool may_move_cash(const json& user) {
  const auto fin = user.find("permFinanceiro");
  const bool financial = fin != user.end() && fin->is_boolean() && fin->get<bool>();
  return users::checkout_permission(user, "sangria_suprimento", financial);
}

json failure(std::string_view message) {
  return json{{"message", std::string(message)}, {"success", false}, {"uncertain", false}};
}

json register_movement(const db::DbPool& pool, const MovementKind& kind, const json& payload) {
  const json input = payload.is_object() && payload.contains("input") ? payload["input"] : json();
  const json user = payload.is_object() && payload.contains("user") ? payload["user"] : json();
  const std::string fingerprint = db::operation_fingerprint(kind.action, db::fingerprint_actor(user), input);
  if (!user.is_object() || !user.contains("id") || user["id"].is_null()) return failure("Autentique-se novamente.");
  // Read before the transaction: its catalogue read takes a connection of its own.
  auto lengths = db::text_column_lengths(pool, "CAIXA_MOVIMENTACOES");

  // Read committed: the money writes of one session then meet only on its
  // row lock (a conflict run again below), not on table-stability locks,
  // whose deadlocks the server takes its deadlock time-out to break.
  auto work = [&](db::Tx& tx) -> db::ClientResult<json> {
    if (!may_move_cash(user))
      return std::unexpected(db::sale_validation_error(kNoCashMovementPermission));
    auto start = db::begin_business_operation(tx, kind.action, input, user, fingerprint);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!start->proceed()) return std::move(*start->replay);

    auto session = db::parse_id(input.is_object() && input.contains("sessionId") ? input["sessionId"] : json());
    if (!session) return std::unexpected(std::move(session.error()));
    const db::Param key[] = {int64_t{*session}};
    auto row = tx.query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID=? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    bool open = false;
    if (*row) {
      const json r = db::row_to_json_ms(std::move(**row));
      open = r["STATUS"].is_string() && common::trim_unicode_ws(r["STATUS"].get_ref<const std::string&>()) == "ABERTO";
    }
    if (!open) return std::unexpected(db::sale_validation_error(kSessionClosedOrChanged));

    auto cents = db::parse_positive_money_cents(input.is_object() && input.contains("valor") ? input["valor"] : json());
    if (!cents) return std::unexpected(std::move(cents.error()));
    // Below half a centavo the amount would be written as 0.00: a movement
    // of nothing that the drawer cannot show.
    if (*cents == 0) return std::unexpected(db::sale_validation_error(kInvalidMoney));

    std::string note = trimmed_member(input, "motivo");
    if (note.empty()) note = trimmed_member(input, "observacao");
    note = first_chars(note, kNoteLimit);
    if (lengths) {
      const db::Param value = note;
      const db::TextField field[] = {{"OBSERVACAO", "Observação", &value}};
      if (auto r = db::check_text_lengths(**lengths, field); !r) return std::unexpected(std::move(r.error()));
    }

    auto actor = db::parse_id(user["id"]);
    if (!actor) return std::unexpected(std::move(actor.error()));
    const db::Param ins[] = {int64_t{*session}, std::string(kind.tipo), static_cast<double>(*cents) / 100.0,
                             int64_t{*actor}, note};
    auto reply = db::query_row_json(tx,
                                        "INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, VALOR, ID_USUARIO, "
                                        "OBSERVACAO) VALUES (?, ?, ?, ?, ?) RETURNING ID, ID_SESSAO, TIPO, VALOR, "
                                        "ID_USUARIO, OBSERVACAO, DATA_HORA",
                                        ins);
    if (!reply) return reply;
    if (reply->is_object()) (*reply)["success"] = true;
    if (auto done = db::complete_business_operation(tx, *start, *reply); !done)
      return std::unexpected(std::move(done.error()));
    return reply;
  };
  auto r = db::with_transaction_retrying(pool, db::CLAIMING_TX_OPTIONS, 2, work);
  if (!r) return db::app_error_text(r.error());
  return std::move(*r);
}

}  // namespace

DispatchOutcome cash_movement_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  MovementKind kind;
  if (op == "cash.movement.deposit")
    kind = {db::kActionCashDeposit, "SUPRIMENTO"};
  else if (op == "cash.movement.withdraw")
    kind = {db::kActionCashWithdraw, "SANGRIA"};
  else
    return DispatchOutcome::not_mine();
  return DispatchOutcome::of(register_movement(pool, kind, payload));
}

}  // namespace qv::sales
