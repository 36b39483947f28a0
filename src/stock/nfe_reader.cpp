/*
 * Turns the XML of an NF-e into an NfeDocument in a single pass over its parse events.
 * read_nfe_xml checks the size and content, then lets walk_xml drive an NfeSink, whose start, end
 * and text handlers share a stack of open element names. Start opens the current item, lot or
 * instalment, text fills it according to the element name and its ancestors, and end moves it into
 * the document. The finish step runs once, after the walk, because it derives defaults from values
 * collected over the whole document and moves the carrier out.
 */
#include "stock/nfe_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "stock/xml_events.hpp"

namespace qv::stock {

namespace {

using common::digits_only;
using common::first_chars;
using common::to_upper_unicode;

// "NFe" prefixes dropped, then the digits; a key only with exactly 44 of them.
std::string access_key_from_id(std::string_view id, std::string_view prefix) {
  while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  std::string d = digits_only(id);
  return d.size() == 44 ? d : std::string{};
}

// Trimmed, an optional sign, decimal digits, within 32 bits.
std::optional<int32_t> parse_item_number(std::string_view text) {
  std::string_view t = common::trim_unicode_ws(text);
  // std::from_chars takes a leading minus but no plus, so one plus is removed first: "+7" reads as
  // 7, while "++7" is refused.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.starts_with('+')) return std::nullopt;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "12a" stops at the letter and is refused, as is a value
  // beyond 32 bits.
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kNfeNamespace = "http://www.portalfiscal.inf.br/nfe";

// At most one item, one lot and one instalment are open at a time. After the walk, `doc` is
// complete only once finish() has run.
class NfeSink final : public XmlEventSink {
 public:
  NfeDocument doc;
  bool found = false;
  bool foreign = false;  // an <infNFe> outside the NF-e's namespace

  void start(const std::string& name, const XmlAttributes& attributes) override {
    if (name == "infNFe") {
      if (attributes.namespace_uri() != kNfeNamespace) {
        // Returning before the push keeps this element out of path_, which is why end() pops only
        // when the name matches the top.
        foreign = true;
        return;
      }
      found = true;
      if (auto id = attributes.find("Id")) {
        std::string key = access_key_from_id(*id, "NFe");
        if (!key.empty()) doc.chaveAcesso = std::move(key);
      }
    } else if (name == "det") {
      item_ = NfeItem{};
      auto n = attributes.find("nItem");
      std::optional<int32_t> num = n ? parse_item_number(*n) : std::nullopt;
      // The item joins doc.itens at its end tag, so size() + 1 is its own position: after two
      // stored items, a third with nItem "0" or none becomes 3.
      item_->numItem = (num && *num >= 1) ? *num : static_cast<int32_t>(doc.itens.size() + 1);
    } else if (name == "rastro") {
      lot_ = NfeLot{};
    } else if (name == "dup") {
      dup_ = NfeInstalment{};
    } else if (name == "transporta" || name == "veicTransp") {
      transport_ = true;
    }
    path_.push_back(name);
  }

  void end(const std::string& name) override {
    if (name == "det") {
      if (item_) doc.itens.push_back(std::move(*item_));
      item_.reset();
    } else if (name == "rastro") {
      // A lot needs a number and an open item; it has to close before its det does, because item_
      // is empty from then on.
      if (lot_ && !lot_->numeroLote.empty() && item_) item_->lotes.push_back(std::move(*lot_));
      lot_.reset();
    } else if (name == "dup") {
      if (dup_ && (dup_->valor > 0 || !dup_->vencimento.empty())) doc.duplicatas.push_back(std::move(*dup_));
      dup_.reset();
    }
    if (!path_.empty() && path_.back() == name) path_.pop_back();
  }

  void text(const std::string& t) override {
    if (path_.empty()) return;
    const std::string& last = path_.back();
    // The protocol's key is only a fallback for an infNFe whose Id gave none. A usable Id read
    // later still replaces it, so the order of the two blocks does not matter.
    if (path_.size() >= 2 && path_[path_.size() - 2] == "infProt" && last == "chNFe" && doc.chaveAcesso.empty()) {
      std::string d = digits_only(t);
      if (d.size() == 44) doc.chaveAcesso = std::move(d);
    }
    // Names such as CNPJ, xNome and UF recur in several blocks, so the ancestors decide which
    // record a text belongs to.
    const bool in_det = on_path("det");
    if (on_path("ide") && !in_det) header(last, t);
    if (on_path("emit") && !in_det) issuer(last, t);
    // Text inside a lot stops here and so never reaches the product fields, although the lot may
    // sit within prod.
    if (lot_ && on_path("rastro")) {
      lot(last, t);
      return;
    }
    if (item_) {
      if (on_path("prod"))
        product(last, t);
      else if (on_path("imposto")) {
        if (last == "vIPI" && on_path("IPI"))
          item_->valorIpi = parse_xml_decimal(t);
        else if (last == "vICMSST" && on_path("ICMS"))
          item_->valorIcmsSt = parse_xml_decimal(t);
      }
    }
    // The totals reuse item names such as vProd and vFrete; outside a det item_ is empty, so
    // product() does not take them.
    if (on_path("ICMSTot")) totals(last, t);
    if (on_path("transporta"))
      carrier(last, t);
    else if (on_path("veicTransp")) {
      if (last == "placa") carrier_.placa = to_upper_unicode(t);
      if (last == "UF") carrier_.ufPlaca = to_upper_unicode(t);
    }
    if (dup_) {
      if (last == "nDup") dup_->numero = t;
      if (last == "dVenc") dup_->vencimento = first_chars(t, 10);
      if (last == "vDup") dup_->valor = parse_xml_decimal(t);
    }
  }

  void finish() {
    // A plate alone makes no carrier: without a name or a tax id, transportadora stays empty.
    if (transport_ && (!carrier_.razaoSocial.empty() || !carrier_.cnpjCpf.empty()))
      doc.transportadora = std::move(carrier_);
    // The negated test also catches a NaN total. The fallback sums only the items' vProd, without
    // freight, taxes or discounts: 10.50 and 4.25 give 14.75.
    if (!(doc.totais.valorTotal > 0)) {
      double sum = 0;
      for (const auto& i : doc.itens) sum += i.valorTotal;
      doc.totais.valorTotal = std::round(sum * 100.0) / 100.0;  // std::round: half away from zero
    }
    if (doc.modelo.empty()) doc.modelo = "55";
  }

 private:
  std::vector<std::string> path_;
  std::optional<NfeItem> item_;
  std::optional<NfeLot> lot_;
  std::optional<NfeInstalment> dup_;
  NfeCarrier carrier_;
  bool transport_ = false;

  bool on_path(std::string_view n) const { return std::find(path_.begin(), path_.end(), n) != path_.end(); }

  // Ten characters keep just the day of a timestamp, and the first of dhEmi and dEmi to arrive
  // wins; the other fields keep the last text received.
  void header(const std::string& e, const std::string& t) {
    if (e == "serie") doc.serie = t;
    else if (e == "natOp") doc.naturezaOperacao = t;
    else if (e == "mod") doc.modelo = t;
    else if (e == "nNF") doc.numero = t;
    else if ((e == "dhEmi" || e == "dEmi") && doc.dataEmissao.empty()) doc.dataEmissao = first_chars(t, 10);
  }

  void issuer(const std::string& e, const std::string& t) {
    NfeIssuer& i = doc.emitente;
    if (e == "CNPJ" || e == "CPF") i.cnpjCpf = digits_only(t);
    else if (e == "xNome") i.razaoSocial = t;
    else if (e == "xFant") i.nomeFantasia = t;
    else if (e == "IE") i.ie = t;
    else if (e == "fone") i.contato = t;
    else if (e == "xLgr") i.endereco = t;
    else if (e == "nro") i.numero = t;
    else if (e == "xBairro") i.bairro = t;
    else if (e == "xMun") i.cidade = t;
    else if (e == "UF") i.estado = to_upper_unicode(t);
    else if (e == "CEP") i.cep = digits_only(t);
  }

  void lot(const std::string& e, const std::string& t) {
    if (e == "nLote") lot_->numeroLote = t;
    else if (e == "qLote") lot_->quantidade = parse_xml_decimal(t);
    else if (e == "dFab") lot_->dataFabricacao = first_chars(t, 10);
    else if (e == "dVal") lot_->dataValidade = first_chars(t, 10);
  }

  void product(const std::string& e, const std::string& t) {
    NfeItem& i = *item_;
    if (e == "cProd") i.codFornecedor = t;
    else if (e == "cEAN") i.ean = normalize_gtin(t);
    else if (e == "cEANTrib") {
      // Fills in only while ean is still empty, so a usable cEAN keeps precedence.
      if (i.ean.empty()) i.ean = normalize_gtin(t);
    } else if (e == "xProd") i.descricao = t;
    else if (e == "NCM") i.ncm = digits_only(t);
    else if (e == "CEST") i.cest = digits_only(t);
    else if (e == "CFOP") i.cfop = digits_only(t);
    else if (e == "uCom") i.unidade = to_upper_unicode(t);
    else if (e == "qCom") i.quantidade = parse_xml_decimal(t);
    else if (e == "vUnCom") i.valorUnit = parse_xml_decimal(t);
    else if (e == "vProd") i.valorTotal = parse_xml_decimal(t);
    else if (e == "vFrete") i.valorFrete = parse_xml_decimal(t);
    else if (e == "vSeg") i.valorSeguro = parse_xml_decimal(t);
    else if (e == "vDesc") i.valorDesconto = parse_xml_decimal(t);
    else if (e == "vOutro") i.valorOutro = parse_xml_decimal(t);
  }

  void totals(const std::string& e, const std::string& t) {
    NfeTotals& s = doc.totais;
    if (e == "vProd") s.valorProdutos = parse_xml_decimal(t);
    else if (e == "vFrete") s.valorFrete = parse_xml_decimal(t);
    else if (e == "vSeg") s.valorSeguro = parse_xml_decimal(t);
    else if (e == "vDesc") s.valorDesconto = parse_xml_decimal(t);
    else if (e == "vOutro") s.valorOutras = parse_xml_decimal(t);
    else if (e == "vIPI") s.valorIpi = parse_xml_decimal(t);
    else if (e == "vST") s.valorIcmsSt = parse_xml_decimal(t);
    else if (e == "vNF") s.valorTotal = parse_xml_decimal(t);
  }

  void carrier(const std::string& e, const std::string& t) {
    if (e == "CNPJ" || e == "CPF") carrier_.cnpjCpf = digits_only(t);
    else if (e == "xNome") carrier_.razaoSocial = t;
    else if (e == "IE") carrier_.ie = t;
    else if (e == "xEnder") carrier_.endereco = t;
    else if (e == "xMun") carrier_.cidade = t;
    else if (e == "UF") carrier_.estado = to_upper_unicode(t);
  }
};

}  // namespace

std::expected<NfeDocument, std::string> read_nfe_xml(std::string_view xml) {
  if (xml.size() > kMaxOutsideXmlBytes) return std::unexpected(std::string(kOutsideXmlTooLarge));
  std::string_view body = trim_xml_input(xml);
  if (body.empty()) return std::unexpected(std::string("Conteúdo XML vazio."));
  NfeSink sink;
  if (auto walked = walk_xml(body, sink); !walked)
    return std::unexpected(fmt::format("XML NF-e malformado na posição {}: {}", walked.error().offset,
                                       walked.error().description));
  // The namespace message is given only when no infNFe in the right namespace was seen as well.
  if (!sink.found && sink.foreign)
    return std::unexpected(fmt::format("Arquivo XML não é uma NF-e: a tag <infNFe> está fora do namespace {}.",
                                       kNfeNamespace));
  if (!sink.found) return std::unexpected(std::string("Arquivo XML não contém a tag <infNFe> de uma NF-e válida."));
  if (sink.doc.itens.empty()) return std::unexpected(std::string("A NF-e informada não possui itens (<det>)."));
  // Must come before the document is moved out, since the total's fallback sums its items.
  sink.finish();
  return std::move(sink.doc);
}

}  // namespace qv::stock
