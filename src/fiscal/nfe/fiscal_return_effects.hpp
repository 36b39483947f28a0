#pragma once
// After a return NF-e: the goods put back into stock and the one financial
// action the user picked (a payable to refund the customer, the sale's open
// instalments cancelled, a cash withdrawal, a credit on the customer's
// account, or none). Touches no fiscal table.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::fiscal {

using json = nlohmann::json;

// "fiscal.nfe.devolucaoEffects": {"movimentarEstoque", "itens", "acaoFinanceira",
// "valorTotal", "clienteId", "vendaId", "observacao", "requestId", "user"} to
// {"success", "estoqueItensDevolvidos", "acaoFinanceira", "financeiroMensagem"}.
// Stock and money change in one transaction: any failure leaves both as they
// were. A money action needs the user's finance permission.
std::expected<json, std::string> apply_return_note_effects(const db::DbPool& pool, const json& payload);

}  // namespace qv::fiscal
