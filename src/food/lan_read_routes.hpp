#pragma once
// The devices' read routes: the restaurant tables, the open comandas, one
// comanda's items, the kitchen's production list and the menu. Each checks
// the device's login and its permission before it touches the database and
// changes nothing.

#include <vector>

#include "food/lan_frame.hpp"

namespace qv::food {

LanReply tables_handler(const LanRequest& req);
LanReply commands_handler(const LanRequest& req);
LanReply command_items_handler(const LanRequest& req);
LanReply production_handler(const LanRequest& req);

// The routes above and the menu's, for the route table.
std::vector<LanRoute> lan_read_routes();

}  // namespace qv::food
