/*
 * Loads tables, comandas and their items from the database, turns each row into a record and
 * writes records as compact JSON. A loader hands its SQL and a row mapper to load_list, which
 * prepares the schema, runs the query and maps the rows; the writers then append to a string the
 * caller owns. The way back, for a comanda summary or a money value, goes through a strict parser
 * and typed member readers that return the first failure as text. Money is held in whole cents and
 * instants in epoch milliseconds. The one state kept between calls is a time zone cached per
 * thread.
 */
#include "food/lan_records.hpp"

#include <date/tz.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/local_time.hpp"
#include "common/text.hpp"
#include "food/food_comandas.hpp"
#include "food/food_db.hpp"
#include "food/food_schema.hpp"
#include "food/lan_sectors.hpp"

namespace qv::food {

namespace {

// ---------------------------------------------------------------- writing helpers

void put_key(std::string& out, bool& first, std::string_view key) {
  // The caller owns the flag, sets it to true once per object and passes it to each put_ call,
  // which places the commas. The key is written without escaping, so it must be a plain literal.
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void put_text(std::string& out, bool& first, std::string_view key, std::string_view v) {
  put_key(out, first, key);
  write_json_string(v, out);
}

// An absent value writes no member at all, not a null; strict_opt_text accepts both forms when
// reading.
void put_opt_text(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& v) {
  if (v) put_text(out, first, key, *v);
}

void put_int(std::string& out, bool& first, std::string_view key, std::int64_t v) {
  put_key(out, first, key);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion always
  // fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_money(std::string& out, bool& first, std::string_view key, std::int64_t cents) {
  put_key(out, first, key);
  write_money(cents, out);
}

void put_bool(std::string& out, bool& first, std::string_view key, bool v) {
  put_key(out, first, key);
  out += v ? "true" : "false";
}

// A JSON array of `list`, each value written by write_one(value, out).
template <class T, class Write>
void put_array(std::string& out, const std::vector<T>& list, Write write_one) {
  // An empty list still gives [], so a reader finds an array in either case.
  out += '[';
  for (std::size_t n = 0; n < list.size(); ++n) {
    if (n) out += ',';
    write_one(list[n], out);
  }
  out += ']';
}

// Saturates where a plain cast would wrap: 3000000000 becomes 2147483647, not a negative count.
std::int32_t clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::string text_of(const json& row, std::string_view key) { return arg_str(row, key); }

// Turns an empty column into an absent value, which put_opt_text then leaves out of the JSON.
std::optional<std::string> non_empty(std::string v) {
  if (v.empty()) return std::nullopt;
  return v;
}

std::string upper_trimmed(const json& row, std::string_view key) { return common::ascii_upper(text_of(row, key)); }

// A comanda's people (at least one) and its totals, as the table list and the
// comanda summary both read them from its row.
struct RowTotals {
  // The same head count that was passed to comanda_totals, so the count shown and the totals rest
  // on one number.
  std::int64_t people;
  json totals;
};

RowTotals row_totals(const json& row) {
  // A count of 0 or less is taken as 1 before the totals are computed.
  const std::int64_t people = std::max<std::int64_t>(arg_i64_lan(row, "PESSOAS"), 1);
  return {people, comanda_totals(arg_opt_f64(row, "SUBTOTAL_ITENS"), arg_opt_f64(row, "TAXA_SERVICO_PCT"),
                                 arg_opt_f64(row, "TAXA_ENTREGA"), arg_opt_f64(row, "DESCONTO"), people)};
}

// ---------------------------------------------------------------- the strict reader

// Builds the tree of one JSON text through the SAX interface, refusing what
// the plain parser would let through: a key twice in an object and nesting
// beyond 128 levels. Numbers keep the kind the text gave them.
struct StrictTree : json::json_sax_t {
  // The outermost object counts as level 1: with 128 containers open, the next one is refused.
  static constexpr std::size_t kMaxDepth = 128;
  json root;
  // The containers still open, outermost first. The pointers stay valid because new values go only
  // into the innermost container: an array cannot grow, and so move its elements, while one of its
  // children is open.
  std::vector<json*> stack;
  std::string pending;  // the key whose value comes next
  // The reason for a refusal made here. It is set before a callback returns false, since that
  // return value stops the parser without a text of its own.
  std::string failure;

  bool put(json v) {
    // A lone scalar becomes the root and is accepted here; strict_parse refuses it afterwards
    // because it is not an object.
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    json& top = *stack.back();
    if (top.is_array())
      top.push_back(std::move(v));
    else
      top[pending] = std::move(v);
    return true;
  }
  // Stores an empty container in its final place first and then pushes a pointer to it, so its
  // children are written straight into the tree and closing it needs no copy.
  bool open(json v) {
    if (stack.size() >= kMaxDepth) {
      failure = "profundidade acima de 128 níveis";
      return false;
    }
    json* slot = nullptr;
    if (stack.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (stack.back()->is_array()) {
      stack.back()->push_back(std::move(v));
      // Taken after the push_back, which may have moved the elements of the array.
      slot = &stack.back()->back();
    } else {
      // The key is used up here, before the keys of the new container overwrite pending.
      slot = &(*stack.back())[pending];
      *slot = std::move(v);
    }
    stack.push_back(slot);
    return true;
  }
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  // JSON text has no binary values; the override is there because the interface requires it.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    // Looks only in the innermost open object, so {"a":{"a":1}} passes and {"a":1,"a":2} fails at
    // the second key. Each value is stored before the next key arrives, which is what makes the
    // test see it.
    if (stack.back()->contains(k)) {
      failure = "membro repetido: " + k;
      return false;
    }
    pending = k;
    return true;
  }
  bool end_object() override {
    // The finished container already sits in its parent, so only the pointer is dropped; later
    // values go to the parent again.
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    // Keeps a reason that was recorded earlier and takes the parser's own message otherwise.
    if (failure.empty()) failure = e.what();
    return false;
  }
};

std::expected<json, std::string> strict_parse(std::string_view text) {
  StrictTree t;
  // The last argument makes the parser refuse anything but whitespace after the first value.
  const bool ok = json::sax_parse(text, &t, json::input_format_t::json, true);
  // The fixed text covers a stop that left no reason behind, so the caller never gets an empty
  // failure.
  if (!ok || !t.failure.empty()) return std::unexpected(t.failure.empty() ? "JSON inválido" : t.failure);
  if (!t.root.is_object()) return std::unexpected("esperado um objeto JSON");
  // A member of a local variable is not moved implicitly on return; without the move the whole
  // tree would be copied.
  return std::move(t.root);
}

using Fail = std::unexpected<std::string>;

// Reads an integer within lo and hi, both included. An unsigned value is compared with hi alone,
// so lo must not be above 0 and hi must not be negative, as holds for the ranges used here.
std::expected<std::int64_t, std::string> strict_int(const json& o, std::string_view key, std::int64_t lo,
                                                    std::int64_t hi) {
  auto it = o.find(key);
  if (it == o.end()) return Fail("membro ausente: " + std::string(key));
  // The parser stores every non-negative integer as unsigned. Comparing it unsigned, before the
  // cast, keeps a number above the signed range from turning negative.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi))
      return Fail("número fora do intervalo: " + std::string(key));
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  // A number with a fraction or an exponent is a float to the parser, so 2.0 and 1e3 are refused
  // even though their values are whole.
  if (!it->is_number_integer()) return Fail("inteiro esperado: " + std::string(key));
  const std::int64_t v = it->get<std::int64_t>();
  if (v < lo || v > hi) return Fail("número fora do intervalo: " + std::string(key));
  return v;
}

std::expected<std::string, std::string> strict_text(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return Fail("membro ausente: " + std::string(key));
  if (!it->is_string()) return Fail("texto esperado: " + std::string(key));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> strict_opt_text(const json& o, std::string_view key) {
  auto it = o.find(key);
  // Absent and null mean the same; a value of another type is still a failure, not an absence.
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail("texto esperado: " + std::string(key));
  return std::optional<std::string>(it->get<std::string>());
}

// Takes the cents out of an object such as {"cents":1250}. The limits are those of the 64-bit
// type, so only a missing member, a wrong type or a number too large for it fails.
std::expected<std::int64_t, std::string> money_member(const json& o) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  if (!o.is_object()) return Fail("objeto de valor esperado");
  return strict_int(o, "cents", lo, hi);
}

std::expected<std::int64_t, std::string> strict_money(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return Fail("membro ausente: " + std::string(key));
  return money_member(*it);
}

// ---------------------------------------------------------------- time

// The zone database's entry for the machine's zone, or null where it names
// none (TZ a file path or a POSIX rule such as "<-03>3", a copied
// /etc/localtime): the C library's rules answer then.
const date::time_zone* machine_zone() {
  // TZ first, as the C library reads it; else the machine's own zone.
  const char* tz = std::getenv("TZ");
  std::string name = tz ? tz : "";
  // A leading colon is allowed in TZ by POSIX and is not part of the zone's name.
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  // One cache per thread, so no lock is needed. It is keyed by the name, so a changed TZ leads to
  // a new lookup. A failed lookup leaves the pointer null and is tried again on the next call.
  thread_local std::string cached_name;
  thread_local const date::time_zone* cached = nullptr;
  if (cached && cached_name == name) return cached;
  const date::time_zone* zone = nullptr;
  try {
    // Both calls throw when the database has no matching zone; the handler turns that into null,
    // which sends the caller to the C library's rules.
    zone = name.empty() ? date::current_zone() : date::locate_zone(name);
  } catch (const std::exception&) {
    zone = nullptr;
  }
  cached_name = name;
  cached = zone;
  return zone;
}

// Reads exactly n decimal digits from pos, with no sign or spaces. It checks the length itself and
// leaves out untouched on failure. The callers ask for 2 or 4 digits, so the sum cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- writers

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F is negative and would pass the test for control
    // characters below; the unsigned form prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_money(std::int64_t cents, std::string& out) {
  bool first = true;
  out += '{';
  put_int(out, first, "cents", cents);
  out += '}';
}

// Rounds to the nearest cent, halves away from zero. Rounding matters because 0.29 * 100 gives
// 28.999999999999996, which a plain cast would cut to 28 instead of 29.
std::int64_t money_to_cents(double reais) {
  // NaN and the infinities count as 0 cents.
  if (!std::isfinite(reais)) return 0;
  const double v = std::round(reais * 100.0);
  // Converting a double outside the 64-bit range is undefined, so both ends are cut off first. As
  // a double the upper limit is 2^63, one past the largest integer, hence the comparison includes
  // equality.
  if (v >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Members come in a fixed order. A table without a comanda has no waiterName, openedAtMillis or
// activeCommandId member, while its counts and partial total are still written.
void write_table_summary(const FoodTableSummaryDto& t, std::string& out) {
  bool f = true;
  out += '{';
  put_text(out, f, "id", t.id);
  put_text(out, f, "number", t.number);
  put_text(out, f, "label", t.label);
  put_text(out, f, "sector", t.sector);
  put_int(out, f, "capacity", t.capacity);
  put_text(out, f, "status", t.status);
  put_opt_text(out, f, "waiterName", t.waiter_name);
  if (t.opened_at_millis) put_int(out, f, "openedAtMillis", *t.opened_at_millis);
  put_int(out, f, "peopleCount", t.people_count);
  put_money(out, f, "partialTotal", t.partial_total_cents);
  put_int(out, f, "itemsCount", t.items_count);
  put_int(out, f, "pendingOrdersCount", t.pending_orders_count);
  put_opt_text(out, f, "activeCommandId", t.active_command_id);
  out += '}';
}

// The names and types here are the ones read_command_summary asks for, so a change to a member has
// to be made in both places.
void write_command_summary(const FoodCommandSummaryDto& c, std::string& out) {
  bool f = true;
  out += '{';
  put_text(out, f, "id", c.id);
  put_text(out, f, "code", c.code);
  put_text(out, f, "channel", c.channel);
  put_opt_text(out, f, "tableId", c.table_id);
  put_opt_text(out, f, "tableLabel", c.table_label);
  put_opt_text(out, f, "customerName", c.customer_name);
  put_opt_text(out, f, "customerPhone", c.customer_phone);
  put_opt_text(out, f, "deliveryAddress", c.delivery_address);
  put_opt_text(out, f, "waiterName", c.waiter_name);
  put_int(out, f, "peopleCount", c.people_count);
  put_money(out, f, "subtotal", c.subtotal);
  put_money(out, f, "serviceFee", c.service_fee);
  put_money(out, f, "deliveryFee", c.delivery_fee);
  put_money(out, f, "discount", c.discount);
  put_money(out, f, "total", c.total);
  put_int(out, f, "itemsCount", c.items_count);
  put_int(out, f, "pendingProductionCount", c.pending_production_count);
  put_text(out, f, "status", c.status);
  put_int(out, f, "version", c.version);
  put_int(out, f, "openedAtMillis", c.opened_at_millis);
  out += '}';
}

std::string command_summary_json(const FoodCommandSummaryDto& c) {
  std::string out;
  write_command_summary(c, out);
  return out;
}

void write_order_item(const FoodOrderItemDto& i, std::string& out) {
  bool f = true;
  out += '{';
  put_text(out, f, "id", i.id);
  put_text(out, f, "commandId", i.command_id);
  put_opt_text(out, f, "productId", i.product_id);
  put_text(out, f, "productName", i.product_name);
  put_key(out, f, "quantity");
  // The library writes a double in the shortest form that reads back to the same value and keeps a
  // decimal point: 2 becomes 2.0 and 0.35 stays 0.35.
  out += json(i.quantity).dump();
  put_money(out, f, "unitPrice", i.unit_price);
  put_money(out, f, "extrasPrice", i.extras_price);
  put_money(out, f, "totalPrice", i.total_price);
  put_text(out, f, "observations", i.observations);
  // Both lists are written even when empty. The pairs hold pointers, so the lists are not copied.
  for (auto [key, list] : {std::pair{"selectedModifiers", &i.selected_modifiers}, {"pizzaFlavors", &i.pizza_flavors}}) {
    put_key(out, f, key);
    put_array(out, *list, [](const std::string& name, std::string& o) { write_json_string(name, o); });
  }
  put_text(out, f, "sector", i.sector);
  put_text(out, f, "status", i.status);
  put_int(out, f, "createdAtMillis", i.created_at_millis);
  if (i.sent_to_production_at_millis) put_int(out, f, "sentToProductionAtMillis", *i.sent_to_production_at_millis);
  if (i.ready_at_millis) put_int(out, f, "readyAtMillis", *i.ready_at_millis);
  put_opt_text(out, f, "addedByUser", i.added_by_user);
  out += '}';
}

// Appends a bare member without braces or a comma around it; the caller must be inside an object
// and place the separators.
void serialize_sector_routes(const std::vector<SectorRouteDto>& routes, std::string& out) {
  out += "\"sectorRoutes\":";
  put_array(out, routes, [](const SectorRouteDto& r, std::string& o) {
    bool f = true;
    o += '{';
    put_text(o, f, "sector", r.sector);
    put_text(o, f, "displayName", r.display_name);
    put_opt_text(o, f, "printerName", r.printer_name);
    put_bool(o, f, "serverHandlesPrinting", r.server_handles_printing);
    put_bool(o, f, "kdsEnabled", r.kds_enabled);
    o += '}';
  });
}

// ---------------------------------------------------------------- readers

std::expected<FoodCommandSummaryDto, std::string> read_command_summary(std::string_view text) {
  auto tree = strict_parse(text);
  if (!tree) return std::unexpected(tree.error());
  const json& o = *tree;
  // The counts are checked against the 32-bit range while still 64 bits wide, so the cast in take
  // loses nothing.
  constexpr std::int64_t i32lo = std::numeric_limits<std::int32_t>::min(),
                         i32hi = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t i64lo = std::numeric_limits<std::int64_t>::min(),
                         i64hi = std::numeric_limits<std::int64_t>::max();
  FoodCommandSummaryDto c;
  std::string failure;
  // The first member that fails is the answer; what is read after it is
  // dropped.
  auto take = [&](auto& dst, auto read) {
    if (!failure.empty()) return;
    // An empty failure means success so far, which works because every reader used below fails
    // with a text that is not empty.
    if (!read) failure = read.error();
    else dst = static_cast<std::remove_reference_t<decltype(dst)>>(std::move(*read));
  };
  take(c.id, strict_text(o, "id"));
  take(c.code, strict_text(o, "code"));
  take(c.channel, strict_text(o, "channel"));
  take(c.table_id, strict_opt_text(o, "tableId"));
  take(c.table_label, strict_opt_text(o, "tableLabel"));
  take(c.customer_name, strict_opt_text(o, "customerName"));
  take(c.customer_phone, strict_opt_text(o, "customerPhone"));
  take(c.delivery_address, strict_opt_text(o, "deliveryAddress"));
  take(c.waiter_name, strict_opt_text(o, "waiterName"));
  take(c.people_count, strict_int(o, "peopleCount", i32lo, i32hi));
  take(c.subtotal, strict_money(o, "subtotal"));
  take(c.service_fee, strict_money(o, "serviceFee"));
  take(c.delivery_fee, strict_money(o, "deliveryFee"));
  take(c.discount, strict_money(o, "discount"));
  take(c.total, strict_money(o, "total"));
  take(c.items_count, strict_int(o, "itemsCount", i32lo, i32hi));
  take(c.pending_production_count, strict_int(o, "pendingProductionCount", i32lo, i32hi));
  take(c.status, strict_text(o, "status"));
  take(c.version, strict_int(o, "version", i64lo, i64hi));
  take(c.opened_at_millis, strict_int(o, "openedAtMillis", i64lo, i64hi));
  if (!failure.empty()) return std::unexpected(failure);
  return c;
}

// The text is the bare money object itself, such as {"cents":1250}, under the same strict rules as
// a summary.
std::expected<std::int64_t, std::string> read_money(std::string_view text) {
  auto tree = strict_parse(text);
  if (!tree) return std::unexpected(tree.error());
  return money_member(*tree);
}

// ---------------------------------------------------------------- rows

FoodTableSummaryDto table_summary_from_row(const json& row) {
  FoodTableSummaryDto t;
  t.id = text_of(row, "ID");
  t.number = text_of(row, "NUMERO");
  t.label = text_of(row, "NOME");
  // A table without a name is shown by its number: number 12 gives "Mesa 12".
  if (t.label.empty()) t.label = "Mesa " + t.number;
  t.sector = text_of(row, "SETOR");
  if (t.sector.empty()) t.sector = "Salão";
  t.capacity = clamp32(std::max<std::int64_t>(arg_i64_lan(row, "CAPACIDADE"), 1));
  const std::int64_t comanda = arg_i64_lan(row, "COMANDA_ID");
  // An id below 1 means the table has no open comanda. Returning here leaves the waiter, totals
  // and counts at their defaults.
  if (comanda < 1) {
    t.status = "FREE";
    return t;
  }
  const std::int64_t pending = arg_i64_lan(row, "PENDENTES");
  // The first match wins, from closing down to occupied. With one item ready and three not yet
  // printed the table shows READY, because PRONTOS is tested before PENDENTES.
  if (upper_trimmed(row, "COMANDA_STATUS") == "FECHAMENTO")
    t.status = "WAITING_CHECKOUT";
  else if (arg_i64_lan(row, "PRONTOS") > 0)
    t.status = "READY";
  else if (arg_i64_lan(row, "PREPARANDO") > 0)
    t.status = "PREPARING";
  else if (pending > 0)
    t.status = "WAITING_ORDER";
  else
    t.status = "OCCUPIED";
  t.waiter_name = non_empty(text_of(row, "GARCOM_NOME"));
  t.opened_at_millis = parse_lan_timestamp_millis(text_of(row, "ABERTA_EM"));
  const RowTotals sums = row_totals(row);
  t.people_count = clamp32(sums.people);
  // The partial total is the final sum from comanda_totals, computed from fees and discount as
  // well as items, not the bare item subtotal.
  t.partial_total_cents = money_to_cents(arg_opt_f64(sums.totals, "totalFinal"));
  t.items_count = clamp32(arg_i64_lan(row, "QTD_ITENS"));
  t.pending_orders_count = clamp32(pending);
  t.active_command_id = std::to_string(comanda);
  return t;
}

FoodCommandSummaryDto command_summary_from_row(const json& row) {
  FoodCommandSummaryDto c;
  c.id = text_of(row, "ID");
  c.code = text_of(row, "CODIGO");
  // Compared in upper case, so the case stored in the row does not matter. A type outside the
  // list, an empty one included, becomes COMMAND.
  const std::string tipo = upper_trimmed(row, "TIPO");
  if (tipo == "MESA") c.channel = "TABLE";
  else if (tipo == "BALCAO") c.channel = "COUNTER";
  else if (tipo == "RETIRADA" || tipo == "PICKUP") c.channel = "PICKUP";
  else if (tipo == "DELIVERY" || tipo == "IFOOD") c.channel = "DELIVERY";
  else c.channel = "COMMAND";
  if (const std::int64_t table = arg_i64_lan(row, "ID_MESA"); table >= 1) c.table_id = std::to_string(table);
  // The table's name comes first, then "Mesa " with its number; with neither, the label stays
  // absent.
  if (std::string name = text_of(row, "MESA_NOME"); !name.empty())
    c.table_label = std::move(name);
  else if (std::string number = text_of(row, "MESA_NUMERO"); !number.empty())
    c.table_label = "Mesa " + number;
  c.customer_name = non_empty(text_of(row, "CLIENTE_NOME"));
  c.customer_phone = non_empty(text_of(row, "CLIENTE_TELEFONE"));
  c.delivery_address = non_empty(text_of(row, "ENDERECO_ENTREGA"));
  // The comanda's own address takes precedence; only when it is empty does the address of the
  // latest delivery record, chosen by the query, fill in.
  if (!c.delivery_address) c.delivery_address = non_empty(text_of(row, "ENTREGA_ENDERECO"));
  c.waiter_name = non_empty(text_of(row, "GARCOM_NOME"));
  const RowTotals sums = row_totals(row);
  c.people_count = clamp32(sums.people);
  c.subtotal = money_to_cents(arg_opt_f64(sums.totals, "subtotalItens"));
  c.service_fee = money_to_cents(arg_opt_f64(sums.totals, "taxaServico"));
  c.delivery_fee = money_to_cents(arg_opt_f64(sums.totals, "taxaEntrega"));
  c.discount = money_to_cents(arg_opt_f64(sums.totals, "desconto"));
  c.total = money_to_cents(arg_opt_f64(sums.totals, "totalFinal"));
  c.items_count = clamp32(arg_i64_lan(row, "QTD_ITENS"));
  c.pending_production_count = clamp32(arg_i64_lan(row, "PENDENTES_COZINHA"));
  // A status that matches none of the three closing or closed states is reported as OPEN, an
  // unknown or empty one included.
  const std::string status = upper_trimmed(row, "STATUS");
  if (status == "FECHADA") c.status = "CLOSED";
  else if (status == "CANCELADA") c.status = "CANCELLED";
  else if (status == "FECHAMENTO") c.status = "WAITING_CHECKOUT";
  else c.status = "OPEN";
  c.version = std::max<std::int64_t>(arg_i64_lan(row, "VERSAO"), 1);
  // This member is not optional, so a missing or unreadable time is replaced by the current one;
  // such a row then gives a different value on each load.
  c.opened_at_millis = parse_lan_timestamp_millis(text_of(row, "ABERTA_EM")).value_or(now_millis());
  return c;
}

namespace {

// Collects the names from a column that holds a JSON array of objects: [{"nome":" Bacon
// "},{"nome":""},5] gives just "Bacon". Bad input makes the list shorter or empty and never fails
// the row.
std::vector<std::string> name_list(const json& row, std::string_view key) {
  std::vector<std::string> out;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return out;
  // With exceptions turned off, broken text gives a discarded value, which is not an array and so
  // ends in an empty list.
  json arr = json::parse(it->get<std::string>(), nullptr, false);
  if (!arr.is_array()) return out;
  for (const auto& e : arr) {
    if (!e.is_object()) continue;
    auto n = e.find("nome");
    if (n == e.end()) continue;
    std::string v;
    // The trimmed view points into a temporary string, so it is copied within the same statement,
    // while that string still exists.
    if (n->is_string()) v = std::string(common::trim_unicode_ws(n->get<std::string>()));
    else if (n->is_number()) v = arg_str(e, "nome");
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

FoodOrderItemDto order_item_from_row(const json& row) {
  FoodOrderItemDto i;
  i.id = text_of(row, "ID");
  i.command_id = text_of(row, "ID_COMANDA");
  if (const std::int64_t p = arg_i64_lan(row, "ID_PRODUTO"); p >= 1) i.product_id = std::to_string(p);
  i.product_name = text_of(row, "DESCRICAO");
  // The quantity is held at 0.001 or more, so a row with zero or a negative amount still yields a
  // positive number.
  i.quantity = std::max(arg_opt_f64(row, "QUANTIDADE"), 0.001);
  i.unit_price = money_to_cents(arg_opt_f64(row, "PRECO_UNITARIO"));
  i.extras_price = money_to_cents(arg_opt_f64(row, "VALOR_ADICIONAIS"));
  i.total_price = money_to_cents(arg_opt_f64(row, "TOTAL_ITEM"));
  i.observations = text_of(row, "OBSERVACOES");
  i.selected_modifiers = name_list(row, "ADICIONAIS_JSON");
  i.pizza_flavors = name_list(row, "PIZZA_SABORES_JSON");
  const std::string sector_name = text_of(row, "SETOR_NOME");
  // Needs the flavors read above. A pizza without a named sector goes to PIZZERIA; in the other
  // cases the sector's name decides, even for a pizza.
  i.sector = !i.pizza_flavors.empty() && sector_name.empty() ? "PIZZERIA" : classify_sector_name(sector_name);
  const std::string prod = upper_trimmed(row, "PROD_STATUS");
  // A cancelled item stays cancelled whatever its production status says. After that a known
  // PROD_STATUS is passed on as it is, and the kitchen print flag decides only when that column is
  // empty or holds something else.
  if (upper_trimmed(row, "STATUS") == "CANCELADO")
    i.status = "CANCELLED";
  else if (prod == "PENDING_SEND" || prod == "RECEIVED_BY_SERVER" || prod == "SENT_TO_PRODUCTION" ||
           prod == "PREPARING" || prod == "READY" || prod == "DELIVERED" || prod == "CANCELLED")
    i.status = prod;
  else if (arg_i64_lan(row, "IMPRESSO_COZINHA") != 0)
    i.status = "SENT_TO_PRODUCTION";
  else
    i.status = "PENDING_SEND";
  i.created_at_millis = parse_lan_timestamp_millis(text_of(row, "CRIADO_EM")).value_or(now_millis());
  i.sent_to_production_at_millis = parse_lan_timestamp_millis(text_of(row, "ENVIADO_EM"));
  i.ready_at_millis = parse_lan_timestamp_millis(text_of(row, "PRONTO_EM"));
  i.added_by_user = non_empty(text_of(row, "USUARIO_NOME"));
  return i;
}

// Reads a wall-clock time such as 2024-05-01T13:45:10.25, with T or a space in the middle, and
// gives its instant in epoch milliseconds. Empty or malformed text, or a zone suffix such as Z,
// gives no value.
std::optional<std::int64_t> parse_lan_timestamp_millis(std::string_view text) {
  std::string_view s = common::trim_unicode_ws(text);
  if (s.empty()) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The order of the tests matters: the length is checked before any single character is indexed,
  // and later tests run only if the earlier ones passed.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  int millis = 0;
  if (s.size() > 19) {
    // After the seconds only a point with at least one digit is allowed.
    if (s[19] != '.' || s.size() == 20) return std::nullopt;
    for (std::size_t k = 20; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      // Digits after the third are checked but dropped, not rounded: .1239 counts as 123.
      if (k < 23) millis = millis * 10 + (s[k] - '0');
    }
    // Fills a short fraction up to three places: .5 ends at position 21, so two steps turn 5 into
    // 500.
    for (std::size_t k = s.size(); k < 23; ++k) millis *= 10;
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // ok() knows the length of each month, so February 30 is refused here, as are hour 24 and second
  // 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  using namespace std::chrono;
  const date::local_seconds local =
      date::local_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  // What the zone adds to UTC. It also stays 0 when neither the zone database nor the C library
  // gives an answer.
  seconds offset{0};
  // A gap keeps offset 0 (the wall clock read as UTC); an overlap takes the
  // first offset, the earlier instant.
  if (const date::time_zone* zone = machine_zone()) {
    const date::local_info info = zone->get_info(local);
    if (info.result != date::local_info::nonexistent) offset = info.first.offset;
  } else if (const auto at = common::local_instant(y, mo, d, h, mi, sec)) {
    // A zone the database does not name: the C library's rules, as
    // localtime_r and the database server read it.
    offset = seconds{local.time_since_epoch().count() - static_cast<std::int64_t>(*at)};
  }
  // Subtracting the offset turns local time into UTC: 1970-01-02 00:00:00 in a zone at -3 hours is
  // 86400 + 10800 = 97200 seconds.
  const auto utc = local.time_since_epoch() - offset;
  // The seconds are whole, so adding the fraction afterwards is right for times before 1970 too.
  return duration_cast<milliseconds>(utc).count() + millis;
}

std::string normalize_pizza_rule(std::string rule) {
  return common::ascii_upper(common::trim_unicode_ws(rule));
}

// ---------------------------------------------------------------- loaders

namespace {

// Gives a row for each active table and open or closing comanda on it, and one with null comanda
// columns for a table that has none. The counts look at active items only and may overlap: an item
// can be both unprinted and READY. A printed item without a PROD_STATUS counts as being prepared.
constexpr std::string_view kTableListSql =
    "SELECT m.ID, m.NUMERO, m.NOME, m.CAPACIDADE, m.SETOR, m.STATUS,\n"
    "c.ID AS COMANDA_ID, c.STATUS AS COMANDA_STATUS,\n"
    "c.GARCOM_NOME, c.PESSOAS, c.TAXA_SERVICO_PCT, c.TAXA_ENTREGA, c.DESCONTO,\n"
    "c.ABERTA_EM,\n"
    "COALESCE((SELECT SUM(i.TOTAL_ITEM) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = "
    "'ATIVO'), 0) AS SUBTOTAL_ITENS,\n"
    "COALESCE((SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO'), 0) AS "
    "QTD_ITENS,\n"
    "COALESCE((SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO' AND "
    "i.IMPRESSO_COZINHA = 0), 0) AS PENDENTES,\n"
    "COALESCE((SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO' AND "
    "i.PROD_STATUS = 'READY'), 0) AS PRONTOS,\n"
    "COALESCE((SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO' AND "
    "(i.PROD_STATUS IN ('PREPARING', 'SENT_TO_PRODUCTION') OR (i.PROD_STATUS IS NULL AND i.IMPRESSO_COZINHA = "
    "1))), 0) AS PREPARANDO\n"
    "FROM FOOD_MESAS m\n"
    "LEFT JOIN FOOD_COMANDAS c ON c.ID_MESA = m.ID AND c.STATUS IN ('ABERTA', 'FECHAMENTO')\n"
    "WHERE m.ATIVO = 1\n"
    "ORDER BY m.NUMERO, m.ID";

// A macro because adjacent string literals join at compile time, which lets two queries share one
// column list. The aliases are the names command_summary_from_row reads, and the final line break
// separates the join from the WHERE that follows.
#define QV_COMANDA_SELECT                                                                                          \
  "SELECT c.ID, c.CODIGO, c.TIPO, c.ID_MESA, m.NUMERO AS MESA_NUMERO, m.NOME AS MESA_NOME,\n"                     \
  "c.CLIENTE_NOME, c.CLIENTE_TELEFONE, c.ENDERECO_ENTREGA,\n"                                                      \
  "c.GARCOM_NOME, c.PESSOAS, c.TAXA_SERVICO_PCT, c.TAXA_ENTREGA, c.DESCONTO,\n"                                    \
  "c.STATUS, c.ABERTA_EM, COALESCE(c.VERSAO, 1) AS VERSAO,\n"                                                      \
  "(SELECT FIRST 1 e.ENDERECO FROM FOOD_ENTREGAS e WHERE e.ID_COMANDA = c.ID ORDER BY e.ID DESC) AS "              \
  "ENTREGA_ENDERECO,\n"                                                                                            \
  "COALESCE((SELECT SUM(i.TOTAL_ITEM) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = "         \
  "'ATIVO'), 0) AS SUBTOTAL_ITENS,\n"                                                                              \
  "COALESCE((SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO'), 0) AS "   \
  "QTD_ITENS,\n"                                                                                                   \
  "COALESCE((SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO' AND "      \
  "i.IMPRESSO_COZINHA = 0), 0) AS PENDENTES_COZINHA\n"                                                             \
  "FROM FOOD_COMANDAS c\n"                                                                                         \
  "LEFT JOIN FOOD_MESAS m ON m.ID = c.ID_MESA\n"

// No condition on the status, so a closed or cancelled comanda is found by its id as well.
constexpr std::string_view kOneComandaSql = QV_COMANDA_SELECT "WHERE c.ID = ?";
// Open and closing comandas, the newest id first.
constexpr std::string_view kOpenComandasSql =
    QV_COMANDA_SELECT "WHERE c.STATUS IN ('ABERTA', 'FECHAMENTO')\nORDER BY c.ID DESC";
#undef QV_COMANDA_SELECT

// Cancelled items are included and get their status in order_item_from_row. The left join keeps
// items without a sector, whose SETOR_NOME is then null.
constexpr std::string_view kComandaItemsSql =
    "SELECT i.*, s.NOME AS SETOR_NOME\n"
    "FROM FOOD_COMANDA_ITENS i\n"
    "LEFT JOIN FOOD_SETORES_IMP s ON s.ID = i.ID_SETOR_IMP\n"
    "WHERE i.ID_COMANDA = ?\n"
    "ORDER BY i.ID ASC";

// Oldest items first, with the id settling equal times. PROD_STATUS is not filtered, so items
// already ready or delivered stay in the list until their comanda leaves these two states.
constexpr std::string_view kProductionItemsSql =
    "SELECT i.*, s.NOME AS SETOR_NOME\n"
    "FROM FOOD_COMANDA_ITENS i\n"
    "JOIN FOOD_COMANDAS c ON c.ID = i.ID_COMANDA\n"
    "LEFT JOIN FOOD_SETORES_IMP s ON s.ID = i.ID_SETOR_IMP\n"
    "WHERE c.STATUS IN ('ABERTA', 'FECHAMENTO') AND i.STATUS = 'ATIVO'\n"
    "ORDER BY i.CRIADO_EM ASC, i.ID ASC";

// The common path of the loaders: one record per row, in the order of the query. No rows is an
// empty list, not a failure.
template <class Record, class Map>
std::expected<std::vector<Record>, std::string> load_list(const db::DbPool& pool, std::string_view sql,
                                                          std::span<const db::Param> params, Map map) {
  // Runs before the query because the statements name tables and columns that must already exist.
  if (auto s = ensure_food_schema(pool); !s) return std::unexpected(s.error());
  auto rows = query_rows(pool, sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Record> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(map(row));
  return out;
}

}  // namespace

std::expected<std::vector<FoodTableSummaryDto>, std::string> load_table_summaries(const db::DbPool& pool) {
  return load_list<FoodTableSummaryDto>(pool, kTableListSql, {}, table_summary_from_row);
}

// Tells two outcomes apart: a failure text when the load went wrong, and an empty optional when no
// comanda has this id.
std::expected<std::optional<FoodCommandSummaryDto>, std::string> load_command_summary(const db::DbPool& pool,
                                                                                       std::int32_t id) {
  const db::Param p[] = {static_cast<std::int64_t>(id)};
  auto list = load_list<FoodCommandSummaryDto>(pool, kOneComandaSql, p, command_summary_from_row);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<FoodCommandSummaryDto>();
  return std::optional<FoodCommandSummaryDto>(std::move(list->front()));
}

std::expected<std::vector<FoodCommandSummaryDto>, std::string> load_open_command_summaries(const db::DbPool& pool) {
  return load_list<FoodCommandSummaryDto>(pool, kOpenComandasSql, {}, command_summary_from_row);
}

// An id that matches nothing gives an empty list, the same as a comanda without items.
std::expected<std::vector<FoodOrderItemDto>, std::string> load_command_items(const db::DbPool& pool,
                                                                             std::int32_t id) {
  const db::Param p[] = {static_cast<std::int64_t>(id)};
  return load_list<FoodOrderItemDto>(pool, kComandaItemsSql, p, order_item_from_row);
}

std::expected<std::vector<FoodOrderItemDto>, std::string> load_production_items(const db::DbPool& pool) {
  return load_list<FoodOrderItemDto>(pool, kProductionItemsSql, {}, order_item_from_row);
}

// Shared form for item lists: a failed load becomes an internal-error reply, and an empty list
// still answers {"items":[]}.
LanReply write_items_reply(const std::expected<std::vector<FoodOrderItemDto>, std::string>& items) {
  if (!items) return lan_error_reply(lan_internal_error(items.error()));
  std::string out = "{\"items\":";
  put_array(out, *items, write_order_item);
  out += '}';
  return lan_json_reply(std::move(out));
}

}  // namespace qv::food
