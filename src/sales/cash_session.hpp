#pragma once
// The cash session ("caixa"): opening, closing with the per-method count,
// the last session and the blind-closing setting, and the dispatcher that
// also routes the summary, history and closing details.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kSessionClosedOrChanged =
    "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.";

// CAIXA_FECHAMENTO_CEGO: on for "true", "sim" or "1" (trimmed, any ASCII case).
bool blind_close_value_on(std::string_view value);

// The id of the logged user of a cash operation: "Autenticação obrigatória
// para operar o caixa." without a user object, the identifier failure's text
// for a bad id.
std::expected<int32_t, std::string> cash_session_user_id(const json& payload);

std::expected<json, std::string> last_cash_session(const db::DbPool& pool);
std::expected<json, std::string> open_cash_session(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> close_cash_session(const db::DbPool& pool, const json& payload);
json blind_close_config(const db::DbPool& pool);
std::expected<json, std::string> save_blind_close_config(const db::DbPool& pool, const json& payload);

DispatchOutcome cash_session_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
