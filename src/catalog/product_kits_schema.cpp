/*
 * Brings the tables, indexes and the ESTOQUE column behind kits, variations and composition orders
 * into being when the database lacks them. Each of the two groups has a function that probes the
 * catalogue and returns just the statements still needed, and run_step executes these under the
 * group's SchemaOnce. The short ensure overloads use the shared instances of this process, which
 * the reset function clears, while the long ones work with what the caller passes in.
 */
#include "catalog/product_kits_schema.hpp"

#include <functional>

#include "catalog/catalog_field_rules.hpp"
#include "db/schema_probe.hpp"

namespace qv::catalog {

namespace {

// A function-local static is built on first use, in a thread-safe way, and each later call gets
// the same object.
db::SchemaOnce& kits_once() {
  static db::SchemaOnce once;
  return once;
}

db::SchemaOnce& composition_once() {
  static db::SchemaOnce once;
  return once;
}

// One object and the statement that makes it when the catalogue lacks it.
struct Need {
  // The probe is a callable, so the catalogue is not asked until missing_of reaches this entry.
  // The statement is only a view; missing_of copies it into a string.
  std::function<std::expected<bool, std::string>()> present;
  std::string_view statement;
};

// Keeps the order of the list, so a table's statement precedes those of its indexes. The first
// probe that fails ends the search with its error, because an unknown state must not pass for a
// missing object.
std::expected<std::vector<std::string>, std::string> missing_of(std::initializer_list<Need> needs) {
  std::vector<std::string> out;
  for (const auto& n : needs) {
    auto present = n.present();
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) out.emplace_back(n.statement);
  }
  return out;
}

// The probing happens inside the callback, so it takes place only when once.run calls it. head
// turns the joined error text into the message of its group.
template <class Head>
std::expected<void, std::string> run_step(const db::DbPool& pool, db::SchemaOnce& once, const db::ToolEnv& tools,
                                          std::expected<std::vector<std::string>, std::string> (*missing)(
                                              const db::DbPool&),
                                          Head head) {
  return once.run(pool, [&]() -> std::expected<void, std::string> {
    auto statements = missing(pool);
    if (!statements) return std::unexpected(std::move(statements.error()));
    // Nothing is missing, so this succeeds without running any schema statement.
    if (statements->empty()) return {};
    auto r = db::run_schema_owner_first(pool, *statements, tools);
    if (r) return {};
    // A terminal waits for the server to upgrade: its refusal stands alone.
    if (!r.error().direct) return std::unexpected(std::move(r.error().owner));
    // Both attempts failed, and the message carries the two causes, the owner's first, joined by
    // "; ".
    return std::unexpected(head(r.error().owner + "; " + *r.error().direct));
  });
}

}  // namespace

std::expected<std::vector<std::string>, std::string> kits_variations_missing_statements(const db::DbPool& pool) {
  // Each probe holds the pool by reference and the name by value. They run before this function
  // returns, so the reference stays valid.
  auto table = [&](std::string_view t) { return [&pool, t] { return db::table_exists(pool, t); }; };
  auto index = [&](std::string_view i) { return [&pool, i] { return db::index_exists(pool, i); }; };
  // Tables stand before their indexes and must stay so, as a new index needs its table. If just
  // IX_PRODVAR_BAR is absent, the result is that one CREATE INDEX.
  return missing_of({
      {[&pool] { return db::column_exists(pool, "ESTOQUE", "EH_KIT"); },
       "ALTER TABLE ESTOQUE ADD EH_KIT SMALLINT DEFAULT 0"},
      {table("PRODUTO_KITS"), kCreateProdutoKits},
      {index("IX_PRODKIT_KIT"), "CREATE INDEX IX_PRODKIT_KIT ON PRODUTO_KITS(ID_PRODUTO_KIT)"},
      {table("PRODUTO_VARIACOES"), kCreateProdutoVariacoes},
      {index("IX_PRODVAR_PROD"), "CREATE INDEX IX_PRODVAR_PROD ON PRODUTO_VARIACOES(ID_PRODUTO)"},
      {index("IX_PRODVAR_BAR"), "CREATE INDEX IX_PRODVAR_BAR ON PRODUTO_VARIACOES(CODIGO_BARRAS)"},
  });
}

std::expected<std::vector<std::string>, std::string> composition_missing_statements(const db::DbPool& pool) {
  auto table = [&](std::string_view t) { return [&pool, t] { return db::table_exists(pool, t); }; };
  auto index = [&](std::string_view i) { return [&pool, i] { return db::index_exists(pool, i); }; };
  // The same rule of order applies: both tables first, then the index on each.
  return missing_of({
      {table("COMPOSICAO_ORDENS"), kCreateComposicaoOrdens},
      {table("COMPOSICAO_ORDEM_ITENS"), kCreateComposicaoOrdemItens},
      {index("IX_COMPORD_DATA"), "CREATE INDEX IX_COMPORD_DATA ON COMPOSICAO_ORDENS(DATA_HORA)"},
      {index("IX_COMPORDIT_ORD"), "CREATE INDEX IX_COMPORDIT_ORD ON COMPOSICAO_ORDEM_ITENS(ID_ORDEM)"},
  });
}

// The caller chooses the SchemaOnce and the tools, so a run can be kept apart from the state
// shared by the process.
std::expected<void, std::string> ensure_kits_variations_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                               const db::ToolEnv& tools) {
  return run_step(pool, once, tools, kits_variations_missing_statements,
                  [](std::string_view e) { return kits_schema_error(e); });
}

std::expected<void, std::string> ensure_composition_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                           const db::ToolEnv& tools) {
  return run_step(pool, once, tools, composition_missing_statements,
                  [](std::string_view e) { return composition_schema_error(e); });
}

std::expected<void, std::string> ensure_kits_variations_schema(const db::DbPool& pool) {
  return ensure_kits_variations_schema(pool, kits_once(), db::system_tools());
}

std::expected<void, std::string> ensure_composition_schema(const db::DbPool& pool) {
  return ensure_composition_schema(pool, composition_once(), db::system_tools());
}

// Clears the two shared instances together; a SchemaOnce handed to the long overloads is not
// touched.
void reset_product_kits_schema_checks() {
  kits_once().reset();
  composition_once().reset();
}

void register_product_kits_schema_functions() {
  auto& registry = db::process_schema_registry();
  // The lambda picks the overload that takes only the pool; the bare name would be ambiguous, as
  // it is overloaded.
  registry.add("ensure_kits_variations_schema",
               [](const db::DbPool& pool) { return ensure_kits_variations_schema(pool); });
  registry.add("ensure_composition_schema", [](const db::DbPool& pool) { return ensure_composition_schema(pool); });
}

}  // namespace qv::catalog
