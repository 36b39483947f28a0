/*
 * Serves the supplier operations by name on FORNECEDORES and answers with JSON or a message.
 * suppliers_dispatch checks the payload of a write first, so a refused request never opens a
 * transaction; reads then go through query_rows and writes through with_transaction, and answer
 * turns either result into the outcome. Create and update take their values from the same keys
 * through field_param, and the order of those keys must match the columns of both statements. An
 * operation unknown here returns not_mine.
 */
#include "stock/suppliers.hpp"

#include <array>
#include <charconv>

#include "common/documents.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::stock {

namespace {

// Position alone ties a key to its column: entry i fills question mark i of both the INSERT and
// the UPDATE. The loops count to a literal 12, so a new key means changing the loops, the arrays
// and both statements together.
constexpr const char* kFieldKeys[] = {"razao_social", "nome_fantasia", "cnpj_cpf", "contato", "email", "endereco",
                                      "numero",       "bairro",        "cidade",   "estado",  "cep",   "observacao"};

// Missing or null is NULL, a text as typed, anything else its compact JSON.
db::Param field_param(const json& payload, const char* key) {
  if (!payload.is_object()) return std::monostate{};
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::monostate{};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A number is searched by its JSON text, so 123 looks for "123". Null or a blank text gives an
// empty term, whose pattern "%%" matches every row where the compared column is not NULL.
std::string search_term(const json& payload) {
  if (payload.is_string()) return std::string(common::trim_unicode_ws(payload.get_ref<const std::string&>()));
  if (payload.is_null()) return {};
  return std::string(common::trim_unicode_ws(payload.dump()));
}

// Every database result of the dispatcher passes through here, so its errors get their user
// message in one place.
DispatchOutcome answer(db::DbResult<json> r) {
  if (!r) return DispatchOutcome::fail(db::db_error_message(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

db::DbResult<json> query_rows(const db::DbPool& pool, std::string_view sql, std::span<const db::Param> params = {}) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    // The rows become JSON inside the callback, while the connection is still held, so only plain
    // JSON leaves it.
    auto rows = c.query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
  });
}

// A supplier is known by its company name; its CNPJ or CPF, when typed,
// must hold by its check digits.
std::optional<std::string> supplier_refusal(const json& payload) {
  // The pointer also stays null when the payload is no object, so past the name check the payload
  // is known to be one.
  const json* name = payload.is_object() && payload.contains("razao_social") ? &payload.at("razao_social") : nullptr;
  if (!name || !name->is_string() || common::trim_unicode_ws(name->get_ref<const std::string&>()).empty())
    return std::string("Informe a razão social do fornecedor.");
  if (payload.contains("cnpj_cpf")) {
    const json& doc = payload.at("cnpj_cpf");
    // A text and a whole number go through the same check, the number by its digits. A null
    // document is accepted, and field_param stores it as NULL.
    if (doc.is_string()) return common::document_refusal(doc.get_ref<const std::string&>());
    if (doc.is_number_unsigned() || doc.is_number_integer()) return common::document_refusal(doc.dump());
  }
  return std::nullopt;
}

}  // namespace

std::expected<int64_t, std::string> parse_supplier_id(const json& v) {
  // Stays empty for whatever no branch can read, a float such as 12.0 included, and the one test
  // at the end refuses it together with values out of range.
  std::optional<int64_t> n;
  // Tested before is_number_integer, which is true for unsigned values as well. The range is
  // checked before the cast because a huge value would wrap: 18446744073709551615 would turn into
  // -1.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= 2147483647u) n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    // from_chars takes a minus of its own: "--12" would read as 12.
    int64_t x = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // The whole text must be digits after at most one sign: "+12" gives 12, while "+-12", "12a"
    // and "" leave n empty, as does a number too big for int64_t. "-5" is read as -5 and refused
    // by the range test.
    if (!t.empty() && t.front() >= '0' && t.front() <= '9' && ec == std::errc() && end == t.data() + t.size())
      n = negative ? -x : x;
  }
  if (!n || *n < 1 || *n > 2147483647) return std::unexpected(std::string(kInvalidSupplierId));
  return *n;
}

// Writes all twelve columns each time, so a key left out of fields sets its column to NULL; the
// caller must send the whole record. The ID and the name are not checked here: suppliers_dispatch
// does that first, and any other caller has to do the same.
db::DbResult<json> update_supplier(const db::DbPool& pool, int64_t id, const json& fields) {
  std::array<db::Param, 13> p;
  for (size_t i = 0; i < 12; ++i) p[i] = field_param(fields, kFieldKeys[i]);
  p[12] = id;
  return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    if (auto e = tx.exec(
            "UPDATE FORNECEDORES SET RAZAO_SOCIAL = ?, NOME_FANTASIA = ?, CNPJ_CPF = ?, CONTATO = ?, EMAIL = ?, "
            "ENDERECO = ?, NUMERO = ?, BAIRRO = ?, CIDADE = ?, ESTADO = ?, CEP = ?, OBSERVACAO = ? WHERE ID = ?",
            p);
        !e)
      return std::unexpected(std::move(e.error()));
    // Success is an empty array; the number of rows changed is not looked at. delete_supplier
    // answers in the same way.
    return json::array();
  });
}

db::DbResult<json> delete_supplier(const db::DbPool& pool, int64_t id) {
  db::Param p[] = {id};
  return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    if (auto e = tx.exec("DELETE FROM FORNECEDORES WHERE ID = ?", p); !e) return std::unexpected(std::move(e.error()));
    return json::array();
  });
}

DispatchOutcome suppliers_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  if (op == "suppliers.list") return answer(query_rows(pool, "SELECT * FROM FORNECEDORES ORDER BY RAZAO_SOCIAL"));
  // Both searches cast their patterns wide: a "?" takes the width of what it
  // is compared with, and a longer term would fail the search instead of
  // finding nothing.
  if (op == "suppliers.search") {
    const std::string term = search_term(payload);
    const std::string upper = "%" + common::to_upper_unicode(term) + "%";
    // Names are compared in upper case on both sides, the document with the term as typed: "silva"
    // becomes "%SILVA%" for the two names and "%silva%" for CNPJ_CPF.
    db::Param p[] = {upper, upper, "%" + term + "%"};
    return answer(
        query_rows(pool,
                   "SELECT * FROM FORNECEDORES WHERE UPPER(RAZAO_SOCIAL) LIKE CAST(? AS VARCHAR(8191)) OR "
                   "UPPER(NOME_FANTASIA) LIKE CAST(? AS VARCHAR(8191)) OR CNPJ_CPF LIKE CAST(? AS VARCHAR(8191)) "
                   "ORDER BY RAZAO_SOCIAL",
                   p));
  }
  if (op == "suppliers.searchEntities") {
    // Only the company name is searched here, and each row carries the fixed TIPO 'FORNECEDOR'.
    db::Param p[] = {"%" + common::to_upper_unicode(search_term(payload)) + "%"};
    return answer(query_rows(pool,
                             "SELECT ID, RAZAO_SOCIAL AS NOME, 'FORNECEDOR' AS TIPO FROM FORNECEDORES WHERE "
                             "UPPER(RAZAO_SOCIAL) LIKE CAST(? AS VARCHAR(8191))",
                             p));
  }
  if (op == "suppliers.create") {
    if (auto why = supplier_refusal(payload)) return DispatchOutcome::fail(std::move(*why));
    std::array<db::Param, 12> p;
    for (size_t i = 0; i < 12; ++i) p[i] = field_param(payload, kFieldKeys[i]);
    return answer(db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
      auto row = db::query_row_json(
          tx,
          "INSERT INTO FORNECEDORES (RAZAO_SOCIAL, NOME_FANTASIA, CNPJ_CPF, CONTATO, EMAIL, ENDERECO, NUMERO, BAIRRO, "
          "CIDADE, ESTADO, CEP, OBSERVACAO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ID",
          p);
      if (!row) return std::unexpected(std::move(row.error()));
      // The row with the new ID is wrapped in an array, so create answers with an array as update
      // and delete do.
      return json::array({std::move(*row)});
    }));
  }
  if (op == "suppliers.update") {
    // contains must come before at, which throws on a missing key. The ID is judged before the
    // name, so a request with both wrong is told about the ID.
    if (!payload.is_object() || !payload.contains("id")) return DispatchOutcome::fail(std::string(kInvalidSupplierId));
    auto id = parse_supplier_id(payload.at("id"));
    if (!id) return DispatchOutcome::fail(std::move(id.error()));
    if (auto why = supplier_refusal(payload)) return DispatchOutcome::fail(std::move(*why));
    return answer(update_supplier(pool, *id, payload));
  }
  if (op == "suppliers.delete") {
    const json* raw = &payload;
    static const json null_value;
    // Delete takes a bare ID or an object that holds one: 7, "7" and {"id": 7} all mean supplier
    // 7. Any other shape points raw at a null, which parse_supplier_id refuses, so all bad input
    // ends in the same message.
    if (!payload.is_number() && !payload.is_string())
      raw = payload.is_object() && payload.contains("id") ? &payload.at("id") : &null_value;
    auto id = parse_supplier_id(*raw);
    if (!id) return DispatchOutcome::fail(std::move(id.error()));
    return answer(delete_supplier(pool, *id));
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::stock
