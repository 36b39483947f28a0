#include "catalog/catalog_field_rules.hpp"

#include <algorithm>

namespace qv::catalog {

bool bulk_change_has_fields(const BulkChangeSet& c) {
  if (std::any_of(c.fields.begin(), c.fields.end(), [](const auto& f) { return f.has_value(); })) return true;
  return c.preco_venda || c.preco_custo || c.margem_lucro || c.preco_atacado_desc_pct || c.qtd_preco_atacado ||
         c.utilizar_preco_atacado || c.preco_ifood_acrescimo_pct || c.comissao || c.estoque_minimo ||
         c.estoque_ideal || c.zerar_estoque_negativo;
}

std::string_view origin_invalid_message() { return "Origem da mercadoria inválida."; }

std::string_view default_rounding() { return "none"; }

void push_field_change(nlohmann::json& changes, std::string_view key, std::string_view label, std::string_view before,
                       std::string_view after) {
  if (before == after) return;
  changes.push_back({{"field", key}, {"label", label}, {"before", before}, {"after", after}});
}

namespace {
constexpr std::string_view kCompositionHead = "Falha ao migrar schema de composição: ";
constexpr std::string_view kKitsHead = "Falha ao migrar schema de kits/variações: ";
constexpr std::string_view kPricingHead = "Falha ao migrar tabelas de preço: ";
std::string headed(std::string_view head, std::string_view detail) { return std::string(head) + std::string(detail); }
}  // namespace

std::string composition_schema_error(const db::DbError& e) { return headed(kCompositionHead, db::db_error_message(e)); }
std::string kits_schema_error(const db::DbError& e) { return headed(kKitsHead, db::db_error_message(e)); }
std::string pricing_schema_error(const db::DbError& e) { return headed(kPricingHead, db::db_error_message(e)); }
std::string composition_schema_error(std::string_view detail) { return headed(kCompositionHead, detail); }
std::string kits_schema_error(std::string_view detail) { return headed(kKitsHead, detail); }
std::string pricing_schema_error(std::string_view detail) { return headed(kPricingHead, detail); }

}  // namespace qv::catalog
