// Label batches and scale load files: 500 copies of the ZPL shelf label
// rendered (the command batch a label printer receives), and the Toledo load
// files of a shop with 20,000 weighable products and their nutrition tables
// exported through the channel the back office calls.
// Run by hand with the QV_TEST_* variables: build/bench/labels_scales_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "devices/labels.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Used for the fill, the product count and the file size checked below, so changing it moves all
// three together.
constexpr int kProducts = 20000;

// Seven line breaks and none after ^XZ; the count checked in main depends on that, so a line added
// here changes it.
const std::string kZpl =
    "^XA\n^PW320\n^LL200\n^FO12,10^A0N,22,22^FD{{NOME}}^FS\n^FO12,38^BY2,2,50^BCN,50,Y,N,N^FD{{CODIGO_BARRAS}}^FS\n"
    "^FO12,125^A0N,30,30^FDR$ {{PRECO}}^FS\n^FO180,132^A0N,18,18^FD{{VALIDADE}}^FS\n^XZ";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  // The batch, a pure render.
  const json items = json::array({{{"DESCRICAO", "Queijo Minas Frescal Artesanal"},
                                   {"CODIGO_BARRAS", "7891234567895"},
                                   {"PRECO_VENDA", 45.9},
                                   {"VALIDADE", "31/12/2026"},
                                   {"copias", 500}}});
  const std::string batch = devices::render_label_commands(kZpl, items, devices::LabelOutput::Zpl);
  // A copy is the template's seven line breaks plus one that ends it, 500 * 8 = 4,000 in all,
  // which shows that copias was honoured.
  check(std::count(batch.begin(), batch.end(), '\n') == 500 * 8, "500 etiquetas");
  std::vector<double> render;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto b = devices::render_label_commands(kZpl, items, devices::LabelOutput::Zpl);
    render.push_back(ms(Clock::now() - t0));
    // Compared after the clock is read, so the check adds nothing to the sample.
    check(b.size() == batch.size(), "lote estável");
  }
  std::printf("lote ZPL de 500 cópias: p50 %.3f ms, p95 %.3f ms (meta: < 20 ms)\n", percentile(render, 0.5),
              percentile(render, 0.95));

  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/qv-scales-bench-XXXXXX";
  check(::mkdtemp(folder) != nullptr, "pasta temporária");
  ::setenv("XDG_DOCUMENTS_DIR", folder, 1);
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  // One block on the server inserts both rows of a product under the same id, so the 40,000
  // inserts need no round trip each.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kProducts) +
           ") DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, ATIVO, PRECO_VENDA, UNIDADE_SAIDA, EH_PESAVEL) "
           "VALUES (:i, 'Frios fatiados ' || :i, 'Produto', 1, 29.90, 'KG', 1); "
           "INSERT INTO NUTRICIONAL_TABELAS (ID_PRODUTO, PORCAO_GRAMAS, CARBOIDRATOS, SODIO, DIAS_VALIDADE) "
           "VALUES (:i, 50, 1.5, 450, 5); i = i + 1; END END");

  std::vector<double> export_ms;
  // Exports get a tenth of the runs but at least one, so that the percentiles have a sample: 50
  // gives 5, 7 gives 1.
  for (int i = 0; i < std::max(1, runs / 10); ++i) {
    auto t0 = Clock::now();
    json r = call(pool, "scales-export-files", {{"marca", "TOLEDO"}});
    export_ms.push_back(ms(Clock::now() - t0));
    check(r.at("totalProdutos") == kProducts && r.at("arquivos").size() == 2, "exportação completa");
  }
  const auto size = std::filesystem::file_size(std::filesystem::path(folder) / "Quintavelor" / "Balancas" / "ITENSMGV.TXT");
  // 20,000 * 70 = 1,400,000 bytes with any line ends included, so a lost product shows up in the
  // size.
  check(size == static_cast<uintmax_t>(kProducts) * 70, "ITENSMGV.TXT de 70 bytes por produto");
  std::printf("exportação Toledo de %d produtos: p50 %.1f ms, máx %.1f ms (meta: < 1000 ms)\n", kProducts,
              percentile(export_ms, 0.5), percentile(export_ms, 1.0));
  std::filesystem::remove_all(folder);
  // Exit code 2 means a target was missed: the renders are judged by their p95, the fewer exports
  // by the slowest one.
  return percentile(render, 0.95) < 20 && percentile(export_ms, 1.0) < 1000 ? 0 : 2;
}
