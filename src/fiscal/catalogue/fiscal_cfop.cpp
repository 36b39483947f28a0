/*
 * Serves the CFOP list, the CFOP rules and the natures of operation over the dispatcher. The
 * operations that read or write the two tables first call ensure_cfop_seed, which prepares the
 * schema and fills an empty table from the built-in lists; the rule operations work on the payload
 * alone. Payload readers return nothing for a missing or wrongly typed member, and each caller
 * then chooses a default or an error. Statements and their readers are tied by column position, so
 * a change to one must be made in the other. Saving or deleting a nature replies with the fresh
 * list.
 */
#include "fiscal/catalogue/fiscal_cfop.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "common/text.hpp"
#include "db/transaction.hpp"
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"
#include "fiscal/fiscal_schema.hpp"

namespace qv::fiscal {

namespace {

// Both counts take in inactive rows. A table whose rows have all been deactivated is therefore not
// empty, and the defaults do not come back.
constexpr std::string_view kCountCfop = "SELECT COUNT(*) FROM FISCAL_CFOP";
constexpr std::string_view kCountNaturezas = "SELECT COUNT(*) FROM FISCAL_NATUREZAS_OP";
// MATCHING (CODIGO) rewrites the row that already has the code instead of failing on it. The
// twelve markers follow the order of the array in insert_cfop_list; the active flag and the table
// version are fixed in the text.
constexpr std::string_view kUpsertCfop =
    "UPDATE OR INSERT INTO FISCAL_CFOP (CODIGO, TITULO, DESCRICAO, TIPO_MOV, ESCOPO, IND_NFE, IND_NFCE, "
    "IND_DEVOLUCAO, IND_ST, IND_BONIFICACAO, IND_TRANSFERENCIA, IND_EXC_IBSCBS, ATIVO, VERSAO_TABELA) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 'IT2023.002-v2.10') MATCHING (CODIGO)";
// cfop_item and the filters in cfop_list read these columns by position, counted from 0: TIPO_MOV
// is 3, IND_NFCE 6, IND_EXC_IBSCBS 11. A new column belongs at the end, or those numbers must move
// with it.
constexpr std::string_view kListCfop =
    "SELECT CODIGO, TITULO, DESCRICAO, TIPO_MOV, ESCOPO, IND_NFE, IND_NFCE, IND_DEVOLUCAO, IND_ST, "
    "IND_BONIFICACAO, IND_TRANSFERENCIA, IND_EXC_IBSCBS, VERSAO_TABELA FROM FISCAL_CFOP WHERE ATIVO = 1 "
    "ORDER BY CODIGO";
// The fifteen markers stand in the same order as in kUpdateNatureza, which lets naturezas_save
// bind one parameter list to either statement.
constexpr std::string_view kInsertNatureza =
    "INSERT INTO FISCAL_NATUREZAS_OP (NOME, NAT_OP_TEXTO, TP_NF, FIN_NFE, CFOP_INTERNO, CFOP_EXTERNO, "
    "CFOP_EXTERIOR, CFOP_ST_INTERNO, CFOP_ST_EXTERNO, MOVIMENTA_ESTOQUE, GERA_FINANCEIRO, PADRAO_VENDA, "
    "PADRAO_DEVOLUCAO, CST_IBS_CBS_PADRAO, CCLASS_TRIB_PADRAO, ATIVO) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";
// ATIVO is not set here, so saving a deactivated nature changes its fields but does not bring it
// back to the list.
constexpr std::string_view kUpdateNatureza =
    "UPDATE FISCAL_NATUREZAS_OP SET NOME = ?, NAT_OP_TEXTO = ?, TP_NF = ?, FIN_NFE = ?, CFOP_INTERNO = ?, "
    "CFOP_EXTERNO = ?, CFOP_EXTERIOR = ?, CFOP_ST_INTERNO = ?, CFOP_ST_EXTERNO = ?, MOVIMENTA_ESTOQUE = ?, "
    "GERA_FINANCEIRO = ?, PADRAO_VENDA = ?, PADRAO_DEVOLUCAO = ?, CST_IBS_CBS_PADRAO = ?, "
    "CCLASS_TRIB_PADRAO = ? WHERE ID = ?";
// The default for sales comes first, then the default for returns, then the others by ID.
// natureza_item reads the columns by position.
constexpr std::string_view kListNaturezas =
    "SELECT ID, NOME, NAT_OP_TEXTO, TP_NF, FIN_NFE, CFOP_INTERNO, CFOP_EXTERNO, CFOP_EXTERIOR, CFOP_ST_INTERNO, "
    "CFOP_ST_EXTERNO, MOVIMENTA_ESTOQUE, GERA_FINANCEIRO, PADRAO_VENDA, PADRAO_DEVOLUCAO, CST_IBS_CBS_PADRAO, "
    "CCLASS_TRIB_PADRAO, ATIVO FROM FISCAL_NATUREZAS_OP WHERE ATIVO = 1 "
    "ORDER BY PADRAO_VENDA DESC, PADRAO_DEVOLUCAO DESC, ID";

constexpr std::string_view kNomeRequired = "Informe o nome da Natureza de Operação.";
constexpr std::string_view kBadCfopInterno = "Informe um CFOP Interno válido com 4 dígitos.";
constexpr std::string_view kBadCfopExterno = "Informe um CFOP Externo (Interestadual) válido com 4 dígitos.";
constexpr std::string_view kBadNaturezaId = "ID da Natureza de Operação inválido.";

// A null CFOP cell is an empty view.
struct DefaultNatureza {
  std::string_view nome, nat_op;
  int64_t tp_nf, fin_nfe;
  // An empty view here is stored as NULL through cell(), not as an empty text.
  std::string_view interno, externo, exterior, st_interno, st_externo;
  // Flags are held as 0 or 1 in int64_t, the type they are bound with.
  int64_t estoque, financeiro, padrao_venda, padrao_devolucao;
  std::string_view cst, cclass;
};

// Just one row is the default for sales and one other the default for returns; keep it so when
// editing, since the insert does not check it. The array size must match the rows: a larger one
// would add blank natures. Row order matters too, as the listing falls back on the ID.
constexpr std::array<DefaultNatureza, 11> kDefaultNaturezas = {{
    {"Venda de Mercadoria (Revenda)", "VENDA DE MERCADORIA", 1, 1, "5102", "6102", "7102", "5405", "6404", 1, 1, 1,
     0, "000", "000001"},
    {"Venda de Produção Própria", "VENDA DE PRODUCAO DO ESTABELECIMENTO", 1, 1, "5101", "6101", "7101", "5401",
     "6401", 1, 1, 0, 0, "000", "000001"},
    {"Venda c/ Substituição Tributária (Substituído)", "VENDA MERCADORIA SUJEITA A ST", 1, 1, "5405", "6404", "",
     "5405", "6404", 1, 1, 0, 0, "000", "000001"},
    {"Venda Interestadual p/ Não Contribuinte", "VENDA A CONSUMIDOR NAO CONTRIBUINTE", 1, 1, "5102", "6108", "",
     "5405", "6404", 1, 1, 0, 0, "000", "000001"},
    {"Devolução de Venda (Cliente / Troca)", "DEVOLUCAO DE VENDA DE MERCADORIA", 0, 4, "1202", "2202", "3202", "1411",
     "2411", 1, 1, 0, 1, "000", "000001"},
    {"Devolução de Compra (Fornecedor)", "DEVOLUCAO DE COMPRA PARA COMERCIALIZACAO", 1, 4, "5202", "6202", "7202",
     "5411", "6411", 1, 1, 0, 0, "000", "000001"},
    {"Remessa para Conserto / Reparo (OS)", "REMESSA PARA CONSERTO OU REPARO", 1, 1, "5915", "6915", "", "", "", 0,
     0, 0, 0, "410", "410001"},
    {"Retorno de Conserto / Reparo (OS)", "RETORNO DE MERCADORIA RECEBIDA P/ CONSERTO", 1, 1, "5916", "6916", "", "",
     "", 0, 0, 0, 0, "410", "410001"},
    {"Remessa em Bonificação, Doação ou Brinde", "REMESSA EM BONIFICACAO OU BRINDE", 1, 1, "5910", "6910", "", "", "",
     1, 0, 0, 0, "000", "000001"},
    {"Transferência de Mercadoria entre Filiais", "TRANSFERENCIA DE MERCADORIA", 1, 1, "5152", "6152", "", "5409",
     "6409", 1, 0, 0, 0, "410", "410001"},
    {"Compra para Comercialização (Entrada)", "COMPRA PARA COMERCIALIZACAO", 0, 1, "1102", "2102", "3102", "1403",
     "2403", 1, 1, 0, 0, "000", "000001"},
}};

// ---- row readers ----------------------------------------------------------

// Texts lose their trailing white space (CHAR padding); integers read as
// their digits; anything else is empty.
std::string col_text(const db::ResultRow& row, size_t i) {
  // A position beyond the row reads as empty, like a NULL cell.
  if (i >= row.size()) return {};
  const auto& v = row[i].value;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = *s;
    // The trim takes both ends, so the kept length is the trimmed part's offset plus its size: two
    // blanks, AB and two blanks give 2 + 2 = 4 characters, which keeps the leading blanks.
    const std::string_view trimmed = common::trim_unicode_ws(t);
    if (trimmed.empty()) return {};
    // Only the end: leading blanks are part of the value.
    return std::string(t.substr(0, static_cast<size_t>(trimmed.data() - t.data()) + trimmed.size()));
  }
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<db::Int128Text>(&v)) return b->digits;
  return {};
}

// NULL, text and a position beyond the row read as 0, so a flag column that is NULL reads as
// false.
int64_t col_i64(const db::ResultRow& row, size_t i) {
  if (i >= row.size()) return 0;
  if (const auto* n = std::get_if<int64_t>(&row[i].value)) return *n;
  return 0;
}

bool col_flag(const db::ResultRow& row, size_t i) { return col_i64(row, i) != 0; }

// ---- payload readers ------------------------------------------------------

const json* member(const json& payload, std::string_view key) {
  // A payload that is not an object has no members, so an operation called with null runs on its
  // defaults or reports the first required field.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// The text is returned as it is, neither trimmed nor checked. An empty text counts as present, so
// value_or replaces only a missing member or one of another type.
std::optional<std::string> text_of(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A number without fraction that fits a signed 64-bit integer.
std::optional<int64_t> integer_of(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (!v) return std::nullopt;
  // Unsigned values are tested first, since is_number_integer() is true for them too. One above
  // the signed maximum, such as 9223372036854775808, gives nothing instead of turning negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// Only JSON true and false count; 1, 0 or "true" are treated as missing.
std::optional<bool> boolean_of(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// The four digits of a JSON text, when it has exactly four.
std::optional<std::string> cfop_of(const json& payload, std::string_view key) {
  auto t = text_of(payload, key);
  if (!t) return std::nullopt;
  // Separators are dropped before counting, so 5.102 is read as 5102, while 510 or 51020 gives
  // nothing. Whether the code exists in the CFOP table is not checked here.
  std::string d = common::digits_only(*t);
  if (d.size() != 4) return std::nullopt;
  return d;
}

// std::monostate is the parameter's null, so a missing optional CFOP is written as NULL.
db::Param text_or_null(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return *s;
}

std::string error_text(const db::DbError& e) { return db::db_error_message(e); }

// ---- seeding --------------------------------------------------------------

db::ClientResult<int64_t> count_of(db::ClientResult<std::vector<db::ResultRow>> rows) {
  // The database error is passed on whole, so that the transaction wrapper around seed_table still
  // gets it as a DbError, not as text.
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return 0;
  return col_i64(rows->front(), 0);
}

// Stops at the first failed row and returns its error to the transaction, so the list is not left
// half written.
db::ClientResult<void> insert_cfop_list(db::Tx& tx) {
  for (const auto& e : builtin_cfop_list()) {
    // The values must keep the column order of kUpsertCfop. The views are copied into strings and
    // the flags widened to int64_t, the types a parameter holds.
    const std::array<db::Param, 12> p = {
        std::string(e.code),      std::string(e.title),        std::string(e.description),
        std::string(e.kind),      std::string(e.scope),        int64_t{e.nfe},
        int64_t{e.nfce},          int64_t{e.devolucao},        int64_t{e.st},
        int64_t{e.bonificacao},   int64_t{e.transferencia},    int64_t{e.exc_ibs_cbs}};
    if (auto r = tx.exec(kUpsertCfop, p); !r) return r;
  }
  return {};
}

// The counterpart of text_or_null for the built-in rows, where an empty view stands for NULL.
db::Param cell(std::string_view s) {
  if (s.empty()) return std::monostate{};
  return std::string(s);
}

db::ClientResult<void> insert_default_naturezas(db::Tx& tx) {
  for (const auto& n : kDefaultNaturezas) {
    // Same order as the markers of kInsertNatureza, and as the list built in naturezas_save. Name
    // and text are bound as they are; the CFOPs and tax codes go through cell().
    const std::array<db::Param, 15> p = {
        std::string(n.nome), std::string(n.nat_op), n.tp_nf,         n.fin_nfe,          cell(n.interno),
        cell(n.externo),     cell(n.exterior),      cell(n.st_interno), cell(n.st_externo), n.estoque,
        n.financeiro,        n.padrao_venda,        n.padrao_devolucao, cell(n.cst),        cell(n.cclass)};
    if (auto r = tx.exec(kInsertNatureza, p); !r) return r;
  }
  return {};
}

// A table is filled only while it holds no row, all of it in one
// transaction. Server and terminals share the database, so a lock inside one
// process is not enough: the writer first takes the row lock of the
// company's fiscal row (the fiscal schema step always leaves row 1 there)
// and counts again under it. A second writer waits for the first, meets its
// commit as a lock conflict, and its rerun counts the rows the first wrote.
constexpr std::string_view kSeedGate = "SELECT ID FROM EMPRESA_FISCAL WHERE ID = 1 WITH LOCK";

// The fill function gets the open transaction and must do all its writing through it. The body may
// run more than once, so it keeps nothing between runs and starts again from the count.
template <class Fill>
std::expected<void, std::string> seed_table(const db::DbPool& pool, std::string_view count_sql, Fill fill) {
  auto r = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2,
                                         [&](db::Tx& tx) -> db::ClientResult<void> {
    auto n = count_of(tx.query(count_sql));
    if (!n) return std::unexpected(std::move(n.error()));
    // The usual way out: once the table has rows, a call costs one count and takes no lock.
    if (*n > 0) return {};
    if (auto g = tx.query(kSeedGate); !g) return std::unexpected(std::move(g.error()));
    // Read committed lets this second count see rows that another writer committed after the first
    // one. Under a snapshot it would repeat the old 0 and the table would be filled twice.
    n = count_of(tx.query(count_sql));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > 0) return {};
    return fill(tx);
  });
  if (!r) return std::unexpected(error_text(r.error()));
  return {};
}

// ---- CFOP list ------------------------------------------------------------

json cfop_item(const db::ResultRow& row) {
  // The positions are those of kListCfop. The flag columns become JSON booleans, and a NULL text
  // becomes an empty one.
  return json{{"codigo", col_text(row, 0)},       {"titulo", col_text(row, 1)},
              {"descricao", col_text(row, 2)},    {"tipoMov", col_text(row, 3)},
              {"escopo", col_text(row, 4)},       {"indNfe", col_flag(row, 5)},
              {"indNfce", col_flag(row, 6)},      {"indDevolucao", col_flag(row, 7)},
              {"indSt", col_flag(row, 8)},        {"indBonificacao", col_flag(row, 9)},
              {"indTransferencia", col_flag(row, 10)}, {"indExcIbsCbs", col_flag(row, 11)},
              {"versaoTabela", col_text(row, 12)}};
}

// Reads all active rows and filters them here. The filters add up: with "nfceOnly" and "stOnly"
// both true, a row needs both flags. A missing or empty filter lets every row pass.
DispatchOutcome cfop_list(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_cfop_seed(pool); !s) return DispatchOutcome::fail(s.error());
  // The search text is lowered like the row text it is compared with below, while kind and scope
  // are raised to capitals and compared whole with the stored values.
  const std::string q = common::ascii_lower(trimmed(text_of(payload, "q").value_or("")));
  const std::string tipo = common::ascii_upper(trimmed(text_of(payload, "tipoMov").value_or("")));
  const std::string escopo = common::ascii_upper(trimmed(text_of(payload, "escopo").value_or("")));
  const bool nfce_only = boolean_of(payload, "nfceOnly").value_or(false);
  const bool st_only = boolean_of(payload, "stOnly").value_or(false);
  const bool dev_only = boolean_of(payload, "devolucaoOnly").value_or(false);
  const bool exc_only = boolean_of(payload, "excIbsCbsOnly").value_or(false);

  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(kListCfop); });
  if (!rows) return DispatchOutcome::fail(error_text(rows.error()));

  json items = json::array();
  for (const auto& row : *rows) {
    if (!tipo.empty() && col_text(row, 3) != tipo) continue;
    if (!escopo.empty() && col_text(row, 4) != escopo) continue;
    if (nfce_only && !col_flag(row, 6)) continue;
    if (st_only && !col_flag(row, 8)) continue;
    if (dev_only && !col_flag(row, 7)) continue;
    if (exc_only && !col_flag(row, 11)) continue;
    if (!q.empty()) {
      // Code, title and description are joined with blanks, so one search text can hit any of
      // them, and the end of one field does not run into the start of the next.
      const std::string hay = common::ascii_lower(col_text(row, 0) + " " + col_text(row, 1) + " " + col_text(row, 2));
      if (hay.find(q) == std::string::npos) continue;
    }
    items.push_back(cfop_item(row));
  }
  // Taken before the items are moved into the reply, which would leave the array empty.
  const size_t count = items.size();
  return DispatchOutcome::of(json{{"success", true}, {"count", count}, {"items", std::move(items)}});
}

// ---- CFOP rules over the IPC command ---------------------------------------

DispatchOutcome cfop_resolve(const json& payload) {
  // The nature's CFOPs go to the rule as the payload has them, missing ones as nullopt. They do
  // not pass through cfop_of, so no digit count is enforced here.
  NatureCfops nature{text_of(payload, "cfopInterno"), text_of(payload, "cfopExterno"),
                     text_of(payload, "cfopStInterno"), text_of(payload, "cfopStExterno")};
  // An empty payload resolves with an empty CFOP, model 55, the value 1 for "tpNf", "finNfe" and
  // "idDest", and no ST.
  const std::string cfop = resolve_cfop(text_of(payload, "cfop").value_or(""), text_of(payload, "modelo").value_or("55"),
                                        integer_of(payload, "tpNf").value_or(1), integer_of(payload, "finNfe").value_or(1),
                                        integer_of(payload, "idDest").value_or(1),
                                        boolean_of(payload, "isSt").value_or(false), nature);
  // Details come from the built-in list, not from the table, so this operation needs no pool. A
  // CFOP not in that list still succeeds, with "info" null.
  json info = nullptr;
  if (auto e = find_builtin_cfop(cfop))
    info = json{{"codigo", e->code},   {"titulo", e->title},           {"indNfce", e->nfce},
                {"indSt", e->st},      {"indDevolucao", e->devolucao}, {"indExcIbsCbs", e->exc_ibs_cbs}};
  return DispatchOutcome::of(json{{"success", true}, {"cfop", cfop}, {"info", std::move(info)}});
}

// A CFOP that breaks a rule is still a successful call: "success" says that the check ran, "valid"
// and "errors" say how it ended. Missing members take the defaults below, among them "isSimples"
// true and CSOSN 102.
DispatchOutcome cfop_validate(const json& payload) {
  auto v = validate_cfop(text_of(payload, "cfop").value_or(""), text_of(payload, "modelo").value_or("55"),
                         integer_of(payload, "tpNf").value_or(1), integer_of(payload, "finNfe").value_or(1),
                         integer_of(payload, "idDest").value_or(1), text_of(payload, "csosn").value_or("102"),
                         text_of(payload, "cstIcms").value_or("00"), boolean_of(payload, "isSimples").value_or(true),
                         boolean_of(payload, "exclusivoIbsCbs").value_or(false));
  return DispatchOutcome::of(
      json{{"success", true}, {"valid", v.valid}, {"errors", v.errors}, {"warnings", v.warnings}});
}

// The reply repeats the CFOP and purpose really used, so a caller that left them out sees the
// defaults 5102 and REVENDA.
DispatchOutcome cfop_convert_purchase(const json& payload) {
  const std::string cfop = text_of(payload, "cfop").value_or("5102");
  const std::string finalidade = text_of(payload, "finalidade").value_or("REVENDA");
  return DispatchOutcome::of(json{{"success", true},
                                  {"cfopOrigem", cfop},
                                  {"finalidade", finalidade},
                                  {"cfopEntrada", convert_purchase_cfop(cfop, finalidade)}});
}

// ---- natures of operation ---------------------------------------------------

json natureza_item(const db::ResultRow& row) {
  // The positions are those of kListNaturezas. Since that query takes only active rows, "ativo" is
  // true in each item of the list.
  return json{{"id", col_i64(row, 0)},
              {"nome", col_text(row, 1)},
              {"natOpTexto", col_text(row, 2)},
              {"tpNf", col_i64(row, 3)},
              {"finNfe", col_i64(row, 4)},
              {"cfopInterno", col_text(row, 5)},
              {"cfopExterno", col_text(row, 6)},
              {"cfopExterior", col_text(row, 7)},
              {"cfopStInterno", col_text(row, 8)},
              {"cfopStExterno", col_text(row, 9)},
              {"movimentaEstoque", col_flag(row, 10)},
              {"geraFinanceiro", col_flag(row, 11)},
              {"padraoVenda", col_flag(row, 12)},
              {"padraoDevolucao", col_flag(row, 13)},
              {"cstIbsCbsPadrao", col_text(row, 14)},
              {"cClassTribPadrao", col_text(row, 15)},
              {"ativo", col_flag(row, 16)}};
}

// Also the reply of a save and of a delete, which lets the caller redraw its list without a second
// request.
DispatchOutcome naturezas_list(const db::DbPool& pool) {
  if (auto s = ensure_cfop_seed(pool); !s) return DispatchOutcome::fail(s.error());
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(kListNaturezas); });
  if (!rows) return DispatchOutcome::fail(error_text(rows.error()));
  json items = json::array();
  for (const auto& row : *rows) items.push_back(natureza_item(row));
  return DispatchOutcome::of(json{{"success", true}, {"items", std::move(items)}});
}

struct NaturezaInput {
  // Its presence selects the update statement and adds the last parameter, so the two stay in
  // step.
  std::optional<int64_t> id;  // an update when set
  std::string nome, nat_op;
  int64_t tp_nf = 1, fin_nfe = 1;
  std::string interno, externo;
  // Nothing here means NULL in the table; the two CFOPs above are required and so are plain texts.
  std::optional<std::string> exterior, st_interno, st_externo;
  int64_t estoque = 1, financeiro = 1, padrao_venda = 0, padrao_devolucao = 0;
  std::string cst, cclass;
};

// Turns the payload into values ready to bind, or gives the message for the first required field
// that fails: name, then internal CFOP, then external CFOP. It touches no database, so a refused
// payload changes no nature.
std::expected<NaturezaInput, std::string> read_natureza(const json& payload) {
  NaturezaInput n;
  // A missing, zero or negative id means a new nature, not an error.
  if (auto id = integer_of(payload, "id"); id && *id > 0) n.id = *id;
  const std::string nome = trimmed(text_of(payload, "nome").value_or(""));
  if (nome.empty()) return std::unexpected(std::string(kNomeRequired));
  n.nome = common::first_chars(nome, 120);
  std::string nat = trimmed(text_of(payload, "natOpTexto").value_or(""));
  // The whole name is used, not the one cut to 120, though the next line cuts it to 60 anyway.
  // Capitals come before that cut, so the limit counts the characters that are stored.
  if (nat.empty()) nat = nome;
  n.nat_op = common::first_chars(common::to_upper_unicode(nat), 60);
  const auto tp = integer_of(payload, "tpNf");
  // Only a given value of 0 or less makes it 0. A missing one gives 1, and so does 5.
  n.tp_nf = tp && *tp <= 0 ? 0 : 1;
  // Values outside 1 to 6 are drawn to the nearer end: 0 becomes 1 and 9 becomes 6.
  n.fin_nfe = std::clamp<int64_t>(integer_of(payload, "finNfe").value_or(1), 1, 6);
  auto interno = cfop_of(payload, "cfopInterno");
  if (!interno) return std::unexpected(std::string(kBadCfopInterno));
  n.interno = *interno;
  auto externo = cfop_of(payload, "cfopExterno");
  if (!externo) return std::unexpected(std::string(kBadCfopExterno));
  n.externo = *externo;
  // These three are optional: a missing one and one without exactly four digits both become NULL,
  // with no message.
  n.exterior = cfop_of(payload, "cfopExterior");
  n.st_interno = cfop_of(payload, "cfopStInterno");
  n.st_externo = cfop_of(payload, "cfopStExterno");
  // Compares an optional with a bool, which a missing member never equals. Stock and finance are
  // thus on unless the payload says false, and the two default flags below are off unless it says
  // true.
  n.estoque = boolean_of(payload, "movimentaEstoque") == false ? 0 : 1;
  n.financeiro = boolean_of(payload, "geraFinanceiro") == false ? 0 : 1;
  n.padrao_venda = boolean_of(payload, "padraoVenda") == true ? 1 : 0;
  n.padrao_devolucao = boolean_of(payload, "padraoDevolucao") == true ? 1 : 0;
  std::string cst = trimmed(text_of(payload, "cstIbsCbsPadrao").value_or(""));
  // A blank code gets the same default as most built-in natures, 000 here and 000001 below; longer
  // texts are cut to 6 and 16 characters.
  n.cst = common::first_chars(cst.empty() ? "000" : cst, 6);
  std::string cclass = trimmed(text_of(payload, "cClassTribPadrao").value_or(""));
  n.cclass = common::first_chars(cclass.empty() ? "000001" : cclass, 16);
  return n;
}

DispatchOutcome naturezas_save(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_cfop_seed(pool); !s) return DispatchOutcome::fail(s.error());
  auto n = read_natureza(payload);
  if (!n) return DispatchOutcome::fail(n.error());
  // The fifteen values follow the markers of both statements. The list is built outside the
  // transaction and only read inside, so a rerun binds the same values.
  std::vector<db::Param> p = {n->nome,         n->nat_op,          n->tp_nf,        n->fin_nfe,
                              n->interno,      n->externo,         text_or_null(n->exterior),
                              text_or_null(n->st_interno),         text_or_null(n->st_externo),
                              n->estoque,      n->financeiro,      n->padrao_venda, n->padrao_devolucao,
                              n->cst,          n->cclass};
  // The sixteenth value, for the WHERE of the update; the insert has no marker for it.
  if (n->id) p.emplace_back(*n->id);
  // The flag resets and the write are one unit: a failed write, or two saves
  // at once, never leave the defaults cleared or doubled. Two resets meet on
  // the rows' locks; the later one reruns and clears the flag just written.
  auto r = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2, [&](db::Tx& tx) -> db::ClientResult<void> {
    // The flag is cleared on every row before the write. After it, the reset would also wipe the
    // flag of the nature being saved.
    if (n->padrao_venda)
      if (auto e = tx.exec("UPDATE FISCAL_NATUREZAS_OP SET PADRAO_VENDA = 0"); !e) return e;
    if (n->padrao_devolucao)
      if (auto e = tx.exec("UPDATE FISCAL_NATUREZAS_OP SET PADRAO_DEVOLUCAO = 0"); !e) return e;
    // The last statement's result decides the transaction's.
    return tx.exec(n->id ? kUpdateNatureza : kInsertNatureza, p);
  });
  if (!r) return DispatchOutcome::fail(error_text(r.error()));
  return naturezas_list(pool);
}

// Deactivates the row instead of removing it, so its ID stays valid for whatever refers to it, and
// the table still counts as seeded.
DispatchOutcome naturezas_delete(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_cfop_seed(pool); !s) return DispatchOutcome::fail(s.error());
  auto id = integer_of(payload, "id");
  // Unlike in a save, where it means a new nature, an id that is missing or not positive is
  // refused here.
  if (!id || *id <= 0) return DispatchOutcome::fail(std::string(kBadNaturezaId));
  const std::array<db::Param, 1> p = {*id};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.exec("UPDATE FISCAL_NATUREZAS_OP SET ATIVO = 0 WHERE ID = ?", p);
  });
  if (!r) return DispatchOutcome::fail(error_text(r.error()));
  return naturezas_list(pool);
}

}  // namespace

// The schema step must come first, since the seeding counts rows in its tables and locks the
// company's fiscal row. Each table is then filled in a transaction of its own: if the natures
// fail, the CFOP list stays, and the next call finds it filled and goes on with the natures.
std::expected<void, std::string> ensure_cfop_seed(const db::DbPool& pool) {
  if (auto s = ensure_fiscal_schema(pool); !s) return s;
  if (auto s = seed_table(pool, kCountCfop, insert_cfop_list); !s) return s;
  return seed_table(pool, kCountNaturezas, insert_default_naturezas);
}

// Names must match exactly. Any other gives not_mine(), which differs from a failure, so the
// caller can tell an unknown operation from one that went wrong.
DispatchOutcome fiscal_cfop_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "fiscal.cfop.list") return cfop_list(pool, payload);
  if (operation == "fiscal.cfop.resolve") return cfop_resolve(payload);
  if (operation == "fiscal.cfop.validate") return cfop_validate(payload);
  if (operation == "fiscal.cfop.convertPurchase") return cfop_convert_purchase(payload);
  if (operation == "fiscal.naturezas.list") return naturezas_list(pool);
  if (operation == "fiscal.naturezas.save") return naturezas_save(pool, payload);
  if (operation == "fiscal.naturezas.delete") return naturezas_delete(pool, payload);
  return DispatchOutcome::not_mine();
}

}  // namespace qv::fiscal
