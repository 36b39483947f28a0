#pragma once
// Schema step 35: the customer table CLIENTES and the receivables table
// CONTAS_RECEBER get every column and index the customer, sales and finance
// code use. Neither table is created here (their owners do that): a missing
// table is left alone. Nothing is ever dropped or narrowed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_v33.hpp"

namespace qv::db {

// Added to CLIENTES when missing, in this order.
inline constexpr ColumnDef kClientesColumns[] = {
    {"ID_TABELA_PRECO", "INTEGER"},
    {"FOTO_DATA_URL", "BLOB SUB_TYPE TEXT"},
    {"INSCRICAO_ESTADUAL", "VARCHAR(30)"},
    {"LIMITE_CREDITO", "NUMERIC(15,2) DEFAULT 0"},
    {"BLOQUEAR_INADIMPLENTE", "SMALLINT DEFAULT 0"},
    {"DATA_NASCIMENTO", "DATE"},
    {"OBSERVACOES", "VARCHAR(2000)"},
    {"CODIGO", "VARCHAR(20)"},
    {"FANTASIA", "VARCHAR(80)"},
    {"ATIVO", "SMALLINT DEFAULT 1 NOT NULL"},
    {"SITUACAO", "VARCHAR(15) DEFAULT 'ATIVO'"},
    {"DATA_CADASTRO", "DATE DEFAULT CURRENT_DATE"},
    {"ULTIMA_VENDA", "DATE"},
    {"ID_OPERADOR", "INTEGER"},
    {"ID_VENDEDOR", "INTEGER"},
    {"TELEFONE", "VARCHAR(20)"},
    {"CELULAR", "VARCHAR(20)"},
    {"COMPLEMENTO", "VARCHAR(60)"},
    {"CODIGO_MUNICIPIO", "INTEGER"},
    {"PAIS_BACEN", "VARCHAR(4) DEFAULT '1058'"},
    {"PAIS_NOME", "VARCHAR(40) DEFAULT 'BRASIL'"},
    {"REGIAO", "VARCHAR(60)"},
    {"LATITUDE", "VARCHAR(30)"},
    {"LONGITUDE", "VARCHAR(30)"},
    {"COB_ENDERECO", "VARCHAR(150)"},
    {"COB_NUMERO", "VARCHAR(10)"},
    {"COB_COMPLEMENTO", "VARCHAR(60)"},
    {"COB_BAIRRO", "VARCHAR(50)"},
    {"COB_CIDADE", "VARCHAR(50)"},
    {"COB_UF", "CHAR(2)"},
    {"COB_CEP", "VARCHAR(10)"},
    {"COB_EMAIL", "VARCHAR(100)"},
    {"COBRANCA_LOCAL", "VARCHAR(20)"},
    {"INSCRICAO_MUNICIPAL", "VARCHAR(20)"},
    {"REGIME_TRIBUTARIO", "VARCHAR(20)"},
    {"CONSUMIDOR_FINAL", "SMALLINT DEFAULT 1 NOT NULL"},
    {"ORGAO_PUBLICO", "SMALLINT DEFAULT 0 NOT NULL"},
    {"IND_IE_DEST", "SMALLINT DEFAULT 9 NOT NULL"},
    {"SUFRAMA", "VARCHAR(9)"},
    {"PRODUTOR_RURAL", "SMALLINT DEFAULT 0 NOT NULL"},
    {"ID_ESTRANGEIRO", "VARCHAR(20)"},
    {"RENDA", "NUMERIC(15,2) DEFAULT 0"},
    {"DIA_DE_ACERTO", "SMALLINT DEFAULT 0"},
    {"PRAZO_CARENCIA", "SMALLINT DEFAULT 0"},
    {"CONVENIO", "VARCHAR(30)"},
    {"FIDELIDADE", "SMALLINT DEFAULT 1 NOT NULL"},
    {"SALDO_CREDITO", "NUMERIC(15,2) DEFAULT 0"},
    {"ESTADO_CIVIL", "VARCHAR(20)"},
    {"SEXO", "CHAR(1)"},
    {"CONJUGE", "VARCHAR(60)"},
    {"PAI", "VARCHAR(60)"},
    {"MAE", "VARCHAR(60)"},
    {"NATURALIDADE", "VARCHAR(40)"},
    {"PROFISSAO", "VARCHAR(40)"},
    {"LOCAL_TRABALHO", "VARCHAR(60)"},
};

// Added to CONTAS_RECEBER when missing, in this order.
inline constexpr ColumnDef kContasReceberColumns[] = {
    {"NUMERO_DOCUMENTO", "VARCHAR(30)"},
    {"ESPECIE", "VARCHAR(40)"},
    {"PORTADOR", "VARCHAR(60)"},
    {"TIPO_DOCUMENTO", "VARCHAR(30)"},
    {"NRO_PDV", "VARCHAR(30)"},
    {"ID_DOCUMENTO_FISCAL", "INTEGER"},
    {"VALOR_DESCONTO", "NUMERIC(15,2) DEFAULT 0"},
    {"DESCONTO_ATE_DATA", "NUMERIC(15,2) DEFAULT 0"},
    {"DATA_LIMITE_DESCONTO", "DATE"},
    {"PERC_TAXA", "NUMERIC(7,4) DEFAULT 0"},
    {"PERC_TAXA_ANTECIPACAO", "NUMERIC(7,4) DEFAULT 0"},
    {"VALOR_TAXA", "NUMERIC(15,2) DEFAULT 0"},
    {"VALOR_TAXA_OPERACAO", "NUMERIC(15,2) DEFAULT 0"},
    {"ID_CARTAO_RECEBIVEL", "INTEGER"},
    {"ID_CONTA_BANCARIA", "INTEGER"},
    {"CODIGO_BANCO", "VARCHAR(10)"},
    {"AGENCIA", "VARCHAR(15)"},
    {"CONTA_BANCO", "VARCHAR(20)"},
    {"NUMERO_CHEQUE", "VARCHAR(20)"},
    {"ID_CHEQUE", "INTEGER"},
    {"NOSSO_NUMERO", "VARCHAR(30)"},
    {"NOSSO_NUM_CORRESP", "VARCHAR(40)"},
    {"ID_EXTRATO_BANCO", "INTEGER"},
    {"VALOR_PAGO_CREDITO", "NUMERIC(15,2) DEFAULT 0"},
    {"ID_TROCA_DEVOLUCAO", "INTEGER"},
    {"ID_RENEGOCIACAO_ORIGEM", "INTEGER"},
    {"NOVO_DOCUMENTO", "VARCHAR(30)"},
    {"CANCELADA_EM", "TIMESTAMP"},
    {"MOTIVO_CANCELAMENTO", "VARCHAR(200)"},
};

struct TableIndexDef {
  std::string_view name;
  std::string_view table;
  std::string_view columns;
};
inline constexpr TableIndexDef kV35Indexes[] = {
    {"IX_CLIENTES_CODIGO", "CLIENTES", "CODIGO"},
    {"IX_CLIENTES_CPF_CNPJ", "CLIENTES", "CPF_CNPJ"},
    {"IX_CLIENTES_ATIVO", "CLIENTES", "ATIVO"},
    {"IX_CLIENTES_VENDEDOR", "CLIENTES", "ID_VENDEDOR"},
    {"IX_CR_NUM_DOC", "CONTAS_RECEBER", "NUMERO_DOCUMENTO"},
    {"IX_CR_STATUS_VENC", "CONTAS_RECEBER", "STATUS, DATA_VENCIMENTO"},
    {"IX_CR_CONTA_BANCO", "CONTAS_RECEBER", "ID_CONTA_BANCARIA"},
    {"IX_CR_NOSSO_NUM", "CONTAS_RECEBER", "NOSSO_NUMERO"},
    // The list's pages in due-date order, walked down the index.
    {"IX_CR_VENC_ID", "CONTAS_RECEBER", "DATA_VENCIMENTO, ID"},
};

// Rows that existed before the columns were added get the values new rows get.
inline constexpr std::string_view kClientesFills[] = {
    "UPDATE CLIENTES SET ATIVO = 1 WHERE ATIVO IS NULL",
    "UPDATE CLIENTES SET SITUACAO = 'ATIVO' WHERE SITUACAO IS NULL OR TRIM(SITUACAO) = ''",
    "UPDATE CLIENTES SET PAIS_BACEN = '1058' WHERE PAIS_BACEN IS NULL OR TRIM(PAIS_BACEN) = ''",
    "UPDATE CLIENTES SET PAIS_NOME = 'BRASIL' WHERE PAIS_NOME IS NULL OR TRIM(PAIS_NOME) = ''",
    "UPDATE CLIENTES SET CONSUMIDOR_FINAL = 1 WHERE CONSUMIDOR_FINAL IS NULL",
    "UPDATE CLIENTES SET ORGAO_PUBLICO = 0 WHERE ORGAO_PUBLICO IS NULL",
    "UPDATE CLIENTES SET IND_IE_DEST = 9 WHERE IND_IE_DEST IS NULL",
    "UPDATE CLIENTES SET PRODUTOR_RURAL = 0 WHERE PRODUTOR_RURAL IS NULL",
    "UPDATE CLIENTES SET FIDELIDADE = 1 WHERE FIDELIDADE IS NULL",
    "UPDATE CLIENTES SET SALDO_CREDITO = 0 WHERE SALDO_CREDITO IS NULL",
};

// Column name (trimmed, upper-cased) to its character length; 0 for BLOBs
// and columns that are not text.
using ColumnLengths = std::map<std::string, int64_t>;
TextResult<ColumnLengths> read_table_columns(const DbPool& pool, std::string_view table);

struct V35Statements {
  std::vector<std::string> columns;  // ADD and widening statements
  std::vector<std::string> indexes;  // CREATE INDEX statements
};
// A table given as nothing does not exist; `existing_indexes` holds upper-case names.
V35Statements build_v35_statements(const std::optional<ColumnLengths>& clientes,
                                   const std::optional<ColumnLengths>& contas_receber,
                                   const std::set<std::string>& existing_indexes);
std::string build_v35_script(std::span<const std::string> columns, std::span<const std::string> indexes, bool fill);
// The same work over the application's own connections, each statement
// committed on its own, up to the first failure.
TextResult<> apply_v35_directly(const DbPool& pool, std::span<const std::string> columns,
                                std::span<const std::string> indexes, bool fill);

// The process's step; after its first success it touches nothing.
TextResult<> ensure_schema_v35(const DbPool& pool);
// The same with its own flag and tools.
TextResult<> ensure_schema_v35(const DbPool& pool, SchemaStepFlag& flag, const ToolEnv& tools);

}  // namespace qv::db
