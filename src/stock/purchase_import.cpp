// The import of a previewed NF-e, on the caller's transaction: supplier and
// carrier, the purchase and its items, the products' stock and costs, the
// supplier-code mapping, the lots and the payables. Stock moves by the exact
// quantity (three decimals): weighed goods bought by the kilo enter as they
// were paid for.

#include <cmath>
#include <unordered_map>
#include <vector>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "stock/purchases.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::stock {

namespace {

using db::ClientError;
using db::ClientResult;
using db::Param;

// A NaN or an infinity becomes 0, so one bad number in the payload cannot spread through the
// totals and costs computed from it.
double number(const json& v) {
  const double x = common::json_value_as_f64(v);
  return std::isfinite(x) ? x : 0.0;
}
double num_of(const json& obj, std::string_view key) { return number(common::json_member(obj, key)); }

// Scales, rounds to a whole number and scales back: 1.23456 with 4 places becomes 12345.6, then
// 12346, then 1.2346.
double round_to(double v, int places) {
  const double scale = std::pow(10.0, places);
  return common::round_half_away(v * scale) / scale;
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// A text member trimmed; `fallback` when it is absent or not a text.
std::string text_or(const json& obj, std::string_view key, std::string_view fallback = {}) {
  const json& v = common::json_member(obj, key);
  if (!v.is_string()) return std::string(fallback);
  return trimmed(v.get_ref<const std::string&>());
}
std::string digits_of(const json& obj, std::string_view key) {
  const json& v = common::json_member(obj, key);
  return v.is_string() ? common::digits_only(v.get_ref<const std::string&>()) : std::string();
}
// Only a real JSON boolean counts; the text "true" or the number 1 gives the fallback.
bool flag(const json& obj, std::string_view key, bool fallback) {
  const json& v = common::json_member(obj, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}
// A JSON integer above 0 that fits an INTEGER column.
std::optional<int64_t> positive_int(const json& v) {
  // This branch has to come first: nlohmann's is_number_integer() is also true for unsigned
  // values, and a very large one would turn into a wrong signed number in the branch below. A
  // float such as 3.0 matches neither branch and gives nothing.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u >= 1 && u <= 2147483647u) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n >= 1 && n <= 2147483647) return n;
  }
  return std::nullopt;
}

Param text_or_null(const std::string& s) { return s.empty() ? Param{} : Param{s}; }
// The updates below pass this through COALESCE(?, ID_FORNECEDOR), so an import without a supplier
// leaves the stored one in place.
Param id_or_null(const std::optional<int64_t>& id) { return id ? Param{*id} : Param{}; }

ClientError refusal(std::string_view message) { return ClientError::other(std::string(message)); }

ClientResult<int64_t> returned_id(const json& row) {
  auto id = db::parse_id(common::json_member(row, "ID"));
  if (!id) return std::unexpected(std::move(id.error()));
  return *id;
}

// Reads either numeric form a column may arrive in; anything else counts as 0, so a product with
// no cost on record is handled as one whose cost is 0.
double value_number(const db::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return 0.0;
}

bool is_unique_violation(const ClientError& e) {
  return e.has_gds(335544665) || e.has_gds(335544349);  // unique key violation, duplicate in a unique index
}

std::string cut(std::string_view s, size_t chars) { return common::first_chars(s, chars); }

// The first row, in database order, whose tax id in digits is `digits`.
ClientResult<std::optional<int64_t>> find_by_digits(db::Tx& tx, std::string_view sql, const std::string& digits) {
  // The comparison is made here and not in SQL because stored tax ids may carry punctuation. Only
  // the stored side is reduced to digits, so the caller has to pass `digits` already bare.
  auto rows = tx.query(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& r : *rows) {
    // A row without a text id compares as empty, which could match only an empty `digits`; both
    // callers rule that out before calling.
    const auto* text = std::get_if<std::string>(&r.at(1).value);
    if (common::digits_only(text ? *text : std::string()) != digits) continue;
    if (auto* id = std::get_if<int64_t>(&r.at(0).value)) return *id;
  }
  return std::optional<int64_t>{};
}

// Tries three sources in order: the id chosen in the payload, a supplier with the same tax id, and
// a new row if the caller allows it and a name is known. An empty optional is not an error: the
// purchase is then stored without a supplier id.
ClientResult<std::optional<int64_t>> resolve_supplier(db::Tx& tx, const PurchaseImportInput& in, const json& emitente,
                                                      const json& payload) {
  if (auto id = positive_int(common::json_member(payload, "supplierId"))) return id;
  if (!in.fornecedor_cnpj.empty()) {
    auto found = find_by_digits(tx, "SELECT ID, CNPJ_CPF FROM FORNECEDORES", in.fornecedor_cnpj);
    // One return serves two outcomes, a failed query and a match; only a clean "not found" goes on
    // to the insert.
    if (!found || *found) return found;
  }
  if (!in.auto_create_supplier || in.fornecedor_nome.empty()) return std::optional<int64_t>{};
  const json& fantasia = common::json_member(emitente, "nomeFantasia");
  // The values are bound by position, so their order has to follow the column list of the insert
  // below. The trade name falls back to the supplier's name when the payload has no text for it.
  Param p[] = {
      in.fornecedor_nome,
      fantasia.is_string() ? trimmed(fantasia.get_ref<const std::string&>()) : in.fornecedor_nome,
      in.fornecedor_cnpj,
      text_or(emitente, "contato"),
      text_or(emitente, "endereco"),
      text_or(emitente, "numero"),
      text_or(emitente, "bairro"),
      text_or(emitente, "cidade"),
      cut(text_or(emitente, "estado"), 2),
      text_or(emitente, "cep"),
      std::string("Cadastrado automaticamente na importação XML NF-e"),
  };
  auto row = db::query_row_json(tx,
                                "INSERT INTO FORNECEDORES (RAZAO_SOCIAL, NOME_FANTASIA, CNPJ_CPF, CONTATO, ENDERECO, "
                                "NUMERO, BAIRRO, CIDADE, ESTADO, CEP, OBSERVACAO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                "?, ?) RETURNING ID",
                                p);
  if (!row) return std::unexpected(std::move(row.error()));
  auto id = returned_id(*row);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<int64_t>{*id};
}

// Follows the same steps as resolve_supplier, but the tax id and the name come from the payload's
// own carrier block, and the tax id is searched only among active carriers, a NULL ATIVO counting
// as active.
ClientResult<std::optional<int64_t>> resolve_carrier(db::Tx& tx, const PurchaseImportInput& in, const json& payload) {
  if (auto id = positive_int(common::json_member(payload, "carrierId"))) return id;
  if (!payload.is_object() || !payload.contains("transportadora")) return std::optional<int64_t>{};
  const json& t = payload.at("transportadora");
  const std::string digits = digits_of(t, "cnpjCpf");
  const std::string name = text_or(t, "razaoSocial");
  if (!digits.empty()) {
    auto found = find_by_digits(tx, "SELECT ID, CNPJ_CPF FROM TRANSPORTADORAS WHERE COALESCE(ATIVO, 1) = 1", digits);
    if (!found || *found) return found;
  }
  // A tax id alone is not enough to create a carrier; without a name the purchase is stored with
  // none.
  if (name.empty() || !in.auto_create_carrier) return std::optional<int64_t>{};
  Param p[] = {name, digits, text_or(t, "ie"), text_or(t, "endereco"), text_or(t, "cidade"),
               cut(text_or(t, "estado"), 2)};
  auto row = db::query_row_json(tx,
                                "INSERT INTO TRANSPORTADORAS (RAZAO_SOCIAL, CNPJ_CPF, INSCRICAO_ESTADUAL, ENDERECO, "
                                "CIDADE, ESTADO, ATIVO) VALUES (?, ?, ?, ?, ?, ?, 1) RETURNING ID",
                                p);
  if (!row) return std::unexpected(std::move(row.error()));
  auto id = returned_id(*row);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<int64_t>{*id};
}

// One invoice line after conversion to the shop's stock unit. The first figures are in the
// supplier's unit (quantidade, valor_unit, valor_total), the derived ones in the stock unit
// (qtd_est, custo, entrada).
struct ImportItem {
  int64_t num_item = 0;
  std::string cod, ean, descricao, ncm, cest, cfop, unidade, unidade_saida;
  double quantidade = 0, valor_unit = 0, valor_total = 0;
  // f is the number of stock units in one invoice unit and is always above 0 after read_item.
  // qtd_est keeps four decimals and is the divisor for custo; entrada is the same quantity rounded
  // for the stock balance, and is what actually moves.
  double f = 1, qtd_est = 0, custo = 0, entrada = 0;
  double preco_venda = 0;
  bool update_sale_price = false;
  std::optional<int64_t> product_id;  // an existing product chosen
};

// Never fails: each absent or unusable member gets a default, so every line yields an item.
// `position` is the zero-based place in the list and supplies the line number when the payload has
// none.
ImportItem read_item(const json& it, size_t position) {
  ImportItem r;
  const json& n = common::json_member(it, "numItem");
  r.num_item = n.is_number_integer() ? n.get<int64_t>() : static_cast<int64_t>(position + 1);
  r.cod = common::arg_str(it, "codFornecedor");  // a numeric code may come as a number
  r.ean = text_or(it, "ean");
  // This marker means "no barcode". Kept as text, it would make unrelated new products look like
  // the same one in created_barcodes.
  if (common::ascii_upper(r.ean) == "SEM GTIN") r.ean.clear();
  r.descricao = text_or(it, "descricao", "Produto XML");
  r.ncm = digits_of(it, "ncm");
  r.cest = digits_of(it, "cest");
  r.cfop = digits_of(it, "cfop");
  r.unidade = common::to_upper_unicode(text_or(it, "unidade", "UN"));
  r.unidade_saida = common::to_upper_unicode(text_or(it, "unidadeSaida"));
  if (r.unidade_saida.empty()) r.unidade_saida = "UN";
  r.quantidade = num_of(it, "quantidade");
  r.valor_unit = num_of(it, "valorUnit");
  r.valor_total = num_of(it, "valorTotal");
  const double factor = num_of(it, "fatorConversao");
  r.f = factor > 0 ? factor : 1.0;
  // Two boxes with a factor of 12 give 24 stock units. A negative quantity counts as 0.
  r.qtd_est = round_to(std::max(r.quantidade, 0.0) * r.f, 4);
  // The guard keeps the division away from zero; a line without quantity keeps a custo of 0.
  if (r.qtd_est > 0) {
    // The unit cost covers everything paid for the line, not just the goods: 100.00 plus 10.00
    // freight and 5.00 IPI, less a 7.00 discount, is 108.00, and over 24 units that gives 4.50. A
    // discount above the sum is held at 0.
    const double total = r.valor_total + num_of(it, "valorFrete") + num_of(it, "valorSeguro") +
                         num_of(it, "valorOutro") + num_of(it, "valorIpi") + num_of(it, "valorIcmsSt") -
                         num_of(it, "valorDesconto");
    r.custo = round_to(std::max(total, 0.0) / r.qtd_est, 4);
  }
  r.entrada = std::max(round_qty3(r.qtd_est), 0.0);
  r.preco_venda = num_of(it, "precoVenda");
  r.update_sale_price = flag(it, "updateSalePrice", false);
  // The presence of productId decides, not its value: a null there means no product is chosen, and
  // matchedProductId is then not consulted.
  const json& chosen = it.is_object() && it.contains("productId") ? it.at("productId")
                                                                   : common::json_member(it, "matchedProductId");
  // A request for a new product overrides whatever product was chosen or matched.
  if (!flag(it, "createNewProduct", false)) r.product_id = positive_int(chosen);
  return r;
}

// State shared by the steps of one import. It is built by position from its first three members,
// which are references and must outlive it. The supplier, purchase_id and label are filled in as
// the import proceeds, and the item steps rely on all of them being set.
struct Context {
  db::Tx& tx;
  const PurchaseImportInput& in;
  const PurchaseServices& services;
  int64_t purchase_id = 0;
  std::optional<int64_t> supplier_id;
  std::string label;
  std::unordered_map<std::string, int64_t> mappings;  // supplier code -> first mapping row
  std::unordered_map<std::string, int64_t> created_barcodes;  // barcode -> product this import created
  int64_t created = 0, updated = 0;
};

// Builds the ledger entry without writing it. With 10 in stock and 2.5 entering, the balances are
// 10 and 12.5. saldo_posterior has to use the same sum and rounding as the ESTOQUE_ATUAL stored by
// existing_product, or ledger and stock would drift apart.
StockMovementDec entry_movement(const Context& c, int64_t product, double before, double qty, double custo,
                                std::string_view note) {
  StockMovementDec m;
  m.id_produto = product;
  m.tipo_movimento = "ENTRADA_COMPRA";
  m.quantidade = qty;
  m.id_documento = c.purchase_id;
  m.saldo_anterior = before;
  m.saldo_posterior = round_qty3(before + qty);
  // The ledger takes the cost in cents, while the purchase item and the lot keep four decimals.
  m.custo_unitario = round_cents(custo);
  m.id_usuario = c.in.user_id;
  m.id_fornecedor = c.supplier_id;
  m.origem_tipo = std::string(kOriginCompraXml);
  m.doc_externo = c.label;
  m.observacao = std::string(note);
  return m;
}

// Adds a line to a product already on file: locks it, works out the new costs and price, updates
// it and writes the movement. Returns the same id, so the caller can treat it like new_product.
ClientResult<int64_t> existing_product(Context& c, const ImportItem& it, int64_t id) {
  Param pid[] = {id};
  // WITH LOCK holds the row until the transaction ends. Without it, a sale made between this read
  // and the update would be overwritten, because the new balance is computed here and stored as an
  // absolute value.
  auto row = c.tx.query_one("SELECT ID, ESTOQUE_ATUAL, PRECO_CUSTO, CUSTO_MEDIO, PRECO_VENDA FROM ESTOQUE WHERE ID = "
                            "? WITH LOCK",
                            pid);
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown product fails the whole import, not just this line.
  if (!*row) return std::unexpected(refusal("Produto #" + std::to_string(id) + " não encontrado."));
  const double atual = value_number((**row).at(1).value);
  const double preco_custo = value_number((**row).at(2).value);
  const double custo_medio = value_number((**row).at(3).value);
  const double preco_venda = value_number((**row).at(4).value);
  // The previous cost is the average when there is one, otherwise the cost price.
  const double anterior = custo_medio > 0 ? custo_medio : preco_custo;
  const double custo = std::max(it.custo, 0.0);
  double media = 0;
  // Three cases. With nothing entering, the previous cost stands. With no stock (or a negative
  // balance) or no previous cost, there is nothing to weigh and the new cost is taken alone.
  // Otherwise it is the weighted average: 10 units at 4.00 and 5 entering at 7.00 give (40 + 35) /
  // 15 = 5.00.
  if (it.entrada <= 0)
    media = std::max(anterior, 0.0);
  else if (atual <= 0 || anterior <= 0)
    media = custo;
  else
    media = (anterior * atual + custo * it.entrada) / (it.entrada + atual);
  media = round_cents(media);
  // The policy chooses only what goes into PRECO_CUSTO; CUSTO_MEDIO receives the average under
  // either policy. Any value other than "last" means average.
  const double novo_custo = c.in.cost_policy == "last" ? round_cents(it.custo) : media;
  // The sale price changes only with both a positive new price and the flag; otherwise the stored
  // price is written back unchanged.
  const double nova_venda = it.preco_venda > 0 && it.update_sale_price ? round_cents(it.preco_venda) : preco_venda;
  const double depois = round_qty3(atual + it.entrada);
  // The threshold is below half a cent: floating-point noise does not count as a change, but a
  // single cent does. Only a real change moves ALTERACAO_PRECO to today.
  const bool price_moved = std::fabs(nova_venda - preco_venda) > 0.004;
  // Both statements below take these values in this same order; a column added to one has to be
  // added to the other.
  Param p[] = {depois, novo_custo, media, nova_venda, round_to(it.f, 4), it.unidade, id_or_null(c.supplier_id), id};
  auto up = c.tx.exec(price_moved ? "UPDATE ESTOQUE SET ESTOQUE_ATUAL = ?, PRECO_CUSTO = ?, CUSTO_MEDIO = ?, "
                                    "PRECO_VENDA = ?, FATOR_CONVERSAO = ?, UNIDADE_ENTRADA = COALESCE(?, "
                                    "UNIDADE_ENTRADA), ID_FORNECEDOR = COALESCE(?, ID_FORNECEDOR), ULTIMA_COMPRA = "
                                    "CURRENT_DATE, ALTERACAO_PRECO = CURRENT_DATE WHERE ID = ?"
                                  : "UPDATE ESTOQUE SET ESTOQUE_ATUAL = ?, PRECO_CUSTO = ?, CUSTO_MEDIO = ?, "
                                    "PRECO_VENDA = ?, FATOR_CONVERSAO = ?, UNIDADE_ENTRADA = COALESCE(?, "
                                    "UNIDADE_ENTRADA), ID_FORNECEDOR = COALESCE(?, ID_FORNECEDOR), ULTIMA_COMPRA = "
                                    "CURRENT_DATE WHERE ID = ?",
                      p);
  if (!up) return std::unexpected(std::move(up.error()));
  // A line with no quantity still updates the product's costs, factor and supplier, but leaves no
  // movement in the ledger.
  if (it.entrada > 0) {
    auto m = register_stock_movement_dec(
        c.tx, entry_movement(c, id, atual, it.entrada, it.custo, "Entrada de compra via XML NF-e"));
    if (!m) return std::unexpected(std::move(m.error()));
  }
  ++c.updated;
  return id;
}

// Creates the product with its opening stock already in ESTOQUE_ATUAL, then records the matching
// movement from a balance of 0. The cost price and the average start out equal.
ClientResult<int64_t> new_product(Context& c, const ImportItem& it) {
  // Without a sale price in the payload, one is derived from the cost: 10.00 gives 13.50.
  const double venda = round_cents(it.preco_venda > 0 ? it.preco_venda : it.custo * 1.35);
  Param p[] = {it.descricao,
               text_or_null(it.ean),
               venda,
               round_cents(it.custo),
               round_cents(it.custo),
               it.entrada,
               it.unidade,
               it.unidade_saida,
               id_or_null(c.supplier_id),
               round_to(it.f, 4)};
  auto row = db::query_row_json(
      c.tx,
      "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, PRECO_VENDA, PRECO_CUSTO, CUSTO_MEDIO, ESTOQUE_ATUAL, "
      "ESTOQUE_MINIMO, TIPO, UNIDADE_ENTRADA, UNIDADE_SAIDA, ID_FORNECEDOR, FATOR_CONVERSAO, EH_PESAVEL, "
      "DATA_CADASTRO, ULTIMA_COMPRA, ALTERACAO_PRECO) VALUES (?, ?, ?, ?, ?, ?, 0, 'Produto', ?, ?, ?, ?, 0, "
      "CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_DATE) RETURNING ID",
      p);
  if (!row) return std::unexpected(std::move(row.error()));
  auto id = returned_id(*row);
  if (!id) return std::unexpected(std::move(id.error()));
  // The fiscal service is optional, and is called only when the line brings an NCM, a CEST or a
  // barcode. The invoice's own CFOP is not passed on; it is stored only with the purchase item.
  if ((!it.ncm.empty() || !it.ean.empty() || !it.cest.empty()) && c.services.save_product_fiscal) {
    json fiscal{{"ncm", it.ncm},           {"cest", it.cest},           {"gtinEan", it.ean},
                {"unidadeTributavel", it.unidade_saida}, {"cfopInterno", "5102"}, {"cfopExterno", "6102"}};
    // The product keeps the fiscal defaults when this fails; the purchase goes on.
    (void)c.services.save_product_fiscal(c.tx, static_cast<int32_t>(*id), fiscal);
  }
  if (it.entrada > 0) {
    auto m = register_stock_movement_dec(
        c.tx, entry_movement(c, *id, 0, it.entrada, it.custo, "Entrada automática via XML NF-e (produto novo)"));
    if (!m) return std::unexpected(std::move(m.error()));
  }
  ++c.created;
  return *id;
}

// Remembers which product and factor the supplier's code stands for. The pair of tax id and code
// is the key, so without either of them nothing is stored. Unlike a lot, a failure here ends the
// import.
ClientResult<void> save_mapping(Context& c, const ImportItem& it, int64_t product) {
  if (c.in.fornecedor_cnpj.empty() || it.cod.empty()) return {};
  // A known code is updated through its row id, so the latest import's product, factor and unit
  // replace the earlier ones.
  if (auto found = c.mappings.find(it.cod); found != c.mappings.end()) {
    Param p[] = {product, round_to(it.f, 4), it.unidade, text_or_null(it.ean), id_or_null(c.supplier_id),
                 found->second};
    return c.tx.exec("UPDATE PRODUTO_FORNEC_DEPARA SET ID_PRODUTO = ?, FATOR_CONVERSAO = ?, UNIDADE_XML = ?, EAN_XML "
                     "= ?, ID_FORNECEDOR = COALESCE(?, ID_FORNECEDOR), ATUALIZADO_EM = CURRENT_TIMESTAMP WHERE ID = ?",
                     p);
  }
  Param p[] = {id_or_null(c.supplier_id), c.in.fornecedor_cnpj, it.cod,    text_or_null(it.ean),
               product,                   round_to(it.f, 4),     it.unidade};
  auto row = db::query_row_json(c.tx,
                                "INSERT INTO PRODUTO_FORNEC_DEPARA (ID_FORNECEDOR, FORNECEDOR_CNPJ, COD_FORNECEDOR, "
                                "EAN_XML, ID_PRODUTO, FATOR_CONVERSAO, UNIDADE_XML) VALUES (?, ?, ?, ?, ?, ?, ?) "
                                "RETURNING ID",
                                p);
  if (!row) return std::unexpected(std::move(row.error()));
  // Adding the new row to the map makes a later line with the same code update it and not insert a
  // second one.
  if (auto id = returned_id(*row)) c.mappings.emplace(it.cod, *id);
  return {};
}

// A lot that cannot be stored is left out; the purchase goes on.
void save_lots(Context& c, const json& item, const ImportItem& it, int64_t product) {
  const json& lots = common::json_member(item, "lotes");
  if (!lots.is_array()) return;
  // Only a text of exactly ten characters is passed on to the CAST; anything else is stored as no
  // date.
  auto date = [](const json& lot, std::string_view key) -> Param {
    std::string d = text_or(lot, key);
    return d.size() == 10 ? Param{d} : Param{};
  };
  for (const json& lot : lots) {
    const std::string numero = common::arg_str(lot, "numeroLote");
    if (numero.empty()) continue;
    const double q = num_of(lot, "quantidade");
    // The lot's quantity comes in the invoice unit and is converted like the item's: 3 boxes with
    // a factor of 12 are stored as 36. A lot without a quantity takes the whole quantity of the
    // line. Lots do not change the product's balance.
    Param p[] = {product,
                 cut(numero, 60),
                 date(lot, "dataFabricacao"),
                 date(lot, "dataValidade"),
                 q > 0 ? round_qty3(q * it.f) : round_qty3(it.qtd_est),
                 round_to(it.custo, 4),
                 c.purchase_id};
    (void)c.tx.exec("INSERT INTO PRODUTO_LOTES (ID_PRODUTO, NUMERO_LOTE, DATA_FABRICACAO, DATA_VALIDADE, QUANTIDADE, "
                    "CUSTO_UNITARIO, ID_COMPRA) VALUES (?, ?, CAST(? AS DATE), CAST(? AS DATE), ?, ?, ?)",
                    p);
  }
}

// Creates the pending bills and returns how many. With instalments there is one bill for each
// positive value; with none listed, a single bill covers the invoice total. The two ways are never
// mixed.
ClientResult<int64_t> save_payables(Context& c, const json& payload) {
  const std::string today = local_today_iso();
  const std::string note = "Gerado pela importação da Compra #" + std::to_string(c.purchase_id) +
                           " (Chave: " + c.in.chave_acesso + ")";
  constexpr std::string_view sql =
      "INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, ID_FORNECEDOR, OBSERVACAO, STATUS) VALUES (?, ?, "
      "?, ?, ?, 'PENDENTE')";
  int64_t made = 0;
  const json& dups = c.in.duplicatas;
  if (!dups.empty()) {
    const size_t n = dups.size();
    for (size_t i = 0; i < n; ++i) {
      const double valor = round_cents(num_of(dups[i], "valor"));
      // Skipped instalments still count for the numbering below, so the second of three is "2/3"
      // even when the first had no value.
      if (!(valor > 0)) continue;
      std::string numero = common::arg_str(dups[i], "numero");
      if (numero.empty()) numero = std::to_string(i + 1) + "/" + std::to_string(n);
      const std::string venc = text_or(dups[i], "vencimento");
      // A due date that is not ten characters long is replaced by today, which was read once so
      // that all bills of the import agree. The description is cut to 180 characters.
      Param p[] = {cut("NF-e " + c.in.numero + " (" + c.in.fornecedor_nome + ") - Dup " + numero, 180), valor,
                   venc.size() == 10 ? venc : today, id_or_null(c.supplier_id), note};
      if (auto r = c.tx.exec(sql, p); !r) return std::unexpected(std::move(r.error()));
      ++made;
    }
    return made;
  }
  // Reached only with an empty instalment list; an invoice without a positive total creates no
  // bill.
  if (!(c.in.valor_total > 0)) return made;
  const std::string due = text_or(payload, "defaultDueDate");
  Param p[] = {cut("NF-e " + c.in.numero + " - " + c.in.fornecedor_nome, 180), round_cents(c.in.valor_total),
               due.size() == 10 ? due : today, id_or_null(c.supplier_id), note};
  if (auto r = c.tx.exec(sql, p); !r) return std::unexpected(std::move(r.error()));
  return 1;
}

}  // namespace

// Nothing here commits or rolls back. An error may come after several rows were written, so the
// caller has to discard the transaction whenever this fails. The order is fixed by the ids:
// supplier and carrier go into the header, and the header's id goes into items, movements, lots
// and bills.
ClientResult<json> import_purchase_invoice(db::Tx& tx, const PurchaseImportInput& in, const json& emitente,
                                           const json& payload, const PurchaseServices& services) {
  // Stops a repeated import before anything is written. A cancelled purchase does not count, and
  // an invoice without a key is not checked at all.
  if (!in.chave_acesso.empty()) {
    Param k[] = {in.chave_acesso};
    auto seen =
        tx.query_one("SELECT FIRST 1 ID FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = ? AND STATUS <> 'CANCELADA'", k);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen) return std::unexpected(refusal(kPurchaseAlreadyImported));
  }
  Context c{tx, in, services};
  auto supplier = resolve_supplier(tx, in, emitente, payload);
  if (!supplier) return std::unexpected(std::move(supplier.error()));
  c.supplier_id = *supplier;
  auto carrier = resolve_carrier(tx, in, payload);
  if (!carrier) return std::unexpected(std::move(carrier.error()));

  // An empty key is stored as NULL and not as empty text, so purchases without a key do not count
  // as duplicates of each other.
  Param h[] = {text_or_null(in.chave_acesso),
               in.modelo,
               in.serie,
               in.numero,
               in.data_emissao,
               id_or_null(c.supplier_id),
               in.fornecedor_cnpj,
               in.fornecedor_nome,
               id_or_null(*carrier),
               round_cents(in.valor_produtos),
               round_cents(in.valor_frete),
               round_cents(in.valor_seguro),
               round_cents(in.valor_outras),
               round_cents(in.valor_desconto),
               round_cents(in.valor_ipi),
               round_cents(in.valor_icms_st),
               round_cents(in.valor_total),
               int64_t{in.user_id},
               in.observacao,
               text_or_null(in.xml_original)};
  auto header = db::query_row_json(
      tx,
      "INSERT INTO COMPRAS_NOTAS (CHAVE_ACESSO, MODELO, SERIE, NUMERO, DATA_EMISSAO, ID_FORNECEDOR, FORNECEDOR_CNPJ, "
      "FORNECEDOR_NOME, ID_TRANSPORTADORA, VALOR_PRODUTOS, VALOR_FRETE, VALOR_SEGURO, VALOR_OUTRAS, VALOR_DESCONTO, "
      "VALOR_IPI, VALOR_ICMS_ST, VALOR_TOTAL, STATUS, ID_USUARIO, OBSERVACAO, XML_ORIGINAL) VALUES (?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'IMPORTADA', ?, ?, ?) RETURNING ID",
      h);
  if (!header) {
    // Another terminal committed the same key after our check: its purchase stands.
    if (is_unique_violation(header.error())) return std::unexpected(refusal(kPurchaseAlreadyImported));
    return std::unexpected(std::move(header.error()));
  }
  auto pid = returned_id(*header);
  if (!pid) return std::unexpected(std::move(pid.error()));
  c.purchase_id = *pid;
  // This label goes into every movement as its external document, for example "NFe 123/1"; it
  // needs purchase_id for invoices without a number.
  c.label = in.numero.empty() ? "Compra #" + std::to_string(c.purchase_id) : "NFe " + in.numero + "/" + in.serie;

  // The supplier's mappings, read once; a code's first row is the one refreshed.
  if (!in.fornecedor_cnpj.empty()) {
    Param k[] = {in.fornecedor_cnpj};
    auto rows = tx.query("SELECT ID, COD_FORNECEDOR FROM PRODUTO_FORNEC_DEPARA WHERE FORNECEDOR_CNPJ = ?", k);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& r : *rows) {
      const auto* id = std::get_if<int64_t>(&r.at(0).value);
      const auto* code = std::get_if<std::string>(&r.at(1).value);
      if (!id || !code) continue;
      // The database compares texts without their trailing blanks.
      std::string key = *code;
      while (!key.empty() && key.back() == ' ') key.pop_back();
      c.mappings.try_emplace(std::move(key), *id);
    }
  }

  const json& items = common::json_member(payload, "itens");
  for (size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    const ImportItem it = read_item(item, i);
    // The same new product on a second line (a bonus beside the sale) cannot be
    // made twice under one barcode: it goes to the product the earlier line made.
    std::optional<int64_t> target = it.product_id;
    if (!target && !it.ean.empty()) {
      // The repeated line then goes through existing_product: 10 units made at 5.00 followed by 2
      // free ones average 50 / 12 = 4.17, and the line counts as an update.
      if (auto made = c.created_barcodes.find(it.ean); made != c.created_barcodes.end()) target = made->second;
    }
    auto product = target ? existing_product(c, it, *target) : new_product(c, it);
    if (!product) return std::unexpected(std::move(product.error()));
    // Only products made by this import are remembered here; a chosen product's barcode is not, so
    // it does not redirect later lines.
    if (!target && !it.ean.empty()) c.created_barcodes.emplace(it.ean, *product);
    // Written after the product step because the row needs the product's id. It keeps the
    // invoice's own quantity and unit beside the converted quantity, so the conversion can be
    // traced later.
    Param row[] = {c.purchase_id,      it.num_item,           it.cod,
                   text_or_null(it.ean), it.descricao,        text_or_null(it.ncm),
                   text_or_null(it.cfop), it.unidade,          round_to(it.quantidade, 4),
                   round_to(it.f, 4),  round_to(it.qtd_est, 4), round_to(it.valor_unit, 4),
                   round_cents(it.valor_total), round_to(it.custo, 4), *product};
    if (auto r = tx.exec("INSERT INTO COMPRAS_ITENS (ID_COMPRA, NUM_ITEM, COD_FORNECEDOR, EAN_XML, DESCRICAO_XML, NCM, "
                         "CFOP, UNIDADE_XML, QTD_XML, FATOR_CONVERSAO, QTD_ESTOQUE, VALOR_UNIT_XML, VALOR_TOTAL_XML, "
                         "CUSTO_FINAL_UNIT, ID_PRODUTO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         row);
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = save_mapping(c, it, *product); !r) return std::unexpected(std::move(r.error()));
    save_lots(c, item, it, *product);
  }

  int64_t payables = 0;
  if (in.generate_payables) {
    auto r = save_payables(c, payload);
    if (!r) return std::unexpected(std::move(r.error()));
    payables = *r;
  }
  // A missing supplier or carrier is reported as null. The product counts are per line: two lines
  // for one existing product count as two updates.
  return json{{"success", true},
              {"purchaseId", c.purchase_id},
              {"supplierId", c.supplier_id ? json(*c.supplier_id) : json()},
              {"carrierId", *carrier ? json(**carrier) : json()},
              {"createdProducts", c.created},
              {"updatedProducts", c.updated},
              {"payablesCreated", payables}};
}

}  // namespace qv::stock
