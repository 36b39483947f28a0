#include "db/column_limits.hpp"

#include <mutex>

#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

// CHAR (14) and VARCHAR (37) columns, with their length in characters
// (a column of no character set has only its length in bytes).
constexpr std::string_view kLengthsQuery =
    "SELECT TRIM(rf.RDB$FIELD_NAME), COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH) FROM RDB$RELATION_FIELDS "
    "rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = ? AND "
    "f.RDB$FIELD_TYPE IN (14, 37)";

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const TextLengths>, std::less<>> tables;
};

Cache& cache() {
  static Cache c;
  return c;
}

// One database is one server and path: two test databases, or a database
// reopened elsewhere, never share lengths.
std::string cache_key(const DbPool& pool, std::string_view table) {
  const FirebirdConfig& cfg = pool.config();
  return cfg.host + ":" + std::to_string(cfg.port) + ":" + cfg.database + "|" + std::string(table);
}

}  // namespace

DbResult<std::shared_ptr<const TextLengths>> text_column_lengths(const DbPool& pool, std::string_view table) {
  const std::string key = cache_key(pool, table);
  {
    std::lock_guard lock(cache().mutex);
    if (const auto it = cache().tables.find(key); it != cache().tables.end()) return it->second;
  }
  auto rows = with_connection(pool, [&](Connection& c) {
    const Param p[] = {std::string(table)};
    return c.query(kLengthsQuery, p);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto lengths = std::make_shared<TextLengths>();
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    const auto* name = std::get_if<std::string>(&row[0].value);
    const auto* length = std::get_if<int64_t>(&row[1].value);
    if (name && length && *length > 0) lengths->emplace(*name, static_cast<int32_t>(*length));
  }
  std::shared_ptr<const TextLengths> out = std::move(lengths);
  // A table the catalogue does not know yet (a schema step still to run)
  // is asked again next time rather than remembered empty.
  if (!out->empty()) {
    std::lock_guard lock(cache().mutex);
    cache().tables.insert_or_assign(key, out);
  }
  return out;
}

ClientResult<void> check_text_lengths(const TextLengths& lengths, std::span<const TextField> fields) {
  for (const auto& f : fields) {
    if (f.value == nullptr) continue;
    const auto* text = std::get_if<std::string>(f.value);
    if (text == nullptr) continue;
    const auto it = lengths.find(f.column);
    if (it == lengths.end()) continue;
    const auto length = static_cast<size_t>(it->second);
    if (common::utf8_length(*text) > length) {
      const size_t left = length > f.added ? length - f.added : 0;
      return std::unexpected(
          sale_validation_error(std::string(f.label) + " com mais de " + std::to_string(left) + " caracteres."));
    }
  }
  return {};
}

ClientResult<void> check_text_lengths(const DbPool& pool, std::string_view table, std::span<const TextField> fields) {
  auto lengths = text_column_lengths(pool, table);
  if (!lengths) return {};
  return check_text_lengths(**lengths, fields);
}

}  // namespace qv::db
