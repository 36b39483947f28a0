/*
 * Turns the items sent by a device into priced lines of a comanda and later sends those lines to
 * the kitchen printers. read_launch_items checks the JSON, run_launch_order takes the comanda's
 * mutex and opens the transaction, and launch_order prices, inserts and stores the receipt inside
 * it. Its outcome lists the new line ids with their sectors, which spawn_kitchen_dispatch hands to
 * one process-wide queue. A worker there calls run_kitchen_dispatch, which prints by comanda and
 * then compares what was printed with what was launched. The dispatch uses its own connections, so
 * the launch must be committed before its lines can be found.
 */
#include "food/lan_launch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "common/text.hpp"
#include "food/food_comandas.hpp"
#include "food/food_items.hpp"
#include "food/food_readers.hpp"
#include "food/food_write_locks.hpp"
#include "food/kitchen_dispatch.hpp"
#include "food/lan_data.hpp"
#include "food/lan_kitchen_queue.hpp"
#include "food/lan_read_cache.hpp"
#include "food/lan_records.hpp"
#include "food/lan_sectors.hpp"
#include "food/lan_server.hpp"
#include "food/lan_write_routes.hpp"

namespace qv::food {

namespace {

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

db::ClientError refusal(std::string message) { return db::ClientError::other(std::move(message)); }

std::string type_refusal(const std::string& key, const char* expected) {
  return "items: invalid type for `" + key + "`: expected " + expected;
}

// Stops at the first element that is not a string, so a partly valid list yields no texts. An
// empty array is accepted and gives an empty vector.
std::expected<std::vector<std::string>, std::string> texts_of(const json& v, const std::string& key) {
  if (!v.is_array()) return std::unexpected(type_refusal(key, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(type_refusal(key, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Walks the members the object has and remembers whether the two required ones were seen. The
// members come in sorted key order, so with both `observations` and `quantity` of a wrong type the
// refusal names `observations`. Unknown keys match no branch and are skipped.
std::expected<LaunchOrderItemPayloadDto, std::string> read_item(const json& j) {
  if (!j.is_object()) return std::unexpected(std::string("items: invalid type: expected struct LaunchOrderItemPayloadDto"));
  LaunchOrderItemPayloadDto item;
  bool has_product = false, has_quantity = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "productId" || key == "productName" || key == "observations") {
      if (!v.is_string()) return std::unexpected(type_refusal(key, "a string"));
      (key == "productId" ? item.product_id : key == "productName" ? item.product_name : item.observations) =
          v.get<std::string>();
      has_product = has_product || key == "productId";
    } else if (key == "quantity") {
      // Integers and fractions both pass; the range is left to launch_order, which replaces
      // unusable quantities.
      if (!v.is_number()) return std::unexpected(type_refusal(key, "f64"));
      item.quantity = v.get<double>();
      has_quantity = true;
    } else if (key == "selectedModifierIds" || key == "pizzaFlavorProductIds") {
      auto t = texts_of(v, key);
      if (!t) return std::unexpected(t.error());
      (key == "selectedModifierIds" ? item.selected_modifier_ids : item.pizza_flavor_product_ids) = std::move(*t);
    } else if (key == "pizzaBorderName") {
      // Null means the same as an absent border: the optional stays empty. The other known members
      // refuse null through their type checks.
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(type_refusal(key, "a string"));
      item.pizza_border_name = v.get<std::string>();
    }
  }
  // Checked after the loop, so a member of the wrong type is reported before a missing one.
  if (!has_product) return std::unexpected(std::string("items: missing field `productId`"));
  if (!has_quantity) return std::unexpected(std::string("items: missing field `quantity`"));
  return item;
}

// A signed 32-bit decimal: one optional sign, digits only.
std::optional<std::int32_t> i32_of(std::string_view text) { return parse_lan_i32(common::trim_unicode_ws(text)); }

// Folds ASCII letters only: "Sem Borda" equals "sem borda", while accented letters must match byte
// for byte.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

db::Param text_or_null(const std::string& s) { return s.empty() ? db::Param{} : db::Param{s}; }

// One line without indentation. The replace handler matters because names come from the database
// and the device: with the default handler, dump throws on invalid UTF-8.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Product {
  std::string name;
  double price = 0;
  json object;  // {"id","nome","preco"} of a flavour
};

// The ESTOQUE rows already read by this launch: an order repeats its products.
using ProductRows = std::map<std::int32_t, std::optional<json>>;

// The ESTOQUE row of `id`, refused in the caller's words when missing or inactive.
db::ClientResult<Product> product_row(db::Tx& tx, ProductRows& seen, std::int32_t id, bool flavour) {
  // The cache holds the row and not the verdict, because one id can be asked for as a product and
  // as a flavour, and each use has its own refusal text. A missing row is cached as an empty
  // optional.
  auto known = seen.find(id);
  if (known == seen.end()) {
    const db::Param p[] = {static_cast<std::int64_t>(id)};
    auto rows = tx.query("SELECT ID, DESCRICAO, PRECO_VENDA, COALESCE(ATIVO, 1) AS ATIVO FROM ESTOQUE WHERE ID = ?", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::optional<json> row;
    if (!rows->empty()) row = row_to_json_object(std::move(rows->front()));
    known = seen.emplace(id, std::move(row)).first;
  }
  if (!known->second)
    return std::unexpected(refusal(flavour ? "Sabor de pizza #" + std::to_string(id) + " não encontrado."
                                           : "Produto #" + std::to_string(id) + " não encontrado no cadastro."));
  const json& row = *known->second;
  Product out;
  out.name = arg_str_lan(row, "DESCRICAO");
  // The query turns a NULL ATIVO into 1, so a product that never had the flag set counts as
  // available and only an explicit 0 is refused here.
  if (arg_i64_lan(row, "ATIVO") == 0)
    return std::unexpected(refusal(flavour ? "Sabor '" + out.name + "' está indisponível no cardápio."
                                           : "Produto '" + out.name + "' está indisponível no momento."));
  out.price = arg_opt_f64(row, "PRECO_VENDA");
  // Member order id, nome, preco: the sorted keys of json give it.
  out.object = json{{"id", id}, {"nome", out.name}, {"preco", out.price}};
  return out;
}

}  // namespace

// One bad item refuses the whole list, so a launch is never cut down to its readable items. An
// empty array is valid and gives no items.
std::expected<std::vector<LaunchOrderItemPayloadDto>, std::string> read_launch_items(const json& items) {
  if (!items.is_array()) return std::unexpected(std::string("items: invalid type: expected a sequence"));
  std::vector<LaunchOrderItemPayloadDto> out;
  for (const auto& j : items) {
    auto item = read_item(j);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Works through the launch in a fixed order: stored receipt, comanda lock, configuration, lines,
// totals, new receipt. Lines are inserted while the items are still being checked, so a refusal at
// the third item comes after two inserts. The caller must therefore roll back on an error and
// commit only on success.
db::ClientResult<LaunchOutcome> launch_order(db::Tx& tx, const LaunchRequest& req) {
  // 1. A stored receipt answers again; anything else stored is passed over.
  {
    // This lookup comes before the status check, so a device that repeats an operation after the
    // comanda was closed still gets its receipt. A replayed outcome leaves `routed` empty and
    // `has_table` false, since no line was written this time.
    const db::Param p[] = {req.operation_id};
    auto rows = tx.query("SELECT RECEIPT_JSON FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = ?", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty() && !rows->front().empty())
      if (auto text = std::get_if<std::string>(&rows->front()[0].value))
        if (auto stored = read_launch_receipt(*text)) {
          LaunchOutcome out;
          out.receipt = std::move(*stored);
          out.replayed = true;
          return out;
        }
  }
  // 2. The comanda, locked until the end.
  const std::int64_t comanda = req.comanda_id;
  json head;
  {
    const db::Param p[] = {comanda};
    auto rows = tx.query(
        "SELECT ID, ID_MESA, STATUS, TAXA_SERVICO_PCT, TAXA_ENTREGA, DESCONTO, PESSOAS\n"
        "FROM FOOD_COMANDAS WHERE ID = ? WITH LOCK",
        p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(refusal("Comanda não encontrada."));
    head = row_to_json_object(std::move(rows->front()));
  }
  // Read from the locked row, so the status cannot change under this launch before its transaction
  // ends. FECHAMENTO still accepts new lines.
  if (const std::string status = arg_str_lan(head, "STATUS"); status != "ABERTA" && status != "FECHAMENTO")
    return std::unexpected(refusal("Comanda já foi fechada ou cancelada."));
  const std::int64_t table = arg_i64_lan(head, "ID_MESA");

  // 4. Print sectors: the lowest id of each kind; the first one of all as the fallback.
  std::map<std::string, std::int64_t, std::less<>> sector_of;
  std::optional<std::int64_t> fallback;
  {
    auto rows = tx.query("SELECT ID, NOME FROM FOOD_SETORES_IMP WHERE ATIVO = 1 ORDER BY ID");
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& r : *rows) {
      json s = row_to_json_object(std::move(r));
      const std::int64_t id = arg_i64_lan(s, "ID");
      // emplace keeps the entry already there, and the rows come by ascending ID: if sectors 3 and
      // 7 fall into the same kind, 3 stays.
      sector_of.emplace(std::string(classify_sector_name(arg_str_lan(s, "NOME"))), id);
      if (!fallback) fallback = id;
    }
  }
  // 5. Pizza rule and borders.
  std::string rule = "MAIOR_VALOR";
  json borders = json::array();
  {
    auto rows = tx.query("SELECT FIRST 1 REGRA_PRECO, BORDAS_JSON FROM FOOD_PIZZA_CONFIG ORDER BY ID");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty()) {
      json cfg = row_to_json_object(std::move(rows->front()));
      if (auto r = arg_str_lan(cfg, "REGRA_PRECO"); !r.empty()) rule = r;
      // Parsing runs without exceptions; broken text gives a discarded value that is not an array.
      // The border list then stays empty and launches go on, with borders priced at zero.
      if (auto b = cfg.find("BORDAS_JSON"); b != cfg.end() && b->is_string()) {
        json parsed = json::parse(b->get<std::string>(), nullptr, false);
        if (parsed.is_array()) borders = std::move(parsed);
      }
    }
  }

  // 6. The lines.
  ProductRows products;
  // Remembers add-ons by id for the whole launch, with an empty optional for those missing or
  // inactive, so a repeated id costs one query.
  std::map<std::int32_t, std::optional<json>> addon_rows;
  LaunchOutcome out;
  std::set<std::string> routed_sectors;
  for (const auto& item : req.items) {
    const double q = item.quantity;
    // Zero, negative, infinite and NaN quantities become 1 instead of refusing the order: -2 is
    // launched as 1. The finite test is needed because infinity would pass `q > 0` and spoil the
    // totals.
    const double quantity = std::isfinite(q) && q > 0 ? thousandths(q) : 1.0;
    const auto product_read = i32_of(item.product_id);
    // An unusable product id is not refused yet: a pizza can take its id from its flavours, while
    // a plain product cannot do without one.
    const bool product_valid = product_read && *product_read > 0;
    std::int64_t product_id = product_valid ? *product_read : 0;
    std::string description, border_name, flavours_json;
    double unit = 0, border_price = 0;
    std::string sector;
    // The flavour list alone decides that an item is a pizza. The name and price of its own
    // product id are then not looked up; both come from the flavours.
    if (!item.pizza_flavor_product_ids.empty()) {
      std::vector<double> prices;
      std::vector<std::string> names;
      json flavours = json::array();
      std::int64_t first_flavour = 0;
      for (const auto& text : item.pizza_flavor_product_ids) {
        auto id = i32_of(text);
        if (!id) return std::unexpected(refusal("ID de sabor de pizza inválido."));
        auto f = product_row(tx, products, *id, true);
        if (!f) return std::unexpected(std::move(f.error()));
        // Must run before the push_back below, as the empty array is what marks the first flavour.
        if (flavours.empty()) first_flavour = *id;
        prices.push_back(f->price);
        names.push_back(f->name);
        flavours.push_back(std::move(f->object));
      }
      // A valid product id sent by the device is kept; otherwise the line is booked on the first
      // flavour. With flavours 21 and 34 and product id "0", the line gets 21.
      if (!product_valid) product_id = first_flavour;
      if (item.pizza_border_name) {
        const std::string name = trimmed(*item.pizza_border_name);
        if (!name.empty() && !ascii_iequal(name, "sem borda")) {
          border_name = name;
          // The first border of that name wins. A name that is not in the list is still kept on
          // the line and in its description, at price 0, and a negative configured price also
          // counts as 0.
          for (const auto& b : borders)
            if (b.is_object() && ascii_iequal(arg_str_lan(b, "nome"), name)) {
              const double p = arg_opt_f64(b, "preco");
              border_price = p > 0 ? p : 0;
              break;
            }
        }
      }
      // The border price goes in here and is stored in BORDA_PRECO for information; the line total
      // below must not add it a second time.
      unit = pizza_price(prices, rule, border_price);
      std::string joined;
      for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? " / " : "") + names[i];
      // The fraction appears from two flavours on: "Calabresa" and "Mussarela" with border
      // "Cheddar" give "Pizza (1/2 Calabresa / Mussarela) + Borda Cheddar", while one flavour
      // gives "Pizza (Calabresa)".
      const std::string prefix = names.size() >= 2 ? "1/" + std::to_string(names.size()) + " " : "";
      description = "Pizza (" + prefix + joined + ")";
      if (!border_name.empty()) description += " + Borda " + border_name;
      sector = "PIZZERIA";
      flavours_json = compact(flavours);
    } else {
      if (!product_valid) return std::unexpected(refusal("ID de produto inválido no item do pedido."));
      auto p = product_row(tx, products, static_cast<std::int32_t>(product_id), false);
      if (!p) return std::unexpected(std::move(p.error()));
      // The price comes from the catalogue row, never from the device, and a negative one is
      // raised to zero.
      unit = cents(std::max(p->price, 0.0));
      description = p->name;
      // The kind of sector is derived from the catalogue name alone, as the first argument is left
      // empty; the name sent by the device plays no part.
      sector = std::string(classify_product_sector("", description));
    }
    double addons = 0;
    json addon_list = json::array();
    for (const auto& text : item.selected_modifier_ids) {
      auto id = i32_of(text);
      // An unreadable add-on id is skipped, as is a missing or inactive add-on below, whereas a
      // bad flavour id refuses the launch.
      if (!id) continue;
      auto known = addon_rows.find(*id);
      if (known == addon_rows.end()) {
        const db::Param p[] = {static_cast<std::int64_t>(*id)};
        auto rows = tx.query("SELECT ID, NOME, PRECO FROM FOOD_ADICIONAIS WHERE ID = ? AND ATIVO = 1", p);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::optional<json> row;
        if (!rows->empty()) row = row_to_json_object(std::move(rows->front()));
        known = addon_rows.emplace(*id, std::move(row)).first;
      }
      if (!known->second) continue;
      const json& a = *known->second;
      // The price is added once per mention, so an id listed twice is charged twice and appears
      // twice in the stored list. Rounding after each addition keeps the sum in whole cents.
      const double price = cents(std::max(arg_opt_f64(a, "PRECO"), 0.0));
      addons = cents(addons + price);
      addon_list.push_back(json{{"id", *id}, {"nome", arg_str_lan(a, "NOME")}, {"preco", price}, {"quantidade", 1.0}});
    }
    // Add-ons count per unit. A 10.00 product with add-ons of 2.50 and 1.00 in quantity 2 gives
    // (10.00 + 3.50) * 2 = 27.00.
    const double total = cents((unit + addons) * quantity);
    // Without a sector of the item's kind, the lowest active sector takes the line; with no active
    // sector at all, the column gets an empty Param.
    std::optional<std::int64_t> print_sector = fallback;
    if (auto it = sector_of.find(sector); it != sector_of.end()) print_sector = it->second;
    // Records the kind of sector even when the fallback is the one that prints. The set drops
    // repeats and fixes the order of the names in the receipt.
    routed_sectors.insert(sector);

    // The fourteen values must follow the order of the placeholders, which are fewer than the
    // columns: IMPRESSO_COZINHA, STATUS and PROD_STATUS are literals in the statement. A new
    // column needs its value at the same position in both.
    const db::Param p[] = {comanda,
                           product_id,
                           description,
                           quantity,
                           unit,
                           addons,
                           total,
                           text_or_null(trimmed(item.observations)),
                           flavours_json.empty() ? db::Param{} : db::Param{flavours_json},
                           text_or_null(border_name),
                           border_price,
                           addon_list.empty() ? db::Param{} : db::Param{compact(addon_list)},
                           print_sector ? db::Param{*print_sector} : db::Param{},
                           req.user_name};
    auto rows = tx.query(
        "INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, "
        "VALOR_ADICIONAIS, TOTAL_ITEM, OBSERVACOES, PIZZA_SABORES_JSON, BORDA_NOME, BORDA_PRECO, ADICIONAIS_JSON, "
        "ID_SETOR_IMP, IMPRESSO_COZINHA, STATUS, PROD_STATUS, USUARIO_NOME) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'ATIVO', 'RECEIVED_BY_SERVER', ?) RETURNING ID",
        p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::int64_t id = 0;
    if (!rows->empty()) id = arg_i64_lan(row_to_json_object(std::move(rows->front())), "ID");
    // The returned ID is what run_kitchen_dispatch later compares with the printed ids, so it must
    // be the key of the inserted line.
    out.routed.push_back({static_cast<std::int32_t>(id), sector});
  }

  // 7-9. Version, then the whole comanda's total.
  {
    // A NULL version counts as 1, so the first launch on such a comanda sets it to 2.
    const db::Param p[] = {comanda};
    if (auto r = tx.exec("UPDATE FOOD_COMANDAS SET VERSAO = COALESCE(VERSAO, 1) + 1 WHERE ID = ?", p); !r)
      return std::unexpected(std::move(r.error()));
  }
  // The sum sees the lines just inserted, because it runs in the same transaction, and it includes
  // earlier launches. Lines with a status other than ATIVO are left out.
  double subtotal = 0;
  {
    const db::Param p[] = {comanda};
    auto rows = tx.query(
        "SELECT CAST(COALESCE(SUM(TOTAL_ITEM), 0) AS DOUBLE PRECISION) AS SUBTOTAL FROM FOOD_COMANDA_ITENS "
        "WHERE ID_COMANDA = ? AND STATUS = 'ATIVO'",
        p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty()) subtotal = arg_opt_f64(row_to_json_object(std::move(rows->front())), "SUBTOTAL");
  }
  // A head count of zero or below is passed on as 1, so the totals are never asked to split among
  // nobody.
  const std::int64_t people = arg_i64_lan(head, "PESSOAS");
  const json totals = comanda_totals(subtotal, arg_opt_f64(head, "TAXA_SERVICO_PCT"), arg_opt_f64(head, "TAXA_ENTREGA"),
                                     arg_opt_f64(head, "DESCONTO"), people >= 2 ? people : 1);

  // 10-12. The receipt, stored with the lines.
  LaunchOrderReceiptDto& r = out.receipt;
  r.operation_id = req.operation_id;
  r.order_id = "ORD-" + std::to_string(comanda) + "-" + std::to_string(out.routed.empty() ? 0 : out.routed.front().id);
  r.command_id = std::to_string(comanda);
  // This is the final total of the whole comanda after the launch, not the price of the items just
  // sent.
  r.server_validated_total_cents = money_to_cents(arg_opt_f64(totals, "totalFinal"));
  r.confirmed_at_millis = now_millis();
  r.routed_sectors.assign(routed_sectors.begin(), routed_sectors.end());
  auto text = write_launch_receipt(r);
  if (!text) return std::unexpected(refusal("Erro ao serializar recibo: " + text.error()));
  {
    // Written in the transaction that holds the lines, so neither can be committed without the
    // other; the lookup at the top relies on that when an operation is repeated.
    const db::Param p[] = {req.operation_id, req.terminal_id, comanda, *text};
    if (auto w = tx.exec(
            "INSERT INTO FOOD_OPERACOES_IDEMP (OPERATION_ID, TERMINAL_ID, COMANDA_ID, TIPO, RECEIPT_JSON) "
            "VALUES (?, ?, ?, 'LAUNCH_ORDER', ?)",
            p);
        !w)
      return std::unexpected(std::move(w.error()));
  }
  // An ID_MESA of zero or below means a comanda without a table, and `table_id` is meaningful only
  // when `has_table` is true.
  out.has_table = table > 0;
  out.table_id = static_cast<std::int32_t>(table);
  return out;
}

// The mutex is taken before the transaction starts and held over the reruns. A second request for
// the same operation on this comanda in this process thus waits, then finds the committed receipt
// and replays it. Each rerun calls launch_order afresh, so its caches and outcome start empty.
db::DbResult<LaunchOutcome> run_launch_order(const db::DbPool& pool, const LaunchRequest& request) {
  std::lock_guard guard(row_write_mutex(LockedRow::Comanda, request.comanda_id));
  return db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns,
                                       [&](db::Tx& tx) { return launch_order(tx, request); });
}

// ---------------------------------------------------------------- kitchen dispatch

namespace {

// A few prints at a time, each with its connection: a burst of launches
// waits in the queue instead of taking every pooled connection from the
// routes, or a thread each.
constexpr std::size_t kKitchenWorkers = 4;
// Launches on a comanda already waiting join its print, so this counts
// comandas, far more than a kitchen has waiting at once.
constexpr std::size_t kKitchenQueueCapacity = 256;

// Builds the one queue of the process at the first call, which the language makes safe across
// threads. Launching and stopping must both go through here to reach the same workers.
KitchenQueue& kitchen_queue() {
  // Never destroyed: the server's stop ends its workers, not the exit.
  static KitchenQueue* queue = new KitchenQueue(
      kKitchenWorkers, kKitchenQueueCapacity,
      [](const KitchenJob& job) { run_kitchen_dispatch(job.lines, job.pool, job.comanda_id); },
      [](const KitchenJob& job, const char* why) {
        // Nothing was printed: the lines stay pending in the database for the
        // desktop's print, and the devices hear they are back at the server.
        std::fprintf(stderr, "[Quintavelor Food LAN] Aviso ao imprimir comanda #%d: %s\n", job.comanda_id, why);
        // The launch had its lines announced as sent, so this takes the announcement back for each
        // line of the dropped job.
        announce_lines_status(job.pool, job.comanda_id, job.lines, "RECEIVED_BY_SERVER");
      });
  return *queue;
}

}  // namespace

// Runs on a kitchen worker after the launch has been committed. It prints the comanda's pending
// lines, then sorts the launched ones into three groups: reached by this print, settled some other
// way, and still unprinted. The first group is marked in the database and the last is announced as
// waiting at the server. A failed print leaves `reached` empty and still goes through the
// comparison.
void run_kitchen_dispatch(const std::vector<RoutedItem>& lines, const db::DbPool& pool, std::int32_t comanda_id) {
  std::set<std::int64_t> reached;
  auto printed = print_kitchen_tickets(pool, json{{"comandaId", comanda_id}}, KitchenPrintOptions{.unattended = true});
  if (!printed) {
    std::fprintf(stderr, "[Quintavelor Food LAN] Aviso ao imprimir comanda #%d: %s\n", comanda_id,
                 printed.error().c_str());
  } else if (auto m = printed->find("markedItemIds"); m != printed->end() && m->is_array()) {
    for (const auto& id : *m)
      if (id.is_number_integer()) reached.insert(id.get<std::int64_t>());
  }
  std::set<std::int64_t> settled;
  // The print's ids are every line its tickets carried, the desktop's pending
  // ones too: as many as were launched does not mean these were.
  if (std::any_of(lines.begin(), lines.end(), [&](const RoutedItem& l) { return !reached.contains(l.id); })) {
    // Another print (a launch just before this one, the desktop's) may have taken these lines, or they were
    // cancelled meanwhile: those are not waiting at the server, whatever this print found.
    (void)db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
      const db::Param p[] = {static_cast<std::int64_t>(comanda_id)};
      auto rows = c.query(
          "SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? AND (IMPRESSO_COZINHA = 1 OR COALESCE(STATUS, '') "
          "<> 'ATIVO')",
          p);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (auto& r : *rows) settled.insert(arg_i64_lan(row_to_json_object(std::move(r)), "ID"));
      return {};
    });
  }
  std::vector<RoutedItem> unprinted;
  for (const auto& line : lines)
    if (!reached.contains(line.id) && !settled.contains(line.id)) unprinted.push_back(line);
  if (!reached.empty())
    (void)db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
      for (const auto& line : lines) {
        if (!reached.contains(line.id)) continue;
        // The CASE moves a line forward only from the two early states, so one the kitchen has
        // already advanced is not set back, and COALESCE keeps the first sending time. Printed
        // lines that were not in this launch are left alone.
        const db::Param p[] = {static_cast<std::int64_t>(line.id)};
        (void)c.exec(
            "UPDATE FOOD_COMANDA_ITENS SET IMPRESSO_COZINHA = 1, PROD_STATUS = CASE WHEN COALESCE(PROD_STATUS, "
            "'PENDING_SEND') IN ('PENDING_SEND', 'RECEIVED_BY_SERVER') THEN 'SENT_TO_PRODUCTION' ELSE PROD_STATUS "
            "END, ENVIADO_EM = COALESCE(ENVIADO_EM, CURRENT_TIMESTAMP) WHERE ID = ?",
            p);
      }
      return {};
    });
  // Comes after the updates, so that a reader who reloads because of it finds the new marks.
  if (!reached.empty()) lan_reads_changed(false, true);
  if (unprinted.empty()) return;
  // The route announced these as sent; no kitchen has them yet.
  if (printed)
    std::fprintf(stderr, "[Quintavelor Food LAN] Aviso ao imprimir comanda #%d: %zu item(ns) não enviado(s) a uma impressora\n",
                 comanda_id, unprinted.size());
  announce_lines_status(pool, comanda_id, unprinted, "RECEIVED_BY_SERVER");
}

// The job owns its lines and its own DbPool object, so it does not depend on the caller's
// arguments after the return.
void spawn_kitchen_dispatch(std::vector<RoutedItem> lines, const db::DbPool& pool, std::int32_t comanda_id) {
  kitchen_queue().push(KitchenJob{comanda_id, std::move(lines), pool});
}

void stop_kitchen_dispatch() { kitchen_queue().stop(); }

}  // namespace qv::food
