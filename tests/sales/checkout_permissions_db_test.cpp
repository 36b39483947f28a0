// The point of sale's permission leaves, checked by the back end itself:
// an operator whose tree turns a leaf off is refused every write of it through
// the channel, even where the access gate lets the call through (the financial
// flag admits deposits and cancellations there), and the refusal leaves every
// written table exactly as it was. A leaf the tree does not hold keeps the
// rules the operation had before, so trees saved before a leaf existed work.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "app/channel_access.hpp"
#include "app/router.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"
#include "users/session_user.hpp"

namespace qv::sales {
namespace {

using app::dispatch_channel;

constexpr std::string_view kGateNoSale = "Você não tem permissão para finalizar vendas.";
constexpr std::string_view kNoCashSession = "Sem permissão para abrir ou fechar o caixa.";
constexpr std::string_view kNoMovement = "Sem permissão para registrar sangria ou suprimento.";
constexpr std::string_view kNoCancel = "Sem permissão para cancelar vendas.";
constexpr std::string_view kNoDiscount = "Sem permissão para conceder desconto.";

const json kAllLeaves = {
    {"vendas", true}, {"abrir_fechar_caixa", true}, {"sangria_suprimento", true}, {"cancelar_desconto", true}};

// An operator with every other right: the financial flag, which the access
// gate and the older rules of deposits, discounts and cancellations accept.
json probe(const json& pdv) {
  return {{"id", 5},           {"nome", "Sonda"},     {"privilegio", "Caixa"},
          {"permFinanceiro", true}, {"permConfig", false}, {"permissoes", {{"pdv", pdv}}}};
}
json probe_without(const std::string& leaf) {
  json pdv = kAllLeaves;
  pdv[leaf] = false;
  return probe(pdv);
}

std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(200000000000LL + n); }

// Every table a sale, its cancellation or the cash writes touch, row by row
// (of the catalogue, what a sale changes).
const char* const kWrittenTables[] = {"CAIXA_SESSOES",     "CAIXA_MOVIMENTACOES",   "CAIXA_FECH_CONF",
                                      "VENDAS",            "VENDA_ITENS",           "VENDAS_PAGAMENTOS",
                                      "MOVIMENTACOES_ESTOQUE", "BUSINESS_OPERATIONS", "FINANCE_TERMS",
                                      "CONTAS_RECEBER",    "COMISSOES_LANCAMENTOS", "CLIENTE_CREDITOS_MOV"};

class CheckoutPermissions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb = new test::TestDatabase();
    auto p = db::build_pool(tdb->config(4));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = new db::DbPool(*p);
    app::register_module_schema_functions();
    auto r = test::migrate_with_registered_steps(*pool);
    ASSERT_TRUE(r) << r.error();
    tdb->exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
    tdb->exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (5, 'Sonda', 'x', 'Caixa')");
    tdb->exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
        "VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 50, 'UN')");
  }
  static void TearDownTestSuite() {
    delete pool;
    pool = nullptr;
    delete tdb;
    tdb = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pool) << "sem banco de teste"; }

  // The call as the shell makes it: the access gate first, then the channel
  // with the session user in the payload. The refusal's text (the gate's or
  // the operation's), or nothing when the operation went through.
  std::optional<std::string> call(std::string_view channel, json payload, const json& user) {
    if (auto gate = app::check_channel_permission(channel, user); !gate) return gate.error();
    payload["user"] = user;
    auto o = dispatch_channel(*pool, channel, payload);
    if (o.is_error()) return o.error;
    EXPECT_TRUE(o.is_value()) << channel;
    const json& v = o.value;
    if (v.is_object() && v.contains("success") && v["success"] == false) {
      EXPECT_EQ(v["uncertain"], false) << v.dump();
      return v.value("message", std::string("?"));
    }
    last_reply = v;
    return std::nullopt;
  }

  std::map<std::string, std::vector<json>> snapshot() {
    std::map<std::string, std::vector<json>> s;
    for (const char* t : kWrittenTables) {
      auto r = tdb->admin().query(std::string("SELECT * FROM ") + t + " ORDER BY 1");
      std::vector<json> rows;
      // A table made on first use (the closing count) may not exist yet.
      if (!r) rows.push_back("absent");
      else
        for (auto& row : *r) rows.push_back(db::row_to_json_ms(std::move(row)));
      s[t] = std::move(rows);
    }
    auto stock = tdb->admin().query("SELECT ID, ESTOQUE_ATUAL, ULTIMA_VENDA FROM ESTOQUE ORDER BY ID");
    EXPECT_TRUE(stock);
    if (stock)
      for (auto& row : *stock) s["ESTOQUE"].push_back(db::row_to_json_ms(std::move(row)));
    return s;
  }
  json one(const std::string& sql) {
    auto r = tdb->admin().query(sql);
    EXPECT_TRUE(r) << sql;
    return r && !r->empty() ? db::row_to_json_ms(std::move(r->front())) : json();
  }
  int64_t open_session_id() {
    json row = one("SELECT FIRST 1 ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO' ORDER BY ID DESC");
    return row.is_object() ? row["ID"].get<int64_t>() : 0;
  }
  json sale(int n, double discount = 0) {
    const double total = 9.99 * 2;
    return {{"requestId", request_id(n)},
            {"sessionId", open_session_id()},
            {"venda", {{"itens", {{{"id", 10}, {"quantidade", 2}, {"preco", 9.99}}}}}},
            {"desconto", discount},
            {"pagamentos", {{"total", total}, {"dinheiro", total - discount}}}};
  }

  static test::TestDatabase* tdb;
  static db::DbPool* pool;
  json last_reply;
};
test::TestDatabase* CheckoutPermissions::tdb = nullptr;
db::DbPool* CheckoutPermissions::pool = nullptr;

// Each write refused to the operator without its leaf, the tables unchanged;
// then the same call (the same request id, which the refusal did not claim)
// by the operator holding the leaf goes through.
TEST_F(CheckoutPermissions, EachWriteIsRefusedWithoutItsLeafAndWritesNothing) {
  struct Case {
    const char* what;
    const char* channel;
    std::function<json()> payload;  // built when the case runs: the open session changes
    const char* leaf;
    std::string_view message;
    bool then_allowed;
  };
  int64_t sold = 0;
  const Case cases[] = {
      {"opening", "abrir-caixa", [] { return json{{"valorAbertura", 100}}; }, "abrir_fechar_caixa", kNoCashSession,
       true},
      {"deposit", "registrar-suprimento",
       [&] { return json{{"requestId", request_id(1)}, {"sessionId", open_session_id()}, {"valor", 30}}; },
       "sangria_suprimento", kNoMovement, true},
      {"withdrawal", "registrar-sangria",
       [&] { return json{{"requestId", request_id(2)}, {"sessionId", open_session_id()}, {"valor", 10}}; },
       "sangria_suprimento", kNoMovement, true},
      // Without the sales leaf the gate already refuses (none of the checkout's leaves is left).
      {"sale", "finalizar-venda", [&] { return sale(3); }, "vendas", kGateNoSale, true},
      {"sale with a discount", "finalizar-venda", [&] { return sale(4, 1.00); }, "cancelar_desconto", kNoDiscount,
       true},
      {"cancellation", "cancelar-venda",
       [&] { return json{{"id", std::to_string(sold)}, {"requestId", request_id(5)}, {"motivo", ""}}; },
       "cancelar_desconto", kNoCancel, true},
      {"counted closing", "fechar-caixa",
       [&] { return json{{"sessionId", open_session_id()}, {"valorInformado", 120}}; }, "abrir_fechar_caixa",
       kNoCashSession, false},
      {"blind closing", "fechar-caixa",
       [&] {
         return json{{"sessionId", open_session_id()},
                     {"modoCego", true},
                     {"valorInformado", 120},
                     {"conferencia", {{{"metodo", "DINHEIRO"}, {"valorInformado", 120}}, {{"metodo", "PIX"}, {"valorInformado", 0}}}}};
       },
       "abrir_fechar_caixa", kNoCashSession, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json payload = c.payload();
    const auto before = snapshot();
    EXPECT_EQ(call(c.channel, payload, probe_without(c.leaf)), std::optional<std::string>(c.message));
    EXPECT_EQ(snapshot(), before);
    if (!c.then_allowed) continue;
    EXPECT_EQ(call(c.channel, payload, probe(kAllLeaves)), std::nullopt);
    EXPECT_NE(snapshot(), before);
    if (std::string_view(c.what) == "sale") sold = last_reply["saleId"].get<int64_t>();
  }
  EXPECT_GT(sold, 0);
  EXPECT_EQ(one("SELECT STATUS FROM VENDAS WHERE ID = " + std::to_string(sold))["STATUS"], "CANCELADA");
  EXPECT_EQ(open_session_id(), 0);
}

// How a leaf is read: only true or 1 held in the group grants; false, 0, a
// text, 1.0 or a "pdv" group that is no object refuse; a leaf the tree does
// not hold leaves the decision to the rule the operation had before (here the
// financial flag, for a deposit). Administrators pass whatever their tree says.
TEST_F(CheckoutPermissions, HowALeafIsRead) {
  ASSERT_EQ(call("abrir-caixa", {{"valorAbertura", 0}}, probe(kAllLeaves)), std::nullopt);
  const json finance_flags_tree =
      users::permission_tree_from_flags(false, users::UserFlags{.financeiro = true});
  struct Case {
    const char* what;
    json user;
    bool admitted;
  };
  json no_tree = probe(kAllLeaves);
  no_tree.erase("permissoes");
  json no_group = probe(kAllLeaves);
  no_group["permissoes"] = {{"gestao", {{"financeiro", {{"contas_pagar", true}}}}}};
  json flagless = probe({{"vendas", true}});
  flagless["permFinanceiro"] = false;
  json flags_only = probe(kAllLeaves);
  flags_only["permissoes"] = finance_flags_tree;
  json admin = probe({{"sangria_suprimento", false}});
  admin["privilegio"] = "Administrador";
  admin["permFinanceiro"] = false;
  const Case cases[] = {
      {"true", probe({{"sangria_suprimento", true}}), true},
      {"1", probe({{"sangria_suprimento", 1}}), true},
      {"false", probe({{"sangria_suprimento", false}}), false},
      {"0", probe({{"sangria_suprimento", 0}}), false},
      {"the text true", probe({{"sangria_suprimento", "true"}}), false},
      {"1.0", probe({{"sangria_suprimento", 1.0}}), false},
      {"a group that is no object", probe(true), false},
      {"a leaf the group lacks, with the financial flag", probe(json::object()), true},
      {"a null leaf, with the financial flag", probe({{"sangria_suprimento", nullptr}}), true},
      {"no pdv group, with the financial flag", no_group, true},
      {"no tree, with the financial flag", no_tree, true},
      {"a leaf the group lacks, without the financial flag", flagless, false},
      // The tree the flags give a user saved without one turns deposits off.
      {"the finance flag's default tree", flags_only, false},
      {"an administrator whose tree turns it off", admin, true},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.admitted && !c.user.value("permFinanceiro", false)) {
      // The access gate itself refuses these; the operation's own answer is the same text.
      EXPECT_FALSE(app::check_channel_permission("registrar-suprimento", c.user));
      json payload = {{"requestId", request_id(n++)}, {"sessionId", open_session_id()}, {"valor", 1}, {"user", c.user}};
      EXPECT_EQ(dispatch_channel(*pool, "registrar-suprimento", payload).value["message"], kNoMovement);
      continue;
    }
    const auto before = snapshot();
    auto r = call("registrar-suprimento", {{"requestId", request_id(n++)}, {"sessionId", open_session_id()}, {"valor", 1}},
                  c.user);
    if (c.admitted) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      EXPECT_EQ(r, std::optional<std::string>(kNoMovement));
      EXPECT_EQ(snapshot(), before);
    }
  }
  // The default tree of a user saved without one sells and opens the cash:
  // those two leaves are on in it.
  json plain = probe(kAllLeaves);
  plain["permFinanceiro"] = false;
  plain["permissoes"] = users::permission_tree_from_flags(false, users::UserFlags{});
  EXPECT_EQ(call("finalizar-venda", sale(200), plain), std::nullopt);
  EXPECT_EQ(call("fechar-caixa", {{"sessionId", open_session_id()}, {"valorInformado", 0}}, plain), std::nullopt);
  EXPECT_EQ(call("abrir-caixa", {{"valorAbertura", 0}}, plain), std::nullopt);
}

}  // namespace
}  // namespace qv::sales
