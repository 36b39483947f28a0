#include "catalog/catalog_extras_schema.hpp"

#include "catalog/price_checker.hpp"
#include "catalog/pricing.hpp"
#include "db/schema_probe.hpp"

namespace qv::catalog {

namespace {

db::SchemaOnce& process_once() {
  static db::SchemaOnce once;
  return once;
}

// The customer's extra columns. OBSERVACOES is made as wide as the customer
// step makes it, so notes the customer form accepts always fit.
constexpr std::pair<std::string_view, std::string_view> kClientesExtras[] = {
    {"FOTO_DATA_URL", "BLOB SUB_TYPE TEXT"},
    {"INSCRICAO_ESTADUAL", "VARCHAR(30)"},
    {"LIMITE_CREDITO", "NUMERIC(15,2) DEFAULT 0"},
    {"BLOQUEAR_INADIMPLENTE", "SMALLINT DEFAULT 0"},
    {"DATA_NASCIMENTO", "DATE"},
    {"OBSERVACOES", "VARCHAR(2000)"},
};

}  // namespace

std::expected<std::vector<std::string>, std::string> catalog_extras_missing_statements(const db::DbPool& pool) {
  std::vector<std::string> out;
  auto grupos = db::add_table_if_missing(pool, out, "PRODUTO_GRUPOS", kCreateProdutoGrupos);
  if (!grupos) return std::unexpected(grupos.error());
  if (!*grupos)
    if (auto r = db::add_column_if_missing(pool, out, "PRODUTO_GRUPOS", "COMISSAO_PCT", "NUMERIC(6,2)"); !r)
      return std::unexpected(r.error());
  if (auto r = db::add_index_if_missing(pool, out, "IX_PRODGRUP_PAI",
                                        "CREATE INDEX IX_PRODGRUP_PAI ON PRODUTO_GRUPOS (ID_PAI)");
      !r)
    return std::unexpected(r.error());

  auto estoque = db::table_exists(pool, "ESTOQUE");
  if (!estoque) return std::unexpected(estoque.error());
  if (*estoque) {
    if (auto r = db::add_column_if_missing(pool, out, "ESTOQUE", "ID_GRUPO", "INTEGER"); !r)
      return std::unexpected(r.error());
    if (auto r = db::add_index_if_missing(pool, out, "IX_ESTOQUE_GRUPO",
                                          "CREATE INDEX IX_ESTOQUE_GRUPO ON ESTOQUE (ID_GRUPO)");
        !r)
      return std::unexpected(r.error());
  }

  for (auto [name, ddl] : {std::pair{"CAMPOS_PERSONALIZADOS", kCreateCamposPersonalizados},
                           std::pair{"CAMPOS_PERS_VALORES", kCreateCamposPersValores}})
    if (auto r = db::add_table_if_missing(pool, out, name, ddl); !r) return std::unexpected(r.error());
  if (auto r = db::add_index_if_missing(pool, out, "IX_CPVAL_REGISTRO",
                                        "CREATE INDEX IX_CPVAL_REGISTRO ON CAMPOS_PERS_VALORES (ID_REGISTRO, ID_CAMPO)");
      !r)
    return std::unexpected(r.error());

  auto clientes = db::table_exists(pool, "CLIENTES");
  if (!clientes) return std::unexpected(clientes.error());
  if (*clientes)
    for (auto [name, type] : kClientesExtras)
      if (auto r = db::add_column_if_missing(pool, out, "CLIENTES", name, type); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> ensure_catalog_extras_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                              const db::ToolEnv& tools) {
  return once.run(pool, [&]() -> std::expected<void, std::string> {
    auto missing = catalog_extras_missing_statements(pool);
    if (!missing) return std::unexpected(missing.error());
    if (missing->empty()) return {};
    auto r = db::run_schema_owner_first(pool, *missing, tools);
    if (r) return {};
    return std::unexpected(r.error().text_after(kCatalogExtrasMigrationHead));
  });
}

std::expected<void, std::string> ensure_catalog_extras_schema(const db::DbPool& pool) {
  return ensure_catalog_extras_schema(pool, process_once(), db::system_tools());
}

void reset_catalog_extras_schema_check() { process_once().reset(); }

void register_catalog_extras_schema_functions() {
  auto& registry = db::process_schema_registry();
  registry.add("ensure_catalog_extras_schema",
               [](const db::DbPool& pool) { return ensure_catalog_extras_schema(pool); });
  registry.add("ensure_pricing_schema", [](const db::DbPool& pool) { return ensure_pricing_schema(pool); });
  registry.add("ensure_price_checker_schema",
               [](const db::DbPool& pool) { return ensure_price_checker_schema(pool); });
}

}  // namespace qv::catalog
