#pragma once
// The receipt of a finished sale (not a fiscal document), as an HTML page to
// print or save and as a 42-column ESC/POS text for thermal printers. Both
// read the sale record field by field and never fail: a missing or mistyped
// field takes its default.
//
// The record is either the flat form (vendaId, itens, total, pagamentos as a
// list) or the point of sale's stored sale (`SaleData`: venda.itens,
// historico.id and data_venda, pagamentos as an object of amounts by method
// with its total); the second is read wherever the flat keys are absent.

#include <nlohmann/json.hpp>

#include <string>

namespace qv::devices {

using json = nlohmann::json;

std::string render_sale_receipt_html(const json& sale, const json& config);
// Bytes ready to be sent raw to the printer.
std::string render_sale_receipt_text(const json& sale, const json& config);

}  // namespace qv::devices
