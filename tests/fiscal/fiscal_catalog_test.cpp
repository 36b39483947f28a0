// The fiscal catalogue without a database: the text helpers, the loader on
// small fixture documents (and its fatal failures), the lookups, the
// rankings, and smoke checks of the tables shipped in the executable.
#include <csignal>

#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <thread>

#include "fiscal/catalogue/catalog_searches.hpp"
#include "fiscal/catalogue/fiscal_catalog.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/catalogue/ncm_search.hpp"

namespace qv::fiscal {
namespace {

using namespace std::chrono;
using Words = std::vector<std::string>;

// ------------------------------------------------------------------ text

TEST(FiscalText, NormalFormsAndWords) {
  // Each row gives the normal form and the words derived from it. The words leave out fillers such
  // as "de", single characters, packing terms and quantities: "64gb", "110v" and "12x" go, while
  // "4k" and "3d" stay. Plurals are folded before repeats are removed, so "item itens item" leaves
  // one word. "ª" has no canonical decomposition into a letter, so it acts as a separator and
  // leaves nothing.
  struct Case {
    std::string in, normal;
    Words tokens;
  } cases[] = {
      {"  Pão de Queijo  ", "pao de queijo", {"pao", "queijo"}},
      {"AÇÚCAR-Cristal 1kg", "acucar cristal 1kg", {"acucar", "cristal"}},
      {"São Paulo/SP", "sao paulo sp", {"sao", "paulo", "sp"}},
      {"ª", "", {}},
      {"--", "", {}},
      {"Nº 5", "n 5", {}},
      {"Refrigerante Coca-Cola 2L PET", "refrigerante coca cola 2l pet", {"refrigerante", "coca", "cola"}},
      {"Caixas de Papelão 500 unidades", "caixas de papelao 500 unidades", {"papelao"}},
      {"item itens item", "item itens item", {"item"}},
      {"TV 4k 64gb 110v 12x 3d", "tv 4k 64gb 110v 12x 3d", {"tv", "4k", "3d"}},
      {"botoes animais papeis lencois", "botoes animais papeis lencois", {"botao", "animal", "papel", "lencol"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_search_text(c.in), c.normal) << c.in;
    EXPECT_EQ(search_tokens(c.in), c.tokens) << c.in;
  }
  EXPECT_EQ(normalize_search_text("AÇÚCAR"), normalize_search_text("acucar"));
  // Inputs are already without accents. A final s isn't simply cut: "gas", "lapis" and "cross"
  // keep theirs, while "botoes" and "animais" change their ending.
  struct Sing {
    const char *in, *out;
  } sing[] = {{"paes", "pae"},   {"maes", "mae"},         {"gas", "gas"},       {"lapis", "lapis"},
              {"cross", "cross"}, {"classes", "classe"}, {"bons", "bon"},     {"itens", "item"},
              {"botoes", "botao"}, {"animais", "animal"}};
  for (const auto& s : sing) EXPECT_EQ(singularize_token(s.in), s.out) << s.in;
  EXPECT_EQ(common::digits_only(" 789.1000.31550-7 "), "7891000315507");
  EXPECT_EQ(common::digits_only("ABC"), "");
  // Punctuation in the input doesn't matter, and a code without the full eight digits comes back
  // as it was given.
  EXPECT_EQ(format_ncm("2202.10.00"), "2202.10.00");
  EXPECT_EQ(format_ncm("22021000"), "2202.10.00");
  EXPECT_EQ(format_ncm("2202"), "2202");
  EXPECT_EQ(format_cest("0300700"), "03.007.00");
  EXPECT_EQ(format_ctrib_nac("010101"), "01.01.01");
  // Nine digits split as 1, 4, 2 and 2.
  EXPECT_EQ(format_nbs("115021000"), "1.1502.10.00");
}

TEST(FiscalText, EndOfValidity) {
  // The day is passed in, so these results don't depend on the clock.
  const year_month_day today = 2026y / December / 19d;
  // The last day itself is still valid: on 19/12/2026 that date hasn't expired, but 18/12/2026
  // has. Both day/month/year and ISO order are read, with outer blanks and one-digit days allowed.
  // A missing, unreadable or impossible date such as 30/02/2020 counts as not expired.
  struct Case {
    std::optional<std::string> date;
    bool expired;
  } cases[] = {
      {std::nullopt, false},  {"", false},           {"   ", false},          {"31/12/9999", false},
      {"9999-12-31", false},  {"18/12/2026", true},  {"2026-12-18", true},    {"19/12/2026", false},
      {"2026-12-19", false},  {"2020-02-30", false}, {"30/02/2020", false},   {" 30/09/2026 ", true},
      {"ontem", false},       {"2026-01-01", true},  {"20/12/2026", false},   {"1/1/2020", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_expired_date(c.date, today), c.expired) << c.date.value_or("(none)");
}

// The normal form computed the long way: ICU's NFD on the whole text, the
// marks U+0300..U+036F dropped, ASCII letters and digits kept.
std::string icu_normal_form(const std::string& text) {
  // ICU functions return without working if the status already holds a failure, so it has to start
  // at zero.
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString d = icu::Normalizer2::getNFDInstance(st)->normalize(icu::UnicodeString::fromUTF8(text), st);
  std::string out;
  bool space = false;
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    // Advances by one or two UTF-16 units, so a character outside the basic plane is taken whole
    // and not as two surrogates.
    i += U16_LENGTH(c);
    // Skips the mark without setting the pending blank; otherwise "pão", decomposed to p, a,
    // tilde, o, would break into two words.
    if (c >= 0x300 && c <= 0x36F) continue;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A separator is only remembered and gets written before the next kept character. Runs
      // therefore shrink to one blank and none ends the text: in "Nº 5" both the º and the blank
      // set the flag, giving "n 5".
      if (space) out += ' ';
      space = false;
      out += static_cast<char>(c);
    } else if (!out.empty()) {
      // Reached only once something has been written, so leading separators leave no blank at the
      // front.
      space = true;
    }
  }
  return out;
}

TEST(FiscalText, LatinTextFoldsAsIcuDoes) {
  // Runs from the first non-ASCII character through U+03FF, which takes in accented Latin letters,
  // the combining marks themselves and the Greek block.
  for (UChar32 cp = 0x80; cp < 0x400; ++cp) {
    std::string ch;
    icu::UnicodeString(cp).toUTF8String(ch);
    // Three settings for each character: alone, where the result may be empty; inside a word,
    // where it either joins or splits its neighbours; and followed by a combining acute, then
    // repeated after a hyphen.
    for (const std::string& text : {ch, "a" + ch + "b", "X" + ch + "\xcc\x81" + "-" + ch + " 9"})
      EXPECT_EQ(normalize_search_text(text), icu_normal_form(text)) << std::hex << cp;
  }
  // Beyond the range above: typographic punctuation, a letter already decomposed in the input, and
  // bytes that aren't UTF-8, which ICU turns into U+FFFD and so into separators. The digraphs have
  // only a compatibility decomposition, so no letters come out of them.
  for (const char* text : {"Águas — Refrigerantes", "“aspas” • ponto", "e\xcc\x81", "\xff\xfe bad", "Ǆ ǅ ǆ"})
    EXPECT_EQ(normalize_search_text(text), icu_normal_form(text)) << text;
}

db::ResultRow row_of(std::vector<db::Value> values) {
  db::ResultRow r;
  // Every column gets the same name and type code, so the readers can tell the values apart only
  // by the kind actually stored.
  for (auto& v : values) r.push_back({"C", db::SqlTypeCode::Other, std::move(v)});
  return r;
}

TEST(FiscalRowReaders, EveryKind) {
  using namespace rows;
  // Columns count from 0: 5 is null, 6 the integer, 7 the 128-bit number, 8 the double, 9 the
  // bytes, 10 the boolean, 11 the number with a comma, 13 the padded x and 14 "inf".
  auto r = row_of({std::string(" 42 "), std::string("+7"), std::string("-"), std::string("12a"),
                   std::string("9223372036854775808"), std::monostate{}, int64_t{-5}, db::Int128Text{"123456789012345678901"},
                   7.5, db::Bytes{"a\xff"}, true, std::string("  12,5  "), std::string("abc"), std::string("  x  "),
                   std::string("inf")});
  EXPECT_EQ(row_col_i64(r, 0), 42);
  EXPECT_EQ(row_col_i64(r, 1), 7);
  EXPECT_EQ(row_col_i64(r, 2), 0);
  EXPECT_EQ(row_col_i64(r, 3), 0);
  // This text is 2^63, one more than an int64_t can hold. It gives 0, neither wrapping round nor
  // stopping at the maximum.
  EXPECT_EQ(row_col_i64(r, 4), 0);
  EXPECT_EQ(row_col_i64(r, 5), 0);
  EXPECT_EQ(row_col_i64(r, 6), -5);
  EXPECT_EQ(row_col_i64(r, 7), 0);
  // The row has 15 columns; a position past its end reads like a null.
  EXPECT_EQ(row_col_i64(r, 99), 0);
  // Only trailing blanks are cut here, while the plain reader further down keeps both sides.
  EXPECT_EQ(row_col_text(r, 13), "  x");
  EXPECT_EQ(row_col_text(r, 6), "-5");
  EXPECT_EQ(row_col_text(r, 7), "123456789012345678901");
  // The byte FF can't occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(row_col_text(r, 9), "a\xEF\xBF\xBD");
  EXPECT_EQ(row_col_text(r, 5), "");
  // A double has no text in this reader, yet the plain reader gives "7.5" for the same column.
  EXPECT_EQ(row_col_text(r, 8), "");
  EXPECT_EQ(row_col_text(r, 10), "");
  EXPECT_EQ(row_col_plain_text(r, 13), "  x  ");
  EXPECT_EQ(row_col_plain_text(r, 8), "7.5");
  EXPECT_EQ(row_col_plain_text(r, 5), "");
  // Blanks around the number are ignored and a decimal comma is accepted.
  EXPECT_EQ(row_col_f64(r, 11), 12.5);
  EXPECT_EQ(row_col_f64(r, 12), 0.0);
  EXPECT_EQ(row_col_f64(r, 6), -5.0);
  EXPECT_EQ(row_col_f64(r, 5), 0.0);
  EXPECT_EQ(row_col_f64(r, 7), 0.0);
  EXPECT_TRUE(std::isinf(row_col_f64(r, 14)));
}

// ---------------------------------------------------------------- fixture

using ojson = nlohmann::ordered_json;

// A small set of source documents, one per table, with the edge cases the tests below rely on.
// Members are plain JSON, so a test can change one before calling load(), or take texts() and
// damage the serialized form. Codes and positions are quoted in many expectations, so adding or
// reordering items shifts indexes such as those in cest_by_ncm_prefix.
struct Docs {
  // The rows with three elements matter to the fixture itself: nlohmann turns a braced list made
  // up entirely of pairs led by a string into an object, and items has to be an array. The count
  // of 999 disagrees with the rows on purpose, as the loader must ignore it.
  ojson ncm = {{"meta", {{"updated", "Vigente em 01/01/2026"}, {"ato", "Ato de teste"}, {"count", 999}}},
               {"chapters", {{"02", "Carnes e miudezas, comestíveis."}, {"22", "Bebidas."}}},
               {"positions", {{"2202", "Águas adicionadas de açúcar."}, {"2203", "Cervejas de malte."}}},
               {"items",
                {{"22021000", "Águas — Refrigerantes"},
                 {"2202100", "sete dígitos"},
                 {"220210000", "nove dígitos"},
                 {"22029900"},
                 {"22029900", "Outros", ""},
                 {"02050000", "Carnes de cavalo"},
                 {"22029900", "Outros de novo", "30/09/2026"}}}};
  // Item 1 is revoked and shares its code with item 2, item 2 names the prefix 22 twice, item 3
  // belongs to a segment with no name in the table, and item 4 has no NCM at all.
  ojson cest = {{"meta", {{"source", "CEST de teste"}}},
                {"segments", {{"03", "Bebidas"}, {"17", "Alimentos"}}},
                {"items",
                 {{{"c", "0300700"}, {"s", "03"}, {"d", "Refrigerantes"}, {"n", {"2202", "22021000"}}},
                  {{"c", "1704603"}, {"s", "17"}, {"d", "REVOGADO"}, {"n", {"22021000"}}, {"r", true}},
                  {{"c", "1704603"}, {"s", "17"}, {"d", "Misturas"}, {"n", {"22", "22"}}},
                  {{"c", "1500100"}, {"s", "15"}, {"d", "Sem segmento"}, {"n", {"2202"}}},
                  {{"c", "0199900"}, {"s", "03"}, {"d", "Outros"}, {"n", ojson::array()}}}}};
  // The first item spells out an empty description and a null end date; the others leave optional
  // keys out, so both ways of saying "none" are loaded.
  ojson cclass = {{"meta", {{"source", "cClassTrib de teste"}}},
                  {"items",
                   {{{"cst", "000"}, {"nc", "Tributação integral"}, {"c", "000001"}, {"n", "Situações tributadas."},
                     {"d", ""}, {"nfe", true}, {"nfce", true}, {"nfse", true}, {"fim", nullptr}},
                    {{"cst", "200"}, {"nc", "Alíquota reduzida"}, {"c", "200003"}, {"n", "Alimentação humana"},
                     {"d", "Cesta básica (Anexo I)"}, {"ri", 100}, {"rc", 60}, {"nfe", true}},
                    {{"cst", "220"}, {"nc", "Alíquota fixa"}, {"c", "220001"}, {"n", "Fixa"}, {"fim", "2026-01-01"}}}}};
  // Keys of eight, six and four digits exercise the fallback from the full code to shorter
  // prefixes. 999999 isn't among the classes above, and 99999999 isn't in the NCM table.
  ojson rtc = {{"22021000", "200003"}, {"220299", "999999"}, {"2203", "000001"}, {"99999999", "200003"}};
  // The second service points at class 123456, which the class table lacks.
  ojson nbs = {{"meta", {{"source", "Serviços de teste"}}},
               {"items",
                {{{"ct", "140101"}, {"nbs", "120011000"}, {"op", "100301"}, {"cct", "200003"},
                  {"d", "Conserto de aparelhos"}, {"kw", "celular manutencao reparo"}},
                 {{"ct", "010101"}, {"nbs", "115021000"}, {"op", "100301"}, {"cct", "123456"},
                  {"d", "Análise e desenvolvimento de sistemas"}, {"kw", "software"}}}}};
  // The row under ALL belongs to no single state and must turn up beside the rows of whichever
  // state is asked for.
  ojson cbenef = {{"meta", {{"source", "cBenef de teste"}}},
                  {"items",
                   {{{"uf", "PR"}, {"c", "PR800001"}, {"d", "Isenção — Hortifrúti (Anexo V RICMS-PR)"}, {"cst", {"40"}}},
                    {{"uf", "RS"}, {"c", "RS052001"}, {"d", "Redução de base"}, {"cst", {"20"}}},
                    {{"uf", "ALL"}, {"c", "SEM CBENEF"}, {"d", "Sem benefício"}, {"cst", ojson::array()}}}}};
  ojson anp = {{"meta", {{"source", "ANP de teste"}}},
               {"items",
                {{{"c", "320102001"}, {"d", "Gasolina C Comum"}, {"n", "2710"}},
                 {{"c", "210203001"}, {"d", "GLP"}, {"n", "2711"}},
                 {{"c", "810101001"}, {"d", "Etanol hidratado"}, {"n", "2207"}}}}};

  // The order is part of the loader's contract and the tests index into it: 0 NCM, 1 CEST, 2
  // cClassTrib, 3 the NCM to class map, 4 services, 5 cBenef, 6 ANP.
  std::vector<std::string> texts() const {
    return {ncm.dump(), cest.dump(), cclass.dump(), rtc.dump(), nbs.dump(), cbenef.dump(), anp.dump()};
  }
  // A failed load is reported and yields an empty catalogue, because a fatal assertion can't be
  // used in a function that returns a value.
  FiscalCatalog load() const {
    auto c = load_fiscal_catalog_from_documents(texts());
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : FiscalCatalog{};
  }
};

TEST(FiscalCatalogLoad, FixtureEdgeCases) {
  FiscalCatalog cat = Docs{}.load();
  EXPECT_EQ(cat.ncm_updated, "Vigente em 01/01/2026");
  // 7- and 9-character codes and a one-element item are dropped; duplicates stay.
  ASSERT_EQ(cat.ncm_items.size(), 4u);
  // Four rows survive, in document order: 22021000, 22029900, 02050000 and the second 22029900.
  // The indexes below refer to these positions, not to those in the document.
  EXPECT_EQ(cat.ncm_items[1].code, "22029900");
  EXPECT_FALSE(cat.ncm_items[1].end_date);  // an empty third element
  EXPECT_EQ(cat.ncm_items[3].end_date, "30/09/2026");
  EXPECT_EQ(cat.ncm_index.at("22029900"), 3u);  // the later duplicate
  EXPECT_EQ(cat.ncm_index.at("02050000"), 2u);
  // Four items but three distinct codes.
  EXPECT_EQ(cat.ncm_index.size(), 3u);
  const NcmItem& horse = cat.ncm_items[2];
  // The fixture has no position 0205, so text and words stay empty, while chapter 02 is found
  // independently.
  EXPECT_EQ(horse.position_text, "");
  EXPECT_TRUE(horse.position_tokens.empty());
  EXPECT_EQ(horse.chapter_text, "Carnes e miudezas, comestíveis.");
  EXPECT_EQ(cat.ncm_items[0].position_tokens, (Words{"agua", "adicionada", "acucar"}));
  EXPECT_EQ(cat.ncm_items[0].tokens, (Words{"agua", "refrigerante"}));

  ASSERT_EQ(cat.cest_items.size(), 5u);
  EXPECT_TRUE(cat.cest_items[1].revoked);
  EXPECT_FALSE(cat.cest_items[0].revoked);
  // The segment has no name in the document, so one is built from its number.
  EXPECT_EQ(cat.cest_items[3].segment_name, "Segmento 15");
  // The index keeps revoked items; leaving them out of counts or sorting them last is up to the
  // lookups.
  EXPECT_EQ(cat.cest_by_ncm_prefix.at("22021000"), (std::vector<size_t>{0, 1}));
  // A prefix listed twice in one item gives two entries, so the code that reads this index has to
  // drop repeats itself.
  EXPECT_EQ(cat.cest_by_ncm_prefix.at("22"), (std::vector<size_t>{2, 2}));
  for (const auto& [prefix, list] : cat.cest_by_ncm_prefix)
    EXPECT_EQ(std::count(list.begin(), list.end(), 4u), 0) << prefix;

  ASSERT_EQ(cat.cclass_items.size(), 3u);
  // The document's description is empty and the name takes its place, which is why the same words
  // appear twice in the search text below.
  EXPECT_EQ(cat.cclass_items[0].description, "Situações tributadas.");
  EXPECT_EQ(cat.cclass_items[0].search_text, "000 tributacao integral 000001 situacoes tributadas situacoes tributadas");
  EXPECT_FALSE(cat.cclass_items[0].end_date);
  // Absent keys read as zero and false.
  EXPECT_EQ(cat.cclass_items[2].reduction_ibs, 0);
  EXPECT_FALSE(cat.cclass_items[2].nfe);
  EXPECT_EQ(cat.cclass_items[2].end_date, "2026-01-01");
  EXPECT_EQ(cat.ncm_rtc.at("99999999"), "200003");  // not in the NCM table, still answered
  EXPECT_EQ(cat.nbs_items[0].keyword_tokens, (Words{"celular", "manutencao", "reparo"}));
  EXPECT_EQ(cat.anp_items[0].search_text, "320102001 2710 gasolina c comum");
  EXPECT_EQ(cat.cbenef_items[0].search_text, "pr pr800001 isencao hortifruti anexo v ricms pr");
}

TEST(FiscalCatalogLoad, RepeatedMapKeysKeepTheLastValue) {
  Docs d;
  std::string ncm = d.ncm.dump();
  // The repeated key is written into the serialized text, since a JSON object in memory can't hold
  // the same key twice.
  ncm.replace(ncm.find("\"22\":\"Bebidas.\""), std::string("\"22\":\"Bebidas.\"").size(),
              "\"22\":\"Bebidas.\",\"22\":\"Bebidas, líquidos alcoólicos e vinagres.\"");
  auto texts = d.texts();
  texts[0] = ncm;
  auto cat = load_fiscal_catalog_from_documents(texts);
  ASSERT_TRUE(cat) << cat.error();
  // Item 0 is 22021000, so it shows chapter 22 with the later text. Free-form maps accept the
  // repeat; a repeated field of a record is an error, as the next test shows.
  EXPECT_EQ(cat->ncm_items[0].chapter_text, "Bebidas, líquidos alcoólicos e vinagres.");
}

TEST(FiscalCatalogLoad, UnreadableDocumentsNameTheRecord) {
  struct Case {
    int doc;
    // Edits the compact form that dump() writes, with no blanks after colons or commas. Search
    // strings and lengths must match it exactly: "c":"0300700" with its quotes is 13 characters.
    // The damage is a wrong type, a repeated or renamed key, trailing text or a wrong outer shape.
    std::function<void(std::string&)> damage;
    std::string expected;
  } cases[] = {
      {1, [](std::string& s) { s.replace(s.find("\"c\":\"0300700\""), 13, "\"c\":300700"); }, "struct RawCestItem"},
      {1, [](std::string& s) { s.replace(s.find("\"c\":\"0300700\""), 13, "\"c\":\"0300700\",\"c\":\"1\""); },
       "struct RawCestItem: chave \"c\" repetida em items[0]"},
      {1, [](std::string& s) { s.replace(s.find("\"r\":true"), 8, "\"r\":1"); }, "struct RawCestItem"},
      {2, [](std::string& s) { s.replace(s.find("\"ri\":100"), 8, "\"ri\":\"100\""); }, "struct RawCClassTribItem"},
      {2, [](std::string& s) { s.replace(s.find("\"source\""), 8, "\"fonte\""); }, "struct RawSimpleMeta"},
      {0, [](std::string& s) { s.replace(s.find("\"ato\""), 5, "\"atos\""); }, "struct RawNcmMeta"},
      {0, [](std::string& s) { s += " x"; }, "parse error"},
      {4, [](std::string& s) { s.replace(s.find("\"kw\":\"software\""), 15, "\"kw\":[]"); }, "struct RawNbsItem"},
      {5, [](std::string& s) { s.replace(s.find("\"cst\":[\"40\"]"), 12, "\"cst\":\"40\""); }, "struct RawCBenefItem"},
      {6, [](std::string& s) { s = "[]"; }, "struct RawAnpFile"},
      {3, [](std::string& s) { s = "{\"22021000\": 200003}"; }, "ncm_rtc.json"},
  };
  for (const auto& c : cases) {
    // Fresh texts for each row, so one row's damage can't reach the next.
    auto texts = Docs{}.texts();
    c.damage(texts[c.doc]);
    auto cat = load_fiscal_catalog_from_documents(texts);
    ASSERT_FALSE(cat) << c.expected;
    // Finding the prefix at position 0 means the message starts with it; the record's name may
    // then stand anywhere after it.
    EXPECT_EQ(cat.error().rfind("Falha ao desserializar catálogo fiscal embarcado: ", 0), 0u) << cat.error();
    EXPECT_NE(cat.error().find(c.expected), std::string::npos) << cat.error();
  }
  // A count that disagrees with the items changes nothing.
  Docs d;
  d.ncm["meta"]["count"] = 1;
  EXPECT_EQ(d.load().ncm_items.size(), 4u);
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // For zlib, 31 is the largest window, 15 bits, plus 16 to ask for a gzip header and trailer in
  // place of the zlib ones. The zeroed structure selects the default allocators.
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case for this stream, so the single call with Z_FINISH below can
  // complete without a loop for more output space.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes really written. Any slack left behind would follow the gzip
  // trailer and move the offsets that the damage tests count from the end.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Owns the compressed documents and lends them out in the form of embedded members. The entries in
// list only point into bytes, so the object must outlive any span taken from it.
struct Members {
  std::vector<std::string> bytes;
  std::vector<EmbeddedCatalogMember> list;
  explicit Members(std::vector<std::string> docs) {
    for (auto& d : docs) bytes.push_back(gzip(d));
  }
  std::span<const EmbeddedCatalogMember> span() {
    // Rebuilt on each call, so changes made to bytes after construction are picked up. A new call
    // invalidates the span returned before.
    list.clear();
    for (auto& b : bytes)
      list.push_back({"x.json", {reinterpret_cast<const unsigned char*>(b.data()), b.size()}});
    return list;
  }
};

TEST(FiscalCatalogLoad, CompressedMembersLoad) {
  Members m(Docs{}.texts());
  auto cat = load_fiscal_catalog(m.span());
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->anp_items.size(), 3u);
}

TEST(FiscalCatalogDeathTest, DamagedMemberEndsTheProcess) {
  // Runs the death test in a freshly started copy of the program instead of a bare fork, which is
  // unreliable once a process has several threads; other tests here start some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Members crc(Docs{}.texts());
  // A gzip stream ends with four bytes of CRC-32 and four of length, so 6 from the end is the
  // third CRC byte. XOR with a nonzero value is certain to change it, while the compressed data
  // stays readable.
  crc.bytes[2][crc.bytes[2].size() - 6] ^= 0x55;  // the CRC-32
  // The pattern is a regular expression matched against the child's error output, hence the
  // escaped parentheses and dots.
  EXPECT_EXIT(load_fiscal_catalog_or_exit(crc.span()), ::testing::KilledBySignal(SIGABRT),
              "Falha ao descompactar catálogo fiscal embarcado \\(\\.json\\.gz\\): ");
  Members header(Docs{}.texts());
  // Breaks the gzip signature, so unpacking fails at the start and not at the final checksum.
  header.bytes[0][0] = 'x';
  EXPECT_EXIT(load_fiscal_catalog_or_exit(header.span()), ::testing::KilledBySignal(SIGABRT),
              "Falha ao descompactar catálogo fiscal embarcado \\(\\.json\\.gz\\): ");
  auto texts = Docs{}.texts();
  // Added before compression: the member unpacks correctly, and the failure comes from checking
  // the text.
  texts[1] += "\xff";
  Members utf8(texts);
  EXPECT_EXIT(load_fiscal_catalog_or_exit(utf8.span()), ::testing::KilledBySignal(SIGABRT), "UTF-8");
  texts = Docs{}.texts();
  const std::string d_key = "\"d\":\"Refrigerantes\"";
  // Renaming the key leaves valid JSON of the right types, so what is reported is the missing
  // required field.
  texts[1].replace(texts[1].find(d_key), d_key.size(), "\"e\":\"Refrigerantes\"");
  Members bad(texts);
  EXPECT_EXIT(load_fiscal_catalog_or_exit(bad.span()), ::testing::KilledBySignal(SIGABRT),
              "Falha ao desserializar catálogo fiscal embarcado: struct RawCestItem: chave obrigatória \"d\" ausente");
}

// ---------------------------------------------------------------- lookups

std::vector<std::string> codes_and_lengths(const std::vector<json>& entries) {
  // Folds an entry into one comparable word: "0300700/8" is a CEST matched through an eight-digit
  // prefix, and a final r marks it revoked.
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e["codigo"].get<std::string>() + "/" + std::to_string(e["especificidade"].get<int>()) +
                  (e["revogado"].get<bool>() ? "r" : ""));
  return out;
}

TEST(FiscalCatalogLookup, NcmCestRtcAnpAndCClassTrib) {
  FiscalCatalog cat = Docs{}.load();
  auto a = ncm_catalog_lookup(cat, "2202.10.00");
  ASSERT_TRUE(a);
  // The dotted and the plain code must give the same answer in every field.
  EXPECT_EQ(*a, *ncm_catalog_lookup(cat, "22021000"));
  EXPECT_EQ((*a)["codigoFormatado"], "2202.10.00");
  EXPECT_EQ((*a)["dtFim"], nullptr);
  EXPECT_EQ((*a)["vencido"], false);
  // Items 0, 2 and 3 match through 22021000, 22 and 2202. The revoked item 1 isn't counted, nor is
  // the doubled 22 of item 2.
  EXPECT_EQ((*a)["cestCount"], 3);
  EXPECT_EQ((*a)["cClassTribRtc"], "200003");
  // The CST and the reduction come from following the class code: 22021000 maps to 200003, whose
  // row holds CST 200 and an "ri" of 100.
  EXPECT_EQ((*a)["cstIbsCbsRtc"], "200");
  EXPECT_EQ((*a)["reducaoRtc"], 100.0);
  // Seven digits, ten digits and an unknown code of the right length all give no result; nothing
  // is padded or cut to fit.
  EXPECT_FALSE(ncm_catalog_lookup(cat, "2202100"));
  EXPECT_FALSE(ncm_catalog_lookup(cat, "2202100000"));
  EXPECT_FALSE(ncm_catalog_lookup(cat, "11111111"));
  auto horse = ncm_catalog_lookup(cat, "02050000");
  // No key of the class map fits 0205, so the fields are present but null.
  EXPECT_EQ((*horse)["cClassTribRtc"], nullptr);
  EXPECT_EQ((*horse)["reducaoRtc"], nullptr);

  // Not revoked first, then the longer prefix, then the code; each item once.
  EXPECT_EQ(codes_and_lengths(cests_for_ncm(cat, "22021000")),
            (std::vector<std::string>{"0300700/8", "1500100/4", "1704603/2", "1704603/8r"}));
  // Just the prefix 22 itself applies; the entries under 2202 are longer than the code asked for.
  EXPECT_EQ(codes_and_lengths(cests_for_ncm(cat, "22")), (std::vector<std::string>{"1704603/2"}));
  EXPECT_TRUE(cests_for_ncm(cat, "").empty());
  EXPECT_TRUE(cests_for_ncm(cat, "2").empty());

  auto rtc = rtc_class_for_ncm(cat, "22029900");  // six digits: an unknown class
  ASSERT_TRUE(rtc);
  // 220299 maps to 999999, which has no row, so the CST is taken from the first three digits of
  // the class and the reduction is 0.
  EXPECT_EQ(rtc->cst, "999");
  EXPECT_EQ(rtc->reducao, 0);
  EXPECT_EQ(rtc->fonte, "Classificação LC 214/2025");
  EXPECT_EQ(rtc_class_for_ncm(cat, "22031")->cClassTrib, "000001");  // whole text, then 4 digits
  // Three digits are fewer than the shortest prefix tried.
  EXPECT_FALSE(rtc_class_for_ncm(cat, "220"));
  EXPECT_EQ(rtc_class_for_ncm(cat, "99999999")->cClassTrib, "200003");

  // An ANP product matches by the first four digits: 2710 fits, 2712 doesn't, and a shorter code
  // matches nothing.
  EXPECT_EQ(anp_suggestions_for_ncm(cat, "27101259").size(), 1u);
  EXPECT_EQ(anp_suggestions_for_ncm(cat, "27121000").size(), 0u);
  EXPECT_EQ(anp_suggestions_for_ncm(cat, "271").size(), 0u);

  EXPECT_TRUE(cclass_trib_exists(cat, "000001"));
  EXPECT_FALSE(cclass_trib_exists(cat, ""));
  EXPECT_FALSE(cclass_trib_exists(cat, "123456"));
  EXPECT_FALSE(cclass_trib_exists(cat, "220001"));  // ended 2026-01-01
}

TEST(FiscalCatalogLookup, CestListing) {
  FiscalCatalog cat = Docs{}.load();
  // Without showAll the list holds the compatible items, revoked one last. With showAll, or when
  // nothing is compatible, it is the table in its own order without the revoked item. A limit of 0
  // still gives one item, whereas a negative one doesn't shorten the list. A payload that isn't an
  // object behaves like an empty one.
  struct Case {
    json payload;
    std::vector<std::string> codes;
    int compatible;
  } cases[] = {
      {{{"ncm", "22021000"}}, {"0300700", "1500100", "1704603", "1704603"}, 3},
      {{{"ncm", "22021000"}, {"showAll", true}}, {"0300700", "1704603", "1500100", "0199900"}, 3},
      {{{"ncm", "2"}}, {"0300700", "1704603", "1500100", "0199900"}, 0},
      {{{"ncm", "22021000"}, {"query", "0300"}}, {"0300700"}, 3},
      {{{"ncm", "22021000"}, {"query", "segmento 15"}}, {"1500100"}, 3},
      {{{"ncm", "22021000"}, {"limit", 0}}, {"0300700"}, 3},
      {{{"ncm", "22021000"}, {"limit", -5}}, {"0300700", "1500100", "1704603", "1704603"}, 3},
      {json::array(), {"0300700", "1704603", "1500100", "0199900"}, 0},
  };
  for (const auto& c : cases) {
    json r = cest_by_ncm(cat, c.payload);
    std::vector<std::string> codes;
    for (const auto& e : r["items"]) codes.push_back(e["codigo"]);
    EXPECT_EQ(codes, c.codes) << c.payload.dump();
    // Stays at 3 whatever the query, limit or showAll does to the list, and doesn't include the
    // revoked item.
    EXPECT_EQ(r["compatibleCount"], c.compatible) << c.payload.dump();
    EXPECT_EQ(r["source"], "CEST de teste");
  }
}

// ---------------------------------------------------------------- shipped tables

TEST(FiscalCatalogShipped, TwoFirstCallersCauseOneLoad) {
  const FiscalCatalog* a = nullptr;
  const FiscalCatalog* b = nullptr;
  // Both threads may ask first; the joins must come before a and b are read, since each is written
  // by its own thread.
  std::thread t1([&] { a = &get_fiscal_catalog(); });
  std::thread t2([&] { b = &get_fiscal_catalog(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Holds even if an earlier test in the same process has already loaded the shared tables.
  EXPECT_EQ(fiscal_catalog_loads(), 1);
  EXPECT_EQ(&get_fiscal_catalog(), a);
}

TEST(FiscalCatalogShipped, KnownRows) {
  const FiscalCatalog& cat = get_fiscal_catalog();
  EXPECT_EQ(cat.ncm_updated, "Vigente em 13/08/2026");
  EXPECT_EQ(cat.ncm_ato, "Resolução Gecex nº 926/2026");
  // These counts and texts pin the tables as shipped, so replacing a table means updating them
  // with it.
  EXPECT_EQ(cat.ncm_items.size(), 10515u);
  EXPECT_EQ(cat.cest_items.size(), 996u);
  EXPECT_EQ(cat.cclass_items.size(), 164u);
  // The shipped cBenef and ANP tables have no rows, which is why their searches are tested on the
  // fixture.
  EXPECT_TRUE(cat.cbenef_items.empty());
  EXPECT_TRUE(cat.anp_items.empty());
  EXPECT_EQ(cat.cbenef_source, "Tabela cBenef não incluída nesta versão (nenhum código embarcado).");
  for (const auto& item : cat.ncm_items) {
    // Markup from the source text must not reach a description.
    EXPECT_EQ(item.description.find("<i>"), std::string::npos) << item.code;
    EXPECT_EQ(item.code.size(), 8u);
  }
  EXPECT_EQ((*ncm_catalog_lookup("01012100"))["descricao"], "Cavalos — Reprodutores de raça pura");
  auto quitosan = *ncm_catalog_lookup("39139050");
  EXPECT_EQ(quitosan["dtFim"], "30/09/2026");
  // Compared with the function's own answer for today, so the test passes both before and after
  // that date.
  EXPECT_EQ(quitosan["vencido"], is_expired_date(std::string("30/09/2026")));
  std::vector<std::string> cests;
  for (const auto& e : cests_for_ncm("22021000")) cests.push_back(e["codigo"]);
  // Not in numeric order, because the length of the matching prefix ranks before the code.
  EXPECT_EQ(cests, (std::vector<std::string>{"0300700", "1711000", "1711100", "0301000", "0301100", "0301101",
                                             "2806200", "2806300"}));
  // In the shipped tables every mapped class must exist, unlike the fixture with its deliberate
  // unknown ones; otherwise a lookup would fall back to a CST cut from the code.
  for (const auto& [ncm, code] : cat.ncm_rtc) EXPECT_TRUE(cat.cclass_index.contains(code)) << ncm;
  for (const auto& s : cat.nbs_items) {
    EXPECT_TRUE(cat.cclass_index.contains(s.cclass_trib)) << s.service_code;
    EXPECT_FALSE(s.keyword_tokens.empty()) << s.service_code;
  }
  EXPECT_TRUE(cclass_trib_exists("000001"));
}

std::vector<std::string> ranked(std::string_view query, size_t limit = 5, bool only_valid = false) {
  const FiscalCatalog& cat = get_fiscal_catalog();
  std::vector<std::string> out;
  // A candidate carries an index into ncm_items, so it has to be resolved against the same
  // catalogue it was ranked on.
  for (const auto& m : rank_ncm_candidates(cat, query, {}, limit, only_valid)) out.push_back(cat.ncm_items[m.position].code);
  return out;
}

TEST(FiscalCatalogShipped, NcmRanking) {
  const FiscalCatalog& cat = get_fiscal_catalog();
  auto refri = rank_ncm_candidates(cat, "refrigerante", {}, 5, false);
  // Fatal, because the first two entries are read directly below.
  ASSERT_GE(refri.size(), 2u);
  EXPECT_EQ(cat.ncm_items[refri[0].position].code, "22021000");
  EXPECT_DOUBLE_EQ(refri[0].score, 101.6);
  EXPECT_EQ(refri[0].origin_detail, "Catálogo Varejo · Bebidas — Refrigerantes");
  EXPECT_EQ(match_confidence(refri[0].origin, refri[0].score), 83);
  EXPECT_EQ(cat.ncm_items[refri[1].position].code, "22029900");
  EXPECT_EQ(match_confidence(refri[1].origin, refri[1].score), 77);

  EXPECT_EQ(ranked("AÇÚCAR"), ranked("acucar"));
  auto screws = ranked("parafus", 20);
  // The query is an incomplete word and still has to reach heading 7318; its exact rank is left
  // open.
  EXPECT_TRUE(std::any_of(screws.begin(), screws.end(), [](const std::string& c) { return c.rfind("7318", 0) == 0; }));
  // Code searches: an exact code alone scores 200; a prefix in table order.
  auto exact = rank_ncm_candidates(cat, "2202.10.00", {}, 20, false);
  // An exact code ends the search with a single hit, even with room for 20.
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].score, 200);
  EXPECT_EQ(match_confidence(exact[0].origin, exact[0].score), 86);
  auto heading = ranked("22.02", 20);
  // Table order is ascending by code, so a sorted result shows that the prefix search didn't
  // reorder by score.
  EXPECT_TRUE(std::is_sorted(heading.begin(), heading.end()));
  for (const auto& c : heading) EXPECT_EQ(c.rfind("2202", 0), 0u);
  // Punctuation is dropped first, leaving the prefix 220210, which fits a single code.
  EXPECT_EQ(ranked("2202-10", 20), (std::vector<std::string>{"22021000"}));
  // One word with letters is enough to leave the code search.
  EXPECT_NE(ranked("2202 coca", 3), ranked("2202", 3));  // a text search
  EXPECT_TRUE(ranked("   ").empty());
  // Only valid codes: the ended one drops out.
  EXPECT_EQ(ranked("39139050", 5, false), (std::vector<std::string>{"39139050"}));
  // Empty exactly when the end date has passed, so the expectation follows the calendar and needs
  // no fixed day.
  EXPECT_TRUE(ranked("39139050", 5, true).empty() == is_expired_date(std::string("30/09/2026")));
  EXPECT_FALSE(ranked("cerveja original").empty());
  EXPECT_EQ(ranked("cerveja original", 1), (std::vector<std::string>{"22030000"}));
}

TEST(FiscalCatalogRanking, LocalEvidence) {
  // Columns are description, NCM and CEST. The last three rows must contribute nothing: an
  // all-zero code, an empty description and a code of seven digits.
  std::vector<db::ResultRow> rows = {
      row_of({std::string("Refrigerante Coca Cola 2L"), std::string("2202.10.00"), std::string("03.007.00")}),
      row_of({std::string("Coca Cola lata"), std::string("22021000"), std::string("")}),
      row_of({std::string("Coca"), std::string("00000000"), std::string("")}),
      row_of({std::string(""), std::string("22021000"), std::string("")}),
      row_of({std::string("Cola branca"), std::string("3506100"), std::string("")}),
  };
  auto sim = similar_from_rows(rows, {"coca", "cola"});
  // Both usable rows spell the same NCM, one with dots, and so merge under its digits.
  ASSERT_EQ(sim.size(), 1u);
  const SimilarNcm& s = sim.at("22021000");
  EXPECT_EQ(s.example, "Coca Cola lata");  // 100 beats 88.33
  EXPECT_NEAR(s.similarity, 100.0, 1e-9);
  // The best example comes from the second row, which has no CEST; the one from the first row is
  // kept, reduced to digits.
  EXPECT_EQ(s.cest, "0300700");
  // The first row alone, to show the figure that the second one beats.
  auto first = similar_from_rows({rows[0]}, {"coca", "cola"});
  EXPECT_NEAR(first.at("22021000").similarity, 88.333333, 1e-5);
  // A further product that is not more similar adds 4, up to 120.
  std::vector<db::ResultRow> many(10, rows[1]);
  // Ten equal rows: the first gives 100 and the other nine would add 9 x 4 = 36, but 136 is held
  // at 120.
  EXPECT_NEAR(similar_from_rows(many, {"coca", "cola"}).at("22021000").similarity, 120.0, 1e-9);
  // One of four query words is enough to count, and a null CEST is accepted.
  auto one_word = similar_from_rows({row_of({std::string("Coca"), std::string("22021000"), std::monostate{}})},
                                    {"coca", "cola", "lata", "gelada"});
  EXPECT_NEAR(one_word.at("22021000").similarity, 51.25, 1e-9);
}

TEST(FiscalCatalogShipped, ServiceSearches) {
  // An empty string stands for no result, so a miss shows up as a failed comparison instead of an
  // access to a missing element.
  auto first = [](std::string_view q) {
    auto r = search_services(q, 5);
    return r.empty() ? std::string() : r[0]["cTribNac"].get<std::string>();
  };
  EXPECT_EQ(first("manutenção celular"), "140101");
  EXPECT_EQ(first("corte cabelo"), "060101");
  EXPECT_EQ(first("frete"), "160201");
  EXPECT_EQ(first("consultoria"), "170101");
  auto code = search_services("010101", 5);
  ASSERT_FALSE(code.empty());
  // A complete service code ranks by a fixed score, above the 130 for a mere prefix in the fixture
  // test below.
  EXPECT_EQ(code[0]["score"], 200);
  EXPECT_EQ(code[0]["confianca"], 95);
  EXPECT_EQ(code[0]["nbsFormatado"], "1.1502.10.00");
  auto blank = search_services("  ", 3);
  // A blank query lists services up to the limit, each with a neutral score. A lone hyphen isn't
  // blank, though it normalises to nothing, and finds none.
  ASSERT_EQ(blank.size(), 3u);
  EXPECT_EQ(blank[0]["score"], 50);
  EXPECT_EQ(blank[0]["confianca"], 50);
  EXPECT_TRUE(search_services("-", 5).empty());
}

TEST(FiscalCatalogSearches, FixtureRules) {
  FiscalCatalog cat = Docs{}.load();
  // A service whose class is not in the table.
  auto soft = search_services(cat, "software", 5);
  ASSERT_EQ(soft.size(), 1u);
  // Class 123456 has no row and the search answers with CST 000. This differs from
  // rtc_class_for_ncm, which takes the first three digits of an unknown class.
  EXPECT_EQ(soft[0]["cstIbsCbs"], "000");
  EXPECT_EQ(soft[0]["reducaoRtc"], 0.0);
  EXPECT_EQ(soft[0]["score"], 75);  // a keyword, not in the description
  auto prefix = search_services(cat, "0101", 5);
  // 140101 also contains 0101, but at its end; only the start of the code counts.
  ASSERT_EQ(prefix.size(), 1u);
  EXPECT_EQ(prefix[0]["score"], 130);
  // A query of stop words only: the phrase part.
  auto phrase = search_services(cat, "de", 5);
  // Both descriptions contain "de", so each service is found even though the query leaves no
  // search words.
  ASSERT_EQ(phrase.size(), 2u);
  EXPECT_EQ(phrase[0]["score"], 40);

  // cClassTrib: the second pass ignores the CST for a code typed in full.
  auto cc = search_cclass_trib(cat, {{"cst", "000"}, {"query", "200003"}});
  ASSERT_EQ(cc["items"].size(), 1u);
  EXPECT_EQ(cc["items"][0]["codigo"], "200003");
  EXPECT_EQ(cc["items"][0]["reducaoRtc"], 100.0);
  // A partial code stays bound by the CST filter, so the class under CST 200 isn't offered.
  EXPECT_TRUE(search_cclass_trib(cat, {{"cst", "000"}, {"query", "20"}})["items"].empty());
  // No filter lists the ended class as well; it is flagged as expired, not hidden.
  EXPECT_EQ(search_cclass_trib(cat, json::object())["items"].size(), 3u);
  // As with the CEST listing, a limit of 0 is raised to one.
  EXPECT_EQ(search_cclass_trib(cat, {{"limit", 0}})["items"].size(), 1u);
  EXPECT_EQ(search_cclass_trib(cat, {{"query", "220001"}})["items"][0]["vencido"], true);
  EXPECT_EQ(search_cclass_trib(cat, {{"query", "cesta basica"}})["items"].size(), 1u);

  // cBenef: a state of two letters, else the company's; ALL always; CST filter.
  int asked = 0;
  // Stands in for the company's state and counts its calls, so the test can tell whether it was
  // needed at all.
  auto company = [&] {
    ++asked;
    return std::string("PR");
  };
  json rs = search_cbenef(cat, {{"uf", " rs "}}, company);
  // Blanks are trimmed and the letters raised before the length is judged, so the state is
  // accepted and the company isn't asked.
  EXPECT_EQ(rs["uf"], "RS");
  // The RS row plus the one under ALL.
  EXPECT_EQ(rs["items"].size(), 2u);
  EXPECT_EQ(asked, 0);
  json rio = search_cbenef(cat, {{"uf", "rio"}}, company);
  EXPECT_EQ(rio["uf"], "PR");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(search_cbenef(cat, {{"uf", "É"}}, company)["uf"], "PR");  // one letter in two bytes
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(search_cbenef(cat, {{"uf", "PR"}, {"cst", "20"}}, company)["items"].size(), 1u);  // the ALL row
  // showAll lifts the state filter, so the RS row appears too.
  EXPECT_EQ(search_cbenef(cat, {{"uf", "PR"}, {"showAll", true}}, company)["items"].size(), 3u);
  // The query applies to the ALL row as well, which doesn't contain the word.
  EXPECT_EQ(search_cbenef(cat, {{"uf", "PR"}, {"query", "hortifruti"}}, company)["items"].size(), 1u);

  // ANP: the NCM's products first, then by code.
  json anp = search_anp(cat, {{"ncm", "22071010"}});
  // 22071010 begins with the product's 2207, which lifts the highest code to the front; the
  // remaining products follow in ascending order.
  EXPECT_EQ(anp["items"][0]["codigo"], "810101001");
  EXPECT_EQ(anp["items"][1]["codigo"], "210203001");
  json none = search_anp(cat, {{"ncm", "271"}});
  // Three digits are too few to match, so the list is purely by code.
  EXPECT_EQ(none["items"][0]["codigo"], "210203001");
  // Both words must occur in the search text, but they needn't be adjacent: it reads "gasolina c
  // comum".
  EXPECT_EQ(search_anp(cat, {{"query", "gasolina comum"}})["items"].size(), 1u);
}

}  // namespace
}  // namespace qv::fiscal
