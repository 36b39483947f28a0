// The long lists over a year of a busy shop (bench/year_fixture.hpp), each
// through its channel as the screens call it: the whole list as before, and
// the first page of 200 rows with the count and sums the screens now ask
// for. Each call goes through the IPC envelope the shells answer with (the
// reply written and the allocator's memory given back after a large one);
// the bytes and rows of the reply, and the process's resident memory
// before, after the calls and 10 s later.
// Run by hand with the QV_TEST_* variables:
//   build/bench/list_pages_bench [runs] [only lists containing this text] [folder for the replies]
// The replies written to the folder let two builds be compared with cmp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc_message.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "support/test_db.hpp"
#include "year_fixture.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// VmRSS of this process, in MB.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Reply {
  size_t bytes = 0;
  size_t rows = 0;
  std::string text;
};

Reply ipc(const db::DbPool& pool, const std::string& channel, const json& payload, const json& user) {
  const json message = {{"cmd", "ipc_dispatch"}, {"args", {{"channel", channel}, {"data", payload}}}};
  const std::string text = app::answer_ipc_message(message.dump(), [&](std::string_view ch, const json& data) -> app::IpcReply {
    auto o = app::dispatch_channel(pool, ch, app::attach_session_user(data, ch, user));
    if (!o.is_value()) return std::unexpected(o.error);
    return std::move(o.value);
  });
  check(text.rfind("{\"ok\":", 0) == 0, channel + ": " + text.substr(0, 200));
  // The rows counted from the text, as the screen receives it.
  const json r = json::parse(text)["ok"];
  Reply out{text.size(), 0, text};
  if (r.is_array()) out.rows = r.size();
  else if (r.is_object() && r.contains("rows") && r["rows"].is_array()) out.rows = r["rows"].size();
  else if (r.is_object() && r.contains("data")) {
    // The operations report comes wrapped, its whole list under its own name.
    const json& d = r["data"];
    for (const char* list : {"rows", "operacoesDetalhadas"})
      if (d.contains(list) && d[list].is_array()) out.rows = d[list].size();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string dump = argc > 3 ? argv[3] : "";
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  build_year_fixture(tdb);
  const json user = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};
  // The year's fiscal documents: an NFC-e for each sale, one in forty
  // rejected and one in a hundred cancelled, and an NF-e for each order
  // (the fiscal tables are made by the list's first call).
  ipc(pool, "fiscal-list-documents", json::object(), user);
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 120000) DO BEGIN "
           "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, "
           "MOTIVO_STATUS, VALOR_TOTAL, CSTAT) VALUES (IIF(:i > 100000, 'NFE', 'NFCE'), IIF(:i > 100000, '55', '65'), 1, "
           ":i, DATEADD(MOD(:i, 366) DAY TO TIMESTAMP '2024-01-01 08:00:00'), CAST(IIF(MOD(:i, 40) = 0, 'REJEITADO', "
           "IIF(MOD(:i, 100) = 1, 'CANCELADO', 'AUTORIZADO')) AS VARCHAR(20)), 'PRODUCAO', IIF(MOD(:i, 40) = 0, "
           "'Rejeicao 204: Duplicidade de NF-e', 'Autorizado o uso da NF-e'), 60, IIF(MOD(:i, 40) = 0, '204', '100')); "
           "i = i + 1; END END");

  struct Case {
    const char* what;
    const char* channel;
    json payload;
  };
  const json page = {{"limit", 200}, {"offset", 0}};
  const auto paged = [&](json p) {
    p.update(page);
    return p;
  };
  const json year = {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}};
  const json month = {{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-31"}};
  const std::vector<Case> cases = {
      {"receivables, all: whole", "db-get-contas-receber", {{"status", "TODOS"}}},
      {"receivables, all: first page", "db-get-contas-receber", paged({{"status", "TODOS"}})},
      {"receivables, open: whole", "db-get-contas-receber", {{"status", "ABERTO"}}},
      {"receivables, open: first page", "db-get-contas-receber", paged({{"status", "ABERTO"}})},
      {"payables, all: whole", "db-get-contas-pagar", {{"status", "TODOS"}}},
      {"payables, all: first page", "db-get-contas-pagar", paged({{"status", "TODOS"}})},
      {"customers: whole", "db-get-customers", nullptr},
      {"customers: first page", "db-get-customers", paged({{"status", "todos"}})},
      {"customers search: first page", "db-search-customers", paged({{"term", "cliente 1"}, {"status", "todos"}})},
      {"cash movements, year: whole", "get-cash-movements-report", year},
      {"cash movements, year: first page", "get-cash-movements-report", paged(year)},
      {"cash movements, month: whole", "get-cash-movements-report", month},
      {"cash movements, month: first page", "get-cash-movements-report", paged(month)},
      {"sales, month: whole", "get-vendas-por-periodo", month},
      {"sales, month: first page", "get-vendas-por-periodo", paged(month)},
      {"service orders, open: whole", "get-ordens-servico", json::object()},
      {"service orders, open: first page", "get-ordens-servico", paged(json::object())},
      {"stock position: whole", "get-inventory-report", json::object()},
      {"stock position: first page", "get-inventory-report", paged(json::object())},
      {"operations, year: whole", "get-operacoes-report", year},
      {"operations, year: first page", "get-operacoes-report", paged(year)},
      {"operations, year, cash: first page", "get-operacoes-report", paged([&] {
         json p = year;
         p["meioPagamento"] = "DINHEIRO";
         return p;
       }())},
      {"operations, year, cash: whole", "get-operacoes-report", [&] {
         json p = year;
         p["meioPagamento"] = "DINHEIRO";
         return p;
       }()},
      {"operations, month: first page", "get-operacoes-report", paged(month)},
      {"ABC by revenue, year: whole", "stock-abc-report",
       {{"criterio", "FATURAMENTO"}, {"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}}},
      {"ABC by revenue, year: first page", "stock-abc-report",
       paged({{"criterio", "FATURAMENTO"}, {"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}})},
      {"fiscal documents: the list's 100", "fiscal-list-documents", {{"limit", 100}}},
      {"fiscal documents: first page", "fiscal-list-documents", paged(json::object())},
      {"fiscal documents, NFC-e: first page", "fiscal-list-documents", paged({{"tipo", "NFCE"}})},
  };

  const double before = rss_mb();
  std::printf("RSS antes das listas: %.0f MB\n", before);
  for (const auto& c : cases) {
    if (!only.empty() && std::string(c.what).find(only) == std::string::npos) continue;
    Reply r;
    const auto times = timed(runs, [&] { r = ipc(pool, c.channel, c.payload, user); });
    report_times(36, c.what, times);
    std::printf("  %-36s %10zu bytes %8zu linhas   RSS %6.0f MB\n", "", r.bytes, r.rows, rss_mb());
    if (!dump.empty()) {
      std::string name = c.what;
      for (char& ch : name)
        if (ch == ' ' || ch == ',' || ch == ':' || ch == '"') ch = '_';
      std::ofstream(dump + "/" + name + ".json") << r.text;
    }
    r = Reply{};
  }
  const double after = rss_mb();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("RSS depois: %.0f MB; 10 s depois: %.0f MB\n", after, rss_mb());
  return 0;
}
