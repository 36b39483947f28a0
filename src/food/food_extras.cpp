/*
 * Serves the waiters' tip report, the add-on groups with their add-ons, and the pizza
 * configuration. Saves clamp or replace out-of-range values, and refuse only when a needed name or
 * group is absent. Removing an add-on or a group clears its ATIVO flag, which the listing filters
 * on. The pizza configuration is treated as a single row, with its borders kept as JSON text that
 * is written on save and parsed again on read.
 */
#include "food/food_extras.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "food/food_db.hpp"

namespace qv::food {

// Only closed comandas and their ATIVO items count, and comandas without a waiter's name share one
// group. With two comandas of 10.04 at 10%, each fee rounds to 1.00 and the total is 2.00;
// rounding after the sum would give 2.01. ORDER BY 4 means the fourth column, the tip total, so
// reordering the columns changes the sort.
std::expected<json, std::string> waiter_report(const db::DbPool& pool) {
  // Each comanda's fee is rounded by the database before the sum.
  return query_rows(
      pool,
      "SELECT t.GARCOM_NOME, COUNT(*) AS QTD_COMANDAS, SUM(t.SUBTOTAL) AS SUBTOTAL_VENDIDO, "
      "SUM(ROUND(t.SUBTOTAL * t.TAXA / 100.0, 2)) AS TOTAL_GORJETA FROM (SELECT COALESCE(c.GARCOM_NOME, 'Sem Garçom') "
      "AS GARCOM_NOME, c.TAXA_SERVICO_PCT AS TAXA, COALESCE((SELECT SUM(i.TOTAL_ITEM) FROM FOOD_COMANDA_ITENS i WHERE "
      "i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO'), 0) AS SUBTOTAL FROM FOOD_COMANDAS c WHERE c.STATUS = 'FECHADA') t "
      "GROUP BY t.GARCOM_NOME ORDER BY 4 DESC");
}

std::expected<json, std::string> save_addon(const db::DbPool& pool, const json& p) {
  const int64_t id = arg_i64_lan(p, "id");
  const int64_t group = arg_i64_lan(p, "idGrupo");
  const std::string name = arg_str(p, "nome");
  const double price = cents(std::max(arg_opt_f64(p, "preco"), 0.0));
  if (group <= 0 || name.empty()) return std::unexpected(std::string("Informe o grupo e o nome do adicional."));
  // An id below 1 creates an active add-on. An update may move it to another group but leaves
  // ATIVO alone.
  if (id < 1) {
    const db::Param params[] = {group, name, price};
    auto made = insert_returning_id(
        pool, "INSERT INTO FOOD_ADICIONAIS (ID_GRUPO, NOME, PRECO, ATIVO) VALUES (?, ?, ?, 1) RETURNING ID", params);
    if (!made) return std::unexpected(made.error());
    return json{{"success", true}, {"id", *made}};
  }
  const db::Param params[] = {group, name, price, id};
  if (auto r = exec_one(pool, "UPDATE FOOD_ADICIONAIS SET ID_GRUPO=?, NOME=?, PRECO=? WHERE ID=?", params); !r)
    return std::unexpected(r.error());
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_addon(const db::DbPool& pool, const json& payload) {
  const int64_t id = bare_or_member_id(payload);
  if (id <= 0) return std::unexpected(std::string("ID inválido."));
  const db::Param p[] = {id};
  if (auto r = exec_one(pool, "UPDATE FOOD_ADICIONAIS SET ATIVO = 0 WHERE ID = ?", p); !r)
    return std::unexpected(r.error());
  return json{{"success", true}};
}

// Reads groups and add-ons with one query each and joins them in memory, which avoids a query per
// group. Add-ons keep their order by name, as they are appended in query order. An active add-on
// whose group is inactive appears nowhere, because no listed group picks it up.
std::expected<json, std::string> list_addon_groups(const db::DbPool& pool) {
  auto groups = query_rows(
      pool, "SELECT ID, NOME, MIN_ESCOLHAS, MAX_ESCOLHAS, OBRIGATORIO, ATIVO FROM FOOD_GRUPOS_ADIC WHERE ATIVO = 1 "
            "ORDER BY NOME");
  if (!groups) return groups;
  auto addons =
      query_rows(pool, "SELECT ID, ID_GRUPO, NOME, PRECO, ATIVO FROM FOOD_ADICIONAIS WHERE ATIVO = 1 ORDER BY NOME");
  if (!addons) return addons;
  std::map<int64_t, json> by_group;
  for (auto& a : *addons) {
    json& list = by_group[arg_i64_lan(a, "ID_GRUPO")];
    // The map's [] creates a null value at the first add-on of a group; it is made an array here
    // before the append.
    if (list.is_null()) list = json::array();
    list.push_back(std::move(a));
  }
  for (auto& g : *groups) {
    auto it = by_group.find(arg_i64_lan(g, "ID"));
    // A group without add-ons gets an empty array, so the key is there for every group.
    g["ADICIONAIS"] = it == by_group.end() ? json::array() : std::move(it->second);
  }
  return groups;
}

std::expected<json, std::string> save_addon_group(const db::DbPool& pool, const json& p) {
  const int64_t id = arg_i64_lan(p, "id");
  const std::string name = arg_str(p, "nome");
  if (name.empty()) return std::unexpected(std::string("Informe o nome do grupo de adicionais."));
  // Out-of-range limits are pulled in, not refused: a minimum of -2 becomes 0, a maximum of 0
  // becomes 1 and one of 80 becomes 50.
  const int64_t least = std::clamp<int64_t>(arg_i64_lan(p, "minEscolhas"), 0, 50);
  const int64_t most = std::clamp<int64_t>(arg_i64_lan(p, "maxEscolhas"), 1, 50);
  const int64_t required = arg_bool(p, "obrigatorio") ? 1 : 0;
  if (id <= 0) {
    const db::Param params[] = {name, least, most, required};
    auto made = insert_returning_id(pool,
                                    "INSERT INTO FOOD_GRUPOS_ADIC (NOME, MIN_ESCOLHAS, MAX_ESCOLHAS, OBRIGATORIO, ATIVO) "
                                    "VALUES (?, ?, ?, ?, 1) RETURNING ID",
                                    params);
    if (!made) return std::unexpected(made.error());
    return json{{"success", true}, {"id", *made}};
  }
  const db::Param params[] = {name, least, most, required, id};
  if (auto r = exec_one(pool, "UPDATE FOOD_GRUPOS_ADIC SET NOME=?, MIN_ESCOLHAS=?, MAX_ESCOLHAS=?, OBRIGATORIO=? WHERE ID=?",
                        params);
      !r)
    return std::unexpected(r.error());
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_addon_group(const db::DbPool& pool, const json& payload) {
  const int64_t id = bare_or_member_id(payload);
  if (id <= 0) return std::unexpected(std::string("ID inválido."));
  const db::Param p[] = {id};
  // Only the group is flagged. Its add-ons keep their own ATIVO value but drop out of
  // list_addon_groups along with it.
  if (auto r = exec_one(pool, "UPDATE FOOD_GRUPOS_ADIC SET ATIVO = 0 WHERE ID = ?", p); !r)
    return std::unexpected(r.error());
  return json{{"success", true}};
}

std::expected<json, std::string> get_pizza_config(const db::DbPool& pool) {
  auto rows = query_rows(pool, "SELECT FIRST 1 * FROM FOOD_PIZZA_CONFIG ORDER BY ID");
  if (!rows) return rows;
  // Defaults for a table with no row yet; nothing is written until the first save.
  if (rows->empty()) return json{{"REGRA_PRECO", "MAIOR_VALOR"}, {"MAX_SABORES", 4}, {"BORDAS", json::array()}};
  json config = std::move((*rows)[0]);
  json borders = json::array();
  if (const json& text = config["BORDAS_JSON"]; text.is_string()) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // the borders stay an empty array.
    json parsed = json::parse(text.get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded()) borders = std::move(parsed);
  }
  config["BORDAS"] = std::move(borders);
  return config;
}

std::expected<json, std::string> save_pizza_config(const db::DbPool& pool, const json& p) {
  // Anything but MEDIA, in upper or lower case, falls back to MAIOR_VALOR, including an empty
  // rule.
  const std::string rule = common::ascii_upper(arg_str(p, "regraPreco")) == "MEDIA" ? "MEDIA" : "MAIOR_VALOR";
  const int64_t most = std::clamp<int64_t>(arg_i64_lan(p, "maxSabores"), 1, 6);
  // is_object and contains guard the [] on a const json, which needs an existing key. A save
  // without "bordas" stores [] and so replaces the borders kept before.
  const std::string borders = p.is_object() && p.contains("bordas") ? p["bordas"].dump() : std::string("[]");
  // Picks the row with the lowest ID, the same one get_pizza_config reads, so a save changes what
  // the next read returns. A row is inserted only when the table is empty.
  auto first = query_rows(pool, "SELECT FIRST 1 ID FROM FOOD_PIZZA_CONFIG ORDER BY ID");
  if (!first) return std::unexpected(first.error());
  if (first->empty()) {
    const db::Param params[] = {rule, most, borders};
    if (auto r = exec_one(pool, "INSERT INTO FOOD_PIZZA_CONFIG (REGRA_PRECO, MAX_SABORES, BORDAS_JSON) VALUES (?, ?, ?)",
                          params);
        !r)
      return std::unexpected(r.error());
  } else {
    const db::Param params[] = {rule, most, borders, arg_i64_lan((*first)[0], "ID")};
    if (auto r = exec_one(pool, "UPDATE FOOD_PIZZA_CONFIG SET REGRA_PRECO=?, MAX_SABORES=?, BORDAS_JSON=? WHERE ID=?",
                          params);
        !r)
      return std::unexpected(r.error());
  }
  return json{{"success", true}};
}

}  // namespace qv::food
