#pragma once
// The company's bank accounts: their statement lines (read from the bank's
// OFX files), transfers between them, the automatic reconciliation of
// statement lines with payables, receivables and the cash book, and the
// register of cheques received and issued. Balances move only by relative
// updates in whole cents: a transfer, an import.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/db_value.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

// Business operation action of a transfer sent with a "requestId".
inline constexpr std::string_view kActionBankTransfer = "BANK_TRANSFER";

// A statement larger than this is refused before it is read.
inline constexpr size_t kMaxStatementBytes = 16u * 1024u * 1024u;

// Once per process after a complete pass. A terminal whose database lacks a
// table answers the owner refusal and tries again on its next call.
std::expected<void, std::string> ensure_banking_schema(const db::DbPool& pool,
                                                       const db::ToolEnv& tools = db::system_tools());
void reset_banking_schema_flag();
// Adds "ensure_banking_schema" to the process's schema registry.
void register_banking_schema_functions();

// The integer ids of a JSON array in order: integer numbers in the signed
// 64-bit range and texts that are wholly a decimal integer with an optional
// sign; everything else is skipped.
std::vector<int64_t> json_array_ids(const json& array);

struct OfxTransaction {
  std::string fitid;
  std::string date;         // "%Y-%m-%d"
  std::string description;  // memo, else payee name, else "Movimento Bancário OFX"
  int64_t amount_cents = 0; // signed, never 0
};

// A transaction the reader could not take, as the file wrote it, so that the
// owner can find it in the bank's statement.
struct OfxSkipped {
  size_t number = 0;       // its place among the file's STMTTRN blocks, from 1
  std::string fitid;       // as written, at most 80 characters
  std::string date_text;   // DTPOSTED as written
  std::string memo;        // MEMO, else NAME, as written, at most 120 characters
  std::string reason;      // "valor ilegível", "data ilegível", "FITID com mais de 80 caracteres"
};

struct OfxStatement {
  std::vector<OfxTransaction> transactions;  // every readable block with a non-zero amount, in file order
  std::vector<OfxSkipped> skipped;           // every unreadable block, in file order
};

// The value after the tag "<name>" (ASCII letters of either case), up to the
// next "<" (else line feed, carriage return, end of block), trimmed, with
// its character references decoded; empty when the tag is absent.
std::string ofx_tag_value(std::string_view block, std::string_view name);
// An amount as OFX writes it ("-150.00") or as Brazilian banks do
// ("-1.234,56", "1234,56"), in signed whole cents; nothing when it has more
// than two decimals that are not zeros, misplaced separators or exceeds the
// statement limit.
std::optional<int64_t> statement_cents(std::string_view text);
// The blocks of a statement: the ones it can read, and the ones whose
// amount, posting date or FITID it cannot, each named.
OfxStatement read_ofx_transactions(std::string_view text);

// "finance.checks.save": the reply {"success": true, "id"} or the error text.
std::expected<json, std::string> save_cheque(const db::DbPool& pool, const json& payload);

DispatchOutcome finance_banking_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance
