// The XML signature and the A1 mutual-TLS POST, as every NF-e emission makes
// them. Made here with the openssl command: a test CA, an A1-like holder in a
// PKCS#12 and a server certificate for a loopback mutual-TLS server.
// - sign_xml of a 100-item NF-e with the A1 key: the median of N runs beside
//   xmlsec1's own work per document on the same document and key (one
//   process signing many copies against one signing one), and the ratio.
//   Target: at most a third of xmlsec1's work.
// - an A1 POST to the loopback server (a new handshake with the client
//   certificate each time): p50 of N beside `curl` with the same certificate.
//   Target: p50 under 30 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/tls_test_server.hpp"
#include "platform/child_process.hpp"
#include "tool_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;

using qv::bench::check;
using qv::bench::median;
using qv::bench::ms;
using qv::bench::read;
using qv::bench::run;
using qv::bench::tool;
using qv::bench::xmlsec_sign_times;
using qv::bench::xmlsec_work_per_document;

// Builds the document on one line with no white space between elements. Each item is worth 10.00,
// so 100 items give a vNF of 1000.00. The escaped ampersand and the accented letters make the
// signature deal with more than plain ASCII text.
std::string nfe(int items) {
  std::string s = "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"4.00\" "
                  "Id=\"NFe35261212345678000195650010000000011000000019\"><ide><cUF>35</cUF><natOp>VENDA</natOp></ide>";
  for (int i = 1; i <= items; ++i)
    s += "<det nItem=\"" + std::to_string(i) + "\"><prod><cProd>" + std::to_string(1000 + i) +
         "</cProd><xProd>Produto de teste número " + std::to_string(i) +
         " &amp; cia</xProd><NCM>09012100</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>10.00"
         "</vUnCom><vProd>10.00</vProd></prod><imposto><ICMS><ICMSSN102><orig>0</orig><CSOSN>102</CSOSN>"
         "</ICMSSN102></ICMS></imposto></det>";
  return s + "<total><ICMSTot><vNF>" + std::to_string(items * 10) + ".00</vNF></ICMSTot></total></infNFe></NFe>";
}

}  // namespace

int main(int argc, char** argv) {
  // At least three runs, 200 when no argument is given.
  const int n = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  // The process id in the name keeps two benchmarks running at once from sharing keys and
  // certificates.
  const fs::path dir = fs::temp_directory_path() / ("qv-sign-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto f = [&](const char* name) { return (dir / name).string(); };
  // The test CA signs itself; -nodes leaves its key without a passphrase, so openssl never stops
  // to ask for one.
  tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
                   "-days", "30", "-subj", "/CN=AC Bench"});
  // Makes a key and a request, then has the CA sign it, leaving name.key, name.csr and name.pem in
  // the folder. The extension is written in the request, and -copy_extensions carries it into the
  // certificate; without that option the CA would drop it.
  auto issue = [&](const char* name, const std::string& subj, const std::string& ext) {
    const std::string base = (dir / name).string();
    tool("openssl", {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out", base + ".csr",
                     "-subj", subj, "-addext", ext});
    tool("openssl", {"x509", "-req", "-in", base + ".csr", "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-set_serial",
                     "7", "-days", "30", "-copy_extensions", "copy", "-out", base + ".pem"});
  };
  issue("a1", "/CN=EMPRESA BENCH:12345678000195", "keyUsage=critical,digitalSignature,keyEncipherment");
  // The alternative name must equal the host in the URLs below, because both clients check the
  // certificate against sefaz.test although they connect to 127.0.0.1.
  issue("server", "/CN=sefaz.test", "subjectAltName=DNS:sefaz.test");
  tool("openssl", {"pkcs12", "-export", "-inkey", f("a1.key"), "-in", f("a1.pem"), "-passout", "pass:senha", "-out",
                   f("a1.p12")});
  // The span passed below only points into this string, so the string must outlive the call.
  const std::string p12 = read(dir / "a1.p12");
  auto a1 = qv::fiscal::open_a1_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(p12.data()), p12.size()), "senha");
  check(a1.has_value(), "open_a1_certificate");
  const qv::fiscal::FiscalCertificate cert{*a1};

  // The signature.
  const std::string doc = nfe(100);
  // Only sign_xml is inside the timed part; the check and the copy of the result come after the
  // clock is read.
  std::vector<double> ours;
  std::string signed_doc;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    auto r = qv::fiscal::sign_xml(doc, "infNFe", "Id", qv::fiscal::SignatureAlgorithm::RsaSha1, cert);
    ours.push_back(ms(Clock::now() - t));
    check(r.has_value(), "sign_xml");
    signed_doc = r->xml;
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // xmlsec1 opens it.
  std::ofstream(dir / "signed.xml", std::ios::binary) << signed_doc;
  // xmlsec1 has no DTD to tell it which attribute is an ID; --id-attr names Id on infNFe so that
  // the signature's reference can be resolved.
  auto verify = run("xmlsec1", {"--verify", "--id-attr:Id", "http://www.portalfiscal.inf.br/nfe:infNFe", "--trusted-pem",
                                f("ca.pem"), f("signed.xml")});
  check(verify.succeeded(), "xmlsec1 --verify: " + verify.err);
  // At most 50 runs, since each one starts a process.
  const std::vector<double> theirs = xmlsec_sign_times(dir, signed_doc, std::min(n, 50));
  // A tenth of the runs, kept between 3 and 15: 200 runs give 15, 50 give 5 and 20 give 3.
  const double their_work = xmlsec_work_per_document(dir, std::clamp(n / 10, 3, 15));
  // The ratio divides by the work per document, not by the time per process, so xmlsec1's start-up
  // does not flatter our figure.
  std::printf("sign_xml, NF-e de 100 itens (%zu bytes): mediana %.3f ms em %d; xmlsec1 --sign: mediana %.3f ms"
              " por processo, %.3f ms por documento sem a partida; razão %.2f (alvo: no máximo 0.33)\n",
              doc.size(), median(ours), n, median(theirs), their_work, median(ours) / their_work);

  // The POST.
  qv::fiscal::test::TlsTestServer server(
      {dir, {}, true, {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
  // Both variables must be set before the first POST: this one makes the test CA trusted, the next
  // sends sefaz.test:443 to the loopback port while the URL keeps its name.
  setenv("QUINTAVELOR_FISCAL_CA_FILE", f("ca.pem").c_str(), 1);
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO", ("sefaz.test:443:127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  std::vector<double> posts;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    auto r = qv::fiscal::fiscal_mtls_post(cert, "https://sefaz.test/ws", {{"Content-Type", "application/soap+xml"}},
                                          "<corpo/>", 25);
    posts.push_back(ms(Clock::now() - t));
    check(r.has_value() && r->body == "ok", "fiscal_mtls_post");
  }
  {
    // Times the reading of the identity from the PKCS#12 alone, without network or handshake, in
    // 20 runs whatever n is.
    std::vector<double> ids;
    for (int i = 0; i < 20; ++i) {
      auto t = Clock::now();
      auto id = qv::fiscal::a1_tls_identity(a1->pkcs12_der.view(), "senha");
      ids.push_back(ms(Clock::now() - t));
      check(id.has_value(), "a1_tls_identity");
    }
    std::printf("  (identidade A1 relida: mediana %.3f ms)\n", median(ids));
  }
  // Each time includes starting curl and loading its PEM files. The -d option makes the request a
  // POST with the same body.
  std::vector<double> curls;
  for (int i = 0; i < std::min(n, 50); ++i) {
    auto t = Clock::now();
    auto r = run("curl", {"-s", "--cacert", f("ca.pem"), "--cert", f("a1.pem"), "--key", f("a1.key"), "--connect-to",
                          "sefaz.test:443:127.0.0.1:" + std::to_string(server.port()), "-d", "<corpo/>",
                          "https://sefaz.test/ws"});
    curls.push_back(ms(Clock::now() - t));
    check(r.succeeded() && r.out == "ok", "curl: " + r.err);
  }
  // The server was given this folder, so it stops before the folder is removed.
  server.stop();
  // The percentiles index the sorted vector: with 200 runs, p50 is element 100 and p95 element
  // 190.
  std::sort(posts.begin(), posts.end());
  std::printf("POST mTLS A1: p50 %.3f ms, p95 %.3f ms em %d (alvo: p50 < 30 ms); curl: mediana %.3f ms\n",
              posts[posts.size() / 2], posts[posts.size() * 95 / 100], n, median(curls));
  fs::remove_all(dir);
  // The targets are only printed beside the results; missing one does not change the exit status.
  return 0;
}
