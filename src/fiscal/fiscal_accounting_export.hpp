#pragma once
// The monthly package for the accountant: every fiscal document's XML of the
// month, the purchases' XML as received and a summary sheet, in one ZIP
// written to this computer. Reads only; changes nothing in the database.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_value.hpp"
#include "db/pool.hpp"
#include "fiscal/zip_writer.hpp"

namespace qv::fiscal {

struct AccountingMonth {
  int mes = 1;
  int ano = 2000;
};

// "mes" into 1..12 and "ano" into 2000..2100; a member absent or not an
// integer takes the local clock's month or year.
AccountingMonth read_accounting_month(const nlohmann::json& payload);

// The entries of the package from the rows of the two reads (documents:
// ID, MODELO, SERIE, NUMERO, STATUS, CHAVE_ACESSO, DATA_EMISSAO,
// VALOR_TOTAL, XML_ENVIO; purchases: ID, NUMERO, SERIE, CHAVE_ACESSO,
// STATUS, DATA_EMISSAO, VALOR_TOTAL, XML_ORIGINAL). The XML texts are moved
// out of the rows. "resumo_mensal.csv" is always the last entry.
std::vector<ZipEntry> accounting_entries(std::vector<db::ResultRow>& documents, std::vector<db::ResultRow>& purchases);

// "fiscal.accounting.exportZip".
std::expected<nlohmann::json, std::string> export_accounting_zip(const db::DbPool& pool, const nlohmann::json& payload);

}  // namespace qv::fiscal
