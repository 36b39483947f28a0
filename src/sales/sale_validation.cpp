#include "sales/sale_validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "catalog/pricing.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/statement_block.hpp"
#include "sales/sellers_commission.hpp"

namespace qv::sales {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

constexpr std::string_view kItemsCount = "Venda sem itens ou com itens demais.";
constexpr std::string_view kQuantity = "A quantidade deve ser maior que zero.";
constexpr std::string_view kRepeated = "Produto repetido. Agrupe as quantidades antes de concluir.";
constexpr std::string_view kNotFound = "Produto ou serviço não encontrado.";
constexpr std::string_view kMeasureQty = "A quantidade pesável deve ser maior que zero (mín. 0,001).";
constexpr std::string_view kWholeQty =
    "A quantidade deve ser um inteiro positivo (marque o produto como pesável para vender fracionado).";
// A unit quantity that rounds to nothing (0.0000001): within the whole-number
// tolerance, yet a line of no goods.
constexpr std::string_view kNoQuantity = "Quantidade inválida.";
constexpr std::string_view kTypeDiffers = "Tipo do item divergente do cadastro. Atualize a venda.";
constexpr std::string_view kPriceChanged = "Preço alterado. Atualize o item ou solicite autorização do administrador.";

// The products of a sale are read in chunks of this many ids, padded with the
// chunk's last id, so that every sale runs the same prepared statement.
constexpr size_t kReadChunk = 64;

constexpr std::string_view kProductRead =
    "SELECT ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, COALESCE(ATIVO, 1) AS ATIVO, "
    "COALESCE(EH_PESAVEL, 0) AS EH_PESAVEL, UNIDADE_SAIDA FROM ESTOQUE "
    "WHERE ID IN ("
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ORDER BY ID WITH LOCK";
// The same with what the rest of the sale needs of each product: whether it
// is sold as a kit, and its own and its group's commission rates.
constexpr std::string_view kProductReadWithExtras =
    "SELECT ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, COALESCE(ATIVO, 1) AS ATIVO, "
    "COALESCE(EH_PESAVEL, 0) AS EH_PESAVEL, UNIDADE_SAIDA, "
    "CASE WHEN EXISTS (SELECT 1 FROM PRODUTO_KITS k WHERE k.ID_PRODUTO_KIT = ESTOQUE.ID) THEN 1 ELSE 0 END AS KIT, "
    "COALESCE(COMISSAO, 0) AS PROD_COM, "
    "COALESCE((SELECT FIRST 1 g.COMISSAO_PCT FROM PRODUTO_GRUPOS g WHERE g.ID = ESTOQUE.ID_GRUPO), 0) AS GRP_COM "
    "FROM ESTOQUE WHERE ID IN ("
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ORDER BY ID WITH LOCK";

// A statement that names a table or column the database lacks.
bool names_missing_object(const db::ClientError& e) {
  return e.kind == db::ClientError::Kind::Sql && (e.sqlcode == -204 || e.sqlcode == -206);
}

// The variations' prices, read likewise once for the sale.
constexpr std::string_view kVariationRead =
    "SELECT ID, ID_PRODUTO, PRECO_VENDA FROM PRODUTO_VARIACOES WHERE ID IN ("
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

double number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }



db::ClientError refusal(std::string_view m) { return db::sale_validation_error(m); }

// What an item says before its product is read.
struct ParsedItem {
  const SaleItemRequest* item = nullptr;
  int32_t id = 0;
  double raw_quantity = 0;
  std::optional<int64_t> variation;
  int64_t price_cents = 0;
};

bool may_change_price(const json& user) {
  const json& priv = member(user, "privilegio");
  if (priv.is_string() && priv.get_ref<const std::string&>() == "Administrador") return true;
  const json& config = member(user, "permConfig");
  return config.is_boolean() && config.get<bool>();
}

}  // namespace

bool is_measure_unit(std::string_view unit) {
  std::string u(common::trim_unicode_ws(unit));
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 11> kUnits = {"G",  "L",  "M",  "KG", "GR", "LT",
                                                               "ML", "MT", "M2", "M3", "CM"};
  return std::find(kUnits.begin(), kUnits.end(), u) != kUnits.end();
}

void sort_records_by_id(std::vector<json>& records) {
  const auto key = [](const json& r) { return number_of(member(r, "id")); };
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) {
    // The total order of doubles, so that -0 comes before +0.
    const double x = key(a), y = key(b);
    if (x == y) return std::signbit(x) && !std::signbit(y);
    return x < y;
  });
}

bool session_row_is_open(const json& row) {
  const auto text = common::json_value_as_text(member(row, "STATUS"));
  return text && common::trim_unicode_ws(*text) == "ABERTO";
}

json validated_item_json(const ValidatedSaleItem& item) {
  json o = {{"custo", item.cost},
            {"ehPesavel", item.by_measure},
            {"estoque", item.stock},
            {"id", item.id},
            {"nome", item.name},
            {"preco", static_cast<double>(item.price_cents) / 100.0},
            {"precoCadastro", static_cast<double>(item.catalog_cents) / 100.0},
            {"quantidade", item.quantity},
            {"tipo", item.type}};
  if (item.price_reason) o["motivoPreco"] = *item.price_reason;
  if (item.variation_id) o["variacaoId"] = *item.variation_id;
  return o;
}

json validated_items_json(const std::vector<ValidatedSaleItem>& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(validated_item_json(i));
  return out;
}

db::ClientResult<std::vector<ValidatedSaleItem>> validate_sale_items(db::Tx& tx, const SaleRequest& sale,
                                                                     const json& user) {
  if (!sale.items_in_range) return std::unexpected(refusal(kItemsCount));

  std::vector<const SaleItemRequest*> ordered;
  ordered.reserve(sale.items.size());
  for (const auto& i : sale.items) ordered.push_back(&i);
  std::stable_sort(ordered.begin(), ordered.end(), [](const SaleItemRequest* a, const SaleItemRequest* b) {
    const double x = a->order, y = b->order;
    if (x == y) return std::signbit(x) && !std::signbit(y);
    return x < y;
  });

  // What each item says on its own, up to the first that fails; the product
  // checks of the items before it come first, as they do one item at a time.
  std::vector<ParsedItem> parsed;
  parsed.reserve(ordered.size());
  std::optional<db::ClientError> early_failure;
  std::set<int32_t> plain_ids;
  for (const SaleItemRequest* item : ordered) {
    ParsedItem p{item};
    if (!item->id) {
      early_failure = item->id.error();
      break;
    }
    p.id = *item->id;
    p.raw_quantity = item->quantity;
    if (!(p.raw_quantity > 0 && p.raw_quantity <= 1'000'000)) {
      early_failure = refusal(kQuantity);
      break;
    }
    p.variation = item->variation_id;
    if (!p.variation && !plain_ids.insert(p.id).second) {
      early_failure = refusal(kRepeated);
      break;
    }
    if (!item->price_cents) {
      early_failure = item->price_cents.error();
      break;
    }
    p.price_cents = *item->price_cents;
    parsed.push_back(p);
  }

  // One locked read of the products, ascending by id.
  std::vector<int64_t> ids;
  for (const auto& p : parsed)
    if (ids.empty() || ids.back() != p.id) ids.push_back(p.id);
  std::unordered_map<int64_t, json> products;
  // A catalogue without the kits or groups tables (or the rate column) is
  // read without them; the stock and the commission then look them up.
  bool with_extras = true;
  for (size_t start = 0; start < ids.size(); start += kReadChunk) {
    const auto params = db::padded_ids<kReadChunk>(ids, start);
    auto rows = tx.query(with_extras ? kProductReadWithExtras : kProductRead, params);
    if (!rows && with_extras && start == 0 && names_missing_object(rows.error())) {
      with_extras = false;
      rows = tx.query(kProductRead, params);
    }
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
      json r = db::row_to_json_ms(std::move(row));
      const int64_t id = static_cast<int64_t>(number_of(r["ID"]));
      products.emplace(id, std::move(r));
    }
  }

  std::optional<catalog::PriceTable> table;
  if (const auto table_id = sale.price_table_id; table_id && *table_id > 0) {
    // An unreadable table counts as none: the sale is then checked at catalogue prices.
    if (auto t = catalog::load_price_table(tx, *table_id, ids); t) table = std::move(*t);
  }
  const bool price_changes_allowed = may_change_price(user);

  // The variation rows of the items that name one (ID and ID_PRODUTO are
  // INTEGER: an id beyond that range has no row). A read that fails leaves
  // the catalogue price.
  std::vector<int64_t> variation_ids;
  for (const auto& p : parsed)
    if (p.variation && *p.variation <= std::numeric_limits<int32_t>::max()) variation_ids.push_back(*p.variation);
  std::sort(variation_ids.begin(), variation_ids.end());
  variation_ids.erase(std::unique(variation_ids.begin(), variation_ids.end()), variation_ids.end());
  std::multimap<int64_t, json> variations;
  for (size_t start = 0; start < variation_ids.size(); start += kReadChunk) {
    const auto params = db::padded_ids<kReadChunk>(variation_ids, start);
    auto rows = tx.query(kVariationRead, params);
    if (!rows) continue;
    for (auto& row : *rows) {
      json r = db::row_to_json_ms(std::move(row));
      const int64_t id = static_cast<int64_t>(number_of(r["ID"]));
      variations.emplace(id, std::move(r));
    }
  }
  const auto variation_row = [&](int64_t variation, int64_t product) -> const json* {
    const auto [first, last] = variations.equal_range(variation);
    for (auto it = first; it != last; ++it) {
      const json& r = it->second;
      if (r.contains("ID_PRODUTO") && static_cast<int64_t>(number_of(r["ID_PRODUTO"])) == product) return &r;
    }
    return nullptr;
  };

  std::vector<ValidatedSaleItem> out;
  out.reserve(parsed.size());
  for (const auto& p : parsed) {
    const auto found = products.find(p.id);
    if (found == products.end()) return std::unexpected(refusal(kNotFound));
    const json& row = found->second;
    const json& ativo = row["ATIVO"];
    if (ativo.is_number_integer() && ativo.get<int64_t>() == 0) {
      const std::string name = row["DESCRICAO"].is_string() ? row["DESCRICAO"].get<std::string>() : std::string();
      return std::unexpected(refusal("O produto \"" + name + "\" está inativo e não pode ser vendido."));
    }
    const json& pesavel = row["EH_PESAVEL"];
    const bool by_measure = (pesavel.is_number_integer() && pesavel.get<int64_t>() != 0) ||
                            (row["UNIDADE_SAIDA"].is_string() && is_measure_unit(row["UNIDADE_SAIDA"].get<std::string>()));
    double quantity = 0;
    if (by_measure) {
      quantity = round3(p.raw_quantity);
      if (quantity <= 0) return std::unexpected(refusal(kMeasureQty));
      // Stock keeps three decimals: a fourth would be cut here and leave the
      // line's total apart from what the screen charged.
      if (!common::quantity_value(json(p.raw_quantity)))
        return std::unexpected(refusal(common::kQuantityPlaces));
    } else {
      quantity = std::round(p.raw_quantity);
      if (std::fabs(p.raw_quantity - quantity) > 0.000001) return std::unexpected(refusal(kWholeQty));
      if (quantity <= 0) return std::unexpected(refusal(kNoQuantity));
    }
    const auto catalog_type = common::normalize_item_type(row["TIPO"]);
    if (!catalog_type) return std::unexpected(refusal(kNotFound));
    if (p.item->type_given && (!p.item->type || *p.item->type != *catalog_type))
      return std::unexpected(refusal(kTypeDiffers));

    auto base = db::parse_money_cents(row["PRECO_VENDA"]);
    if (!base) return std::unexpected(std::move(base.error()));
    int64_t expected = *base;
    if (p.variation) {
      if (const json* vr = variation_row(*p.variation, p.id)) {
        const double price = number_of((*vr)["PRECO_VENDA"]);
        if (price > 0) expected = static_cast<int64_t>(std::round(price * 100.0));
      }
    } else if (table) {
      expected = catalog::table_price_cents(*base, &*table, p.id);
    }

    ValidatedSaleItem v;
    if (expected >= 1 && expected != p.price_cents) {
      if (!price_changes_allowed) return std::unexpected(refusal(kPriceChanged));
      v.price_reason = p.item->price_reason;
    }
    v.id = p.id;
    v.variation_id = p.variation;
    v.quantity = quantity;
    v.price_cents = p.price_cents;
    v.catalog_cents = expected;
    v.cost = number_of(row["PRECO_CUSTO"]);
    v.stock = number_of(row["ESTOQUE_ATUAL"]);
    v.by_measure = by_measure;
    v.type = *catalog_type;
    v.name = row["DESCRICAO"];
    if (with_extras) {
      v.kit = number_of(row["KIT"]) != 0;
      v.commission_rate = own_or_group_rate(number_of(row["PROD_COM"]), number_of(row["GRP_COM"]));
    }
    out.push_back(std::move(v));
  }
  if (early_failure) return std::unexpected(std::move(*early_failure));
  return out;
}

}  // namespace qv::sales
