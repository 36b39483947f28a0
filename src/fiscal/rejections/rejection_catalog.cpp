/*
 * Turns a gzip-compressed JSON data set into a catalogue of rejection entries and answers lookups
 * by code. The bytes are inflated, parsed with a check for repeated keys, read record by record
 * through RecordReader, completed with one built-in entry, and then indexed. While reading, errors
 * travel as ReadError exceptions; build_rejection_catalog turns them into the error side of
 * std::expected. The index is keyed by upper-cased code, so lookups must fold their input the same
 * way.
 */
#include "fiscal/rejections/rejection_catalog.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "common/text.hpp"
#include "fiscal/catalogue/fiscal_catalog_data.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/rejections/rejection_codes.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Counts only builds made through load_rejection_catalog; calling build_rejection_catalog directly
// leaves it alone. It is atomic because it may be read while another thread is building.
std::atomic<int> g_builds{0};

// Not derived from std::exception, so only a handler naming this type stops it. The text carries
// no prefix; build_rejection_catalog adds it.
struct ReadError {
  std::string text;
};

[[noreturn]] void fail(std::string why) { throw ReadError{std::move(why)}; }

// Text members by their short key, else their long one; a record may also be
// a positional array in field order.
struct FieldSpec {
  const char* key;
  const char* long_key;  // nullptr: none
  bool required;
};

// The fields of a record, read from an object or an array, each found once.
class RecordReader {
 public:
  // Keeps a reference to v, a view of fields and no copy of either, so both must outlive the
  // reader. Unknown keys of an object are not reported.
  RecordReader(const json& v, std::span<const FieldSpec> fields, std::string where)
      : v_(v), fields_(fields), where_(std::move(where)) {
    if (!v.is_object() && !v.is_array()) fail(where_ + ": esperado um objeto ou uma lista");
    // A longer array has values that belong to no field. A shorter one passes, and get treats its
    // missing tail as absent.
    if (v.is_array() && v.size() > fields.size()) fail(where_ + ": campos posicionais demais");
  }

  // The value of field i, or nullptr when absent (a required one fails).
  const json* get(std::size_t i) const {
    // i is a row of the field table and is not range-checked, so callers pass indexes that exist
    // in it.
    const FieldSpec& f = fields_[i];
    const json* found = nullptr;
    if (v_.is_array()) {
      if (i < v_.size()) found = &v_[i];
    } else {
      auto a = v_.find(f.key);
      auto b = f.long_key ? v_.find(f.long_key) : v_.end();
      // Short and long key together fail even when their values agree, so neither silently wins.
      if (a != v_.end() && b != v_.end()) fail(where_ + ": campo \"" + f.key + "\" informado duas vezes");
      if (a != v_.end()) found = &*a;
      else if (b != v_.end()) found = &*b;
    }
    if (!found && f.required) fail(where_ + ": campo obrigatório \"" + f.key + "\" ausente");
    // A member holding JSON null counts as present: text, texts and flag then refuse it for its
    // type instead of reading it as absent.
    return found;
  }

  std::string text(std::size_t i) const {
    const json* v = get(i);
    // An absent optional text reads as empty. A required one only has to be present; "" is
    // accepted.
    if (!v) return {};
    if (!v->is_string()) fail(where_ + ": campo \"" + fields_[i].key + "\" deve ser texto");
    return v->get<std::string>();
  }
  std::vector<std::string> texts(std::size_t i) const {
    std::vector<std::string> out;
    const json* v = get(i);
    if (!v) return out;
    if (!v->is_array()) fail(where_ + ": campo \"" + fields_[i].key + "\" deve ser uma lista");
    for (const auto& x : *v) {
      if (!x.is_string()) fail(where_ + ": campo \"" + fields_[i].key + "\" deve conter textos");
      out.push_back(x.get<std::string>());
    }
    return out;
  }
  bool flag(std::size_t i) const {
    const json* v = get(i);
    if (!v) return false;
    if (!v->is_boolean()) fail(where_ + ": campo \"" + fields_[i].key + "\" deve ser verdadeiro ou falso");
    return v->get<bool>();
  }

 private:
  const json& v_;
  std::span<const FieldSpec> fields_;
  std::string where_;
};

constexpr FieldSpec kMetaFields[] = {{"version", nullptr, true}, {"source", nullptr, true}};
constexpr FieldSpec kRefFields[] = {{"label", nullptr, true}, {"url", nullptr, true}};
// Row order is a contract twice over: it gives the positions in an array record and the indexes
// read_entry uses, such as 9 for "rmn". A row inserted in the middle shifts both; a new optional
// field belongs at the end.
constexpr FieldSpec kEntryFields[] = {
    {"c", "codigo", true},      {"t", "titulo", true},   {"cat", "categoria", true},
    {"sev", "severidade", true}, {"m", "modelos", false}, {"exp", "explicacao", true},
    {"p", "passos", false},     {"act", "acao", true},   {"acao_label", nullptr, false},
    {"rmn", "reemitir_mesmo_num", false}, {"r", "regra_moc", false}, {"ref", "refs", false},
};

// n is the zero-based position in "items" and serves only to locate errors, as in "items[3]".
RejectionEntry read_entry(const json& v, std::size_t n) {
  RecordReader rd(v, kEntryFields, "items[" + std::to_string(n) + "]");
  RejectionEntry e;
  e.c = rd.text(0);
  e.t = rd.text(1);
  e.cat = rd.text(2);
  e.sev = rd.text(3);
  e.m = rd.texts(4);
  e.exp = rd.text(5);
  e.p = rd.texts(6);
  e.act = rd.text(7);
  e.acao_label = rd.text(8);
  e.rmn = rd.flag(9);
  e.r = rd.text(10);
  if (const json* refs = rd.get(11)) {
    if (!refs->is_array()) fail("items[" + std::to_string(n) + "]: campo \"ref\" deve ser uma lista");
    for (std::size_t k = 0; k < refs->size(); ++k) {
      // Each reference gets its own reader, so an error names its full path, such as
      // "items[3].ref[0]".
      RecordReader rr((*refs)[k], kRefFields, "items[" + std::to_string(n) + "].ref[" + std::to_string(k) + "]");
      e.ref.push_back({rr.text(0), rr.text(1)});
    }
  }
  return e;
}

// The entry every installation carries even when the data set lacks it: the
// refusal of NFC-e for an MEI company.
RejectionEntry mei_nff_entry() {
  RejectionEntry e;
  e.c = "MEI_NFF";
  e.t = "MEI: Emissão de NFC-e exclusiva pelo aplicativo NFF (Nota Fiscal Fácil)";
  e.cat = "EMITENTE";
  e.sev = "MEDIA";
  e.m = {"65"};
  e.exp =
      "Pela regulamentação atual (Ajuste SINIEF / CRT 4 — MEI), o Microempreendedor Individual não pode emitir NFC-e "
      "por emissor próprio e deve usar o aplicativo oficial NFF (Nota Fiscal Fácil) da SEFAZ e do portal do governo "
      "federal.";
  e.p = {
      "Baixe o aplicativo oficial NFF (Nota Fiscal Fácil) no celular e entre com a sua conta gov.br (nível prata ou "
      "ouro).",
      "Realize a emissão da NFC-e diretamente pelo aplicativo NFF quando o cliente solicitar cupom fiscal.",
      "No Quintavelor, você pode continuar emitindo normalmente o comprovante não-fiscal de venda no PDV, além de NF-e "
      "(modelo 55) e NFS-e quando aplicável ao seu MEI.",
      "Caso sua empresa já tenha sido desenquadrada do MEI (ex.: Simples Nacional — CRT 1), atualize o Regime "
      "Tributário em Módulo Fiscal → Configurações & Certificado.",
  };
  e.act = "ABRIR_CONFIG_FISCAL";
  // Overrides the standard label, which for this action key would be "Abrir Configurações
  // Fiscais".
  e.acao_label = "Ver Regime Tributário nas Configurações";
  e.rmn = false;
  e.r = "Regulamentação MEI (CRT 4) — Emissão de NFC-e via NFF";
  e.ref = {{"Portal Nacional da Nota Fiscal Fácil (NFF)", "https://dfe-portal.svrs.rs.gov.br/Nff"}};
  return e;
}

// Parses rejecting a key given twice in one object, which nlohmann would
// otherwise settle silently by keeping the last.
json parse_without_repeats(const std::string& text) {
  // One set of seen keys per object still open, innermost last. Thus {"a":{"b":1},"b":2} passes,
  // while {"a":1,"a":2} is reported.
  std::vector<std::unordered_set<std::string>> open;
  std::string repeated;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) open.emplace_back();
    else if (ev == json::parse_event_t::object_end) open.pop_back();
    else if (ev == json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second &&
             repeated.empty())
      repeated = parsed.get<std::string>();
    // Returning true keeps every value. A repeat is only noted here and raised after the parse, so
    // a syntax error is reported in preference to it.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, cb);
  } catch (const json::exception& ex) {
    // Turned into ReadError so that build_rejection_catalog has a single exception type to handle.
    fail(ex.what());
  }
  if (!repeated.empty()) fail("campo \"" + repeated + "\" informado duas vezes");
  return doc;
}

}  // namespace

std::expected<RejectionCatalog, std::string> build_rejection_catalog(std::span<const unsigned char> gzip_member) {
  auto text = inflate_catalog_member({"rejeicoes_sefaz.json", gzip_member});
  if (!text) return std::unexpected("Falha ao descomprimir catálogo de rejeições fiscais: " + text.error());
  RejectionCatalog cat;
  try {
    json doc = parse_without_repeats(*text);
    if (!doc.is_object()) fail("esperado um objeto na raiz");
    auto meta = doc.find("meta");
    if (meta == doc.end()) fail("campo obrigatório \"meta\" ausente");
    RecordReader mr(*meta, kMetaFields, "meta");
    cat.meta = {mr.text(0), mr.text(1)};
    auto items = doc.find("items");
    if (items == doc.end()) fail("campo obrigatório \"items\" ausente");
    if (!items->is_array()) fail("\"items\" deve ser uma lista");
    // The extra slot is for the built-in entry, which can then be appended without reallocating.
    cat.entries.reserve(items->size() + 1);
    for (std::size_t n = 0; n < items->size(); ++n) cat.entries.push_back(read_entry((*items)[n], n));
  } catch (const ReadError& e) {
    return std::unexpected("Falha ao parsear JSON de rejeições fiscais: " + e.text);
  }
  bool has_mei = false;
  // Compared in upper case, so "mei_nff" in the data set also counts as present and no second
  // entry is added.
  for (const auto& e : cat.entries)
    if (common::ascii_upper(e.c) == "MEI_NFF") has_mei = true;
  // Must come before the loop below, which gives every entry its index and search text.
  if (!has_mei) cat.entries.push_back(mei_nff_entry());
  cat.search_texts.reserve(cat.entries.size());
  for (std::size_t i = 0; i < cat.entries.size(); ++i) {
    const RejectionEntry& e = cat.entries[i];
    // With a duplicated code the later entry takes the index, though both stay in entries and
    // search_texts. Positions rather than pointers are stored, so they stay valid when the
    // catalogue is moved.
    cat.index_by_code[common::ascii_upper(e.c)] = i;
    std::string steps;
    for (std::size_t k = 0; k < e.p.size(); ++k) steps += (k ? " " : "") + e.p[k];
    // The category's label is made searchable, not its key; the parts must go through the same
    // normalisation as the query.
    cat.search_texts.push_back(normalize_search_text(e.c + " " + e.t + " " + rejection_category_label(e.cat) + " " +
                                                     e.exp + " " + e.r + " " + steps));
  }
  return cat;
}

std::expected<const RejectionCatalog*, std::string> load_rejection_catalog() {
  static std::once_flag once;
  static std::expected<RejectionCatalog, std::string> built = std::unexpected(std::string());
  // A build that returns an error still completes the call and is not retried. An exception
  // leaving the lambda would keep the flag unset, and the next caller would build again.
  std::call_once(once, [] {
    // Counted before the build, so a failed one is included.
    g_builds.fetch_add(1);
    built = build_rejection_catalog(embedded_rejection_catalog());
  });
  if (!built) return std::unexpected(built.error());
  return &*built;
}

int rejection_catalog_builds() { return g_builds.load(); }

// The pointer leads into catalog.entries and is valid only while the catalogue lives and that
// vector is unchanged. For example, " mei_nff " finds "MEI_NFF"; a blank code finds nothing.
const RejectionEntry* rejection_catalog_entry(const RejectionCatalog& catalog, std::string_view code) {
  std::string key = common::ascii_upper(common::trim_unicode_ws(code));
  if (key.empty()) return nullptr;
  auto it = catalog.index_by_code.find(key);
  return it == catalog.index_by_code.end() ? nullptr : &catalog.entries[it->second];
}

const RejectionEntry* rejection_catalog_entry(std::string_view code) {
  auto cat = load_rejection_catalog();
  return cat ? rejection_catalog_entry(**cat, code) : nullptr;
}

nlohmann::json rejection_refs_json(const std::vector<RejectionRef>& refs) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  json out = json::array();
  for (const auto& r : refs) out.push_back({{"label", r.label}, {"url", r.url}});
  return out;
}

}  // namespace qv::fiscal
