/*
 * Runs the short sales lists as fixed SQL with bound values and answers their rows as JSON. The
 * ranking and the idle products are a single statement each, run through rows_of. The details
 * first check the id, pick a DetailKind by the payload's "tipo", then read the record, its items
 * and its payments on one connection. Database errors leave as texts.
 */
#include "reports/sales_lists.hpp"

#include <array>
#include <climits>
#include <string_view>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "reports/report_core.hpp"

namespace qv::reports {

namespace {

// Its four marks are the first and last day for the sales, then the same two for the orders. The
// last day counts whole, because the bound is "before the next day": 2024-03-31 takes in times up
// to the end of that day. UNION ALL keeps equal rows, so two purchases of the same amount and time
// both count.
constexpr std::string_view kRankingSql =
    "WITH ComprasCombinadas AS ( SELECT ID_CLIENTE, VALOR_TOTAL, DATA_VENDA as DATA FROM VENDAS WHERE STATUS = "
    "'CONCLUIDA' AND ID_CLIENTE IS NOT NULL AND DATA_VENDA >= CAST(? AS DATE) AND DATA_VENDA < DATEADD(1 DAY TO "
    "CAST(? AS DATE)) UNION ALL SELECT ID_CLIENTE, VALOR_TOTAL, DATA_SAIDA as DATA FROM ORDENS_SERVICO WHERE "
    "(UPPER(TRIM(STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR (REPLACE(REPLACE(UPPER(TRIM(STATUS)), 'ã', 'A'), 'Ã', "
    "'A') IN ('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM REPARO') AND DATA_SAIDA IS NOT NULL)) AND ID_CLIENTE IS NOT "
    "NULL AND DATA_SAIDA >= CAST(? AS DATE) AND DATA_SAIDA < DATEADD(1 DAY TO CAST(? AS DATE)) ) SELECT c.ID, "
    "c.NOME, c.CONTATO, COUNT(*) as QTD_COMPRAS, SUM(cc.VALOR_TOTAL) as VALOR_TOTAL_COMPRADO FROM "
    "ComprasCombinadas cc JOIN CLIENTES c ON cc.ID_CLIENTE = c.ID GROUP BY c.ID, c.NOME, c.CONTATO ORDER BY "
    "VALOR_TOTAL_COMPRADO DESC";

// A product is listed when neither subquery finds a use since the day bound to both marks. Sales
// count only when CONCLUIDA, orders in any status but CANCELADA; an order without DATA_SAIDA fails
// the date comparison and does not count as use.
constexpr std::string_view kIdleSql =
    "SELECT p.ID, p.DESCRICAO, p.ESTOQUE_ATUAL, p.PRECO_CUSTO FROM ESTOQUE p WHERE UPPER(TRIM(p.TIPO)) = 'PRODUTO' "
    "AND p.ESTOQUE_ATUAL > 0 AND NOT EXISTS ( SELECT 1 FROM VENDA_ITENS vi JOIN VENDAS v ON vi.ID_VENDA = v.ID "
    "WHERE vi.ID_PRODUTO = p.ID AND v.STATUS = 'CONCLUIDA' AND v.DATA_VENDA >= CAST(? AS DATE) ) AND NOT EXISTS ( "
    "SELECT 1 FROM ORDENS_SERVICO_ITENS osi JOIN ORDENS_SERVICO os ON osi.ID_OS = os.ID WHERE osi.ID_PRODUTO = "
    "p.ID AND UPPER(TRIM(COALESCE(os.STATUS, ''))) <> 'CANCELADA' AND os.DATA_SAIDA >= CAST(? AS DATE) ) ORDER BY "
    "p.DESCRICAO";

// One kind of operation: its statements each take the id as their single mark, and "missing" is
// the answer when the record is not there.
struct DetailKind {
  std::string_view tipo;
  std::string_view record;
  std::string_view items;  // empty: a receivable has none
  std::string_view payments;
  std::string_view missing;
};

// The "tipo" texts are compared whole, accents and capitals included, and are sent back in the
// reply.
constexpr std::array<DetailKind, 3> kDetailKinds{{
    {"Venda PDV",
     "SELECT v.*, c.NOME AS NOME_CLIENTE FROM VENDAS v LEFT JOIN CLIENTES c ON v.ID_CLIENTE = c.ID WHERE v.ID = ?",
     "SELECT vi.QUANTIDADE, vi.PRECO_UNITARIO, p.DESCRICAO FROM VENDA_ITENS vi JOIN ESTOQUE p ON vi.ID_PRODUTO = "
     "p.ID WHERE vi.ID_VENDA = ?",
     "SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ?", "Venda não encontrada."},
    {"Ordem de Serviço",
     "SELECT os.*, c.NOME AS NOME_CLIENTE FROM ORDENS_SERVICO os LEFT JOIN CLIENTES c ON os.ID_CLIENTE = c.ID "
     "WHERE os.ID = ?",
     "SELECT i.QUANTIDADE, i.PRECO_UNITARIO, p.DESCRICAO FROM ORDENS_SERVICO_ITENS i JOIN ESTOQUE p ON "
     "i.ID_PRODUTO = p.ID WHERE i.ID_OS = ?",
     "SELECT METODO, VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = ?", "Ordem de Serviço não encontrada."},
    {"Recebimento",
     "SELECT cr.*, c.NOME AS NOME_CLIENTE FROM CONTAS_RECEBER cr LEFT JOIN CLIENTES c ON cr.ID_CLIENTE = c.ID "
     "WHERE cr.ID = ?",
     "", "SELECT METODO, VALOR, DATA_HORA FROM CAIXA_MOVIMENTACOES WHERE ID_CONTA_RECEBER = ? AND TIPO = 'RECEBIMENTO'",
     "Conta a receber não encontrada."},
}};

std::expected<json, std::string> rows_of(const db::DbPool& pool, std::string_view sql,
                                         const std::vector<std::string>& params) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return run_report_rows(c, sql, params); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

// No match gives an empty array and not an error, so the caller decides what a missing row means.
db::ClientResult<json> rows_by_id(db::Connection& c, std::string_view sql, int32_t id) {
  const std::array<db::Param, 1> params{int64_t{id}};
  auto rows = c.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json out = json::array();
  for (auto& row : *rows) out.push_back(db::row_to_json_ms(std::move(row)));
  return out;
}

}  // namespace

std::expected<json, std::string> customer_ranking(const db::DbPool& pool, const json& payload) {
  // The screen sends both days and refuses to ask without them; a text the
  // database cannot cast fails the statement.
  const std::string start = raw_text_arg(payload, "dataInicio");
  const std::string end = raw_text_arg(payload, "dataFim");
  // The two days are bound twice, once for each half of the union.
  return rows_of(pool, kRankingSql, {start, end, start, end});
}

std::expected<json, std::string> idle_products(const db::DbPool& pool, const json& payload) {
  const std::string since = text_arg(payload, "desdeData");
  return rows_of(pool, kIdleSql, {since, since});
}

std::optional<int32_t> operation_id_arg(const json& payload) {
  const json& v = common::json_member(payload, "id");
  long long n = 0;
  if (v.is_number_unsigned()) {
    // Compared while still unsigned, since a value above the signed 64-bit range would not survive
    // the cast below.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
    n = static_cast<long long>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // Leading zeros are the same number; the bound stops the sum, not the length.
    for (char ch : t) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + (ch - '0');
      // Checked after each digit, so n is at most 2147483647 before the next multiplication and
      // cannot overflow. "00042" gives 42; "-5" becomes -5 and is refused by the range check at
      // the end.
      if (n > INT32_MAX) return std::nullopt;
    }
    if (negative) n = -n;
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

std::expected<json, std::string> operation_details(const db::DbPool& pool, const json& payload) {
  const auto id = operation_id_arg(payload);
  if (!id) return std::unexpected(std::string("Identificador da operação inválido."));
  const std::string tipo = text_arg(payload, "tipo");
  const DetailKind* kind = nullptr;
  for (const auto& k : kDetailKinds)
    if (k.tipo == tipo) kind = &k;
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    // An unknown kind is a normal answer with success false, while a missing record below is an
    // error.
    if (kind == nullptr) return json{{"success", false}, {"message", "Tipo de operação desconhecido."}};
    auto record = rows_by_id(c, kind->record, *id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->empty()) return std::unexpected(db::ClientError::other(std::string(kind->missing)));
    json detalhes = std::move((*record)[0]);
    // A receivable's reply therefore has no "itens" member at all, not an empty list.
    if (!kind->items.empty()) {
      auto items = rows_by_id(c, kind->items, *id);
      if (!items) return std::unexpected(std::move(items.error()));
      detalhes["itens"] = std::move(*items);
    }
    auto payments = rows_by_id(c, kind->payments, *id);
    if (!payments) return std::unexpected(std::move(payments.error()));
    detalhes["pagamentos"] = std::move(*payments);
    return json{{"success", true}, {"tipo", kind->tipo}, {"detalhes", std::move(detalhes)}};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

}  // namespace qv::reports
