#include "db/schema_v33.hpp"

#include <fmt/format.h>

#include <ctime>

#include "common/text.hpp"
#include "db/catalogue_snapshot.hpp"
#include "db/install_config.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A safety copy of a large database can take longer than a DDL step.
constexpr std::chrono::milliseconds kBackupTimeLimit = 30min;
// How long a drop waits for other connections to let go of a legacy table.
constexpr int kV33LockWaitSeconds = 10;

SchemaStepFlag& process_flag() {
  static SchemaStepFlag flag;
  return flag;
}

std::string text_of(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

using common::ascii_upper;


TextResult<std::vector<ResultRow>> catalogue_rows(const DbPool& pool, std::string_view sql,
                                                  std::span<const Param> params) {
  auto r = with_connection(pool, [&](Connection& c) { return c.query(sql, params); });
  if (!r) return std::unexpected(db_error_message(r.error()));
  return std::move(*r);
}

struct CopyRule {
  std::string_view target;
  std::string_view needs;  // the legacy column it is read from; empty: always the same source
  std::string_view present;
  std::string_view absent;
};

// Columns of PRODUTOS_SERVICOS and what ESTOQUE takes when one is missing.
constexpr CopyRule kProductCopy[] = {
    {"ID", "", "p.ID", "p.ID"},
    {"DESCRICAO", "DESCRICAO", "p.DESCRICAO", "'Item sem descrição'"},
    {"CODIGO_BARRAS", "CODIGO_BARRAS", "p.CODIGO_BARRAS", "NULL"},
    {"PRECO_VENDA", "PRECO_VENDA", "p.PRECO_VENDA", "0"},
    {"TIPO", "TIPO", "p.TIPO", "'Produto'"},
    {"UNIDADE_SAIDA", "UNIDADE_SAIDA", "p.UNIDADE_SAIDA", "NULL"},
    {"UNIDADE_ENTRADA", "UNIDADE_ENTRADA", "p.UNIDADE_ENTRADA", "NULL"},
    {"ESTOQUE_MINIMO", "ESTOQUE_MINIMO", "p.ESTOQUE_MINIMO", "0"},
    {"ESTOQUE_ATUAL", "ESTOQUE_ATUAL", "p.ESTOQUE_ATUAL", "0"},
    {"PRECO_CUSTO", "PRECO_CUSTO", "p.PRECO_CUSTO", "0"},
    {"VALIDADE", "VALIDADE", "p.VALIDADE", "NULL"},
    {"COR", "COR", "p.COR", "NULL"},
    {"TAMANHO", "TAMANHO", "p.TAMANHO", "NULL"},
    {"ID_FORNECEDOR", "ID_FORNECEDOR", "p.ID_FORNECEDOR", "NULL"},
    {"FATOR_CONVERSAO", "FATOR_CONVERSAO", "p.FATOR_CONVERSAO", "1.0"},
    {"EH_PESAVEL", "EH_PESAVEL", "p.EH_PESAVEL", "0"},
    {"EH_KIT", "EH_KIT", "p.EH_KIT", "0"},
    {"ATIVO", "ATIVO", "COALESCE(p.ATIVO, 1)", "1"},
    {"IMAGEM_DATA_URL", "IMAGEM_DATA_URL", "p.IMAGEM_DATA_URL", "NULL"},
    {"ID_GRUPO", "ID_GRUPO", "p.ID_GRUPO", "NULL"},
    {"CUSTO_MEDIO", "PRECO_CUSTO", "COALESCE(p.PRECO_CUSTO, 0)", "0"},
    {"DATA_CADASTRO", "", "CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
};

struct FiscalDefault {
  std::string_view column;
  std::string_view fallback;  // "NULL": copied as it is
};

constexpr FiscalDefault kFiscalCopy[] = {
    {"NCM", "NULL"},
    {"CEST", "NULL"},
    {"GTIN_EAN", "NULL"},
    {"UNIDADE_TRIBUTAVEL", "'UN'"},
    {"CFOP_INTERNO", "'5102'"},
    {"CFOP_EXTERNO", "'6102'"},
    {"ORIGEM_MERCADORIA", "0"},
    {"CSOSN", "'102'"},
    {"CST_ICMS", "'00'"},
    {"ALIQUOTA_ICMS", "0.0"},
    {"CST_PIS", "'49'"},
    {"ALIQUOTA_PIS", "0.0"},
    {"CST_COFINS", "'49'"},
    {"ALIQUOTA_COFINS", "0.0"},
    {"CST_IPI", "'99'"},
    {"ALIQUOTA_IPI", "0.0"},
    {"CST_IBS_CBS", "'000'"},
    {"CCLASS_TRIB", "'000001'"},
    {"ALIQUOTA_CBS", "0.9"},
    {"ALIQUOTA_IBS_UF", "0.05"},
    {"ALIQUOTA_IBS_MUN", "0.05"},
    {"REDUCAO_ALIQUOTA", "0.0"},
    {"CREDITO_PRESUMIDO_RTC", "NULL"},
    {"TEM_IS", "0"},
    {"CST_IS", "NULL"},
    {"CCLASS_TRIB_IS", "NULL"},
    {"ALIQUOTA_IS", "0.0"},
    {"SERVICO_CTRIB_NAC", "NULL"},
    {"SERVICO_NBS", "NULL"},
    {"SERVICO_CINDOP", "NULL"},
    {"SERVICO_ALIQUOTA_ISS", "2.0"},
    {"SERVICO_ISS_RETIDO", "0"},
    {"SERVICO_LOCAL_INCIDENCIA", "'ESTABELECIMENTO_PRESTADOR'"},
};

std::string add_column_statement(const ColumnDef& c) {
  return fmt::format("ALTER TABLE ESTOQUE ADD {} {}", c.name, c.type);
}
std::string qtd_disponivel_statement() {
  return fmt::format("ALTER TABLE ESTOQUE ADD QTD_DISPONIVEL {}", kQtdDisponivelType);
}
std::string create_index_statement(const IndexDef& i) {
  return fmt::format("CREATE INDEX {} ON ESTOQUE ({})", i.name, i.columns);
}

bool is_legacy_or_estoque(std::string_view table) {
  auto t = ascii_upper(table);
  return t == "ESTOQUE" || t == "PRODUTOS_FISCAL" || t == "PRODUTOS_SERVICOS";
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

TextResult<V33State> read_v33_state(const DbPool& pool) {
  V33State s;
  for (auto [name, flag] :
       {std::pair{"ESTOQUE", &s.estoque_exists}, std::pair{"PRODUTOS_SERVICOS", &s.servicos_exists},
        std::pair{"PRODUTOS_FISCAL", &s.fiscal_exists}, std::pair{"FORNECEDORES", &s.fornecedores_exists}}) {
    auto e = base_table_exists(pool, name);
    if (!e) return std::unexpected(std::move(e.error()));
    *flag = *e;
  }
  for (std::string_view boleto : {"BOLETOS_EMITIDOS", "BOLETOS_CONFIG"}) {
    auto e = base_table_exists(pool, boleto);
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) continue;
    Param p[] = {std::string(boleto)};
    auto rows = catalogue_rows(pool,
                               "SELECT TRIM(RDB$CONSTRAINT_NAME) FROM RDB$RELATION_CONSTRAINTS WHERE "
                               "TRIM(RDB$RELATION_NAME) = ? AND TRIM(RDB$CONSTRAINT_TYPE) = 'FOREIGN KEY'",
                               p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    V33State::RetiredTable t{std::string(boleto), {}};
    for (const auto& r : *rows)
      if (auto n = text_of(r.at(0).value); !n.empty()) t.foreign_keys.push_back(std::move(n));
    s.boleto_tables.push_back(std::move(t));
  }

  if (s.estoque_exists) {
    auto cols = table_column_names(pool, "ESTOQUE");
    if (!cols) return std::unexpected(std::move(cols.error()));
    for (const auto& c : kEstoqueColumns)
      if (!cols->contains(std::string(c.name))) s.missing_columns.push_back(c);
    s.qtd_disponivel_missing = !has_qtd_disponivel_column(*cols);
    for (const auto& i : kEstoqueIndexes) {
      auto e = index_exists(pool, i.name);
      if (!e) return std::unexpected(std::move(e.error()));
      if (!*e) s.missing_indexes.push_back(i);
    }
  } else {
    s.missing_indexes.assign(std::begin(kEstoqueIndexes), std::end(kEstoqueIndexes));
  }
  return s;
}

bool nothing_to_do(const V33State& s) {
  return s.estoque_exists && !s.servicos_exists && !s.fiscal_exists && s.missing_columns.empty() &&
         !s.qtd_disponivel_missing && s.missing_indexes.empty() && s.boleto_tables.empty();
}

TextResult<> run_v33(const DbPool& pool, const ToolEnv& tools) {
  auto state = read_v33_state(pool);
  if (!state) return std::unexpected(std::move(state.error()));
  V33State& s = *state;
  if (nothing_to_do(s)) return {};
  if (get_install_config().install_role == "terminal") return std::unexpected(std::string(kV33TerminalRefusal));

  for (auto [exists, name, cols] : {std::tuple{s.servicos_exists, "PRODUTOS_SERVICOS", &s.servicos_columns},
                                    std::tuple{s.fiscal_exists, "PRODUTOS_FISCAL", &s.fiscal_columns}}) {
    if (!exists) continue;
    auto c = table_column_names(pool, name);
    if (!c) return std::unexpected(std::move(c.error()));
    *cols = std::move(*c);
  }
  const bool legacy = s.servicos_exists || s.fiscal_exists;
  if (legacy) {
    auto fks = find_product_foreign_keys(pool);
    if (!fks) return std::unexpected(std::move(fks.error()));
    s.foreign_keys = std::move(*fks);
    if (s.servicos_exists) (void)backup_before_v33(tools);
  }

  auto script = run_isql_script(build_v33_script(s), tools);
  if (script) return {};
  if (legacy || !s.boleto_tables.empty()) {
    if (common::to_lower_unicode(script.error()).find("is in use") != std::string::npos)
      return std::unexpected(std::string(kV33InUsePrefix) + script.error());
    return std::unexpected(std::move(script.error()));
  }

  // Only ESTOQUE itself was incomplete: the same statements over the
  // application's own connection.
  std::vector<std::string> direct;
  if (!s.estoque_exists) {
    direct.push_back(estoque_create_statement(s.fornecedores_exists));
  } else {
    for (const auto& c : s.missing_columns) direct.push_back(add_column_statement(c));
    if (s.qtd_disponivel_missing) direct.push_back(qtd_disponivel_statement());
  }
  for (const auto& i : s.missing_indexes) direct.push_back(create_index_statement(i));
  auto batch = execute_sql_batch(pool, direct);
  if (!batch)
    return std::unexpected(script.error() + " (fallback direto também falhou: " + db_error_message(batch.error()) +
                           ")");
  return {};
}

}  // namespace

TextResult<bool> base_table_exists(const DbPool& pool, std::string_view table) {
  if (!is_system_name(table)) {
    auto snapshot = catalogue_snapshot(pool);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return (*snapshot)->has_base_table(table);
  }
  Param p[] = {std::string(table)};
  auto rows = catalogue_rows(
      pool,
      "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = ? AND RDB$VIEW_BLR IS NULL",
      p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return !rows->empty();
}

TextResult<std::set<std::string>> table_column_names(const DbPool& pool, std::string_view table) {
  if (!is_system_name(table)) {
    auto snapshot = catalogue_snapshot(pool);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    std::set<std::string> names;
    for (const auto& name : (*snapshot)->column_names(table)) names.insert(ascii_upper(common::trim_ascii_ws(name)));
    return names;
  }
  Param p[] = {std::string(table)};
  auto rows =
      catalogue_rows(pool, "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = ?", p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string> names;
  for (const auto& r : *rows) names.insert(ascii_upper(common::trim_ascii_ws(text_of(r.at(0).value))));
  return names;
}

bool has_qtd_disponivel_column(const std::set<std::string>& columns) { return columns.contains("QTD_DISPONIVEL"); }

TextResult<std::vector<ProductForeignKey>> find_product_foreign_keys(const DbPool& pool) {
  Param p[] = {std::string("PRODUTOS_SERVICOS"), std::string("PRODUTOS_FISCAL")};
  auto rows =
      catalogue_rows(pool,
                     "SELECT TRIM(rc.RDB$RELATION_NAME), TRIM(rc.RDB$CONSTRAINT_NAME), TRIM(iseg.RDB$FIELD_NAME), "
                     "TRIM(rc_ref.RDB$RELATION_NAME), TRIM(ref.RDB$DELETE_RULE), TRIM(ref.RDB$UPDATE_RULE) "
                     "FROM RDB$RELATION_CONSTRAINTS rc "
                     "JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = rc.RDB$CONSTRAINT_NAME "
                     "JOIN RDB$RELATION_CONSTRAINTS rc_ref ON rc_ref.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ "
                     "JOIN RDB$INDEX_SEGMENTS iseg ON iseg.RDB$INDEX_NAME = rc.RDB$INDEX_NAME "
                     "WHERE TRIM(rc_ref.RDB$RELATION_NAME) IN (?, ?) ORDER BY 1, 2",
                     p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ProductForeignKey> out;
  for (const auto& r : *rows)
    out.push_back({text_of(r.at(0).value), text_of(r.at(1).value), text_of(r.at(2).value), text_of(r.at(3).value),
                   text_of(r.at(4).value), text_of(r.at(5).value)});
  return out;
}

std::string estoque_create_statement(bool with_supplier_fk) {
  std::vector<std::string> lines;
  lines.push_back("    ID INTEGER GENERATED BY DEFAULT AS IDENTITY NOT NULL PRIMARY KEY");
  for (std::size_t i = 0; i < std::size(kEstoqueColumns); ++i) {
    const auto& c = kEstoqueColumns[i];
    lines.push_back(fmt::format("    {} {}", c.name, c.type));
    // QTD_DISPONIVEL sits between QTD_RESERVADA and PESO in the table's order.
    if (c.name == "QTD_RESERVADA") lines.push_back(fmt::format("    QTD_DISPONIVEL {}", kQtdDisponivelType));
  }
  lines.push_back("    CONSTRAINT UQ_ESTOQUE_CODIGO_BARRAS UNIQUE (CODIGO_BARRAS)");
  if (with_supplier_fk)
    lines.push_back(
        "    CONSTRAINT FK_ESTOQUE_FORNECEDOR FOREIGN KEY (ID_FORNECEDOR) REFERENCES FORNECEDORES (ID) ON DELETE SET "
        "NULL");
  return "CREATE TABLE ESTOQUE (\n" + fmt::format("{}", fmt::join(lines, ",\n")) + "\n)";
}

std::string build_estoque_copy_columns(const V33State& state) {
  std::vector<std::string> targets, sources;
  auto push_copy_column = [&](std::string_view target, std::string_view source) {
    targets.emplace_back(target);
    sources.emplace_back(source);
  };
  for (const auto& rule : kProductCopy) {
    bool has = rule.needs.empty() || state.servicos_columns.contains(std::string(rule.needs));
    push_copy_column(rule.target, has ? rule.present : rule.absent);
  }
  for (const auto& f : kFiscalCopy) {
    if (state.fiscal_exists && state.fiscal_columns.contains(std::string(f.column))) {
      push_copy_column(f.column, f.fallback == "NULL" ? fmt::format("pf.{}", f.column)
                                                      : fmt::format("COALESCE(pf.{}, {})", f.column, f.fallback));
    } else {
      push_copy_column(f.column, f.fallback);
    }
  }
  return fmt::format(
      "INSERT INTO ESTOQUE ({})\nSELECT {}\nFROM PRODUTOS_SERVICOS p{}\nWHERE NOT EXISTS (SELECT 1 FROM ESTOQUE e "
      "WHERE e.ID = p.ID)",
      fmt::join(targets, ", "), fmt::join(sources, ", "),
      state.fiscal_exists ? " LEFT JOIN PRODUTOS_FISCAL pf ON pf.PRODUTO_ID = p.ID" : "");
}

std::string foreign_key_rule_clause(std::string_view keywords, std::string_view rule) {
  std::string r = ascii_upper(common::trim_ascii_ws(rule));
  if (r == "CASCADE" || r == "SET NULL" || r == "SET DEFAULT") return fmt::format(" {} {}", keywords, r);
  return {};
}

std::string repointed_foreign_key_name(std::string_view table, std::string_view column, std::size_t position) {
  std::string base = fmt::format("FK_{}_{}", table, column);
  if (base.size() <= 27) return base + "_EST";
  return fmt::format("FK_{}_EST_{}", table.substr(0, 18), position);
}

std::string build_v33_script(const V33State& s) {
  std::string out = "SET BAIL ON;\n";
  auto statement = [&](const std::string& text) {
    out += text;
    out += ";\nCOMMIT;\n";
  };
  // Dropping a table (or a key on it) needs it unused by every other
  // connection. isql's own DDL transaction would wait for that without end,
  // so these statements run in transactions of the script's own that wait a
  // little and then fail with "object ... is in use".
  bool own_transactions = false;
  auto exclusive = [&](const std::string& text) {
    if (!own_transactions) out += "SET AUTODDL OFF;\n";
    own_transactions = true;
    out += fmt::format("SET TRANSACTION WAIT LOCK TIMEOUT {};\n", kV33LockWaitSeconds);
    statement(text);
  };
  if (s.estoque_exists) {
    for (const auto& c : s.missing_columns) statement(add_column_statement(c));
    if (s.qtd_disponivel_missing) statement(qtd_disponivel_statement());
  } else {
    statement(estoque_create_statement(s.fornecedores_exists));
  }
  for (const auto& i : s.missing_indexes) statement(create_index_statement(i));

  if (s.servicos_exists) {
    statement(build_estoque_copy_columns(s));
    // Stops the script (a division by zero) before anything is dropped when
    // the copy left ESTOQUE with fewer rows than the legacy table.
    out +=
        "SET TERM ^ ;\n"
        "EXECUTE BLOCK AS\n"
        "DECLARE VARIABLE cnt_old INTEGER;\n"
        "DECLARE VARIABLE cnt_new INTEGER;\n"
        "DECLARE VARIABLE max_id INTEGER;\n"
        "DECLARE VARIABLE next_id INTEGER;\n"
        "DECLARE VARIABLE dummy INTEGER;\n"
        "BEGIN\n"
        "SELECT COUNT(*) FROM PRODUTOS_SERVICOS INTO :cnt_old;\n"
        "SELECT COUNT(*) FROM ESTOQUE INTO :cnt_new;\n"
        "IF (:cnt_new < :cnt_old) THEN\n"
        "BEGIN\n"
        "SELECT 1 / 0 FROM RDB$DATABASE INTO :dummy;\n"
        "END\n"
        "SELECT COALESCE(MAX(ID), 0) FROM ESTOQUE INTO :max_id;\n"
        "next_id = :max_id + 1;\n"
        "EXECUTE STATEMENT 'ALTER TABLE ESTOQUE ALTER COLUMN ID RESTART WITH ' || CAST(:next_id AS VARCHAR(20));\n"
        "END^\n"
        "SET TERM ; ^\n"
        "COMMIT;\n";
    for (std::size_t i = 0; i < s.foreign_keys.size(); ++i) {
      const auto& fk = s.foreign_keys[i];
      if (is_legacy_or_estoque(fk.table)) continue;
      exclusive(fmt::format("ALTER TABLE {} DROP CONSTRAINT {}", fk.table, fk.constraint));
      exclusive(fmt::format("ALTER TABLE {} ADD CONSTRAINT {} FOREIGN KEY ({}) REFERENCES ESTOQUE (ID){}{}", fk.table,
                            repointed_foreign_key_name(fk.table, fk.column, i + 1), fk.column,
                            foreign_key_rule_clause("ON DELETE", fk.delete_rule),
                            foreign_key_rule_clause("ON UPDATE", fk.update_rule)));
    }
    if (s.fiscal_exists) exclusive("DROP TABLE PRODUTOS_FISCAL");
    exclusive("DROP TABLE PRODUTOS_SERVICOS");
  } else if (s.fiscal_exists) {
    exclusive("DROP TABLE PRODUTOS_FISCAL");
  }
  for (const auto& b : s.boleto_tables) {
    for (const auto& fk : b.foreign_keys) exclusive(fmt::format("ALTER TABLE {} DROP CONSTRAINT {}", b.table, fk));
    exclusive("DROP TABLE " + b.table);
  }
  out += "QUIT;\n";
  return out;
}

std::optional<fs::path> backup_before_v33(const ToolEnv& tools) {
  const fs::path file = database_file_setting();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto gbak = tools.find_tool("gbak");
  if (!gbak) return std::nullopt;
  auto backup = load_db_credentials(CredentialKind::Backup);
  if (!backup) return std::nullopt;

  const fs::path folder = file.parent_path() / "backups";
  fs::create_directories(folder, ec);
  const fs::path target = folder / ("pre-v33-estoque-" + local_timestamp() + ".fbk");

  platform::ChildCommand command;
  command.program = *gbak;
  command.args = {"-b", "-g"};
  if (backup->role && !common::trim_ascii_ws(*backup->role).empty()) {
    // The role is an argument of its own, but it still must be a plain name.
    auto role = checked_firebird_name(*backup->role);
    if (!role) return std::nullopt;
    command.args.push_back("-role");
    command.args.push_back(*role);
  }
  command.args.push_back(owner_connection_string(file.string()));
  command.args.push_back(target.string());
  set_tool_environment(command, *gbak, backup->user, backup->password);
  command.time_limit = std::max(tools.time_limit, kBackupTimeLimit);
  auto r = tools.run(command);
  if (r && r->succeeded() && fs::is_regular_file(target, ec)) return target;
  fs::remove(target, ec);
  return std::nullopt;
}

TextResult<> ensure_estoque_v33(const DbPool& pool) { return ensure_estoque_v33(pool, process_flag(), system_tools()); }

TextResult<> ensure_estoque_v33(const DbPool& pool, SchemaStepFlag& flag, const ToolEnv& tools) {
  std::lock_guard lock(flag.mutex);
  if (flag.done.load()) return {};
  auto r = run_v33(pool, tools);
  if (r) flag.done.store(true);
  return r;
}

void reset_estoque_v33_check() {
  auto& flag = process_flag();
  std::lock_guard lock(flag.mutex);
  flag.done.store(false);
}

}  // namespace qv::db
