#pragma once
// Goods brought back from an earlier sale at the checkout: each returned
// quantity checked against what the sale sold and what earlier exchanges of
// it took back, the goods put back into stock where the operator says so,
// store credit for the customer when the resolution is a credit voucher, and
// the small printable voucher. An exchange is written whole and never
// changed afterwards.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kExchangeSaleRequired = "Informe o número da venda original para registrar a troca.";
inline constexpr std::string_view kExchangeBadResolution =
    "Tipo de resolução inválido. Use VALE_CREDITO, ESTORNO_DINHEIRO ou TROCA_DIRETA.";
inline constexpr std::string_view kExchangeNoItems = "Selecione ao menos um item para troca/devolução.";

std::expected<void, std::string> ensure_exchanges_schema(const db::DbPool& pool,
                                                         const db::ToolEnv& tools = db::system_tools());
void reset_exchanges_schema_flag();
void register_exchanges_schema_functions();

// "VT-" + the machine's local date as %Y%m%d + "-" + the number padded to
// five digits (negative numbers as 0; longer numbers are not cut).
std::string exchange_voucher_code(int64_t exchange_id);
// The same at the given moment (its local date).
std::string exchange_voucher_code(int64_t exchange_id, std::time_t at);

// The voucher page of one exchange (its TROCAS_PDV row and TROCA_PDV_ITENS
// rows as JSON objects).
std::string render_exchange_voucher(const json& exchange, const std::vector<json>& items,
                                    std::string_view company_name);

// One returned line while the exchange is built.
struct ExchangeItem {
  std::string description;
  int64_t product_id = 0;
  double quantity = 0;    // rounded to 3 decimals
  double unit_price = 0;  // as read from the sale line
  double total = 0;       // rounded to cents
  bool return_to_stock = true;
};

std::expected<json, std::string> create_exchange(const db::DbPool& pool, const json& payload);

// "exchanges.list", "exchanges.lookupSale", "exchanges.create" and
// "exchanges.printVoucher"; not mine for every other name.
DispatchOutcome exchanges_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
