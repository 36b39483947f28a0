#include "fiscal/catalogue/tax_suggestion.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/text.hpp"
#include "fiscal/catalogue/company_regime.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/catalogue/gtin_rules.hpp"

namespace qv::fiscal {

namespace {

bool revoked(const json& e) {
  auto it = e.find("revogado");
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<json> compatible_cests(const FiscalCatalog& cat, std::string_view ncm) {
  std::vector<json> out;
  for (auto& e : cests_for_ncm(cat, ncm))
    if (!revoked(e)) out.push_back(std::move(e));
  return out;
}

namespace {

const NcmRule* rule_for(const std::vector<NcmRule>& rules, const std::string& ncm) {
  if (ncm.size() != 8) return nullptr;
  const NcmRule* best = nullptr;
  for (const NcmRule& r : rules) {
    const std::string& p = r.ncm_prefixo;
    if (p.empty() || p.size() > 8 || !ncm.starts_with(p)) continue;
    if (!best || p.size() > best->ncm_prefixo.size()) best = &r;
  }
  return best;
}

std::string reform_reason(const RtcSuggestion& c) {
  return fmt::format("Reforma Tributária (LC 214/2025): CST {} / cClassTrib {} — {} (redução {:.0f}%).", c.cst,
                     c.cClassTrib, c.fonte, c.reducao);
}

}  // namespace

double icms_rate_for_uf(std::string_view uf) {
  static const std::pair<std::string_view, double> rates[] = {
      {"AC", 19},   {"AL", 19}, {"AM", 20}, {"AP", 18}, {"BA", 20.5}, {"CE", 20}, {"DF", 20},
      {"ES", 17},   {"GO", 19}, {"MA", 22}, {"MG", 18}, {"MS", 17},   {"MT", 17}, {"PA", 19},
      {"PB", 20},   {"PE", 20.5}, {"PI", 21}, {"PR", 19.5}, {"RJ", 20}, {"RN", 18}, {"RO", 19.5},
      {"RR", 20},   {"RS", 17}, {"SC", 17}, {"SE", 19}, {"SP", 18}, {"TO", 20}};
  for (auto [u, r] : rates)
    if (u == uf) return r;
  return 18;
}

json suggest_tax_profile(const FiscalCatalog& cat, const std::vector<NcmRule>& rules,
                         const std::optional<std::string>& ncm, const std::optional<std::string>& cest,
                         std::string_view regime, std::string_view uf_text) {
  const int crt = regime_crt_code(regime);
  std::string uf = common::ascii_upper(common::trim_unicode_ws(uf_text));
  if (common::utf8_length(uf) != 2) uf = "SP";
  const double uf_rate = icms_rate_for_uf(uf);

  const NcmRule* rule = nullptr;
  std::vector<json> cests;
  std::optional<RtcSuggestion> rtc;
  if (ncm) {
    rule = rule_for(rules, *ncm);
    cests = compatible_cests(cat, *ncm);
    rtc = rtc_class_for_ncm(cat, *ncm);
  }
  const bool tem_st = rule ? (cest.has_value() || rule->tem_st) : (cest.has_value() || !cests.empty());

  std::string categoria;
  if (rule)
    categoria = rule->categoria;
  else if (rtc && rtc->reducao >= 99.9)
    categoria = "REDUCAO_100_RTC";
  else if (rtc && rtc->reducao > 0)
    categoria = "REDUCAO_RTC";
  else
    categoria = tem_st ? "ST" : "NORMAL";

  std::string cfop_interno = tem_st ? "5405" : "5102";
  std::string cfop_externo = tem_st ? "6404" : "6102";
  std::string csosn = tem_st ? "500" : "102";
  std::string cst_icms = tem_st ? "60" : "00";
  double aliquota = tem_st ? 0 : (crt == 3 ? uf_rate : 0);
  std::string cst_pis = crt == 3 ? "01" : "49";

  std::vector<std::string> motivos;
  std::string cst_ibs = "000";
  std::string cclass = "000001";
  double reducao = 0;
  bool tem_is = false;
  if (rule) {
    cst_ibs = rule->cst_ibs_cbs;
    cclass = rule->cclass_trib;
    reducao = rule->reducao_rtc;
    tem_is = rule->tem_is;
    if (rule->cclass_trib == "000001" && rtc && rtc->cClassTrib != "000001") {
      cst_ibs = rtc->cst;
      cclass = rtc->cClassTrib;
      reducao = rtc->reducao;
      motivos.push_back(reform_reason(*rtc));
    }
  } else if (rtc) {
    cst_ibs = rtc->cst;
    cclass = rtc->cClassTrib;
    reducao = rtc->reducao;
    motivos.push_back(reform_reason(*rtc));
  }

  if (rule) {
    if (rule->categoria == "IMUNE_LIVROS") {
      csosn = "300";
      cst_icms = "40";
      aliquota = 0;
    }
    if (rule->cst_pis_cofins) cst_pis = *rule->cst_pis_cofins;
    motivos.push_back(rule->descricao_regra);
  } else if (tem_st && cest) {
    motivos.push_back("CEST informado indica possível sujeição à Substituição Tributária (ICMS-ST).");
  } else if (tem_st) {
    motivos.push_back(fmt::format(
        "NCM localizado no Convênio ICMS 142/2018 ({} CEST(s) compatível(is)) — confirme se sua UF aplica ICMS-ST.",
        cests.size()));
  } else if (ncm) {
    motivos.push_back("Tributação padrão para mercadoria de revenda conforme o regime da empresa.");
  }

  if (crt == 4) {
    cst_pis = "49";
    aliquota = 0;
    motivos.push_back("MEI (CRT 4): recolhimento unificado no DAS-MEI e dispensa de destaque IBS/CBS (2026–2033).");
  }

  json cest_sugerido = nullptr;
  bool from_tables = false;
  if (cest) {
    cest_sugerido = *cest;
  } else if (rule && rule->cest) {
    cest_sugerido = *rule->cest;
    from_tables = true;
  } else if (!cests.empty()) {
    auto it = cests.front().find("codigo");
    if (it != cests.front().end() && it->is_string()) {
      cest_sugerido = *it;
      from_tables = true;
    }
  }
  if (from_tables && tem_st)
    motivos.push_back("CEST sugerido pela tabela oficial: " + cest_sugerido.get<std::string>() +
                      " (confirme o segmento na sua UF).");

  return json{{"regime", crt == 3 ? "REGIME_NORMAL" : crt == 4 ? "MEI" : "SIMPLES_NACIONAL"},
              {"crt", crt},
              {"uf", uf},
              {"categoria", categoria},
              {"temSt", tem_st},
              {"cestSugerido", cest_sugerido},
              {"cfopInterno", cfop_interno},
              {"cfopExterno", cfop_externo},
              {"csosn", csosn},
              {"cstIcms", cst_icms},
              {"aliquotaIcms", finite_or_null(aliquota)},
              {"cstPis", cst_pis},
              {"cstCofins", cst_pis},
              {"cstIpi", "99"},
              {"cstIbsCbs", cst_ibs},
              {"cClassTrib", cclass},
              {"reducaoRtc", finite_or_null(reducao)},
              {"temIs", tem_is},
              {"motivos", motivos},
              {"aviso",
               "Sugestão automática com base em NCM/CEST e regime tributário. Valide com sua contabilidade antes de "
               "emitir documentos fiscais."}};
}

json suggest_tax_profile(const std::vector<NcmRule>& rules, const std::optional<std::string>& ncm,
                         const std::optional<std::string>& cest, std::string_view regime, std::string_view uf) {
  return suggest_tax_profile(get_fiscal_catalog(), rules, ncm, cest, regime, uf);
}

std::expected<json, std::string> suggest_by_ncm(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(s.error());
  const std::string bad = "Informe um NCM válido de 8 dígitos para gerar a sugestão tributária.";
  if (!payload.is_object()) return std::unexpected(bad);
  auto n = payload.find("ncm");
  if (n == payload.end() || !n->is_string()) return std::unexpected(bad);
  auto ncm = normalize_ncm(n->get<std::string>());
  if (!ncm) return std::unexpected(bad);
  std::optional<std::string> cest;
  if (auto c = payload.find("cest"); c != payload.end() && c->is_string()) cest = normalize_cest(c->get<std::string>());
  auto company = company_regime_uf(pool);
  auto rules = load_ncm_rules(pool);
  const FiscalCatalog& cat = get_fiscal_catalog();
  json suggestion = suggest_tax_profile(cat, rules, ncm, cest, company.regime, company.uf);
  auto info = ncm_catalog_lookup(cat, *ncm);
  return json{{"success", true},
              {"ncm", *ncm},
              {"cest", cest ? json(*cest) : json(nullptr)},
              {"ncmInfo", info ? *info : json(nullptr)},
              {"cestsCompativeis", compatible_cests(cat, *ncm)},
              {"anpSugeridos", anp_suggestions_for_ncm(cat, *ncm)},
              {"taxSuggestion", std::move(suggestion)}};
}

}  // namespace qv::fiscal
