/*
 * Builds SQL text only: names, columns and statements are pasted in as given, so they must be
 * fixed text, while values travel through the question marks.
 */
#include "db/statement_block.hpp"

namespace qv::db {

std::string statement_block(std::span<const SlotParam> shared, std::span<const SlotParam> per_slot, size_t slots,
                            std::string_view statements, std::string_view returns) {
  std::string sql = "EXECUTE BLOCK (";
  bool first = true;
  auto add = [&](std::string_view name, const std::string& suffix, std::string_view column) {
    sql += first ? "" : ", ";
    first = false;
    sql += std::string(name) + suffix + " TYPE OF COLUMN " + std::string(column) + " = ?";
  };
  // With shared ID, per-slot Q and 2 slots the parameters are ID, Q0, Q1.
  for (const auto& p : shared) add(p.name, "", p.column);
  for (size_t s = 0; s < slots; ++s)
    for (const auto& p : per_slot) add(p.name, std::to_string(s), p.column);
  sql += ")";
  if (!returns.empty()) sql += " RETURNS (" + std::string(returns) + ")";
  sql += " AS BEGIN ";
  for (size_t s = 0; s < slots; ++s) {
    const std::string n = std::to_string(s);
    // Every "#" is replaced, even inside a quoted literal.
    for (char ch : statements) ch == '#' ? sql += n : sql += ch;
    sql += ' ';
  }
  return sql + "END";
}

std::string question_marks(size_t n) {
  std::string s;
  s.reserve(n * 2);
  // 3 gives "?,?,?"; 0 gives an empty string.
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace qv::db
