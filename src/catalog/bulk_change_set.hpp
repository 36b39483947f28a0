#pragma once
// What the bulk product edit may change and how each product's new values
// are worked out: the request's "actions" read into a change set, the price
// adjustments, a selected ESTOQUE row read into a snapshot, and the
// per-product computation that both the preview and the apply use, so that
// what the preview shows is exactly what the apply writes.
//
// Nothing here runs a statement. Column names only ever come from the
// constant tables below: the apply builds its SET list from them alone.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_value.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// The register and fiscal keys, in the order they are read and assigned.
enum class BulkFieldKind {
  Choice,      // "tipo": "Produto" or "Serviço"
  ActiveFlag,  // "ativo": shown as Ativo/Inativo
  Flag,        // 0/1, shown as Sim/Não
  IdOrClear,   // a positive id, or cleared to NULL
  Text,        // free text, possibly upper-cased, cut to a length
  Code,        // digits only, with a length rule
  Origin,      // integer 0 to 8
  Rate,        // number 0 to 100, stored with 4 decimals
};

enum class CodeRule { None, Csosn, Len2or3, CfopInterno, CfopExterno, Exact2, Exact3, Exact7, Exact8, Len1to3, Len1to20 };

struct BulkRegisterField {
  std::string_view key;     // as the screen sends it
  BulkFieldKind kind;
  std::string_view column;  // ESTOQUE column
  std::string_view label;   // change row label
  // Text: characters kept (0: no cut), ASCII upper case, "__CLEAR__" clears.
  size_t max_chars = 0;
  bool upper = false;
  bool clearable = false;
  // Code: the digits rule and the refusal around the quoted text.
  CodeRule rule = CodeRule::None;
  std::string_view refusal_head = {};
  std::string_view refusal_tail = {};
  // Snapshot default of a flag read as NULL.
  int64_t flag_default = 0;
  // IdOrClear: the text of no reference.
  std::string_view none_text = {};
};

inline constexpr size_t kBulkRegisterFieldCount = 38;
// Positions of the two references in the table, which the preview and the ledger read.
inline constexpr size_t kBulkFieldIdFornecedor = 2;
inline constexpr size_t kBulkFieldIdGrupo = 3;
extern const std::array<BulkRegisterField, kBulkRegisterFieldCount> kBulkRegisterFields;

struct PriceAdjustment {
  std::string mode;      // percent | fixed_delta | set_value | from_cost_margin
  double value = 0;
  std::string rounding;  // none | integer | end_90 | end_99
};

// One register field's new value: NULL (cleared), an integer, a number or a text.
using BulkFieldValue = db::Param;

struct BulkChangeSet {
  std::array<std::optional<BulkFieldValue>, kBulkRegisterFieldCount> fields;
  std::optional<PriceAdjustment> preco_venda;
  std::optional<PriceAdjustment> preco_custo;
  std::optional<double> margem_lucro;
  bool recalcular_venda_por_margem = false;
  std::optional<double> preco_atacado_desc_pct;
  std::optional<double> qtd_preco_atacado;
  std::optional<int64_t> utilizar_preco_atacado;
  std::optional<double> preco_ifood_acrescimo_pct;
  std::optional<double> comissao;
  std::optional<double> estoque_minimo;
  std::optional<double> estoque_ideal;
  bool zerar_estoque_negativo = false;

  // A member whose result depends on the product's own values: the apply
  // must then read and compute every product.
  bool depends_on_product() const;
};

// One register field as stored in a product row.
struct BulkSnapshotValue {
  std::optional<std::string> text;   // Choice, Text, Code
  std::optional<int64_t> id;         // IdOrClear
  int64_t integer = 0;               // flags, Origin
  double number = 0;                 // Rate
};

struct BulkProductSnapshot {
  int64_t id = 0;
  std::string codigo_barras;
  std::string descricao;
  std::array<BulkSnapshotValue, kBulkRegisterFieldCount> fields;
  double preco_venda = 0, preco_custo = 0, margem_lucro = 0, preco_atacado = 0, qtd_preco_atacado = 0;
  int64_t utilizar_preco_atacado = 0;
  double preco_ifood = 0, comissao = 0, estoque_atual = 0, estoque_minimo = 0, estoque_ideal = 0;
  std::optional<int64_t> id_fornecedor() const;
  std::optional<int64_t> id_grupo() const;
};

struct ColumnAssignment {
  std::string_view column;  // always one of the constant column names
  db::Param value;
};

struct BulkItemResult {
  bool zero_negative_stock = false;
  // The stock being zeroed, to 3 decimals: the movement takes the goods that
  // were really missing, fractions of weighed goods included.
  double previous_stock = 0;
  double final_cost = 0;
  std::vector<ColumnAssignment> assignments;
  json changes = json::array();
  std::optional<std::string> skipped_reason;
  bool price_changed = false;
};

// Value readers shared with the filters.
std::string bulk_text_value(const json& v);
std::optional<std::string> bulk_optional_text(const json& v);
std::optional<int64_t> bulk_int_value(const json& v);
std::optional<double> bulk_number_value(const json& v);

std::string display_or_blank(const std::optional<std::string>& text);
std::string format_money_br(double x);
std::string format_percent_br(double x);
std::string format_quantity(double x);

// An optional "+" or "-" and decimal digits only, within 64 bits.
std::optional<int64_t> bulk_parse_integer(std::string_view text);

// Field readers: not set (nullopt), a value, or the refusal.
using BulkRead = std::expected<std::optional<BulkFieldValue>, std::string>;
std::expected<std::optional<int64_t>, std::string> read_bulk_flag(const json& actions, std::string_view key);
BulkRead read_bulk_id_or_clear(const json& actions, std::string_view key);
std::expected<std::optional<double>, std::string> read_bulk_range(const json& actions, std::string_view key,
                                                                  int64_t maximum);
std::expected<std::optional<PriceAdjustment>, std::string> read_bulk_price_adjustment(const json& actions,
                                                                                      std::string_view key);

std::expected<BulkChangeSet, std::string> parse_bulk_change_set(const json& payload);

BulkProductSnapshot read_bulk_snapshot(const json& row);

// A new price, or nullopt for no change (a zero base).
std::expected<std::optional<double>, std::string> apply_price_adjustment(double current, double base,
                                                                         const PriceAdjustment& adjustment);

std::expected<BulkItemResult, std::string> compute_bulk_item(const BulkProductSnapshot& snapshot,
                                                             const BulkChangeSet& changes);

}  // namespace qv::catalog
