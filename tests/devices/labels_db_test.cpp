// Label templates and label printing through the channels the screens call,
// against the test database and a private CUPS scheduler whose raw queue
// delivers to a capture listener: the seed templates, the template list,
// save and delete, raw ZPL batches, the A4 sheets and PDF files.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/router.hpp"
#include "db/owner_test_env.hpp"
#include "db/row_json.hpp"
#include "db/schema_probe.hpp"
#include "devices/devices_db_fixture.hpp"
#include "devices/labels.hpp"
#include "platform/child_process.hpp"
#include "support/channel_calls.hpp"
#include "support/private_cups.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::devices {
namespace {

namespace fs = std::filesystem;
using app::dispatch_channel;

// State that the tests of the Labels fixture share: the database from the base class, a private
// print scheduler and a listener that keeps what the queue delivers. Data left by one test is
// still there for the next, so tests call reseed() and the fixture clears the settings.
class Shared : public test_db::DocumentsDatabase {
 public:
  Shared() : DocumentsDatabase("/tmp/qv-labels-XXXXXX", 6) {}
  // The listener goes first, then the scheduler, and the base class's own teardown runs last.
  void TearDown() override {
    capture.reset();
    cups.reset();
    DocumentsDatabase::TearDown();
  }
  std::unique_ptr<test::PrivateCups> cups;
  std::unique_ptr<test::CaptureListener> capture;

 protected:
  void made() override {
    cups = std::make_unique<test::PrivateCups>();
    // Without a working scheduler capture stays null and no queue is added; the database part is
    // still usable.
    if (!cups->failure().empty()) return;
    // The listener has to exist before the queue, because the queue is pointed at the port it
    // listens on.
    capture = std::make_unique<test::CaptureListener>();
    ASSERT_EQ(cups->add_raw_queue("etiquetas", capture->port(), "Zebra Balcao"), "");
  }
};

// gtest takes ownership of the environment and deletes it, so nothing here may. The cast is needed
// because the registration returns the base type, while the tests use the members of Shared.
Shared* const shared = static_cast<Shared*>(::testing::AddGlobalTestEnvironment(new Shared));

// Serves twice: as the text the first seed row must hold byte for byte, and as the base from which
// zpl_label() builds expected printouts. A change to the seed has to be made here too.
const std::string kZplSeed =
    "^XA\n^PW320\n^LL200\n^FO12,10^A0N,22,22^FD{{NOME}}^FS\n^FO12,38^BY2,2,50^BCN,50,Y,N,N^FD{{CODIGO_BARRAS}}^FS\n"
    "^FO12,125^A0N,30,30^FDR$ {{PRECO}}^FS\n^FO180,132^A0N,18,18^FD{{VALIDADE}}^FS\n^XZ";

// Tests go through the same channel names as the screens, by way of ok() and fails(), and look at
// the table directly with rows(). The direct view also shows deleted templates, which the list
// channel leaves out.
class Labels : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp keeps the test body from running, so pool() is not dereferenced
    // without a database.
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
    // Drops the label printer a former test may have stored. Tests that expect a preview instead
    // of a print depend on this.
    shared->tdb->exec("DELETE FROM CONFIGURACOES");
  }
  const db::DbPool& pool() { return *shared->pool; }
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool(), channel, payload);
  }
  // The table back to its five seed rows, as a new installation has it.
  void reseed() {
    // The rows must really go, not just be marked deleted: seeding happens for a table without
    // rows. Forgetting the earlier schema check then lets the next list call run it again and
    // insert the five seeds.
    shared->tdb->exec("DELETE FROM ETIQUETA_MODELOS");
    reset_label_templates_schema_check();
    ASSERT_EQ(ok("labels-templates-list", json::object()).size(), 5u);
  }
  // Reads with the admin connection and without a filter on ATIVO. The condition is pasted into
  // the SQL text, so pass literals from the tests only.
  std::vector<json> rows(const std::string& where = "1 = 1") {
    return test::query_json(shared->tdb->admin(), "SELECT * FROM ETIQUETA_MODELOS WHERE " + where + " ORDER BY ID");
  }
  // Gives the lowest id of that name, deleted rows included, or 0 if there is none. A 0 handed on
  // to the save channel would insert a new template, so a misspelt name shows up as an extra row
  // and not as an error.
  int64_t id_of(const std::string& name) {
    auto r = rows("NOME = '" + name + "'");
    return r.empty() ? 0 : r.front()["ID"].get<int64_t>();
  }
  void label_printer(const std::string& name) {
    db::Param p[] = {std::string("IMPRESSORA_ETIQUETAS"), name};
    // Matching on CHAVE makes this an update when the setting exists, so repeated calls leave one
    // row for the key.
    ASSERT_TRUE(shared->tdb->admin().exec(
        "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", p));
  }
  void need_cups() {
    if (!shared->cups->failure().empty()) GTEST_SKIP() << shared->cups->failure();
    // Earlier deliveries are dropped so that wait_for(1) waits for this test's own job.
    shared->capture->clear();
  }
};

// ------------------------------------------------------------- templates

TEST_F(Labels, AFreshDatabaseGetsTheFiveSeedsOnceEvenUnderFourFirstCalls) {
  test::TestDatabase fresh;
  // Four connections let the four calls run side by side instead of queueing for one.
  auto p = db::build_pool(fresh.config(4));
  ASSERT_TRUE(p);
  db::DbPool fresh_pool(*p);
  // The check's state belongs to the process, not to a database: without the reset a result
  // remembered from the shared database could keep this one from being seeded.
  reset_label_templates_schema_check();
  // Sized beforehand so that each thread writes to its own element; growing the vector inside the
  // threads would need a lock.
  std::vector<json> replies(4);
  {
    // The inner block matters: destroying the jthreads joins them, so all replies are written
    // before the loop below reads them.
    std::vector<std::jthread> calls;
    for (int i = 0; i < 4; ++i)
      calls.emplace_back([&, i] {
        // i is captured by value because the loop goes on changing it while the threads run.
        auto o = dispatch_channel(fresh_pool, "labels-templates-list", json::object());
        // An error is stored as a JSON text, which fails the array test below and appears in its
        // message.
        replies[i] = o.is_value() ? o.value : json(o.error);
      });
  }
  for (const json& r : replies) ASSERT_TRUE(r.is_array() && r.size() == 5) << r.dump();
  auto stored = test::query_json(fresh.admin(), "SELECT * FROM ETIQUETA_MODELOS ORDER BY ID");
  ASSERT_EQ(stored.size(), 5u);
  // The shared database comes next, so what was learned about this temporary one must not carry
  // over.
  reset_label_templates_schema_check();

  struct Seed {
    std::string name, entity, language;
    int width, height, columns, is_default;
  };
  // In the order of the ids. PRODUTO has three templates with one default among them; OS and
  // CLIENTE have one each, and it is the default.
  const Seed seeds[] = {
      {"Produto Gôndola 40x25mm (Zebra ZPL)", "PRODUTO", "ZPL", 40, 25, 1, 1},
      {"Produto Gôndola 40x25mm (Argox PPLA)", "PRODUTO", "PPLA", 40, 25, 1, 0},
      {"Produto Folha A4 (Pimaco 3 Colunas)", "PRODUTO", "A4_HTML", 63, 38, 3, 0},
      {"Etiqueta Ordem de Serviço 60x40mm (ZPL)", "OS", "ZPL", 60, 40, 1, 1},
      {"Etiqueta Endereçamento Cliente/Fornecedor (A4)", "CLIENTE", "A4_HTML", 99, 38, 2, 1},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored[i]["NOME"], seeds[i].name);
    EXPECT_EQ(stored[i]["TIPO_ENTIDADE"], seeds[i].entity);
    EXPECT_EQ(stored[i]["LINGUAGEM"], seeds[i].language);
    EXPECT_EQ(stored[i]["LARGURA_MM"], seeds[i].width);
    EXPECT_EQ(stored[i]["ALTURA_MM"], seeds[i].height);
    EXPECT_EQ(stored[i]["COLUNAS"], seeds[i].columns);
    EXPECT_EQ(stored[i]["PADRAO"], seeds[i].is_default);
    EXPECT_EQ(stored[i]["ATIVO"], 1);
  }
  EXPECT_EQ(stored[0]["TEMPLATE_TEXTO"], kZplSeed);
  EXPECT_EQ(stored[1]["TEMPLATE_TEXTO"],
            "\x02L\nD11\n121100001400010{{NOME}}\n1E2204000750010{{CODIGO_BARRAS}}\n141100000150010R$ {{PRECO}}\n"
            "Q0001\nE");
  EXPECT_EQ(stored[2]["TEMPLATE_TEXTO"].get<std::string>().size(), 200u);
  // The A4 product seed is the same text as the built-in card with a meta line, which sheets also
  // use when the chosen template is written in a printer language. The lengths are in bytes and
  // catch an accidental edit of either constant.
  EXPECT_EQ(stored[2]["TEMPLATE_TEXTO"], std::string(kBuiltinProductCardWithMeta));
  EXPECT_EQ(std::string(kBuiltinProductCard).size(), 151u);
  EXPECT_EQ(stored[3]["TEMPLATE_TEXTO"],
            "^XA\n^PW480\n^LL320\n^FO15,15^A0N,28,28^FDOS #{{OS_ID}} - {{CLIENTE}}^FS\n"
            "^FO15,52^A0N,22,22^FD{{EQUIPAMENTO}}^FS\n^FO15,82^A0N,18,18^FDSerie: {{NUMERO_SERIE}}^FS\n"
            "^FO15,112^A0N,18,18^FD{{DEFEITO}}^FS\n^FO15,165^BY2,2,65^BCN,65,Y,N,N^FDOS{{OS_ID}}^FS\n^XZ");
  EXPECT_EQ(stored[4]["TEMPLATE_TEXTO"],
            "<div class=\"lbl-card\"><div class=\"lbl-title\">{{NOME}}</div><div class=\"lbl-meta\">Doc: "
            "{{DOCUMENTO}} | Tel: {{TELEFONE}}</div><div class=\"lbl-meta\">{{ENDERECO}}</div></div>");
  EXPECT_EQ(stored[4]["TEMPLATE_TEXTO"].get<std::string>().size(), 171u);
}

TEST_F(Labels, TheListOrdersByTypeAndDefaultAndFiltersByTrimmedType) {
  reseed();
  auto names = [&](const json& payload) {
    std::vector<std::string> out;
    for (const json& r : ok("labels-templates-list", payload)) out.push_back(r["NOME"]);
    return out;
  };
  // Types come in alphabetical order, CLIENTE, OS, PRODUTO, and within a type the default leads;
  // the two other product templates follow in seed order. Sorted by name, the "Folha" one would
  // stand before the "Gôndola" ones.
  const std::vector<std::string> all = {
      "Etiqueta Endereçamento Cliente/Fornecedor (A4)", "Etiqueta Ordem de Serviço 60x40mm (ZPL)",
      "Produto Gôndola 40x25mm (Zebra ZPL)", "Produto Gôndola 40x25mm (Argox PPLA)",
      "Produto Folha A4 (Pimaco 3 Colunas)"};
  EXPECT_EQ(names(json::object()), all);
  // " os " is trimmed and upper-cased before it is compared; tipo is accepted as another name for
  // the same filter.
  EXPECT_EQ(names({{"tipoEntidade", " os "}}), std::vector<std::string>{all[1]});
  EXPECT_EQ(names({{"tipo", "os"}}), std::vector<std::string>{all[1]});
  // Blank text means no filter, not a type with an empty name.
  EXPECT_EQ(names({{"tipoEntidade", "   "}}), all);
  // With tipoEntidade null the list is unfiltered, even though entityType beside it names a type.
  EXPECT_EQ(names({{"tipoEntidade", nullptr}, {"entityType", "OS"}}), all);
  // A payload that is not an object counts as one without a filter.
  EXPECT_EQ(names(5), all);
  // A type too long to match anything gives an empty list and no database error.
  EXPECT_EQ(names({{"tipo", std::string(30, 'X')}}), std::vector<std::string>{});
  json first = ok("labels-templates-list", {{"tipo", "PRODUTO"}})[0];
  for (const char* key : {"ID", "NOME", "TIPO_ENTIDADE", "LINGUAGEM", "LARGURA_MM", "ALTURA_MM", "COLUNAS",
                          "TEMPLATE_TEXTO", "PADRAO", "ATIVO"})
    EXPECT_TRUE(first.contains(key)) << key;
  // Together with the loop above this proves that the reply has exactly these ten columns.
  EXPECT_EQ(first.size(), 10u);
}

// Each case saves a new template with one odd value and reads back the column it lands in, so what
// is tested is what the table holds, not what the reply says.
TEST_F(Labels, SaveNormalisesTypesLanguagesAndSizes) {
  reseed();
  struct Case {
    json payload;
    std::string column;
    json stored;
  };
  // Whole numbers are clamped: width 5 becomes 15 and 500 becomes 210, columns stay within 1 to 6,
  // height stops at 297. A fraction or a text is not clamped but replaced by the default, so 50.5
  // and "50" both give 40. An unknown type becomes PRODUTO and an unknown language ZPL. Keys work
  // in either spelling, larguraMm style or column name.
  const Case cases[] = {
      {{{"tipoEntidade", "fornecedor"}}, "TIPO_ENTIDADE", "FORNECEDOR"},
      {{{"TIPO_ENTIDADE", "estoque"}}, "TIPO_ENTIDADE", "PRODUTO"},
      {{{"linguagem", "epl"}}, "LINGUAGEM", "ZPL"},
      {{{"linguagem", " a4_html "}}, "LINGUAGEM", "A4_HTML"},
      {{{"larguraMm", 5}}, "LARGURA_MM", 15},
      {{{"larguraMm", 500}}, "LARGURA_MM", 210},
      {{{"larguraMm", 50.5}}, "LARGURA_MM", 40},
      {{{"larguraMm", "50"}}, "LARGURA_MM", 40},
      {{{"colunas", 0}}, "COLUNAS", 1},
      {{{"colunas", 9}}, "COLUNAS", 6},
      {{{"alturaMm", 400}}, "ALTURA_MM", 297},
      {{{"alturaMm", 12}}, "ALTURA_MM", 12},
      {{{"templateTexto", "  ^XA^XZ  "}}, "TEMPLATE_TEXTO", "^XA^XZ"},
      {json::object(), "TEMPLATE_TEXTO", ""},
  };
  for (const Case& c : cases) {
    json payload = c.payload;
    // The name is added to every case because a save without one is refused before any other value
    // counts.
    payload["nome"] = "Caso";
    json r = ok("labels-templates-save", payload);
    ASSERT_EQ(r["success"], true);
    auto row = rows("ID = " + std::to_string(r["id"].get<int64_t>()));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][c.column], c.stored) << c.payload.dump();
    EXPECT_EQ(row[0]["ATIVO"], 1);
  }
  const size_t before = rows().size();
  EXPECT_EQ(fails("labels-templates-save", {{"nome", "   "}, {"tipo", "OS"}}), "Informe o nome do modelo de etiqueta.");
  EXPECT_EQ(fails("labels-templates-save", json::object()), "Informe o nome do modelo de etiqueta.");
  // A refused save must leave no row behind.
  EXPECT_EQ(rows().size(), before);
  // Zero and negative ids insert; a positive one updates that row, deleted or not.
  EXPECT_GT(ok("labels-templates-save", {{"nome", "Novo"}, {"id", -4}})["id"].get<int64_t>(), 0);
  const int64_t id = id_of("Novo");
  // Column-style upper-case keys work for an update as well, ID included, and the language is
  // still normalised.
  EXPECT_EQ(ok("labels-templates-save", {{"ID", id}, {"NOME", "Renomeado"}, {"LINGUAGEM", "ppla"}})["id"], id);
  EXPECT_EQ(rows("ID = " + std::to_string(id))[0]["LINGUAGEM"], "PPLA");
  // An id that matches no row still answers success and echoes the id, so the reply is no proof
  // that a template exists.
  EXPECT_EQ(ok("labels-templates-save", {{"id", 999999}, {"nome", "Fantasma"}}), (json{{"success", true}, {"id", 999999}}));
}

TEST_F(Labels, ADefaultClearsTheOthersOfItsTypeOnlyForTrueOrNonZeroIntegers) {
  reseed();
  const int64_t zpl = id_of("Produto Gôndola 40x25mm (Zebra ZPL)");
  const int64_t ppla = id_of("Produto Gôndola 40x25mm (Argox PPLA)");
  // Lists the default rows of all types, deleted ones included, which is how the checks below
  // notice a flag set on a template that the list no longer shows.
  auto defaults = [&] {
    std::vector<int64_t> out;
    for (const json& r : rows("PADRAO = 1")) out.push_back(r["ID"]);
    return out;
  };
  const std::vector<int64_t> seeded = defaults();
  // One default for each of the three types that have seeds.
  ASSERT_EQ(seeded.size(), 3u);
  // The text "1" is not taken as true: the new row is no default, and the existing defaults keep
  // their flag.
  ok("labels-templates-save", {{"nome", "Texto um"}, {"padrao", "1"}});
  EXPECT_EQ(defaults(), seeded);
  ok("labels-templates-delete", ppla);
  // Any integer other than zero counts as true, hence the 2. Saving changes the flag on a deleted
  // row but does not bring the row back.
  ok("labels-templates-save", {{"id", ppla}, {"nome", "PPLA"}, {"linguagem", "PPLA"}, {"padrao", 2}});
  // The deleted template became the default and stays deleted; the ZPL one lost it.
  auto after = rows("TIPO_ENTIDADE = 'PRODUTO' AND PADRAO = 1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["ID"], ppla);
  EXPECT_EQ(after[0]["ATIVO"], 0);
  EXPECT_EQ(rows("ID = " + std::to_string(zpl))[0]["PADRAO"], 0);
  // The OS and CLIENTE defaults are untouched, because clearing stays within the saved template's
  // type.
  EXPECT_EQ(rows("TIPO_ENTIDADE <> 'PRODUTO' AND PADRAO = 1").size(), 2u);
  // A real true moves the flag back, and the former holder loses it even though it is deleted.
  ok("labels-templates-save", {{"id", zpl}, {"nome", "ZPL"}, {"padrao", true}});
  EXPECT_EQ(rows("ID = " + std::to_string(zpl))[0]["PADRAO"], 1);
  EXPECT_EQ(rows("ID = " + std::to_string(ppla))[0]["PADRAO"], 0);
}

// Deleting sets ATIVO to 0 and keeps the row. That is what stops the seeds from coming back: the
// table is not empty, it merely has nothing to list.
TEST_F(Labels, DeletingEveryTemplateLeavesTheListEmptyForGood) {
  reseed();
  const int64_t os = id_of("Etiqueta Ordem de Serviço 60x40mm (ZPL)");
  ASSERT_GT(os, 0);
  EXPECT_EQ(ok("labels-templates-delete", os), (json{{"success", true}}));
  EXPECT_EQ(ok("labels-templates-list", {{"tipo", "OS"}}), json::array());
  // Deleting an unknown id is not an error.
  EXPECT_EQ(ok("labels-templates-delete", {{"id", 987654}}), (json{{"success", true}}));
  // The loop runs over the reply of a single list call, so the deletions do not disturb it.
  for (const json& r : ok("labels-templates-list", json::object())) ok("labels-templates-delete", {{"id", r["ID"]}});
  EXPECT_EQ(ok("labels-templates-list", json::object()), json::array());
  // Forces the check to run anew, as after a restart; it finds rows and adds no seeds.
  reset_label_templates_schema_check();
  EXPECT_EQ(ok("labels-templates-list", json::object()), json::array());
  EXPECT_EQ(rows().size(), 5u);
}

// --------------------------------------------------------------- printing

const json kProductForm = {{"descricao", "Caderno"}, {"codigo_barras", "7891234567895"}, {"preco_venda", 12.5},
                           {"unidade_saida", "UN"}};

// Builds the bytes expected for one label from the ZPL seed. The expiry date is always blank, and
// the final line feed is the one that ends each label in a batch.
std::string zpl_label(const std::string& name, const std::string& code, const std::string& price) {
  std::string s = kZplSeed;
  auto put = [&](const std::string& ph, const std::string& v) {
    // The search starts at the front again after each replacement, so a value must not contain its
    // own placeholder or the loop would not end.
    for (size_t pos; (pos = s.find(ph)) != std::string::npos;) s.replace(pos, ph.size(), v);
  };
  put("{{NOME}}", name);
  put("{{CODIGO_BARRAS}}", code);
  put("{{PRECO}}", price);
  put("{{VALIDADE}}", "");
  return s + "\n";
}

TEST_F(Labels, TheProductFormPrintsTheDefaultZplToTheLabelPrinter) {
  need_cups();
  reseed();
  label_printer("etiquetas");
  json r = ok("handle-print-label", kProductForm);
  // The form's 12.5 prints as 12,50: two decimals and a comma.
  const std::string expected = zpl_label("Caderno", "7891234567895", "12,50");
  // Delivery goes through the scheduler and takes a moment after the channel has answered, so the
  // capture is read only once a job has arrived.
  ASSERT_TRUE(shared->capture->wait_for(1));
  EXPECT_EQ(shared->capture->received().back(), expected);
  EXPECT_EQ(r, (json{{"success", true},
                     {"mode", "ZPL"},
                     {"printerName", "etiquetas"},
                     {"bytesSent", expected.size()},
                     {"message", "Etiqueta(s) enviada(s) em ZPL para 'etiquetas'."}}));

  // Three copies of one item: three labels, each ended by a line feed.
  shared->capture->clear();
  // The item has no barcode, so its ID 9 is printed in that place, and the price text "3" becomes
  // 3,00.
  json three = ok("labels-print", {{"templateId", id_of("Produto Gôndola 40x25mm (Zebra ZPL)")},
                                   {"items", {{{"DESCRICAO", "Caderno"}, {"ID", 9}, {"PRECO_VENDA", "3"}, {"copias", 3}}}}});
  const std::string one = zpl_label("Caderno", "9", "3,00");
  ASSERT_TRUE(shared->capture->wait_for(1));
  // All copies travel in one job. Were they sent one by one, the last delivery would hold a single
  // label and this comparison would fail.
  EXPECT_EQ(shared->capture->received().back(), one + one + one);
  EXPECT_EQ(three["bytesSent"], 3 * one.size());

  // A printer that does not exist: the raw printing's failure, no sheet.
  EXPECT_EQ(fails("labels-print", {{"printerName", "Nao Existe"}, {"itens", {kProductForm}}}),
            "Não foi possível abrir a impressora 'Nao Existe' no sistema (CUPS).");
}

TEST_F(Labels, WithoutALabelPrinterTheZplBecomesAnA4Preview) {
  reseed();
  // No printer is named in the payload, and SetUp has emptied the settings, so there is nowhere to
  // send the commands.
  json r = ok("handle-print-label", kProductForm);
  EXPECT_EQ(r["mode"], "A4_HTML_FALLBACK");
  EXPECT_EQ(r["message"], "Nenhuma etiquetadora configurada. Pré-visualização A4 gerada.");
  // The preview holds the same bytes that would have gone to the printer.
  EXPECT_EQ(r["rawPreview"], zpl_label("Caderno", "7891234567895", "12,50"));
  const std::string html = r["html"];
  // The sheet is laid out in three columns of 63 mm although the ZPL template itself is 40 mm wide
  // with one column.
  EXPECT_NE(html.find("grid-template-columns: repeat(3, 63mm);"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"lbl-meta\"> </div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"lbl-price\">R$ 12,50</div>"), std::string::npos);
}

TEST_F(Labels, ItemValuesInRawAndOnTheSheet) {
  reseed();
  const int64_t a4 = id_of("Produto Folha A4 (Pimaco 3 Colunas)");
  // Works because no printer is set and the product default is ZPL: the reply then carries the raw
  // text. A changed default or a stored printer would leave rawPreview out or alter it.
  auto raw = [&](const json& item) {
    return ok("labels-print", {{"items", {item}}})["rawPreview"].get<std::string>();
  };
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
    return n;
  };
  struct Copies {
    json value;
    size_t labels;
  };
  // Copies stay between 1 and 500, so 501 prints 500. A text "2" and the fraction type 2.0 do not
  // count as integers and give one label, like 0 and -3. Each label has one ^XA, which makes
  // counting it enough.
  for (const Copies& c : {Copies{0, 1}, Copies{501, 500}, Copies{"2", 1}, Copies{-3, 1}, Copies{2.0, 1}, Copies{7, 7}})
    EXPECT_EQ(count(raw({{"nome", "X"}, {"copias", c.value}}), "^XA"), c.labels) << c.value.dump();
  // quantidade is read when copias is absent.
  EXPECT_EQ(count(raw({{"nome", "X"}, {"quantidade", 4}}), "^XA"), 4u);

  struct Price {
    json value;
    std::string text;
  };
  // A comma or a point may mark the decimals in a text: "12,5" is 12,50 and "1234.567" rounds to
  // 1234,57 with no thousands separator. Text that is not a plain number, or null, prints 0,00 and
  // does not stop the label.
  for (const Price& p : {Price{"12,5", "12,50"}, Price{3, "3,00"}, Price{"R$ 3", "0,00"}, Price{nullptr, "0,00"},
                         Price{"1234.567", "1234,57"}})
    EXPECT_NE(raw({{"preco", p.value}}).find("^FDR$ " + p.text + "^FS"), std::string::npos) << p.value.dump();

  // A 40-character accented name: its first 36, folded, in raw; whole and
  // escaped on the sheet.
  const std::string name = "Pão de Açúcar & Cia <Especial> Integral!";  // 40 characters
  EXPECT_NE(raw({{"DESCRICAO", name}}).find("^FDPao de Acucar & Cia <Especial> Integ^FS"), std::string::npos);
  json sheet = ok("labels-print", {{"templateId", a4}, {"items", {{{"DESCRICAO", name}}}}});
  EXPECT_EQ(sheet["mode"], "A4_HTML");
  EXPECT_EQ(sheet["message"], "Etiquetas prontas para impressão.");
  EXPECT_NE(sheet["html"].get<std::string>().find(
                "<div class=\"lbl-title\">Pão de Açúcar &amp; Cia &lt;Especial&gt; Integral!</div>"),
            std::string::npos);

  // No barcode: the code in its place. Commands in a name print as blanks.
  EXPECT_NE(raw({{"ID", 42}}).find("^FD42^FS"), std::string::npos);
  const std::string injected = raw({{"nome", "Bolo^FD^XZ~JA\x1B" "p"}});
  EXPECT_NE(injected.find("^FDBolo FD XZ JA p^FS"), std::string::npos) << injected;
  // The one ^XZ left is the template's own, so a value cannot end its label early and start
  // another.
  EXPECT_EQ(count(injected, "^XZ"), 1u);

  // A later placeholder inside a value is replaced too.
  EXPECT_NE(raw({{"nome", "Lote {{LOTE}}"}, {"lote", "L9"}}).find("^FDLote L9^FS"), std::string::npos);
  // An element that is not an object: once, empty, 0,00.
  json odd = ok("labels-print", {{"items", {"texto"}}});
  EXPECT_EQ(odd["rawPreview"], zpl_label("", "", "0,00"));
}

TEST_F(Labels, TemplateChoiceAndRefusals) {
  reseed();
  // The id is fetched before the deletion and used after it, as a screen with an outdated list
  // would do.
  const int64_t zpl = id_of("Produto Gôndola 40x25mm (Zebra ZPL)");
  ok("labels-templates-delete", zpl);
  // A deleted template's id: the built-in card on an A4 sheet, not the type's default.
  json r = ok("labels-print", {{"templateId", zpl}, {"items", {{{"nome", "Caneta"}, {"preco", 2}}}}});
  EXPECT_EQ(r["mode"], "A4_HTML");
  const std::string card =
      "<div class=\"lbl-card\"><div class=\"lbl-title\">Caneta</div><div class=\"lbl-code\"></div>"
      "<div class=\"lbl-price\">R$ 2,00</div></div>";
  // The closing tags are part of the search text, which proves that this card is the only one on
  // the sheet.
  EXPECT_NE(r["html"].get<std::string>().find("<body><div class=\"lbl-grid\">" + card + "</div></body>\n</html>"),
            std::string::npos);
  // With the ZPL seed gone, the PRODUTO default falls to the lowest active id: PPLA.
  json ppla = ok("handle-print-label", kProductForm);
  EXPECT_EQ(ppla["rawPreview"], "\x02L\nD11\n121100001400010Caderno\n1E2204000750010" "7891234567895\n"
                                "141100000150010R$ 12,50\nQ0001\nE\n");
  // A lower-case override selects the raw batch; a ZPL template laid out as
  // a sheet shows the product card with its meta line, not its commands.
  const int64_t os = id_of("Etiqueta Ordem de Serviço 60x40mm (ZPL)");
  // The fallback mode shows that the raw path was taken: a template that is laid out as a sheet
  // from the start answers A4_HTML, as the next call does.
  EXPECT_EQ(ok("labels-print", {{"templateId", os}, {"format", "zpl"}, {"itens", {{{"OS_ID", 5}}}}})["mode"],
            "A4_HTML_FALLBACK");
  json as_sheet = ok("labels-print", {{"templateId", os}, {"format", "A4_HTML"}, {"itens", {{{"nome", "Ana"}}}}});
  EXPECT_EQ(as_sheet["mode"], "A4_HTML");
  EXPECT_EQ(as_sheet["html"].get<std::string>().find("^XA"), std::string::npos);
  EXPECT_NE(as_sheet["html"].get<std::string>().find("<div class=\"lbl-meta\"> </div>"), std::string::npos);

  // A type longer than any stored one has no template.
  EXPECT_EQ(ok("labels-print", {{"tipo", std::string(30, 'X')}, {"nome", "Ana"}})["mode"], "A4_HTML");
  // A payload that is not an object has no item at all, while an empty list is a selection with
  // nothing chosen; the two get different messages.
  EXPECT_EQ(fails("labels-print", 7), "Nenhum item informado para impressão de etiqueta.");
  EXPECT_EQ(fails("labels-print", {{"items", json::array()}}), "Selecione ao menos um item para imprimir etiqueta.");
  // An empty list is not replaced by the payload's own fields, even where these describe a
  // printable product.
  EXPECT_EQ(fails("handle-print-label", {{"itens", json::array()}, {"descricao", "Caderno"}}),
            "Selecione ao menos um item para imprimir etiqueta.");
  // "items" holding a text: the payload itself is the item.
  EXPECT_NE(ok("labels-print", {{"items", "x"}, {"nome", "Lapis"}})["rawPreview"].get<std::string>().find(
                "\n121100001400010Lapis\n"),
            std::string::npos);
}

TEST_F(Labels, SavePdfWritesAnEtiquetasFile) {
  reseed();
  json r = ok("labels-print", {{"savePdf", true}, {"items", {kProductForm}}});
  ASSERT_EQ(r["mode"], "PDF");
  const fs::path path = r["path"].get<std::string>();
  EXPECT_EQ(r["message"], "PDF de etiquetas salvo em: " + path.string());
  // Compared with the test's own home directory, so a file written anywhere else fails.
  EXPECT_EQ(path.parent_path(), shared->home / "docs" / "Quintavelor" / "PDFs");
  EXPECT_TRUE(path.filename().string().starts_with("etiquetas_")) << path;
  // Stops before pdfinfo is run on a page that was saved as HTML because no Chromium was found.
  ASSERT_EQ(path.extension(), ".pdf") << "sem Chromium a página foi salva como HTML";
  platform::ChildCommand info{.program = "/usr/bin/pdfinfo", .args = {path.string()},
                              .time_limit = std::chrono::seconds(20)};
  auto i = platform::run_child(info);
  // If the program could not be started there is no stderr to show, so the message then uses the
  // launch error's text.
  ASSERT_TRUE(i && i->succeeded()) << (i ? i->err : i.error().text);
  // pdfinfo puts this name after the measured page size, so the check covers the paper of the
  // finished file and not just the style sheet.
  EXPECT_NE(i->out.find("(A4)"), std::string::npos) << i->out;
  // The ZPL default on the sheet: the product card with its meta line.
  EXPECT_NE(r["html"].get<std::string>().find("<div class=\"lbl-price\">R$ 12,50</div><div class=\"lbl-meta\"> </div>"),
            std::string::npos);
}

// A terminal waits for its server to upgrade: without the table every label
// operation answers the owner's refusal, and nothing is made.
TEST(LabelsTerminal, WithoutTheTableEveryOperationAnswersTheServersRefusal) {
  test::OwnerSetup env;
  env.become_terminal();
  // A check remembered from an earlier test would claim that the table is in place, and the calls
  // would get past the refusal.
  reset_label_templates_schema_check();
  auto pool = env.app_pool();
  // The payloads are ones these channels would otherwise accept, so the refusal can only come from
  // the missing table.
  const std::pair<const char*, json> calls[] = {
      {"labels-templates-list", json::object()},
      {"labels-templates-save", {{"nome", "X"}}},
      {"labels-templates-delete", 1},
      {"labels-print", {{"nome", "X"}}},
      {"handle-print-label", {{"descricao", "X"}}},
  };
  for (const auto& [channel, payload] : calls) {
    auto o = dispatch_channel(pool, channel, payload);
    ASSERT_TRUE(o.is_error()) << channel;
    EXPECT_EQ(o.error, db::kTerminalSchemaRefusal) << channel;
  }
  // The refused calls, the saving one among them, must not have created the table on the way.
  EXPECT_FALSE(*db::table_exists(pool, "ETIQUETA_MODELOS"));
  // Leaves no remembered refusal for tests that run later in the same process.
  reset_label_templates_schema_check();
}

}  // namespace
}  // namespace qv::devices
