/*
 * Creates and edits rows of the product table ESTOQUE from a JSON form. The dispatch makes sure of
 * the schema, fingerprints the request and hands over to the create or the edit, which both run
 * their work as a body inside run_operation. There the rights check, the claim, the body and the
 * stored reply share one transaction, and a repeated request gets its stored reply without the
 * body running. Each body fills a ProductForm, checks it, binds it by push_head and push_tail in
 * column order, then writes the fiscal object and, where the stock calls for it, a ledger
 * movement. An edit first locks the stored row and takes from it what the form lacks or left as
 * loaded.
 */
#include "catalog/product_operations.hpp"

#include <cmath>

#include "catalog/extras_args.hpp"
#include "catalog/product_fields.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/column_limits.hpp"
#include "db/transaction.hpp"
#include "db/schema_v33.hpp"
#include "stock/stock_ledger.hpp"
#include "stock/purchases.hpp"
#include "stock/stock_schema.hpp"

namespace qv::catalog {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

using db::ClientResult;
using db::sale_validation_error;


// Tells a key that is present with null from one that is absent. The edit depends on the
// difference: a null is the form's own value, an absent key falls back to the stored column.
bool has(const json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

// The form's value when it has the key (null included), else the stored one.
const json& form_or_stored(const json& input, const json& row, std::string_view key, std::string_view column) {
  return has(input, key) ? member(input, key) : member(row, column);
}

std::string trimmed_text_of(const json& v) {
  return std::string(common::trim_unicode_ws(common::json_value_as_text(v).value_or("")));
}

// The edit form sends beside some members what it was opened with
// ("<key>_original", "estoque_original" for the stock). One left as it was
// is not the user's: the stored value stays, so what other work changed
// while the form stood open (a sale's stock, a purchase's costs, prices and
// supplier) is not undone by the save.
bool kept_as_loaded(const json& input, std::string_view key, std::string_view original_key) {
  // The stock field shows the use: the form opens with 10, a sale brings the row to 8, and the
  // form still sends 10. Both texts are "10", so the field counts as untouched and the 8 stays.
  // The comparison is by trimmed text and not by number, so "10" against "10.0" counts as a
  // change. Without an original, or with a null one, the form's value is taken.
  const json& loaded = member(input, original_key);
  return !loaded.is_null() && trimmed_text_of(loaded) == trimmed_text_of(member(input, key));
}
bool kept_as_loaded(const json& input, std::string_view key) {
  return kept_as_loaded(input, key, std::string(key) + "_original");
}

// An empty optional is bound as std::monostate, the parameter's SQL NULL, and not as an empty
// text. id_or_null and int_or_null follow the same rule for numbers.
db::Param text_or_null(const std::optional<std::string>& t) {
  if (!t) return std::monostate{};
  return *t;
}
db::Param id_or_null(const std::optional<int32_t>& id) {
  if (!id) return std::monostate{};
  return int64_t{*id};
}
db::Param int_or_null(const std::optional<int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

// Blank text and no text are the same here: "  " gives nullopt, which later becomes NULL in the
// column or, for the description, a refusal.
std::optional<std::string> plain_text(const json& v) {
  const std::string t(common::trim_unicode_ws(common::json_value_as_text(v).value_or(std::string())));
  if (t.empty()) return std::nullopt;
  return t;
}

// Cents to the decimal value that is bound to the price columns: 1999 gives 19.99. Comparisons of
// prices are made on the cents, before this step.
double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// The fields that create and edit share, read in the order whose first
// refusal decides the message.
struct ProductForm {
  // Already normalized by item_type, so it can be compared directly with "Produto" when the stock
  // movement is decided.
  std::string tipo;
  // On an edit that keeps the stock this stays 0 and is not the product's stock. The edit then
  // takes stored_stock in its place, both for the statement and for the ledger.
  double estoque_atual = 0;
  double estoque_minimo = 0;
  // Sale price and cost are held in whole cents, so the edit can compare them exactly with the
  // stored ones. The other amounts below are plain doubles in reais.
  int64_t venda_cents = 0;
  int64_t custo_cents = 0;
  std::string descricao;
  std::optional<std::string> codigo_barras, unidade_entrada, unidade_saida, validade, cor, tamanho;
  std::optional<int32_t> id_fornecedor, id_grupo;
  double fator_conversao = 1;
  bool eh_pesavel = false;
  double custo_medio = 0, margem_lucro = 0, preco_atacado = 0;
  bool utilizar_preco_atacado = false;
  double qtd_preco_atacado = 0, preco_ifood = 0, comissao = 0;
  bool venda_fracionada = true, m2 = false;
  double qtd_por_m2 = 0, estoque_ideal = 0, qtd_reservada = 0, peso = 0;
  std::optional<std::string> cod_fabricante, familia, caracteristicas;
  std::optional<int64_t> validade_dias;
  bool controla_serie = false, controla_validade = false;
  std::optional<std::string> observacoes;
  // True when the form carries an image key, even with null. The edit touches the image column
  // only then, so a form that says nothing of the image leaves the stored one in place.
  bool image_given = false;
  std::optional<std::string> imagem;
};

// Takes a reader's value, or ends the body with its refusal.
#define QV_TRY(target, expr)                                 \
  do {                                                       \
    auto qv_read_ = (expr);                                  \
    if (!qv_read_) return std::unexpected(qv_read_.error()); \
    target = std::move(*qv_read_);                           \
  } while (0)

// From "descricao" to the group: the same on create and edit, but for the
// edit's stored group when the form names none.
ClientResult<void> read_common_fields(const json& input, const json* stored, ProductForm& f) {
  // The first check of this function, so a blank description is reported before a bad date, colour
  // or supplier.
  const auto descricao = plain_text(member(input, "descricao"));
  if (!descricao) return std::unexpected(sale_validation_error("Informe a descrição do produto."));
  f.descricao = *descricao;
  f.codigo_barras = plain_text(member(input, "codigo_barras"));
  // On create stored is null and the "_original" keys are not looked at. On edit an untouched unit
  // is read again from the locked row.
  const bool stored_unit = stored && kept_as_loaded(input, "unidade_entrada");
  f.unidade_entrada = plain_text(stored_unit ? member(*stored, "UNIDADE_ENTRADA") : member(input, "unidade_entrada"));
  f.unidade_saida = plain_text(member(input, "unidade_saida"));
  // QV_TRY returns from the enclosing function at the first refusal, so the fields after it keep
  // their defaults and the form must not be used once an error came back.
  QV_TRY(f.validade, read_validity_date(member(input, "validade")));
  QV_TRY(f.cor, read_limited_text(member(input, "cor"), 60, "Cor"));
  QV_TRY(f.tamanho, read_limited_text(member(input, "tamanho"), 40, "Tamanho"));
  const bool stored_supplier = stored && kept_as_loaded(input, "id_fornecedor");
  QV_TRY(f.id_fornecedor,
         read_supplier_id(stored_supplier ? member(*stored, "ID_FORNECEDOR") : member(input, "id_fornecedor")));
  const json* group = nullptr;
  // Presence decides, not content: an "id_grupo" of null is still what the form says and hides
  // both "idGrupo" and the stored group. The stored group is used only when neither key is there.
  if (has(input, "id_grupo")) group = &member(input, "id_grupo");
  else if (has(input, "idGrupo")) group = &member(input, "idGrupo");
  else if (stored) group = &member(*stored, "ID_GRUPO");
  // A null value for a create that names no group. It is static so that the reference passed on
  // has something lasting to refer to.
  static const json none;
  QV_TRY(f.id_grupo, read_group_id(group ? *group : none));
  return {};
}

// The fields that the edit keeps from the stored row when the form lacks them.
ClientResult<void> read_other_fields(const json& input, const json* stored, ProductForm& f) {
  // On create row refers to this empty object, so the reference is valid in both cases. The pick
  // below reads the form alone then.
  static const json empty = json::object();
  const json& row = stored ? *stored : empty;
  const auto pick = [&](std::string_view key, std::string_view column) -> const json& {
    return stored ? form_or_stored(input, row, key, column) : member(input, key);
  };
  // Read from the form alone, on create and edit.
  const bool stored_factor = stored && kept_as_loaded(input, "fator_conversao");
  // An untouched factor comes from the stored row, otherwise from the form. Zero, negative and
  // non-finite factors become 1, the others are rounded to four decimals: 0.33333 is stored as
  // 0.3333.
  const double factor =
      common::json_value_as_f64(stored_factor ? member(row, "FATOR_CONVERSAO") : member(input, "fator_conversao"));
  f.fator_conversao = std::isfinite(factor) && factor > 0 ? std::round(factor * 10000.0) / 10000.0 : 1.0;
  f.eh_pesavel = read_flag(member(input, "eh_pesavel"), false);

  // Needs f.custo_cents, so both callers read the prices before they call this function. Called
  // earlier, it would take 0 as the cost and as the average that falls back to it.
  const double cost = reais(f.custo_cents);
  if (stored) {
    // The average comes from the stored row in two cases: the form left it as loaded, or the form
    // has no such key. The current cost is only the fallback handed to the reader.
    const bool stored_average = kept_as_loaded(input, "custo_medio");
    f.custo_medio = read_non_negative_number(
        stored_average ? member(row, "CUSTO_MEDIO") : pick("custo_medio", "CUSTO_MEDIO"), cost);
  } else {
    // With a cost of 1250 cents and no average in the form, medio is 0 and the average becomes
    // 12.50. A positive average from the form is kept as given.
    const double medio = read_non_negative_number(member(input, "custo_medio"), 0);
    // A new product has no purchases yet: its average cost is what it cost.
    f.custo_medio = medio > 0 ? medio : cost;
  }
  f.margem_lucro = read_non_negative_number(pick("margem_lucro", "MARGEM_LUCRO"), 0);
  f.preco_atacado = read_non_negative_number(pick("preco_atacado", "PRECO_ATACADO"), 0);
  f.utilizar_preco_atacado = read_flag(pick("utilizar_preco_atacado", "UTILIZAR_PRECO_ATACADO"), false);
  f.qtd_preco_atacado = read_non_negative_number(pick("qtd_preco_atacado", "QTD_PRECO_ATACADO"), 0);
  f.preco_ifood = read_non_negative_number(pick("preco_ifood", "PRECO_IFOOD"), 0);
  // A commission above 100 is lowered to 100 and not refused: 150 is stored as 100.
  f.comissao = std::min(read_non_negative_number(pick("comissao", "COMISSAO"), 0), 100.0);
  // The one flag here whose default is true: a new product whose form does not mention it may be
  // sold in fractions.
  f.venda_fracionada = read_flag(pick("venda_fracionada", "VENDA_FRACIONADA"), true);
  f.m2 = read_flag(pick("m2", "M2"), false);
  f.qtd_por_m2 = read_non_negative_number(pick("qtd_por_m2", "QTD_POR_M2"), 0);
  f.estoque_ideal = read_non_negative_number(pick("estoque_ideal", "ESTOQUE_IDEAL"), 0);
  f.qtd_reservada = read_non_negative_number(pick("qtd_reservada", "QTD_RESERVADA"), 0);
  f.peso = read_non_negative_number(pick("peso", "PESO"), 0);
  // These limits are fixed and refuse with the field's label. check_lengths later holds the same
  // texts against the real column lengths, which may differ from them.
  QV_TRY(f.cod_fabricante, read_limited_text(pick("cod_fabricante", "COD_FABRICANTE"), 60, "Código do Fabricante"));
  QV_TRY(f.familia, read_limited_text(pick("familia", "FAMILIA"), 60, "Família"));
  QV_TRY(f.caracteristicas, read_limited_text(pick("caracteristicas", "CARACTERISTICAS"), 100, "Características"));
  f.validade_dias = read_non_negative_integer(pick("validade_dias", "VALIDADE_DIAS"));
  f.controla_serie = read_flag(pick("controla_serie", "CONTROLA_SERIE"), false);
  f.controla_validade = read_flag(pick("controla_validade", "CONTROLA_VALIDADE"), false);
  QV_TRY(f.observacoes, read_limited_text(pick("observacoes", "OBSERVACOES"), 4000, "Observações"));
  f.image_given = has(input, "imagem_data_url") || has(input, "imagemDataUrl");
  // A create reads the image in any case. An edit without an image key skips the reader, and
  // f.imagem stays empty without meaning that the image is to be removed.
  if (!stored || f.image_given) {
    const json& image = has(input, "imagem_data_url") ? member(input, "imagem_data_url") : member(input, "imagemDataUrl");
    QV_TRY(f.imagem, read_image_data_url(image));
  }
  return {};
}

// The columns from CUSTO_MEDIO to OBSERVACOES, in statement order.
void push_tail(std::vector<db::Param>& p, const ProductForm& f) {
  // The twenty values match the INSERT and the UPDATE by position alone. A field added, removed or
  // moved here needs the same change in both statements, or values land in the wrong columns.
  // Flags are bound as 0 or 1.
  p.emplace_back(f.custo_medio);
  p.emplace_back(f.margem_lucro);
  p.emplace_back(f.preco_atacado);
  p.emplace_back(int64_t{f.utilizar_preco_atacado});
  p.emplace_back(f.qtd_preco_atacado);
  p.emplace_back(f.preco_ifood);
  p.emplace_back(f.comissao);
  p.emplace_back(int64_t{f.venda_fracionada});
  p.emplace_back(int64_t{f.m2});
  p.emplace_back(f.qtd_por_m2);
  p.emplace_back(f.estoque_ideal);
  p.emplace_back(f.qtd_reservada);
  p.emplace_back(f.peso);
  p.push_back(text_or_null(f.cod_fabricante));
  p.push_back(text_or_null(f.familia));
  p.push_back(text_or_null(f.caracteristicas));
  p.push_back(int_or_null(f.validade_dias));
  p.emplace_back(int64_t{f.controla_serie});
  p.emplace_back(int64_t{f.controla_validade});
  p.push_back(text_or_null(f.observacoes));
}

// The columns from DESCRICAO to EH_PESAVEL, in statement order.
void push_head(std::vector<db::Param>& p, const ProductForm& f) {
  // Sixteen values, shared by both statements under the same rule of position. ESTOQUE_ATUAL must
  // stay the fifth, since the edit overwrites it by index.
  p.emplace_back(f.descricao);
  p.push_back(text_or_null(f.codigo_barras));
  p.emplace_back(reais(f.venda_cents));
  p.emplace_back(reais(f.custo_cents));
  p.emplace_back(f.estoque_atual);
  p.emplace_back(f.estoque_minimo);
  p.emplace_back(f.tipo);
  p.push_back(text_or_null(f.unidade_entrada));
  p.push_back(text_or_null(f.unidade_saida));
  p.push_back(text_or_null(f.validade));
  p.push_back(text_or_null(f.cor));
  p.push_back(text_or_null(f.tamanho));
  p.push_back(id_or_null(f.id_fornecedor));
  p.push_back(id_or_null(f.id_grupo));
  p.emplace_back(f.fator_conversao);
  p.emplace_back(int64_t{f.eh_pesavel});
}

json failure_reply(std::string message) {
  // Used for refusals that come before the transaction is opened. No product write has begun, so
  // the outcome is certain.
  return json{{"message", std::move(message)}, {"success", false}, {"uncertain", false}};
}

// The order of the tests matters: reading a missing key with [] from a const JSON object is
// undefined, so contains must come first.
bool has_user_id(const json& user) { return user.is_object() && user.contains("id") && !user["id"].is_null(); }

// Runs a body with its claim in one transaction, again after a lock
// conflict (the claim rolled back with it, so the retry is the same attempt).
// Read committed, as every claiming write: under table stability the claim
// would lock the whole table of claims, and every sale's claim with it, until
// this write ends.
template <class Body>
json run_operation(const db::DbPool& pool, std::string_view action, const json& input, const json& user,
                   std::string_view fingerprint, std::string_view no_right, const ProductOperationServices& services,
                   Body&& body) {
  if (!has_user_id(user)) return failure_reply("Autentique-se novamente.");
  // The lambda can run more than once, so nothing from a failed attempt may be left in captured
  // state. The bodies therefore build their form and parameters inside.
  auto r = db::with_transaction_retrying(pool, db::CLAIMING_TX_OPTIONS, 2, [&](db::Tx& tx) -> ClientResult<json> {
    // Checked before the claim, so a refused user leaves no claim behind, and a user who has lost
    // the right does not get the stored reply of an earlier success either.
    if (!can_edit_products(user)) return std::unexpected(sale_validation_error(no_right));
    auto start = db::begin_business_operation(tx, action, input, user, fingerprint);
    if (!start) return std::unexpected(std::move(start.error()));
    // The operation was already settled: its stored reply is returned, and the body, the
    // completion and before_commit are skipped.
    if (!start->proceed()) return std::move(*start->replay);
    auto reply = body(tx);
    // A refusal returns before the completion, so no reply is stored for it.
    if (!reply) return reply;
    // Stored in the same transaction as the product, so the write and the reply that a repeat will
    // get stand or fall together.
    if (auto c = db::complete_business_operation(tx, *start, *reply); !c) return std::unexpected(std::move(c.error()));
    if (services.before_commit) services.before_commit(tx);
    return reply;
  });
  if (!r) return db::app_error_text(r.error());
  return std::move(*r);
}

// Create and edit accept the same types and differ only in the message, which the caller supplies.
ClientResult<std::string> item_type(const json& v, std::string_view message) {
  auto t = common::normalize_item_type(v);
  if (!t) return std::unexpected(sale_validation_error(message));
  return std::move(*t);
}

// A group or supplier the form names must exist: a product filed under a
// number nobody has lands in no list of the back office. A database without
// the table has no such row either.
ClientResult<void> require_row(db::Tx& tx, std::string_view select, int32_t id, std::string_view missing) {
  const db::Param key[] = {int64_t{id}};
  auto row = tx.query_one(select, key);
  // Only SQLCODE -204, the unknown table, is treated as a missing row. Any other error goes up
  // unchanged, so a lock conflict is not told to the user as a missing group and can still lead to
  // a retry.
  if (!row && !(row.error().kind == db::ClientError::Kind::Sql && row.error().sqlcode == -204))
    return std::unexpected(std::move(row.error()));
  if (!row || !*row) return std::unexpected(sale_validation_error(missing));
  return {};
}

// The references of the form; the edit checks only what it changes, so a
// product whose group was removed meanwhile can still be edited.
ClientResult<void> check_references(db::Tx& tx, const ProductForm& f, const json* stored) {
  // With group 7 stored, a form with 7 needs no lookup, a form with 9 does, and a form without a
  // group has nothing to look up. On create every given id is checked. A stored value that is not
  // an integer, such as null, counts as changed.
  const auto changed = [&](const std::optional<int32_t>& id, std::string_view column) {
    if (!id) return false;
    if (!stored) return true;
    const json& old = member(*stored, column);
    return !(old.is_number_integer() && old.get<int64_t>() == *id);
  };
  // The group is checked before the supplier, so its message wins when both are missing.
  if (changed(f.id_grupo, "ID_GRUPO"))
    if (auto r = require_row(tx, "SELECT ID FROM PRODUTO_GRUPOS WHERE ID = ?", *f.id_grupo, "Grupo não encontrado.");
        !r)
      return r;
  if (changed(f.id_fornecedor, "ID_FORNECEDOR"))
    if (auto r = require_row(tx, "SELECT ID FROM FORNECEDORES WHERE ID = ?", *f.id_fornecedor,
                             "Fornecedor não encontrado.");
        !r)
      return r;
  return {};
}

// The product table's text lengths, read before the transaction (empty when
// the catalogue cannot be read: the server then checks on its own).
std::shared_ptr<const db::TextLengths> product_lengths(const db::DbPool& pool) {
  // A failed read gives an empty set and not a null pointer, so the callers can dereference the
  // result without a test.
  auto r = db::text_column_lengths(pool, "ESTOQUE");
  return r ? *r : std::make_shared<const db::TextLengths>();
}

// Every text of the form against its column, by the form's own names.
ClientResult<void> check_lengths(const db::TextLengths& lengths, const ProductForm& f) {
  // The fields below point into this array by index, so the two lists must keep the same order.
  // Type, validity date and image are not among the texts checked here.
  const db::Param values[] = {f.descricao,
                              text_or_null(f.codigo_barras),
                              text_or_null(f.unidade_entrada),
                              text_or_null(f.unidade_saida),
                              text_or_null(f.cor),
                              text_or_null(f.tamanho),
                              text_or_null(f.cod_fabricante),
                              text_or_null(f.familia),
                              text_or_null(f.caracteristicas),
                              text_or_null(f.observacoes)};
  const db::TextField fields[] = {
      {"DESCRICAO", "Descrição", &values[0]},           {"CODIGO_BARRAS", "Código de barras", &values[1]},
      {"UNIDADE_ENTRADA", "Unidade de entrada", &values[2]}, {"UNIDADE_SAIDA", "Unidade de saída", &values[3]},
      {"COR", "Cor", &values[4]},                        {"TAMANHO", "Tamanho", &values[5]},
      {"COD_FABRICANTE", "Código do Fabricante", &values[6]}, {"FAMILIA", "Família", &values[7]},
      {"CARACTERISTICAS", "Características", &values[8]}, {"OBSERVACOES", "Observações", &values[9]},
  };
  return db::check_text_lengths(lengths, fields);
}

// WITH LOCK holds the row until the transaction ends, so a sale cannot change the stock between
// this read and the UPDATE. A column that the edit looks up in the stored row must be in this
// list, or the lookup does not find the stored value.
constexpr std::string_view kProductRowSelect =
    "SELECT ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, TIPO, ID_GRUPO, CUSTO_MEDIO, MARGEM_LUCRO, "
    "PRECO_ATACADO, UTILIZAR_PRECO_ATACADO, QTD_PRECO_ATACADO, PRECO_IFOOD, COMISSAO, VENDA_FRACIONADA, M2, "
    "QTD_POR_M2, ESTOQUE_IDEAL, QTD_RESERVADA, PESO, COD_FABRICANTE, FAMILIA, CARACTERISTICAS, VALIDADE_DIAS, "
    "CONTROLA_SERIE, CONTROLA_VALIDADE, OBSERVACOES, UNIDADE_ENTRADA, ID_FORNECEDOR, FATOR_CONVERSAO "
    "FROM ESTOQUE WHERE ID=? WITH LOCK";

}  // namespace

// save_product_fiscal and before_commit stay empty here, which is why their callers test them
// before the call. With these services a fiscal object in the form is not written.
ProductOperationServices default_product_operation_services() {
  ProductOperationServices s;
  s.ensure_schema = [](const db::DbPool& pool, const json&) -> std::expected<void, std::string> {
    if (auto r = db::ensure_estoque_v33(pool); !r) return std::unexpected(std::move(r.error()));
    // Its own flag skips it once it has succeeded in this process.
    if (auto r = stock::ensure_stock_schema(pool); !r) return std::unexpected(std::move(r.error()));
    // The purchase columns of the product (FATOR_CONVERSAO, EH_PESAVEL).
    if (auto r = stock::ensure_purchases_schema(pool); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  s.record_product_gtin = [](const db::DbPool&, const json&) {};
  return s;
}

json create_product_operation(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint,
                              const ProductOperationServices& services) {
  const auto lengths = product_lengths(pool);
  return run_operation(
      pool, db::kActionProductCreate, input, user, fingerprint, "Sem permissão para cadastrar produtos.", services,
      [&](db::Tx& tx) -> ClientResult<json> {
        ProductForm f;
        // The order of the reads decides which message the user sees when several fields are
        // wrong: type, stock, minimum, prices, then the common fields starting with the
        // description.
        QV_TRY(f.tipo, item_type(member(input, "tipo"), "Tipo ou estoque inválido."));
        QV_TRY(f.estoque_atual, read_stock_count(member(input, "estoque_atual")));
        QV_TRY(f.estoque_minimo, read_stock_count(member(input, "estoque_minimo")));
        QV_TRY(f.venda_cents, read_optional_price_cents(member(input, "preco_venda")));
        QV_TRY(f.custo_cents, read_optional_price_cents(member(input, "preco_custo")));
        if (auto r = read_common_fields(input, nullptr, f); !r) return std::unexpected(r.error());
        if (auto r = read_other_fields(input, nullptr, f); !r) return std::unexpected(r.error());
        if (auto r = check_lengths(*lengths, f); !r) return std::unexpected(r.error());
        // The only check here that queries the database, so it runs after the form has passed all
        // the others.
        if (auto r = check_references(tx, f, nullptr); !r) return std::unexpected(r.error());

        std::vector<db::Param> p;
        // 16 values from push_head, the image and 20 from push_tail. ATIVO and DATA_CADASTRO are
        // written in the statement itself and take no parameter.
        p.reserve(37);
        push_head(p, f);
        // Between head and tail because IMAGEM_DATA_URL stands there in the INSERT. The edit puts
        // its image after the tail instead.
        p.push_back(text_or_null(f.imagem));
        push_tail(p, f);
        auto row = tx.query_one(
            "INSERT INTO ESTOQUE (DESCRICAO,CODIGO_BARRAS,PRECO_VENDA,PRECO_CUSTO,ESTOQUE_ATUAL,ESTOQUE_MINIMO,TIPO,"
            "UNIDADE_ENTRADA,UNIDADE_SAIDA,VALIDADE,COR,TAMANHO,ID_FORNECEDOR,ID_GRUPO,FATOR_CONVERSAO,EH_PESAVEL,"
            "IMAGEM_DATA_URL,ATIVO,CUSTO_MEDIO,MARGEM_LUCRO,PRECO_ATACADO,UTILIZAR_PRECO_ATACADO,QTD_PRECO_ATACADO,"
            "PRECO_IFOOD,COMISSAO,VENDA_FRACIONADA,M2,QTD_POR_M2,ESTOQUE_IDEAL,QTD_RESERVADA,PESO,COD_FABRICANTE,"
            "FAMILIA,CARACTERISTICAS,VALIDADE_DIAS,CONTROLA_SERIE,CONTROLA_VALIDADE,OBSERVACOES,DATA_CADASTRO) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,CURRENT_TIMESTAMP) "
            "RETURNING ID",
            p);
        if (!row) return std::unexpected(std::move(row.error()));
        // The generated id comes from RETURNING. If no row came back, a null goes to parse_id in
        // its place.
        auto id = db::parse_id(*row ? db::row_to_json_ms(std::move(**row))["ID"] : json());
        if (!id) return std::unexpected(std::move(id.error()));

        // Written after the INSERT because it needs the new id. A failure here ends the body with
        // an error, so the operation is not completed with a product that lacks its fiscal data.
        const json& fiscal = member(input, "fiscal");
        if (fiscal.is_object() && services.save_product_fiscal)
          if (auto s = services.save_product_fiscal(tx, *id, fiscal); !s) return std::unexpected(std::move(s.error()));
        auto actor = db::parse_id(member(user, "id"));
        if (!actor) return std::unexpected(std::move(actor.error()));
        // Only the type "Produto" with stock above zero opens a ledger entry. An opening stock of
        // 12 at a cost of 4.50 is registered as quantity 12, balance from 0 to 12, unit cost 4.5.
        if (f.estoque_atual > 0 && f.tipo == "Produto") {
          stock::StockMovementDec m;
          m.id_produto = *id;
          m.tipo_movimento = stock::kTypeEstoqueInicial;
          m.quantidade = f.estoque_atual;
          m.id_documento = *id;
          m.saldo_anterior = 0;
          m.saldo_posterior = f.estoque_atual;
          m.custo_unitario = reais(f.custo_cents);
          m.id_usuario = *actor;
          if (f.id_fornecedor) m.id_fornecedor = *f.id_fornecedor;
          m.origem_tipo = stock::kOriginProduto;
          m.observacao = "Estoque inicial no cadastro do produto";
          if (auto s = stock::register_stock_movement_dec(tx, m); !s) return std::unexpected(std::move(s.error()));
        }
        // This is the reply that run_operation stores, so a repeated create answers with the same
        // ID and inserts no second product.
        return json{{"success", true}, {"ID", *id}};
      });
}

json edit_product_operation(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint,
                            const ProductOperationServices& services) {
  const auto lengths = product_lengths(pool);
  return run_operation(
      pool, db::kActionProductEdit, input, user, fingerprint, "Sem permissão para editar produtos.", services,
      [&](db::Tx& tx) -> ClientResult<json> {
        auto id = db::parse_id(member(input, "id"));
        if (!id) return std::unexpected(std::move(id.error()));
        ProductForm f;
        QV_TRY(f.tipo, item_type(member(input, "tipo"), "Tipo de produto inválido."));
        const db::Param key[] = {int64_t{*id}};
        // Locks the product before anything is compared with it. All the stored values used below
        // come from this one read.
        auto locked = tx.query_one(kProductRowSelect, key);
        if (!locked) return std::unexpected(std::move(locked.error()));
        if (!*locked) return std::unexpected(sale_validation_error("Produto não encontrado."));
        // The exact stored stock: weighed goods may hold fractions.
        double stored_stock = 0;
        // Must run before row_to_json_ms, which takes the row by move. A whole number and a
        // fraction arrive as different types, so both are tried; any other value, such as NULL,
        // leaves the stock at 0.
        for (const auto& c : **locked)
          if (c.name == "ESTOQUE_ATUAL") {
            if (const auto* d = std::get_if<double>(&c.value)) stored_stock = *d;
            else if (const auto* i = std::get_if<int64_t>(&c.value)) stored_stock = static_cast<double>(*i);
          }
        const json row = db::row_to_json_ms(std::move(**locked));

        // A stock field left as it was keeps what the product holds now (a weighed stock its fractions).
        const bool stock_kept = kept_as_loaded(input, "estoque_atual", "estoque_original");
        // When the stock is kept, the form's value is not even read, so it cannot cause a refusal.
        if (!stock_kept) QV_TRY(f.estoque_atual, read_stock_quantity(member(input, "estoque_atual")));
        QV_TRY(f.estoque_minimo, read_stock_count(member(input, "estoque_minimo")));
        // An untouched price is read from the locked row. Opened at 10.00 and raised to 12.00 by
        // other work, it stays 12.00 and counts as unchanged below, so the save needs no special
        // permission for it.
        const bool sale_price_kept = kept_as_loaded(input, "preco_venda");
        const bool cost_kept = kept_as_loaded(input, "preco_custo");
        QV_TRY(f.venda_cents,
               read_optional_price_cents(member(sale_price_kept ? row : input, sale_price_kept ? "PRECO_VENDA" : "preco_venda")));
        QV_TRY(f.custo_cents,
               read_optional_price_cents(member(cost_kept ? row : input, cost_kept ? "PRECO_CUSTO" : "preco_custo")));

        // Prices, costs, type and stock are the configuration's business.
        const int64_t old_venda = read_price_cents(member(row, "PRECO_VENDA")).value_or(0);
        const int64_t old_custo = read_price_cents(member(row, "PRECO_CUSTO")).value_or(0);
        const double old_stock = stored_stock;
        const auto old_tipo = common::normalize_item_type(member(row, "TIPO"));
        // Compared with the row as it is now and not with what the form was opened with. A stored
        // type that cannot be normalized counts as a change.
        const bool unchanged = f.venda_cents == old_venda && f.custo_cents == old_custo &&
                               (stock_kept || f.estoque_atual == old_stock) && old_tipo && *old_tipo == f.tipo;
        const json& perm_config = member(user, "permConfig");
        // Administrators pass, and so do edits that leave these four values alone. For the others
        // permConfig must be the JSON boolean true; a text "true" or a 1 does not count.
        if (!is_admin_privilege(user) && !unchanged && !(perm_config.is_boolean() && perm_config.get<bool>()))
          return std::unexpected(
              sale_validation_error("Alteração de preço, custo, tipo ou estoque exige permissão de configuração."));

        // Cut to 500 characters and not refused when longer. It is used only as the note of the
        // stock movement further down.
        const std::string motivo =
            args::first_chars(common::trim_unicode_ws(common::json_value_as_text(member(input, "motivo")).value_or("")), 500);
        // Passing the row is what turns on the edit's rules in both readers: untouched or absent
        // fields are taken from it.
        if (auto r = read_common_fields(input, &row, f); !r) return std::unexpected(r.error());
        if (auto r = read_other_fields(input, &row, f); !r) return std::unexpected(r.error());
        if (auto r = check_lengths(*lengths, f); !r) return std::unexpected(r.error());
        if (auto r = check_references(tx, f, &row); !r) return std::unexpected(r.error());

        std::vector<db::Param> p;
        // 36 values from head and tail, the image when there is one, and the id.
        p.reserve(38);
        push_head(p, f);
        // f.estoque_atual is still 0 in this case, so without this line the UPDATE would empty the
        // stock. The index is the place of ESTOQUE_ATUAL in push_head, and the line must come
        // after that call.
        if (stock_kept) p[4] = stored_stock;  // ESTOQUE_ATUAL
        push_tail(p, f);
        std::string sql =
            "UPDATE ESTOQUE SET DESCRICAO=?, CODIGO_BARRAS=?, PRECO_VENDA=?, PRECO_CUSTO=?, ESTOQUE_ATUAL=?, "
            "ESTOQUE_MINIMO=?, TIPO=?, UNIDADE_ENTRADA=?, UNIDADE_SAIDA=?, VALIDADE=?, COR=?, TAMANHO=?, "
            "ID_FORNECEDOR=?, ID_GRUPO=?, FATOR_CONVERSAO=?, EH_PESAVEL=?, CUSTO_MEDIO=?, MARGEM_LUCRO=?, "
            "PRECO_ATACADO=?, UTILIZAR_PRECO_ATACADO=?, QTD_PRECO_ATACADO=?, PRECO_IFOOD=?, COMISSAO=?, "
            "VENDA_FRACIONADA=?, M2=?, QTD_POR_M2=?, ESTOQUE_IDEAL=?, QTD_RESERVADA=?, PESO=?, COD_FABRICANTE=?, "
            "FAMILIA=?, CARACTERISTICAS=?, VALIDADE_DIAS=?, CONTROLA_SERIE=?, CONTROLA_VALIDADE=?, OBSERVACOES=?";
        // The placeholder and its value are added together, after the tail and before the id, so
        // that positions still match with or without an image.
        if (f.image_given) {
          sql += ", IMAGEM_DATA_URL=?";
          p.push_back(text_or_null(f.imagem));
        }
        // Compared in cents, so a save that leaves the sale price as it was does not move the date
        // of the last price change.
        if (f.venda_cents != old_venda) sql += ", ALTERACAO_PRECO=CURRENT_DATE";
        sql += " WHERE ID=?";
        // The last parameter, because WHERE ID=? is the last placeholder.
        p.emplace_back(int64_t{*id});
        if (auto u = tx.exec(sql, p); !u) return std::unexpected(std::move(u.error()));

        const json& fiscal = member(input, "fiscal");
        if (fiscal.is_object() && services.save_product_fiscal)
          if (auto s = services.save_product_fiscal(tx, *id, fiscal); !s) return std::unexpected(std::move(s.error()));
        auto actor = db::parse_id(member(user, "id"));
        if (!actor) return std::unexpected(std::move(actor.error()));
        // For a kept stock both sides of the next comparison are the same double, so the exact
        // inequality cannot produce a movement by rounding.
        const double new_stock = stock_kept ? stored_stock : f.estoque_atual;
        if (new_stock != stored_stock && f.tipo == "Produto") {
          // Balances from the exact stored stock, so the ledger adds up to
          // what ESTOQUE_ATUAL holds.
          stock::StockMovementDec m;
          m.id_produto = *id;
          m.tipo_movimento = stock::kTypeAjusteManual;
          // Signed: from 10 to 7.5 the quantity is -2.5, with balances 10 and 7.5; from 10 to 12
          // it is 2. The previous balance plus the quantity gives the new one.
          m.quantidade = new_stock - stored_stock;
          m.id_documento = *id;
          m.saldo_anterior = stored_stock;
          m.saldo_posterior = new_stock;
          m.custo_unitario = reais(f.custo_cents);
          m.id_usuario = *actor;
          if (f.id_fornecedor) m.id_fornecedor = *f.id_fornecedor;
          m.origem_tipo = stock::kOriginProduto;
          // The user's reason becomes the note; a blank or missing one is replaced by a fixed
          // text.
          m.observacao = motivo.empty() ? std::string("Ajuste manual no cadastro do produto") : motivo;
          if (auto s = stock::register_stock_movement_dec(tx, m); !s) return std::unexpected(std::move(s.error()));
        }
        return json{{"success", true}};
      });
}

DispatchOutcome product_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                            const ProductOperationServices& services) {
  const bool create = operation == "products.operation.create";
  // Any other operation name is handed back before the payload is read or the database touched.
  if (!create && operation != "products.operation.edit") return DispatchOutcome::not_mine();
  const json& input = member(payload, "input");
  const json& user = member(payload, "user");
  // Done outside the operation's transaction and before it, since the statements of both bodies
  // rely on these columns. On failure nothing is claimed, so the same request can be sent again.
  if (services.ensure_schema)
    if (auto s = services.ensure_schema(pool, input); !s) return DispatchOutcome::of(failure_reply(std::move(s.error())));
  // Built from the action, the acting user and the whole input, and given to the claim together
  // with them.
  const std::string print = db::operation_fingerprint(create ? db::kActionProductCreate : db::kActionProductEdit,
                                                      db::fingerprint_actor(user), input);
  json reply = create ? create_product_operation(pool, input, user, print, services)
                      : edit_product_operation(pool, input, user, print, services);
  const json& ok = member(reply, "success");
  // Runs after the transaction has ended and only when success is the boolean true, so a refused
  // form records nothing.
  if (ok.is_boolean() && ok.get<bool>() && services.record_product_gtin) services.record_product_gtin(pool, input);
  return DispatchOutcome::of(std::move(reply));
}

DispatchOutcome product_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  // Built once, on the first call, and shared by the later ones; C++ makes the initialization of a
  // local static thread-safe.
  static const ProductOperationServices services = default_product_operation_services();
  return product_operations_dispatch(pool, operation, payload, services);
}

}  // namespace qv::catalog
