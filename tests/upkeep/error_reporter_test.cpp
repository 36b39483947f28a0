// The error reporter: redaction, the record, the capture points through the
// roads the program takes (the "report-client-error" channel, a failed call of
// the IPC command, a start-up without database, a crashing process), the
// queue file with its bounds, and the sender against a loopback stand-in for
// the cloud service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/fake_shell.hpp"
#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "app/shell.hpp"
#include "common/text.hpp"
#include "db/temp_data_dirs.hpp"
#include "db/transaction.hpp"
#include "fiscal/tls_test_server.hpp"
#include "platform/child_process.hpp"
#include "support/test_db.hpp"
#include "users/users_schema.hpp"
#include "upkeep/error_capture.hpp"
#include "upkeep/error_queue.hpp"
#include "upkeep/error_report.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The reporter's clock, moved by the tests.
struct FakeNow {
  steady::time_point t = steady::now();
  FakeNow() {
    set_error_reporter_clock([this] { return t; });
  }
  ~FakeNow() { set_error_reporter_clock({}); }
  void advance(steady::duration d) { t += d; }
};

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_error_report_context();
    reset_error_capture();
    dirs.set("COMPUTERNAME", "CAIXA-01");
    setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:1", 1);
  }
  void TearDown() override {
    reset_error_report_context();
    reset_error_capture();
  }
  fs::path queue() const { return error_queue_path(); }
  std::vector<json> queued() const {
    std::vector<json> out;
    for (const auto& l : read_error_queue(queue())) out.push_back(json::parse(l));
    return out;
  }
  // The channel as the screens call it, through the shell's payload rules and the router.
  json client(const json& payload) {
    auto o = app::dispatch_without_db("report-client-error",
                                      app::attach_session_user(payload, "report-client-error", std::nullopt));
    EXPECT_TRUE(o.is_value()) << o.error;
    return o.value;
  }
  test::TempDataDirs dirs;
  FakeNow now;
};

// ---------------------------------------------------------------- redaction

TEST(Redaction, TableOfCases) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig";  // 40 bytes, two dots
  const std::string jwt24 = "eyJhbGciOi.eyJzdWIi.abcd";                 // exactly 24
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // users folders: the name only, the folder as written, in any case
      {"C:\\Users\\maria\\AppData\\x.txt", "C:\\Users\\<USER>\\AppData\\x.txt"},
      {"c:\\USERS\\Jose Silva", "c:\\USERS\\<USER> Silva"},
      {"C:\\\\Users\\\\maria\\\\x", "C:\\\\Users\\\\maria\\\\x"},
      {"em C:\\Users\\", "em C:\\Users\\"},
      {"/home/maria/x", "/home/<USER>/x"},
      {"/Users/joao/Library e /HOME/ana", "/Users/<USER>/Library e /HOME/<USER>"},
      // JSON Web Tokens
      {"t=" + jwt + " fim", "t=[JWT_OMITIDO] fim"},
      {jwt24, "[JWT_OMITIDO]"},
      {"eyJhbGciOi.eyJzdWIi.abc", "eyJhbGciOi.eyJzdWIi.abc"},
      {"eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0.sig", "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0.sig"},
      {"eyJhbGciOi.eyJzdWIi.abcd.efgh", "eyJhbGciOi.eyJzdWIi.abcd.efgh"},
      {"abc" + jwt, "abc[JWT_OMITIDO]"},
      // bearer tokens
      {"Bearer abcdef", "Bearer [TOKEN_OMITIDO]"},
      {"bearer abcde", "bearer abcde"},
      {"BEARER xyzxyz\"}", "BEARER [TOKEN_OMITIDO]\"}"},
      {"Authorization: Bearer abc123def", "Authorization: [OMITIDO] [TOKEN_OMITIDO]"},
      // secret keys
      {R"({"senha":"segredo1","nome":"x"})", R"({"senha":"[OMITIDO]","nome":"x"})"},
      {"GET /x?access_token=abc123&page=2", "GET /x?access_token=[OMITIDO]&page=2"},
      {"sessionToken=abc123", "sessionToken=abc123"},
      {"certpassword=Xy9", "certpassword=[OMITIDO]"},
      {"senha=&x=1", "senha=&x=1"},
      {"password : 'p4ss' ok", "password : '[OMITIDO]' ok"},
      {"PIX_KEY=chave;csc:123456", "PIX_KEY=[OMITIDO];csc:[OMITIDO]"},
      {"senhas: nada", "senhas: nada"},
      // tax numbers, also inside digit runs; unformatted ones stay
      {"cliente 123.456.789-09 ok", "cliente [CPF_OMITIDO] ok"},
      {"9912.345.678/0001-9577", "99[CNPJ_OMITIDO]77"},
      // bare runs of digits by their check digits: CPF, CNPJ, card numbers (Luhn)
      {"cpf 12345678909 cnpj 12345678000195", "cpf [CPF_OMITIDO] cnpj [CNPJ_OMITIDO]"},
      {"cpf=52998224725;", "cpf=[CPF_OMITIDO];"},
      {"cpf 12345678900 cnpj 12345678000197 11111111111", "cpf 12345678900 cnpj 12345678000197 11111111111"},
      {"cartao 4111111111111111 ok", "cartao [CARTAO_OMITIDO] ok"},
      {"amex 378282246310005, diners 30569309025904", "amex [CARTAO_OMITIDO], diners [CARTAO_OMITIDO]"},
      {"n 6011000990139424124", "n [CARTAO_OMITIDO]"},
      {"4111111111111112 e 41111111111111110000", "4111111111111112 e 41111111111111110000"},
      {"cpf 123456789091", "cpf 123456789091"},
      {"x123.456.789-0912", "x[CPF_OMITIDO]12"},
      // e-mail addresses with what is attached to them
      {"de maria.silva@exemplo.com.br, ok", "de [EMAIL_OMITIDO] ok"},
      {"(ana@loja.com) e a@b.c e @fulano.com.br", "[EMAIL_OMITIDO] e a@b.c e @fulano.com.br"},
      {"a  b@cd.ef", "a  [EMAIL_OMITIDO]"},
      // trimmed
      {"  \t texto \n", "texto"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_error_text(c.in, 2000), c.out) << c.in;

  EXPECT_EQ(redact_error_text(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
  EXPECT_EQ(redact_error_text(std::string(2001, 'a'), 2000), std::string(2000, 'a') + "…");
  EXPECT_EQ(redact_error_text(std::string(1999, 'a') + "çã", 2000), std::string(1999, 'a') + "ç…");
  EXPECT_EQ(redact_error_text("  " + std::string(2000, 'b') + "  ", 2000), std::string(2000, 'b'));
  // Broken bytes are repaired, not passed on.
  EXPECT_EQ(redact_error_text("a\xff" "b", 10), "a\xEF\xBF\xBD" "b");
}

// Long and adversarial input: every piece that looks like the start of a
// secret, ten thousand times over. How fast it goes is bench/error_reporter_bench's.
TEST(Redaction, LongAndAdversarialTextsAreRedacted) {
  std::string trace;
  while (trace.size() < 14000)
    trace += "    at handler (/home/caixa/app/x.js:12:7) senha=abc token: eyJabc.def C:\\Users\\op\\y 123.456.789-09\n";
  trace.resize(14000);
  auto repeated = [](const std::string& piece) {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += piece;
    return s;
  };
  for (const auto& text : {trace, repeated("eyJ"), repeated("bearer "), repeated("senha="), repeated("/home/")})
    EXPECT_FALSE(redact_error_text(text, 14000).empty()) << text.substr(0, 20);
  const std::string redacted = redact_error_text(trace, 14000);
  EXPECT_EQ(redacted.find("caixa"), std::string::npos);
  EXPECT_EQ(redacted.find("123.456"), std::string::npos);
}

// ------------------------------------------------------------------ record

std::string python_sha256(const std::string& text) {
  platform::ChildCommand c{.program = "/usr/bin/python3",
                           .args = {"-c",
                                    "import sys,hashlib;print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(),"
                                    "end='')"},
                           .stdin_text = text,
                           .time_limit = 20s};
  auto r = platform::run_child(c);
  EXPECT_TRUE(r && r->succeeded()) << (r ? r->err : r.error().text);
  return r ? r->out : "";
}

TEST_F(Reporter, RecordHasTwentyKeysInByteOrderAndAFingerprintOfItsFields) {
  ErrorReportInput in{.severity = "ERROR",
                      .category = "UI",
                      .source = "JS_ERROR",
                      .exception_class = "TypeError",
                      .message = "x is undefined " + std::string(300, 'z'),
                      .stack_trace = "at /home/maria/a.js:1:2",
                      .screen_name = "pdv.html:vendas",
                      .ipc_channel = std::nullopt,
                      .breadcrumbs = json::array({{{"label", "open:pdv.html"}, {"ts", 5}}})};
  const json r = build_error_report(in);
  const std::string line = r.dump();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "appVersion", "breadcrumbs", "category", "databaseId", "exceptionClass", "fingerprint", "firebirdVersion",
      "installRole", "installationKey", "ipcChannel", "message", "occurredAt", "occurrences", "osVersion",
      "schemaVersion", "screenName", "severity", "source", "stackTrace", "terminalName"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(line.starts_with(R"({"appVersion":"1.0.37","breadcrumbs":[{"label":"open:pdv.html","ts":5}],)")) << line;
  EXPECT_EQ(line.find(": "), std::string::npos);
  EXPECT_EQ(r["ipcChannel"], nullptr);
  EXPECT_EQ(r["databaseId"], nullptr);
  EXPECT_EQ(r["schemaVersion"], 35);
  EXPECT_EQ(r["firebirdVersion"], "3.0");
  EXPECT_EQ(r["osVersion"].get<std::string>().substr(0, 6), "linux ");
  EXPECT_EQ(r["installRole"], "SERVER");
  EXPECT_EQ(r["terminalName"], "CAIXA-01");
  EXPECT_EQ(r["installationKey"], "desktop-CAIXA-01");
  EXPECT_EQ(r["stackTrace"], "at /home/<USER>/a.js:1:2");
  EXPECT_EQ(r["occurrences"], 1);
  EXPECT_TRUE(r["occurredAt"].get<std::string>().ends_with("+00:00"));

  const std::string joined = "ERROR|UI|JS_ERROR|TypeError|pdv.html:vendas|" + r["message"].get<std::string>().substr(0, 160);
  EXPECT_EQ(r["fingerprint"], python_sha256(joined));
  // With a channel, the channel takes the screen's place.
  in.ipc_channel = "get-produtos";
  const json c = build_error_report(in);
  EXPECT_EQ(c["fingerprint"],
            python_sha256("ERROR|UI|JS_ERROR|TypeError|get-produtos|" + c["message"].get<std::string>().substr(0, 160)));
}

TEST(RecordTime, Rfc3339WithTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  EXPECT_EQ(rfc3339_utc(base), "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2026-03-04T05:06:07.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds{1}), "2026-03-04T05:06:07.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds{5}), "2026-03-04T05:06:07.000000005+00:00");
}

TEST_F(Reporter, TerminalNameFallsBackInOrder) {
  dirs.unset("COMPUTERNAME");
  dirs.set("HOSTNAME", "balcao");
  EXPECT_EQ(report_terminal_name(), "balcao");
  dirs.set("HOSTNAME", "ma\xff");  // not valid Unicode: missing
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(report_terminal_name(), host[0] ? std::string(host) : "DESCONHECIDO");
}

// ------------------------------------------------------------------ capture

TEST_F(Reporter, ClientPayloadRules) {
  json r = client({{"message", "Falha X"},
                   {"source", "js_error"},
                   {"severity", "info"},
                   {"exceptionClass", 7},
                   {"screenName", "pdv.html"},
                   {"breadcrumbs", [] {
                      json b = json::array();
                      for (int i = 1; i <= 25; ++i) b.push_back({{"label", fmt::format("b{}", i)}, {"ts", i}});
                      b[22] = 5;
                      b[23] = {{"screen", "pdv.html"}, {"ts", 1.5}};
                      b[24] = {{"label", 3}, {"event", "x"}};
                      return b;
                    }()}});
  EXPECT_EQ(r, (json{{"success", true}, {"queued", true}}));
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["source"], "JS_ERROR");
  EXPECT_EQ(q[0]["severity"], "ERROR");
  EXPECT_EQ(q[0]["exceptionClass"], "Error");
  EXPECT_EQ(q[0]["ipcChannel"], nullptr);
  EXPECT_EQ(q[0]["category"], "UI");
  json crumbs = json::array();
  for (int i = 6; i <= 22; ++i) crumbs.push_back({{"label", fmt::format("b{}", i)}, {"ts", i}});
  crumbs.push_back({{"label", "pdv.html"}, {"ts", nullptr}});
  EXPECT_EQ(q[0]["breadcrumbs"], crumbs);

  // Other sources and severities.
  EXPECT_EQ(client({{"message", "Outra"}, {"source", "PANICO"}, {"severity", "warning"}})["queued"], true);
  q = queued();
  EXPECT_EQ(q[1]["source"], "JS_ERROR");
  EXPECT_EQ(q[1]["severity"], "WARNING");

  // Ignored, deduplicated.
  const json ignored{{"success", true}, {"queued", false}, {"reason", "ignored"}};
  for (const json& p : {json{{"message", "  "}}, json{{"message", 5}}, json::object(), json("texto"),
                        json{{"message", "Estoque insuficiente para o item"}}, json{{"message", "Sem permissão para executar 'x'."}}})
    EXPECT_EQ(client(p), ignored) << p.dump();
  EXPECT_EQ(client({{"message", "Outra"}, {"severity", "WARNING"}}),
            (json{{"success", true}, {"queued", false}, {"reason", "deduplicated"}}));
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(Reporter, ClassificationTable) {
  struct Case {
    std::optional<std::string> channel;
    std::string message, source, category;
  };
  const std::vector<Case> cases = {
      {"get-produtos-sem-saida-report", "falhou", "IPC_ERROR", "OS"},
      {"fiscal-emit-nfce", "falhou", "IPC_ERROR", "FISCAL"},
      {std::nullopt, "falhou", "JS_ERROR", "UI"},
      {std::nullopt, "falhou", "UNHANDLED_REJECTION", "UI"},
      {"get-x", "falhou", "IPC_ERROR", "OTHER"},
      {"fiscal-emit-nfce", "Erro no FIREBIRD", "IPC_ERROR", "FIREBIRD"},
      {std::nullopt, "isql falhou", "JS_ERROR", "FIREBIRD"},
      {"qualquer", "x", "CORE_PANIC", "CRASH"},
      {"food-mesas", "x", "IPC_ERROR", "FOOD"},
      {"x", "comanda 3", "IPC_ERROR", "FOOD"},
      {"finalizar-venda", "x", "IPC_ERROR", "SALE"},
      {"labels-print", "x", "IPC_ERROR", "PRINTER"},
      {"x", "Impressora offline", "IPC_ERROR", "PRINTER"},
      {"abrir-gaveta", "x", "IPC_ERROR", "HARDWARE"},
      {"backup-unificado", "x", "IPC_ERROR", "BACKUP"},
      {"app-update-check", "x", "IPC_ERROR", "UPDATER"},
      {"gerar-pix", "x", "IPC_ERROR", "PAYMENT"},
      {"x", "Connection refused", "IPC_ERROR", "NETWORK"},
      {"stock-list", "x", "IPC_ERROR", "DATABASE"},
      {"db-search-entities", "x", "JS_ERROR", "UI"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_error_category(c.channel, c.message, c.source), c.category)
        << c.channel.value_or("-") << " / " << c.message;
}

TEST_F(Reporter, DeduplicationRunsFromTheFirstSightingAndTheTableResetsAt256) {
  EXPECT_FALSE(is_duplicate_error_report("a"));
  now.advance(200s);
  EXPECT_TRUE(is_duplicate_error_report("a"));  // not refreshed
  now.advance(99s);
  EXPECT_TRUE(is_duplicate_error_report("a"));
  now.advance(1s);
  EXPECT_FALSE(is_duplicate_error_report("a"));  // 300 s after the first sighting

  reset_error_capture();
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(is_duplicate_error_report(fmt::format("f{}", i)));
  EXPECT_TRUE(is_duplicate_error_report("f0"));
  EXPECT_FALSE(is_duplicate_error_report("f256"));  // the full table was emptied first
  EXPECT_FALSE(is_duplicate_error_report("f0"));
  EXPECT_TRUE(is_duplicate_error_report("f256"));
}

TEST_F(Reporter, IpcErrorsThroughTheCaptureFilters) {
  report_ipc_error("finalizar-venda", "Estoque insuficiente para Coca", "ERROR");
  report_ipc_error("report-client-error", "falhou", "ERROR");
  EXPECT_TRUE(queued().empty());
  report_ipc_error("get-x", "Falha A", "ERROR");
  report_ipc_error("get-x", "Falha A", "ERROR");
  now.advance(300s);
  report_ipc_error("get-x", "Falha A", "ERROR");
  report_ipc_error("get-x", "Falha A", "WARNING");
  report_ipc_error("get-y", "Falha A", "WARNING");
  report_ipc_error("get-y", "Falha B", "WARNING");
  auto q = queued();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0]["source"], "IPC_ERROR");
  EXPECT_EQ(q[0]["exceptionClass"], "BackendError");
  EXPECT_EQ(q[0]["ipcChannel"], "get-x");
  EXPECT_EQ(q[0]["screenName"], "");
  EXPECT_EQ(q[0]["stackTrace"], "");
  EXPECT_EQ(q[0]["breadcrumbs"], json::array());
  EXPECT_EQ(q[3]["severity"], "WARNING");
}

TEST_F(Reporter, ThirtyReportsAMinute) {
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(client({{"message", fmt::format("erro {}", i)}})["queued"], true) << i;
    now.advance(1s);
  }
  EXPECT_EQ(client({{"message", "erro 31"}}), (json{{"success", true}, {"queued", false}, {"reason", "rate_limited"}}));
  report_ipc_error("get-x", "erro de back-end", "ERROR");
  record_fatal_error({"sem limite", "desconhecido:0:0"});
  auto q = queued();
  ASSERT_EQ(q.size(), 31u);
  EXPECT_EQ(q.back()["severity"], "FATAL");
  now.advance(30s);  // the first one is a minute old
  // What the bound held back is no repetition later.
  EXPECT_EQ(client({{"message", "erro 31"}})["queued"], true);
  EXPECT_EQ(client({{"message", "erro 33"}})["reason"], "rate_limited");
}

TEST_F(Reporter, ReportingOff) {
  set_error_report_context({.reporting_on = false, .switch_read = true});
  EXPECT_EQ(client({{"message", "x"}}), (json{{"success", true}, {"queued", false}, {"reason", "disabled"}}));
  report_ipc_error("get-x", "x", "ERROR");
  record_fatal_error({"x", "a:1:2"});
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(Reporter, FatalRecordPassesNoFilter) {
  record_fatal_error({"Estoque insuficiente", "src/x.cpp:10:3"});
  record_fatal_error({"Estoque insuficiente", "src/x.cpp:10:3"});
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["severity"], "FATAL");
  EXPECT_EQ(q[0]["category"], "CRASH");
  EXPECT_EQ(q[0]["source"], "CORE_PANIC");
  EXPECT_EQ(q[0]["exceptionClass"], "CorePanic");
  EXPECT_EQ(q[0]["message"], "Panic em src/x.cpp:10:3: Estoque insuficiente");
  EXPECT_EQ(q[0]["stackTrace"], "Location: src/x.cpp:10:3\nBacktrace:\ndisabled backtrace");
  EXPECT_EQ(q[0]["ipcChannel"], nullptr);

  EXPECT_EQ(fatal_error_info(nullptr).message, "Panic sem mensagem");
  EXPECT_EQ(fatal_error_info(std::make_exception_ptr(std::runtime_error("boom"))).location, "desconhecido:0:0");
  EXPECT_EQ(fatal_error_info(std::make_exception_ptr(std::runtime_error(""))).message, "Panic sem mensagem");
  try {
    fatal_error("estado impossível");
  } catch (...) {
    auto info = fatal_error_info(std::current_exception());
    EXPECT_EQ(info.message, "estado impossível");
    EXPECT_TRUE(info.location.find("error_reporter_test.cpp:") != std::string::npos) << info.location;
  }
}

// --------------------------------------------------------------------- queue

json report_of_size(size_t bytes, int n) {
  json r{{"n", n}, {"pad", ""}};
  const size_t base = r.dump().size();
  r["pad"] = std::string(bytes - base, 'x');
  return r;
}

TEST_F(Reporter, QueueBounds) {
  for (int i = 1; i <= 101; ++i) ASSERT_TRUE(append_error_report(queue(), {{"n", i}}));
  auto q = queued();
  ASSERT_EQ(q.size(), 100u);
  EXPECT_EQ(q.front()["n"], 2);
  EXPECT_EQ(q.back()["n"], 101);
  struct stat st {};
  ASSERT_EQ(::stat(queue().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(queue());
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(append_error_report(queue(), report_of_size(10000, i)));
  q = queued();
  ASSERT_EQ(q.size(), 52u);
  EXPECT_EQ(q.front()["n"], 9);
  EXPECT_EQ(fs::file_size(queue()), 520052u);

  // Appending to a full queue rewrites it whole (how long that takes is
  // bench/error_reporter_bench's to measure, not a loaded test run's).
  ASSERT_TRUE(append_error_report(queue(), report_of_size(10000, 100)));
  EXPECT_EQ(queued().size(), 52u);

  ASSERT_TRUE(append_error_report(queue(), report_of_size(600000, 999)));
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["n"], 999);

  // A file that is not UTF-8 text is replaced by the next report.
  std::ofstream(queue(), std::ios::binary) << "\xff\xfe junk\n";
  ASSERT_TRUE(append_error_report(queue(), {{"n", 1}}));
  EXPECT_EQ(read_error_queue(queue()), std::vector<std::string>{R"({"n":1})"});

  // The folder made on first use; a folder that cannot be made fails the append.
  dirs.set("LOCALAPPDATA", (dirs.root() / "novo" / "local").string());
  EXPECT_TRUE(append_error_report(queue(), {{"n", 1}}));
  EXPECT_TRUE(fs::exists(dirs.root() / "novo" / "local" / "Quintavelor" / "error-queue.jsonl"));
  std::ofstream(dirs.root() / "arquivo") << "x";
  dirs.set("LOCALAPPDATA", (dirs.root() / "arquivo").string());
  EXPECT_FALSE(append_error_report(queue(), {{"n", 1}}));
}

TEST_F(Reporter, QueuePathOrder) {
  EXPECT_EQ(error_queue_path(), dirs.root() / "local" / "Quintavelor" / "error-queue.jsonl");
  dirs.unset("LOCALAPPDATA");
  EXPECT_EQ(error_queue_path(), dirs.root() / "roaming" / "Quintavelor" / "error-queue.jsonl");
  dirs.unset("APPDATA");
  EXPECT_EQ(error_queue_path(), dirs.root() / "xdg" / "quintavelor" / "error-queue.jsonl");
}

// ---------------------------------------------------------------- the sender

const fs::path& cloud_certs() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("qv-errors-cloud-{}", ::getpid());
    fs::create_directories(d);
    const std::string cmd = fmt::format(
        "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-teste-ca "
        ">/dev/null 2>&1 && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=nuvem-falsa -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -set_serial 80 -days 2 -copy_extensions copy -out server.pem >/dev/null 2>&1",
        d.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
  }();
  return dir;
}
struct RemoveCloudCerts : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / fmt::format("qv-errors-cloud-{}", ::getpid()), ec);
  }
};
const auto* const kRemoveCloudCerts = ::testing::AddGlobalTestEnvironment(new RemoveCloudCerts);

std::string http_reply(int status) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

// The cloud service's error route on loopback, each connection answered with
// the next scripted status (the last repeats).
struct FakeCloud {
  std::unique_ptr<fiscal::test::TlsTestServer> server;
  FakeCloud(std::vector<int> statuses, const std::string& base_suffix = "") {
    std::vector<fiscal::test::ScriptedReply> r;
    for (int s : statuses) r.push_back({http_reply(s)});
    server = std::make_unique<fiscal::test::TlsTestServer>(
        fiscal::test::TlsTestServer::Options{cloud_certs(), {}, false, std::move(r)});
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (cloud_certs() / "ca.pem").c_str(), 1);
    setenv("QUINTAVELOR_API_BASE_URL", fmt::format("https://127.0.0.1:{}{}", server->port(), base_suffix).c_str(), 1);
  }
  ~FakeCloud() {
    server->stop();
    setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:1", 1);
  }
  std::vector<std::string> requests(size_t count) {
    std::vector<std::string> out;
    for (auto& s : server->seen_after(count))
      if (s.handshake_ok) out.push_back(s.request);
    return out;
  }
};

std::string body_of(const std::string& request) {
  auto p = request.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : request.substr(p + 4);
}

// A socket listening on a free loopback port (its number in `port`), -1 when
// none could be made.
int loopback_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

class Sender : public Reporter {
 protected:
  void SetUp() override {
    Reporter::SetUp();
    set_error_report_context({.reporting_on = true, .switch_read = true});
  }
  void queue_reports(int count) {
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(append_error_report(queue(), {{"n", i}}));
  }
};

TEST_F(Sender, BatchesOfTwentyUntilTheFileIsGone) {
  FakeCloud cloud({204});
  queue_reports(35);
  EXPECT_EQ(flush_error_queue(), 20u);
  EXPECT_EQ(queued().size(), 15u);
  EXPECT_EQ(queued().front()["n"], 21);
  EXPECT_EQ(flush_error_queue(), 15u);
  EXPECT_FALSE(fs::exists(queue()));
  EXPECT_EQ(flush_error_queue(), 0u);

  auto requests = cloud.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  const std::string& first = requests[0];
  EXPECT_TRUE(first.starts_with("POST /api/v1/desktop/errors/report HTTP/1.1\r\n")) << first;
  EXPECT_NE(first.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(first.find("User-Agent"), std::string::npos) << first;
  EXPECT_EQ(first.find("Authorization"), std::string::npos);
  json body = json::parse(body_of(first));
  ASSERT_EQ(body["events"].size(), 20u);
  EXPECT_EQ(body["events"][0], (json{{"n", 1}}));
  EXPECT_EQ(body_of(first).substr(0, 17), R"({"events":[{"n":1)");
}

// A base address on this computer may be plain http (a local service): the
// reports reach it as they reach an https one.
TEST_F(Sender, APlainHttpServiceOnThisComputerGetsTheReports) {
  int port = 0;
  const int fd = loopback_listener(port);
  ASSERT_GE(fd, 0);
  std::string request;
  std::thread service([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The whole request: its headers, then as many bytes as they announce.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      request.append(buf, static_cast<size_t>(n));
      const auto head = request.find("\r\n\r\n");
      const auto cl = request.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos &&
          request.size() >= head + 4 + std::stoul(request.substr(cl + 16)))
        break;
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  setenv("QUINTAVELOR_API_BASE_URL", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
  queue_reports(2);
  EXPECT_EQ(flush_error_queue(), 2u);
  ::shutdown(fd, SHUT_RDWR);  // wakes an accept still waiting (a refused send)
  service.join();
  ::close(fd);
  setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:1", 1);
  EXPECT_TRUE(request.starts_with("POST /api/v1/desktop/errors/report HTTP/1.1\r\n")) << request;
  EXPECT_EQ(json::parse(body_of(request))["events"].size(), 2u);
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(Sender, FailuresKeepTheQueue) {
  for (int status : {400, 500}) {
    FakeCloud cloud({status});
    queue_reports(3);
    const auto before = read_error_queue(queue());
    EXPECT_EQ(flush_error_queue(), 0u) << status;
    EXPECT_EQ(read_error_queue(queue()), before) << status;
    fs::remove(queue());
  }
  // A service that takes the connection and never answers: given up at the time limit.
  int port = 0;
  const int fd = loopback_listener(port);
  ASSERT_GE(fd, 0);
  setenv("QUINTAVELOR_API_BASE_URL", fmt::format("https://127.0.0.1:{}", port).c_str(), 1);
  queue_reports(2);
  EXPECT_EQ(flush_error_queue(), 0u);
  EXPECT_EQ(queued().size(), 2u);
  ::close(fd);
  setenv("QUINTAVELOR_API_BASE_URL", "https://127.0.0.1:1", 1);
  EXPECT_EQ(flush_error_queue(), 0u);
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(Sender, TrailingSlashesOfTheBaseAreDropped) {
  FakeCloud cloud({204}, "///");
  queue_reports(1);
  EXPECT_EQ(flush_error_queue(), 1u);
  auto r = cloud.requests(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].starts_with("POST /api/v1/desktop/errors/report HTTP/1.1")) << r[0];
}

TEST_F(Sender, NothingMovesWhileReportingIsOffOrUnread) {
  FakeCloud cloud({204});
  queue_reports(3);
  const auto before = read_error_queue(queue());
  set_error_report_context({.reporting_on = false, .switch_read = true});
  EXPECT_EQ(flush_error_queue(), 0u);
  EXPECT_EQ(read_error_queue(queue()), before);
  reset_error_report_context();  // on, but the owner's setting not read yet
  EXPECT_EQ(flush_error_queue(), 0u);
  EXPECT_EQ(read_error_queue(queue()), before);
  EXPECT_TRUE(cloud.server->seen().empty());
}

TEST_F(Sender, UnreadableLinesAreDroppedAndSentLinesRemovedByContent) {
  FakeCloud cloud({204});
  fs::create_directories(queue().parent_path());
  {
    std::ofstream f(queue(), std::ios::binary);
    for (int i = 0; i < 20; ++i) f << "{quebrado " << i << "\r\n";
    f << "\n   \n" << R"({"n":1})" << "\n";
  }
  EXPECT_EQ(flush_error_queue(), 0u);  // the first twenty were junk: dropped, nothing sent
  EXPECT_EQ(read_error_queue(queue()), std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(flush_error_queue(), 1u);
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(Sender, TheLoopWaitsTenSecondsThenSixty) {
  FakeCloud cloud({204});
  std::vector<std::chrono::seconds> waits;
  std::vector<size_t> left;
  int round = 0;
  queue_reports(45);
  error_report_sender_loop(SenderClock{[&](std::chrono::seconds s) {
    waits.push_back(s);
    if (round++ > 0) left.push_back(queued().size());
    return round < 4;
  }});
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{10s, 60s, 60s, 60s}));
  EXPECT_EQ(left, (std::vector<size_t>{25, 5, 0}));
}

// ------------------------------------------- settings on the real database

class ReporterDb : public Reporter {
 protected:
  static void SetUpTestSuite() {
    tdb_ = new test::TestDatabase;
    auto p = db::build_pool(tdb_->config(2));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool_ = new db::DbPool(*p);
    tdb_->exec(std::string(users::kCreateConfiguracoes));
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete tdb_;
  }
  void setting(const std::string& key, const std::optional<std::string>& value) {
    tdb_->exec(fmt::format("DELETE FROM CONFIGURACOES WHERE CHAVE = '{}'", key));
    if (value) tdb_->exec(fmt::format("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('{}', '{}')", key, *value));
  }
  static inline test::TestDatabase* tdb_ = nullptr;
  static inline db::DbPool* pool_ = nullptr;
};

TEST_F(ReporterDb, TheOwnersSwitchAndTheDatabaseId) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{" FALSE ", false}, {"0", false}, {"nao", false}, {"NÃO", true},
                                          {"não", false}, {"off", true}, {"n", true}, {"", true}, {std::nullopt, true}}) {
    reset_error_report_context();
    setting("TELEMETRIA_ERROS_ATIVA", c.value);
    load_error_report_context(*pool_);
    EXPECT_EQ(error_reporting_active(), c.on) << c.value.value_or("(none)");
    EXPECT_TRUE(error_reporting_switch_read());
  }
  reset_error_report_context();
  setting("TELEMETRIA_ERROS_ATIVA", std::nullopt);
  setting("DATABASE_ID", "   ");
  load_error_report_context(*pool_);
  json r = build_error_report({.severity = "ERROR", .category = "OTHER", .source = "IPC_ERROR"});
  EXPECT_EQ(r["databaseId"], nullptr);
  EXPECT_TRUE(r["firebirdVersion"].get<std::string>().starts_with("3.0.")) << r["firebirdVersion"];
  EXPECT_EQ(r["schemaVersion"], 1);  // a database without SCHEMA_INFO gets version 1
  // Read at once when every table is there: the same values.
  tdb_->exec("UPDATE SCHEMA_INFO SET VERSAO = 40");
  setting("DATABASE_ID", " 8a4f2c1e-0000-4000-8000-000000000001 ");
  setting("TELEMETRIA_ERROS_ATIVA", " FALSE ");
  const uint64_t before = db::statements_run();
  load_error_report_context(*pool_);
  EXPECT_EQ(db::statements_run() - before, 1u);
  EXPECT_FALSE(error_reporting_active());
  EXPECT_TRUE(error_reporting_switch_read());
  set_error_report_context({.reporting_on = true, .switch_read = true});
  r = build_error_report({.severity = "ERROR", .category = "OTHER", .source = "IPC_ERROR"});
  EXPECT_EQ(r["databaseId"], "8a4f2c1e-0000-4000-8000-000000000001");
  EXPECT_EQ(r["schemaVersion"], 40);
  EXPECT_TRUE(r["firebirdVersion"].get<std::string>().starts_with("3.0.")) << r["firebirdVersion"];
}

// An owner's "0" holds when the settings cannot be read: nothing is sent.
TEST_F(ReporterDb, AFailedReadLeavesReportingOnButUnsent) {
  db::DbPool none;
  load_error_report_context(none);
  EXPECT_TRUE(error_reporting_active());
  EXPECT_FALSE(error_reporting_switch_read());
  EXPECT_EQ(client({{"message", "algo"}})["queued"], true);
  EXPECT_EQ(flush_error_queue(), 0u);
  EXPECT_EQ(queued().size(), 1u);
}

// ------------------------------------------------- the shell's own roads

class ReporterShell : public Reporter {
 protected:
  app::AppState state;
  test::FakeShell shell;
  app::ShellServices services = app::default_shell_services();
  app::Clock clock;
  std::unique_ptr<test::TestDatabase> tdb_;
};

TEST_F(ReporterShell, AStartWithoutDatabaseQueuesOneWarning) {
  // A server whose Firebird port is closed: the start reaches the connection and fails there.
  services.find_fbclient = [] { return std::optional<fs::path>(test::server().fbclient); };
  services.provision_database = [](const auto&) -> app::Outcome<> { return {}; };
  services.load_app_credentials = [] { return app::Outcome<app::AppCredentials>(app::AppCredentials{"U", "P"}); };
  services.grant_app_permissions = []() -> app::Outcome<> { return {}; };
  services.database_host = [] { return std::string("127.0.0.1"); };
  services.install_role = [] { return std::string("server"); };
  services.loopback_warning = {};
  dirs.set("QUINTAVELOR_DB_PORT", "1");
  app::Clock fast(1000.0);
  app::ShellContext ctx{state, shell, services, fast, app::default_router(), {}};
  app::run_startup_sequence(ctx);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["ipcChannel"], "startup-connect");
  EXPECT_EQ(q[0]["severity"], "WARNING");
  const std::string lower = common::ascii_lower(q[0]["message"].get<std::string>());
  EXPECT_EQ(q[0]["category"], lower.find("firebird") != std::string::npos ? "FIREBIRD" : "OTHER") << lower;
  // Naming Firebird puts a start-up failure there.
  report_ipc_error("startup-connect", "Servidor Firebird indisponível", "WARNING");
  EXPECT_EQ(queued().back()["category"], "FIREBIRD");
}

// The secrets a failure can carry, pushed through every capture point and
// sent: none of them reaches the service.
TEST_F(ReporterShell, SecretsNeverReachTheService) {
  const std::vector<std::string> secrets = {"abcdef123456", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJh",
                                            "segredo99", "123.456.789-09", "maria.silva@exemplo.com.br", "maria"};
  const std::string dirty = "Bearer abcdef123456 jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJh senha=segredo99 "
                            "cpf 123.456.789-09 de maria.silva@exemplo.com.br em /home/maria/caixa";

  // A failed call of the IPC command, on the database road.
  tdb_ = std::make_unique<test::TestDatabase>();
  auto pool = db::build_pool(tdb_->config(2));
  ASSERT_TRUE(pool);
  state.set_pool(*pool);
  app::emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt);
  state.set_session_user(json{{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}});
  app::ShellContext ctx{state, shell, services, clock, app::default_router(), {}};
  auto failed = app::ipc_dispatch(ctx, dirty, json::object());
  ASSERT_FALSE(failed);
  // The screen's report of it, through the same command.
  auto sent = app::ipc_dispatch(ctx, "report-client-error",
                                {{"message", dirty},
                                 {"stackTrace", dirty},
                                 {"screenName", dirty},
                                 {"exceptionClass", dirty},
                                 {"ipcChannel", dirty},
                                 {"breadcrumbs", json::array({dirty, {{"label", dirty}, {"ts", 1}}})}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["queued"], true);
  // A crash.
  record_fatal_error(fatal_error_info(std::make_exception_ptr(std::runtime_error(dirty))));
  ASSERT_EQ(queued().size(), 3u);

  set_error_report_context({.reporting_on = true, .switch_read = true});
  FakeCloud cloud({200});
  EXPECT_EQ(flush_error_queue(), 3u);
  auto requests = cloud.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = body_of(requests[0]);
  EXPECT_EQ(json::parse(body)["events"].size(), 3u);
  for (const auto& s : secrets)
    EXPECT_EQ(body.find(s == "maria" ? "/home/maria" : s), std::string::npos) << s << "\n" << body;
  EXPECT_NE(body.find("/home/<USER>/caixa"), std::string::npos);
}

// ------------------------------------------------------ a crashing process

TEST_F(Reporter, AWorkerThatThrowsLeavesOneCrashRecordAndTheStandardText) {
  auto run_probe = [&](const std::string& mode) {
    platform::ChildCommand c{.program = QV_FATAL_PROBE,
                             .args = {mode, "falha na thread senha=segredo99"},
                             .env = {{"LOCALAPPDATA", std::getenv("LOCALAPPDATA")}},
                             .time_limit = 30s};
    auto r = platform::run_child(c);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : platform::ChildResult{};
  };
  auto r = run_probe("throw");
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_NE(r.err.find("terminate called after throwing an instance of 'std::runtime_error'"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("what():  falha na thread senha=segredo99"), std::string::npos) << r.err;
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["severity"], "FATAL");
  EXPECT_EQ(q[0]["category"], "CRASH");
  EXPECT_EQ(q[0]["message"], "Panic em desconhecido:0:0: falha na thread senha=[OMITIDO]");

  // Our own helper knows where it was raised.
  r = run_probe("fatal");
  EXPECT_EQ(r.term_signal, SIGABRT);
  q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(q[1]["message"].get<std::string>().find("fatal_probe.cpp:") != std::string::npos) << q[1]["message"];

  // A queue that cannot be written: the standard text all the same.
  if (::geteuid() != 0) {
    fs::permissions(dirs.root() / "local" / "Quintavelor", fs::perms::owner_read | fs::perms::owner_exec);
    r = run_probe("throw");
    EXPECT_EQ(r.term_signal, SIGABRT);
    EXPECT_NE(r.err.find("what():  falha na thread"), std::string::npos) << r.err;
    fs::permissions(dirs.root() / "local" / "Quintavelor", fs::perms::owner_all);
    EXPECT_EQ(queued().size(), 2u);
  }
  std::ofstream(dirs.root() / "arquivo") << "x";
  dirs.set("LOCALAPPDATA", (dirs.root() / "arquivo").string());
  r = run_probe("throw");
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_NE(r.err.find("what():  falha na thread"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv::upkeep
