#pragma once
// The company's bank accounts: their statement lines (read from the bank's
// OFX files), transfers between them, the automatic reconciliation of
// statement lines with payables, receivables and the cash book, and the
// register of cheques received and issued. Balances move only by relative
// updates in whole cents: a transfer, an import.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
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

// The value after the tag "<name>" (ASCII letters of either case), up to the
// next "<" (else line feed, carriage return, end of block), trimmed, with
// its character references decoded; empty when the tag is absent.
std::string ofx_tag_value(std::string_view block, std::string_view name);
// Every STMTTRN block with a non-zero amount, in file order. A block whose
// amount or posting date cannot be read, or whose FITID is too long, fails
// the whole statement with a text that names the block.
std::expected<std::vector<OfxTransaction>, std::string> read_ofx_transactions(std::string_view text);

// "finance.checks.save": the reply {"success": true, "id"} or the error text.
std::expected<json, std::string> save_cheque(const db::DbPool& pool, const json& payload);

DispatchOutcome finance_banking_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance
