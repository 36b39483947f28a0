// The GTIN text rules, the GTIN cache, the cloud service's switches and base
// address, the NCM tax rules with their synchronisation from a loopback
// HTTPS stand-in for the cloud service, the tax suggestion, the recording of
// saved products and imported purchases, and the GTIN settings, through the
// channels the screens use on one private database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <array>
#include <memory>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/tcp_relay.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "fiscal/catalogue/fiscal_gtin_dispatch.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/catalogue/gtin_lookup.hpp"
#include "fiscal/catalogue/gtin_recording.hpp"
#include "fiscal/catalogue/gtin_rules.hpp"
#include "fiscal/catalogue/ncm_rules.hpp"
#include "fiscal/catalogue/tax_suggestion.hpp"
#include "fiscal/tls_test_server.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;

// The administrator session that call() attaches to every channel payload. Tests that call
// gtin_lookup, sync_ncm_rules or record_purchase_gtins directly do without it.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// Gives back the raw status of std::system, not the command's exit code: on Linux an exit code of
// 1 arrives as 256. Callers may therefore only compare it with 0, which means the whole shell
// command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// A test CA and a certificate for 127.0.0.1, made by openssl once per run.
const fs::path& cloud_certs() {
  // The static makes the first caller pay for the key generation and the others share the result.
  // The process id in the name keeps two test processes running side by side out of each other's
  // files; RemoveCloudCerts builds the same name, so the two must change together.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("qv-gtin-cloud-{}", ::getpid());
    fs::create_directories(d);
    std::string cmd = fmt::format(
        "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-teste-ca "
        ">/dev/null 2>&1 && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=nuvem-falsa -addext subjectAltName=IP:127.0.0.1,DNS:{} >/dev/null 2>&1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -set_serial 46 -days 2 -copy_extensions copy -out server.pem >/dev/null 2>&1 "
        // The company's A1 for the registry, issued by the same CA.
        "&& openssl req -new -newkey rsa:2048 -nodes -keyout a1.key -out a1.csr -subj '/CN=EMPRESA TESTE:12345678000195' "
        ">/dev/null 2>&1 && openssl x509 -req -in a1.csr -CA ca.pem -CAkey ca.key -set_serial 47 -days 2 -out a1.pem "
        ">/dev/null 2>&1 && openssl pkcs12 -export -inkey a1.key -in a1.pem -passout pass:senha -out a1.p12 >/dev/null 2>&1",
        d.string(), split_https_url(kGtinRegistry).value().host);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the path. After a failed openssl the directory is still handed out and is not made again, so
    // the TLS tests fail after this message.
    EXPECT_EQ(run(cmd), 0);
    return d;
  }();
  return dir;
}

// The certificates go with the run.
struct RemoveCloudCerts : ::testing::Environment {
  // Builds the path again and does not ask cloud_certs(), which would generate the certificates
  // just to delete them in a run where no test needed them. The error_code overload keeps a failed
  // removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / fmt::format("qv-gtin-cloud-{}", ::getpid()), ec);
  }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here may delete it.
const auto* const kRemoveCloudCerts = ::testing::AddGlobalTestEnvironment(new RemoveCloudCerts);

// Content-Length is body.size(), a count of bytes, so accented UTF-8 text is announced with its
// true length. Connection: close ends the exchange after one reply, which fits a server that hands
// out one scripted reply per connection.
std::string http_reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

// The cloud service on loopback: each connection gets the next scripted
// reply (the last repeats) and the request is kept.
struct FakeCloud {
  std::unique_ptr<test::TlsTestServer> server;
  // Starts the server with the scripted replies and then points the client at it through the
  // environment. Only the newest FakeCloud is reachable, since both variables are overwritten.
  explicit FakeCloud(std::vector<std::string> replies) {
    std::vector<test::ScriptedReply> r;
    for (auto& b : replies) r.push_back({b});
    server = std::make_unique<test::TlsTestServer>(test::TlsTestServer::Options{cloud_certs(), {}, false, std::move(r)});
    // Makes the fiscal HTTP client accept the test CA. Neither this destructor nor the one of
    // FakeRegistry clears the variable, so it stays set for the tests that follow in the process.
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (cloud_certs() / "ca.pem").c_str(), 1);
    // Comes after the server is made because the port is known only then. The trailing slash does
    // no harm: fiscal_cloud_base_url() strips it, and the request lines checked below begin with a
    // single slash.
    setenv("QUINTAVELOR_API_BASE_URL", fmt::format("https://127.0.0.1:{}/", server->port()).c_str(), 1);
  }
  // Stops the server and then puts the base address back to the closed port. Code later in the
  // same test relies on this to meet an unreachable cloud, such as the last sync in
  // RulesSyncFromTheCloud and the last save in SavedProductsAndPurchasesTeachTheCache.
  ~FakeCloud() {
    server->stop();
    setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:1", 1);
  }
  // The lookup may return before the server has recorded its connection:
  // with the connections expected, wait for them.
  std::vector<std::string> requests(std::size_t expected = 0) {
    std::vector<std::string> out;
    // With expected at 0 this takes what has been recorded so far, which suits checks that nothing
    // was asked. Connections whose TLS handshake failed are left out, so the result can hold fewer
    // entries than the number waited for.
    for (auto& s : expected ? server->seen_after(expected) : server->seen())
      if (s.handshake_ok) out.push_back(s.request);
    return out;
  }
};

// The body starts after the first blank line, four characters past the position found. A request
// without that separator gives an empty string, on which json::parse throws, so a cut-off request
// does not pass unnoticed.
std::string body_of(const std::string& request) {
  auto p = request.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : request.substr(p + 4);
}

// Contributions are uploaded in the background after the save or lookup has answered, so request
// counts are only stable once none is running. The wait is at most 200 rounds of 50 ms, ten
// seconds. The ASSERT leaves only this helper; the calling test goes on after the failure.
void wait_for_uploads() {
  for (int i = 0; i < 200 && running_gtin_uploads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(running_gtin_uploads(), 0u);
}

// Each call gives a new identifier, the first ending in 000000000001, so that no two product saves
// of the run share a requestId. The counter is a plain static and is meant for the test thread
// alone.
std::string request_id() {
  static int n = 0;
  return fmt::format("00000000-0000-4046-8000-{:012d}", ++n);
}

// One database and one pool serve the whole suite, because building the schema is the slow part.
// SetUp empties only the cache, the rules and the settings. Products in ESTOQUE survive from test
// to test, so a test whose result depends on the registered products deletes them itself first.
class FiscalGtinDb : public ::testing::Test {
 protected:
  // The data directories come first and the pool last, each step building on the one before;
  // TearDownTestSuite undoes them in reverse. The ASSERTs stop the setup at the first step that
  // fails, with that step's own error text.
  static void SetUpTestSuite() {
    dirs_ = new qv::test::TempDataDirs;
    tdb_ = new qv::test::TestDatabase;
    auto p = db::build_pool(tdb_->config(4));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool_ = new db::DbPool(*p);
    // The whole schema: the product save runs here as the screens run it.
    app::register_module_schema_functions();
    // Runs after register_module_schema_functions(), since it migrates with the steps registered
    // by then. Steps registered later would be missing from the schema.
    auto m = qv::test::migrate_with_registered_steps(*pool_);
    ASSERT_TRUE(m) << m.error();
    reset_fiscal_schema_check();
    auto s = ensure_fiscal_schema(*pool_);
    ASSERT_TRUE(s) << s.error();
  }
  static void TearDownTestSuite() {
    // The pool goes before the database it is connected to, and the database before the
    // directories made ahead of it.
    delete pool_;
    delete tdb_;
    delete dirs_;
  }
  void SetUp() override {
    setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:1", 1);  // closed: nothing leaves the machine
    // Empty tables are meaningful starting points: without a settings row both GTIN switches read
    // as on, and without rules the first load_ncm_rules() seeds the 67 built-in ones.
    for (const char* t : {"FISCAL_GTIN_CACHE", "FISCAL_NCM_REGRAS", "CONFIGURACOES"}) exec(fmt::format("DELETE FROM {}", t));
  }

  const db::DbPool& pool() { return *pool_; }
  // Sends the payload through the application's router with the administrator attached, so the
  // tests cover channel names and session handling as well as the fiscal code. ok() and fails()
  // are both built on it.
  DispatchOutcome call(std::string_view channel, const json& payload = json::object()) {
    return app::dispatch_channel(pool(), channel, app::attach_session_user(payload, channel, kAdmin));
  }
  // For calls that must succeed. A failure is recorded together with the channel's error text, but
  // the test continues with whatever value the outcome holds, so further failures below it are
  // usually only its consequences.
  json ok(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  // The counterpart of ok(): the call must end in an error, whose text is returned so that the
  // caller can compare the message shown to the user.
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    auto o = call(channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
    return o.error;
  }
  // Reads through the test database's own admin handle and not through the pool under test, so the
  // checks do not depend on the connections the tested code uses.
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return qv::test::query_json(tdb_->admin(), sql, std::move(params));
  }
  // A missing row comes back as JSON null, so absence is tested with is_null(). Indexing a column
  // of that null gives null again, which makes a comparison fail cleanly and not crash.
  json cache_row(const std::string& gtin) {
    auto r = rows("SELECT * FROM FISCAL_GTIN_CACHE WHERE GTIN = ?", {gtin});
    return r.empty() ? json(nullptr) : r.front();
  }
  // The table name is pasted into the SQL, so pass only literals.
  int64_t count(const std::string& table) { return rows("SELECT COUNT(*) AS N FROM " + table).at(0).at("N"); }
  // The text "(none)" tells a key that has no row apart from a key stored with an empty value.
  std::string setting(const std::string& key) {
    auto r = rows("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = ?", {key});
    return r.empty() ? "(none)" : r.front().at("VALOR").get<std::string>();
  }
  void exec(const std::string& sql) { tdb_->exec(sql); }
  // A product as the shop registered it, for the suggestions' evidence and
  // the barcode duplicate check.
  int64_t product(const std::string& description, const std::string& ncm, const std::string& cest,
                  const std::string& barcode = "", const std::string& gtin_ean = "") {
    // NULLIF turns an empty argument into NULL, so "" means that the column was not filled in.
    // Spaces are kept as given, which the duplicate check needs for its padded barcode. The direct
    // INSERT also goes around the product save, so nothing is written to the GTIN cache here. The
    // fixed price of 7.5 is the precoVenda expected by the lookup test.
    auto r = rows(
        "INSERT INTO ESTOQUE (DESCRICAO, NCM, CEST, CODIGO_BARRAS, GTIN_EAN, PRECO_VENDA) "
        "VALUES (?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), 7.5) RETURNING ID",
        {description, ncm, cest, barcode, gtin_ean});
    return r.at(0).at("ID").get<int64_t>();
  }

  // Static because SetUpTestSuite is static and the objects outlive each single test, and raw
  // pointers because the teardown has to delete them in a set order.
  static qv::test::TempDataDirs* dirs_;
  static qv::test::TestDatabase* tdb_;
  static db::DbPool* pool_;
};
qv::test::TempDataDirs* FiscalGtinDb::dirs_ = nullptr;
qv::test::TestDatabase* FiscalGtinDb::tdb_ = nullptr;
db::DbPool* FiscalGtinDb::pool_ = nullptr;

// Covers the pure text functions, which need no database. The four messages are repeated here
// literally, so a change of wording in the rules shows up as a failure.
TEST(GtinTextRules, BarcodesNcmCestAndRegime) {
  const std::string length = "Informe um código de barras GTIN/EAN válido com 8, 12, 13 ou 14 dígitos.";
  const std::string zeros = "Código de barras zerado inválido.";
  const std::string internal = "Códigos iniciados por 2 são de uso interno/balança e não possuem cadastro global GTIN.";
  const std::string check = "Dígito verificador do código de barras (GTIN/EAN) inválido.";
  // A leading "!" marks an expected refusal followed by its message, so one string comparison
  // covers both results. For 7891000315507 the weighted sum of the first twelve digits is 73, so
  // the check digit is 7 and the same code ending in 8 is refused. 2012345678903 has a correct
  // check digit and is refused only for its leading 2, while the 8-digit 20123451 is accepted. All
  // zeros would also satisfy the sum, hence the separate rule.
  const std::pair<const char*, std::string> cases[] = {
      {"7891000315507", "7891000315507"}, {" 789.1000.31550-7 ", "7891000315507"},
      {"036000291452", "036000291452"},   {"17891234567892", "17891234567892"},
      {"20123451", "20123451"},           {"7891000315508", "!" + check},
      {"2012345678903", "!" + internal},  {"00000000", "!" + zeros},
      {"0000000000000", "!" + zeros},     {"1234567", "!" + length},
      {"", "!" + length},                 {"ABC", "!" + length},
      {"7891000315507１", "7891000315507"},  // a full-width digit is no digit
  };
  for (const auto& [in, want] : cases) {
    auto r = validate_gtin(in);
    EXPECT_EQ(r ? *r : "!" + r.error(), want) << in;
  }
  // An NCM keeps its digits and must then have exactly eight, not all zero. "2202.10.00" passes,
  // whereas "2202100" has seven and is not padded. A CEST follows the same pattern with seven
  // digits.
  EXPECT_EQ(normalize_ncm("2202.10.00"), "22021000");
  EXPECT_EQ(normalize_ncm("00000000"), std::nullopt);
  EXPECT_EQ(normalize_ncm("2202100"), std::nullopt);
  EXPECT_EQ(normalize_cest("03.002.00"), "0300200");
  EXPECT_EQ(normalize_cest("0000000"), std::nullopt);
  // The text is trimmed and its case ignored, so " mei " gives 4. Names and bare digits are both
  // understood. Whatever is not recognised as MEI or the normal regime ends as 1, including the
  // empty text and "2".
  const std::pair<const char*, int> regimes[] = {{" mei ", 4},           {"4", 4},
                                                 {"lucro_presumido", 3}, {"REGIME_REGULAR", 3},
                                                 {"3", 3},               {"SIMPLES_NACIONAL", 1},
                                                 {"SIMPLES_RTC_POR_FORA", 1}, {"2", 1},
                                                 {"", 1}};
  for (const auto& [in, want] : regimes) EXPECT_EQ(regime_crt_code(in), want) << in;
}

// python3-stdnum's EAN check (Debian's python3), an implementation of its own, agrees on the
// codes above and on random ones (13 digits starting with 2 and all zeros
// aside, which are this system's own refusals).
TEST(GtinTextRules, CheckDigitAgreesWithStdnum) {
  // The comparison needs a Python module that may be absent from the machine. The test is then
  // reported as skipped and not as passed.
  if (run("/usr/bin/python3 -c 'import stdnum.ean' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-stdnum not installed";
  std::vector<std::string> codes = {"7891000315507", "7891000315508", "036000291452", "17891234567892", "20123451"};
  // A fixed seed repeats the same codes on the same C library, so a disagreement can be
  // reproduced.
  std::srand(46);
  for (int i = 0; i < 300; ++i) {
    // Taking the lengths in turn gives 75 random codes for each of the four. About one in ten
    // should carry a correct check digit by chance, so both answers get compared.
    std::size_t len = std::array<std::size_t, 4>{8, 12, 13, 14}[i % 4];
    std::string c;
    for (std::size_t k = 0; k < len; ++k) c += static_cast<char>('0' + std::rand() % 10);
    // validate_gtin() refuses 13-digit codes starting with 2 whatever their check digit, whereas
    // the Python check looks only at the digits. Changing the first digit to 7 keeps that
    // difference out of the comparison.
    if (len == 13 && c[0] == '2') c[0] = '7';
    codes.push_back(c);
  }
  std::string list;
  // The codes consist of digits only, so they can go on the shell command line without quoting.
  for (auto& c : codes) list += c + " ";
  std::string py = "import sys\nfrom stdnum import ean\nfor c in sys.argv[1:]: print(c, 1 if ean.is_valid(c) else 0)\n";
  fs::path script = fs::temp_directory_path() / fmt::format("qv-ean-{}.py", ::getpid());
  { std::FILE* f = std::fopen(script.c_str(), "w"); std::fputs(py.c_str(), f); std::fclose(f); }
  FILE* p = popen(("/usr/bin/python3 " + script.string() + " " + list).c_str(), "r");
  ASSERT_TRUE(p);
  char code[32];
  int valid = 0;
  int n = 0;
  // The width of 31 leaves room for the terminator in the 32-byte buffer. The loop ends at the
  // first line that does not hold a code and a number.
  while (std::fscanf(p, "%31s %d", code, &valid) == 2) {
    ++n;
    EXPECT_EQ(validate_gtin(code).has_value(), valid == 1) << code;
  }
  // pclose waits for the interpreter to end, so the script is deleted only when nothing reads it
  // any more.
  pclose(p);
  fs::remove(script);
  // Without this count a script that stopped early, or printed nothing at all, would pass with few
  // comparisons or none.
  EXPECT_EQ(n, static_cast<int>(codes.size()));
}

TEST_F(FiscalGtinDb, CacheWritesAndReadsRecords) {
  // The smallest useful record. It shows the defaults filled in on writing: source MANUAL,
  // confidence 50 and unit UN. The NCM, CEST and brand stay NULL and are not stored as empty text.
  gtin_cache_put(pool(), json{{"gtin", "7891000315507"}, {"descricao", "Água mineral"}});
  json row = cache_row("7891000315507");
  EXPECT_EQ(row["FONTE"], "MANUAL");
  EXPECT_EQ(row["CONFIANCA"], 50);
  EXPECT_EQ(row["UNIDADE"], "UN");
  EXPECT_TRUE(row["NCM"].is_null() && row["CEST"].is_null() && row["MARCA"].is_null());
  // Reading gives the complete set of keys, with null for what is unknown, so callers need not
  // test whether a key exists.
  EXPECT_EQ(gtin_cache_get(pool(), "7891000315507"),
            (json{{"gtin", "7891000315507"}, {"descricao", "Água mineral"}, {"marca", nullptr}, {"ncm", nullptr},
                  {"cest", nullptr}, {"unidade", "UN"}, {"imagemUrl", nullptr}, {"nutricao", nullptr},
                  {"fonte", "MANUAL"}, {"confianca", 50}}));

  // The letter takes two bytes in UTF-8, so this text has 300 characters in 600 bytes. The cached
  // description keeps 240 characters, which is 480 bytes: the cut counts characters and does not
  // split one.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";
  // Values of the wrong type fall back to the defaults: a numeric source becomes MANUAL and a
  // confidence of 86.5, not being an integer, becomes 50. The NCM is normalised on the way in. The
  // image address and the nutrition data survive the round trip, while a key the cache does not
  // know is dropped.
  gtin_cache_put(pool(), json{{"gtin", "036000291452"}, {"ncm", "2202.10.00"}, {"fonte", 7}, {"confianca", 86.5},
                              {"descricao", long_text}, {"imagemUrl", "https://img/1.png"}, {"nutricao", {{"kcal", 10}}},
                              {"outro", "x"}});
  row = cache_row("036000291452");
  EXPECT_EQ(row["NCM"], "22021000");
  EXPECT_EQ(row["FONTE"], "MANUAL");
  EXPECT_EQ(row["CONFIANCA"], 50);
  EXPECT_EQ(row["DESCRICAO"].get<std::string>(), long_text.substr(0, 480));  // 240 two-byte characters
  json back = gtin_cache_get(pool(), "036000291452").value();
  EXPECT_EQ(back["imagemUrl"], "https://img/1.png");
  EXPECT_EQ(back["nutricao"], (json{{"kcal", 10}}));
  EXPECT_FALSE(back.contains("outro"));

  // Empty text is not treated like a wrong type in every field: a blank source is read back as
  // CACHE_LOCAL, while the numeric one above became MANUAL. A three-digit NCM is not stored as it
  // is but read back as null.
  gtin_cache_put(pool(), json{{"gtin", "20123451"}, {"ncm", "123"}, {"unidade", ""}, {"fonte", ""}});
  back = gtin_cache_get(pool(), "20123451").value();
  EXPECT_TRUE(back["ncm"].is_null());
  EXPECT_EQ(back["unidade"], "UN");
  EXPECT_EQ(back["fonte"], "CACHE_LOCAL");

  // Records without a usable text GTIN are ignored without an error, since the call returns
  // nothing to the caller. The count stays at the three rows written above.
  for (const json& nothing : {json{{"descricao", "sem gtin"}}, json{{"gtin", ""}}, json{{"gtin", 789}}, json::array(),
                              json{{"gtin", "123456789012345"}}})  // too wide for its column: dropped
    gtin_cache_put(pool(), nothing);
  EXPECT_EQ(count("FISCAL_GTIN_CACHE"), 3);
  EXPECT_EQ(gtin_cache_get(pool(), "7891000315508"), std::nullopt);
}

TEST_F(FiscalGtinDb, SwitchesAndBaseAddress) {
  // The text is trimmed and only a few words mean off. Case is ignored for plain ASCII letters
  // only, so "não" turns the switch off but "NÃO" does not. Anything unrecognised, the empty text
  // included, leaves the switch on, as does a missing row.
  const std::pair<const char*, bool> values[] = {{" OFF ", false}, {"Nao", false}, {"não", false}, {"0", false},
                                                 {"FALSE", false}, {"NÃO", true},  {"no", true},   {"n", true},
                                                 {"disabled", true}, {"", true},   {"true", true}};
  for (const auto& [v, on] : values) {
    // The upsert matches on the key, so each round replaces the value of the round before and the
    // table keeps one row for this switch.
    exec(fmt::format("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FISCAL_GTIN_ONLINE_ENABLED', '{}') "
                     "MATCHING (CHAVE)", v));
    EXPECT_EQ(read_gtin_flag(pool(), kGtinOnlineKey), on) << "'" << v << "'";
  }
  EXPECT_TRUE(read_gtin_flag(pool(), kGtinContributeKey));  // no row

  // Surrounding spaces and the trailing slashes go, while the port and the path stay.
  setenv("QUINTAVELOR_API_BASE_URL", "  https://nuvem.exemplo:8443/base// ", 1);
  EXPECT_EQ(fiscal_cloud_base_url(), "https://nuvem.exemplo:8443/base");
  // An address that is not https is ignored in favour of the default one, and an unset variable
  // gives the same result.
  setenv("QUINTAVELOR_API_BASE_URL", "http://127.0.0.1:8080", 1);
  EXPECT_EQ(fiscal_cloud_base_url(), kFiscalCloudDefaultBaseUrl);
  unsetenv("QUINTAVELOR_API_BASE_URL");
  EXPECT_EQ(fiscal_cloud_base_url(), kFiscalCloudDefaultBaseUrl);
  // Encoding works byte by byte: the space becomes %20 and not a plus sign, and the accented
  // letter becomes its two UTF-8 bytes, %C3%A9. The & and = are escaped too, so a value cannot add
  // a parameter of its own.
  EXPECT_EQ(url_query_value("SP&x=1 é"), "SP%26x%3D1%20%C3%A9");
}

TEST_F(FiscalGtinDb, RulesAreSeededOnceAndWholly) {
  // The first load of an empty table writes the built-in rules and returns them. The 67 here must
  // follow any change to the built-in list, as must the other tests that count it.
  auto rules = load_ncm_rules(pool());
  ASSERT_EQ(rules.size(), 67u);
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 67);
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FISCAL_NCM_REGRAS WHERE VERSAO = 2").at(0)["N"], 67);
  json book = rows("SELECT * FROM FISCAL_NCM_REGRAS WHERE NCM_PREFIXO = '4901'").at(0);
  EXPECT_EQ(book["CATEGORIA"], "IMUNE_LIVROS");
  EXPECT_TRUE(book["CEST"].is_null());
  EXPECT_EQ(book["CST_IBS_CBS"], "410");
  EXPECT_EQ(book["REDUCAO_RTC"], 100.0);

  // Blank prefixes count as no rule: the table is seeded again.
  exec("DELETE FROM FISCAL_NCM_REGRAS");
  // The loader looks for rules with a usable prefix and not for rows. The blank row therefore does
  // not stop the seeding and is not deleted either: 67 rules are returned while the table holds 68
  // rows.
  exec("INSERT INTO FISCAL_NCM_REGRAS (NCM_PREFIXO, DESCRICAO_REGRA) VALUES ('  ', 'vazia')");
  EXPECT_EQ(load_ncm_rules(pool()).size(), 67u);
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 68);

  // A seed that fails on its last rule writes none of them.
  exec("DELETE FROM FISCAL_NCM_REGRAS");
  // The constraint lets the other prefixes in and refuses 4901, so the seed breaks partway and has
  // to be rolled back. An empty table afterwards proves that the inserts share one transaction.
  exec("ALTER TABLE FISCAL_NCM_REGRAS ADD CONSTRAINT CK_TESTE_SEM_LIVROS CHECK (NCM_PREFIXO <> '4901')");
  // The caller still gets all 67 rules although none could be stored, so a tax suggestion does not
  // depend on the seed succeeding.
  EXPECT_EQ(load_ncm_rules(pool()).size(), 67u);
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 0);
  // The database is shared by the suite, so the constraint must go before another test seeds the
  // rules. The load that follows also shows that a failed seed is tried again.
  exec("ALTER TABLE FISCAL_NCM_REGRAS DROP CONSTRAINT CK_TESTE_SEM_LIVROS");
  EXPECT_EQ(load_ncm_rules(pool()).size(), 67u);
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 67);
}

TEST_F(FiscalGtinDb, RulesSyncFromTheCloud) {
  std::string long_desc(300, 'r');
  {
    // An empty list is a valid answer: it succeeds with 0 rules and does not trigger the built-in
    // seed, as the empty table below shows.
    FakeCloud cloud({http_reply(200, R"({"version": 7, "rules": []})")});
    EXPECT_EQ(ok("fiscal-gtin-sync-rules"), (json{{"success", true}, {"synced", 0}, {"version", 7}}));
    auto seen = cloud.requests();
    // Must be an ASSERT, because the next lines index the first element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("GET /api/v1/desktop/fiscal/ncm-rules HTTP/1.1\r\n")) << seen[0];
    EXPECT_NE(seen[0].find("User-Agent: Quintavelor-Desktop/1.0\r\n"), std::string::npos);
  }
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 0);
  {
    // Five entries of which two are usable: the blank prefix, the plain string and the numeric
    // prefix are skipped and do not fail the list. The list's version is the text "7", which is
    // not accepted as a number and gives 1.
    json body = {{"version", "7"},
                 {"rules",
                  {{{"ncmPrefixo", " 2202 "}, {"temSt", true}},
                   {{"ncmPrefixo", "3004"}, {"versao", 3.5}, {"descricaoRegra", long_desc}, {"reducaoRtc", 60.5},
                    {"cest", "1300100"}, {"cstPisCofins", "04"}, {"temIs", "sim"}},
                   {{"ncmPrefixo", "   "}},
                   "não é regra",
                   {{"ncmPrefixo", 2203}}}}};
    FakeCloud cloud({http_reply(200, body.dump())});
    EXPECT_EQ(ok("fiscal-gtin-sync-rules"), (json{{"success", true}, {"synced", 2}, {"version", 1}}));
  }
  // Shows what a rule with only a prefix and temSt becomes. The prefix is stored without its
  // spaces and the remaining columns get their defaults.
  json r2202 = rows("SELECT * FROM FISCAL_NCM_REGRAS WHERE NCM_PREFIXO = '2202'").at(0);
  EXPECT_EQ(r2202, (json{{"NCM_PREFIXO", "2202"}, {"CEST", nullptr}, {"CATEGORIA", "NORMAL"}, {"TEM_ST", 1},
                         {"CST_PIS_COFINS", nullptr}, {"CST_IBS_CBS", "000"}, {"CCLASS_TRIB", "000001"},
                         {"REDUCAO_RTC", 0.0}, {"TEM_IS", 0}, {"DESCRICAO_REGRA", ""}, {"VERSAO", 1}}));
  json r3004 = rows("SELECT * FROM FISCAL_NCM_REGRAS WHERE NCM_PREFIXO = '3004'").at(0);
  // The rule's own version of 3.5 is no integer and becomes 1. The 300-letter description is cut
  // to 220 characters, and the text "sim" does not count as a true temIs.
  EXPECT_EQ(r3004["VERSAO"], 1);
  EXPECT_EQ(r3004["DESCRICAO_REGRA"], std::string(220, 'r'));
  EXPECT_EQ(r3004["REDUCAO_RTC"], 60.5);
  EXPECT_EQ(r3004["TEM_IS"], 0);

  // Each reply must end in its own message; the comparison looks for a part of the text because
  // some messages go on with a variable cause.
  const std::pair<std::string, std::string> failures[] = {
      {http_reply(200, R"({"version": 7})"), "Lista de regras NCM ausente na resposta do servidor Quintavelor."},
      {http_reply(200, R"({"rules": {"ncmPrefixo": "2202"}})"), "Lista de regras NCM ausente na resposta do servidor Quintavelor."},
      {http_reply(503, "{}"), "O servidor Quintavelor retornou HTTP 503 ao sincronizar regras NCM."},
      {http_reply(200, "{rules"), "Resposta inválida do servidor Quintavelor ao sincronizar regras NCM: "},
      // A prefix wider than its column fails the whole list.
      {http_reply(200, R"({"rules": [{"ncmPrefixo": "1111"}, {"ncmPrefixo": "123456789"}]})"), "grande demais para o campo"},
  };
  for (const auto& [reply, message] : failures) {
    FakeCloud cloud({reply});
    std::string e = fails("fiscal-gtin-sync-rules");
    EXPECT_NE(e.find(message), std::string::npos) << e;
  }
  // The two rules of the successful sync are still there and "1111" is not, although that rule by
  // itself would have fitted. A failing sync leaves the table as it was.
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 2);
  std::string e = fails("fiscal-gtin-sync-rules");  // the closed port
  EXPECT_TRUE(e.starts_with("Não foi possível conectar ao servidor Quintavelor para atualizar regras NCM: ")) << e;
  // Being longer than the fixed sentence means that the message also carries the cause of the
  // failed connection.
  EXPECT_GT(e.size(), std::string("Não foi possível conectar ao servidor Quintavelor para atualizar regras NCM: ").size());
}

TEST_F(FiscalGtinDb, SyncTimesOutOnAStalledCloud) {
  // A listener that never answers: the client gives up at its time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one, and getsockname() reads it back for the
  // base address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept, yet the kernel completes the TCP connection from the backlog. The client
  // therefore connects and then waits for a TLS answer that does not come, which is a different
  // case from the refused connection at the closed port.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setenv("QUINTAVELOR_API_BASE_URL", fmt::format("https://127.0.0.1:{}", ntohs(a.sin_port)).c_str(), 1);
  // Calls the function directly because it takes its limits as arguments. The short ones keep the
  // test quick.
  auto r = sync_ncm_rules(pool(), std::chrono::milliseconds(300), std::chrono::milliseconds(600));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não foi possível conectar ao servidor Quintavelor para atualizar regras NCM: ")) << r.error();
}

// One input for suggest_tax_profile() and the part of the answer it must give. Members not listed
// in want are left unchecked, so a case names only what it is about.
struct SuggestCase {
  const char* name;
  std::vector<NcmRule> rules;
  std::optional<std::string> ncm;
  std::optional<std::string> cest;
  const char* regime;
  const char* uf;
  json want;  // the members checked
};

// The description repeats the prefix, so the reasons in the answer tell which rule was applied. It
// is built from r.ncm_prefixo because the parameter has been moved from by then.
NcmRule rule(std::string prefix, std::string categoria, std::optional<std::string> pis = std::nullopt) {
  NcmRule r;
  r.ncm_prefixo = std::move(prefix);
  r.categoria = std::move(categoria);
  r.cst_pis_cofins = std::move(pis);
  r.descricao_regra = "Regra " + r.ncm_prefixo;
  return r;
}

// A catalogue of its own: no CEST at all, and reform classes for three NCMs
// (one known to the class table with a 100 % reduction, one with 60 %, one
// unknown to it, which carries no reduction).
const FiscalCatalog& fixture_catalogue() {
  // Built once and returned by reference. Its small, known content keeps these cases independent
  // of changes in the real tables.
  static const FiscalCatalog cat = [] {
    FiscalCatalog c;
    auto add_class = [&](std::string code, double reduction) {
      CClassTribItem item;
      item.cst = code.substr(0, 3);
      item.code = code;
      item.name = "Classe " + code;
      item.reduction_ibs = reduction;
      item.reduction_cbs = reduction;
      // The index must be written before the push_back: the size at this moment is the position
      // the new item is about to take.
      c.cclass_index[code] = c.cclass_items.size();
      c.cclass_items.push_back(std::move(item));
    };
    add_class("200011", 60);
    add_class("200003", 100);
    // Ties whole NCMs to reform classes. The code 900001 was not added to the class table above,
    // so the NCM 71131100 leads to the case of a class that is referenced but unknown.
    c.ncm_rtc["22029900"] = "200011";
    c.ncm_rtc["10063021"] = "200003";
    c.ncm_rtc["33049910"] = "000001";
    c.ncm_rtc["71131100"] = "900001";
    return c;
  }();
  return cat;
}

TEST(TaxSuggestion, CasesOfTheRules) {
  const auto builtin = builtin_ncm_rules();
  const std::string r2202 = "Refrigerantes e bebidas açucaradas (Monofásico + ST + atenção Imposto Seletivo LC 214/2025)";
  const std::string standard = "Tributação padrão para mercadoria de revenda conforme o regime da empresa.";
  const std::string mei = "MEI (CRT 4): recolhimento unificado no DAS-MEI e dispensa de destaque IBS/CBS (2026–2033).";
  // The longer rule is appended behind the built-in ones, so its win over 2202 comes from the
  // length of its prefix and not from its place in the list.
  auto longer = builtin;
  longer.push_back(rule("220210", "PREFIXO_LONGO"));
  // Gives the MEI case a rule with PIS code 04. The expected 49 can then only come from the regime
  // overriding the rule.
  NcmRule mono = rule("2202", "MONOFASICO_ST", "04");
  mono.tem_st = true;
  // The cases run through the order of precedence. For 22021000 in the Simples regime the prefix
  // 2202 brings tax substitution, which gives CFOPs 5405 and 6404 and CSOSN 500. In the normal
  // regime without a rule the state sets the ICMS rate: 20.5 for BA, 19.5 for PR and 18 for SP,
  // which also replaces a state that is not two plain letters. With no NCM there are no reasons at
  // all.
  const std::vector<SuggestCase> cases = {
      {"2202 Simples SP", builtin, "22021000", std::nullopt, "SIMPLES_NACIONAL", "SP",
       {{"regime", "SIMPLES_NACIONAL"}, {"crt", 1}, {"uf", "SP"}, {"categoria", "MONOFASICO_ST"}, {"temSt", true},
        {"cfopInterno", "5405"}, {"cfopExterno", "6404"}, {"csosn", "500"}, {"cstIcms", "60"}, {"aliquotaIcms", 0},
        {"cstPis", "04"}, {"cstCofins", "04"}, {"cstIpi", "99"}, {"cstIbsCbs", "000"}, {"cClassTrib", "000001"},
        {"temIs", true}, {"cestSugerido", "0301000"},
        {"motivos", {r2202, "CEST sugerido pela tabela oficial: 0301000 (confirme o segmento na sua UF)."}}}},
      {"22029900 takes the reform class", builtin, "22029900", std::nullopt, "SIMPLES_NACIONAL", "SP",
       {{"categoria", "MONOFASICO_ST"}, {"cClassTrib", "200011"}, {"temIs", true}}},
      {"normal regime in BA", builtin, "85171800", std::nullopt, "LUCRO_REAL", "ba",
       {{"regime", "REGIME_NORMAL"}, {"crt", 3}, {"uf", "BA"}, {"categoria", "NORMAL"}, {"temSt", false},
        {"cfopInterno", "5102"}, {"cfopExterno", "6102"}, {"csosn", "102"}, {"cstIcms", "00"},
        {"aliquotaIcms", 20.5}, {"cstPis", "01"}, {"cstIbsCbs", "000"}, {"cClassTrib", "000001"},
        {"cestSugerido", nullptr}, {"motivos", {standard}}}},
      {"normal regime in PR", builtin, "85171800", std::nullopt, "3", "PR", {{"aliquotaIcms", 19.5}}},
      {"a bad UF is SP", builtin, "85171800", std::nullopt, "3", "x", {{"uf", "SP"}, {"aliquotaIcms", 18}}},
      {"an empty UF is SP", builtin, "85171800", std::nullopt, "3", "", {{"uf", "SP"}, {"aliquotaIcms", 18}}},
      {"one accented letter is no UF", builtin, "85171800", std::nullopt, "3", "É", {{"uf", "SP"}}},
      {"the longer prefix wins", longer, "22021000", std::nullopt, "SIMPLES_NACIONAL", "SP",
       {{"categoria", "PREFIXO_LONGO"}, {"motivos", {"Regra 220210"}}}},
      {"an 8-digit built-in rule", builtin, "19059090", std::nullopt, "SIMPLES_NACIONAL", "SP",
       {{"categoria", "CESTA_BASICA_RTC"}, {"cstPis", "06"}, {"cClassTrib", "200003"}, {"reducaoRtc", 100}}},
      {"MEI over a monophasic rule", {mono}, "22021000", std::nullopt, " mei ", "SP",
       {{"regime", "MEI"}, {"crt", 4}, {"cstPis", "49"}, {"cstCofins", "49"}, {"aliquotaIcms", 0},
        {"motivos", {"Regra 2202", mei}}}},
      {"books are immune also in the normal regime", builtin, "49019900", std::nullopt, "REGIME_NORMAL", "SP",
       {{"categoria", "IMUNE_LIVROS"}, {"csosn", "300"}, {"cstIcms", "40"}, {"aliquotaIcms", 0},
        {"cfopInterno", "5102"}, {"cstPis", "06"}, {"cstIbsCbs", "410"}}},
      {"a given CEST without rule or class", {}, "85171800", "1234567", "SIMPLES_NACIONAL", "SP",
       {{"categoria", "ST"}, {"temSt", true}, {"cestSugerido", "1234567"},
        {"motivos", {"CEST informado indica possível sujeição à Substituição Tributária (ICMS-ST)."}}}},
      {"no NCM", builtin, std::nullopt, std::nullopt, "SIMPLES_NACIONAL", "SP",
       {{"categoria", "NORMAL"}, {"motivos", json::array()}, {"cestSugerido", nullptr}}},
  };
  for (const auto& c : cases) {
    json s = suggest_tax_profile(fixture_catalogue(), c.rules, c.ncm, c.cest, c.regime, c.uf);
    // Goes over the expected members only and prints the whole answer on a mismatch, since one
    // wrong member often comes from another.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(s[k], v) << c.name << ": " << k << " in " << s.dump();
    EXPECT_EQ(s["aviso"],
              "Sugestão automática com base em NCM/CEST e regime tributário. Valide com sua contabilidade antes de "
              "emitir documentos fiscais.");
  }
  // The reform reason comes first and names the class's source.
  const FiscalCatalog& fx = fixture_catalogue();
  // The same NCM as in the table above, now for the order and wording of the reasons: first the
  // reform class, then the matching rule, then the proposed CEST.
  json s = suggest_tax_profile(fx, builtin, "22029900", std::nullopt, "SIMPLES_NACIONAL", "SP");
  EXPECT_EQ(s["cstIbsCbs"], "200");
  EXPECT_EQ(s["reducaoRtc"], 60);
  EXPECT_EQ(s["motivos"], (json{"Reforma Tributária (LC 214/2025): CST 200 / cClassTrib 200011 — Classe 200011 (redução 60%).",
                                r2202, "CEST sugerido pela tabela oficial: 0301000 (confirme o segmento na sua UF)."}));
  // Without a rule the reform class decides the category.
  const std::pair<const char*, const char*> categories[] = {
      {"10063021", "REDUCAO_100_RTC"}, {"22029900", "REDUCAO_RTC"}, {"71131100", "NORMAL"}};
  // With no rules passed the category follows the class's reduction: 100 gives REDUCAO_100_RTC, 60
  // gives REDUCAO_RTC, and the unknown class counts as 0 and stays NORMAL. The temIs flag is false
  // even for 22029900, which has it when the built-in rules are used, so the flag comes from the
  // rule.
  for (const auto& [ncm, categoria] : categories) {
    json r = suggest_tax_profile(fx, {}, std::string(ncm), std::nullopt, "SIMPLES_NACIONAL", "SP");
    EXPECT_EQ(r["categoria"], categoria) << ncm;
    EXPECT_EQ(r["temIs"], false);
  }
  // For a class missing from the table the CST is still taken from the first three digits of the
  // code, 900 for 900001, and a general text replaces its name.
  json zero = suggest_tax_profile(fx, {}, std::string("71131100"), std::nullopt, "SIMPLES_NACIONAL", "SP");
  EXPECT_EQ(zero["motivos"][0], "Reforma Tributária (LC 214/2025): CST 900 / cClassTrib 900001 — Classificação LC 214/2025 (redução 0%).");
  // A CEST given by the caller turns the same NCM from NORMAL into ST.
  json with_cest = suggest_tax_profile(fx, {}, std::string("71131100"), std::string("1234567"), "SIMPLES_NACIONAL", "SP");
  EXPECT_EQ(with_cest["categoria"], "ST");
  // The real catalogue: compatible CESTs without a rule set the ST flag.
  json real = suggest_tax_profile(builtin, "85171800", std::nullopt, "SIMPLES_NACIONAL", "SP");
  EXPECT_EQ(real["temSt"], true);
  EXPECT_TRUE(real["motivos"][0].get<std::string>().starts_with("NCM localizado no Convênio ICMS 142/2018 (")) << real.dump();
}

TEST_F(FiscalGtinDb, SuggestionByNcmChannel) {
  // The dotted NCM is normalised, while the short CEST is dropped without an error. The suggestion
  // then proposes a CEST of its own.
  json r = ok("fiscal-suggest-by-ncm", {{"ncm", "2202.10.00"}, {"cest", "123"}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["ncm"], "22021000");
  EXPECT_TRUE(r["cest"].is_null());
  EXPECT_TRUE(r["ncmInfo"].is_object());
  EXPECT_TRUE(r["cestsCompativeis"].is_array());
  EXPECT_TRUE(r["anpSugeridos"].is_array());
  EXPECT_EQ(r["taxSuggestion"]["cestSugerido"], "0301000");
  EXPECT_EQ(count("FISCAL_NCM_REGRAS"), 67);  // the first suggestion seeded the rules
  EXPECT_EQ(ok("fiscal-suggest-by-ncm", {{"ncm", "22021000"}, {"cest", "03.011.00"}})["cest"], "0301100");
  // The NCM is required, unlike the CEST. The number 22021000 has the right digits and is refused
  // all the same, because only text is accepted.
  for (const json& bad : {json{{"ncm", "00000000"}}, json{{"ncm", "220210"}}, json{{"ncm", 22021000}}, json::object()})
    EXPECT_EQ(fails("fiscal-suggest-by-ncm", bad), "Informe um NCM válido de 8 dígitos para gerar a sugestão tributária.");
}

TEST_F(FiscalGtinDb, SettingsOperations) {
  // Without stored settings both switches are on. The address reported is the default one although
  // SetUp has pointed the client elsewhere, so this field does not show an address set through the
  // environment.
  EXPECT_EQ(ok("fiscal-gtin-settings-get"), (json{{"success", true}, {"onlineEnabled", true}, {"contributeEnabled", true},
                                                  {"vpsBaseUrl", std::string(kFiscalCloudDefaultBaseUrl)}}));
  // A save writes both switches. The one left out of the payload is stored as on, so a form should
  // send both to keep a switch off.
  EXPECT_EQ(ok("fiscal-gtin-settings-save", {{"onlineEnabled", false}}),
            (json{{"success", true}, {"onlineEnabled", false}, {"contributeEnabled", true}}));
  EXPECT_EQ(setting("FISCAL_GTIN_ONLINE_ENABLED"), "false");
  EXPECT_EQ(setting("FISCAL_GTIN_CONTRIBUTE_ENABLED"), "true");
  EXPECT_EQ(ok("fiscal-gtin-settings-get")["onlineEnabled"], false);
  // Only the boolean false turns a switch off. The text "false" is of another type and stores
  // "true".
  ok("fiscal-gtin-settings-save", {{"onlineEnabled", "false"}, {"contributeEnabled", false}});
  EXPECT_EQ(setting("FISCAL_GTIN_ONLINE_ENABLED"), "true");
  EXPECT_EQ(setting("FISCAL_GTIN_CONTRIBUTE_ENABLED"), "false");
  // The dispatcher answers a name it does not know with "not mine" and not with an error, which
  // leaves the name free for another module.
  for (const char* name : {"fiscal.gtin.Lookup", "fiscal.gtin.settingsget", "fiscal.gtin.other"})
    EXPECT_TRUE(fiscal_gtin_dispatch(pool(), name, json::object()).is_not_mine()) << name;
}

TEST_F(FiscalGtinDb, SavedProductsAndPurchasesTeachTheCache) {
  // Hides the fixture's product() on purpose: the cache is taught by the save itself, so the
  // product must go through the db-create-product channel and not through an INSERT.
  auto product = [&](json fields) {
    json f = {{"descricao", "Refrigerante lata"}, {"tipo", "Produto"}, {"preco_venda", "5,00"}, {"preco_custo", "2"},
              {"estoque_atual", 0}, {"estoque_minimo", 0}, {"requestId", request_id()}, {"motivo", ""}};
    // Fields given by the caller replace the defaults key by key. A given "fiscal" object is taken
    // whole.
    for (auto& [k, v] : fields.items()) f[k] = v;
    json r = ok("db-create-product", f);
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    // Waiting here settles the request counts after each save, and keeps an upload from running on
    // after the FakeCloud it was meant for is gone.
    wait_for_uploads();
  };
  {
    FakeCloud cloud({http_reply(200, R"({"ok": true})")});
    product({{"fiscal", {{"gtinEan", "7891000315507"}, {"ncm", "22021000"}, {"unidadeTributavel", " kg "}}}});
    json row = cache_row("7891000315507");
    EXPECT_EQ(row["FONTE"], "CADASTRO_LOCAL");
    EXPECT_EQ(row["CONFIANCA"], 86);
    EXPECT_EQ(row["UNIDADE"], "KG");
    EXPECT_EQ(row["DESCRICAO"], "Refrigerante lata");
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("POST /api/v1/desktop/fiscal/gtin/contribute HTTP/1.1\r\n")) << seen[0];
    EXPECT_NE(seen[0].find("Content-Type: application/json\r\n"), std::string::npos);
    // The whole body is compared, so a field added to what is sent to the cloud service fails this
    // test. The unit was trimmed and upper-cased from " kg ", and unknown values go out as null.
    EXPECT_EQ(json::parse(body_of(seen[0])),
              (json{{"items",
                     {{{"gtin", "7891000315507"}, {"descricao", "Refrigerante lata"}, {"marca", nullptr},
                       {"ncm", "22021000"}, {"cest", nullptr}, {"unidade", "KG"}, {"fonte", "CADASTRO_LOCAL"}}}}}));

    // The text " sem gtin " says that there is no code, so the product's barcode is used in its
    // place. No unit was given, and the cache then says UN.
    product({{"descricao", "Sem GTIN"}, {"codigo_barras", "036000291452"},
             {"fiscal", {{"gtinEan", " sem gtin "}, {"ncm", "2202.10.00"}}}});
    EXPECT_EQ(cache_row("036000291452")["UNIDADE"], "UN");
    // The NCM of zeros is invalid, and a saved product without a valid one is neither cached nor
    // sent. The count stays at the two requests of the earlier saves.
    product({{"descricao", "Sem NCM"}, {"codigo_barras", "17891234567892"}, {"fiscal", {{"ncm", "00000000"}}}});
    EXPECT_TRUE(cache_row("17891234567892").is_null());
    EXPECT_EQ(cloud.requests().size(), 2u);

    // 60 purchase items: 60 rows, one POST of the first 50; a numeric "ean"
    // is skipped without trying the other keys.
    json items = json::array();
    for (int i = 0; i < 60; ++i) {
      std::string base = fmt::format("78900000{:04d}", i);
      int sum = 0;
      // The weights alternate 3 and 1 from the right, w = 4 - w switching between them. For item 0
      // the base 789000000000 gives 7 + 24 + 9 = 40 and the check digit 0; for item 1 the sum is
      // 43 and the digit 7. The outer remainder in the next line is needed for sums like 40, where
      // 10 - 0 would not be a digit.
      for (int k = 11, w = 3; k >= 0; --k, w = 4 - w) sum += (base[static_cast<std::size_t>(k)] - '0') * w;
      items.push_back({{"ean", base + static_cast<char>('0' + (10 - sum % 10) % 10)}, {"xProd", fmt::format("Item {}", i)}});
    }
    items.push_back({{"ean", 7891000315507LL}, {"codigoBarras", "20123451"}, {"descricao", "numérico"}});
    items.push_back({{"ean", "20123451"}});  // neither description nor NCM
    // Of the 62 items the last two must be skipped. The code 20123451 appears in both, so the
    // missing cache row below proves it for the two together.
    record_purchase_gtins(pool(), items);
    wait_for_uploads();
    EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FISCAL_GTIN_CACHE WHERE FONTE = 'NFE_XML_CROWDSOURCED'").at(0)["N"], 60);
    EXPECT_TRUE(cache_row("20123451").is_null());
    seen = cloud.requests();
    // Two saves and one purchase make three requests. The 60 items thus went out in a single POST,
    // which holds only the first 50.
    ASSERT_EQ(seen.size(), 3u);
    json sent = json::parse(body_of(seen[2]))["items"];
    ASSERT_EQ(sent.size(), 50u);
    EXPECT_EQ(sent[0]["descricao"], "Item 0");
    // What is sent keeps an unknown unit as null, while the cached row falls back to UN. The cloud
    // service is not told a unit that nobody entered.
    EXPECT_TRUE(sent[0]["unidade"].is_null());
    EXPECT_EQ(cache_row(sent[0]["gtin"])["UNIDADE"], "UN");

    // Contribution off: the cache is written, nothing is sent.
    ok("fiscal-gtin-settings-save", {{"onlineEnabled", true}, {"contributeEnabled", false}});
    product({{"descricao", "Calado"}, {"fiscal", {{"gtinEan", "20123451"}, {"ncm", "22021000"}}}});
    EXPECT_EQ(cache_row("20123451")["DESCRICAO"], "Calado");
    EXPECT_EQ(cloud.requests().size(), 3u);
  }
  // No cloud at all: the save answers as always.
  exec("DELETE FROM CONFIGURACOES");
  product({{"descricao", "Nuvem fora"}, {"fiscal", {{"gtinEan", "7891000315507"}, {"ncm", "22021000"}}}});
  // The row of this GTIN held the description of the first save. It is replaced by the later one,
  // and the failed upload changes nothing about that.
  EXPECT_EQ(cache_row("7891000315507")["DESCRICAO"], "Nuvem fora");
}

// Uses a database and directories of its own and not the fixture's, because it cuts the connection
// under the pool.
TEST(FiscalGtinNoDb, DeadDatabaseGivesDefaults) {
  qv::test::TempDataDirs dirs;
  qv::test::TestDatabase tdb;
  // The relay stands between the pool and the database server, so the connection can be broken at
  // a chosen moment while the server itself keeps running.
  qv::test::TcpRelay relay(qv::test::server().host, qv::test::server().port);
  ASSERT_TRUE(relay.ok());
  auto cfg = tdb.config(2);
  cfg.host = "127.0.0.1";
  cfg.port = relay.port();
  // Each call below has to give up waiting for a connection first; a short limit keeps their sum
  // bearable.
  cfg.checkout_timeout = std::chrono::milliseconds(1500);
  // Built while the relay still works. Cutting comes after, so the pool is one that was good and
  // then lost its server.
  auto pool = db::build_pool(cfg);
  ASSERT_TRUE(pool) << db::db_error_message(pool.error());
  relay.cut();
  // Reading falls back: the switch reads as on, the rules are the built-in ones and the cache
  // finds nothing. Writing to the cache returns without throwing. Only write_gtin_flag() reports
  // the failure, because there a user is waiting to know whether the setting was kept.
  EXPECT_TRUE(read_gtin_flag(*pool, kGtinOnlineKey));
  EXPECT_EQ(load_ncm_rules(*pool).size(), 67u);
  EXPECT_EQ(gtin_cache_get(*pool, "7891000315507"), std::nullopt);
  gtin_cache_put(*pool, json{{"gtin", "7891000315507"}});
  EXPECT_FALSE(write_gtin_flag(*pool, kGtinOnlineKey, false));
}

// ---------------------------------------------------------------- suggestions by description and by barcode


TEST_F(FiscalGtinDb, SuggestionByDescriptionChannel) {
  // Products left by earlier tests would count as local evidence and change the order of the
  // candidates.
  exec("DELETE FROM ESTOQUE");
  const std::string too_short = "Informe ao menos 2 caracteres da descrição do produto ou serviço.";
  // The length counts characters after trimming: "á" is two bytes but one character and is
  // refused. A "descricao" that is present but not text is not replaced by "query", so the last
  // payload fails although its query would do.
  for (const json& p : {json{{"descricao", "a"}}, json{{"descricao", "á"}}, json{{"descricao", "   "}},
                        json::object(), json{{"descricao", 42}, {"query", "refrigerante"}}})
    EXPECT_EQ(fails("fiscal-suggest-by-description", p), too_short) << p.dump();

  json r = ok("fiscal-suggest-by-description", {{"query", "  refrigerante  "}});
  EXPECT_EQ(r["tipo"], "Produto");
  EXPECT_EQ(r["descricao"], "refrigerante");
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["services"], json::array());
  ASSERT_GE(r["candidates"].size(), 2u);
  EXPECT_EQ(r["candidates"][0]["ncm"], "22021000");
  EXPECT_EQ(r["candidates"][1]["ncm"], "22029900");
  for (const json& c : r["candidates"]) {
    // Candidates from other sources may lack a CEST, so these checks hold for the retail synonyms
    // only. Ten characters is the length of the dotted form, as in 2202.10.00.
    if (c["origem"] != "SINONIMO_VAREJO") continue;
    ASSERT_FALSE(c["cestsCompativeis"].empty()) << c["ncm"];
    EXPECT_EQ(c["cestSugerido"], c["cestsCompativeis"][0]["codigo"]);
    EXPECT_EQ(c["vencido"], false);
    EXPECT_TRUE(c["taxSuggestion"].is_object());
    EXPECT_EQ(c["ncmFormatado"].get<std::string>().size(), 10u);
  }

  json svc = ok("fiscal-suggest-by-description", {{"descricao", "manutenção de computadores"}, {"tipo", " SERVIÇO "}});
  EXPECT_EQ(svc["tipo"], "Serviço");
  EXPECT_EQ(svc["candidates"], json::array());
  EXPECT_EQ(svc["found"], !svc["services"].empty());
  EXPECT_FALSE(svc["services"].empty());
  // Only the singular, in whatever case, selects services. The plural and unknown kinds are
  // treated as products.
  EXPECT_EQ(ok("fiscal-suggest-by-description", {{"descricao", "refrigerante"}, {"tipo", "Serviços"}})["tipo"], "Produto");
  EXPECT_EQ(ok("fiscal-suggest-by-description", {{"descricao", "refrigerante"}, {"tipo", "Mercadoria"}})["tipo"],
            "Produto");

  // Integers from zero up are held between 1 and 15: 0 gives 1 and 50 gives 15. A negative number,
  // a fraction, a text or no limit at all gives the default of 5. In this table null stands for
  // leaving the key out.
  const std::pair<json, size_t> limits[] = {{0, 1}, {50, 15}, {nullptr, 5}, {-2, 5}, {2.5, 5}, {"3", 5}, {3, 3}};
  for (const auto& [limit, most] : limits) {
    json p = {{"descricao", "biscoito"}};
    if (!limit.is_null()) p["limit"] = limit;
    json l = ok("fiscal-suggest-by-description", p);
    EXPECT_LE(l["candidates"].size(), most) << limit.dump();
    // Makes sure that the description yields several candidates; otherwise the upper bound would
    // hold for a search that finds nothing.
    if (most > 1) EXPECT_GT(l["candidates"].size(), 1u) << limit.dump();
  }
  // Two letters pass the length check, but the word gives nothing to search for. The answer is a
  // success with found set to false.
  EXPECT_EQ(ok("fiscal-suggest-by-description", {{"descricao", "de"}})["found"], false);

  product("Refrigerante Coca Cola 2L", "22021000", "0301002");
  json local = ok("fiscal-suggest-by-description", {{"descricao", "coca cola lata"}});
  ASSERT_FALSE(local["candidates"].empty());
  const json& first = local["candidates"][0];
  EXPECT_EQ(first["ncm"], "22021000");
  // The product saved above shares words with the description, and its classification comes ahead
  // of the general tables. Its own CEST is proposed as well, not the first one the NCM allows.
  EXPECT_EQ(first["origem"], "ESTOQUE_LOCAL");
  EXPECT_EQ(first["cestSugerido"], "0301002");
  EXPECT_EQ(first["origemDetalhe"], "Usado no seu estoque (ex.: Refrigerante Coca Cola 2L)");

  // An NCM that has no CEST: nothing suggested, and the tax suggestion made without one.
  json none = ok("fiscal-suggest-by-description", {{"descricao", "parafuso de aço"}, {"limit", 15}});
  // Set when a candidate without a CEST turns up, since the loop would otherwise pass without
  // having checked one.
  bool seen = false;
  for (const json& c : none["candidates"]) {
    if (!c["cestsCompativeis"].empty()) continue;
    seen = true;
    EXPECT_TRUE(c["cestSugerido"].is_null()) << c["ncm"];
  }
  EXPECT_TRUE(seen) << none.dump();
}

// The shape of a positive cloud answer: the flag and the product side by side. The product is
// passed through as given, extra keys included.
std::string cloud_found(const json& product) {
  return http_reply(200, json{{"found", true}, {"product", product}}.dump());
}

TEST_F(FiscalGtinDb, GtinLookupChannel) {
  exec("DELETE FROM ESTOQUE");
  const std::string length = "Informe um código de barras GTIN/EAN válido com 8, 12, 13 ou 14 dígitos.";
  const std::string internal = "Códigos iniciados por 2 são de uso interno/balança e não possuem cadastro global GTIN.";
  // A numeric code is refused, and a "gtin" that is present blocks the other keys: the valid
  // "barcode" beside it is not used.
  for (const json& p : {json::object(), json{{"gtin", 7891000315507}}, json{{"gtin", 7891000315507}, {"barcode", "036000291452"}}})
    EXPECT_EQ(fails("fiscal-gtin-lookup", p), length) << p.dump();
  {
    // The reply scripted here would be accepted if it were asked for, so the empty request list
    // proves that the refusal comes before the network and the cache.
    FakeCloud cloud({cloud_found({{"gtin", "2012345678903"}, {"ncm", "22021000"}})});
    EXPECT_EQ(fails("fiscal-gtin-lookup", {{"codigoBarras", "2012345678903"}}), internal);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(cache_row("2012345678903").is_null());
  }

  // A cache hit with an NCM: nothing asked, the row refreshed.
  gtin_cache_put(pool(), json{{"gtin", "7891000315507"}, {"descricao", "Água mineral 500ml"}, {"ncm", "22011000"}});
  // Puts the row's time far back, so the refresh made by a cache hit can be seen. The comparison
  // below works on text because the year comes first.
  exec("UPDATE FISCAL_GTIN_CACHE SET ATUALIZADO_EM = TIMESTAMP '2020-01-01 00:00:00'");
  {
    FakeCloud cloud({cloud_found({{"gtin", "7891000315507"}, {"ncm", "22021000"}})});
    json r = ok("fiscal-gtin-lookup", {{"gtin", " 789.1000.31550-7 "}});
    EXPECT_EQ(r["found"], true);
    EXPECT_EQ(r["origin"], "CACHE_LOCAL");
    EXPECT_EQ(r["gtin"], "7891000315507");
    EXPECT_EQ(r["product"]["ncm"], "22011000");
    EXPECT_TRUE(r["sefazNote"].is_null());
    EXPECT_EQ(r["ncmInfo"]["codigo"], "22011000");
    EXPECT_EQ(r["ncmFromDescription"], false);
    EXPECT_EQ(r["ncmCandidates"], json::array());
    EXPECT_TRUE(r["taxSuggestion"].is_object());
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_GT(cache_row("7891000315507")["ATUALIZADO_EM"].get<std::string>(), "2020-01-02");

    // forceRefresh: the cache is not read, the cloud is asked.
    json f = ok("fiscal-gtin-lookup", {{"gtin", "7891000315507"}, {"forceRefresh", true}});
    EXPECT_EQ(f["origin"], "VPS_GLOBAL");
    EXPECT_EQ(f["product"]["ncm"], "22021000");
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("GET /api/v1/desktop/fiscal/gtin/7891000315507?crt=1&uf=SP HTTP/1.1\r\n")) << seen[0];
    // "forceRefresh" as a text is no flag.
    EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", "7891000315507"}, {"forceRefresh", "true"}})["origin"], "CACHE_LOCAL");
    EXPECT_EQ(cloud.requests().size(), 1u);  // the cloud's record, now cached with its NCM
  }

  // A cached record without NCM, the cloud without the product, a 456 code.
  gtin_cache_put(pool(), json{{"gtin", "4561234567890"}, {"descricao", "Xyzzy qwrtp"}});
  {
    FakeCloud cloud({http_reply(200, R"({"found": false})")});
    json r = ok("fiscal-gtin-lookup", {{"gtin", "4561234567890"}});
    EXPECT_EQ(r["found"], true);
    EXPECT_EQ(r["origin"], "CACHE_LOCAL");
    EXPECT_TRUE(r["sefazNote"].is_null());
    EXPECT_EQ(cloud.requests().size(), 1u);
  }

  // A cloud product: its extra keys go to the cache's payload.
  {
    FakeCloud cloud({cloud_found({{"gtin", "036000291452"}, {"descricao", "Biscoito recheado"}, {"ncm", "19053100"},
                                  {"marca", "Boa"}, {"imagemUrl", "https://img/b.png"}, {"fonte", "NUVEM"},
                                  {"confianca", 91}, {"nutricao", {{"kcal", 480}}}})});
    json r = ok("fiscal-gtin-lookup", {{"barcode", "036000291452"}});
    EXPECT_EQ(r["origin"], "VPS_GLOBAL");
    EXPECT_EQ(r["product"]["marca"], "Boa");
    json row = cache_row("036000291452");
    EXPECT_EQ(row["NCM"], "19053100");
    EXPECT_EQ(row["MARCA"], "Boa");
    // Keys without a column of their own are kept as JSON text in PAYLOAD_JSON, from which a later
    // cache read brings them back.
    json stored = json::parse(row["PAYLOAD_JSON"].get<std::string>());
    EXPECT_EQ(stored["imagemUrl"], "https://img/b.png");
    EXPECT_EQ(stored["nutricao"], (json{{"kcal", 480}}));
  }

  // Lookups off, nothing cached: not found, and the cloud is not asked.
  ASSERT_TRUE(write_gtin_flag(pool(), kGtinOnlineKey, false));
  {
    FakeCloud cloud({cloud_found({{"gtin", "4006381333931"}, {"ncm", "96081000"}})});
    json r = ok("fiscal-gtin-lookup", {{"gtin", "4006381333931"}});
    EXPECT_EQ(r["found"], false);
    EXPECT_EQ(r["onlineEnabled"], false);
    EXPECT_TRUE(r["sefazNote"].is_null());
    EXPECT_TRUE(r["existingProduct"].is_null());
    EXPECT_EQ(r["message"],
              "Código de barras não encontrado nas bases consultadas. Digite a descrição do produto e clique em "
              "\"Sugerir Fiscal\" para buscar o NCM/CEST automaticamente.");
    EXPECT_TRUE(cloud.requests().empty());
  }

  // The duplicate check, with the product being edited left out.
  int64_t a = product("Caneta azul", "96081000", "", "4006381333931");
  int64_t b = product("Caneta azul cx", "", "", "", " 4006381333931 ");
  json dup = ok("fiscal-gtin-lookup", {{"gtin", "4006381333931"}});
  EXPECT_EQ(dup["existingProduct"], (json{{"id", a}, {"descricao", "Caneta azul"}, {"codigoBarras", "4006381333931"},
                                          {"ncm", "96081000"}, {"cest", ""}, {"precoVenda", 7.5}, {"ativo", true}}));
  // The id of the product being edited may come as a number or as text, with spaces and a plus
  // sign. Leaving out the first holder must bring up the second.
  for (const json& ex : {json(std::to_string(a)), json(" +" + std::to_string(a) + " "), json(a)})
    EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", "4006381333931"}, {"excludeProductId", ex}})["existingProduct"]["id"], b)
        << ex.dump();
  // Zero, negative, non-numeric and fractional values exclude nothing, so the first holder is
  // reported again and the lookup does not fail.
  for (const json& ex : {json(0), json(-3), json("abc"), json(static_cast<double>(a) + 0.5)})
    EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", "4006381333931"}, {"excludeProductId", ex}})["existingProduct"]["id"], a)
        << ex.dump();
  // ...in the found reply too.
  EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", "036000291452"}})["existingProduct"], nullptr);
  product("Biscoito", "", "", "036000291452");
  EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", "036000291452"}})["existingProduct"]["descricao"], "Biscoito");
  // An inactive holder of the code counts, and says so.
  exec("UPDATE ESTOQUE SET ATIVO = 0 WHERE DESCRICAO = 'Biscoito'");
  EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", "036000291452"}})["existingProduct"]["ativo"], false);
}

// The registry step by certificate kind, against a recording double of the
// registry: only the kind of certificate and the replies change.
TEST_F(FiscalGtinDb, GtinLookupRegistryStep) {
  exec("DELETE FROM ESTOQUE");
  // With the online switch off the cloud is out of play, so a product found here can only come
  // from the registry. It also shows that this switch does not govern the registry step.
  ASSERT_TRUE(write_gtin_flag(pool(), kGtinOnlineKey, false));
  // A null origin means that the product must not be found, and a null note that none is expected.
  // The field calls tells a registry that was not asked from one that was asked in vain.
  struct Case {
    const char* name;
    FiscalCertificate certificate;
    bool pin;
    bool force;
    std::expected<GtinRegistryInfo, std::string> reply;
    int calls;
    json origin;
    json note;
  };
  GtinRegistryInfo hit{"9490", "Consulta realizada com sucesso", "7895550000012", "13", "Refrigerante guaraná lata 350ml",
                       "22021000", "0300700"};
  // The status reports success but there is no product in it. Such an answer is passed on as a
  // note and is not a hit.
  GtinRegistryInfo empty_hit{"9490", "Consulta realizada com sucesso", "", "", "", "", ""};
  GtinRegistryInfo missing{"9491", "GTIN nao encontrado", "", "", "", "", ""};
  const std::string a3 = std::string(kGtinA3Note);
  std::vector<Case> cases;
  // An A1 certificate is used without further conditions. A local A3 needs its PIN in the cache,
  // and forcing does not replace that, as the user would be prompted. A remote A3 is used only
  // when the refresh is forced. Where the registry is not asked, the A3 note takes its place.
  cases.push_back({"a1 hit", A1Certificate{}, false, false, hit, 1, "SEFAZ_CCG", nullptr});
  cases.push_back({"9490 empty", A1Certificate{}, false, false, empty_hit, 1, nullptr,
                   "SEFAZ CCG (9490): Consulta realizada com sucesso"});
  cases.push_back({"not in registry", A1Certificate{}, false, false, missing, 1, nullptr,
                   "SEFAZ CCG (9491): GTIN nao encontrado"});
  cases.push_back({"registry down", A1Certificate{}, false, false, std::unexpected("tempo esgotado"), 1, nullptr,
                   "SEFAZ CCG indisponível: tempo esgotado"});
  cases.push_back({"a3 no pin", A3LocalCertificate{}, false, false, hit, 0, nullptr, a3});
  cases.push_back({"a3 no pin forced", A3LocalCertificate{}, false, true, hit, 0, nullptr, a3});
  cases.push_back({"a3 pin", A3LocalCertificate{}, true, false, hit, 1, "SEFAZ_CCG", nullptr});
  cases.push_back({"a3 proxy", A3RemoteCertificate{}, false, false, hit, 0, nullptr, a3});
  cases.push_back({"a3 proxy forced", A3RemoteCertificate{}, false, true, hit, 1, "SEFAZ_CCG", nullptr});
  for (const Case& c : cases) {
    // A hit stored by the case before would answer from the cache and leave the registry unasked.
    exec("DELETE FROM FISCAL_GTIN_CACHE");
    int calls = 0;
    // Replaces the three places where the lookup reaches outside: loading the certificate, asking
    // whether the PIN is cached, and the registry call. The lambdas capture by reference, so the
    // objects must not outlive this round.
    GtinLookupSources sources;
    sources.certificate = [&](const db::DbPool&) -> std::expected<FiscalCertificate, std::string> { return c.certificate; };
    sources.a3_pin_cached = [&] { return c.pin; };
    sources.registry = [&](const FiscalCertificate&, std::string_view gtin) {
      ++calls;
      EXPECT_EQ(gtin, "7895550000012");
      return c.reply;
    };
    auto r = gtin_lookup(pool(), {{"gtin", "7895550000012"}, {"forceRefresh", c.force}}, sources);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ((*r)["sefazNote"], c.note) << c.name;
    EXPECT_EQ((*r)["found"], !c.origin.is_null()) << c.name;
    // What follows describes a found product and has no meaning for the other cases.
    if (c.origin.is_null()) continue;
    EXPECT_EQ((*r)["origin"], c.origin) << c.name;
    EXPECT_EQ((*r)["product"]["descricao"], "Refrigerante guaraná lata 350ml");
    EXPECT_EQ((*r)["product"]["ncm"], "22021000");
    EXPECT_EQ((*r)["product"]["cest"], "0300700");
    EXPECT_EQ((*r)["product"]["unidade"], "UN");
    EXPECT_EQ((*r)["product"]["confianca"], 98);
    EXPECT_EQ(cache_row("7895550000012")["FONTE"], "SEFAZ_CCG");
  }

  // A registry answer without NCM: the NCM from the description, the cache without it.
  exec("DELETE FROM FISCAL_GTIN_CACHE");
  GtinLookupSources sources;
  sources.certificate = [](const db::DbPool&) -> std::expected<FiscalCertificate, std::string> { return A1Certificate{}; };
  // The registry knows the product but not its NCM. The lookup then takes the NCM and CEST from
  // the first candidate for the description and flags it as derived.
  GtinRegistryInfo no_ncm{"9490", "ok", "7895550000029", "13", "Refrigerante pet 2L", "", ""};
  sources.registry = [&](const FiscalCertificate&, std::string_view) { return no_ncm; };
  auto r = gtin_lookup(pool(), {{"gtin", "7895550000029"}}, sources);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ncmFromDescription"], true);
  EXPECT_EQ((*r)["product"]["ncm"], (*r)["ncmCandidates"][0]["ncm"]);
  EXPECT_EQ((*r)["product"]["ncm"], "22021000");
  EXPECT_EQ((*r)["product"]["cest"], (*r)["ncmCandidates"][0]["cestSugerido"]);
  EXPECT_FALSE((*r)["cestsCompativeis"].empty());
  // The derived NCM is shown but not stored. Otherwise a later lookup would take a guess for a
  // registry answer and stop at the cache.
  EXPECT_TRUE(cache_row("7895550000029")["NCM"].is_null());

  // A cached record with an NCM asks nothing; forceRefresh asks the registry even after an NCM.
  int calls = 0;
  sources.registry = [&](const FiscalCertificate&, std::string_view) {
    ++calls;
    return hit;
  };
  // An NCM alone is enough for the cache to answer; no description is needed.
  gtin_cache_put(pool(), json{{"gtin", "7895550000036"}, {"ncm", "22021000"}});
  EXPECT_EQ((*gtin_lookup(pool(), {{"gtin", "7895550000036"}}, sources))["origin"], "CACHE_LOCAL");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ((*gtin_lookup(pool(), {{"gtin", "7895550000036"}, {"forceRefresh", true}}, sources))["origin"], "SEFAZ_CCG");
  EXPECT_EQ(calls, 1);
  // Not a Brazilian prefix: never the registry.
  EXPECT_EQ((*gtin_lookup(pool(), {{"gtin", "4006381333931"}, {"forceRefresh", true}}, sources))["found"], false);
  EXPECT_EQ(calls, 1);
  // A certificate that does not load: no call, no note.
  sources.certificate = [](const db::DbPool&) -> std::expected<FiscalCertificate, std::string> {
    return std::unexpected("sem certificado");
  };
  // A certificate that fails to load is a normal state for a shop without one. The step is skipped
  // silently and the counter stays at 1.
  auto none = gtin_lookup(pool(), {{"gtin", "7895550000043"}}, sources);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE((*none)["sefazNote"].is_null());
}


// Reads in binary so the bytes reach the reply unchanged. A missing file gives an empty string and
// no error here, so the failure shows only in the checks that use the text.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(QV_FIXTURES_DIR) / "fiscal" / "ccg" / name, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// The registry over mutual TLS with the company's A1, as the product form
// reaches it: a loopback stand-in under the registry's host name answering
// the schema-valid replies in tests/fixtures/fiscal/ccg.
struct FakeRegistry {
  std::unique_ptr<test::TlsTestServer> server;
  // Wraps each body in the SOAP envelope the client expects; the fixture files hold only the inner
  // answer. The length is taken after wrapping.
  explicit FakeRegistry(const std::vector<std::string>& bodies) {
    std::vector<test::ScriptedReply> r;
    for (const auto& b : bodies) {
      std::string soap = "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
                         "<ccgConsGTINResult>" + b + "</ccgConsGTINResult></soap:Body></soap:Envelope>";
      r.push_back({fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}", soap.size(), soap)});
    }
    server = std::make_unique<test::TlsTestServer>(test::TlsTestServer::Options{cloud_certs(), {}, true, std::move(r)});
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (cloud_certs() / "ca.pem").c_str(), 1);
    // Sends connections for the registry's host to the loopback port, while the client goes on
    // using the real host name. That is why the server certificate made above carries this name.
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO",
           fmt::format("{}:443:127.0.0.1:{}", split_https_url(kGtinRegistry).value().host, server->port()).c_str(), 1);
  }
  ~FakeRegistry() {
    server->stop();
    // Without this, later lookups would be sent to a port where nothing listens any more.
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
  // The lookup may return before the server has recorded its connection:
  // with the connections expected, wait for them.
  std::vector<std::string> requests(std::size_t expected = 0) {
    std::vector<std::string> out;
    for (auto& s : expected ? server->seen_after(expected) : server->seen())
      if (s.handshake_ok && s.client_certificate) out.push_back(s.request);
    return out;
  }
};

TEST_F(FiscalGtinDb, GtinLookupAsksTheRegistryWithTheCompanyA1) {
  exec("DELETE FROM ESTOQUE");
  for (const char* f : {"retConsGTIN-encontrado.xml", "retConsGTIN-sem-produto.xml", "retConsGTIN-sem-ncm.xml"}) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when xmllint opens it.
    std::ofstream(cloud_certs() / "reply.xml", std::ios::binary | std::ios::trunc) << fixture(f);
    // Checks the fixtures themselves against the schema, so the tests below do not rest on replies
    // the service could not send. The tool xmllint has to be installed: without it this fails and
    // is not skipped.
    EXPECT_EQ(run(fmt::format("xmllint --noout --schema '{}/fiscal/xsd/nfe/ccg_consgtin/retConsGTIN_v1.00.xsd' '{}' "
                              ">/dev/null 2>&1",
                              QV_FIXTURES_DIR, (cloud_certs() / "reply.xml").string())),
              0)
        << f;
  }
  // Makes sure the company's row exists, whether or not an earlier test has left one, before the
  // certificate is uploaded.
  exec("UPDATE OR INSERT INTO EMPRESA_FISCAL (ID) VALUES (1) MATCHING (ID)");
  std::ifstream p12(cloud_certs() / "a1.p12", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(p12)), std::istreambuf_iterator<char>());
  ok("fiscal-upload-certificate", {{"fileName", "empresa.pfx"}, {"base64Data", common::base64_encode(bytes)},
                                   {"password", "senha"}});

  const std::string gtin = "7895550000050";
  {
    // The replies go out by order of connection: the first answers the lookup and the second the
    // contribution. They can run beside FakeRegistry because each is reached through a variable of
    // its own.
    FakeCloud cloud({http_reply(200, R"({"found": false})"), http_reply(200, R"({"ok": true})")});
    FakeRegistry registry({fixture("retConsGTIN-encontrado.xml")});
    json r = ok("fiscal-gtin-lookup", {{"gtin", gtin}});
    // The registry hit starts an upload in the background; it has to end while the cloud is still
    // there to record it.
    wait_for_uploads();
    EXPECT_EQ(r["origin"], "SEFAZ_CCG");
    EXPECT_TRUE(r["sefazNote"].is_null());
    EXPECT_EQ(r["product"]["descricao"], "REFRIGERANTE GUARANA LATA 350ML");
    EXPECT_EQ(r["product"]["fonte"], "SEFAZ_CCG");
    EXPECT_EQ(r["product"]["confianca"], 98);
    auto asked = registry.requests(1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("<GTIN>" + gtin + "</GTIN>"), std::string::npos);
    json row = cache_row(gtin);
    EXPECT_EQ(row["FONTE"], "SEFAZ_CCG");
    EXPECT_EQ(row["CONFIANCA"], 98);
    EXPECT_EQ(row["NCM"], "22021000");
    // The cloud's GET, then exactly one contribution.
    auto seen = cloud.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("GET /api/v1/desktop/fiscal/gtin/" + gtin + "?crt=1&uf=SP ")) << seen[0];
    EXPECT_TRUE(seen[1].starts_with("POST /api/v1/desktop/fiscal/gtin/contribute ")) << seen[1];
    EXPECT_EQ(json::parse(body_of(seen[1])),
              (json{{"items",
                     {{{"gtin", gtin}, {"fonte", "SEFAZ_CCG"}, {"descricao", "REFRIGERANTE GUARANA LATA 350ML"},
                       {"marca", nullptr}, {"ncm", "22021000"}, {"cest", "0300700"}, {"unidade", "UN"}}}}}));
  }
  // The cache now answers; with forceRefresh the registry is asked again and
  // its reply without a product is only a note.
  {
    FakeRegistry registry({fixture("retConsGTIN-sem-produto.xml")});
    // The hit above was stored with its NCM, so this lookup stops at the cache. The cloud is gone
    // by now, and its failure does not disturb the forced lookup that follows.
    EXPECT_EQ(ok("fiscal-gtin-lookup", {{"gtin", gtin}})["origin"], "CACHE_LOCAL");
    EXPECT_TRUE(registry.requests().empty());
    json r = ok("fiscal-gtin-lookup", {{"gtin", gtin}, {"forceRefresh", true}});
    // A forced refresh does not fall back to the cached record when the sources have nothing,
    // although the row is still stored.
    EXPECT_EQ(r["found"], false);
    EXPECT_EQ(r["sefazNote"], "SEFAZ CCG (9490): Consulta realizada com sucesso");
    EXPECT_EQ(registry.requests(1).size(), 1u);
  }
  {
    FakeRegistry registry({fixture("retConsGTIN-sem-ncm.xml")});
    // The stored row has an NCM and would answer by itself.
    exec("DELETE FROM FISCAL_GTIN_CACHE");
    json r = ok("fiscal-gtin-lookup", {{"gtin", gtin}});
    EXPECT_EQ(r["origin"], "SEFAZ_CCG");
    EXPECT_EQ(r["ncmFromDescription"], true);
    EXPECT_EQ(r["product"]["ncm"], "22021000");
    EXPECT_TRUE(cache_row(gtin)["NCM"].is_null());
  }
  // No registry at its address: the error as a note.
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO",
         fmt::format("{}:443:127.0.0.1:9", split_https_url(kGtinRegistry).value().host).c_str(), 1);
  exec("DELETE FROM FISCAL_GTIN_CACHE");
  json down = ok("fiscal-gtin-lookup", {{"gtin", gtin}});
  // Cleared before the check, because reading the note as text throws if it is null and would
  // leave the redirection in place for other tests.
  unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  EXPECT_TRUE(down["sefazNote"].get<std::string>().starts_with("SEFAZ CCG indisponível: ")) << down.dump();
  // The certificate is stored in the shared database, so later lookups in the suite would
  // otherwise find it and try the registry.
  ok("fiscal-remove-certificate", json::object());
}


// ---------------------------------------------------------------- bulk enrichment

json by_id(const json& preview, int64_t id) {
  // Gives null when the product is not among the preview's items, so the same call serves to check
  // that a product was left out and to read its fields.
  for (const json& i : preview["items"])
    if (i["id"] == id) return i;
  return nullptr;
}

TEST_F(FiscalGtinDb, BulkEnrichPreviewRoutes) {
  exec("DELETE FROM ESTOQUE");
  // Sets the columns that product() does not offer, such as the type and the active flag. The text
  // goes into the SQL unescaped.
  auto set = [&](int64_t id, const std::string& assignments) {
    exec(fmt::format("UPDATE ESTOQUE SET {} WHERE ID = {}", assignments, id));
  };
  // The products are chosen so that each takes a different route: description, CEST only, GTIN
  // cache, no match, or not selected at all.
  product("Refrigerante Coca Cola 2L", "22021000", "0301002");  // classified: the evidence
  int64_t local = product("Refrigerante coca cola lata 350ml", "", "");
  int64_t cest_fill = product("Refrigerante guaraná 2L", "22021000", "");
  int64_t cached = product("Produto do cache", "", "", "7891000315507", "SEM GTIN");
  int64_t cached_low = product("Outro do cache", "", "", "", "036000291452");
  product("Zzqx wvkj", "", "");
  int64_t dotted = product("Com pontos", "2202.10.00", "");
  product("Com letras", "ABCDEFGH", "");
  int64_t inactive = product("Refrigerante inativo", "", "");
  set(inactive, "ATIVO = 0");
  int64_t service = product("Manutenção de computadores", "", "");
  set(service, "TIPO = 'Serviço'");
  int64_t plural = product("Pacote de serviços", "22021000", "0301002");
  set(plural, "TIPO = 'Serviços'");
  int64_t other_type = product("Refrigerante de serviço", "", "");
  set(other_type, "TIPO = 'Serviços'");
  gtin_cache_put(pool(), json{{"gtin", "7891000315507"}, {"ncm", "22011000"}, {"fonte", "CADASTRO_LOCAL"}, {"confianca", 88}});
  gtin_cache_put(pool(), json{{"gtin", "036000291452"}, {"ncm", "19053100"}, {"confianca", 70}});
  exec(fmt::format("UPDATE FISCAL_GTIN_CACHE SET CONFIANCA = 70 WHERE GTIN = '036000291452'"));

  json ncm = ok("fiscal-bulk-enrich-preview", json::object());
  EXPECT_EQ(ncm["mode"], "missing_ncm");
  std::vector<int64_t> ids;
  for (const json& i : ncm["items"]) ids.push_back(i["id"]);
  // The whole list is compared, so both an extra product and a changed order fail. Four products
  // were looked at: three with a suggestion and one unmatched.
  EXPECT_EQ(ids, (std::vector<int64_t>{local, cached, cached_low}));  // "Zzqx" unmatched; dotted and letters not selected
  EXPECT_EQ(ncm["summary"], (json{{"totalSuggested", 3}, {"matchedByGtin", 2}, {"matchedByDescription", 1},
                                  {"matchedCestOnly", 0}, {"unmatched", 1}}));
  json l = by_id(ncm, local);
  EXPECT_EQ(l["origem"], "ESTOQUE_LOCAL");
  EXPECT_EQ(l["suggested"]["ncm"], "22021000");
  EXPECT_EQ(l["suggested"]["cest"], "0301002");
  // A match by description is ticked from a confidence of 72 upwards. The test uses the confidence
  // returned, so it holds if the scoring changes but not if the threshold does.
  EXPECT_EQ(l["selected"], l["confianca"].get<int>() >= 72);
  EXPECT_TRUE(l["suggested"]["taxSuggestion"].is_object());
  EXPECT_EQ(l["current"]["ncm"], "");
  EXPECT_EQ(l["current"]["cfopInterno"], "5102");  // the column's default, as stored
  json c = by_id(ncm, cached);
  EXPECT_EQ(c["gtin"], "7891000315507");  // "SEM GTIN" falls back to the barcode
  EXPECT_EQ(c["origem"], "GTIN_CACHE");
  EXPECT_EQ(c["origemDetalhe"], "GTIN 7891000315507 (Cache Local)");
  EXPECT_EQ(c["confianca"], 88);
  EXPECT_EQ(c["selected"], true);
  EXPECT_EQ(c["suggested"]["ncm"], "22011000");
  // A cached GTIN with a confidence of 70 is offered but left unticked, whereas the one with 88 is
  // ticked.
  EXPECT_EQ(by_id(ncm, cached_low)["confianca"], 70);
  EXPECT_EQ(by_id(ncm, cached_low)["selected"], false);

  // Inactive records only when asked for.
  json all = ok("fiscal-bulk-enrich-preview", {{"onlyActive", false}});
  EXPECT_FALSE(by_id(all, inactive).is_null());

  json cest = ok("fiscal-bulk-enrich-preview", {{"mode", "missing_ncm_or_cest"}});
  json f = by_id(cest, cest_fill);
  EXPECT_EQ(f["origem"], "CONFAZ_CEST");
  EXPECT_EQ(f["origemDetalhe"], "CEST compatível pelo NCM (Convênio 142/2018)");
  // With exactly one CEST for the NCM the suggestion is sure enough, 92, to be ticked. With
  // several it is 74 and the user must choose; the first is proposed in both cases.
  const bool single = f["cestsCompativeis"].size() == 1;
  EXPECT_EQ(f["confianca"], single ? 92 : 74);
  EXPECT_EQ(f["selected"], single);
  EXPECT_EQ(f["suggested"]["cest"], f["cestsCompativeis"][0]["codigo"]);
  EXPECT_EQ(f["current"]["ncm"], "22021000");
  // No CEST: the NCM-or-CEST mode takes the dotted NCM too, whose digits are valid.
  EXPECT_EQ(by_id(cest, dotted)["origem"], "CONFAZ_CEST");
  EXPECT_EQ(cest["summary"]["matchedCestOnly"], 2);

  json svc = ok("fiscal-bulk-enrich-preview", {{"mode", "missing_service"}});
  json s = by_id(svc, service);
  ASSERT_FALSE(s.is_null()) << svc.dump();
  EXPECT_EQ(s["tipo"], "Serviço");
  EXPECT_EQ(s["origem"], "CATALOGO_NBS");
  EXPECT_EQ(s["origemDetalhe"], "Tabela NFS-e (LC 116 + NBS 2.0)");
  // Services use a lower threshold, 65, than the 72 for products matched by description.
  EXPECT_EQ(s["selected"], s["confianca"].get<int>() >= 65);
  EXPECT_FALSE(s["suggested"]["cTribNac"].is_null());
  EXPECT_TRUE(by_id(svc, plural).is_null());  // a plural type is a product: its NCM and CEST are valid
  EXPECT_FALSE(by_id(svc, other_type).is_null());  // ...and without an NCM it is classified as one
  EXPECT_EQ(by_id(svc, other_type)["tipo"], "Produto");

  json pending = ok("fiscal-bulk-enrich-preview", {{"mode", "all_pending"}});
  EXPECT_EQ(pending["mode"], "all_pending");
  EXPECT_FALSE(by_id(pending, service).is_null());
  EXPECT_FALSE(by_id(pending, local).is_null());

  // minConfidence applies to the description and service routes only.
  json strict = ok("fiscal-bulk-enrich-preview", {{"mode", "missing_ncm_or_cest"}, {"minConfidence", 100}});
  std::set<std::string> origins;
  for (const json& i : strict["items"]) origins.insert(i["origem"]);
  EXPECT_EQ(origins, (std::set<std::string>{"CONFAZ_CEST", "GTIN_CACHE"}));

  // The online lookup only when asked for, for barcodes not cached.
  exec("DELETE FROM FISCAL_GTIN_CACHE WHERE GTIN = '036000291452'");
  EXPECT_TRUE(by_id(ok("fiscal-bulk-enrich-preview", json::object()), cached_low)["origem"] != "GTIN_ONLINE");
  {
    FakeCloud cloud({cloud_found({{"gtin", "036000291452"}, {"ncm", "19053100"}, {"descricao", "Biscoito"}})});
    json online = ok("fiscal-bulk-enrich-preview", {{"tryOnlineGtin", true}});
    json o = by_id(online, cached_low);
    EXPECT_EQ(o["origem"], "GTIN_ONLINE");
    EXPECT_EQ(o["origemDetalhe"], "GTIN 036000291452 (VPS_GLOBAL)");
    EXPECT_EQ(o["confianca"], 85);
    EXPECT_EQ(o["selected"], true);
    // The other product with a barcode is still cached with its NCM, so exactly one code is asked
    // for.
    EXPECT_EQ(cloud.requests().size(), 1u);
  }
}

TEST_F(FiscalGtinDb, BulkEnrichPreviewLimits) {
  exec("DELETE FROM ESTOQUE");
  // Five more than the largest batch, so the upper limit shows. The text matches nothing in the
  // tables, which keeps the products pending.
  exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 305) DO BEGIN "
       "INSERT INTO ESTOQUE (DESCRICAO) VALUES ('Zzqx wvkj'); i = i + 1; END END");
  // Integers from zero up are held between 1 and 300; a negative number, a fraction, a text or no
  // limit gives 120. Suggested plus unmatched is the number of products looked at.
  const std::pair<json, int> cases[] = {{0, 1}, {1000, 300}, {-5, 120}, {2.5, 120}, {"7", 120}, {nullptr, 120}, {7, 7}};
  for (const auto& [limit, scanned] : cases) {
    json p = json::object();
    if (!limit.is_null()) p["limit"] = limit;
    json r = ok("fiscal-bulk-enrich-preview", p);
    EXPECT_EQ(r["summary"]["unmatched"].get<int>() + r["summary"]["totalSuggested"].get<int>(), scanned) << limit.dump();
  }
}

TEST_F(FiscalGtinDb, BulkEnrichApply) {
  exec("DELETE FROM ESTOQUE");
  EXPECT_EQ(fails("fiscal-bulk-enrich-apply", {{"items", "x"}}), "Informe a lista de produtos aprovados para aplicar.");
  EXPECT_EQ(fails("fiscal-bulk-enrich-apply", json::object()), "Informe a lista de produtos aprovados para aplicar.");
  EXPECT_EQ(fails("fiscal-bulk-enrich-apply", {{"items", json::array()}}), "Nenhum item selecionado para aplicação.");
  json many = json::array();
  // The limit counts the entries sent and not the usable ones. Five hundred with the id 0 pass and
  // update nothing, and one more is refused.
  for (int i = 0; i < 500; ++i) many.push_back({{"id", 0}});
  EXPECT_EQ(ok("fiscal-bulk-enrich-apply", {{"items", many}})["updated"], 0);
  many.push_back({{"id", 0}});
  EXPECT_EQ(fails("fiscal-bulk-enrich-apply", {{"items", many}}), "Limite máximo de 500 itens por lote.");

  int64_t a = product("Refrigerante lata", "", "", "7891000315507");
  int64_t b = product("Água mineral", "22011000", "");
  int64_t c = product("Sem tributação", "", "");
  int64_t svc = product("Manutenção", "", "");
  int64_t gone = product("Apagado", "", "", "036000291452");
  // Gives these two products stored tax values that differ from those applied below, so a value
  // that is kept can be told from one that is written.
  exec(fmt::format("UPDATE ESTOQUE SET CSOSN = '500', CST_PIS = '04', CFOP_INTERNO = '5405', COD_ANP = '123' "
                   "WHERE ID IN ({}, {})", b, c));
  exec(fmt::format("UPDATE ESTOQUE SET TIPO = 'Serviço', CST_IBS_CBS = '200', CCLASS_TRIB = '200001' WHERE ID = {}", svc));
  // Leaves an id that was real but has no row now, as when a product is deleted between preview
  // and apply.
  exec(fmt::format("DELETE FROM ESTOQUE WHERE ID = {}", gone));
  // A mix of filled and empty fields: an empty one must not wipe the stored value. The copy after
  // it has a blank internal CFOP, which turns off the whole tax part of its item.
  json tax = {{"cfopInterno", "5102"}, {"cfopExterno", ""},   {"csosn", ""},       {"cstIcms", "00"},
              {"aliquotaIcms", 18},    {"cstPis", ""},        {"cstCofins", "01"}, {"cstIbsCbs", "000"},
              {"cClassTrib", "000001"}, {"reducaoRtc", 0},    {"temIs", true}};
  json blank_tax = tax;
  blank_tax["cfopInterno"] = "  ";
  json items = json::array({
      {{"id", a}, {"tipo", "Produto"}, {"descricao", "Refrigerante lata"}, {"gtin", "7891000315507"}, {"ncm", "22021000"},
       {"cest", "0301002"}, {"codAnp", ""}, {"taxSuggestion", tax}},
      {{"id", b}, {"ncm", "00000000"}, {"cest", "03.001.00"}, {"codAnp", "x"}, {"taxSuggestion", tax}},
      {{"id", c}, {"ncm", "22029900"}, {"cest", ""}, {"codAnp", "210101001"}, {"taxSuggestion", blank_tax}},
      {{"id", svc}, {"tipo", "Serviço"}, {"cTribNac", "14.01.01"}, {"nbs", "1.2001.10.00"}},
      {{"id", gone}, {"gtin", "036000291452"}, {"ncm", "19053100"}, {"taxSuggestion", tax}},
      {{"id", "1"}, {"ncm", "22021000"}},         // an id that is no integer
      {{"id", a}, {"ncm", "0"}, {"cest", ""}},    // neither code valid
      {{"id", svc}, {"tipo", "Serviço"}},         // no service codes
  });
  json r = ok("fiscal-bulk-enrich-apply", {{"items", items}});
  // Eight items were sent. The deleted product, the id given as text and the two without a valid
  // code are passed over, and they do not fail the batch.
  EXPECT_EQ(r["updated"], 4);
  EXPECT_EQ(r["updatedCount"], 4);
  EXPECT_EQ(r["message"], "4 item(ns) classificados e salvos com sucesso.");
  auto row = [&](int64_t id) {
    json r = rows("SELECT NCM, CEST, CFOP_INTERNO, CFOP_EXTERNO, CSOSN, CST_ICMS, ALIQUOTA_ICMS, CST_PIS, CST_COFINS, "
                  "CST_IBS_CBS, CCLASS_TRIB, TEM_IS, COD_ANP, SERVICO_CTRIB_NAC, SERVICO_NBS FROM ESTOQUE WHERE ID = ?",
                  {id})
                 .at(0);
    return r;
  };
  json ra = row(a);
  EXPECT_EQ(ra["NCM"], "22021000");
  EXPECT_EQ(ra["CEST"], "0301002");
  EXPECT_EQ(ra["CFOP_INTERNO"], "5102");
  // The suggestion left this CFOP blank, and the row still holds 6102.
  EXPECT_EQ(ra["CFOP_EXTERNO"], "6102");
  EXPECT_EQ(ra["CST_COFINS"], "01");
  EXPECT_EQ(ra["TEM_IS"], 1);
  json rb = row(b);
  EXPECT_EQ(rb["NCM"], "22011000");  // the zero NCM keeps the stored one
  EXPECT_EQ(rb["CEST"], "0300100");
  EXPECT_EQ(rb["CSOSN"], "500");     // empty keeps
  EXPECT_EQ(rb["CST_PIS"], "04");
  EXPECT_EQ(rb["CFOP_INTERNO"], "5102");
  EXPECT_EQ(rb["COD_ANP"], "123");   // "x" has no digits
  json rc = row(c);
  EXPECT_EQ(rc["NCM"], "22029900");
  // The suggestion for this product had other values filled in, yet 5405 is still here. The NCM
  // and the ANP code of the same item were written regardless.
  EXPECT_EQ(rc["CFOP_INTERNO"], "5405");  // blank CFOP: no tax written
  EXPECT_EQ(rc["COD_ANP"], "210101001");
  json rs = row(svc);
  EXPECT_EQ(rs["SERVICO_CTRIB_NAC"], "140101");
  EXPECT_EQ(rs["SERVICO_NBS"], "120011000");
  // Applying a service sets these two to 000 and 000001 even though its item carried no tax
  // suggestion; before, the row had 200 and 200001.
  EXPECT_EQ(rs["CST_IBS_CBS"], "000");
  EXPECT_EQ(rs["CCLASS_TRIB"], "000001");
  json cache = cache_row("7891000315507");
  EXPECT_EQ(cache["FONTE"], "LOTE_LOCAL");
  EXPECT_EQ(cache["CONFIANCA"], 80);
  EXPECT_EQ(cache["NCM"], "22021000");
  EXPECT_TRUE(cache_row("036000291452").is_null());  // the deleted product taught nothing

  // Without applyTax a service keeps its tax columns.
  exec(fmt::format("UPDATE ESTOQUE SET CST_IBS_CBS = '200', CCLASS_TRIB = '200001' WHERE ID = {}", svc));
  ok("fiscal-bulk-enrich-apply",
     {{"applyTax", false}, {"items", {{{"id", svc}, {"tipo", "servico"}, {"cTribNac", "140101"}}}}});
  EXPECT_EQ(row(svc)["CST_IBS_CBS"], "200");
  EXPECT_EQ(row(svc)["CCLASS_TRIB"], "200001");
  // Without applyTax a product changes only its codes.
  ok("fiscal-bulk-enrich-apply", {{"applyTax", false}, {"items", {{{"id", c}, {"ncm", "22021000"}, {"taxSuggestion", tax}}}}});
  EXPECT_EQ(row(c)["CFOP_INTERNO"], "5405");
  EXPECT_EQ(row(c)["NCM"], "22021000");

  // A failing statement rolls the whole call back.
  exec("DELETE FROM FISCAL_GTIN_CACHE");
  json bad_tax = tax;
  // Far too long for its column, so the database refuses the second update after the first one has
  // already run.
  bad_tax["cfopInterno"] = std::string(200, '5');
  std::string err = fails("fiscal-bulk-enrich-apply",
                          {{"items",
                            {{{"id", a}, {"gtin", "7891000315507"}, {"ncm", "22029900"}, {"taxSuggestion", tax}},
                             {{"id", b}, {"ncm", "22021000"}, {"taxSuggestion", bad_tax}}}}});
  EXPECT_EQ(err, "Falha ao aplicar enriquecimento em lote: Um valor informado é grande demais para o campo (código "
                 "Firebird 335544914).");
  // The first item was valid and would have changed the NCM to 22029900. The old value shows that
  // its update was undone as well, and the empty cache that a failed batch teaches nothing.
  EXPECT_EQ(row(a)["NCM"], "22021000");
  EXPECT_EQ(count("FISCAL_GTIN_CACHE"), 0);
}

}  // namespace
}  // namespace qv::fiscal
