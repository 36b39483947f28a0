#pragma once
// The restaurant's tables with what their open comanda amounts to, and the
// print sectors that kitchen and bar tickets go to.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

std::expected<json, std::string> list_tables(const db::DbPool& pool);
std::expected<json, std::string> save_table(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_table(const db::DbPool& pool, const json& payload);

std::expected<json, std::string> list_sectors(const db::DbPool& pool);
std::expected<json, std::string> save_sector(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_sector(const db::DbPool& pool, const json& payload);

}  // namespace qv::food
