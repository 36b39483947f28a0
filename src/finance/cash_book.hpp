#pragma once
// The cash book ("Livro Caixa"): dated money movements in and out of named
// money accounts, apart from the checkout's cash sessions. Amounts are
// positive; TIPO gives the direction. Totals and balances are added in
// whole cents.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

// Business operation actions of the writes sent with a "requestId".
inline constexpr std::string_view kActionCashBookEntry = "CASHBOOK_ENTRY";
inline constexpr std::string_view kActionCashBookTransfer = "CASHBOOK_TRANSFER";

// {"items", "totalEntradas", "totalSaidas", "saldo"} for "startDate",
// "endDate" (inclusive), "conta" (any case; "TODAS" for all) and "tipo"
// ("TODOS" for both).
std::expected<json, std::string> cash_book_list(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> cash_book_create(const db::DbPool& pool, const json& payload);
// Both entries in one transaction: never half a transfer in the book.
std::expected<json, std::string> cash_book_transfer(const db::DbPool& pool, const json& payload);
// The accountant's text file of the list, in the documents folder's
// "Exportacoes" (else the temporary folder's "Quintavelor").
std::expected<json, std::string> cash_book_export_txt(const db::DbPool& pool, const json& payload);

}  // namespace qv::finance
