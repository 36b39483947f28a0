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
  auto table = [&](std::string_view name) { return db::table_exists(pool, name); };
  auto index = [&](std::string_view name) { return db::index_exists(pool, name); };
  auto column = [&](std::string_view t, std::string_view c) { return db::column_exists(pool, t, c); };

  auto grupos = table("PRODUTO_GRUPOS");
  if (!grupos) return std::unexpected(grupos.error());
  if (!*grupos) {
    out.emplace_back(kCreateProdutoGrupos);
  } else {
    auto pct = column("PRODUTO_GRUPOS", "COMISSAO_PCT");
    if (!pct) return std::unexpected(pct.error());
    if (!*pct) out.emplace_back("ALTER TABLE PRODUTO_GRUPOS ADD COMISSAO_PCT NUMERIC(6,2)");
  }
  auto ix_pai = index("IX_PRODGRUP_PAI");
  if (!ix_pai) return std::unexpected(ix_pai.error());
  if (!*ix_pai) out.emplace_back("CREATE INDEX IX_PRODGRUP_PAI ON PRODUTO_GRUPOS (ID_PAI)");

  auto estoque = table("ESTOQUE");
  if (!estoque) return std::unexpected(estoque.error());
  if (*estoque) {
    auto grupo = column("ESTOQUE", "ID_GRUPO");
    if (!grupo) return std::unexpected(grupo.error());
    if (!*grupo) out.emplace_back("ALTER TABLE ESTOQUE ADD ID_GRUPO INTEGER");
    auto ix = index("IX_ESTOQUE_GRUPO");
    if (!ix) return std::unexpected(ix.error());
    if (!*ix) out.emplace_back("CREATE INDEX IX_ESTOQUE_GRUPO ON ESTOQUE (ID_GRUPO)");
  }

  for (auto [name, ddl] : {std::pair{"CAMPOS_PERSONALIZADOS", kCreateCamposPersonalizados},
                           std::pair{"CAMPOS_PERS_VALORES", kCreateCamposPersValores}}) {
    auto present = table(name);
    if (!present) return std::unexpected(present.error());
    if (!*present) out.emplace_back(ddl);
  }
  auto ix_val = index("IX_CPVAL_REGISTRO");
  if (!ix_val) return std::unexpected(ix_val.error());
  if (!*ix_val) out.emplace_back("CREATE INDEX IX_CPVAL_REGISTRO ON CAMPOS_PERS_VALORES (ID_REGISTRO, ID_CAMPO)");

  auto clientes = table("CLIENTES");
  if (!clientes) return std::unexpected(clientes.error());
  if (*clientes) {
    for (auto [name, type] : kClientesExtras) {
      auto present = column("CLIENTES", name);
      if (!present) return std::unexpected(present.error());
      if (!*present) out.push_back("ALTER TABLE CLIENTES ADD " + std::string(name) + " " + std::string(type));
    }
  }
  return out;
}

std::expected<void, std::string> ensure_catalog_extras_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                              const db::ToolEnv& tools) {
  return once.run([&]() -> std::expected<void, std::string> {
    auto missing = catalog_extras_missing_statements(pool);
    if (!missing) return std::unexpected(missing.error());
    if (missing->empty()) return {};
    auto r = db::apply_schema_statements(pool, *missing, tools);
    if (r) return {};
    // A terminal waits for the server to upgrade: its refusal stands alone.
    if (r.error() == db::kTerminalSchemaRefusal) return r;
    return std::unexpected(std::string(kCatalogExtrasMigrationHead) + r.error());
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
