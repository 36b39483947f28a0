/*
 * Checks the company, certificate and items of a document before emission and collects blocking
 * errors and warnings. run_prevalidation loads the company and certificate, reads the options from
 * the request and hands them to prevalidate_fiscal_document, which records each error through one
 * helper that also attaches a diagnosis. A MEI company on model 65 and a document without items
 * end the check early; the other findings accumulate, so one reply can list several.
 * mei_nfce_block_reply builds the MEI refusal as a complete emission reply instead.
 */
#include "fiscal/rejections/fiscal_prevalidation.hpp"
#include "fiscal/nfe/icms_situations.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Shared by the prevalidation error and the blocked-emission reply, so that both show the same
// words.
constexpr const char* kMeiMessage =
    "Devido à regulamentação atual, o MEI só pode emitir NFC-e através do aplicativo NFF (Nota Fiscal Fácil).";

// A member that counts only as a JSON text.
std::string company_text(const json& company, const char* key) {
  if (!company.is_object()) return {};
  auto it = company.find(key);
  return it != company.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view s) { return common::trim_unicode_ws(s).empty(); }

// The values that each diagnosis of one run has in common. The company is borrowed, so it must
// outlive the context.
struct CheckContext {
  std::string model;
  std::string document_type;
  std::string environment;
  const json* company;
};

// Any model other than "65" is treated as NFE. The environment falls back to HOMOLOGACAO only when
// it is missing or not a text; an empty text is kept as it stands.
CheckContext check_context(const json& company, std::string_view model) {
  std::string env = company_text(company, "ambiente");
  bool has_env = company.is_object() && company.contains("ambiente") && company["ambiente"].is_string();
  return {std::string(model), model == "65" ? "NFCE" : "NFE", has_env ? env : "HOMOLOGACAO", &company};
}

// Recording an error also clears out.ok, which the early returns of the caller rely on. Without an
// item, itemAfetado is an explicit null, so the entry keeps the same members for company and item
// errors.
void add_prevalidation_error(PrevalidationResult& out, const CheckContext& cc, const std::string& code,
                             const std::string& field, const std::string& message, const json* item) {
  RejectionContext ctx;
  ctx.code = code;
  ctx.message = message;
  ctx.model = cc.model;
  ctx.document_type = cc.document_type;
  ctx.environment = cc.environment;
  ctx.company = cc.company;
  if (item) ctx.item = *item;
  out.errors.push_back({{"codigo", code},
                        {"campo", field},
                        {"mensagem", message},
                        {"itemAfetado", item ? *item : json(nullptr)},
                        {"rejeicao", build_rejection_diagnosis(ctx)}});
  out.ok = false;
}

// The first of `keys` present in the item, or nullptr.
const json* first_key(const json& item, std::initializer_list<const char*> keys) {
  if (!item.is_object()) return nullptr;
  // The order of the keys is their priority: an item with both "preco" and "PRECO" is priced by
  // "preco", even if that value turns out to be unreadable.
  for (const char* k : keys) {
    auto it = item.find(k);
    if (it != item.end()) return &*it;
  }
  return nullptr;
}

// A CFOP or CEST given as a JSON number counts as absent, because only texts are read.
std::string text_digits(const json* v) { return v && v->is_string() ? digits_only(v->get<std::string>()) : ""; }

// The default covers a missing key as well as a value that is unreadable, not finite or of another
// type. Commas become points first, so "12,50" reads as 12.5.
double item_number(const json* v, double dflt) {
  if (!v) return dflt;
  if (v->is_number()) {
    double d = v->get<double>();
    return std::isfinite(d) ? d : dflt;
  }
  if (v->is_string()) {
    std::string t = v->get<std::string>();
    for (char& c : t)
      if (c == ',') c = '.';
    auto d = parse_decimal_text(t);
    return d && std::isfinite(*d) ? *d : dflt;
  }
  return dflt;
}

// Seconds since the epoch of a certificate's end of validity: RFC 3339 with
// its offset, else "YYYY-MM-DD HH:MM:SS" in UTC; none when it reads in
// neither form.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> read_validity(std::string_view s) {
  // Reads exactly n digits at a fixed offset; a short text or any other character gives none,
  // never a partial number.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // The length is tested before the separators are indexed. The character at position 10 is left
  // open here, because it decides below which of the two forms applies.
  if (!y || !mo || !d || !h || !mi || !se || s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() refuses days the month does not have. Second 60 is let through for leap seconds and rolls
  // over: 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  sys_time<nanoseconds> t = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se};
  char sep = s[10];
  std::string_view rest = s.substr(19);
  if (sep == 'T' || sep == 't' || sep == ' ') {
    // RFC 3339: optional fraction, then "Z" or an offset.
    std::string_view r = rest;
    nanoseconds frac{0};
    if (!r.empty() && r[0] == '.') {
      std::size_t i = 1;
      // The first fraction digit is worth 100 ms, the next a tenth of that: ".25" adds 200 ms and
      // 50 ms. After nine digits the scale reaches 0, so longer fractions are cut at the
      // nanosecond instead of overflowing.
      int64_t scale = 100000000;
      while (i < r.size() && r[i] >= '0' && r[i] <= '9') {
        frac += nanoseconds{(r[i] - '0') * scale};
        scale /= 10;
        ++i;
      }
      // A point with no digit after it makes the whole text unreadable.
      if (i == 1) return std::nullopt;
      r.remove_prefix(i);
    }
    if (r == "Z" || r == "z") return t + frac;
    // r is now the last six characters of s, which is why the offset's digits can be read from the
    // end of s. A positive offset is ahead of UTC and is subtracted, a negative one added:
    // 10:00:00-03:00 is 13:00 UTC.
    if (r.size() == 6 && (r[0] == '+' || r[0] == '-') && r[3] == ':') {
      auto oh = num(s.size() - 5, 2), om = num(s.size() - 2, 2);
      if (oh && om && *oh <= 23 && *om <= 59) {
        auto off = hours{*oh} + minutes{*om};
        return r[0] == '+' ? t + frac - off : t + frac + off;
      }
    }
  }
  // Only the form with a space may omit the zone and is then taken as UTC; with a "T" and no zone
  // the result is none.
  if (sep == ' ' && rest.empty()) return t;
  return std::nullopt;
}

// The two facts the checks need from any kind of certificate. Either may be missing, and the check
// that depends on it is then skipped.
struct CertificateFacts {
  std::optional<std::string> cnpj;
  std::optional<std::string> valid_to;
};

CertificateFacts certificate_facts(const FiscalCertificate& c) {
  if (auto a1 = std::get_if<A1Certificate>(&c)) return {a1->cnpj, a1->valid_to};
  if (auto a3 = std::get_if<A3LocalCertificate>(&c)) return {a3->record.info.cnpj, a3->record.info.validTo};
  // std::get throws for any other alternative, so a new kind of certificate needs its own branch
  // above this line.
  const auto& r = std::get<A3RemoteCertificate>(c);
  return {r.info.cnpj, r.info.validTo};
}

// The match is on the exact text. The caller asks only for CFOPs of four digits, so a missing one
// is not refused by this list.
bool cfop_allowed_in_nfce(std::string_view cfop) {
  for (std::string_view c : {"5101", "5102", "5103", "5104", "5115", "5405", "5656", "5667", "5933", "5949"})
    if (cfop == c) return true;
  return false;
}

}  // namespace

bool is_mei_company(const json& company) {
  if (!company.is_object()) return false;
  std::string v;
  // The first key present decides alone, even when its value is neither text nor integer and so
  // leaves v empty: a regimeTributario of another regime hides a crt of 4. An integer 4 is dumped
  // as "4" and matches like the text.
  for (const char* k : {"regimeTributario", "regime_tributario", "crt"}) {
    auto it = company.find(k);
    if (it == company.end()) continue;
    if (it->is_string()) v = it->get<std::string>();
    else if (it->is_number_integer()) v = it->dump();
    break;
  }
  std::string t = common::ascii_upper(common::trim_unicode_ws(v));
  return t == "4" || t == "MEI" || t == "CRT4" || t == "SIMEI" || t == "SIMPLES_MEI";
}

// A null certificate skips the whole certificate group, which includes the state registration and
// CSC checks. simulated drops those two checks and the warning about a missing NCM; offline drops
// only the CSC check.
PrevalidationResult prevalidate_fiscal_document(const json& company, const json& document, std::string_view model,
                                                const FiscalCertificate* certificate, bool simulated, bool offline) {
  PrevalidationResult out;
  bool nfce = model == "65";
  CheckContext cc = check_context(company, model);

  if (nfce && is_mei_company(company)) {
    add_prevalidation_error(out, cc, "MEI_NFF", "empresa.regimeTributario", kMeiMessage, nullptr);
    // Nothing in the document could lift this refusal, so it is returned as the only error.
    return out;
  }

  std::string cnpj = digits_only(company_text(company, "cnpj"));
  if (cnpj.size() != 14)
    add_prevalidation_error(out, cc, "207", "empresa.cnpj",
                            "Pré-validação [207]: CNPJ do emitente inválido ou incompleto ('" + cnpj +
                                "'). Configure os 14 dígitos em Configurações Fiscais.",
                            nullptr);

  if (certificate) {
    CertificateFacts facts = certificate_facts(*certificate);
    if (!simulated && digits_only(company_text(company, "inscricaoEstadual")).empty())
      add_prevalidation_error(out, cc, "209", "empresa.inscricaoEstadual",
                              std::string("Pré-validação [209]: Inscrição Estadual (IE) do emitente não informada. "
                                          "Obrigatória para emissão de ") +
                                  (nfce ? "NFC-e." : "NF-e."),
                              nullptr);
    if (facts.valid_to && !blank(*facts.valid_to)) {
      auto end = read_validity(common::trim_unicode_ws(*facts.valid_to));
      // A validity that cannot be read raises no error; only an end known to be past blocks.
      if (end && *end < std::chrono::system_clock::now())
        add_prevalidation_error(out, cc, "280", "certificado.validade",
                                "Pré-validação [280]: Certificado Digital vencido em " + *facts.valid_to +
                                    ". Instale um certificado A1/A3 renovado antes de emitir.",
                                nullptr);
    }
    // Only the first eight digits are compared: they identify the company, and the rest its
    // establishment, so a head office certificate serves a branch. Unless both numbers have 14
    // digits nothing is compared, and an incomplete company CNPJ is reported as 207 without a
    // second error here.
    if (cnpj.size() == 14 && facts.cnpj) {
      std::string cert_cnpj = digits_only(*facts.cnpj);
      if (cert_cnpj.size() == 14 && cert_cnpj.substr(0, 8) != cnpj.substr(0, 8))
        add_prevalidation_error(out, cc, "213", "certificado.cnpj",
                                "Pré-validação [213]: CNPJ-base do Certificado Digital (" + cert_cnpj.substr(0, 8) +
                                    ") difere do CNPJ da empresa (" + cnpj.substr(0, 8) + ").",
                                nullptr);
    }
    // An id without any digit counts as missing, and so does a token of white space.
    if (nfce && !offline && !simulated &&
        (digits_only(company_text(company, "cscId")).empty() || blank(company_text(company, "cscToken"))))
      add_prevalidation_error(out, cc, "462", "empresa.csc",
                              "Pré-validação [462]: ID do Token (IdToken) e Código CSC não configurados para emissão "
                              "de NFC-e.",
                              nullptr);
  }

  // Items at the top level take precedence over those under "venda". A top-level "itens" that is
  // not an array is not replaced by the nested one and ends in error 610.
  const json* items = nullptr;
  if (document.is_object()) {
    if (auto it = document.find("itens"); it != document.end()) {
      items = &*it;
    } else if (auto v = document.find("venda"); v != document.end() && v->is_object()) {
      if (auto vi = v->find("itens"); vi != v->end()) items = &*vi;
    }
  }
  if (!items || !items->is_array()) {
    add_prevalidation_error(out, cc, "610", "itens",
                            "Pré-validação [610]: A nota fiscal não possui nenhum item para emissão.", nullptr);
    return out;
  }
  if (items->empty()) {
    add_prevalidation_error(out, cc, "610", "itens",
                            "Pré-validação [610]: A nota fiscal deve conter ao menos 1 item com valor positivo.",
                            nullptr);
    return out;
  }

  // The company's CRT is the same for all items, so it is resolved once before the loop.
  const bool simples = crt_is_simples(nfe_crt(company));
  double total = 0;
  std::size_t n = 0;
  for (const json& it : *items) {
    // Counting starts at 1, so the first item is reported as itens[1] and nItem 1.
    ++n;
    std::string desc = "Item";
    if (const json* v = first_key(it, {"nome", "descricao", "DESCRICAO"}); v && v->is_string()) {
      std::string t(common::trim_unicode_ws(v->get<std::string>()));
      if (!t.empty()) desc = t;
    }
    std::string product;
    if (const json* v = first_key(it, {"produtoId", "id_produto", "id", "codigo"})) {
      if (v->is_string()) product = v->get<std::string>();
      else if (v->is_number()) product = v->dump();
    }
    // A missing quantity counts as 1 but a missing price as 0, so an item without a price adds
    // nothing to the total checked after the loop.
    double qty = item_number(first_key(it, {"quantidade", "QUANTIDADE"}), 1);
    double price = item_number(first_key(it, {"preco", "valorUnitario", "PRECO_UNITARIO", "PRECO"}), 0);
    const json* ncm_v = first_key(it, {"ncm", "NCM"});
    std::string ncm_text = ncm_v && ncm_v->is_string() ? ncm_v->get<std::string>() : "";
    std::string ncm = digits_only(ncm_text);
    std::string cest = text_digits(first_key(it, {"cest", "CEST"}));
    std::string cfop = text_digits(first_key(it, {"cfop", "cfopInterno", "CFOP"}));
    std::string cclass;
    if (const json* v = first_key(it, {"cclassTrib", "cClassTrib"}); v && v->is_string())
      cclass = std::string(common::trim_unicode_ws(v->get<std::string>()));
    // The normalised copy that errors and warnings carry as the affected item. The ICMS check
    // further down reads the original item instead, since this copy holds none of its tax values.
    json item{{"nItem", n},   {"codigo", product}, {"descricao", desc},      {"ncm", ncm},
              {"cest", cest}, {"cfop", cfop},      {"cClassTrib", cclass}};
    std::string where = fmt::format("itens[{}]", n);
    std::string who = fmt::format("do item '{}' [nItem:{}]", desc, n);

    // A code of eight digits is looked up, one of another length is an error, and one without
    // digits gives at most a warning. "00000000" passes without a lookup.
    if (ncm.size() == 8) {
      if (ncm != "00000000") {
        auto rec = ncm_catalog_lookup(ncm);
        if (!rec) {
          add_prevalidation_error(out, cc, "778", where + ".ncm",
                                  "Pré-validação [778]: NCM '" + ncm + "' " + who +
                                      " não consta na Tabela NCM oficial da Receita Federal/Siscomex.",
                                  &item);
        } else if (rec->value("vencido", false) == true) {
          // One branch is a temporary, so the conditional gives a new value whose life the const
          // reference extends; it does not point into the record. A missing or non-text date is
          // shown as "-".
          const json& fim = rec->contains("dtFim") ? (*rec)["dtFim"] : json();
          add_prevalidation_error(out, cc, "778", where + ".ncm",
                                  "Pré-validação [778]: NCM '" + ncm + "' " + who + " está extinto/vencido (fim vigência: " +
                                      (fim.is_string() ? fim.get<std::string>() : "-") +
                                      "). Atualize o NCM no cadastro do produto.",
                                  &item);
        }
      }
    } else if (!ncm.empty()) {
      add_prevalidation_error(out, cc, "778", where + ".ncm",
                              "Pré-validação [778]: NCM '" + ncm_text + "' " + who +
                                  " deve ter exatamente 8 dígitos numéricos.",
                              &item);
    } else if (!simulated) {
      // A warning does not touch out.ok, so an item without an NCM alone does not block the
      // document.
      out.warnings.push_back({{"codigo", "778"},
                              {"mensagem", fmt::format("Item #{} ('{}') sem NCM próprio; será usado o padrão genérico "
                                                       "do XML. Recomenda-se preencher o NCM oficial.",
                                                       n, desc)},
                              {"itemAfetado", item}});
    }
    // Only a complete CFOP of four digits is judged, and only for model 65.
    if (nfce && cfop.size() == 4 && !cfop_allowed_in_nfce(cfop))
      add_prevalidation_error(out, cc, "725", where + ".cfop",
                              "Pré-validação [725]: CFOP '" + cfop + "' " + who +
                                  " não é permitido em NFC-e (Modelo 65). Use 5102 (revenda), 5405 (ST) ou 5101 "
                                  "(produção).",
                              &item);
    // The digits decide whether there is a code to check and are what the message shows, but the
    // lookup gets the trimmed text itself.
    std::string cclass_digits = digits_only(cclass);
    if (!cclass_digits.empty() && !cclass_trib_exists(cclass))
      add_prevalidation_error(out, cc, "1001", where + ".cClassTrib",
                              "Pré-validação [1001]: Código cClassTrib '" + cclass_digits + "' " + who +
                                  " não consta na tabela oficial LC 214/2025.",
                              &item);
    // The ICMS situation with the values its group needs, as the writer
    // will refuse it: no document is sent with a code written as another.
    if (auto refusal = icms_item_refusal(it, static_cast<int>(n), simples))
      add_prevalidation_error(out, cc, "ICMS", where + ".icms", *refusal, &item);
    total += qty * price;
  }
  // The small tolerance absorbs floating-point residue yet stays far below a cent: one item of
  // 0.01 passes. A negative sum is caught as well.
  if (total <= 0.0001)
    add_prevalidation_error(out, cc, "610", "total",
                            "Pré-validação [610]: Valor total dos produtos está zerado (R$ 0,00).", nullptr);
  // Warnings are not counted. The early returns above do not reach this line and depend on the
  // helper having cleared the flag.
  out.ok = out.errors.empty();
  return out;
}

// Does not test the company itself: the caller must already have decided that the MEI block
// applies. Unlike the errors of prevalidation, this diagnosis also carries the series and number.
json mei_nfce_block_reply(const json& company, int64_t series, int64_t number) {
  CheckContext cc = check_context(company, "65");
  RejectionContext ctx;
  ctx.code = "MEI_NFF";
  ctx.message = kMeiMessage;
  ctx.model = "65";
  ctx.document_type = "NFCE";
  ctx.environment = cc.environment;
  ctx.company = &company;
  ctx.series = series;
  ctx.number = number;
  json diagnosis = build_rejection_diagnosis(ctx);
  // The entry takes a copy of the diagnosis and has to be built before the reply, which moves the
  // original into its own "rejeicao".
  json entry{{"codigo", "MEI_NFF"},
             {"campo", "empresa.regimeTributario"},
             {"mensagem", kMeiMessage},
             {"itemAfetado", nullptr},
             {"rejeicao", diagnosis}};
  return {{"success", false},
          {"prevalidationFailed", true},
          {"meiNffRestriction", true},
          {"tipoDoc", "NFCE"},
          {"modelo", "65"},
          {"serie", series},
          {"numero", number},
          {"status", "BLOQUEADO_REGULAMENTACAO_MEI"},
          {"cStat", "MEI_NFF"},
          {"motivo", kMeiMessage},
          {"message", kMeiMessage},
          {"rejeicao", std::move(diagnosis)},
          {"bloqueios", json::array({std::move(entry)})},
          {"avisos", json::array()}};
}

// An error is returned only when the schema or the company cannot be obtained. A document that
// fails its checks is still a normal reply, with success false and the reasons in "bloqueios".
std::expected<json, std::string> run_prevalidation(const db::DbPool& pool, const json& request) {
  if (auto ok = ensure_fiscal_schema(pool); !ok) return std::unexpected(ok.error());
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(company.error());
  std::string model = "55";
  if (request.is_object()) {
    // Only the texts "55" and "65" are accepted; anything else, including the number 65, leaves
    // model 55.
    if (auto m = request.find("modelo"); m != request.end() && m->is_string() && (*m == "55" || *m == "65"))
      model = m->get<std::string>();
  }
  // Without a "payload" member the request itself is the document. Both branches refer into the
  // request, so nothing is copied.
  const json& document = request.is_object() && request.contains("payload") ? request["payload"] : request;
  bool simulated = false, offline = false;
  if (document.is_object()) {
    // Both options are read from the document, not from the request around it, and only a JSON
    // boolean counts: the text "true" leaves them off.
    if (auto v = document.find("modoSimulado"); v != document.end() && v->is_boolean()) simulated = v->get<bool>();
    if (auto v = document.find("offline"); v != document.end() && v->is_boolean()) offline = v->get<bool>();
  }
  auto certificate = load_fiscal_certificate(pool);
  // Without a certificate the checks still run, with a null pointer, and the reply says so in
  // certificadoInstalado. Offline is passed on only for model 65.
  PrevalidationResult r = prevalidate_fiscal_document(*company, document, model, certificate ? &*certificate : nullptr,
                                                      simulated, offline && model == "65");
  return json{{"success", r.ok},
              {"ok", r.ok},
              {"bloqueios", std::move(r.errors)},
              {"avisos", std::move(r.warnings)},
              {"certificadoInstalado", certificate.has_value()}};
}

}  // namespace qv::fiscal
