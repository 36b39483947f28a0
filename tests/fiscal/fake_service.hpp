#pragma once
// A loopback fake of a tax service for the fiscal tests without a database,
// in a folder made by make_fake_service_dir: the A1 the folder holds, and the
// server on loopback with the service's hosts led to it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fiscal/a3_test_support.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::fiscal::test {

// make_fake_service_dir's folder, its failure reported.
inline std::filesystem::path fake_service_folder(const std::string& name, const std::string& common_name,
                                                 const std::string& san, int serial) {
  auto made = make_fake_service_dir(name, common_name, san, serial, true);
  EXPECT_EQ(made.made.code, 0) << made.made.out;
  return made.dir;
}

// The folder's "a1.p12" (password "senha"); the failure reported, and an
// empty certificate, when it does not open.
inline FiscalCertificate fake_service_a1(const std::filesystem::path& dir) {
  std::string bytes = read_file(dir / "a1.p12");
  auto r = open_a1_certificate(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "senha");
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return FiscalCertificate{r.value_or(A1Certificate{})};
}

// The fake in `dir`, its CA trusted: one scripted reply per connection (the
// last repeats), and every name in `hosts` led to it while it lives.
struct FakeHttpsService {
  std::unique_ptr<TlsTestServer> server;
  FakeHttpsService(const std::filesystem::path& dir, const std::vector<std::string>& hosts,
                   std::vector<ScriptedReply> replies) {
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (dir / "ca.pem").c_str(), 1);
    server = std::make_unique<TlsTestServer>(TlsTestServer::Options{dir, {}, true, std::move(replies)});
    std::string to;
    for (const auto& h : hosts) to += (to.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(server->port());
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", to.c_str(), 1);
  }
  ~FakeHttpsService() {
    server->stop();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
};

}  // namespace qv::fiscal::test
