/*
 * Takes a physical stock count from opening to closing, with each write step in one transaction.
 * Steps that change an existing inventory first read its INVENTARIOS row WITH LOCK and go on only
 * while the status is ABERTO, so two of them cannot work on the same inventory at once. Saving
 * counts stores lines beside a snapshot of the stock and leaves ESTOQUE alone; finalising reads
 * the stock again under lock, sets it to the counts and hands the differences to the ledger. Both
 * batch their line writes through PendingSlots. inventory_operation stands in front and turns a
 * JSON payload into typed arguments.
 */
#include "stock/inventories.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/statement_block.hpp"
#include "db/transaction.hpp"
#include "stock/stock_json.hpp"
#include "stock/stock_ledger.hpp"
#include "stock/stock_tx.hpp"

namespace qv::stock {

namespace {

// The inventory row as list and get show it, without the leading SELECT.
constexpr std::string_view kInventoryColumns =
    "i.ID, i.DATA_ABERTURA, i.DATA_FECHAMENTO, i.STATUS, i.ID_USUARIO, i.OBSERVACAO, i.TOTAL_ITENS, "
    "i.TOTAL_DIVERGENCIAS, u.NOME AS NOME_USUARIO FROM INVENTARIOS i LEFT JOIN USUARIOS u ON u.ID = i.ID_USUARIO";

// Wraps the text of a broken business rule as a ClientError, so a transaction body leaves by the
// same path as after a failed statement.
db::ClientError refusal(std::string text) { return db::ClientError::other(std::move(text)); }

// A snapshot of the stock as the count lines keep it, to three decimals
// (a weighed product is counted in kilos and grams).
double snapshot(double v) {
  // A NaN or infinity would spoil the differences computed from it, so it is taken as zero stock.
  if (!std::isfinite(v)) return 0;
  return round_qty3(v);
}

// Gives a unit cost that can be multiplied without further checks: negative or non-finite becomes
// 0, the rest is rounded to cents. A line with cost 0 still shows its unit difference but adds
// nothing to the financial impact.
double cost_of(const db::Value& v) {
  const double c = value_f64(v);
  if (!std::isfinite(c) || c < 0) return 0;
  return round_cents(c);
}

// Ids pass through a double here; a fraction is cut off, not rounded.
int64_t id_of(const db::Value& v) { return static_cast<int64_t>(std::trunc(value_f64(v))); }

// Case and surrounding blanks are ignored, so " aberto " is open; any other text, the empty one
// included, is treated as closed.
bool is_open(const db::Value& status) { return ascii_upper(trimmed(value_text(status))) == "ABERTO"; }

// An empty note is stored as NULL, not as an empty string.
db::Param note_param(const std::string& note) {
  if (note.empty()) return std::monostate{};
  return note;
}

// JSON has no NaN or infinity, so an amount that is not finite goes out as null rather than as a
// misleading 0.
json money_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return round_cents(v);
}

// An inventory covers up to the whole store, so its products are read a chunk
// at a time and its lines written several to a statement. Every statement
// text is fixed (a chunk short of ids repeats its last one, a statement short
// of lines leaves their slots NULL), so each is prepared once per connection.
constexpr size_t kProductChunk = 100;

// The tail goes after the WHERE clause, which is where an ORDER BY or a lock clause has to stand.
std::string ids_in_chunk(std::string_view head, std::string_view tail) {
  return std::string(head) + " WHERE ID IN (" + db::question_marks(kProductChunk) + ")" + std::string(tail);
}

// save_inventory_counts reads this result by position: 1 is TIPO, 2 the stock, 3 the cost. No lock
// is asked for, as a save does not write ESTOQUE.
const std::string& save_products_sql() {
  static const std::string sql = ids_in_chunk(
      "SELECT ID, TIPO, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO FROM "
      "ESTOQUE",
      "");
  return sql;
}

// Without TIPO the stock and cost sit at positions 1 and 2, one lower than in save_products_sql.
// The lock keeps the stock still between this read and the UPDATE that replaces it.
const std::string& finalize_products_sql() {
  static const std::string sql = ids_in_chunk(
      "SELECT ID, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO FROM ESTOQUE",
      " ORDER BY ID WITH LOCK");  // ascending, as every writer of these rows locks them
  return sql;
}

// The rows of up to kProductChunk distinct products by id; a missing product has none.
db::ClientResult<std::unordered_map<int64_t, db::ResultRow>> read_products(db::Tx& tx, const std::string& sql,
                                                                           std::span<const int64_t> ids) {
  // Callers pass between 1 and kProductChunk ids. With 3 ids the third fills the other 97 places,
  // and IN still yields its row once.
  const auto p = db::padded_ids<kProductChunk>(ids, 0);
  auto rows = tx.query(sql, p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<int64_t, db::ResultRow> by_id;
  for (auto& row : *rows) {
    // The id is read before the row is moved into the map; afterwards the row would be spent.
    const int64_t id = id_of(row.at(0).value);
    by_id.emplace(id, std::move(row));
  }
  return by_id;
}

using db::SlotParam;

// saveItems: a line is rewritten (L set) or added (L NULL); P NULL leaves the slot unused.
constexpr size_t kSaveSlots = 25;
// The order of per_slot is the order in which add() must receive its values. :INV has no # because
// all slots share it. The text is built at the first call and lives to the end of the program,
// which the reference kept by PendingSlots relies on.
const std::string& save_lines_sql() {
  static constexpr SlotParam shared[] = {{"INV", "INVENTARIO_ITENS.ID_INVENTARIO"}};
  static constexpr SlotParam per_slot[] = {{"L", "INVENTARIO_ITENS.ID"},
                                           {"P", "INVENTARIO_ITENS.ID_PRODUTO"},
                                           {"S", "INVENTARIO_ITENS.ESTOQUE_SISTEMA"},
                                           {"N", "INVENTARIO_ITENS.ESTOQUE_CONTADO"},
                                           {"D", "INVENTARIO_ITENS.DIFERENCA"},
                                           {"C", "INVENTARIO_ITENS.CUSTO_UNITARIO"},
                                           {"O", "INVENTARIO_ITENS.OBSERVACAO"}};
  static const std::string sql = db::statement_block(
      shared, per_slot, kSaveSlots,
      "IF (:P# IS NOT NULL) THEN BEGIN IF (:L# IS NOT NULL) THEN UPDATE INVENTARIO_ITENS SET ESTOQUE_SISTEMA = :S#, "
      "ESTOQUE_CONTADO = :N#, DIFERENCA = :D#, CUSTO_UNITARIO = :C#, OBSERVACAO = :O# WHERE ID = :L#; ELSE INSERT "
      "INTO INVENTARIO_ITENS (ID_INVENTARIO, ID_PRODUTO, ESTOQUE_SISTEMA, ESTOQUE_CONTADO, DIFERENCA, "
      "CUSTO_UNITARIO, OBSERVACAO) VALUES (:INV, :P#, :S#, :N#, :D#, :C#, :O#); END");
  return sql;
}
// Must equal the number of per_slot entries above, since flush sizes the parameter list with it: 1
// shared + 25 * 7 = 176 values per save statement.
constexpr size_t kSaveSlotParams = 7;

// finalize: the line's stock, difference and cost (L NULL: slot unused), and
// the product's new stock when it changes (P NULL: unchanged).
constexpr size_t kFinalizeSlots = 50;
// One slot covers both tables: L drives the line's update and P, nested inside it, the product's.
// A slot with L set and P NULL refreshes the line and leaves ESTOQUE as it is.
const std::string& finalize_lines_sql() {
  static constexpr SlotParam per_slot[] = {{"L", "INVENTARIO_ITENS.ID"},
                                           {"S", "INVENTARIO_ITENS.ESTOQUE_SISTEMA"},
                                           {"D", "INVENTARIO_ITENS.DIFERENCA"},
                                           {"C", "INVENTARIO_ITENS.CUSTO_UNITARIO"},
                                           {"P", "ESTOQUE.ID"},
                                           {"N", "ESTOQUE.ESTOQUE_ATUAL"}};
  static const std::string sql =
      db::statement_block({}, per_slot, kFinalizeSlots,
                "IF (:L# IS NOT NULL) THEN UPDATE INVENTARIO_ITENS SET ESTOQUE_SISTEMA = :S#, DIFERENCA = :D#, "
                "CUSTO_UNITARIO = :C# WHERE ID = :L#; IF (:P# IS NOT NULL) THEN UPDATE ESTOQUE SET ESTOQUE_ATUAL = "
                ":N# WHERE ID = :P#;");
  return sql;
}
// Matches the six per_slot entries; with nothing shared, a statement takes 50 * 6 = 300 values.
constexpr size_t kFinalizeSlotParams = 6;

// Lines waiting for their statement; the slots beyond them go NULL.
struct PendingSlots {
  // A reference, so the text must outlive this object; the function-local statics above do.
  const std::string& sql;
  size_t slots;
  size_t per_slot;
  // Sent once per statement, ahead of the slot values.
  std::vector<db::Param> shared;
  // Flat list of the queued slots, per_slot values for each, in the order of the SQL's slot table.
  std::vector<db::Param> params;
  size_t used = 0;

  // Queues one slot. The caller must pass exactly per_slot values, because nothing here checks the
  // count and one value too few would shift the slots after it.
  template <class... P>
  db::ClientResult<void> add(db::Tx& tx, P&&... values) {
    (params.emplace_back(std::forward<P>(values)), ...);
    // A full batch goes out at once, so an error returned here may concern lines queued by earlier
    // calls.
    if (++used == slots) return flush(tx);
    return {};
  }
  // Sends what is queued. It has to be called once more after the last add, or up to slots - 1
  // lines would stay unwritten.
  db::ClientResult<void> flush(db::Tx& tx) {
    if (used == 0) return {};
    std::vector<db::Param> all = shared;
    all.insert(all.end(), std::make_move_iterator(params.begin()), std::make_move_iterator(params.end()));
    // Pads to the fixed size the statement expects: 3 saved lines give 1 + 21 values, and the
    // other 154 are added as NULL, which switches those 22 slots off.
    all.resize(shared.size() + slots * per_slot);
    // The queue is reset before the statement runs, so a batch is sent once even if it fails.
    params.clear();
    used = 0;
    return tx.exec(sql, all);
  }
};

}  // namespace

// The newest 50 by id, whatever their status; older ones can still be opened through
// get_inventory.
db::DbResult<json> list_inventories(const db::DbPool& pool) {
  return db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<json> {
    auto rows = c.query("SELECT FIRST 50 " + std::string(kInventoryColumns) + " ORDER BY i.ID DESC");
    if (!rows) return std::unexpected(std::move(rows.error()));
    return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
  });
}

// Opens an inventory and, with preload, gives it a line per product at once. The supplier narrows
// the preload and has no effect without it.
db::DbResult<json> create_inventory(const db::DbPool& pool, int64_t user_id, const std::string& note, bool preload,
                                    std::optional<int64_t> supplier_id) {
  return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    db::Param ins[] = {user_id, note_param(note)};
    auto made = tx.query_one(
        "INSERT INTO INVENTARIOS (STATUS, ID_USUARIO, OBSERVACAO, TOTAL_ITENS, TOTAL_DIVERGENCIAS) VALUES ('ABERTO', "
        "?, "
        "?, 0, 0) RETURNING ID",
        ins);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return std::unexpected(refusal("Falha ao criar inventário."));
    // The id goes through the same parse_id check as ids from a payload before it is used as a key
    // for the lines.
    auto id = db::parse_id(json(value_f64((**made).at(0).value)));
    if (!id) return std::unexpected(std::move(id.error()));
    int64_t lines = 0;
    if (preload) {
      std::vector<db::Param> p;
      std::string_view sql =
          "SELECT ID, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO FROM "
          "ESTOQUE "
          "WHERE UPPER(TRIM(TIPO)) = 'PRODUTO' ORDER BY DESCRICAO";
      // The extra ? and its parameter are added together; without a supplier the list stays empty,
      // to match a text with no placeholder.
      if (supplier_id) {
        sql =
            "SELECT ID, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO FROM "
            "ESTOQUE WHERE UPPER(TRIM(TIPO)) = 'PRODUTO' AND ID_FORNECEDOR = ? ORDER BY DESCRICAO";
        p.emplace_back(*supplier_id);
      }
      auto products = tx.query(sql, p);
      if (!products) return std::unexpected(std::move(products.error()));
      for (const auto& row : *products) {
        const double s = snapshot(value_f64(row.at(1).value));
        // The stock fills both the system and the counted column, so a preloaded line starts with
        // no difference, and the literal 0 in the statement agrees with it.
        db::Param line[] = {int64_t{*id}, id_of(row.at(0).value), s, s, cost_of(row.at(2).value)};
        if (auto e = tx.exec(
                "INSERT INTO INVENTARIO_ITENS (ID_INVENTARIO, ID_PRODUTO, ESTOQUE_SISTEMA, ESTOQUE_CONTADO, DIFERENCA, "
                "CUSTO_UNITARIO) VALUES (?,?,?,?,0,?)",
                line);
            !e)
          return std::unexpected(std::move(e.error()));
        ++lines;
      }
      // The header was inserted with 0 items, so an empty preload needs no update.
      if (lines > 0) {
        db::Param up[] = {lines, int64_t{*id}};
        if (auto e = tx.exec("UPDATE INVENTARIOS SET TOTAL_ITENS = ? WHERE ID = ?", up); !e)
          return std::unexpected(std::move(e.error()));
      }
    }
    return json{{"success", true}, {"id", *id}, {"totalItens", lines}};
  });
}

db::DbResult<json> get_inventory(const db::DbPool& pool, int64_t inventory_id) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    db::Param id[] = {inventory_id};
    auto head = c.query("SELECT " + std::string(kInventoryColumns) + " WHERE i.ID = ?", id);
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->empty()) return std::unexpected(refusal("Sessão de inventário não encontrada."));
    // The inner join leaves out a line whose product has no ESTOQUE row, and the summary below
    // then leaves it out too. ESTOQUE_ATUAL is the stock of this moment, while ESTOQUE_SISTEMA is
    // the snapshot the difference was computed from.
    auto lines = c.query(
        "SELECT ii.ID, ii.ID_INVENTARIO, ii.ID_PRODUTO, ii.ESTOQUE_SISTEMA, ii.ESTOQUE_CONTADO, ii.DIFERENCA, "
        "ii.CUSTO_UNITARIO, ii.OBSERVACAO, p.DESCRICAO, p.CODIGO_BARRAS, p.ESTOQUE_ATUAL, p.UNIDADE_SAIDA FROM "
        "INVENTARIO_ITENS ii JOIN ESTOQUE p ON p.ID = ii.ID_PRODUTO WHERE ii.ID_INVENTARIO = ? ORDER BY p.DESCRICAO",
        id);
    if (!lines) return std::unexpected(std::move(lines.error()));
    json items = json::array();
    int64_t divergences = 0;
    double surplus = 0, shortage = 0, impact = 0;
    for (auto& row : *lines) {
      // Positions 5 and 6 are DIFERENCA and CUSTO_UNITARIO. They are read here because the row is
      // moved into JSON a few lines down.
      const double d = round_qty3(value_f64(row.at(5).value));
      const double k = cost_of(row.at(6).value);
      // Signed: a difference of -2.5 at a cost of 4.10 gives -10.25.
      const double line_impact = round_cents(d * k);
      json j = db::row_to_json_ms(std::move(row));
      j["IMPACTO_CUSTO"] = money_or_null(line_impact);
      // Surplus and shortage are kept apart as positive sums, while the impact is a net figure: +3
      // and -2 units give 3 over, 2 short. Adding the rounded line amounts makes the total agree
      // with the lines shown.
      if (d != 0) {
        ++divergences;
        if (d > 0) surplus += d;
        if (d < 0) shortage += -d;
        impact += line_impact;
      }
      items.push_back(std::move(j));
    }
    // Taken before items is moved into the answer.
    const size_t count = items.size();
    // Unit sums of whole counts are whole: written as integers, as counts are.
    auto units = [](double v) {
      const double r = round_qty3(v);
      // 12.0 becomes 12 and 2.5 stays 2.5. Below 9e15 a double still holds integers exactly, so
      // the cast loses nothing.
      return r == std::floor(r) && std::fabs(r) < 9e15 ? json(static_cast<int64_t>(r)) : json(r);
    };
    return json{{"inventario", db::row_to_json_ms(std::move(head->front()))},
                {"itens", std::move(items)},
                {"resumo",
                 {{"totalItens", count},
                  {"totalDivergencias", divergences},
                  {"sobrasUnidades", units(surplus)},
                  {"faltasUnidades", units(shortage)},
                  {"impactoFinanceiro", money_or_null(impact)}}}};
  });
}

// Stores a batch of counts and can be repeated while the inventory is open; lines of products not
// in the batch stay as they were. An empty array writes no line but still refreshes the header
// totals.
db::DbResult<json> save_inventory_counts(const db::DbPool& pool, int64_t inventory_id, const json& items) {
  return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    db::Param inv[] = {inventory_id};
    // The lock keeps a concurrent finalise or cancel from changing the status while counts are
    // being written.
    auto head = tx.query_one("SELECT ID, STATUS FROM INVENTARIOS WHERE ID = ? WITH LOCK", inv);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return std::unexpected(refusal("Inventário não encontrado."));
    if (!is_open((**head).at(1).value))
      return std::unexpected(refusal("Apenas inventários em aberto podem receber contagens."));

    struct Count {
      double counted;
      std::string note;
    };
    // Sorted by product, so lines are written in that order whatever the order of the payload.
    std::map<int64_t, Count> counts;  // a later item of the same product wins; ascending product id
    for (const json& item : items) {
      auto pid = json_id(common::json_member(item, "idProduto"), "Produto");
      if (!pid) return std::unexpected(std::move(pid.error()));
      const auto raw = common::quantity_value(common::json_member(item, "estoqueContado"));
      if (!raw) return std::unexpected(refusal(raw.error()));
      // Written as a negated range so that NaN, which fails both comparisons, is refused too.
      // Negative counts down to -1,000,000 pass.
      if (!(*raw >= -1'000'000 && *raw <= 1'000'000))
        return std::unexpected(refusal("Quantidade contada fora do intervalo válido."));
      // Replaces count and note together: if a product comes first with 5 and a note, then with 7
      // and none, 7 without a note remains.
      counts[*pid] = Count{*raw, common::first_chars(trimmed(member_text(item, "observacao")), 300)};
    }

    // The existing lines in one read: the first line of a product is the one rewritten.
    std::map<int64_t, int64_t> line_of;
    if (!counts.empty()) {
      auto existing = tx.query("SELECT ID, ID_PRODUTO FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ? ORDER BY ID", inv);
      if (!existing) return std::unexpected(std::move(existing.error()));
      // Maps product to line id. try_emplace keeps the first entry, and ORDER BY ID makes that the
      // lowest line id.
      for (const auto& row : *existing) line_of.try_emplace(id_of(row.at(1).value), id_of(row.at(0).value));
    }

    // The products in ascending id, a chunk per read; a missing one fails the
    // save after the lines before it, as a save of one line at a time would.
    std::vector<int64_t> ids;
    ids.reserve(counts.size());
    for (const auto& entry : counts) ids.push_back(entry.first);
    // The single shared value is the inventory id, bound to :INV.
    PendingSlots writes{save_lines_sql(), kSaveSlots, kSaveSlotParams, {inventory_id}, {}};
    for (size_t first = 0; first < ids.size(); first += kProductChunk) {
      const auto chunk = std::span(ids).subspan(first, std::min(kProductChunk, ids.size() - first));
      auto products = read_products(tx, save_products_sql(), chunk);
      if (!products) return std::unexpected(std::move(products.error()));
      for (const int64_t pid : chunk) {
        const auto found = products->find(pid);
        if (found == products->end()) {
          // The queued lines are sent first, so a database error among them is reported in place
          // of the missing product.
          if (auto e = writes.flush(tx); !e) return std::unexpected(std::move(e.error()));
          return std::unexpected(refusal("Produto #" + std::to_string(pid) + " não encontrado."));
        }
        const auto& p = found->second;
        // A row that is not a product, such as a service, is passed over without an error and gets
        // no line.
        if (ascii_upper(trimmed(value_text(p.at(1).value))) != "PRODUTO") continue;
        const Count& count = counts.at(pid);
        // Stock and cost are taken afresh at each save, so a recount is compared with the stock of
        // now, not with that of the first count.
        const double s = snapshot(value_f64(p.at(2).value));
        const double c = cost_of(p.at(3).value);
        // Count minus stock: 9.5 counted against 12 gives -2.5, a shortage. Rounding removes the
        // binary residue that would make an equal count look different.
        const double diff = round_qty3(count.counted - s);
        const auto line = line_of.find(pid);
        // NULL selects the INSERT branch of the slot, a line id the UPDATE branch.
        db::Param line_id = line != line_of.end() ? db::Param(line->second) : db::Param(std::monostate{});
        if (auto e = writes.add(tx, std::move(line_id), pid, s, count.counted, diff, c, note_param(count.note)); !e)
          return std::unexpected(std::move(e.error()));
      }
    }
    // Must come before the totals are read, or the last partial batch would be missing from them.
    if (auto e = writes.flush(tx); !e) return std::unexpected(std::move(e.error()));

    // Counted over all lines of the inventory, including those of earlier saves and of the
    // preload, not just this batch.
    auto totals = tx.query_one(
        "SELECT COUNT(*) AS TOT, SUM(CASE WHEN DIFERENCA <> 0 THEN 1 ELSE 0 END) AS DIVS FROM INVENTARIO_ITENS WHERE "
        "ID_INVENTARIO = ?",
        inv);
    if (!totals) return std::unexpected(std::move(totals.error()));
    int64_t tot = 0, divs = 0;
    if (*totals) {
      tot = static_cast<int64_t>(value_f64((**totals).at(0).value));
      divs = static_cast<int64_t>(value_f64((**totals).at(1).value));
    }
    db::Param up[] = {tot, divs, inventory_id};
    if (auto e = tx.exec("UPDATE INVENTARIOS SET TOTAL_ITENS = ?, TOTAL_DIVERGENCIAS = ? WHERE ID = ?", up); !e)
      return std::unexpected(std::move(e.error()));
    return json{{"success", true}, {"totalItens", tot}, {"totalDivergencias", divs}};
  });
}

// Sets the stock to the counts and closes the inventory. The differences stored by earlier saves
// are not used: stock, difference and cost are worked out again from the locked products, so sales
// made since the count show up in the result.
db::DbResult<json> finalize_inventory(const db::DbPool& pool, int64_t user_id, int64_t inventory_id) {
  return with_stock_transaction(pool, [&](db::Tx& tx) -> db::ClientResult<json> {
    db::Param inv[] = {inventory_id};
    auto head = tx.query_one("SELECT ID, STATUS, OBSERVACAO FROM INVENTARIOS WHERE ID = ? WITH LOCK", inv);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return std::unexpected(refusal("Inventário não encontrado."));
    if (!is_open((**head).at(1).value))
      return std::unexpected(refusal("Este inventário já foi finalizado ou cancelado."));
    const std::string inventory_note = trimmed(value_text((**head).at(2).value));

    // Ordering by product makes the chunks below take their locks in ascending order across the
    // whole inventory, and brings the lines of one product together.
    auto lines = tx.query(
        "SELECT ID, ID_PRODUTO, ESTOQUE_CONTADO, OBSERVACAO FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ? ORDER BY "
        "ID_PRODUTO",
        inv);
    if (!lines) return std::unexpected(std::move(lines.error()));
    if (lines->empty())
      return std::unexpected(refusal("Adicione pelo menos um produto contado antes de finalizar o inventário."));

    const std::string id_text = std::to_string(inventory_id);
    int64_t adjusted = 0;
    // Products read under their lock, with the stock this transaction leaves
    // them: a product on two lines meets the second with the first's count.
    struct Locked {
      double stock;
      double cost;
    };
    // Filled once per product and kept for the whole run, so a later line finds its product here
    // without another read.
    std::unordered_map<int64_t, Locked> locked;
    std::vector<StockMovementDec> movements;
    PendingSlots writes{finalize_lines_sql(), kFinalizeSlots, kFinalizeSlotParams, {}, {}};
    // Everything up to a missing product is written before the refusal, as a
    // finalisation of one line at a time would.
    auto write_all = [&]() -> db::ClientResult<void> {
      // Lines and stock go out before the ledger entries that describe them; if that fails, no
      // movement is registered.
      if (auto e = writes.flush(tx); !e) return e;
      auto e = register_stock_movements_dec(tx, movements);
      movements.clear();
      return e;
    };
    std::vector<int64_t> ids;
    // Each round takes a run of lines [next, end), locks their products, then works through them.
    // 250 different products make three rounds of 100, 100 and 50.
    for (size_t next = 0; next < lines->size();) {
      // The next lines up to kProductChunk products not yet locked, locked in one read.
      ids.clear();
      size_t end = next;
      for (; end < lines->size(); ++end) {
        const int64_t pid = id_of((*lines)[end].at(1).value);
        // A product already locked or already in this chunk takes no place, so a chunk may cover
        // more than 100 lines.
        if (locked.contains(pid) || std::find(ids.begin(), ids.end(), pid) != ids.end()) continue;
        // The line that would bring in product 101 is left for the next round. Since ids starts
        // empty, a round takes in at least one line and the loop moves on.
        if (ids.size() == kProductChunk) break;
        ids.push_back(pid);
      }
      if (!ids.empty()) {
        auto products = read_products(tx, finalize_products_sql(), ids);
        if (!products) return std::unexpected(std::move(products.error()));
        for (const auto& [pid, row] : *products)
          locked.emplace(pid, Locked{value_f64(row.at(1).value), cost_of(row.at(2).value)});
      }
      for (; next < end; ++next) {
        const auto& line = (*lines)[next];
        const int64_t line_id = id_of(line.at(0).value);
        const int64_t pid = id_of(line.at(1).value);
        const double n = snapshot(value_f64(line.at(2).value));
        const auto product = locked.find(pid);
        // Not in the map after its chunk was read means that ESTOQUE has no such row.
        if (product == locked.end()) {
          if (auto e = write_all(); !e) return std::unexpected(std::move(e.error()));
          return std::unexpected(refusal("Produto #" + std::to_string(pid) + " não encontrado."));
        }
        // Counts and stock compare to the thousandth the columns keep; a
        // count equal to the stock under the lock is no difference.
        const double s = snapshot(product->second.stock);
        const double c = product->second.cost;
        // The line still gets the current stock, a zero difference and the cost, but the two NULLs
        // leave ESTOQUE alone and no movement is posted.
        if (n == s) {
          if (auto e = writes.add(tx, line_id, s, 0.0, c, std::monostate{}, std::monostate{}); !e)
            return std::unexpected(std::move(e.error()));
          continue;
        }
        const double d = round_qty3(n - s);
        if (auto e = writes.add(tx, line_id, s, d, c, pid, n); !e) return std::unexpected(std::move(e.error()));
        // With stock 10 and two lines counting 12 and 11, the first posts +2 (10 to 12) and the
        // second -1 (12 to 11), so the ledger balances join up and the stock ends at 11.
        product->second.stock = n;
        std::string note = trimmed(value_text(line.at(3).value));
        // The line's own note comes first, then the inventory's, then a fixed text, so the
        // movement has a note in every case.
        if (note.empty()) note = inventory_note;
        note =
            note.empty() ? "Ajuste por balanço/inventário físico #" + id_text : "Inventário #" + id_text + ": " + note;
        movements.push_back(StockMovementDec{
            .id_produto = pid,
            .tipo_movimento = d > 0 ? "INVENTARIO_SOBRA" : "INVENTARIO_FALTA",
            .quantidade = d,
            .id_documento = inventory_id,
            .saldo_anterior = s,
            .saldo_posterior = n,
            .custo_unitario = c,
            .id_usuario = user_id,
            .origem_tipo = std::string(kOriginInventario),
            .doc_externo = "INV-" + id_text,
            .observacao = std::move(note),
        });
        // Counts adjusted lines, not products: the two-line case above adds 2.
        ++adjusted;
      }
    }
    // Sends the last partial batch and the movements gathered in all rounds.
    if (auto e = write_all(); !e) return std::unexpected(std::move(e.error()));
    const auto total = static_cast<int64_t>(lines->size());
    db::Param close[] = {total, adjusted, inventory_id};
    // Closes the header in the same transaction as the stock changes; from then on is_open refuses
    // further saves, a cancel or a second finalise.
    if (auto e = tx.exec(
            "UPDATE INVENTARIOS SET STATUS = 'FINALIZADO', DATA_FECHAMENTO = CURRENT_TIMESTAMP, TOTAL_ITENS = ?, "
            "TOTAL_DIVERGENCIAS = ? WHERE ID = ?",
            close);
        !e)
      return std::unexpected(std::move(e.error()));
    return json{{"success", true}, {"id", inventory_id}, {"totalItens", total}, {"totalDivergencias", adjusted}};
  });
}

// Changes the header alone. Saving counts does not touch ESTOQUE, so there is no stock to restore,
// and the lines stay readable through get_inventory.
db::DbResult<json> cancel_inventory(const db::DbPool& pool, int64_t inventory_id) {
  return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    db::Param inv[] = {inventory_id};
    auto head = tx.query_one("SELECT STATUS FROM INVENTARIOS WHERE ID = ? WITH LOCK", inv);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return std::unexpected(refusal("Inventário não encontrado."));
    if (!is_open((**head).at(0).value))
      return std::unexpected(refusal("Apenas inventários em aberto podem ser cancelados."));
    if (auto e = tx.exec(
            "UPDATE INVENTARIOS SET STATUS = 'CANCELADO', DATA_FECHAMENTO = CURRENT_TIMESTAMP WHERE ID = ?", inv);
        !e)
      return std::unexpected(std::move(e.error()));
    return json{{"success", true}, {"id", inventory_id}};
  });
}

std::optional<std::expected<json, std::string>> inventory_operation(const db::DbPool& pool, std::string_view op,
                                                                    const json& payload) {
  using Out = std::expected<json, std::string>;
  // Flattens a database error to the message text the caller shows.
  auto answer = [](db::DbResult<json> r) -> Out {
    if (!r) return std::unexpected(db::db_error_message(r.error()));
    return std::move(*r);
  };
  const json& user = common::json_member(payload, "user");
  auto inventory_id = [&](const char* key) { return json_id(common::json_member(payload, key), "Inventário"); };
  auto user_id = [&]() { return db::parse_id(common::json_member(user, "id")); };

  if (op == "stock.inventory.list") return answer(list_inventories(pool));
  if (op == "stock.inventory.get") {
    auto id = inventory_id("id");
    if (!id) return Out(std::unexpected(id.error().text()));
    return answer(get_inventory(pool, *id));
  }
  if (op == "stock.inventory.create") {
    // The operations that write ask for the stock permission before they read ids or other fields.
    if (!can_move_stock(user)) return Out(std::unexpected("Sem permissão para iniciar inventário de estoque."));
    auto uid = user_id();
    if (!uid) return Out(std::unexpected(uid.error().text()));
    const std::string note = common::first_chars(trimmed(member_text(payload, "observacao")), 500);
    // Needs a real JSON true; the string "true" or the number 1 opens an empty inventory.
    const json& all = common::json_member(payload, "carregarTodos");
    return answer(create_inventory(pool, *uid, note, all.is_boolean() && all.get<bool>(),
                                   json_positive_id(common::json_member(payload, "idFornecedor"))));
  }
  if (op == "stock.inventory.saveItems") {
    if (!can_move_stock(user)) return Out(std::unexpected("Sem permissão para editar inventário."));
    auto id = inventory_id("idInventario");
    if (!id) return Out(std::unexpected(id.error().text()));
    const json& items = common::json_member(payload, "itens");
    // save_inventory_counts iterates over items directly, and iterating a JSON object would run
    // over its member values as if they were lines.
    if (!items.is_array()) return Out(std::unexpected("Lista de itens do inventário inválida."));
    return answer(save_inventory_counts(pool, *id, items));
  }
  if (op == "stock.inventory.finalize") {
    if (!can_move_stock(user)) return Out(std::unexpected("Sem permissão para finalizar inventário."));
    auto uid = user_id();
    if (!uid) return Out(std::unexpected(uid.error().text()));
    auto id = inventory_id("idInventario");
    if (!id) return Out(std::unexpected(id.error().text()));
    return answer(finalize_inventory(pool, *uid, *id));
  }
  if (op == "stock.inventory.cancel") {
    if (!can_move_stock(user)) return Out(std::unexpected("Sem permissão para cancelar inventário."));
    auto id = inventory_id("idInventario");
    if (!id) return Out(std::unexpected(id.error().text()));
    return answer(cancel_inventory(pool, *id));
  }
  // Tells the caller that the name belongs to none of these operations, which differs from an
  // operation that failed.
  return std::nullopt;
}

}  // namespace qv::stock
