#pragma once
// The eleven fiscal tables and the one row of the company's fiscal data.
//
// Every fiscal module makes sure of them first. The owner's isql run comes
// first (the application user may not change the schema); on a server, when
// that fails, the statements run on the application's own connection, and
// a terminal only ever answers the owner's refusal.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::fiscal {

struct FiscalColumn {
  std::string_view name;
  std::string_view type;
  std::string_view default_value;  // empty: none
};

// EMPRESA_FISCAL as its CREATE TABLE writes it, ID first; MDE_ULTIMO_NSU
// comes apart, always by ALTER.
inline constexpr FiscalColumn kEmpresaFiscalColumns[] = {
    {"ID", "SMALLINT NOT NULL PRIMARY KEY CHECK (ID = 1)", ""},
    {"CNPJ", "VARCHAR(18)", ""},
    {"RAZAO_SOCIAL", "VARCHAR(150)", ""},
    {"NOME_FANTASIA", "VARCHAR(150)", ""},
    {"INSCRICAO_ESTADUAL", "VARCHAR(30)", ""},
    {"INSCRICAO_MUNICIPAL", "VARCHAR(30)", ""},
    {"CNAE", "VARCHAR(10)", ""},
    {"REGIME_TRIBUTARIO", "VARCHAR(30)", "'SIMPLES_NACIONAL'"},
    {"COD_MUNICIPIO_IBGE", "VARCHAR(10)", ""},
    {"UF", "VARCHAR(2)", ""},
    {"AMBIENTE", "VARCHAR(15)", "'HOMOLOGACAO'"},
    {"SERIE_NFE", "INTEGER", "1"},
    {"NUMERO_NFE", "INTEGER", "1"},
    {"SERIE_NFCE", "INTEGER", "1"},
    {"NUMERO_NFCE", "INTEGER", "1"},
    {"SERIE_NFSE", "INTEGER", "1"},
    {"NUMERO_NFSE", "INTEGER", "1"},
    {"CSC_ID", "VARCHAR(10)", ""},
    {"CSC_TOKEN", "VARCHAR(100)", ""},
    {"CERTIFICADO_BASE64", "BLOB SUB_TYPE TEXT", ""},
    {"CERTIFICADO_SENHA", "VARCHAR(255)", ""},
    {"CERTIFICADO_VALIDADE", "TIMESTAMP", ""},
    {"CERTIFICADO_NOME", "VARCHAR(255)", ""},
    {"CERTIFICADO_TIPO", "VARCHAR(10)", "'A1'"},
    {"CERTIFICADO_THUMBPRINT", "VARCHAR(64)", ""},
    {"CERTIFICADO_SERIAL", "VARCHAR(128)", ""},
    {"CERTIFICADO_PUB_BASE64", "BLOB SUB_TYPE TEXT", ""},
    {"EMISSAO_AUTOMATICA_PDV", "SMALLINT", "0"},
    {"NFSE_CODIGO_MUNICIPIO", "VARCHAR(10)", ""},
    {"NFSE_CTRIB_NAC", "VARCHAR(30)", ""},
    {"NFSE_NBS", "VARCHAR(30)", ""},
    {"NFSE_CST_IBSCBS", "VARCHAR(10)", "'000'"},
    {"NFSE_CCLASS_TRIB", "VARCHAR(20)", "'000001'"},
    {"NFSE_CINDOP", "VARCHAR(20)", ""},
    {"NFSE_REGIME_ESPECIAL", "VARCHAR(30)", "'NENHUM'"},
    {"NFSE_LOCAL_INCIDENCIA", "VARCHAR(30)", "'ESTABELECIMENTO_PRESTADOR'"},
    {"NFSE_REDUCAO_ALIQUOTA", "NUMERIC(7,4)", "0.0"},
    {"NFSE_ALIQUOTA_ISS", "NUMERIC(7,4)", "2.0"},
    {"NFSE_ALIQUOTA_CBS", "NUMERIC(7,4)", "0.9"},
    {"NFSE_ALIQUOTA_IBS_UF", "NUMERIC(7,4)", "0.05"},
    {"NFSE_ALIQUOTA_IBS_MUN", "NUMERIC(7,4)", "0.05"},
    {"NFSE_ISS_RETIDO", "SMALLINT", "0"},
    {"MEI_ATIVIDADE", "VARCHAR(30)", "'COMERCIO_SERVICOS'"},
    {"MEI_FATURAMENTO_ANUAL", "NUMERIC(15,2)", "0.0"},
    {"RFB_API_REGULAR_URL", "VARCHAR(255)", ""},
    {"RFB_API_SIMPLES_URL", "VARCHAR(255)", ""},
    {"RFB_API_DANFSE_URL", "VARCHAR(255)", ""},
    {"ENDERECO_LOGRADOURO", "VARCHAR(60)", ""},
    {"ENDERECO_NUMERO", "VARCHAR(60)", ""},
    {"ENDERECO_COMPLEMENTO", "VARCHAR(60)", ""},
    {"ENDERECO_BAIRRO", "VARCHAR(60)", ""},
    {"ENDERECO_MUNICIPIO", "VARCHAR(60)", ""},
    {"ENDERECO_CEP", "VARCHAR(9)", ""},
    {"TELEFONE", "VARCHAR(20)", ""},
};

// Added to an older EMPRESA_FISCAL when missing, checked in this order.
inline constexpr std::string_view kEmpresaFiscalUpgradeColumns[] = {
    "NFSE_CODIGO_MUNICIPIO", "NFSE_CTRIB_NAC",         "NFSE_NBS",           "NFSE_CST_IBSCBS",
    "NFSE_CCLASS_TRIB",      "NFSE_CINDOP",            "NFSE_REGIME_ESPECIAL", "NFSE_LOCAL_INCIDENCIA",
    "NFSE_REDUCAO_ALIQUOTA", "NFSE_ALIQUOTA_ISS",      "NFSE_ALIQUOTA_CBS",  "NFSE_ALIQUOTA_IBS_UF",
    "NFSE_ALIQUOTA_IBS_MUN", "NFSE_ISS_RETIDO",        "MEI_ATIVIDADE",      "MEI_FATURAMENTO_ANUAL",
    "RFB_API_REGULAR_URL",   "RFB_API_SIMPLES_URL",    "RFB_API_DANFSE_URL", "CERTIFICADO_TIPO",
    "CERTIFICADO_THUMBPRINT", "CERTIFICADO_SERIAL",    "CERTIFICADO_PUB_BASE64", "ENDERECO_LOGRADOURO",
    "ENDERECO_NUMERO",       "ENDERECO_COMPLEMENTO",   "ENDERECO_BAIRRO",    "ENDERECO_MUNICIPIO",
    "ENDERECO_CEP",          "TELEFONE",
};

inline constexpr std::string_view kSeedEmpresaFiscal =
    "INSERT INTO EMPRESA_FISCAL (ID, REGIME_TRIBUTARIO, AMBIENTE, SERIE_NFE, NUMERO_NFE, SERIE_NFCE, NUMERO_NFCE, "
    "SERIE_NFSE, NUMERO_NFSE) VALUES (1, 'SIMPLES_NACIONAL', 'HOMOLOGACAO', 1, 1, 1, 1, 1, 1)";
inline constexpr std::string_view kAddMdeUltimoNsu =
    "ALTER TABLE EMPRESA_FISCAL ADD MDE_ULTIMO_NSU VARCHAR(20) DEFAULT '000000000000000'";
// Firebird leaves a column added to rows already there NULL, default or not:
// the row the distribution reads its last NSU from must hold the zeros, or its
// first request would go out with an empty NSU.
inline constexpr std::string_view kFillMdeUltimoNsu =
    "UPDATE EMPRESA_FISCAL SET MDE_ULTIMO_NSU = '000000000000000' WHERE MDE_ULTIMO_NSU IS NULL";

// The tables whose definition this step owns, in the order it checks them.
inline constexpr std::string_view kFiscalTables[] = {
    "EMPRESA_FISCAL",    "DOCUMENTOS_FISCAIS", "FISCAL_EVENTOS", "FISCAL_INUTILIZACOES",  "MDE_NOTAS_RECEBIDAS",
    "FISCAL_GTIN_CACHE", "FISCAL_NCM_REGRAS",  "FISCAL_CFOP",    "FISCAL_NATUREZAS_OP",   "FISCAL_CFOP_CONVERSAO",
    "FISCAL_CAT_VERSAO", "FISCAL_REEMISSAO_TRAVA",
};
inline constexpr std::string_view kFiscalIndexes[] = {
    "IX_DOC_FISCAL_CHAVE", "IX_DOC_FISCAL_STATUS", "IX_DOC_FISCAL_DATA", "IX_DOC_FISCAL_CSTAT", "IX_DOC_FISCAL_ID_DESC",
    "IX_FISCAL_EV_CHAVE",  "IX_FISCAL_INUT_ID_DESC", "IX_MDE_NSU",       "IX_MDE_ID_DESC",     "IX_GTIN_CACHE_NCM",
    "IX_FISCAL_CFOP_MOV",  "IX_DOC_FISCAL_VENDA",    "IX_DOC_FISCAL_OS",
};

// "<name> <type>[ DEFAULT <default>]"
std::string fiscal_column_definition(const FiscalColumn& c);
// The CREATE TABLE of EMPRESA_FISCAL, every column above in order.
const std::string& create_empresa_fiscal_statement();

// The statements the step would run now, in order, from the catalogue.
std::expected<std::vector<std::string>, std::string> missing_fiscal_schema_statements(const db::DbPool& pool);

// Call before touching a fiscal table; after its first success in this
// process it touches nothing until reset_fiscal_schema_check.
std::expected<void, std::string> ensure_fiscal_schema(const db::DbPool& pool);
// The same with its own flag and tools.
std::expected<void, std::string> ensure_fiscal_schema(const db::DbPool& pool, db::SchemaOnce& ready,
                                                      const db::ToolEnv& tools);
// The step itself, with no flag.
std::expected<void, std::string> run_fiscal_schema_step(const db::DbPool& pool, const db::ToolEnv& tools);
// The next ensure_fiscal_schema looks at the catalogue again (after a restore).
void reset_fiscal_schema_check();

// "ensure_fiscal_schema" for the upgrade runner.
void register_fiscal_schema_functions();

}  // namespace qv::fiscal
