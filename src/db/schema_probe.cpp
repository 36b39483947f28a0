#include "db/schema_probe.hpp"

#include "db/catalogue_snapshot.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

std::expected<bool, std::string> any_row(const DbPool& pool, std::string_view sql, std::span<const Param> params) {
  auto r = with_connection(pool, [&](Connection& c) -> ClientResult<bool> {
    auto rows = c.query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return !rows->empty();
  });
  if (!r) return std::unexpected(db_error_message(r.error()));
  return *r;
}

std::expected<bool, std::string> probe1(const DbPool& pool, std::string_view sql, std::string_view name) {
  Param p[] = {std::string(name)};
  return any_row(pool, sql, p);
}

// The snapshot answers for the application's own objects; a system name
// goes to the catalogue itself.
template <class Ask>
std::expected<bool, std::string> from_snapshot(const DbPool& pool, Ask&& ask) {
  auto snapshot = catalogue_snapshot(pool);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return ask(**snapshot);
}

}  // namespace

std::expected<bool, std::string> table_exists(const DbPool& pool, std::string_view table) {
  if (!is_system_name(table))
    return from_snapshot(pool, [&](const CatalogueSnapshot& s) { return s.has_table(table); });
  return probe1(pool, "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = ?", table);
}

std::expected<bool, std::string> column_exists(const DbPool& pool, std::string_view table, std::string_view column) {
  if (!is_system_name(table))
    return from_snapshot(pool, [&](const CatalogueSnapshot& s) { return s.has_column(table, column); });
  Param p[] = {std::string(table), std::string(column)};
  return any_row(pool,
                 "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = ? AND "
                 "TRIM(RDB$FIELD_NAME) = ?",
                 p);
}

std::expected<bool, std::string> generator_exists(const DbPool& pool, std::string_view name) {
  if (!is_system_name(name))
    return from_snapshot(pool, [&](const CatalogueSnapshot& s) { return s.has_generator(name); });
  return probe1(pool, "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE TRIM(RDB$GENERATOR_NAME) = ?", name);
}

std::expected<bool, std::string> constraint_exists(const DbPool& pool, std::string_view name) {
  if (!is_system_name(name))
    return from_snapshot(pool, [&](const CatalogueSnapshot& s) { return s.has_constraint(name); });
  return probe1(pool,
                "SELECT TRIM(RDB$CONSTRAINT_NAME) FROM RDB$RELATION_CONSTRAINTS WHERE TRIM(RDB$CONSTRAINT_NAME) = ?",
                name);
}

std::expected<bool, std::string> index_exists(const DbPool& pool, std::string_view name) {
  if (!is_system_name(name))
    return from_snapshot(pool, [&](const CatalogueSnapshot& s) { return s.has_index(name); });
  return probe1(pool, "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) = ?", name);
}

std::expected<bool, std::string> add_table_if_missing(const DbPool& pool, std::vector<std::string>& out,
                                                      std::string_view table, std::string_view create) {
  auto present = table_exists(pool, table);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) out.emplace_back(create);
  return !*present;
}

std::expected<void, std::string> add_column_if_missing(const DbPool& pool, std::vector<std::string>& out,
                                                       std::string_view table, std::string_view column,
                                                       std::string_view type) {
  auto present = column_exists(pool, table, column);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present)
    out.push_back("ALTER TABLE " + std::string(table) + " ADD " + std::string(column) + " " + std::string(type));
  return {};
}

std::expected<void, std::string> add_index_if_missing(const DbPool& pool, std::vector<std::string>& out,
                                                      std::string_view index, std::string_view create) {
  auto present = index_exists(pool, index);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) out.emplace_back(create);
  return {};
}

std::expected<int32_t, std::string> schema_version(const DbPool& pool) {
  auto exists = table_exists(pool, "SCHEMA_INFO");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    if (auto r = execute_ddl(pool, "CREATE TABLE SCHEMA_INFO (VERSAO INT NOT NULL)"); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = execute_ddl(pool, "INSERT INTO SCHEMA_INFO (VERSAO) VALUES (1)"); !r)
      return std::unexpected(std::move(r.error()));
    return 1;
  }
  auto r = with_connection(pool, [](Connection& c) -> ClientResult<int32_t> {
    auto rows = c.query("SELECT MAX(VERSAO) FROM SCHEMA_INFO");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().empty() || std::holds_alternative<std::monostate>(rows->front()[0].value)) {
      if (auto ins = c.exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (1)"); !ins)
        return std::unexpected(std::move(ins.error()));
      return 1;
    }
    const Value& v = rows->front()[0].value;
    if (auto* i = std::get_if<int64_t>(&v); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int32_t>(*i);
    return std::unexpected(ClientError::other("Valor de VERSAO inválido em SCHEMA_INFO."));
  });
  if (!r) return std::unexpected(db_error_message(r.error()));
  return *r;
}

std::expected<void, std::string> set_schema_version(const DbPool& pool, int32_t version) {
  auto r = with_connection(pool, [&](Connection& c) -> ClientResult<void> {
    Param p[] = {static_cast<int64_t>(version)};
    if (auto e = c.exec("UPDATE SCHEMA_INFO SET VERSAO = ?", p); !e) return std::unexpected(std::move(e.error()));
    return {};
  });
  if (!r) return std::unexpected(db_error_message(r.error()));
  return {};
}

}  // namespace qv::db
