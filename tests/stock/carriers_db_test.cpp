// Carriers and their vehicles through the channels the screens use, on one
// private database shared by the suite (each test makes its own carriers),
// and the schema step on a complete database and on a terminal.
#include <gtest/gtest.h>

#include "app/router.hpp"
#include "db/owner_ddl.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_test_support.hpp"
#include "db/owner_test_env.hpp"
#include "db/temp_data_dirs.hpp"
#include "stock/carriers.hpp"
#include "stock/stock_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::stock {
namespace {

class CarriersDb : public test_db::StockDbSuite<CarriersDb> {
 protected:
  static void SetUpTestSuite() {
    open_pool(3);
    if (HasFatalFailure()) return;
    // Each test may run alone in its own process: the tables exist before it reads them.
    ASSERT_TRUE(ensure_carriers_schema(*pool_));
  }
  static void TearDownTestSuite() { close_database(); }
  json carrier(int64_t id) { return rows("SELECT * FROM TRANSPORTADORAS WHERE ID = ?", {id}).at(0); }
  int64_t save(json payload) {
    json r = ok("carriers-save", payload);
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    return r.value("id", int64_t{0});
  }
  std::vector<int64_t> ids(const json& list) {
    std::vector<int64_t> out;
    for (const auto& r : list) out.push_back(r.at("ID").get<int64_t>());
    return out;
  }
};

TEST_F(CarriersDb, SaveReadsItsKeysInOrderAndStoresWhatWasTyped) {
  const int64_t a = save({{"razao_social", "  "}, {"razaoSocial", "X Ltda"}, {"cnpj_cpf", nullptr}, {"cnpjCpf", " "},
                          {"cnpj", " 12.345.678/0001-95 "}, {"estado", " sp "}, {"numero", 120}, {"ie", "ISENTO"},
                          {"nome_fantasia", ""}, {"email", "frete@x.com"}});
  ASSERT_GE(a, 1);
  json row = carrier(a);
  EXPECT_EQ(row["RAZAO_SOCIAL"], "X Ltda");
  EXPECT_EQ(row["CNPJ_CPF"], "12.345.678/0001-95");  // as entered
  EXPECT_EQ(row["ESTADO"], "SP");
  EXPECT_EQ(row["NUMERO"], "120");
  EXPECT_EQ(row["INSCRICAO_ESTADUAL"], "ISENTO");
  EXPECT_TRUE(row["NOME_FANTASIA"].is_null());
  EXPECT_EQ(row["ATIVO"], 1);

  // "id" as a text updates that carrier and overwrites every field.
  EXPECT_EQ(save({{"id", std::to_string(a)}, {"razao_social", "X Transportes"}, {"estado", "r"}}), a);
  row = carrier(a);
  EXPECT_EQ(row["RAZAO_SOCIAL"], "X Transportes");
  EXPECT_EQ(row["ESTADO"], "R");
  EXPECT_TRUE(row["CNPJ_CPF"].is_null());
  EXPECT_TRUE(row["EMAIL"].is_null());

  // An unreadable id inserts; one beyond 32 bits never reaches a low id.
  const int64_t b = save({{"id", "abc"}, {"razao_social", "Nova"}});
  EXPECT_GT(b, a);
  const int64_t c = save({{"id", 4294967296LL + a}, {"razao_social", "Outra"}});
  EXPECT_GT(c, b);
  EXPECT_EQ(carrier(a)["RAZAO_SOCIAL"], "X Transportes");
  EXPECT_EQ(fails("carriers-delete", 4294967296LL + a), "Identificador da transportadora inválido.");
  EXPECT_EQ(fails("carriers-delete", json{{"id", "4294967297"}}), "Identificador da transportadora inválido.");
  EXPECT_EQ(carrier(a)["ATIVO"], 1);
}

TEST_F(CarriersDb, RefusalsChangeNothing) {
  const size_t before = rows("SELECT ID FROM TRANSPORTADORAS").size();
  const size_t vehicles = rows("SELECT ID FROM TRANSP_VEICULOS").size();
  struct Case {
    const char* channel;
    json payload;
    const char* error;
  };
  const Case cases[] = {
      {"carriers-save", {{"razao_social", "  "}, {"cnpj", "1"}}, "Informe a Razão Social da transportadora."},
      {"carriers-save", {{"razao_social", "Cargas Beta"}, {"cnpj", "11.222.333/0001-00"}}, "CNPJ inválido: confira os dígitos."},
      {"carriers-save", "texto", "Informe a Razão Social da transportadora."},
      {"carriers-delete", {{"id", 0}}, "Identificador da transportadora inválido."},
      {"carriers-delete", json{{"id", 1.5}}, "Identificador da transportadora inválido."},
      {"carrier-vehicles-list", json::object(), "Informe a transportadora."},
      {"carrier-vehicles-list", "x", "Informe a transportadora."},
      {"carrier-vehicles-save", {{"placa", "ABC1D23"}}, "Informe a transportadora do veículo."},
      {"carrier-vehicles-save", {{"carrierId", 1}, {"placa", "AB-12"}}, "Informe uma placa válida (ex: ABC1D23)."},
      {"carrier-vehicles-save", {{"carrierId", 1}, {"placa", "ABCD-1234567"}}, "Informe uma placa válida (ex: ABC1D23)."},
      {"carrier-vehicles-save", {{"carrierId", 1}}, "Informe uma placa válida (ex: ABC1D23)."},
      {"carrier-vehicles-delete", "-3", "Identificador do veículo inválido."},
      {"carrier-vehicles-delete", json{{"id", true}}, "Identificador do veículo inválido."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.channel, c.payload), c.error) << c.channel << " " << c.payload.dump();
  EXPECT_EQ(rows("SELECT ID FROM TRANSPORTADORAS").size(), before);
  EXPECT_EQ(rows("SELECT ID FROM TRANSP_VEICULOS").size(), vehicles);
  // A text too long for its column is the database's refusal, and nothing is written.
  auto o = app::dispatch_channel(pool(), "carriers-save", {{"razao_social", "Y"}, {"estado", "SP"}, {"cep", std::string(40, '1')}});
  EXPECT_TRUE(o.is_error());
  EXPECT_EQ(rows("SELECT ID FROM TRANSPORTADORAS").size(), before);
}

TEST_F(CarriersDb, SearchComparesNamesUpperCasedAndTheTaxIdByItsDigits) {
  // Partial tax ids, as rows of an older register hold them (a save now
  // checks the digits).
  auto stored = [&](const char* name, const char* doc) {
    return rows("INSERT INTO TRANSPORTADORAS (RAZAO_SOCIAL, CNPJ_CPF) VALUES (?, ?) RETURNING ID", {name, doc})
        .at(0)
        .at("ID")
        .get<int64_t>();
  };
  const int64_t digits = stored("Cargas Zeta", "00123000");
  const int64_t dotted = stored("Cargas Ômega", "1.2-3");
  const int64_t fast = save({{"razao_social", "Transportes Rápido Sul"}, {"nome_fantasia", "Rapidão"}});
  const int64_t abc = save({{"razao_social", "Transportes ABC"}});
  auto found = [&](const json& payload) { return ids(ok("carriers-search", payload)); };
  auto has = [](const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); };

  auto by_tax = found("1.2-3");  // '%123%' against the stored text
  EXPECT_TRUE(has(by_tax, digits));
  EXPECT_FALSE(has(by_tax, dotted));
  auto accented = found(json{{"term", "rápido"}});  // names against '%RÁPIDO%'
  EXPECT_TRUE(has(accented, fast));
  EXPECT_TRUE(has(found(" ab "), abc));
  EXPECT_TRUE(has(found("RAPIDÃO"), fast));
  EXPECT_EQ(found("   "), ids(ok("carriers-list", nullptr)));
  EXPECT_TRUE(found(std::string(300, 'x')).empty());  // wider than the columns: nothing, no failure
  EXPECT_EQ(found(json{{"term", 5}}), ids(ok("carriers-list", nullptr)));  // no text: the full list
  auto list = ok("carriers-list", nullptr);
  for (size_t i = 1; i < list.size(); ++i)
    EXPECT_LE(list[i - 1]["RAZAO_SOCIAL"].get<std::string>(), list[i]["RAZAO_SOCIAL"].get<std::string>());
}

TEST_F(CarriersDb, RemovalVehiclesAndPlates) {
  const int64_t b = save({{"razao_social", "Frota Dois"}});
  const int64_t a = save({{"razao_social", "Frota Um"}});  // the greater id
  auto add = [&](json payload) {
    json r = ok("carrier-vehicles-save", payload);
    return r.value("id", int64_t{0});
  };
  const int64_t v1 = add({{"id_transportadora", a}, {"placa", "abc-1d23"}, {"uf_placa", " sp "}, {"modelo", "Baú"}});
  const int64_t v2 = add({{"carrierId", a}, {"placa", "ABC 12345"}, {"ufPlaca", "mg"}, {"rntrc", 12345678}});
  ASSERT_GE(v1, 1);
  auto vehicle = [&](int64_t id) { return rows("SELECT * FROM TRANSP_VEICULOS WHERE ID = ?", {id}).at(0); };
  EXPECT_EQ(vehicle(v1)["PLACA"], "ABC1D23");
  EXPECT_EQ(vehicle(v1)["UF_PLACA"], "SP");
  EXPECT_EQ(vehicle(v2)["PLACA"], "ABC12345");
  EXPECT_EQ(vehicle(v2)["RNTRC"], "12345678");
  // The greater of the two keys names the carrier; ordered by plate.
  EXPECT_EQ(ids(ok("carrier-vehicles-list", {{"carrierId", b}, {"id_transportadora", a}})),
            (std::vector<int64_t>{v2, v1}));
  EXPECT_EQ(ids(ok("carrier-vehicles-list", a)), (std::vector<int64_t>{v2, v1}));

  // An update naming another carrier changes nothing and still answers.
  json r = ok("carrier-vehicles-save", {{"id", v1}, {"carrierId", b}, {"placa", "ZZZ9Z99"}});
  EXPECT_EQ(r, (json{{"success", true}, {"id", v1}}));
  EXPECT_EQ(vehicle(v1)["PLACA"], "ABC1D23");
  EXPECT_EQ(vehicle(v1)["ID_TRANSPORTADORA"], a);
  ok("carrier-vehicles-save", {{"id", v1}, {"carrierId", a}, {"placa", "xyz-9z99"}});
  EXPECT_EQ(vehicle(v1)["PLACA"], "XYZ9Z99");
  EXPECT_TRUE(vehicle(v1)["UF_PLACA"].is_null());

  EXPECT_EQ(ok("carrier-vehicles-delete", json{{"id", v2}}), (json{{"success", true}}));
  EXPECT_EQ(vehicle(v2)["ATIVO"], 0);
  EXPECT_EQ(ids(ok("carrier-vehicles-list", a)), (std::vector<int64_t>{v1}));

  // Removal clears ATIVO; saving again leaves it removed; its vehicles still list.
  EXPECT_EQ(ok("carriers-delete", a), (json{{"success", true}}));
  EXPECT_EQ(carrier(a)["ATIVO"], 0);
  EXPECT_EQ(save({{"id", a}, {"razao_social", "Frota Um Renomeada"}}), a);
  EXPECT_EQ(carrier(a)["ATIVO"], 0);
  EXPECT_EQ(carrier(a)["RAZAO_SOCIAL"], "Frota Um Renomeada");
  auto active = ids(ok("carriers-list", nullptr));
  EXPECT_EQ(std::find(active.begin(), active.end(), a), active.end());
  EXPECT_EQ(ids(ok("carriers-search", "Frota Um")).size(), 0u);
  EXPECT_EQ(ids(ok("carrier-vehicles-list", a)), (std::vector<int64_t>{v1}));
  EXPECT_TRUE(carriers_dispatch(pool(), "carriers.other", json::object()).is_not_mine());
}

TEST_F(CarriersDb, OnACompleteDatabaseTheStepOnlyLooksAtTheCatalogue) {
  ok("carriers-list", nullptr);  // made by now
  db::SchemaOnce fresh;
  // owner_out_of_reach fails the test if any tool starts; the app user's
  // statements would show as new tables or indexes, and none is missing.
  ASSERT_TRUE(ensure_carriers_schema(pool(), fresh, test::owner_out_of_reach()));
  EXPECT_TRUE(fresh.done());
  for (auto ix : {"IX_TRANSP_CNPJ", "IX_TRANSP_VEIC_ID"}) EXPECT_TRUE(*db::index_exists(pool(), ix)) << ix;
}

TEST(CarriersTerminal, AMissingTableGetsTheOwnerRefusal) {
  test::OwnerSetup env;
  env.become_terminal();
  auto pool = env.app_pool();  // may not create tables
  db::SchemaOnce once;
  auto r = ensure_carriers_schema(pool, once, env.tools.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::kTerminalSchemaRefusal);
  EXPECT_FALSE(once.done());
  EXPECT_FALSE(*db::table_exists(pool, "TRANSPORTADORAS"));
}

}  // namespace
}  // namespace qv::stock
