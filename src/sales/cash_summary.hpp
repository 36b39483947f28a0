#pragma once
// The read side of the cash session: what the drawer should hold, the list
// of closings in a period and the details of one closing. Nothing here writes.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

// Amounts in reais by payment method text. Every addition goes through
// cents, so a total always has exactly two decimals.
using MethodTotals = std::map<std::string, double, std::less<>>;
void add_cents(MethodTotals& totals, std::string_view method, double amount);
// (round(a × 100) + round(b × 100)) / 100, halves away from zero.
double add_in_cents(double a, double b);
double round_cents(double v);

// "DINHEIRO" -> "dinheiro", "DEBITO"/"CARTAO_DEBITO" -> "debito", ... ;
// anything else its untrimmed text in lower case.
std::string cash_method_key(std::string_view method);

// A row's timestamp text ("2024-05-31T14:05:09.123") as a Firebird parameter
// ("2024-05-31 14:05:09.123"): zone suffixes dropped, at most four digits of
// the fraction kept.
std::string normalize_timestamp_text(std::string_view text);

// {"METODO", "TOTAL"} per method, TOTAL null when not finite.
json method_total_rows(const MethodTotals& totals);

// The session id of a summary or details call: "sessionId" of an object
// payload, else the payload itself; "Identificador inválido." when it is no
// identifier.
std::expected<int32_t, std::string> session_id_arg(const json& payload);

// Totals of the session's sales and service-order payments, cash counted
// net of the change given.
std::expected<MethodTotals, std::string> session_payment_totals(const db::DbPool& pool, int32_t session_id,
                                                                std::string_view window_start,
                                                                std::string_view window_end);

// The payment aggregation as first written, with the payments of every sale
// grouped before the session filter applies. Kept to prove that the filtered
// form gives the same figures; nothing but tests and the benchmark calls it.
std::expected<MethodTotals, std::string> session_sale_totals_unfiltered(const db::DbPool& pool, int32_t session_id,
                                                                        std::string_view window_start,
                                                                        std::string_view window_end);
std::expected<MethodTotals, std::string> session_sale_totals(const db::DbPool& pool, int32_t session_id,
                                                             std::string_view window_start,
                                                             std::string_view window_end);

// "cash.session.summary": {"success": true, "resumo": {...}}.
std::expected<json, std::string> cash_session_summary(const db::DbPool& pool, const json& payload);
// The same figures read inside the caller's transaction: a closing that holds
// the session row sees every sale that held it before.
db::ClientResult<json> cash_session_summary_in(db::Tx& tx, int32_t session_id);
// "cash.session.history": the closed sessions of {"dataInicio", "dataFim"}, newest first.
std::expected<json, std::string> cash_session_history(const db::DbPool& pool, const json& payload);
// "cash.session.closureDetails": {"success": true, "resumo": {"sessao", "pagamentos", ...}}.
std::expected<json, std::string> cash_closure_details(const db::DbPool& pool, const json& payload);

}  // namespace qv::sales
