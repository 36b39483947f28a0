// The purchase entry against a large shop: 50,000 products and 5,000
// suppliers. The preview of a 100-item NF-e ("purchase-parse-xml": items
// matched by mapping, GTIN and description, and some new), the matching
// alone estimated as the preview of 100 items less that of 1 item, and the
// import ("purchase-import") of a 500-item NF-e onto mapped products.
// Run by hand with the QV_TEST_* variables:
//   build/bench/purchases_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "stock/purchase_test_xml.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Seeds products, suppliers and supplier-code mappings whose values follow from a counter, then
// generates notes whose items point at those rows by the same arithmetic. Each round times a
// preview of 100 items, a preview of one item and an import of 500. The import takes the preview's
// own JSON, completed with the choices a user would make. The checks depend on the seeds and the
// note generator agreeing, so a change to one needs the other changed too.
constexpr const char* kCnpj = "12345678000195";

// With mapped set, every item keeps its COD- code, which the seeds map for 1 to 500. Otherwise the
// items cycle through four cases, so 100 items give 25 of each.
test::XmlNfe nfe(int items, long long key, bool mapped) {
  test::XmlNfe n;
  n.chave = test::key44(key);
  n.cnpj = kCnpj;
  for (int i = 1; i <= items; ++i) {
    test::XmlItem it;
    it.cod = "COD-" + std::to_string(i);
    it.q = 2;
    it.vprod = 10 + i;
    if (mapped) {
      it.descricao = "ITEM " + std::to_string(i);
    } else {
      // Replaces the COD- code, which would find a mapping for every item and hide the other ways
      // of matching.
      it.cod = "X-" + std::to_string(i);
      switch (i % 4) {
        // Item 4 gets 7890000040004, the barcode seeded for product 40004.
        case 0: it.ean = fmt::format("789{:010d}", 40000 + i); break;           // a product's GTIN
        // Lower case on purpose of the data: item 1 asks for "produto 45001" while the seed holds
        // "PRODUTO 45001", so the match has to ignore case.
        case 1: it.descricao = fmt::format("produto {}", 45000 + i); break;     // a product's description
        case 2: it.cod = "MAP-" + std::to_string(i); break;                      // a mapping
        default: it.descricao = "NOVO " + std::to_string(i); break;              // nothing
      }
    }
    n.itens.push_back(std::move(it));
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 3);
  tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 50000) DO BEGIN "
      "INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL) VALUES "
      "(:i, 'PRODUTO ' || :i, '789' || LPAD(:i, 10, '0'), 'Produto', 5, 2, 10); i = i + 1; END END");
  // Supplier 4999 has the notes' CNPJ with punctuation, so it is found only by comparing digits.
  // No ID is given: the check for 4999 below relies on IDs being generated from 1 in insertion
  // order.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 5000) DO BEGIN "
      "INSERT INTO FORNECEDORES (RAZAO_SOCIAL, CNPJ_CPF) VALUES ('Fornecedor ' || :i, "
      "IIF(:i = 4999, '12.345.678/0001-95', LPAD(:i, 14, '0'))); i = i + 1; END END");
  // The CNPJ literal must stay equal to kCnpj. COD-1 leads to product 1 and MAP-1 to product 1001,
  // so the two series never share a product.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 500) DO BEGIN "
      "INSERT INTO PRODUTO_FORNEC_DEPARA (FORNECEDOR_CNPJ, COD_FORNECEDOR, ID_PRODUTO, FATOR_CONVERSAO) VALUES "
      "('12345678000195', 'COD-' || :i, :i, 6); "
      "INSERT INTO PRODUTO_FORNEC_DEPARA (FORNECEDOR_CNPJ, COD_FORNECEDOR, ID_PRODUTO, FATOR_CONVERSAO) VALUES "
      "('12345678000195', 'MAP-' || :i, 1000 + :i, 12); i = i + 1; END END");
  const json user = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

  const std::string xml100 = test::nfe_xml(nfe(100, 1, false));
  // The single item is number 1, matched by description; the difference printed at the end
  // therefore stands for items 2 to 100.
  const std::string xml1 = test::nfe_xml(nfe(1, 2, false));
  call(pool, "purchase-parse-xml", {{"xml", xml100}});  // warm up

  std::vector<double> preview100, preview1, imports;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    const json pv = call(pool, "purchase-parse-xml", {{"xml", xml100}});
    preview100.push_back(ms(Clock::now() - t0));
    int matched = 0;
    for (const auto& it : pv.at("itens")) matched += it.at("matchedSource") != "none";
    // Three of the four cases match: 25 by GTIN, 25 by description and 25 by mapping.
    check(matched == 75, "75 dos 100 itens vinculados");
    check(pv.at("emitente").at("matchedSupplier").at("ID") == 4999, "fornecedor achado pelos dígitos");
    t0 = Clock::now();
    call(pool, "purchase-parse-xml", {{"xml", xml1}});
    preview1.push_back(ms(Clock::now() - t0));

    // The key changes with each round, so every import gets a note not imported before. This
    // preview is left out of the timings.
    json big = call(pool, "purchase-parse-xml", {{"xml", test::nfe_xml(nfe(500, 100 + r, true))}});
    for (auto& it : big["itens"]) {
      check(it.at("matchedSource") == "depara", "500 itens mapeados");
      // Accepts the match the preview found, so the import updates existing products and creates
      // none.
      it["productId"] = it["matchedProductId"];
      it["createNewProduct"] = false;
    }
    big["user"] = user;
    big["supplierId"] = big["emitente"]["matchedSupplier"]["ID"];
    t0 = Clock::now();
    const json done = call(pool, "purchase-import", big);
    imports.push_back(ms(Clock::now() - t0));
    check(done.at("updatedProducts") == 500, "500 produtos atualizados");
  }
  std::printf("purchases against 50,000 products and 5,000 suppliers, %d runs (p50, min, max):\n", runs);
  std::printf("  preview of 100 items            %9.1f ms %9.1f ms %9.1f ms\n", percentile(preview100, 0.5),
              percentile(preview100, 0), percentile(preview100, 1));
  std::printf("  preview of 1 item               %9.1f ms %9.1f ms %9.1f ms\n", percentile(preview1, 0.5),
              percentile(preview1, 0), percentile(preview1, 1));
  // A difference of medians, which also contains the parsing of the 99 extra items.
  std::printf("  matching of 99 items (diff.)    %9.1f ms\n", percentile(preview100, 0.5) - percentile(preview1, 0.5));
  std::printf("  import of 500 mapped items      %9.1f ms %9.1f ms %9.1f ms\n", percentile(imports, 0.5),
              percentile(imports, 0), percentile(imports, 1));
  return 0;
}
