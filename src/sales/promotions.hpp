#pragma once
// Promotions scheduled in the back office (PROMOCOES with the products and
// groups that take part, PROMOCAO_ITENS), their maintenance, and the engine
// that works out what the promotions valid at a moment take off a cart.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

std::expected<void, std::string> ensure_promotions_schema(const db::DbPool& pool,
                                                          const db::ToolEnv& tools = db::system_tools());
void reset_promotions_schema_flag();

struct CartLine {
  int64_t product_id = 0;
  std::optional<int64_t> group_id;  // present when above 0
  double quantity = 0;
  double unit_price = 0;
};

struct PromotionRule {
  int64_t id = 0;
  std::string name;
  std::string kind;  // TIPO as stored
  double minimum_quantity = 1;
  double paid_quantity = 1;
  double parameter = 0;
  std::optional<int64_t> gift_product;
  std::vector<int64_t> product_ids;
  std::vector<int64_t> group_ids;
};

struct AppliedPromotion {
  int64_t promotion_id = 0;
  std::string name;
  std::string kind;
  double discount = 0;  // cents
};

struct PromotionGift {
  int64_t promotion_id = 0;
  std::string promotion_name;
  int64_t product_id = 0;
  int64_t quantity = 0;
};

struct PromotionOutcome {
  std::vector<AppliedPromotion> applied;
  std::vector<PromotionGift> gifts;
  double total_discount = 0;  // cents
};

// Every rule on its own, in order: discounts add up, also on the same lines.
PromotionOutcome evaluate_promotions(const std::vector<PromotionRule>& rules, const std::vector<CartLine>& lines);

// {"aplicadas", "brindes", "totalDesconto"} as the channel answers it.
json promotion_outcome_json(const PromotionOutcome& outcome);

// The shop's local moment a cart is evaluated at.
struct LocalMoment {
  std::string date;  // "%Y-%m-%d"
  std::string time;  // "HH:MM", 24 hours
  int weekday = 0;   // 0 Sunday .. 6 Saturday
};
LocalMoment local_moment_now();

// Where the evaluation takes its moment from; an empty function restores the
// machine's clock. Tests set a fixed moment.
void set_promotions_clock(std::function<LocalMoment()> clock);

// Whether a promotion valid by its dates applies at this time of day and
// weekday (HORA_INICIO, HORA_FIM, DIAS_SEMANA as stored).
bool promotion_window_open(std::string_view start, std::string_view end, std::string_view weekdays,
                           const LocalMoment& now);

// promotions.list, promotions.save, promotions.delete and promotions.evaluate.
DispatchOutcome promotions_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
