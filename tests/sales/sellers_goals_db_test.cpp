// Sellers, sales goals, commission entries and payments, the company
// commission rule and the commission statement, through the channels the
// back office sends, against a real database.
#include <gtest/gtest.h>

#include <ctime>
#include <latch>
#include <thread>

#include "app/router.hpp"
#include "common/html_escape.hpp"
#include "common/money.hpp"
#include "sales/sale_rules_db.hpp"
#include "sales/sellers_commission.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

using test::channel_fails;
using test::channel_ok;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the environment and deletes it; this pointer is for reaching it and must not be freed here.
test_db::SaleRulesDatabase* const shared = static_cast<test_db::SaleRulesDatabase*>(
    ::testing::AddGlobalTestEnvironment(new test_db::SaleRulesDatabase(4)));

// Fixture for the tests that need tables. They call the channels through ok() and fails(), then
// look at the rows through the admin connection, so a reply is checked against what was really
// stored.
class SellersDb : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp keeps the test body from running, so no test reaches pool() and
    // dereferences an empty pointer.
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
    // Tests count whole tables and reuse explicit ids such as 1, so rows left by an earlier test
    // would change their results.
    for (const char* t : {"COMISSOES_LANCAMENTOS", "METAS_VENDAS", "VENDEDORES", "VENDAS", "CONTAS_PAGAR"})
      exec(std::string("DELETE FROM ") + t);
    // One key is removed instead of the whole settings table. Without its row the company
    // commission rule is read as its defaults, which one test relies on.
    exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'COMISSAO_CONFIG'");
  }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  std::vector<json> rows(const std::string& sql) { return test::query_json(shared->tdb->admin(), sql); }
  // Gives the first row, or JSON null when there is none. A query that can match several rows
  // needs its own ORDER BY to make the answer definite.
  json one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? json() : r.front();
  }
  json ok(std::string_view channel, const json& payload) { return channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) { return channel_fails(pool(), channel, payload); }
  int64_t count(const std::string& table) { return one("SELECT COUNT(*) AS N FROM " + table)["N"].get<int64_t>(); }
  json seller(int64_t id) {
    return one("SELECT NOME, ID_USUARIO, COMISSAO_PCT, COMISSAO_SERVICO_PCT, REGIME_COMISSAO, ATIVO FROM VENDEDORES "
               "WHERE ID = " + std::to_string(id));
  }
  // An entry written straight into the table, as the engine writes them.
  void entry(int64_t id, int64_t seller_id, double commission, const std::string& status,
             const std::string& when = "CURRENT_TIMESTAMP", const std::string& origin = "VENDA",
             const std::string& sale = "NULL", const std::string& os = "NULL", double base = 100) {
    exec("INSERT INTO COMISSOES_LANCAMENTOS (ID, ID_VENDEDOR, ID_VENDA, ID_OS, ORIGEM, VALOR_BASE, PERCENTUAL, "
         "VALOR_COMISSAO, STATUS, DATA_LANCAMENTO) VALUES (" +
         std::to_string(id) + ", " + std::to_string(seller_id) + ", " + sale + ", " + os + ", '" + origin + "', " +
         std::to_string(base) + ", 5, " + std::to_string(commission) + ", '" + status + "', " + when + ")");
  }
};

// ---------------------------------------------------------------- sellers

TEST_F(SellersDb, SaveNormalisesRatesAndRegime) {
  struct Case {
    json payload;
    double rate, service_rate;
    json regime;
  };
  // Rates are held between 0 and 100 and rounded to two decimals, so 150 becomes 100 and "3,456"
  // becomes 3.46. A service rate that is absent copies the general rate, but one sent as null
  // becomes 0. A regime other than the two known ones is stored as null, not refused.
  const Case cases[] = {
      {{{"comissaoPct", 150}}, 100, 100, nullptr},
      {{{"comissaoPct", -3}, {"comissaoServicoPct", 7.5}}, 0, 7.5, nullptr},
      {{{"comissaoPct", "3,456"}}, 3.46, 3.46, nullptr},
      {{{"comissaoPct", 4}, {"comissaoServicoPct", nullptr}}, 4, 0, nullptr},
      {{{"comissaoPct", 4}, {"regimeComissao", " no_recebimento "}}, 4, 4, "NO_RECEBIMENTO"},
      {{{"comissaoPct", 4}, {"regimeComissao", "na_venda"}}, 4, 4, "NA_VENDA"},
      {{{"comissaoPct", 4}, {"regimeComissao", "mensal"}}, 4, 4, nullptr},
  };
  for (const Case& c : cases) {
    json payload = c.payload;
    // The padded name goes into each case, so trimming is checked along with the rates.
    payload["nome"] = "  Bia  ";
    const json r = ok("sellers-save", payload);
    ASSERT_EQ(r["success"], true);
    const json row = seller(r["id"].get<int64_t>());
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(row["NOME"], "Bia");
    EXPECT_DOUBLE_EQ(row["COMISSAO_PCT"].get<double>(), c.rate);
    EXPECT_DOUBLE_EQ(row["COMISSAO_SERVICO_PCT"].get<double>(), c.service_rate);
    EXPECT_EQ(row["REGIME_COMISSAO"], c.regime);
    EXPECT_EQ(row["ID_USUARIO"], nullptr);
  }
}

TEST_F(SellersDb, UpdateKeepsAnInactiveSellerInactiveAndOffTheList) {
  const int64_t id = ok("sellers-save", {{"nome", "Caio"}, {"comissaoPct", 2}, {"email", "c@x"}})["id"];
  ok("sellers-save", {{"nome", "Dora"}, {"idUsuario", 1}});
  ok("sellers-delete", {{"id", id}});
  // The payload carries neither the e-mail nor the active flag, and the two are treated
  // differently, as the checks below show.
  const json r = ok("sellers-save", {{"id", id}, {"nome", "Caio Novo"}, {"comissaoPct", 3}});
  EXPECT_EQ(r["id"], id);
  const json row = seller(id);
  EXPECT_EQ(row["NOME"], "Caio Novo");
  // Saving does not bring a deleted seller back: ATIVO stays 0.
  EXPECT_EQ(row["ATIVO"], 0);
  // A field left out of an update is overwritten, not kept: the e-mail "c@x" is now empty. A
  // caller has to send the full record.
  EXPECT_EQ(one("SELECT EMAIL FROM VENDEDORES WHERE ID = " + std::to_string(id))["EMAIL"], "");
  const json list = ok("sellers-list", json::object());
  // Both rows still exist; the inactive one is filtered out of the list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["NOME"], "Dora");
  EXPECT_TRUE(list[0].contains("NOME_USUARIO"));
  EXPECT_EQ(list[0]["COMISSAO_PCT"], 0);
}

TEST_F(SellersDb, RefusalsWriteNothing) {
  // A name of blanks counts as no name, because it is trimmed before the check.
  EXPECT_EQ(fails("sellers-save", {{"nome", "   "}, {"comissaoPct", 5}}), "Informe o nome do vendedor.");
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits, so the range has to be checked on the
  // 64-bit value.
  EXPECT_EQ(fails("sellers-save", {{"id", 4294967296LL}, {"nome", "X"}}), "ID de vendedor inválido.");
  EXPECT_EQ(fails("sellers-save", {{"nome", "X"}, {"idUsuario", 4294967296LL}}),
            "ID de usuário inválido para vínculo de comissão.");
  EXPECT_EQ(fails("sellers-save", json::object()), "Informe o nome do vendedor.");
  EXPECT_EQ(count("VENDEDORES"), 0);
  EXPECT_EQ(fails("sellers-sync-user", {{"idUsuario", 0}, {"ativo", true}}),
            "ID de usuário inválido para vínculo de comissão.");
  // 2147483648 is one more than the largest 32-bit signed integer, the first value above the
  // range.
  EXPECT_EQ(fails("sellers-sync-user", {{"idUsuario", 2147483648LL}, {"ativo", true}}),
            "ID de usuário inválido para vínculo de comissão.");
  EXPECT_EQ(count("VENDEDORES"), 0);
}

TEST_F(SellersDb, DeleteTakesTheIdOnlyAsAnInteger) {
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (7, 'Sete')");
  // 4294967303 is 2^32 + 7 and would turn into the existing seller 7 if it were narrowed before
  // the check. The floating 7.0 and the text "7" are refused as well, although they name the same
  // number.
  for (const json& bad : {json(7.0), json(-7), json("7"), json(nullptr), json{{"id", 0}}, json{{"id", 4294967303LL}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(fails("sellers-delete", bad), "ID de vendedor inválido.");
  }
  // None of the refused calls touched the row. The insert left ATIVO out, so the 1 is the column's
  // default.
  EXPECT_EQ(seller(7)["ATIVO"], 1);
  ok("sellers-delete", json(7));
  // Deleting switches the seller off and keeps the row.
  EXPECT_EQ(seller(7)["ATIVO"], 0);
  // Switched on again so that the object form of the payload has to do the work by itself;
  // otherwise the last check would pass on the result of the first form.
  exec("UPDATE VENDEDORES SET ATIVO = 1");
  ok("sellers-delete", {{"id", 7}});
  EXPECT_EQ(seller(7)["ATIVO"], 0);
}

TEST_F(SellersDb, UserLinkResolvesToTheLowestSeller) {
  // The lowest seller of user 12 is the inactive one, which shows that the link follows the id and
  // does not look at ATIVO.
  exec("INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME, ATIVO) VALUES (3, 12, 'Antigo', 0)");
  exec("INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME) VALUES (9, 12, 'Novo')");
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (10, 'Sem usuario')");
  // Without idUsuario the answer is an array of the linked sellers, so seller 10 is missing. With
  // idUsuario it is one object, or null when nobody is linked.
  const json all = ok("sellers-by-user", json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["ID"], 3);
  EXPECT_EQ(all[1]["ID"], 9);
  EXPECT_EQ(ok("sellers-by-user", {{"idUsuario", 12}})["ID"], 3);
  EXPECT_EQ(ok("sellers-by-user", {{"idUsuario", 99}}), nullptr);
  // The number is 2^32 + 12, which would find user 12 if it were cut to 32 bits.
  EXPECT_EQ(ok("sellers-by-user", {{"idUsuario", 4294967308LL}}), nullptr);  // no user, not the whole list

  // The sync works on the seller the lookup gives, here 3, and switches it on again. An empty name
  // does not keep "Antigo"; it is replaced by a text made from the seller id.
  const json r = ok("sellers-sync-user", {{"idUsuario", 12}, {"nome", ""}, {"ativo", true}, {"comissaoPct", 6}});
  EXPECT_EQ(r, (json{{"success", true}, {"id", 3}, {"ativo", true}}));
  EXPECT_EQ(seller(3)["NOME"], "Vendedor #3");
  EXPECT_EQ(seller(3)["ATIVO"], 1);
  // The second seller linked to the same user is left alone.
  EXPECT_EQ(seller(9)["NOME"], "Novo");
}

TEST_F(SellersDb, SyncUserCreatesOnlyWhenSwitchedOn) {
  // Switching off a user who has no seller succeeds with id 0 and creates no row.
  EXPECT_EQ(ok("sellers-sync-user", {{"idUsuario", 12}, {"nome", "Eva"}, {"ativo", false}}),
            (json{{"success", true}, {"id", 0}, {"ativo", false}}));
  // Only the JSON value true switches it on.
  EXPECT_EQ(ok("sellers-sync-user", {{"idUsuario", 12}, {"ativo", "true"}})["id"], 0);
  EXPECT_EQ(count("VENDEDORES"), 0);

  // When a row is created, a blank name is filled with the user id, "Usuário #12", not with the
  // seller id as in an update. The missing service rate copies 2.5, as it does in sellers-save.
  const json made = ok("sellers-sync-user", {{"idUsuario", 12}, {"nome", " "}, {"ativo", true}, {"comissaoPct", 2.5},
                                             {"regimeComissao", "no_recebimento"}});
  const int64_t id = made["id"];
  ASSERT_GT(id, 0);
  EXPECT_EQ(made["ativo"], true);
  json row = seller(id);
  EXPECT_EQ(row["NOME"], "Usuário #12");
  EXPECT_EQ(row["ID_USUARIO"], 12);
  EXPECT_DOUBLE_EQ(row["COMISSAO_SERVICO_PCT"].get<double>(), 2.5);
  EXPECT_EQ(row["REGIME_COMISSAO"], "NO_RECEBIMENTO");

  // Switching off keeps the row and its id but still takes the new name, so a later sync finds the
  // same seller.
  EXPECT_EQ(ok("sellers-sync-user", {{"idUsuario", 12}, {"nome", "Eva"}, {"ativo", false}})["id"], id);
  row = seller(id);
  EXPECT_EQ(row["ATIVO"], 0);
  EXPECT_EQ(row["NOME"], "Eva");
  EXPECT_EQ(count("VENDEDORES"), 1);
}

// ---------------------------------------------------------------- goals

TEST_F(SellersDb, GoalSaveReadsScopeFirstThenPeriod) {
  // A company goal drops the seller id that came with it, a negative target is raised to 0, and a
  // note of 400 characters is cut to 300.
  const json company = ok("goals-save", {{"tipo", "empresa"}, {"idVendedor", 5}, {"ano", 2025}, {"mes", 3},
                                         {"valorMeta", -10}, {"observacao", std::string(400, 'x')}});
  const json row = one("SELECT TIPO, ID_VENDEDOR, VALOR_META, CHAR_LENGTH(OBSERVACAO) AS L FROM METAS_VENDAS WHERE ID = " +
                       std::to_string(company["id"].get<int64_t>()));
  EXPECT_EQ(row["TIPO"], "EMPRESA");
  EXPECT_EQ(row["ID_VENDEDOR"], nullptr);
  EXPECT_EQ(row["VALOR_META"], 0);
  EXPECT_EQ(row["L"], 300);

  struct Case {
    json payload;
    const char* message;
  };
  // The third row has both a missing seller and month 13 and gets the seller message, which proves
  // that the scope is checked before the period. The fourth has no tipo and is taken as a seller
  // goal, so its out-of-range seller id is what refuses it.
  const Case refused[] = {
      {{{"tipo", "EMPRESA"}, {"ano", 2101}, {"mes", 1}}, "Informe um mês (1..12) e ano válidos."},
      {{{"tipo", "EMPRESA"}, {"ano", 2025}, {"mes", 0}}, "Informe um mês (1..12) e ano válidos."},
      {{{"tipo", "VENDEDOR"}, {"ano", 2025}, {"mes", 13}}, "Selecione o vendedor para a meta."},
      {{{"idVendedor", 2147483648LL}, {"ano", 2025}, {"mes", 1}}, "Selecione o vendedor para a meta."},
      {{{"id", 2147483648LL}, {"tipo", "EMPRESA"}, {"ano", 2025}, {"mes", 3}, {"valorMeta", 100}}, "ID de meta inválido."},
  };
  for (const Case& c : refused) EXPECT_EQ(fails("goals-save", c.payload), c.message) << c.payload.dump();
  // The company goal saved above is still the one row in the table.
  EXPECT_EQ(count("METAS_VENDAS"), 1);

  // An unknown tipo becomes VENDEDOR, so the edit turns the company goal into a goal of seller 5.
  // The note was not sent and is emptied, since an edit replaces the whole goal.
  const json edit = ok("goals-save", {{"id", company["id"]}, {"tipo", "x"}, {"idVendedor", 5}, {"ano", 2026},
                                      {"mes", 12}, {"valorMeta", 10.005}});
  EXPECT_EQ(edit["id"], company["id"]);
  const json edited = one("SELECT TIPO, ID_VENDEDOR, VALOR_META, OBSERVACAO FROM METAS_VENDAS");
  EXPECT_EQ(edited["TIPO"], "VENDEDOR");
  EXPECT_EQ(edited["ID_VENDEDOR"], 5);
  EXPECT_EQ(edited["OBSERVACAO"], "");

  for (const json& bad : {json(1.0), json("1"), json{{"id", -1}}})
    EXPECT_EQ(fails("goals-delete", bad), "ID de meta inválido.");
  // The bare integer is accepted here too. Unlike a seller, a goal is really removed from the
  // table.
  ok("goals-delete", json(company["id"]));
  EXPECT_EQ(count("METAS_VENDAS"), 0);
}

TEST_F(SellersDb, ProgressMeasuresEachGoalOnItsMonth) {
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (1, 'Zeca')");
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (2, 'Alma')");
  // December 2025: the last second counts, the first second of January does not.
  exec("INSERT INTO VENDAS (VALOR_TOTAL, VALOR_DESCONTO, DATA_VENDA, ID_VENDEDOR) VALUES (1000, 50, "
       "'2025-12-31 23:59:59', 1)");
  // The first instant of the month belongs to it, and a NULL discount counts as zero; plain SQL
  // subtraction would make the whole amount NULL.
  exec("INSERT INTO VENDAS (VALOR_TOTAL, VALOR_DESCONTO, DATA_VENDA, ID_VENDEDOR) VALUES (500, NULL, "
       "'2025-12-01 00:00:00', 2)");
  exec("INSERT INTO VENDAS (VALOR_TOTAL, DATA_VENDA, ID_VENDEDOR) VALUES (800, '2026-01-01 00:00:00', 1)");
  exec("INSERT INTO VENDAS (VALOR_TOTAL, DATA_VENDA, ID_VENDEDOR) VALUES (700, '2025-11-30 23:59:59', 1)");
  // The padded lower-case status has to be recognised as cancelled, or 300 would be added to the
  // sums of seller 1 and of the company.
  exec("INSERT INTO VENDAS (VALOR_TOTAL, STATUS, DATA_VENDA, ID_VENDEDOR) VALUES (300, ' cancelada ', "
       "'2025-12-10 10:00:00', 1)");
  exec("INSERT INTO VENDAS (VALOR_TOTAL, STATUS, DATA_VENDA, ID_VENDEDOR) VALUES (40, 'ABERTA', "
       "'2025-12-10 10:00:00', 9)");
  exec("INSERT INTO METAS_VENDAS (TIPO, ID_VENDEDOR, ANO, MES, VALOR_META) VALUES ('VENDEDOR', 1, 2025, 12, 1000)");
  exec("INSERT INTO METAS_VENDAS (TIPO, ID_VENDEDOR, ANO, MES, VALOR_META) VALUES ('VENDEDOR', 2, 2025, 12, 0)");
  exec("INSERT INTO METAS_VENDAS (TIPO, ANO, MES, VALOR_META) VALUES ('EMPRESA', 2025, 12, 2000)");
  // A seller row that no longer exists is still measured on its id.
  exec("INSERT INTO METAS_VENDAS (TIPO, ID_VENDEDOR, ANO, MES, VALOR_META) VALUES ('VENDEDOR', 9, 2025, 12, 80)");

  const json r = ok("goals-progress", {{"ano", 2025}, {"mes", 12}});
  EXPECT_EQ(r["ano"], 2025);
  EXPECT_EQ(r["mes"], 12);
  // (1000 - 50) + 500 + 40 = 1490. The sale of seller 9 counts for the company although that
  // seller has no row.
  EXPECT_DOUBLE_EQ(r["totalVendasEmpresa"].get<double>(), 1490);
  // The company goal comes first and the others follow by name.
  const json& m = r["metas"];
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["TIPO"], "EMPRESA");
  EXPECT_DOUBLE_EQ(m[0]["REALIZADO"].get<double>(), 1490);
  // 1490 of 2000 is 74.5%.
  EXPECT_DOUBLE_EQ(m[0]["ATINGIMENTO_PCT"].get<double>(), 74.5);
  EXPECT_EQ(m[1]["VENDEDOR_NOME"], "Alma");
  EXPECT_DOUBLE_EQ(m[1]["REALIZADO"].get<double>(), 500);
  // A target of 0 gives 0%, so there is no division by zero even though Alma sold 500.
  EXPECT_DOUBLE_EQ(m[1]["ATINGIMENTO_PCT"].get<double>(), 0);
  // Seller 9 has no name to show, so the goal carries this text and sorts between Alma and Zeca.
  // Its sales are still found: 40 of 80 is 50%.
  EXPECT_EQ(m[2]["VENDEDOR_NOME"], "META GERAL EMPRESA");
  EXPECT_DOUBLE_EQ(m[2]["REALIZADO"].get<double>(), 40);
  EXPECT_DOUBLE_EQ(m[2]["ATINGIMENTO_PCT"].get<double>(), 50);
  EXPECT_EQ(m[3]["VENDEDOR_NOME"], "Zeca");
  // The sales of 800 and 700 fall just outside December and the 300 is cancelled, which leaves
  // 1000 - 50.
  EXPECT_DOUBLE_EQ(m[3]["REALIZADO"].get<double>(), 950);
  EXPECT_DOUBLE_EQ(m[3]["ATINGIMENTO_PCT"].get<double>(), 95);

  // "goals-list" answers the same; a month without goals still has its total.
  EXPECT_EQ(ok("goals-list", {{"ano", 2025}, {"mes", 12}}), r);
  // Year and month are also accepted as text. The 700 is the sale made one second before December.
  const json nov = ok("goals-progress", {{"ano", "2025"}, {"mes", "11"}});
  EXPECT_TRUE(nov["metas"].empty());
  EXPECT_DOUBLE_EQ(nov["totalVendasEmpresa"].get<double>(), 700);
}

TEST_F(SellersDb, ProgressRoundsAndFallsBackOnTheCurrentMonth) {
  // The expected month comes from the local clock, while the sales are stamped by the database.
  // The sums match as long as both clocks are in the same month.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int year = local.tm_year + 1900, month = local.tm_mon + 1;
  exec("INSERT INTO VENDAS (VALOR_TOTAL, DATA_VENDA) VALUES (12345.67, CURRENT_TIMESTAMP)");
  exec("INSERT INTO VENDAS (VALOR_TOTAL, VALOR_DESCONTO, DATA_VENDA) VALUES (0.01, 0.002, CURRENT_TIMESTAMP)");
  exec("INSERT INTO METAS_VENDAS (TIPO, ANO, MES, VALOR_META) VALUES ('EMPRESA', " + std::to_string(year) + ", " +
       std::to_string(month) + ", 10000)");
  // Month 13 discards the year with it: 2019 would be valid alone, yet the answer is for the
  // current year and month.
  const json r = ok("goals-progress", {{"ano", 2019}, {"mes", 13}});
  EXPECT_EQ(r["ano"], year);
  EXPECT_EQ(r["mes"], month);
  ASSERT_EQ(r["metas"].size(), 1u);
  // 12345.67 + 0.01 - 0.00 (the discount column keeps two decimals)
  EXPECT_DOUBLE_EQ(r["metas"][0]["REALIZADO"].get<double>(), 12345.68);
  // 12345.68 of 10000 is 123.4568%, rounded to two decimals. The figure is not capped at 100.
  EXPECT_DOUBLE_EQ(r["metas"][0]["ATINGIMENTO_PCT"].get<double>(), 123.46);
  EXPECT_EQ(ok("goals-progress", json::object())["mes"], month);
}

// ---------------------------------------------------------------- commissions

TEST_F(SellersDb, ManualEntryTakesTheSellersRateWhenNoneIsGiven) {
  exec("INSERT INTO VENDEDORES (ID, NOME, COMISSAO_PCT) VALUES (1, 'Ana', 3)");
  // A rate of 0 counts as not given, so the seller's 3% is used: 200 × 3% = 6.
  EXPECT_EQ(ok("commissions-record", {{"idVendedor", 1}, {"valorBase", 200}, {"percentual", 0}}),
            (json{{"success", true}, {"valorComissao", 6.0}, {"percentual", 3.0}}));
  // Seller 44 has no row and so no rate. The entry is still recorded, with a rate and a commission
  // of 0.
  EXPECT_EQ(ok("commissions-record", {{"idVendedor", 44}, {"valorBase", 200}, {"idVenda", 12}})["valorComissao"], 0.0);
  // A rate above zero wins over the seller's own: 10 × 12.5% = 1.25. The base may come as
  // decimal-comma text.
  ok("commissions-record", {{"idVendedor", 1}, {"valorBase", "10,00"}, {"percentual", 12.5}, {"observacao", " x "}});
  const auto e = rows("SELECT ID_VENDEDOR, ID_VENDA, ID_OS, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, STATUS, "
                      "OBSERVACAO FROM COMISSOES_LANCAMENTOS ORDER BY ID");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["ORIGEM"], "MANUAL");
  EXPECT_EQ(e[0]["STATUS"], "PENDENTE");
  EXPECT_DOUBLE_EQ(e[0]["VALOR_COMISSAO"].get<double>(), 6);
  // A note that was not sent is stored as NULL, not as an empty string; a given one is trimmed.
  EXPECT_EQ(e[0]["OBSERVACAO"], nullptr);
  EXPECT_EQ(e[1]["ID_VENDA"], 12);
  EXPECT_EQ(e[1]["PERCENTUAL"], 0);
  EXPECT_DOUBLE_EQ(e[2]["VALOR_COMISSAO"].get<double>(), 1.25);
  EXPECT_EQ(e[2]["OBSERVACAO"], "x");

  for (const json& bad : {json{{"idVendedor", 1}, {"valorBase", 0}}, json{{"idVendedor", 0}, {"valorBase", 10}},
                          json{{"idVendedor", 2147483648LL}, {"valorBase", 10}}})
    EXPECT_EQ(fails("commissions-record", bad), "Informe vendedor e valor base válidos.");
  // The refused calls added nothing to the three entries above.
  EXPECT_EQ(count("COMISSOES_LANCAMENTOS"), 3);
}

TEST_F(SellersDb, PayingOneEntryBooksItsPayableOnlyWhenAsked) {
  // The name is stored with blanks around it, to show that the description of the payable trims
  // it.
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (1, ' Ana Paula ')");
  entry(1, 1, 37.5, "PENDENTE");
  const json paid = ok("commissions-pay", {{"id", 1}, {"lancarContasPagar", true}});
  EXPECT_EQ(paid["affected"], 1);
  EXPECT_DOUBLE_EQ(paid["totalPaid"].get<double>(), 37.5);
  ASSERT_TRUE(paid["contaPagarId"].is_number_integer());
  // D is the number of days from today to the due date. The payable is created already paid and
  // due the same day, because it records money that has gone out.
  const json payable = one(
      "SELECT ID, DESCRICAO, VALOR, STATUS, CATEGORIA, DATA_VENCIMENTO - CURRENT_DATE AS D, DATA_PAGAMENTO FROM "
      "CONTAS_PAGAR");
  EXPECT_EQ(payable["ID"], paid["contaPagarId"]);
  EXPECT_EQ(payable["DESCRICAO"], "Pagamento de Comissões — Ana Paula");
  EXPECT_DOUBLE_EQ(payable["VALOR"].get<double>(), 37.5);
  EXPECT_EQ(payable["STATUS"], "PAGO");
  EXPECT_EQ(payable["CATEGORIA"], "COMISSOES");
  EXPECT_EQ(payable["D"], 0);
  EXPECT_NE(payable["DATA_PAGAMENTO"], nullptr);
  const json e = one("SELECT STATUS, ID_CONTA_PAGAR, DATA_PAGAMENTO FROM COMISSOES_LANCAMENTOS WHERE ID = 1");
  EXPECT_EQ(e["STATUS"], "PAGO");
  // An entry paid by its own id keeps a link to the payable, which a payment for a whole seller
  // does not write.
  EXPECT_EQ(e["ID_CONTA_PAGAR"], paid["contaPagarId"]);
  EXPECT_NE(e["DATA_PAGAMENTO"], nullptr);

  // Paid, cancelled or unknown: nothing to pay and nothing written.
  entry(2, 1, 10, "CANCELADA");
  // Entry 1 was paid above, so asking again shows that repeating a payment is harmless: it
  // succeeds with 0 affected and no second payable.
  for (int64_t id : {1, 2, 999})
    EXPECT_EQ(ok("commissions-pay", {{"id", id}, {"lancarContasPagar", true}}),
              (json{{"affected", 0}, {"contaPagarId", nullptr}, {"success", true}, {"totalPaid", 0.0}}));
  EXPECT_EQ(count("CONTAS_PAGAR"), 1);

  // Without the JSON value true no payable is written.
  int64_t next = 10;
  // json() stands for leaving the key out, which the test on is_null below turns into a missing
  // member. A new entry is needed for each flag, since the one before has been paid.
  for (const json& flag : {json(false), json("true"), json()}) {
    // The padded lower-case status still counts as pending.
    entry(next, 1, 5, " pendente ");
    json payload{{"id", next}};
    if (!flag.is_null()) payload["lancarContasPagar"] = flag;
    const json r = ok("commissions-pay", payload);
    EXPECT_EQ(r["affected"], 1) << payload.dump();
    EXPECT_EQ(r["contaPagarId"], nullptr);
    ++next;
  }
  EXPECT_EQ(count("CONTAS_PAGAR"), 1);
  EXPECT_EQ(fails("commissions-pay", {{"lancarContasPagar", true}}), "Informe o ID da comissão ou do vendedor.");
  // An id above the 32-bit range and a negative seller id are both treated as not given, so the
  // call ends in the same message.
  EXPECT_EQ(fails("commissions-pay", {{"id", 2147483648LL}, {"idVendedor", -1}}),
            "Informe o ID da comissão ou do vendedor.");
}

TEST_F(SellersDb, PayingASellerPaysItsPendingEntriesOfThePeriod) {
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (1, 'Ana')");
  // One second before the period starts. Entries 2, 3 and 4 are the ones to be paid: 5 is paid
  // already and 6 belongs to another seller.
  entry(1, 1, 10, "PENDENTE", "'2025-02-28 23:59:59'");
  entry(2, 1, 20, "PENDENTE", "'2025-03-01 00:00:00'");
  entry(3, 1, 30.25, "PENDENTE", "'2025-04-15 12:00:00'");
  // A reversal is a pending entry with a negative amount and lowers what is paid out.
  entry(4, 1, -5, "PENDENTE", "'2025-04-16 12:00:00'", "ESTORNO");
  entry(5, 1, 99, "PAGO", "'2025-04-16 12:00:00'");
  entry(6, 2, 99, "PENDENTE", "'2025-04-16 12:00:00'");

  const json r = ok("commissions-pay",
                    {{"idVendedor", 1}, {"dataInicio", "2025-03-01"}, {"dataFim", ""}, {"lancarContasPagar", true}});
  EXPECT_EQ(r["affected"], 3);
  // 20 + 30.25 - 5 = 45.25. The empty dataFim leaves the period open at its end.
  EXPECT_DOUBLE_EQ(r["totalPaid"].get<double>(), 45.25);
  const json payable = one("SELECT ID, VALOR, DESCRICAO FROM CONTAS_PAGAR");
  EXPECT_EQ(payable["ID"], r["contaPagarId"]);
  EXPECT_DOUBLE_EQ(payable["VALOR"].get<double>(), 45.25);
  EXPECT_EQ(payable["DESCRICAO"], "Pagamento de Comissões — Ana");
  const auto st = rows("SELECT ID, STATUS, ID_CONTA_PAGAR FROM COMISSOES_LANCAMENTOS ORDER BY ID");
  // In order of entry id. The fifth was PAGO from the start, and the sixth is the other seller's.
  const char* expected[] = {"PENDENTE", "PAGO", "PAGO", "PAGO", "PAGO", "PENDENTE"};
  for (size_t i = 0; i < st.size(); ++i) {
    EXPECT_EQ(st[i]["STATUS"], expected[i]) << i;
    EXPECT_EQ(st[i]["ID_CONTA_PAGAR"], nullptr);  // entries paid together are not linked
  }

  // Nothing left: no payable. A short bound sets none.
  EXPECT_EQ(ok("commissions-pay", {{"idVendedor", 1}, {"dataInicio", "2025-03"}, {"dataFim", "2025-02-28"},
                                   {"lancarContasPagar", true}})["affected"],
            1);
  // The second payable is for entry 1. "2025-03" is shorter than a full date and is ignored, and
  // the end bound takes in the whole of 28 February, up to 23:59:59.
  EXPECT_EQ(count("CONTAS_PAGAR"), 2);
  const json none = ok("commissions-pay", {{"idVendedor", 1}, {"lancarContasPagar", true}});
  EXPECT_EQ(none["affected"], 0);
  EXPECT_EQ(none["contaPagarId"], nullptr);
  EXPECT_EQ(count("CONTAS_PAGAR"), 2);

  // A reversal paid alone is marked paid and books nothing.
  entry(7, 1, -5, "PENDENTE", "CURRENT_TIMESTAMP", "ESTORNO");
  // The total of -5 is not positive, so no payable is written although one was asked for.
  const json reversal = ok("commissions-pay", {{"id", 7}, {"lancarContasPagar", true}});
  EXPECT_EQ(reversal["affected"], 1);
  EXPECT_EQ(reversal["contaPagarId"], nullptr);
  EXPECT_EQ(count("CONTAS_PAGAR"), 2);

  // A seller whose row is gone: the payable says "Vendedor".
  entry(8, 77, 12, "PENDENTE");
  ok("commissions-pay", {{"idVendedor", 77}, {"lancarContasPagar", true}});
  // The newest payable has the highest id, and one() returns the first row, hence the descending
  // order.
  EXPECT_EQ(one("SELECT DESCRICAO FROM CONTAS_PAGAR ORDER BY ID DESC")["DESCRICAO"],
            "Pagamento de Comissões — Vendedor");
}

TEST_F(SellersDb, BadDateBoundsPayNothing) {
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (1, 'Ana')");
  entry(1, 1, 10, "PENDENTE");
  // The tenth byte ends inside "é".
  EXPECT_EQ(fails("commissions-pay", {{"idVendedor", 1}, {"dataInicio", "2025-03-0é"}}), "Data inválida.");
  // The bound has the length of a date but is no calendar day. Only the fact that an error comes
  // back is checked, not its wording.
  EXPECT_EQ(fails("commissions-pay", {{"idVendedor", 1}, {"dataFim", "2025-13-45"}, {"lancarContasPagar", true}})
                .empty(),
            false);
  // The first bad bound came without the payable flag and the second with it; after both, the
  // entry is still pending and no payable exists.
  EXPECT_EQ(one("SELECT STATUS FROM COMISSOES_LANCAMENTOS")["STATUS"], "PENDENTE");
  EXPECT_EQ(count("CONTAS_PAGAR"), 0);
}

TEST_F(SellersDb, TwoPaymentsOfOneSellerAtOnceBookOnePayable) {
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (1, 'Ana')");
  // 40 entries of 1.5 add up to 60, the amount the two replies must reach together.
  for (int i = 1; i <= 40; ++i) entry(i, 1, 1.5, "PENDENTE");
  // Holds both threads until the second has arrived, so that the two payments overlap as much as
  // possible.
  std::latch go(2);
  json replies[2];
  std::thread t[2];
  // k is captured by value because the loop goes on changing it. Each thread writes its own
  // element of replies and the checks wait until both are joined, so no lock is needed.
  for (int k = 0; k < 2; ++k)
    t[k] = std::thread([&, k] {
      go.arrive_and_wait();
      auto o = app::dispatch_channel(pool(), "commissions-pay", {{"idVendedor", 1}, {"lancarContasPagar", true}});
      // An error is stored as a JSON value that is expected not to be an object, so the assertions
      // below stop the test and print it.
      replies[k] = o.is_value() ? o.value : json(o.error);
    });
  for (auto& th : t) th.join();
  ASSERT_TRUE(replies[0].is_object()) << replies[0];
  ASSERT_TRUE(replies[1].is_object()) << replies[1];
  // Either thread may win, so the sums are checked and not the single replies. A payment that read
  // entries the other had already paid would push them past 40 and 60.
  EXPECT_EQ(replies[0]["affected"].get<int64_t>() + replies[1]["affected"].get<int64_t>(), 40);
  EXPECT_DOUBLE_EQ(replies[0]["totalPaid"].get<double>() + replies[1]["totalPaid"].get<double>(), 60);
  // One payable of 60 means that one call took all the entries and the other found none.
  EXPECT_EQ(count("CONTAS_PAGAR"), 1);
  EXPECT_DOUBLE_EQ(one("SELECT VALOR FROM CONTAS_PAGAR")["VALOR"].get<double>(), 60);
  EXPECT_EQ(one("SELECT COUNT(*) AS N FROM COMISSOES_LANCAMENTOS WHERE STATUS = 'PAGO'")["N"], 40);
}

TEST_F(SellersDb, CompanyRuleIsStoredCompactAndReadBackAsTheEngineReadsIt) {
  // With no stored row, the defaults are answered.
  EXPECT_EQ(ok("commissions-config-get", json::object()),
            (json{{"regime", "NA_VENDA"}, {"base", "LIQUIDO"}, {"incluirOs", true}, {"usarProduto", true}}));
  // "bruto" is not a known base and becomes LIQUIDO. The text "false" is not a JSON boolean, so
  // incluirOs keeps its default of true.
  const json saved = ok("commissions-config-save",
                        {{"regime", " no_recebimento "}, {"base", "bruto"}, {"incluirOs", "false"}});
  EXPECT_EQ(saved["config"],
            (json{{"regime", "NO_RECEBIMENTO"}, {"base", "LIQUIDO"}, {"incluirOs", true}, {"usarProduto", true}}));
  // The normalised rule is stored, not the payload: all four keys are written, including
  // usarProduto, which was not sent.
  EXPECT_EQ(one("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'COMISSAO_CONFIG'")["VALOR"],
            R"({"base":"LIQUIDO","incluirOs":true,"regime":"NO_RECEBIMENTO","usarProduto":true})");
  // Real booleans are kept, so both switches can be turned off.
  ok("commissions-config-save", {{"regime", "NA_VENDA"}, {"base", "lucro"}, {"incluirOs", false}, {"usarProduto", false}});
  EXPECT_EQ(ok("commissions-config-get", json::object()),
            (json{{"regime", "NA_VENDA"}, {"base", "LUCRO"}, {"incluirOs", false}, {"usarProduto", false}}));
  // Stored text that cannot be parsed is read as the defaults, so a damaged setting does not make
  // the channel fail.
  exec("UPDATE CONFIGURACOES SET VALOR = 'not json' WHERE CHAVE = 'COMISSAO_CONFIG'");
  EXPECT_EQ(ok("commissions-config-get", json::object())["base"], "LIQUIDO");
}

// ---------------------------------------------------------------- statement

TEST_F(SellersDb, StatementListsTheFilteredEntriesWithTheirTotals) {
  const json empty = ok("commissions-print-receipt", json::object());
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["totalPendente"], 0.0);
  EXPECT_EQ(empty["totalPago"], 0.0);
  const std::string h0 = empty["html"];
  // Counts the amounts printed as zero. The search goes on one character after each match;
  // starting at the match itself would find it for ever.
  size_t zeros = 0;
  for (size_t at = h0.find("<strong>R$ 0,00</strong>"); at != std::string::npos;
       at = h0.find("<strong>R$ 0,00</strong>", at + 1))
    ++zeros;
  // The three totals of the statement: base, pending and paid.
  EXPECT_EQ(zeros, 3u);
  EXPECT_NE(h0.find("Nenhum lançamento no filtro."), std::string::npos);
  EXPECT_NE(h0.find("Todos os lançamentos filtrados • 0 lançamento(s)"), std::string::npos);
  EXPECT_TRUE(h0.starts_with("<!doctype html><html lang='pt-BR'>"));

  // The doubled apostrophe is SQL quoting; the stored name has one. The name holds markup
  // characters to show that they are escaped in the page.
  exec("INSERT INTO VENDEDORES (ID, NOME) VALUES (1, 'Zé <b> & D''Ávila')");
  entry(1, 1, 10, "PENDENTE", "'2025-03-10 09:00:00'", "VENDA", "55", "8", 200);
  entry(2, 1, 20, "PAGO", "'2025-03-11 09:00:00'", "OS", "NULL", "8", 400);
  entry(3, 1, 30, "CANCELADA", "'2025-03-12 09:00:00'", "VENDA", "56", "NULL", 600);
  entry(4, 1, -2.5, "PENDENTE", "'2025-03-13 09:00:00'", "ESTORNO", "55", "NULL", -50);
  entry(5, 1, 1.25, "PENDENTE", "'2025-03-14 09:00:00'", "MANUAL", "NULL", "NULL", 25);
  const json r = ok("commissions-print-receipt", {{"idVendedor", 1}, {"dataFim", "2025-03-31"}});
  // The cancelled entry is listed and counted, although it is left out of the totals.
  EXPECT_EQ(r["count"], 5);
  // 10 - 2.5 + 1.25 = 8.75: the reversal lowers what is still to be paid.
  EXPECT_DOUBLE_EQ(r["totalPendente"].get<double>(), 8.75);
  EXPECT_DOUBLE_EQ(r["totalPago"].get<double>(), 20);
  const std::string h = r["html"];
  EXPECT_NE(h.find("Zé &lt;b&gt; &amp; D'Ávila"), std::string::npos);
  // The search covers the whole page, so the template cannot use a plain <b> tag either without
  // failing here.
  EXPECT_EQ(h.find("<b>"), std::string::npos);
  EXPECT_NE(h.find("<div class='sub'>Até 31/03/2025 • 5 lançamento(s)</div>"), std::string::npos);
  // 200 + 400 - 50 + 25 = 575, without the 600 of the cancelled entry.
  EXPECT_NE(h.find("<strong>R$ 575,00</strong>"), std::string::npos);  // cancelled base left out
  EXPECT_NE(h.find("<strong>R$ 8,75</strong>"), std::string::npos);
  EXPECT_NE(h.find("<td>13/03/2025</td>"), std::string::npos);
  // Entry 1 has both a sale and a service order, and the sale is the one shown.
  EXPECT_NE(h.find("<td>Venda #55</td><td class='num'>R$ 200,00</td><td class='num'>5,00%</td><td "
                   "class='num'><strong>R$ 10,00</strong></td><td>PENDENTE</td>"),
            std::string::npos);
  // Entry 2 has no sale, so it is named by its service order.
  EXPECT_NE(h.find("<td>OS #8</td>"), std::string::npos);
  // With neither a sale nor an order, the origin itself is printed.
  EXPECT_NE(h.find("<td>MANUAL</td>"), std::string::npos);
  // The minus goes before the currency sign.
  EXPECT_NE(h.find("<strong>-R$ 2,50</strong>"), std::string::npos);
  EXPECT_NE(h.find("<td>CANCELADA</td>"), std::string::npos);
  EXPECT_NE(h.find("Assinatura do Vendedor (Recebi o valor acima)"), std::string::npos);
}

TEST(CommissionStatement, PeriodLineAndMoneyText) {
  struct Case {
    json filters;
    const char* line;
  };
  // The statement is built from an empty array, so no database is needed. Bounds are trimmed, and
  // one that is not a date is printed as it came, with its markup escaped, instead of being
  // refused.
  const Case cases[] = {
      {{{"dataInicio", "2025-03-01"}, {"dataFim", " 2025-03-31 "}}, "Período: 01/03/2025 até 31/03/2025 • "},
      {{{"dataInicio", "2025-03-01"}}, "A partir de 01/03/2025 • "},
      {{{"dataFim", "<x>"}}, "Até &lt;x&gt; • "},
      {json::object(), "Todos os lançamentos filtrados • "},
  };
  for (const Case& c : cases)
    EXPECT_NE(commission_statement(json::array(), c.filters).html.find(c.line), std::string::npos) << c.line;

  struct Money {
    double value;
    const char* text;
  };
  // -0.001 rounds to zero and must lose its minus. 0.125 and 0.375 are exact in binary, so they
  // are true ties and go to the even digit: 0.12 and 0.38.
  const Money money[] = {{1234.5, "R$ 1.234,50"}, {-0.3, "-R$ 0,30"}, {1000000, "R$ 1.000.000,00"}, {-0.001, "R$ 0,00"},
                         {0, "R$ 0,00"},         {0.125, "R$ 0,12"}, {0.375, "R$ 0,38"}};
  for (const Money& m : money) EXPECT_EQ(common::format_brl(m.value), m.text) << m.value;
}

TEST(CommissionStatement, EscapeKeepsTheApostrophe) {
  // The double quote is replaced and the apostrophe is not, so a name such as D'Ávila stays
  // readable in the source of the page.
  EXPECT_EQ(common::html_escape_text("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  // Entities already in the text are not recognised; their ampersand is escaped again. Text must
  // therefore pass through here once, or the reader sees "&lt;" instead of "<".
  EXPECT_EQ(common::html_escape_text("&lt;"), "&amp;lt;");
}

}  // namespace
}  // namespace qv::sales
