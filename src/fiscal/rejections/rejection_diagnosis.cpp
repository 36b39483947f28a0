/*
 * Builds the JSON diagnosis of one refused document, together with a plain-text report stored in
 * the same object. The extracted code selects either a catalogue entry or the classifier's generic
 * answer, and both branches set the same keys. The report is written afterwards from those keys,
 * so it does not depend on which branch ran. The affected item is the caller's, or else is cut out
 * of the sent XML by the item number found in the message.
 */
#include "fiscal/rejections/rejection_diagnosis.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"
#include "fiscal/rejections/rejection_codes.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

constexpr const char* kNfePortalUrl = "https://www.nfe.fazenda.gov.br/portal/principal.aspx";

std::string decode_entities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  // A single pass that never rescans its output: "&amp;lt;" becomes "&lt;", not "<".
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (auto [name, ch] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out += ch;
          i += name.size();
          done = true;
          break;
        }
      }
    }
    // An "&" that starts none of the five names is copied as it is, so numeric references stay
    // encoded.
    if (!done) out += s[i++];
  }
  return out;
}

// A company member for the report: a non-empty text, else "-".
std::string company_text(const json* company, const char* key) {
  if (!company || !company->is_object()) return "-";
  auto it = company->find(key);
  if (it == company->end() || !it->is_string() || it->get<std::string>().empty()) return "-";
  return it->get<std::string>();
}

// Unlike company_text, this returns an empty text unchanged. A tag missing from the sent XML
// therefore shows as blank in the report, not as "-".
std::string item_text(const json& item, const char* key) {
  if (!item.is_object()) return "-";
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "-";
}

// Reads the number in whichever numeric form the item holds. A missing, negative, fractional or
// non-numeric value gives 0.
uint64_t item_number(const json& item) {
  if (!item.is_object()) return 0;
  auto it = item.find("nItem");
  if (it == item.end()) return 0;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // a very large one would turn negative as int64_t.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The round trip through an integer detects fractions: 2.0 gives 2, while 2.5 falls through to
    // 0.
    if (d >= 0 && d == static_cast<double>(static_cast<uint64_t>(d))) return static_cast<uint64_t>(d);
  }
  return 0;
}

const std::vector<std::string>& standard_steps() {
  static const std::vector<std::string> steps = {
      "Leia atentamente a mensagem oficial retornada pelo fisco abaixo.",
      "Se houver indicação de item ([nItem:X]), revise NCM, CEST, CFOP e alíquotas no cadastro do produto.",
      "Caso a rejeição mencione emitente, IE, CSC ou credenciamento, valide em Configurações Fiscais ou com a "
      "contabilidade.",
      "Use 'Copiar Diagnóstico para Contabilidade' para enviar todos os dados técnicos ao contador.",
  };
  return steps;
}

}  // namespace

namespace rejections {

// Finds the number in forms such as "[nItem:2]", "nItem = 2" being matched through the pattern
// with the space only if digits follow it.
std::optional<uint32_t> extract_item_number(std::string_view message) {
  std::string low = common::ascii_lower(message);
  for (std::string_view pat : {std::string_view("nitem:"), std::string_view("nitem="), std::string_view("nitem ")}) {
    // Only the first occurrence of each pattern is examined, and the order of the patterns, not
    // their position in the message, decides which is tried first.
    std::size_t at = low.find(pat);
    if (at == std::string::npos) continue;
    std::size_t i = at + pat.size();
    while (i < low.size() && (low[i] == ' ' || low[i] == '\t' || low[i] == '\r' || low[i] == '\n')) ++i;
    uint64_t v = 0;
    std::size_t start = i;
    bool too_big = false;
    while (i < low.size() && low[i] >= '0' && low[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(low[i] - '0');
      // Holding v at 2^32 keeps the next multiplication inside 64 bits however many digits follow;
      // the flag remembers that the number did not fit.
      if (v > 0xFFFFFFFFull) too_big = true, v = 0xFFFFFFFFull + 1;
      ++i;
    }
    // No digits, zero or an oversized number moves on to the next pattern instead of ending the
    // search.
    if (i == start || too_big || v == 0) continue;
    return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

// Takes the first element with exactly this name and no attributes. Missing and unclosed elements
// both give an empty text, just like an empty one.
std::string xml_tag_text(std::string_view block, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  std::size_t a = block.find(open);
  if (a == std::string_view::npos) return {};
  std::size_t from = a + open.size();
  std::size_t b = block.find(close, from);
  if (b == std::string_view::npos) return {};
  return decode_entities(common::trim_unicode_ws(block.substr(from, b - from)));
}

std::optional<json> find_affected_item(std::string_view sent_xml, uint32_t n) {
  if (sent_xml.empty() || n == 0) return std::nullopt;
  std::string num = std::to_string(n);
  // The closing quote is part of the search text, so item 1 does not match nItem="12". The
  // single-quoted form is tried only when this one is not found.
  std::size_t at = sent_xml.find("<det nItem=\"" + num + "\"");
  if (at == std::string_view::npos) at = sent_xml.find("<det nItem='" + num + "'");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = sent_xml.find("</det>", at);
  if (end == std::string_view::npos) return std::nullopt;
  // Cutting the block at this item's end keeps a tag it lacks from being read out of a later item.
  std::string_view block = sent_xml.substr(at, end - at);
  // Every key is set even when its tag is missing, with "" as the value. Amounts stay as the text
  // of the XML; only nItem is a number.
  return json{{"nItem", n},
              {"codigo", xml_tag_text(block, "cProd")},
              {"descricao", xml_tag_text(block, "xProd")},
              {"ncm", xml_tag_text(block, "NCM")},
              {"cest", xml_tag_text(block, "CEST")},
              {"cfop", xml_tag_text(block, "CFOP")},
              {"unidade", xml_tag_text(block, "uCom")},
              {"valor", xml_tag_text(block, "vProd")},
              {"cClassTrib", xml_tag_text(block, "cClassTrib")}};
}

}  // namespace rejections

json build_rejection_diagnosis(const RejectionContext& ctx) {
  auto found = extract_rejection_code(ctx.code, ctx.message, ctx.reply_xml);
  std::string code = found ? *found : "DESCONHECIDO";
  // The placeholder code is never looked up, so it goes to the classifier, which answers OUTROS
  // for it.
  const RejectionEntry* entry = found ? rejection_catalog_entry(code) : nullptr;

  json d;
  d["codigo"] = code;
  d["catalogado"] = entry != nullptr;
  if (entry) {
    d["titulo"] = entry->t;
    d["categoria"] = entry->cat;
    d["severidade"] = entry->sev;
    d["explicacao"] = entry->exp;
    d["passosSolucao"] = entry->p;
    d["acaoSugerida"] = entry->act;
    d["acaoLabel"] = entry->acao_label.empty() ? rejection_action_label(entry->act) : entry->acao_label;
    d["podeReemitirMesmoNumero"] = entry->rmn;
    d["regraMoc"] = entry->r;
    d["referencias"] = rejection_refs_json(entry->ref);
  } else {
    // A new key set in one branch must be set in the other too, as the code below reads them
    // without checking.
    RejectionClassification c = classify_rejection(code);
    d["titulo"] = c.description;
    d["categoria"] = c.category;
    d["severidade"] = "MEDIA";
    d["explicacao"] = "A SEFAZ/ADN retornou o código " + code +
                      " com a mensagem oficial abaixo. Revise os dados cadastrais, tributários ou do item citado e "
                      "reenvie.";
    d["passosSolucao"] = standard_steps();
    d["acaoSugerida"] = c.action;
    d["acaoLabel"] = rejection_action_label(c.action);
    // Without an entry the answer is true, whereas a catalogued code depends on its flag, which
    // reads as false when the data set omits it.
    d["podeReemitirMesmoNumero"] = true;
    d["regraMoc"] = "";
    d["referencias"] = json::array({{{"label", "Portal Nacional NF-e (MOC / Notas Técnicas)"}, {"url", kNfePortalUrl}}});
  }
  std::string category = d["categoria"];
  d["categoriaLabel"] = rejection_category_label(category);
  d["motivoOficial"] = std::string(ctx.message);

  // The caller's item has precedence; message and XML are consulted only without one.
  std::optional<json> item = ctx.item;
  if (!item) {
    if (auto n = rejections::extract_item_number(ctx.message)) item = rejections::find_affected_item(ctx.sent_xml, *n);
  }
  // The key is always present, with null for no item.
  d["itemAfetado"] = item ? *item : json(nullptr);

  std::vector<std::string> lines;
  lines.push_back("=== DIAGNÓSTICO DE REJEIÇÃO FISCAL (Quintavelor) ===");
  lines.push_back("Código: [" + code + "] " + d["titulo"].get<std::string>());
  lines.push_back("Categoria: " + d["categoriaLabel"].get<std::string>());
  const std::string& rule = d["regraMoc"].get_ref<const std::string&>();
  if (!rule.empty()) lines.push_back("Regra SEFAZ/MOC: " + rule);
  if (ctx.company) {
    // The environment given with the context outranks the company's "ambiente" member. Without a
    // company it gets a line of its own below.
    std::string env = !ctx.environment.empty() ? std::string(ctx.environment) : company_text(ctx.company, "ambiente");
    lines.push_back("Emitente: " + company_text(ctx.company, "razaoSocial") + " | CNPJ: " +
                    company_text(ctx.company, "cnpj") + " | IE: " + company_text(ctx.company, "inscricaoEstadual") +
                    " | UF: " + company_text(ctx.company, "uf") + " | Ambiente: " + env);
  } else if (!ctx.environment.empty()) {
    lines.push_back("Ambiente: " + std::string(ctx.environment));
  }
  // Either a type or a positive number is enough for this line, with "-" standing in for an empty
  // type or model.
  if (!ctx.document_type.empty() || ctx.number > 0)
    lines.push_back(fmt::format("Documento: {} (Mod. {}) | Série {} | Número {}",
                                ctx.document_type.empty() ? "-" : ctx.document_type,
                                ctx.model.empty() ? "-" : ctx.model, ctx.series, ctx.number));
  if (!ctx.access_key.empty()) lines.push_back("Chave de Acesso: " + std::string(ctx.access_key));
  if (!ctx.message.empty()) lines.push_back("Mensagem Oficial SEFAZ/ADN: " + std::string(ctx.message));
  if (item)
    lines.push_back(fmt::format("Item Afetado (#{}): {} (Cód: {} | NCM: {} | CEST: {} | CFOP: {})", item_number(*item),
                                item_text(*item, "descricao"), item_text(*item, "codigo"), item_text(*item, "ncm"),
                                item_text(*item, "cest"), item_text(*item, "cfop")));
  lines.push_back("");
  lines.push_back("Resumo: " + d["explicacao"].get<std::string>());
  const json& steps = d["passosSolucao"];
  // An entry may have no steps, as the field is optional; the heading is then left out as well.
  if (!steps.empty()) {
    lines.push_back("Passos recomendados:");
    for (std::size_t i = 0; i < steps.size(); ++i)
      lines.push_back(fmt::format("  {}. {}", i + 1, steps[i].get<std::string>()));
  }
  std::string report;
  // The newline goes before each line but the first, so the report does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) report += (i ? "\n" : "") + lines[i];
  d["textoContabilidade"] = report;
  // The same four codes that classify_rejection assigns to EMITENTE, listed separately here. The
  // test is on the code, so a different category in the catalogue does not change it.
  d["mostrarDiagnosticoCredenciamento"] = code == "203" || code == "245" || code == "301" || code == "781";
  return d;
}

}  // namespace qv::fiscal
