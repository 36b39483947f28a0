#pragma once
// A line on a comanda: a catalogue product, a free description or a pizza
// of several flavours with its border, with the chosen add-ons; priced here
// and sent to a print sector.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

inline constexpr std::string_view kInvalidComanda = "Comanda inválida.";
inline constexpr std::string_view kComandaClosed = "Comanda já fechada ou cancelada.";
inline constexpr std::string_view kItemWithoutDescription = "Informe o produto ou descrição do item.";

// The unit price of a pizza: the base (the border) plus its dearest
// flavour, or the mean of its flavours under "MEDIA" or "PROPORCIONAL";
// negative and unreadable prices are left out. In cents.
double pizza_price(const std::vector<double>& flavour_prices, std::string_view rule, double base);

// The rule of the pizza configuration in use, "MAIOR_VALOR" without one.
std::expected<std::string, std::string> stored_pizza_price_rule(const db::DbPool& pool);

// "food.comanda.addItem": {"success", "id", "descricao", "totalItem"}. One
// transaction with the comanda row locked, so that no line lands on a
// comanda a close has just sold.
std::expected<json, std::string> add_comanda_item(const db::DbPool& pool, const json& payload);
// The same on a caller's transaction (the iFood import, the LAN routes);
// "Comanda inválida." is a client error here too.
db::ClientResult<json> add_comanda_item_in(db::Tx& tx, const json& payload);

}  // namespace qv::food
