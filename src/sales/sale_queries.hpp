#pragma once
// What the checkout reads back of its sales: one sale as the record the
// receipt and the NFC-e emission take (SaleData), and the history of a period.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/list_page.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

// A day "AAAA-MM-DD" of the calendar, alone or followed after a blank by a
// time ("HH:MM", "HH:MM:SS", up to four digits of fraction): a period bound
// the server reads as a timestamp.
bool is_period_bound(std::string_view text);

// The open sides of a period, for a bound left empty.
inline constexpr std::string_view kPeriodEarliest = "1900-01-01";
inline constexpr std::string_view kPeriodLatest = "9999-12-31";
inline constexpr std::string_view kInvalidPeriod =
    "Informe um período válido (data inicial e final no formato AAAA-MM-DD).";

// A stored method name as the checkout's key: "A_PRAZO" -> "aPrazo",
// "CREDITO_CLIENTE" -> "creditoCliente".
std::string payment_key(std::string_view method);

// {"saleData", "success": true}; an unknown sale fails with the database
// error text of "Venda não encontrada".
std::expected<json, std::string> sale_details(const db::DbPool& pool, int32_t sale_id);

// Sales from `start` to `end` (texts the database converts), newest first,
// cancelled ones included; with a page, only its rows and the period's count
// (common::list_page_reply).
std::expected<json, std::string> sales_by_period(const db::DbPool& pool, std::string_view start, std::string_view end,
                                                 std::optional<common::ListPage> page = std::nullopt);

// The payload forms of the two reads: the sale id alone or {"saleId"}; and
// {"start"|"dataInicio", "end"|"dataFim"}, where a bare end date counts to
// its last second and a missing or empty side is open; a bound that is no
// "AAAA-MM-DD" day (with an optional time) is refused in words.
std::expected<json, std::string> sale_details_from_payload(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> sales_by_period_from_payload(const db::DbPool& pool, const json& payload);

}  // namespace qv::sales
