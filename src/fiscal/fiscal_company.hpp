#pragma once
// The company's fiscal configuration (row 1 of EMPRESA_FISCAL, with the older
// NFS-e settings of CONFIGURACOES as fallbacks) as the JSON record every
// fiscal operation starts from, and its save from the settings form.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

// The record, CSC included (the NFC-e emitter needs it), or the failure text
// of the schema step, the pool or the database.
std::expected<nlohmann::json, std::string> load_fiscal_company(const db::DbPool& pool);

// Writes row 1 (made when missing) and the eight older NFS-e settings from
// the form, then answers the record as load_fiscal_company reads it. A blank
// or absent "cscToken" keeps the stored code.
std::expected<nlohmann::json, std::string> save_fiscal_company(const db::DbPool& pool, const nlohmann::json& payload);
// The emitter's address alone, from the company data screen: {"logradouro",
// "numero", "complemento", "bairro", "codMunicipioIbge", "cep", "telefone"},
// the state taken from the chosen town; refused as the whole form's save
// refuses it, nothing written. Answers the record.
std::expected<nlohmann::json, std::string> save_fiscal_company_address(const db::DbPool& pool,
                                                                       const nlohmann::json& payload);

// The record as a screen receives it: the CSC is a secret, so "cscToken"
// goes out empty and "cscTokenConfigurado" tells whether one is stored.
nlohmann::json fiscal_company_reply(nlohmann::json record);

}  // namespace qv::fiscal
