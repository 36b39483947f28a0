// The bulk fiscal classification on a shop of 5,000 products without NCM
// (realistic names), 1,500 classified products that resemble them and 1,000
// cached GTINs: the 250-row preview as the dialog asks for it (no online
// lookup), and rounds of preview and apply of every proposal until nothing
// is pending, through the channels the dialog uses.
// Run by hand with the QV_TEST_* variables: build/bench/fiscal_enrich_bench [runs]
#include <cstdio>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/pool.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// One kind of product, used both for the classified rows and for the names of those without NCM.
// An empty cest means there is none, and the insert turns it into NULL.
struct Family {
  const char* name;
  const char* ncm;
  const char* cest;
};
const Family kFamilies[] = {
    {"Refrigerante Coca Cola", "22021000", "0301002"}, {"Refrigerante Guaraná Antarctica", "22021000", "0301002"},
    {"Água mineral sem gás", "22011000", "0300400"},   {"Cerveja Skol lata", "22030000", "0302100"},
    {"Arroz branco tipo 1", "10063021", ""},          {"Feijão carioca", "07133319", ""},
    {"Biscoito recheado chocolate", "19053100", "1705600"}, {"Macarrão espaguete", "19021900", "1704900"},
    {"Detergente líquido neutro", "34022000", "1100500"}, {"Sabão em pó", "34022000", "1100300"},
    {"Papel higiênico folha dupla", "48181000", "2004700"}, {"Café torrado e moído", "09012100", ""},
    {"Açúcar refinado", "17019900", ""},              {"Óleo de soja", "15079011", ""},
    {"Leite integral UHT", "04012010", ""},           {"Chocolate ao leite barra", "18063210", "1100100"},
    {"Cabo USB tipo C", "85444200", "1200500"},       {"Pilha alcalina AA", "85061019", "1000100"},
    {"Lâmpada LED bulbo", "85395200", "0900500"},      {"Parafuso sextavado", "73181500", ""},
};
// The loops index this with % 10, so it must keep at least ten entries.
const char* kSizes[] = {"350ml", "2L", "1kg", "5kg", "500g", "200g", "12un", "1m", "9W", "cx 10"};

// Computes the GS1 check digit: weights 3, 1, 3... from the rightmost digit, then the distance to
// the next ten. For 789551000000 the sum is 77, so the digit is 3. The outer % 10 turns a distance
// of 10 into 0.
int gs1_check(const std::string& body) {
  int sum = 0;
  for (size_t i = 0; i < body.size(); ++i) sum += (body[body.size() - 1 - i] - '0') * (i % 2 == 0 ? 3 : 1);
  return (10 - sum % 10) % 10;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  db::DbPool pool = migrated_pool(tdb, 4);
  check(fiscal::ensure_fiscal_schema(pool).has_value(), "esquema fiscal");
  const size_t families = std::size(kFamilies);
  {
    // All 7,500 products and the cache rows go in through one transaction. The block ends its life
    // before the previews start on the pool's connections.
    auto tx = tdb.admin().begin(db::STANDARD_TX_OPTIONS);
    check(tx.has_value(), "transação");
    for (int i = 0; i < 1500; ++i) {
      // 20 families over 1500 rows give 75 products each. Row 23 takes family 3 and size 3, and
      // its number keeps the description unique.
      const Family& f = kFamilies[i % families];
      check(tx->exec("INSERT INTO ESTOQUE (DESCRICAO, NCM, CEST, PRECO_VENDA) VALUES (?, ?, NULLIF(?, ''), 5)",
                     std::vector<db::Param>{std::string(f.name) + " " + kSizes[i % 10] + " ref " + std::to_string(i),
                                            std::string(f.ncm), std::string(f.cest)})
                .has_value(),
            "produto classificado");
    }
    for (int i = 0; i < 5000; ++i) {
      // 7 has no factor in common with 20, so the step still visits every family. With the size
      // shifted by 3, no family meets the size it has among the classified rows: the names
      // resemble them but never match whole.
      const Family& f = kFamilies[(i * 7) % families];
      // Five fixed digits plus seven, from 1000000 to 1004999, make a body of 12; the check digit
      // completes a 13-digit code that differs for each product.
      std::string body = "78955" + std::to_string(1000000 + i);
      std::string gtin = body + std::to_string(gs1_check(body));
      check(tx->exec("INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, PRECO_VENDA) VALUES (?, ?, 5)",
                     std::vector<db::Param>{std::string(f.name) + " " + kSizes[(i + 3) % 10] + " lote " + std::to_string(i),
                                            gtin})
                .has_value(),
            "produto sem NCM");
      // Every fifth product gets a cache row, 1000 in all. The cached description is the bare
      // family name, without size or lot.
      if (i % 5 == 0)
        check(tx->exec("INSERT INTO FISCAL_GTIN_CACHE (GTIN, DESCRICAO, NCM, FONTE, CONFIANCA) VALUES (?, ?, ?, 'CADASTRO_LOCAL', 88)",
                       std::vector<db::Param>{gtin, std::string(f.name), std::string(f.ncm)})
                  .has_value(),
              "cache");
    }
    // Needed before any preview: other connections cannot see the rows until they are committed.
    check(tx->commit().has_value(), "commit");
  }
  // With the online lookup off, the times do not depend on a network. The same request serves the
  // timed previews and the rounds below.
  const json ask = {{"mode", "missing_ncm"}, {"tryOnlineGtin", false}, {"minConfidence", 45}, {"limit", 250}};
  std::vector<double> t;
  // Nothing is applied in this loop, so every run faces the same 5000 pending products.
  for (int r = 0; r < runs; ++r) {
    auto b = Clock::now();
    json reply = call(pool, "fiscal-bulk-enrich-preview", ask, kAdmin);
    t.push_back(ms(Clock::now() - b));
    check(reply["items"].size() > 0, "prévia com itens");
  }
  double p95 = percentile(t, 0.95);
  std::printf("prévia de 250 linhas sem consulta online: p50 %.0f ms   p95 %.0f ms   (limite 2000 ms)%s\n",
              percentile(t, 0.5), p95, p95 > 2000 ? "  ACIMA DO LIMITE" : "");

  auto all = Clock::now();
  int round = 0;
  int64_t total = 0;
  // At 250 rows a round, 5000 products need 20 rounds if every proposal is applied. The cap of 60
  // ends the loop even if some stay pending.
  for (; round < 60; ++round) {
    auto b = Clock::now();
    json preview = call(pool, "fiscal-bulk-enrich-preview", ask, kAdmin);
    double tp = ms(Clock::now() - b);
    // Leaves before the increment, so round holds the number of rounds that applied something to
    // the database.
    if (preview["items"].empty()) break;
    json items = json::array();
    // Each proposal goes back as the apply channel's item. Keys read with [] must be present, as i
    // is const; value() supplies empty text for those that may be missing.
    for (const json& i : preview["items"])
      items.push_back({{"id", i["id"]}, {"tipo", i["tipo"]}, {"descricao", i["descricao"]}, {"gtin", i["gtin"]},
                       {"ncm", i["suggested"].value("ncm", "")}, {"cest", i["suggested"].value("cest", "")},
                       {"codAnp", i["suggested"].value("codAnp", "")}, {"taxSuggestion", i["suggested"]["taxSuggestion"]}});
    auto c = Clock::now();
    json applied = call(pool, "fiscal-bulk-enrich-apply", {{"items", items}, {"applyTax", true}}, kAdmin);
    // Building the items falls between the two clocks, so it counts in the overall time but in
    // neither figure of the round.
    double ta = ms(Clock::now() - c);
    total += applied["updated"].get<int64_t>();
    std::printf("  rodada %2d: prévia %4zu itens (%d sem correspondência) %6.0f ms, gravação %4lld itens %6.0f ms\n",
                round + 1, preview["items"].size(), preview["summary"]["unmatched"].get<int>(), tp,
                static_cast<long long>(applied["updated"].get<int64_t>()), ta);
  }
  // Includes the last preview, the one that found nothing pending.
  double whole = ms(Clock::now() - all);
  std::printf("%d rodadas até nada pendente: %lld produtos classificados em %.1f s (limite 60 s)%s\n", round,
              static_cast<long long>(total), whole / 1000, whole > 60000 ? "  ACIMA DO LIMITE" : "");
  return 0;
}
