/*
 * Turns a stored sale, service order, quote, DAV, sales order or imported purchase into the JSON
 * that fills in an NF-e: the recipient, the items and the operation's fixed fields.
 * import_nfe_origin checks the id, normalises the kind, has the schema ensured and then runs
 * build_origin_nfe_data on a pooled connection. Purchases take a path of their own; the other
 * kinds are rows of one table that pairs their SQL with the function reading its result. Columns
 * are read by position throughout, so each SELECT list and its reader must change together.
 */
#include "fiscal/nfe/fiscal_nfe_origin.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_schema.hpp"

namespace qv::fiscal {

namespace {

constexpr std::string_view kMissingId = "Informe o número/ID do documento para importação.";
// Also the answer to a payload with no usable kind, since origin_kind then gives an empty string,
// which matches no entry.
constexpr std::string_view kBadKind =
    "Origem inválida para importação na NF-e. Use VENDA, COMPRA, OS, ORCAMENTO, DAV ou PEDIDO_VENDA.";

// origin_recipient_json reads these columns by position, 0 (ID) to 19 (CONTATO), so a new column
// belongs at the end. Nulls in IND_IE_DEST, CONSUMIDOR_FINAL and PAIS_BACEN become 9, 1 and '1058'
// here, before the reader sees them.
constexpr std::string_view kCustomerSql =
    "SELECT ID, NOME, CPF_CNPJ, ENDERECO, NUMERO, COMPLEMENTO, BAIRRO, CIDADE, ESTADO, CEP, CODIGO_MUNICIPIO, "
    "INSCRICAO_ESTADUAL, INSCRICAO_MUNICIPAL, COALESCE(IND_IE_DEST, 9), COALESCE(CONSUMIDOR_FINAL, 1), SUFRAMA, "
    "COALESCE(PAIS_BACEN, '1058'), ID_ESTRANGEIRO, EMAIL, CONTATO FROM CLIENTES WHERE ID = ?";

// One origin kind: its header and item statements, where the header holds
// the customer's id, and how its items read.
struct OriginKind {
  // Compared byte for byte with the requested kind, so it is kept in unaccented capitals, as
  // origin_kind delivers them.
  std::string_view name;
  std::string_view header_sql;
  std::string_view not_found;  // "{}" is the requested id
  // The six columns after it must be name, document, address, city, state and CEP, in that order,
  // because the recipient's fallback is read from there. It is 2 for VENDA, whose total sits at
  // position 1, and 1 for the others.
  size_t customer_column;      // 0-based
  // Takes exactly one parameter, the origin's id. VENDA needs the id in both halves of its UNION,
  // so it binds it once in the one-row table s and joins both halves to that. Positions 0 to 6 are
  // product id, description, quantity, unit price, NCM, CFOP and CSOSN.
  std::string_view items_sql;
  // Must suit items_sql: sale_origin_items_json also reads a unit at position 7, which only the
  // VENDA statement selects.
  json (*items)(const std::vector<db::ResultRow>&);
};

// Items whose product was deleted drop out where the item row has no
// description of its own (inner join) and keep the defaults where it has.
constexpr OriginKind kKinds[] = {
    {"VENDA",
     "SELECT v.ID, v.VALOR_TOTAL, v.ID_CLIENTE, c.NOME, c.CPF_CNPJ, c.ENDERECO, c.CIDADE, c.ESTADO, c.CEP "
     "FROM VENDAS v LEFT JOIN CLIENTES c ON c.ID = v.ID_CLIENTE WHERE v.ID = ?",
     "Venda #{} não encontrada.", 2,
     // A comanda's sale also holds free-text lines of no product: they go
     // after the products, with the defaults of an item without one.
     "WITH s AS (SELECT CAST(? AS INTEGER) AS ID FROM RDB$DATABASE) "
     "SELECT vi.ID_PRODUTO, p.DESCRICAO, vi.QUANTIDADE, vi.PRECO_UNITARIO, COALESCE(p.NCM, '00000000'), "
     "COALESCE(p.CFOP_INTERNO, '5102'), COALESCE(p.CSOSN, '102'), COALESCE(p.UNIDADE_SAIDA, 'UN'), 0, vi.ID "
     "FROM VENDA_ITENS vi JOIN s ON vi.ID_VENDA = s.ID JOIN ESTOQUE p ON p.ID = vi.ID_PRODUTO "
     "UNION ALL SELECT 0, a.DESCRICAO, a.QUANTIDADE, a.PRECO_UNITARIO, '00000000', '5102', '102', 'UN', 1, a.ID "
     "FROM VENDA_ITENS_AVULSOS a JOIN s ON a.ID_VENDA = s.ID ORDER BY 9, 10",
     sale_origin_items_json},
    {"OS",
     "SELECT o.ID, o.ID_CLIENTE, c.NOME, c.CPF_CNPJ, c.ENDERECO, c.CIDADE, c.ESTADO, c.CEP "
     "FROM ORDENS_SERVICO o LEFT JOIN CLIENTES c ON c.ID = o.ID_CLIENTE WHERE o.ID = ?",
     "Ordem de Serviço #{} não encontrada.", 1,
     "SELECT oi.ID_PRODUTO, p.DESCRICAO, oi.QUANTIDADE, oi.PRECO_UNITARIO, COALESCE(p.NCM, '00000000'), "
     "COALESCE(p.CFOP_INTERNO, '5102'), COALESCE(p.CSOSN, '102') "
     "FROM ORDENS_SERVICO_ITENS oi JOIN ESTOQUE p ON p.ID = oi.ID_PRODUTO "
     "WHERE oi.ID_OS = ? AND UPPER(COALESCE(oi.TIPO_ITEM, p.TIPO, 'PRODUTO')) NOT STARTING WITH 'SERV' ORDER BY oi.ID",
     document_origin_items_json},
    {"DAV",
     "SELECT d.ID, d.ID_CLIENTE, c.NOME, c.CPF_CNPJ, c.ENDERECO, c.CIDADE, c.ESTADO, c.CEP "
     "FROM DAV_DOCUMENTOS d LEFT JOIN CLIENTES c ON c.ID = d.ID_CLIENTE WHERE d.ID = ?",
     "DAV #{} não encontrado.", 1,
     "SELECT di.ID_PRODUTO, di.DESCRICAO, di.QUANTIDADE, di.PRECO_UNITARIO, COALESCE(p.NCM, '00000000'), "
     "COALESCE(p.CFOP_INTERNO, '5102'), COALESCE(p.CSOSN, '102') "
     "FROM DAV_ITENS di LEFT JOIN ESTOQUE p ON p.ID = di.ID_PRODUTO WHERE di.ID_DAV = ? ORDER BY di.ID",
     document_origin_items_json},
    {"ORCAMENTO",
     "SELECT o.ID, o.ID_CLIENTE, c.NOME, c.CPF_CNPJ, c.ENDERECO, c.CIDADE, c.ESTADO, c.CEP "
     "FROM ORCAMENTOS o LEFT JOIN CLIENTES c ON c.ID = o.ID_CLIENTE WHERE o.ID = ?",
     "Orçamento #{} não encontrado.", 1,
     "SELECT oi.ID_PRODUTO, p.DESCRICAO, oi.QUANTIDADE, oi.PRECO_UNITARIO, COALESCE(p.NCM, '00000000'), "
     "COALESCE(p.CFOP_INTERNO, '5102'), COALESCE(p.CSOSN, '102') "
     "FROM ORCAMENTO_ITENS oi JOIN ESTOQUE p ON p.ID = oi.ID_PRODUTO WHERE oi.ID_ORCAMENTO = ? ORDER BY oi.ID",
     document_origin_items_json},
    {"PEDIDO_VENDA",
     "SELECT p.ID, p.ID_CLIENTE, c.NOME, c.CPF_CNPJ, c.ENDERECO, c.CIDADE, c.ESTADO, c.CEP "
     "FROM PEDIDOS_VENDA p LEFT JOIN CLIENTES c ON c.ID = p.ID_CLIENTE WHERE p.ID = ?",
     "Pedido de Venda #{} não encontrado.", 1,
     "SELECT pi.ID_PRODUTO, pi.DESCRICAO, pi.QUANTIDADE, pi.PRECO_UNITARIO, COALESCE(e.NCM, '00000000'), "
     "COALESCE(e.CFOP_INTERNO, '5102'), COALESCE(e.CSOSN, '102') "
     "FROM PEDIDO_VENDA_ITENS pi LEFT JOIN ESTOQUE e ON e.ID = pi.ID_PRODUTO WHERE pi.ID_PEDIDO = ? ORDER BY pi.ID",
     document_origin_items_json},
};

// The purchases imported from suppliers' XML: the quantity in stock units
// and the final cost the import worked out, the supplier's own unit.
constexpr std::string_view kPurchaseSql =
    "SELECT ID, CHAVE_ACESSO, FORNECEDOR_NOME, FORNECEDOR_CNPJ FROM COMPRAS_NOTAS WHERE ID = ?";
// Blank NCM and unit texts count as missing, not only nulls, so '  ' also becomes '00000000' or
// 'UN'. A line tied to no product is kept, with product id 0.
constexpr std::string_view kPurchaseItemsSql =
    "SELECT COALESCE(ID_PRODUTO, 0), DESCRICAO_XML, QTD_ESTOQUE, CUSTO_FINAL_UNIT, "
    "COALESCE(NULLIF(TRIM(NCM), ''), '00000000'), COALESCE(NULLIF(TRIM(UNIDADE_XML), ''), 'UN') "
    "FROM COMPRAS_ITENS WHERE ID_COMPRA = ? ORDER BY NUM_ITEM, ID";

// Changes only a to z, whatever the locale, so the bytes of accented UTF-8 letters pass through
// intact.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The first of the three keys that is present decides, even when its value is unusable: {"source":
// null, "tipo": "OS"} gives an empty kind, not "OS".
std::string origin_kind(const json& payload) {
  if (!payload.is_object()) return {};
  for (const char* key : {"source", "origem", "tipo"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    if (!it->is_string()) return {};
    // " venda " becomes "VENDA", the form the table's names have.
    return upper_ascii(common::trim_unicode_ws(it->get_ref<const std::string&>()));
  }
  return {};
}

// A JSON integer of at least 1; 0 for anything else.
int64_t origin_id(const json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("id");
  if (it == payload.end()) return 0;
  // Must come before the signed test, because nlohmann's is_number_integer is true for unsigned
  // values too. Read as int64_t, a value above INT64_MAX would wrap to a negative number; here it
  // gives 0.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v >= 1 && v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
  }
  // Reached by negative numbers and by values built in code from signed integers. Text such as
  // "15" and a float such as 15.0 match neither test and give 0.
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    return v >= 1 ? v : 0;
  }
  return 0;
}

double number_or_zero(const db::ResultRow& row, size_t i) { return column_f64(row, i).value_or(0.0); }

// Reads positions 0 to 6 of an item row; the unit comes from the caller because not every
// statement selects one. The code is sent as text, so product 42 gives "42" and a free-text line
// of a sale gives "0".
json item_json(const db::ResultRow& row, std::string unidade) {
  return json{{"codigo", std::to_string(column_i64(row, 0))},
              {"descricao", column_text(row, 1)},
              {"quantidade", number_or_zero(row, 2)},
              {"valorUnitario", number_or_zero(row, 3)},
              {"ncm", column_text(row, 4)},
              {"cfop", column_text(row, 5)},
              {"csosn", column_text(row, 6)},
              {"unidade", std::move(unidade)}};
}

// Builds a return of goods to the supplier: finNfe 4 marks a return, tpNf 1 an outgoing document,
// and the purchase's own access key goes along as the referenced one. The recipient comes from the
// purchase header, with no lookup in CLIENTES.
db::ClientResult<json> purchase_origin(int64_t id, db::Connection& c) {
  const db::Param p[] = {id};
  auto header = c.query(kPurchaseSql, p);
  if (!header) return std::unexpected(std::move(header.error()));
  // Raised as a validation error so that import_nfe_origin can tell this refusal from a database
  // failure and pass its text on.
  if (header->empty()) return std::unexpected(db::sale_validation_error(fmt::format("Compra XML #{} não encontrada.", id)));
  auto items = c.query(kPurchaseItemsSql, p);
  if (!items) return std::unexpected(std::move(items.error()));
  const auto& h = header->front();
  return json{{"success", true},
              {"source", "COMPRA"},
              {"sourceId", id},
              {"finNfe", 4},
              {"tpNf", 1},
              {"natOp", "DEVOLUCAO DE COMPRA PARA COMERCIALIZACAO"},
              {"chaveReferenciada", column_text(h, 1)},
              {"destinatario", json{{"nome", column_text(h, 2)}, {"documento", column_text(h, 3)}, {"uf", "SP"}}},
              {"itens", purchase_origin_items_json(*items)}};
}

}  // namespace

json sale_origin_items_json(const std::vector<db::ResultRow>& rows) {
  json out = json::array();
  for (const auto& row : rows) out.push_back(item_json(row, column_text(row, 7)));
  return out;
}

// The unit is fixed because the statements of these kinds select none; their rows end at position
// 6.
json document_origin_items_json(const std::vector<db::ResultRow>& rows) {
  json out = json::array();
  for (const auto& row : rows) out.push_back(item_json(row, "UN"));
  return out;
}

// Does not go through item_json because position 5 holds the unit here, not the CFOP. CFOP and
// CSOSN are the fixed values of the return, whatever the product's own record says.
json purchase_origin_items_json(const std::vector<db::ResultRow>& rows) {
  json out = json::array();
  for (const auto& row : rows)
    out.push_back(json{{"codigo", std::to_string(column_i64(row, 0))},
                       {"descricao", column_text(row, 1)},
                       {"quantidade", number_or_zero(row, 2)},
                       {"valorUnitario", number_or_zero(row, 3)},
                       {"ncm", column_text(row, 4)},
                       {"cfop", "5202"},
                       {"csosn", "900"},
                       {"unidade", column_text(row, 5)}});
  return out;
}

// The result has two shapes: the full customer record, or seven keys taken from the origin's
// header. Readers must therefore not count on fields such as "numero" or "indIeDest" being
// present.
json origin_recipient_json(db::Connection& c, int64_t customer_id, const db::ResultRow& origin, size_t name_column) {
  if (customer_id > 0) {
    const db::Param p[] = {customer_id};
    // A customer that cannot be read is no failure: the origin's own columns stand in.
    if (auto rows = c.query(kCustomerSql, p); rows && !rows->empty()) {
      const auto& r = rows->front();
      return json{{"id", column_i64(r, 0)},
                  {"nome", column_text(r, 1)},
                  {"documento", column_text(r, 2)},
                  {"logradouro", column_text(r, 3)},
                  {"numero", column_text(r, 4)},
                  {"complemento", column_text(r, 5)},
                  {"bairro", column_text(r, 6)},
                  {"municipio", column_text(r, 7)},
                  {"uf", column_text(r, 8)},
                  {"cep", column_text(r, 9)},
                  {"codigoMunicipio", column_i64(r, 10)},
                  {"inscricaoEstadual", column_text(r, 11)},
                  {"inscricaoMunicipal", column_text(r, 12)},
                  {"indIeDest", column_i64(r, 13)},
                  {"consumidorFinal", column_i64(r, 14) != 0},
                  {"suframa", column_text(r, 15)},
                  {"paisBacen", column_text(r, 16)},
                  {"idEstrangeiro", column_text(r, 17)},
                  {"email", column_text(r, 18)},
                  {"contato", column_text(r, 19)}};
    }
  }
  // For a sale name_column is 3, so the state is read from position 7 and the CEP from 8. These
  // columns come from a LEFT JOIN, so they are null when the customer's row no longer exists.
  return json{{"id", customer_id},
              {"nome", column_text(origin, name_column)},
              {"documento", column_text(origin, name_column + 1)},
              {"logradouro", column_text(origin, name_column + 2)},
              {"municipio", column_text(origin, name_column + 3)},
              {"uf", column_text(origin, name_column + 4)},
              {"cep", column_text(origin, name_column + 5)}};
}

// Expects the kind already trimmed and in capitals. The header is read first, so an unknown id is
// refused before any item is queried, while an origin without items still succeeds with an empty
// "itens".
db::ClientResult<json> build_origin_nfe_data(std::string_view kind, int64_t id, db::Connection& c) {
  if (kind == "COMPRA") return purchase_origin(id, c);
  for (const auto& k : kKinds) {
    if (k.name != kind) continue;
    const db::Param p[] = {id};
    auto header = c.query(k.header_sql, p);
    if (!header) return std::unexpected(std::move(header.error()));
    // The text comes from the table, so fmt cannot check it at compile time; a malformed
    // placeholder in not_found would throw here.
    if (header->empty()) return std::unexpected(db::sale_validation_error(fmt::format(fmt::runtime(k.not_found), id)));
    const auto& h = header->front();
    const int64_t customer = column_i64(h, k.customer_column);
    // The name column directly follows the customer's id: for OS the id is at 1 and the name at 2.
    json recipient = origin_recipient_json(c, customer, h, k.customer_column + 1);
    auto items = c.query(k.items_sql, p);
    if (!items) return std::unexpected(std::move(items.error()));
    return json{{"success", true},
                {"source", std::string(k.name)},
                {"sourceId", id},
                {"finNfe", 1},
                {"tpNf", 1},
                {"natOp", k.name == "OS" ? "VENDA DE PECAS APLICADAS EM OS" : "VENDA DE MERCADORIA"},
                {"destinatario", std::move(recipient)},
                {"itens", k.items(*items)}};
  }
  // Reached only when no table entry matched, as each matching one returns inside the loop.
  return std::unexpected(db::sale_validation_error(kBadKind));
}

// A bad id is refused before the database is touched. A bad kind is found only inside
// build_origin_nfe_data, so a payload with both faults reports the id.
std::expected<json, std::string> import_nfe_origin(const db::DbPool& pool, const json& payload) {
  const int64_t id = origin_id(payload);
  if (id < 1) return std::unexpected(std::string(kMissingId));
  const std::string kind = origin_kind(payload);
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto r = db::with_connection(pool, [&](db::Connection& c) { return build_origin_nfe_data(kind, id, c); });
  if (r) return std::move(*r);
  // The origin's own refusals reach the form behind the database prefix, as
  // every failure of the read does.
  if (r.error().kind == db::DbError::Kind::Fb && db::is_sale_validation(r.error().client))
    return std::unexpected("erro Firebird: " + std::string(db::sale_validation_message(r.error().client)));
  // Failures that are not validation refusals, whether of the connection or of a query, get their
  // text from db_error_message.
  return std::unexpected(db::db_error_message(r.error()));
}

}  // namespace qv::fiscal
