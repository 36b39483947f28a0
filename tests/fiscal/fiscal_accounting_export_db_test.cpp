// The monthly accounting package through its channel on a real database:
// the folders and names of the entries, the purchases, the summary sheet as
// python's csv reads it, the month's bounds and the destination folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/fiscal_operations.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "stock/purchases.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// One database and one documents folder for the whole program. The folder has the process id in
// its name, so parallel runs do not write into each other's packages, and the variable is set
// before the base class starts. On the way out the database closes first and the folder goes last.
class SharedDatabase : public test_db::FiscalDatabase {
 public:
  SharedDatabase() : FiscalDatabase(3) {}
  void SetUp() override {
    documents = fs::temp_directory_path() / ("qv-docs-" + std::to_string(::getpid()));
    fs::create_directories(documents);
    ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    FiscalDatabase::SetUp();
  }
  void TearDown() override {
    FiscalDatabase::TearDown();
    fs::remove_all(documents);
  }
  fs::path documents;

 protected:
  // The tests fill COMPRAS_NOTAS beside the fiscal tables, so the stock and purchase steps are
  // registered too.
  void register_steps() override {
    stock::register_stock_schema_functions();
    stock::register_purchases_schema_functions();
    app::register_module_base_tables(db::process_schema_registry());
  }
};

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership and
// deletes the object, so this pointer is only for access.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// Error output is joined to the result, and a non-zero exit adds "[falhou]", so a failed tool
// cannot equal an expected text.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) out += "[falhou]";
  }
  return out;
}

class AccountingExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    // The database is shared by all tests here, so each starts by emptying the two tables the
    // export counts.
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    exec("DELETE FROM COMPRAS_NOTAS");
  }
  // Goes through the router with an administrator's session attached, so the channel's own
  // handling of the payload is tested along with the export.
  DispatchOutcome call(const json& payload) {
    return app::dispatch_channel(*kEnv->pool, "fiscal-export-accounting",
                                 app::attach_session_user(payload, "fiscal-export-accounting", kAdmin));
  }
  json ok(const json& payload) {
    auto o = call(payload);
    EXPECT_TRUE(o.is_value()) << payload.dump() << ": " << o.error;
    return o.value;
  }
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // An empty key or XML goes in as an empty Param, not as empty text, while a string of blanks is
  // stored as it is. The returned ID is needed because file names built for documents without a
  // usable key contain it.
  int64_t document(const std::string& model, int serie, int numero, const std::string& status, const std::string& key,
                   const std::string& when, double total, const std::string& xml) {
    auto r = kEnv->tdb->admin().query(
        "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, "
        "VALOR_TOTAL, XML_ENVIO) VALUES ('NFE', ?, ?, ?, ?, CAST(? AS TIMESTAMP), ?, 'HOMOLOGACAO', ?, ?) RETURNING ID",
        std::vector<db::Param>{model, int64_t{serie}, int64_t{numero}, key.empty() ? db::Param{} : db::Param{key}, when,
                               status, total, xml.empty() ? db::Param{} : db::Param{xml}});
    EXPECT_TRUE(r && !r->empty()) << (r ? "" : r.error().text());
    return std::get<int64_t>((*r)[0][0].value);
  }
  // The emission date is bound as plain text and the entry date is cast to a timestamp, which is
  // why the sheet can show "2025-03-09" without a time. Each purchase has the total 250.4, shown
  // as "250.40".
  int64_t purchase(const std::string& numero, const std::string& key, const std::string& emission,
                   const std::string& entry, const std::string& xml) {
    auto r = kEnv->tdb->admin().query(
        "INSERT INTO COMPRAS_NOTAS (NUMERO, SERIE, CHAVE_ACESSO, DATA_EMISSAO, DATA_ENTRADA, VALOR_TOTAL, STATUS, "
        "XML_ORIGINAL) VALUES (?, '1', ?, ?, CAST(? AS TIMESTAMP), 250.4, 'IMPORTADA', ?) RETURNING ID",
        std::vector<db::Param>{numero, key.empty() ? db::Param{} : db::Param{key},
                               emission.empty() ? db::Param{} : db::Param{emission}, entry,
                               xml.empty() ? db::Param{} : db::Param{xml}});
    EXPECT_TRUE(r && !r->empty()) << (r ? "" : r.error().text());
    return std::get<int64_t>((*r)[0][0].value);
  }
  // The names in the archive, in order, and the summary sheet's rows as
  // python's csv module reads them (one JSON array per line).
  std::string names(const std::string& zip) {
    // testzip reads every entry and returns None when all checksums match, so a damaged archive
    // ends in a Python error instead of a list.
    return shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                 "print('\\n'.join(i.filename for i in z.infolist()))\" " + zip);
  }
  std::string sheet_raw(const std::string& zip) {
    return shell("unzip -p " + zip + " resumo_mensal.csv");
  }
  std::string sheet_rows(const std::string& zip) {
    // Decoding as utf-8-sig drops the byte order mark, which would otherwise stick to the first
    // heading; newline='' leaves the line ends to the csv reader.
    return shell("python3 -c \"import zipfile,sys,csv,io,json; z=zipfile.ZipFile(sys.argv[1]); "
                 "t=z.read('resumo_mensal.csv').decode('utf-8-sig'); "
                 "[print(json.dumps(r, ensure_ascii=False)) for r in csv.reader(io.StringIO(t, newline=''), delimiter=';')]\" " +
                 zip);
  }
};

const std::string kKey1 = "35250312345678000199550010000000011000000011";
const std::string kKey2 = "35250312345678000199550010000000021000000022";

TEST_F(AccountingExport, MonthPackageFoldersNamesPurchasesAndSheet) {
  // The first and last seconds of March, here and in the NFSE row, both belong to the month.
  const auto a = document("55", 1, 1, "AUTORIZADO", kKey1, "2025-03-01 00:00:00", 10.5, "<nfeProc>1</nfeProc>");
  // Mixed case in the status still leads to the Canceladas folder, and the sheet shows it in
  // capitals.
  const auto b = document("55", 1, 2, "Cancelado", kKey2, "2025-03-10 12:30:05", 20, "<nfeProc>2</nfeProc>");
  // A rejected document is filed under Autorizadas, its key loses the dash in the file name, and
  // 99.999 is rounded to 100.00.
  const auto c = document("55", 1, 3, "REJEITADO", "3525-99", "2025-03-11 08:00:00", 99.999, "<NFe>3</NFe>");
  const auto d = document("65", 2, 7, "AUTORIZADO", "", "2025-03-20 10:00:00", 5, "<NFe>7</NFe>");
  // A key from outside that would climb out of the folder keeps only its
  // letters and digits; one with none of them takes the built name.
  const auto e = document("NFSE", 1, 9, "CANCELADO", "../../etc", "2025-03-31 23:59:59", 300, "<NFSe/>");
  const auto f = document("55", 1, 10, "AUTORIZADO", "../", "2025-03-15 00:00:00", 1, "<NFe>10</NFe>");
  // XML made of blanks counts as none: the document gets a row in the sheet but no file.
  document("55", 1, 11, "PENDENTE", "", "2025-03-16 00:00:00", 7.25, "   ");
  // One second before March and the first second of April are both left out.
  document("55", 1, 12, "AUTORIZADO", "", "2025-02-28 23:59:59", 1, "<fev/>");
  document("55", 1, 13, "AUTORIZADO", "", "2025-04-01 00:00:00", 1, "<abr/>");
  // The emission date decides the month, and the entry date only stands in when there is none. So
  // 501 counts although it came in during April, 502 counts by its entry, and 504, issued in
  // April, does not. 503 counts but has no XML to pack.
  purchase("501", kKey1, "2025-03-05T09:00:00", "2025-04-02 10:00:00", "<nfeProc>compra</nfeProc>");
  const auto p2 = purchase("502", "", "", "2025-03-07 10:00:00", "<nfeProc>sem chave</nfeProc>");
  purchase("503", kKey2, "2025-03-09", "2025-03-09 10:00:00", "");
  purchase("504", "", "2025-04-01", "2025-03-30 10:00:00", "<abr/>");

  const json r = ok({{"mes", 3}, {"ano", 2025}});
  const std::string path = (kEnv->documents / "Quintavelor" / "Contabilidade" / "pacote_fiscal_2025_03.zip").string();
  EXPECT_EQ(r["path"], path);
  EXPECT_EQ(r["totalDocumentos"], 7);
  EXPECT_EQ(r["totalCompras"], 3);
  // Six documents with XML, two purchases with XML and the sheet make 9; the totals of 7 and 3
  // also count the rows without a file.
  EXPECT_EQ(r["totalArquivosZip"], 9);
  EXPECT_EQ(r["sizeBytes"], fs::file_size(path));
  EXPECT_EQ(r["message"], "Pacote fiscal 03/2025 (7 emitidos, 3 compras) salvo em: " + path);
  EXPECT_EQ(r["mes"], 3);
  EXPECT_EQ(r["ano"], 2025);
  EXPECT_NE(shell("unzip -t " + path).find("No errors detected"), std::string::npos);

  // Documents come first, then purchases, then the sheet. The document dated the 15th follows the
  // one of the 31st, so the order is that of insertion, not of date. NFS-e has no subfolder by
  // status.
  EXPECT_EQ(names(path), "NF-e/Autorizadas/" + kKey1 + ".xml\nNF-e/Canceladas/" + kKey2 +
                             ".xml\nNF-e/Autorizadas/352599.xml\nNFC-e/Autorizadas/mod65_s2_n7_id" + std::to_string(d) +
                             ".xml\nNFS-e/etc.xml\nNF-e/Autorizadas/mod55_s1_n10_id" + std::to_string(f) +
                             ".xml\nCompras_Entrada/" + kKey1 + ".xml\nCompras_Entrada/compra_" + std::to_string(p2) +
                             ".xml\nresumo_mensal.csv\n");
  EXPECT_EQ(shell("unzip -p " + path + " NF-e/Canceladas/" + kKey2 + ".xml"), "<nfeProc>2</nfeProc>");
  (void)a, (void)b, (void)c, (void)e;

  const std::string raw = sheet_raw(path);
  // The file starts with the UTF-8 byte order mark. Rows are separated by CRLF, and none follows
  // the last row.
  EXPECT_EQ(raw.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(raw.find("VALOR_TOTAL\r\nEMITIDO;55;1;1;AUTORIZADO;"), std::string::npos);
  EXPECT_NE(raw.back(), '\n');
  // The sheet keeps keys as stored, even "../../etc"; only the names of the files are reduced to
  // letters and digits.
  EXPECT_EQ(sheet_rows(path),
            R"(["ORIGEM", "MODELO", "SERIE", "NUMERO", "STATUS", "CHAVE_ACESSO", "DATA_EMISSAO", "VALOR_TOTAL"]
["EMITIDO", "55", "1", "1", "AUTORIZADO", ")" + kKey1 + R"(", "2025-03-01T00:00:00", "10.50"]
["EMITIDO", "55", "1", "2", "CANCELADO", ")" + kKey2 + R"(", "2025-03-10T12:30:05", "20.00"]
["EMITIDO", "55", "1", "3", "REJEITADO", "3525-99", "2025-03-11T08:00:00", "100.00"]
["EMITIDO", "65", "2", "7", "AUTORIZADO", "", "2025-03-20T10:00:00", "5.00"]
["EMITIDO", "NFSE", "1", "9", "CANCELADO", "../../etc", "2025-03-31T23:59:59", "300.00"]
["EMITIDO", "55", "1", "10", "AUTORIZADO", "../", "2025-03-15T00:00:00", "1.00"]
["EMITIDO", "55", "1", "11", "PENDENTE", "", "2025-03-16T00:00:00", "7.25"]
["COMPRA", "55", "1", "501", "IMPORTADA", ")" + kKey1 + R"(", "2025-03-05T09:00:00", "250.40"]
["COMPRA", "55", "1", "502", "IMPORTADA", "", "", "250.40"]
["COMPRA", "55", "1", "503", "IMPORTADA", ")" + kKey2 + R"(", "2025-03-09", "250.40"]
)");

  // Exported again, the package is replaced by one of the data of the moment.
  exec("DELETE FROM COMPRAS_NOTAS");
  const json again = ok({{"mes", 3}, {"ano", 2025}});
  EXPECT_EQ(again["totalCompras"], 0);
  EXPECT_EQ(again["sizeBytes"], fs::file_size(path));
  // No temporary file may remain beside the finished package.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AccountingExport, EmptyMonthAndTheMonthsBounds) {
  // A month without data is not an error: the package holds only the sheet, and the sheet only its
  // headings, without a line end.
  const json r = ok({{"mes", 6}, {"ano", 2031}});
  EXPECT_EQ(r["totalDocumentos"], 0);
  EXPECT_EQ(r["totalArquivosZip"], 1);
  EXPECT_EQ(sheet_raw(r["path"].get<std::string>()),
            "\xEF\xBB\xBFORIGEM;MODELO;SERIE;NUMERO;STATUS;CHAVE_ACESSO;DATA_EMISSAO;VALOR_TOTAL");

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  struct Case {
    json payload;
    int mes, ano;
  };
  // Whole numbers are brought into 1 to 12 and 2000 to 2100: 13 becomes 12 and 1999 becomes 2000.
  // The largest unsigned 64-bit value must give 2100; read as signed it would be -1 and give 2000.
  // Text, fractions and even 2024.0 are not taken as whole numbers, and like a missing year they
  // fall back to the current local date.
  const Case cases[] = {
      {{{"mes", 0}, {"ano", 1999}}, 1, 2000},
      {{{"mes", 13}, {"ano", 2150}}, 12, 2100},
      {{{"mes", -5}, {"ano", 18446744073709551615ull}}, 1, 2100},
      {{{"mes", "3"}, {"ano", 2024.0}}, local.tm_mon + 1, local.tm_year + 1900},
      {{{"mes", 2.5}}, local.tm_mon + 1, local.tm_year + 1900},
  };
  for (const auto& c : cases) {
    const json o = ok(c.payload);
    EXPECT_EQ(o["mes"], c.mes) << c.payload.dump();
    EXPECT_EQ(o["ano"], c.ano) << c.payload.dump();
  }
}

TEST_F(AccountingExport, DestinationFolder) {
  const fs::path inside = kEnv->documents / "Quintavelor" / "Escritorio" / "Marco";
  // The blanks around the path are trimmed and the missing folders are created.
  const json r = ok({{"mes", 3}, {"ano", 2025}, {"targetDir", " " + inside.string() + " "}});
  EXPECT_EQ(r["path"], (inside / "pacote_fiscal_2025_03.zip").string());
  EXPECT_TRUE(fs::exists(inside / "pacote_fiscal_2025_03.zip"));

  // A folder of only blanks means the default one.
  const json blank = ok({{"mes", 3}, {"ano", 2025}, {"targetDir", "   "}});
  EXPECT_EQ(blank["path"], (kEnv->documents / "Quintavelor" / "Contabilidade" / "pacote_fiscal_2025_03.zip").string());

  const fs::path file = kEnv->documents / "Quintavelor" / "arquivo.txt";
  // The unnamed stream is closed at the end of this statement, so the file exists before the call.
  // Its folder was made by the exports above, which therefore have to come first.
  std::ofstream(file) << "x";
  auto o = call({{"mes", 3}, {"ano", 2025}, {"targetDir", file.string()}});
  ASSERT_TRUE(o.is_error());
  EXPECT_TRUE(o.error.starts_with("Falha ao criar pasta de exportação contábil: ")) << o.error;
  // The text must go on after the colon with the reason for the failure.
  EXPECT_NE(o.error, "Falha ao criar pasta de exportação contábil: ");

  // Three ways out of the permitted folder: a path elsewhere, one that leaves through "..", and
  // the documents folder itself, which is the parent of the permitted one.
  const std::vector<std::string> outside_folders{
      "/tmp/qv-contabil-fora", (kEnv->documents / "Quintavelor" / ".." / "x").string(), kEnv->documents.string()};
  for (const auto& outside : outside_folders) {
    auto refused = call({{"mes", 3}, {"ano", 2025}, {"targetDir", outside}});
    ASSERT_TRUE(refused.is_error()) << outside;
    EXPECT_EQ(refused.error, "Falha ao criar pasta de exportação contábil: pasta não permitida.");
  }
  // The refusal has to come before any folder is created, not after.
  EXPECT_FALSE(fs::exists("/tmp/qv-contabil-fora"));
}

}  // namespace
}  // namespace qv::fiscal
