// The cloud service client against loopback peers: the base address rules
// read from the environment, how a refusal becomes the user's message, what
// every request carries, redirects, https with a private CA, and a file body
// streamed with its declared length.
#include <gtest/gtest.h>
#include <unistd.h>

#include "db/temp_data_dirs.hpp"
#include "fiscal/tls_test_server.hpp"
#include "support/test_db.hpp"
#include "upkeep/cloud_client.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "upkeep/fake_cloud_http.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
namespace fake = qv::upkeep::test;

TEST(CloudBaseAddress, EnvironmentValueRules) {
  qv::test::TempDataDirs dirs;
  const std::string https_host = "Host do servidor HTTPS inválido.";
  const std::string https_only = "A URL base do servidor deve usar HTTPS.";
  const std::string loopback_only = "Conexão HTTP insegura é permitida apenas para localhost/127.0.0.1. Use HTTPS.";
  const std::string invalid = "URL base do servidor inválida.";
  struct Case {
    std::string value;
    std::string expected;  // the address, or the failure text
    bool ok;
  };
  const Case cases[] = {
      {"  https://nuvem.example/api//  ", "https://nuvem.example/api", true},
      {" \t ", std::string(default_api_base_url()), true},
      {"ftp://nuvem.example", https_only, false},  // and no fallback to the default
      {"HTTPS://nuvem.example", https_only, false},
      {"nuvem.example", https_only, false},
      {"https://joao@nuvem.example", https_host, false},
      {"https://:443/api", https_host, false},
      {"https://nuvem.example:8443/api/v1", "https://nuvem.example:8443/api/v1", true},
      {"http://LOCALHOST:8080/", "http://LOCALHOST:8080", true},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", true},
      {"http://localhost.evil.example", loopback_only, false},
      {"http://192.168.0.2:8080", loopback_only, false},
      {"http://user@localhost", loopback_only, false},
      {"https://nuvem example", invalid, false},
      {"https://nuvem\t.example", invalid, false},
      {"https://nuvem.example/\"x", invalid, false},
      {"https://nuvem.example/<x", invalid, false},
      {"https://nuvem.example/\xc2\xa0x", invalid, false},  // no-break space
  };
  for (const auto& c : cases) {
    dirs.set("QUINTAVELOR_API_BASE_URL", c.value);
    const auto got = api_base_url();
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << c.value;
  }
  dirs.unset("QUINTAVELOR_API_BASE_URL");
  EXPECT_EQ(api_base_url(), std::string(default_api_base_url()));
}

TEST(CloudRequest, RefusalsBecomeTheServiceTextOrTheGenericOne) {
  struct Case {
    fake::HttpReply reply;
    bool ok;
    std::string message;
  };
  const std::string generic404 = "O servidor retornou erro HTTP 404.";
  const Case cases[] = {
      {{.status = 404, .body = R"({"message": "  Banco não cadastrado.  "})"}, false, "Banco não cadastrado."},
      {{.status = 404, .body = R"({"error": "Token vencido.", "message": "outro"})"}, false, "Token vencido."},
      {{.status = 404, .body = R"({"error": 17, "message": "não usado"})"}, false, generic404},
      {{.status = 404, .body = R"({"error": "   ", "message": "não usado"})"}, false, generic404},
      {{.status = 404, .body = R"(["x"])"}, false, generic404},
      {{.status = 404, .body = "<html><body>Not Found</body></html>", .content_type = "text/html"}, false, generic404},
      {{.status = 503, .body = ""}, false, "O servidor retornou erro HTTP 503."},
      {{.status = 200, .body = R"({"error": "lido pelo chamador"})"}, true, R"({"error": "lido pelo chamador"})"},
      // Not followed: the new address is never asked for.
      {{.status = 302, .body = "", .headers = {{"Location", "/outro"}}}, false, "O servidor retornou erro HTTP 302."},
  };
  for (const auto& c : cases) {
    fake::FakeCloudHttp fake([&](const fake::HttpSeen&) { return c.reply; });
    const auto got = send_cloud_request(CloudRequest{.url = fake.base() + "/api/v1/x", .timeout_seconds = 5});
    ASSERT_EQ(got.has_value(), c.ok) << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(got->body, c.message);
    } else {
      EXPECT_EQ(got.error().message, c.message) << c.reply.body;
      EXPECT_EQ(got.error().status, std::optional<uint16_t>(static_cast<uint16_t>(c.reply.status)));
    }
    EXPECT_EQ(fake.seen().size(), 1u);
  }
}

TEST(CloudRequest, WhatEveryRequestCarries) {
  fake::FakeCloudHttp fake([](const fake::HttpSeen&) { return fake::HttpReply{.body = "{}"}; });
  ASSERT_TRUE(send_json_body(CloudRequest{.method = "POST",
                                          .url = fake.base() + "/api/v1/desktop/backups/session",
                                          .headers = {"Accept: application/json"},
                                          .timeout_seconds = 5},
                             json{{"databaseId", "d-1"}}));
  const auto seen = fake.seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("user-agent"), "Quintavelor-Desktop/1.0.37");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_NE(seen.header("accept-encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(json::parse(seen.body), (json{{"databaseId", "d-1"}}));
}

TEST(CloudRequest, ARefusedConnectionHasNoStatus) {
  const auto got = send_cloud_request(
      CloudRequest{.url = "http://127.0.0.1:" + std::to_string(qv::test::closed_port()) + "/x", .timeout_seconds = 5});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().status);
  EXPECT_TRUE(got.error().message.starts_with("Falha de comunicação com o servidor: ")) << got.error().message;
  EXPECT_GT(got.error().message.size(), std::string("Falha de comunicação com o servidor: ").size());
}

TEST(CloudRequest, HttpsIsVerifiedAgainstTheConfiguredCa) {
  qv::test::TempDataDirs dirs;
  const fs::path certs = dirs.root() / "certs";
  fs::create_directories(certs);
  const std::string cmd =
      "cd '" + certs.string() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-teste-ca "
      ">/dev/null 2>&1 && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=nuvem-falsa -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && openssl x509 -req -in "
      "server.csr -CA ca.pem -CAkey ca.key -set_serial 81 -days 2 -copy_extensions copy -out server.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fiscal::test::TlsTestServer server(fiscal::test::TlsTestServer::Options{
      certs, {}, false, {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}"}}});
  const CloudRequest request{.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x", .timeout_seconds = 5};

  dirs.set("QUINTAVELOR_FISCAL_CA_FILE", (dirs.root() / "nenhum.pem").string());
  const auto unknown = send_cloud_request(request);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("Falha de comunicação com o servidor: ")) << unknown.error().message;

  dirs.set("QUINTAVELOR_FISCAL_CA_FILE", (certs / "ca.pem").string());
  const auto trusted = send_cloud_request(request);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "{\"ok\":true}");
  server.stop();
}

TEST(CloudRequest, AFileBodyIsStreamedWithItsLength) {
  qv::test::TempDataDirs dirs;
  const fs::path file = dirs.root() / "arquivo.zip";
  const std::string bytes = fake::pattern_bytes(3 * 65536 + 17);
  qv::test::TempDataDirs::write(file, bytes);
  fake::FakeCloudHttp fake([](const fake::HttpSeen&) { return fake::HttpReply{.body = R"({"keep": 2})"}; });
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_TRUE(f);
  const auto got = send_file_body(CloudRequest{.method = "POST", .url = fake.base() + "/up", .timeout_seconds = 5}, f,
                                  bytes.size());
  std::fclose(f);
  ASSERT_TRUE(got) << got.error().message;
  const auto seen = fake.seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(seen.header("expect"), "");
  EXPECT_EQ(seen.body_sha256, sha256_hex(bytes));
}

}  // namespace
}  // namespace qv::upkeep
