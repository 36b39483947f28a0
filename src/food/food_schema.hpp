#pragma once
// The thirteen FOOD_* tables, their later columns and indexes, and the rows
// a new installation starts with: three print sectors, a pizza
// configuration and tables 1 to 8.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::food {

inline constexpr std::string_view kFoodSchemaTerminalPrefix = "Falha ao atualizar esquema Food no servidor: ";
inline constexpr std::string_view kFoodDdlFailurePrefix = "DDL Food falhou (";

inline constexpr std::string_view kSeedBorders =
    R"([{"nome":"Sem Borda","preco":0.0},{"nome":"Catupiry","preco":10.0},{"nome":"Cheddar","preco":10.0},{"nome":"Chocolate","preco":12.0}])";

struct FoodSchemaEnv {
  db::SchemaOnce* once = nullptr;
  const db::ToolEnv* tools = nullptr;
  // Runs after the seeding has read what is there and before it writes:
  // tests cut the connection here.
  std::function<void()> before_seed_writes;
};

// Once per process: the tables, then the missing columns, then the indexes,
// then the seeds; a failure of the seeding is dropped.
std::expected<void, std::string> ensure_food_schema(const db::DbPool& pool);
std::expected<void, std::string> ensure_food_schema(const db::DbPool& pool, const FoodSchemaEnv& env);

// The default rows, each group only while its table is empty, in one
// transaction.
std::expected<void, std::string> seed_food_defaults(const db::DbPool& pool,
                                                    const std::function<void()>& before_writes = {});

// The process's flag, for tests that start over on another database.
db::SchemaOnce& food_schema_once();

void register_food_schema_functions();

}  // namespace qv::food
