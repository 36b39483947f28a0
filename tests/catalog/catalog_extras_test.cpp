// Product groups, custom fields, customer extras, birthdays and the credit
// check through the screens' channels on a private database.
#include <gtest/gtest.h>

#include "catalog/catalog_extras_dispatch.hpp"
#include "catalog/custom_fields.hpp"
#include "catalog/product_groups.hpp"
#include "catalog_fixture.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"

namespace qv::catalog {
namespace {

using test_support::CatalogDb;

// Adds nothing to the base fixture and only gives these tests a suite of their own. Each test gets
// a new database through the base's members, which is why exact row counts can be expected and why
// no test may lean on rows saved by another.
class CatalogExtrasDb : public CatalogDb {};

class ProductGroupsDb : public CatalogDb {
 protected:
  // Sends no id, so each call makes a new group, and a null parent makes a first-level one. A
  // reply without an integer id makes get throw, which ends the test there.
  int64_t group(const std::string& name, json parent = nullptr) {
    return ok("catalog-groups-save", {{"nome", name}, {"idPai", parent}})["id"].get<int64_t>();
  }
  // CAMINHO of each listed group, in list order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& g : ok("catalog-groups-list")) out.push_back(g["CAMINHO"]);
    return out;
  }
  // Fetches the list anew on each call, so it shows the state after the latest save or delete. A
  // group that is not listed gives JSON null, and indexing that yields null again, so a comparison
  // fails instead of crashing.
  json listed(int64_t id) {
    for (const auto& g : ok("catalog-groups-list"))
      if (g["ID"] == id) return g;
    return nullptr;
  }
};

TEST_F(ProductGroupsDb, SaveTrimsAndComputesLevels) {
  auto r = ok("catalog-groups-save", {{"nome", "  Bebidas  "}});
  // The generated id is taken from the reply itself and everything else is pinned. Comparing whole
  // objects means that an added, renamed or missing member fails too, not just a wrong value.
  EXPECT_EQ(r, (json{{"success", true}, {"id", r["id"]}, {"nome", "Bebidas"}, {"idPai", nullptr}, {"nivel", 1},
                     {"comissaoPct", nullptr}}));
  const int64_t bebidas = r["id"];
  EXPECT_EQ(text("SELECT NOME FROM PRODUTO_GRUPOS WHERE ID = ?", {bebidas}), "Bebidas");
  EXPECT_EQ(text("SELECT COMISSAO_PCT FROM PRODUTO_GRUPOS WHERE ID = ?", {bebidas}), "<null>");

  auto sucos = ok("catalog-groups-save", {{"nome", "Sucos"}, {"idPai", bebidas}});
  EXPECT_EQ(sucos["nivel"], 2);
  EXPECT_EQ(sucos["idPai"], bebidas);
  auto naturais = ok("catalog-groups-save", {{"nome", "Naturais"}, {"idPai", sucos["id"]}});
  EXPECT_EQ(naturais["nivel"], 3);
  // Naturais is at level 3, so a child would be at 3 + 1 = 4, past the limit. The save is refused;
  // the group is not moved up to a permitted level.
  EXPECT_EQ(fails("catalog-groups-save", {{"nome", "Quarto"}, {"idPai", naturais["id"]}}),
            "A hierarquia de grupos suporta no máximo 3 níveis (Grupo > Subgrupo > Sub-subgrupo).");
  // A parent that does not exist: first level, but the id is kept.
  auto orphan = ok("catalog-groups-save", {{"nome", "Solto"}, {"idPai", 9999}});
  EXPECT_EQ(orphan["nivel"], 1);
  EXPECT_EQ(orphan["idPai"], 9999);
  EXPECT_EQ(text("SELECT ID_PAI FROM PRODUTO_GRUPOS WHERE ID = ?", {orphan["id"].get<int64_t>()}), "9999");

  EXPECT_EQ(fails("catalog-groups-save", {{"id", bebidas}, {"nome", "Bebidas"}, {"idPai", bebidas}}),
            "Um grupo não pode ser pai de si mesmo.");
  EXPECT_EQ(fails("catalog-groups-save", {{"nome", "   "}}), "Informe o nome do grupo/subgrupo.");
  // The four rows are Bebidas, Sucos, Naturais and Solto: the three refused saves above left
  // nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM PRODUTO_GRUPOS"), 4);

  // An update rewrites everything but ATIVO; its sub-groups keep their level.
  auto moved = ok("catalog-groups-save", {{"id", sucos["id"]}, {"nome", "Sucos e Chás"}, {"idPai", nullptr}});
  EXPECT_EQ(moved["nivel"], 1);
  // NIVEL is stored per row and computed only for the group being saved. Sucos went from 2 to 1,
  // yet Naturais below it still holds 3, so the stored level can differ from the depth that ID_PAI
  // gives.
  EXPECT_EQ(text("SELECT NIVEL FROM PRODUTO_GRUPOS WHERE ID = ?", {naturais["id"].get<int64_t>()}), "3");
}

TEST_F(ProductGroupsDb, CommissionForms) {
  // Each pair holds a payload and the percentage expected in both the reply and the column. A
  // decimal comma is read ("7,5" is 7.5), values above 100 are capped (250 becomes 100), negatives
  // and unreadable values become null, and 0.125 is rounded to 0.13. comissao_pct counts only when
  // comissaoPct is absent: a null comissaoPct beside comissao_pct 5 still gives null.
  const std::pair<json, json> cases[] = {
      {json{{"comissaoPct", "7,5"}}, 7.5},
      {json{{"comissaoPct", 250}}, 100.0},
      {json{{"comissaoPct", -1}}, nullptr},
      {json{{"comissaoPct", 0.125}}, 0.13},
      {json{{"comissaoPct", "abc"}}, nullptr},
      {json{{"comissaoPct", ""}}, nullptr},
      {json{{"comissaoPct", nullptr}, {"comissao_pct", 5}}, nullptr},
      {json{{"comissao_pct", " 5 "}}, 5.0},
      {json{{"comissaoPct", true}}, nullptr},
  };
  for (const auto& [payload, want] : cases) {
    json p = payload;
    p["nome"] = "G";
    // No payload has an id, so each case saves another group called G; repeated names are
    // accepted, and each result is read from its own row.
    auto r = ok("catalog-groups-save", p);
    EXPECT_EQ(r["comissaoPct"], want) << payload.dump();
    const std::string stored = text("SELECT COMISSAO_PCT FROM PRODUTO_GRUPOS WHERE ID = ?", {r["id"].get<int64_t>()});
    EXPECT_EQ(stored, want.is_null() ? "<null>" : number_text(want.get<double>())) << payload.dump();
  }
}

TEST_F(ProductGroupsDb, ListIsInPathOrderWithCountsAndParents) {
  const int64_t bebidas = group("Bebidas");
  group("Bebidas Especiais");
  const int64_t sucos = group("Sucos", bebidas);
  group("Açougue");
  add_product(1, "Suco de uva", "1", 5, 1, sucos);
  add_product(2, "Suco velho", "2", 5, 0, sucos);
  add_product(3, "Refrigerante", "3", 5, 1, bebidas);
  // The order follows the whole path text, not the tree: after the shared "Bebidas " the E of
  // Especiais sorts before the › separator, so Bebidas Especiais comes between Bebidas and its
  // sub-group Sucos.
  EXPECT_EQ(paths(), (std::vector<std::string>{"Açougue", "Bebidas", "Bebidas Especiais", "Bebidas › Sucos"}));
  auto s = listed(sucos);
  EXPECT_EQ(s["NOME_PAI"], "Bebidas");
  EXPECT_EQ(s["QTD_PRODUTOS"], 1);  // the inactive product does not count
  EXPECT_EQ(s["NIVEL"], 2);
  EXPECT_EQ(listed(bebidas)["QTD_PRODUTOS"], 1);  // products of sub-groups are not counted here
  EXPECT_EQ(listed(bebidas)["NOME_PAI"], "");

  // The two shared helpers.
  auto map = group_paths(pool);
  EXPECT_EQ(map.at(static_cast<int32_t>(sucos)), "Bebidas › Sucos");
  EXPECT_EQ(map.size(), 4u);
}

TEST_F(ProductGroupsDb, ACycleEndsAfterFourNames) {
  const int64_t a = group("A");
  const int64_t b = group("B", a);
  // Only a group that names itself is refused as its own parent; a longer loop is accepted. B is
  // at level 2, so A under B becomes 2 + 1 = 3, still within the limit.
  auto r = ok("catalog-groups-save", {{"id", a}, {"nome", "A"}, {"idPai", b}});
  EXPECT_EQ(r["nivel"], 3);
  // The path climbs from the group to its parents and puts each name in front: A, then B, then A,
  // then B. Without the stop at four names the climb through such a loop would never end.
  EXPECT_EQ(listed(a)["CAMINHO"], "B › A › B › A");
  EXPECT_EQ(listed(b)["CAMINHO"], "A › B › A › B");
}

TEST_F(ProductGroupsDb, DeleteTakesTheDirectSubGroupsOnly) {
  const int64_t top = group("Limpeza");
  const int64_t mid = group("Panos", top);
  const int64_t low = group("Microfibra", mid);
  const int64_t other = group("Outros");
  EXPECT_EQ(ok("catalog-groups-delete", {{"id", top}}), (json{{"success", true}}));
  // Panos goes with Limpeza as its direct sub-group, but Microfibra, one step further down, stays
  // listed. Its path now starts at itself, since the deleted Panos no longer contributes a name.
  EXPECT_EQ(paths(), (std::vector<std::string>{"Microfibra", "Outros"}));
  auto l = listed(low);
  // The parent's name is still answered although Panos was deleted, so NOME_PAI and CAMINHO can
  // disagree for a group that a delete left behind.
  EXPECT_EQ(l["NOME_PAI"], "Panos");
  EXPECT_EQ(l["NIVEL"], 3);
  // A bare id is an id too.
  auto bare = app::dispatch_channel(pool, "catalog-groups-delete", json(other));
  ASSERT_TRUE(bare.is_value()) << bare.error;
  EXPECT_EQ(paths(), (std::vector<std::string>{"Microfibra"}));
  EXPECT_EQ(fails("catalog-groups-delete", {{"id", 0}}), "ID de grupo inválido.");
  // A fractional id is refused, not cut: 2.5 read as 2 would delete some other group.
  EXPECT_EQ(fails("catalog-groups-delete", {{"id", 2.5}}), "ID de grupo inválido.");
}

TEST_F(ProductGroupsDb, GroupWithDescendants) {
  const int64_t top = group("Casa");
  const int64_t a = group("Cozinha", top);
  const int64_t b = group("Banho", top);
  const int64_t c = group("Panelas", a);
  group("Outro");
  // Unlike a delete, this reaches the deeper levels: Panelas is two steps below Casa and still
  // counts, which makes four ids with Casa itself.
  auto ids = group_with_descendants(pool, top);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ(ids->front(), top);
  // Only the first place is fixed, for the group asked about. The rest is sorted before comparing,
  // so the order of the walk may change without failing the test.
  std::vector<int64_t> rest(ids->begin() + 1, ids->end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int64_t>{a, b, c}));
  // The group's existence is not checked: 0 gives an empty list, while the unknown id 777 gives a
  // list of just itself.
  EXPECT_EQ(*group_with_descendants(pool, 0), std::vector<int64_t>{});
  EXPECT_EQ(*group_with_descendants(pool, 777), std::vector<int64_t>{777});
}

TEST_F(ProductGroupsDb, OperationNamesMatchWithCase) {
  // Calls the module's dispatcher directly, with the dotted operation name instead of the router's
  // channel name. A name that differs by case or by one missing letter comes back as not handled,
  // which is a different outcome from an error.
  EXPECT_TRUE(catalog_extras_dispatch(pool, "catalog.groups.list", json::object()).is_value());
  EXPECT_TRUE(catalog_extras_dispatch(pool, "CATALOG.GROUPS.LIST", json::object()).is_not_mine());
  EXPECT_TRUE(catalog_extras_dispatch(pool, "catalog.groups.lis", json::object()).is_not_mine());
}

TEST_F(CatalogExtrasDb, CustomFieldsAndTheirValues) {
  // Each payload is paired with the ENTIDADE and TIPO it should store, both in upper case. An
  // unknown entity such as Fornecedor, or an absent one, falls back to PRODUTO, and an absent type
  // to TEXTO, so neither is refused.
  const std::pair<json, std::pair<std::string, std::string>> saves[] = {
      {json{{"entidade", "cliente"}, {"nome", "Time"}, {"tipo", " numero "}}, {"CLIENTE", "NUMERO"}},
      {json{{"entidade", "Fornecedor"}, {"nome", "Cor"}}, {"PRODUTO", "TEXTO"}},
      {json{{"entidade", ""}, {"nome", "Aroma"}, {"tipo", "lista"}, {"opcoesJson", " [\"a\"] "}}, {"PRODUTO", "LISTA"}},
      {json{{"nome", "Safra"}, {"obrigatorio", "sim"}}, {"PRODUTO", "TEXTO"}},
  };
  // Filled in the order of the saves and read by position below: 0 is Time, 1 is Cor, 2 is Aroma
  // and 3 is Safra. Reordering the payloads would point the later checks at other fields.
  std::vector<int64_t> ids;
  for (const auto& [payload, want] : saves) {
    auto r = ok("catalog-custom-fields-save", payload);
    ids.push_back(r["id"]);
    EXPECT_EQ(text("SELECT ENTIDADE FROM CAMPOS_PERSONALIZADOS WHERE ID = ?", {ids.back()}), want.first);
    EXPECT_EQ(text("SELECT TIPO FROM CAMPOS_PERSONALIZADOS WHERE ID = ?", {ids.back()}), want.second);
  }
  EXPECT_EQ(text("SELECT OPCOES_JSON FROM CAMPOS_PERSONALIZADOS WHERE ID = ?", {ids[2]}), "[\"a\"]");
  EXPECT_EQ(text("SELECT OBRIGATORIO FROM CAMPOS_PERSONALIZADOS WHERE ID = ?", {ids[3]}), "1");
  // The name has to be text: true is not turned into the word "true" but refused like a blank.
  for (const json& name : {json("  "), json(true)})
    EXPECT_EQ(fails("catalog-custom-fields-save", {{"nome", name}, {"entidade", "CLIENTE"}}),
              "Informe o nome do campo personalizado.")
        << name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAMPOS_PERSONALIZADOS"), 4);

  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f["ENTIDADE"].get<std::string>() + ":" + f["NOME"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(ok("catalog-custom-fields-list", {{"entidade", "produto"}})),
            (std::vector<std::string>{"PRODUTO:Aroma", "PRODUTO:Cor", "PRODUTO:Safra"}));
  EXPECT_EQ(names(ok("catalog-custom-fields-list")),
            (std::vector<std::string>{"CLIENTE:Time", "PRODUTO:Aroma", "PRODUTO:Cor", "PRODUTO:Safra"}));

  // Values: none yet, then written, cut, and rewritten in place.
  EXPECT_EQ(ok("catalog-custom-values-get", {{"entidade", "produto"}, {"idRegistro", 0}}), json::array());
  // The reply is built from the fields, not from stored values: record 5 has none yet and still
  // gets its three product fields.
  auto empty = ok("catalog-custom-values-get", {{"entidade", "PRODUTO"}, {"idRegistro", 5}});
  ASSERT_EQ(empty.size(), 3u);
  for (const auto& f : empty) EXPECT_EQ(f["VALOR"], "");
  // An entry whose field id is 0 is skipped while the call as a whole succeeds, so the count below
  // stays 0.
  EXPECT_EQ(ok("catalog-custom-values-save", {{"idRegistro", 5}, {"valores", {{{"idCampo", 0}, {"valor", "x"}}}}}),
            (json{{"success", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAMPOS_PERS_VALORES"), 0);
  const std::string long_value(600, 'v');
  ok("catalog-custom-values-save",
     {{"idRegistro", 5}, {"valores", {{{"idCampo", ids[1]}, {"valor", long_value}}, {{"idCampo", ids[2]}, {"valor", "a"}}}}});
  // Text that is too long is cut, not refused: the first 500 of 600 characters are kept.
  EXPECT_EQ(text("SELECT VALOR FROM CAMPOS_PERS_VALORES WHERE ID_CAMPO = ?", {ids[1]}), std::string(500, 'v'));
  ok("catalog-custom-values-save", {{"idRegistro", 5}, {"valores", {{{"idCampo", ids[1]}, {"valor", " azul "}}}}});
  // A second save for the same field and record updates the row instead of adding one, so a field
  // has one value per record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAMPOS_PERS_VALORES WHERE ID_CAMPO = ? AND ID_REGISTRO = 5", {ids[1]}), 1);
  EXPECT_EQ(text("SELECT VALOR FROM CAMPOS_PERS_VALORES WHERE ID_CAMPO = ?", {ids[1]}), "azul");
  auto got = ok("catalog-custom-values-get", {{"entidade", "PRODUTO"}, {"idRegistro", 5}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["NOME"], "Cor");
  EXPECT_EQ(got[1]["VALOR"], "azul");
  EXPECT_EQ(got[1]["ID_CAMPO"], ids[1]);
  EXPECT_EQ(fails("catalog-custom-values-save", {{"idRegistro", 0}, {"valores", json::array()}}),
            "ID do registro inválido.");

  // Deleting hides the field and its values.
  ok("catalog-custom-fields-delete", {{"id", ids[1]}});
  EXPECT_EQ(ok("catalog-custom-values-get", {{"entidade", "PRODUTO"}, {"idRegistro", 5}}).size(), 2u);
  EXPECT_EQ(fails("catalog-custom-fields-delete", {{"id", 0}}), "ID de campo personalizado inválido.");
}

TEST_F(CatalogExtrasDb, CustomerExtrasKeepWhatThePayloadLacks) {
  const int64_t id = add_customer("Ana");
  const std::string photo = "data:image/png;base64,iVBORw0KGgo=";
  ok("catalog-customer-extras-save", {{"id", id},
                                      {"inscricaoEstadual", " 123.456 "},
                                      {"limiteCredito", 1500.5},
                                      {"bloquearInadimplente", true},
                                      {"dataNascimento", "1990-05-12T10:00:00"},
                                      {"observacoes", "cliente antiga"},
                                      {"fotoDataUrl", photo}});
  // Reads the row over the test's own connection, so the checks see what was stored. The column
  // name is joined into the SQL because a name cannot be a bound parameter.
  auto col = [&](const std::string& c) { return text("SELECT " + c + " FROM CLIENTES WHERE ID = ?", {id}); };
  EXPECT_EQ(col("INSCRICAO_ESTADUAL"), "123.456");
  EXPECT_EQ(col("LIMITE_CREDITO"), "1500.5");
  EXPECT_EQ(col("BLOQUEAR_INADIMPLENTE"), "1");
  EXPECT_EQ(col("DATA_NASCIMENTO"), "1990-05-12");
  EXPECT_EQ(col("FOTO_DATA_URL"), photo);

  // Members that are missing or null keep the photo, the registration and the notes.
  const json keeps[] = {
      {{"id", id}, {"limiteCredito", -5}, {"dataNascimento", "1990-5-1"}},
      {{"id", id}, {"fotoDataUrl", nullptr}, {"inscricaoEstadual", nullptr}, {"observacoes", nullptr}},
      {{"id", id}, {"fotoDataUrl", "<img src=x onerror=alert(1)>"}},
      {{"id", id}, {"fotoDataUrl", "data:image/png;base64," + std::string(kMaxPhotoBytes, 'A')}},
  };
  // The first payload lacks all three kept members, the second has them as null, the third has a
  // photo that is no image data URL, and the fourth is over the size limit because its
  // 22-character prefix comes on top of kMaxPhotoBytes characters. Bad photos are ignored without
  // failing the save.
  for (const auto& p : keeps) {
    ok("catalog-customer-extras-save", p);
    EXPECT_EQ(col("FOTO_DATA_URL"), photo) << p.dump().substr(0, 80);
    EXPECT_EQ(col("INSCRICAO_ESTADUAL"), "123.456");
    EXPECT_EQ(col("OBSERVACOES"), "cliente antiga");
    // These three are always written.
    EXPECT_EQ(col("LIMITE_CREDITO"), "0");
    EXPECT_EQ(col("BLOQUEAR_INADIMPLENTE"), "0");
    // A payload that leaves out the limit, the block or the birth date therefore resets it. In the
    // first payload -5 becomes 0, and 1990-5-1, without two-digit month and day, is stored as
    // NULL.
    EXPECT_EQ(col("DATA_NASCIMENTO"), "<null>");
  }
  ok("catalog-customer-extras-save", {{"id", id}, {"fotoDataUrl", ""}});
  EXPECT_EQ(col("FOTO_DATA_URL"), "");
  EXPECT_EQ(fails("catalog-customer-extras-save", {{"id", 0}}), "Cliente inválido.");
  // An unknown customer changes nothing and is no failure.
  EXPECT_EQ(ok("catalog-customer-extras-save", {{"id", 999}}), (json{{"success", true}}));
}

TEST_F(CatalogExtrasDb, Birthdays) {
  for (auto [name, date] : {std::pair{"Zeca", "1980-02-29"}, std::pair{"Bia", "1991-02-03"},
                            std::pair{"Ana", "1975-02-03"}, std::pair{"Rui", "1990-03-03"}}) {
    const int64_t id = add_customer(name);
    // Written by SQL before a channel has been called, so the column must already exist; it comes
    // from the customer step in the base fixture's SetUp.
    exec("UPDATE CLIENTES SET DATA_NASCIMENTO = ? WHERE ID = ?", {std::string(date), id});
  }
  add_customer("Sem data");
  auto feb = ok("catalog-customers-birthdays", {{"mes", 2}});
  ASSERT_EQ(feb.size(), 3u);
  // February is sorted by day and then by name: Ana and Bia share the 3rd, Zeca follows on the
  // 29th. Rui is in March, and the customer without a date is left out.
  EXPECT_EQ(feb[0]["NOME"], "Ana");
  EXPECT_EQ(feb[1]["NOME"], "Bia");
  EXPECT_EQ(feb[2]["NOME"], "Zeca");
  EXPECT_EQ(feb[2]["DIA"], 29);
  EXPECT_EQ(feb[0]["DATA_NASCIMENTO"], "1975-02-03T00:00:00.000");
  const auto current = ok("catalog-customers-birthdays", json::object());
  // A month outside 1 to 12, or one that is not a number, is answered just like a missing one and
  // is no error.
  for (const json& mes : {json(13), json(0), json("x")})
    EXPECT_EQ(ok("catalog-customers-birthdays", {{"mes", mes}}), current) << mes;
}

// Sets up customers and receivables by SQL and asks the credit channel for its verdict. Due dates
// are counted from the server's CURRENT_DATE, so the results do not depend on the day the tests
// run.
class CustomerCreditDb : public CatalogDb {
 protected:
  int64_t customer(double limit, int block, int grace) {
    const int64_t id = add_customer("Cliente");
    exec("UPDATE CLIENTES SET LIMITE_CREDITO = ?, BLOQUEAR_INADIMPLENTE = ?, PRAZO_CARENCIA = ? WHERE ID = ?",
         {limit, int64_t{block}, int64_t{grace}, id});
    return id;
  }
  // days_ago counts back from today: 6 is a title that fell due six days ago, -10 one due in ten
  // days. An empty Param as status stores NULL, while leaving the argument out stores ABERTO.
  void receivable(int64_t customer, double total, int days_ago, db::Param status = std::string("ABERTO"),
                  double received = 0) {
    exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS) "
         "VALUES (?, ?, ?, CURRENT_DATE - CAST(? AS INTEGER), ?)",
         {customer, total, received, int64_t{days_ago}, status});
  }
  json check(int64_t id, double fresh = 0) {
    return ok("catalog-customers-credit-check", {{"clienteId", id}, {"valorNovo", fresh}});
  }
};

TEST_F(CustomerCreditDb, OverdueBlockWithItsToleranceAndGrace) {
  const int64_t id = customer(0, 1, 5);
  // With a grace of 5 days, a title due 6 days ago is overdue and one due exactly 5 days ago is
  // not. So vencido is 0.01, while emAberto holds both: 0.01 + 50 = 50.01.
  receivable(id, 0.01, 6);
  receivable(id, 50, 5);  // within the grace days
  auto r = check(id);
  // One overdue cent is tolerated even with the block switched on; the second cent added below
  // brings the sum to 0.02 and turns the answer into a refusal.
  EXPECT_EQ(r["permitido"], true);
  EXPECT_EQ(r["vencido"], 0.01);
  EXPECT_EQ(r["emAberto"], 50.01);
  EXPECT_EQ(r["prazoCarencia"], 5);
  EXPECT_EQ(r["disponivel"], 0);
  receivable(id, 0.01, 30);
  r = check(id);
  EXPECT_EQ(r["permitido"], false);
  EXPECT_EQ(r["motivo"], "Cliente bloqueado por inadimplência (R$ 0,02 vencido).");
  // Settled titles, in any case and with blanks, do not count; a NULL status does.
  receivable(id, 1000, 40, std::string(" pago "));
  receivable(id, 1000, 40, std::string("Quitado"));
  receivable(id, 3, 1, db::Param{});
  r = check(id);
  // The 3.00 title without a status is only 1 day past due, inside the grace, so vencido stays
  // 0.02 and emAberto grows from 50.02 to 53.02. The two settled titles of 1000 are in neither
  // sum.
  EXPECT_EQ(r["vencido"], 0.02);
  EXPECT_EQ(r["emAberto"], 53.02);
}

TEST_F(CustomerCreditDb, LimitWithItsTolerance) {
  const int64_t id = customer(1000, 0, 0);
  receivable(id, 950, -10, std::string("ABERTO"), 50);  // a partial receipt lowers the open rest
  // The open rest is 950 - 50 = 900, which leaves 1000 - 900 = 100. A new amount of 100.01 is one
  // cent over and passes; 100.02 does not. The title is due in ten days, so titles not yet due
  // count as open too.
  auto r = check(id, 100.01);
  EXPECT_EQ(r["permitido"], true);
  EXPECT_EQ(r["motivo"], "");
  EXPECT_EQ(r["disponivel"], 100);
  EXPECT_EQ(r["emAberto"], 900);
  r = check(id, 100.02);
  EXPECT_EQ(r["permitido"], false);
  EXPECT_EQ(r["motivo"], "Limite de crédito excedido (Limite: R$ 1.000,00 | Em aberto: R$ 900,00 | Novo: R$ 100,02).");
  // disponivel is what is free before the new amount, so the refused 100.02 leaves it at 100.
  EXPECT_EQ(r["disponivel"], 100);
  EXPECT_EQ(r["limiteCredito"], 1000);

  // The block wins over the limit; no limit never refuses by limit.
  const int64_t both = customer(10, 1, 0);
  receivable(both, 500, 3);
  EXPECT_EQ(check(both, 1)["motivo"], "Cliente bloqueado por inadimplência (R$ 500,00 vencido).");
  const int64_t free = customer(0, 0, 0);
  receivable(free, 1e6, 3);
  EXPECT_EQ(check(free, 5000)["permitido"], true);

  // For id 0 and for an id that matches no customer the reply has just these two members, so a
  // caller cannot count on emAberto or disponivel being there.
  const json nobody = {{"permitido", true}, {"motivo", ""}};
  EXPECT_EQ(check(0, 10), nobody);
  EXPECT_EQ(check(424242, 10), nobody);
}

// The catalogue on a database that has none of it yet.
class CatalogExtrasSchemaDb : public CatalogDb {
 protected:
  // The framework constructs the fixture before it calls SetUp, which reads this flag, so the
  // constructor is early enough to switch the step off. CLIENTES then lacks the extra columns and
  // the schema code has to add them.
  CatalogExtrasSchemaDb() { with_customer_step = false; }
};

TEST_F(CatalogExtrasSchemaDb, MakesEverythingOnceAndCompletesOlderTables) {
  // A group table without COMISSAO_PCT makes the schema code extend what exists, which is why the
  // first expected statement is an ALTER and not a CREATE.
  exec("CREATE TABLE PRODUTO_GRUPOS (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(120) NOT NULL, ID_PAI INTEGER, "
       "NIVEL SMALLINT DEFAULT 1 NOT NULL, ATIVO SMALLINT DEFAULT 1 NOT NULL)");
  auto missing = catalog_extras_missing_statements(pool);
  ASSERT_TRUE(missing) << missing.error();
  // The statements are only listed here, not yet run. Their order is part of the expectation,
  // since some need earlier ones: the index on CAMPOS_PERS_VALORES can be made only once that
  // table exists.
  EXPECT_EQ(*missing, (std::vector<std::string>{
                          "ALTER TABLE PRODUTO_GRUPOS ADD COMISSAO_PCT NUMERIC(6,2)",
                          "CREATE INDEX IX_PRODGRUP_PAI ON PRODUTO_GRUPOS (ID_PAI)",
                          "CREATE INDEX IX_ESTOQUE_GRUPO ON ESTOQUE (ID_GRUPO)",
                          std::string(kCreateCamposPersonalizados),
                          std::string(kCreateCamposPersValores),
                          "CREATE INDEX IX_CPVAL_REGISTRO ON CAMPOS_PERS_VALORES (ID_REGISTRO, ID_CAMPO)",
                          "ALTER TABLE CLIENTES ADD FOTO_DATA_URL BLOB SUB_TYPE TEXT",
                          "ALTER TABLE CLIENTES ADD INSCRICAO_ESTADUAL VARCHAR(30)",
                          "ALTER TABLE CLIENTES ADD LIMITE_CREDITO NUMERIC(15,2) DEFAULT 0",
                          "ALTER TABLE CLIENTES ADD BLOQUEAR_INADIMPLENTE SMALLINT DEFAULT 0",
                          "ALTER TABLE CLIENTES ADD DATA_NASCIMENTO DATE",
                          "ALTER TABLE CLIENTES ADD OBSERVACOES VARCHAR(2000)",
                      }));
  ASSERT_TRUE(ensure_catalog_extras_schema(pool));
  EXPECT_EQ(*catalog_extras_missing_statements(pool), std::vector<std::string>{});
  for (auto ix : {"IX_PRODGRUP_PAI", "IX_ESTOQUE_GRUPO", "IX_CPVAL_REGISTRO"}) EXPECT_TRUE(*db::index_exists(pool, ix));
  // The older table's groups work with a commission now.
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (1, 'Antigo')");
  EXPECT_EQ(ok("catalog-groups-save", {{"id", 1}, {"nome", "Antigo"}, {"comissaoPct", 3}})["comissaoPct"], 3.0);
}

TEST_F(CatalogExtrasSchemaDb, PriceTablesAndPriceCheckerTables) {
  EXPECT_FALSE(*db::column_exists(pool, "CLIENTES", "ID_TABELA_PRECO"));
  ASSERT_TRUE(ensure_pricing_schema(pool));
  EXPECT_TRUE(*db::index_exists(pool, "UX_TABPRECO_ITEM"));
  EXPECT_TRUE(*db::column_exists(pool, "CLIENTES", "ID_TABELA_PRECO"));
  exec("INSERT INTO TABELA_PRECO_ITENS (ID_TABELA, ID_PRODUTO, PRECO_VENDA) VALUES (1, 1, 2)");
  // A table holds one price per product, so a second row for the pair 1, 1 fails even with another
  // price. The statement goes to the connection directly because the fixture's exec would report
  // the expected failure as a failed test.
  EXPECT_FALSE(tdb.admin().exec("INSERT INTO TABELA_PRECO_ITENS (ID_TABELA, ID_PRODUTO, PRECO_VENDA) VALUES (1, 1, 3)"));
  ASSERT_TRUE(ensure_price_checker_schema(pool));
  EXPECT_TRUE(*db::table_exists(pool, "BUSCA_PRECO_CONFIG"));
  EXPECT_EQ(text("SELECT PROTOCOLO FROM BUSCA_PRECO_CONFIG"), "<none>");
}

TEST(CatalogExtrasTerminal, EveryOperationAnswersTheServersRefusal) {
  qv::test::OwnerSetup env;
  env.become_terminal();
  // The outcome of a schema check is remembered for the whole process. Resetting first keeps an
  // earlier test's success from answering here, and the resets at the end keep this test's outcome
  // from reaching later ones.
  reset_catalog_extras_schema_check();
  reset_pricing_schema_check();
  auto pool = env.app_pool();  // may not create tables
  // Operations that need an id or a name are given one, so the refusal that comes back is the
  // schema's and not a complaint about the input.
  const std::pair<const char*, json> calls[] = {
      {"catalog-groups-list", json::object()},
      {"catalog-groups-save", {{"nome", "X"}}},
      {"catalog-groups-delete", {{"id", 1}}},
      {"catalog-custom-fields-list", json::object()},
      {"catalog-custom-fields-save", {{"nome", "X"}}},
      {"catalog-custom-fields-delete", {{"id", 1}}},
      {"catalog-custom-values-get", {{"idRegistro", 1}}},
      {"catalog-custom-values-save", {{"idRegistro", 1}}},
      {"catalog-customer-extras-save", {{"id", 1}}},
      {"catalog-customers-birthdays", json::object()},
      {"catalog-customers-credit-check", {{"clienteId", 1}}},
      {"price-tables-list", json::object()},
      {"price-table-resolve", {{"tableId", 1}}},
  };
  for (const auto& [channel, payload] : calls) {
    auto o = app::dispatch_channel(pool, channel, payload);
    ASSERT_TRUE(o.is_error()) << channel;
    EXPECT_EQ(o.error, db::kTerminalSchemaRefusal) << channel;
  }
  EXPECT_FALSE(*db::table_exists(pool, "PRODUTO_GRUPOS"));
  // The two helpers report the refusal differently: group_paths has no error to return and gives
  // an empty map, which looks the same as having no groups, while group_with_descendants passes
  // the message on.
  EXPECT_TRUE(group_paths(pool).empty());
  EXPECT_EQ(group_with_descendants(pool, 3).error(), db::kTerminalSchemaRefusal);
  reset_catalog_extras_schema_check();
  reset_pricing_schema_check();
}

}  // namespace
}  // namespace qv::catalog
