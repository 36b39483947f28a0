#pragma once
// The dispatcher of users, login, settings and the first administrator.

#include "common/dispatch.hpp"
#include "users/settings.hpp"

namespace qv::users {

// The shell's services (image reader, logo dialog) come from the caller.
DispatchOutcome users_settings_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                        const SettingsServices& services);
DispatchOutcome users_settings_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

// "products.details.migrate": the unified product table made complete, the
// same step the schema upgrade runs; {"success": true} or the step's failure.
std::expected<json, std::string> migrate_product_details(const db::DbPool& pool);

}  // namespace qv::users
