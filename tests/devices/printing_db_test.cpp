// Printing through the channels the screens call, against the test database
// and a private CUPS scheduler whose raw queues deliver to capture listeners
// on loopback: raw jobs, routing from the settings table, the sale receipt of
// a real sale, the counter and service-order documents, PDF files through
// Chromium, the printer list and test page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/router.hpp"
#include "common/html_escape.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "devices/cash_receipts.hpp"
#include "devices/devices_db_fixture.hpp"
#include "devices/estimate_document.hpp"
#include "devices/financial_document.hpp"
#include "devices/os_print_data.hpp"
#include "devices/pdf_export.hpp"
#include "devices/print_config.hpp"
#include "devices/printing.hpp"
#include "devices/raw_print.hpp"
#include "platform/child_process.hpp"
#include "support/private_cups.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"
#include "users/settings.hpp"

namespace qv::devices {
namespace {

namespace fs = std::filesystem;
using app::dispatch_channel;

// The user object that payloads carry under "user". Its id 1 has to agree with the USUARIOS row
// that the real sale inserts, and the report page test dumps it whole into the expected text, so
// an added key shows up on both sides of that comparison.
const json kOperator = {{"id", 1},
                        {"nome", "Operador"},
                        {"privilegio", "Caixa"},
                        {"permFinanceiro", true},
                        {"permissoes", {{"pdv", {{"sangria_suprimento", true}}}}}};

// Turns bytes into spaced upper-case pairs, so "\x1B\x40" becomes "1B 40" and a mismatch in
// control bytes can be read in the failure message. The loop variable is unsigned on purpose: a
// signed char of 0x80 or more would be negative and index before the start of the digit table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads the bytes as they are, with no newline translation. A file that cannot be opened yields an
// empty string rather than an error, which the polling for the opener's log relies on.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One database, one scheduler, one folder for documents for the whole process.
class Shared : public test_db::DocumentsDatabase {
 public:
  Shared() : DocumentsDatabase("/tmp/qv-print-XXXXXX", 4) {}
  // Listeners go first, then the scheduler that delivers to them, and the database last. Resetting
  // an empty pointer does nothing, so this also holds when made() returned early or was not
  // reached.
  void TearDown() override {
    capture.reset();
    other.reset();
    cups.reset();
    DocumentsDatabase::TearDown();
  }
  // Stays set even when the scheduler could not be started; failure() then holds the reason. The
  // two listeners below are still null in that case, because made() returns before creating them.
  std::unique_ptr<test::PrivateCups> cups;
  std::unique_ptr<test::CaptureListener> capture, other;

 protected:
  // The scheduler after the database: without the test server's settings
  // the database ends the run first.
  void made() override {
    cups = std::make_unique<test::PrivateCups>();
    // A non-empty failure text means there is no scheduler to add queues to. Returning here
    // records no test failure, so tests that do not print can still run.
    if (!cups->failure().empty()) return;
    capture = std::make_unique<test::CaptureListener>();
    other = std::make_unique<test::CaptureListener>();
    // The queue helpers return an error text, and an empty one means success. "escpos" and
    // "segunda" deliver to different listeners, so a job sent to the wrong one of them is noticed.
    // The last argument is the description, by which the raw job test also addresses the queue.
    ASSERT_EQ(cups->add_raw_queue("escpos", capture->port(), "Caixa Balcao"), "");
    ASSERT_EQ(cups->add_raw_queue("segunda", other->port()), "");
    // A queue that exists but accepts no jobs, for the path where the printer is found and
    // starting the document fails. It has to be added before it can be told to reject. Its port is
    // that of "segunda".
    ASSERT_EQ(cups->add_raw_queue("recusa", other->port()), "");
    ASSERT_EQ(cups->reject_jobs("recusa"), "");
    ASSERT_EQ(cups->set_default("escpos"), "");
  }
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so this pointer must not be deleted here.
Shared* const shared = static_cast<Shared*>(::testing::AddGlobalTestEnvironment(new Shared));

// SetUp empties the settings table before each test, so a route or company name set by one test
// does not reach the next. Other tables are left alone: rows written by an earlier test are still
// there, which is why tests use ids of their own or delete their rows first.
class Printing : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // Checked after make() and before anything else, since pool() dereferences this pointer
    // without looking.
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
    shared->tdb->exec("DELETE FROM CONFIGURACOES");
  }
  void need_cups() {
    if (!shared->cups->failure().empty()) GTEST_SKIP() << shared->cups->failure();
    // Drops what earlier tests delivered, along with the connection counts, so that one_job() and
    // the checks for zero connections speak about the current test.
    shared->capture->clear();
    shared->other->clear();
  }
  const db::DbPool& pool() { return *shared->pool; }
  // Sends the payload through the same dispatcher as the screens and returns the answer. It uses
  // EXPECT because GoogleTest's fatal assertions need a void function: an error is recorded with
  // channel and text, and the test carries on with whatever value the outcome holds.
  json ok(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool(), channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  // The counterpart of ok(): a successful answer is the failure here, and the error text is
  // returned so that a test can compare the exact message or its beginning.
  std::string fails(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool(), channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
    return o.error;
  }
  // Writes through the administrative connection, past the application's own settings code.
  // MATCHING (CHAVE) makes a second call with the same key replace the value, so a test can
  // reroute halfway. Key and value are stored as given, blanks included, which the configuration
  // test uses.
  void set_setting(const std::string& key, const std::string& value) {
    db::Param p[] = {key, value};
    auto r = shared->tdb->admin().exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", p);
    ASSERT_TRUE(r) << r.error().text();
  }
  void route_receipt_to(const std::string& printer, const std::string& paper) {
    // Replaces the whole routing value with a single printer that serves the sale receipt. The
    // paper text is what the receipt test varies, since it decides between a raw job and a page.
    set_setting("PRINTER_ROUTING_JSON",
                json::array({{{"id", "printer-1"}, {"name", printer}, {"alias", "Caixa 1"}, {"paper", paper},
                              {"silent", true}, {"modules", {"RECIBO_VENDA"}}}})
                    .dump());
  }
  // The received job of this test, by the listener of the queue.
  std::string one_job(test::CaptureListener& l) {
    // Delivery through the scheduler is asynchronous, so this waits before reading. It returns the
    // latest job, or an empty string when none came; a test that prints more than once clears the
    // listener in between, or it could be handed the previous job.
    EXPECT_TRUE(l.wait_for(1)) << "nada chegou ao listener";
    auto got = l.received();
    return got.empty() ? std::string() : got.back();
  }
  fs::path pdf_folder() { return shared->home / "docs" / "Quintavelor" / "PDFs"; }
};

// ------------------------------------------------------------------ raw jobs

TEST_F(Printing, RawJobsDeliverExactlyTheBytesUnderOneTitle) {
  need_cups();
  // The length is given because the fifth byte is zero: built from the plain literal, the string
  // would end after four bytes. The twelve bytes end in a two-byte UTF-8 letter and a newline, and
  // with the 3000 that follow, 3012 bytes must arrive unchanged, with no character conversion.
  std::string data("\x1B\x40\x1B\x70\x00\x19\xFA" "Ol\xC3\xA1\n", 12);
  data += std::string(3000, 'x');
  // The blanks around the name are ignored when the queue is looked up. The failure table below
  // shows the other half: the message for an unknown printer quotes the name with its blanks.
  ASSERT_TRUE(print_raw_bytes("  escpos ", data));
  EXPECT_EQ(one_job(*shared->capture), data);
  // By its description (which holds spaces, as no queue name can).
  shared->capture->clear();
  ASSERT_TRUE(print_raw_bytes("Caixa Balcao", "abc"));
  EXPECT_EQ(one_job(*shared->capture), "abc");

  // The scheduler's record of the two jobs: completed (asked again until both rows are there: the
  // second job may still be finishing) and under the one title. The title is read from the page
  // log, which the scheduler writes with the job's name as each job ends: on a loaded machine its
  // listing of completed jobs came back without their names ("1,,completed").
  // The listing's order is the scheduler's own (seen both ways), so each job is looked for alone.
  std::vector<std::pair<std::regex, std::regex>> jobs;  // completed in the listing, titled in the log
  // The ids are those a fresh scheduler gives its first two jobs, so this test must be the first
  // in the process to print; one that prints must not be placed above it. Each id is anchored by
  // what stands before and after it, so that job 11 cannot pass for job 1.
  for (const char* id : {"1", "2"})
    jobs.emplace_back(std::string(R"(\n)") + id + R"(,[^\n]*,completed(\n|$))",
                      std::string(R"((^|\n)escpos \S+ )") + id + R"( \[[^\n]*\] total \d+ \S+ \S+ Quintavelor Gaveta ESC/POS )");
  std::string listing, pages;
  // Captures both texts by reference, so each call judges what the loop fetched last. A job counts
  // when the listing shows it completed and the page log shows its title; either one alone is not
  // enough.
  auto done = [&] {
    return std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) {
      return std::regex_search(listing, j.first) && std::regex_search(pages, j.second);
    });
  };
  // The first round does not wait, as both texts are still empty and done() is false. Later rounds
  // pause 50 ms, which allows about 30 seconds in total plus the time the tool itself takes.
  for (int i = 0; i < 600 && !done(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listing = shared->cups->tool("/usr/bin/ipptool", {"-c", shared->cups->queue_uri("escpos"), "-d",
                                                       "which-jobs=completed", (fs::path(QV_FIXTURES_DIR) /
                                                       "printing" / "completed-jobs.test").string()});
    pages = shared->cups->log("page_log");
  }
  EXPECT_TRUE(done()) << listing << "\n" << pages;
  EXPECT_NE(shared->cups->tool("/usr/bin/lpstat", {"-W", "completed", "-o", "escpos"}).find("escpos-2"), std::string::npos);
  struct Failure {
    std::string name, data, message;
  };
  // One row for each stage that can refuse: a blank name before any lookup, an unknown queue at
  // opening, empty data at writing, and a rejecting queue at starting the document. The messages
  // differ, so a changed order of these checks shows up here.
  const Failure failures[] = {
      {"   ", "x", "Informe o nome da impressora conectada à gaveta."},
      {"", "x", "Informe o nome da impressora conectada à gaveta."},
      {" Nao Existe ", "x", "Não foi possível abrir a impressora ' Nao Existe ' no sistema (CUPS)."},
      {"escpos", "", "Falha ao gravar comando ESC/POS na impressora."},
      {"recusa", "x", "Falha ao iniciar documento RAW na impressora."},
  };
  for (const auto& f : failures) {
    auto r = print_raw_bytes(f.name, f.data);
    // Fatal, because error() may be read only from a failed result.
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error(), f.message) << f.name;
  }
}

// ------------------------------------------------------------ configuration

TEST_F(Printing, ConfigurationFromTheSettingsTable) {
  // Blanks are put around both key and value. The configuration must find the entry under the
  // trimmed key and return the trimmed value. The NULL value stored next must come back as an
  // empty string, not as null or a missing key.
  set_setting("  NOME_EMPRESA ", "  Papelaria Sol ");
  shared->tdb->exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('VAZIO', NULL)");
  const std::string logo_png = (fs::path(QV_FIXTURES_DIR) / "printing" / "logo.png").string();
  set_setting("LOGO_PATH", " " + logo_png + " ");
  // The file reader is handed to the loader as a service. Other tests call load_print_config with
  // the pool alone, so the loader has to work without one.
  const PrintConfigServices services{.read_image_data_url = [](std::string_view path) {
    return app::read_image_data_url(path, path);
  }};
  json c = load_print_config(pool(), services);
  EXPECT_EQ(c["NOME_EMPRESA"], "Papelaria Sol");
  EXPECT_EQ(c["VAZIO"], "");
  EXPECT_EQ(c["LOGO_DATA_URL"],
            "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC");
  // A stored copy (in chunks) wins over the file.
  const std::string stored = "data:image/png;base64," + std::string(1200, 'A');
  // LOGO_PATH still names a readable image at this point, so both sources of the logo compete. The
  // stored text is 22 + 1200 = 1222 characters long and must be joined again without loss or a
  // changed order.
  users::save_data_url_setting(pool(), "LOGO_DATA_URL", stored);
  users::save_data_url_setting(pool(), "OS_ASSINATURA_DATA_URL", "data:image/png;base64,QUJD");
  c = load_print_config(pool(), services);
  EXPECT_EQ(c["LOGO_DATA_URL"], stored);
  EXPECT_EQ(c["OS_ASSINATURA_DATA_URL"], "data:image/png;base64,QUJD");
  // A logo file that cannot be read leaves the logo out, without an error.
  shared->tdb->exec("DELETE FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'LOGO_DATA_URL'");
  // The stored copy was deleted by key prefix just above, which takes its chunk rows along. Had it
  // stayed, it would supply the logo and the unreadable path would not be tried.
  set_setting("LOGO_PATH", "/nao/existe.png");
  EXPECT_FALSE(load_print_config(pool(), services).contains("LOGO_DATA_URL"));

  // The routed printer of a document alias, from the table.
  set_setting("IMPRESSORA_ETIQUETAS", "etq");
  set_setting("IMPRESSORA_RECIBO", "rec");
  EXPECT_EQ(printer_for_document(pool(), "ETIQUETA"), "etq");
  // The alias is matched exactly, with neither trimming nor change of case. " etiqueta" is
  // therefore an unknown document, and an unknown document falls back to the receipt printer,
  // "rec".
  EXPECT_EQ(printer_for_document(pool(), " etiqueta"), "rec");

  // No database: an empty configuration, and the receipt still comes as a page.
  EXPECT_EQ(load_print_config(db::DbPool{}), json::object());
  auto o = printing_dispatch(db::DbPool{}, "printing.receipt.print", json::object(), {});
  ASSERT_TRUE(o.is_value()) << o.error;
  EXPECT_EQ(o.value["mode"], "HTML_PREVIEW");
  EXPECT_EQ(o.value["printerName"], "");
}

// ----------------------------------------------------------- the operations

TEST_F(Printing, ReceiptGoesRawOnlyToThermalPapers) {
  need_cups();
  // The accented name tells the two outputs apart: the page must keep "Lápis", while the raw job
  // carries "Lapis".
  const json sale = {{"vendaId", 7}, {"itens", {{{"nome", "Lápis"}, {"quantidade", 2}, {"preco", 1.5}}}}, {"total", 3}};
  struct Case {
    std::string paper;
    bool raw;
  };
  // The paper text is trimmed and compared without regard to case, so " 80MM " and "Termica" count
  // as thermal. It is not stripped of accents or translated: "Térmica" and "Thermal" are treated
  // like A4 and give a page.
  const Case cases[] = {{"58mm", true}, {"Termica", true}, {" 80MM ", true}, {"a4", false}, {"Térmica", false},
                        {"Thermal", false}};
  for (const auto& c : cases) {
    shared->capture->clear();
    route_receipt_to("escpos", c.paper);
    json r = ok("handle-print-receipt", sale);
    EXPECT_EQ(r["success"], true);
    EXPECT_NE(r["html"].get<std::string>().find("<td>Lápis</td>"), std::string::npos);
    if (c.raw) {
      EXPECT_EQ(r["mode"], "ESC_POS_RAW") << c.paper;
      EXPECT_EQ(r["printed"], true);
      EXPECT_EQ(r["printerName"], "escpos");
      EXPECT_EQ(r["message"], "Comprovante de venda enviado para 'escpos'.");
      const std::string got = one_job(*shared->capture);
      // The count in the answer is held against what came out at the far end of the queue, so a
      // truncated job fails here even though the answer says it was printed.
      EXPECT_EQ(r["bytesSent"], got.size());
      EXPECT_NE(got.find("Lapis"), std::string::npos);
    } else {
      EXPECT_EQ(r["mode"], "HTML_PREVIEW") << c.paper;
      EXPECT_EQ(r["printed"], false);
      // The routed printer is named even though nothing was sent to it; "printed" and "mode" are
      // what tell a caller whether paper came out.
      EXPECT_EQ(r["printerName"], "escpos");
      EXPECT_EQ(r["message"], "Comprovante de venda pronto para impressão.");
    }
  }
  EXPECT_EQ(shared->capture->connections(), 0u);  // the last three sent nothing

  // The route is thermal and the queue exists, so a raw job is tried and refused. The answer still
  // reports success and carries the page, letting the screen print it, while "printerError" passes
  // on the text of print_raw_bytes unchanged.
  route_receipt_to("recusa", "80mm");
  json f = ok("handle-print-receipt", sale);
  EXPECT_EQ(f["success"], true);
  EXPECT_EQ(f["printed"], false);
  EXPECT_EQ(f["mode"], "HTML_FALLBACK");
  EXPECT_EQ(f["printerError"], "Falha ao iniciar documento RAW na impressora.");
  EXPECT_EQ(f["message"], "Falha na térmica 'recusa'; HTML gerado para impressão.");
  EXPECT_FALSE(f["html"].get<std::string>().empty());

  // Names are compared exactly.
  EXPECT_TRUE(printing_dispatch(pool(), "printing.Receipt.print", sale, {}).is_not_mine());
  EXPECT_TRUE(printing_dispatch_without_db("printing.Receipt.print", sale, false).is_not_mine());
  // Spelled correctly, the sale receipt is still declined by the dispatcher that works without a
  // database: it is not one of the page-only renders, unlike the cash movement further down.
  EXPECT_TRUE(printing_dispatch_without_db("printing.receipt.print", sale, false).is_not_mine());
}

// Follows one sale through opening the till, selling, reading the sale back and then printing it
// as a page, as a raw job and as a saved file. The printed data is what the database returned, not
// the payload that made the sale.
TEST_F(Printing, TheReceiptOfARealSale) {
  need_cups();
  auto& admin = shared->tdb->admin();
  db::Param u[] = {int64_t{1}};
  ASSERT_TRUE(admin.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (?, 'Operador', 'x', 'Caixa')", u));
  ASSERT_TRUE(admin.exec(
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
      "VALUES (10, 'Caderno', 'Produto', 9.99, 5, 5, 'UN')"));
  ASSERT_TRUE(admin.exec(
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
      "VALUES (11, 'Queijo', 'Produto', 20, 12, 3, 'KG')"));
  json opened = ok("abrir-caixa", {{"valorAbertura", 100}, {"user", kOperator}});
  ASSERT_TRUE(opened.is_array() && !opened.empty()) << opened.dump();
  // The figures must agree with each other: 0,5 x 20 = 10.00 and 3 x 9.99 = 29.97 make 39.97, and
  // 50 in cash leaves 10.03 of change. The first quantity is text with a decimal comma and must be
  // read as one half. The session id comes from the till opened just before.
  const json sale = {
      {"requestId", "00000000-0000-4000-8000-000000000015"},
      {"sessionId", opened[0]["ID"]},
      {"venda",
       {{"itens",
         {{{"id", 11}, {"quantidade", "0,5"}, {"preco", 20}, {"tipo", "Produto"}}, {{"id", 10}, {"quantidade", 3}, {"preco", 9.99}}}}}},
      {"desconto", 0},
      {"pagamentos", {{"total", 39.97}, {"dinheiro", 50}}},
      {"troco", 10.03},
      {"user", kOperator}};
  json done = ok("finalizar-venda", sale);
  ASSERT_EQ(done["success"], true) << done.dump();
  // The payload of this channel is the bare sale number, not an object.
  json details = ok("get-detalhes-venda", done["saleId"]);
  json sale_data = details["saleData"];
  sale_data["user"] = kOperator;
  // Takes the number of sales, the number of sale items and the sum of the stock in one row, as
  // text that can be compared in one step. RDB$DATABASE is Firebird's system table with a single
  // row, used here to select plain values.
  auto rows = [&] {
    auto r = admin.query("SELECT (SELECT COUNT(*) FROM VENDAS), (SELECT COUNT(*) FROM VENDA_ITENS), "
                         "(SELECT SUM(ESTOQUE_ATUAL) FROM ESTOQUE) FROM RDB$DATABASE");
    return r ? db::row_to_json_ms(std::move(r->front())).dump() : std::string();
  };
  // Taken after the sale and compared at the end of the test, so what lies between is printing and
  // saving, which must change neither sales nor stock.
  const std::string before = rows();

  // No route: the page, to be printed by the screen.
  json page = ok("handle-print-receipt", sale_data);
  EXPECT_EQ(page["mode"], "HTML_PREVIEW");
  EXPECT_EQ(page["printed"], false);
  const std::string html = page["html"].get<std::string>();
  EXPECT_NE(html.find("<td>Caderno</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>Queijo</td>"), std::string::npos);
  EXPECT_NE(html.find("<span>Total:</span><span>R$ 39,97</span>"), std::string::npos);

  // Routed to the thermal printer.
  route_receipt_to("escpos", "80mm");
  json raw = ok("handle-print-receipt", sale_data);
  EXPECT_EQ(raw["mode"], "ESC_POS_RAW");
  const std::string got = one_job(*shared->capture);
  EXPECT_EQ(raw["bytesSent"], got.size());
  // The first and last bytes are compared as hex because they hold control characters and a zero
  // byte. They show that the job is whole at both ends, with the text in between checked
  // separately.
  EXPECT_EQ(hex(got.substr(0, 2)), "1B 40");
  EXPECT_EQ(hex(got.substr(got.size() - 4)), "1D 56 42 00");
  // Quantities are right-aligned in ten columns: a whole one is written "3", a fractional one
  // "0,500" with three decimals. The amounts are padded as well, so the number of blanks is part
  // of what is checked.
  EXPECT_NE(got.find("Caderno\n         3 x R$     9,99 = R$     29,97"), std::string::npos);
  EXPECT_NE(got.find("Queijo\n     0,500 x R$    20,00 = R$     10,00"), std::string::npos);
  EXPECT_NE(got.find("TOTAL A PAGAR:            R$      39,97"), std::string::npos);
  // Saved by its number in the stored sale's history.
  json to_keep = sale_data;
  // Keeps the saved file from being opened on the desktop of whoever runs the tests.
  to_keep["openAfter"] = false;
  const std::string saved = ok("handle-save-receipt-pdf", to_keep)["path"].get<std::string>();
  // Either ending is accepted, since saving falls back to HTML where no Chromium is found and this
  // test does not require one.
  EXPECT_TRUE(std::regex_search(saved, std::regex("/venda_" + done["saleId"].dump() + R"(_\d{8}_\d{6}\.(pdf|html)$)"))) << saved;
  EXPECT_EQ(rows(), before);
}

TEST_F(Printing, CashReceiptsPrintWithAPoolAndRenderOnlyWithoutOne) {
  need_cups();
  // This single key is enough to route the receipt: no routing JSON exists in this test and no
  // paper is named, yet the job goes out raw.
  set_setting("IMPRESSORA_RECIBO", "escpos");
  set_setting("NOME_EMPRESA", "Papelaria Sol");
  const json movement = {{"TIPO", "ABERTURA DE CAIXA"}, {"DATA_HORA", "2025-01-31T08:00:00.000"}, {"VALOR", 100},
                         {"OBSERVACAO", "Sessão #1 - Operador"}};
  json r = ok("handle-print-movement-receipt", movement);
  EXPECT_EQ(r["mode"], "ESC_POS_RAW");
  EXPECT_EQ(r["message"], "Comprovante de movimentação enviado para 'escpos'.");
  const std::string got = one_job(*shared->capture);
  EXPECT_EQ(r["bytesSent"], got.size());
  // The thermal text changes the data for the printer: the shop's name is put in capitals and
  // "Sessão" loses its accent. The page made from the same movement keeps the name as it was set.
  EXPECT_NE(got.find("PAPELARIA SOL\n"), std::string::npos);
  EXPECT_NE(got.find("Obs: Sessao #1 - Operador\n"), std::string::npos);
  EXPECT_NE(r["html"].get<std::string>().find("<h3>Papelaria Sol</h3>"), std::string::npos);

  // A "settings" object is the configuration: no printer in it, so the page.
  json f = ok("handle-print-fechamento", {{"resumo", {{"sessao", {{"ID", 3}}}}}, {"settings", {{"NOME_EMPRESA", "Outra"}}},
                                          {"template", "<p>{{NOME_EMPRESA}} #{{ID_SESSAO}}</p>"}});
  EXPECT_EQ(f["mode"], "HTML_PREVIEW");
  // The placeholders draw on two places: NOME_EMPRESA on the payload's "settings", and ID_SESSAO
  // on the "ID" of "sessao" inside "resumo".
  EXPECT_EQ(f["html"], "<p>Outra #3</p>");
  EXPECT_EQ(f["message"], "Fechamento de caixa pronto para impressão.");

  // Without a pool only the page comes back, from the payload alone; with one it is the printing dispatcher's.
  shared->capture->clear();
  // The movement is wrapped in a "movement" key here, while the call above sent it bare; both
  // forms are accepted. The last argument says whether a pool exists, and with false the answer
  // holds just "success" and "html", without mode, message or printer.
  auto alone = app::dispatch_without_db("handle-print-movement-receipt", {{"movement", movement}}, app::default_router(), false);
  ASSERT_TRUE(alone.is_value()) << alone.error;
  EXPECT_EQ(alone.value, (json{{"success", true}, {"html", render_cash_movement_html("", movement, nullptr)}}));
  EXPECT_TRUE(app::dispatch_without_db("handle-print-fechamento", json::object(), app::default_router(), true).is_not_mine());
  EXPECT_EQ(shared->capture->connections(), 0u);
}

TEST_F(Printing, EstimateAndPreSaleThroughTheirChannel) {
  need_cups();
  set_setting("NOME_EMPRESA", "Papelaria Sol");
  // The two numbers differ to show which one goes where: the page's title carries orcamentoId, 12,
  // and the thermal text carries numero, 7.
  const json estimate = {{"orcamentoId", 12}, {"numero", 7}, {"total", 7.5}, {"cliente", {{"nome", "Ana"}}},
                         {"itens", {{{"nome", "Caneta"}, {"quantidade", 3}, {"preco", 2.5}}}}};
  // No route for estimates: the page to print, the estimate's title.
  json r = ok("handle-print-orcamento", {{"orcamento", estimate}});
  EXPECT_EQ(r["mode"], "HTML_PREVIEW");
  EXPECT_EQ(r["message"], "Orçamento pronto para impressão.");
  EXPECT_NE(r["html"].get<std::string>().find("<h2>Papelaria Sol — Orçamento #12</h2>"), std::string::npos);

  // Routed to a thermal queue: exactly the text form's bytes (the date aside, which is the clock's).
  set_setting("PRINTER_ROUTING_JSON", json::array({{{"name", "escpos"}, {"paper", "80mm"}, {"modules", {"ORCAMENTO"}}}}).dump());
  r = ok("handle-print-orcamento", {{"orcamento", estimate}});
  EXPECT_EQ(r["mode"], "ESC_POS_RAW");
  EXPECT_EQ(r["message"], "Orçamento enviado para 'escpos'.");
  std::string got = one_job(*shared->capture);
  // The job and the text rendered for comparison read the clock at different moments and can fall
  // on either side of a minute, so the date line is replaced by a fixed one in both. The pattern
  // takes in the newline, so the line's length is checked too.
  const std::regex date("Data: \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d\n");
  // The configuration is read from the same table as the printed job used; otherwise the company
  // lines of the two texts would differ.
  const json cfg = load_print_config(pool());
  EXPECT_EQ(hex(std::regex_replace(got, date, "Data: -\n")),
            hex(std::regex_replace(render_estimate_text(estimate, cfg, false), date, "Data: -\n")));
  EXPECT_NE(got.find("ORCAMENTO #7\n"), std::string::npos);

  // The payload itself is the record when it has no "orcamento"; "tipo" dav makes it the pre-sale document,
  // and a "tipo" of another type keeps it an estimate whatever "TIPO" says.
  shared->capture->clear();
  r = ok("handle-print-orcamento", {{"tipo", "dav"}, {"numero", 3}});
  EXPECT_EQ(r["message"], "DAV enviado para 'escpos'.");
  got = one_job(*shared->capture);
  EXPECT_NE(got.find("DAV - DOC AUXILIAR DE VENDA #3\n"), std::string::npos);
  EXPECT_NE(got.find("Vedada a autenticacao\n"), std::string::npos);
  EXPECT_NE(r["html"].get<std::string>().find("— DAV #3</h2>"), std::string::npos);
  shared->capture->clear();
  r = ok("handle-print-orcamento", {{"orcamento", {{"tipo", 5}, {"TIPO", "DAV"}}}, {"settings", {{"NOME_EMPRESA", "Outra"}}}});
  EXPECT_EQ(r["mode"], "HTML_PREVIEW");  // the settings object has no route
  // With neither orcamentoId nor numero in the record, nothing follows the "#". A missing number
  // is left blank and is not an error.
  EXPECT_NE(r["html"].get<std::string>().find("<h2>Outra — Orçamento #</h2>"), std::string::npos);
  EXPECT_EQ(shared->capture->connections(), 0u);

  // Without a pool: only the page, from the payload alone.
  auto alone = app::dispatch_without_db("handle-print-orcamento", {{"orcamento", estimate}, {"template", "#{{ORCAMENTO_ID}} {{NOME_CLIENTE}}"}},
                                        app::default_router(), false);
  ASSERT_TRUE(alone.is_value()) << alone.error;
  // The template replaces the built-in page entirely: ORCAMENTO_ID is filled from orcamentoId and
  // NOME_CLIENTE from the "nome" inside "cliente".
  EXPECT_EQ(alone.value, (json{{"success", true}, {"html", "#12 Ana"}}));
  EXPECT_TRUE(app::dispatch_without_db("handle-print-orcamento", json::object(), app::default_router(), true).is_not_mine());
}

TEST_F(Printing, FinancialDocumentsAsPageOrPdf) {
  set_setting("NOME_EMPRESA", "Papelaria Sol");
  const json dup = {{"kind", "duplicata"}, {"numero", 45}, {"valor", 150}, {"vencimento", "10/03/2025"},
                    {"clienteNome", "Ana & Bia"}, {"openAfter", false}};
  // "savePdf" as text is not a request for a file: the page comes back.
  json page = dup;
  page["savePdf"] = "true";
  json r = ok("print-financial-doc", page);
  // The whole answer is compared, so a path or any other extra key would fail. The expected page
  // is rendered from the same payload, including the "savePdf" text, with the configuration read
  // from the table.
  EXPECT_EQ(r, (json{{"success", true}, {"mode", "HTML_PREVIEW"}, {"html", render_financial_document("duplicata", page, load_print_config(pool()))}}));
  EXPECT_NE(r["html"].get<std::string>().find("<strong>Papelaria Sol</strong>"), std::string::npos);
  EXPECT_NE(ok("print-financial-doc", {{"numero", 3}})["html"].get<std::string>().find("RECIBO DE PAGAMENTO #3"), std::string::npos);
  // A kind that is not text is treated like a missing one, checked on the line above: both give
  // the payment receipt.
  EXPECT_NE(ok("print-financial-doc", {{"kind", 7}})["html"].get<std::string>().find("<title>Recibo #"), std::string::npos);

  // The rest of the test expects PDF files. Without Chromium the export would fall back to HTML,
  // and the file name checks would fail with a less helpful message.
  ASSERT_FALSE(find_chromium().empty()) << "chromium não instalado (scripts/setup instala)";
  json pdf = dup;
  pdf["savePdf"] = true;
  r = ok("print-financial-doc", pdf);
  const std::string path = r["path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(path, std::regex(pdf_folder().string() + R"(/financeiro_duplicata_\d{8}_\d{6}\.pdf)"))) << path;
  EXPECT_EQ(r.size(), 3u) << r.dump();  // success, path and html, no message
  EXPECT_NE(r["html"].get<std::string>().find("DUPLICATA MERCANTIL Nº 45"), std::string::npos);
  // The "-" makes pdftotext write to standard output, which run_child collects in "out". Reading
  // the text back shows that the page was really drawn, and that the "&" in the customer's name
  // reaches the reader as a plain character.
  platform::ChildCommand text{.program = "/usr/bin/pdftotext", .args = {path, "-"}, .time_limit = std::chrono::seconds(20)};
  auto t = platform::run_child(text);
  ASSERT_TRUE(t && t->succeeded());
  EXPECT_NE(t->out.find("DUPLICATA MERCANTIL"), std::string::npos) << t->out;
  EXPECT_NE(t->out.find("Ana & Bia"), std::string::npos);
}

TEST_F(Printing, ServiceOrderDocumentsFromTheDatabaseOverThePayload) {
  // The service-order module adds these columns to its base tables; the printed record reads them.
  for (const char* sql : {"ALTER TABLE ORDENS_SERVICO ADD COR VARCHAR(40)", "ALTER TABLE ORDENS_SERVICO_ITENS ADD TIPO_ITEM VARCHAR(20)",
                          "ALTER TABLE ESTOQUE ADD TIPO VARCHAR(20)"})
    (void)shared->tdb->admin().exec(sql);
  // Leftovers of order 9001 are removed from the dependent tables before the order itself, and the
  // new order is inserted before its items, payments and terms, the sequence that references to
  // the order call for. The three payments add up to the order's total: 50 + 60 + 50 = 160.
  for (const char* sql : {"DELETE FROM FINANCE_TERMS WHERE ID_OS = 9001", "DELETE FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = 9001",
                          "DELETE FROM ORDENS_SERVICO_ITENS WHERE ID_OS = 9001", "DELETE FROM ORDENS_SERVICO WHERE ID = 9001",
                          "INSERT INTO ORDENS_SERVICO (ID, EQUIPAMENTO, COR, STATUS, VALOR_TOTAL, DATA_ENTRADA) "
                          "VALUES (9001, 'Notebook', ' Preto ', 'Pronta', 160, '2024-03-05 14:30:00')",
                          "INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TIPO_ITEM) "
                          "VALUES (9001, 999999, 1, 160, 'Serviço')",
                          "INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (9001, 'PIX', 50)",
                          "INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (9001, 'DINHEIRO', 60)",
                          "INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (9001, 'DEBITO', 50)",
                          "INSERT INTO FINANCE_TERMS (ID_OS, DADOS) VALUES (9001, '{\"installments\":[{\"number\":1,\"value\":50,"
                          "\"due\":\"2024-04-05\"}],\"rules\":{\"lateRate\":0.033,\"lateType\":\"simples\"}}')"}) {
    auto r = shared->tdb->admin().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // A deposit's receipt: the order's three payments win over the one sent; valorPago stays.
  const json receipt = {{"osId", " 9001 "}, {"valorPago", 50}, {"pagamentos", {{{"METODO", "PIX"}, {"VALOR", 50}}}},
                        {"CLIENTE_NOME", "Do payload"}};
  // Called directly to see the merged record before any rendering. The id is text with blanks and
  // must still find order 9001.
  const json loaded = load_os_print_data(pool(), receipt);
  EXPECT_EQ(loaded["os"]["ID"], 9001);
  EXPECT_EQ(loaded["os"]["COR"], "Preto");
  // The database's record replaces the payload's even where it has less to say: the order has no
  // customer, so the standard text appears and not the name sent. "valorPago", which the record
  // does not hold, is carried over from the payload.
  EXPECT_EQ(loaded["os"]["CLIENTE_NOME"], "Cliente não identificado");
  EXPECT_EQ(loaded["os"]["DATA_ENTRADA"], "2024-03-05 14:30:00");
  EXPECT_EQ(loaded["os"]["valorPago"], 50);
  // A value the order does not have is left out as a key, not stored as null.
  EXPECT_FALSE(loaded["os"].contains("NOME_TECNICO"));
  EXPECT_EQ(loaded["pagamentos"].size(), 3u);
  EXPECT_EQ(loaded["itens"][0]["TIPO"], "Serviço");
  EXPECT_EQ(loaded["finance"]["rules"]["lateType"], "simples");

  json r = ok("imprimir-comprovante-pagamento-os", receipt);
  EXPECT_EQ(r["mode"], "HTML_PREVIEW");
  EXPECT_EQ(r["message"], "Comprovante de OS pronto para impressão.");
  const std::string page = r["html"].get<std::string>();
  // Each fragment traces back to an inserted row: the entry day 2024-03-05 becomes 05/03/2024,
  // DEBITO gains its accent, the sum of the three payments is 160,00, and the late rate 0.033 is
  // written with two decimals as 0,03%.
  for (std::string_view want : {"<title>Comprovante de Pagamento - OS #9001</title>", "Data de Entrada: <strong>05/03/2024 14:30</strong>",
                                "<strong>Pix:</strong> R$ 50,00", "<strong>Débito:</strong> R$ 50,00",
                                "Total recebido na OS:</strong> R$ 160,00", "Parcela 1/1:</strong> R$ 50,00 — vencimento 05/04/2024",
                                "Juros por atraso:</strong> 0,03% ao dia, simples", "<label>Cor:</label><span class=\"os-detail-value\">Preto</span>"})
    EXPECT_NE(page.find(want), std::string::npos) << want;
  // The payload may also be the order number alone.
  EXPECT_NE(ok("handle-print-os-entrada", 9001)["html"].get<std::string>().find("COMPROVANTE DE ENTRADA - ORDEM DE SERVIÇO"), std::string::npos);

  // An order the database does not have: exactly what was sent.
  const json gone = {{"os", {{"ID", 9002}, {"CLIENTE_NOME", "Ana"}}}, {"itens", {{{"DESCRICAO", "Tela"}, {"PRECO_UNITARIO", 90}}}}};
  const std::string term = ok("handle-print-os-saida", gone)["html"].get<std::string>();
  EXPECT_NE(term.find("<title>Termo de Entrega e Garantia - OS #9002</title>"), std::string::npos);
  EXPECT_NE(term.find("<td>Tela</td>"), std::string::npos);
  EXPECT_NE(term.find("Ana"), std::string::npos);

  // No database to be had: the payload's data, and no error.
  const db::DbPool none;
  const json offline = load_os_print_data(none, receipt);
  EXPECT_EQ(offline["os"]["CLIENTE_NOME"], "Do payload");
  EXPECT_EQ(offline["pagamentos"].size(), 1u);
  // A pool that was valid and then closed, unlike the empty one above. Both must give the same
  // record, so losing the database while running does not stop a document from being printed.
  auto closed = db::build_pool(shared->tdb->config(1));
  ASSERT_TRUE(closed);
  closed->close();
  EXPECT_EQ(load_os_print_data(*closed, receipt), offline);

  // Ids, case by case.
  struct Id { json value; std::optional<int64_t> id; };
  // An id may be a number or text, with blanks or a plus sign around the digits. Zero and negative
  // values are passed over for the next key, so {"ID": 0, "id": "7"} gives 7. An id inside "os"
  // wins over an outer one, giving 8 and not 3. Fractions, words, a lone sign, a plain number
  // under "os" and digits that overflow 64 bits give none.
  for (const auto& [v, want] : std::vector<Id>{{42, 42}, {" 42 ", 42}, {{{"ID", 0}, {"id", "7"}}, 7}, {{{"ID", -3}, {"osId", 5}}, 5},
                                               {{{"ID", 2.5}}, std::nullopt}, {{{"ID", "abc"}}, std::nullopt}, {{{"os", 12}}, std::nullopt},
                                               {{{"os", {{"ID_OS", "+8"}}}, {"ID", 3}}, 8}, {"-", std::nullopt},
                                               {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(os_id_from_payload(v), want) << v.dump();

  // Saved as a PDF: the kind names the file; a deposit's receipt without a kind is the payment receipt.
  ASSERT_FALSE(find_chromium().empty()) << "chromium não instalado (scripts/setup instala)";
  r = ok("salvar-comprovante-pagamento-os-pdf", {{"kind", "pagamento"}, {"osId", 12}, {"openAfter", false}});
  std::string path = r["path"].get<std::string>();
  // The file name is made of the kind, the order's id and the moment of saving, so both the name
  // and the folder show which document was chosen.
  EXPECT_TRUE(std::regex_match(path, std::regex(pdf_folder().string() + R"(/os_pagamento_12_\d{8}_\d{6}\.pdf)"))) << path;
  EXPECT_EQ(r["message"], "PDF da OS salvo em: " + path);
  r = ok("salvar-comprovante-pagamento-os-pdf", {{"osId", 12}, {"valorPago", 30}, {"openAfter", false}});
  EXPECT_NE(r["path"].get<std::string>().find("/os_pagamento_12_"), std::string::npos);
  EXPECT_NE(r["html"].get<std::string>().find("COMPROVANTE DE PAGAMENTO"), std::string::npos);
}

// ------------------------------------------------------- one form for all

// The text a reader sees: tags and the style sheet left out, entities as characters.
std::string visible(std::string page) {
  // Style sheets and drawings are removed with their contents before the general tag pattern runs,
  // which would strip their tags and leave numbers in the text for the amount check to trip over.
  // [\s\S] is used because a dot does not match line breaks, and the lazy repeat stops at the
  // first closing tag.
  page = std::regex_replace(page, std::regex("<style[\\s\\S]*?</style>"), " ");
  page = std::regex_replace(page, std::regex("<svg[\\s\\S]*?</svg>"), " ");
  // Each tag becomes a blank and not nothing, so that neighbouring cells stay apart: a quantity of
  // 1 beside 1.234,56 would otherwise read as 11.234,56.
  page = std::regex_replace(page, std::regex("<[^>]*>"), " ");
  page = std::regex_replace(page, std::regex("&nbsp;"), " ");
  return page;
}

// Every document, through the channel its screen calls, from the stored form
// of its data (amounts above a thousand, days and moments as the database
// gives them), as a page and, where it has one, as the thermal printer's
// text: money as "1.234,56", days as dd/mm/aaaa, and neither a stored ISO day
// or moment nor an amount written with a decimal point.
TEST_F(Printing, EveryPrintoutWritesMoneyAndDatesTheBrazilianWay) {
  need_cups();
  auto& admin = shared->tdb->admin();
  set_setting("NOME_EMPRESA", "Oficina Bela Vista");
  set_setting("CNPJ", "12.345.678/0001-95");
  set_setting("ENDERECO", "Rua A, 10");

  // The stored documents: a pre-sale, an exchange voucher, an NF-e and an NFC-e.
  (void)ok("dav-list", json::object());
  (void)ok("exchanges-list", json::object());
  (void)fails("fiscal-get-danfe", json{{"id", 987001}});
  // The keys appear twice for each document, after the "NFe" prefix in the XML and in the
  // CHAVE_ACESSO column, and they contain the CNPJ digits of the issuer block. A change to one of
  // these places needs the same change in the others.
  const std::string nfe_key = "35261212345678000195550010000004561000004561";
  const std::string nfce_key = "35261212345678000195650010000007891000007891";
  // The item, totals and issuer blocks are shared by both invoices. Their amounts are written with
  // a decimal point, the very form that must not appear in print, so a value copied through
  // unformatted is caught.
  const std::string det = "<det nItem=\"1\"><prod><cProd>7</cProd><xProd>Furadeira</xProd><NCM>84672100</NCM>"
                          "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>1234.56</vUnCom>"
                          "<vProd>1234.56</vProd></prod><imposto><ICMS><ICMS00><vBC>1234.56</vBC><vICMS>222.22</vICMS>"
                          "</ICMS00></ICMS></imposto></det>";
  const std::string totals = "<total><ICMSTot><vBC>1234.56</vBC><vICMS>222.22</vICMS><vProd>1234.56</vProd>"
                             "<vNF>1234.56</vNF></ICMSTot></total>";
  const std::string emit = "<emit><CNPJ>12345678000195</CNPJ><xNome>Oficina Bela Vista</xNome><IE>110042490114</IE></emit>";
  const std::string nfe = "<nfeProc><NFe><infNFe Id=\"NFe" + nfe_key + "\"><ide><natOp>VENDA</natOp><tpNF>1</tpNF>"
                          "<dhEmi>2026-12-30T20:04:04-03:00</dhEmi></ide>" + emit + det + totals +
                          "</infNFe></NFe><protNFe><infProt><dhRecbto>2026-12-30T20:04:09-03:00</dhRecbto>"
                          "</infProt></protNFe></nfeProc>";
  // The payment is consistent with the total: 1300.00 paid less 1234.56 leaves the 65.44 given as
  // change.
  const std::string nfce = "<nfeProc><NFe><infNFe Id=\"NFe" + nfce_key + "\"><ide><dhEmi>2026-12-30T20:04:04-03:00</dhEmi>"
                           "</ide>" + emit + det + totals + "<pag><detPag><tPag>01</tPag><vPag>1300.00</vPag></detPag>"
                           "<vTroco>65.44</vTroco></pag></infNFe></NFe><protNFe><infProt>"
                           "<dhRecbto>2026-12-30T20:04:09-03:00</dhRecbto></infProt></protNFe></nfeProc>";
  const std::string dps = "<DPS><infDPS><dhEmi>2026-12-30T10:00:00-03:00</dhEmi><serie>00002</serie><nDPS>31</nDPS>"
                          "<dCompet>2026-12-30</dCompet><toma><CPF>22233344405</CPF><xNome>Carlos</xNome></toma>"
                          "<cTribNac>140101</cTribNac><xDescServ>Revisão</xDescServ><vServ>1234.56</vServ>"
                          "<tpRetISSQN>1</tpRetISSQN><pAliq>2.5</pAliq></infDPS></DPS>";
  // Item tables are emptied before their documents, and the documents are inserted before their
  // items. The fiscal table loses just the three ids used here, while the pre-sale and exchange
  // tables are cleared completely. The XML is placed between single quotes in the statement, so it
  // must not contain an apostrophe.
  for (const std::string& sql :
       {std::string("DELETE FROM DAV_ITENS"), std::string("DELETE FROM DAV_DOCUMENTOS"), std::string("DELETE FROM TROCA_PDV_ITENS"),
        std::string("DELETE FROM TROCAS_PDV"), std::string("DELETE FROM DOCUMENTOS_FISCAIS WHERE ID IN (9711, 9712, 9713)"),
        std::string("INSERT INTO DAV_DOCUMENTOS (ID, NUMERO_DAV, CLIENTE_NOME, CLIENTE_DOC, SUBTOTAL, VALOR_TOTAL, CRIADO_EM) "
                    "VALUES (9701, 5, 'Carlos', '222.333.444-05', 1234.56, 1234.56, '2026-12-30 20:04:04')"),
        std::string("INSERT INTO DAV_ITENS (ID_DAV, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) "
                    "VALUES (9701, 'Furadeira', 1, 1234.56, 1234.56)"),
        std::string("INSERT INTO TROCAS_PDV (ID, ID_VENDA_ORIGEM, CLIENTE_NOME, TIPO_RESOLUCAO, CODIGO_VALE, VALOR_DEVOLVIDO, "
                    "DATA_HORA) VALUES (9702, 4, 'Carlos', 'VALE_CREDITO', 'VT-20261230-00001', 1234.56, "
                    "'2026-12-30 20:04:04.006')"),
        std::string("INSERT INTO TROCA_PDV_ITENS (ID_TROCA, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) "
                    "VALUES (9702, 7, 'Furadeira', 1, 1234.56, 1234.56)"),
        "INSERT INTO DOCUMENTOS_FISCAIS (ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, "
        "PROTOCOLO, DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, XML_ENVIO) VALUES (9711, 'NFE', '55', 1, 456, '" + nfe_key +
            "', '2026-12-30 20:04:04', 'AUTORIZADO', 'HOMOLOGACAO', '135260000000456', '222.333.444-05', 'Carlos', 1234.56, '" +
            nfe + "')",
        "INSERT INTO DOCUMENTOS_FISCAIS (ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, "
        "PROTOCOLO, VALOR_TOTAL, XML_ENVIO) VALUES (9712, 'NFCE', '65', 1, 789, '" + nfce_key +
            "', '2026-12-30 20:04:04', 'AUTORIZADO', 'HOMOLOGACAO', '135260000000789', 1234.56, '" + nfce + "')",
        "INSERT INTO DOCUMENTOS_FISCAIS (ID, TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, VALOR_TOTAL, "
        "XML_ENVIO) VALUES (9713, 'NFSE', 'NFSE', 2, 31, '2026-12-30 10:00:00', 'AUTORIZADO', 'HOMOLOGACAO', 1234.56, '" +
            dps + "')"}) {
    auto r = admin.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // 1234.56 is used in every payload because it is above a thousand: it shows both the grouping
  // point and the decimal comma, and one search for "1.234,56" fits all the documents.
  const json items = {{{"nome", "Furadeira"}, {"quantidade", 1}, {"preco", 1234.56}, {"subtotal", 1234.56}}};
  const json sale = {{"vendaId", 7}, {"data", "2026-12-30T20:04:04.006"}, {"itens", items}, {"total", 1234.56},
                     {"cliente", {{"nome", "Carlos"}, {"documento", "222.333.444-05"}}},
                     {"pagamentos", {{{"metodo", "Dinheiro"}, {"valor", 1234.56}}}}};
  // 1000 at opening plus 1234.56 taken gives the 2234.56 counted, so the difference is zero. The
  // two dates use the two stored forms, one with "T" and milliseconds and one with a blank, and
  // both must be converted.
  const json session = {{"ID", 9}, {"VALOR_ABERTURA", 1000}, {"VALOR_FECHAMENTO_INFORMADO", 2234.56},
                        {"DATA_ABERTURA", "2026-12-30T08:00:00.000"}, {"DATA_FECHAMENTO", "2026-12-30 18:30:05"},
                        {"NOME_USUARIO_FECHAMENTO", "Ana"}};
  const json closing = {{"sessao", session},
                        {"pagamentos", {{{"METODO", "DINHEIRO"}, {"TOTAL", 1234.56}}}},
                        {"conferencia", {{{"METODO", "DINHEIRO"}, {"VALOR_ESPERADO", 2234.56}, {"VALOR_INFORMADO", 2234.56},
                                          {"DIFERENCA", 0}}}}};
  const json movement = {{"TIPO", "SANGRIA"}, {"DATA_HORA", "2026-12-30T10:00:00.000"}, {"VALOR", 1234.56}};
  const json estimate = {{"orcamentoId", 3}, {"numero", 3}, {"itens", items}, {"total", 1234.56}};
  // An order the database does not have: its documents are drawn from what is sent.
  const json order = {{"os", {{"ID", 9791}, {"DATA_ENTRADA", "2026-12-28T09:15:00.000"}, {"DATA_SAIDA", "2026-12-30 17:40:00"},
                              {"CLIENTE_NOME", "Carlos"}, {"CPF_CNPJ", "222.333.444-05"}, {"EQUIPAMENTO", "Notebook"},
                              {"VALOR_TOTAL", 1234.56}, {"valorPago", 1234.56}}},
                      {"itens", {{{"DESCRICAO", "Tela"}, {"QUANTIDADE", 1}, {"PRECO_UNITARIO", 1234.56}, {"TIPO", "Produto"}}}},
                      {"pagamentos", {{{"METODO", "PIX"}, {"VALOR", 1234.56}}}}};

  struct Document {
    const char* name;
    const char* channel;
    json payload;
    bool dated;  // carries its own day (the others are dated when printed)
  };
  // The order matters for the first four entries: the printer half of the test picks them by
  // position. A new document belongs after them unless it also has a thermal text.
  const Document pages[] = {
      {"sale receipt", "handle-print-receipt", sale, true},
      {"closing slip", "handle-print-fechamento", {{"resumo", closing}}, true},
      {"cash movement", "handle-print-movement-receipt", movement, true},
      {"estimate", "handle-print-orcamento", {{"orcamento", estimate}}, false},
      {"financial receipt", "print-financial-doc", {{"kind", "recibo"}, {"id", 8}, {"valor", 1234.56}, {"NOME", "Carlos"}}, false},
      {"service order entry", "handle-print-os-entrada", order, true},
      {"service order exit", "handle-print-os-saida", order, true},
      {"service order payment", "imprimir-comprovante-pagamento-os", order, true},
      {"DAV", "dav-print", {{"id", 9701}}, true},
      {"exchange voucher", "exchanges-print-voucher", {{"id", 9702}}, true},
      {"DANFE NF-e", "fiscal-get-danfe", {{"id", 9711}}, true},
      {"DANFE NFC-e", "fiscal-get-danfe", {{"id", 9712}}, true},
      {"DANFSe", "fiscal-get-danfe", {{"id", 9713}}, true},
  };
  const std::regex iso(R"(\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2})?)");
  // An amount with a decimal point: "1234.56", "R$ 58.00", not the groups of "1.234,56" or of a CNPJ.
  const std::regex point_money(R"((^|[^\d.,])\d+\.\d{2}(?![\d.,]))");
  const std::regex day(R"(\d\d/\d\d/20\d\d)");
  // Holds the same rules for pages and printer texts. In "1.234,56" the amount pattern finds
  // "1.23" but is stopped by the digit that follows, and in a CNPJ the same happens at "12.34";
  // "1234.56" standing alone is caught. The required day pattern expects a year from 2000 on, as
  // in 30/12/2026.
  auto check = [&](const std::string& document, const std::string& text, bool dated) {
    EXPECT_NE(text.find("1.234,56"), std::string::npos) << document << ":\n" << text;
    EXPECT_FALSE(std::regex_search(text, iso)) << document << ":\n" << text;
    EXPECT_FALSE(std::regex_search(text, point_money)) << document << ":\n" << text;
    if (dated) EXPECT_TRUE(std::regex_search(text, day)) << document << ":\n" << text;
  };
  for (const auto& d : pages) {
    json r = ok(d.channel, d.payload);
    // Fatal, because taking a string from a missing or differently typed "html" would throw
    // instead of naming the document.
    ASSERT_TRUE(r.contains("html") && r["html"].is_string()) << d.name << ": " << r.dump();
    check(d.name, visible(r["html"].get<std::string>()), d.dated);
  }
  // The receipt names the shop by its CNPJ and the customer by the CPF/CNPJ.
  const std::string receipt = ok("handle-print-receipt", sale)["html"].get<std::string>();
  EXPECT_NE(receipt.find("CPF/CNPJ: 222.333.444-05"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("CNPJ: 12.345.678/0001-95"), std::string::npos) << receipt;

  // The thermal printer's text of the documents that have one, as the queue received it.
  set_setting("IMPRESSORA_RECIBO", "escpos");
  // The modules listed cover the sale receipt and the estimate. The closing slip and the cash
  // movement are not among them, which is why IMPRESSORA_RECIBO is set as well.
  set_setting("PRINTER_ROUTING_JSON", json::array({{{"name", "escpos"}, {"paper", "80mm"}, {"modules", {"RECIBO_VENDA", "ORCAMENTO"}}}}).dump());
  const Document printed[] = {pages[0], pages[1], pages[2], pages[3]};
  for (const auto& d : printed) {
    // All four documents go to the same queue, so the listener is cleared before each one;
    // otherwise one_job() could return the previous document.
    shared->capture->clear();
    json r = ok(d.channel, d.payload);
    EXPECT_EQ(r["mode"], "ESC_POS_RAW") << d.name << ": " << r.dump();
    const std::string job = one_job(*shared->capture);
    check(std::string(d.name) + " (printer)", job, d.dated);
    // The channel is a plain character pointer, and comparing two of those would compare
    // addresses; the string_view makes it a comparison of text.
    if (d.channel == std::string_view("handle-print-receipt"))
      EXPECT_NE(job.find("CPF/CNPJ: 222.333.444-05\n"), std::string::npos) << job;
  }
  shared->tdb->exec("DELETE FROM CONFIGURACOES");
}

TEST_F(Printing, PdfFilesAndTheirFallback) {
  ASSERT_FALSE(find_chromium().empty()) << "chromium não instalado (scripts/setup instala)";
  const json sale = {{"vendaId", 15},
                     {"itens", {{{"nome", "Caderno"}, {"quantidade", 3}, {"preco", 9.99}}}},
                     {"total", 29.97},
                     {"openAfter", false}};
  // Its time is the benchmark's to measure (bench/printing_bench): a loaded machine is no fault here.
  json r = ok("handle-save-receipt-pdf", sale);
  const std::string path = r["path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(path, std::regex(pdf_folder().string() + R"(/venda_15_\d{8}_\d{6}\.pdf)"))) << path;
  EXPECT_EQ(r["message"], "Comprovante salvo em: " + path);
  EXPECT_NE(r["html"].get<std::string>().find("Caderno"), std::string::npos);
  // pdfinfo names the page size in its output, so "(A4)" shows that the paper format reached the
  // browser and was not left at a default of its own.
  platform::ChildCommand info{.program = "/usr/bin/pdfinfo", .args = {path}, .time_limit = std::chrono::seconds(20)};
  auto i = platform::run_child(info);
  ASSERT_TRUE(i && i->succeeded()) << (i ? i->err : i.error().text);
  EXPECT_NE(i->out.find("(A4)"), std::string::npos) << i->out;
  platform::ChildCommand text{.program = "/usr/bin/pdftotext", .args = {path, "-"}, .time_limit = std::chrono::seconds(20)};
  auto t = platform::run_child(text);
  ASSERT_TRUE(t && t->succeeded());
  EXPECT_NE(t->out.find("Caderno"), std::string::npos) << t->out;

  // The same prefix in the same second never replaces the first file.
  json again = ok("handle-save-receipt-pdf", sale);
  EXPECT_NE(again["path"], r["path"]);
  EXPECT_TRUE(fs::exists(path));

  // Report prefixes; an empty one.
  json report = ok("print-report-pdf", {{"titulo", "Relatório de Vendas"}, {"openAfter", false}});
  // The title becomes the file name with unsuitable characters replaced. The "ó" takes two bytes
  // in UTF-8 but leaves a single underscore, and each blank becomes one as well.
  EXPECT_TRUE(std::regex_search(report["path"].get<std::string>(), std::regex(R"(/Relat_rio_de_Vendas_\d{8}_\d{6}\.pdf$)")))
      << report["path"];
  EXPECT_EQ(report["message"], "Relatório PDF salvo em: " + report["path"].get<std::string>());
  // Without a title or file name a standard prefix is used. The position 0 means that the path
  // begins with the folder and that prefix.
  EXPECT_EQ(ok("print-report-pdf", {{"openAfter", false}})["path"].get<std::string>().find(
                (pdf_folder() / "relatorio_quintavelor_").string()),
            0u);
  // A prefix too long for a file name fails at once, and leaves nothing behind.
  const auto files_before = std::distance(fs::directory_iterator(pdf_folder()), fs::directory_iterator());
  // 300 characters exceed the 255 bytes that common Linux file systems allow for a name. Unlike a
  // missing browser, a file that cannot be written is reported as an error and does not fall back
  // to HTML.
  EXPECT_TRUE(fails("print-report-pdf", {{"fileName", std::string(300, 'a')}, {"openAfter", false}})
                  .starts_with("Falha ao gravar arquivo de documento: "));
  EXPECT_EQ(std::distance(fs::directory_iterator(pdf_folder()), fs::directory_iterator()), files_before);
  // Called below the channel, where an empty prefix is possible; it becomes "documento".
  auto empty = render_html_to_pdf("<p>x</p>", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::regex_search(*empty, std::regex(R"(/documento_\d{8}_\d{6}\.pdf$)"))) << *empty;

  // A page that names an outside address: the browser never asks for it.
  test::CaptureListener outside;
  // The first image points at a listener of this test, so that a request would be counted. The
  // page is otherwise ordinary and must still be exported.
  const std::string probe = "<html><body>x<img src='http://127.0.0.1:" + std::to_string(outside.port()) +
                            "/a.png'><img src='http://example.com/b.png'></body></html>";
  auto fetched = render_html_to_pdf(probe, "sonda");
  ASSERT_TRUE(fetched);
  // The ending matters for the next check: the HTML fallback starts no browser, and with it zero
  // connections would prove nothing.
  EXPECT_TRUE(fetched->ends_with(".pdf"));
  EXPECT_EQ(outside.connections(), 0u);

  // Without any Chromium: the page itself, as HTML, and no error.
  const char* old_path = std::getenv("PATH");
  // Copied into a string before PATH is changed, because the pointer from getenv may no longer be
  // valid after setenv.
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (shared->home / "vazio").c_str(), 1);
  // PATH names a folder in which no browser is found. The setting holds for the whole process, so
  // it is put back right after the call and before the checks; an early return in between would
  // leave later tests without their tools.
  json html = ok("handle-save-receipt-pdf", sale);
  ::setenv("PATH", saved_path.c_str(), 1);
  const std::string hpath = html["path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(hpath, std::regex(pdf_folder().string() + R"(/venda_15_\d{8}_\d{6}\.html)"))) << hpath;
  // The fallback file holds exactly the page that was returned, byte for byte.
  EXPECT_EQ(read_file(hpath), html["html"].get<std::string>());
  // Nothing of the exports is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quintavelor_pdf_") && e.path().filename().string().find(std::to_string(::getpid())) != std::string::npos);
}

TEST_F(Printing, OnlyJsonFalseKeepsTheSavedFileClosed) {
  // A stand-in for the desktop's opener: it writes down what it was asked to open.
  const fs::path bin = shared->home / "bin";
  fs::create_directories(bin);
  const fs::path log = shared->home / "opened.txt";
  {
    std::ofstream s(bin / "xdg-open");
    // The script appends its first argument and a newline to the log. It must get by without other
    // programs, because PATH will hold just this folder: the interpreter is given by its full path
    // and printf is built into the shell.
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // No Chromium either: the HTML fallback is enough to show the opening.
  ::setenv("PATH", bin.c_str(), 1);
  struct Case {
    json open_after;
    bool opened;
  };
  // The values that look false to a person, 0 and the text "false", still open the file, and so
  // does leaving the key out, which the null row stands for.
  const Case cases[] = {{false, false}, {0, true}, {"false", true}, {nullptr, true}, {true, true}};
  for (const auto& c : cases) {
    // An opening recorded by the previous case must not count for this one.
    fs::remove(log);
    json payload = {{"html", "<p>r</p>"}, {"fileName", "abrir"}};
    if (!c.open_after.is_null()) payload["openAfter"] = c.open_after;
    json r = ok("print-report-pdf", payload);
    bool seen = false;
    // The opener may finish after the channel has answered, so the log is polled, for up to about
    // ten seconds when an opening is due. The whole content is compared: the file can exist before
    // its line is written, and a second opening would add another line and fail.
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = fs::exists(log) && read_file(log) == r["path"].get<std::string>() + "\n";
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!c.opened && i == 25) break;  // half a second is plenty for a file that must not come
    }
    EXPECT_EQ(seen, c.opened) << c.open_after.dump();
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(Printing, ReportPage) {
  json r = ok("handle-print-report", {{"title", "Vendas <Dia>"}, {"n", 1}, {"user", kOperator}});
  EXPECT_EQ(r["mode"], "HTML_PREVIEW");
  EXPECT_EQ(r["message"], "Relatório pronto para impressão.");
  // The keys are listed alphabetically, the order in which the page shows them, whatever order the
  // payload was written in.
  const json sent = {{"n", 1}, {"title", "Vendas <Dia>"}, {"user", kOperator}};
  EXPECT_EQ(r["html"], "<!DOCTYPE html><html><head><meta charset='UTF-8'><title>Vendas &lt;Dia&gt;</title></head><body>"
                       "<h2>Vendas &lt;Dia&gt;</h2><pre>" +
                           common::html_escape_report(sent.dump(2)) + "</pre></body></html>");
  // The presence of "html" decides, not its content: an empty string is returned as it is and does
  // not bring up the built-in page.
  EXPECT_EQ(ok("handle-print-report", {{"html", ""}})["html"], "");
  EXPECT_EQ(ok("handle-print-report", {{"html", "<b>x</b>"}})["html"], "<b>x</b>");
}

TEST_F(Printing, PrintersAndTheTestPage) {
  need_cups();
  json list = ok("get-system-printers", json::object());
  ASSERT_TRUE(list.is_array()) << list.dump();
  // The default printer comes first and the others follow by name, although "segunda" was added
  // before "recusa". The names shown are the queue names, not the description given to "escpos",
  // and a queue that rejects jobs is listed too.
  const json expected = json::parse(
      R"J([{"default":true,"displayName":"escpos (Padrão)","name":"escpos"},)J"
      R"J({"default":false,"displayName":"recusa","name":"recusa"},)J"
      R"J({"default":false,"displayName":"segunda","name":"segunda"}])J");
  EXPECT_EQ(list, expected);
  EXPECT_EQ(ok("get-printers", json::object()), list);

  json t = ok("test-printer", {{"printerName", "segunda"}, {"paperFormat", "58mm"}, {"alias", "Caixa 1"}});
  EXPECT_EQ(t, (json{{"success", true}, {"message", "Página de teste enviada com sucesso para 'segunda'!"}}));
  const std::string page = one_job(*shared->other);
  const std::string rule(40, '=');
  // The comparison stops at the date and time, which change with each run; the lines after it are
  // checked from the end. Lines end in carriage return and line feed.
  EXPECT_TRUE(page.starts_with(rule + "\r\nQUINTAVELOR - TESTE DE IMPRESSAO\r\n" + rule + "\r\nImpressora: segunda\r\n"
                                      "Identificacao: Caixa 1\r\nFormato: 58mm\r\nData/Hora: "))
      << page;
  EXPECT_TRUE(page.ends_with("Status: Comunicacao Estabelecida com Sucesso!\r\n" + rule + "\r\n\r\n\r\n")) << page;
  shared->other->clear();
  ok("test-printer", {{"printerName", "segunda"}});
  // With nothing but a name given, the printer's name serves as the identification and the paper
  // is taken to be 80mm.
  EXPECT_NE(one_job(*shared->other).find("Identificacao: segunda\r\nFormato: 80mm\r\n"), std::string::npos);

  EXPECT_EQ(fails("test-printer", json::object()), "Nome da impressora não informado.");
  EXPECT_EQ(fails("test-printer", {{"printerName", "   "}}), "Nome da impressora não informado.");
  // Just the beginning is compared, since the rest of the message comes from the attempt to print.
  EXPECT_TRUE(fails("test-printer", {{"printerName", "fantasma"}}).starts_with("Erro ao imprimir página de teste: "));

  // Answered without a database too; the page-only renders are left to the
  // database's dispatcher while a pool exists.
  auto without = app::dispatch_without_db("get-system-printers", json::object());
  ASSERT_TRUE(without.is_value());
  EXPECT_EQ(without.value, list);
  EXPECT_TRUE(app::dispatch_without_db("handle-print-movement-receipt", json::object(), app::default_router(), true)
                  .is_not_mine());

  // A scheduler that is not running: no printer, no error.
  shared->cups->stop();
  EXPECT_EQ(ok("get-system-printers", json::object()), json::array());
  // The scheduler belongs to the whole process, so it has to run again before this test ends.
  ASSERT_TRUE(shared->cups->start());
}

}  // namespace
}  // namespace qv::devices
