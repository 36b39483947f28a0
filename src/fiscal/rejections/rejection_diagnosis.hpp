#pragma once
// The diagnosis of a refused fiscal operation: the code, its explanation and
// steps, the screen to open, the item the authority blamed and a plain-text
// report for the accountant. Reads no database: what it knows of the
// document and the company comes in the context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

struct RejectionContext {
  std::optional<std::string_view> code;
  std::string_view message;
  std::string_view reply_xml;
  std::string_view sent_xml;
  std::string_view document_type;
  std::string_view model;
  int64_t series = 0;
  int64_t number = 0;
  std::string_view access_key;
  std::string_view environment;
  const nlohmann::json* company = nullptr;
  std::optional<nlohmann::json> item;
};

// {"codigo", "catalogado", "titulo", "categoria", "categoriaLabel",
// "severidade", "explicacao", "passosSolucao", "acaoSugerida", "acaoLabel",
// "podeReemitirMesmoNumero", "regraMoc", "referencias", "motivoOficial",
// "itemAfetado", "textoContabilidade", "mostrarDiagnosticoCredenciamento"}.
nlohmann::json build_rejection_diagnosis(const RejectionContext& ctx);

// The diagnosis's own readers. Their namespace keeps this xml_tag_text, which
// decodes the five predefined entities, apart from the SEFAZ reply reader's.
namespace rejections {

// The item a motive points at ("nItem:3", "nitem=3", "nItem 3"), or none.
std::optional<uint32_t> extract_item_number(std::string_view message);

// The det element numbered n of the sent XML as {"nItem", "codigo",
// "descricao", "ncm", "cest", "cfop", "unidade", "valor", "cClassTrib"}.
std::optional<nlohmann::json> find_affected_item(std::string_view sent_xml, uint32_t n);

// The trimmed, entity-decoded text of the first <tag>…</tag> in the slice.
std::string xml_tag_text(std::string_view block, std::string_view tag);

}  // namespace rejections

}  // namespace qv::fiscal
