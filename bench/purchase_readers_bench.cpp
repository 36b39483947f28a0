// The supplier NF-e reader on a 1 MB note of 500 items, next to xmllint's
// streaming parse of the same file, and the carriers' search over 10,000
// carriers through the channel the back office uses.
// Run by hand with the QV_TEST_* variables: build/bench/purchase_readers_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "db/transaction.hpp"
#include "stock/nfe_reader.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Builds a large note in memory and reads it with our reader, then writes the same bytes to a
// temporary file for xmllint. After that it fills a fresh database with carriers and times three
// searches that differ in how many rows contain the term. A wrong item count or a failed command
// is caught by a check, but the timings are only printed and do not affect the exit code.
std::string big_note(int items) {
  std::string s =
      R"(<?xml version="1.0" encoding="UTF-8"?><nfeProc xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><NFe><infNFe versao="4.00" Id="NFe35261212345678000195550010000012341000012345"><ide><mod>55</mod><serie>1</serie><nNF>1234</nNF><dhEmi>2026-12-18T09:30:00-03:00</dhEmi><natOp>VENDA</natOp></ide><emit><CNPJ>12345678000195</CNPJ><xNome>DISTRIBUIDORA</xNome><enderEmit><xLgr>RUA A</xLgr><UF>SP</UF></enderEmit></emit>)";
  // Long additional texts bring the note to about 1 MB, as a large supplier's.
  const std::string pad(820, 'x');
  for (int i = 1; i <= items; ++i)
    s += fmt::format(
        R"(<det nItem="{0}"><prod><cProd>P{0:05}</cProd><cEAN>SEM GTIN</cEAN><xProd>PRODUTO DE TESTE NUMERO {0} COM DESCRICAO LONGA PARA OCUPAR ESPACO</xProd><NCM>09012100</NCM><CEST>1709600</CEST><CFOP>5405</CFOP><uCom>CX</uCom><qCom>10.0000</qCom><vUnCom>12.5000000000</vUnCom><vProd>125.00</vProd><cEANTrib>7891000100110</cEANTrib><uTrib>UN</uTrib><qTrib>120.0000</qTrib><vUnTrib>1.0416666667</vUnTrib><vFrete>5.00</vFrete><indTot>1</indTot><rastro><nLote>L{0}</nLote><qLote>10.000</qLote><dFab>2026-10-01</dFab><dVal>2027-10-01</dVal></rastro></prod><imposto><ICMS><ICMS10><orig>0</orig><CST>10</CST><modBC>3</modBC><vBC>125.00</vBC><pICMS>18.0000</pICMS><vICMS>22.50</vICMS><modBCST>4</modBCST><pMVAST>10.0000</pMVAST><vBCST>145.00</vBCST><pICMSST>18.0000</pICMSST><vICMSST>3.10</vICMSST></ICMS10></ICMS><IPI><cEnq>999</cEnq><IPITrib><CST>50</CST><vBC>125.00</vBC><pIPI>5.0000</pIPI><vIPI>6.25</vIPI></IPITrib></IPI><PIS><PISAliq><CST>01</CST><vBC>125.00</vBC><pPIS>1.6500</pPIS><vPIS>2.06</vPIS></PISAliq></PIS><COFINS><COFINSAliq><CST>01</CST><vBC>125.00</vBC><pCOFINS>7.6000</pCOFINS><vCOFINS>9.50</vCOFINS></COFINSAliq></COFINS></imposto><infAdProd>Item {0} entregue conforme pedido de compra, lote rastreado, validade informada no grupo de rastreabilidade acima. {1}</infAdProd></det>)",
        i, pad);
  s += "<total><ICMSTot><vNF>1.00</vNF></ICMSTot></total></infNFe></NFe></nfeProc>";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string note = big_note(500);
  std::printf("NF-e de %zu bytes, 500 itens\n", note.size());
  // The item count is checked on every run, so a reader that stops early cannot pass for a fast
  // one.
  auto reads = timed(runs, [&] {
    auto d = stock::read_nfe_xml(note);
    check(d && d->itens.size() == 500, "leitura da NF-e");
  });
  const auto file = std::filesystem::temp_directory_path() / "qv-bench-nfe.xml";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before xmllint opens it.
  std::ofstream(file, std::ios::binary) << note;
  const std::string cmd = "xmllint --stream --noout " + file.string();
  // This time includes starting the shell and the process, which the reader above does not pay;
  // the printed line says so.
  auto lint = timed(runs, [&] { check(std::system(cmd.c_str()) == 0, "xmllint --stream"); });
  std::filesystem::remove(file);
  std::printf("  read_nfe_xml                 p50 %8.2f ms   max %8.2f ms\n", percentile(reads, 0.5), percentile(reads, 1.0));
  std::printf("  xmllint --stream --noout     p50 %8.2f ms   max %8.2f ms (processo inteiro)\n", percentile(lint, 0.5),
              percentile(lint, 1.0));

  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(4));
  check(p.has_value(), "pool");
  call(*p, "carriers-list", nullptr);  // the schema step
  // All 10,000 rows go in one transaction, and the first failed insert ends the loop with its
  // error.
  auto w = db::with_transaction(*p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int> {
    for (int i = 0; i < 10000; ++i) {
      // Every seventh carrier is a "Rápido", 1,429 in all. The number comes from i as well: 589
      // gives 89.589.123/0001-07, since 589 × 7 = 4123 leaves 123 for the third group.
      db::Param v[] = {fmt::format("Transportes {} {}", i % 7 == 0 ? "Rápido" : "Cargas", i),
                       fmt::format("{:02}.{:03}.{:03}/0001-{:02}", i % 100, i % 1000, (i * 7) % 1000, i % 97)};
      if (auto e = tx.exec("INSERT INTO TRANSPORTADORAS (RAZAO_SOCIAL, CNPJ_CPF) VALUES (?, ?)", v); !e)
        return std::unexpected(std::move(e.error()));
    }
    return 0;
  });
  check(w.has_value(), "10.000 transportadoras");
  // From many rows to none: the first term is in 1,429 names, the second in the numbers of ten
  // carriers (589, 1589 and so on to 9589), and the third in no row.
  for (const char* term : {"Rápido", "123/0001", "nenhuma"}) {
    auto t = timed(runs, [&] { call(*p, "carriers-search", term); });
    std::printf("  carriers-search %-12s p50 %8.2f ms   max %8.2f ms\n", term, percentile(t, 0.5), percentile(t, 1.0));
  }
  return 0;
}
