// The fiscal documents list with a rejection search over a table of 200,000
// documents (one in forty rejected): the whole call through its channel, and
// its in-memory part (guidance and word filter) over the 300 rows it reads.
// Run by hand with the QV_TEST_* variables: build/bench/fiscal_documents_bench [runs]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "fiscal/nfe/fiscal_documents.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

void report(const std::string& what, const std::vector<double>& t, double budget) { report_p99(56, what, t, budget); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  test::TestDatabase tdb;
  db::DbPool pool = fiscal_tables_pool(tdb, 3);
  auto fill = Clock::now();
  // Fills the table on the server in one statement. One row in 40 is rejected, 5000 in all, split
  // evenly between two messages that place the code differently. Row 120 is an NFE (120 mod 3 =
  // 0), rejected, and gets the NCM message because 120 mod 80 is 40. Dates climb from 365 days ago
  // at row 0 to one day ago at the last, as the division drops fractions.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 200000) DO BEGIN "
      "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, "
      "MOTIVO_STATUS, DEST_NOME, CSTAT, VALOR_TOTAL) VALUES (IIF(MOD(:I, 3) = 0, 'NFE', 'NFCE'), "
      "IIF(MOD(:I, 3) = 0, '55', '65'), 1, :I, DATEADD(-(365 - :I * 365 / 200000) DAY TO CURRENT_TIMESTAMP), "
      "IIF(MOD(:I, 40) = 0, 'REJEITADO', 'AUTORIZADO'), 'HOMOLOGACAO', "
      "IIF(MOD(:I, 40) = 0, IIF(MOD(:I, 80) = 0, 'Rejeição: 204 Duplicidade de NF-e', "
      "'Rejeição 778: Informado NCM inexistente [nItem:1]'), 'Autorizado o uso da NF-e'), 'CLIENTE ' || :I, "
      "IIF(MOD(:I, 40) = 0, '', '100'), 10); I = I + 1; END END");
  std::printf("200.000 documentos gravados em %.1f s\n", ms(Clock::now() - fill) / 1000);

  // Two word searches, one of them narrowed by type, then a plain status filter and no filter at
  // all, so the cost of the search can be read against the simpler lists.
  for (json q : {json{{"rejeicaoQuery", "duplicidade"}, {"limit", 100}},
                 json{{"rejeicaoQuery", "ncm inexistente"}, {"tipo", "NFCE"}, {"limit", 100}},
                 json{{"status", "REJEITADO"}, {"limit", 100}}, json{{"limit", 100}}}) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
      auto b = Clock::now();
      json reply = call(pool, "fiscal-list-documents", q, kAdmin);
      t.push_back(ms(Clock::now() - b));
      // Runs after the clock has stopped. Each filter must match something in the filled table;
      // row 40, for one, is a rejected NFCE with the NCM message.
      check(reply.is_array() && !reply.empty(), q.dump());
    }
    report("lista " + q.dump(), t, 50);
  }

  // The same filter builds the statement and later picks the items, so both steps must be given f.
  const fiscal::DocumentListFilter f = fiscal::read_document_list_filter({{"rejeicaoQuery", "duplicidade"}, {"limit", 100}});
  const auto st = fiscal::document_list_statement(f);
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(st.sql, st.params); });
  // The filter asks for 100 documents but the statement reads 300 rows. The check pins that
  // number, as the time below is reported for 300.
  check(rows.has_value() && rows->size() == 300, "300 linhas");
  std::vector<double> t;
  // Five times the runs, because each pass is short and needs no database: the rows were read
  // once, above.
  for (int r = 0; r < runs * 5; ++r) {
    auto b = Clock::now();
    json items = fiscal::document_list_items(*rows, f);
    t.push_back(ms(Clock::now() - b));
    check(!items.empty(), "itens");
  }
  report("parte em memória (300 linhas, busca \"duplicidade\")", t, 5);
  return 0;
}
