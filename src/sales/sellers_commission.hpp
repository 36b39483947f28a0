#pragma once
// Sellers, sales goals and commission entries: the tables, the company
// commission rule (COMISSAO_CONFIG) and the engine that writes and undoes the
// entries of sales, service orders and received instalments.
//
// The writers run inside their caller's transaction and never fail it: a
// statement of theirs that fails means no entry (or no change), and the
// caller's own work stands. Firebird undoes a failed statement alone, so the
// transaction stays usable after one.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kRegimeNaVenda = "NA_VENDA";
inline constexpr std::string_view kRegimeNoRecebimento = "NO_RECEBIMENTO";
inline constexpr std::string_view kBaseLiquido = "LIQUIDO";
inline constexpr std::string_view kBaseLucro = "LUCRO";

struct CommissionConfig {
  std::string regime = std::string(kRegimeNaVenda);
  std::string base = std::string(kBaseLiquido);
  bool incluir_os = true;    // service orders earn commission
  bool usar_produto = true;  // a product's or group's own rate comes first
};

// VENDEDORES, METAS_VENDAS, COMISSOES_LANCAMENTOS with their indexes, and the
// seller column of VENDAS and ORDENS_SERVICO; once per process.
std::expected<void, std::string> ensure_sellers_schema(const db::DbPool& pool,
                                                       const db::ToolEnv& tools = db::system_tools());
// Lets the next call look at the catalogue again (tests, after a restore).
void reset_sellers_schema_flag();

// Text that is not JSON, and every unknown value, give the defaults.
CommissionConfig parse_commission_config(std::string_view text);
CommissionConfig read_commission_config(db::Tx& tx);

// Percent: the product's own rate, else its group's (when product rates come
// first), else the seller's service rate for a service, else the seller's rate.
double commission_rate_for_item(db::Tx& tx, int64_t item_id, bool is_service, double seller_rate,
                                double seller_service_rate, bool product_rates_first);

// items: objects with "id", "quantidade", "preco" (unit), "custo" (unit) and
// "tipo". total_cents is the items' total before the discount; principal_cents
// the financed part of the sale's plan (0 without one). The product and group
// rates of all the items are read together, with the precedence of
// commission_rate_for_item.
void register_sale_commission(db::Tx& tx, int64_t sale_id, int64_t seller_id, const json& items,
                              int64_t total_cents, int64_t discount_cents, int64_t principal_cents);

// A seller's commission terms as the commission reads them: COMISSAO_PCT,
// COMISSAO_SERVICO_PCT (NULL reads as COMISSAO_PCT) and REGIME_COMISSAO
// trimmed and upper-cased (may be empty).
struct SellerTerms {
  double rate = 0;
  double service_rate = 0;
  std::string regime;
};
struct SaleSeller {
  int64_t id = 0;
  std::optional<SellerTerms> terms;  // none: the commission reads them by id
};
// The logged user's first active seller, read with its terms in the same
// statement; none when the user has no active seller (or the read fails).
std::optional<SaleSeller> active_seller_for_sale(db::Tx& tx, int64_t user_id);
// As above, for a seller found by active_seller_for_sale: its terms are not
// read again.
void register_sale_commission(db::Tx& tx, int64_t sale_id, const SaleSeller& seller, const json& items,
                              int64_t total_cents, int64_t discount_cents, int64_t principal_cents);
// The product's own rate when above 0, else its group's when above 0, else
// 0 (the seller's rates then apply).
double own_or_group_rate(double product_rate, double group_rate);
// Product id -> own_or_group_rate, for products whose rates were read already.
using ProductRates = std::unordered_map<int64_t, double>;
// As above, with what the sale read already: the company rule and, when
// given, the rates of every item's product.
void register_sale_commission(db::Tx& tx, int64_t sale_id, const SaleSeller& seller, const json& items,
                              const CommissionConfig& config, const ProductRates* rates, int64_t total_cents,
                              int64_t discount_cents, int64_t principal_cents);
void register_os_commission(db::Tx& tx, int64_t os_id, std::optional<int64_t> seller_id,
                            std::optional<int64_t> technician_user_id, const json& items, int64_t total_cents,
                            int64_t discount_cents, int64_t principal_cents);
void register_receipt_commission(db::Tx& tx, int64_t receivable_id, std::optional<int64_t> sale_id,
                                 std::optional<int64_t> os_id, double amount);

// Pending entries become CANCELADA; paid ones of a sale get a negative
// ESTORNO twin (the paid entry itself stays PAGO).
void cancel_sale_commissions(db::Tx& tx, int64_t sale_id, std::string_view reason);
void cancel_os_commissions(db::Tx& tx, int64_t os_id, std::string_view reason);

// "commissions.list": filters "idVendedor", "status", "origem", "dataInicio"
// and "dataFim"; newest first.
std::expected<json, std::string> list_commission_entries(const db::DbPool& pool, const json& payload);

// The payload's "vendedorId" as a JSON integer or a text holding one.
std::optional<int64_t> sale_seller_arg(const json& payload);
// The first row's "ID" (a number, or a decimal text), none for no rows.
std::optional<int64_t> first_row_id(const std::vector<json>& rows);

// The printable statement of commission entries (rows of the list query) for
// the filters that chose them: totals of the base (entries not cancelled),
// of the pending and of the paid commission.
struct CommissionStatement {
  std::string html;
  int64_t count = 0;
  double pending = 0;
  double paid = 0;
};
CommissionStatement commission_statement(const json& entries, const json& filters);

// The sellers, goals and commissions dispatcher.
DispatchOutcome sellers_goals_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
