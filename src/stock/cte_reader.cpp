/*
 * Reads a CT-e in one pass over its XML events into a CteDocument. The sink keeps the path of open
 * elements and decides by that path which field a text belongs to. After the walk, its two flags
 * tell a real CT-e from a file with a foreign or absent infCte.
 */
#include "stock/cte_reader.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "stock/xml_events.hpp"

namespace qv::stock {

namespace {

using common::digits_only;

constexpr std::string_view kCteNamespace = "http://www.portalfiscal.inf.br/cte";

class CteSink final : public XmlEventSink {
 public:
  CteDocument doc;
  bool found = false;
  bool foreign = false;  // an <infCte> outside the CT-e's namespace

  void start(const std::string& name, const XmlAttributes& attributes) override {
    path_.push_back(name);
    if (name != "infCte") return;
    // The foreign element is only noted here, because a proper infCte may still follow; the
    // verdict falls after the walk.
    if (attributes.namespace_uri() != kCteNamespace) {
      foreign = true;
      return;
    }
    found = true;
    if (auto id = attributes.find("Id")) {
      std::string_view v = *id;
      while (v.starts_with("CTe")) v.remove_prefix(3);
      // The key is kept only with exactly 44 digits; otherwise it stays empty and the protocol may
      // still supply it.
      std::string d = digits_only(v);
      if (d.size() == 44) doc.chaveCte = std::move(d);
    }
  }

  void end(const std::string& name) override {
    if (!path_.empty() && path_.back() == name) path_.pop_back();
  }

  void text(const std::string& t) override {
    if (path_.empty()) return;
    const std::string& last = path_.back();
    // The protocol's chCTe is a fallback and never replaces a key already read from the Id.
    if (path_.size() >= 2 && path_[path_.size() - 2] == "infProt" && last == "chCTe" && doc.chaveCte.empty()) {
      std::string d = digits_only(t);
      if (d.size() == 44) doc.chaveCte = std::move(d);
    }
    // The issue date keeps its first 10 characters: 2024-05-01T08:00:00-03:00 becomes 2024-05-01.
    if (on_path("ide")) {
      // Groups below ide (the payer of the freight) carry their own CNPJ and
      // name; only these three fields are read there.
      if (last == "nCT") doc.numero = t;
      else if (last == "serie") doc.serie = t;
      else if (last == "dhEmi") doc.dataEmissao = common::first_chars(t, 10);
      return;
    }
    if (on_path("emit")) {
      if (last == "xNome") doc.emitenteNome = t;
      else if (last == "CNPJ") doc.emitenteCnpj = digits_only(t);
      return;
    }
    if (on_path("vPrest") && last == "vTPrest") {
      doc.valorPrestacao = parse_xml_decimal(t);
      return;
    }
    if (on_path("infNFe") && last == "chave") {
      std::string d = digits_only(t);
      // A repeated key is dropped and the others stay in document order.
      if (d.size() == 44 && std::find(doc.chavesNfe.begin(), doc.chavesNfe.end(), d) == doc.chavesNfe.end())
        doc.chavesNfe.push_back(std::move(d));
    }
  }

 private:
  std::vector<std::string> path_;
  // True at any depth below the named element, not just for its direct children.
  bool on_path(std::string_view n) const { return std::find(path_.begin(), path_.end(), n) != path_.end(); }
};

}  // namespace

std::expected<CteDocument, std::string> read_cte_xml(std::string_view xml) {
  if (xml.size() > kMaxOutsideXmlBytes) return std::unexpected(std::string(kOutsideXmlTooLarge));
  std::string_view body = trim_xml_input(xml);
  if (body.empty()) return std::unexpected(std::string("Conteúdo XML do CT-e vazio."));
  CteSink sink;
  if (auto walked = walk_xml(body, sink); !walked)
    return std::unexpected("XML CT-e malformado: " + walked.error().description);
  // This has to come before the general test, which would otherwise hide the more exact reason.
  if (!sink.found && sink.foreign)
    return std::unexpected("Arquivo XML não é um CT-e: a tag <infCte> está fora do namespace " +
                           std::string(kCteNamespace) + ".");
  if (!sink.found) return std::unexpected(std::string("Arquivo XML não contém a tag <infCte> de um CT-e válido."));
  return std::move(sink.doc);
}

}  // namespace qv::stock
