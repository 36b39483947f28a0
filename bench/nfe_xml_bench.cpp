// The NF-e writer as every emission runs it, without the database.
// - build_nfe_xml of a normal-regime interstate NF-e with 10, 100 and 990
//   items (the layout's maximum): the median of N runs.
//   Targets: 2, 5 and 20 ms.
// - build + sign_xml of the 100-item document with an A1 key made by the
//   openssl command, beside `xmlsec1 --sign` of the same document and key.
//   Target: not slower than xmlsec1 alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "platform/child_process.hpp"
#include "tool_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;
using json = nlohmann::json;

using qv::bench::check;
using qv::bench::median;
using qv::bench::ms;
using qv::bench::read;
using qv::bench::run;
using qv::bench::tool;
using qv::bench::xmlsec_sign_times;

// The issuer is in SP and the recipient in payload is in RJ, which makes the sale interstate.
const json kCompany = {{"cnpj", "12345678000195"}, {"uf", "SP"}, {"ambiente", "PRODUCAO"},
                       {"razaoSocial", "Distribuidora Bench Ltda"}, {"inscricaoEstadual", "110042490114"},
                       {"regimeTributario", "LUCRO_PRESUMIDO"}, {"codMunicipioIbge", "3550308"}};

// The fields vary with i so that the items are not all alike: quantity 1 to 7, unit price 9.99 to
// 21.99, and cstIcms 60 on every third item, 33 of 100. The & in the description has to be escaped
// in the XML.
json payload(int items) {
  json list = json::array();
  for (int i = 1; i <= items; ++i)
    list.push_back({{"codigo", std::to_string(1000 + i)},
                    {"descricao", "Produto de teste número " + std::to_string(i) + " & cia"},
                    {"ncm", "09012100"},
                    {"gtinEan", "7891000315507"},
                    {"quantidade", 1 + i % 7},
                    {"valorUnitario", 9.99 + i % 13},
                    {"cstIcms", i % 3 ? "00" : "60"},
                    {"aliquotaIcms", 12},
                    {"aliquotaIpi", 5},
                    {"aliquotaPis", 1.65},
                    {"aliquotaCofins", 7.6},
                    {"aliquotaUfDest", 18}});
  return {{"destinatario", {{"documento", "11222333000181"}, {"nome", "Cliente RJ"}, {"uf", "RJ"}, {"ie", "12345678"}}},
          {"itens", list},
          {"desconto", 15.5},
          {"pagamentos", {{"boleto", 1}}}};
}

}  // namespace

int main(int argc, char** argv) {
  // At least three runs, so that the median can set one outlier aside.
  const int n = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  for (int items : {10, 100, 990}) {
    const json p = payload(items);
    std::vector<double> t;
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      auto a = Clock::now();
      // The document number changes with each run, 1000, 1001 and on, so no two runs build the
      // same document.
      auto r = qv::fiscal::build_nfe_xml(kCompany, p, "55", 1, 1000 + static_cast<uint32_t>(i), {}, false);
      t.push_back(ms(Clock::now() - a));
      check(r.has_value(), "build_nfe_xml");
      // Read only after the check, since r holds no document when the build failed.
      bytes = r->xml.size();
    }
    std::printf("build_nfe_xml, NF-e de %d itens (%zu bytes): mediana %.3f ms em %d (alvo: %d ms)\n", items, bytes,
                median(t), n, items == 10 ? 2 : items == 100 ? 5 : 20);
  }

  // The process id keeps two benches running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qv-nfe-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto f = [&](const char* name) { return (dir / name).string(); };
  // -nodes leaves the key without a passphrase, so the pkcs12 step can read it without asking. The
  // CN ends in the CNPJ of kCompany.
  tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("a1.key"), "-out", f("a1.pem"),
                   "-days", "30", "-subj", "/CN=EMPRESA BENCH:12345678000195"});
  // Packs key and certificate into the one file that open_a1_certificate reads; the password given
  // here and the one passed there must match.
  tool("openssl", {"pkcs12", "-export", "-inkey", f("a1.key"), "-in", f("a1.pem"), "-passout", "pass:senha", "-out",
                   f("a1.p12")});
  const std::string p12 = read(dir / "a1.p12");
  // The span only points into p12, so p12 has to outlive this call.
  auto a1 = qv::fiscal::open_a1_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(p12.data()), p12.size()), "senha");
  check(a1.has_value(), "open_a1_certificate");
  const qv::fiscal::FiscalCertificate cert{*a1};

  const json p = payload(100);
  std::vector<double> ours;
  std::string signed_doc;
  for (int i = 0; i < n; ++i) {
    auto a = Clock::now();
    // Unlike the loop above, the document number stays 1; build and signature are timed together
    // as one sample.
    auto doc = qv::fiscal::build_nfe_xml(kCompany, p, "55", 1, 1, {}, false);
    check(doc.has_value(), "build_nfe_xml");
    auto r = qv::fiscal::sign_xml(doc->xml, "infNFe", "Id", qv::fiscal::SignatureAlgorithm::RsaSha1, cert);
    ours.push_back(ms(Clock::now() - a));
    check(r.has_value(), "sign_xml");
    // The last signed document is kept as the input for the xmlsec1 runs, so both sides sign the
    // same content.
    signed_doc = r->xml;
  }
  // At most 50 runs here against n of ours, 200 by default; medians are compared, so the counts
  // need not match.
  const std::vector<double> theirs = xmlsec_sign_times(dir, signed_doc, std::min(n, 50));
  std::printf("build_nfe_xml + sign_xml, NF-e de 100 itens: mediana %.3f ms em %d; xmlsec1 --sign: mediana %.3f ms"
              " (alvo: não mais lento)\n",
              median(ours), n, median(theirs));
  fs::remove_all(dir);
  // The targets are only printed; a run that misses them still ends with 0.
  return 0;
}
