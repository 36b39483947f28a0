// The local calculator service through its channel against a plain-HTTP fake
// on loopback: the endpoints built from the settings, the addresses refused,
// the answers of every kind (422, not JSON, PDF by type or by its bytes, an
// oversized body) and the calls that get no answer at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "common/base64.hpp"
#include "db/loopback_listener.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/fiscal_db_fixture.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// The user attached as the session to each request of this file, in the shape
// attach_session_user() takes.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

// Registered while static objects are set up, before the tests run. GoogleTest owns the
// environment afterwards, so nothing here deletes it, and the cast brings back the concrete type
// that holds pool and tdb.
test_db::FiscalDatabase* const kEnv =
    static_cast<test_db::FiscalDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::FiscalDatabase(3)));

// The local service: the first path segment picks the answer; every
// request is kept as it came (request line, headers and body).
class FakeRfbService {
 public:
  FakeRfbService() : thread_([this] { serve(); }) {}
  ~FakeRfbService() {
    // The flag has to be set before join(), or serve() would loop forever. An idle loop sees it
    // within one 50 ms poll, a stalled answer within 100 ms.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Gives back a copy taken under the lock, because the service thread may be adding a request
  // while a test reads.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Takes one connection at a time on the service thread. handle() may return from any point,
  // since the closing is done here.
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      // The short wait exists so that stop_ is looked at again; a timeout and a failed poll both
      // just go round.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }
  void handle(int fd) {
    std::string in;
    char buf[8192];
    // Stays npos until the blank line after the headers is seen, then holds the size of the whole
    // request. With the blank line at offset 96 and a length of 13, it is 96 + 4 + 13 = 113.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      pollfd p{fd, POLLIN, 0};
      // A client silent for 2 s is dropped, and its request is not recorded.
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        // The match is exact in case and spacing, and counts only ahead of the blank line, so the
        // same words inside a body are ignored. Without the header the length stays 0.
        const auto at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        need = end + 4 + length;
      }
    }
    {
      // Recorded before the answer goes out, so a test that has its answer is sure to find its
      // request in the list.
      std::lock_guard lock(mutex_);
      requests_.push_back(in);
    }
    // The text between the first two spaces of the request line: "POST /calc HTTP/1.1" has them at
    // 4 and 10, which gives 5 characters, "/calc".
    const std::string path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
    std::string status = "200 OK", type = "application/json", body = R"({"total":16.65})";
    // The comma joins both assignments into the one statement the condition governs. Matching by
    // prefix lets the channel append its own endpoint path and still get the chosen answer.
    if (path.starts_with("/r422")) status = "422 Unprocessable Entity", body = R"({"erro":"cst"})";
    if (path.starts_with("/texto")) type = "text/plain", body = "não é JSON";
    // Here only the type says PDF, in capitals, as the bytes carry no %PDF mark; the next case is
    // the reverse.
    if (path.starts_with("/pdf-tipo")) type = "APPLICATION/PDF", body = "binario\x01\x02";
    if (path.starts_with("/pdf-bytes")) type = "application/octet-stream", body = "%PDF-1.4 fake";
    // 11 × 1,048,576 filler bytes after the mark, well past the 10 MiB the tests expect to be
    // read.
    if (path.starts_with("/grande")) type = "application/octet-stream", body = "%PDF" + std::string(11u << 20, 'x');
    if (path.starts_with("/cortado")) {
      // Half the announced body, then the connection closes.
      const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                              "Connection: close\r\n\r\n{\"total\":1}" + std::string(39, ' ');
      (void)::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL);
      // 11 characters of JSON and 39 spaces make 50 bytes of the 100 announced; serve() then
      // closes the connection.
      return;
    }
    if (path.starts_with("/parado")) {
      // Holds the connection for up to 80 × 100 ms = 8 s without a byte, but gives up early on
      // stop_ so the destructor need not wait it out.
      for (int i = 0; i < 80 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    const std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t done = 0;
    // send() may accept only part of a large body, so the rest is offered again. MSG_NOSIGNAL
    // turns a client that has hung up into an error return instead of a SIGPIPE that would end the
    // test program.
    while (done < out.size()) {
      const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last on purpose: members are built in this order, and serve() uses all the others as
  // soon as the thread starts.
  std::thread thread_;
};

class RfbApi : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test uses a null pool.
  // Emptying the table before seeding keeps one test's addresses out of the next.
  void SetUp() override {
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    exec("DELETE FROM EMPRESA_FISCAL");
    exec(std::string(kSeedEmpresaFiscal));
  }
  // There is no WHERE, so whatever rows the seed left all get the three addresses.
  void urls(const std::string& regular, const std::string& simples, const std::string& danfse) {
    exec("UPDATE EMPRESA_FISCAL SET RFB_API_REGULAR_URL = ?, RFB_API_SIMPLES_URL = ?, RFB_API_DANFSE_URL = ?",
         {regular, simples, danfse});
  }
  DispatchOutcome call(const json& payload) {
    return app::dispatch_channel(*kEnv->pool, "fiscal-validate-rfb-api",
                                 app::attach_session_user(payload, "fiscal-validate-rfb-api", kAdmin));
  }
  // Expects the channel to give a value, which is not the same as HTTP success: a 422 from the
  // service also arrives as a value, with "ok" false inside. The check is not fatal, so the caller
  // goes on with whatever came.
  json ok(const json& payload) {
    auto o = call(payload);
    EXPECT_TRUE(o.is_value()) << payload.dump() << ": " << o.error;
    return o.value;
  }
  // The counterpart of ok(): the channel itself must refuse or fail, and its message is returned
  // for comparison.
  std::string fails(const json& payload) {
    auto o = call(payload);
    EXPECT_TRUE(o.is_error()) << payload.dump() << ": " << o.value.dump();
    return o.error;
  }
  // Returns void because ASSERT_TRUE needs it; a failure leaves this helper, not the test that
  // called it.
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // GoogleTest builds a new fixture for each test, so each one starts with its own port and an
  // empty request list.
  FakeRfbService fake;
};

// The same text is expected when no address can be found, when that happens to a DANFSe request
// with blank XML, and when the stored address is not http.
const char* kConfigure =
    "Configure a URL da API local da Receita Federal em Configurações Fiscais (seção Integração APIs Locais RFB) antes "
    "de validar.";

TEST_F(RfbApi, EndpointsFromTheSettingsAndTheRequestSent) {
  // The first address ends in a slash to show that joining a path to it does not double the slash.
  urls(fake.base() + "/calc/", fake.base() + "/sn/simples-nacional", fake.base() + "/pdf-tipo");
  struct Case {
    json payload;
    std::string endpoint;
  };
  // The target is trimmed and read without regard to case. A number in its place means the regular
  // regime, an unknown word gets the bare base address, and a blank baseUrl falls back to the
  // settings. An address already ending in regime-geral loses its trailing slashes and gets no
  // second suffix.
  const Case cases[] = {
      {{{"payload", {{"itens", json::array({1})}}}}, fake.base() + "/calc/observabilidade/regime-geral"},
      {{{"target", "  SIMPLES "}}, fake.base() + "/sn/simples-nacional"},
      {{{"target", "base_unificada"}}, fake.base() + "/calc/base-calculo/base-calculo-unificada"},
      {{{"target", 7}}, fake.base() + "/calc/observabilidade/regime-geral"},
      {{{"target", "outro"}}, fake.base() + "/calc"},
      {{{"baseUrl", "   "}}, fake.base() + "/calc/observabilidade/regime-geral"},
      {{{"baseUrl", "HTTP://127.0.0.1:" + std::to_string(fake.port()) + "/X/regime-geral///"}},
       "HTTP://127.0.0.1:" + std::to_string(fake.port()) + "/X/regime-geral"},
  };
  for (const auto& c : cases) {
    const json r = ok(c.payload);
    EXPECT_EQ(r["endpoint"], c.endpoint) << c.payload.dump();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["responseJson"], json({{"total", 16.65}}));
    EXPECT_EQ(r["rawBody"], R"({"total":16.65})");
    // The time taken differs from run to run, so only its type is checked.
    EXPECT_TRUE(r["elapsedMs"].is_number_integer());
    EXPECT_FALSE(r.contains("error"));
  }
  const auto seen = fake.requests();
  // One request per case and no repeats. Each call waits for its answer, so the list is in the
  // order of the cases.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_TRUE(seen[0].starts_with("POST /calc/observabilidade/regime-geral HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\n{\"itens\":[1]}")) << seen[0];
  // A request without "payload" still sends a JSON body, the empty object.
  EXPECT_TRUE(seen[1].ends_with("\r\n\r\n{}"));

  const json d = ok({{"target", "danfse"}, {"xml", "  <NFSe/>  "}});
  // Comparing the whole object also proves that no other key is present. The elapsed time is
  // copied from the answer itself, as it cannot be foretold.
  EXPECT_EQ(d, json({{"ok", true},
                     {"status", 200},
                     {"endpoint", fake.base() + "/pdf-tipo"},
                     {"contentType", "APPLICATION/PDF"},
                     {"isPdf", true},
                     {"pdfBase64", common::base64_encode("binario\x01\x02")},
                     {"rawBody", nullptr},
                     {"elapsedMs", d["elapsedMs"]}}));
  const auto last = fake.requests().back();
  EXPECT_NE(last.find("Content-Type: application/xml; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(last.find("Accept: application/pdf, application/json, text/plain\r\n"), std::string::npos);
  // The blanks around the XML are trimmed before sending.
  EXPECT_TRUE(last.ends_with("\r\n\r\n<NFSe/>"));
}

TEST_F(RfbApi, AnswersOfEveryKind) {
  urls("", "", "");
  // An HTTP error is reported inside the value, with the service's body still parsed.
  const json r422 = ok({{"baseUrl", fake.base() + "/r422"}});
  EXPECT_EQ(r422["ok"], false);
  EXPECT_EQ(r422["status"], 422);
  EXPECT_EQ(r422["error"], "API local da Receita Federal retornou HTTP 422.");
  EXPECT_EQ(r422["responseJson"], json({{"erro", "cst"}}));

  const json text = ok({{"baseUrl", fake.base() + "/texto"}});
  EXPECT_EQ(text["ok"], true);
  EXPECT_TRUE(text["responseJson"].is_null());
  EXPECT_EQ(text["rawBody"], "não é JSON");

  const json bytes = ok({{"target", "danfse"}, {"baseUrl", fake.base() + "/pdf-bytes"}, {"xml", "<x/>"}});
  EXPECT_EQ(bytes["isPdf"], true);
  EXPECT_EQ(bytes["pdfBase64"], common::base64_encode("%PDF-1.4 fake"));
  // The fake has no rule for /json, so this gets its default JSON answer.
  const json notpdf = ok({{"target", "danfse"}, {"baseUrl", fake.base() + "/json"}, {"xml", "<x/>"}});
  EXPECT_EQ(notpdf["isPdf"], false);
  EXPECT_TRUE(notpdf["pdfBase64"].is_null());
  EXPECT_EQ(notpdf["rawBody"], R"({"total":16.65})");
  const json danfse422 = ok({{"target", "danfse"}, {"baseUrl", fake.base() + "/r422"}, {"xml", "<x/>"}});
  EXPECT_EQ(danfse422["error"], "Serviço DANFSe retornou HTTP 422.");
  EXPECT_FALSE(danfse422.contains("isPdf"));

  // An 11 MiB body is read up to 10 MiB, JSON target or PDF.
  const json big = ok({{"target", "danfse"}, {"baseUrl", fake.base() + "/grande"}, {"xml", "<x/>"}});
  EXPECT_EQ(big["isPdf"], true);
  // Base64 writes 4 characters for each 3 bytes begun: 10,485,760 bytes make 3,495,254 groups, or
  // 13,981,016 characters. Adding 2 before dividing rounds up.
  EXPECT_EQ(big["pdfBase64"].get<std::string>().size(), 4 * ((10u * 1024 * 1024 + 2) / 3));
  const json big_json = ok({{"baseUrl", fake.base() + "/grande"}});
  EXPECT_EQ(big_json["rawBody"].get<std::string>().size(), 10u * 1024 * 1024);

  // A body cut short is no body for the JSON targets; the DANFSe keeps what came.
  const json cut = ok({{"baseUrl", fake.base() + "/cortado"}});
  // The status line had arrived before the cut, so the status stands although the body is lost.
  EXPECT_EQ(cut["status"], 200);
  EXPECT_EQ(cut["rawBody"], "");
  EXPECT_TRUE(cut["responseJson"].is_null());
  const json cut_danfse = ok({{"target", "danfse"}, {"baseUrl", fake.base() + "/cortado"}, {"xml", "<x/>"}});
  EXPECT_EQ(cut_danfse["rawBody"].get<std::string>().size(), 50u);
}

TEST_F(RfbApi, RefusalsAndCallsWithoutAnswer) {
  urls("", "", "");
  // A bad scheme in the request has its own message; the same scheme in the settings, tested
  // below, counts as not configured.
  EXPECT_EQ(fails({{"baseUrl", "ftp://127.0.0.1/x"}}), "A URL da API local deve iniciar com http:// ou https://.");
  EXPECT_EQ(fails(json::object()), kConfigure);
  // The address is checked before the XML.
  EXPECT_EQ(fails({{"target", "danfse"}, {"xml", "  "}}), kConfigure);
  urls("ftp://x", "", fake.base());
  EXPECT_EQ(fails(json::object()), kConfigure);
  EXPECT_EQ(fails({{"target", "danfse"}, {"xml", "  "}}), "XML da NFS-e não fornecido para o gerador DANFSe.");
  // The refusals so far were all made before any connection was opened.
  EXPECT_TRUE(fake.requests().empty());

  // Borrows a port from a listener that is gone at the end of the block, so a connection to it
  // finds nobody listening.
  uint16_t closed = 0;
  {
    test::LoopbackListener gone;
    closed = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed);
  const std::string refused = fails({{"baseUrl", dead}});
  // Compared only up to "Detalhe: ", since what follows comes from the failed connection.
  EXPECT_TRUE(refused.starts_with("Não foi possível conectar à API local da RFB (" + dead +
                                  "/observabilidade/regime-geral). Verifique se o serviço Java/Docker está em execução. "
                                  "Detalhe: "))
      << refused;
  const std::string danfse = fails({{"target", "danfse"}, {"baseUrl", dead}, {"xml", "<x/>"}});
  EXPECT_TRUE(danfse.starts_with("Não foi possível conectar ao serviço local DANFSe (" + dead + "): ")) << danfse;

  // A service that never answers is left at the time limit, before its own
  // close 8 s later would end the call another way.
  const std::string stalled = fails({{"baseUrl", fake.base() + "/parado"}});
  EXPECT_TRUE(stalled.starts_with("Não foi possível conectar à API local da RFB (" + fake.base() + "/parado")) << stalled;
  EXPECT_TRUE(stalled.ends_with("Detalhe: Timeout was reached")) << stalled;
}

}  // namespace
}  // namespace qv::fiscal
