#pragma once
// The tax authority's calculator and DANFSe generator that a shop may run on
// its own network: one POST of the local calculation's body (or the NFS-e
// XML) to compare with, and a description of whatever came back.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

// Trimmed, without trailing "/", an http(s) address; else the error text.
std::expected<std::string, std::string> normalize_local_api_url(std::string_view text);

// "fiscal.calc.validateRfbApi".
std::expected<nlohmann::json, std::string> validate_rfb_api(const db::DbPool& pool, const nlohmann::json& payload);

}  // namespace qv::fiscal
