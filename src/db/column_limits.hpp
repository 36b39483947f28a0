#pragma once
// Texts measured against the columns they are written to, before the write:
// a text longer than its column is refused with the field's name and the
// column's length, instead of reaching the person as the server's
// "string right truncation". The lengths come from the database's own
// catalogue, so a column widened by an upgrade is measured as it now is.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/db_error.hpp"
#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::db {

// Declared length in characters of each CHAR and VARCHAR column of a table,
// by column name (upper case, as the catalogue holds it).
using TextLengths = std::map<std::string, int32_t, std::less<>>;

// Read from the catalogue on a pooled connection the first time a table of a
// database is asked for, then kept for the process; asked again after a
// failure. Call it outside a transaction of the same connection's pool user.
DbResult<std::shared_ptr<const TextLengths>> text_column_lengths(const DbPool& pool, std::string_view table);

// One text parameter of a write and the name the screen gives its field.
struct TextField {
  std::string_view column;
  std::string_view label;
  const Param* value = nullptr;  // a text is measured; NULL and other kinds pass
  // Characters the write puts around the person's text ("Estorno venda #12: "
  // before a reason): the refusal names what is left for the person.
  size_t added = 0;
};

// "<label> com mais de N caracteres." (a business refusal,
// sale_validation_error) for the first field whose text has more characters
// than its column holds, N being the column's length less what the write
// adds; columns the table does not list pass.
ClientResult<void> check_text_lengths(const TextLengths& lengths, std::span<const TextField> fields);

// The same against the table's catalogue lengths. When the catalogue cannot
// be read the texts pass, and the write meets the server's own check.
ClientResult<void> check_text_lengths(const DbPool& pool, std::string_view table, std::span<const TextField> fields);

}  // namespace qv::db
