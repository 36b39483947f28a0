#pragma once
// Payables and receivables: their plain writes (create, edit, pay, cancel),
// the receipt of a receivable at the register or in the back office, and
// the lists the screens show. Every write is an idempotent business
// operation under the screen's request id, in one transaction.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

enum class AccountKind { Payable, Receivable };

// True when user."permissoes"."gestao"."financeiro".<leaf> is the boolean
// true or the integer 1; any missing level, 1.0 or "1" is false.
bool has_finance_permission(const json& user, std::string_view leaf);

// The value as text, trimmed: exactly ten characters forming a real
// "%Y-%m-%d" date, answered as they are; else "Vencimento inválido.".
db::ClientResult<std::string> parse_due_date(const json& value);

// Sets every extra document, bank and fee column of a receivable whose key
// is present in `input`, in one statement; nothing runs when none is.
db::ClientResult<void> update_receivable_extras(db::Tx& tx, int64_t receivable_id, const json& input);

// The seven writes, inside the caller's claimed transaction; `verb` is
// "CREATE", "EDIT", "PAY" or "DELETE". The permission is checked by the
// dispatcher before the claim.
db::ClientResult<json> write_account(db::Tx& tx, const json& input, AccountKind kind, std::string_view verb);

// The receipt of one receivable, inside the caller's claimed transaction.
db::ClientResult<json> receive_account(db::Tx& tx, const json& input, const json& user);

// The eight writes and the receipt's second name, given {"input", "user"}.
// Always a JSON reply: the write's own, a repeat's stored reply, or
// {"success": false, "message", "uncertain"}.
DispatchOutcome account_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

// "payables.list", "receivables.list" and "receivables.recent": arrays of
// rows, or the database failure's text.
DispatchOutcome financial_accounts_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance
