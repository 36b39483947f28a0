#pragma once
// When a service order counts as closed, completed, active or as a no-repair
// order: in code (the operations that write orders) and as the SQL
// conditions that the lists, counts and reports insert word for word.
//
// The two forms differ on purpose in one respect: the code removes every
// combining mark, the SQL folds only "ã"/"Ã". They agree on every status the
// system offers or writes; an accented FINALIZADA is closed in code and not
// in SQL.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::service_orders {

// Trimmed, upper-cased with full case mapping, decomposed (NFD) and without
// the combining marks U+0300..U+036F.
std::string normalize_os_status(std::string_view status);
bool is_os_closed_status(std::string_view status, bool has_exit_date);
// The looser test: the normal form contains "SEM REPARO" or "NAO APROV".
bool is_os_no_repair_status(std::string_view status);
// Integer cents of the "VALOR" of each row; an unreadable value counts 0.
int64_t sum_valor_cents(const nlohmann::json& rows);

// Over the alias "os".
inline constexpr std::string_view kOpenOrderCondition =
    "(COALESCE(UPPER(TRIM(os.STATUS)),'ABERTA') NOT IN ('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO') AND (NOT "
    "(REPLACE(REPLACE(COALESCE(UPPER(TRIM(os.STATUS)),'ABERTA'), 'ã', 'A'), 'Ã', 'A') IN ('ENTREGUE, NAO "
    "APROV.','ENTREGUE, SEM REPARO')) OR os.DATA_SAIDA IS NULL))";
inline constexpr std::string_view kCompletedOrderCondition =
    "(UPPER(TRIM(os.STATUS)) IN ('FINALIZADA','ENTREGUE') OR (REPLACE(REPLACE(UPPER(TRIM(os.STATUS)), 'ã', 'A'), "
    "'Ã', 'A') IN ('ENTREGUE, NAO APROV.','ENTREGUE, SEM REPARO') AND os.DATA_SAIDA IS NOT NULL))";
inline constexpr std::string_view kClosedOrderCondition =
    "(UPPER(TRIM(os.STATUS)) IN ('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO') OR "
    "(REPLACE(REPLACE(UPPER(TRIM(os.STATUS)),'ã','A'),'Ã','A') IN ('ENTREGUE, NAO APROV.','ENTREGUE, SEM REPARO') "
    "AND os.DATA_SAIDA IS NOT NULL))";

}  // namespace qv::service_orders
