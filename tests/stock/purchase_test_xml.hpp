/*
 * Builds NF-e and CT-e documents as strings from plain structs, so a test sets the fields it cares
 * about and leaves the rest at their defaults. nfe_xml walks an XmlNfe in document order, issuer,
 * items with their lots, totals, carrier and instalments, while cte_xml takes its few values
 * directly. Free text such as names and descriptions goes through esc first. key44 pads a number
 * to 19 digits behind a 25-digit prefix, so distinct non-negative numbers give distinct 44-digit
 * keys.
 */
#pragma once
// Suppliers' NF-e and carriers' CT-e written for the purchase tests and the
// benchmark: only the groups the readers look at.

#include <fmt/format.h>

#include <string>
#include <vector>

namespace qv::test {

struct XmlLot {
  std::string numero;
  double quantidade = 0;
  std::string fabricacao = "2026-01-10", validade = "2027-01-10";
};

// The amounts are independent: vprod is not computed from q and vun, so a test that sets q = 3 and
// vun = 2 must also set vprod = 6 to get a consistent item.
struct XmlItem {
  std::string cod = "C-1";
  std::string ean = "SEM GTIN";
  std::string descricao = "ITEM";
  std::string ncm = "", cest = "", cfop = "5102", unidade = "UN";
  double q = 1, vun = 1, vprod = 1, vfrete = 0, vseg = 0, vdesc = 0, voutro = 0, vipi = 0;
  std::vector<XmlLot> lotes;
};

struct XmlDup {
  std::string numero, vencimento;
  double valor = 0;
};

// vnf is likewise written as given and is not summed from itens.
struct XmlNfe {
  std::string chave;  // 44 digits, or empty for none
  std::string numero = "1001", serie = "1";
  std::string cnpj = "12345678000195", nome = "DISTRIBUIDORA TESTE LTDA";
  std::string carrier_cnpj, carrier_nome;
  std::vector<XmlItem> itens;
  std::vector<XmlDup> dups;
  double vnf = 0;
};

// One pass over the input, so the ampersand of an entity just written is not escaped again: "A &
// <B" becomes "A &amp; &lt;B". Quotes are left alone, which suits element text but not attribute
// values.
inline std::string esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else o += c;
  }
  return o;
}

// Keys, numbers, CNPJs, units and dates are inserted unescaped, so they must not contain markup
// characters.
inline std::string nfe_xml(const XmlNfe& n) {
  std::string x = R"(<?xml version="1.0" encoding="UTF-8"?><nfeProc xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><NFe><infNFe versao="4.00" Id="NFe)" +
                  n.chave + R"("><ide><natOp>VENDA</natOp><mod>55</mod><serie>)" + n.serie + "</serie><nNF>" +
                  n.numero + "</nNF><dhEmi>2026-12-18T09:30:00-03:00</dhEmi></ide><emit><CNPJ>" + n.cnpj +
                  "</CNPJ><xNome>" + esc(n.nome) +
                  "</xNome><xFant>TESTE</xFant><enderEmit><xLgr>RUA A</xLgr><nro>10</nro><xBairro>CENTRO</xBairro>"
                  "<xMun>SAO PAULO</xMun><UF>SP</UF><CEP>01000000</CEP><fone>1133334444</fone></enderEmit><IE>1</IE>"
                  "</emit>";
  int k = 0;
  for (const XmlItem& i : n.itens) {
    x += fmt::format(R"(<det nItem="{}"><prod><cProd>{}</cProd><cEAN>{}</cEAN><xProd>{}</xProd>)", ++k, esc(i.cod),
                     i.ean, esc(i.descricao));
    // An empty NCM or CEST leaves its tag out altogether instead of writing an empty element.
    if (!i.ncm.empty()) x += "<NCM>" + i.ncm + "</NCM>";
    if (!i.cest.empty()) x += "<CEST>" + i.cest + "</CEST>";
    x += fmt::format("<CFOP>{}</CFOP><uCom>{}</uCom><qCom>{:.4f}</qCom><vUnCom>{:.4f}</vUnCom><vProd>{:.2f}</vProd>"
                     "<cEANTrib>{}</cEANTrib>",
                     i.cfop, i.unidade, i.q, i.vun, i.vprod, i.ean);
    // Zero means absent for these optional amounts, so a test cannot ask for an explicit 0.00 this
    // way.
    if (i.vfrete) x += fmt::format("<vFrete>{:.2f}</vFrete>", i.vfrete);
    if (i.vseg) x += fmt::format("<vSeg>{:.2f}</vSeg>", i.vseg);
    if (i.vdesc) x += fmt::format("<vDesc>{:.2f}</vDesc>", i.vdesc);
    if (i.voutro) x += fmt::format("<vOutro>{:.2f}</vOutro>", i.voutro);
    for (const XmlLot& l : i.lotes)
      x += fmt::format("<rastro><nLote>{}</nLote><qLote>{:.3f}</qLote><dFab>{}</dFab><dVal>{}</dVal></rastro>",
                       l.numero, l.quantidade, l.fabricacao, l.validade);
    x += "</prod><imposto>";
    // The IPI amount belongs under imposto, which is why it is written after prod is closed,
    // unlike the freight, insurance and discount above.
    if (i.vipi) x += fmt::format("<IPI><cEnq>999</cEnq><IPITrib><CST>50</CST><vIPI>{:.2f}</vIPI></IPITrib></IPI>", i.vipi);
    x += "</imposto></det>";
  }
  // The same figure serves as product total and note total, so freight or discounts on the items
  // do not make the two differ.
  x += fmt::format("<total><ICMSTot><vProd>{:.2f}</vProd><vNF>{:.2f}</vNF></ICMSTot></total>", n.vnf, n.vnf);
  // Either field is enough to write the block; with just a name, the CNPJ element is present but
  // empty.
  if (!n.carrier_cnpj.empty() || !n.carrier_nome.empty())
    x += "<transp><modFrete>0</modFrete><transporta><CNPJ>" + n.carrier_cnpj + "</CNPJ><xNome>" +
         esc(n.carrier_nome) + "</xNome><UF>SP</UF></transporta></transp>";
  if (!n.dups.empty()) {
    x += "<cobr>";
    for (const XmlDup& d : n.dups)
      x += fmt::format("<dup><nDup>{}</nDup><dVenc>{}</dVenc><vDup>{:.2f}</vDup></dup>", d.numero, d.vencimento,
                       d.valor);
    x += "</cobr>";
  }
  return x + "</infNFe></NFe></nfeProc>";
}

// The keys are written in the order given, repeats and odd lengths included, so a test can feed
// the reader such lists. The issuer's CNPJ, the series and the date are fixed.
inline std::string cte_xml(const std::string& chave_cte, const std::string& numero, const std::string& emitente,
                           double valor, const std::vector<std::string>& chaves_nfe) {
  std::string x = R"(<?xml version="1.0" encoding="UTF-8"?><cteProc xmlns="http://www.portalfiscal.inf.br/cte" versao="4.00"><CTe><infCte versao="4.00" Id="CTe)" +
                  chave_cte + R"("><ide><mod>57</mod><serie>1</serie><nCT>)" + numero +
                  "</nCT><dhEmi>2026-12-18T14:00:00-03:00</dhEmi></ide><emit><CNPJ>11222333000181</CNPJ><xNome>" +
                  esc(emitente) + "</xNome></emit><vPrest><vTPrest>" + fmt::format("{:.2f}", valor) +
                  "</vTPrest></vPrest><infCTeNorm><infDoc>";
  for (const auto& k : chaves_nfe) x += "<infNFe><chave>" + k + "</chave></infNFe>";
  return x + "</infDoc></infCTeNorm></infCte></CTe></cteProc>";
}

// A 44-digit key ending in `n`.
inline std::string key44(long long n) { return fmt::format("3526121234567800019555001{:019d}", n); }

}  // namespace qv::test
