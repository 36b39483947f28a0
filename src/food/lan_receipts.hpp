#pragma once
// The receipt of an order launched from a device: what a repeated request
// with the same operation id is answered with, and what GET /operations
// gives back. Stored as compact JSON in FOOD_OPERACOES_IDEMP.RECEIPT_JSON.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::food {

struct LaunchOrderReceiptDto {
  std::string operation_id;
  std::string order_id;    // "ORD-" + comanda + "-" + first new line
  std::string command_id;  // decimal
  std::int64_t server_validated_total_cents = 0;
  std::int64_t confirmed_at_millis = 0;
  std::vector<std::string> routed_sectors;  // each once, ascending byte order
  bool operator==(const LaunchOrderReceiptDto&) const = default;
};

// The six members in their fixed order, no spaces; a failure text when a
// text is not UTF-8.
std::expected<std::string, std::string> write_launch_receipt(const LaunchOrderReceiptDto& receipt);
// One object, members in any order (unknown ones skipped), each of the six
// exactly once with its own type; nothing but whitespace after it.
std::expected<LaunchOrderReceiptDto, std::string> read_launch_receipt(std::string_view text);

}  // namespace qv::food
