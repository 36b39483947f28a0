#pragma once
// The checkout's rules and shortcut labels: row 1 of PDV_CONFIG_TERMINAL,
// one for the whole database.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::users {

using json = nlohmann::json;

// Compact, 153 bytes in UTF-8, in this member order.
inline constexpr std::string_view kDefaultShortcuts =
    R"({"F1":"Associar Cliente","F2":"DAV / Orçamento","F3":"Cancelar Venda","F4":"Ir para Pagamento","F5":"Adicionar Desconto","F9":"Outros Comandos / Troca"})";

json pdv_config_defaults();
bool arg_flag_or(const json& payload, std::string_view key, bool fallback);

// Success also when the table could not be made (a terminal): the read then fails.
std::expected<void, std::string> ensure_pdv_config_schema(const db::DbPool& pool);
// Forgets that the table was ensured: the next ensure looks at the catalogue
// again (for a pool on another database).
void reset_pdv_config_check();

std::expected<json, std::string> pdv_config_get(const db::DbPool& pool);
std::expected<json, std::string> pdv_config_save(const db::DbPool& pool, const json& payload);

DispatchOutcome pdv_config_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::users
