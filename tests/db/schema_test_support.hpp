#pragma once
// What the schema runner and base-table tests share: a registry holding the
// database layer's real schema functions (each with a flag of its own, so
// that every test starts from its own catalogue) beside test-only doubles of
// the modules' functions that this build does not have yet, every call of
// either written down in order; and the Firebird tools taken away, so that
// every schema change goes over the test's own administrator connection;
// and the readers of the catalogue the tests compare.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/router.hpp"
#include "db/os_config_permission.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_v33.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"

namespace qv::test {

class SchemaCalls {
 public:
  void add(std::string_view name) {
    std::lock_guard lock(mutex_);
    names_.emplace_back(name);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// No isql to be found: an owner run fails at once and starts nothing.
inline db::ToolEnv owner_out_of_reach() {
  db::ToolEnv t;
  t.find_tool = [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
  t.run = [](const platform::ChildSpec& spec) -> platform::ChildOutcome {
    ADD_FAILURE() << "nenhuma ferramenta deveria ser iniciada: " << spec.program;
    return std::unexpected(platform::ChildError{platform::ChildError::Kind::Start, "indisponível"});
  };
  return t;
}

// The registry of a build in which every module has registered its schema
// function: the real ones of the database layer, doubles for the rest.
class SchemaFunctions {
 public:
  explicit SchemaFunctions(const db::ToolEnv& tools) : tools_(tools) {
    registry.add("ensure_estoque_v33", [this](const db::DbPool& pool) {
      calls.add("ensure_estoque_v33");
      return db::ensure_estoque_v33(pool, v33_flag_, tools_);
    });
    registry.add("ensure_schema_v35", [this](const db::DbPool& pool) {
      calls.add("ensure_schema_v35");
      return db::ensure_schema_v35(pool, v35_flag_, tools_);
    });
    registry.add_reply("ensure_os_config_permission", [this](const db::DbPool& pool) {
      calls.add("ensure_os_config_permission");
      return db::ensure_os_config_permission(pool, tools_);
    });
    for (auto name : db::kSchemaFunctionNames)
      if (!registry.contains(name)) registry.add(name, test_double(name));
    app::register_module_base_tables(registry);
  }

  // A module's function as this build lacks it: written down, nothing changed.
  db::SchemaFunction test_double(std::string_view name) {
    return [this, name = std::string(name)](const db::DbPool&) -> std::expected<void, std::string> {
      calls.add(name);
      return {};
    };
  }

  db::SchemaRegistry registry;
  SchemaCalls calls;

 private:
  const db::ToolEnv& tools_;
  db::SchemaStepFlag v33_flag_;
  db::SchemaStepFlag v35_flag_;
};

// One value of the first row of a query on the test's administrator pool.
inline db::Value query_value(const db::DbPool& pool, const std::string& sql, std::vector<db::Param> params = {}) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, params); });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : db::db_error_message(r.error()));
  if (!r || r->empty() || r->front().empty()) return {};
  return r->front().front().value;
}

inline int64_t query_int(const db::DbPool& pool, const std::string& sql, std::vector<db::Param> params = {}) {
  auto v = query_value(pool, sql, std::move(params));
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  ADD_FAILURE() << sql << ": não é um inteiro";
  return -1;
}

inline std::string query_text(const db::DbPool& pool, const std::string& sql, std::vector<db::Param> params = {}) {
  auto v = query_value(pool, sql, std::move(params));
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<db::Bytes>(&v)) return b->data;
  return {};
}

// Every user column with its type, size and null flag, and every index,
// constraint and sequence: what a run that "changes nothing" must leave equal.
inline std::vector<std::string> catalogue_snapshot(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT TRIM(rf.RDB$RELATION_NAME) || '.' || TRIM(rf.RDB$FIELD_NAME) || ':' || f.RDB$FIELD_TYPE || ':' || "
        "COALESCE(f.RDB$FIELD_SCALE, 0) || ':' || COALESCE(f.RDB$CHARACTER_LENGTH, 0) || ':' || "
        "COALESCE(rf.RDB$NULL_FLAG, 0) FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = "
        "rf.RDB$FIELD_SOURCE WHERE COALESCE(rf.RDB$SYSTEM_FLAG, 0) = 0 "
        "UNION ALL SELECT 'index ' || TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
        "UNION ALL SELECT 'constraint ' || TRIM(RDB$CONSTRAINT_NAME) FROM RDB$RELATION_CONSTRAINTS "
        "UNION ALL SELECT 'sequence ' || TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE "
        "COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1");
  });
  EXPECT_TRUE(rows) << (rows ? "" : db::db_error_message(rows.error()));
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(std::get<std::string>(r.at(0).value));
  return out;
}

}  // namespace qv::test
