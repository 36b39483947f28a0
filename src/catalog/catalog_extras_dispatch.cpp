#include "catalog/catalog_extras_dispatch.hpp"

#include <expected>

#include "catalog/custom_fields.hpp"
#include "catalog/customer_credit.hpp"
#include "catalog/product_groups.hpp"

namespace qv::catalog {

namespace {

using Operation = std::expected<json, std::string> (*)(const db::DbPool&, const json&);

std::expected<json, std::string> list_groups(const db::DbPool& pool, const json&) {
  return list_product_groups(pool);
}

struct Entry {
  std::string_view name;
  Operation run;
};

constexpr Entry kOperations[] = {
    {"catalog.groups.list", list_groups},
    {"catalog.groups.save", save_product_group},
    {"catalog.groups.delete", delete_product_group},
    {"catalog.customFields.list", list_custom_fields},
    {"catalog.customFields.save", save_custom_field},
    {"catalog.customFields.delete", delete_custom_field},
    {"catalog.customValues.get", get_custom_values},
    {"catalog.customValues.save", save_custom_values},
    {"catalog.customerExtras.save", save_customer_extras},
    {"catalog.customers.birthdays", customer_birthdays},
    {"catalog.customers.creditCheck", check_customer_credit},
};

}  // namespace

DispatchOutcome catalog_extras_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  for (const auto& e : kOperations) {
    if (e.name != operation) continue;
    auto r = e.run(pool, payload);
    return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::catalog
