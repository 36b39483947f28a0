/*
 * Builds the emitter's address from the company's JSON record, trimming each text and reducing
 * codes to digits. The required parts are then checked in a fixed order, and the first one that
 * fails is the one named in the refusal.
 */
#include "fiscal/emitter_address.hpp"

#include <string_view>

#include "common/text.hpp"
#include "fiscal/catalogue/ibge_municipalities.hpp"

namespace qv::fiscal {

namespace {

// A value that is not a string counts as absent: a postal code stored as a JSON number reads as ""
// and is later refused.
std::string text_of(const nlohmann::json& p, std::string_view key) {
  if (!p.is_object()) return {};
  const auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return {};
  return std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
}

std::unexpected<std::string> missing(std::string_view part) {
  return std::unexpected("Endereço do emitente incompleto: informe " + std::string(part) +
                         " em Fiscal > Configurações.");
}

}  // namespace

std::expected<EmitterAddress, std::string> emitter_address(const nlohmann::json& company) {
  EmitterAddress a;
  a.logradouro = text_of(company, "logradouro");
  a.numero = text_of(company, "numero");
  a.complemento = text_of(company, "complemento");
  a.bairro = text_of(company, "bairro");
  a.cep = common::digits_only(text_of(company, "cep"));
  a.telefone = common::digits_only(text_of(company, "telefone"));
  if (common::utf8_length(a.logradouro) < 2) return missing("o logradouro");
  if (a.numero.empty()) return missing("o número (ou SN)");
  if (common::utf8_length(a.bairro) < 2) return missing("o bairro");
  const std::string code = common::digits_only(text_of(company, "codMunicipioIbge"));
  // The length is tested before the lookup, and the name and code come from the list found, not
  // from the record.
  const auto town = code.size() == 7 ? municipality_by_code(code) : std::nullopt;
  if (!town) return missing("o município");
  a.codigo_municipio = town->codigo;
  a.municipio = town->nome;
  // "01310-100" has already become "01310100" and passes. complemento and telefone have no check
  // and may be empty.
  if (a.cep.size() != 8) return missing("o CEP com 8 dígitos");
  return a;
}

}  // namespace qv::fiscal
