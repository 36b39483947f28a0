/*
 * Turns the seven embedded gzip members into one FiscalCatalog. Each member is inflated and
 * checked as UTF-8, its JSON is parsed through a builder that marks repeated keys, and typed
 * record readers fill the item lists together with their indexes and search words. Inside the file
 * a malformed document is reported by throwing; the loaders turn that into an error text, so a
 * caller gets a complete catalogue or a message. The member order is fixed, because the documents
 * are picked by position. The shared instance is built once, on first use, and is never freed.
 */
#include "fiscal/catalogue/fiscal_catalog.hpp"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// The two prefixes tell the stages apart: this one covers a wrong member count and decompression,
// the next one covers JSON parsing and record reading.
constexpr const char* kInflateFailure = "Falha ao descompactar catálogo fiscal embarcado (.json.gz): ";
constexpr const char* kReadFailure = "Falha ao desserializar catálogo fiscal embarcado: ";

// A second occurrence of a key is kept under a marked name, so the record
// readers can refuse it and the text-to-text maps can let it win.
constexpr char kRepeated = '\x01';

// Decodes each sequence to its code point, because well-formed lead and continuation bytes alone
// do not make valid UTF-8. For example C3 A7 starts with 0x03, then (0x03 << 6) | 0x27 gives 0xE7.
// Empty text is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0 in two bytes), values past 0x10FFFF and the
    // surrogate range.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Inflates one gzip member completely in memory. Errors start with the member's name, and the
// caller adds the stage prefix.
std::expected<std::string, std::string> inflate_member(const EmbeddedCatalogMember& m) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept only the gzip format, whose
  // trailer checksum is verified before Z_STREAM_END is returned.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::unexpected(std::string(m.name) + ": inflateInit2");
  // zlib declares next_in without const unless told otherwise, but inflate only reads from it.
  zs.next_in = const_cast<Bytef*>(m.bytes.data());
  zs.avail_in = static_cast<uInt>(m.bytes.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // The whole input is handed over at once, so each turn only renews the output buffer. Truncated
  // data ends the loop with a code other than Z_STREAM_END once no progress is possible.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before rc is examined, since the call that returns Z_STREAM_END can also deliver
    // the last bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // The message and the unread byte count are taken before inflateEnd releases the stream.
  std::string why = zs.msg ? zs.msg : (rc == Z_STREAM_END ? "" : "dados comprimidos incompletos");
  size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string(m.name) + ": " + why);
  // inflate stops at the end of the first member, so a second concatenated member or any padding
  // shows up here as leftover input.
  if (left != 0) return std::unexpected(std::string(m.name) + ": dados após o fim do membro gzip");
  if (!valid_utf8(out)) return std::unexpected(std::string(m.name) + ": texto não é UTF-8 válido");
  return out;
}

// nlohmann's DOM builder, with repeated keys renamed.
class StrictSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The false turns off the builder's own throwing on parse errors; parse_error below records the
  // message instead.
  explicit StrictSax(json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // One key set per open object, so the same key in a parent and in its child does not count as
    // a repeat.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  // The first occurrence keeps its name. A later "a" is stored as the marker, "a", the marker and
  // a counter, because the DOM object would otherwise hold one entry and hide the repetition.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      char count[16];
      // json keeps object keys sorted, so the zero padding makes repeats of one key iterate in
      // order of appearance: 00000002 comes before 00000010.
      std::snprintf(count, sizeof count, "%08zu", repeats_++);
      k = std::string(1, kRepeated) + k + std::string(1, kRepeated) + count;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  // Returning false stops the parser; parse_document then throws the saved message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  // A stack with the innermost open object at the back; start_object pushes and end_object pops.
  std::vector<std::unordered_set<std::string>> keys_;
  // Counts across the whole document and is not reset per object, so marked names stay distinct.
  std::size_t repeats_ = 0;
};

// Internal to this file: thrown by Record::fail and parse_document, and caught in
// load_fiscal_catalog_from_documents.
struct ReadError {
  std::string text;
};

// Undoes the renaming done in StrictSax::key. For marker + "ncm" + marker + "00000003" the second
// marker is at index 4, so substr(1, 3) gives "ncm".
std::string original_key(const std::string& k) {
  return k.empty() || k[0] != kRepeated ? k : k.substr(1, k.find(kRepeated, 1) - 1);
}

// One record of a document: a JSON object without repeated keys.
class Record {
 public:
  // Keeps a reference to the JSON value, so the parsed document must outlive the record. Only this
  // object's own keys are checked for repeats; nested objects are checked if they are read as
  // records themselves. Unknown keys are ignored.
  Record(const json& v, const char* record, std::string where) : v_(v), record_(record), where_(std::move(where)) {
    if (!v.is_object()) fail("esperado um objeto JSON");
    for (const auto& [k, _] : v.items())
      if (!k.empty() && k[0] == kRepeated) fail("chave \"" + original_key(k) + "\" repetida");
  }
  // A missing code in the fourth CEST item reads: struct RawCestItem: chave obrigatória "c"
  // ausente em items[3]. The root record passes an empty place and gets no suffix.
  [[noreturn]] void fail(const std::string& why) const {
    throw ReadError{std::string("struct ") + record_ + ": " + why + (where_.empty() ? "" : " em " + where_)};
  }
  // Null means the key is absent. A key holding JSON null yields a pointer to that null value, and
  // the readers below depend on the difference.
  const json* find(const char* key) const {
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const json& required(const char* key) const {
    const json* v = find(key);
    if (!v) fail(std::string("chave obrigatória \"") + key + "\" ausente");
    return *v;
  }
  std::string text(const char* key) const {
    const json& v = required(key);
    if (!v.is_string()) fail(std::string("\"") + key + "\" deve ser texto");
    return v.get<std::string>();
  }
  // The fallback covers an absent key only; an explicit null fails, as it does in number_or and
  // boolean_or.
  std::string text_or(const char* key, std::string fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_string()) fail(std::string("\"") + key + "\" deve ser texto");
    return v->get<std::string>();
  }
  double number_or(const char* key, double fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_number()) fail(std::string("\"") + key + "\" deve ser número");
    return v->get<double>();
  }
  bool boolean_or(const char* key, bool fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(std::string("\"") + key + "\" deve ser booleano");
    return v->get<bool>();
  }
  // The one reader that accepts null, treating it like an absent key. An empty string is still
  // returned as a value.
  std::optional<std::string> optional_text(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(std::string("\"") + key + "\" deve ser texto ou null");
    return v->get<std::string>();
  }
  std::vector<std::string> texts(const char* key) const {
    const json& v = required(key);
    if (!v.is_array()) fail(std::string("\"") + key + "\" deve ser uma lista de textos");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) fail(std::string("\"") + key + "\" deve ser uma lista de textos");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  const json& array(const char* key) const {
    const json& v = required(key);
    if (!v.is_array()) fail(std::string("\"") + key + "\" deve ser uma lista");
    return v;
  }
  // A text-to-text object; a repeated key keeps its last value.
  std::unordered_map<std::string, std::string> text_map(const char* key) const {
    const json& v = required(key);
    return as_text_map(v, std::string("\"") + key + "\"");
  }
  // Takes the value itself rather than a key, so that a document which is one big map can be read
  // too; `what` names it in the error.
  std::unordered_map<std::string, std::string> as_text_map(const json& v, const std::string& what) const {
    if (!v.is_object()) fail(what + " deve ser um objeto de textos");
    std::unordered_map<std::string, std::string> out;
    out.reserve(v.size());
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) fail(what + " deve ser um objeto de textos");
      // Places the first occurrences only. The marker byte sorts ahead of ordinary text, so marked
      // entries are met early in the iteration and need their own pass afterwards to overwrite
      // these.
      if (k.empty() || k[0] != kRepeated) out.emplace(k, e.get<std::string>());
    }
    // Repeated keys come in order of appearance, so the last one wins.
    for (const auto& [k, e] : v.items())
      if (!k.empty() && k[0] == kRepeated) out[original_key(k)] = e.get<std::string>();
    return out;
  }

 private:
  const json& v_;
  const char* record_;
  std::string where_;
};

json parse_document(const std::string& text) {
  json root;
  StrictSax sax(root);
  // The final true is strict mode: anything but whitespace after the JSON value is an error.
  if (!json::sax_parse(text, &sax, json::input_format_t::json, true) || !sax.error.empty())
    throw ReadError{sax.error.empty() ? "documento JSON inválido" : sax.error};
  return root;
}

std::string at(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// The space keeps the last word of one field from running into the first word of the next.
std::string join_normal(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  return normalize_search_text(joined);
}

// The "source" of a document's {"source": ...} meta record.
std::string meta_source(const Record& file) {
  return Record(file.required("meta"), "RawSimpleMeta", "meta").text("source");
}

// Each object of the document's "items" list, as a record of `item_record`
// read by `read_item` (given the record and the place its item takes in
// `out`), onto the end of `out`.
template <class Item, class F>
void read_items(const Record& file, const char* item_record, std::vector<Item>& out, F&& read_item) {
  const json& items = file.array("items");
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Record r(items[i], item_record, at("items", i));
    // The item is appended after read_item returns, so out.size() is the index it is about to
    // take, and the callbacks can store it in an index.
    out.push_back(read_item(r, out.size()));
  }
}

// Expects exactly seven texts, which the caller checks, and reads them by position. A throw from
// any document discards the whole catalogue, so no partial one gets out.
FiscalCatalog build(const std::vector<std::string>& texts) {
  FiscalCatalog cat;
  // ncm.json
  {
    json doc = parse_document(texts[0]);
    Record file(doc, "RawNcmFile", "");
    Record meta(file.required("meta"), "RawNcmMeta", "meta");
    cat.ncm_updated = meta.text("updated");
    cat.ncm_ato = meta.text("ato");
    auto chapters = file.text_map("chapters");
    auto positions = file.text_map("positions");
    const json& items = file.array("items");
    // Titles are split into words once per position, and the items sharing that position copy the
    // result.
    std::unordered_map<std::string, std::vector<std::string>> position_words;
    position_words.reserve(positions.size());
    for (const auto& [code, title] : positions) position_words.emplace(code, search_tokens(title));
    cat.ncm_items.reserve(items.size());
    cat.ncm_index.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // NCM rows are arrays, not objects: code, description and an optional end date. All cells
      // are checked as text first, because get_ref below throws on another type.
      const json& e = items[i];
      if (!e.is_array()) file.fail("\"items\" deve ser uma lista de listas de textos (" + at("items", i) + ")");
      for (const auto& x : e)
        if (!x.is_string()) file.fail("\"items\" deve ser uma lista de listas de textos (" + at("items", i) + ")");
      // Rows without a description or whose code is not 8 bytes long are skipped silently, whereas
      // a wrong type fails the load.
      if (e.size() < 2 || e[0].get_ref<const std::string&>().size() != 8) continue;
      NcmItem item;
      item.code = e[0].get<std::string>();
      item.description = e[1].get<std::string>();
      // Code "22030000" looks up position "2203" and chapter "22". A missing title leaves the text
      // empty and is not an error.
      if (auto p = positions.find(item.code.substr(0, 4)); p != positions.end()) item.position_text = p->second;
      if (auto c = chapters.find(item.code.substr(0, 2)); c != chapters.end()) item.chapter_text = c->second;
      item.tokens = search_tokens(item.description);
      if (auto w = position_words.find(item.code.substr(0, 4)); w != position_words.end())
        item.position_tokens = w->second;
      // An empty third cell counts as no end date.
      if (e.size() >= 3 && !e[2].get_ref<const std::string&>().empty()) item.end_date = e[2].get<std::string>();
      // Stored before the push, so the size is the new item's index. If a code is repeated both
      // items stay in the list and the index points to the last.
      cat.ncm_index[item.code] = cat.ncm_items.size();
      cat.ncm_items.push_back(std::move(item));
    }
  }
  {
    // The views point into the strings of cat.ncm_items, so that list must not change until the
    // words are copied out.
    std::unordered_set<std::string_view> distinct;
    for (const auto& item : cat.ncm_items) {
      distinct.insert(item.tokens.begin(), item.tokens.end());
      distinct.insert(item.position_tokens.begin(), item.position_tokens.end());
    }
    std::vector<std::string> words(distinct.begin(), distinct.end());
    // Sorting comes before numbering: a word's id is its place in byte order, which lets a prefix
    // be matched as one range of ids.
    std::sort(words.begin(), words.end());
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(words.size());
    for (uint32_t i = 0; i < words.size(); ++i) ids.emplace(words[i], i);
    // With the words "cafe", "leite", "po", the tokens "leite", "po" become 1, 2. Order and
    // repeats are kept, and at() finds each token because the words were gathered from these same
    // items.
    auto to_ids = [&](const std::vector<std::string>& tokens) {
      std::vector<uint32_t> out;
      out.reserve(tokens.size());
      for (const auto& t : tokens) out.push_back(ids.at(t));
      return out;
    };
    // Both lists run parallel to ncm_items: entry i belongs to item i.
    cat.ncm_token_ids.reserve(cat.ncm_items.size());
    cat.ncm_position_token_ids.reserve(cat.ncm_items.size());
    for (const auto& item : cat.ncm_items) {
      cat.ncm_token_ids.push_back(to_ids(item.tokens));
      cat.ncm_position_token_ids.push_back(to_ids(item.position_tokens));
    }
    // Moved after the last lookup, since the keys of ids are views into these words.
    cat.ncm_vocabulary = std::move(words);
  }
  // cest.json
  {
    json doc = parse_document(texts[1]);
    Record file(doc, "RawCestFile", "");
    cat.cest_source = meta_source(file);
    auto segments = file.text_map("segments");
    read_items(file, "RawCestItem", cat.cest_items, [&](const Record& r, size_t place) {
      CestItem item;
      item.code = r.text("c");
      item.segment_code = r.text("s");
      item.description = r.text("d");
      item.ncm_prefixes = r.texts("n");
      item.revoked = r.boolean_or("r", false);
      auto s = segments.find(item.segment_code);
      // A segment without a title, say "28", is named "Segmento 28".
      item.segment_name = s != segments.end() ? s->second : "Segmento " + item.segment_code;
      // Keyed by the prefix exactly as written, so a lookup needs the same length of text. Revoked
      // items are indexed too, and their flag is left for the reader to check.
      for (const auto& p : item.ncm_prefixes) cat.cest_by_ncm_prefix[p].push_back(place);
      return item;
    });
  }
  // cclasstrib.json
  {
    json doc = parse_document(texts[2]);
    Record file(doc, "RawCClassTribFile", "");
    cat.cclass_source = meta_source(file);
    read_items(file, "RawCClassTribItem", cat.cclass_items, [&](const Record& r, size_t place) {
      CClassTribItem item;
      item.cst = r.text("cst");
      item.cst_name = r.text("nc");
      item.code = r.text("c");
      item.name = r.text("n");
      std::string d = r.text_or("d", "");
      // A missing or empty description falls back to the name, so the field repeats the name
      // instead of being blank.
      item.description = d.empty() ? item.name : d;
      item.reduction_ibs = r.number_or("ri", 0);
      item.reduction_cbs = r.number_or("rc", 0);
      item.nfe = r.boolean_or("nfe", false);
      item.nfce = r.boolean_or("nfce", false);
      item.nfse = r.boolean_or("nfse", false);
      item.end_date = r.optional_text("fim");
      item.search_text = join_normal({item.cst, item.cst_name, item.code, item.name, item.description});
      // As with the NCM index, a repeated code points to its last item.
      cat.cclass_index[item.code] = place;
      return item;
    });
  }
  // ncm_rtc.json
  {
    json doc = parse_document(texts[3]);
    // This document is itself the code map, with no meta or items around it. The empty record
    // exists only to give as_text_map its error context.
    json holder = json::object();
    Record file(holder, "RawNcmRtc", "");
    cat.ncm_rtc = file.as_text_map(doc, "ncm_rtc.json");
  }
  // nbs_lc116.json
  {
    json doc = parse_document(texts[4]);
    Record file(doc, "RawNbsFile", "");
    cat.nbs_source = meta_source(file);
    read_items(file, "RawNbsItem", cat.nbs_items, [](const Record& r, size_t) {
      NbsItem item;
      item.service_code = r.text("ct");
      item.nbs = r.text("nbs");
      item.operation_indicator = r.text("op");
      item.cclass_trib = r.text("cct");
      item.description = r.text("d");
      // Only the words of the keywords are kept, separate from the description's, so the two can
      // be weighed differently.
      std::string kw = r.text("kw");
      item.description_tokens = search_tokens(item.description);
      item.keyword_tokens = search_tokens(kw);
      return item;
    });
  }
  // cbenef.json
  {
    json doc = parse_document(texts[5]);
    Record file(doc, "RawCBenefFile", "");
    cat.cbenef_source = meta_source(file);
    read_items(file, "RawCBenefItem", cat.cbenef_items, [](const Record& r, size_t) {
      CBenefItem item;
      item.uf = r.text("uf");
      item.code = r.text("c");
      item.description = r.text("d");
      item.cst_list = r.texts("cst");
      // The CST list is left out of the searchable text and is available only through cst_list.
      item.search_text = join_normal({item.uf, item.code, item.description});
      return item;
    });
  }
  // anp.json
  {
    json doc = parse_document(texts[6]);
    Record file(doc, "RawAnpFile", "");
    cat.anp_source = meta_source(file);
    read_items(file, "RawAnpItem", cat.anp_items, [](const Record& r, size_t) {
      AnpItem item;
      item.code = r.text("c");
      item.description = r.text("d");
      item.ncm_prefix = r.text("n");
      item.search_text = join_normal({item.code, item.ncm_prefix, item.description});
      return item;
    });
  }
  return cat;
}

// Atomic so that the count can be read while another thread is loading.
std::atomic<int> g_loads{0};

}  // namespace

// Both the file's own ReadError and the JSON library's exceptions become error texts; other
// exceptions, such as running out of memory, pass through.
std::expected<FiscalCatalog, std::string> load_fiscal_catalog_from_documents(std::span<const std::string> documents) {
  if (documents.size() != 7) return std::unexpected(std::string(kReadFailure) + "esperados 7 documentos");
  try {
    return build(std::vector<std::string>(documents.begin(), documents.end()));
  } catch (const ReadError& e) {
    return std::unexpected(std::string(kReadFailure) + e.text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(kReadFailure) + e.what());
  }
}

// Stops at the first member that fails to inflate. Errors from the reading stage come back with
// their own prefix already on them.
std::expected<FiscalCatalog, std::string> load_fiscal_catalog(std::span<const EmbeddedCatalogMember> members) {
  if (members.size() != 7) return std::unexpected(std::string(kInflateFailure) + "esperados 7 membros");
  // Every member is decompressed before any is read.
  std::vector<std::string> texts;
  texts.reserve(7);
  for (const auto& m : members) {
    auto text = inflate_member(m);
    if (!text) return std::unexpected(std::string(kInflateFailure) + text.error());
    texts.push_back(std::move(*text));
  }
  return load_fiscal_catalog_from_documents(texts);
}

FiscalCatalog load_fiscal_catalog_or_exit(std::span<const EmbeddedCatalogMember> members) {
  auto loaded = load_fiscal_catalog(members);
  if (!loaded) {
    // The tables are part of the executable: a damaged one cannot be worked
    // around, and a partial catalogue must never be seen.
    // Ended as any fatal internal error is, so the error reporter records it.
    try {
      throw std::runtime_error(loaded.error());
    } catch (...) {
      // Called inside the handler so that the exception is still current and a terminate handler
      // can get its message from std::current_exception.
      std::terminate();
    }
  }
  return std::move(*loaded);
}

// call_once makes concurrent first callers wait for the single load. The object is deliberately
// left on the heap, so the reference stays valid even while static objects are destroyed at exit.
const FiscalCatalog& get_fiscal_catalog() {
  static std::once_flag once;
  static const FiscalCatalog* catalog = nullptr;
  std::call_once(once, [] {
    // Counted before loading, so the number covers attempts made here; direct calls to the other
    // loaders are not counted.
    g_loads.fetch_add(1);
    catalog = new FiscalCatalog(load_fiscal_catalog_or_exit(embedded_catalog_members()));
  });
  return *catalog;
}

int fiscal_catalog_loads() { return g_loads.load(); }

// Gives other code the file-local inflater for a single member. Its error carries the member name
// but not the stage prefix.
std::expected<std::string, std::string> inflate_catalog_member(const EmbeddedCatalogMember& member) {
  return inflate_member(member);
}

}  // namespace qv::fiscal
