#pragma once
// Small rules shared by the bulk product edit, the kits and compositions and
// the price tables: when a bulk change names a field at all, the texts of an
// unreadable origin of goods and of the default rounding, the preview's
// change entries, and the messages of three schema steps.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/bulk_change_set.hpp"
#include "db/db_error.hpp"

namespace qv::catalog {

// True when the change set would change anything; the margin recalculation
// tick box alone does not count.
bool bulk_change_has_fields(const BulkChangeSet& change);

std::string_view origin_invalid_message();
std::string_view default_rounding();

// Appends {"field", "label", "before", "after"} only when the texts differ.
void push_field_change(nlohmann::json& changes, std::string_view key, std::string_view label, std::string_view before,
                       std::string_view after);

std::string composition_schema_error(const db::DbError& e);
std::string kits_schema_error(const db::DbError& e);
std::string pricing_schema_error(const db::DbError& e);
// The same heads before a failure already in words (a schema run's text).
std::string composition_schema_error(std::string_view detail);
std::string kits_schema_error(std::string_view detail);
std::string pricing_schema_error(std::string_view detail);

}  // namespace qv::catalog
