#pragma once
// Technicians: users whose PRIVILEGIO is 'Técnico', with the four
// service-order flags; the picker and management lists, their save and
// delete, and the check that guards them and the service-order settings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

// The session user's id when it may change the service-order settings and
// the technicians: an administrator ("admin" or "administrador", trimmed, any
// ASCII case), "permOsConfig" or "permConfig" true, or the permission leaf
// os/configuracoes. Otherwise the refusal text.
std::expected<int32_t, std::string> require_os_config_permission(const json& payload);

struct TechnicianRecord {
  std::optional<int32_t> id;  // none: a new technician
  std::string name;
  std::optional<std::string> password_hash;
  bool orders = false, dashboard = false, history = false, config = false;
};
// Each statement commits on its own; the refusals are failures of kind other
// ("Técnico não encontrado.", "Já existe um usuário com este nome.",
// "Senha obrigatória para criar técnico.").
db::DbResult<json> save_os_technician(const db::DbPool& pool, const TechnicianRecord& record);

std::expected<json, std::string> list_os_technicians(const db::DbPool& pool);
std::expected<json, std::string> list_os_technicians_for_management(const db::DbPool& pool);
std::expected<json, std::string> save_os_technician_from_payload(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_os_technician(const db::DbPool& pool, const json& payload);

}  // namespace qv::service_orders
