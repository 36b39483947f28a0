/*
 * Creates and edits service orders inside the caller's transaction, checking what the client sent
 * against the database before the order row is written. save_service_order drives it: it claims
 * the operation, locks the order on an edit, checks lines, totals, payments and customer, derives
 * the columns of the received object, and then writes the order row followed by its lines. Amounts
 * are compared in whole cents. The column values travel as one positional list, so the order in
 * which the helpers push them must match the column names in the statements. Deriving the object
 * may also add or update a vehicle of the customer, so the customer is checked first.
 */
#include "service_orders/os_save.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "db/statement_block.hpp"
#include "sales/sale_validation.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_status.hpp"
#include "service_orders/os_vehicles.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kStatusRefused = "Status inválido para edição. Utilize os botões de finalizar ou cancelar.";
constexpr std::string_view kClosedOrder = "OS encerrada. Utilize a operação de reabertura antes de editar.";
constexpr std::string_view kStaleRevision = "Esta OS foi alterada em outro terminal. Reabra os dados antes de salvar.";
constexpr std::string_view kReconcilePayments = "Concilie os pagamentos antes de reduzir o total ou encerrar a OS.";
constexpr std::string_view kNoPaymentClosing =
    "Encerramento sem pagamento exige OS sem produtos, serviços ou recebimentos.";
constexpr std::string_view kCustomerMissing = "Cliente não encontrado.";
constexpr std::string_view kNoObject = "Informe o equipamento ou os dados do veículo.";
constexpr std::string_view kNumberOutOfRange = "Número da OS fora do limite suportado.";
constexpr std::string_view kTooManyItems = "Venda sem itens ou com itens demais.";
constexpr std::string_view kBadQuantity = "A quantidade deve ser um inteiro positivo.";
constexpr std::string_view kRepeatedProduct = "Produto repetido. Agrupe as quantidades antes de concluir.";
constexpr std::string_view kProductMissing = "Produto ou serviço não encontrado.";
constexpr std::string_view kTypeDiffers = "Tipo do item divergente do cadastro. Atualize a venda.";
constexpr std::string_view kPriceChanged = "Preço alterado. Atualize o item ou solicite autorização do administrador.";
constexpr std::string_view kBadTotals = "Total ou desconto da OS inválido.";
constexpr std::string_view kDiscountRight = "Desconto exige permissão financeira.";
constexpr std::string_view kBadMoney = "Valor monetário inválido.";

// Both limits are inclusive: 500 lines pass and 501 are refused, and a quantity of exactly
// 1,000,000 passes.
constexpr size_t kMaxItems = 500;
constexpr int64_t kMaxQuantity = 1'000'000;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

std::unexpected<db::ClientError> refuse(std::string_view message) {
  return std::unexpected(db::sale_validation_error(message));
}

// Sums and comparisons stay in integer cents; the decimal form appears only when a value is bound
// to a statement, as 12345 becoming 123.45.
double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Only the JSON value true counts; a missing key, a 1 or the text "true" is false.
bool flag_true(const json& user, std::string_view key) {
  const json& v = member(user, key);
  return v.is_boolean() && v.get<bool>();
}

// A JSON number as it is, a text through parse_decimal_br, else 0.
double number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

// The bounds are tested before the cast because converting an out-of-range double to an integer is
// undefined. 3e9 gives 2147483647, -2.7 gives -2, and a non-finite value gives 0.
int32_t saturate_i32(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d >= static_cast<double>(kInt32Max)) return static_cast<int32_t>(kInt32Max);
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// ---------------------------------------------------------------- readers

std::optional<std::string> text_of(const json& data, std::string_view key) {
  return common::json_value_as_text(member(data, key));
}

std::string text_or_empty(const json& data, std::string_view key) { return text_of(data, key).value_or(""); }

std::string trimmed_text(const json& data, std::string_view key) {
  return std::string(common::trim_unicode_ws(text_or_empty(data, key)));
}

std::string trimmed_upper(const json& data, std::string_view key) {
  return common::to_upper_unicode(trimmed_text(data, key));
}

// Makes a field that was not filled in NULL in the database. Nothing is trimmed here, so a text of
// spaces would be kept as it is.
db::Param text_or_null(std::string s) {
  if (s.empty()) return std::monostate{};
  return s;
}

// A whole number not below 0: a JSON integer, or a trimmed text of an
// optional sign and digits.
std::optional<int64_t> count_of(const json& v) {
  // Unsigned values also answer true here and are handled first: one above the signed 64-bit limit
  // would otherwise turn into another number. A fraction such as 3.0 is not an integer in JSON
  // terms and ends as no value.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    const int64_t n = v.get<int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = common::trim_unicode_ws(v.get_ref<const std::string&>());
  // from_chars does not accept a leading plus sign, so it is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // "-0" is accepted as 0, while "-5" has no value.
  if (negative && n != 0) return std::nullopt;
  return n;
}

// A count that is missing, negative or unreadable is stored as NULL, which keeps it apart from a
// real 0.
db::Param count_param(const json& data, std::string_view key) {
  auto c = count_of(member(data, key));
  if (!c) return std::monostate{};
  return *c;
}

// The part of `s` up to its first "/" (or the end), trimmed, first 4 characters.
std::string year_part(std::string_view s) {
  // Without a "/" the find result is npos and substr takes the whole text, so "2021" stays "2021"
  // and "2019/2020" gives "2019".
  return common::first_chars(common::trim_unicode_ws(s.substr(0, s.find('/'))), 4);
}

// ---------------------------------------------------------------- object received

struct DerivedObject {
  std::string type;
  std::string plate;
  std::string year_text;
};

// A known type is taken as sent. Otherwise the plate decides: with one the object is a CARRO,
// without one an EQUIPAMENTO. The answer also settles whether the vehicle register is touched.
std::string object_type(std::string_view upper_type, const std::string& plate) {
  for (std::string_view known : {"EQUIPAMENTO", "CARRO", "MOTO", "CAMINHAO", "UTILITARIO"})
    if (upper_type == known) return std::string(known);
  return plate.empty() ? "EQUIPAMENTO" : "CARRO";
}

// Gives the accented form for descriptions. Any type not listed reads CARRO, so the caller leaves
// EQUIPAMENTO out beforehand.
std::string type_label(std::string_view type) {
  if (type == "MOTO") return "MOTO";
  if (type == "CAMINHAO") return "CAMINHÃO";
  if (type == "UTILITARIO") return "UTILITÁRIO";
  return "CARRO";
}

// A date alone means 18:00 of that day; the database reads the rest.
std::string delivery_time(std::string text) {
  // The length tells the forms apart once the T is a space: YYYY-MM-DD has 10 characters and gets
  // the default hour, YYYY-MM-DD HH:MM has 16 and gets seconds. Anything else is cut to 19, which
  // drops fractions and a zone.
  for (char& c : text)
    if (c == 'T') c = ' ';
  const size_t chars = common::utf8_length(text);
  if (chars == 10) return text + " 18:00:00";
  if (chars == 16) return text + ":00";
  return common::first_chars(text, 19);
}

// ---------------------------------------------------------------- lines

// The products of an order are read in chunks of this many ids, padded with
// the chunk's last id: every save runs the one prepared statement.
constexpr size_t kReadChunk = 64;
// The 64 placeholders must agree with kReadChunk, since each read binds exactly that many ids.
constexpr std::string_view kProductRead =
    "SELECT ID,DESCRICAO,TIPO,PRECO_VENDA,PRECO_CUSTO,ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN ("
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ORDER BY ID WITH LOCK";

// The order's lines, kLineSlots to a statement; a slot whose product is NULL writes nothing.
constexpr size_t kLineSlots = 32;
// Built on first use and then shared, so an order of one line and an order of thirty run the same
// text. The shared order id comes first, then product, quantity and price for each slot;
// insert_lines binds in that sequence.
const std::string& insert_lines_sql() {
  static constexpr db::SlotParam shared[] = {{"O", "ORDENS_SERVICO_ITENS.ID_OS"}};
  static constexpr db::SlotParam per_slot[] = {{"P", "ORDENS_SERVICO_ITENS.ID_PRODUTO"},
                                               {"Q", "ORDENS_SERVICO_ITENS.QUANTIDADE"},
                                               {"U", "ORDENS_SERVICO_ITENS.PRECO_UNITARIO"}};
  static const std::string sql = db::statement_block(
      shared, per_slot, kLineSlots,
      "IF (:P# IS NOT NULL) THEN INSERT INTO ORDENS_SERVICO_ITENS (ID_OS,ID_PRODUTO,QUANTIDADE,PRECO_UNITARIO) "
      "VALUES (:O, :P#, :Q#, :U#);");
  return sql;
}

db::ClientResult<void> insert_lines(db::Tx& tx, int32_t order, const std::vector<OrderLine>& lines) {
  // 70 lines take three statements: 32, 32, and 6 with 26 empty slots. Each binds 97 values, the
  // order id and three per slot.
  for (size_t start = 0; start < lines.size(); start += kLineSlots) {
    std::vector<db::Param> p;
    p.reserve(1 + 3 * kLineSlots);
    p.emplace_back(int64_t{order});
    for (size_t k = 0; k < kLineSlots; ++k) {
      if (start + k < lines.size()) {
        const OrderLine& l = lines[start + k];
        p.emplace_back(int64_t{l.product_id});
        p.emplace_back(l.quantity);
        p.emplace_back(reais(l.price_cents));
      } else {
        // An unused slot still needs its three values, and the NULL product is what makes the
        // statement skip it.
        for (int i = 0; i < 3; ++i) p.emplace_back(std::monostate{});
      }
    }
    if (auto r = tx.exec(insert_lines_sql(), p); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------- order row

const json& order_data_of(const json& input) {
  // The order may come wrapped in "osData" or directly as the input. The id of an edited order is
  // read from the input itself, outside this object.
  const json& d = member(input, "osData");
  return d.is_object() ? d : input;
}

// Collects the prices the order already carries, which reprice_service_order_lines goes on
// accepting. A stored price that cannot be read stays empty and so matches no sent price.
db::ClientResult<std::vector<EarlierLine>> earlier_lines(db::Tx& tx, int32_t order) {
  const db::Param key[] = {int64_t{order}};
  auto rows = db::query_all_rows(tx, "SELECT ID_PRODUTO,QUANTIDADE,PRECO_UNITARIO FROM ORDENS_SERVICO_ITENS WHERE ID_OS=?",
                                 key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<EarlierLine> out;
  for (const json& r : *rows) {
    EarlierLine l;
    l.product_id = saturate_i32(number_of(member(r, "ID_PRODUTO")));
    if (auto c = db::parse_money_cents(member(r, "PRECO_UNITARIO")); c) l.price_cents = *c;
    out.push_back(l);
  }
  return out;
}

// The whole number of the setting: trimmed, an optional sign and digits.
// none for anything else; a number beyond 64 bits counts as beyond any limit.
std::optional<int64_t> setting_number(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = common::trim_unicode_ws(v.get_ref<const std::string&>());
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // next_service_order_number takes the larger of this and the highest order id plus one, so a
    // negative setting has no effect.
    if (negative) return 0;  // below every order number
  }
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Reported as the largest value so that next_service_order_number refuses it as out of range,
  // where no value would have let the setting be ignored.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The loop returns on its first pass. JSON object keys are sorted by name and not in select order,
// so the statement should select a single column. A row without columns gives 0.
db::ClientResult<int64_t> single_number(db::Tx& tx, std::string_view sql, std::span<const db::Param> params = {}) {
  auto row = db::query_row_json(tx, sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  for (const auto& [k, v] : row->items()) return static_cast<int64_t>(number_of(v));
  return 0;
}

}  // namespace

// The match is exact: case and surrounding spaces count.
bool is_savable_status(std::string_view status) {
  return std::ranges::find(kSavableStatuses, status) != std::end(kSavableStatuses);
}

// Compared letter for letter, so "administrador" in lower case does not qualify.
bool is_exact_administrator(const json& user) {
  const json& p = member(user, "privilegio");
  return p.is_string() && p.get_ref<const std::string&>() == "Administrador";
}

// Sent prices are accepted or refused, and none is replaced by the catalogue's. The product rows
// read here stay locked until the transaction ends, and the lines come back in the sorted order
// used for locking.
db::ClientResult<RepricedLines> reprice_service_order_lines(db::Tx& tx, const json& order_data,
                                                            const std::vector<EarlierLine>& earlier,
                                                            const json& user) {
  RepricedLines out;
  const json& items = member(order_data, "itens");
  // An order without lines is allowed, so a missing or empty list is not an error.
  if (!items.is_array() || items.empty()) return out;
  if (items.size() > kMaxItems) return refuse(kTooManyItems);
  // Sorting works on a copy and leaves the input as sent. Everything below relies on the ids
  // ascending, the chunked locks above all.
  std::vector<json> sorted(items.begin(), items.end());
  sales::sort_records_by_id(sorted);

  // Every item read and checked on its own first; then one locked read of
  // the products, ascending by id (the order every save locks them in).
  struct Parsed {
    int32_t id;
    int64_t quantity;
    int64_t price;
    // Points into the sorted copy, which must therefore stay unchanged while this is in use. It is
    // null when the item sent no type.
    const json* type;
  };
  std::vector<Parsed> parsed;
  parsed.reserve(sorted.size());
  for (const json& item : sorted) {
    auto id = db::parse_id(member(item, "id"));
    if (!id) return std::unexpected(std::move(id.error()));
    const double q = number_of(member(item, "quantidade"));
    // An unreadable quantity was turned into 0 and is refused here, as is 1.5.
    if (!(q > 0 && q <= static_cast<double>(kMaxQuantity) && std::floor(q) == q)) return refuse(kBadQuantity);
    // One line per product: a second line of the same id is refused, not merged.
    if (std::ranges::any_of(parsed, [&](const Parsed& p) { return p.id == *id; })) return refuse(kRepeatedProduct);
    auto price = db::parse_money_cents(member(item, "preco"));
    if (!price) return std::unexpected(std::move(price.error()));
    const json& t = member(item, "tipo");
    parsed.push_back({*id, static_cast<int64_t>(q), *price, t.is_null() ? nullptr : &t});
  }

  std::vector<int64_t> ids;
  ids.reserve(parsed.size());
  for (const auto& p : parsed) ids.push_back(p.id);
  std::unordered_map<int64_t, json> products;
  for (size_t start = 0; start < ids.size(); start += kReadChunk) {
    // With 70 ids the second read holds 6 of them and repeats the last one 58 times. A repeated id
    // in an IN list does not return its row twice.
    const auto params = db::padded_ids<kReadChunk>(ids, start);
    auto rows = db::query_all_rows(tx, kProductRead, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // std::move is only a cast here: the id is computed as an argument, and the row is moved
    // later, inside emplace.
    for (json& r : *rows) products.emplace(static_cast<int64_t>(number_of(member(r, "ID"))), std::move(r));
  }

  const bool any_price = is_exact_administrator(user) || flag_true(user, "permConfig");
  int64_t subtotal = 0;
  for (const Parsed& p : parsed) {
    auto it = products.find(p.id);
    if (it == products.end()) return refuse(kProductMissing);
    const json& row = it->second;
    const auto type = common::normalize_item_type(member(row, "TIPO"));
    if (!type) return refuse(kProductMissing);
    // The type is compared only when the item sent one, and both sides are normalised first, so
    // different spellings of one type agree.
    if (p.type) {
      const auto sent = common::normalize_item_type(*p.type);
      if (!sent || *sent != *type) return refuse(kTypeDiffers);
    }
    auto catalogue = db::parse_money_cents(member(row, "PRECO_VENDA"));
    if (!catalogue) return std::unexpected(std::move(catalogue.error()));
    // A price already on the order stays valid after the catalogue changes. With a line saved at
    // 80.00 and a catalogue price of 95.00, both 80.00 and 95.00 pass, while 90.00 needs an
    // administrator or permConfig. A catalogue price of 0 leaves the price open to anyone.
    const bool kept = std::ranges::any_of(earlier, [&](const EarlierLine& e) {
      return e.product_id == p.id && e.price_cents && *e.price_cents == p.price;
    });
    if (!(kept || p.price == *catalogue || *catalogue == 0 || any_price)) return refuse(kPriceChanged);
    out.lines.push_back({p.id, p.quantity, p.price});
    // At most 500 × 10^6 × 10^12: beyond 64 bits. Past any total the
    // totals check can accept, the sum stops growing.
    constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 4;
    // The size is tested in floating point before the integer product is computed, so that product
    // cannot overflow. Once the sum has reached the cap, the room left is 0 and it stays there.
    const long double line = static_cast<long double>(p.price) * static_cast<long double>(p.quantity);
    subtotal = line >= static_cast<long double>(kCap - subtotal) ? kCap : subtotal + p.price * p.quantity;
  }
  out.subtotal_cents = subtotal;
  return out;
}

db::ClientResult<OrderTotals> check_service_order_totals(const json& order_data, int64_t subtotal_cents,
                                                         const json* stored_discount, const json& user) {
  const json& totals = member(order_data, "totais");
  auto discount = db::parse_money_cents(member(totals, "desconto"));
  if (!discount) return std::unexpected(std::move(discount.error()));
  auto total = db::parse_money_cents(member(totals, "totalGeral"));
  if (!total) return std::unexpected(std::move(total.error()));
  if (subtotal_cents - *discount < 0 || subtotal_cents - *discount != *total) return refuse(kBadTotals);
  // A discount already stored can be saved again without the right. With 10.00 stored, sending
  // 10.00 or 0 passes, but 5.00 needs permission although it is lower. A new order has nothing
  // stored, so any discount above 0 needs it.
  int64_t previous = 0;
  if (stored_discount)
    if (auto p = db::parse_money_cents(*stored_discount); p) previous = *p;
  if (*discount > 0 && *discount != previous && !is_exact_administrator(user) && !flag_true(user, "permFinanceiro"))
    return refuse(kDiscountRight);
  return OrderTotals{*discount, *total};
}

// Returns the values for the order's object columns and, for a vehicle with a long enough plate,
// brings the customer's vehicle register up to date on the way. The customer must be known to
// exist, since a new vehicle is inserted under that id.
db::ClientResult<std::vector<db::Param>> derive_service_order_object(db::Tx& tx, const json& order_data,
                                                                     int32_t customer_id) {
  const json& eq = member(order_data, "equipamento");
  const json& ve = member(order_data, "veiculo");
  const std::string plate = normalize_plate(text_or_empty(ve, "placa"));
  const std::string type = object_type(trimmed_upper(ve, "tipoObjeto"), plate);

  std::string description = text_or_empty(eq, "nome");
  // A vehicle without a name gets one from its parts: make X, model Y and plate ABC1234 give
  // "CARRO — X Y (ABC1234)", and the bare label is the last resort. Equipment gets no such name.
  if (common::trim_unicode_ws(description).empty() && type != "EQUIPAMENTO") {
    const std::string label = type_label(type);
    // The outer trim removes the joining space when make or model is empty.
    const std::string base = std::string(
        common::trim_unicode_ws(trimmed_text(eq, "marca") + " " + trimmed_text(eq, "modelo")));
    if (!base.empty() && !plate.empty()) description = label + " — " + base + " (" + plate + ")";
    else if (!base.empty()) description = label + " — " + base;
    else if (!plate.empty()) description = label + " (" + plate + ")";
    else description = label;
  }
  // Only unnamed equipment is refused here, because a vehicle has at least its label by now.
  if (common::trim_unicode_ws(description).empty()) return refuse(kNoObject);

  const std::string year = common::first_chars(trimmed_text(ve, "anoVeiculo"), 15);
  const std::string engine = trimmed_upper(ve, "motorCilindrada");
  const std::string fuel = trimmed_upper(ve, "combustivel");
  const std::string chassis = trimmed_upper(ve, "chassi");
  const std::string renavam = trimmed_upper(ve, "renavam");

  db::Param delivery = std::monostate{};
  if (std::string d = trimmed_text(ve, "previsaoEntrega"); !d.empty()) delivery = delivery_time(std::move(d));

  db::Param checklist = std::monostate{};
  // A structured checklist is serialised and wins over the "checklistJson" text, which is stored
  // as sent without being parsed. If neither is there, the column is NULL.
  if (const json& c = member(ve, "checklist"); c.is_array() || c.is_object()) checklist = c.dump();
  else if (std::string t = text_or_empty(ve, "checklistJson"); !common::trim_unicode_ws(t).empty())
    checklist = std::move(t);

  db::Param cor = std::monostate{};
  // A null colour stays NULL, whereas a missing make or model is stored as an empty text.
  if (const json& c = member(eq, "cor"); !c.is_null()) cor = common::json_value_as_text(c).value_or("");

  // The vehicle register.
  const int64_t sent_vehicle = count_of(member(ve, "veiculoId")).value_or(0);
  db::Param vehicle = sent_vehicle > 0 ? db::Param{sent_vehicle} : db::Param{std::monostate{}};
  // With a plate shorter than 5 the register is left alone; the order still stores that plate and
  // the vehicle id it was sent.
  if (type != "EQUIPAMENTO" && plate.size() >= 5) {
    int64_t target = 0;
    if (sent_vehicle > 0) {
      // The vehicle must belong to this customer. If it does not, the target stays 0 and the
      // branch below registers a new vehicle for this customer, leaving the other one untouched.
      const db::Param p[] = {sent_vehicle, int64_t{customer_id}};
      auto rows = tx.query("SELECT ID FROM CLIENTES_VEICULOS WHERE ID = ? AND ID_CLIENTE = ?", p);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty()) target = sent_vehicle;
    } else {
      // Without an id, the plate finds the vehicle, among this customer's active ones; a NULL
      // ATIVO counts as active.
      const db::Param p[] = {int64_t{customer_id}, plate};
      auto rows = db::query_all_rows(
          tx,
          "SELECT FIRST 1 ID FROM CLIENTES_VEICULOS WHERE ID_CLIENTE = ? AND UPPER(TRIM(PLACA)) = ? AND "
          "COALESCE(ATIVO, 1) = 1",
          p);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty()) target = std::max<int64_t>(0, json_i64_or_zero(member(rows->front(), "ID")));
    }
    const std::string fab = year_part(year);
    const size_t slash = year.find('/');
    // "2019/2020" gives 2019 as the year made and 2020 as the model year; a single "2020" serves
    // for both.
    const std::string mod = slash == std::string::npos ? fab : year_part(std::string_view(year).substr(slash + 1));
    // The higher of the two readings is used, and an unreadable one counts as 0. The update below
    // then raises the stored reading but does not lower it.
    const int64_t km = std::max(count_of(member(ve, "kmEntrada")).value_or(0), count_of(member(ve, "kmSaida")).value_or(0));
    // These eleven values are in the order both statements expect. The update appends the reading
    // twice, for its test and its result, and then the vehicle id; the insert puts the customer in
    // front and the reading last.
    std::vector<db::Param> reg = {type,    plate,    trimmed_upper(eq, "marca"), trimmed_upper(eq, "modelo"),
                                  fab,     mod,      trimmed_upper(eq, "cor"),   chassis,
                                  renavam, engine,   fuel};
    if (target > 0) {
      reg.emplace_back(km);
      reg.emplace_back(km);
      reg.emplace_back(target);
      // An empty text keeps what the register has, so a sparse order does not wipe details already
      // known. Type and plate are overwritten, and an inactive vehicle becomes active again. A
      // failure here ends the save, unlike one in the insert below.
      auto r = tx.exec(
          // Each text cast to its column: a parameter typed after '' came back
          // as CHAR and stored every make and model padded to the column.
          "UPDATE CLIENTES_VEICULOS SET TIPO_VEICULO=?, PLACA=?, "
          "MARCA=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.MARCA), ''), MARCA), "
          "MODELO=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.MODELO), ''), MODELO), "
          "ANO_FAB=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.ANO_FAB), ''), ANO_FAB), "
          "ANO_MOD=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.ANO_MOD), ''), ANO_MOD), "
          "COR=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.COR), ''), COR), "
          "CHASSI=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.CHASSI), ''), CHASSI), "
          "RENAVAM=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.RENAVAM), ''), RENAVAM), "
          "MOTOR_CILINDRADA=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.MOTOR_CILINDRADA), ''), "
          "MOTOR_CILINDRADA), "
          "COMBUSTIVEL=COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN CLIENTES_VEICULOS.COMBUSTIVEL), ''), COMBUSTIVEL), "
          "KM_ULTIMO=CASE WHEN ? > COALESCE(KM_ULTIMO, 0) THEN ? ELSE COALESCE(KM_ULTIMO, 0) END, ATIVO=1 WHERE ID=?",
          reg);
      if (!r) return std::unexpected(std::move(r.error()));
      vehicle = target;
    } else {
      reg.insert(reg.begin(), int64_t{customer_id});
      reg.emplace_back(km);
      auto row = db::query_row_json(
          tx,
          "INSERT INTO CLIENTES_VEICULOS (ID_CLIENTE, TIPO_VEICULO, PLACA, MARCA, MODELO, ANO_FAB, ANO_MOD, COR, "
          "CHASSI, RENAVAM, MOTOR_CILINDRADA, COMBUSTIVEL, KM_ULTIMO, ATIVO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?, 1) RETURNING ID",
          reg);
      // A vehicle that cannot be registered (a make too long for the
      // register, say) leaves the order as it was sent; the save goes on.
      if (row) {
        const json& id = member(*row, "ID");
        vehicle = id.is_number_integer() ? db::Param{id.get<int64_t>()} : db::Param{std::monostate{}};
      }
    }
  }

  std::vector<db::Param> v;
  // The 21 values follow kColumnNames from EQUIPAMENTO to CHECKLIST_JSON. One added or moved here
  // without the same change there would land in the wrong column.
  v.reserve(21);
  v.emplace_back(std::move(description));
  v.emplace_back(text_or_empty(eq, "marca"));
  v.emplace_back(text_or_empty(eq, "modelo"));
  v.push_back(std::move(cor));
  v.emplace_back(text_or_empty(eq, "numeroSerie"));
  v.emplace_back(text_or_empty(eq, "acessorios"));
  v.emplace_back(type);
  v.push_back(std::move(vehicle));
  v.push_back(text_or_null(plate));
  v.push_back(text_or_null(year));
  v.push_back(count_param(ve, "kmEntrada"));
  v.push_back(count_param(ve, "kmSaida"));
  v.push_back(text_or_null(engine));
  v.push_back(text_or_null(fuel));
  v.push_back(text_or_null(trimmed_upper(ve, "nivelCombustivel")));
  v.push_back(text_or_null(chassis));
  v.push_back(text_or_null(renavam));
  v.push_back(std::move(delivery));
  v.push_back(count_param(ve, "garantiaDias"));
  v.push_back(count_param(ve, "garantiaKm"));
  v.push_back(std::move(checklist));
  return v;
}

// Takes the sequence's next value, first moving the sequence up if it lags behind the existing
// orders or the configured number. With a highest order of 120, a setting of 500 and a sequence
// answering 121, the target is 500, the step 379 and the number 500. A sequence already at 600 is
// used as it stands. Sequences do not roll back, so a failed save leaves a gap.
db::ClientResult<int32_t> next_service_order_number(db::Tx& tx) {
  auto setting = db::query_all_rows(tx, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE='PROXIMO_NUMERO_OS'");
  if (!setting) return std::unexpected(std::move(setting.error()));
  int64_t p = 0;
  // A missing or unreadable setting counts as 0 and leaves the choice to the existing orders and
  // the sequence.
  if (!setting->empty()) p = setting_number(member(setting->front(), "VALOR")).value_or(0);
  auto max_id = single_number(tx, "SELECT COALESCE(MAX(ID), 0) AS MAX_ID FROM ORDENS_SERVICO");
  if (!max_id) return std::unexpected(std::move(max_id.error()));
  const int64_t m = *max_id + 1;
  const int64_t t = std::max(m, p);
  // Checked before the sequence moves: a sequence pushed past the INTEGER
  // range would refuse every later order, even after the setting is mended.
  if (t > kInt32Max) return refuse(kNumberOutOfRange);
  auto g = single_number(tx, "SELECT NEXT VALUE FOR GEN_OS_ROBUST AS ID FROM RDB$DATABASE");
  if (!g) return std::unexpected(std::move(g.error()));
  int64_t number = *g;
  if (*g < t) {
    const db::Param step[] = {t - *g};
    // Another create may have moved the sequence since the read above, so the result can lie
    // beyond the target. The value returned is the one to use, because GEN_ID hands it to no one
    // else.
    auto moved = single_number(tx, "SELECT GEN_ID(GEN_OS_ROBUST, CAST(? AS BIGINT)) AS ID FROM RDB$DATABASE", step);
    if (!moved) return std::unexpected(std::move(moved.error()));
    number = *moved;
  }
  // The target was in range, but the sequence itself may already have been past it.
  if (number < 1 || number > kInt32Max) return refuse(kNumberOutOfRange);
  return static_cast<int32_t>(number);
}

// The checks run before the order row is written, but a vehicle may already have been registered
// and the sequence moved by then. Any error is returned without undoing anything here, so the
// caller must roll back.
db::ClientResult<json> save_service_order(db::Tx& tx, const json& input, const json& user,
                                          std::string_view fingerprint, bool create) {
  auto start = db::begin_business_operation(tx, create ? db::kActionOsCreate : db::kActionOsEdit, input, user, fingerprint);
  if (!start) return std::unexpected(std::move(start.error()));
  // A request already carried out answers with its stored reply, so sending it twice does not
  // create a second order.
  if (!start->proceed()) return std::move(*start->replay);
  const json& data = order_data_of(input);

  int32_t order = 0;
  json locked;
  std::vector<EarlierLine> earlier;
  if (!create) {
    auto id = db::parse_id(member(input, "osId"));
    if (!id) return std::unexpected(std::move(id.error()));
    order = *id;
    const db::Param key[] = {int64_t{order}};
    auto rows = db::query_all_rows(
        tx, "SELECT ID,STATUS,DATA_SAIDA,VALOR_TOTAL,VALOR_DESCONTO,ROW_VERSION FROM ORDENS_SERVICO WHERE ID=? WITH LOCK",
        key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return refuse(kClosedOrder);
    locked = std::move(rows->front());
    // Tested on the locked row, so the order cannot be closed by another transaction between this
    // check and the update.
    if (is_os_closed_status(json_text_or_empty(member(locked, "STATUS")), !member(locked, "DATA_SAIDA").is_null()))
      return refuse(kClosedOrder);
    // Each edit raises ROW_VERSION. If two terminals loaded revision 4 and one has saved, the row
    // is at 5 and the other's 4 is refused, so it does not overwrite the first.
    if (common::json_value_as_f64(member(data, "revision")) != number_of(member(locked, "ROW_VERSION")))
      return refuse(kStaleRevision);
    // Has to be read before the lines are deleted further down; afterwards the prices the order
    // may keep would be gone.
    auto e = earlier_lines(tx, order);
    if (!e) return std::unexpected(std::move(e.error()));
    earlier = std::move(*e);
  }

  const std::string status = common::json_value_as_text(member(data, "status")).value_or("");
  // Refused before any product row is locked.
  if (!is_savable_status(status)) return refuse(kStatusRefused);

  auto lines = reprice_service_order_lines(tx, data, earlier, user);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto totals = check_service_order_totals(data, lines->subtotal_cents, create ? nullptr : &member(locked, "VALOR_DESCONTO"),
                                           user);
  if (!totals) return std::unexpected(std::move(totals.error()));

  size_t payment_rows = 0;
  if (!create) {
    const db::Param key[] = {int64_t{order}};
    auto paid = db::query_all_rows(tx, "SELECT VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS=?", key);
    if (!paid) return std::unexpected(std::move(paid.error()));
    payment_rows = paid->size();
    // The new total may equal what was paid but not fall below it: with 80.00 paid, 80.00 passes
    // and 70.00 is refused.
    if (sum_valor_cents(json(*paid)) > totals->total_cents) return refuse(kReconcilePayments);
    // Abandoning is stricter: a single payment row blocks it, even one with a value of 0.
    if (status == "Abandono" && payment_rows > 0) return refuse(kReconcilePayments);
  }

  bool closing_without_payment = false;
  if (const json& f = member(data, "finalizeWithoutPayment"); f.is_boolean() && f.get<bool>()) {
    // Closing this way is for orders with nothing to charge: a no-repair status, no lines and no
    // payment rows. On a new order the payment count is still 0.
    if (!is_os_no_repair_status(status) || !lines->lines.empty() || lines->subtotal_cents > 0 || payment_rows > 0)
      return refuse(kNoPaymentClosing);
    closing_without_payment = true;
  }

  auto customer = db::parse_id(member(member(data, "cliente"), "id"));
  if (!customer) return std::unexpected(std::move(customer.error()));
  {
    const db::Param key[] = {int64_t{*customer}};
    // Must come before the object is derived, which may insert a vehicle under this customer.
    auto rows = tx.query("SELECT ID FROM CLIENTES WHERE ID=?", key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return refuse(kCustomerMissing);
  }

  db::Param technician = std::monostate{};
  // The technician may be left out, but an id that was sent and does not parse stops the save.
  if (const json& t = member(data, "tecnicoId"); !t.is_null()) {
    auto id = db::parse_id(t);
    if (!id) return std::unexpected(std::move(id.error()));
    technician = int64_t{*id};
  }
  // A missing, unreadable or non-positive seller does not stop the save; it is stored as NULL.
  const int64_t seller = json_i64_or_zero(member(data, "vendedorId"));

  auto object = derive_service_order_object(tx, data, *customer);
  if (!object) return std::unexpected(std::move(object.error()));

  // The 31 columns of both statements, in their order.
  std::vector<db::Param> columns;
  // Customer, technician and seller, 21 object values, 4 notes, 2 amounts and the status make 31.
  // The spare room takes the order id and the appointment.
  columns.reserve(34);
  columns.emplace_back(int64_t{*customer});
  columns.push_back(technician);
  columns.push_back(seller > 0 ? db::Param{seller} : db::Param{std::monostate{}});
  for (auto& v : *object) columns.push_back(std::move(v));
  const json& notes = member(data, "observacoes");
  for (std::string_view key : {"defeitoInformado", "laudoTecnico", "servicoExecutado", "gerais"})
    columns.emplace_back(text_or_empty(notes, key));
  columns.emplace_back(reais(totals->discount_cents));
  columns.emplace_back(reais(totals->total_cents));
  columns.emplace_back(status);

  static constexpr std::string_view kColumnNames =
      "ID_CLIENTE,ID_TECNICO,ID_VENDEDOR,EQUIPAMENTO,MARCA,MODELO,COR,NUMERO_SERIE,ACESSORIOS,TIPO_OBJETO,ID_VEICULO,"
      "PLACA,ANO_VEICULO,KM_ENTRADA,KM_SAIDA,MOTOR_CILINDRADA,COMBUSTIVEL,NIVEL_COMBUSTIVEL,CHASSI,RENAVAM,"
      "PREVISAO_ENTREGA,GARANTIA_DIAS,GARANTIA_KM,CHECKLIST_JSON,DEFEITO_RELATADO,LAUDO_TECNICO,SERVICO_EXECUTADO,"
      "OBSERVACOES_GERAIS,VALOR_DESCONTO,VALOR_TOTAL,STATUS";

  json agenda = nullptr;
  int64_t revision = 0;
  if (!create) {
    // Built once from kColumnNames, so update and insert share one column order. Each name becomes
    // "NAME=?,", and the last comma leads into ROW_VERSION. The order id is the final parameter.
    static const std::string update = [] {
      std::string s = "UPDATE ORDENS_SERVICO SET ";
      std::string_view names = kColumnNames;
      while (!names.empty()) {
        const size_t comma = names.find(',');
        s += std::string(names.substr(0, comma)) + "=?,";
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
      }
      return s + "ROW_VERSION=ROW_VERSION+1 WHERE ID=?";
    }();
    columns.emplace_back(int64_t{order});
    if (auto r = tx.exec(update, columns); !r) return std::unexpected(std::move(r.error()));
    const db::Param key[] = {int64_t{order}};
    // Lines are replaced as a whole: the old ones go here, and insert_lines writes the checked set
    // below.
    if (auto r = tx.exec("DELETE FROM ORDENS_SERVICO_ITENS WHERE ID_OS=?", key); !r)
      return std::unexpected(std::move(r.error()));
    // The row has been locked since it was read, so adding 1 gives the value the update stored.
    // The client needs it for its next edit.
    revision = static_cast<int64_t>(number_of(member(locked, "ROW_VERSION"))) + 1;
  } else {
    const int64_t agenda_id = json_i64_or_zero(member(data, "agendaId"));
    if (agenda_id > 0) {
      const std::string name = std::to_string(agenda_id);
      const db::Param key[] = {agenda_id};
      // The lock keeps two creates from turning one appointment into two orders: the second cannot
      // pass the link check until the first has finished.
      auto rows = db::query_all_rows(tx, "SELECT ID, ID_OS, STATUS FROM OS_AGENDA WHERE ID=? WITH LOCK", key);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) return refuse("Agendamento #" + name + " não encontrado.");
      const json& row = rows->front();
      if (const int64_t linked = json_i64_or_zero(member(row, "ID_OS")); linked > 0)
        return refuse("O agendamento #" + name + " já foi convertido na OS #" + std::to_string(linked) + ".");
      if (common::to_upper_unicode(common::trim_unicode_ws(json_text_or_empty(member(row, "STATUS")))) == "CANCELADO")
        return refuse("O agendamento #" + name + " está cancelado e não pode ser importado.");
      agenda = agenda_id;
    }
    // Drawn after the appointment checks, so a refused import does not use up a number.
    auto number = next_service_order_number(tx);
    if (!number) return std::unexpected(std::move(number.error()));
    order = *number;
    static const std::string insert = "INSERT INTO ORDENS_SERVICO (ID," + std::string(kColumnNames) +
                                      ",ID_AGENDAMENTO) VALUES (?," + db::question_marks(31) + ",?)";
    // The id goes in front and the appointment at the end, which matches the 33 placeholders of
    // the insert.
    columns.insert(columns.begin(), int64_t{order});
    columns.push_back(agenda.is_null() ? db::Param{std::monostate{}} : db::Param{agenda.get<int64_t>()});
    if (auto r = tx.exec(insert, columns); !r) return std::unexpected(std::move(r.error()));
    if (!agenda.is_null()) {
      // Order and appointment now point at each other, and the ID_OS set here is what refuses a
      // second import.
      const db::Param p[] = {int64_t{order}, agenda.get<int64_t>()};
      if (auto r = tx.exec("UPDATE OS_AGENDA SET ID_OS=?, STATUS='EM_ATENDIMENTO' WHERE ID=?", p); !r)
        return std::unexpected(std::move(r.error()));
    }
  }

  // These two cases close the order in the same save; other saves leave DATA_SAIDA as it was.
  if (status == "Abandono" || closing_without_payment) {
    const db::Param key[] = {int64_t{order}};
    if (auto r = tx.exec("UPDATE ORDENS_SERVICO SET DATA_SAIDA=CURRENT_TIMESTAMP WHERE ID=?", key); !r)
      return std::unexpected(std::move(r.error()));
  }
  // Runs once the order row exists and, on an edit, after the old lines are gone.
  if (auto r = insert_lines(tx, order, lines->lines); !r) return std::unexpected(std::move(r.error()));

  // The next number is written last: every create writes this one row, and a
  // create that meets another's uncommitted write of it waits and reruns, so
  // the shorter the row is held, the fewer creates meet there.
  if (create) {
    // Widened before adding 1, because order may be the largest 32-bit value. The setting is kept
    // as text, the form setting_number reads.
    const db::Param p[] = {std::string("PROXIMO_NUMERO_OS"), std::to_string(int64_t{order} + 1)};
    if (auto r = tx.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE,VALOR) VALUES (?,?) MATCHING(CHAVE)", p); !r)
      return std::unexpected(std::move(r.error()));
  }

  json reply = {{"success", true}, {"newOsId", order}, {"agendaId", agenda}, {"revision", revision}};
  // The claim is completed in the same transaction as the order, so the stored reply and the saved
  // data stand or fall together.
  if (auto done = db::complete_business_operation(tx, *start, reply); !done)
    return std::unexpected(std::move(done.error()));
  return reply;
}

}  // namespace qv::service_orders
