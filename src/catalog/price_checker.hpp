#pragma once
// Price-checker terminals on the shop floor: a customer holds a barcode to
// the terminal, the terminal sends it over the network, and one line with
// the product's description and price (or a not-found text) goes back.
// "GERTEC_TCP" terminals speak TCP ("KIOSK" too, with the same frames),
// "SWEDA_UDP" terminals UDP. The settings are one row of
// BUSCA_PRECO_CONFIG; at most one server runs in the process, on a thread
// of its own, from "priceChecker.start" until "priceChecker.stop".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

inline constexpr uint16_t kDefaultPriceCheckerPort = 6500;
inline constexpr size_t kPriceCheckerMaxRequest = 256;

// Success also when the table could not be made (a terminal): the reads then fail.
std::expected<void, std::string> ensure_price_checker_schema(const db::DbPool& pool);
void reset_price_checker_schema_check();

json price_checker_defaults();
// Row 1 with upper-case column names, or the defaults while it does not exist.
std::expected<json, std::string> price_checker_config(const db::DbPool& pool);
std::expected<json, std::string> price_checker_config_save(const db::DbPool& pool, const json& payload);

// A configured port: an integer is kept within 1024..65535; anything else is 6500.
uint16_t price_checker_port(std::optional<int64_t> configured);

// What a terminal's request asks for: trimmed, leading "#" dropped, only
// ASCII letters and digits kept (at most 32).
std::string normalize_price_code(std::string_view request);

struct PriceHit {
  std::string description;  // trimmed
  double price = 0;
};

// The reply line for `protocol`: the UDP frames for "SWEDA_UDP" in any case,
// the TCP frames for every other protocol.
std::string price_checker_frame(std::string_view protocol, const std::optional<PriceHit>& hit,
                                std::string_view not_found_message);

// The checkout's default price table (PDV_CONFIG_TERMINAL.TABELA_PRECO_PADRAO),
// 0 when none is set.
std::expected<int64_t, std::string> checkout_default_table(const db::DbPool& pool);

// An active product whose trimmed barcode, or whose id in decimal, is `code`,
// priced as a sale at the counter without a customer's table accepts it: its
// base price under the checkout's default table (`table_price_cents`).
std::expected<std::optional<PriceHit>, std::string> price_lookup(const db::DbPool& pool, std::string_view code);

std::expected<json, std::string> price_checker_start(const db::DbPool& pool);
// Clears the running flag and waits for the server thread to close its socket.
json price_checker_stop();
json price_checker_status();
std::expected<json, std::string> price_checker_simulate(const db::DbPool& pool, const json& payload);

DispatchOutcome price_checker_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog
