#pragma once
// Custom fields that the shop defines for its customers or products, their
// values per record, and the customers' extra data (state registration,
// credit policy, birth date, notes and photo).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// A customer photo is kept only as an image data URL of at most this size.
inline constexpr std::string_view kPhotoPrefix = "data:image/";
inline constexpr size_t kMaxPhotoBytes = 2'097'152;

std::expected<json, std::string> list_custom_fields(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> save_custom_field(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_custom_field(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> get_custom_values(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> save_custom_values(const db::DbPool& pool, const json& payload);

// "catalog.customerExtras.save".
std::expected<json, std::string> save_customer_extras(const db::DbPool& pool, const json& payload);

// What FOTO_DATA_URL becomes for a "fotoDataUrl" value: an image data URL of
// at most 2 MiB, or the empty text (clears the photo); nothing (the stored
// photo stays) for null, a missing member or any other text.
std::optional<std::string> photo_to_store(const json& payload);

}  // namespace qv::catalog
