#pragma once
// The routes by which devices change the food service: opening a comanda,
// launching an order and asking how it ended, sending to production, the
// split preview, moving and joining comandas, cancelling an item and moving
// it through production.

#include <cstdint>
#include <string_view>
#include <vector>

#include "food/lan_frame.hpp"
#include "food/lan_launch.hpp"

namespace qv::food {

void append_lan_write_routes(std::vector<LanRoute>& routes);

LanReply open_command(const LanRequest& req);
LanReply launch_order_route(const LanRequest& req);
LanReply get_operation_receipt(const LanRequest& req);
LanReply send_to_production(const LanRequest& req);
LanReply split_preview(const LanRequest& req);
LanReply transfer_command(const LanRequest& req);
LanReply merge_commands(const LanRequest& req);
LanReply cancel_order_item_route(const LanRequest& req);
LanReply update_item_status(const LanRequest& req);

// ORDER_ITEM_STATUS_CHANGED for each line, with one time stamp.
void announce_lines_status(const db::DbPool& pool, std::int32_t comanda_id, const std::vector<RoutedItem>& lines,
                           std::string_view status);

// "TABLE" gives "MESA", "COUNTER" "BALCAO", "PICKUP" "RETIRADA", "DELIVERY"
// itself; any other channel "COMANDA".
std::string_view command_type_for_channel(std::string_view channel);
// An item counts as sent once printed or in a production status past the server.
bool item_sent_to_production(const json& item);
// "cancelado" in any ASCII letter case, nothing else.
bool is_cancelled_status(std::string_view status);

}  // namespace qv::food
