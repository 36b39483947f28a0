#pragma once
// The NCM tax rules: tax treatments by NCM prefix (ICMS-ST with a typical
// CEST, monophasic PIS/COFINS, the tax reform's classes, the selective tax),
// kept in FISCAL_NCM_REGRAS, seeded with the built-in list on first use and
// brought up to date from the vendor's cloud service.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

struct NcmRule {
  std::string ncm_prefixo;
  std::optional<std::string> cest;
  std::string categoria = "NORMAL";
  bool tem_st = false;
  std::optional<std::string> cst_pis_cofins;
  std::string cst_ibs_cbs = "000";
  std::string cclass_trib = "000001";
  double reducao_rtc = 0;
  bool tem_is = false;
  std::string descricao_regra;
  int32_t versao = 1;
};

// The 67 rules the program ships with, all at version 2.
std::vector<NcmRule> builtin_ncm_rules();

// The table's rules; the built-in list when none can be read, written to the
// table only when the table was read and held none.
std::vector<NcmRule> load_ncm_rules(const db::DbPool& pool);

// Writes every rule (an upsert on the prefix) in one transaction: either all
// are written or, with the database's error text, none.
std::expected<std::size_t, std::string> save_ncm_rules(const db::DbPool& pool, const std::vector<NcmRule>& rules);

// "fiscal.gtin.syncRules": {"success", "synced", "version"} or an error text.
// The time-outs are the cloud client's.
std::expected<json, std::string> sync_ncm_rules(const db::DbPool& pool,
                                                std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(4000),
                                                std::chrono::milliseconds total_timeout = std::chrono::milliseconds(7000));

}  // namespace qv::fiscal
