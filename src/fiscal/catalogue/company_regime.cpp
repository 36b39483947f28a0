/*
 * Reads the company's regime and state from one table row, beginning with defaults that stay
 * wherever a step fails or a value is unusable.
 */
#include "fiscal/catalogue/company_regime.hpp"

#include "common/text.hpp"
#include "db/pool.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

CompanyRegimeUf company_regime_uf(const db::DbPool& pool) {
  CompanyRegimeUf out{"SIMPLES_NACIONAL", "SP"};
  if (!pool.valid()) return out;
  auto conn = db::get_connection(pool);
  if (!conn) return out;
  auto rows = conn->conn().query("SELECT FIRST 1 REGIME_TRIBUTARIO, UF FROM EMPRESA_FISCAL WHERE ID = 1");
  if (!rows) {
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return out;
  }
  if (rows->empty()) return out;
  std::string regime(common::trim_unicode_ws(rows::row_col_text(rows->front(), 0)));
  std::string uf = common::ascii_upper(common::trim_unicode_ws(rows::row_col_text(rows->front(), 1)));
  // Each value falls back by itself: a blank regime with the state "rj" gives SIMPLES_NACIONAL and
  // RJ.
  if (!regime.empty()) out.regime = regime;
  if (common::utf8_length(uf) == 2) out.uf = uf;
  return out;
}

}  // namespace qv::fiscal
