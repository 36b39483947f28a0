// Any bytes at all, as a page or a peer could send them, through the request
// body reader, the IPC message reader and the readers of the channels'
// payloads (amounts, ids, quantities, texts). A crash, a sanitizer report or
// a broken promise of the body reader (a value deeper than its bound, a value
// that does not print and read back the same) stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc_message.hpp"
#include "app/session_payload.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "common/request_body.hpp"
#include "common/text.hpp"

namespace {

using json = nlohmann::json;
using namespace qv;

std::size_t depth_of(const json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Every reader a dispatcher applies to one member of its payload.
void read_member(const json& payload, std::string_view key) {
  (void)common::arg_f64(payload, key);
  (void)common::arg_i64(payload, key);
  const json& v = common::json_member(payload, key);
  (void)common::json_value_as_f64(v);
  (void)common::json_value_as_text(v);
  (void)common::normalize_item_type(v);
  auto cents = db::parse_money_cents(v);
  auto id = db::parse_id(v);
  if (cents) check(*cents >= 0);
  if (id) check(*id > 0);
  if (v.is_string()) {
    // Texts as the writes cut and fold them before they reach a column.
    const std::string& text = v.get_ref<const std::string&>();
    (void)common::parse_decimal_br(text);
    const std::string cut = common::first_chars(common::trim_unicode_ws(text), 50);
    check(common::sanitize_utf8(cut) == cut && common::utf8_length(cut) <= 50);
    (void)common::upper_no_accents(cut);
    (void)common::to_upper_unicode(cut);
  }
  const double q = common::json_value_as_f64(v);
  (void)db::line_total_cents(cents ? *cents : 1999, q);
  (void)common::round_cents(q);
}

void read_payload(const json& data) {
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      read_member(data, key);
      if (value.is_object())
        for (const auto& [inner, ignored] : value.items()) read_member(value, inner);
      if (value.is_array())
        for (const auto& item : value)
          if (item.is_object())
            for (const auto& [inner, ignored] : item.items()) read_member(item, inner);
    }
  } else if (data.is_array()) {
    for (const auto& item : data) read_member(json{{"v", item}}, "v");
  } else {
    read_member(json{{"v", data}}, "v");
  }
}

void exercise(const std::string& body) {
  // The raw text as a typed amount, the way a screen's field reaches the readers.
  (void)common::parse_decimal_br(body);
  (void)db::parse_money_cents(json(body));
  (void)db::parse_id(json(body));

  auto value = common::read_request_body(body);
  if (value) {
    check(depth_of(*value) <= common::kMaxRequestDepth);
    const std::string printed = value->dump(-1, ' ', false, json::error_handler_t::strict);
    auto again = common::read_request_body(printed);
    check(again.has_value() && *again == *value);
    read_payload(*value);
  } else {
    check(value.error() == common::kInvalidRequest);
  }

  auto call = app::read_ipc_message(body);
  if (call) {
    read_payload(call->data);
    const json user = {{"id", 1}, {"nome", "Operador"}, {"privilegio", "Caixa"}};
    read_payload(app::attach_session_user(call->data, call->channel, user));
  }
  const std::string reply = app::answer_ipc_message(body, [](std::string_view, const json& data) -> app::IpcReply {
    return json{{"echo", data}};
  });
  if (reply.size() <= common::kMaxRequestBodyBytes) check(common::read_request_body(reply).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  exercise(std::string(reinterpret_cast<const char*>(bytes), size));
  // The first byte also asks for the rest wrapped in that many arrays, so
  // that nesting around the bound is one mutation away.
  if (size > 0) {
    const std::size_t levels = bytes[0] % 80;
    exercise(std::string(levels, '[') + std::string(reinterpret_cast<const char*>(bytes) + 1, size - 1) +
             std::string(levels, ']'));
  }
  return 0;
}
