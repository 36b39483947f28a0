// The A3 card on SoftHSM2: the median of N a3_sign calls next to
// `pkcs11-tool --sign` with the same key (each a whole login and signature;
// target: within 1 ms of the tool), and p50/p95 of N A3 POSTs (libcurl with
// the card key) to a loopback mutual-TLS server (target: p50 under 50 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/sefaz/a3_transport.hpp"
#include "fiscal/tls_test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Converts to fractional milliseconds, so that runs shorter than a millisecond do not round to
// zero.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Takes the samples by value, so the sort leaves the caller's vector in run order. The rank is cut
// down to a whole index without interpolation: with 50 samples, p 0.5 gives 24.5 and reads index
// 24, and p 0.95 gives 46.55 and reads index 46. At least one sample is needed, since size() - 1
// is unsigned.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}
// Ends the whole process on the first failure, so no figure is printed from a run that partly
// failed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "falhou: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::fiscal;
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto& cards = test::a3_cards();
  // The three paths point into the test card's directory and are set before set_a3_pin, the first
  // library call made here.
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
  setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
  setenv("QUINTAVELOR_FISCAL_CA_FILE", (cards.dir / "ca.pem").c_str(), 1);
  check(set_a3_pin("4321", false).has_value(), "PIN");
  const std::string tp = cards.thumbprint.at("holder");
  std::string data(2048, 'x');

  std::vector<double> ours, tool;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    check(a3_sign(tp, SignatureAlgorithm::RsaSha256, data).has_value(), "a3_sign");
    ours.push_back(ms(Clock::now() - t0));
  }
  // The tool reads its input from a file, so the same 2048 bytes signed above are written out
  // before its clock starts.
  std::string in = (cards.dir / "bench.bin").string();
  std::FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  // At most 20 runs here, because each one starts a process. With the default n of 50 the tool's
  // median is therefore the tenth of 20 sorted times, set against the 25th of 50 for a3_sign.
  for (int i = 0; i < std::min(n, 20); ++i) {
    auto t0 = Clock::now();
    auto r = test::sh("pkcs11-tool --module " + test::softhsm_module() +
                      " --token-label A3OUTRO --login --pin 4321 --sign -m SHA256-RSA-PKCS --id 06 -i " + in +
                      " -o /dev/null 2>/dev/null");
    check(r.code == 0, "pkcs11-tool");
    tool.push_back(ms(Clock::now() - t0));
  }
  std::printf("a3_sign RsaSha256 (login + assinatura): mediana %.2f ms; pkcs11-tool --sign: mediana %.2f ms\n",
              pct(ours, 0.5), pct(tool, 0.5));

  test::TlsTestServer server({cards.dir, {}, true, {}});
  // The port is known only once the server is built. The entry sends connections for
  // sefaz.test:443 to that loopback port, while the URL keeps its host name.
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO", ("sefaz.test:443:127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  std::vector<double> posts;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = winhttp_mtls_post(tp, "https://sefaz.test/ws", {{"Content-Type", "application/soap+xml"}}, "<soap/>",
                               5000, 5000);
    check(r.has_value(), "POST");
    posts.push_back(ms(Clock::now() - t0));
  }
  std::printf("POST A3 mTLS (loopback, libcurl): p50 %.2f ms, p95 %.2f ms (meta p50 < 50 ms)\n", pct(posts, 0.5),
              pct(posts, 0.95));
  auto store = open_personal_store();
  check(store.has_value(), "store");
  auto cert = find_store_certificate(*store, tp);
  auto url = split_https_url("https://sefaz.test/ws");
  // The first pass goes through schannel_mtls_post and the second through a3_tls_mtls_post, with
  // the same store, certificate, URL and body, so the two printed lines differ by the signing path
  // alone.
  for (bool pkcs1 : {false, true}) {
    std::vector<double> own;
    for (int i = 0; i < n; ++i) {
      // Taken before the clock starts, so waiting for the device is not counted, and released at
      // the end of each iteration.
      std::lock_guard lock(a3_device_lock());
      auto t0 = Clock::now();
      auto r = pkcs1 ? a3_tls_mtls_post(*store, *cert, *url, {}, "<soap/>", 5000, 5000)
                     : schannel_mtls_post(*store, *cert, *url, {}, "<soap/>", 5000, 5000);
      check(r.has_value(), "POST próprio");
      own.push_back(ms(Clock::now() - t0));
    }
    std::printf("POST A3 mTLS (loopback, OpenSSL %s): p50 %.2f ms, p95 %.2f ms\n", pkcs1 ? "PKCS#1" : "sem RSA-PSS",
                pct(own, 0.5), pct(own, 0.95));
  }
  clear_a3_pin();
  return 0;
}
