#pragma once
// Customers' store credit and loyalty points: one movement ledger
// (CLIENTE_CREDITOS_MOV) from which every balance is summed, and the one-row
// club configuration (FIDELIDADE_CONFIG). Nothing else stores a balance.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kMovCredito = "CREDITO";
inline constexpr std::string_view kMovDebito = "DEBITO";
inline constexpr std::string_view kMovPontoGanho = "PONTO_GANHO";
inline constexpr std::string_view kMovPontoResgate = "PONTO_RESGATE";

std::expected<void, std::string> ensure_loyalty_schema(const db::DbPool& pool,
                                                       const db::ToolEnv& tools = db::system_tools());
void reset_loyalty_schema_flag();

// The configuration row with the lowest ID, or the defaults (club off).
std::expected<json, std::string> load_loyalty_config(const db::DbPool& pool);

struct CustomerBalances {
  double credit = 0;   // reais, rounded to cents, never negative
  int64_t points = 0;  // never negative
};
std::expected<CustomerBalances, std::string> customer_balances(const db::DbPool& pool, int32_t customer_id);
// The same inside the caller's transaction (after it locked the customer).
db::ClientResult<CustomerBalances> customer_balances(db::Tx& tx, int32_t customer_id);

struct CreditMovement {
  int32_t customer_id = 0;
  std::string kind;    // CREDITO, DEBITO, PONTO_GANHO, PONTO_RESGATE
  std::string origin;  // MANUAL, PDV, VENDA, FIDELIDADE, TROCA ...
  std::optional<int64_t> origin_id;
  double amount = 0;  // reais; negative counts 0
  int64_t points = 0;
  std::string note;
  std::optional<int64_t> user_id;
};

// Checks the balance and writes the movement in one transaction that holds
// the customer's row locked, so that two debits cannot both pass the same
// balance. {"saldoCredito": balance after, "success": true}, or the refusal.
std::expected<json, std::string> register_credit_movement(const db::DbPool& pool, const CreditMovement& m);

// The same check and insert on the caller's transaction, which then holds
// the customer's row locked until it ends.
db::ClientResult<json> register_credit_movement(db::Tx& tx, const CreditMovement& m);

// "Saldo de crédito insuficiente (Disponível: R$ 9,99)."
std::string insufficient_credit_message(double balance);

// The club's configuration, manual credit and its use at the counter, points
// earned on a sale, points turned into credit, and a customer's statement.
DispatchOutcome loyalty_credit_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
