/*
 * Builds ranked NCM candidates, with CEST, ANP and tax data, from a free-text description. Both
 * overloads of suggest_fiscal_by_description end in candidates; one takes a context loaded
 * beforehand, the other reads the database itself on each call. The operation at the end validates
 * the payload, then goes either to the service search or to the product suggestions, and answers
 * in the same shape for both.
 */
#include "fiscal/catalogue/fiscal_suggestion.hpp"

#include <cmath>

#include "common/text.hpp"
#include "fiscal/catalogue/catalog_searches.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/catalogue/ncm_search.hpp"
#include "fiscal/catalogue/tax_suggestion.hpp"

namespace qv::fiscal {

namespace {

// Joins the local evidence to the description's search words, ranks the catalogue with it and then
// enriches each match. It reads no database: everything from there comes in through the
// parameters.
std::vector<json> candidates(const FiscalCatalog& cat, const std::vector<db::ResultRow>& evidence,
                             const CompanyRegimeUf& company, const std::vector<NcmRule>& rules,
                             std::string_view description, std::size_t limit) {
  std::string d(common::trim_unicode_ws(description));
  std::vector<json> out;
  if (d.empty()) return out;
  SimilarMap similar = similar_from_rows(evidence, search_tokens(d));
  for (const NcmMatch& m : rank_ncm_candidates(cat, d, similar, limit, true)) {
    // m.position indexes cat.ncm_items, so a match is meaningful only with the catalogue that was
    // ranked.
    const NcmItem& item = cat.ncm_items[m.position];
    std::vector<json> cests = compatible_cests(cat, item.code);
    std::optional<std::string> cest = m.cest;
    // The CEST found by the ranking wins; without one, the first compatible CEST is taken, and if
    // that has no text code the field stays null. The tax profile is asked with this same choice,
    // so both agree.
    if (!cest && !cests.empty()) {
      auto it = cests.front().find("codigo");
      if (it != cests.front().end() && it->is_string()) cest = it->get<std::string>();
    }
    json tax = suggest_tax_profile(cat, rules, item.code, cest, company.regime, company.uf);
    // cests may be moved into the object because cest holds its own copy of the code. The
    // confidence uses the exact score; only the "score" field is rounded, so 87.5 is shown as 88.
    out.push_back({{"ncm", item.code},
                   {"ncmFormatado", format_ncm(item.code)},
                   {"descricaoNcm", item.description},
                   {"posicao", item.position_text},
                   {"capitulo", item.chapter_text},
                   {"dtFim", item.end_date ? json(*item.end_date) : json(nullptr)},
                   {"vencido", is_expired_date(item.end_date)},
                   {"cestSugerido", cest ? json(*cest) : json(nullptr)},
                   {"cestsCompativeis", std::move(cests)},
                   {"anpSugeridos", anp_suggestions_for_ncm(cat, item.code)},
                   {"taxSuggestion", std::move(tax)},
                   {"origem", m.origin},
                   {"origemDetalhe", m.origin_detail},
                   {"confianca", match_confidence(m.origin, m.score)},
                   {"score", static_cast<int64_t>(std::round(m.score))}});
  }
  return out;
}

}  // namespace

SuggestionContext load_suggestion_context(const db::DbPool& pool) {
  // The values follow the field order of SuggestionContext.
  return {local_evidence_rows(pool), company_regime_uf(pool), load_ncm_rules(pool)};
}

std::vector<json> suggest_fiscal_by_description(const SuggestionContext& context, std::string_view description,
                                                std::size_t limit) {
  return candidates(get_fiscal_catalog(), context.evidence, context.company, context.rules, description, limit);
}

std::vector<json> suggest_fiscal_by_description(const db::DbPool& pool, std::string_view description,
                                                std::size_t limit) {
  std::string d(common::trim_unicode_ws(description));
  // A blank description returns before any database read.
  if (d.empty()) return {};
  // The evidence is read only when the description has search words.
  std::vector<db::ResultRow> evidence;
  if (!search_tokens(d).empty()) evidence = local_evidence_rows(pool);
  CompanyRegimeUf company = company_regime_uf(pool);
  std::vector<NcmRule> rules = load_ncm_rules(pool);
  return candidates(get_fiscal_catalog(), evidence, company, rules, d, limit);
}

std::expected<json, std::string> suggest_by_description_operation(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(s.error());
  std::string description, kind = "Produto";
  std::size_t limit = 5;
  if (payload.is_object()) {
    auto it = payload.find("descricao");
    // "query" is a fallback for an absent "descricao" only; when "descricao" is there but is not
    // text, the description stays empty and is refused below.
    if (it == payload.end()) it = payload.find("query");
    if (it != payload.end() && it->is_string()) description = it->get<std::string>();
    if (auto t = payload.find("tipo"); t != payload.end() && t->is_string()) kind = t->get<std::string>();
    // 0 becomes 1 and 40 becomes 15; a value that non_negative_integer does not accept leaves the
    // limit at 5.
    if (auto l = payload.find("limit"); l != payload.end())
      if (auto n = non_negative_integer(*l)) limit = static_cast<std::size_t>(std::clamp<uint64_t>(*n, 1, 15));
  }
  std::string d(common::trim_unicode_ws(description));
  if (common::utf8_length(d) < 2) return std::unexpected("Informe ao menos 2 caracteres da descrição do produto ou serviço.");
  // Normalising lets "Serviço" and "SERVICO" both match. Any other kind, known or not, is treated
  // as a product.
  if (normalize_search_text(common::trim_unicode_ws(kind)) == "servico") {
    std::vector<json> services = search_services(d, limit);
    bool found = !services.empty();
    return json{{"success", true},   {"tipo", "Serviço"},         {"descricao", d},
                {"found", found},    {"candidates", json::array()}, {"services", std::move(services)}};
  }
  std::vector<json> list = suggest_fiscal_by_description(pool, d, limit);
  // Taken before the list is moved into the reply, after which it could no longer be asked.
  bool found = !list.empty();
  return json{{"success", true}, {"tipo", "Produto"},      {"descricao", d},
              {"found", found},  {"candidates", std::move(list)}, {"services", json::array()}};
}

}  // namespace qv::fiscal
