// Who reaches which channel, through the shell's IPC command, the router and
// the modules' dispatchers, against a real database: a user with no right is
// refused every guarded channel in words and changes nothing; the reads of
// the back office answer the administrator only; and the lazily made schema
// of a new database stands whole after many first calls at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/channel_access.hpp"
#include "app/channel_map.hpp"
#include "app/ipc_message.hpp"
#include "app/router.hpp"
#include "app/shell.hpp"
#include "app/shell_services.hpp"
#include "db/row_json.hpp"
#include "db/schema_guards.hpp"
#include "db/temp_data_dirs.hpp"
#include "db/transaction.hpp"
#include "app/fake_shell.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::app {
namespace {

constexpr std::string_view kRefusalStart = "Você não tem permissão para ";

// The whole tree the user form saves, every leaf false but the ones given.
json tree_with(std::initializer_list<std::string_view> granted) {
  json tree = json::parse(R"({
    "pdv": {"vendas": false, "abrir_fechar_caixa": false, "sangria_suprimento": false, "cancelar_desconto": false,
            "orcamento": false, "dav": false, "troca_mercadorias": false, "relatorios": false},
    "os": {"gerenciar": false, "agendamentos": false, "dashboard": false, "finalizar": false, "historico": false,
           "configuracoes": false},
    "food": {"mesas_comandas": false, "fechar_cancelar": false, "delivery": false, "ifood": false, "cadastros": false},
    "fiscal": {"emitir": false, "mde": false, "contingencia": false, "inutilizar": false, "calculadora_rtc": false,
               "exportacao_contabil": false, "configuracoes": false},
    "gestao": {
      "cadastros": {"clientes": false, "produtos": false, "alertas_estoque": false, "fornecedores": false,
                    "transportadoras": false, "compras_xml": false, "tabelas_preco": false,
                    "cadastros_avancados": false, "mov_comercial": false},
      "financeiro": {"contas_pagar": false, "contas_receber": false, "fluxo_caixa": false, "livro_caixa": false,
                     "bancos_ofx": false, "cheques": false, "cartoes_taxas": false, "plano_contas": false,
                     "taxas_juros": false},
      "relatorios": {"operacoes": false, "faturamento_lucro": false, "mov_caixa": false, "posicao_estoque": false,
                     "produtos": false, "mov_estoque": false, "analise_vendas": false},
      "configuracoes": {"dados_empresa": false, "impressora": false, "perifericos": false, "config_pdv": false,
                        "usuarios": false, "backup": false, "atualizacoes": false}
    }
  })");
  for (std::string_view path : granted) {
    json* node = &tree;
    for (std::size_t start = 0;;) {
      const std::size_t dot = path.find('.', start);
      node = &(*node)[std::string(path.substr(start, dot == std::string_view::npos ? dot : dot - start))];
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    *node = true;
  }
  return tree;
}

json user_with_tree(int id, const char* nome, const json& tree) {
  return {{"id", id},
          {"nome", nome},
          {"privilegio", "Operador"},
          {"permCadastro", false},
          {"permFinanceiro", false},
          {"permRelatorios", false},
          {"permConfig", false},
          {"permOsOrders", false},
          {"permOsDashboard", false},
          {"permOsHistory", false},
          {"permOsConfig", false},
          {"permissoes", tree}};
}

// Every right false.
json no_rights_user() { return user_with_tree(7, "Ninguém", tree_with({})); }

json admin_user() {
  json u = no_rights_user();
  u["id"] = 1;
  u["nome"] = "Dona";
  u["privilegio"] = "Administrador";
  return u;
}

// A cashier: the checkout's leaves only.
json cashier_user() {
  return user_with_tree(8, "Caixa", tree_with({"pdv.vendas", "pdv.abrir_fechar_caixa", "pdv.orcamento", "pdv.dav"}));
}

// A waiter: the food tables and nothing else.
json waiter_user() { return user_with_tree(9, "Garçom", tree_with({"food.mesas_comandas"})); }

// The shell over the real router and a database, with a user already logged in.
struct Shell {
  explicit Shell(const db::DbPool& pool) {
    state.set_pool(pool);
    services.report_ipc_error = [](std::string_view, std::string_view, std::string_view) {};
    emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt);
  }
  std::expected<json, std::string> call(const json& user, std::string_view channel, const json& data) {
    state.set_session_user(user);
    return ipc_dispatch(ctx, channel, data);
  }
  AppState state;
  test::FakeShell shell;
  ShellServices services;
  Clock clock;
  ShellContext ctx{state, shell, services, clock, default_router(), {}};
};

std::map<std::string, int64_t> row_counts(db::Connection& c) {
  auto tables = c.query(
      "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND "
      "RDB$VIEW_BLR IS NULL");
  EXPECT_TRUE(tables) << tables.error().text();
  std::map<std::string, int64_t> out;
  if (!tables) return out;
  for (auto& row : *tables) {
    const std::string name = db::row_to_json_ms(std::move(row)).begin()->get<std::string>();
    // Table names come from the catalogue itself, quoted as identifiers.
    auto n = c.query("SELECT COUNT(*) FROM \"" + name + "\"");
    EXPECT_TRUE(n) << name;
    if (n && !n->empty()) out[name] = std::get<int64_t>(n->front().front().value);
  }
  return out;
}

std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.insert(it->path().string());
  return out;
}

class ChannelRules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirs = new test::TempDataDirs();
    dirs->set("XDG_DOCUMENTS_DIR", (dirs->root() / "documents").string());
    dirs->set("HOME", (dirs->root() / "home").string());
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 4));
  }
  static void TearDownTestSuite() {
    pool.reset();
    tdb.reset();
    delete dirs;
    dirs = nullptr;
  }
  static inline test::TempDataDirs* dirs = nullptr;
  static inline std::unique_ptr<test::TestDatabase> tdb;
  static inline std::unique_ptr<db::DbPool> pool;
};

TEST_F(ChannelRules, AUserWithNoRightReachesOnlyThePublicAndSessionChannelsAndChangesNothing) {
  Shell s(*pool);
  // Something to find in every list, so that a read let through would show.
  tdb->exec("INSERT INTO CLIENTES (NOME) VALUES ('Cliente da Sonda')");
  const auto before = row_counts(tdb->admin());
  const auto files_before = files_under(dirs->root());

  std::vector<std::string> answered, unworded;
  for (const ChannelRow& row : channel_rows()) {
    const std::string channel(row.channel);
    if (is_public_channel(channel) || is_session_channel(channel)) continue;
    // A payload that would be a real write if the gate let it through.
    const json data = {{"id", 1}, {"produtoId", 1}, {"quantidade", 1000}, {"itens", json::array()},
                       {"acaoFinanceira", "GERAR_CREDITO"}, {"valorTotal", 10}};
    auto r = s.call(no_rights_user(), channel, data);
    if (r) {
      answered.push_back(channel);
      continue;
    }
    if (!r.error().starts_with(kRefusalStart) || r.error().find(channel) != std::string::npos)
      unworded.push_back(channel + ": " + r.error());
  }
  EXPECT_TRUE(answered.empty()) << ::testing::PrintToString(answered);
  EXPECT_TRUE(unworded.empty()) << ::testing::PrintToString(unworded);
  EXPECT_EQ(row_counts(tdb->admin()), before);
  EXPECT_EQ(files_under(dirs->root()), files_before);
}

TEST_F(ChannelRules, EveryMappedChannelHasARuleAndTheStartUpCheckFindsAnyThatLacksOne) {
  std::vector<std::string_view> names;
  for (const ChannelRow& row : channel_rows()) names.push_back(row.channel);
  EXPECT_TRUE(channels_without_rule(names).empty()) << ::testing::PrintToString(channels_without_rule(names));
  const std::string_view added[] = {"db-get-products", "canal-novo-sem-regra"};
  EXPECT_EQ(channels_without_rule(added), std::vector<std::string_view>{"canal-novo-sem-regra"});
}

// What the checkout keeps of these: its notes' DANFE, XML and reissue, and
// the service order it charges with its note.
const std::set<std::string> kCheckoutNotes = {"fiscal-get-danfe", "fiscal-get-xml", "fiscal-nfse-by-os",
                                              "fiscal-reemit-preview", "os-get-for-pdv"};

// The back office's reads: finance, reports, service orders, fiscal documents.
bool back_office_read(const ChannelRow& row) {
  const auto rule = channel_rule(row.channel);
  if (!rule || !rule->action.starts_with("ver ")) return false;
  for (std::string_view prefix : {"finance.", "payables.", "receivables.", "recurring.", "reports.", "os.",
                                  "fiscal.documents.", "fiscal.mde.", "fiscal.nfse.byOs", "stock.kardex",
                                  "stock.abc", "stock.replenishment", "commissions.", "goals.", "cash.session.history"})
    if (row.operation.starts_with(prefix)) return true;
  return false;
}

TEST_F(ChannelRules, BackOfficeReadsAnswerTheAdministratorAndRefuseTheCashierAndTheWaiterInWords) {
  Shell s(*pool);
  tdb->exec("INSERT INTO CLIENTES (NOME) VALUES ('Devedora')");
  tdb->exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO, STATUS) SELECT MAX(ID), "
            "'Parcela sigilosa', 123.45, CURRENT_DATE, 'ABERTO' FROM CLIENTES");
  int reads = 0;
  for (const ChannelRow& row : channel_rows()) {
    if (!back_office_read(row)) continue;
    ++reads;
    const std::string channel(row.channel);
    SCOPED_TRACE(channel);
    auto by_admin = s.call(admin_user(), channel, json::object());
    if (!by_admin) {
      EXPECT_FALSE(by_admin.error().starts_with(kRefusalStart)) << by_admin.error();
    }
    for (const json& user : {cashier_user(), waiter_user()}) {
      // The checkout prints and resends the notes of its own sales.
      if (user == cashier_user() && kCheckoutNotes.contains(channel)) continue;
      auto r = s.call(user, channel, json::object());
      ASSERT_FALSE(r) << user["nome"] << " read " << r->dump().substr(0, 200);
      EXPECT_TRUE(r.error().starts_with("Você não tem permissão para ver ")) << r.error();
      EXPECT_EQ(r.error().find("sigilosa"), std::string::npos);
    }
  }
  EXPECT_GE(reads, 40);

  // The receivables list is one of them, and the administrator sees the row.
  auto list = s.call(admin_user(), "db-get-contas-receber", json::object());
  ASSERT_TRUE(list) << list.error();
  EXPECT_NE(list->dump().find("Parcela sigilosa"), std::string::npos);

  // The cashier still finds what the checkout needs.
  for (const char* channel : {"db-get-products", "db-get-customers", "db-search-customers", "get-ultimo-caixa",
                              "price-tables-list", "pdv-config-get"}) {
    auto r = s.call(cashier_user(), channel, json::object());
    if (!r) {
      EXPECT_FALSE(r.error().starts_with(kRefusalStart)) << channel << ": " << r.error();
    }
  }
  auto customers = s.call(cashier_user(), "db-get-customers", json::object());
  ASSERT_TRUE(customers) << customers.error();
  // This test's own customer: the suite's tests run one per process.
  EXPECT_NE(customers->dump().find("Devedora"), std::string::npos);
  for (const char* channel : {"finalizar-venda", "abrir-caixa", "fechar-caixa"})
    EXPECT_TRUE(check_channel_permission(channel, cashier_user())) << channel;
  // The waiter opens comandas; closing them is the cashier's.
  EXPECT_TRUE(check_channel_permission("food-comanda-open", waiter_user()));
  EXPECT_EQ(check_channel_permission("food-comanda-close", waiter_user()).error(),
            "Você não tem permissão para fechar comandas.");
}

// What no reply may carry: the engine's or the tools' own words.
bool engine_text(std::string_view text) {
  for (std::string_view marker : {"SQLSTATE", "Statement failed", "isql", "already exists", "unsuccessful metadata",
                                  "sql error", "deadlock", "fallback"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// A new database: nothing but what the first calls make.
TEST(FirstCalls, TwoFirstAccessesAndTenFirstCallsPerModuleAtOnce) {
  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(12));
  ASSERT_TRUE(p) << db::db_error_message(p.error());
  db::DbPool pool = *p;
  register_module_schema_functions();
  auto migrated = test::migrate_with_registered_steps(pool);
  ASSERT_TRUE(migrated) << migrated.error();
  // The binding table is made by the first access itself.
  auto bound = tdb.admin().query(
      "SELECT COUNT(*) FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = 'FIRST_ADMIN_RECOVERY'");
  ASSERT_TRUE(bound);
  if (std::get<int64_t>(bound->front().front().value) > 0) tdb.exec("DROP TABLE FIRST_ADMIN_RECOVERY");
  // Every step looks at the catalogue again, as in a process that just started.
  db::reset_all_schema_checks();
  Shell s(pool);

  {
    std::vector<std::expected<json, std::string>> replies(2);
    std::atomic<int> ready{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        replies[i] = ipc_dispatch(s.ctx, "complete-first-access",
                                  {{"username", "Dona " + std::to_string(i)}, {"senha", "senha-forte-123"}});
      });
    threads.clear();
    int successes = 0;
    for (const auto& r : replies) {
      if (r) {
        EXPECT_EQ(*r, (json{{"success", true}}));
        ++successes;
      } else {
        EXPECT_EQ(r.error(), "Administrador inicial já configurado.");
      }
    }
    EXPECT_EQ(successes, 1);
    auto users = tdb.admin().query("SELECT COUNT(*) FROM USUARIOS");
    ASSERT_TRUE(users);
    EXPECT_EQ(std::get<int64_t>(users->front().front().value), 1);
  }

  // Every module's lazy step, ten callers at once, as the administrator.
  db::reset_all_schema_checks();
  for (const char* channel : {"fiscal-list-documents", "finance-banks-list", "food-tables-list", "get-ordens-servico"}) {
    SCOPED_TRACE(channel);
    std::vector<std::expected<json, std::string>> replies(10);
    std::vector<std::jthread> threads;
    s.state.set_session_user(admin_user());
    for (int i = 0; i < 10; ++i)
      threads.emplace_back([&, i] { replies[i] = ipc_dispatch(s.ctx, channel, json::object()); });
    threads.clear();
    for (const auto& r : replies)
      if (!r) {
        EXPECT_FALSE(engine_text(r.error())) << r.error();
      }
  }
  auto dup = tdb.admin().query(
      "SELECT TRIM(RDB$RELATION_NAME), COUNT(*) FROM RDB$RELATION_FIELDS GROUP BY RDB$RELATION_NAME, RDB$FIELD_NAME "
      "HAVING COUNT(*) > 1");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->empty());
  auto made = tdb.admin().query(
      "SELECT COUNT(*) FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = 'FIRST_ADMIN_RECOVERY'");
  ASSERT_TRUE(made);
  EXPECT_EQ(std::get<int64_t>(made->front().front().value), 1);
}

}  // namespace
}  // namespace qv::app
