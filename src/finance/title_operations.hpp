#pragma once
// The back office's actions on a customer's titles: the renegotiation of
// open receivables into a new run of instalments, the replication of one
// payable or receivable into the following months, the batch receipt with
// its one cash-book entry, and the printed receipt, duplicate and payment
// booklet. The three writes each run in one transaction and take the
// screen's optional "requestId", so a resend after a lost reply writes
// nothing twice.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;
using TitleResult = std::expected<json, std::string>;

// {"accountIds", "parcelas", "primeiroVencimento", "acrescimo", "desconto", "observacao"}
// -> {"success", "cancelledIds", "createdIds", "novoTotal"}.
TitleResult renegotiate_receivables(const db::DbPool& pool, const json& payload);

// {"kind", "accountId", "months"} -> {"success", "createdIds", "count"}.
TitleResult replicate_account(const db::DbPool& pool, const json& payload);

// {"accountIds", "formaPagamento", "contaDestino", "observacao"}
// -> {"success", "settledIds", "totalReceived"}.
TitleResult batch_receive_receivables(const db::DbPool& pool, const json& payload);

// {"docType", "accountIds" | "accountId"} -> {"success", "title", "html"}.
TitleResult print_financial_documents(const db::DbPool& pool, const json& payload);

}  // namespace qv::finance
