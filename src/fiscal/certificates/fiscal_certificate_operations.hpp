#pragma once
// The certificate panel of the fiscal settings: the A1 upload, the choice of
// an A3 card and its PIN, the removal, the list of the cards (on a terminal,
// the state of the server's signing proxy) and the test that signs a fixed
// text and asks the SEFAZ for its status. Each answers the reply object or
// the error text the screen shows; none answers or logs a password or PIN.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

std::expected<nlohmann::json, std::string> upload_a1_certificate(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> select_a3_certificate(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> set_a3_certificate_pin(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> remove_fiscal_certificate(const db::DbPool& pool);
std::expected<nlohmann::json, std::string> list_store_certificates_reply(const db::DbPool& pool);
std::expected<nlohmann::json, std::string> test_fiscal_certificate(const db::DbPool& pool, const nlohmann::json& payload);

// "A3 - <CN>" from the first usable CN part of the subject, else "A3 - " and
// the whole subject, else "Certificado A3 (<first 12 of the thumbprint>)";
// at most 200 characters.
std::string a3_display_name(std::string_view subject, std::string_view thumbprint);

// "YYYY-MM-DDTHH:MM:SSZ" as the database's "YYYY-MM-DD HH:MM:SS".
std::string validity_text_for_db(std::string_view valid_to);

}  // namespace qv::fiscal
