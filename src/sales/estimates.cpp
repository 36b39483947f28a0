/*
 * Turns the three estimate operations into Firebird reads and writes and hands back a result or an
 * error text. estimates_dispatch picks the operation by name. A save checks the whole payload
 * before it opens a transaction, then writes one header row and its item rows under a new number.
 * A load finds a pending header by its number, reads its items over the same connection and
 * reshapes both into the JSON of a cart. No state is kept between calls; what a save and a later
 * load share is in ORCAMENTOS and ORCAMENTO_ITENS.
 */
#include "sales/estimates.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "catalog/extras_args.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"

namespace qv::sales {
namespace {

namespace args = catalog::args;

DispatchOutcome answer(std::expected<json, std::string> r) {
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

// Null when obj is no object or lacks the key; a key that holds JSON null still gives a pointer.
// The pointer looks into obj, so obj must outlive it.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<int32_t> i32_of(const json* v) { return v ? estimate_value_as_i32(*v) : std::nullopt; }

// A number as it is; a text with "." as its separator, read whole (an
// exponent allowed), else 0; anything else 0.
double money_of(const json* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0;
  const std::string_view t = common::trim_unicode_ws(v->get_ref<const std::string&>());
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // The text must be consumed to its end: "12.50" gives 12.5 and "1e2" gives 100, but "12,50"
  // stops at the comma and gives 0.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return d;
}

// from_chars also reads "inf" and "nan", so the finite test matters for texts too. Zero passes,
// negatives do not.
bool valid_amount(double d) { return std::isfinite(d) && d >= 0; }

// One checked cart line: product and quantity are above zero, and the price is finite and not
// negative.
struct EstimateLine {
  int32_t product = 0;
  int32_t quantity = 0;
  double price = 0;
};

std::expected<json, std::string> save_estimate(const db::DbPool& pool, const json& payload) {
  const json* items = member(payload, "itens");
  if (!items || !items->is_array()) return std::unexpected(std::string(kEstimateBadItems));
  if (items->empty()) return std::unexpected(std::string(kEstimateEmpty));
  // Stays SQL NULL unless the payload brings a customer with a positive id. A missing or
  // unreadable customer is no error: the estimate is saved without one.
  db::Param customer = std::monostate{};
  if (const json* c = member(payload, "cliente"); c && c->is_object())
    if (auto id = i32_of(member(*c, "id")); id && *id > 0) customer = int64_t{*id};
  const double total = money_of(member(payload, "total"));
  if (!valid_amount(total)) return std::unexpected(std::string(kEstimateBadTotal));

  std::vector<EstimateLine> lines;
  lines.reserve(items->size());
  // The first bad line refuses the whole estimate, before anything is written. Quantities are
  // whole: 2.0 is taken as 2, while 1.5 is refused.
  for (const json& e : *items) {
    EstimateLine l;
    auto product = i32_of(member(e, "id"));
    if (!product || *product <= 0) return std::unexpected(std::string(kEstimateBadProduct));
    auto quantity = i32_of(member(e, "quantidade"));
    if (!quantity || *quantity <= 0) return std::unexpected(std::string(kEstimateBadQuantity));
    const double price = money_of(member(e, "preco"));
    if (!valid_amount(price)) return std::unexpected(std::string(kEstimateBadPrice));
    lines.push_back({*product, *quantity, price});
  }

  // Read committed: a save that follows one still open waits on its number
  // and, once that one commits, runs again over the new highest number.
  auto work = [&](db::Tx& tx) -> db::ClientResult<int64_t> {
    // The number is read inside the work function, so a repeated run computes it afresh; the
    // captured values are only read, which keeps a repeat harmless. With 41 as the highest number
    // the next is 42, and an empty table gives 1.
    auto next = tx.query_one("SELECT COALESCE(MAX(ID), 0) + 1 AS NEXT_ID FROM ORCAMENTOS");
    if (!next) return std::unexpected(std::move(next.error()));
    int64_t id = 1;
    if (*next && !(*next)->empty())
      if (auto n = args::value_as_i64((**next)[0].value);
          n && *n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max())
        id = *n;
    const db::Param header[] = {id, customer, total};
    if (auto r = tx.exec("INSERT INTO ORCAMENTOS (ID, ID_CLIENTE, VALOR_TOTAL, STATUS) VALUES (?, ?, ?, 'PENDENTE')",
                         header);
        !r)
      return std::unexpected(std::move(r.error()));
    for (const EstimateLine& l : lines) {
      const db::Param p[] = {id, int64_t{l.product}, int64_t{l.quantity}, l.price};
      if (auto r = tx.exec(
              "INSERT INTO ORCAMENTO_ITENS (ID_ORCAMENTO, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, ?, ?)",
              p);
          !r)
        return std::unexpected(std::move(r.error()));
    }
    return id;
  };
  // Another save may take the same number between our read and our insert.
  auto r = db::with_transaction_retrying_if(pool, db::READ_COMMITTED_TX_OPTIONS, 2, db::is_lost_race, work);
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}, {"orcamentoId", *r}};
}

// A number as its decimal text, a text as it is, anything else empty.
std::string text_of(const json& row, std::string_view key) {
  const json* v = member(row, key);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return {};
}

json value_or_null(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v ? *v : json();
}

std::expected<json, std::string> load_estimate(const db::DbPool& pool, const json& payload) {
  std::optional<int32_t> id;
  if (!payload.is_object()) {
    id = estimate_value_as_i32(payload);
  } else {
    id = i32_of(member(payload, "orcamentoId"));
    // The fallback applies only when "orcamentoId" is absent or unreadable. A readable 0 is kept
    // and refused below, even if "id" holds 7.
    if (!id) id = i32_of(member(payload, "id"));
  }
  if (!id || *id <= 0) return std::unexpected(std::string(kEstimateBadId));

  struct Loaded {
    json header;
    std::vector<json> items;
  };
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<Loaded> {
    const db::Param key[] = {int64_t{*id}};
    // The left join keeps an estimate that has no customer. CLIENTE_ID needs its own alias because
    // o.* already brings a column named ID.
    auto head = c.query(
        "SELECT o.*, c.ID AS CLIENTE_ID, c.NOME AS NOME_CLIENTE FROM ORCAMENTOS o LEFT JOIN CLIENTES c ON "
        "o.ID_CLIENTE = c.ID WHERE o.ID = ? AND o.STATUS = 'PENDENTE'",
        key);
    if (!head) return std::unexpected(std::move(head.error()));
    // Ends the call before the items are read. An estimate with any status but 'PENDENTE' gets the
    // same answer as an unknown number.
    if (head->empty()) return std::unexpected(db::ClientError::other(std::string(kEstimateNotFound)));
    Loaded out;
    out.header = db::row_to_json_ms(std::move(head->front()));
    // Quantity and price are those stored with the estimate; barcode, description and type come
    // from the product as it stands at load time.
    auto rows = c.query(
        "SELECT i.ID_PRODUTO, i.QUANTIDADE, i.PRECO_UNITARIO, p.CODIGO_BARRAS, p.DESCRICAO, p.TIPO FROM "
        "ORCAMENTO_ITENS i JOIN ESTOQUE p ON i.ID_PRODUTO = p.ID WHERE i.ID_ORCAMENTO = ?",
        key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) out.items.push_back(db::row_to_json_ms(std::move(row)));
    return out;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));

  json items = json::array();
  for (const json& row : r->items) {
    std::string code = text_of(row, "CODIGO_BARRAS");
    // Covers both a null and an empty barcode, since text_of gives an empty text for each.
    if (code.empty()) code = "N/A";
    items.push_back({{"id", value_or_null(row, "ID_PRODUTO")},
                     {"codigo", code},
                     {"nome", value_or_null(row, "DESCRICAO")},
                     {"quantidade", value_or_null(row, "QUANTIDADE")},
                     {"preco", value_or_null(row, "PRECO_UNITARIO")},
                     {"tipo", value_or_null(row, "TIPO")}});
  }
  std::string name = text_of(r->header, "NOME_CLIENTE");
  if (name.empty()) name = "Diversos";
  json customer = {{"id", value_or_null(r->header, "CLIENTE_ID")}, {"nome", name}};
  return json{{"success", true}, {"dados", {{"cliente", std::move(customer)}, {"itens", std::move(items)}}}};
}

// At most the 30 highest numbers, highest first; an empty array when nothing is pending. A missing
// customer name stays null here, where load_estimate puts "Diversos".
std::expected<json, std::string> pending_estimates(const db::DbPool& pool) {
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<json> {
    auto rows = c.query(
        "SELECT FIRST 30 o.ID, o.DATA_CRIACAO, o.VALOR_TOTAL, c.NOME AS NOME_CLIENTE FROM ORCAMENTOS o LEFT JOIN "
        "CLIENTES c ON o.ID_CLIENTE = c.ID WHERE o.STATUS = 'PENDENTE' ORDER BY o.ID DESC");
    if (!rows) return std::unexpected(std::move(rows.error()));
    json out = json::array();
    for (auto& row : *rows) out.push_back(db::row_to_json_ms(std::move(row)));
    return out;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

}  // namespace

std::optional<int32_t> estimate_value_as_i32(const json& v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // Must come before the signed test: nlohmann counts unsigned numbers as integers too, and one
  // above the int64 range would wrap when read as signed.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return static_cast<int32_t>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is checked before the cast, because converting a double that does not fit int32 is
    // undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi))
      return std::nullopt;
    return static_cast<int32_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Also refuses a lone sign, which would otherwise read as 0.
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
    // Stopping at each digit keeps n far from int64 overflow, however long the text. The limit is
    // hi + 1 because the sign is applied later: "-2147483648" passes here and fits, while
    // "2147483648" passes here and fails the final range check.
    if (n > hi + 1) return std::nullopt;
  }
  if (negative) n = -n;
  if (n < lo || n > hi) return std::nullopt;
  return static_cast<int32_t>(n);
}

DispatchOutcome estimates_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "estimates.save") return answer(save_estimate(pool, payload));
  if (operation == "estimates.byId") return answer(load_estimate(pool, payload));
  if (operation == "estimates.pending") return answer(pending_estimates(pool));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::sales
