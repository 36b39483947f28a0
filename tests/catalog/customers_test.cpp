/*
 * Tests the customer register at two depths: functions that read a payload are called directly,
 * and the rest goes through the channels against a database and is checked in the reply, in the
 * table or in both. The fixture's create helper saves customers through the create channel, so the
 * rows used by a search or delete test have passed the form rules too. Sales, receivables and
 * suppliers are written by SQL. Several expectations compare whole rows as JSON text, which works
 * because JSON objects keep their keys sorted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/catalog_payload.hpp"
#include "catalog/customers.hpp"
#include "catalog_db.hpp"

using namespace qv;
using namespace qv::catalog;
using qv::catalog::test_db::CatalogTest;

TEST(CatalogPayload, Readers) {
  EXPECT_EQ(fold_search_term("São João ç"), "SAO JOAO C");
  EXPECT_EQ(json_value_digits(json("(11) 98765-4321")), "11987654321");
  // A number is read through its text, so the zero of the fraction counts as a digit: 123.0 is
  // written "123.0" and gives 1230.
  EXPECT_EQ(json_value_digits(json(123.0)), "1230");
  EXPECT_EQ(json_value_digits(json(nullptr)), "");
  struct Case {
    json payload;
    int32_t id;
  };
  // An id may be a number, a text with blanks or a plus sign, or an object with id or ID; when id
  // is unusable, ID is tried, as with "x" and 5. Fractions, exponents and values past 2147483647
  // give 0. A negative such as -3 passes through, so callers have to refuse it themselves.
  const Case ids[] = {{12, 12},           {"12", 12},       {" 12 ", 12},       {json{{"ID", 12}}, 12},
                      {json{{"id", "x"}, {"ID", 5}}, 5}, {12.5, 0}, {"1e3", 0}, {"2147483648", 0},
                      {json{{"id", -3}}, -3}, {nullptr, 0}, {"+7", 7},  {"-", 0}};
  for (const auto& c : ids) EXPECT_EQ(payload_id(c.payload), c.id) << c.payload.dump();
  const std::string fold = sql_fold_expression("NOME");
  // The expression is a chain of nested REPLACE calls around UPPER(NOME): the innermost handles Á
  // and the outermost ñ. The lower-case ñ is replaced as well, so that letter does not depend on
  // UPPER alone.
  EXPECT_TRUE(fold.starts_with("REPLACE(REPLACE(")) << fold;
  EXPECT_TRUE(fold.ends_with(", 'ñ', 'N')")) << fold;
  EXPECT_NE(fold.find("UPPER(NOME), 'Á', 'A')"), std::string::npos) << fold;
}

TEST(CustomerColumns, ReaderRules) {
  // Keeps two outcomes apart: no value means that the column is left out, so an update keeps what
  // is stored, while an empty Param means that NULL is written.
  const auto value_of = [](const json& payload, std::string_view column) -> std::optional<db::Param> {
    for (auto& c : customer_extra_columns(payload))
      if (c.name == column) return c.value;
    return std::nullopt;
  };
  using P = db::Param;
  struct Case {
    json payload;
    std::string_view column;
    std::optional<P> value;  // none: the column is left out
  };
  // A decimal comma is read, but 1.234,50 with its thousands point gives 0, as do hexadecimal
  // forms. ATIVO is 1 for "on" but 0 for "yes". IND_IE_DEST falls back to 9 for values such as 4
  // or "x". Long texts are cut: 2500 characters of notes become 2000. ID_VENDEDOR 0 becomes NULL,
  // while DIA_DE_ACERTO 0 stays 0. A blank fantasia still wins over FANTASIA and gives NULL, not
  // Loja.
  const Case cases[] = {
      {{{"limite_credito", "1.234,50"}}, "LIMITE_CREDITO", P{0.0}},
      {{{"limite_credito", "1234,50"}}, "LIMITE_CREDITO", P{1234.5}},
      {{{"limite_credito", "0x10"}}, "LIMITE_CREDITO", P{0.0}},
      {{{"limite_credito", " 1e2 "}}, "LIMITE_CREDITO", P{100.0}},
      {{{"renda", "0x1p4"}}, "RENDA", P{0.0}},
      {{{"ativo", "yes"}}, "ATIVO", P{int64_t{0}}},
      {{{"ativo", false}}, "ATIVO", P{int64_t{0}}},
      {{{"ativo", ""}}, "ATIVO", P{int64_t{1}}},
      {{{"ativo", "on"}}, "ATIVO", P{int64_t{1}}},
      {{{"ind_ie_dest", 2}}, "IND_IE_DEST", P{int64_t{2}}},
      {{{"ind_ie_dest", 4}}, "IND_IE_DEST", P{int64_t{9}}},
      {{{"indIeDest", "x"}}, "IND_IE_DEST", P{int64_t{9}}},
      {{{"observacoes", std::string(2500, 'a')}}, "OBSERVACOES", P{std::string(2000, 'a')}},
      {{{"situacao", "  bloqueado "}}, "SITUACAO", P{std::string("BLOQUEADO")}},
      {{{"cob_uf", "sp"}}, "COB_UF", P{std::string("SP")}},
      {{{"data_nascimento", ""}}, "DATA_NASCIMENTO", P{}},
      {{{"data_nascimento", "1990-05-04T10:00:00"}}, "DATA_NASCIMENTO", P{std::string("1990-05-04")}},
      {{{"idVendedor", "0"}}, "ID_VENDEDOR", P{}},
      {{{"idVendedor", " 12 "}}, "ID_VENDEDOR", P{int64_t{12}}},
      {{{"diaDeAcerto", "0"}}, "DIA_DE_ACERTO", P{int64_t{0}}},
      {{{"fantasia", "  "}, {"FANTASIA", "Loja"}}, "FANTASIA", P{}},
      {{{"codigo", std::string(25, '7')}}, "CODIGO", P{std::string(20, '7')}},
      {{{"nome", "x"}}, "CONSUMIDOR_FINAL", std::nullopt},
      {{{"fotoDataUrl", "javascript:alert(1)"}}, "FOTO_DATA_URL", std::nullopt},
      {{{"fotoDataUrl", "data:image/png;base64,AAAA"}}, "FOTO_DATA_URL", P{std::string("data:image/png;base64,AAAA")}},
  };
  for (const auto& c : cases) {
    const auto v = value_of(c.payload, c.column);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.payload.dump();
    if (v) {
      EXPECT_EQ(*v, *c.value) << c.payload.dump();
    }
  }
  // The loop covers whatever columns the payload yields, so it also demands that a payload with
  // only a birth date brings along no column with another placeholder.
  for (auto& c : customer_extra_columns(json{{"dataNascimento", "2000-01-02"}}))
    EXPECT_EQ(c.placeholder, "CAST(? AS DATE)");
}

class CustomersTest : public CatalogTest {
 protected:
  // Returns the id from the one row that the channel answers with. If the reply is empty or no
  // array, the EXPECT records it and at() then throws, so the test does not go on with a made-up
  // id.
  int64_t create(const json& fields) {
    const json r = ok("db-create-customer", fields);
    EXPECT_TRUE(r.is_array() && r.size() == 1) << r.dump();
    return r.at(0).at("ID").get<int64_t>();
  }
};

TEST_F(CustomersTest, CreateWithOnlyANameLeavesTheRestToTheDatabase) {
  const json r = ok("db-create-customer", json{{"nome", "Maria"}});
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["NOME"], "Maria");
  // The reply has just ID and NOME; what the database filled in has to be read back from the
  // table.
  EXPECT_EQ(r[0].size(), 2u) << r.dump();
  const json row = rows("SELECT EMAIL, CPF_CNPJ, CEP, ATIVO, SITUACAO, IND_IE_DEST, CONSUMIDOR_FINAL, PAIS_NOME "
                        "FROM CLIENTES WHERE ID = ?",
                        {r[0]["ID"].get<int64_t>()})[0];
  // Columns that were not sent are NULL or hold a default, such as 1 for ATIVO and BRASIL for
  // PAIS_NOME. With sorted keys the comparison does not depend on the column order of the SELECT.
  EXPECT_EQ(row.dump(), json({{"ATIVO", 1}, {"CEP", nullptr}, {"CONSUMIDOR_FINAL", 1}, {"CPF_CNPJ", nullptr},
                              {"EMAIL", nullptr}, {"IND_IE_DEST", 9}, {"PAIS_NOME", "BRASIL"}, {"SITUACAO", "ATIVO"}})
                            .dump());
}

TEST_F(CustomersTest, SearchIgnoresAccentsAndCaseOnNamesOnly) {
  create({{"nome", "José da Silva"}, {"cpfCnpj", "529.982.247-25"}});
  create({{"nome", "JOSE PEREIRA"}});
  create({{"nome", "Ana"}, {"fantasia", "Josélia Modas"}});
  create({{"nome", "Pedro"}, {"contato", "11999"}});
  const auto names = [](const json& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r["NOME"].get<std::string>());
    return out;
  };
  // Ana matches by her FANTASIA, Josélia Modas, and is still placed by NOME, so the order does not
  // show which column matched.
  EXPECT_EQ(names(ok("db-search-customers", "jose")),
            (std::vector<std::string>{"Ana", "JOSE PEREIRA", "José da Silva"}));
  EXPECT_EQ(names(ok("db-search-customers", "  jose  ")).size(), 3u);
  // A document is found by its digits however either side is punctuated.
  for (const char* typed : {"529.982", "529982", "982.247-25", "52998224725"})
    EXPECT_EQ(names(ok("db-search-customers", typed)), (std::vector<std::string>{"José da Silva"})) << typed;
  // The digits of 529x982 alone would match the stored document, but the letter keeps the term
  // from being read as one.
  EXPECT_TRUE(ok("db-search-customers", "529x982").empty());
  const json compact = ok("db-search-clients", "pedro");
  ASSERT_EQ(compact.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = compact[0].begin(); it != compact[0].end(); ++it) keys.push_back(it.key());
  // The compact search answers exactly these seven columns; the alphabetical order comes from the
  // JSON object, not from the query.
  EXPECT_EQ(keys, (std::vector<std::string>{"ATIVO", "CODIGO", "CONTATO", "CPF_CNPJ", "FANTASIA", "ID", "NOME"}));
}

// The counter's F1 search and the back office's customer searches, with
// accents and case on either side; codes and documents stay as typed.
TEST_F(CustomersTest, NameSearchesIgnoreCaseAndAccentsOnBothSides) {
  create({{"nome", "João da Silva"}, {"codigo", "C-10"}, {"cpfCnpj", "529.982.247-25"}});
  create({{"nome", "JOAO PEDRO ALVES"}, {"ativo", false}});
  create({{"nome", "Marta Lima"}, {"fantasia", "Padaria Conceição"}});
  create({{"nome", "Ângela Souza"}, {"celular", "(11) 91234-5678"}});
  using Names = std::vector<std::string>;
  const auto names = [](const json& rs) {
    Names out;
    for (const auto& r : rs) out.push_back(r["NOME"].get<std::string>());
    return out;
  };
  const Names joao = {"JOAO PEDRO ALVES", "João da Silva"};
  struct Case {
    std::string typed;
    Names found;     // db-search-customers and db-search-clients, by name
    Names entities;  // db-search-entities: names only
  };
  // Names are folded on both sides, so "joao" and "JOÃO" find the same two rows. Codes are not:
  // C-10 matches and c-10 finds nothing. Digits reach documents (982.247) and phones (91234) in
  // the customer searches only, and a hit by FANTASIA, such as "conceicao", is likewise missing
  // from the entity search.
  const Case cases[] = {
      {"joao", joao, joao},
      {"JOÃO", joao, joao},
      {"joão", joao, joao},
      {"João da", {"João da Silva"}, {"João da Silva"}},
      {"JOAO DA SILVA", {"João da Silva"}, {"João da Silva"}},
      {"angela", {"Ângela Souza"}, {"Ângela Souza"}},
      {"ÂNGELA", {"Ângela Souza"}, {"Ângela Souza"}},
      {"conceicao", {"Marta Lima"}, {}},
      {"PADARIA CONCEIÇÃO", {"Marta Lima"}, {}},
      {"C-10", {"João da Silva"}, {}},
      {"c-10", {}, {}},
      {"982.247", {"João da Silva"}, {}},
      {"91234", {"Ângela Souza"}, {}},
      {"jose", {}, {}},
      {std::string(300, 'x'), {}, {}},  // wider than any column: nothing, no failure
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(ok("db-search-customers", c.typed)), c.found) << "search: " << c.typed;
    EXPECT_EQ(names(ok("db-search-clients", c.typed)), c.found) << "compact: " << c.typed;
    // The entity reply is sorted before comparing, so its order is not checked here; the two
    // customer searches above are compared as they come.
    Names entities = names(ok("db-search-entities", c.typed));
    std::sort(entities.begin(), entities.end());
    EXPECT_EQ(entities, c.entities) << "entities: " << c.typed;
  }
}

TEST_F(CustomersTest, MergedEntitySearchHoldsCustomersAndSuppliersByName) {
  create({{"nome", "Bruno Alves"}});
  create({{"nome", "Zeca Alves"}});
  exec("INSERT INTO FORNECEDORES (RAZAO_SOCIAL) VALUES ('Alves Distribuidora')");
  const json r = ok("db-search-entities", "alves");
  ASSERT_EQ(r.size(), 3u) << r.dump();
  // The order runs across both tables, so the supplier comes before the customers, and TIPO tells
  // which kind of record a row is.
  EXPECT_EQ(r[0]["NOME"], "Alves Distribuidora");
  EXPECT_EQ(r[0]["TIPO"], "FORNECEDOR");
  EXPECT_EQ(r[1]["NOME"], "Bruno Alves");
  EXPECT_EQ(r[1]["TIPO"], "CLIENTE");
  EXPECT_EQ(r[2]["NOME"], "Zeca Alves");
}

TEST_F(CustomersTest, DuplicateCheckComparesDigitsAndSkipsItsOwnRow) {
  const int64_t id = create({{"nome", "Carla"}, {"cpf_cnpj", "529.982.247-25"}, {"contato", "(11) 98765-4321"}});
  struct Case {
    json payload;
    bool duplicate;
  };
  // Documents and phones are compared by digits, so 529 982 247 25 equals the stored
  // 529.982.247-25. A null cpfCnpj gives way to cpf_cnpj. With the row's own id in the payload, as
  // number or text, that row is not counted, so editing a customer does not report it as its own
  // duplicate.
  const Case cases[] = {
      {{{"cpfCnpj", "52998224725"}}, true},
      {{{"cpfCnpj", nullptr}, {"cpf_cnpj", "529 982 247 25"}}, true},
      {{{"contato", "11987654321"}}, true},
      {{{"cpfCnpj", "52998224725"}, {"id", id}}, false},
      {{{"cpfCnpj", "52998224725"}, {"id", std::to_string(id)}}, false},
      {{{"cpfCnpj", ""}, {"contato", ""}}, false},
      {{{"cpfCnpj", "999"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("db-check-customer", c.payload), json(c.duplicate)) << c.payload.dump();
}

TEST_F(CustomersTest, UpdateSetsAbsentBaseColumnsToNullAndKeepsUnnamedExtras) {
  const int64_t id = create({{"nome", "Rui"}, {"email", "rui@x.com"}, {"telefone", "1133"}, {"renda", 10}});
  // The payload names neither EMAIL nor TELEFONE, yet only EMAIL is cleared. A caller that leaves
  // out a base column loses its value, whereas an extra column changes only when it is named, here
  // RENDA from 10 to 2500.5.
  EXPECT_EQ(ok("db-update-customer", json{{"id", id}, {"nome", "Rui Souza"}, {"renda", "2500,5"}}), json::array());
  const json row = rows("SELECT NOME, EMAIL, TELEFONE, RENDA FROM CLIENTES WHERE ID = ?", {id})[0];
  EXPECT_EQ(row["NOME"], "Rui Souza");
  EXPECT_TRUE(row["EMAIL"].is_null());
  EXPECT_EQ(row["TELEFONE"], "1133");
  EXPECT_DOUBLE_EQ(row["RENDA"].get<double>(), 2500.5);
}

// A customer without a name, or with texts its columns cannot hold, is
// refused in words before anything is written, on create and on update.
TEST_F(CustomersTest, BadFormsAreRefusedAndWriteNothing) {
  const int64_t id = create({{"nome", "Rui"}, {"email", "rui@x.com"}});
  // A text of the whole table, taken before and after a refused form, shows any changed column or
  // added row, not just the one the case is about.
  const auto table = [&] { return rows("SELECT * FROM CLIENTES ORDER BY ID", {}).dump(); };
  // Used to show that the name limit counts characters, not bytes: 151 times ã is 302 bytes in
  // UTF-8 but only one character over 150.
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    json fields;
    std::string message;
  };
  // An empty message marks a form that must be accepted. Length cases sit at the edge: 01234-5678
  // has 10 characters and passes, 01234-56789 has 11 and does not. The explicit length in
  // std::string("Rui\0Dois", 8) keeps the NUL inside the text, which would otherwise end at "Rui".
  // Notes may hold line breaks and tabs, but no NUL.
  const Case cases[] = {
      {json::object(), "Informe o nome do cliente."},
      {{{"nome", ""}}, "Informe o nome do cliente."},
      {{{"nome", "   "}}, "Informe o nome do cliente."},
      {{{"nome", nullptr}}, "Informe o nome do cliente."},
      {{{"nome", json::array({"Rui"})}}, "Nome do cliente inválido."},
      {{{"nome", json::object()}}, "Nome do cliente inválido."},
      {{{"nome", true}}, "Nome do cliente inválido."},
      {{{"nome", repeat("ã", 151)}}, "Nome com mais de 150 caracteres."},
      {{{"nome", "Rui"}, {"cpfCnpj", std::string(19, '1')}}, "CPF/CNPJ com mais de 18 caracteres."},
      // Documents by their check digits (the whole table is in documents_test).
      {{{"nome", "Rui"}, {"cpfCnpj", "111.111.111-11"}}, "CPF inválido: confira os dígitos."},
      {{{"nome", "Rui"}, {"cpfCnpj", "11.222.333/0001-00"}}, "CNPJ inválido: confira os dígitos."},
      {{{"nome", "Rui"}, {"cpfCnpj", "529.982.247-25"}}, ""},
      {{{"nome", "Rui"}, {"cpfCnpj", ""}}, ""},
      {{{"nome", "Rui"}, {"email", std::string(95, 'r') + "@x.com"}}, "E-mail com mais de 100 caracteres."},
      {{{"nome", "Rui"}, {"estado", "SPX"}}, "Estado com mais de 2 caracteres."},
      {{{"nome", "Rui"}, {"cep", "01234-5678"}}, ""},
      {{{"nome", "Rui"}, {"cep", "01234-56789"}}, "CEP com mais de 10 caracteres."},
      {{{"nome", "Rui"}, {"contato", json::array({std::string(40, '9')})}}, "Contato com mais de 40 caracteres."},
      // A day that does not exist is the reader's refusal, not the server's.
      {{{"nome", "Rui"}, {"dataNascimento", "2026-13-45"}}, "Data de nascimento inválida."},
      {{{"nome", "Rui"}, {"dataNascimento", "2025-02-29"}}, "Data de nascimento inválida."},
      {{{"nome", "Rui"}, {"dataNascimento", "31/12/1990"}}, "Data de nascimento inválida."},
      {{{"nome", "Rui"}, {"limiteCredito", -100}}, "Limite de crédito não pode ser negativo."},
      {{{"nome", "Rui"}, {"limiteCredito", "-0,01"}}, "Limite de crédito não pode ser negativo."},
      {{{"nome", std::string("Rui\0Dois", 8)}}, "Nome contém caracteres de controle."},
      {{{"nome", "Rui"}, {"cidade", "Santos\x1b[2J"}}, "Cidade contém caracteres de controle."},
      {{{"nome", "Rui"}, {"cep", "01234-5678"}, {"observacoes", "linha 1\r\n\tlinha 2"}}, ""},
      {{{"nome", "Rui"}, {"observacoes", std::string("a\0b", 3)}}, "Observações contém caracteres de controle."},
  };
  for (const auto& c : cases) {
    json update = c.fields;
    update["id"] = id;
    // Accepted forms go through the update only, so the register keeps its single row and the
    // count after the loop is 1.
    if (c.message.empty()) {
      EXPECT_EQ(ok("db-update-customer", update), json::array()) << c.fields.dump().substr(0, 60);
      continue;
    }
    // Taken anew for each refused case, because the accepted forms in between do change the row.
    const std::string before = table();
    EXPECT_EQ(fails("db-create-customer", c.fields), c.message) << c.fields.dump().substr(0, 60);
    EXPECT_EQ(fails("db-update-customer", update), c.message) << c.fields.dump().substr(0, 60);
    EXPECT_EQ(table(), before) << c.fields.dump().substr(0, 60);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES"), 1);
  // This is the state after the last accepted form, the one with a CEP and notes. The e-mail of
  // the first save is gone because the accepted updates did not name it.
  EXPECT_EQ(rows("SELECT NOME, EMAIL, CEP FROM CLIENTES", {})[0].dump(),
            json({{"CEP", "01234-5678"}, {"EMAIL", nullptr}, {"NOME", "Rui"}}).dump());
}

TEST_F(CustomersTest, InvalidIdsAreRefused) {
  for (const char* channel : {"db-update-customer", "db-delete-customer", "get-sales-by-customer"}) {
    // A name is sent along, so the update's refusal is about the id and not about a missing name.
    EXPECT_EQ(fails(channel, json{{"id", 0}, {"nome", "x"}}), "Identificador de cliente inválido.") << channel;
    EXPECT_EQ(fails(channel, json{{"nome", "x"}}), "Identificador de cliente inválido.") << channel;
  }
  // Negative ids are refused here too, although payload_id itself passes them through.
  EXPECT_EQ(fails("db-delete-customer", -4), "Identificador de cliente inválido.");
}

TEST_F(CustomersTest, DeleteRemovesTheRow) {
  const int64_t id = create({{"nome", "Temp"}});
  EXPECT_EQ(ok("db-delete-customer", std::to_string(id)), json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES"), 0);
  // A customer that is gone already is no failure.
  EXPECT_EQ(ok("db-delete-customer", json{{"id", id}}), json::array());
}

// A sale or a receivable that names the customer keeps it: the delete is
// refused in words, the row stays, and inactivating it is what is left.
TEST_F(CustomersTest, DeleteIsRefusedWhileSalesOrReceivablesNameTheCustomer) {
  const std::string refusal = "Este cliente possui vendas ou contas registradas e não pode ser excluído. Inative-o.";
  const int64_t with_sale = create({{"nome", "Ana"}, {"cpf_cnpj", "11.222.333/0001-81"}});
  const int64_t with_receivable = create({{"nome", "Bia"}});
  const int64_t unsold = create({{"nome", "Caio"}});
  // The sale and the receivable belong to different customers, so each of the two tables has to
  // stop a delete by itself; a check of only one would let Ana or Bia go.
  exec("INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, DATA_VENDA) VALUES (?, 10, CURRENT_TIMESTAMP)", {with_sale});
  exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO) VALUES (?, 'Parcela 1/1', "
       "10, CURRENT_DATE)",
       {with_receivable});
  EXPECT_EQ(fails("db-delete-customer", with_sale), refusal);
  EXPECT_EQ(fails("db-delete-customer", json{{"ID", with_receivable}}), refusal);
  EXPECT_EQ(ok("db-delete-customer", unsold), json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES"), 2);
  // What the screen offers instead: the stored fields again with "ativo" 0.
  EXPECT_EQ(ok("db-update-customer", json{{"id", with_sale}, {"nome", "Ana"}, {"cpf_cnpj", "11.222.333/0001-81"}, {"ativo", 0}}),
            json::array());
  // The name was sent with "ativo" because an update without one is refused as a whole.
  EXPECT_EQ(rows("SELECT NOME, CPF_CNPJ, ATIVO FROM CLIENTES WHERE ID = ?", {with_sale})[0].dump(),
            json({{"ATIVO", 0}, {"CPF_CNPJ", "11.222.333/0001-81"}, {"NOME", "Ana"}}).dump());
}

TEST_F(CustomersTest, SalesHistoryNewestFirstWithNoonDates) {
  const int64_t id = create({{"nome", "Lia"}});
  EXPECT_EQ(ok("get-sales-by-customer", id), json::array());
  // The three records are inserted neither in ascending nor in descending date order, so insertion
  // order cannot pass for the sorted reply.
  exec("INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, DATA_VENDA, STATUS) VALUES (?, 50, '2025-01-10 15:30:00', "
       "'CONCLUIDA')",
       {id});
  exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO) VALUES (?, 'Parcela 1/2', "
       "25, '2025-02-10')",
       {id});
  exec("INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, DATA_VENDA) VALUES (?, 9, '2024-12-01 08:00:00')", {id});
  const json r = ok("get-sales-by-customer", json{{"id", id}});
  ASSERT_EQ(r.size(), 3u) << r.dump();
  // A receivable is placed by its due date and shows its own description as TIPO, while a sale
  // shows a fixed one. DATA is set to 12:00 whatever the time of the sale, 15:30 or 08:00, so a
  // time zone shift of less than twelve hours does not move it to another day.
  EXPECT_EQ(r[0]["DATA"], "2025-02-10T12:00:00.000");
  EXPECT_EQ(r[0]["TIPO"], "Parcela 1/2");
  EXPECT_EQ(r[0]["STATUS"], "ABERTO");
  EXPECT_EQ(r[1]["DATA"], "2025-01-10T12:00:00.000");
  EXPECT_EQ(r[1]["TIPO"], "Venda PDV");
  EXPECT_EQ(r[1]["VALOR_TOTAL"], 50.0);
  EXPECT_EQ(r[2]["DATA"], "2024-12-01T12:00:00.000");
}

TEST_F(CustomersTest, ListIsSortedByName) {
  create({{"nome", "Zilda"}});
  create({{"nome", "Abel"}});
  const json r = ok("db-get-customers");
  ASSERT_EQ(r.size(), 2u);
  // Zilda was saved first, so Abel in front shows the sorting.
  EXPECT_EQ(r[0]["NOME"], "Abel");
  EXPECT_TRUE(r[0].contains("IND_IE_DEST"));
}

// The screen's pages: by name then id (two customers of one name never swap
// between pages), narrowed by the situation and the search, each with the
// count of the whole filtered register.
TEST_F(CustomersTest, ListAndSearchAnswerPagesWithTheCountOfTheWholeFilter) {
  for (const char* name : {"Bruno", "Ana", "Bruno", "Carla", "Bruna"}) create({{"nome", name}});
  create({{"nome", "Brás Inativo"}, {"ativo", false}});
  const auto ids_of = [](const json& page) {
    std::vector<int64_t> out;
    for (const auto& r : page.at("rows")) out.push_back(r.at("ID").get<int64_t>());
    return out;
  };

  // Without paging members the reply is a bare array; with a limit it becomes an object with rows,
  // total and limit, so the payload decides which shape a caller has to read.
  const json whole = ok("db-get-customers");
  ASSERT_EQ(whole.size(), 6u);
  std::vector<int64_t> paged;
  // Offsets 0 and 4 give pages of four and two rows, while the total stays 6 on both.
  for (int offset = 0; offset < 6; offset += 4) {
    const json page = ok("db-get-customers", json{{"limit", 4}, {"offset", offset}, {"status", "todos"}});
    EXPECT_EQ(page.at("total"), 6);
    EXPECT_EQ(page.at("limit"), 4);
    for (auto id : ids_of(page)) paged.push_back(id);
  }
  ASSERT_EQ(paged.size(), 6u);
  std::vector<int64_t> brunos;
  for (size_t i = 0; i < paged.size(); ++i) {
    const json name = rows("SELECT NOME FROM CLIENTES WHERE ID = ?", {paged[i]})[0]["NOME"];
    // Joined together, the pages must repeat the unpaged list name by name, so a customer skipped
    // or shown twice at the page border is noticed.
    EXPECT_EQ(whole[i]["NOME"], name) << i;
    if (name == "Bruno") brunos.push_back(paged[i]);
  }
  ASSERT_EQ(brunos.size(), 2u);
  EXPECT_LT(brunos[0], brunos[1]);

  const json active = ok("db-get-customers", json{{"limit", 200}, {"status", "ativos"}});
  EXPECT_EQ(active.at("total"), 5);
  const json inactive = ok("db-get-customers", json{{"limit", 200}, {"status", "inativos"}});
  ASSERT_EQ(inactive.at("rows").size(), 1u);
  EXPECT_EQ(inactive.at("rows")[0].at("NOME"), "Brás Inativo");

  // " BRUN " finds the two active Brunos and the Bruna whatever the case;
  // the page of two keeps the count of three.
  const json found = ok("db-search-customers", json{{"term", " BRUN "}, {"limit", 2}, {"status", "ativos"}});
  // Bruna sorts before the two Brunos, so the page of two holds her and one Bruno, and the other
  // is seen only in the total.
  EXPECT_EQ(found.at("total"), 3);
  ASSERT_EQ(found.at("rows").size(), 2u);
  EXPECT_EQ(found.at("rows")[0].at("NOME"), "Bruna");
  // Without a status the inactive customers are searched too: the one hit for "bras" is Brás
  // Inativo.
  EXPECT_EQ(ok("db-search-customers", json{{"term", "bras"}, {"limit", 10}}).at("total"), 1);
  // The text payload keeps the whole-array reply.
  EXPECT_EQ(ok("db-search-customers", "brun").size(), 3u);
}
