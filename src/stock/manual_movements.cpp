/*
 * Records stock movements typed in by a user, in two stages. read_manual_movement_request checks
 * permission, type and note and brings the payload to one shape, a list of items.
 * create_manual_movements then takes that request and, in a single stock transaction, locks each
 * product, computes its new balance and cost, updates ESTOQUE and writes the matching ledger
 * entry. The sign of a movement comes from the direction of its type, not from the quantity sent.
 */
#include "stock/manual_movements.hpp"

#include <array>
#include <cmath>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "stock/stock_json.hpp"
#include "stock/stock_tx.hpp"

namespace qv::stock {

namespace {

// An exact comparison, so it counts on the name as parse_movement_type returns it, not on the raw
// text of the payload.
bool is_reserved(std::string_view t) {
  for (auto r : {"SAIDA_OS", "VENDA_PDV", "CANCELAMENTO_OS", "ESTOQUE_INICIAL", "CANCELAMENTO_VENDA"})
    if (t == r) return true;
  return false;
}

// For these types the user has to give a reason; for others the note may be empty.
bool needs_note(std::string_view t) {
  for (auto r : {"VENCIMENTO", "PERDA_AVARIA", "AJUSTE_SAIDA", "AJUSTE_ENTRADA", "CONSUMO_INTERNO", "DEVOLUCAO_CLIENTE",
                 "DEVOLUCAO_FORNECEDOR"})
    if (t == r) return true;
  return false;
}


db::ClientError refusal(std::string text) { return db::ClientError::other(std::move(text)); }

}  // namespace

// Opens no transaction, so a refusal here costs no lock. The checks stop at the first failure,
// with the permission ahead of the rest.
std::expected<ManualMovementRequest, std::string> read_manual_movement_request(const json& payload) {
  const json& user = common::json_member(payload, "user");
  if (!can_move_stock(user)) return std::unexpected("Sem permissão para lançar movimentações de estoque.");
  auto uid = db::parse_id(common::json_member(user, "id"));
  if (!uid) return std::unexpected(uid.error().text());

  ManualMovementRequest r;
  r.id_usuario = *uid;
  auto type = parse_movement_type(member_text(payload, "tipoMovimento"));
  if (!type) return std::unexpected(std::move(type.error()));
  r.type = std::move(*type);
  if (is_reserved(r.type.name))
    return std::unexpected("O tipo '" + r.type.name + "' é reservado para operações automáticas do sistema.");
  r.observacao = trimmed(member_text(payload, "observacao"));
  // Characters, not bytes: "não" has 3 characters but 4 bytes in UTF-8 and is long enough.
  const size_t note_chars = common::utf8_length(r.observacao);
  if (needs_note(r.type.name) && note_chars < 3)
    return std::unexpected("Informe uma observação/motivo com pelo menos 3 caracteres.");
  if (note_chars > 500) return std::unexpected("Observação deve ter no máximo 500 caracteres.");

  r.id_fornecedor = json_positive_id(common::json_member(payload, "idFornecedor"));
  if (auto doc = trimmed(member_text(payload, "docExterno")); !doc.empty()) r.doc_externo = std::move(doc);
  // Not checked against a list: text other than MEDIO or ULTIMO simply leaves the cost unchanged
  // later on.
  r.atualizar_custo = ascii_upper(trimmed(member_text(payload, "atualizarCusto")));
  const json& neg = common::json_member(payload, "permitirNegativo");
  r.permitir_negativo = neg.is_boolean() && neg.get<bool>();
  // An itens array takes precedence over the single-product fields, and an empty one is refused
  // rather than falling back to them.
  if (const json& itens = common::json_member(payload, "itens"); itens.is_array()) {
    if (itens.empty()) return std::unexpected("Adicione pelo menos um produto para registrar a movimentação.");
    r.itens = itens;
  } else {
    // The single-product form becomes a list of one, so create_manual_movements has a single case
    // to handle.
    r.itens = json::array({json{{"idProduto", common::json_member(payload, "idProduto")},
                                {"quantidade", common::json_member(payload, "quantidade")},
                                {"custoUnitario", common::json_member(payload, "custoUnitario")},
                                {"observacao", common::json_member(payload, "observacao")}}});
  }
  r.origem = r.type.name == "ENTRADA_COMPRA" ? "COMPRA" : "MANUAL";
  return r;
}

// Handles the items in the order given. If a product comes twice, the second pass reads the
// balance the first one left, since both run in the same transaction.
db::DbResult<json> create_manual_movements(const db::DbPool& pool, const ManualMovementRequest& req) {
  const bool entry = req.type.direction > 0;
  const bool cost_policy = req.atualizar_custo == "MEDIO" || req.atualizar_custo == "ULTIMO";
  return with_stock_transaction(pool, [&](db::Tx& tx) -> db::ClientResult<json> {
    json items = json::array();
    int64_t units = 0;
    double cost_total = 0;
    for (const json& item : req.itens) {
      auto id = json_id(common::json_member(item, "idProduto"), "Produto");
      if (!id) return std::unexpected(std::move(id.error()));
      auto q = json_whole_quantity(common::json_member(item, "quantidade"), "Quantidade");
      if (!q) return std::unexpected(std::move(q.error()));

      db::Param key[] = {*id};
      // The lock holds the balance from this read to the UPDATE, so two movements of one product
      // cannot both start from the same stock.
      auto row = tx.query_one(
          "SELECT ID, DESCRICAO, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO FROM ESTOQUE WHERE ID = ? WITH LOCK", key);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(refusal("Produto #" + std::to_string(*id) + " não encontrado."));
      const auto& p = **row;
      const std::string descricao = value_text(p.at(1).value);
      if (ascii_upper(trimmed(value_text(p.at(2).value))) != "PRODUTO")
        return std::unexpected(refusal("'" + descricao + "' é um serviço e não controla estoque físico."));

      // The exact stored balance: weighed goods keep their fractions.
      const double s = round_qty3(value_f64(p.at(3).value));
      // The type decides the sign: an exit of 3 from a stock of 10.5 gives d = -3 and n = 7.5.
      const double d = entry ? static_cast<double>(*q) : -static_cast<double>(*q);
      const double n = round_qty3(s + d);
      // Concerns exits alone; an entry is accepted even when the balance stays below zero after
      // it.
      if (!entry && n < 0 && !req.permitir_negativo)
        return std::unexpected(refusal("Estoque insuficiente para '" + descricao + "' (atual: " + quantity_text(s) +
                                       ", saída solicitada: " + std::to_string(*q) + ")."));
      // Kept unrounded for the average below; the cost written to the movement is the rounded u.
      double c = value_f64(p.at(4).value);
      if (!std::isfinite(c) || c < 0) c = 0;

      const json& given = common::json_member(item, "custoUnitario");
      // Null, a missing field or an empty string means no cost was given, and the product's own
      // cost is used. A 0 does count as given and goes into the movement as 0.
      const bool has_cost = given.is_number() || (given.is_string() && !given.get_ref<const std::string&>().empty());
      double u = round_cents(c);
      if (has_cost) {
        const double v = json_decimal_or_zero(given);
        if (!std::isfinite(v) || v < 0) return std::unexpected(refusal("Custo unitário inválido."));
        u = round_cents(v);
      }

      double new_cost = c;
      // The cost changes only for an entry with a positive given cost and a policy of MEDIO or
      // ULTIMO.
      if (entry && has_cost && u > 0 && cost_policy) {
        const double qd = static_cast<double>(*q);
        // Average weighted by quantity: 10 in stock at 4.00 plus 5 at 7.00 gives (35 + 40) / 15 =
        // 5.00. Without positive stock and cost there is nothing to weigh, so the new cost stands
        // alone; that also avoids a zero divisor, as with stock -5 and an entry of 5.
        const double a = round_cents(s > 0 && c > 0 ? (qd * u + c * s) / (s + qd) : u);
        // In that example MEDIO stores 5.00 as PRECO_CUSTO and ULTIMO 7.00, while CUSTO_MEDIO gets
        // 5.00 under both.
        new_cost = req.atualizar_custo == "MEDIO" ? a : u;
        db::Param up[] = {n, new_cost, a, *id};
        if (auto e = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ?, PRECO_CUSTO = ?, CUSTO_MEDIO = ?, ULTIMA_COMPRA = "
                             "CURRENT_DATE WHERE ID = ?",
                             up);
            !e)
          return std::unexpected(std::move(e.error()));
      } else {
        // Cost, average and last purchase date stay as they are.
        db::Param up[] = {n, *id};
        if (auto e = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ? WHERE ID = ?", up); !e)
          return std::unexpected(std::move(e.error()));
      }

      // An item's own note replaces the request's note for its movement; the two are not joined.
      std::string item_note = trimmed(member_text(item, "observacao"));
      StockMovementDec m{
          .id_produto = *id,
          .tipo_movimento = req.type.name,
          .quantidade = d,
          .saldo_anterior = s,
          .saldo_posterior = n,
          .custo_unitario = u,
          .id_usuario = req.id_usuario,
          .id_fornecedor = req.id_fornecedor,
          .origem_tipo = req.origem,
          .doc_externo = req.doc_externo,
          .observacao = item_note.empty() ? req.observacao : item_note,
      };
      // Written per item, right after its stock update, with the same s, d and n, so the entry's
      // balances match what ESTOQUE went through.
      if (auto e = register_stock_movement_dec(tx, m); !e) return std::unexpected(std::move(e.error()));

      items.push_back(json{{"idProduto", *id},
                           {"descricao", descricao},
                           {"saldoAnterior", s},
                           {"delta", d},
                           {"saldoPosterior", n},
                           {"custoUnitario", u},
                           {"novoCustoCadastro", round_cents(new_cost)}});
      // Units and value are sums of the quantities as given, without the sign, so an exit of 3
      // adds 3.
      units += *q;
      // Rounded per item, so the total is the sum of the amounts in cents: 3 at 2.35 adds 7.05.
      cost_total += round_cents(u * static_cast<double>(*q));
    }
    return json{{"success", true},
                {"tipoMovimento", req.type.name},
                {"totalItens", items.size()},
                {"totalUnidades", units},
                {"valorTotalCusto", round_cents(cost_total)},
                {"itens", std::move(items)}};
  });
}

}  // namespace qv::stock
