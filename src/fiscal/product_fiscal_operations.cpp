#include "fiscal/product_fiscal_operations.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "common/text.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/product_fiscal.hpp"
#include "fiscal/product_icms.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// A JSON integer, or a text of an optional sign and digits once trimmed,
// within the 32-bit range of ESTOQUE.ID; none for anything else.
std::optional<int32_t> product_id_of(const json& v) {
  std::optional<int64_t> id;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) id = v.get<int64_t>();
  } else if (v.is_number_integer()) {
    id = v.get<int64_t>();
  } else if (v.is_string()) {
    const std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
    // arg_i64_or's text rule; the sentinel stands for "no id".
    constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
    const int64_t n = arg_i64_or(json{{"v", std::string(t)}}, "v", kNone);
    if (n != kNone) id = n;
  }
  if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*id);
}

// "produtoId" when the object has it (whatever its value), else "id", else
// the payload itself; null when an object has neither.
const json* id_member(const json& payload, bool bare_allowed) {
  if (payload.is_object()) {
    if (auto it = payload.find("produtoId"); it != payload.end()) return &*it;
    if (auto it = payload.find("id"); it != payload.end()) return &*it;
    return bare_allowed ? &payload : nullptr;
  }
  return bare_allowed ? &payload : nullptr;
}

json number_or(const db::ResultRow& row, size_t i, double dflt) {
  const double x = column_f64(row, i).value_or(dflt);
  return std::isfinite(x) ? json(x) : json(nullptr);
}

std::string text_or(const db::ResultRow& row, size_t i, std::string_view dflt) {
  std::string t = column_text(row, i);
  return t.empty() ? std::string(dflt) : t;
}

}  // namespace

std::expected<json, std::string> fiscal_product_get(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  const json* member = id_member(payload, true);
  const std::optional<int32_t> id = member ? product_id_of(*member) : std::nullopt;
  json out;
  if (!id || *id < 1) {
    out = product_fiscal_json(default_product_fiscal(), 0, false);
    put_product_icms_rates({}, out);
    return out;
  }
  auto record = load_product_fiscal(pool, *id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    out = product_fiscal_json(default_product_fiscal(), *id, false);
    put_product_icms_rates({}, out);
    return out;
  }
  out = product_fiscal_json(**record, *id, product_fiscal_configured(**record));
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto rates = load_product_icms_rates(pool, *id);
  if (!rates) return std::unexpected(std::move(rates.error()));
  put_product_icms_rates(*rates, out);
  return out;
}

std::expected<json, std::string> fiscal_product_save(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  const json* member = id_member(payload, false);
  const std::optional<int32_t> id = member ? product_id_of(*member) : std::nullopt;
  if (!id || *id < 1) return std::unexpected(std::string(kInvalidProductIdForSave));
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const ProductFiscal record = parse_product_fiscal(payload);
  auto stored = load_product_icms_rates(pool, *id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const ProductIcmsRates rates = overlay_product_icms_rates(payload, *stored);
  const auto params = product_fiscal_params(*id, record);
  auto saved = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    if (auto r = tx.exec(product_fiscal_update_sql(), params); !r) return std::unexpected(std::move(r.error()));
    return save_product_icms_rates(tx, *id, rates);
  });
  if (!saved) return std::unexpected(db::db_error_message(saved.error()));
  json out = product_fiscal_json(record, *id, true);
  put_product_icms_rates(rates, out);
  return out;
}

std::expected<json, std::string> fiscal_calc_list_products(const db::DbPool& pool) {
  // A product table that cannot be made sure of is still listed as it stands.
  (void)db::ensure_estoque_v33(pool);
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT FIRST 300 p.ID, p.DESCRICAO, p.TIPO, p.PRECO_VENDA, COALESCE(p.UNIDADE_SAIDA, 'UN'), p.NCM, "
        "p.CST_IBS_CBS, p.CCLASS_TRIB, p.ALIQUOTA_CBS, p.ALIQUOTA_IBS_UF, p.ALIQUOTA_IBS_MUN, p.REDUCAO_ALIQUOTA, "
        "p.TEM_IS, p.ALIQUOTA_IS, p.SERVICO_CTRIB_NAC, p.SERVICO_NBS, p.SERVICO_CINDOP, p.SERVICO_ALIQUOTA_ISS "
        "FROM ESTOQUE p WHERE COALESCE(p.ATIVO, 1) = 1 ORDER BY p.DESCRICAO");
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  json out = json::array();
  for (const auto& row : *rows) {
    const std::string tipo = column_text(row, 2);
    const std::string folded = common::ascii_lower(tipo);
    out.push_back({
        {"id", column_i64(row, 0)},
        {"descricao", column_text(row, 1)},
        {"tipo", tipo},
        {"natureza", folded == "serviço" || folded == "servico" ? "servico" : "bem"},
        {"precoVenda", number_or(row, 3, 0)},
        {"unidade", text_or(row, 4, "UN")},
        {"ncm", column_text(row, 5)},
        {"cst", text_or(row, 6, "000")},
        {"cClassTrib", text_or(row, 7, "000001")},
        {"aliquotaCbs", number_or(row, 8, 0.9)},
        {"aliquotaIbsUf", number_or(row, 9, 0.05)},
        {"aliquotaIbsMun", number_or(row, 10, 0.05)},
        {"reducaoAliquota", number_or(row, 11, 0)},
        {"temIs", column_i64(row, 12) == 1},
        {"aliquotaIs", number_or(row, 13, 0)},
        {"servicoCtribNac", column_text(row, 14)},
        {"servicoNbs", column_text(row, 15)},
        {"servicoCindop", column_text(row, 16)},
        {"servicoAliquotaIss", number_or(row, 17, 2.0)},
    });
  }
  return out;
}

}  // namespace qv::fiscal
