// The counter's and the back office's searches over a large shop's register:
// 50,000 products and 20,000 customers with accented names, through the
// screens' channels. Next to each search, the same statement comparing the
// names upper-cased with their accents kept, so that the price of matching
// without accents stays visible.
// Run by hand with the QV_TEST_* variables: build/bench/search_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "catalog/catalog_payload.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// The EXECUTE BLOCK loops below number the rows from 1 up to these two constants, and the checks
// rely on it: ids 12343 and 4321 must exist among the products, and 19995, 19998 and 19999 among
// the customers, so lowering a constant below them makes a check fail.
constexpr int kProducts = 50000;
constexpr int kCustomers = 20000;

// Only the db-get-products call in main passes this user; the searches are called without one.
const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// The 1.0 percentile is the slowest run. The run count comes from the vector itself, so it cannot
// disagree with the times printed beside it.
void report(const char* what, const std::vector<double>& t) {
  std::printf("  %-62s p50 %8.2f ms   max %8.2f ms   (%zu runs)\n", what, percentile(t, 0.5), percentile(t, 1.0),
              t.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and is raised to 1, so the percentiles have at
  // least one time to work on.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  // The back office comparison further down joins PRODUTO_GRUPOS in plain SQL, so the table has to
  // exist before that statement runs.
  call(pool, "db-get-products", json::object(), kAdmin);  // the groups' table, as on a new server

  // The remainder of the id by 10 picks the name, so 4321 becomes "Café Torrado 4321 500g". Ids
  // divisible by 20 are inactive and all fall on "Feijão Carioca": of its 5,000 products 2,500
  // stay active, far more than the ten that the quick search returns.
  const auto t0 = Clock::now();
  // Descriptions of a grocery: ten accented and plain names over and over,
  // with a number and a size, about 30 characters each.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE n VARCHAR(40); BEGIN WHILE (i <= " +
      std::to_string(kProducts) +
      ") DO BEGIN n = DECODE(MOD(i, 10), 0, 'Feijão Carioca', 1, 'Café Torrado', 2, 'Pão de Açúcar', 3, "
      "'Açúcar Cristal', 4, 'Arroz Agulhinha', 5, 'Macarrão Espaguete', 6, 'Óleo de Soja', 7, 'Maçã Gala', 8, "
      "'Sabão em Pó', 9, 'Leite Integral'); INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, COD_FABRICANTE, TIPO, "
      "ATIVO, PRECO_VENDA) VALUES (:i, :n || ' ' || :i || ' 500g', '789' || (1000000 + :i), 'FB-' || :i, 'Produto', "
      "IIF(MOD(:i, 20) = 0, 0, 1), 9.90); i = i + 1; END END");
  // The remainder by 6 picks the name and every fifth customer also gets a FANTASIA; the other
  // four have NULL there. CPF_CNPJ and CONTATO are the id padded with zeros, to eleven and eight
  // digits.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE n VARCHAR(40); BEGIN WHILE (i <= " +
      std::to_string(kCustomers) +
      ") DO BEGIN n = DECODE(MOD(i, 6), 0, 'João da Silva', 1, 'José Conceição', 2, 'Ângela Souza', 3, "
      "'Márcio Araújo', 4, 'Luíza Gonçalves', 5, 'Pedro Alves'); INSERT INTO CLIENTES (ID, NOME, FANTASIA, CPF_CNPJ, "
      "CONTATO) VALUES (:i, :n || ' ' || :i, IIF(MOD(:i, 5) = 0, 'Comércio ' || :i, NULL), LPAD(:i, 11, '0'), "
      "'(11) 9' || LPAD(:i, 8, '0')); i = i + 1; END END");
  std::printf("%d produtos, %d clientes (%.1f s para preparar)\n", kProducts, kCustomers,
              std::chrono::duration<double>(Clock::now() - t0).count());

  // Right answers before any time is taken.
  check(call(pool, "pdv-search-products", "feijao").size() == 10, "sugestões de feijao");
  // Barcodes are '789' followed by 1000000 plus the id, so id 10 carries 7891000010. It is not
  // divisible by 20 and is therefore active.
  check(call(pool, "pdv-find-product", "7891000010").at("ID") == 10, "código de barras exato");
  // 4321 leaves 1 when divided by 10, which is "Café Torrado", and the typed text has neither the
  // accent nor the capitals.
  check(call(pool, "pdv-find-product", "cafe torrado 4321 500g").at("ID") == 4321, "procura por nome no Enter");
  // The id inside the description makes the match unique: 12343 leaves 3 by 10, "Açúcar Cristal",
  // and no other product has that number.
  check(call(pool, "db-search-products", "acucar cristal 12343").size() == 1, "procura da retaguarda");
  // 19998 is divisible by 6, which gives "João da Silva 19998".
  check(call(pool, "db-search-customers", "joao da silva 19998").size() == 1, "cliente sem acento");
  // 19999 leaves 1 by 6, which gives "José Conceição 19999".
  check(call(pool, "db-search-customers", "CONCEICAO 19999").size() == 1, "cliente em maiúsculas sem acento");
  // 19995 is divisible by 5, so its FANTASIA is "Comércio 19995", while its NOME is "Márcio Araújo
  // 19995"; the hit can only come from the FANTASIA.
  check(call(pool, "db-search-customers", "comercio 19995").size() == 1, "cliente pela fantasia sem acento");

  // The comparison statements run on this connection directly, not through the pool and a channel,
  // so their times leave out whatever work a channel adds around its SQL.
  db::Connection& c = tdb.admin();
  const auto raw = [&](const std::string& sql, std::vector<db::Param> params) {
    auto r = c.query(sql, params);
    check(r.has_value(), sql);
  };
  // The three placeholders are, in order, the description, the barcode and the manufacturer's
  // code. UPPER changes the case but keeps the accents.
  const std::string quick_kept =
      "SELECT FIRST 10 * FROM ESTOQUE WHERE COALESCE(ATIVO, 1) = 1 AND (UPPER(DESCRICAO) LIKE CAST(? AS "
      "VARCHAR(255)) OR CODIGO_BARRAS LIKE CAST(? AS VARCHAR(255)) OR UPPER(COALESCE(COD_FABRICANTE, '')) LIKE "
      "CAST(? AS VARCHAR(255))) ORDER BY DESCRICAO";
  // Seven placeholders: NOME and FANTASIA are folded by the SQL expression, so their patterns must
  // arrive already upper-cased and without accents; the other five columns are compared as stored.
  const std::string customers_replace =
      "SELECT * FROM CLIENTES WHERE " + catalog::sql_fold_expression("NOME") + " LIKE CAST(? AS VARCHAR(255)) OR " +
      catalog::sql_fold_expression("COALESCE(FANTASIA, '')") +
      " LIKE CAST(? AS VARCHAR(255)) OR COALESCE(CODIGO, '') LIKE CAST(? AS VARCHAR(255)) OR COALESCE(CPF_CNPJ, '') "
      "LIKE CAST(? AS VARCHAR(255)) OR COALESCE(CONTATO, '') LIKE CAST(? AS VARCHAR(255)) OR COALESCE(TELEFONE, '') "
      "LIKE CAST(? AS VARCHAR(255)) OR COALESCE(CELULAR, '') LIKE CAST(? AS VARCHAR(255)) ORDER BY NOME";
  // Same columns in the same order as the statement above, so one parameter list serves both.
  const std::string customers_kept =
      "SELECT * FROM CLIENTES WHERE UPPER(NOME) LIKE CAST(? AS VARCHAR(255)) OR UPPER(COALESCE(FANTASIA, '')) LIKE "
      "CAST(? AS VARCHAR(255)) OR COALESCE(CODIGO, '') LIKE CAST(? AS VARCHAR(255)) OR COALESCE(CPF_CNPJ, '') LIKE "
      "CAST(? AS VARCHAR(255)) OR COALESCE(CONTATO, '') LIKE CAST(? AS VARCHAR(255)) OR COALESCE(TELEFONE, '') LIKE "
      "CAST(? AS VARCHAR(255)) OR COALESCE(CELULAR, '') LIKE CAST(? AS VARCHAR(255)) ORDER BY NOME";
  // The order must follow the placeholders: two folded patterns for the names, then the typed one
  // for CODIGO, CPF_CNPJ, CONTATO, TELEFONE and CELULAR.
  const auto seven = [](const std::string& folded, const std::string& typed) {
    return std::vector<db::Param>{folded, folded, typed, typed, typed, typed, typed};
  };

  std::printf("Balcão, %d produtos (o caixa espera cada uma):\n", kProducts);
  report("pdv-search-products \"feijao\" (muitos acertos, 10 primeiros)",
         timed(runs, [&] { call(pool, "pdv-search-products", "feijao"); }));
  report("pdv-search-products \"xyzw\" (nenhum acerto)", timed(runs, [&] { call(pool, "pdv-search-products", "xyzw"); }));
  // No row matches, so FIRST 10 cannot end the scan early and each active product is compared on
  // all three columns.
  report("  o mesmo comando, nomes com acento (UPPER ... LIKE)",
         timed(runs, [&] { raw(quick_kept, {"%XYZW%", "%XYZW%", "%XYZW%"}); }));
  report("pdv-find-product, código de barras exato (índice único)",
         timed(runs, [&] { call(pool, "pdv-find-product", "7891000010"); }));
  report("pdv-find-product \"cafe torrado 4321 500g\" (código, depois nome)",
         timed(runs, [&] { call(pool, "pdv-find-product", "cafe torrado 4321 500g"); }));
  report("pdv-find-product \"xyzw\" (código, depois nome, nenhum acerto)",
         timed(runs, [&] { call(pool, "pdv-find-product", "xyzw"); }));
  std::printf("Retaguarda, %d produtos:\n", kProducts);
  report("db-search-products \"acucar cristal 12343\"",
         timed(runs, [&] { call(pool, "db-search-products", "acucar cristal 12343"); }));
  {
    // The parenthesis opened here is closed by the text appended in the call below. LEFT JOIN
    // keeps products without a group, and the fill above sets no ID_GRUPO.
    const std::string office =
        "SELECT p.*, COALESCE(g.NOME, '') AS GRUPO_NOME FROM ESTOQUE p LEFT JOIN PRODUTO_GRUPOS g ON g.ID = p.ID_GRUPO "
        "WHERE (";
    // Description, barcode, manufacturer's code and group name, in that order; the barcode is
    // compared without UPPER, so its pattern stays as typed.
    const std::vector<db::Param> four = {"%ACUCAR CRISTAL 12343%", "%acucar cristal 12343%", "%ACUCAR CRISTAL 12343%",
                                         "%ACUCAR CRISTAL 12343%"};
    // The history flag and the fiscal columns left out: the join and the
    // width of the rows cost more than the comparison of the names.
    report("  o mesmo, nomes com acento (UPPER ... LIKE), só p.* e o grupo", timed(runs, [&] {
             raw(office + "UPPER(p.DESCRICAO) LIKE CAST(? AS VARCHAR(255)) OR p.CODIGO_BARRAS LIKE CAST(? AS "
                          "VARCHAR(255)) OR UPPER(COALESCE(p.COD_FABRICANTE, '')) LIKE CAST(? AS VARCHAR(255)) OR "
                          "UPPER(COALESCE(g.NOME, '')) LIKE CAST(? AS VARCHAR(255))) ORDER BY p.DESCRICAO",
                 four);
           }));
  }
  std::printf("Clientes, %d (F1 do balcão e retaguarda):\n", kCustomers);
  report("db-search-customers \"joao da silva 19998\"",
         timed(runs, [&] { call(pool, "db-search-customers", "joao da silva 19998"); }));
  report("  o mesmo com a cadeia de REPLACE nos nomes",
         timed(runs, [&] { raw(customers_replace, seven("%JOAO DA SILVA 19998%", "%joao da silva 19998%")); }));
  report("  o mesmo, nomes com acento (UPPER ... LIKE)",
         timed(runs, [&] { raw(customers_kept, seven("%JOAO DA SILVA 19998%", "%joao da silva 19998%")); }));
  report("db-search-clients \"joao da silva 19998\"",
         timed(runs, [&] { call(pool, "db-search-clients", "joao da silva 19998"); }));
  report("db-search-entities \"joao da silva 19998\" (clientes e fornecedores)",
         timed(runs, [&] { call(pool, "db-search-entities", "joao da silva 19998"); }));
  // The times are only printed; no limit is applied to them, so a slow search does not change the
  // exit status.
  return 0;
}
