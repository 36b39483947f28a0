/*
 * Works out one set of figures and writes it out three times: into an XML text, an HTML page and a
 * numeric summary. Texts come from the request, else from the company record where a key for it is
 * named, else from a fixed sample, so a nearly empty request still gives a full document. The tax
 * regime is classified before any amount, because it decides which taxes are computed and which
 * blocks are written. Amounts are rounded during the calculation, so the three results agree. No
 * state is kept between calls, and the time comes from the clock passed in.
 */
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "fiscal/fiscal_escape.hpp"
#include "fiscal/reform/fiscal_rtc.hpp"
#include "fiscal/reform/rtc_format.hpp"

// The DANFSe simulation of the calculator screen: a printable page and a
// sample NFS-e XML from a few fields, nothing signed, sent or stored. Texts
// are placed as typed (escaped, never trimmed or validated).

namespace qv::fiscal {

using json = nlohmann::json;
using rtc::f1;
using rtc::f2;

namespace {

// Tries the request, then the company, then the sample, and stops at the first text found. An
// empty `ckey` skips the company, for fields the company record has no say in.
std::string pick_text(const json& req, std::string_view rkey, const json& company, std::string_view ckey,
                      std::string_view sample) {
  if (auto t = rtc::nonempty_text(req, rkey)) return *t;
  if (!ckey.empty())
    if (auto t = rtc::nonempty_text(company, ckey)) return *t;
  return std::string(sample);
}

// Uses the time zone of the process. localtime_r fills the local `tm`, so concurrent calls do not
// share a buffer. strftime returns 0 when the result does not fit in `buf`, and the text is then
// empty, so a longer format needs a larger buffer.
std::string local_time(std::chrono::system_clock::time_point tp, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// What the regime alone decides. The three fields go to different places: `label` to the page,
// `crt` to the summary, `op_simp_nac` to the XML. The label is placed in the HTML without
// escaping, so it must stay free of markup characters.
struct KindInfo {
  const char* label;
  int crt;
  int op_simp_nac;
};

// The default branch serves SIMPLES_NACIONAL and would also catch a kind added later, which would
// then be labelled as collected in the DAS. Give a new kind its own case here and check the two
// regime tests in the calculation as well.
KindInfo kind_info(TaxRegimeKind k) {
  switch (k) {
    case TaxRegimeKind::REGIME_REGULAR: return {"Regime Regular (Lucro Presumido / Real)", 3, 1};
    case TaxRegimeKind::SIMPLES_RTC_POR_FORA: return {"Simples Nacional (IBS/CBS Por Fora — Art. 41 LC 214)", 2, 3};
    case TaxRegimeKind::MEI: return {"MEI (CRT 4 — Dispensado de IBS/CBS na NFS-e)", 4, 2};
    default: return {"Simples Nacional (Recolhimento no DAS)", 1, 3};
  }
}

// Embedded in the page's own style element, so the page needs no second file. The class names must
// match those written in render_danfse_preview and box; the print rule drops the body margin and
// thins the card border.
constexpr const char* kStyle =
    "body{font-family:Arial,Helvetica,sans-serif;font-size:12px;color:#0f172a;background:#fff;margin:18px}"
    ".card{max-width:780px;margin:0 auto;border:2px solid #0b263e;border-radius:6px;overflow:hidden}"
    ".head{background:#0b263e;color:#fff;padding:12px 16px;display:flex;justify-content:space-between;"
    "align-items:flex-start}"
    ".head h1{font-size:15px;margin:0 0 4px 0}.head .sub{font-size:11px;opacity:.9}"
    ".num{text-align:right;font-size:11px}.num strong{display:block;font-size:15px}"
    ".sec{border-top:1px solid #cbd5e1;padding:10px 16px}"
    ".sec h2{font-size:11px;text-transform:uppercase;color:#08486b;margin:0 0 8px 0}"
    ".g2{display:grid;grid-template-columns:1fr 1fr;gap:6px}.g4{display:grid;grid-template-columns:repeat(4,1fr);"
    "gap:6px}"
    ".box{background:#f8fafc;border:1px solid #e2e8f0;padding:6px 8px}"
    ".box label{display:block;font-size:10px;text-transform:uppercase;color:#64748b;margin-bottom:2px}"
    ".desc{white-space:pre-wrap;margin-top:6px}.line{margin-top:6px}"
    ".mei{background:#ecfdf5;border:1px solid #a7f3d0;color:#065f46;padding:8px}"
    ".foot{background:#f1f5f9;font-size:10px;color:#475569;padding:8px 16px;display:flex;"
    "justify-content:space-between}"
    "@media print{body{margin:0}.card{border-width:1px}}";

// Both arguments are inserted as they are, so the caller escapes any typed text first, as in
// box("Razão Social / Nome", h(prestador)). Formatted amounts and fixed labels need no escaping.
std::string box(std::string_view label, std::string_view value_html) {
  return "<div class=\"box\"><label>" + std::string(label) + "</label><div>" + std::string(value_html) +
         "</div></div>";
}

}  // namespace

json render_danfse_preview(const json& req, const json& company, const RtcClock& clock) {
  // The request's regime wins when it is not empty. A company regime is taken as soon as it is a
  // text, even an empty one, and is left to classify_tax_regime. Only when neither is there does
  // the fixed SIMPLES_NACIONAL apply.
  const std::string regime_text = [&] {
    if (auto t = rtc::nonempty_text(req, "regime")) return *t;
    if (company.is_object())
      if (auto it = company.find("regimeTributario"); it != company.end() && it->is_string())
        return it->get<std::string>();
    return std::string("SIMPLES_NACIONAL");
  }();
  const TaxRegimeKind kind = classify_tax_regime(regime_text);
  const KindInfo info = kind_info(kind);

  const std::string prestador = pick_text(req, "prestadorRazao", company, "razaoSocial", "EMPRESA PRESTADORA DE SERVICOS LTDA");
  const std::string cnpj = pick_text(req, "prestadorCnpj", company, "cnpj", "00.000.000/0001-00");
  const std::string im = pick_text(req, "prestadorIm", company, "inscricaoMunicipal", "");
  std::string municipio = "3550308";
  if (auto t = rtc::nonempty_text(req, "municipioIbge")) {
    municipio = *t;
  } else if (company.is_object()) {
    // The key is chosen by its presence, not by its content: when nfseCodigoMunicipio exists but
    // holds no usable text, codMunicipioIbge is not read and the preset code stays.
    const char* key = company.contains("nfseCodigoMunicipio") ? "nfseCodigoMunicipio" : "codMunicipioIbge";
    if (auto c = rtc::nonempty_text(company, key)) municipio = *c;
  }
  const std::string tomador = pick_text(req, "tomadorNome", company, "", "TOMADOR CONSUMIDOR / CLIENTE");
  const std::string tomadorDoc = pick_text(req, "tomadorDocumento", company, "", "000.000.000-00");
  const std::string descricao = pick_text(
      req, "descricaoServico", company, "",
      "Prestação de serviços técnicos especializados conforme contrato / Ordem de Serviço.");
  const std::string ctrib = pick_text(req, "cTribNac", company, "nfseCtribNac", "14.01.01");
  const std::string nbs = pick_text(req, "nbs", company, "nfseNbs", "1.2001.30.00");
  const std::string cindop = pick_text(req, "cIndOp", company, "nfseCindop", "100301");
  const std::string cst = pick_text(req, "cst", company, "", "000");
  const std::string cclass = pick_text(req, "cClassTrib", company, "", "000001");

  // A negative value or discount is raised to 0 before any calculation, so the bases below start
  // from amounts that are not negative.
  const double valor = std::max(arg_f64_or(req, "valorServico", 1000), 0.0);
  const double desconto = std::max(arg_f64_or(req, "valorDesconto", 0), 0.0);
  // The company's rate replaces the 2 only when it is stored as a JSON number; a rate stored as
  // text is passed over here. A rate in the request wins over both.
  double issDefault = 2;
  if (company.is_object())
    if (auto it = company.find("nfseAliquotaIss"); it != company.end() && it->is_number()) issDefault = it->get<double>();
  const double pIss = std::clamp(arg_f64_or(req, "aliquotaIss", issDefault), 0.0, 100.0);
  // Withholding does not change the ISS amount. It changes the net value, the tpRetISSQN code and
  // the word shown beside the ISS rate.
  const bool retido = arg_bool(req, "issRetido");
  const double pCbs = std::clamp(arg_f64_or(req, "aliquotaCbs", 0.9), 0.0, 100.0);
  const double pUf = std::clamp(arg_f64_or(req, "aliquotaIbsUf", 0.05), 0.0, 100.0);
  const double pMun = std::clamp(arg_f64_or(req, "aliquotaIbsMun", 0.05), 0.0, 100.0);
  // A percentage taken off the rates, not off the base: 60 leaves 40% of each CBS and IBS rate.
  const double reducao = std::clamp(arg_f64_or(req, "reducaoAliquota", 0), 0.0, 100.0);
  int64_t numDefault = 1;
  if (company.is_object())
    if (auto it = company.find("numeroNfse"); it != company.end() && it->is_number_integer())
      numDefault = it->get<int64_t>();
  const int64_t numero = arg_i64_or(req, "numeroNfse", numDefault);
  // Printed in the page head and used nowhere else: the year selects no rate, so another year
  // leaves every amount unchanged. A year outside 2026 to 2040 is moved to the nearer end.
  const int64_t ano = std::clamp<int64_t>(arg_i64_or(req, "anoFatoGerador", 2026), 2026, 2040);

  // A discount above the value gives a base of 0, not a negative one: 1000 less 1200 becomes 0.
  const double baseIss = round2(std::max(valor - desconto, 0.0));
  const double factor = (100.0 - reducao) / 100.0;
  // All start at 0 because the branches below fill in only what applies. MEI leaves all five at 0,
  // SIMPLES_NACIONAL gets the ISS alone, and the other kinds get the ISS and the reform taxes.
  double iss = 0, baseRtc = 0, vCbs = 0, vUf = 0, vMun = 0;
  if (kind != TaxRegimeKind::MEI) {
    iss = round2(pIss / 100.0 * baseIss);
    if (kind != TaxRegimeKind::SIMPLES_NACIONAL) {
      // The ISS leaves the base before CBS and IBS are taken, so `iss` must be computed first.
      // With REGIME_REGULAR, a value of 1000 and the fixed default rates, ISS is 20.00 and this
      // base 980.00; CBS is then 8.82 and each IBS share 0.49.
      baseRtc = round2(std::max(baseIss - iss, 0.0));
      vCbs = round2(pCbs * factor / 100.0 * baseRtc);
      vUf = round2(pUf * factor / 100.0 * baseRtc);
      vMun = round2(factor * pMun / 100.0 * baseRtc);
    }
  }
  // Adds the shares already rounded to cents, so the printed parts add up to the printed total. In
  // the example above, 0.49 + 0.49 = 0.98 of IBS, and with CBS of 8.82 the total is 9.80.
  const double vIbs = round2(vUf + vMun);
  const double totalRtc = round2(vCbs + vIbs);
  // Withheld ISS is deducted from what the provider receives: 980.00 in the same example, against
  // 1000.00 when it is not withheld. CBS and IBS do not lower the net value.
  const double liquido = retido ? round2(std::max(baseIss - iss, 0.0)) : round2(baseIss);
  // Rates after the reduction, for the page labels only. The amounts above use the unrounded
  // product: 0.05 with a reduction of 30 is 0.035 in the calculation, while the label shows two
  // decimals.
  const double eCbs = round2(pCbs * factor), eUf = round2(pUf * factor), eMun = round2(pMun * factor);

  const std::string pageDate = local_time(clock(), "%d/%m/%Y %H:%M:%S");
  const std::string xmlDate = local_time(clock(), "%Y-%m-%dT%H:%M:%S-03:00");
  const bool mei = kind == TaxRegimeKind::MEI;

  // Sample NFS-e XML.
  auto x = [](std::string_view s) { return xml_escape(s); };
  // Typed texts pass through `x` before they enter the XML, since one bare "&" or "<" would make
  // it malformed. Numbers, dates and regime codes are produced here and go in directly. Any new
  // text field needs `x` too.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<NFSe versao=\"1.00\" xmlns=\"http://www.sped.fazenda.gov.br/nfse\">\n";
  // The number is padded to at least ten digits, so municipality 3550308 and number 1 give
  // "NFS35503080000000001". A longer number is written whole, not cut.
  xml += "  <infNFSe Id=\"NFS" + x(municipio) + fmt::format("{:010d}", numero) + "\">\n";
  xml += "    <nNFSe>" + std::to_string(numero) + "</nNFSe>\n";
  xml += "    <dhProc>" + xmlDate + "</dhProc>\n";
  xml += "    <DPS versao=\"1.00\">\n";
  xml += "      <infDPS>\n";
  xml += "        <dhEmi>" + xmlDate + "</dhEmi>\n";
  xml += "        <prest>\n";
  xml += "          <CNPJ>" + x(cnpj) + "</CNPJ>\n";
  xml += "          <xNome>" + x(prestador) + "</xNome>\n";
  xml += "          <IM>" + x(im) + "</IM>\n";
  xml += "          <regTrib>\n";
  xml += "            <opSimpNac>" + std::to_string(info.op_simp_nac) + "</opSimpNac>\n";
  xml += "          </regTrib>\n";
  xml += "        </prest>\n";
  xml += "        <toma>\n";
  xml += "          <doc>" + x(tomadorDoc) + "</doc>\n";
  xml += "          <xNome>" + x(tomador) + "</xNome>\n";
  xml += "        </toma>\n";
  xml += "        <serv>\n";
  xml += "          <cServ>\n";
  xml += "            <cTribNac>" + x(ctrib) + "</cTribNac>\n";
  xml += "            <cNBS>" + x(nbs) + "</cNBS>\n";
  xml += "            <xDescServ>" + x(descricao) + "</xDescServ>\n";
  xml += "          </cServ>\n";
  xml += "        </serv>\n";
  xml += "        <valores>\n";
  xml += "          <vServPrest>\n";
  xml += "            <vServ>" + f2(valor) + "</vServ>\n";
  xml += "          </vServPrest>\n";
  xml += "          <trib>\n";
  xml += "            <tribMun>\n";
  xml += "              <vBC>" + f2(baseIss) + "</vBC>\n";
  xml += "              <pAliq>" + f2(pIss) + "</pAliq>\n";
  xml += "              <vISSQN>" + f2(iss) + "</vISSQN>\n";
  xml += std::string("              <tpRetISSQN>") + (retido ? "2" : "1") + "</tpRetISSQN>\n";
  xml += "            </tribMun>\n";
  xml += "          </trib>\n";
  xml += "        </valores>\n";
  xml += "      </infDPS>\n";
  xml += "    </DPS>\n";
  // Only MEI loses the IBSCBS group, with an XML comment in its place. SIMPLES_NACIONAL still gets
  // the group, with base and taxes of zero, because its amounts were left at 0 above.
  if (mei) {
    xml += "      <!-- MEI (CRT 4): dispensado do destaque de IBS/CBS na NFS-e Nacional (LC 214/2025 e NT 2026.005) -->\n";
  } else {
    xml += "    <IBSCBS>\n";
    xml += "      <CST>" + x(cst) + "</CST>\n";
    xml += "      <cClassTrib>" + x(cclass) + "</cClassTrib>\n";
    xml += "      <cIndOp>" + x(cindop) + "</cIndOp>\n";
    xml += "      <vBC>" + f2(baseRtc) + "</vBC>\n";
    xml += "      <vCBS>" + f2(vCbs) + "</vCBS>\n";
    xml += "      <vIBSUF>" + f2(vUf) + "</vIBSUF>\n";
    xml += "      <vIBSMun>" + f2(vMun) + "</vIBSMun>\n";
    xml += "    </IBSCBS>\n";
  }
  xml += "  </infNFSe>\n";
  xml += "</NFSe>\n";

  // The page.
  auto h = [](std::string_view s) { return html_escape(s); };
  // Padded for the page head, so 1 shows as 000001; the page title and nNFSe carry the number
  // unpadded.
  const std::string num6 = fmt::format("{:06d}", numero);
  std::string html = "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"UTF-8\">\n<title>DANFSe Nacional #" +
                     std::to_string(numero) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<div class=\"card\">\n";
  html += "<div class=\"head\"><div><h1>DANFSe — DOCUMENTO AUXILIAR DA NFS-e NACIONAL</h1><div class=\"sub\">"
          "Simulação compatível com o Padrão Nacional DPS e Reforma Tributária (LC 214/2025 • Ano " +
          std::to_string(ano) + ")</div></div><div class=\"num\">NFS-e Nº<strong>" + num6 + "</strong>" + pageDate +
          "</div></div>\n";
  // The label of the regime comes from kind_info and goes in unescaped, while the typed texts
  // beside it pass through `h`. The " • IM: " part is left out when there is no registration to
  // show.
  html += "<div class=\"sec\"><h2>1. Prestador de Serviços</h2><div class=\"g2\">" +
          box("Razão Social / Nome", h(prestador)) +
          box("CNPJ / IM", h(cnpj) + (im.empty() ? std::string() : " • IM: " + h(im))) +
          box("Regime Tributário", info.label) + box("Município de Incidência (IBGE)", h(municipio)) + "</div></div>\n";
  html += "<div class=\"sec\"><h2>2. Tomador de Serviços</h2><div class=\"g2\">" +
          box("Nome / Razão Social", h(tomador)) + box("CPF / CNPJ", h(tomadorDoc)) + "</div></div>\n";
  html += "<div class=\"sec\"><h2>3. Discriminação do Serviço</h2><div>cTribNac (LC 116): <strong>" + h(ctrib) +
          "</strong> &bull; NBS: " + h(nbs) + " &bull; cIndOp: " + h(cindop) + "</div><div class=\"box desc\">" +
          h(descricao) + "</div></div>\n";
  html += "<div class=\"sec\"><h2>4. Valores e ISSQN</h2><div class=\"g4\">" + box("Valor dos Serviços", "R$ " + f2(valor)) +
          box("Desconto", "R$ " + f2(desconto)) +
          box("ISS (" + f2(pIss) + "% — " + (retido ? "Retido" : "Normal") + ")", "R$ " + f2(iss)) +
          box("Valor Líquido", "R$ " + f2(liquido)) + "</div></div>\n";
  html += "<div class=\"sec\"><h2>5. Reforma Tributária do Consumo — IBS / CBS (LC 214/2025)</h2>";
  if (mei) {
    html += "<div class=\"mei\"><strong>MEI (CRT 4 — LC 214/2025 e NT 2026.005):</strong> Prestador enquadrado como "
            "Microempreendedor Individual está dispensado do destaque de IBS e CBS na NFS-e Nacional. Tributos "
            "recolhidos em valor fixo mensal no DAS-MEI.</div>";
  } else {
    // These labels show the reduced rates, so the rate beside each amount is the one that produced
    // it, up to the label's rounding. The reduction as given stands in the line below.
    html += "<div class=\"g4\">" + box("Base IBS/CBS", "R$ " + f2(baseRtc)) +
            box("CBS Federal (" + f2(eCbs) + "%)", "R$ " + f2(vCbs)) + box("IBS UF (" + f2(eUf) + "%)", "R$ " + f2(vUf)) +
            box("IBS Mun (" + f2(eMun) + "%)", "R$ " + f2(vMun)) + "</div>";
    html += "<div class=\"line\">CST: " + h(cst) + " &bull; cClassTrib: " + h(cclass) + " &bull; cIndOp: " + h(cindop) +
            " &bull; Redução: " + f1(reducao) + "% &bull; Total IBS+CBS: <strong>R$ " + f2(totalRtc) + "</strong></div>";
  }
  html += "</div>\n";
  html += "<div class=\"foot\"><span>Gerado pelo Quintavelor (Módulo Fiscal RTC)</span><span>Prévia de simulação — sem "
          "valor fiscal até transmissão à SEFAZ/ADN</span></div>\n";
  html += "</div>\n</body>\n</html>\n";

  // Each inner list is a pair that begins with a text, which is what makes nlohmann build objects
  // here; one element of another shape would turn its list into an array. The amounts stay
  // numbers, unlike the formatted texts of the page. "regime" is the classified kind written back
  // as text, not the text received.
  return {{"html", html},
          {"xmlNfse", xml},
          {"resumo",
           {{"regime", tax_regime_text(kind)},
            {"crt", info.crt},
            {"valorServico", valor},
            {"baseIss", baseIss},
            {"valorIss", iss},
            {"baseRtc", baseRtc},
            {"valorCbs", vCbs},
            {"valorIbsUf", vUf},
            {"valorIbsMun", vMun},
            {"valorIbs", vIbs},
            {"valorLiquido", liquido}}}};
}

}  // namespace qv::fiscal
