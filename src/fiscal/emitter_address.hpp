#pragma once
// The emitter's address an NF-e or NFC-e carries, from the company's fiscal
// configuration. A document never goes out with an address that is not the
// shop's: a missing part refuses the emission, naming it, before a number
// is taken.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

struct EmitterAddress {
  std::string logradouro, numero, complemento, bairro;
  std::string codigo_municipio;  // 7 digits, in the IBGE list
  std::string municipio;         // the list's name
  std::string cep;               // 8 digits
  std::string telefone;          // digits, may be empty
};

// From the record's "logradouro", "numero", "complemento", "bairro",
// "codMunicipioIbge", "cep" and "telefone"; the refusal is
// "Endereço do emitente incompleto: informe <the part> em Fiscal > Configurações.".
std::expected<EmitterAddress, std::string> emitter_address(const nlohmann::json& company);

}  // namespace qv::fiscal
