/*
 * Matches a "fiscal.catalog.*" operation name against the known ones in turn and wraps the reply
 * in a DispatchOutcome; an unknown name ends in not_mine(). The info reply and the searches are
 * wrapped as successes directly, while the suggestion and the two bulk operations return an
 * expected whose error becomes a failed outcome. The tables come from get_fiscal_catalog(), and
 * the pool goes only to the operations that also use the database.
 */
#include "fiscal/catalogue/fiscal_catalog_dispatch.hpp"

#include "db/pool.hpp"
#include "fiscal/catalogue/catalog_searches.hpp"
#include "fiscal/catalogue/company_regime.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/catalogue/fiscal_bulk_enrich.hpp"
#include "fiscal/catalogue/fiscal_suggestion.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/catalogue/ncm_search.hpp"

namespace qv::fiscal {

namespace {

// Rows of the local GTIN cache; 0 when they cannot be counted (no table yet,
// no server): the banner must show whatever else it can.
int64_t gtin_cache_rows(const db::DbPool& pool) {
  // Each way out without a count gives 0, so a missing database lowers one figure of the info
  // reply instead of failing it.
  if (!pool.valid()) return 0;
  auto conn = db::get_connection(pool);
  if (!conn) return 0;
  auto rows = conn->conn().query("SELECT COUNT(*) FROM FISCAL_GTIN_CACHE");
  if (!rows) {
    // Only a connection error marks the connection broken; a refused statement, such as a count on
    // a table not yet created, does not.
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return 0;
  }
  return rows->empty() ? 0 : rows::row_col_i64(rows->front(), 0);
}

}  // namespace

// The GTIN figure is the one part read through the pool; the other counts are the table sizes of
// the catalogue passed in.
json fiscal_catalog_info(const db::DbPool& pool, const FiscalCatalog& cat) {
  int64_t gtins = gtin_cache_rows(pool);
  return {{"success", true},
          {"ncmUpdatedAt", cat.ncm_updated},
          {"ncmAto", cat.ncm_ato},
          {"counts",
           {{"ncm", cat.ncm_items.size()},
            {"cest", cat.cest_items.size()},
            {"cClassTrib", cat.cclass_items.size()},
            {"ncmRtc", cat.ncm_rtc.size()},
            {"nbsLc116", cat.nbs_items.size()},
            {"cBenef", cat.cbenef_items.size()},
            {"anp", cat.anp_items.size()},
            {"gtinCacheLocal", gtins < 0 ? 0 : gtins}}},
          {"embeddedCompressedBytes", kEmbeddedCatalogCompressedBytes}};
}

DispatchOutcome fiscal_catalog_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "fiscal.catalog.info") return DispatchOutcome::of(fiscal_catalog_info(pool, get_fiscal_catalog()));
  if (operation == "fiscal.catalog.searchNcm") return DispatchOutcome::of(search_ncm(pool, get_fiscal_catalog(), payload));
  // The four searches below work on the embedded tables alone.
  if (operation == "fiscal.catalog.cestByNcm") return DispatchOutcome::of(cest_by_ncm(get_fiscal_catalog(), payload));
  if (operation == "fiscal.catalog.searchNbs") return DispatchOutcome::of(search_nbs(get_fiscal_catalog(), payload));
  if (operation == "fiscal.catalog.searchAnp") return DispatchOutcome::of(search_anp(get_fiscal_catalog(), payload));
  if (operation == "fiscal.catalog.searchCClassTrib")
    return DispatchOutcome::of(search_cclass_trib(get_fiscal_catalog(), payload));
  // The state is handed over as a callable, not a value, so this line itself does not read the
  // company's row.
  if (operation == "fiscal.catalog.searchCBenef")
    return DispatchOutcome::of(
        search_cbenef(get_fiscal_catalog(), payload, [&] { return company_regime_uf(pool).uf; }));
  // Takes the expected by value so that the reply or the error text can be moved out of it.
  auto outcome = [](std::expected<json, std::string> r) {
    return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
  };
  if (operation == "fiscal.catalog.suggestByDescription") return outcome(suggest_by_description_operation(pool, payload));
  if (operation == "fiscal.catalog.bulkEnrichPreview") return outcome(bulk_enrich_preview(pool, payload));
  if (operation == "fiscal.catalog.bulkEnrichApply") return outcome(bulk_enrich_apply(pool, payload));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::fiscal
