#include "db/schema_runner.hpp"

#include <optional>
#include <string>
#include <utility>

#include "db/base_tables.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

using Result = std::expected<void, std::string>;
using Statements = std::vector<std::string>;

// Adds `statement` when the probe finds the object missing.
template <class Probe>
Result unless(Probe&& probe, Statements& out, std::string statement) {
  auto present = probe();
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) out.push_back(std::move(statement));
  return {};
}

// ESTOQUE when it exists at this moment, else the legacy table that step 26/33
// folds into it (re-pointing the keys made here).
std::expected<std::string, std::string> product_table(const DbPool& pool) {
  auto estoque = table_exists(pool, "ESTOQUE");
  if (!estoque) return std::unexpected(std::move(estoque.error()));
  return std::string(*estoque ? "ESTOQUE" : "PRODUTOS_SERVICOS");
}

// Recurring accounts become product-based.
Result step_3(const DbPool& pool, const ToolEnv& tools) {
  constexpr std::string_view t = "CONTAS_RECORRENTES";
  auto table = table_exists(pool, t);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return {};
  auto had_descricao = column_exists(pool, t, "DESCRICAO");
  if (!had_descricao) return std::unexpected(std::move(had_descricao.error()));
  auto had_produto = column_exists(pool, t, "ID_PRODUTO");
  if (!had_produto) return std::unexpected(std::move(had_produto.error()));

  Statements s;
  if (!*had_produto) s.emplace_back("ALTER TABLE CONTAS_RECORRENTES ADD ID_PRODUTO INT");
  if (auto r = add_column_if_missing(pool, s, t, "QUANTIDADE", "INT"); !r) return r;
  if (!(*had_produto && !*had_descricao)) {
    s.emplace_back("DELETE FROM CONTAS_RECORRENTES WHERE ID_PRODUTO IS NULL");
    s.emplace_back("ALTER TABLE CONTAS_RECORRENTES ALTER COLUMN ID_PRODUTO SET NOT NULL");
    s.emplace_back("ALTER TABLE CONTAS_RECORRENTES ALTER COLUMN QUANTIDADE SET NOT NULL");
    if (*had_descricao) s.emplace_back("ALTER TABLE CONTAS_RECORRENTES DROP DESCRICAO");
  }
  auto valor = column_exists(pool, t, "VALOR");
  if (!valor) return std::unexpected(std::move(valor.error()));
  if (*valor) s.emplace_back("ALTER TABLE CONTAS_RECORRENTES DROP VALOR");
  auto fk = constraint_exists(pool, "FK_CR_PRODUTO");
  if (!fk) return std::unexpected(std::move(fk.error()));
  if (!*fk) {
    auto products = product_table(pool);
    if (!products) return std::unexpected(std::move(products.error()));
    s.push_back("ALTER TABLE CONTAS_RECORRENTES ADD CONSTRAINT FK_CR_PRODUTO FOREIGN KEY (ID_PRODUTO) REFERENCES " +
                *products + "(ID)");
  }
  return apply_schema_statements(pool, s, tools);
}

// Receivables linked to the sale or service order they came from.
Result step_4(const DbPool& pool, const ToolEnv& tools) {
  Statements s;
  if (auto r = add_column_if_missing(pool, s, "CONTAS_RECEBER", "ID_VENDA", "INT"); !r) return r;
  if (auto r = add_column_if_missing(pool, s, "CONTAS_RECEBER", "ID_OS", "INT"); !r) return r;
  if (auto r =
          unless([&] { return constraint_exists(pool, "FK_CR_VENDA"); }, s,
                 "ALTER TABLE CONTAS_RECEBER ADD CONSTRAINT FK_CR_VENDA FOREIGN KEY (ID_VENDA) REFERENCES VENDAS(ID)");
      !r)
    return r;
  if (auto r = unless(
          [&] { return constraint_exists(pool, "FK_CR_OS"); }, s,
          "ALTER TABLE CONTAS_RECEBER ADD CONSTRAINT FK_CR_OS FOREIGN KEY (ID_OS) REFERENCES ORDENS_SERVICO(ID)");
      !r)
    return r;
  return apply_schema_statements(pool, s, tools);
}

Result step_5(const DbPool& pool, const ToolEnv& tools) {
  auto present = column_exists(pool, "CONTAS_RECEBER", "DATA_PAGAMENTO");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return {};
  const Statements s = {"ALTER TABLE CONTAS_RECEBER ALTER COLUMN DATA_PAGAMENTO TYPE TIMESTAMP"};
  return apply_schema_statements(pool, s, tools);
}

// A step that only adds one column when it is missing.
Result add_one_column(const DbPool& pool, const ToolEnv& tools, std::string_view table, std::string_view column,
                      std::string_view type) {
  Statements s;
  if (auto r = add_column_if_missing(pool, s, table, column, type); !r) return r;
  return apply_schema_statements(pool, s, tools);
}

Result step_6(const DbPool& pool, const ToolEnv& tools) {
  return add_one_column(pool, tools, "CONTAS_RECEBER", "LUCRO_PREVISTO", "NUMERIC(15, 2)");
}

Result step_7(const DbPool& pool, const ToolEnv& tools) {
  return add_one_column(pool, tools, "CAIXA_MOVIMENTACOES", "ID_CONTA_RECEBER", "INT");
}

// The coarse permission flags of the users; administrators get them all.
Result step_8(const DbPool& pool, const ToolEnv& tools) {
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"PERM_CADASTRO", "SMALLINT DEFAULT 1 NOT NULL"},
      {"PERM_FINANCEIRO", "SMALLINT DEFAULT 0 NOT NULL"},
      {"PERM_RELATORIOS", "SMALLINT DEFAULT 0 NOT NULL"},
      {"PERM_CONFIG", "SMALLINT DEFAULT 0 NOT NULL"},
  };
  Statements s;
  for (auto [column, type] : kFlags)
    if (auto r = add_column_if_missing(pool, s, "USUARIOS", column, type); !r) return r;
  s.emplace_back(
      "UPDATE USUARIOS SET PERM_FINANCEIRO = 1, PERM_RELATORIOS = 1, PERM_CONFIG = 1 WHERE PRIVILEGIO = "
      "'Administrador'");
  return apply_schema_statements(pool, s, tools);
}

// Estimates. ORCAMENTOS.ID is numbered by the estimates module, not by the database.
Result step_9(const DbPool& pool, const ToolEnv& tools) {
  Statements s;
  if (auto r = unless([&] { return table_exists(pool, "ORCAMENTOS"); }, s,
                      "CREATE TABLE ORCAMENTOS ("
                      "ID INT NOT NULL PRIMARY KEY, "
                      "DATA_CRIACAO TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
                      "ID_CLIENTE INT, "
                      "VALOR_TOTAL NUMERIC(15, 2) NOT NULL, "
                      "STATUS VARCHAR(20) DEFAULT 'PENDENTE' NOT NULL, "
                      "CONSTRAINT FK_ORCAMENTOS_CLIENTE FOREIGN KEY (ID_CLIENTE) REFERENCES CLIENTES(ID))");
      !r)
    return r;
  auto items = table_exists(pool, "ORCAMENTO_ITENS");
  if (!items) return std::unexpected(std::move(items.error()));
  if (!*items) {
    auto products = product_table(pool);
    if (!products) return std::unexpected(std::move(products.error()));
    s.push_back(
        "CREATE TABLE ORCAMENTO_ITENS ("
        "ID INT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
        "ID_ORCAMENTO INT NOT NULL, "
        "ID_PRODUTO INT NOT NULL, "
        "QUANTIDADE INT NOT NULL, "
        "PRECO_UNITARIO NUMERIC(15, 2) NOT NULL, "
        "CONSTRAINT FK_ORCAMENTO_ITENS_ORCAMENTO FOREIGN KEY (ID_ORCAMENTO) REFERENCES ORCAMENTOS(ID) ON DELETE "
        "CASCADE, "
        "CONSTRAINT FK_ORCAMENTO_ITENS_PRODUTO FOREIGN KEY (ID_PRODUTO) REFERENCES " +
        *products + "(ID))");
  }
  return apply_schema_statements(pool, s, tools);
}

Result step_10(const DbPool& pool, const ToolEnv& tools) {
  return add_one_column(pool, tools, "CLIENTES", "CPF_CNPJ", "VARCHAR(18)");
}

Result step_11(const DbPool& pool, const ToolEnv& tools) {
  return add_one_column(pool, tools, "ORDENS_SERVICO", "COR", "VARCHAR(100)");
}

// ensure_robust_operations_schema: the record of idempotent operations, the
// frozen cost and kind of sold and serviced items, the service-order revision,
// the sale's cash session and the service-order numbering.
Result step_17(const DbPool& pool, const ToolEnv& tools) {
  Statements s;
  if (auto r = unless([&] { return table_exists(pool, "BUSINESS_OPERATIONS"); }, s,
                      "CREATE TABLE BUSINESS_OPERATIONS ("
                      "REQUEST_ID VARCHAR(64) NOT NULL PRIMARY KEY, "
                      "ACTION VARCHAR(40) NOT NULL, "
                      "FINGERPRINT CHAR(64) NOT NULL, "
                      "ACTOR_ID INTEGER NOT NULL, "
                      "RESULT_JSON BLOB SUB_TYPE TEXT, "
                      "CREATED_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)");
      !r)
    return r;
  for (std::string_view table : {"VENDA_ITENS", "ORDENS_SERVICO_ITENS"}) {
    if (auto r = add_column_if_missing(pool, s, table, "CUSTO_UNITARIO", "NUMERIC(15,4)"); !r) return r;
    if (auto r = add_column_if_missing(pool, s, table, "TIPO_ITEM", "VARCHAR(20)"); !r) return r;
  }
  if (auto r = add_column_if_missing(pool, s, "ORDENS_SERVICO", "ROW_VERSION", "BIGINT DEFAULT 0 NOT NULL"); !r)
    return r;
  if (auto r = add_column_if_missing(pool, s, "VENDAS", "ID_SESSAO", "INTEGER REFERENCES CAIXA_SESSOES(ID)"); !r)
    return r;
  if (auto r = apply_schema_statements(pool, s, tools); !r) return r;

  // Made once and started after the highest existing order; an existing
  // sequence is already ahead of the orders and must not be moved back.
  auto sequence = generator_exists(pool, "GEN_OS_ROBUST");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  if (*sequence) return {};
  const Statements create = {"CREATE SEQUENCE GEN_OS_ROBUST"};
  if (auto r = apply_schema_statements(pool, create, tools); !r) return r;
  auto highest = max_service_order_id(pool);
  if (!highest) return std::unexpected(db_error_message(highest.error()));
  // The number comes from the database, not from outside; the statement takes no parameter.
  const Statements set = {"SET GENERATOR GEN_OS_ROBUST TO " + std::to_string(*highest)};
  return apply_schema_statements(pool, set, tools);
}

// ensure_receivable_breakdown_schema: what a receipt was made of, and one
// receivable per recurring account and month.
Result step_18(const DbPool& pool, const ToolEnv& tools) {
  static constexpr std::tuple<std::string_view, std::string_view, std::string_view> kColumns[] = {
      {"CONTAS_RECEBER", "ID_RECORRENTE", "INTEGER"},
      {"CONTAS_RECEBER", "COMPETENCIA", "DATE"},
      {"CONTAS_RECEBER", "VALOR_PRINCIPAL", "NUMERIC(15,2)"},
      {"CONTAS_RECEBER", "CUSTO_PREVISTO", "NUMERIC(15,2)"},
      {"CAIXA_MOVIMENTACOES", "PRINCIPAL_RECEBIDO", "NUMERIC(15,2)"},
      {"CAIXA_MOVIMENTACOES", "JUROS_RECEBIDOS", "NUMERIC(15,2)"},
      {"CAIXA_MOVIMENTACOES", "LUCRO_REALIZADO", "NUMERIC(15,2)"},
      {"CAIXA_MOVIMENTACOES", "TAXAS_CARTAO", "NUMERIC(15,2)"},
      {"ORDENS_SERVICO_PAGAMENTOS", "DATA_HORA", "TIMESTAMP"},
      {"ORDENS_SERVICO_PAGAMENTOS", "ID_SESSAO", "INTEGER"},
      {"ORDENS_SERVICO_PAGAMENTOS", "TAXAS_CARTAO", "NUMERIC(15,2)"},
  };
  Statements s;
  for (auto [table, column, type] : kColumns)
    if (auto r = add_column_if_missing(pool, s, table, column, type); !r) return r;
  if (auto r = unless([&] { return index_exists(pool, "UX_CONTA_RECOR_COMPETENCIA"); }, s,
                      "CREATE UNIQUE INDEX UX_CONTA_RECOR_COMPETENCIA ON CONTAS_RECEBER(ID_RECORRENTE, COMPETENCIA)");
      !r)
    return r;
  return apply_schema_statements(pool, s, tools);
}

// Retires BUSINESS_AUDIT, which the business-operation record replaced.
Result step_34(const DbPool& pool, const ToolEnv& tools) {
  auto present = table_exists(pool, "BUSINESS_AUDIT");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return {};
  if (run_isql_script("SET BAIL ON;\nDROP TABLE BUSINESS_AUDIT;\nCOMMIT;\nQUIT;\n", tools)) return {};
  // Nothing reads the table any more: a table that stays is no reason to stop.
  (void)execute_ddl(pool, "DROP TABLE BUSINESS_AUDIT");
  return {};
}

const std::vector<SchemaStep>& step_table() {
  static const std::vector<SchemaStep> steps = {
      {3, {}, step_3},
      {4, {}, step_4},
      {5, {}, step_5},
      {6, {}, step_6},
      {7, {}, step_7},
      {8, {}, step_8},
      {9, {}, step_9},
      {10, {}, step_10},
      {11, {}, step_11},
      // Also serves a database at 12, as step 15 serves one at 14.
      {13, {"ensure_os_config_permission"}},
      {15, {"products.details.migrate"}},
      {16, {"finance.terms.migrate"}},
      {17, {}, step_17},
      {18, {}, step_18},
      {19, {"ensure_fiscal_schema"}},
      {20, {"ensure_fiscal_schema"}},
      {21, {"ensure_fiscal_schema"}},
      {22, {"ensure_stock_schema"}},
      {23, {"ensure_carriers_schema", "ensure_purchases_schema"}},
      {24, {"ensure_cash_closure_schema", "ensure_kits_variations_schema", "ensure_pricing_schema"}},
      {25, {"ensure_food_schema"}},
      {26, {"ensure_estoque_v33"}},
      {27,
       {"widen_stock_quantity_columns", "ensure_label_templates_schema", "ensure_os_agenda_schema",
        "ensure_ifood_catalog_schema"}},
      {28,
       {"ensure_catalog_extras_schema", "ensure_lots_serials_schema", "ensure_composition_schema",
        "ensure_sellers_schema", "ensure_loyalty_schema", "ensure_promotions_schema", "ensure_nutrition_schema"}},
      {29, {"ensure_dav_schema", "ensure_exchanges_schema", "ensure_commercial_orders_schema"}},
      {30, {"ensure_ledger_schema", "ensure_banking_schema", "ensure_card_schema"}},
      {31, {"ensure_pdv_config_schema", "ensure_pix_local_schema", "ensure_price_checker_schema"}},
      {32, {"ensure_os_agenda_schema"}},
      {33, {"ensure_estoque_v33"}, nullptr, true},
      {34, {}, step_34},
      // Every index a report or list reads is made here, on every run, and
      // never left to the first use of a screen.
      {35,
       {"ensure_schema_v35", "ensure_sales_indexes", "ensure_os_vehicle_schema", "ensure_stock_schema",
        "ensure_exchanges_schema", "ensure_day_totals_schema"},
       nullptr, true},
  };
  return steps;
}

// SCHEMA_INFO and the schema's lock through the owner when the application
// user may not create them; schema_version then finds SCHEMA_INFO empty and
// starts it at 1.
Result ensure_schema_info(const DbPool& pool, const ToolEnv& tools) {
  Statements s;
  if (auto r = unless([&] { return table_exists(pool, "SCHEMA_INFO"); }, s,
                      "CREATE TABLE SCHEMA_INFO (VERSAO INT NOT NULL)");
      !r)
    return r;
  if (auto r = unless([&] { return table_exists(pool, kSchemaLockTable); }, s, std::string(kSchemaLockCreate)); !r)
    return r;
  return apply_schema_statements(pool, s, tools);
}

}  // namespace

std::span<const SchemaStep> schema_steps() { return step_table(); }

DbResult<int64_t> max_service_order_id(const DbPool& pool) {
  return with_connection(pool, [](Connection& c) -> ClientResult<int64_t> {
    auto rows = c.query("SELECT COALESCE(MAX(ID), 0) FROM ORDENS_SERVICO");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().empty()) return 0;
    if (auto* v = std::get_if<int64_t>(&rows->front().front().value)) return *v;
    return 0;
  });
}

std::expected<nlohmann::json, std::string> run_migrations(const DbPool& pool) { return run_migrations(pool, {}); }

std::expected<nlohmann::json, std::string> run_migrations(const DbPool& pool, const MigrationEnv& env) {
  const SchemaRegistry& registry = env.registry ? *env.registry : process_schema_registry();
  const ToolEnv& tools = env.tools ? *env.tools : system_tools();
  std::lock_guard hold(schema_change_lock());
  // The whole run's DDL and grants on one owner attachment; a caller's own
  // tools (which watch or replace isql) keep every run theirs.
  std::optional<OwnerSession> owner;
  if (!env.tools) owner.emplace();

  if (auto r = ensure_schema_info(pool, tools); !r) return std::unexpected(std::move(r.error()));
  // From here on, another program starting on this database waits for this
  // one, and then finds every step done.
  SchemaChangeHold one_program(pool);
  auto version = schema_version(pool);
  if (!version) return std::unexpected(std::move(version.error()));
  const int32_t initial = *version;
  int32_t v = initial;

  if (auto r = ensure_base_tables(pool, registry, tools); !r) return std::unexpected(std::move(r.error()));

  std::optional<std::string> missing;
  for (const auto& step : step_table()) {
    const bool due = v < step.number;
    if (!due && !step.every_call) continue;
    bool complete = true;
    if (step.own) {
      if (auto r = step.own(pool, tools); !r) return std::unexpected(std::move(r.error()));
    } else {
      for (auto name : step.functions) {
        auto fn = registry.find(name);
        if (!fn) {
          complete = false;
          if (!missing) missing = missing_schema_function_text(step.number, name);
          continue;
        }
        if (auto r = (*fn)(pool); !r) return std::unexpected(std::move(r.error()));
      }
    }
    // The version says that every step up to it ran: none is recorded past a
    // step that could not run.
    if (!due || !complete || missing) continue;
    if (auto r = set_schema_version(pool, step.number); !r) return std::unexpected(std::move(r.error()));
    v = step.number;
  }
  // The reply says where the upgrade stopped: the step it could not run and
  // the version the database keeps until that module is present.
  if (missing)
    return std::unexpected(*missing + " Banco de dados atualizado até a versão " + std::to_string(v) +
                           " do esquema.");

  return nlohmann::json{{"success", true},
                        {"initialVersion", initial},
                        {"currentVersion", v},
                        {"targetVersion", kSchemaTargetVersion},
                        {"migrated", v > initial}};
}

}  // namespace qv::db
