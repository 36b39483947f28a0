/*
 * Brings CLIENTES and CONTAS_RECEBER up to the column and index lists in the header by working
 * from the difference between those lists and the catalogue. ensure_schema_v35 guards run_v35 with
 * the done flag; run_v35 reads what is present, build_v35_statements turns the gaps into DDL
 * without touching the database, and the result is run as one isql script. If that script fails,
 * the same statements go through the application's pool instead.
 */
#include "db/schema_v35.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/catalogue_snapshot.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

// A function-local static is built on the first call, and C++ makes that safe between threads.
// Callers that pass their own flag never touch this one.
SchemaStepFlag& process_flag() {
  static SchemaStepFlag flag;
  return flag;
}

std::string upper_trimmed(std::string_view s) { return common::ascii_upper(common::trim_ascii_ws(s)); }

// Keeps the order of `wanted`. The lookup is exact, so the keys of `present` must already be
// trimmed and upper-cased, as read_table_columns leaves them. Only names are compared: a column
// that exists with another type is not altered here.
void add_missing_columns(std::string_view table, std::span<const ColumnDef> wanted, const ColumnLengths& present,
                         std::vector<std::string>& out) {
  for (const auto& c : wanted)
    if (!present.contains(std::string(c.name)))
      out.push_back(fmt::format("ALTER TABLE {} ADD {} {}", table, c.name, c.type));
}

// Present and shorter than `width` characters (0 means not text: left alone).
bool too_short(const ColumnLengths& cols, const char* name, int64_t width) {
  auto it = cols.find(name);
  // For CONTATO with width 40: a length of 20 is widened, 40 or 60 is left alone, so nothing is
  // narrowed. An absent column also gives false, because widening it would fail.
  return it != cols.end() && it->second >= 1 && it->second < width;
}

// Gives only names listed in kV35Indexes. The match is by name alone, so an index of that name
// over other columns counts as present.
TextResult<std::set<std::string>> existing_v35_indexes(const DbPool& pool) {
  std::set<std::string> found;
  auto snapshot = catalogue_snapshot(pool);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Upper-cased on both sides: a name kept in lower case in the catalogue
  // is the same index.
  for (const auto& name : (*snapshot)->indices) {
    std::string upper = upper_trimmed(name);
    for (const auto& ix : kV35Indexes)
      if (upper == ix.name) found.insert(upper);
  }
  return found;
}

TextResult<> run_v35(const DbPool& pool, const ToolEnv& tools) {
  auto clientes = base_table_exists(pool, "CLIENTES");
  if (!clientes) return std::unexpected(std::move(clientes.error()));
  auto contas = base_table_exists(pool, "CONTAS_RECEBER");
  if (!contas) return std::unexpected(std::move(contas.error()));
  if (!*clientes && !*contas) return {};

  // An empty optional means the table does not exist. That differs from an empty map, which would
  // make every listed column look missing.
  std::optional<ColumnLengths> clientes_cols, contas_cols;
  if (*clientes) {
    auto c = read_table_columns(pool, "CLIENTES");
    if (!c) return std::unexpected(std::move(c.error()));
    clientes_cols = std::move(*c);
  }
  if (*contas) {
    auto c = read_table_columns(pool, "CONTAS_RECEBER");
    if (!c) return std::unexpected(std::move(c.error()));
    contas_cols = std::move(*c);
  }
  auto indexes = existing_v35_indexes(pool);
  if (!indexes) return std::unexpected(std::move(indexes.error()));

  auto st = build_v35_statements(clientes_cols, contas_cols, *indexes);
  if (st.columns.empty() && st.indexes.empty()) return {};
  // The updates name columns that are sure to exist only once the ALTER statements have run. This
  // is also true when only CONTAS_RECEBER gained columns, which does no harm: the updates change
  // only null or blank values.
  const bool fill = !st.columns.empty() && *clientes;

  // The error of this first attempt is kept, so that if the fallback fails too the message shows
  // both causes.
  auto owner = run_isql_script(build_v35_script(st.columns, st.indexes, fill), tools);
  if (owner) return {};
  // Also on a terminal, whose application user may be allowed to alter the tables.
  auto direct = apply_v35_directly(pool, st.columns, st.indexes, fill);
  if (direct) return {};
  return std::unexpected("Falha na migração v35 (CLIENTES / CONTAS_RECEBER): " + owner.error() +
                         " (fallback direto: " + direct.error() + ")");
}

}  // namespace

TextResult<ColumnLengths> read_table_columns(const DbPool& pool, std::string_view table) {
  // Names that is_system_name accepts are read with a live query further down; other tables come
  // from the catalogue snapshot.
  if (!is_system_name(table)) {
    auto snapshot = catalogue_snapshot(pool);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    ColumnLengths out;
    // A table the snapshot does not hold gives an empty map, not an error, so callers check first
    // that the table exists.
    if (auto t = (*snapshot)->fields.find(table); t != (*snapshot)->fields.end())
      for (const auto& [name, f] : t->second) out[upper_trimmed(name)] = f.character_length;
    return out;
  }
  Param p[] = {std::string(table)};
  auto r = with_connection(pool, [&](Connection& c) {
    // COALESCE turns the null length of a non-text column into 0, the value too_short leaves
    // alone.
    return c.query(
        "SELECT TRIM(rf.RDB$FIELD_NAME), COALESCE(f.RDB$CHARACTER_LENGTH, 0) FROM RDB$RELATION_FIELDS rf JOIN "
        "RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE TRIM(rf.RDB$RELATION_NAME) = ?",
        p);
  });
  if (!r) return std::unexpected(db_error_message(r.error()));
  ColumnLengths out;
  for (const auto& row : *r) {
    auto* name = std::get_if<std::string>(&row.at(0).value);
    if (!name) continue;
    int64_t len = 0;
    // A length of another type stays 0, so that column is never widened.
    if (auto* i = std::get_if<int64_t>(&row.at(1).value)) len = *i;
    out[upper_trimmed(*name)] = len;
  }
  return out;
}

V35Statements build_v35_statements(const std::optional<ColumnLengths>& clientes,
                                   const std::optional<ColumnLengths>& contas_receber,
                                   const std::set<std::string>& existing_indexes) {
  V35Statements out;
  if (clientes) {
    add_missing_columns("CLIENTES", kClientesColumns, *clientes, out.columns);
    if (too_short(*clientes, "CONTATO", 40))
      out.columns.emplace_back("ALTER TABLE CLIENTES ALTER COLUMN CONTATO TYPE VARCHAR(40)");
    if (too_short(*clientes, "OBSERVACOES", 2000))
      out.columns.emplace_back("ALTER TABLE CLIENTES ALTER COLUMN OBSERVACOES TYPE VARCHAR(2000)");
  }
  if (contas_receber) add_missing_columns("CONTAS_RECEBER", kContasReceberColumns, *contas_receber, out.columns);
  for (const auto& ix : kV35Indexes) {
    // Any table other than CLIENTES is taken to be CONTAS_RECEBER; an index on a third table needs
    // its own case here.
    bool table_there = ix.table == "CLIENTES" ? clientes.has_value() : contas_receber.has_value();
    if (table_there && !existing_indexes.contains(std::string(ix.name)))
      out.indexes.push_back(fmt::format("CREATE INDEX {} ON {} ({})", ix.name, ix.table, ix.columns));
  }
  return out;
}

// With one column to add, no index and no fill, the script is SET BAIL ON, the ALTER, COMMIT,
// QUIT. BAIL makes isql stop at the first error instead of running the remaining statements.
std::string build_v35_script(std::span<const std::string> columns, std::span<const std::string> indexes, bool fill) {
  std::string out = "SET BAIL ON;\n";
  // Each group is committed before the next starts, so the indexes and updates find the new
  // columns in place. An empty group writes nothing, not even its COMMIT.
  auto group = [&](auto&& statements) {
    if (std::empty(statements)) return;
    for (const auto& s : statements) {
      out.append(s);
      out += ";\n";
    }
    out += "COMMIT;\n";
  };
  group(columns);
  group(indexes);
  if (fill) group(kClientesFills);
  out += "QUIT;\n";
  return out;
}

TextResult<> apply_v35_directly(const DbPool& pool, std::span<const std::string> columns,
                                std::span<const std::string> indexes, bool fill) {
  // Columns go before indexes because an index may be on a column just added. Statements that ran
  // before a failure stay committed.
  for (auto list : {columns, indexes})
    for (const auto& s : list)
      if (auto r = execute_sql(pool, s); !r) return std::unexpected(db_error_message(r.error()));
  if (!fill) return {};
  auto r = with_connection(pool, [](Connection& c) -> ClientResult<void> {
    for (auto sql : kClientesFills)
      if (auto e = c.exec(sql); !e) return std::unexpected(std::move(e.error()));
    return {};
  });
  if (!r) return std::unexpected(db_error_message(r.error()));
  return {};
}

TextResult<> ensure_schema_v35(const DbPool& pool) { return ensure_schema_v35(pool, process_flag(), system_tools()); }

TextResult<> ensure_schema_v35(const DbPool& pool, SchemaStepFlag& flag, const ToolEnv& tools) {
  if (flag.done.load()) return {};
  std::lock_guard lock(flag.mutex);
  if (flag.done.load()) return {};
  auto r = run_v35(pool, tools);
  // Set only on success, so after a failure the next call runs the step again.
  if (r) flag.done.store(true);
  return r;
}

}  // namespace qv::db
