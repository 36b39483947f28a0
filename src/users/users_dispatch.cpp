/*
 * Routes an operation name to the function behind it and turns that function's std::expected
 * result into a DispatchOutcome. Names are matched exactly, one after another, and a name with no
 * branch gives not_mine(), which is distinct from a failure. Calls without services go through the
 * shorter overload, which supplies one shared default set.
 */
#include "users/users_dispatch.hpp"

#include "db/schema_v33.hpp"
#include "users/first_admin.hpp"
#include "users/login.hpp"
#include "users/user_admin.hpp"

namespace qv::users {

std::expected<json, std::string> migrate_product_details(const db::DbPool& pool) {
  if (auto m = db::ensure_estoque_v33(pool); !m) return std::unexpected(std::move(m.error()));
  return json{{"success", true}};
}

DispatchOutcome users_settings_dispatch(const db::DbPool& pool, std::string_view op, const json& payload,
                                        const SettingsServices& services) {
  // A matching branch overwrites r and the last else returns, so the default value made here is
  // not sent out. A new operation has to be added before that else.
  std::expected<json, std::string> r;
  if (op == "users.login") r = login_user(pool, payload);
  else if (op == "users.loginList") r = login_list(pool);
  else if (op == "users.operators") r = operators_list(pool);
  else if (op == "users.logged") r = json(nullptr);
  else if (op == "users.list") r = list_users(pool, payload);
  else if (op == "users.byName") r = users_by_name(pool, payload);
  else if (op == "users.create") r = create_user(pool, payload);
  else if (op == "users.update") r = update_user(pool, payload);
  else if (op == "users.delete") r = delete_user(pool, payload);
  else if (op == "settings.getAll") r = settings_get_all(pool);
  else if (op == "settings.save") r = settings_save(pool, payload, services);
  else if (op == "settings.selectLogo") r = select_company_logo(services);
  else if (op == "users.initialAdmin.list") r = initial_admin_list(pool);
  else if (op == "users.initialAdmin.save") r = create_initial_admin(pool, payload);
  else if (op == "firstAdminRecovery.state") r = first_admin_state(pool);
  else if (op == "firstAdminRecovery.user") r = first_admin_user(pool);
  else if (op == "firstAdminRecovery.mark") r = mark_first_admin(pool, payload);
  else if (op == "firstAdminRecovery.protect") r = first_admin_protect(pool, payload);
  else if (op == "products.details.migrate") r = migrate_product_details(pool);
  else return DispatchOutcome::not_mine();
  // The value or the error text is moved out, so r must not be read afterwards. For users.logged
  // the value is a JSON null, which still counts as success.
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

DispatchOutcome users_settings_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  // Built on the first call and reused for the life of the process; C++ runs this initialisation
  // once even with concurrent callers.
  static const SettingsServices services = default_settings_services();
  return users_settings_dispatch(pool, op, payload, services);
}

}  // namespace qv::users
