#pragma once
// What the catalogue holds of the application's own objects, read in one
// query: the schema steps of a start ask it instead of sending one probe per
// table, column, index or sequence. It is read again when it may be out of
// date: after any schema change this process made (a DDL statement on any
// connection, an isql script), and once it is a few seconds old, so that a
// change made by another program (the server's upgrade seen from a terminal)
// is not missed for long.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace qv::db {

// How long a snapshot is trusted when nothing in this process changed the schema.
inline constexpr std::chrono::milliseconds kCatalogueSnapshotLife{10000};

struct CatalogueField {
  int64_t type = 0;              // RDB$FIELDS.RDB$FIELD_TYPE
  int64_t scale = 0;             // RDB$FIELD_SCALE
  int64_t character_length = 0;  // RDB$CHARACTER_LENGTH (0 for non-text)
};

struct CatalogueConstraint {
  std::string relation;
  std::string type;  // "PRIMARY KEY", "FOREIGN KEY", "UNIQUE", ...
};

// Names as the catalogue stores them (trimmed). User objects only: the
// probes go to the catalogue itself for the system's own names.
struct CatalogueSnapshot {
  std::map<std::string, bool, std::less<>> relations;  // name -> is a view
  std::map<std::string, std::map<std::string, CatalogueField, std::less<>>, std::less<>> fields;
  std::set<std::string, std::less<>> indices;
  std::set<std::string, std::less<>> generators;
  std::set<std::string, std::less<>> triggers;
  std::map<std::string, CatalogueConstraint, std::less<>> constraints;
  // What the connected user holds on tables and views (privilege letters
  // "SIUDR...") and the sequences it may use, granted to it by name.
  std::map<std::string, std::string, std::less<>> relation_privileges;
  std::set<std::string, std::less<>> usable_generators;

  bool has_table(std::string_view table) const { return relations.contains(table); }
  bool has_base_table(std::string_view table) const;
  bool has_column(std::string_view table, std::string_view column) const;
  const CatalogueField* field(std::string_view table, std::string_view column) const;
  // Empty when the table is not there.
  std::set<std::string> column_names(std::string_view table) const;
  bool has_index(std::string_view name) const { return indices.contains(name); }
  bool has_generator(std::string_view name) const { return generators.contains(name); }
  bool has_constraint(std::string_view name) const { return constraints.contains(name); }

  // The tables and views lacking one of SELECT, INSERT, UPDATE, DELETE and
  // REFERENCES, and the sequences lacking USAGE, for the connected user:
  // what a grant still has to give it.
  std::vector<std::string> relations_lacking_rights() const;
  std::vector<std::string> generators_lacking_usage() const;
};

// Names the catalogue snapshot does not hold: system relations and the like.
bool is_system_name(std::string_view name);

// The one query, on a connection of the caller's.
ClientResult<CatalogueSnapshot> read_catalogue_snapshot(Connection& c);

// The pool's snapshot: the one it holds while still trusted, else read anew
// (one statement).
std::expected<std::shared_ptr<const CatalogueSnapshot>, std::string> catalogue_snapshot(const DbPool& pool);
// Drops the pool's snapshot, and any offered one: the next question reads the catalogue.
void forget_catalogue_snapshot(const DbPool& pool);

// A snapshot read on a connection of its own (the start-up's rights check,
// before the pool exists), left for the first pool of the same server,
// database and user to take while it is still trusted: the start-up then
// reads the catalogue once. `generation` is schema_changes() as it was
// before the query.
void offer_catalogue_snapshot(const ConnectParams& read_with, std::shared_ptr<const CatalogueSnapshot> snapshot,
                              uint64_t generation, std::chrono::steady_clock::time_point read_at);

// Kept by each pool for catalogue_snapshot.
struct CatalogueCache {
  std::mutex m;
  std::shared_ptr<const CatalogueSnapshot> snapshot;
  uint64_t schema_generation = 0;
  std::chrono::steady_clock::time_point read_at{};
};

}  // namespace qv::db
