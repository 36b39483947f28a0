#pragma once
// Readers of the product form's fields and the right to manage products.
// A reader that refuses gives a business-rule failure (sale_validation_error)
// with the message the screen shows; the surrounding write rolls back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_error.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// A stock quantity within ±1,000,000,000 and to three decimals, as typed
// ("28,5", "28.5", "1.234,5") or sent as a number (null and blank are 0).
db::ClientResult<double> read_stock_quantity(const json& v);
// The same, and not below 0.
db::ClientResult<double> read_stock_count(const json& v);
// Reais to cents, 0 .. ten billion reais; "12,5" reads as 12.50.
db::ClientResult<int64_t> read_price_cents(const json& v);
// As read_price_cents, with null and blank text as 0.
db::ClientResult<int64_t> read_optional_price_cents(const json& v);
db::ClientResult<std::optional<int32_t>> read_group_id(const json& v);
db::ClientResult<std::optional<int32_t>> read_supplier_id(const json& v);
// "YYYY-MM-DD" and a real calendar date; blank is none.
db::ClientResult<std::optional<std::string>> read_validity_date(const json& v);
bool read_flag(const json& v, bool dflt);
// Trimmed text of at most `max_bytes` UTF-8 bytes; "<label> inválido." otherwise.
db::ClientResult<std::optional<std::string>> read_limited_text(const json& v, size_t max_bytes, std::string_view label);
double read_non_negative_number(const json& v, double dflt);
// A PNG, JPEG or WebP data URL of at most 350 KB in the base64 alphabet; blank is none.
db::ClientResult<std::optional<std::string>> read_image_data_url(const json& v);
std::optional<int64_t> read_non_negative_integer(const json& v);

// Administrator, "permCadastro", or the product leaf of the permission tree.
bool can_edit_products(const json& user);
// "admin" or "administrador", trimmed, in any ASCII case.
bool is_admin_privilege(const json& user);

}  // namespace qv::catalog
