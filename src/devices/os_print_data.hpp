#pragma once
// The one record every service-order document is printed from: what the
// screen sent about the order (the whole order, a deposit's receipt or a bare
// number), with what the database holds about that order written over it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::devices {

using json = nlohmann::json;

// {"os", "itens", "pagamentos", "finance"}. Never fails: without an id, a
// database or a query the payload's data stays as sent.
json load_os_print_data(const db::DbPool& pool, const json& payload);

// The order id a payload or a loaded record carries.
std::optional<int64_t> os_id_from_payload(const json& value);
// An integer number or a text of digits (a sign allowed) above 0.
std::optional<int64_t> positive_id_of(const json& value);
json print_column_value(const db::Value& value);

}  // namespace qv::devices
