// The sales reports over a year of a busy shop (bench/year_fixture.hpp), as
// the Relatórios tabs call them: one month and the whole year. The year's
// operations and products are also set beside their main statements run by
// isql-fb on the same database (each isql run less the time of an empty one),
// which is what the database alone costs.
// Run by hand with the QV_TEST_* variables: build/bench/reports_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "reports/operations_report.hpp"
#include "reports/product_profitability.hpp"
#include "reports/report_core.hpp"
#include "reports/report_document.hpp"
#include "common/html_escape.hpp"
#include "support/test_db.hpp"
#include "year_fixture.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Passes on the figure report_times returns, which main keeps for the two year-long reports it
// later sets beside isql-fb.
double report(const char* what, const std::vector<double>& v, double limit_ms) {
  return report_times(46, what, v, limit_ms);
}

// The statement with its "?" replaced, in order, by the quoted texts: the
// benchmark's own fixed dates, never input.
std::string with_literals(std::string sql, const std::vector<std::string>& values) {
  // The search position only moves forward, so a value already written in is never scanned for a
  // "?" of its own.
  size_t at = 0;
  for (const auto& v : values) {
    at = sql.find('?', at);
    check(at != std::string::npos, "parâmetros a mais para " + sql);
    sql.replace(at, 1, "'" + v + "'");
    // The 2 counts the quotes added around the value: a 10-character date moves the position by
    // 12, to just after its closing quote.
    at += v.size() + 2;
  }
  return sql;
}

// Median wall time of isql-fb running the statements with their rows sent
// to /dev/null, less the median of the same run with no statement.
double isql_ms(test::TestDatabase& tdb, const std::vector<std::string>& statements, int runs) {
  const auto& s = test::server();
  const std::string dir = s.db_dir.empty() ? "/tmp" : s.db_dir;
  // The stream is closed when the lambda returns, so the script is complete on disk before isql-fb
  // opens it. Both scripts share the same opening and QUIT, which is what lets the empty run stand
  // for connection and start-up cost.
  const auto script = [&](const std::string& name, const std::vector<std::string>& body) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path);
    out << "CONNECT '" << s.host << "/" << s.port << ":" << tdb.path() << "' USER '" << s.user << "' PASSWORD '"
        << s.password << "';\nOUTPUT /dev/null;\n";
    // The terminator is added here, so statements must come without a final semicolon.
    for (const auto& st : body) out << st << ";\n";
    out << "QUIT;\n";
    return path;
  };
  // Each sample includes starting a shell and isql-fb, a cost the empty script has as well and the
  // subtraction removes. The path stands in single quotes and so must contain none.
  const auto run = [&](const std::string& path) {
    const std::string cmd = "isql-fb -q -i '" + path + "' > /dev/null 2>&1";
    return timed(runs, [&](int) { check(std::system(cmd.c_str()) == 0, "isql-fb " + path); });
  };
  const std::string empty = script("reports_bench_empty.sql", {});
  const std::string full = script("reports_bench_full.sql", statements);
  const double base = percentile(run(empty), 0.5);
  const double total = percentile(run(full), 0.5);
  std::remove(empty.c_str());
  std::remove(full.c_str());
  // Noise can make the empty run the slower one when the statements are quick: 40 ms less 42 ms is
  // reported as 0, not as -2.
  return std::max(0.0, total - base);
}

// The plans Firebird picks for the statements, printed for whoever tunes them.
void print_plans(test::TestDatabase& tdb, const std::vector<std::string>& statements) {
  const auto& s = test::server();
  const std::string path = (s.db_dir.empty() ? std::string("/tmp") : s.db_dir) + "/reports_bench_plans.sql";
  {
    // The inner block closes the file, and so flushes it, before isql-fb reads it.
    std::ofstream out(path);
    out << "CONNECT '" << s.host << "/" << s.port << ":" << tdb.path() << "' USER '" << s.user << "' PASSWORD '"
        << s.password << "';\nSET PLANONLY ON;\n";
    for (const auto& st : statements) out << st << ";\n";
    out << "QUIT;\n";
  }
  // The status of a pipeline is that of its last command, here grep: the check passes when at
  // least one non-blank line came out. Errors are merged into the output and so are printed among
  // the plans.
  const std::string cmd = "isql-fb -q -i '" + path + "' 2>&1 | grep -v '^$'";
  // The child process writes straight to the same output, so text still in this program's buffer
  // has to go out first to keep the order.
  std::fflush(stdout);
  check(std::system(cmd.c_str()) == 0, "isql-fb planos");
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering must be set before the first output. It makes each result appear as soon as it
  // is measured, even when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // atoi gives 0 for text that is not a number; the lower bound turns that into one run, so the
  // percentiles have a sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  // Indexes come before the fixture, so the year's rows are loaded into tables that already have
  // them.
  add_service_order_indexes(tdb, pool);
  build_year_fixture(tdb);

  const json month = {{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-31"}};
  const json year = {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}};
  // Copies the period before adding the two filters, because month and year are also sent as they
  // are to other reports. Returns the number of detailed rows, which the callers keep in n.
  const auto ops = [&](const json& period) {
    json q = period;
    q["fonte"] = "TODAS";
    q["meioPagamento"] = "TODOS";
    json r = call(pool, "get-operacoes-report", q);
    check(r.value("success", false) && r["data"]["operacoesDetalhadas"].is_array(), "operações");
    return r["data"]["operacoesDetalhadas"].size();
  };

  // Being set is enough: the variable's value is not looked at, so even an empty one prints the
  // plans.
  if (std::getenv("QV_BENCH_PLANS")) {
    reports::OperationsFilter all;
    const json march = {{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-31"}};
    // Builds one runnable statement: the period's clause goes into the SQL, then its "?" marks are
    // filled from the same period's params. The clause and the params must therefore come from the
    // same parse.
    const auto statement = [&](auto&& build, const char* column) {
      auto period = reports::parse_report_period(march, column);
      check(period.has_value(), "período");
      return with_literals(build(period->clause), period->params);
    };
    // The flag and the date column go in pairs: false with d.DATA_VENDA, true with d.DATA_SAIDA.
    // Change one and the other has to follow.
    print_plans(tdb, {statement([&](const std::string& c) { return reports::operations_document_sql(false, all, c); },
                                "d.DATA_VENDA"),
                      statement([&](const std::string& c) { return reports::operations_document_sql(true, all, c); },
                                "d.DATA_SAIDA"),
                      statement([&](const std::string& c) { return reports::product_items_sql(false, c); }, "d.DATA_VENDA"),
                      statement([&](const std::string& c) { return reports::product_items_sql(true, c); }, "d.DATA_SAIDA")});
  }
  std::printf("Um mês (março de 2024):\n");
  size_t n = 0;
  report("get-operacoes-report", timed(runs, [&](int) { n = ops(month); }), 500);
  // n holds the count from the last timed run. An empty month would give a fast but meaningless
  // time.
  check(n > 0, "nenhuma operação em março");
  // This report takes its period nested under "filters", unlike the operations and ranking
  // reports, which take the dates at the top level.
  report("get-product-report", timed(runs, [&](int) {
           check(!call(pool, "get-product-report", {{"filters", month}}).empty(), "produtos");
         }), 400);
  report("get-ranking-clientes-report", timed(runs, [&](int) {
           check(!call(pool, "get-ranking-clientes-report", month).empty(), "ranking");
         }), 300);
  // From 2024-10-02 to 2024-12-31, the end of the year used here, is 90 days: 29 + 30 + 31.
  report("get-produtos-sem-saida-report (90 dias)", timed(runs, [&](int) {
           call(pool, "get-produtos-sem-saida-report", {{"desdeData", "2024-10-02"}});
         }), 300);
  // Ids are 97 apart, so the calls read different sales rather than repeating one. Each id must
  // exist as a sale for the check to pass: i = 99 asks for id 9604, so a larger run count needs a
  // larger fixture.
  report("get-detalhes-operacao (venda)", timed(runs * 10, [&](int i) {
           json r = call(pool, "get-detalhes-operacao", {{"id", 1 + i * 97}, {"tipo", "Venda PDV"}});
           check(r.value("success", false), "detalhes: " + r.dump());
         }), 30);

  report("get-cash-movements-report", timed(runs, [&](int) {
           check(!call(pool, "get-cash-movements-report", month)["rows"].empty(), "movimentos");
         }), 300);

  std::printf("O ano todo:\n");
  report("get-cash-movements-report", timed(std::max(3, runs / 3), [&](int) {
           call(pool, "get-cash-movements-report", year);
         }), 3000);
  report("db-get-cashflow-data", timed(std::max(3, runs / 3), [&](int) {
           call(pool, "db-get-cashflow-data", {{"startDate", "2024-01-01"}, {"endDate", "2024-12-31"}});
         }), 3000);
  // A third of the runs, but at least 3: the default 10 gives 3, and 30 gives 10. The isql-fb
  // timings below use the same number, so both sides rest on equally many samples.
  const int year_runs = std::max(3, runs / 3);
  const double ops_year = report("get-operacoes-report", timed(year_runs, [&](int) { n = ops(year); }), 4000);
  std::printf("    %zu operações\n", n);
  const double products_year = report("get-product-report", timed(year_runs, [&](int) {
                                        call(pool, "get-product-report", {{"filters", year}});
                                      }), 4000);

  // The main statements of both reports for the year, as isql-fb runs them.
  reports::OperationsFilter all;
  const auto statement = [&](auto&& build, const char* column) {
    auto period = reports::parse_report_period(year, column);
    check(period.has_value(), "período");
    return with_literals(build(period->clause), period->params);
  };
  // Every statement the operations report runs for the year.
  std::vector<std::string> ops_statements;
  // Sales and service orders are dated by different columns, so each source needs its own parsed
  // period. The statements of one source share that period's clause and are filled with the same
  // values.
  for (const auto& [orders, column] : {std::pair{false, "d.DATA_VENDA"}, std::pair{true, "d.DATA_SAIDA"}}) {
    auto period = reports::parse_report_period(year, column);
    check(period.has_value(), "período");
    for (const auto& sql : reports::operations_statements(all, orders, period->clause))
      ops_statements.push_back(with_literals(sql, period->params));
  }
  {
    // Receipts are dated by cm.DATA_HORA, hence a third period beside the two above.
    auto period = reports::parse_report_period(year, "cm.DATA_HORA");
    check(period.has_value(), "período");
    ops_statements.push_back(with_literals(reports::operations_receipts_sql(all, period->clause), period->params));
  }
  // The whole list goes into one script, so this is the time of the statements run one after
  // another on one connection.
  const double isql_ops = isql_ms(tdb, ops_statements, year_runs);
  const double isql_products = isql_ms(
      tdb,
      {statement([&](const std::string& c) { return reports::product_items_sql(false, c); }, "d.DATA_VENDA"),
       statement([&](const std::string& c) { return reports::product_items_sql(true, c); }, "d.DATA_SAIDA")},
      year_runs);
  const auto beside = [](const char* what, double ours, double floor) {
    // The fixed 300 ms leaves room when the database's share is tiny: a floor of 0 allows 300 ms,
    // and one of 1000 ms allows 1600.
    const double limit = 1.3 * floor + 300;
    std::printf("  %-46s %8.2f ms   isql-fb %8.2f ms   (limite %.0f ms)%s\n", what, ours, floor, limit,
                ours > limit ? "  ACIMA" : "");
  };
  beside("operações do ano ao lado do isql-fb", ops_year, isql_ops);

  // The printable document at its limits: 10 sections of 20,000 rows of 8 cells.
  json snapshot = {{"title", "Relatório"}, {"summary", json::array()}, {"sections", json::array()}};
  for (int s = 0; s < 10; ++s) {
    json rows = json::array();
    // The 1.6 million cells mix text that needs escaping (&, <, quotes) with integers and
    // decimals, so both kinds of cell are rendered.
    for (int r = 0; r < 20000; ++r)
      rows.push_back(json::array({"2024-03-01 10:00", "Venda PDV & <cia>", r, "Cliente 'Silva'", "R$ 1.234,56",
                                  "DINHEIRO", 12.5, "ok"}));
    snapshot["sections"].push_back({{"title", "Seção"}, {"headers", json::array({"A", "B", "C", "D", "E", "F", "G", "H"})},
                                    {"rows", std::move(rows)}});
  }
  size_t bytes = 0;
  std::printf("Documento:\n");
  report("render_report_html 10 × 20.000 × 8", timed(3, [&](int) {
           auto doc = reports::render_report_html(snapshot, "Loja");
           check(doc.has_value(), "documento");
           bytes = doc->size();
         }), 1500);
  std::printf("    %.1f MB\n", static_cast<double>(bytes) / 1e6);
  std::string text;
  // The piece is 45 bytes in UTF-8, accented letters taking two each, so the text is 9 MB.
  for (int i = 0; i < 200000; ++i) text += "Açúcar & <Café> \"Moído\" 'Extra' 1.234,56 ";
  double escaped_ms = percentile(timed(5, [&](int) { check(!common::html_escape_report(text).empty(), "escape"); }), 0.5);
  // Bytes / 1000 / ms equals MB/s. The mark appears when the speed falls below the limit, the
  // reverse of the time limits: 45 ms gives 200 MB/s and no mark, 50 ms gives 180 and the mark.
  std::printf("  html_escape_report: %.0f MB/s (limite 200 MB/s)%s\n", static_cast<double>(text.size()) / 1e3 / escaped_ms,
              static_cast<double>(text.size()) / 1e3 / escaped_ms < 200 ? "  ACIMA" : "");
  beside("produtos do ano ao lado do isql-fb", products_year, isql_products);

  // A 5,000-row report exported as the tabs do it: the document, then the PDF.
  {
    json rows = json::array();
    for (int r = 0; r < 5000; ++r)
      rows.push_back(json::array({"01/03/2024 10:00", "Venda PDV", "#" + std::to_string(r), "Cliente " + std::to_string(r),
                                  "R$ 1.234,56", "DINHEIRO", "R$ 0,00", "Não apurado"}));
    // Eight headers for the eight cells of each row above; keep the two in step.
    const json report5000 = {{"title", "Relatório de Operações"}, {"summary", json::array({{{"label", "Faturamento"}, {"value", "R$ 1,00"}}})},
                             {"headers", json::array({"Data", "Tipo", "Documento", "Cliente", "Valor", "Meio", "Taxas", "Lucro"})},
                             {"rows", rows}};
    // XDG_DOCUMENTS_DIR is pointed here before the first export, and the whole directory is
    // deleted after the last. It must be a path nothing else uses.
    const std::string docs = (test::server().db_dir.empty() ? std::string("/tmp") : test::server().db_dir) + "/reports_bench_docs";
    ::setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
    report("PDF de 5.000 linhas (documento + Chromium)", timed(2, [&](int) {
             // Both calls are inside the timed function because the HTML returned by the first is
             // the input of the second; the 10,000 ms limit is for the pair.
             json doc = call(pool, "export-operations-report-pdf", {{"report", report5000}, {"company", "Loja"}});
             json saved = call(pool, "print-report-pdf", {{"html", doc["html"]}, {"fileName", "bench"}, {"openAfter", false}});
             check(saved.value("success", false), "PDF: " + saved.dump().substr(0, 200));
           }), 10000);
    std::system(("rm -rf '" + docs + "'").c_str());
  }
  return 0;
}
