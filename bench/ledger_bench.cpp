// The ledger of a busy year: the income statement over 100,000 sales with
// 300,000 items, 20,000 cash-book entries and 10,000 paid payables, for the
// year and for one month; the cash-book list and its text export over 50,000
// entries. Each through the channel the back office sends.
// Run by hand with the QV_TEST_* variables: build/bench/ledger_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

struct Timing {
  double p50 = 0, p95 = 0;
};

// Sends the same payload runs times and keeps only the durations in milliseconds; the replies are
// dropped, so their content has to be checked elsewhere. runs must be at least 1 for the
// percentiles to have a sample.
Timing time_calls(const db::DbPool& pool, std::string_view channel, const json& payload, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    call(pool, channel, payload);
    t.push_back(ms(Clock::now() - t0));
  }
  return {percentile(t, 0.5), percentile(t, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max raises to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto docs = std::filesystem::temp_directory_path() / "qv-ledger-bench";
  // Set before the first channel call, so that files exported to the documents folder land below
  // this one, which is removed after the last timed export.
  setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);

  // Ids 1 to 500 are set by hand because the sale items below pick their product as 1 + MOD(...,
  // 500). The cost runs from 8 to 12, always under the price of 20.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 500) DO BEGIN "
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
      "VALUES (:i, 'Produto ' || :i, 'Produto', 20, 8 + MOD(:i, 5), 100, 'UN'); i = i + 1; END END");
  // 100,000 sales over 2025 with three items each, a few cancelled.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; DECLARE v INTEGER; BEGIN WHILE (i < 100000) DO BEGIN "
      "INSERT INTO VENDAS (VALOR_TOTAL, VALOR_DESCONTO, STATUS, DATA_VENDA) VALUES "
      "(60 - MOD(:i, 3), MOD(:i, 3), IIF(MOD(:i, 50) = 0, 'CANCELADA', 'CONCLUIDA'), "
      "DATEADD(MOD(:i * 5, 525600) MINUTE TO TIMESTAMP '2025-01-01 00:00:00')) RETURNING ID INTO :v; "
      "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (:v, 1 + MOD(:i, 500), 1, 20); "
      "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (:v, 1 + MOD(:i + 7, 500), 1, 20); "
      "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (:v, 1 + MOD(:i + 13, 500), 1, 20); "
      "i = i + 1; END END");
  // The dates cycle through the 365 days of 2025: entry 365 is back on 1 January. Every third
  // entry is a SAIDA, and every fourth has no account (12,500 in all), so the reports also meet a
  // NULL there.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 50000) DO BEGIN "
      "INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, ID_PLANO_CONTA, ID_CENTRO_CUSTO) "
      "VALUES (DATEADD(MOD(:i, 365) DAY TO DATE '2025-01-01'), IIF(MOD(:i, 3) = 0, 'SAIDA', 'ENTRADA'), "
      "'Lançamento ' || :i, 10 + MOD(:i, 90), IIF(MOD(:i, 4) = 0, NULL, 1 + MOD(:i, 13)), 1 + MOD(:i, 3)); "
      "i = i + 1; END END");
  // All are PAGO, 100 each, with accounts 8 to 13 in turn: bill 0 takes 8, bill 5 takes 13 and
  // bill 6 takes 8 again.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 10000) DO BEGIN "
      "INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, ID_PLANO_CONTA) VALUES "
      "('Conta ' || :i, 100, DATEADD(MOD(:i, 365) DAY TO DATE '2025-01-01'), 'PAGO', 8 + MOD(:i, 6)); "
      "i = i + 1; END END");

  const json year = {{"startDate", "2025-01-01"}, {"endDate", "2025-12-31"}};
  // June holds 30 of the 365 dates with 137 cash-book entries on each, 4,110 of the 50,000, so
  // this range covers far less than the year.
  const json month = {{"startDate", "2025-06-01"}, {"endDate", "2025-06-30"}};
  // 20,000 of the 50,000 entries fall in the income statement's year; the list and export take them all.
  const json book = {{"startDate", "2025-01-01"}, {"endDate", "2025-12-31"}};
  // The first call works out and keeps the year's closed days.
  const auto first = Clock::now();
  check(call(pool, "finance-dre-report", year)["summary"]["receitaBruta"].get<double>() > 0, "receita do ano");
  const double dre_first = ms(Clock::now() - first);
  // The full counts are checked once, outside the timed loops, so that a short reply cannot pass
  // for a fast one.
  check(call(pool, "finance-cashbook-list", book)["items"].size() == 50000, "50.000 lançamentos");
  check(call(pool, "finance-cashbook-export-txt", book)["rowsCount"] == 50000, "exportação de 50.000");

  const Timing dre_year = time_calls(pool, "finance-dre-report", year, runs);
  const Timing dre_month = time_calls(pool, "finance-dre-report", month, runs);
  const Timing list = time_calls(pool, "finance-cashbook-list", book, runs);
  const Timing txt = time_calls(pool, "finance-cashbook-export-txt", book, runs);
  std::filesystem::remove_all(docs);
  std::printf("100.000 vendas com 300.000 itens, 50.000 lançamentos do livro caixa, 10.000 contas pagas\n");
  std::printf("  DRE do ano, primeira        %8.2f ms\n", dre_first);
  std::printf("  DRE do ano                  p50 %8.2f ms   p95 %8.2f ms   (limite 300 ms)\n", dre_year.p50, dre_year.p95);
  std::printf("  DRE de um mês               p50 %8.2f ms   p95 %8.2f ms   (limite 150 ms)\n", dre_month.p50, dre_month.p95);
  std::printf("  livro caixa (50.000)        p50 %8.2f ms   p95 %8.2f ms   (limite 500 ms)\n", list.p50, list.p95);
  std::printf("  exportação TXT (50.000)     p50 %8.2f ms   p95 %8.2f ms   (limite 500 ms)\n", txt.p50, txt.p95);
  // All four p95 values must be under their limits for exit code 0; dre_first is printed without a
  // limit and does not count.
  return dre_year.p95 < 300 && dre_month.p95 < 150 && list.p95 < 500 && txt.p95 < 500 ? 0 : 1;
}
