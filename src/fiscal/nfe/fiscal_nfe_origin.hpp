#pragma once
// The NF-e form filled from a document the system already holds: a sale, a
// service order, a DAV, an estimate, a sales order, or a purchase being
// returned to its supplier. Reads only; the user completes and sends the note
// through the ordinary emission.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

using json = nlohmann::json;

// "fiscal.nfe.importSource": {"source" | "origem" | "tipo", "id"} to the
// form's data (success, source, sourceId, finNfe, tpNf, natOp, destinatario,
// itens and, for a purchase, chaveReferenciada), or the failure text.
std::expected<json, std::string> import_nfe_origin(const db::DbPool& pool, const json& payload);

// The origin read on one connection. A missing origin or an unknown kind is a
// business refusal (its message alone); the rest are the client's errors.
db::ClientResult<json> build_origin_nfe_data(std::string_view kind, int64_t id, db::Connection& c);

// The customer's full row when it exists and reads, else the fallback made
// from the origin row's joined customer columns starting at `name_column`
// (name, CPF/CNPJ, address, city, state, CEP).
json origin_recipient_json(db::Connection& c, int64_t customer_id, const db::ResultRow& origin, size_t name_column);

// The three item layouts: a sale's, the other customer documents', a purchase's.
json sale_origin_items_json(const std::vector<db::ResultRow>& rows);
json document_origin_items_json(const std::vector<db::ResultRow>& rows);
json purchase_origin_items_json(const std::vector<db::ResultRow>& rows);

}  // namespace qv::fiscal
