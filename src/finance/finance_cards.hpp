#pragma once
// Card acquirers (the companies behind the card machines) with their fees and
// settlement days, the card receivables they owe the shop, and the
// reconciliation of those receivables against the acquirer's settlement
// statement (CSV). Fees, nets and divergences are worked in whole cents.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

// Once per process after a complete pass. A terminal whose database lacks a
// table answers the owner refusal and tries again on its next call.
std::expected<void, std::string> ensure_card_schema(const db::DbPool& pool,
                                                    const db::ToolEnv& tools = db::system_tools());
void reset_card_schema_flag();
// Adds "ensure_card_schema" to the process's schema registry.
void register_card_schema_functions();

struct CardSettlement {
  std::chrono::year_month_day expected_day;
  int64_t fee_cents = 0;
  int64_t net_cents = 0;
};
// The fee is the gross times the rate (in hundredths of a percent), halves
// away from zero to the cent; the net is what is left. Fails when the
// settlement day leaves years 1 to 9999.
std::expected<CardSettlement, std::string> compute_card_settlement(std::chrono::year_month_day sale_day, int64_t days,
                                                                   int64_t gross_cents, int64_t rate_hundredths);

struct CardSettlementRow {
  std::string nsu;
  int64_t gross_cents = 0;
  int64_t net_cents = 0;
};
// NSU;VALOR_BRUTO;VALOR_LIQUIDO lines (";" or ","), a header line skipped;
// fails when no line holds an NSU and a gross above zero.
std::expected<std::vector<CardSettlementRow>, std::string> parse_card_settlement_csv(std::string_view content);

DispatchOutcome finance_cards_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance
