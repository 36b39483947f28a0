/*
 * Turns the checkout's loose JSON into a SaleRequest without refusing anything itself. Ids and
 * amounts keep their parse result, error included, while other unreadable members fall back to
 * zero, empty or none. The item list is walked only when its size is in range.
 */
#include "sales/sale_request.hpp"

#include <cmath>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/money_readers.hpp"
#include "sales/sellers_commission.hpp"

namespace qv::sales {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

// The price-change reason's column.
constexpr size_t kReasonLimit = 500;

// Missing, unreadable or non-finite input counts as 0, which for a quantity means that
// validate_sale_items refuses the line.
double number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

// Strict on purpose of type: 5 is taken, but 5.0 and "5" give none.
std::optional<int64_t> json_integer(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

SaleItemRequest read_item(const json& item) {
  SaleItemRequest r;
  const json& id = member(item, "id");
  r.order = number_of(id);
  r.id = db::parse_id(id);
  r.quantity = number_of(member(item, "quantidade"));
  auto variation = json_integer(member(item, "variacaoId"));
  // The second spelling is tried only when the first holds no integer. A "variacaoId" of 0
  // therefore blocks it, and the next line drops the 0.
  if (!variation) variation = json_integer(member(item, "variacao_id"));
  if (variation && *variation >= 1) r.variation_id = *variation;
  r.price_cents = db::parse_money_cents(member(item, "preco"));
  if (const json& tipo = member(item, "tipo"); !tipo.is_null()) {
    r.type_given = true;
    r.type = common::normalize_item_type(tipo);
  }
  if (const auto reason = common::json_value_as_text(member(item, "motivoPreco"))) {
    // Trimmed before the cut, so leading blanks do not use up the 500 characters.
    std::string trimmed = common::first_chars(common::trim_unicode_ws(*reason), kReasonLimit);
    if (!trimmed.empty()) r.price_reason = std::move(trimmed);
  }
  return r;
}

}  // namespace

SaleRequest read_sale_request(const json& input) {
  SaleRequest r;
  if (const json& rid = member(input, "requestId"); rid.is_string()) r.request_id = rid.get<std::string>();
  r.session_id = db::parse_id(member(input, "sessionId"));

  const json& venda = member(input, "venda");
  const json& itens = member(venda, "itens");
  // An empty, oversized or non-array list leaves items empty; validate_sale_items tests this flag
  // before anything else.
  r.items_in_range = itens.is_array() && !itens.empty() && itens.size() <= kMaxSaleItems;
  if (r.items_in_range) {
    r.items.reserve(itens.size());
    for (const json& item : itens) r.items.push_back(read_item(item));
  }
  r.price_table_id = json_integer(member(venda, "tabelaPrecoId"));

  r.discount_cents = db::parse_money_cents(member(input, "desconto"));
  const json& payments = member(input, "pagamentos");
  r.payments = read_payment_amounts(payments);
  r.store_credit = number_of(member(payments, "creditoCliente"));
  // An absent "troco" stays none, distinct from one that is present but unreadable, which keeps
  // its error.
  if (const json& troco = member(input, "troco"); !troco.is_null()) r.change_cents = db::parse_money_cents(troco);
  if (const json& cid = member(member(input, "cliente"), "id"); !cid.is_null()) r.customer_id = db::parse_id(cid);
  r.plan = read_plan_request(member(input, "parcelamento"));
  r.seller_id = sale_seller_arg(input);
  return r;
}

}  // namespace qv::sales
