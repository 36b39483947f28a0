/*
 * Reads the user's own database objects from the Firebird system tables with one UNION ALL query,
 * sorts the rows into lookup containers and decides when a copy in memory may answer instead.
 * catalogue_snapshot tries the pool's cache, then a process-wide slot filled by
 * offer_catalogue_snapshot, and then runs the query. A copy counts as current while its schema
 * generation equals schema_changes() and its age is under kCatalogueSnapshotLife. Snapshots are
 * shared as pointers to const, so a caller can go on reading one after the cache has dropped it.
 */
#include "db/catalogue_snapshot.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

// One row per object: its kind, up to three names and three numbers. Every
// branch casts to the same types, so that the union needs no guessing.
constexpr std::string_view kSnapshotQuery =
    "SELECT 'R', CAST(TRIM(r.RDB$RELATION_NAME) AS VARCHAR(63)), CAST(NULL AS VARCHAR(63)), "
    "CAST(NULL AS VARCHAR(63)), CAST(IIF(r.RDB$VIEW_BLR IS NULL, 0, 1) AS INTEGER), CAST(0 AS INTEGER), "
    "CAST(0 AS INTEGER) FROM RDB$RELATIONS r WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0 "
    "UNION ALL "
    "SELECT 'F', CAST(TRIM(rf.RDB$RELATION_NAME) AS VARCHAR(63)), CAST(TRIM(rf.RDB$FIELD_NAME) AS VARCHAR(63)), "
    "CAST(NULL AS VARCHAR(63)), CAST(COALESCE(f.RDB$FIELD_TYPE, 0) AS INTEGER), "
    "CAST(COALESCE(f.RDB$FIELD_SCALE, 0) AS INTEGER), CAST(COALESCE(f.RDB$CHARACTER_LENGTH, 0) AS INTEGER) "
    "FROM RDB$RELATION_FIELDS rf JOIN RDB$RELATIONS r ON r.RDB$RELATION_NAME = rf.RDB$RELATION_NAME "
    "LEFT JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0 "
    "UNION ALL "
    "SELECT 'I', CAST(TRIM(i.RDB$INDEX_NAME) AS VARCHAR(63)), CAST(TRIM(i.RDB$RELATION_NAME) AS VARCHAR(63)), "
    "CAST(NULL AS VARCHAR(63)), CAST(0 AS INTEGER), CAST(0 AS INTEGER), CAST(0 AS INTEGER) "
    "FROM RDB$INDICES i WHERE COALESCE(i.RDB$SYSTEM_FLAG, 0) = 0 "
    "UNION ALL "
    "SELECT 'G', CAST(TRIM(g.RDB$GENERATOR_NAME) AS VARCHAR(63)), CAST(NULL AS VARCHAR(63)), "
    "CAST(NULL AS VARCHAR(63)), CAST(0 AS INTEGER), CAST(0 AS INTEGER), CAST(0 AS INTEGER) "
    "FROM RDB$GENERATORS g WHERE COALESCE(g.RDB$SYSTEM_FLAG, 0) = 0 "
    "UNION ALL "
    "SELECT 'T', CAST(TRIM(t.RDB$TRIGGER_NAME) AS VARCHAR(63)), CAST(TRIM(t.RDB$RELATION_NAME) AS VARCHAR(63)), "
    "CAST(NULL AS VARCHAR(63)), CAST(0 AS INTEGER), CAST(0 AS INTEGER), CAST(0 AS INTEGER) "
    "FROM RDB$TRIGGERS t WHERE COALESCE(t.RDB$SYSTEM_FLAG, 0) = 0 "
    "UNION ALL "
    "SELECT 'C', CAST(TRIM(c.RDB$CONSTRAINT_NAME) AS VARCHAR(63)), CAST(TRIM(c.RDB$RELATION_NAME) AS VARCHAR(63)), "
    "CAST(TRIM(c.RDB$CONSTRAINT_TYPE) AS VARCHAR(63)), CAST(0 AS INTEGER), CAST(0 AS INTEGER), "
    "CAST(0 AS INTEGER) FROM RDB$RELATION_CONSTRAINTS c "
    "UNION ALL "
    "SELECT 'P', CAST(TRIM(p.RDB$RELATION_NAME) AS VARCHAR(63)), CAST(TRIM(p.RDB$PRIVILEGE) AS VARCHAR(63)), "
    "CAST(NULL AS VARCHAR(63)), CAST(p.RDB$OBJECT_TYPE AS INTEGER), CAST(0 AS INTEGER), CAST(0 AS INTEGER) "
    "FROM RDB$USER_PRIVILEGES p WHERE p.RDB$USER = CURRENT_USER AND p.RDB$USER_TYPE = 8 AND "
    "p.RDB$FIELD_NAME IS NULL";

// RDB$OBJECT_TYPE of a sequence in RDB$USER_PRIVILEGES.
constexpr int64_t kGeneratorObject = 14;

// Anything but text gives an empty string, so a value of another type can't be told from an empty
// name.
std::string text_at(const ResultRow& row, size_t i) {
  if (auto* s = std::get_if<std::string>(&row.at(i).value)) return *s;
  return {};
}

int64_t number_at(const ResultRow& row, size_t i) {
  if (auto* n = std::get_if<int64_t>(&row.at(i).value)) return *n;
  return 0;
}

// Whom a snapshot was read as: the privileges in it are that user's.
std::string reader_key(std::string_view host, uint16_t port, std::string_view database, std::string_view user) {
  // As the pool trims its settings before connecting.
  using common::trim_ascii_ws;
  // The newlines keep neighbouring parts apart: database "shop1" with user "a" and database "shop"
  // with user "1a" would otherwise share a key. Letter case is kept, so a different spelling of
  // the same server costs a fresh read.
  return fmt::format("{}\n{}\n{}\n{}", trim_ascii_ws(host), port, trim_ascii_ws(database), trim_ascii_ws(user));
}

// Holds one offer at a time. The mutex guards the other members, which mean something only while
// snapshot is set.
struct OfferedSnapshot {
  std::mutex m;
  std::string key;
  std::shared_ptr<const CatalogueSnapshot> snapshot;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point read_at{};
};

OfferedSnapshot& offered() {
  static OfferedSnapshot o;
  return o;
}

// The offered snapshot for this reader when it is still trusted; taken, so it is handed out once.
std::shared_ptr<const CatalogueSnapshot> take_offered(const std::string& key, uint64_t generation,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::time_point& read_at) {
  auto& o = offered();
  std::lock_guard lock(o.m);
  // An offer for another reader stays in the slot for the pool it belongs to.
  if (!o.snapshot || o.key != key) return nullptr;
  // Taken out before its age is checked, so an outdated offer leaves the slot too.
  auto s = std::move(o.snapshot);
  o.snapshot.reset();
  // The limit itself is already too old: at 9,999 ms the offer is accepted, at 10,000 ms refused.
  if (o.generation != generation || now - o.read_at >= kCatalogueSnapshotLife) return nullptr;
  read_at = o.read_at;
  return s;
}

// Order and repeats in held don't matter: "RDUISS" holds all of "SIUDR", while "SIUD" fails for
// want of R.
bool holds_all(std::string_view held, std::string_view wanted) {
  for (char c : wanted)
    if (held.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

// False for a view as well as for an unknown name, where has_table accepts views. Names compare
// exactly, so "clients" does not find "CLIENTS".
bool CatalogueSnapshot::has_base_table(std::string_view table) const {
  auto it = relations.find(table);
  return it != relations.end() && !it->second;
}

bool CatalogueSnapshot::has_column(std::string_view table, std::string_view column) const {
  return field(table, column) != nullptr;
}

// The pointer leads into this snapshot's own map: keep the snapshot alive for as long as the field
// is used.
const CatalogueField* CatalogueSnapshot::field(std::string_view table, std::string_view column) const {
  auto t = fields.find(table);
  if (t == fields.end()) return nullptr;
  auto c = t->second.find(column);
  return c == t->second.end() ? nullptr : &c->second;
}

std::set<std::string> CatalogueSnapshot::column_names(std::string_view table) const {
  std::set<std::string> out;
  if (auto t = fields.find(table); t != fields.end())
    for (const auto& [name, f] : t->second) out.insert(name);
  return out;
}

// Lists a relation without a privilege row as well as one with only some of the letters. The query
// selects rows granted to the current user on whole relations, so a right held through a role or
// PUBLIC, or on single columns, does not count here.
std::vector<std::string> CatalogueSnapshot::relations_lacking_rights() const {
  std::vector<std::string> out;
  for (const auto& [name, view] : relations) {
    auto held = relation_privileges.find(name);
    if (held == relation_privileges.end() || !holds_all(held->second, "SIUDR")) out.push_back(name);
  }
  return out;
}

std::vector<std::string> CatalogueSnapshot::generators_lacking_usage() const {
  std::vector<std::string> out;
  for (const auto& name : generators)
    if (!usable_generators.contains(name)) out.push_back(name);
  return out;
}

// The prefixes are matched in upper case only: "RDB$INDICES" is a system name, "rdb$indices" is
// not.
bool is_system_name(std::string_view name) {
  for (std::string_view prefix : {"RDB$", "MON$", "SEC$"})
    if (name.starts_with(prefix)) return true;
  return false;
}

ClientResult<CatalogueSnapshot> read_catalogue_snapshot(Connection& c) {
  auto rows = c.query(kSnapshotQuery);
  if (!rows) return std::unexpected(std::move(rows.error()));
  CatalogueSnapshot s;
  // UNION ALL promises no row order, and none is needed: each kind fills its own container, and a
  // column may arrive before its relation.
  for (const auto& row : *rows) {
    const std::string kind = text_at(row, 0);
    std::string name = text_at(row, 1);
    if (kind == "R") {
      s.relations.insert_or_assign(std::move(name), number_at(row, 4) != 0);
    } else if (kind == "F") {
      s.fields[std::move(name)].insert_or_assign(
          text_at(row, 2), CatalogueField{number_at(row, 4), number_at(row, 5), number_at(row, 6)});
    } else if (kind == "I") {
      s.indices.insert(std::move(name));
    } else if (kind == "G") {
      s.generators.insert(std::move(name));
    } else if (kind == "T") {
      s.triggers.insert(std::move(name));
    } else if (kind == "C") {
      s.constraints.insert_or_assign(std::move(name), CatalogueConstraint{text_at(row, 2), text_at(row, 3)});
    } else if (kind == "P") {
      if (number_at(row, 4) == kGeneratorObject) {
        // Another privilege letter on a sequence is ignored, so generators_lacking_usage still
        // reports that sequence.
        if (text_at(row, 2) == "G") s.usable_generators.insert(std::move(name));
      } else {
        // One row carries one privilege, so the letters add up to a text such as "SIUDR". The same
        // right from two grantors repeats its letter, which holds_all tolerates.
        s.relation_privileges[std::move(name)] += text_at(row, 2);
      }
    }
  }
  return s;
}

std::expected<std::shared_ptr<const CatalogueSnapshot>, std::string> catalogue_snapshot(const DbPool& pool) {
  CatalogueCache* cache = pool.catalogue_cache();
  auto read = [&]() -> std::expected<CatalogueSnapshot, std::string> {
    auto r = with_connection(pool, [](Connection& c) { return read_catalogue_snapshot(c); });
    if (!r) return std::unexpected(db_error_message(r.error()));
    return std::move(*r);
  };
  // A pool without a cache queries on every call and leaves an offered snapshot untouched.
  if (!cache) {
    auto s = read();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::make_shared<const CatalogueSnapshot>(std::move(*s));
  }
  // Held while the catalogue is read: a second caller waits and takes the
  // same snapshot instead of reading it again.
  std::lock_guard lock(cache->m);
  // Taken after the wait for the lock, so a caller that waited judges the age at its own turn, and
  // before the query, so the time spent reading counts towards the age.
  const auto now = std::chrono::steady_clock::now();
  // Read before the query: a change made while it runs makes the next
  // question read the catalogue again.
  const uint64_t generation = schema_changes();
  if (cache->snapshot && cache->schema_generation == generation && now - cache->read_at < kCatalogueSnapshotLife)
    return cache->snapshot;
  const auto& cfg = pool.config();
  std::chrono::steady_clock::time_point offered_at;
  if (auto s = take_offered(reader_key(cfg.host, cfg.port, cfg.database, cfg.user), generation, now, offered_at)) {
    cache->snapshot = std::move(s);
    cache->schema_generation = generation;
    // Keeps the time of the original read, so changing hands does not extend its life: read at 0 s
    // and taken at 6 s, it expires at 10 s, not 16 s.
    cache->read_at = offered_at;
    return cache->snapshot;
  }
  auto s = read();
  // A failed read leaves the cache as it was; an outdated snapshot still in it fails the same
  // check on the next call, which then tries again.
  if (!s) return std::unexpected(std::move(s.error()));
  cache->snapshot = std::make_shared<const CatalogueSnapshot>(std::move(*s));
  cache->schema_generation = generation;
  cache->read_at = now;
  return cache->snapshot;
}

// Replaces an earlier offer, even one for another reader. All four values change under one lock,
// so take_offered can't pair one offer's key with another's snapshot.
void offer_catalogue_snapshot(const ConnectParams& read_with, std::shared_ptr<const CatalogueSnapshot> snapshot,
                              uint64_t generation, std::chrono::steady_clock::time_point read_at) {
  auto& o = offered();
  std::lock_guard lock(o.m);
  o.key = reader_key(read_with.host, read_with.port, read_with.database, read_with.user);
  o.snapshot = std::move(snapshot);
  o.generation = generation;
  o.read_at = read_at;
}

void forget_catalogue_snapshot(const DbPool& pool) {
  // The catalogue changed behind the process's back (a restore): nor is an
  // offered snapshot to be trusted.
  {
    // The inner block releases this lock before the cache's is taken. catalogue_snapshot locks the
    // cache first and the slot second, so holding both here in the opposite order could deadlock.
    auto& o = offered();
    std::lock_guard lock(o.m);
    o.snapshot.reset();
  }
  CatalogueCache* cache = pool.catalogue_cache();
  if (!cache) return;
  std::lock_guard lock(cache->m);
  // A read in progress holds this mutex, so its result is stored first and then dropped here.
  cache->snapshot.reset();
}

}  // namespace qv::db
