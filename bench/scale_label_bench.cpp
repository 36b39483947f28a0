// The checkout's scale labels over a large shop's register: 50,000 products,
// the label's product found by its barcode (with or without the label's
// leading zeros) or by its id, through the channel the point of sale calls
// before every ordinary search of a thirteen-digit code. The peripherals
// file is the defaults (none written) in a temporary folder.
// Run by hand with the QV_TEST_* variables: build/bench/scale_label_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "devices/scale_barcode.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kProducts = 50000;

// "2" + six code digits + five value digits + the check digit.
std::string label(int code, int grams) {
  char twelve[13];
  std::snprintf(twelve, sizeof twelve, "2%06d%05d", code, grams);
  return std::string(twelve) + static_cast<char>('0' + *devices::ean13_check_digit(twelve));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char folder[] = "/tmp/qv-scale-bench-XXXXXX";
  check(::mkdtemp(folder) != nullptr, "pasta temporária");
  ::setenv("QUINTAVELOR_DB_CREDENTIALS_FILE", (std::string(folder) + "/db-credentials.json").c_str(), 1);
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);

  // Even ids carry a six-digit barcode of their number (as labels print
  // it), ids ending in 3 a bare one, the rest none (found by id); every
  // twentieth product is inactive.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kProducts) +
      ") DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ATIVO, PRECO_VENDA, UNIDADE_SAIDA) "
      "VALUES (:i, 'Frios ' || :i, IIF(MOD(:i, 2) = 0, LPAD(:i, 6, '0'), IIF(MOD(:i, 10) = 3, '' || :i, NULL)), "
      "'Produto', IIF(MOD(:i, 20) = 0, 0, 1), 29.90, 'KG'); i = i + 1; END END");

  // Right answers before any time is taken.
  check(call(pool, "hardware-parse-scale-barcode", label(1234, 1500)).at("product").at("ID") == 1234, "pelo código");
  check(call(pool, "hardware-parse-scale-barcode", label(4513, 1500)).at("product").at("ID") == 4513, "código sem zeros");
  check(call(pool, "hardware-parse-scale-barcode", label(4511, 1500)).at("product").at("ID") == 4511, "pelo id");
  check(call(pool, "hardware-parse-scale-barcode", label(4520, 1500)).at("product").is_null(), "inativo");
  check(call(pool, "hardware-parse-scale-barcode", label(99999, 1500)).at("product").is_null(), "inexistente");

  std::vector<double> found, missing;
  for (int i = 0; i < runs; ++i) {
    const int code = 1 + (i * 7919) % kProducts;
    const std::string hit = label(code % 20 == 0 ? code - 1 : code, 250 + i);
    auto a = Clock::now();
    call(pool, "hardware-parse-scale-barcode", hit);
    found.push_back(ms(Clock::now() - a));
    a = Clock::now();
    call(pool, "hardware-parse-scale-barcode", label(60000 + i, 250));
    missing.push_back(ms(Clock::now() - a));
  }
  std::printf("Etiquetas de balança, %d produtos (%d leituras):\n", kProducts, runs);
  std::printf("  produto encontrado    p50 %6.2f ms   p95 %6.2f ms   max %6.2f ms\n", percentile(found, 0.5),
              percentile(found, 0.95), percentile(found, 1.0));
  std::printf("  nenhum produto        p50 %6.2f ms   p95 %6.2f ms   max %6.2f ms\n", percentile(missing, 0.5),
              percentile(missing, 0.95), percentile(missing, 1.0));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  const bool fast = percentile(found, 0.95) <= 5.0 && percentile(missing, 0.95) <= 5.0;
  std::printf("%s\n", fast ? "dentro de 5 ms no p95" : "ACIMA de 5 ms no p95");
  return fast ? 0 : 2;
}
