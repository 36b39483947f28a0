/*
 * Brings a database to its starting set of tables and gives it a lasting identity.
 * ensure_base_tables drives the work: it gathers statements for the built-in and registered
 * tables, applies them, stores the id, then sees to the product table through a function looked up
 * in the registry. The order matters because the id is a row of CONFIGURACOES. The first failure
 * ends the run with its text.
 */
#include "db/base_tables.hpp"

#include <vector>

#include <fmt/format.h>

#include "db/credentials.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

constexpr std::string_view kProductFunction = "ensure_estoque_v33";
// The step whose function makes ESTOQUE when the base tables need it first.
constexpr int kProductStep = 26;

// An id is drawn on every run, but RDB$DATABASE has exactly one row and the condition drops it
// when DATABASE_ID exists, so a repeated run inserts nothing and still succeeds.
std::expected<void, std::string> store_database_id(const DbPool& pool) {
  auto id = random_uuid_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  Param p[] = {*id};
  // The identity names this database to the cloud service and the error
  // reports: once made, it never changes.
  auto r = with_connection(pool, [&](Connection& c) {
    return c.exec(
        "INSERT INTO CONFIGURACOES (CHAVE, VALOR) SELECT 'DATABASE_ID', CAST(? AS VARCHAR(36)) FROM RDB$DATABASE "
        "WHERE NOT EXISTS (SELECT 1 FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID')",
        p);
  });
  if (!r) return std::unexpected(db_error_message(r.error()));
  return {};
}

// Either table is enough: the registered function runs only when both are absent.
std::expected<void, std::string> ensure_product_table(const DbPool& pool, const SchemaRegistry& registry) {
  for (std::string_view table : {"ESTOQUE", "PRODUTOS_SERVICOS"}) {
    auto present = table_exists(pool, table);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};
  }
  auto fn = registry.find(kProductFunction);
  if (!fn) return std::unexpected(missing_schema_function_text(kProductStep, kProductFunction));
  return (*fn)(pool);
}

}  // namespace

std::string missing_schema_function_text(int step, std::string_view function) {
  return fmt::format("Etapa {} do esquema indisponível: {} não registrada.", step, function);
}

std::expected<std::string, std::string> random_uuid_v4() {
  auto hex = random_hex(16);
  if (!hex) return std::unexpected(std::move(hex.error()));
  std::string h = std::move(*hex);
  // A version 4 UUID has 4 as its 13th digit and 8, 9, a or b as its 17th. Two random bits survive
  // there: e is 14, 14 & 3 is 2, which picks a.
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  const char c = h[16];
  const int nibble = c <= '9' ? c - '0' : c - 'a' + 10;
  h[16] = kVariant[nibble & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::vector<BaseTable> all_base_tables(const SchemaRegistry& registry) {
  std::vector<BaseTable> out(std::begin(kBaseTables), std::end(kBaseTables));
  for (const auto& t : registry.base_tables()) out.push_back(t);
  return out;
}

std::expected<void, std::string> ensure_base_tables(const DbPool& pool, const SchemaRegistry& registry,
                                                    const ToolEnv& tools) {
  std::vector<std::string> statements;
  for (const auto& t : all_base_tables(registry))
    if (auto r = add_table_if_missing(pool, statements, t.name, t.create_statement); !r)
      return std::unexpected(std::move(r.error()));
  if (auto r = apply_schema_statements(pool, statements, tools); !r) return r;
  if (auto r = store_database_id(pool); !r) return r;
  return ensure_product_table(pool, registry);
}

}  // namespace qv::db
