/*
 * Turns a launch receipt into compact JSON text and back. Writing assembles the text by hand,
 * which keeps the member order fixed, and leaves the escaping of strings to the JSON library.
 * Reading parses the whole text first, then takes the members one by one and stops at the first
 * that is absent or of the wrong type. Both directions return a failure as text, and the total
 * travels as whole cents inside a nested object.
 */
#include "food/lan_receipts.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "food/lan_frame.hpp"

namespace qv::food {

namespace {

// The strict handler throws on text that is not UTF-8, so a call must sit inside a try block, as
// in write_launch_receipt.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::strict); }

std::expected<std::string, std::string> text_member(const json& j, const char* key) {
  // On a value that is not an object find returns end(), so such input is reported as a missing
  // field.
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

// A JSON integer that fits 64 signed bits; a fraction or an exponent is none.
std::expected<std::int64_t, std::string> int64_of(const json& v, const char* key) {
  // The parser stores a non-negative integer as unsigned and a negative one as signed, and
  // is_number_integer() is true for both; the second test leaves only the signed kind here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // Checked before the cast: 9223372036854775808 is one past the limit and is refused, not turned
  // into a negative number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::unexpected(std::string("invalid type for `") + key + "`: expected i64");
}

}  // namespace

std::expected<std::string, std::string> write_launch_receipt(const LaunchOrderReceiptDto& r) {
  try {
    std::string out = "{\"operationId\":" + quoted(r.operation_id);
    out += ",\"orderId\":" + quoted(r.order_id);
    out += ",\"commandId\":" + quoted(r.command_id);
    out += ",\"serverValidatedTotal\":{\"cents\":" + std::to_string(r.server_validated_total_cents) + "}";
    out += ",\"confirmedAtMillis\":" + std::to_string(r.confirmed_at_millis);
    out += ",\"routedSectors\":[";
    for (std::size_t i = 0; i < r.routed_sectors.size(); ++i) out += (i ? "," : "") + quoted(r.routed_sectors[i]);
    out += "]}";
    return out;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<LaunchOrderReceiptDto, std::string> read_launch_receipt(std::string_view text) {
  // The body reader refuses a key given twice and nesting past 128 levels.
  auto parsed = read_json_body(text);
  if (!parsed) return std::unexpected(parsed.error().body);
  const json& j = *parsed;
  LaunchOrderReceiptDto r;
  auto op = text_member(j, "operationId");
  if (!op) return std::unexpected(op.error());
  auto order = text_member(j, "orderId");
  if (!order) return std::unexpected(order.error());
  auto command = text_member(j, "commandId");
  if (!command) return std::unexpected(command.error());
  r.operation_id = std::move(*op);
  r.order_id = std::move(*order);
  r.command_id = std::move(*command);
  auto money = j.find("serverValidatedTotal");
  if (money == j.end()) return std::unexpected(std::string("missing field `serverValidatedTotal`"));
  if (!money->is_object()) return std::unexpected(std::string("invalid type for `serverValidatedTotal`: expected struct MoneyDto"));
  auto cents = money->find("cents");
  if (cents == money->end()) return std::unexpected(std::string("missing field `cents`"));
  auto c = int64_of(*cents, "cents");
  if (!c) return std::unexpected(c.error());
  r.server_validated_total_cents = *c;
  auto at = j.find("confirmedAtMillis");
  if (at == j.end()) return std::unexpected(std::string("missing field `confirmedAtMillis`"));
  auto millis = int64_of(*at, "confirmedAtMillis");
  if (!millis) return std::unexpected(millis.error());
  r.confirmed_at_millis = *millis;
  auto sectors = j.find("routedSectors");
  if (sectors == j.end()) return std::unexpected(std::string("missing field `routedSectors`"));
  if (!sectors->is_array()) return std::unexpected(std::string("invalid type for `routedSectors`: expected a sequence"));
  // Order and duplicates stay as the text has them; one entry that is not a string refuses the
  // whole receipt.
  for (const auto& s : *sectors) {
    if (!s.is_string()) return std::unexpected(std::string("invalid type in `routedSectors`: expected a string"));
    r.routed_sectors.push_back(s.get<std::string>());
  }
  return r;
}

}  // namespace qv::food
