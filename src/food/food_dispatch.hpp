#pragma once
// The desktop food service's dispatcher: tables, print sectors, comandas,
// items, add-ons and the pizza configuration. After a change the waiters'
// devices must see, it tells the food LAN server.

#include "common/dispatch.hpp"

namespace qv::food {

DispatchOutcome food_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::food
