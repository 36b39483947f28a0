/*
 * Merges two sources into one record: the payload is read first, then the order id found in it
 * selects the database rows. Those rows are gathered apart and merged only after the queries have
 * run, so a failure halfway leaves the payload's data untouched. Order fields are overwritten key
 * by key, while items, payments and plan are replaced whole, and only when the database has some.
 */
#include "devices/os_print_data.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::devices {

namespace {

// The columns are matched to kOrderKeys by position alone, so a column added, removed or moved
// here needs the same change there. The left joins keep an order whose client or technician row
// does not exist.
constexpr const char* kOrderSql =
    "SELECT os.ID, os.DATA_ENTRADA, os.DATA_SAIDA, os.STATUS, os.EQUIPAMENTO, os.MARCA, os.MODELO, os.COR, "
    "os.NUMERO_SERIE, os.ACESSORIOS, os.DEFEITO_RELATADO, os.LAUDO_TECNICO, os.SERVICO_EXECUTADO, "
    "os.OBSERVACOES_GERAIS, COALESCE(os.VALOR_TOTAL, 0), COALESCE(os.VALOR_DESCONTO, 0), "
    "COALESCE(c.NOME, 'Cliente não identificado'), c.CPF_CNPJ, c.CONTATO, c.ENDERECO, c.NUMERO, c.BAIRRO, c.CIDADE, "
    "c.ESTADO, u.NOME FROM ORDENS_SERVICO os LEFT JOIN CLIENTES c ON c.ID = os.ID_CLIENTE "
    "LEFT JOIN USUARIOS u ON u.ID = os.ID_TECNICO WHERE os.ID = ?";
constexpr const char* kOrderKeys[] = {"ID",           "DATA_ENTRADA",     "DATA_SAIDA",       "STATUS",
                                      "EQUIPAMENTO",  "MARCA",            "MODELO",           "COR",
                                      "NUMERO_SERIE", "ACESSORIOS",       "DEFEITO_RELATADO", "LAUDO_TECNICO",
                                      "SERVICO_EXECUTADO", "OBSERVACOES_GERAIS", "VALOR_TOTAL", "VALOR_DESCONTO",
                                      "CLIENTE_NOME", "CPF_CNPJ",         "CLIENTE_CONTATO",  "ENDERECO",
                                      "NUMERO",       "BAIRRO",           "CIDADE",           "ESTADO",
                                      "NOME_TECNICO"};
// Matched by position to kItemKeys. The type comes from the item, then from the stock entry, then
// is 'Produto', so it is not null even when the stock entry does not exist.
constexpr const char* kItemSql =
    "SELECT i.ID_PRODUTO, i.QUANTIDADE, i.PRECO_UNITARIO, p.DESCRICAO, COALESCE(i.TIPO_ITEM, p.TIPO, 'Produto') "
    "FROM ORDENS_SERVICO_ITENS i LEFT JOIN ESTOQUE p ON p.ID = i.ID_PRODUTO WHERE i.ID_OS = ? ORDER BY i.ID";
constexpr const char* kItemKeys[] = {"ID_PRODUTO", "QUANTIDADE", "PRECO_UNITARIO", "DESCRICAO", "TIPO"};
constexpr const char* kPaymentSql = "SELECT METODO, VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = ? ORDER BY ID";
constexpr const char* kPlanSql = "SELECT DADOS FROM FINANCE_TERMS WHERE ID_OS = ?";

// Pairs keys and columns by index and stops at the shorter of the two. Without keep_nulls a null
// column leaves no key at all, so merging the row cannot wipe a value the payload sent.
template <size_t N>
json row_object(const db::ResultRow& row, const char* const (&keys)[N], bool keep_nulls) {
  json o = json::object();
  for (size_t i = 0; i < N && i < row.size(); ++i) {
    json v = print_column_value(row[i].value);
    if (keep_nulls || !v.is_null()) o[keys[i]] = std::move(v);
  }
  return o;
}

// Null both for a missing key and for a value that is not an object. The pointer looks into `v`
// and is valid only while `v` lives unchanged.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// What one connection gave, held until the merge. An unset `order` means no such row; `plan`
// starts as JSON null, so is_object() tells whether a usable one was read.
struct FromDb {
  std::optional<json> order;
  json items = json::array(), payments = json::array(), plan;
};

}  // namespace

// Text is trimmed, and a 128-bit number stays a text of digits because the JSON integers here hold
// 64 bits. NaN and infinity become null, since JSON has no form for them. A timestamp prints as
// "2024-03-05 14:30:00"; whatever matches no branch is null.
json print_column_value(const db::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return std::string(common::trim_unicode_ws(*s));
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* b = std::get_if<db::Int128Text>(&value)) return b->digits;
  if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d) ? json(*d) : json();
  if (const auto* t = std::get_if<db::Timestamp>(&value)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day, t->hour, t->minute,
                  t->second);
    return std::string(buf);
  }
  if (const auto* f = std::get_if<bool>(&value)) return *f;
  return nullptr;
}

// " +42 " gives 42. "0" and "-5" parse but fail the last check, and 4.0 is refused because it is
// not an integer number.
std::optional<int64_t> positive_id_of(const json& value) {
  int64_t id = 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<uint64_t>();
      // Above INT64_MAX the cast would give a negative number, so the value is refused first.
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      id = static_cast<int64_t>(u);
    } else {
      id = value.get<int64_t>();
    }
  } else if (value.is_string()) {
    std::string_view t = common::trim_unicode_ws(value.get_ref<const std::string&>());
    // std::from_chars does not accept a leading plus, so it is taken off here.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || (t[0] == '-' && t.size() == 1)) return std::nullopt;
    for (size_t i = t[0] == '-' ? 1 : 0; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

// A bare number or text is the id itself. In an object, "os" is searched before the top level, and
// a key whose value is no valid id is passed over: {"os": {"ID": 0, "id": 7}} gives 7.
std::optional<int64_t> os_id_from_payload(const json& value) {
  if (auto id = positive_id_of(value)) return id;
  if (!value.is_object()) return std::nullopt;
  const json* os = member(value, "os");
  for (const json* candidate : {os && os->is_object() ? os : nullptr, &value}) {
    if (!candidate) continue;
    for (std::string_view k : {"ID", "id", "osId", "numeroOS", "NUMERO_OS", "idOs", "ID_OS"})
      if (const json* v = member(*candidate, k))
        if (auto id = positive_id_of(*v)) return id;
  }
  return std::nullopt;
}

json load_os_print_data(const db::DbPool& pool, const json& payload) {
  json order = json::object(), items = json::array(), payments = json::array(), plan = nullptr;
  if (payload.is_object()) {
    const json* os = member(payload, "os");
    // Without an "os" object the payload itself is the order, with every key it carries.
    order = os && os->is_object() ? *os : payload;
    const json* it = nullptr;
    // The first key present decides, even when its value is not an array; the list then stays
    // empty and later keys are not tried. "os" is searched only when the top level has neither
    // key.
    for (std::string_view k : {"itens", "ITENS"})
      if (!it) it = member(payload, k);
    if (!it && os && os->is_object())
      for (std::string_view k : {"itens", "ITENS"})
        if (!it) it = member(*os, k);
    if (it && it->is_array()) items = *it;
    const json* pays = nullptr;
    for (std::string_view k : {"pagamentos", "payments", "PAGAMENTOS", "pagamentosRegistrados"})
      if (!pays) pays = member(payload, k);
    if (pays && pays->is_array()) payments = *pays;
    if (const json* f = member(payload, "finance"); f && f->is_object()) plan = *f;
  }
  if (const auto id = os_id_from_payload(payload)) {
    // with_connection marks a lost connection broken; any failure of the
    // first three statements drops all the database gave.
    auto got = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<FromDb> {
      db::Param p[] = {*id};
      FromDb d;
      auto o = c.query(kOrderSql, p);
      if (!o) return std::unexpected(std::move(o.error()));
      // With no row the order stays unset, and the merge below then ignores the items, payments
      // and plan as well.
      if (!o->empty()) d.order = row_object((*o)[0], kOrderKeys, false);
      auto i = c.query(kItemSql, p);
      if (!i) return std::unexpected(std::move(i.error()));
      for (const auto& r : *i) d.items.push_back(row_object(r, kItemKeys, true));
      auto pay = c.query(kPaymentSql, p);
      if (!pay) return std::unexpected(std::move(pay.error()));
      for (const auto& r : *pay) d.payments.push_back(row_object(r, {"METODO", "VALOR"}, true));
      // The plan is optional and its failure dropped, but a connection lost
      // on it must not go back to the pool as sound.
      auto f = c.query(kPlanSql, p);
      if (!f && db::is_connection_error(f.error())) c.mark_broken();
      if (f && !f->empty() && !(*f)[0].empty())
        if (const auto* text = std::get_if<std::string>(&(*f)[0][0].value)) {
          // Parsing without exceptions turns damaged text into a discarded value, which is not an
          // object, so the plan stays null.
          json parsed = json::parse(*text, nullptr, false);
          if (parsed.is_object()) d.plan = std::move(parsed);
        }
      return d;
    });
    if (got && got->order) {
      // Database values win for the keys they have; the payload's other keys stay. An empty list
      // from the database does not erase the one the payload sent.
      for (auto& [k, v] : got->order->items()) order[k] = v;
      if (!got->items.empty()) items = std::move(got->items);
      if (!got->payments.empty()) payments = std::move(got->payments);
      if (got->plan.is_object()) plan = std::move(got->plan);
    }
  }
  // When the order came from "os", these fields may sit beside it and would be lost, so they are
  // copied in. A key the order already has is kept.
  if (payload.is_object())
    for (std::string_view k : {"valorPagoAgora", "valorPago", "saldoRestante", "dataHora", "kind", "openAfter"})
      if (const json* v = member(payload, k); v && !order.contains(k)) order[std::string(k)] = *v;
  return {{"os", std::move(order)}, {"itens", std::move(items)}, {"pagamentos", std::move(payments)}, {"finance", std::move(plan)}};
}

}  // namespace qv::devices
