#pragma once
// Pre-sale documents (DAV): a numbered copy of a customer's cart that is
// printed for the customer and brought back into the checkout later. A DAV
// moves no stock and no money and is no fiscal document. Two kinds exist:
// "DAV" and "DAV_OS" (one that records the service order it came from).

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kDavNoItems = "O DAV deve conter ao menos um item.";
inline constexpr std::string_view kDavNoValidQuantity = "Nenhum item com quantidade válida para salvar o DAV.";
inline constexpr std::string_view kDavNoSelector = "Informe o ID ou número do DAV.";
inline constexpr std::string_view kDavNotFound = "DAV não encontrado.";
inline constexpr std::string_view kDavBadId = "ID do DAV inválido.";
inline constexpr std::string_view kDavDefaultCompany = "Quinta Velor";

// GEN_NUMERO_DAV, DAV_DOCUMENTOS, DAV_ITENS and their indexes, once per process.
std::expected<void, std::string> ensure_dav_schema(const db::DbPool& pool,
                                                   const db::ToolEnv& tools = db::system_tools());
void reset_dav_schema_flag();
void register_dav_schema_functions();

// {"dav": header row, "itens": item rows}, shared by dav.get and dav.print.
std::expected<json, std::string> load_dav(const db::DbPool& pool, const json& payload);

// The A4 page of a stored DAV: self-contained HTML, no pictures, no scripts.
std::string render_dav_html(const json& header, const json& items, std::string_view company_name,
                            std::string_view company_cnpj = {});

// dav.create, dav.list, dav.get, dav.convert, dav.cancel and dav.print.
DispatchOutcome dav_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
