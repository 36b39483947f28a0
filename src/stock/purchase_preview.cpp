// The preview of a supplier's NF-e: the document as read, the supplier and
// carrier as this shop knows them, and per item the product it will feed.
// Every table is read once; the items are matched through hash maps that keep
// the first row in the order the database gave them.

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "stock/purchases.hpp"

namespace qv::stock {

namespace {

using Rows = std::vector<json>;

// Runs one query on a connection taken for this call and moves each row out of the result into
// JSON. A query error travels back through with_connection, so callers need to check only the
// returned value.
db::DbResult<Rows> read_rows(const db::DbPool& pool, std::string_view sql, std::span<const db::Param> params = {}) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<Rows> {
    auto rows = c.query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    Rows out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(db::row_to_json_ms(std::move(r)));
    return out;
  });
}

// A number member, or none when it is missing or not a number.
const json* number_member(const json& row, const char* key) {
  // find gives end() on a value that is not an object, so any JSON can be passed. The pointer
  // leads into row and dies with it.
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return nullptr;
  return &*it;
}
// The string still belongs to row, so the pointer holds only while row lives unchanged. A NULL
// column and a numeric one both come back as nullptr.
const std::string* text_member(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// JSON has no form for NaN or infinity, so a non-finite amount is answered as null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Scales by 10000, rounds half away from zero and scales back: 0.33333 becomes 3333.3, then 3333,
// then 0.3333.
double round4(double v) { return common::round_half_away(v * 10000.0) / 10000.0; }

// Turns the nullptr of text_member into an empty string, so a row without a tax id can go through
// digits_only.
std::string text_of(const std::string* s) { return s ? *s : std::string(); }

// The first row whose tax id, reduced to digits, is `digits`.
std::optional<json> first_by_digits(const Rows& rows, const std::string& digits) {
  // Only the stored side is reduced here, so digits must arrive without punctuation. A row with no
  // tax id reduces to an empty string and would equal an empty digits; both callers therefore test
  // for an empty document first.
  for (const auto& r : rows)
    if (common::digits_only(text_of(text_member(r, "CNPJ_CPF"))) == digits) return r;
  return std::nullopt;
}

// The result of matching one item. row points into mappings or products, so neither vector may be
// changed while a Match is in use; a null row with source "none" means nothing matched.
struct Match {
  const json* row = nullptr;  // mapping or product row
  std::string_view source = "none";
};

// Maps a key to the first row that gives it.
using FirstIndex = std::unordered_map<std::string, size_t>;
// try_emplace leaves an existing entry alone, which is what makes the first row win: with one
// barcode on rows 3 and 7, the index keeps 3.
void index_first(FirstIndex& index, std::string key, size_t i) { index.try_emplace(std::move(key), i); }

}  // namespace

// matchedCarrier is null when the carrier in the document has no row in this shop; the other
// members come from the document itself.
json carrier_preview_json(const NfeCarrier& c, const std::optional<json>& matched) {
  return json{{"cnpjCpf", c.cnpjCpf},   {"razaoSocial", c.razaoSocial}, {"ie", c.ie},
              {"endereco", c.endereco}, {"cidade", c.cidade},           {"estado", c.estado},
              {"placa", c.placa},       {"ufPlaca", c.ufPlaca},         {"matchedCarrier", matched ? *matched : json()}};
}

// Parses the document, loads the candidate rows, indexes them, then builds the answer item by
// item. A failed read ends the whole preview with its message, while a supplier, carrier or
// product that is not found only leaves nulls in the answer.
std::expected<json, std::string> preview_purchase_xml(const db::DbPool& pool, const json& payload,
                                                      const PurchaseServices& services) {
  if (auto s = ensure_purchases_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // Accepts the payload as the XML text itself, or else its "xml" member, or else "content". With
  // none of them the view stays empty and read_nfe_xml decides what to answer. The view points
  // into payload and copies nothing.
  std::string_view xml;
  if (payload.is_string()) {
    xml = payload.get_ref<const std::string&>();
  } else if (const json& x = common::json_member(payload, "xml"); x.is_string()) {
    xml = x.get_ref<const std::string&>();
  } else if (const json& c = common::json_member(payload, "content"); c.is_string()) {
    xml = c.get_ref<const std::string&>();
  }
  auto doc = read_nfe_xml(xml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto fail = [](const db::DbError& e) { return std::unexpected(db::db_error_message(e)); };

  // Stays null unless a purchase with this access key exists that is not cancelled. A hit does not
  // stop the preview; it is only reported as alreadyImported.
  json already = nullptr;
  if (!doc->chaveAcesso.empty()) {
    db::Param p[] = {doc->chaveAcesso};
    auto r = read_rows(pool,
                       "SELECT FIRST 1 ID, DATA_ENTRADA, STATUS FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = ? AND STATUS "
                       "<> 'CANCELADA'",
                       p);
    if (!r) return fail(r.error());
    if (!r->empty()) already = std::move(r->front());
  }
  const std::string& issuer_doc = doc->emitente.cnpjCpf;
  std::optional<json> supplier;
  Rows mappings;
  if (!issuer_doc.empty()) {
    // The whole table is read because stored tax ids may carry punctuation that an SQL equality
    // would trip over; the comparison on digits happens in first_by_digits.
    auto r = read_rows(pool, "SELECT ID, RAZAO_SOCIAL, NOME_FANTASIA, CNPJ_CPF FROM FORNECEDORES");
    if (!r) return fail(r.error());
    supplier = first_by_digits(*r, issuer_doc);
  }
  std::optional<json> carrier;
  if (doc->transportadora && !doc->transportadora->cnpjCpf.empty()) {
    // A carrier whose ATIVO is NULL counts as active. The supplier query has no such filter.
    auto r = read_rows(pool, "SELECT ID, RAZAO_SOCIAL, CNPJ_CPF FROM TRANSPORTADORAS WHERE COALESCE(ATIVO, 1) = 1");
    if (!r) return fail(r.error());
    carrier = first_by_digits(*r, doc->transportadora->cnpjCpf);
  }
  if (!issuer_doc.empty()) {
    db::Param p[] = {issuer_doc};
    // Cast: a "?" takes the width of the column beside it, and the digits of a
    // malformed document longer than that would fail the preview.
    auto r = read_rows(pool,
                       "SELECT d.COD_FORNECEDOR, d.ID_PRODUTO, d.FATOR_CONVERSAO, d.UNIDADE_XML, p.DESCRICAO, "
                       "p.CODIGO_BARRAS, p.PRECO_VENDA, p.PRECO_CUSTO, p.ESTOQUE_ATUAL FROM PRODUTO_FORNEC_DEPARA d "
                       "JOIN ESTOQUE p ON p.ID = d.ID_PRODUTO WHERE d.FORNECEDOR_CNPJ = CAST(? AS VARCHAR(8191))",
                       p);
    if (!r) return fail(r.error());
    mappings = std::move(*r);
  }
  // The TIPO filter keeps other kinds of stock rows from being matched by barcode or description.
  auto products = read_rows(pool,
                            "SELECT ID, DESCRICAO, CODIGO_BARRAS, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, "
                            "COALESCE(FATOR_CONVERSAO, 1.0) AS FATOR_CONVERSAO, UNIDADE_ENTRADA, UNIDADE_SAIDA FROM "
                            "ESTOQUE WHERE TIPO = 'Produto'");
  if (!products) return fail(products.error());

  // Supplier codes compare without ASCII case (same length in bytes); GTINs
  // byte for byte after trimming the stored barcode; descriptions trimmed on
  // both sides, without ASCII case (accented letters as they are).
  FirstIndex by_code, by_gtin, by_name;
  for (size_t i = 0; i < mappings.size(); ++i)
    if (auto* code = text_member(mappings[i], "COD_FORNECEDOR")) index_first(by_code, common::ascii_lower(*code), i);
  for (size_t i = 0; i < products->size(); ++i) {
    const json& p = (*products)[i];
    if (auto* gtin = text_member(p, "CODIGO_BARRAS"))
      index_first(by_gtin, std::string(common::trim_unicode_ws(*gtin)), i);
    if (auto* name = text_member(p, "DESCRICAO"))
      index_first(by_name, common::ascii_lower(common::trim_unicode_ws(*name)), i);
  }

  json itens = json::array();
  for (const NfeItem& it : doc->itens) {
    // The order of the tests sets the priority: the supplier's own code, then the barcode, then
    // the description. Blank stored barcodes are indexed under an empty key, so an item without an
    // EAN must skip that lookup or it would match one of them.
    Match m;
    if (auto f = by_code.find(common::ascii_lower(it.codFornecedor)); f != by_code.end()) {
      m = {&mappings[f->second], "depara"};
    } else if (auto g = it.ean.empty() ? by_gtin.end() : by_gtin.find(it.ean); g != by_gtin.end()) {
      m = {&(*products)[g->second], "ean"};
    } else if (auto d = by_name.find(common::ascii_lower(common::trim_unicode_ws(it.descricao))); d != by_name.end()) {
      m = {&(*products)[d->second], "descricao"};
    }
    double factor = 1;
    json product_id = nullptr, product_name = nullptr;
    double sale_price = 0;
    if (m.row) {
      const json& row = *m.row;
      // A mapping row holds the product's id in ID_PRODUTO, a product row in ID.
      const json* id = row.find(m.source == "depara" ? "ID_PRODUTO" : "ID") != row.end()
                           ? &row.at(m.source == "depara" ? "ID_PRODUTO" : "ID")
                           : nullptr;
      if (id && id->is_number_integer()) product_id = *id;
      // A missing, zero or negative factor leaves 1, so the quantity of the document is taken as
      // stock units.
      if (auto* f = number_member(row, "FATOR_CONVERSAO"); f && f->get<double>() > 0) factor = f->get<double>();
      if (auto* price = number_member(row, "PRECO_VENDA")) sale_price = price->get<double>();
      if (auto* name = text_member(row, "DESCRICAO")) product_name = *name;
    }
    const double f = std::isfinite(factor) && factor > 0 ? factor : 1.0;
    // Converts to stock units: 3 boxes at factor 12 give 36. A negative quantity counts as 0, and
    // then the cost below stays 0 because the division is skipped.
    const double qtd = round4(std::max(it.quantidade, 0.0) * f);
    double custo = 0;
    if (qtd > 0) {
      // Spreads the item's full cost over the stock units. With a total of 100, freight 8, IPI 5
      // and discount 5, 108 over 36 units gives 3 each.
      const double total = it.valorFrete + it.valorTotal + it.valorSeguro + it.valorOutro + it.valorIpi +
                           it.valorIcmsSt - it.valorDesconto;
      custo = round4(std::max(total, 0.0) / qtd);
    }
    json lotes = json::array();
    for (const NfeLot& l : it.lotes)
      lotes.push_back({{"numeroLote", l.numeroLote},
                       {"quantidade", num(l.quantidade)},
                       {"dataFabricacao", l.dataFabricacao},
                       {"dataValidade", l.dataValidade}});
    // quantidade is the amount as the document states it, qtdEstoque the converted one.
    // createNewProduct is true exactly when no row matched.
    itens.push_back({
        {"numItem", it.numItem},
        {"codFornecedor", it.codFornecedor},
        {"ean", it.ean},
        {"descricao", it.descricao},
        {"ncm", it.ncm},
        {"cest", it.cest},
        {"cfop", it.cfop},
        {"unidade", it.unidade},
        {"cfopEntradaSugerido", services.convert_purchase_cfop(it.cfop, "REVENDA")},
        {"quantidade", num(it.quantidade)},
        {"valorUnit", num(it.valorUnit)},
        {"valorTotal", num(it.valorTotal)},
        {"valorFrete", num(it.valorFrete)},
        {"valorSeguro", num(it.valorSeguro)},
        {"valorDesconto", num(it.valorDesconto)},
        {"valorOutro", num(it.valorOutro)},
        {"valorIpi", num(it.valorIpi)},
        {"valorIcmsSt", num(it.valorIcmsSt)},
        {"fatorConversao", num(f)},
        {"qtdEstoque", num(qtd)},
        {"custoFinalUnit", num(custo)},
        {"matchedProductId", product_id},
        {"matchedProductName", product_name},
        {"matchedSource", m.source},
        {"currentSalePrice", num(sale_price)},
        {"createNewProduct", m.row == nullptr},
        {"lotes", std::move(lotes)},
    });
  }

  const NfeIssuer& e = doc->emitente;
  const NfeTotals& t = doc->totais;
  json duplicatas = json::array();
  for (const NfeInstalment& d : doc->duplicatas)
    duplicatas.push_back({{"numero", d.numero}, {"vencimento", d.vencimento}, {"valor", num(d.valor)}});
  // Failures have returned before this point, so success is a constant here. The moved values are
  // not read again.
  return json{
      {"success", true},
      {"alreadyImported", std::move(already)},
      {"chaveAcesso", doc->chaveAcesso},
      {"modelo", doc->modelo},
      {"serie", doc->serie},
      {"numero", doc->numero},
      {"dataEmissao", doc->dataEmissao},
      {"naturezaOperacao", doc->naturezaOperacao},
      {"emitente",
       {{"cnpjCpf", e.cnpjCpf},
        {"razaoSocial", e.razaoSocial},
        {"nomeFantasia", e.nomeFantasia},
        {"ie", e.ie},
        {"contato", e.contato},
        {"endereco", e.endereco},
        {"numero", e.numero},
        {"bairro", e.bairro},
        {"cidade", e.cidade},
        {"estado", e.estado},
        {"cep", e.cep},
        {"matchedSupplier", supplier ? std::move(*supplier) : json()}}},
      {"transportadora", doc->transportadora ? carrier_preview_json(*doc->transportadora, carrier) : json()},
      {"totais",
       {{"valorProdutos", num(t.valorProdutos)},
        {"valorFrete", num(t.valorFrete)},
        {"valorSeguro", num(t.valorSeguro)},
        {"valorDesconto", num(t.valorDesconto)},
        {"valorOutras", num(t.valorOutras)},
        {"valorIpi", num(t.valorIpi)},
        {"valorIcmsSt", num(t.valorIcmsSt)},
        {"valorTotal", num(t.valorTotal)}}},
      {"itens", std::move(itens)},
      {"duplicatas", std::move(duplicatas)},
  };
}

}  // namespace qv::stock
