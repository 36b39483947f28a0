// Printing's hot paths: a receipt and an estimate of 100 lines rendered in
// both forms, a service-order document of 50 items, the print configuration
// read from 500 settings, a raw job accepted by a CUPS scheduler (a private
// one, with a raw queue to a capture listener, as the tests use; needs root),
// and a PDF from a cold Chromium.
// Run by hand with the QV_TEST_* variables: build/bench/printing_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/transaction.hpp"
#include "devices/estimate_document.hpp"
#include "devices/os_document.hpp"
#include "devices/pdf_export.hpp"
#include "devices/print_config.hpp"
#include "devices/raw_print.hpp"
#include "devices/sale_receipt.hpp"
#include "support/private_cups.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Each step goes through one helper that runs a callback a number of times, prints its p50 and p95
// and marks the line when the p95 passes the target. The callbacks check their results inside the
// timed span, so those checks count in the figures. Later steps reuse earlier data: the estimate
// takes the sale's lines, and the sale's receipt becomes both the text of the raw jobs and the
// page of the PDF. A missed target shows only in the output and leaves the exit code at 0.
template <class F>
void measure(const char* what, int runs, double target_ms, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(ms(Clock::now() - t0));
  }
  const double p50 = percentile(t, 0.5), p95 = percentile(t, 0.95);
  std::printf("  %-52s p50 %9.3f ms   p95 %9.3f ms   (alvo %.0f ms)%s\n", what, p50, p95, target_ms,
              p95 <= target_ms ? "" : "  ACIMA DO ALVO");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;

  json sale = {{"vendaId", 123}, {"cliente", {{"nome", "João da Silva"}}}, {"total", 1234.5}, {"troco", 0}};
  // The sale has no "itens" yet: operator[] creates a null there, and the first push_back turns it
  // into an array.
  for (int i = 0; i < 100; ++i)
    sale["itens"].push_back({{"nome", "Produto de teste número " + std::to_string(i)}, {"quantidade", 1.5}, {"preco", 9.99}});
  sale["pagamentos"] = json::array({{{"metodo", "Dinheiro"}, {"valor", 1234.5}}});
  const json config = {{"NOME_EMPRESA", "Papelaria São João"}, {"CNPJ", "12.345.678/0001-90"}};
  // Both forms make one sample, so the 2 ms are for the pair; the default 50 runs give 500
  // samples.
  measure("recibo de 100 linhas (HTML + ESC/POS)", runs * 10, 2, [&] {
    auto h = devices::render_sale_receipt_html(sale, config);
    auto t = devices::render_sale_receipt_text(sale, config);
    check(!h.empty() && !t.empty(), "recibo vazio");
  });

  // The total agrees with the lines borrowed from the sale: 100 × 1.5 × 9.99 = 1498.5.
  json estimate = {{"orcamentoId", 77}, {"cliente", {{"nome", "João da Silva"}}}, {"total", 1498.5}};
  estimate["itens"] = sale["itens"];
  measure("orçamento de 100 linhas (HTML + ESC/POS)", runs * 10, 2, [&] {
    auto h = devices::render_estimate_html("", estimate, config);
    auto t = devices::render_estimate_text(estimate, config, false);
    check(!h.empty() && !t.empty(), "orçamento vazio");
  });

  // The checklist goes in as a string holding JSON, not as a nested object.
  json order = {{"os", {{"ID", 51}, {"CLIENTE_NOME", "João da Silva"}, {"CHECKLIST_JSON", R"({"riscos":true,"tampa":"ok"})"}}},
                {"pagamentos", {{{"METODO", "PIX"}, {"VALOR", 500}}}}};
  for (int i = 0; i < 50; ++i)
    order["itens"].push_back({{"DESCRICAO", "Peça de reposição " + std::to_string(i)}, {"QUANTIDADE", 2}, {"PRECO_UNITARIO", 12.5},
                              {"TIPO", i % 2 ? "Serviço" : "Produto"}});
  measure("documento de OS com 50 itens", runs * 10, 5, [&] {
    check(!devices::render_os_document(order, config, "saida").empty(), "OS vazia");
  });

  test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config(2));
  check(pool.has_value(), "pool");
  tdb.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(130) NOT NULL PRIMARY KEY, VALOR BLOB SUB_TYPE TEXT)");
  auto filled = db::with_transaction(*pool, db::STANDARD_TX_OPTIONS, [](db::Tx& tx) -> db::ClientResult<void> {
    for (int i = 0; i < 500; ++i) {
      db::Param p[] = {"CHAVE_" + std::to_string(i), std::string(40, 'v')};
      if (auto e = tx.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?)", p); !e) return e;
    }
    return {};
  });
  check(filled.has_value(), "500 configurações");
  // Nothing but the 500 rows above is in this new table, so an entry lost or added by the load
  // fails the check.
  measure("load_print_config com 500 configurações", runs, 30,
          [&] { check(devices::load_print_config(*pool).size() == 500, "configuração incompleta"); });

  {
    test::PrivateCups cups;
    // Without a usable scheduler the reason is printed and only this step is skipped; the PDF is
    // still measured.
    if (!cups.failure().empty()) {
      std::printf("  impressão RAW: %s\n", cups.failure().c_str());
    } else {
      test::CaptureListener listener;
      check(cups.add_raw_queue("bench", listener.port()).empty(), "fila RAW");
      const std::string text = devices::render_sale_receipt_text(sale, config);
      size_t sent = 0;
      // The clock stops when print_raw_bytes returns, so the figure leaves out the wait for
      // delivery below.
      measure("trabalho RAW aceito pelo cupsd (recibo de 100 linhas)", runs, 300, [&] {
        check(devices::print_raw_bytes("bench", text).has_value(), "impressão RAW");
        ++sent;
      });
      // Waits up to 60 seconds for every job sent, while the scheduler and the listener still
      // exist; both end with this block.
      check(listener.wait_for(sent, std::chrono::seconds(60)), "trabalhos entregues");
    }
  }

  char pattern[] = "/tmp/qv-pdf-bench-XXXXXX";
  // mkdtemp writes the final name into its argument, hence a writable array; the lines below use
  // that name.
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  ::setenv("XDG_DOCUMENTS_DIR", pattern, 1);
  const std::string page = devices::render_sale_receipt_html(sale, config);
  // A tenth of the runs, but at least one: 50 gives 5, and 5 gives 1 instead of 0.
  measure("PDF com Chromium a frio", std::max(1, runs / 10), 5000, [&] {
    auto r = devices::render_html_to_pdf(page, "bench");
    check(r && r->ends_with(".pdf"), "PDF");
  });
  std::error_code ec;
  // With the error code, a failed removal does not throw after the results are printed.
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
