// The canonical form of a large NF-e (990 items, about 0.7 MB), as the signer
// computes it before the digest: the median of N runs of canonicalize_c14n
// beside one run of xmllint --c14n on the same element. Target: at least
// 50 MB/s.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fiscal/signing/fiscal_sign.hpp"
#include "platform/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The element carries no xmlns, since main hands the namespace to each canonicalizer in its own
// way. It must keep starting with exactly "<infNFe", which main cuts off by length. Id stands
// after versao, so the canonical form, which sorts attributes by name, has to reorder them.
std::string large_inf_nfe() {
  std::string s = "<infNFe versao=\"4.00\" Id=\"NFe35261212345678000195550010000000421000000420\"><ide><cUF>35</cUF>"
                  "<natOp>VENDA DE MERCADORIA</natOp></ide><emit><CNPJ>12345678000195</CNPJ><xNome>MERCADO &amp; "
                  "PADARIA</xNome></emit>";
  for (int i = 1; i <= 990; ++i) {
    const std::string n = std::to_string(i);
    s += "<det nItem=\"" + n + "\"><prod><cProd>" + n + "</cProd><cEAN>SEM GTIN</cEAN><xProd>PRODUTO DE TESTE " + n +
         " &lt;A&gt;</xProd><NCM>19059090</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>10.0000000000"
         "</vUnCom><vProd>10.00</vProd><cEANTrib>SEM GTIN</cEANTrib><uTrib>UN</uTrib><qTrib>1.0000</qTrib><vUnTrib>"
         "10.0000000000</vUnTrib><indTot>1</indTot></prod><imposto><ICMS><ICMSSN102><orig>0</orig><CSOSN>102</CSOSN>"
         "</ICMSSN102></ICMS><PIS><PISOutr><CST>99</CST><vBC>0.00</vBC><pPIS>0.0000</pPIS><vPIS>0.00</vPIS></PISOutr>"
         "</PIS><COFINS><COFINSOutr><CST>99</CST><vBC>0.00</vBC><pCOFINS>0.0000</pCOFINS><vCOFINS>0.00</vCOFINS>"
         "</COFINSOutr></COFINS></imposto><infAdProd>Item com observa\u00e7\u00e3o</infAdProd></det>";
  }
  s += "<total><ICMSTot><vNF>9900.00</vNF></ICMSTot></total></infNFe>";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number gives 0 from atoi and is raised to 1, so took is never empty when the
  // median and the maximum are read.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string element = large_inf_nfe();
  constexpr std::string_view kNs = "http://www.portalfiscal.inf.br/nfe";
  std::vector<double> took;
  std::string out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = qv::fiscal::canonicalize_c14n(element, kNs);
    // The clock stops before the result is checked and moved, so neither counts in the time.
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "falhou: %s\n", r.error().c_str());
      return 1;
    }
    out = std::move(*r);
  }
  std::sort(took.begin(), took.end());
  // Needs the sort above, as does took.back() for the maximum; with 30 runs this is index 15, the
  // upper of the two middle times.
  const double p50 = took[took.size() / 2];
  // Bytes / 1e6 over ms / 1e3: 0.7 MB in 10 ms gives 70 MB/s.
  const double mb_s = element.size() / 1e6 / (p50 / 1e3);

  qv::platform::ChildCommand c;
  c.program = "/usr/bin/xmllint";
  c.args = {"--c14n", "-"};
  // xmllint parses a whole document, so the namespace is declared in the tag itself; substr(7)
  // drops "<infNFe" and keeps the space before versao.
  c.stdin_text = "<infNFe xmlns=\"" + std::string(kNs) + "\"" + element.substr(7);
  const auto t0 = Clock::now();
  auto x = qv::platform::run_child(c);
  // Includes starting the process and piping the text, so it is only printed and doesn't affect
  // the exit code.
  const double xmllint_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // An xmllint that can't be run or fails also counts as a different output.
  const bool same = x && x->succeeded() && x->out == out;

  std::printf("infNFe de %.2f MB: p50 %.2f ms (%.0f MB/s), máx %.2f ms (%d execuções); xmllint --c14n %.1f ms, %s\n",
              element.size() / 1e6, p50, mb_s, took.back(), runs, xmllint_ms,
              same ? "mesma saída" : "SAÍDA DIFERENTE");
  // Correctness comes before speed: 1 for a failure or a mismatch, 2 for the right output below 50
  // MB/s.
  if (!same) return 1;
  return mb_s >= 50.0 ? 0 : 2;
}
