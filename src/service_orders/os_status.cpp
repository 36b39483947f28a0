/*
 * Classifies order statuses by their normalised text and adds up payment values in cents.
 */
#include "service_orders/os_status.hpp"

#include "common/text.hpp"
#include "db/money_readers.hpp"

namespace qv::service_orders {

// "Entregue, não aprov." becomes "ENTREGUE, NAO APROV.", so case, accents and outer spaces do not
// affect the comparisons.
std::string normalize_os_status(std::string_view status) {
  return common::drop_combining_marks(common::to_upper_unicode(common::trim_unicode_ws(status)));
}

bool is_os_closed_status(std::string_view status, bool has_exit_date) {
  const std::string s = normalize_os_status(status);
  if (s == "FINALIZADA" || s == "ENTREGUE" || s == "CANCELADA" || s == "ABANDONO") return true;
  // These two count as closed only once the order has an exit date.
  if (s == "ENTREGUE, NAO APROV." || s == "ENTREGUE, SEM REPARO") return has_exit_date;
  return false;
}

bool is_os_no_repair_status(std::string_view status) {
  const std::string s = normalize_os_status(status);
  return s.find("SEM REPARO") != std::string::npos || s.find("NAO APROV") != std::string::npos;
}

int64_t sum_valor_cents(const nlohmann::json& rows) {
  if (!rows.is_array()) return 0;
  int64_t total = 0;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find("VALOR");
    if (it == row.end()) continue;
    // A value that does not parse adds nothing and does not stop the sum.
    if (auto cents = db::parse_money_cents(*it)) total += *cents;
  }
  return total;
}

}  // namespace qv::service_orders
