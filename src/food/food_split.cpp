/*
 * Works out a split from a comanda read, without writing anything. split_comanda fetches the
 * comanda and passes it to split_of, which needs no database and chooses between ticked items and
 * an equal division; any mode other than "ITENS" divides by people.
 */
#include "food/food_split.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "food/food_comandas.hpp"
#include "food/food_readers.hpp"

namespace qv::food {

namespace {

// The fallback is static, so the returned reference stays valid; a missing part then reads as
// zeros.
const json& object_member(const json& v, const char* key) {
  static const json empty = json::object();
  if (!v.is_object()) return empty;
  const auto it = v.find(key);
  return it != v.end() && it->is_object() ? *it : empty;
}

}  // namespace

json split_of(const json& read, const json& payload) {
  const json& comanda = object_member(read, "comanda");
  const json& totals = object_member(read, "totais");
  const double total = arg_opt_f64(totals, "totalFinal");
  if (common::ascii_upper(arg_str(payload, "modo")) == "ITENS") {
    // A set, so an id sent twice is still charged once.
    std::set<int64_t> ids;
    if (payload.is_object() && payload.contains("itemIds") && payload["itemIds"].is_array())
      for (const json& v : payload["itemIds"]) {
        if (v.is_number_integer()) ids.insert(v.get<int64_t>());
        else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
          ids.insert(static_cast<int64_t>(v.get<uint64_t>()));
      }
    double sum = 0;
    if (read.is_object() && read.contains("itens") && read["itens"].is_array())
      for (const json& item : read["itens"])
        if (arg_str(item, "STATUS") == "ATIVO" && ids.contains(arg_i64_lan(item, "ID")))
          sum += arg_opt_f64(item, "TOTAL_ITEM");
    // Ticked items of 50.00 at 10% give a fee of 5.00 and a part of 55.00; of a total of 88.00,
    // 33.00 remains.
    const double fee = cents(arg_opt_f64(comanda, "TAXA_SERVICO_PCT") * sum / 100.0);
    const double part = cents(sum + fee);
    return json{{"modo", "ITENS"},
                {"subtotalSelecionado", money_json(cents(sum))},
                {"taxaServicoSelecionada", money_json(fee)},
                {"totalSelecionado", money_json(part)},
                {"restanteComanda", money_json(cents(std::max(total - part, 0.0)))}};
  }
  // Never 0, so the division below is defined: a missing count becomes 1, and 100.00 among 3 gives
  // 33.33.
  const int64_t n = std::clamp<int64_t>(arg_i64_lan(payload, "pessoas"), 1, 99);
  return json{{"modo", "PESSOAS"},
              {"pessoas", n},
              {"totalComanda", money_json(total)},
              {"valorPorPessoa", money_json(cents(total / static_cast<double>(n)))}};
}

std::expected<json, std::string> split_comanda(const db::DbPool& pool, const json& payload) {
  auto read = get_comanda(pool, json{{"id", arg_i64_lan(payload, "comandaId")}});
  if (!read) return std::unexpected(std::move(read.error()));
  return split_of(*read, payload);
}

}  // namespace qv::food
