#pragma once
// What every module dispatcher answers, and the argument form of the guarded
// writes. Modules code against this; the router in src/app walks them.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::db {
class DbPool;
}

namespace qv {

using json = nlohmann::json;

struct DispatchOutcome {
  enum class Kind { NotMine, Value, Error };
  Kind kind = Kind::NotMine;
  json value;         // Value
  std::string error;  // Error: one Portuguese text

  static DispatchOutcome not_mine() { return {}; }
  static DispatchOutcome of(json v) { return {Kind::Value, std::move(v), {}}; }
  static DispatchOutcome fail(std::string text) { return {Kind::Error, nullptr, std::move(text)}; }

  bool is_not_mine() const { return kind == Kind::NotMine; }
  bool is_value() const { return kind == Kind::Value; }
  bool is_error() const { return kind == Kind::Error; }
};

// The one signature of a module dispatcher: not mine for every operation name
// it does not take.
using Dispatcher = DispatchOutcome (*)(const db::DbPool& pool, std::string_view operation, const json& payload);

// {"input", "user"} from a payload: an object with a non-null "input" as it
// is; any other object split into its "user" and the rest; anything else as
// {"input": value, "user": null}.
json make_dispatch_args(const json& payload);

}  // namespace qv
