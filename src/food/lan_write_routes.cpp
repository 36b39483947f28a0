/*
 * Serves the LAN requests that open comandas, launch orders, send items to production, transfer,
 * merge, cancel and change item status, plus two readings: a launch receipt and a bill split. A
 * handler checks its request step by step and the first failed check decides the reply; where
 * there is a body, it is parsed before the session is looked at. Database work comes next, then
 * the events to the devices, the desktop notice and the reply, so a device that reloads on an
 * event finds the change stored. The pool and the settings come from the shared LAN state.
 * Repeated openings and launches are recognised by an operation id and answered from the stored
 * receipt.
 */
#include "food/lan_write_routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <set>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "food/comanda_manage.hpp"
#include "food/food_comandas.hpp"
#include "food/food_dispatch.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food/kitchen_dispatch.hpp"
#include "food/lan_data.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_records.hpp"
#include "food/lan_write_events.hpp"
#include "food/lan_sectors.hpp"
#include "food/lan_server.hpp"
#include "users/session_user.hpp"

namespace qv::food {

namespace {

constexpr std::size_t kOperationIdChars = 80;  // FOOD_OPERACOES_IDEMP.OPERATION_ID
// Starts the 422 replies to a body that parses as JSON but lacks a field or holds one of the wrong
// type.
constexpr std::string_view kBodyRefusal = "Failed to deserialize the JSON body into the target type: ";

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// Body and query refusals go out as plain text; the errors of the later checks go through
// lan_error_reply instead.
LanReply plain_refusal(unsigned status, std::string text) { return {status, std::string(kPlainText), std::move(text)}; }
LanReply body_refusal(const std::string& detail) { return plain_refusal(422, std::string(kBodyRefusal) + detail); }
LanReply refuse(const LanApiError& e) { return lan_error_reply(e); }

// Compact output. With the replace handler, invalid UTF-8 in a name or message becomes U+FFFD,
// where the default handler would throw in the middle of a reply.
std::string dump(const auto& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

LanReply ok_reply(std::string_view message) {
  // ordered_json keeps "ok" ahead of "message"; the plain json type would sort the keys by name.
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["message"] = message;
  return lan_json_reply(dump(j));
}

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx). "ção" has 5 bytes, two of
// them continuations, and gives 3.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A text member of the body: absent gives `fallback` (none: required);
// null and any other type are refused.
std::expected<std::string, LanReply> text_field(const json& body, const char* key, const std::string& record,
                                                std::optional<std::string> fallback) {
  auto it = body.find(key);
  if (it == body.end()) {
    if (fallback) return *fallback;
    return std::unexpected(body_refusal(std::string("missing field `") + key + "`"));
  }
  if (!it->is_string())
    return std::unexpected(
        body_refusal(std::string("invalid type for `") + key + "`: expected a string (struct " + record + ")"));
  return it->get<std::string>();
}

// The operation id of the request: the header, else the body's text.
std::string operation_id_of(const LanRequest& req, const std::string& from_body) {
  // The header wins whenever it is not empty. A body id of nothing but spaces is trimmed to empty
  // and so counts as no id.
  std::string id = header_text(req.headers, "idempotency-key");
  if (id.empty()) id = trimmed(from_body);
  return id;
}

// The limit is in characters, so 80 accented letters of two bytes each still pass. An empty id
// passes too; what it means is up to the caller: an opening then runs without a receipt, a launch
// draws a new id.
std::expected<void, LanApiError> check_operation_id(const std::string& id) {
  if (utf8_chars(id) > kOperationIdChars) return std::unexpected(lan_validation_error("operationId inválido."));
  return {};
}

// Gives the pool after the food tables have been ensured, so the callers can query them straight
// away. Either failure comes back as an error ready for refuse().
std::expected<db::DbPool, LanApiError> ready_pool() {
  auto pool = lan_db_pool(food_lan_state());
  if (!pool) return std::unexpected(pool.error());
  if (auto r = ensure_food_schema(*pool); !r) return std::unexpected(lan_internal_error(r.error()));
  return *pool;
}

// The shared lock lets several requests read the setting at once and is released on return. The
// answer is a snapshot: a caller that needs it twice should keep it, not ask again.
bool auto_print_on() {
  FoodLanState& state = food_lan_state();
  std::shared_lock l(state.settings_lock);
  return state.settings.auto_print;
}

LanApiError internal_from_db(const db::DbError& e) { return lan_internal_error(db::db_error_message(e)); }

// A new launch, a repeated one and a receipt lookup all reply through here, so the device gets one
// format whichever way the receipt was reached.
LanReply receipt_reply(const LaunchOrderReceiptDto& receipt) {
  auto text = write_launch_receipt(receipt);
  if (!text) return refuse(lan_internal_error("Erro ao serializar recibo: " + text.error()));
  return lan_json_reply(std::move(*text));
}

// With `trim`, spaces around the id are dropped before parsing; without it they reach the parser.
// A route without parameters gives none, which the callers answer like an id that does not parse.
std::optional<std::int32_t> path_id(const LanRequest& req, bool trim) {
  if (req.params.empty()) return std::nullopt;
  return parse_lan_i32(trim ? std::string_view(common::trim_unicode_ws(req.params[0])) : std::string_view(req.params[0]));
}

// The statuses in which a comanda's items may still be changed. The comparison is exact, upper
// case included, unlike the one in is_cancelled_status.
bool open_status(std::string_view s) { return s == "ABERTA" || s == "FECHAMENTO"; }

// The item with its comanda's table and status and its sector's name.
std::expected<json, LanApiError> load_item(const db::DbPool& pool, std::int32_t item_id, bool whole_row) {
  // The whole row is for cancelling, which needs the print flag and the production status; the
  // short list is enough for a status change. The LEFT JOIN keeps an item that has no sector,
  // while the inner JOIN makes an item without its comanda read as not found.
  const std::string sql = std::string(whole_row ? "SELECT i.*, s.NOME AS SETOR_NOME, c.ID_MESA"
                                                : "SELECT i.ID, i.ID_COMANDA, i.STATUS, s.NOME AS SETOR_NOME, c.ID_MESA") +
                          ", c.STATUS AS COMANDA_STATUS\n"
                          "FROM FOOD_COMANDA_ITENS i\n"
                          "JOIN FOOD_COMANDAS c ON c.ID = i.ID_COMANDA\n"
                          "LEFT JOIN FOOD_SETORES_IMP s ON s.ID = i.ID_SETOR_IMP\n"
                          "WHERE i.ID = ?";
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {static_cast<std::int64_t>(item_id)};
    return c.query(sql, p);
  });
  if (!rows) return std::unexpected(internal_from_db(rows.error()));
  if (rows->empty()) return std::unexpected(lan_not_found("Item não encontrado."));
  return row_to_json_object(std::move(rows->front()));
}

// An id below 1 stands for no table: 0 gives an empty TableRef, and the command event then uses
// the comanda's own table.
TableRef table_if_any(std::int64_t id) { return id >= 1 ? TableRef(static_cast<std::int32_t>(id)) : TableRef{}; }

}  // namespace

// ---------------------------------------------------------------- readings

std::string_view command_type_for_channel(std::string_view channel) {
  // Spaces and case are ignored, so " table " gives MESA. An unknown or empty channel is not
  // refused but opens a plain COMANDA.
  const std::string c = common::ascii_upper(common::trim_unicode_ws(channel));
  if (c == "TABLE") return "MESA";
  if (c == "COUNTER") return "BALCAO";
  if (c == "PICKUP") return "RETIRADA";
  if (c == "DELIVERY") return "DELIVERY";
  return "COMANDA";
}

// The print flag or the status is enough by itself: an unprinted item already PREPARING counts as
// sent, while one in RECEIVED_BY_SERVER with the flag at 0 does not. The cancel route picks the
// needed permission by this answer.
bool item_sent_to_production(const json& item) {
  if (arg_i64_lan(item, "IMPRESSO_COZINHA") != 0) return true;
  const std::string s = common::ascii_upper(arg_str_lan(item, "PROD_STATUS"));
  return s == "SENT_TO_PRODUCTION" || s == "PREPARING" || s == "READY" || s == "DELIVERED";
}

// Case is ignored but padding is not: "CANCELADO" matches, the same word with a space after it has
// ten characters and does not.
bool is_cancelled_status(std::string_view status) { return status.size() == 9 && common::ascii_lower(status) == "cancelado"; }

void announce_lines_status(const db::DbPool& pool, std::int32_t comanda_id, const std::vector<RoutedItem>& lines,
                           std::string_view status) {
  // Read once, so that all lines of one batch carry the same time.
  const std::int64_t at = now_millis();
  for (const auto& line : lines) publish_item_status(pool, line.id, comanda_id, line.sector, status, at);
}

// ---------------------------------------------------------------- opening

namespace {

// Openings that carry one operation id take turns from the receipt lookup to
// the receipt write, so the same id from many connections opens once.
std::mutex& operation_turn(const std::string& id) {
  // A fixed set of 64 mutexes, so memory does not grow with the ids seen. One id always lands on
  // the same mutex within this process; two different ids may share one and then just wait for
  // each other. Because of that sharing, a thread must not hold two turns at once: the second
  // could be the mutex it already has.
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string>{}(id) % turns.size()];
}

// The optional members are empty for an absent field and for a null alike. peopleCount has its
// default here, since its absence is allowed.
struct OpenCommandRequestDto {
  std::string operation_id, channel;
  std::optional<std::int32_t> table_number;
  std::optional<std::string> command_code, customer_name, customer_phone, delivery_address, delivery_neighborhood, notes;
  std::int32_t people_count = 1;
};

// `nullable` decides whether null counts as absent: it does for tableNumber, while a null
// peopleCount is refused.
std::expected<std::optional<std::int32_t>, LanReply> int32_field(const json& body, const char* key, bool nullable) {
  auto it = body.find(key);
  if (it == body.end() || (nullable && it->is_null())) return std::nullopt;
  // The parser keeps non-negative integers as unsigned, so both kinds are tested, each in its own
  // type. Read as signed, 18446744073709551615 would turn into -1 and pass. 2147483648 is refused
  // for its size and 2.0 because it is a floating-point number.
  const bool fits = (it->is_number_integer() && !it->is_number_unsigned() &&
                     it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                     it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
                    (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max());
  if (!fits)
    return std::unexpected(body_refusal(std::string("invalid type for `") + key +
                                        "`: expected i32 (struct OpenCommandRequestDto)"));
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

// Null and absent both give none; an empty string is kept as a given value.
std::expected<std::optional<std::string>, LanReply> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(body_refusal(std::string("invalid type for `") + key +
                                        "`: expected a string (struct OpenCommandRequestDto)"));
  return it->get<std::string>();
}

// Fields are read in a fixed order and the first bad one makes the refusal. operationId may be
// missing; channel must be present, but its value is not judged here.
std::expected<OpenCommandRequestDto, LanReply> read_open_request(const json& body) {
  OpenCommandRequestDto r;
  auto op = text_field(body, "operationId", "OpenCommandRequestDto", "");
  if (!op) return std::unexpected(op.error());
  r.operation_id = std::move(*op);
  auto channel = text_field(body, "channel", "OpenCommandRequestDto", std::nullopt);
  if (!channel) return std::unexpected(channel.error());
  r.channel = std::move(*channel);
  auto table = int32_field(body, "tableNumber", true);
  if (!table) return std::unexpected(table.error());
  r.table_number = *table;
  // Pairs each JSON key with the member it fills. The pointers lead into `r`, which therefore has
  // to be complete before it is returned.
  std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"commandCode", &r.command_code},       {"customerName", &r.customer_name},
      {"customerPhone", &r.customer_phone},   {"deliveryAddress", &r.delivery_address},
      {"deliveryNeighborhood", &r.delivery_neighborhood}, {"notes", &r.notes}};
  for (auto& [key, slot] : texts) {
    auto t = optional_text(body, key);
    if (!t) return std::unexpected(t.error());
    *slot = std::move(*t);
  }
  auto people = int32_field(body, "peopleCount", false);
  if (!people) return std::unexpected(people.error());
  // An absent peopleCount leaves the default of 1; zero and negative values pass here and are
  // raised to 1 when the payload is built.
  if (*people) r.people_count = **people;
  return r;
}

// Expects the channel already trimmed and in upper case. Any other value, unknown channels
// included, asks for OPEN_TABLE, in line with the plain comanda such a channel opens.
std::string_view permission_for_channel(const std::string& channel) {
  if (channel == "COUNTER" || channel == "PICKUP") return "COUNTER_SERVICE";
  if (channel == "DELIVERY") return "DELIVERY_SERVICE";
  return "OPEN_TABLE";
}

// Gives 0 for whatever is not a plain decimal number, so "12a" is 0 and "-42" is -42.
std::int64_t signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) negative = s.front() == '-', s.remove_prefix(1);
  // Eighteen digits, counted after the sign, always fit 64 bits, so the loop below cannot
  // overflow.
  if (s.empty() || s.size() > 18) return 0;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// Opens a comanda, or answers with the stored summary when the operation id has already opened
// one. The opening itself is done by food_dispatch; this function finds the table, builds the
// payload, adds the contact, stores the summary as the receipt and announces the result.
LanReply open_command(const LanRequest& req) {
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  auto request = read_open_request(*body);
  if (!request) return request.error();
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  const std::string channel = common::ascii_upper(common::trim_unicode_ws(request->channel));
  if (auto p = require_lan_permission(*session, permission_for_channel(channel)); !p) return refuse(p.error());
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  const std::string operation = operation_id_of(req, request->operation_id);
  if (auto c = check_operation_id(operation); !c) return refuse(c.error());

  // Declared outside the `if` so that the lock lasts until the receipt is written. An early return
  // releases it through the destructor.
  std::unique_lock<std::mutex> turn;
  // Without an id there is no lookup, no lock and no receipt: each such request opens a new
  // comanda.
  if (!operation.empty()) {
    turn = std::unique_lock(operation_turn(operation));
    auto rows = db::with_connection(*pool, [&](db::Connection& c) {
      const db::Param p[] = {operation};
      return c.query("SELECT RECEIPT_JSON FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = ?", p);
    });
    if (!rows) return refuse(internal_from_db(rows.error()));
    // Receipts of launches live in the same table, so a stored text is sent back as the reply,
    // unchanged, only if it reads as a summary.
    if (!rows->empty() && !rows->front().empty())
      if (auto text = std::get_if<std::string>(&rows->front()[0].value); text && reads_as_command_summary(*text))
        return lan_json_reply(*text);
  }
  const std::string type(command_type_for_channel(channel));
  TableRef table;
  if (request->table_number) {
    const std::int32_t n = *request->table_number;
    // Table numbers are stored as text, with or without a leading zero: for 5 the query tries "5",
    // "05" and the row id 5; 12 needs no padding.
    std::string padded = std::to_string(n);
    if (padded.size() < 2) padded.insert(0, 2 - padded.size(), '0');
    auto rows = db::with_connection(*pool, [&](db::Connection& c) {
      const db::Param p[] = {std::to_string(n), padded, static_cast<std::int64_t>(n)};
      return c.query("SELECT FIRST 1 ID FROM FOOD_MESAS WHERE ATIVO = 1 AND (TRIM(NUMERO) = ? OR TRIM(NUMERO) = ? OR ID = ?)",
                     p);
    });
    if (!rows) return refuse(internal_from_db(rows.error()));
    if (!rows->empty() && !rows->front().empty())
      if (auto v = std::get_if<std::int64_t>(&rows->front()[0].value)) table = static_cast<std::int32_t>(*v);
  }
  // Only the TABLE channel insists on a table. For the others, a number that matches none leaves
  // the comanda without a table, and idMesa goes as 0.
  if (channel == "TABLE" && !table)
    return refuse(lan_validation_error("Mesa informada não foi encontrada no cadastro do PDV."));
  const std::string phone = trimmed(request->customer_phone.value_or(""));
  const std::string address = trimmed(request->delivery_address.value_or(""));
  const std::string neighbourhood = trimmed(request->delivery_neighborhood.value_or(""));
  // Street "A" with neighbourhood "B" gives "A - B", and "A" alone stays "A". A neighbourhood
  // without a street gives an empty text.
  const std::string delivery = address.empty() ? "" : neighbourhood.empty() ? address : address + " - " + neighbourhood;
  // What the device left out goes as an empty text. The party is at least 1, so 0 or -3 becomes 1,
  // and a user id that is not a decimal number goes as 0.
  json payload = {{"tipo", type},
                  {"idMesa", table.value_or(0)},
                  {"codigo", request->command_code.value_or("")},
                  {"clienteNome", request->customer_name.value_or("")},
                  {"garcomId", signed_decimal(session->user_id)},
                  {"garcomNome", session->display_name},
                  {"pessoas", std::max(request->people_count, 1)},
                  {"observacoes", request->notes.value_or("")},
                  {"endereco", delivery},
                  {"origem", "GARCOM_LAN"}};
  // A takeaway is stored as a table comanda; it must not carry the table fee.
  if (channel == "PICKUP") payload["taxaServicoPct"] = 0;
  auto opened = food_dispatch(*pool, "food.comanda.open", payload);
  // The dispatch has three outcomes: the operation was not taken, it failed with a text meant for
  // the user, or it returned a value.
  if (opened.is_not_mine()) return refuse(lan_open_command_failed());
  if (opened.is_error()) return refuse(lan_validation_error(opened.error));
  const std::int64_t id = arg_i64_lan(opened.value, "id");
  // Tested before the cast to 32 bits, which would otherwise turn a larger id into that of some
  // other comanda. A reply without a usable id is refused as well.
  if (id < 1 || id > std::numeric_limits<std::int32_t>::max()) return refuse(lan_open_command_failed());
  const auto comanda = static_cast<std::int32_t>(id);
  // The comanda exists by now, so a failure to store the contact does not refuse the opening.
  if (!phone.empty() || !delivery.empty()) (void)set_comanda_contact(*pool, phone, delivery, comanda);
  auto summary = command_summary_text(*pool, comanda);
  if (!summary) return refuse(lan_internal_error(summary.error()));
  if (!*summary) return refuse(lan_internal_error("Comanda criada não encontrada."));
  // Must come before the turn is given up: the next request with this id has to find the row, or
  // it would open a second comanda. A failed write does not change the reply, since the comanda is
  // open.
  if (!operation.empty()) (void)store_open_command_receipt(*pool, operation, session->terminal_id, comanda, **summary);
  // Released before the events, so that requests waiting on this mutex do not wait for the
  // broadcast too.
  if (turn.owns_lock()) turn.unlock();
  publish_command_updated(*pool, comanda, table);
  notify_desktop("command_opened");
  return lan_json_reply(std::move(**summary));
}

// ---------------------------------------------------------------- launch and receipts

LanReply launch_order_route(const LanRequest& req) {
  // commandId is required and must be a string: "12" is accepted, the number 12 is refused with
  // 422. Its content is parsed further down, after the session and the permission.
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  const std::string record = "LaunchOrderRequestDto";
  auto op = text_field(*body, "operationId", record, "");
  if (!op) return op.error();
  auto uuid = text_field(*body, "orderUuid", record, "");
  if (!uuid) return uuid.error();
  auto command = text_field(*body, "commandId", record, std::nullopt);
  if (!command) return command.error();
  // Looked up apart from read_launch_items, so that a missing list and a badly formed one get
  // different messages. An empty list is well formed and is refused later, as a validation error.
  auto items_it = body->find("items");
  if (items_it == body->end()) return body_refusal("missing field `items`");
  auto items = read_launch_items(*items_it);
  if (!items) return body_refusal(items.error());

  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  if (auto p = require_lan_permission(*session, "LAUNCH_ORDER"); !p) return refuse(p.error());
  if (items->empty()) return refuse(lan_validation_error("Adicione ao menos um item antes de lançar o pedido."));
  auto comanda = parse_lan_i32(common::trim_unicode_ws(*command));
  if (!comanda) return refuse(lan_validation_error("ID de comanda inválido."));
  std::string operation = operation_id_of(req, *op);
  // A launch is always stored under some id. A fresh one matches no earlier launch, so a device
  // that sends none gets no protection against repeats.
  if (operation.empty()) operation = users::new_uuid_v4();
  if (auto c = check_operation_id(operation); !c) return refuse(c.error());
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  // Read once for the whole request: the status announced and the decision to print must agree
  // even if the setting changes meanwhile.
  const bool print = auto_print_on();

  LaunchRequest launch{operation, *comanda, std::move(*items), session->display_name, session->terminal_id};
  auto outcome = run_launch_order(*pool, launch);
  // The kind of refusal is chosen from the text of the database error.
  if (!outcome) return refuse(classify_launch_error(db::db_error_message(outcome.error())));
  // A repeat gets the first launch's receipt and stops here. Going on would announce the lines
  // again and print their tickets a second time.
  if (outcome->replayed) return receipt_reply(outcome->receipt);

  // Announced before the dispatch starts, so that its correction of a line
  // no printer took always comes after.
  announce_lines_status(*pool, *comanda, outcome->routed, print ? "SENT_TO_PRODUCTION" : "RECEIVED_BY_SERVER");
  if (print) spawn_kitchen_dispatch(outcome->routed, *pool, *comanda);
  // Without a table in the outcome, the event falls back on the comanda's own.
  publish_command_updated(*pool, *comanda, outcome->has_table ? TableRef(outcome->table_id) : TableRef{});
  notify_desktop("order_launched");
  return receipt_reply(outcome->receipt);
}

// Lets a device ask what became of a launch, for instance after losing the reply. The stored text
// is parsed and written again, not passed on raw, so a damaged one gives an error and not a
// receipt.
LanReply get_operation_receipt(const LanRequest& req) {
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  const std::string id = req.params.empty() ? std::string() : trimmed(req.params[0]);
  if (id.empty()) return refuse(lan_validation_error("operationId inválido."));
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  // The id comes from the path unmeasured: cast, since a "?" takes the width
  // of the column beside it and a longer id would fail instead of finding nothing.
  auto rows = db::with_connection(*pool, [&](db::Connection& c) {
    const db::Param p[] = {id};
    // A row with no TIPO counts as a launch. Receipts of any other kind are treated as not found.
    return c.query(
        "SELECT RECEIPT_JSON FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = CAST(? AS VARCHAR(8191)) "
        "AND COALESCE(TIPO, 'LAUNCH_ORDER') = 'LAUNCH_ORDER'",
        p);
  });
  if (!rows) return refuse(internal_from_db(rows.error()));
  // Points into `rows`, which must stay alive until the receipt is parsed. It remains null when
  // there is no row or the column holds no text, and both cases answer as not found.
  const std::string* text = nullptr;
  if (!rows->empty() && !rows->front().empty()) text = std::get_if<std::string>(&rows->front()[0].value);
  if (!text) return refuse(lan_operation_not_found());
  auto receipt = read_launch_receipt(*text);
  if (!receipt) return refuse(lan_internal_error("Recibo idempotente corrompido: " + receipt.error()));
  return receipt_reply(*receipt);
}

// ---------------------------------------------------------------- production

LanReply send_to_production(const LanRequest& req) {
  // Prints what the kitchen has not received, marks as sent the items that reached it and
  // announces those. Items that no printer took stay pending and are named in the reply by sector.
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  // Either permission is enough, hence the direct test: require_lan_permission takes a single one.
  if (!session->permissions.contains("LAUNCH_ORDER") && !session->permissions.contains("VIEW_PRODUCTION"))
    return refuse(lan_forbidden("Sem permissão para enviar itens para produção."));
  auto id = path_id(req, false);
  if (!id) return refuse(lan_validation_error("ID de comanda inválido."));
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());

  // Filled inside the locked block and used after it for the events and the reply. In that block
  // the print is called with lock_held, because this thread already owns the comanda's print lock
  // and taking it again would block it for good.
  std::vector<RoutedItem> pending, sent;
  TableRef table;
  std::string missed;
  {
    // From the pending query to the marking no other print of this comanda
    // runs, so two requests never both find the same items pending.
    std::unique_lock turn(comanda_print_lock(*id));
    // Takes active items that were not printed, and also printed ones whose status still says they
    // were not sent. An item without a sector counts as 'Cozinha'.
    auto rows = db::with_connection(*pool, [&](db::Connection& c) {
      const db::Param p[] = {static_cast<std::int64_t>(*id)};
      return c.query(
          "SELECT i.ID, COALESCE(s.NOME, 'Cozinha') AS SETOR_NOME, i.IMPRESSO_COZINHA\n"
          "FROM FOOD_COMANDA_ITENS i\n"
          "LEFT JOIN FOOD_SETORES_IMP s ON s.ID = i.ID_SETOR_IMP\n"
          "WHERE i.ID_COMANDA = ? AND i.STATUS = 'ATIVO'\n"
          "AND (i.IMPRESSO_COZINHA = 0 OR i.PROD_STATUS IN ('PENDING_SEND', 'RECEIVED_BY_SERVER'))\n"
          "ORDER BY i.ID",
          p);
    });
    if (!rows) return refuse(internal_from_db(rows.error()));
    // Items whose ticket came out earlier; this print may not list them, yet they count as
    // delivered to the kitchen.
    std::set<std::int64_t> printed_before;
    for (auto& r : *rows) {
      json row = row_to_json_object(std::move(r));
      pending.push_back({static_cast<std::int32_t>(arg_i64_lan(row, "ID")),
                         std::string(classify_sector_name(arg_str_lan(row, "SETOR_NOME")))});
      if (arg_i64_lan(row, "IMPRESSO_COZINHA") != 0) printed_before.insert(pending.back().id);
    }
    // Unattended: this caller has no ticket page to print instead, so only
    // what a printer took goes to production; the rest stays in the
    // desktop's pending list.
    auto printed = print_kitchen_tickets(*pool, json{{"comandaId", *id}},
                                         KitchenPrintOptions{.unattended = true, .lock_held = true});
    if (!printed) return refuse(lan_internal_error(printed.error()));
    // The items this print marked. Without the list the set stays empty and just those printed
    // earlier count. With 1, 2 and 3 pending, 1 marked now and 3 printed before, `sent` becomes 1
    // and 3, and 2 is missed.
    std::set<std::int64_t> reached;
    if (auto m = printed->find("markedItemIds"); m != printed->end() && m->is_array())
      for (const auto& v : *m)
        if (v.is_number_integer()) reached.insert(v.get<std::int64_t>());
    // A line printed earlier whose status lagged behind is not printed again,
    // but it did reach the kitchen.
    for (const auto& p : pending)
      if (reached.contains(p.id) || printed_before.contains(p.id)) sent.push_back(p);
    // " (Cozinha, Bar)": where the order waits, for the waiter to tell the cashier.
    if (sent.size() < pending.size())
      if (auto names = sectors_not_sent(*printed); !names.empty()) missed = " (" + names + ")";
    // Returns before the marking and the events, so the items stay pending. With nothing pending
    // at all the request is no failure and goes on.
    if (sent.empty() && !pending.empty())
      return refuse(lan_internal_error("Nenhum item chegou à impressora da produção" + missed +
                                       ". Os itens continuam pendentes para impressão no caixa."));
    // `ids` is what should be marked, `changed` what the update really altered; the second trims
    // the list to announce.
    std::vector<std::int32_t> ids, changed;
    for (const auto& p : sent) ids.push_back(p.id);
    auto marked = mark_items_sent_to_production(*pool, ids, *id, &changed);
    if (!marked) return refuse(internal_from_db(marked.error()));
    // The marking also returns the comanda's table, which saves a query for the event below.
    table = *marked;
    // A line the kitchen moved on (or a device cancelled) during the print is
    // not announced as sent again.
    std::erase_if(sent, [&](const RoutedItem& p) { return std::find(changed.begin(), changed.end(), p.id) == changed.end(); });
  }
  // Runs after the print lock is released, so that another print of this comanda does not wait for
  // the broadcast.
  announce_lines_status(*pool, *id, sent, "SENT_TO_PRODUCTION");
  publish_command_updated(*pool, *id, table);
  notify_desktop("sent_to_production");
  // Answered this late because the command event and the desktop notice go out even when there was
  // nothing to send.
  if (pending.empty()) return ok_reply("Nenhum item pendente para envio.");
  std::string message = std::to_string(sent.size()) + " item(ns) enviado(s) para produção.";
  if (sent.size() < pending.size())
    message += " " + std::to_string(pending.size() - sent.size()) + " item(ns) não chegou(aram) à impressora" + missed +
               " e continua(m) pendente(s) no caixa.";
  return ok_reply(message);
}

// ---------------------------------------------------------------- split preview

namespace {

// "people" of an urlencoded query: none when absent; a refusal when given
// twice or not a signed 32-bit integer.
std::expected<std::optional<std::int32_t>, LanReply> people_of(std::string_view query) {
  // Walks the pairs by hand and ignores other keys. The result stays empty if "people" does not
  // occur, which the caller takes as 1.
  std::optional<std::int32_t> people;
  bool seen = false;
  std::size_t start = 0;
  // `start` passes the end once the last pair is read. "people=4&x=1" has 12 characters: the pairs
  // end at 8 and 12, `start` becomes 9 and then 13, and the loop stops. An empty query is skipped.
  while (start <= query.size() && !query.empty()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    auto eq = pair.find('=');
    // A pair without "=" is all key, with an empty value.
    std::string_view key = pair.substr(0, eq), value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (key != "people") continue;
    if (seen) return std::unexpected(plain_refusal(400, "Failed to deserialize query string: duplicate field `people`"));
    seen = true;
    std::string decoded;
    // Decodes "+" to a space and %XX to a byte, so "%34" gives "4". A "%" without two hex digits
    // after it is copied as it stands; as the digits are checked first, stoi cannot throw.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '+') decoded += ' ';
      else if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
        decoded += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else decoded += value[i];
    }
    people = parse_lan_i32(decoded);
    if (!people)
      return std::unexpected(
          plain_refusal(400, "Failed to deserialize query string: people: invalid digit found in string"));
  }
  return people;
}

}  // namespace

// Works out the bill split without storing or announcing anything. The query is checked first, so
// a bad "people" is refused before the session is looked at.
LanReply split_preview(const LanRequest& req) {
  auto people = people_of(req.query);
  if (!people) return people.error();
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  if (auto p = require_lan_permission(*session, "SPLIT_BILL_PREVIEW"); !p) return refuse(p.error());
  auto id = path_id(req, false);
  if (!id) return refuse(lan_validation_error("ID de comanda inválido."));
  // Absent gives 1, 0 gives 1 and 150 gives 99, so the totals are never divided by zero.
  const std::int32_t split = !*people ? 1 : std::clamp(**people, 1, 99);
  auto pool = lan_db_pool(food_lan_state());
  if (!pool) return refuse(pool.error());
  auto read = get_comanda(*pool, json{{"id", *id}});
  if (!read) {
    // The not-found case is known only by its message, so rewording that text in get_comanda would
    // turn it into an internal error.
    if (read.error().find("não encontrada") != std::string::npos) return refuse(lan_not_found(read.error()));
    return refuse(lan_internal_error(read.error()));
  }
  // A named object because the references below may bind to it and are used until the totals are
  // computed. A missing section then reads as one without fields.
  const json empty = json::object();
  const json& totals_in = read->contains("totais") ? (*read)["totais"] : empty;
  const json& comanda = read->contains("comanda") ? (*read)["comanda"] : empty;
  // Only the item subtotal is taken from the totals already read. The fee, the delivery charge and
  // the discount come from the comanda's row and are combined again here, because the number of
  // people enters the calculation.
  const json t = comanda_totals(arg_opt_f64(totals_in, "subtotalItens"), arg_opt_f64(comanda, "TAXA_SERVICO_PCT"),
                                arg_opt_f64(comanda, "TAXA_ENTREGA"), arg_opt_f64(comanda, "DESCONTO"), split);
  // Amounts go out as an object holding a number of cents, so the device does not receive
  // fractional money.
  const auto money = [&](const char* key) {
    nlohmann::ordered_json m;
    m["cents"] = money_to_cents(arg_opt_f64(t, key));
    return m;
  };
  nlohmann::ordered_json out;
  out["commandId"] = std::to_string(*id);
  out["splitCount"] = split;
  out["subtotal"] = money("subtotalItens");
  out["serviceFee"] = money("taxaServico");
  out["deliveryFee"] = money("taxaEntrega");
  out["discount"] = money("desconto");
  out["total"] = money("totalFinal");
  out["amountPerPerson"] = money("valorPorPessoa");
  return lan_json_reply(dump(out));
}

// ---------------------------------------------------------------- transfer and merge

LanReply transfer_command(const LanRequest& req) {
  // Moves a comanda to another table. The device names the destination as text, which
  // find_active_table resolves; the move itself is left to food_dispatch.
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  auto target = text_field(*body, "targetTableId", "TransferRequestDto", std::nullopt);
  if (!target) return target.error();
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  if (auto p = require_lan_permission(*session, "TRANSFER_TABLE_OR_COMMAND"); !p) return refuse(p.error());
  auto id = path_id(req, true);
  if (!id) return refuse(lan_validation_error("ID de comanda inválido."));
  const std::string destination = trimmed(*target);
  if (destination.empty()) return refuse(lan_validation_error("Informe a mesa de destino."));
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  auto table = find_active_table(*pool, destination);
  if (!table) return refuse(internal_from_db(table.error()));
  if (!*table) return refuse(lan_not_found("Mesa de destino não encontrada."));
  // Read before the move, since afterwards the comanda points to the new table. If the read fails
  // the transfer still goes on, and the old table just gets no event.
  auto before = table_of_comanda(*pool, *id);
  TableRef previous;
  if (before) previous = *before;
  auto outcome = food_dispatch(*pool, "food.comanda.transfer", json{{"comandaId", *id}, {"novaMesaId", **table}});
  if (outcome.is_not_mine()) return refuse(lan_internal_error("Operação de transferência indisponível."));
  if (outcome.is_error()) {
    // An occupied table is told from other refusals by this word in the message, so the wording is
    // part of the contract with the operation.
    if (outcome.error.find("ocupada") != std::string::npos) return refuse(lan_conflict(outcome.error));
    return refuse(lan_validation_error(outcome.error));
  }
  (void)bump_comanda_version(*pool, *id);
  // Both tables change. Moving from table 3 to table 8 sends TABLE_UPDATED for 3, then
  // COMMAND_UPDATED, then TABLE_UPDATED for 8.
  if (previous) publish_table_updated(*pool, *previous);
  publish_command_updated(*pool, *id, *table);
  notify_desktop("table_transferred");
  return ok_reply("Mesa transferida com sucesso.");
}

// The comanda in the path receives the items and the one in the body is merged into it; swapping
// the two ids would reverse the merge.
LanReply merge_commands(const LanRequest& req) {
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  auto source = text_field(*body, "sourceCommandId", "MergeRequestDto", std::nullopt);
  if (!source) return source.error();
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  if (auto p = require_lan_permission(*session, "MERGE_COMMANDS"); !p) return refuse(p.error());
  auto destination = path_id(req, true);
  if (!destination) return refuse(lan_validation_error("ID da comanda de destino inválido."));
  auto origin = parse_lan_i32(common::trim_unicode_ws(*source));
  if (!origin) return refuse(lan_validation_error("ID da comanda de origem inválido."));
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  // Read before the merge, while the origin still has its table. A failed read does not stop the
  // merge: both stay empty, the origin's table gets no event and the destination's is looked up
  // from the comanda.
  auto tables = tables_of_comandas(*pool, *origin, *destination);
  std::pair<TableRef, TableRef> known;
  if (tables) known = *tables;
  auto outcome = food_dispatch(*pool, "food.comanda.merge", json{{"origemId", *origin}, {"destinoId", *destination}});
  if (outcome.is_not_mine()) return refuse(lan_internal_error("Operação de unificação indisponível."));
  if (outcome.is_error()) return refuse(lan_validation_error(outcome.error));
  (void)bump_comanda_version(*pool, *destination);
  // The origin's table is announced by itself; the destination's follows with the command event.
  if (known.first) publish_table_updated(*pool, *known.first);
  publish_command_updated(*pool, *destination, known.second);
  notify_desktop("commands_merged");
  return ok_reply("Comandas unificadas com sucesso.");
}

// ---------------------------------------------------------------- one item

LanReply cancel_order_item_route(const LanRequest& req) {
  // Cancels one item. The permission needed depends on whether the item has reached production, so
  // the item is loaded before any permission is checked.
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  auto reason = text_field(*body, "reason", "CancelItemRequestDto", "");
  if (!reason) return reason.error();
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  auto id = path_id(req, true);
  if (!id) return refuse(lan_validation_error("ID de item inválido."));
  const std::string motive = trimmed(*reason);
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  auto item = load_item(*pool, *id, true);
  if (!item) return refuse(item.error());
  // A repeated cancellation succeeds without writing or announcing again. It is tested before the
  // comanda's status, so a retry gets this answer even if the comanda has closed in the meantime.
  if (is_cancelled_status(arg_str_lan(*item, "STATUS"))) return ok_reply("Item já estava cancelado.");
  if (!open_status(arg_str_lan(*item, "COMANDA_STATUS")))
    return refuse(lan_conflict("Comanda já foi fechada ou cancelada."));
  const bool sent = item_sent_to_production(*item);
  if (sent) {
    if (auto p = require_lan_permission(*session, "CANCEL_SENT_ITEM"); !p) return refuse(p.error());
    // The reason is compulsory only for items already sent; for the others it may be left out.
    if (motive.empty())
      return refuse(lan_validation_error("Informe o motivo do cancelamento para itens já enviados à produção."));
  } else if (!session->permissions.contains("CANCEL_UNSENT_ITEM") && !session->permissions.contains("CANCEL_SENT_ITEM")) {
    // The right to cancel sent items covers unsent ones too, so this refusal needs both to be
    // missing.
    return refuse(lan_cancel_forbidden());
  }
  const auto comanda = static_cast<std::int32_t>(arg_i64_lan(*item, "ID_COMANDA"));
  const TableRef table = table_if_any(arg_i64_lan(*item, "ID_MESA"));
  const std::string sector(classify_sector_name(arg_str_lan(*item, "SETOR_NOME")));
  // The name comes first, so that shortening the note cuts the reason and not who cancelled:
  // "CANCELADO (Ana): pedido errado".
  std::string note = "CANCELADO (" + session->display_name + ")";
  if (!motive.empty()) note += ": " + motive;
  note = common::first_chars(note, 290);
  // Checked again under the comanda's lock: a close or merge may have taken
  // the comanda since the read above.
  auto w = cancel_order_item(*pool, note, *id, comanda);
  if (!w) return refuse(internal_from_db(w.error()));
  // Each outcome but Cancelled returns here, so the ticket and the events below follow just the
  // request that really cancelled the item.
  switch (*w) {
    case ItemCancellation::Cancelled: break;
    case ItemCancellation::AlreadyCancelled: return ok_reply("Item já estava cancelado.");
    case ItemCancellation::ComandaClosed: return refuse(lan_conflict("Comanda já foi fechada ou cancelada."));
    case ItemCancellation::NotFound: return refuse(lan_not_found("Item não encontrado."));
  }
  // The kitchen gets a cancellation ticket only for an item it had received. The result is
  // ignored, since the item is cancelled whether or not the ticket prints.
  if (sent && auto_print_on())
    (void)print_kitchen_tickets(*pool, json{{"comandaId", comanda}, {"cancelItemId", *id}});
  publish_item_status(*pool, *id, comanda, sector, "CANCELLED", now_millis());
  publish_command_updated(*pool, comanda, table);
  notify_desktop("item_cancelled");
  return ok_reply("Item cancelado com sucesso.");
}

// Sets an item's production status as reported by the kitchen. Unlike the cancel route, it needs
// one fixed permission, checked before the item is read.
LanReply update_item_status(const LanRequest& req) {
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  auto status_text = text_field(*body, "status", "UpdateItemStatusRequestDto", std::nullopt);
  if (!status_text) return status_text.error();
  auto session = require_lan_session(req.headers);
  if (!session) return refuse(session.error());
  if (auto p = require_lan_permission(*session, "UPDATE_KITCHEN_STATUS"); !p) return refuse(p.error());
  auto id = path_id(req, true);
  if (!id) return refuse(lan_validation_error("ID de item inválido."));
  const std::string status = common::ascii_upper(common::trim_unicode_ws(*status_text));
  // The text is already trimmed and in upper case, so " ready " is accepted. CANCELLED is not in
  // the set: cancelling has its own route, with its own permissions and note.
  static const std::set<std::string, std::less<>> accepted = {"PENDING_SEND", "RECEIVED_BY_SERVER",
                                                               "SENT_TO_PRODUCTION", "PREPARING", "DELIVERED", "READY"};
  if (!accepted.contains(status)) return refuse(lan_validation_error("Status de produção inválido: " + status));
  auto pool = ready_pool();
  if (!pool) return refuse(pool.error());
  auto item = load_item(*pool, *id, false);
  if (!item) return refuse(item.error());
  // Here a cancelled item is a conflict and not a quiet success, because the status asked for
  // cannot be applied to it.
  if (is_cancelled_status(arg_str_lan(*item, "STATUS"))) return refuse(lan_cancelled_item_conflict());
  if (!open_status(arg_str_lan(*item, "COMANDA_STATUS")))
    return refuse(lan_conflict("Comanda já foi fechada ou cancelada."));
  const auto comanda = static_cast<std::int32_t>(arg_i64_lan(*item, "ID_COMANDA"));
  const TableRef table = table_if_any(arg_i64_lan(*item, "ID_MESA"));
  const std::string sector(classify_sector_name(arg_str_lan(*item, "SETOR_NOME")));
  auto w = set_item_production_status(*pool, status, *id, comanda);
  if (!w) return refuse(internal_from_db(w.error()));
  // The write can still report that it did not apply, although the item was fine when read. That
  // is answered like the cancelled item above, and no event goes out.
  if (!*w) return refuse(lan_cancelled_item_conflict());
  publish_item_status(*pool, *id, comanda, sector, status, now_millis());
  publish_command_updated(*pool, comanda, table);
  notify_desktop("item_status_updated");
  return ok_reply("Status de produção atualizado.");
}

// ---------------------------------------------------------------- the table of routes

void append_lan_write_routes(std::vector<LanRoute>& r) {
  // The flag is true for the routes whose handler reads a JSON body and false for the rest, so it
  // has to change along with the handler. The value matched by the braces reaches the handler as
  // params[0].
  r.push_back({"POST", "/api/food/v1/commands", true, open_command});
  r.push_back({"POST", "/api/food/v1/orders", true, launch_order_route});
  r.push_back({"GET", "/api/food/v1/operations/{operationId}", false, get_operation_receipt});
  r.push_back({"POST", "/api/food/v1/commands/{id}/send-production", false, send_to_production});
  r.push_back({"GET", "/api/food/v1/commands/{id}/split-preview", false, split_preview});
  r.push_back({"POST", "/api/food/v1/commands/{id}/transfer", true, transfer_command});
  r.push_back({"POST", "/api/food/v1/commands/{id}/merge", true, merge_commands});
  r.push_back({"POST", "/api/food/v1/order-items/{id}/cancel", true, cancel_order_item_route});
  r.push_back({"PUT", "/api/food/v1/order-items/{id}/status", true, update_item_status});
}

}  // namespace qv::food
