// The accounting package: `build_zip` against `gzip -6` on the same bytes,
// and the export of a month of 10,000 documents of about 8 KB through its
// channel, with its time and the process's peak memory above the baseline.
// Run by hand with the QV_TEST_* variables: build/bench/accounting_export_bench
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/pool.hpp"
#include "fiscal/zip_writer.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;
namespace fs = std::filesystem;

namespace {

const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// Peak resident memory in KiB since the last reset.
long peak_kib() {
  // The kernel reports the figure as a line such as "VmHWM:    12345 kB". The six characters of
  // the label are skipped, and atol passes over the blanks and stops at the unit, giving 12345.
  // Without such a line the result is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}
// Writing 5 to clear_refs sets the peak back to the memory resident now. The temporary stream is
// closed at the end of the statement, so the reset has been written when the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Items are added until the text reaches 8000 bytes, so each document ends a little above that, by
// part of an item and the closing tags. The codes, names and prices vary with i and n, which keeps
// the compressors from meeting the same document 10,000 times.
std::string document_xml(int i) {
  std::string x = "<nfeProc versao=\"4.00\"><NFe><infNFe Id=\"NFe" + std::to_string(35250312345678000000.0 + i) + "\">";
  int n = 0;
  while (x.size() < 8000) {
    ++n;
    x += "<det nItem=\"" + std::to_string(n) + "\"><prod><cProd>" + std::to_string(i * 37 + n) +
         "</cProd><xProd>PRODUTO " + std::to_string((i + n) % 977) + "</xProd><NCM>2202100" + std::to_string(n % 10) +
         "</NCM><vProd>" + std::to_string((i * n) % 10000) + ".50</vProd></prod></det>";
  }
  return x + "</infNFe></NFe></nfeProc>";
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("qv-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_DOCUMENTS_DIR", dir.c_str(), 1);

  std::vector<fiscal::ZipEntry> entries;
  std::string all;
  for (int i = 0; i < 10000; ++i) {
    entries.push_back({"NF-e/Autorizadas/" + std::to_string(i) + ".xml", document_xml(i)});
    // The same XML is also joined into one string, which becomes the input of gzip.
    all += entries.back().data;
  }
  auto b = Clock::now();
  auto zip = fiscal::build_zip(entries);
  const double zip_ms = ms(Clock::now() - b);
  check(zip.has_value(), "build_zip");
  const fs::path raw = dir / "tudo.xml";
  // The temporary stream closes here, so the file is complete before gzip opens it, and writing it
  // stays outside gzip's time.
  std::ofstream(raw, std::ios::binary) << all;
  b = Clock::now();
  check(std::system(("gzip -6 -c " + raw.string() + " > /dev/null").c_str()) == 0, "gzip");
  const double gzip_ms = ms(Clock::now() - b);
  // Both sides handle the same XML bytes, so the throughput ratio is the inverse ratio of the
  // times: 2000 ms for gzip against 2500 ms for build_zip gives 0.80, which still passes.
  std::printf("build_zip de %.1f MB: %.0f ms; gzip -6: %.0f ms; razão de vazão %.2f (mínimo 0,8)%s\n",
              all.size() / 1e6, zip_ms, gzip_ms, gzip_ms / zip_ms, gzip_ms / zip_ms < 0.8 ? "  ABAIXO" : "");
  // Clearing alone keeps the capacity. Shrinking as well lets these large buffers go before the
  // export's memory is measured.
  entries.clear();
  entries.shrink_to_fit();
  zip->clear();
  zip->shrink_to_fit();
  const std::size_t xml_bytes = all.size();
  all.clear();
  all.shrink_to_fit();

  test::TestDatabase tdb;
  db::DbPool pool = fiscal_tables_pool(tdb, 3);
  // A hundred blocks of a hundred inserts save a round trip per row. Each key is a 25-digit prefix
  // followed by 10^18 + i, which has 19 digits, so the keys are all different and 44 digits long.
  // LPAD repeats a short pattern up to 8000 characters, so the statement text stays small.
  for (int from = 0; from < 10000; from += 100) {
    std::string block = "EXECUTE BLOCK AS BEGIN ";
    for (int i = from; i < from + 100; ++i)
      block += "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, "
               "AMBIENTE, VALOR_TOTAL, XML_ENVIO) VALUES ('NFE', '55', 1, " + std::to_string(i) + ", '3525031234567800019955001" +
               std::to_string(1000000000000000000LL + i) + "', '2025-03-15 10:00:00', 'AUTORIZADO', 'HOMOLOGACAO', 10, "
               "CAST(LPAD('', 8000, '<x>" + std::to_string(i % 97) + "</x>') AS BLOB SUB_TYPE TEXT)); ";
    tdb.exec(block + "END");
  }
  // The inserted documents are all dated March 2025, so asking for January warms the channel
  // without exporting them.
  call(pool, "fiscal-export-accounting", {{"mes", 1}, {"ano", 2025}}, kAdmin);  // schema and pool warmed
  // The heap of the first part goes back to the system, so the peak counts
  // only what the export itself holds.
  malloc_trim(0);
  // The peak is reset before the base is read, so the base is the memory resident at that moment
  // and the later difference is what the export added.
  reset_peak();
  const long base = peak_kib();
  b = Clock::now();
  json r = call(pool, "fiscal-export-accounting", {{"mes", 3}, {"ano", 2025}}, kAdmin);
  const double export_ms = ms(Clock::now() - b);
  const long peak = peak_kib() - base;
  // The archive must hold one file more than the documents, hence 10001.
  check(r["totalDocumentos"] == 10000 && r["totalArquivosZip"] == 10001, r.dump());
  // Going over a limit only adds a mark to the line, and the exit status stays 0. The memory limit
  // is 3 × 80,000,000 bytes, so the mark appears above 234,375 KiB.
  std::printf("exportação de 10.000 documentos: %.0f ms (limite 10000)%s; pico de memória +%.1f MB para %.1f MB de XML "
              "(limite 3x)%s\n",
              export_ms, export_ms > 10000 ? "  ACIMA" : "", peak / 1024.0, 10000 * 8000 / 1e6,
              peak * 1024.0 > 3.0 * 10000 * 8000 ? "  ACIMA" : "");
  (void)xml_bytes;
  fs::remove_all(dir);
  return 0;
}
