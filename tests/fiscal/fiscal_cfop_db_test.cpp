// The CFOP table and the natures of operation through the channels the
// screens use, on one private database shared by the suite: the seeding of
// both tables (also when it fails half-way or runs twice at once), the list's
// filters, the natures' reads, writes and removals, and the CFOP rules, which
// answer without any database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "app/router.hpp"
#include "db/tcp_relay.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/catalogue/fiscal_cfop.hpp"
#include "fiscal/fiscal_cfop_cases.hpp"
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

// One database and one pool serve the whole suite, but each test starts with both tables empty, so
// its first list or save call seeds them again. The channel helpers exercise the code under test;
// rows, count and exec use the test database directly, so they can inspect or disturb the tables
// without setting off a seeding.
class FiscalCfopDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirs_ = new test::TempDataDirs;
    tdb_ = new test::TestDatabase;
    auto p = db::build_pool(tdb_->config(4));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    // Kept on the heap because p ends with this function while the tests go on using the pool.
    pool_ = new db::DbPool(*p);
    reset_fiscal_schema_check();  // a new database for each run of the suite
    auto s = ensure_fiscal_schema(*pool_);
    ASSERT_TRUE(s) << s.error();
  }
  // Released in the reverse order of creation, so the pool is gone before the database it was
  // built on. Deleting a pointer still null after a failed set-up does nothing.
  static void TearDownTestSuite() {
    delete pool_;
    delete tdb_;
    delete dirs_;
  }
  // Emptying before a test, not after it, means that rows left by a test that stopped early do not
  // reach the next one.
  void SetUp() override { empty_tables(); }

  const db::DbPool& pool() { return *pool_; }
  json ok(std::string_view channel, const json& payload = json::object()) {
    return test::channel_ok(pool(), channel, payload);
  }
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    return test::channel_fails(pool(), channel, payload);
  }
  // Reads what is stored, not what a channel shows: a null column stays null here, while the
  // natures list gives it as "".
  std::vector<json> rows(const std::string& sql) { return test::query_json(tdb_->admin(), sql); }
  int64_t count(const std::string& table) {
    return rows("SELECT COUNT(*) AS N FROM " + table).at(0).at("N").get<int64_t>();
  }
  void exec(const std::string& sql) { tdb_->exec(sql); }
  void empty_tables() {
    exec("DELETE FROM FISCAL_CFOP");
    exec("DELETE FROM FISCAL_NATUREZAS_OP");
  }
  static std::vector<std::string> codes(const json& reply) {
    std::vector<std::string> out;
    for (const auto& i : reply.at("items")) out.push_back(i.at("codigo").get<std::string>());
    return out;
  }
  static std::vector<std::string> names(const json& reply) {
    std::vector<std::string> out;
    for (const auto& i : reply.at("items")) out.push_back(i.at("nome").get<std::string>());
    return out;
  }
  // Searches the listed natures, so a deactivated one is not found. A miss returns JSON null, on
  // which at() throws; check is_object() first where a clear failure message matters.
  json nature_named(const std::string& nome) {
    // The reply needs a name: at() returns a reference into it, and looping over a member of a
    // temporary would leave that reference dangling.
    const json list = ok("fiscal-naturezas-list");
    for (const auto& i : list.at("items"))
      if (i.at("nome") == nome) return i;
    return nullptr;
  }
  // The smallest payload that a save accepts: a name and the two mandatory CFOPs. Tests add or
  // overwrite keys for the case they want.
  static json base_nature(std::string nome) {
    return json{{"nome", std::move(nome)}, {"cfopInterno", "5102"}, {"cfopExterno", "6102"}};
  }

  // Static because GoogleTest makes a new fixture object for each test, while these must last from
  // the suite's set-up to its tear-down.
  static test::TempDataDirs* dirs_;
  static test::TestDatabase* tdb_;
  static db::DbPool* pool_;
};
test::TempDataDirs* FiscalCfopDb::dirs_ = nullptr;
test::TestDatabase* FiscalCfopDb::tdb_ = nullptr;
db::DbPool* FiscalCfopDb::pool_ = nullptr;

// In the order the list must return them. The first is the default for sales and the second the
// default for returns; tests below rely on those two positions.
const std::vector<std::string> kDefaultNames = {
    "Venda de Mercadoria (Revenda)",
    "Devolução de Venda (Cliente / Troca)",
    "Venda de Produção Própria",
    "Venda c/ Substituição Tributária (Substituído)",
    "Venda Interestadual p/ Não Contribuinte",
    "Devolução de Compra (Fornecedor)",
    "Remessa para Conserto / Reparo (OS)",
    "Retorno de Conserto / Reparo (OS)",
    "Remessa em Bonificação, Doação ou Brinde",
    "Transferência de Mercadoria entre Filiais",
    "Compra para Comercialização (Entrada)",
};

TEST_F(FiscalCfopDb, TheFirstListSeedsBothEmptyTables) {
  json r = ok("fiscal-cfop-list", json::object());
  EXPECT_EQ(r.at("success"), true);
  // An ASSERT, because front() and back() on an empty vector would be undefined.
  ASSERT_EQ(r.at("count"), 114);
  const auto c = codes(r);
  EXPECT_EQ(c.front(), "1101");
  EXPECT_EQ(c.back(), "7949");
  // The codes all have four digits, so sorting them as text is the same as sorting them as
  // numbers.
  EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
  for (const auto& i : r.at("items")) {
    EXPECT_EQ(i.at("versaoTabela"), "IT2023.002-v2.10");
    EXPECT_EQ(i.at("indNfe"), true);
  }
  // Each row as the built-in list has it.
  json e5405;
  for (const auto& i : r.at("items"))
    if (i.at("codigo") == "5405") e5405 = i;
  // Comparing the whole object also catches a member added or dropped. The description comes from
  // the built-in list, so only that list holds its text.
  EXPECT_EQ(e5405, (json{{"codigo", "5405"},
                         {"titulo", "Venda de mercadoria adquirida de terceiros sujeita a ICMS-ST (substituído)"},
                         {"descricao", std::string(find_builtin_cfop("5405")->description)},
                         {"tipoMov", "S"}, {"escopo", "INTERNO"}, {"versaoTabela", "IT2023.002-v2.10"},
                         {"indNfe", true}, {"indNfce", true}, {"indDevolucao", false}, {"indSt", true},
                         {"indBonificacao", false}, {"indTransferencia", false}, {"indExcIbsCbs", false}}));
  // One call to the CFOP list has filled the natures table as well.
  EXPECT_EQ(count("FISCAL_CFOP"), 114);
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FISCAL_NATUREZAS_OP WHERE ATIVO = 1").at(0).at("N"), 11);

  // A second call only counts.
  ok("fiscal-cfop-list");
  EXPECT_EQ(count("FISCAL_CFOP"), 114);
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);
}

TEST_F(FiscalCfopDb, ATableHoldingARowIsLeftAlone) {
  // Any row at all stops the seeding of its table, so the user's own title survives. DESCRICAO is
  // left out of the insert and must still be returned as empty text.
  exec("INSERT INTO FISCAL_CFOP (CODIGO, TITULO, TIPO_MOV, ESCOPO) VALUES ('5102', 'Venda própria', 'S', 'INTERNO')");
  json r = ok("fiscal-cfop-list");
  EXPECT_EQ(codes(r), (std::vector<std::string>{"5102"}));
  EXPECT_EQ(r.at("items").at(0).at("titulo"), "Venda própria");
  EXPECT_EQ(r.at("items").at(0).at("descricao"), "");
  EXPECT_EQ(count("FISCAL_CFOP"), 1);
  // The natures table was empty: it got its defaults all the same.
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);
}

TEST_F(FiscalCfopDb, AFailedSeedingLeavesNothingAndTheNextCallSeedsAll) {
  exec("CREATE EXCEPTION QV_TEST_FALHA 'falha forçada no teste'");
  // Only 5405 is refused, so other rows of the same seeding can go in before or after it. The
  // count of 0 below shows that none of them is kept.
  exec("CREATE TRIGGER QV_TEST_CFOP_FALHA FOR FISCAL_CFOP BEFORE INSERT AS BEGIN "
       "IF (NEW.CODIGO = '5405') THEN EXCEPTION QV_TEST_FALHA; END");
  const std::string e = fails("fiscal-cfop-list");
  // The reply carries the Firebird code but not the text of the exception raised in the trigger.
  EXPECT_EQ(e, "O banco de dados recusou a operação (código Firebird 335544517).");
  EXPECT_EQ(count("FISCAL_CFOP"), 0);
  EXPECT_EQ(fails("fiscal-naturezas-list"), e);  // every operation stops at the seeding
  // The trigger sits on FISCAL_CFOP alone, yet the natures stay empty too: a failure in one
  // table's seeding keeps the other from being filled.
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 0);

  // The trigger goes first, since Firebird does not drop an exception that a trigger still uses.
  // Both must go, because the following tests share this database.
  exec("DROP TRIGGER QV_TEST_CFOP_FALHA");
  exec("DROP EXCEPTION QV_TEST_FALHA");
  EXPECT_EQ(ok("fiscal-cfop-list").at("count"), 114);
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);
}

// Threads 0 and 2 use the suite's pool, 1 and 3 the second one, so protection tied to a single
// pool would not be enough to pass.
TEST_F(FiscalCfopDb, TwoPoolsSeedingAtOnceWriteTheDefaultsOnce) {
  auto other = db::build_pool(tdb_->config(2));
  ASSERT_TRUE(other);
  // Whether the calls really collide depends on timing, so the race is run three times, each from
  // empty tables.
  for (int round = 0; round < 3; ++round) {
    empty_tables();
    // Sized before the threads start: each one writes only its own slot, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<DispatchOutcome> out(4);
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop variable changes while the threads run.
    // Outcomes are only stored here and judged after the join.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        out[i] = app::dispatch_channel(i % 2 ? *other : pool(), "fiscal-naturezas-list", json::object());
      });
    for (auto& t : threads) t.join();
    // Each caller must see all 11 natures, including those that did not write them; an error or a
    // half-filled list is not an acceptable result of losing the race.
    for (const auto& o : out) {
      ASSERT_TRUE(o.is_value()) << o.error;
      EXPECT_EQ(o.value.at("items").size(), 11u);
    }
    EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);
    EXPECT_EQ(count("FISCAL_CFOP"), 114);
  }
}

TEST_F(FiscalCfopDb, ListFilters) {
  const std::vector<std::string> nine = {"5101", "5102", "5103", "5104", "5115", "5405", "5656", "5667", "5933"};
  // An empty exactly means that only the number of rows is checked.
  struct Case {
    std::string name;
    json payload;
    size_t count;
    std::vector<std::string> exactly = {};
  };
  // A flag counts only as a JSON true; "true" and 1 leave the filter off and give all 114 rows. An
  // unknown kind is not ignored in that way: "X" matches nothing. Filters add up, so stOnly with
  // devolucaoOnly leaves 7. The search ignores case for plain letters only, which is why CONSERTO
  // finds 8 rows and SUBSTITUIÇÃO none.
  const std::vector<Case> cases = {
      {"no filter", json::object(), 114},
      {"not an object", json::array({1, 2}), 114},
      {"NFC-e", {{"nfceOnly", true}}, 9, {"5101", "5102", "5103", "5104", "5115", "5405", "5656", "5667", "5933"}},
      {"a flag as text", {{"nfceOnly", "true"}}, 114},
      {"a flag as a number", {{"stOnly", 1}}, 114},
      {"kind and scope trimmed and upper-cased", {{"tipoMov", " s "}, {"escopo", "interestadual"}}, 29},
      {"unknown kind", {{"tipoMov", "X"}}, 0},
      {"entries abroad", {{"tipoMov", "E"}, {"escopo", "EXTERIOR"}}, 7},
      {"ST returns", {{"stOnly", true}, {"devolucaoOnly", true}}, 7,
       {"1410", "1411", "2411", "5411", "5412", "5413", "6411"}},
      {"exclusive IBS/CBS", {{"excIbsCbsOnly", true}}, 86},
      {"repair", {{"q", "conserto"}}, 8, {"1915", "1916", "2915", "2916", "5915", "5916", "6915", "6916"}},
      {"repair in capitals with blanks", {{"q", " CONSERTO "}}, 8,
       {"1915", "1916", "2915", "2916", "5915", "5916", "6915", "6916"}},
      {"a code", {{"q", "5405"}}, 1, {"5405"}},
      {"accented word", {{"q", "substituição"}}, 6, {"1401", "5401", "5409", "5411", "5412", "6409"}},
      {"accented capitals are not lower-cased", {{"q", "SUBSTITUIÇÃO"}}, 0},
      {"a query of another type", {{"q", 5405}}, 114},
  };
  for (const auto& c : cases) {
    json r = ok("fiscal-cfop-list", c.payload);
    EXPECT_EQ(r.at("count"), c.count) << c.name;
    EXPECT_EQ(r.at("items").size(), c.count) << c.name;
    if (!c.exactly.empty()) {
      EXPECT_EQ(codes(r), c.exactly) << c.name;
    }
  }
  // Held in a variable because the loop walks a reference into the reply. The next loop can use a
  // temporary, since codes() returns a vector of its own.
  const json exclusive = ok("fiscal-cfop-list", {{"excIbsCbsOnly", true}});
  for (const auto& i : exclusive.at("items")) EXPECT_EQ(i.at("indSt"), false);
  for (const auto& c : codes(ok("fiscal-cfop-list", {{"tipoMov", "S"}, {"escopo", "INTERESTADUAL"}})))
    EXPECT_EQ(c[0], '6');
}

TEST_F(FiscalCfopDb, NaturesListTheDefaultsFirst) {
  json r = ok("fiscal-naturezas-list", "whatever");
  EXPECT_EQ(r.at("success"), true);
  EXPECT_EQ(names(r), kDefaultNames);
  const json& first = r.at("items").at(0);
  // The id is copied from the reply because its value is not fixed by the test; all the other
  // members are.
  EXPECT_EQ(first, (json{{"id", first.at("id")}, {"nome", "Venda de Mercadoria (Revenda)"},
                         {"natOpTexto", "VENDA DE MERCADORIA"}, {"tpNf", 1}, {"finNfe", 1},
                         {"cfopInterno", "5102"}, {"cfopExterno", "6102"}, {"cfopExterior", "7102"},
                         {"cfopStInterno", "5405"}, {"cfopStExterno", "6404"}, {"movimentaEstoque", true},
                         {"geraFinanceiro", true}, {"padraoVenda", true}, {"padraoDevolucao", false},
                         {"cstIbsCbsPadrao", "000"}, {"cClassTribPadrao", "000001"}, {"ativo", true}}));
  EXPECT_EQ(r.at("items").at(1).at("padraoDevolucao"), true);
  EXPECT_EQ(r.at("items").at(1).at("tpNf"), 0);
  EXPECT_EQ(r.at("items").at(1).at("finNfe"), 4);
  // This nature has no CFOP for abroad. The column is null, as in 6 of the 11 defaults counted
  // below, but the reply gives "" so that the member is always text.
  EXPECT_EQ(nature_named("Venda c/ Substituição Tributária (Substituído)").at("cfopExterior"), "");
  const json conserto = nature_named("Remessa para Conserto / Reparo (OS)");
  EXPECT_EQ(conserto.at("cfopStInterno"), "");
  EXPECT_EQ(conserto.at("movimentaEstoque"), false);
  EXPECT_EQ(conserto.at("cClassTribPadrao"), "410001");
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FISCAL_NATUREZAS_OP WHERE CFOP_EXTERIOR IS NULL").at(0).at("N"), 6);
  // The same for any payload.
  EXPECT_EQ(ok("fiscal-naturezas-list", json::object()), r);
  // An id in the payload does not narrow the list.
  EXPECT_EQ(ok("fiscal-naturezas-list", {{"id", 3}}), r);
}

TEST_F(FiscalCfopDb, NatureSaveReadsItsFieldsStrictly) {
  // Seeds first, so that the count after the refusals is a known 11.
  ok("fiscal-naturezas-list");
  // Refusals, in their order, before anything is written.
  struct Refusal { json payload; std::string text; };
  // The first failing check decides the text: the row with name 12 and CFOP "51" is told about the
  // name only. A value of another type counts as missing, so the number 5102 is refused where
  // "5102" would pass.
  const std::vector<Refusal> refusals = {
      {{{"nome", "   "}, {"cfopInterno", "5102"}, {"cfopExterno", "6102"}}, "Informe o nome da Natureza de Operação."},
      {{{"nome", 12}, {"cfopInterno", "51"}}, "Informe o nome da Natureza de Operação."},
      {{{"nome", "X"}, {"cfopInterno", "510"}, {"cfopExterno", "6102"}}, "Informe um CFOP Interno válido com 4 dígitos."},
      {{{"nome", "X"}, {"cfopInterno", 5102}, {"cfopExterno", "6102"}}, "Informe um CFOP Interno válido com 4 dígitos."},
      {{{"nome", "X"}, {"cfopInterno", "5102"}, {"cfopExterno", "61020"}},
       "Informe um CFOP Externo (Interestadual) válido com 4 dígitos."},
      {"not an object", "Informe o nome da Natureza de Operação."},
  };
  for (const auto& r : refusals) EXPECT_EQ(fails("fiscal-naturezas-save", r.payload), r.text) << r.payload.dump();
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);

  // The extra keys are laid over base_nature, and only the members in expected are compared.
  struct Case {
    std::string name;
    json extra;
    json expected;  // members of the listed nature
  };
  // Numbers are held to their range: finNfe 9 becomes 6 and -3 becomes 1, tpNf 5 becomes 1 and -1
  // becomes 0. A value of the wrong type takes the default instead, so 4.0 gives finNfe 1, not 4,
  // and the text "0" gives tpNf 1. An optional CFOP that is too short, such as "54", is dropped
  // without an error, unlike the two mandatory ones.
  const std::vector<Case> cases = {
      {"dotted CFOP, empty abroad CFOP", {{"cfopInterno", "5.102"}, {"cfopExterior", ""}, {"cfopStInterno", "54"}},
       {{"cfopInterno", "5102"}, {"cfopExterior", ""}, {"cfopStInterno", ""}}},
      {"upper-cased name as natOp", json::object(), {{"natOpTexto", "VENDA BALCÃO 2"}}},
      {"finNfe above the range", {{"finNfe", 9}}, {{"finNfe", 6}}},
      {"finNfe zero", {{"finNfe", 0}}, {{"finNfe", 1}}},
      {"finNfe negative", {{"finNfe", -3}}, {{"finNfe", 1}}},
      {"finNfe with a fraction", {{"finNfe", 4.0}}, {{"finNfe", 1}}},
      {"tpNf five", {{"tpNf", 5}}, {{"tpNf", 1}}},
      {"tpNf as text", {{"tpNf", "0"}}, {{"tpNf", 1}}},
      {"tpNf zero", {{"tpNf", 0}}, {{"tpNf", 0}}},
      {"tpNf negative", {{"tpNf", -1}}, {{"tpNf", 0}}},
      {"stock flag as a number", {{"movimentaEstoque", 0}, {"geraFinanceiro", false}},
       {{"movimentaEstoque", true}, {"geraFinanceiro", false}}},
      {"codes trimmed and defaulted", {{"cstIbsCbsPadrao", "  "}, {"cClassTribPadrao", " 200001 "}},
       {{"cstIbsCbsPadrao", "000"}, {"cClassTribPadrao", "200001"}}},
      {"codes cut", {{"cstIbsCbsPadrao", "12345678"}, {"cClassTribPadrao", std::string(20, '9')}},
       {{"cstIbsCbsPadrao", "123456"}, {"cClassTribPadrao", std::string(16, '9')}}},
      {"natOp given", {{"natOpTexto", "  venda à vista  "}}, {{"natOpTexto", "VENDA À VISTA"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number makes each saved row findable, and it ties the cases to their positions: the
    // second expects natOpTexto "VENDA BALCÃO 2", and the check after the loop reads "Venda balcão
    // 1". Add new cases at the end.
    const std::string nome = fmt::format("Venda balcão {}", ++n);
    json payload = base_nature(nome);
    payload.update(c.extra);
    ok("fiscal-naturezas-save", payload);
    json saved = nature_named(nome);
    // Stops here if the nature was not listed, since at() on the null result would throw without
    // naming the case.
    ASSERT_TRUE(saved.is_object()) << c.name;
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(saved.at(k), v) << c.name << ": " << k;
  }
  // The first one: the abroad CFOP stored as null, the name upper-cased in full.
  auto stored = rows("SELECT CFOP_EXTERIOR, NAT_OP_TEXTO FROM FISCAL_NATUREZAS_OP WHERE NOME = 'Venda balcão 1'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].at("CFOP_EXTERIOR").is_null());
  EXPECT_EQ(stored[0].at("NAT_OP_TEXTO"), "VENDA BALCÃO 1");

  // Long texts are cut by characters, not bytes.
  const std::string long_name = std::string(130, 'a') + "ção";
  // The name has 133 characters. NOME keeps the first 120, and the operation text, taken from the
  // name because none is given, keeps 60 in capitals.
  ok("fiscal-naturezas-save", base_nature(long_name));
  // Searched by prefix because the stored name is no longer the one that was sent.
  auto cut = rows("SELECT NOME, NAT_OP_TEXTO FROM FISCAL_NATUREZAS_OP WHERE NOME STARTING WITH 'aaaa'");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].at("NOME"), std::string(120, 'a'));
  EXPECT_EQ(cut[0].at("NAT_OP_TEXTO"), std::string(60, 'A'));
}

TEST_F(FiscalCfopDb, NatureDefaultsStayUniqueAndUpdatesAndDeletesKeepTheirRules) {
  json list = ok("fiscal-naturezas-list");
  // The id of the seeded sales default, kept for the delete further down.
  const int64_t revenda = list.at("items").at(0).at("id");

  json payload = base_nature("Venda balcão");
  payload["padraoVenda"] = true;
  json r = ok("fiscal-naturezas-save", payload);
  // The nature holding the sales flag is listed first, so position 0 is now the new one; its id is
  // read from there as well.
  EXPECT_EQ(r.at("items").at(0).at("nome"), "Venda balcão");
  // Saving a new default has taken the flag from the seeded one, so exactly one row holds it.
  EXPECT_EQ(rows("SELECT NOME FROM FISCAL_NATUREZAS_OP WHERE PADRAO_VENDA = 1"),
            (std::vector<json>{{{"NOME", "Venda balcão"}}}));
  const int64_t balcao = r.at("items").at(0).at("id");

  // An update by id; a padraoVenda false clears the flag on that row alone.
  json edit = base_nature("Venda balcão editada");
  edit["id"] = balcao;
  edit["cfopExterno"] = "6404";
  // The payload does not mention padraoVenda, and a missing flag is saved as false. Leaving the
  // key out of an update therefore removes the default.
  r = ok("fiscal-naturezas-save", edit);
  // The 11 defaults and the one added above: the update made no new row.
  EXPECT_EQ(names(r).size(), 12u);
  EXPECT_EQ(nature_named("Venda balcão editada").at("cfopExterno"), "6404");
  // No other nature takes over the flag, so having no sales default is a valid state.
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FISCAL_NATUREZAS_OP WHERE PADRAO_VENDA = 1").at(0).at("N"), 0);

  // An id no row has, or an id of another type (an insert), as the Part reads them.
  json ghost = base_nature("Fantasma");
  ghost["id"] = 999999;
  // An update that matches no row is neither an error nor an insert; the reply is simply the
  // current list.
  EXPECT_EQ(ok("fiscal-naturezas-save", ghost), ok("fiscal-naturezas-list"));
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 12);

  // Deletes: invalid ids refused, an unknown id changes nothing, a real one deactivates.
  for (const json& bad : {json{{"id", 0}}, json{{"id", "3"}}, json{{"id", 2.5}}, json{{"id", -1}}, json::object(),
                          json(7)})
    EXPECT_EQ(fails("fiscal-naturezas-delete", bad), "ID da Natureza de Operação inválido.") << bad.dump();
  EXPECT_EQ(ok("fiscal-naturezas-delete", {{"id", 999999}}).at("items").size(), 12u);
  r = ok("fiscal-naturezas-delete", {{"id", revenda}});
  EXPECT_EQ(r.at("items").size(), 11u);
  // The row stays in the table with ATIVO 0 and only leaves the list, which is why the total below
  // is still 12.
  EXPECT_EQ(rows(fmt::format("SELECT ATIVO, PADRAO_VENDA FROM FISCAL_NATUREZAS_OP WHERE ID = {}", revenda)),
            (std::vector<json>{{{"ATIVO", 0}, {"PADRAO_VENDA", 0}}}));

  // Deleting every nature leaves the list empty for good.
  for (const auto& i : r.at("items")) ok("fiscal-naturezas-delete", {{"id", i.at("id")}});
  // The inactive rows keep the table from being empty, and only an empty table is seeded, so the
  // defaults do not come back.
  EXPECT_TRUE(ok("fiscal-naturezas-list").at("items").empty());
  EXPECT_TRUE(ok("fiscal-naturezas-list").at("items").empty());
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 12);
}

TEST_F(FiscalCfopDb, AWriteFailingAfterTheFlagResetLeavesTheOldDefault) {
  ok("fiscal-naturezas-list");
  exec("CREATE EXCEPTION QV_TEST_NAT_FALHA 'gravação recusada no teste'");
  // The trigger refuses only the new nature's name. Clearing the flags on the other rows passes,
  // so the save fails with that step already done.
  exec("CREATE TRIGGER QV_TEST_NAT_FALHA FOR FISCAL_NATUREZAS_OP BEFORE INSERT OR UPDATE AS BEGIN "
       "IF (NEW.NOME = 'Recusada') THEN EXCEPTION QV_TEST_NAT_FALHA; END");
  json payload = base_nature("Recusada");
  // Both flags are asked for, so both old defaults are at stake when the write fails.
  payload["padraoVenda"] = true;
  payload["padraoDevolucao"] = true;
  const std::string e = fails("fiscal-naturezas-save", payload);
  EXPECT_EQ(e, "O banco de dados recusou a operação (código Firebird 335544517).");
  exec("DROP TRIGGER QV_TEST_NAT_FALHA");
  exec("DROP EXCEPTION QV_TEST_NAT_FALHA");
  // The old holders still have their flags: clearing them and writing the new nature succeed or
  // fail together.
  EXPECT_EQ(rows("SELECT NOME FROM FISCAL_NATUREZAS_OP WHERE PADRAO_VENDA = 1"),
            (std::vector<json>{{{"NOME", "Venda de Mercadoria (Revenda)"}}}));
  EXPECT_EQ(rows("SELECT NOME FROM FISCAL_NATUREZAS_OP WHERE PADRAO_DEVOLUCAO = 1"),
            (std::vector<json>{{{"NOME", "Devolução de Venda (Cliente / Troca)"}}}));
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 11);
}

TEST_F(FiscalCfopDb, TwoDefaultSavesAtOnceLeaveOneFlag) {
  // Seeding is done beforehand, so that the threads race only over the flag.
  ok("fiscal-naturezas-list");
  std::vector<DispatchOutcome> out(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      json p = base_nature(fmt::format("Padrão {}", i));
      p["padraoVenda"] = true;
      out[i] = app::dispatch_channel(pool(), "fiscal-naturezas-save", p);
    });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_TRUE(o.is_value()) << o.error;
  // Which save wins is not fixed, only that one flag is left. Clearing and setting without a lock
  // or a conflict check could leave several.
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FISCAL_NATUREZAS_OP WHERE PADRAO_VENDA = 1").at(0).at("N"), 1);
  // All three natures are kept, 11 + 3, whichever of them ended up as the default.
  EXPECT_EQ(count("FISCAL_NATUREZAS_OP"), 14);
}

TEST_F(FiscalCfopDb, RulesOverTheChannels) {
  // Keys left out take defaults: with only the code and destination 2 given, 5102 becomes 6102.
  // The info describes the resulting CFOP, not the one sent.
  EXPECT_EQ(ok("fiscal-cfop-resolve", {{"cfop", "5102"}, {"idDest", 2}}),
            (json{{"success", true}, {"cfop", "6102"},
                  {"info", {{"codigo", "6102"}, {"titulo", "Venda de mercadoria adquirida ou recebida de terceiros (Interestadual)"},
                            {"indNfce", false}, {"indSt", false}, {"indDevolucao", false}, {"indExcIbsCbs", true}}}}));
  // Keys of another type take their defaults; an empty nature CFOP counts as present.
  EXPECT_EQ(ok("fiscal-cfop-resolve", {{"cfop", 5102}, {"tpNf", "0"}, {"idDest", 2.0}, {"isSt", 1}}).at("cfop"), "5102");
  // Four digits are enough to be accepted. 5999 is not in the built-in table, so it is returned
  // with a null info instead of an error.
  EXPECT_EQ(ok("fiscal-cfop-resolve", {{"cfopInterno", "5999"}}), (json{{"success", true}, {"cfop", "5999"}, {"info", nullptr}}));
  EXPECT_EQ(ok("fiscal-cfop-resolve", {{"isSt", true}, {"cfopInterno", "5102"}, {"cfopStInterno", ""}}).at("cfop"), "5405");
  // The nature's interstate CFOP serves as the base for abroad: 2202 becomes 3202.
  EXPECT_EQ(ok("fiscal-cfop-resolve", {{"tpNf", 0}, {"finNfe", 4}, {"idDest", 3}, {"cfopInterno", "1202"},
                                       {"cfopExterno", "2202"}}).at("cfop"), "3202");
  // A payload that is not an object is read as one without keys, so every default applies.
  EXPECT_EQ(ok("fiscal-cfop-resolve", "text").at("cfop"), "5102");

  // An empty list of warnings is still sent as an array, so a screen can loop over it unchecked.
  EXPECT_EQ(ok("fiscal-cfop-validate", {{"cfop", "6102"}}),
            (json{{"success", true}, {"valid", false},
                  {"errors", {"Operação interna (mesma UF) exige CFOP iniciado por 1 ou 5 (informado: 6102)."}},
                  {"warnings", json::array()}}));
  // The braces matter: json{"text"} is an array of one string, which is what warnings holds, while
  // json("text") would be a plain string.
  EXPECT_EQ(ok("fiscal-cfop-validate", {{"cfop", "5102"}, {"isSimples", false}, {"cstIcms", " 60"}}).at("warnings"),
            (json{"O produto está configurado como ICMS-ST (CST  60), mas o CFOP 5102 é de tributação normal — "
                  "considere usar 5405 (interno) ou 6404 (interestadual)."}));
  // The text "false" is not a boolean, so isSimples keeps its default of true and the warning
  // speaks of the CSOSN, not the CST.
  EXPECT_EQ(ok("fiscal-cfop-validate", {{"cfop", "5405"}, {"isSimples", "false"}}).at("warnings"),
            (json{"CFOP 5405 indica Substituição Tributária (ICMS-ST), mas o produto está com CSOSN 102 — verifique se "
                  "deveria usar CSOSN 500 ou CST 60."}));
  EXPECT_EQ(ok("fiscal-cfop-validate", {{"cfop", "5411"}, {"finNfe", 4}, {"exclusivoIbsCbs", true}}).at("valid"), false);
}

// Uses no fixture because it needs a pool that it can cut off without harming the suite's shared
// one.
TEST(FiscalCfopNoDb, RulesAnswerWithoutADatabaseAndOtherNamesAreNotMine) {
  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  test::TcpRelay relay(test::server().host, test::server().port);
  ASSERT_TRUE(relay.ok());
  auto cfg = tdb.config(2);
  // The pool is pointed at the relay instead of the server, so that cutting the relay takes away
  // its only route to the database.
  cfg.host = "127.0.0.1";
  cfg.port = relay.port();
  // Limits the wait for a connection, so the list call near the end fails soon instead of holding
  // up the run.
  cfg.checkout_timeout = std::chrono::milliseconds(1500);
  // Must come before the cut, as the test needs a pool that was built successfully and lost its
  // server afterwards.
  auto pool = db::build_pool(cfg);
  ASSERT_TRUE(pool) << db::db_error_message(pool.error());
  relay.cut();  // the server is out of reach from here on

  auto call = [&](std::string_view channel, const json& payload) {
    auto o = app::dispatch_channel(*pool, channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  };
  EXPECT_EQ(call("fiscal-cfop-resolve", {{"cfop", "5102"}, {"modelo", "65"}, {"isSt", true}}).at("cfop"), "5405");
  EXPECT_EQ(call("fiscal-cfop-validate", {{"cfop", "51"}}).at("errors"),
            (json{"CFOP inválido: deve conter exatamente 4 dígitos numéricos."}));
  // The reply repeats the inputs actually used, so an empty payload shows the defaults 5102 and
  // REVENDA.
  EXPECT_EQ(call("fiscal-cfop-convert-purchase", json::object()),
            (json{{"success", true}, {"cfopOrigem", "5102"}, {"finalidade", "REVENDA"}, {"cfopEntrada", "1102"}}));
  EXPECT_EQ(call("fiscal-cfop-convert-purchase", {{"cfop", 6102}}).at("cfopOrigem"), "5102");
  // The inputs are returned exactly as sent, blanks and dot included; only the conversion works on
  // the cleaned values, 6405 and USO_CONSUMO, and gives 2407.
  EXPECT_EQ(call("fiscal-cfop-convert-purchase", {{"cfop", " 6.405 "}, {"finalidade", " uso_consumo "}}),
            (json{{"success", true}, {"cfopOrigem", " 6.405 "}, {"finalidade", " uso_consumo "}, {"cfopEntrada", "2407"}}));
  EXPECT_EQ(call("fiscal-cfop-convert-purchase", {{"cfop", "5910"}, {"finalidade", 3}}).at("cfopEntrada"), "1910");

  // Every case of the rules gives over its channel what the function gives.
  for (const auto& c : cases::resolve_cases()) {
    json p = {{"cfop", c.cfop}, {"modelo", c.modelo}, {"tpNf", c.tp}, {"finNfe", c.fin}, {"idDest", c.dest}, {"isSt", c.st}};
    // Only the CFOPs the nature has are sent. Sending "" for an absent one would change the case,
    // since an empty CFOP counts as present.
    if (c.nature.interno) p["cfopInterno"] = *c.nature.interno;
    if (c.nature.externo) p["cfopExterno"] = *c.nature.externo;
    if (c.nature.st_interno) p["cfopStInterno"] = *c.nature.st_interno;
    if (c.nature.st_externo) p["cfopStExterno"] = *c.nature.st_externo;
    EXPECT_EQ(call("fiscal-cfop-resolve", p).at("cfop"), c.out) << c.name;
  }
  for (const auto& c : cases::validate_cases()) {
    // Every key is sent, even where it equals the channel's default, so the result rests on the
    // case and not on the defaults of the two sides agreeing.
    json r = call("fiscal-cfop-validate", {{"cfop", c.cfop}, {"modelo", c.modelo}, {"tpNf", c.tp}, {"finNfe", c.fin},
                                           {"idDest", c.dest}, {"csosn", c.csosn}, {"cstIcms", c.cst},
                                           {"isSimples", c.simples}, {"exclusivoIbsCbs", c.exclusivo}});
    // The valid flag depends on errors alone; a case with warnings only must still be valid.
    EXPECT_EQ(r, (json{{"success", true}, {"valid", c.errors.empty()}, {"errors", c.errors}, {"warnings", c.warnings}}))
        << c.name;
  }
  for (const auto& c : cases::convert_cases())
    EXPECT_EQ(call("fiscal-cfop-convert-purchase", {{"cfop", c.cfop}, {"finalidade", c.purpose}}).at("cfopEntrada"), c.out)
        << c.cfop << "|" << c.purpose;

  // The list needs the database: its failure is the pool's text.
  auto list = app::dispatch_channel(*pool, "fiscal-cfop-list", json::object());
  // This failure also proves that the database was really out of reach while the rules above were
  // answering.
  ASSERT_TRUE(list.is_error());

  // Operation names are matched exactly: a capital, a trailing blank or a bare prefix is declined
  // as not mine, which differs from an error. Payload texts such as the purpose, by contrast, are
  // trimmed and ignore case.
  for (std::string_view op : {"fiscal.cfop.List", "fiscal.cfop", "fiscal.cfop.list ", "fiscal.naturezas", ""})
    EXPECT_TRUE(fiscal_cfop_dispatch(*pool, op, json::object()).is_not_mine()) << op;
}

}  // namespace
}  // namespace qv::fiscal
