#pragma once
// The emission of an NF-e (model 55) or NFC-e (model 65): the company's
// checks, the certificate, the items completed from their products, the
// local pre-validation, the reform totals, the XML and its signature; then
// the authoriser's answer (or the offline contingency, or the simulation in
// homologation without a certificate) and the document's row.
//
// Numbering: one emission at a time per company. The emission locks the
// company row from reading its number until its document row, the new counter
// and (for a request id) its stored reply commit together, so two cashiers
// never take one number and a failure before the row is stored spends none.
// The same request id twice, or a second emission for a sale that already has
// its document, replays or is refused instead of emitting again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

// One new NF-e or NFC-e row as the emission stores it.
struct NewFiscalDocument {
  std::string tipo_doc;  // "NFE" or "NFCE"
  std::string modelo;
  uint32_t serie = 0, numero = 0;
  std::string chave, status, ambiente, protocolo, motivo, digest, qrcode;
  std::string dest_documento, dest_nome;
  double valor_total = 0, base_ibs_cbs = 0, valor_cbs = 0, valor_ibs_uf = 0, valor_ibs_mun = 0, valor_is = 0;
  int64_t venda_id = 0;
  std::string xml_envio, xml_protocolo, cstat, categoria;
  // After a communication failure of an NFC-e: what the first attempt carried.
  std::string chave_original, xml_original;
  bool nfce = false;  // chooses the counter: NUMERO_NFCE, else NUMERO_NFE
};

// Stores the row and sets the model's counter to its number plus one, in the
// caller's transaction; the new ID.
db::ClientResult<int64_t> insert_fiscal_document(db::Tx& tx, const NewFiscalDocument& doc);

// "100" and "150", byte for byte.
bool is_authorized_cstat(std::string_view cstat);
// "135", "136", "155" and "573", byte for byte.
bool is_event_registered_cstat(std::string_view cstat);

// The member's string value trimmed; anything else is empty.
std::string json_text_of(const nlohmann::json& value, std::string_view key);

// The sale member: `found` when given, else `historico`.`id` when
// `historico` is an object; none otherwise.
const nlohmann::json* sale_id_field(const nlohmann::json* found, const nlohmann::json& payload);

// The texts of a refusal before anything is built.
inline constexpr std::string_view kNoCnpj = "Configure o CNPJ da empresa nas Configurações Fiscais antes de emitir.";
inline constexpr std::string_view kNoItemArray = "Nenhum item informado para cálculo fiscal.";
inline constexpr std::string_view kEmptyItems = "A nota não possui itens para emissão fiscal.";

// The body of "fiscal.documents.emitNfe" and "fiscal.documents.emitNfce":
// the `FiscalEmissionResult` reply, or the failure text. `modelo` "65" makes
// an NFC-e, anything else an NF-e.
std::expected<nlohmann::json, std::string> emit_fiscal_document(const db::DbPool& pool, const nlohmann::json& payload,
                                                                std::string_view modelo);

}  // namespace qv::fiscal
