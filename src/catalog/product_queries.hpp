#pragma once
// The read side of the product catalogue and its two guarded writes outside
// the product form: delete (refused when the product has history) and
// switching a product between active and inactive.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// A table that refers to a product, with the condition that finds its rows.
struct ProductReference {
  std::string_view table;
  std::string_view condition;  // with one or two "?" for the product id
};

// A row in any of these forbids deleting the product.
inline constexpr ProductReference kProductHistoryTables[] = {
    {"VENDA_ITENS", "ID_PRODUTO = ?"},       {"ORDENS_SERVICO_ITENS", "ID_PRODUTO = ?"},
    {"FOOD_COMANDA_ITENS", "ID_PRODUTO = ?"}, {"ORCAMENTO_ITENS", "ID_PRODUTO = ?"},
    {"COMPRAS_ITENS", "ID_PRODUTO = ?"},      {"CONTAS_RECORRENTES", "ID_PRODUTO = ?"},
    {"INVENTARIO_ITENS", "ID_PRODUTO = ?"},
};
// Rows removed together with the product.
inline constexpr ProductReference kProductDependentTables[] = {
    {"PRODUTO_KITS", "ID_PRODUTO_KIT = ? OR ID_COMPONENTE = ?"},
    {"PRODUTO_VARIACOES", "ID_PRODUTO = ?"},
    {"TABELA_PRECO_ITENS", "ID_PRODUTO = ?"},
    {"MOVIMENTACOES_ESTOQUE", "ID_PRODUTO = ?"},
};

// The entries whose table exists in the database, in list order.
std::expected<std::vector<ProductReference>, std::string> present_tables(const db::DbPool& pool,
                                                                         std::span<const ProductReference> list);

// Told of a product's new state after it was committed, so that the devices
// of the food service can show or hide it. Until the food LAN server is
// built, the default tells nobody.
using ProductAvailabilityBroadcast = std::function<void(int32_t product_id, bool active)>;
ProductAvailabilityBroadcast no_product_broadcast();

using ProductResult = std::expected<json, std::string>;

// The searches match descriptions (and group names) ignoring case and
// accents on both sides; barcodes as typed, manufacturer codes upper-cased.
ProductResult products_list(const db::DbPool& pool, const json& payload);
ProductResult products_search(const db::DbPool& pool, const json& payload);
// The counter's code lookup: the exact barcode of an active product, else
// the first active description containing it; null when none.
ProductResult products_find(const db::DbPool& pool, const json& payload);
// At most ten active products.
ProductResult products_search_pdv(const db::DbPool& pool, const json& payload);
ProductResult products_low_stock(const db::DbPool& pool);
// true when another product has the barcode (or, without one, the same
// description and type).
ProductResult products_check(const db::DbPool& pool, const json& payload);
ProductResult products_delete(const db::DbPool& pool, const json& payload);
ProductResult products_set_active(const db::DbPool& pool, const json& payload,
                                  const ProductAvailabilityBroadcast& broadcast);

// The bodies, with the reference lists already reduced to present tables.
ProductResult delete_product(const db::DbPool& pool, int32_t id, std::span<const ProductReference> history,
                             std::span<const ProductReference> dependents);
ProductResult set_product_active(const db::DbPool& pool, int32_t id, bool active);

}  // namespace qv::catalog
