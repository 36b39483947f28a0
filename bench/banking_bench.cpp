// A month's bank statement into a busy account: an OFX of 5,000 transactions
// (about 1.5 MB, SGML with accented memos) imported through the channel the
// back office sends into an account that already holds 50,000 lines; the
// same file again (every line a duplicate); and the reader alone.
// Run by hand with the QV_TEST_* variables: build/bench/banking_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "finance/finance_banking.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Builds the statement in the SGML form of OFX, where a value ends at the line break and has no
// closing tag. Everything is derived from i, so the same count gives the same text.
std::string statement(int transactions) {
  std::string s =
      "OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\nCHARSET:NONE\r\n\r\n<OFX>\r\n<BANKMSGSRSV1>\r\n<STMTTRNRS>\r\n"
      "<STMTRS>\r\n<CURDEF>BRL\r\n<BANKTRANLIST>\r\n";
  for (int i = 0; i < transactions; ++i) {
    char amount[32];
    // Every third transaction is a credit and the others carry a minus sign, in step with TRNTYPE
    // below. The whole part runs from 10 to 909 and the cents from 00 to 99: i = 4 gives -14.04.
    std::snprintf(amount, sizeof amount, "%s%d.%02d", i % 3 == 0 ? "" : "-", 10 + i % 900, i % 100);
    // The day is 1 + i % 28, which is valid in any February. The zero is added for remainders 0 to
    // 8: i = 8 gives 09 and i = 9 gives 10. FITID grows with i and is unique within the file, so
    // no line is a duplicate of another on the first import.
    s += "<STMTTRN>\r\n<TRNTYPE>" + std::string(i % 3 == 0 ? "CREDIT" : "DEBIT") + "\r\n<DTPOSTED>202502" +
         (i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28) + "120000[-3:BRT]\r\n<TRNAMT>" + amount +
         "\r\n<FITID>2025-BENCH-" + std::to_string(100000 + i) + "\r\n<CHECKNUM>" + std::to_string(i) +
         "\r\n<REFNUM>" + std::to_string(900000 + i) + "\r\n<NAME>Fornecedor São João Ltda " + std::to_string(i % 50) +
         "\r\n<MEMO>Pagamento de boleto - Distribuição de Alimentos Açaí &amp; Cia nº " + std::to_string(i) +
         " referência fevereiro de 2025\r\n</STMTTRN>\r\n";
  }
  return s + "</BANKTRANLIST>\r\n<LEDGERBAL>\r\n<BALAMT>0\r\n</LEDGERBAL>\r\n</STMTRS>\r\n</STMTTRNRS>\r\n</BANKMSGSRSV1>\r\n</OFX>\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);

  const int64_t bank = call(pool, "finance-banks-save", {{"nome", "Conta movimento"}, {"saldoInicial", 0}})["id"].get<int64_t>();
  // The old lines have FITIDs starting with 2024-OLD-, which cannot match those of the statement,
  // so the first import must find every transaction new.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 50000) DO BEGIN "
           "INSERT INTO BANCO_EXTRATOS (ID_CONTA_BANCO, FITID, DATA_MOVIMENTO, TIPO, VALOR, DESCRICAO) VALUES (" +
           std::to_string(bank) +
           ", '2024-OLD-' || :i, DATEADD(MOD(:i, 365) DAY TO DATE '2024-01-01'), 'DEBITO', 10, 'Movimento ' || :i); "
           "i = i + 1; END END");

  // QV_BENCH_N changes the size of the statement, and the checks below follow count.
  const int count = std::getenv("QV_BENCH_N") ? std::atoi(std::getenv("QV_BENCH_N")) : 5000;
  const std::string text = statement(count);
  std::vector<double> parse;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    // Parses the text in memory without the database, which separates the reader's cost from the
    // import's.
    auto r = finance::read_ofx_transactions(text);
    parse.push_back(ms(Clock::now() - t0));
    check(r.transactions.size() == static_cast<size_t>(count) && r.skipped.empty(), "5.000 transações lidas");
  }
  const json payload = {{"bankId", bank}, {"ofxContent", text}};
  const auto t0 = Clock::now();
  // Only one run can be timed as new, because it leaves the lines in the account. That is why this
  // figure is a single time and not a percentile.
  const json first = call(pool, "finance-banks-import-ofx", payload);
  const double first_ms = ms(Clock::now() - t0);
  check(first["imported"] == count && first["skipped"] == 0, "5.000 novas");
  std::vector<double> again;
  for (int i = 0; i < runs; ++i) {
    const auto t1 = Clock::now();
    // A repeat imports nothing, so the account has the same lines before each run and the times
    // can be compared.
    const json r = call(pool, "finance-banks-import-ofx", payload);
    again.push_back(ms(Clock::now() - t1));
    check(r["imported"] == 0 && r["skipped"] == count, "5.000 duplicadas");
  }
  std::printf("OFX de 5.000 transações (%.2f MB) numa conta de 50.000 linhas\n", static_cast<double>(text.size()) / 1e6);
  std::printf("  importação                  %8.2f ms              (limite 2000 ms)\n", first_ms);
  std::printf("  o mesmo arquivo de novo     p50 %8.2f ms   p95 %8.2f ms   (limite 1000 ms)\n", percentile(again, 0.5),
              percentile(again, 0.95));
  std::printf("  leitura do OFX              p50 %8.2f ms   p95 %8.2f ms   (limite 25 ms)\n", percentile(parse, 0.5),
              percentile(parse, 0.95));
  // Returns 0 only when all three limits hold. The repeated import is judged by its p95 and the
  // reader by its p50.
  return first_ms < 2000 && percentile(again, 0.95) < 1000 && percentile(parse, 0.5) < 25 ? 0 : 1;
}
