// Reading one document-distribution reply of 50 complete NF-e, about 1 MB as
// it comes over the wire (Base64 of gzip): the median of N reads by
// parse_dist_dfe_response. Target: at most 20 ms.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Packs data into one gzip member. deflateBound gives the worst-case size, so a single call with
// Z_FINISH has room to complete and no loop is needed.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An NF-e of `items` lines whose codes and values vary, so that it does not
// compress far better than a real one.
std::string nfe(int n, int items, std::mt19937& rng) {
  char key[64];
  // Puts n into the key twice, padded with zeros, so every document has a different key: n = 7
  // gives 000000007, then 1, then 00000007.
  std::snprintf(key, sizeof key, "4126129876543200011055001%09d1%08d", n, n);
  std::string s = "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe><infNFe Id=\"NFe";
  s += key;
  s += "\" versao=\"4.00\"><ide><dhEmi>2026-12-18T16:00:00-03:00</dhEmi></ide><emit><CNPJ>98765432000110</CNPJ>"
       "<xNome>DISTRIBUIDORA SUL LTDA</xNome></emit>";
  for (int i = 1; i <= items; ++i) {
    // The NCM stays between 10000000 and 99999998, so it has eight digits whatever the generator
    // returns.
    s += "<det nItem=\"" + std::to_string(i) + "\"><prod><cProd>" + std::to_string(rng()) + "</cProd><xProd>PRODUTO " +
         std::to_string(rng() % 100000) + "</xProd><NCM>" + std::to_string(10000000 + rng() % 89999999) +
         "</NCM><vProd>" + std::to_string(rng() % 100000) + ".00</vProd></prod></det>";
  }
  s += "<total><ICMSTot><vNF>1500.75</vNF></ICMSTot></total></infNFe></NFe></nfeProc>";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, even for text that is not a number, so the median below always has an
  // element to read.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  // A fixed seed, so repeated runs of one build read the same reply and their times can be
  // compared.
  std::mt19937 rng(42);
  std::string zips;
  for (int n = 1; n <= 50; ++n)
    zips += "<docZip NSU=\"" + std::to_string(n) + "\" schema=\"procNFe_v4.00.xsd\">" +
            qv::common::base64_encode(gzip(nfe(n, 520, rng))) + "</docZip>";
  const std::string body =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><retDistDFeInt "
      "xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><cStat>138</cStat><ultNSU>50</ultNSU><maxNSU>50"
      "</maxNSU><loteDistDFeInt>" +
      zips + "</loteDistDFeInt></retDistDFeInt></soap:Body></soap:Envelope>";

  std::vector<double> took;
  size_t documents = 0, inflated = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const auto r = qv::fiscal::parse_dist_dfe_response(body);
    // The clock stops before the sizes are added up, so only the parse is measured.
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    documents = r.documents.size();
    // Starts over on each run, so the printed size is that of one reply and not of all the runs
    // together.
    inflated = 0;
    for (const auto& d : r.documents) inflated += d.xml.size();
  }
  std::sort(took.begin(), took.end());
  // Relies on the sort above. With 50 runs it takes index 25, the upper of the two middle values.
  const double p50 = took[took.size() / 2];
  std::printf("resposta de %.2f MB, %zu documentos (%.2f MB descompactados): p50 %.2f ms, máx %.2f ms (%d leituras)\n",
              body.size() / 1e6, documents, inflated / 1e6, p50, took.back(), runs);
  // A wrong document count gives 1 and wins over a missed time target, which gives 2: a fast but
  // incomplete read must not pass.
  if (documents != 50) return 1;
  return p50 <= 20.0 ? 0 : 2;
}
