/*
 * Keeps the couriers and moves deliveries through their statuses, one statement per call through
 * the helpers of food_db. Payload fields are read and normalised first, and bad input is refused
 * with a message before the database is reached. Couriers are switched off, not erased, so a
 * delivery can still show who carried it. Assigning a courier also marks the delivery as sent out;
 * the other status changes go through set_delivery_status.
 */
#include "food/food_deliveries.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "food/food_db.hpp"
#include "food/food_readers.hpp"

namespace qv::food {

std::expected<json, std::string> list_couriers(const db::DbPool& pool) {
  return query_rows(pool,
                    "SELECT ID, NOME, TELEFONE, VEICULO, PLACA, TAXA_PADRAO, ATIVO FROM FOOD_ENTREGADORES WHERE ATIVO "
                    "= 1 ORDER BY NOME");
}

std::expected<json, std::string> save_courier(const db::DbPool& pool, const json& payload) {
  const std::string name = arg_str(payload, "nome");
  if (name.empty()) return std::unexpected(std::string("Informe o nome do entregador."));
  const int64_t id = arg_i64_lan(payload, "id");
  const std::string plate = common::ascii_upper(arg_str(payload, "placa"));
  // A negative fee is raised to 0 before cents sees it: -3.5 is handled as 0.
  const double fee = cents(std::max(arg_opt_f64(payload, "taxaPadrao"), 0.0));
  // No positive id means a new courier, created active; otherwise the row is updated and ATIVO
  // stays as it was.
  if (id <= 0) {
    const db::Param p[] = {name, arg_str(payload, "telefone"), arg_str(payload, "veiculo"), plate, fee};
    auto created = insert_returning_id(pool,
                                       "INSERT INTO FOOD_ENTREGADORES (NOME, TELEFONE, VEICULO, PLACA, TAXA_PADRAO, "
                                       "ATIVO) VALUES (?, ?, ?, ?, ?, 1) RETURNING ID",
                                       p);
    if (!created) return std::unexpected(std::move(created.error()));
    return json{{"success", true}, {"id", *created}};
  }
  const db::Param p[] = {name, arg_str(payload, "telefone"), arg_str(payload, "veiculo"), plate, fee, id};
  if (auto e = exec_one(pool,
                        "UPDATE FOOD_ENTREGADORES SET NOME=?, TELEFONE=?, VEICULO=?, PLACA=?, TAXA_PADRAO=? WHERE ID=?",
                        p);
      !e)
    return std::unexpected(std::move(e.error()));
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_courier(const db::DbPool& pool, const json& payload) {
  const int64_t id = bare_or_member_id(payload);
  if (id <= 0) return std::unexpected(std::string("ID de entregador inválido."));
  const db::Param p[] = {id};
  // The row stays: list_couriers filters on ATIVO, while the join in list_deliveries doesn't, so
  // older deliveries keep the courier's name and phone.
  if (auto e = exec_one(pool, "UPDATE FOOD_ENTREGADORES SET ATIVO = 0 WHERE ID = ?", p); !e)
    return std::unexpected(std::move(e.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> list_deliveries(const db::DbPool& pool, const json& payload) {
  const std::string status = common::ascii_upper(arg_str(payload, "status"));
  // The LEFT JOIN keeps deliveries that have no courier yet, with null courier columns. The
  // subtotal counts ATIVO items only and is 0 when there are none. WHERE 1=1 lets the optional
  // filter be appended with a plain AND.
  std::string sql =
      "SELECT e.ID, e.ID_COMANDA, e.ID_ENTREGADOR, e.ENDERECO, e.TAXA_ENTREGA, e.STATUS, e.CRIADO_EM, e.ENTREGUE_EM, "
      "c.CODIGO AS COMANDA_CODIGO, c.CLIENTE_NOME, c.ORIGEM, c.IFOOD_ORDER_ID, c.STATUS AS COMANDA_STATUS, ent.NOME "
      "AS ENTREGADOR_NOME, ent.TELEFONE AS ENTREGADOR_TELEFONE, COALESCE((SELECT SUM(i.TOTAL_ITEM) FROM "
      "FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO'), 0) AS SUBTOTAL_ITENS FROM "
      "FOOD_ENTREGAS e JOIN FOOD_COMANDAS c ON c.ID = e.ID_COMANDA LEFT JOIN FOOD_ENTREGADORES ent ON ent.ID = "
      "e.ID_ENTREGADOR WHERE 1=1";
  std::vector<db::Param> params;
  if (!status.empty() && status != "TODOS") {
    sql += " AND e.STATUS = ?";
    params.emplace_back(status);
  }
  sql += " ORDER BY e.ID DESC";
  return query_rows(pool, sql, params);
}

std::expected<json, std::string> assign_delivery(const db::DbPool& pool, const json& payload) {
  const int64_t delivery = arg_i64_lan(payload, "entregaId");
  const int64_t courier = arg_i64_lan(payload, "entregadorId");
  if (delivery <= 0 || courier <= 0) return std::unexpected(std::string("Informe a entrega e o entregador."));
  const double fee = cents(std::max(arg_opt_f64(payload, "taxaEntrega"), 0.0));
  // The order follows the placeholders: courier, fee, then the delivery's id. The fee comes from
  // the payload and replaces the one on the delivery; the courier's TAXA_PADRAO isn't consulted
  // here.
  const db::Param p[] = {courier, fee, delivery};
  if (auto e = exec_one(pool,
                        "UPDATE FOOD_ENTREGAS SET ID_ENTREGADOR = ?, TAXA_ENTREGA = ?, STATUS = 'SAIU_ENTREGA' WHERE "
                        "ID = ?",
                        p);
      !e)
    return std::unexpected(std::move(e.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> set_delivery_status(const db::DbPool& pool, const json& payload) {
  const int64_t delivery = arg_i64_lan(payload, "entregaId");
  const std::string status = common::ascii_upper(arg_str(payload, "status"));
  // The status is already in upper case, so "entregue" passes, and the reply carries the
  // upper-case form. This list is what keeps other texts out of the STATUS column.
  const bool known = status == "PREPARO" || status == "SAIU_ENTREGA" || status == "ENTREGUE" || status == "CANCELADA";
  if (!known || delivery <= 0) return std::unexpected(std::string("Entrega ou status inválido."));
  // Delivered has its own statement because it also stamps ENTREGUE_EM, with the database's clock
  // and not this machine's.
  if (status == "ENTREGUE") {
    const db::Param p[] = {delivery};
    if (auto e = exec_one(pool, "UPDATE FOOD_ENTREGAS SET STATUS = 'ENTREGUE', ENTREGUE_EM = CURRENT_TIMESTAMP WHERE ID = ?",
                          p);
        !e)
      return std::unexpected(std::move(e.error()));
  } else {
    const db::Param p[] = {status, delivery};
    if (auto e = exec_one(pool, "UPDATE FOOD_ENTREGAS SET STATUS = ? WHERE ID = ?", p); !e)
      return std::unexpected(std::move(e.error()));
  }
  return json{{"success", true}, {"status", status}};
}

}  // namespace qv::food
