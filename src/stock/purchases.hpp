#pragma once
// Purchases entered from a supplier's NF-e: the purchase tables, the preview
// that matches the supplier's items to local products, the import into stock,
// payables and the supplier-code mapping, its cancellation, and the freight
// CT-e attached to a purchase.
//
// What the purchases need of the fiscal module (the entry CFOP, a new
// product's fiscal columns, the fiscal tables, the GTIN register) reaches
// them as services that the router fills in: src/stock does not include it.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"
#include "stock/nfe_reader.hpp"

namespace qv::stock {

using json = nlohmann::json;

inline constexpr std::string_view kPurchasesMigrationHead = "Falha ao migrar tabelas de compras XML: ";
inline constexpr std::string_view kPurchaseAlreadyImported =
    "Esta NF-e (chave de acesso) já foi importada anteriormente.";

struct PurchaseServices {
  // The buyer's entry CFOP for the supplier's CFOP and a purpose ("REVENDA").
  std::function<std::string(std::string_view cfop, std::string_view finalidade)> convert_purchase_cfop;
  // A new product's fiscal columns from the form's object, in the import's transaction.
  std::function<db::ClientResult<void>(db::Tx&, int32_t product_id, const json& fiscal)> save_product_fiscal;
  std::function<std::expected<void, std::string>(const db::DbPool&)> ensure_fiscal_schema;
  // The items' GTIN data, handed over after the import has committed.
  std::function<void(const db::DbPool&, const json& items)> record_purchase_gtins;
};

// The tables, their indexes and the two product columns; carriers first.
std::expected<void, std::string> ensure_purchases_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                         const db::ToolEnv& tools);
std::expected<void, std::string> ensure_purchases_schema(const db::DbPool& pool);
void register_purchases_schema_functions();

// The preview's "transportadora": the carrier's texts and the matched row (or null).
json carrier_preview_json(const NfeCarrier& carrier, const std::optional<json>& matched);

// purchases.parseXml: writes nothing.
std::expected<json, std::string> preview_purchase_xml(const db::DbPool& pool, const json& payload,
                                                      const PurchaseServices& services);

// What the import reads from its payload before the transaction.
struct PurchaseImportInput {
  int32_t user_id = 0;
  std::string chave_acesso;
  std::string modelo = "55";
  std::string serie = "1";
  std::string numero;
  std::string data_emissao;
  std::string observacao;
  std::string xml_original;
  std::string cost_policy = "average";
  bool generate_payables = true;
  bool auto_create_supplier = true;
  bool auto_create_carrier = true;
  std::string fornecedor_cnpj;
  std::string fornecedor_nome = "Fornecedor XML";
  double valor_produtos = 0, valor_frete = 0, valor_seguro = 0, valor_outras = 0, valor_desconto = 0, valor_ipi = 0,
         valor_icms_st = 0, valor_total = 0;
  json duplicatas = json::array();
};

// The body of purchases.import on the caller's transaction; a failure rolls
// everything back.
db::ClientResult<json> import_purchase_invoice(db::Tx& tx, const PurchaseImportInput& input, const json& emitente,
                                               const json& payload, const PurchaseServices& services);

// purchases.list, .details, .parseXml, .import, .cancel, .attachCte.
DispatchOutcome purchases_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                   const PurchaseServices& services);

// Today's local date as "%Y-%m-%d".
std::string local_today_iso();

}  // namespace qv::stock
