#include "db/migrations.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "db/schema_probe.hpp"
#include "db/schema_runner.hpp"
#include "db/schema_v33.hpp"

namespace qv::db {

namespace {

// An upgrade that failed in the engine or in isql carries their words, for
// whoever reads the log; the person who asked for it reads ours.
std::string upgrade_failure_words(std::string text) {
  constexpr std::array<std::string_view, 9> kToolWords{"SQLSTATE",    "Statement failed", "isql",
                                                       "fallback",    "erro Firebird",    "sql error",
                                                       "already exists", "unsuccessful metadata", "Dynamic SQL"};
  bool tool_words = false;
  for (auto w : kToolWords) tool_words = tool_words || text.find(w) != std::string::npos;
  if (!tool_words) return text;
  std::fprintf(stderr, "[Quintavelor DB] A atualização do banco de dados falhou: %s\n", text.c_str());
  if (text.starts_with(kV33InUsePrefix)) {
    std::string_view words = kV33InUsePrefix;
    if (auto at = words.rfind("Detalhe: "); at != std::string_view::npos) words = words.substr(0, at);
    return std::string(words) + "O detalhe técnico foi registrado no log do programa.";
  }
  return "Não foi possível atualizar o banco de dados. O detalhe técnico foi registrado no log do programa.";
}

}  // namespace

DispatchOutcome migrations_dispatch(const DbPool& pool, std::string_view operation) {
  if (operation == "database.migrate") {
    auto r = run_migrations(pool);
    if (!r) return DispatchOutcome::fail(upgrade_failure_words(std::move(r.error())));
    return DispatchOutcome::of(std::move(*r));
  }
  if (operation == "database.schemaVersion") {
    auto v = schema_version(pool);
    if (!v) return DispatchOutcome::fail(v.error());
    return DispatchOutcome::of(json{{"version", *v}});
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::db
