#pragma once
// The 45 fiscal columns of a product or service (ESTOQUE) as one record: its
// defaults, its JSON form (camelCase keys, both ways), the one UPDATE that
// writes it and the one SELECT that reads it. The catalogue's create and
// edit, the purchase import and the fiscal operations share it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

struct ProductFiscal {
  std::string ncm;
  std::string cest;
  std::string gtin_ean;
  std::string unidade_tributavel = "UN";
  std::string cfop_interno = "5102";
  std::string cfop_externo = "6102";
  int64_t origem_mercadoria = 0;
  std::string csosn = "102";
  std::string cst_icms = "00";
  double aliquota_icms = 0;
  std::string cst_pis = "49";
  double aliquota_pis = 0;
  std::string cst_cofins = "49";
  double aliquota_cofins = 0;
  std::string cst_ipi = "99";
  double aliquota_ipi = 0;
  std::string cst_ibs_cbs = "000";
  std::string cclass_trib = "000001";
  double aliquota_cbs = 0.9;
  double aliquota_ibs_uf = 0.05;
  double aliquota_ibs_mun = 0.05;
  double reducao_aliquota = 0;
  std::string credito_presumido_rtc;
  bool tem_is = false;
  std::string cst_is;
  std::string cclass_trib_is;
  double aliquota_is = 0;
  std::string servico_ctrib_nac;
  std::string servico_nbs;
  std::string servico_cindop;
  double servico_aliquota_iss = 2.0;
  bool servico_iss_retido = false;
  std::string servico_local_incidencia = "ESTABELECIMENTO_PRESTADOR";
  std::string tipo_item_sped = "00";
  std::string cbenef;
  std::string ind_escala;
  std::string cnpj_fabricante;
  std::string cod_fci;
  std::string cod_anp;
  double aliquota_fcp = 0;
  std::string enq_ipi = "999";
  double qtd_tributavel = 1.0;
  std::string anvisa_codigo;
  std::string anvisa_motivo_isencao;
  double anvisa_pmc = 0;

  bool operator==(const ProductFiscal&) const = default;
};

// Every field at its column default (the empty text or 0 where none).
ProductFiscal default_product_fiscal();

// The record from the form's object, every field cleaned and bounded; a
// value that is not an object reads as an empty one. Never fails.
ProductFiscal parse_product_fiscal(const nlohmann::json& fiscal);

// "UPDATE ESTOQUE SET NCM = ?, ... , ANVISA_PMC = ? WHERE ID = ?"
const std::string& product_fiscal_update_sql();
// The 45 column values in the statement's order, then the product id.
std::vector<db::Param> product_fiscal_params(int32_t product_id, const ProductFiscal& record);

// Parses `fiscal` and runs the UPDATE in the caller's transaction; the
// client's error comes back unchanged, so the caller's write rolls back.
db::ClientResult<void> save_product_fiscal(db::Tx& tx, int32_t product_id, const nlohmann::json& fiscal);

// {"produtoId", "configured", and the 45 keys}; a non-finite number is null.
nlohmann::json product_fiscal_json(const ProductFiscal& record, int64_t product_id, bool configured);

// "SELECT NCM, ... , ANVISA_PMC FROM ESTOQUE WHERE ID = ?"
const std::string& product_fiscal_select_sql();
// The record from a row of that SELECT (empty texts with a default take
// it, NULL numbers their defaults, the origin held to 0..8).
ProductFiscal product_fiscal_from_row(const db::ResultRow& row);

// NCM or the national service code filled in: ready for the documents.
bool product_fiscal_configured(const ProductFiscal& record);

// The product's record, none when ESTOQUE has no such row, or the database
// error's text.
std::expected<std::optional<ProductFiscal>, std::string> load_product_fiscal(const db::DbPool& pool,
                                                                             int32_t product_id);

}  // namespace qv::fiscal
