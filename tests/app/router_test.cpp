/*
 * Checks the way of a call through the router: a channel name is mapped to an operation, the
 * payload is shaped for it, and the slots of the chain are asked in order until one answers with a
 * value or an error. The routing tests keep the real slot names but put recording fakes in chosen
 * slots, so that no database is needed. The table tests compare the real chain and the channel map
 * with a fixture file and run schema calls on a test database. The last test covers how slots are
 * filled by name.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "app/channel_map.hpp"
#include "app/router.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::app;
using json = nlohmann::json;

namespace {

// ADD_FAILURE marks the test as failed but does not stop it, so an unknown name goes on with slot
// 0 and later failures may only follow from that.
size_t slot_of(const Router& r, std::string_view name) {
  for (size_t i = 0; i < r.chain.size(); ++i)
    if (r.chain[i].name == name) return i;
  ADD_FAILURE() << "no slot " << name;
  return 0;
}

// The real chain's names and forms, with recording fakes in chosen slots.
struct FakeChain {
  // A copy, so emptying and filling slots leaves the shared default router alone.
  Router r = default_router();
  std::vector<std::string> calls;  // "slot:operation"
  std::map<std::string, json> received;

  FakeChain() {
    // The names stay, so take can find a slot. A slot without a function is passed over by the
    // walk.
    for (auto& s : r.chain) s.fn = {};
    r.logo = {};
  }
  // The slot takes the listed operations and answers what `answer` gives.
  void take(std::string_view slot, std::vector<std::string> ops,
            std::function<DispatchOutcome(std::string_view, const json&)> answer) {
    // Taking the same slot again replaces its function, so a test can change the answer midway.
    auto& s = r.chain[slot_of(r, slot)];
    std::string name(slot);
    // Holds the address of this object, so a FakeChain must stay where it is once a slot is taken.
    // The name, list and answer are copied in.
    s.fn = [this, name, ops, answer](const db::DbPool&, std::string_view op, const json& p) {
      // Noted before the operation is checked: calls shows who was asked, while received holds
      // only the payloads of those who took one.
      calls.push_back(name + ":" + std::string(op));
      if (std::find(ops.begin(), ops.end(), op) == ops.end()) return DispatchOutcome::not_mine();
      received[name] = p;
      return answer(op, p);
    };
  }
  DispatchOutcome go(std::string_view channel, const json& payload) {
    // The default pool has no database behind it; the fakes never look at it.
    return dispatch_channel(db::DbPool{}, channel, payload, r);
  }
};

// Answers with the payload as the slot got it, which shows how the router shaped it.
DispatchOutcome echo(std::string_view, const json& p) { return DispatchOutcome::of(p); }

}  // namespace

TEST(Router, FirstTakerWinsAndLaterOnesAreNotAsked) {
  FakeChain f;
  f.take("cash_session_dispatch", {"cash.session.open"}, [](auto, auto&) { return DispatchOutcome::of("primeiro"); });
  f.take("price_checker_dispatch", {"cash.session.open"}, [](auto, auto&) { return DispatchOutcome::of("último"); });
  auto o = f.go("abrir-caixa", {{"valor", 10}});
  ASSERT_TRUE(o.is_value());
  EXPECT_EQ(o.value, "primeiro");
  // The price checker's slot comes later in the chain, so it must not have been asked at all.
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "price_checker_dispatch:cash.session.open"), 0);

  // An error text ends the walk too, unchanged.
  f.take("cash_session_dispatch", {"cash.session.open"}, [](auto, auto&) { return DispatchOutcome::fail("Caixa já aberto."); });
  o = f.go("abrir-caixa", nullptr);
  ASSERT_TRUE(o.is_error());
  EXPECT_EQ(o.error, "Caixa já aberto.");
}

TEST(Router, GuardedWritesGetDispatchArgs) {
  FakeChain f;
  f.take("sales_dispatch", {"sales.finalize", "sales.details"}, echo);
  f.take("cash_movement_dispatch", {"cash.movement.deposit"}, echo);
  const json user = {{"id", 7}};

  auto o = f.go("finalizar-venda", {{"itens", json::array()}, {"user", user}});
  // The user is moved out beside the input, and what is left of the payload becomes the input.
  EXPECT_EQ(o.value, (json{{"input", {{"itens", json::array()}}}, {"user", user}}));

  struct Case {
    json payload, want;
  };
  // An input object already there is kept as it is, but a null one does not count as a wrapper and
  // goes into the new input with the other fields. A missing user becomes null, and a plain value
  // such as 12 is itself the input.
  const Case cases[] = {
      {{{"input", {{"valor", 5}}}, {"user", user}}, {{"input", {{"valor", 5}}}, {"user", user}}},
      {{{"input", nullptr}, {"valor", 5}, {"user", user}}, {{"input", {{"input", nullptr}, {"valor", 5}}}, {"user", user}}},
      {{{"valor", 5}}, {{"input", {{"valor", 5}}}, {"user", nullptr}}},
      {12, {{"input", 12}, {"user", nullptr}}},
      {nullptr, {{"input", nullptr}, {"user", nullptr}}},
  };
  for (const auto& c : cases) {
    o = f.go("registrar-suprimento", c.payload);
    ASSERT_TRUE(o.is_value());
    EXPECT_EQ(o.value, c.want) << c.payload.dump();
  }
}

TEST(Router, SalesDispatchGetsArgsOnlyForFinalizeAndCancel) {
  FakeChain f;
  std::vector<std::string> ops;
  // Taken from the channel map, so a new sales channel is checked here without changing the test.
  for (const auto& row : channel_rows())
    if (row.operation.starts_with("sales.")) ops.emplace_back(row.operation);
  f.take("sales_dispatch", ops, echo);
  // Carries no "input" of its own: finding that key in the echo means the router wrapped the call.
  const json payload = {{"x", 1}, {"user", {{"id", 1}}}};
  for (const auto& row : channel_rows()) {
    if (!row.operation.starts_with("sales.")) continue;
    auto o = f.go(row.channel, payload);
    ASSERT_TRUE(o.is_value()) << row.channel;
    const bool writes = row.operation == "sales.finalize" || row.operation == "sales.cancel";
    EXPECT_EQ(o.value.contains("input"), writes) << row.channel;
  }
}

TEST(Router, WithoutDatabaseServicesComeFirst) {
  FakeChain f;
  // Both this slot and the service without a database would take the operation, so the answer
  // tells which one was asked first.
  f.take("printing_dispatch", {"printing.render.orcamento"}, [](auto, auto&) { return DispatchOutcome::of("banco"); });
  f.r.printing_without_db = [](std::string_view op, const json&, bool) {
    return op == "printing.render.orcamento" ? DispatchOutcome::of("sem banco") : DispatchOutcome::not_mine();
  };
  auto o = f.go("handle-print-orcamento", json::object());
  ASSERT_TRUE(o.is_value());
  EXPECT_EQ(o.value, "sem banco");

  // Once with the emptied chain and once with the real one. The cast only lets both pointers share
  // one list; the loop changes neither router.
  for (auto* router : {&f.r, const_cast<Router*>(&default_router())}) {
    auto v = dispatch_without_db("get-app-version", nullptr, *router);
    ASSERT_TRUE(v.is_value());
    EXPECT_EQ(v.value, "1.0.37");
    EXPECT_EQ(dispatch_channel(db::DbPool{}, "get-app-version", nullptr, *router).value, "1.0.37");
  }
  // A channel that needs the database and a name nobody knows give the same outcome here: not
  // mine, rather than an error.
  EXPECT_TRUE(dispatch_without_db("abrir-caixa", nullptr, f.r).is_not_mine());
  EXPECT_TRUE(dispatch_without_db("nao-existe", nullptr, f.r).is_not_mine());

  f.r.record_client_error = [](const json& p) { return DispatchOutcome::of(json{{"ok", p}}); };
  auto rc = dispatch_without_db("report-client-error", {{"m", 1}}, f.r);
  EXPECT_EQ(rc.value, (json{{"ok", {{"m", 1}}}}));
}

TEST(Router, OperationsReportIsWrappedOnlyAsAValue) {
  FakeChain f;
  f.take("reports_analytics_dispatch", {"reports.operations", "reports.products"},
         [](auto, auto&) { return DispatchOutcome::of(json{{"linhas", 3}}); });
  // Only reports.operations gets the success and data wrapper; the products report from the same
  // slot passes unchanged.
  EXPECT_EQ(f.go("get-operacoes-report", nullptr).value, (json{{"success", true}, {"data", {{"linhas", 3}}}}));
  EXPECT_EQ(f.go("get-product-report", nullptr).value, (json{{"linhas", 3}}));
  // An error must come through as it is: wrapped, it would reach the screen as a success.
  f.take("reports_analytics_dispatch", {"reports.operations"}, [](auto, auto&) { return DispatchOutcome::fail("Período inválido."); });
  auto e = f.go("get-operacoes-report", nullptr);
  ASSERT_TRUE(e.is_error());
  EXPECT_EQ(e.error, "Período inválido.");
}

TEST(Router, UnmappedAndUntakenCalls) {
  FakeChain f;
  // A channel missing from the map fails before the walk, with its own text.
  auto o = f.go("abc", nullptr);
  ASSERT_TRUE(o.is_error());
  EXPECT_EQ(o.error, "Canal IPC não mapeado: abc");
  // This channel is mapped but its slots are empty, so the error names both the operation and the
  // channel.
  o = f.go("abrir-caixa", nullptr);
  ASSERT_TRUE(o.is_error());
  EXPECT_EQ(o.error, "Nenhum dispatcher tratou o método: cash.session.open (canal: abrir-caixa)");
  // Every slot is asked before giving up.
  f.take("price_checker_dispatch", {}, echo);
  f.go("abrir-caixa", nullptr);
  // The fake takes no operations, so its entry shows that it was asked and declined.
  EXPECT_EQ(f.calls.back(), "price_checker_dispatch:cash.session.open");
}

TEST(Router, ALibraryExceptionBecomesTheCallsFailure) {
  FakeChain f;
  f.take("cash_session_dispatch", {"cash.session.open"}, [](auto, auto&) -> DispatchOutcome {
    throw std::runtime_error("json.exception.type_error.302");
  });
  auto o = f.go("abrir-caixa", nullptr);
  ASSERT_TRUE(o.is_error());
  // The exception's text is kept behind a fixed prefix, and the caller gets an error outcome
  // instead of a throw.
  EXPECT_EQ(o.error, "Falha interna ao executar operação: json.exception.type_error.302");
}

TEST(Router, MergedEntitySearch) {
  // Runs the search with one answer for each half; a text instead of a list makes that half fail.
  auto search = [](json customers, json suppliers) {
    FakeChain f;
    f.take("customers_products_dispatch", {"customers.searchEntities"}, [customers](auto, auto&) {
      return customers.is_string() ? DispatchOutcome::fail(customers.get<std::string>()) : DispatchOutcome::of(customers);
    });
    f.take("suppliers_dispatch", {"suppliers.searchEntities"}, [suppliers](auto, auto&) {
      return suppliers.is_string() ? DispatchOutcome::fail(suppliers.get<std::string>()) : DispatchOutcome::of(suppliers);
    });
    auto o = f.go("db-search-entities", "an");
    EXPECT_EQ(f.received["customers_products_dispatch"], "an");  // as received: not mapped, not wrapped
    EXPECT_TRUE(o.is_value());
    std::vector<std::string> names;
    // Names are compared as JSON text, hence the quotes in the expected lists. An entry without
    // NOME is shown whole.
    for (const auto& e : o.value) names.push_back(e.is_object() && e.contains("NOME") ? e["NOME"].dump() : e.dump());
    return names;
  };
  auto c = [](json nome, const char* tipo = "CLIENTE") { return json{{"NOME", nome}, {"TIPO", tipo}}; };
  auto s = [](json nome) { return json{{"NOME", nome}, {"TIPO", "FORNECEDOR"}}; };

  // Customers and suppliers are merged into one list sorted without regard to case: "ana", "Ana
  // Ltda", "Bruna".
  EXPECT_EQ(search(json{c("Bruna"), c("ana")}, json{s("Ana Ltda")}),
            (std::vector<std::string>{"\"ana\"", "\"Ana Ltda\"", "\"Bruna\""}));
  // Accented letters are not folded: the first byte of "Á" is above that of "Z" or "z", so it
  // sorts last.
  EXPECT_EQ(search(json{c("Zé")}, json{s("Álvaro")}), (std::vector<std::string>{"\"Zé\"", "\"Álvaro\""}));
  // Names that differ only in case are equal for the sort, and the customer stays ahead of the
  // supplier.
  EXPECT_EQ(search(json{c("Maria")}, json{s("MARIA")}), (std::vector<std::string>{"\"Maria\"", "\"MARIA\""}));
  // A name that is a number or missing sorts before the texts, and such entries keep their order
  // among themselves.
  EXPECT_EQ(search(json{c("Bia"), c(12), json{{"TIPO", "CLIENTE"}}}, json::array()),
            (std::vector<std::string>{"12", "{\"TIPO\":\"CLIENTE\"}", "\"Bia\""}));
  // A failure in one half does not lose the other, which still comes back sorted.
  EXPECT_EQ(search("erro Firebird: falhou", json{s("Zeta"), s("Alfa")}),
            (std::vector<std::string>{"\"Alfa\"", "\"Zeta\""}));
  // Even when both halves fail the outcome is a value, an empty list, and neither error text is
  // passed on.
  EXPECT_EQ(search("falhou", "também falhou"), std::vector<std::string>{});
  // An answer that is an object and not a list adds no entries.
  EXPECT_EQ(search(json{{"nao", "lista"}}, json::array()), std::vector<std::string>{});
}

#include <fstream>
#include <set>
#include <sstream>

// The operation lists each dispatcher offers, extracted from the services'
// descriptions, against the map and the chain.
TEST(ChainTables, EveryMappedOperationHasExactlyOneTaker) {
  std::ifstream in(QV_FIXTURES_DIR "/dispatcher_operations.tsv");
  ASSERT_TRUE(in);
  std::map<std::string, std::set<std::string>> takers;  // operation -> dispatchers
  std::map<std::string, int> numbers;                   // dispatcher -> chain number
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Three columns parted by tabs: dispatcher, operation and chain number. A row without a number
    // adds a taker but gives it no place in the chain.
    std::istringstream f(line);
    std::string d, op, n;
    std::getline(f, d, '\t');
    std::getline(f, op, '\t');
    std::getline(f, n, '\t');
    takers[op].insert(d);
    if (!n.empty()) numbers[d] = std::stoi(n);
  }
  const Router& r = default_router();
  ASSERT_EQ(numbers.size(), kChainSize);
  // The file counts from 1 and the chain from 0, so slot 0 must have number 1. A name missing from
  // the file reads as 0, which matches no slot.
  for (size_t i = 0; i < r.chain.size(); ++i) EXPECT_EQ(numbers[std::string(r.chain[i].name)], int(i + 1)) << i;

  // Operations of the rows the code adds to the screens' table: the first
  // access is the users dispatcher's, the pairing code the server API's,
  // the municipality search and the address save the fiscal operations'.
  const std::set<std::string> added = {"users.initialAdmin.save", "users.initialAdmin.list",
                                       "firstAdminRecovery.state", "firstAdminRecovery.mark",
                                       "system.terminalPairing.create", "fiscal.municipios.search",
                                       "fiscal.company.saveAddress"};
  for (const auto& row : channel_rows()) {
    const std::string op(row.operation);
    if (op == "system.version" || added.count(op)) continue;  // answered by the router / outside the lists
    // An operation missing from the file gives an empty set here, so it fails the check for one
    // taker.
    const auto& t = takers[op];
    if (op.starts_with("printing.render.")) {
      // Rendering is the exception with two takers: one with the database and one that works
      // without it.
      EXPECT_EQ(t, (std::set<std::string>{"printing_dispatch", "printing_dispatch_without_db"})) << op;
      continue;
    }
    EXPECT_EQ(t.size(), 1u) << op;
  }
}

TEST(ChainTables, SchemaVersionThroughTheRealChain) {
  // Every folder and the database file of the owner's runs point at this test's own.
  qv::test::TempDataDirs dirs;
  qv::test::TestDatabase tdb;
  dirs.set("QUINTAVELOR_DB_FILE", tdb.path());
  auto pool = db::build_pool(tdb.config(1));
  ASSERT_TRUE(pool);
  // The screens' channel name and the operation's own name must both lead to the same answer.
  for (auto ch : {"db-get-schema-version", "database.schemaVersion"}) {
    auto o = dispatch_channel(*pool, ch, {{"user", {{"id", 1}}}});
    ASSERT_TRUE(o.is_value()) << o.error;
    EXPECT_EQ(o.value, (json{{"version", 1}}));
  }
  // The upgrade runner answers through the same dispatcher: whatever this
  // build's schema functions allow, the version it records has moved on.
  auto m = dispatch_channel(*pool, "db-migrate-database", nullptr);
  // The upgrade itself may succeed or fail here; the check is only that some dispatcher took the
  // operation.
  EXPECT_NE(m.error, "Nenhum dispatcher tratou o método: database.migrate (canal: db-migrate-database)");
  auto after = dispatch_channel(*pool, "db-get-schema-version", {{"user", {{"id", 1}}}});
  ASSERT_TRUE(after.is_value()) << after.error;
  EXPECT_GT(after.value["version"].get<int>(), 1);
}

namespace qv::app {
namespace {

TEST(Router, SlotsAreFilledByTheirNamesOnlyOnce) {
  // An empty router with two named slots, so the test does not depend on the real chain.
  Router r;
  r.chain[0].name = "first_dispatch";
  r.chain[1].name = "second_dispatch";
  auto answer = [](const db::DbPool&, std::string_view, const json&) { return DispatchOutcome::of(1); };
  fill_slot(r, "second_dispatch", answer);
  // The function must go in by name and not into the first free slot.
  EXPECT_FALSE(r.chain[0].fn);
  EXPECT_TRUE(r.chain[1].fn);
  // A second fill throws instead of quietly replacing the first function, and so does a name that
  // no slot has.
  EXPECT_THROW(fill_slot(r, "second_dispatch", answer), std::logic_error);
  EXPECT_THROW(fill_slot(r, "no_such_dispatch", answer), std::logic_error);

  // The program's own list: every name once, so no slot can shadow another.
  std::set<std::string_view> names;
  // The second part of insert's result is false for a name seen before, so a repeat is reported
  // with its name.
  for (const auto& slot : default_router().chain) EXPECT_TRUE(names.insert(slot.name).second) << slot.name;
  EXPECT_EQ(names.size(), kChainSize);
}

}  // namespace
}  // namespace qv::app
