#pragma once
// The statements of the food registers, each on a pooled connection and
// committed on its own; a failure is the database error's text.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "food/food_readers.hpp"

namespace qv::food {

std::expected<json, std::string> query_rows(const db::DbPool& pool, std::string_view sql,
                                            std::span<const db::Param> params = {});
std::expected<void, std::string> exec_one(const db::DbPool& pool, std::string_view sql,
                                          std::span<const db::Param> params = {});
// An INSERT ... RETURNING ID: the new id.
std::expected<int64_t, std::string> insert_returning_id(const db::DbPool& pool, std::string_view sql,
                                                        std::span<const db::Param> params);

}  // namespace qv::food
