/*
 * Maintains the product groups as a tree of at most three levels, stored as rows that point to
 * their parent. The functions that query the table first make sure the schema exists. Deleting
 * only clears ATIVO, and the reads of the tree filter on it, counting a NULL as active. The
 * listing combines its own query with the full paths built by group_paths and sorts by them, and
 * saving works out the level of a group from that of its parent.
 */
#include "catalog/product_groups.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/extras_args.hpp"
#include "common/json_args.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"

namespace qv::catalog {

namespace {

constexpr std::string_view kNameRequired = "Informe o nome do grupo/subgrupo.";
constexpr std::string_view kSelfParent = "Um grupo não pode ser pai de si mesmo.";
constexpr std::string_view kTooDeep =
    "A hierarquia de grupos suporta no máximo 3 níveis (Grupo > Subgrupo > Sub-subgrupo).";
constexpr std::string_view kBadId = "ID de grupo inválido.";

// group_paths reads these columns by position, so their order must stay ID, NOME, ID_PAI.
constexpr std::string_view kActiveGroups = "SELECT ID, NOME, ID_PAI FROM PRODUTO_GRUPOS WHERE COALESCE(ATIVO, 1) = 1";

// An active group as loaded for walking upwards; a group without a parent is a root.
struct GroupNode {
  std::string name;
  std::optional<int64_t> parent;
};

}  // namespace

// Nothing means "no commission set" and covers blank, unreadable and negative input alike, so a
// typing error is not reported. Other values are capped at 100 and rounded to two decimals:
// "7,256" gives 7.26 and 150 gives 100.
std::optional<double> read_commission_pct(const json& v) {
  double value = 0;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_string()) {
    std::string t(common::trim_unicode_ws(v.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    std::replace(t.begin(), t.end(), ',', '.');
    const char* begin = t.data();
    // from_chars does not accept a leading plus, so it is stepped over here.
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars can read "inf" and "nan", which are dropped here before the rounding.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return std::round(std::min(value, 100.0) * 100.0) / 100.0 + 0.0;  // -0 is 0
}

std::unordered_map<int32_t, std::string> group_paths(const db::DbPool& pool) {
  std::unordered_map<int32_t, std::string> out;
  // A schema or query failure yields an empty map, not an error, so callers need a fallback for
  // ids they do not find.
  if (!ensure_catalog_extras_schema(pool)) return out;
  auto rows = args::query(pool, kActiveGroups);
  if (!rows) return out;
  std::unordered_map<int64_t, GroupNode> nodes;
  nodes.reserve(rows->size());
  for (auto& row : *rows) {
    auto id = args::value_as_i64(row[0].value);
    if (!id) continue;
    nodes[*id] = GroupNode{args::value_as_text(row[1].value), args::value_as_i64(row[2].value)};
  }
  // The names are held as pointers into nodes, so the map must not change during this walk.
  for (const auto& [id, node] : nodes) {
    std::vector<const std::string*> names{&node.name};
    const GroupNode* current = &node;
    // Four names at most: a cycle in the data ends here too.
    for (int step = 0; step < 3 && current->parent; ++step) {
      auto it = nodes.find(*current->parent);
      // An inactive parent was not loaded, so the path simply starts at the last group found.
      if (it == nodes.end()) break;
      names.push_back(&it->second.name);
      current = &it->second;
    }
    std::string path;
    // The names were gathered from the group up to its root, hence the reverse order.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      // Comparing with rbegin puts a separator after the first name even when that name is empty
      // and path still is too.
      if (!path.empty() || it != names.rbegin()) path += kGroupPathSeparator;
      path += **it;
    }
    out[static_cast<int32_t>(id)] = std::move(path);
  }
  return out;
}

// The group itself comes first in the result, without a check that it exists or is active. An
// inactive sub-group is not loaded, so nothing below it is reached through it.
std::expected<std::vector<int64_t>, std::string> group_with_descendants(const db::DbPool& pool, int64_t group_id) {
  if (group_id < 1) return std::vector<int64_t>{};
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  auto rows = args::query(pool, "SELECT ID, ID_PAI FROM PRODUTO_GRUPOS WHERE COALESCE(ATIVO, 1) = 1");
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> result{group_id};
  auto has = [&](int64_t id) { return std::find(result.begin(), result.end(), id) != result.end(); };
  // Rows come in no set order, so a child may appear before its parent. For group 1 with rows 3
  // (parent 2) and 2 (parent 1), the first pass adds only 2, the second adds 3 and the third finds
  // nothing. The test on has(*id) keeps out duplicates and stops cycles from growing the list.
  for (int pass = 0; pass < 3; ++pass) {
    bool added = false;
    for (const auto& row : *rows) {
      auto id = args::value_as_i64(row[0].value);
      auto parent = args::value_as_i64(row[1].value);
      if (id && parent && has(*parent) && !has(*id)) {
        result.push_back(*id);
        added = true;
      }
    }
    if (!added) break;
  }
  return result;
}

std::expected<json, std::string> list_product_groups(const db::DbPool& pool) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const auto paths = group_paths(pool);
  // QTD_PRODUTOS counts the active products placed directly in the group, not those of its
  // sub-groups.
  auto rows = args::query(
      pool,
      "SELECT g.ID, g.NOME, g.ID_PAI, g.NIVEL, g.COMISSAO_PCT, g.ATIVO, COALESCE(p.NOME, '') AS NOME_PAI, "
      "(SELECT COUNT(*) FROM ESTOQUE e WHERE e.ID_GRUPO = g.ID AND COALESCE(e.ATIVO, 1) = 1) AS QTD_PRODUTOS "
      "FROM PRODUTO_GRUPOS g LEFT JOIN PRODUTO_GRUPOS p ON p.ID = g.ID_PAI WHERE COALESCE(g.ATIVO, 1) = 1 "
      "ORDER BY g.NIVEL, g.NOME");
  if (!rows) return std::unexpected(rows.error());
  // Holds the sort key beside the row, so each path is lower-cased once and not at every
  // comparison.
  struct Entry {
    std::string key;
    json row;
  };
  std::vector<Entry> entries;
  entries.reserve(rows->size());
  for (auto& r : *rows) {
    json row = db::row_to_json(std::move(r));
    const json& idv = row["ID"];
    // An id that is not an integer becomes 0, which leads to the fallback on the group's own name
    // below.
    const int64_t id = idv.is_number_integer() ? idv.get<int64_t>() : 0;
    std::string path;
    if (auto it = paths.find(static_cast<int32_t>(id)); it != paths.end())
      path = it->second;
    else if (row["NOME"].is_string())
      path = std::string(common::trim_unicode_ws(row["NOME"].get_ref<const std::string&>()));
    row["CAMINHO"] = path;
    // The key is a separate lower-cased copy; the row keeps the path as it was written in CAMINHO.
    entries.push_back({common::to_lower_unicode(path), std::move(row)});
  }
  // Byte order of the lower-cased UTF-8 path: a group comes right before its
  // own sub-groups, and equal paths keep the query's level-then-name order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  json out = json::array();
  for (auto& e : entries) out.push_back(std::move(e.row));
  return out;
}

// An id below 1 inserts a new group, any other updates that row. All checks run before the write,
// so a refusal changes nothing.
std::expected<json, std::string> save_product_group(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const int64_t id = common::arg_i64(payload, "id");
  const std::string name = args::arg_str(payload, "nome");
  if (name.empty()) return std::unexpected(std::string(kNameRequired));
  const int64_t parent = common::arg_i64(payload, "idPai");
  if (id > 0 && parent == id) return std::unexpected(std::string(kSelfParent));
  // An unreadable commission does not stop the save; the group is then stored without one.
  const std::optional<double> pct = read_commission_pct(args::first_present(payload, "comissaoPct", "comissao_pct"));

  int64_t level = 1;
  std::optional<int64_t> parent_id;
  if (parent >= 1) {
    parent_id = parent;
    db::Param p[] = {parent};
    auto rows = args::query(pool, "SELECT NIVEL FROM PRODUTO_GRUPOS WHERE ID = ?", p);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) {
      // An empty optional equals neither 1 nor 2, so a parent with an unreadable level is refused
      // just like one already at level 3.
      auto parent_level = args::value_as_i64((*rows)[0][0].value);
      if (parent_level == 1)
        level = 2;
      else if (parent_level == 2)
        level = 3;
      else
        return std::unexpected(std::string(kTooDeep));
    }
  }

  db::Param parent_param, pct_param;
  if (parent_id) parent_param = *parent_id;
  if (pct) pct_param = *pct;
  int64_t reply_id = id;
  if (id < 1) {
    db::Param p[] = {name, parent_param, level, pct_param};
    auto rows = args::query(
        pool, "INSERT INTO PRODUTO_GRUPOS (NOME, ID_PAI, NIVEL, COMISSAO_PCT, ATIVO) VALUES (?, ?, ?, ?, 1) RETURNING ID",
        p);
    if (!rows) return std::unexpected(rows.error());
    reply_id = rows->empty() ? 0 : args::value_as_i64((*rows)[0][0].value).value_or(0);
  } else {
    db::Param p[] = {name, parent_param, level, pct_param, id};
    if (auto r = args::exec(pool, "UPDATE PRODUTO_GRUPOS SET NOME = ?, ID_PAI = ?, NIVEL = ?, COMISSAO_PCT = ? WHERE ID = ?", p);
        !r)
      return std::unexpected(r.error());
  }
  // The reply carries the values as stored, so a commission sent as 150 comes back as 100.
  return json{{"success", true},
              {"id", reply_id},
              {"nome", name},
              {"idPai", parent_id ? json(*parent_id) : json(nullptr)},
              {"nivel", level},
              {"comissaoPct", pct ? json(*pct) : json(nullptr)}};
}

// The row is only marked inactive, and the same statement marks the groups that name it as their
// parent. Products are not touched, so their ID_GRUPO keeps its value.
std::expected<json, std::string> delete_product_group(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const int64_t id = args::bare_or_member_id(payload, "id");
  if (id < 1) return std::unexpected(std::string(kBadId));
  // The id is bound twice, once for each placeholder.
  db::Param p[] = {id, id};
  if (auto r = args::exec(pool, "UPDATE PRODUTO_GRUPOS SET ATIVO = 0 WHERE ID = ? OR ID_PAI = ?", p); !r)
    return std::unexpected(r.error());
  return json{{"success", true}};
}

}  // namespace qv::catalog
