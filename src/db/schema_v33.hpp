#pragma once
// ESTOQUE, the one product table: products and services, prices, stock and
// fiscal data. Older databases kept products in PRODUTOS_SERVICOS and their
// fiscal data in PRODUTOS_FISCAL; the check below folds those into ESTOQUE
// (after a gbak copy of the database), re-points the foreign keys that
// referenced them, and completes ESTOQUE's columns and indexes. It runs once
// per process; the schema change itself only ever on the server.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/credentials.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_guards.hpp"

namespace qv::db {

// A schema step's "done" flag; the mutex is held for the whole first run, so
// a second caller waits and then finds the flag set.
struct SchemaStepFlag final : SchemaGuard {
  std::mutex mutex;
  std::atomic<bool> done{false};
  void reset() override {
    std::lock_guard lock(mutex);
    done.store(false);
  }
};

struct ColumnDef {
  std::string_view name;
  std::string_view type;
};

// ESTOQUE's columns after ID, in the order of its CREATE TABLE, without
// QTD_DISPONIVEL (a computed column, added on its own).
inline constexpr ColumnDef kEstoqueColumns[] = {
    {"DESCRICAO", "VARCHAR(150) NOT NULL"},
    {"CODIGO_BARRAS", "VARCHAR(50)"},
    {"PRECO_VENDA", "NUMERIC(15,2) DEFAULT 0"},
    {"TIPO", "VARCHAR(20) DEFAULT 'Produto'"},
    {"UNIDADE_SAIDA", "VARCHAR(10)"},
    {"UNIDADE_ENTRADA", "VARCHAR(10)"},
    {"ESTOQUE_MINIMO", "NUMERIC(15,3) DEFAULT 0"},
    {"ESTOQUE_ATUAL", "NUMERIC(15,3) DEFAULT 0"},
    {"PRECO_CUSTO", "NUMERIC(15,2) DEFAULT 0"},
    {"VALIDADE", "DATE"},
    {"COR", "VARCHAR(60)"},
    {"TAMANHO", "VARCHAR(40)"},
    {"ID_FORNECEDOR", "INTEGER"},
    {"FATOR_CONVERSAO", "NUMERIC(15,4) DEFAULT 1.0"},
    {"EH_PESAVEL", "SMALLINT DEFAULT 0"},
    {"EH_KIT", "SMALLINT DEFAULT 0"},
    {"ATIVO", "SMALLINT DEFAULT 1 NOT NULL"},
    {"IMAGEM_DATA_URL", "BLOB SUB_TYPE TEXT"},
    {"ID_GRUPO", "INTEGER"},
    {"CUSTO_MEDIO", "NUMERIC(15,4) DEFAULT 0"},
    {"MARGEM_LUCRO", "NUMERIC(15,4) DEFAULT 0"},
    {"PRECO_ATACADO", "NUMERIC(15,2) DEFAULT 0"},
    {"UTILIZAR_PRECO_ATACADO", "SMALLINT DEFAULT 0"},
    {"QTD_PRECO_ATACADO", "NUMERIC(15,3) DEFAULT 0"},
    {"PRECO_IFOOD", "NUMERIC(15,2) DEFAULT 0"},
    {"COMISSAO", "NUMERIC(6,2) DEFAULT 0"},
    {"VENDA_FRACIONADA", "SMALLINT DEFAULT 1"},
    {"M2", "SMALLINT DEFAULT 0"},
    {"QTD_POR_M2", "NUMERIC(15,6) DEFAULT 0"},
    {"ESTOQUE_IDEAL", "NUMERIC(15,3) DEFAULT 0"},
    {"QTD_RESERVADA", "NUMERIC(15,3) DEFAULT 0"},
    {"PESO", "NUMERIC(15,4) DEFAULT 0"},
    {"COD_FABRICANTE", "VARCHAR(60)"},
    {"FAMILIA", "VARCHAR(60)"},
    {"CARACTERISTICAS", "VARCHAR(100)"},
    {"VALIDADE_DIAS", "INTEGER"},
    {"CONTROLA_SERIE", "SMALLINT DEFAULT 0"},
    {"CONTROLA_VALIDADE", "SMALLINT DEFAULT 0"},
    {"DATA_CADASTRO", "TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"ULTIMA_COMPRA", "DATE"},
    {"ULTIMA_VENDA", "DATE"},
    {"ALTERACAO_PRECO", "DATE"},
    {"OBSERVACOES", "BLOB SUB_TYPE TEXT"},
    {"NCM", "VARCHAR(10)"},
    {"CEST", "VARCHAR(10)"},
    {"GTIN_EAN", "VARCHAR(20)"},
    {"UNIDADE_TRIBUTAVEL", "VARCHAR(10) DEFAULT 'UN'"},
    {"CFOP_INTERNO", "VARCHAR(5) DEFAULT '5102'"},
    {"CFOP_EXTERNO", "VARCHAR(5) DEFAULT '6102'"},
    {"ORIGEM_MERCADORIA", "SMALLINT DEFAULT 0"},
    {"CSOSN", "VARCHAR(5) DEFAULT '102'"},
    {"CST_ICMS", "VARCHAR(5) DEFAULT '00'"},
    {"ALIQUOTA_ICMS", "NUMERIC(7,4) DEFAULT 0.0"},
    {"CST_PIS", "VARCHAR(5) DEFAULT '49'"},
    {"ALIQUOTA_PIS", "NUMERIC(7,4) DEFAULT 0.0"},
    {"CST_COFINS", "VARCHAR(5) DEFAULT '49'"},
    {"ALIQUOTA_COFINS", "NUMERIC(7,4) DEFAULT 0.0"},
    {"CST_IPI", "VARCHAR(5) DEFAULT '99'"},
    {"ALIQUOTA_IPI", "NUMERIC(7,4) DEFAULT 0.0"},
    {"CST_IBS_CBS", "VARCHAR(10) DEFAULT '000'"},
    {"CCLASS_TRIB", "VARCHAR(20) DEFAULT '000001'"},
    {"ALIQUOTA_CBS", "NUMERIC(7,4) DEFAULT 0.9"},
    {"ALIQUOTA_IBS_UF", "NUMERIC(7,4) DEFAULT 0.05"},
    {"ALIQUOTA_IBS_MUN", "NUMERIC(7,4) DEFAULT 0.05"},
    {"REDUCAO_ALIQUOTA", "NUMERIC(7,4) DEFAULT 0.0"},
    {"CREDITO_PRESUMIDO_RTC", "VARCHAR(20)"},
    {"TEM_IS", "SMALLINT DEFAULT 0"},
    {"CST_IS", "VARCHAR(10)"},
    {"CCLASS_TRIB_IS", "VARCHAR(20)"},
    {"ALIQUOTA_IS", "NUMERIC(7,4) DEFAULT 0.0"},
    {"SERVICO_CTRIB_NAC", "VARCHAR(30)"},
    {"SERVICO_NBS", "VARCHAR(30)"},
    {"SERVICO_CINDOP", "VARCHAR(20)"},
    {"SERVICO_ALIQUOTA_ISS", "NUMERIC(7,4) DEFAULT 2.0"},
    {"SERVICO_ISS_RETIDO", "SMALLINT DEFAULT 0"},
    {"SERVICO_LOCAL_INCIDENCIA", "VARCHAR(30) DEFAULT 'ESTABELECIMENTO_PRESTADOR'"},
    {"TIPO_ITEM_SPED", "VARCHAR(2) DEFAULT '00'"},
    {"CBENEF", "VARCHAR(30)"},
    {"IND_ESCALA", "CHAR(1)"},
    {"CNPJ_FABRICANTE", "VARCHAR(18)"},
    {"COD_FCI", "VARCHAR(36)"},
    {"COD_ANP", "VARCHAR(9)"},
    {"ALIQUOTA_FCP", "NUMERIC(7,4) DEFAULT 0.0"},
    {"ENQ_IPI", "VARCHAR(5) DEFAULT '999'"},
    {"QTD_TRIBUTAVEL", "NUMERIC(15,4) DEFAULT 1.0"},
    {"ANVISA_CODIGO", "VARCHAR(13)"},
    {"ANVISA_MOTIVO_ISENCAO", "VARCHAR(255)"},
    {"ANVISA_PMC", "NUMERIC(13,2) DEFAULT 0.0"},
};
inline constexpr std::string_view kQtdDisponivelType =
    "COMPUTED BY (COALESCE(ESTOQUE_ATUAL, 0) - COALESCE(QTD_RESERVADA, 0))";

struct IndexDef {
  std::string_view name;
  std::string_view columns;
};
inline constexpr IndexDef kEstoqueIndexes[] = {
    {"IX_ESTOQUE_ATIVO", "ATIVO"},
    {"IX_ESTOQUE_TIPO_ATIVO", "TIPO, ATIVO"},
    {"IX_ESTOQUE_NCM", "NCM"},
    {"IX_ESTOQUE_FAB", "COD_FABRICANTE"},
};

inline constexpr std::string_view kV33TerminalRefusal =
    "O banco de dados do servidor precisa ser atualizado para a tabela unificada ESTOQUE (v33). Abra o Quintavelor "
    "no computador Servidor primeiro.";
inline constexpr std::string_view kV33InUsePrefix =
    "Não foi possível concluir a unificação da tabela ESTOQUE porque existem conexões ativas usando as tabelas "
    "antigas. Feche todos os outros terminais na rede e abra o Quintavelor novamente no Servidor. Detalhe: ";

// A table that is not a view.
TextResult<bool> base_table_exists(const DbPool& pool, std::string_view table);
// Its column names, trimmed and upper-cased.
TextResult<std::set<std::string>> table_column_names(const DbPool& pool, std::string_view table);
bool has_qtd_disponivel_column(const std::set<std::string>& columns);

struct ProductForeignKey {
  std::string table;  // the referencing table
  std::string constraint;
  std::string column;
  std::string referenced_table;
  std::string delete_rule;
  std::string update_rule;
};
// Foreign keys that reference PRODUTOS_SERVICOS or PRODUTOS_FISCAL, ordered
// by table and constraint.
TextResult<std::vector<ProductForeignKey>> find_product_foreign_keys(const DbPool& pool);

// What one run found in the catalogue.
struct V33State {
  bool estoque_exists = false;
  bool servicos_exists = false;  // PRODUTOS_SERVICOS
  bool fiscal_exists = false;    // PRODUTOS_FISCAL
  bool fornecedores_exists = false;
  std::vector<ColumnDef> missing_columns;
  bool qtd_disponivel_missing = false;
  std::vector<IndexDef> missing_indexes;
  std::set<std::string> servicos_columns;
  std::set<std::string> fiscal_columns;
  std::vector<ProductForeignKey> foreign_keys;
  struct RetiredTable {
    std::string table;
    std::vector<std::string> foreign_keys;
  };
  std::vector<RetiredTable> boleto_tables;  // BOLETOS_EMITIDOS, BOLETOS_CONFIG, when present
};

std::string estoque_create_statement(bool with_supplier_fk);
// INSERT ... SELECT from PRODUTOS_SERVICOS (and PRODUTOS_FISCAL when it
// exists), keeping the IDs and skipping rows ESTOQUE already has.
std::string build_estoque_copy_columns(const V33State& state);
// " ON DELETE CASCADE" and the like for CASCADE, SET NULL and SET DEFAULT; nothing otherwise.
std::string foreign_key_rule_clause(std::string_view keywords, std::string_view rule);
// FK_<table>_<column>_EST, or FK_<18 characters of the table>_EST_<position> when that is too long.
std::string repointed_foreign_key_name(std::string_view table, std::string_view column, std::size_t position);
std::string build_v33_script(const V33State& state);

// A gbak copy "pre-v33-estoque-<time>.fbk" in "backups" beside the database
// file, when that file is on this computer and gbak and the backup user are
// at hand. Best effort: nothing when it cannot be made (never a raw copy of
// the live file, which could be inconsistent).
std::optional<std::filesystem::path> backup_before_v33(const ToolEnv& tools = system_tools());

// The process's check.
TextResult<> ensure_estoque_v33(const DbPool& pool);
// The same with its own flag and tools.
TextResult<> ensure_estoque_v33(const DbPool& pool, SchemaStepFlag& flag, const ToolEnv& tools);
// The next ensure_estoque_v33 looks at the catalogue again (after a restore).
void reset_estoque_v33_check();

}  // namespace qv::db
