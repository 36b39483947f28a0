#include "catalog/customer_credit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/extras_args.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/row_json.hpp"
#include "db/schema_v35.hpp"

namespace qv::catalog {

namespace {

int current_month() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_mon + 1;
}

// Far beyond any real amount, and still inside the range of the rounding.
constexpr double kMaxReais = 9e13;

int64_t to_cents(double reais) {
  if (!std::isfinite(reais)) return 0;
  return static_cast<int64_t>(std::llround(std::clamp(reais, -kMaxReais, kMaxReais) * 100.0));
}

std::string money(int64_t cents) { return common::format_amount_br(static_cast<double>(cents) / 100.0); }

}  // namespace

std::expected<json, std::string> customer_birthdays(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  int64_t month = common::arg_i64(payload, "mes");
  if (month < 1 || month > 12) month = current_month();
  db::Param p[] = {month};
  auto rows = args::query(pool,
                          "SELECT ID, NOME, CONTATO, EMAIL, DATA_NASCIMENTO, EXTRACT(DAY FROM DATA_NASCIMENTO) AS DIA "
                          "FROM CLIENTES WHERE DATA_NASCIMENTO IS NOT NULL AND EXTRACT(MONTH FROM DATA_NASCIMENTO) = ? "
                          "ORDER BY EXTRACT(DAY FROM DATA_NASCIMENTO), NOME",
                          p);
  if (!rows) return std::unexpected(rows.error());
  json out = json::array();
  for (auto& r : *rows) out.push_back(db::row_to_json(std::move(r), db::DateStyle::Midnight));
  return out;
}

std::expected<json, std::string> check_customer_credit(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  // PRAZO_CARENCIA comes with the customer step; when it cannot run, the
  // customer query below reports the missing column.
  (void)db::ensure_schema_v35(pool);
  const int64_t customer = common::arg_i64(payload, "clienteId");
  double fresh = common::arg_f64(payload, "valorNovo");
  if (!(fresh > 0)) fresh = 0;
  const json permitted = {{"permitido", true}, {"motivo", ""}};
  if (customer < 1) return permitted;

  db::Param id[] = {customer};
  auto rows = args::query(pool,
                          "SELECT NOME, COALESCE(LIMITE_CREDITO, 0) AS LIMITE_CREDITO, "
                          "COALESCE(BLOQUEAR_INADIMPLENTE, 0) AS BLOQUEAR_INADIMPLENTE, "
                          "COALESCE(PRAZO_CARENCIA, 0) AS PRAZO_CARENCIA FROM CLIENTES WHERE ID = ?",
                          id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return permitted;
  const auto& row = (*rows)[0];
  const int64_t limit = to_cents(args::value_as_f64(row[1].value).value_or(0));
  const int64_t block = args::value_as_i64(row[2].value).value_or(0);
  const int64_t grace = std::max<int64_t>(args::value_as_i64(row[3].value).value_or(0), 0);

  db::Param p[] = {grace, customer};
  auto sums = args::query(
      pool,
      "SELECT COALESCE(SUM(COALESCE(VALOR_TOTAL, 0) - COALESCE(VALOR_RECEBIDO, 0)), 0) AS EM_ABERTO, "
      "COALESCE(SUM(CASE WHEN DATA_VENCIMENTO < (CURRENT_DATE - CAST(? AS INTEGER)) "
      "THEN COALESCE(VALOR_TOTAL, 0) - COALESCE(VALOR_RECEBIDO, 0) ELSE 0 END), 0) AS VENCIDO "
      "FROM CONTAS_RECEBER WHERE ID_CLIENTE = ? "
      "AND UPPER(TRIM(COALESCE(STATUS, ''))) NOT IN ('PAGO', 'RECEBIDO', 'CANCELADO', 'QUITADO')",
      p);
  if (!sums) return std::unexpected(sums.error());
  int64_t open = 0, overdue = 0;
  if (!sums->empty()) {
    open = to_cents(args::value_as_f64((*sums)[0][0].value).value_or(0));
    overdue = to_cents(args::value_as_f64((*sums)[0][1].value).value_or(0));
  }
  const int64_t wanted = to_cents(fresh);

  // In cents, so that the one-cent tolerance is exact.
  bool allowed = true;
  std::string reason;
  if (block != 0 && overdue > 1) {
    allowed = false;
    reason = "Cliente bloqueado por inadimplência (R$ " + money(overdue) + " vencido).";
  } else if (limit > 0 && wanted + open > limit + 1) {
    allowed = false;
    reason = "Limite de crédito excedido (Limite: R$ " + money(limit) + " | Em aberto: R$ " + money(open) +
             " | Novo: R$ " + money(wanted) + ").";
  }
  const int64_t available = limit > 0 ? std::max<int64_t>(limit - open, 0) : 0;
  return json{{"permitido", allowed},
              {"motivo", reason},
              {"limiteCredito", static_cast<double>(limit) / 100.0},
              {"prazoCarencia", grace},
              {"emAberto", static_cast<double>(open) / 100.0},
              {"vencido", static_cast<double>(overdue) / 100.0},
              {"disponivel", static_cast<double>(available) / 100.0}};
}

}  // namespace qv::catalog
