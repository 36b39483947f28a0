/*
 * Lists, saves, looks up and retires the rows of PRODUTO_VARIACOES, each tied to a parent product.
 * Each public function first ensures the schema and stops if that fails. Ids are taken from JSON
 * integers only, and in a save the id decides between INSERT and UPDATE. Deleting sets ATIVO to 0;
 * the list and the code lookup then skip the row, and a later save does not touch ATIVO, so it
 * does not bring the row back.
 */
#include "catalog/product_variations.hpp"

#include <array>
#include <cmath>

#include "catalog/extras_args.hpp"
#include "catalog/product_kits_schema.hpp"
#include "common/money.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"

namespace qv::catalog {

namespace {

using args::json_integer_or_zero;

// The first of the keys whose member is a JSON integer; 0 when none is.
int64_t integer_member(const json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return 0;
  for (auto k : keys) {
    auto it = payload.find(k);
    // A key holding another type is passed over, not refused: with the keys productId and id,
    // {"productId": "7", "id": 3} yields 3.
    if (it != payload.end() && it->is_number_integer()) return json_integer_or_zero(*it);
  }
  return 0;
}

// A JSON integer payload, else the object's members.
int64_t bare_or_integer_member(const json& payload, std::initializer_list<std::string_view> keys) {
  // Lets a caller send 12 in place of {"id": 12}.
  if (payload.is_number_integer()) return json_integer_or_zero(payload);
  return integer_member(payload, keys);
}

// A text member trimmed; blank or not text is NULL.
db::Param text_or_null(const json& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::monostate{};
  auto t = common::trim_unicode_ws(it->get_ref<const std::string&>());
  if (t.empty()) return std::monostate{};
  return std::string(t);
}

const json& first_of(const json& payload, std::string_view a, std::string_view b) {
  return args::first_present(payload, a, b);
}

}  // namespace

std::expected<json, std::string> list_product_variations(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  const int64_t product = bare_or_integer_member(payload, {"productId", "id"});
  if (product <= 0) return std::unexpected(std::string("Produto inválido para consulta de variações."));
  std::array<db::Param, 1> p{product};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    // A NULL ATIVO counts as active. The id settles the order between equal colours and sizes.
    return c.query(
        "SELECT * FROM PRODUTO_VARIACOES WHERE ID_PRODUTO = ? AND COALESCE(ATIVO, 1) = 1 ORDER BY COR, TAMANHO, ID", p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return db::rows_to_json(std::move(*rows), db::DateStyle::Midnight);
}

std::expected<json, std::string> save_product_variation(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  // A payload that is no object reads as an empty one and ends at the parent check below. The
  // object is static so that the reference p stays valid without copying the payload.
  static const json kEmpty = json::object();
  const json& p = payload.is_object() ? payload : kEmpty;
  // Only a JSON integer names an existing variation: "7" as text creates a new one.
  const int64_t id = integer_member(p, {"id"});
  const int64_t parent = integer_member(p, {"productId", "id_produto"});
  if (parent <= 0) return std::unexpected(std::string("Informe o produto pai da variação."));
  db::Param cor = text_or_null(p, "cor"), tamanho = text_or_null(p, "tamanho"), sku = text_or_null(p, "sku");
  // The presence of "codigo_barras" decides: when it is there but blank, the barcode is NULL and
  // "codigoBarras" is not read.
  db::Param barcode = text_or_null(p, p.contains("codigo_barras") ? "codigo_barras" : "codigoBarras");
  auto none = [](const db::Param& v) { return std::holds_alternative<std::monostate>(v); };
  // A barcode, price or stock alone does not describe a variation.
  if (none(cor) && none(tamanho) && none(sku))
    return std::unexpected(std::string("Informe ao menos Cor, Tamanho ou SKU para a variação."));

  const json& price_v = first_of(p, "preco_venda", "precoVenda");
  // Text is read as a Brazilian decimal; text that cannot be parsed, like a missing price, leaves
  // 0.
  double price = 0;
  if (price_v.is_number())
    price = price_v.get<double>();
  else if (price_v.is_string())
    price = common::parse_decimal_br(price_v.get_ref<const std::string&>()).value_or(0.0);
  db::Param preco = std::monostate{};
  // Zero, negative and non-finite prices are stored as NULL, meaning no price of its own, and
  // raise no error.
  if (std::isfinite(price) && price > 0) preco = args::round_cents(price);

  const json& stock_v = first_of(p, "estoque_atual", "estoqueAtual");
  // Only a JSON integer is taken as a count; text or 5.5 gives 0.
  const int64_t stock = stock_v.is_number_integer() ? json_integer_or_zero(stock_v) : 0;

  if (id < 1) {
    std::array<db::Param, 7> params{parent, cor, tamanho, sku, barcode, preco, stock};
    auto rows = db::with_connection(pool, [&](db::Connection& c) {
      return c.query(
          "INSERT INTO PRODUTO_VARIACOES (ID_PRODUTO, COR, TAMANHO, SKU, CODIGO_BARRAS, PRECO_VENDA, ESTOQUE_ATUAL, "
          "ATIVO) VALUES (?, ?, ?, ?, ?, ?, ?, 1) RETURNING ID",
          params);
    });
    if (!rows) return std::unexpected(db::db_error_message(rows.error()));
    // The new id comes from RETURNING ID; it is null in the answer if no row came back.
    json row = rows->empty() ? json::object() : db::row_to_json(std::move((*rows)[0]));
    return json{{"success", true}, {"id", row.value("ID", json(nullptr))}};
  }
  // The update writes all six columns, so a text or price left out of the payload becomes NULL and
  // is not kept. The id and the parent come last, for the WHERE clause, which needs both: a
  // variation of another product is not changed.
  std::array<db::Param, 8> params{cor, tamanho, sku, barcode, preco, stock, id, parent};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.exec(
        "UPDATE PRODUTO_VARIACOES SET COR = ?, TAMANHO = ?, SKU = ?, CODIGO_BARRAS = ?, PRECO_VENDA = ?, "
        "ESTOQUE_ATUAL = ? WHERE ID = ? AND ID_PRODUTO = ?",
        params);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> find_product_variation(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  std::string code;
  if (payload.is_string()) {
    code = common::trim_unicode_ws(payload.get_ref<const std::string&>());
  } else if (payload.is_object()) {
    auto it = payload.find("barcode");
    if (it != payload.end() && it->is_string()) code = common::trim_unicode_ws(it->get_ref<const std::string&>());
  }
  // A blank code, or a payload of another shape, is answered with null before any search.
  if (code.empty()) return json(nullptr);
  (void)db::ensure_estoque_v33(pool);
  // The barcode is compared as typed and the SKU in upper case: "ab1" finds the SKU "Ab1", but not
  // the barcode "AB1".
  std::array<db::Param, 2> params{code, common::to_upper_unicode(code)};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    // The aliases keep the variation's barcode and stock apart from the product's own columns in
    // p.*. An inactive parent hides its variations even when they are active themselves.
    return c.query(
        "SELECT FIRST 1 v.ID AS VARIACAO_ID, v.COR AS VAR_COR, v.TAMANHO AS VAR_TAMANHO, v.SKU AS VAR_SKU, "
        "v.CODIGO_BARRAS AS VAR_BARCODE, v.PRECO_VENDA AS VAR_PRECO, v.ESTOQUE_ATUAL AS VAR_ESTOQUE, p.* "
        "FROM PRODUTO_VARIACOES v JOIN ESTOQUE p ON p.ID = v.ID_PRODUTO "
        "WHERE COALESCE(v.ATIVO, 1) = 1 AND COALESCE(p.ATIVO, 1) = 1 "
        // Cast: a "?" takes the width of the column beside it, and a longer scan would fail.
        "AND (v.CODIGO_BARRAS = CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(v.SKU, '')) = CAST(? AS VARCHAR(8191)))",
        params);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  if (rows->empty()) return json(nullptr);
  return db::row_to_json(std::move((*rows)[0]));
}

std::expected<json, std::string> delete_product_variation(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  const int64_t id = bare_or_integer_member(payload, {"id"});
  if (id < 1) return std::unexpected(std::string("Variação inválida."));
  std::array<db::Param, 1> p{id};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    // The row stays in the table, so its id remains valid for whatever refers to it.
    return c.exec("UPDATE PRODUTO_VARIACOES SET ATIVO = 0 WHERE ID = ?", p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

}  // namespace qv::catalog
