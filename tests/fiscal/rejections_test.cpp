// The rejection catalogue (the built-in data set and the reader on damaged
// data), code extraction, classification and labels, the diagnosis report,
// the national NFS-e error reader and the emission pre-validation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fiscal/rejections/adn_error.hpp"
#include "fiscal/rejections/fiscal_prevalidation.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"
#include "fiscal/rejections/rejection_codes.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// Compresses the whole text in a single deflate call, so the reader under test gets a genuine gzip
// member around whatever JSON a case supplies. A damaged JSON text then passes decompression and
// fails in the parsing stage, where the test wants it to fail.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
  // own zlib wrapper.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream and gives the largest output that one finishing call
  // can produce. With less room, deflate would return Z_OK with output still pending, and the
  // Z_STREAM_END check below would fail.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // zlib's next_in pointer is not const in its default declaration, hence the const_cast; deflate
  // only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Without this cut the member would be followed by
  // leftover zero bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Runs a JSON text through the same path as the built-in data: gzip, then build_rejection_catalog.
// The reader receives a view into gz, so gz has to stay alive until the call returns.
std::expected<RejectionCatalog, std::string> build_from_text(const std::string& text) {
  std::string gz = gzip(text);
  return build_rejection_catalog({reinterpret_cast<const unsigned char*>(gz.data()), gz.size()});
}

// The first dereference opens the expected, the second follows the pointer inside it. The
// reference stays usable after the local c is gone because the pointer leads to the one shared
// catalogue, which the thread test below checks.
const RejectionCatalog& catalog() {
  auto c = load_rejection_catalog();
  EXPECT_TRUE(c) << c.error();
  return **c;
}

// A fragment without the outer braces, so each case can add its own items and close the object, or
// leave it broken on purpose. It holds both version and source because a meta block lacking source
// is refused.
const std::string kMeta = R"("meta": {"version": "t", "source": "s"})";

// ------------------------------------------------------------------ catalogue

TEST(RejectionCatalog, EmbeddedMemberAndOneBuild) {
  auto bytes = embedded_rejection_catalog();
  // A gzip member has a fixed header of 10 bytes and a trailer of 8, so anything of 18 bytes or
  // fewer cannot hold data. This is an ASSERT because the lines below index into the bytes.
  ASSERT_GT(bytes.size(), 18u);
  // 1f 8b is the gzip magic number. Byte 3, tested below, holds the header flags.
  EXPECT_EQ(bytes[0], 0x1f);
  EXPECT_EQ(bytes[1], 0x8b);
  EXPECT_EQ(bytes[3] & 0x08, 0x08);  // FNAME
  EXPECT_EQ(bytes[4] | bytes[5] | bytes[6] | bytes[7], 0);  // no time stamp
  // The stored file name starts right after the 10 fixed header bytes and ends with a NUL, which
  // is where the std::string constructor stops. The offset holds as long as the header has no
  // extra field before the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 10), "rejeicoes_sefaz.json");

  // First in this file, so that the eight threads are the first users.
  EXPECT_EQ(rejection_catalog_builds(), 0);
  // The build count belongs to the whole process, so the check for zero above depends on this test
  // running before any other use of the catalogue. Shuffling the tests, or loading the catalogue
  // in an earlier one, makes it fail.
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own slot: no lock is needed and no
  // reallocation can happen while the threads run. The lambda takes i by value because the loop
  // goes on changing it.
  std::vector<const RejectionCatalog*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto c = load_rejection_catalog();
      seen[i] = c ? *c : nullptr;
    });
  // The joins must come before seen is read; they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Needed beside the loop above: if all eight loads failed, the eight null pointers would be
  // equal and the loop would pass.
  EXPECT_NE(seen[0], nullptr);
  // Eight simultaneous first calls must share one build instead of each parsing the data.
  EXPECT_EQ(rejection_catalog_builds(), 1);
}

// Pins the shipped data by its counts, so any change to the data set shows up here and the numbers
// must be updated with it. The total of 107 is the data set's own 106 entries plus the built-in
// MEI_NFF, which is appended last.
TEST(RejectionCatalog, BuiltInDataSet) {
  const RejectionCatalog& cat = catalog();
  EXPECT_EQ(cat.meta.version, "2026.1");
  EXPECT_EQ(cat.meta.source, "MOC 7.0 + NTs SEFAZ (2023.002 / 2024.001 / 2025.002) + ADN NFS-e Nacional");
  EXPECT_EQ(cat.entries.size(), 107u);
  EXPECT_EQ(cat.index_by_code.size(), 107u);
  EXPECT_EQ(cat.search_texts.size(), 107u);
  EXPECT_EQ(cat.entries.back().c, "MEI_NFF");

  // The vocabularies over the data set's own 106 entries.
  std::map<std::string, int> cat_n, sev, act, models;
  int rmn = 0, with_r = 0, with_ref = 0, with_label = 0;
  std::vector<std::string> not_rmn, rules, refs;
  // Stops one short of the end to leave out MEI_NFF: with 107 entries, i runs from 0 to 105. The
  // entry has a severity, an action and a label of its own that would upset the counts below.
  for (std::size_t i = 0; i + 1 < cat.entries.size(); ++i) {
    const RejectionEntry& e = cat.entries[i];
    ++cat_n[e.cat], ++sev[e.sev], ++act[e.act];
    std::string m;
    // Joins the models in stored order, so "55,65" and "65,55" are counted as different keys. Two
    // entries do use the second order.
    for (const auto& x : e.m) m += (m.empty() ? "" : ",") + x;
    ++models[m];
    // push_back returns void, so the comma with 0 gives this arm the int type that the other arm
    // has. Every entry thus adds either to the count or to the list: 92 and 14 make 106.
    e.rmn ? ++rmn : (not_rmn.push_back(e.c), 0);
    if (!e.r.empty()) ++with_r, rules.push_back(e.c + "=" + e.r);
    if (!e.ref.empty()) {
      ++with_ref, refs.push_back(e.c);
      // Stops the test before the two index accesses below could run past a shorter list.
      ASSERT_EQ(e.ref.size(), 2u) << e.c;
      EXPECT_EQ(e.ref[0].label, "Consultar CCC (SVRS)");
      EXPECT_EQ(e.ref[1].label, "Consultar SINTEGRA");
    }
    if (!e.acao_label.empty()) ++with_label;
    EXPECT_FALSE(e.exp.empty()) << e.c;
    EXPECT_FALSE(e.p.empty()) << e.c;
  }
  // Each of the vocabulary maps must add up to 106. Here 24 + 17 + 15 + 14 + 11 + 8 + 5 + 5 + 4 +
  // 2 + 1 does, and the severities do with 76 + 25 + 5. An entry moved between categories changes
  // two counts.
  EXPECT_EQ(cat_n, (std::map<std::string, int>{{"PRODUTO_TRIBUTACAO", 24}, {"EMITENTE", 17}, {"CERTIFICADO_CSC", 15},
                                               {"DESTINATARIO", 14}, {"PAGAMENTO_TOTAIS", 11}, {"EVENTOS_INUT", 8},
                                               {"SCHEMA_XML", 5}, {"SEFAZ_INDISPONIVEL", 5}, {"NUMERACAO", 4},
                                               {"REFORMA_TRIBUTARIA", 2}, {"NFSE_ADN", 1}}));
  EXPECT_EQ(sev, (std::map<std::string, int>{{"CORRIGIVEL", 76}, {"CRITICA", 25}, {"TEMPORARIA", 5}}));
  EXPECT_EQ(act, (std::map<std::string, int>{{"ABRIR_REEMISSAO", 30}, {"ABRIR_PRODUTO", 25},
                                             {"ABRIR_EMPRESA_FISCAL", 22}, {"ABRIR_CERTIFICADO_CSC", 14},
                                             {"CONSULTAR_STATUS_SEFAZ", 6}, {"CONTATAR_CONTABILIDADE", 5},
                                             {"ABRIR_INUTILIZACAO", 4}}));
  EXPECT_EQ(models, (std::map<std::string, int>{
                        {"55,65", 67}, {"65,55", 2}, {"55", 15}, {"NFSE", 11}, {"65", 10}, {"55,65,NFSE", 1}}));
  EXPECT_EQ(rmn, 92);
  // Sorted as text before comparing, so the order of the entries in the data set does not matter;
  // "E0035" comes last because letters sort after digits.
  std::sort(not_rmn.begin(), not_rmn.end());
  EXPECT_EQ(not_rmn, (std::vector<std::string>{"204", "206", "241", "256", "301", "302", "303", "501", "539", "563",
                                               "573", "580", "594", "E0035"}));
  EXPECT_EQ(with_r, 5);
  // Unlike the two sorted lists, this one is compared in data set order, which is why 781 stands
  // before 209.
  EXPECT_EQ(rules, (std::vector<std::string>{"203=1C17-34", "781=1C17-38", "209=C17-10", "778=I05-10",
                                             "806=I05c-10"}));
  EXPECT_EQ(with_ref, 12);
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"203", "209", "210", "230", "231", "234", "245", "301", "302", "303",
                                            "728", "781"}));
  // None of the data set's own entries brings an action label, so their labels come from the
  // action code. MEI_NFF, left out of this loop, is the entry that has one.
  EXPECT_EQ(with_label, 0);

  // The rows the screens lean on.
  const RejectionEntry* e204 = rejection_catalog_entry(cat, "204");
  ASSERT_TRUE(e204);
  EXPECT_EQ(e204->exp, "Já existe uma nota autorizada na SEFAZ com exatamente a mesma Chave de Acesso (mesma série e número).");
  EXPECT_EQ(e204->p.size(), 3u);
  EXPECT_FALSE(e204->rmn);
  // Pins the number of recommended steps for a few codes, the textual NET_ERR and E0001 among
  // them.
  for (auto [code, steps] : std::vector<std::pair<const char*, std::size_t>>{
           {"203", 5}, {"501", 2}, {"778", 3}, {"108", 2}, {"NET_ERR", 3}, {"E0001", 2}, {"1001", 2}})
    EXPECT_EQ(rejection_catalog_entry(cat, code)->p.size(), steps) << code;
  EXPECT_EQ(rejection_catalog_entry(cat, "NET_ERR")->exp,
            "O sistema não conseguiu estabelecer conexão segura (HTTPS/mTLS) com o servidor fiscal.");
}

// Lookups trim blanks and ignore case but otherwise compare the code as text: " 203 " and "e0160"
// are found, while "0203" is not. classify_rejection differs here, since it reads "0203" as the
// number 203.
TEST(RejectionCatalog, LookupsAndSearchTexts) {
  const RejectionCatalog& cat = catalog();
  ASSERT_TRUE(rejection_catalog_entry(cat, " 203 "));
  EXPECT_EQ(rejection_catalog_entry(cat, " 203 ")->c, "203");
  ASSERT_TRUE(rejection_catalog_entry(cat, "e0160"));
  EXPECT_EQ(rejection_catalog_entry(cat, "e0160")->c, "E0160");
  const RejectionEntry* mei = rejection_catalog_entry(cat, "mei_nff");
  ASSERT_TRUE(mei);
  EXPECT_EQ(mei->acao_label, "Ver Regime Tributário nas Configurações");
  EXPECT_EQ(mei->sev, "MEDIA");
  EXPECT_EQ(mei->act, "ABRIR_CONFIG_FISCAL");
  EXPECT_EQ(mei->p.size(), 4u);
  EXPECT_FALSE(rejection_catalog_entry(cat, "0203"));
  EXPECT_FALSE(rejection_catalog_entry(cat, ""));
  // The index gives a position that is valid in both entries and search_texts; the two vectors run
  // in parallel and must keep the same order and length.
  std::size_t i203 = cat.index_by_code.at("203");
  // Search texts begin with the code and are normalised to lower case without accents or
  // punctuation, a separator becoming a single blank. "Emitente / Credenciamento SEFAZ" therefore
  // turns up as "emitente credenciamento sefaz", and a query has to be normalised the same way to
  // match.
  EXPECT_TRUE(cat.search_texts[i203].starts_with("203 emissor nao habilitado para emissao da nf e"))
      << cat.search_texts[i203];
  // The category label is part of every search text.
  EXPECT_NE(cat.search_texts[i203].find("emitente credenciamento sefaz"), std::string::npos);
}

// Covers the accepted spellings of an item (long keys, short keys, positional array), the point at
// which MEI_NFF is added, and the errors for texts that must be refused as a whole.
TEST(RejectionCatalog, ReaderRules) {
  // Long keys only: the optional fields take their defaults.
  auto longs = build_from_text("{" + kMeta + R"(, "items": [{"codigo": "1", "titulo": "T", "categoria": "C",
      "severidade": "S", "explicacao": "E", "acao": "A", "outra": 5}]})");
  // The unknown key "outra" is ignored, so extra fields in the data do not make the load fail.
  ASSERT_TRUE(longs) << longs.error();
  const RejectionEntry& e = longs->entries[0];
  EXPECT_EQ(e.c, "1");
  EXPECT_TRUE(e.m.empty() && e.p.empty() && e.acao_label.empty() && e.r.empty() && e.ref.empty());
  EXPECT_FALSE(e.rmn);
  EXPECT_EQ(longs->entries.size(), 2u);  // the built-in MEI_NFF appended

  // Short positional arrays take the defaults of the missing trailing fields.
  auto positional = build_from_text("{" + kMeta + R"(, "items": [["9", "T", "C", "S", ["65"], "E", ["p"], "A"],
      ["8", "T", "C", "S", [], "E", [], "A", "", true, "R", [["l", "u"]]]]})");
  ASSERT_TRUE(positional) << positional.error();
  // In the positional form the place decides the field: the fifth value is the model list, the
  // tenth is rmn and the twelfth holds the references as label and url pairs. The first array
  // stops after eight values, so its rmn falls back to false; the second gives all twelve.
  EXPECT_EQ(positional->entries[0].m, std::vector<std::string>{"65"});
  EXPECT_FALSE(positional->entries[0].rmn);
  EXPECT_TRUE(positional->entries[1].rmn);
  ASSERT_EQ(positional->entries[1].ref.size(), 1u);
  EXPECT_EQ(positional->entries[1].ref[0].url, "u");

  // A data set holding "mei_nff" gets no built-in entry.
  auto own_mei = build_from_text("{" + kMeta + R"(, "items": [{"c": "mei_nff", "t": "T", "cat": "C", "sev": "S",
      "exp": "E", "act": "A"}]})");
  // The check for an existing MEI_NFF ignores case, so the lower-case entry counts and the
  // catalogue stays at one item. Compare the two entries of the long-key case above, where it was
  // appended.
  ASSERT_TRUE(own_mei);
  EXPECT_EQ(own_mei->entries.size(), 1u);

  const std::string parse_fail = "Falha ao parsear JSON de rejeições fiscais";
  // Each text breaks one rule, and one bad item fails the whole load instead of being skipped. The
  // case with "c": 1 shows that a numeric code is refused and not turned into text.
  for (const std::string& bad : std::vector<std::string>{
           "{" + kMeta + R"(, "items": [{"codigo": "1", "titulo": "T", "categoria": "C", "severidade": "S",
               "explicacao": "E"}]})",                                                          // no "acao"
           "{" + kMeta + R"(, "items": [{"c": "1", "codigo": "1", "t": "T", "cat": "C", "sev": "S", "exp": "E",
               "act": "A"}]})",                                                                 // short and long key
           "{" + kMeta + R"(, "items": [{"c": "1", "c": "2", "t": "T", "cat": "C", "sev": "S", "exp": "E",
               "act": "A"}]})",                                                                 // the same key twice
           "{" + kMeta + R"(, "items": [["1", "T", "C", "S", [], "E"]]})",                       // array missing "act"
           std::string(R"({"meta": {"version": "t"}, "items": []})"),                                       // no source
           "{" + kMeta + R"(, "items": [{"c": 1, "t": "T", "cat": "C", "sev": "S", "exp": "E", "act": "A"}]})",
           "{" + kMeta + ", \"items\": [",                                                       // broken JSON
       }) {
    auto r = build_from_text(bad);
    ASSERT_FALSE(r) << bad;
    // The fixed prefix is followed by a detail that is not pinned, so a different parser wording
    // does not break the test.
    EXPECT_TRUE(r.error().starts_with(parse_fail + ": ")) << r.error();
  }
  // Bytes that are not gzip fail one stage earlier than the cases above and carry their own
  // message, which keeps a damaged archive apart from damaged JSON.
  std::string junk = "not gzip at all";
  auto broken = build_rejection_catalog({reinterpret_cast<const unsigned char*>(junk.data()), junk.size()});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Falha ao descomprimir catálogo de rejeições fiscais: ")) << broken.error();
}

// --------------------------------------------------------------- code rules

TEST(RejectionCodes, ExtractFromRealTexts) {
  // An absent code differs from an empty one, so code is optional. An absent want means that the
  // inputs must yield no code at all.
  struct Case {
    std::optional<std::string> code;
    std::string message, xml;
    std::optional<std::string> want;
  };
  // The outer 104 only reports on the batch, while the document's own result sits in the inner
  // element. The reader has to get past the first cStat to reach 778.
  const std::string batch =
      "<retEnviNFe><cStat>104</cStat><xMotivo>Lote processado</xMotivo><protNFe><infProt><cStat>778</cStat>"
      "</infProt></protNFe></retEnviNFe>";
  // Success codes and HTTP statuses must not pass for rejections: a given " 100 " yields to the
  // 204 in the message, "[400]" is passed over in favour of "[539]", and "[500] erro interno"
  // gives nothing. An E code needs exactly four digits and a clear start, so "E00012" and "xE0001"
  // both fail. A failed request to a URL becomes NET_ERR. A number after "Campo" in an HTTP 422
  // text is not a code, but a 539 directly after "(HTTP 400)" is.
  const std::vector<Case> cases = {
      {{}, "Rejeição 539: Duplicidade de NF-e com diferença na Chave de Acesso", "", "539"},
      {{}, "Falha [400] ao validar: regra [539] violada", "", "539"},
      {{}, "[100] autorizado, mas item [1001] recusado", "", "1001"},
      {" 100 ", "Rejeição: 204 Duplicidade de NF-e", "", "204"},
      {"e0160", "", "", "E0160"},
      {{}, "O ADN recusou a DPS com o código E0035 (duplicidade)", "", "E0035"},
      {{}, "539 - Duplicidade", "", "539"},
      {{}, "2026 Serviço interrompido", "", std::nullopt},
      {{}, "", batch, "778"},
      {{}, "", "<retConsSitNFe><cStat>100</cStat></retConsSitNFe>", std::nullopt},
      {{}, "", "", std::nullopt},
      {{}, "error sending request for url (https://nfe.sefaz.sp.gov.br/ws/nfeautorizacao4.asmx)", "", "NET_ERR"},
      {{}, "Servidor respondeu HTTP 500", "", std::nullopt},
      {{}, "[500] erro interno", "", std::nullopt},
      {{}, "Código de erro 9 e depois 4321", "", std::nullopt},  // 4321 starts past the 18-byte window
      {{}, "cStat=778 NCM inexistente", "", "778"},
      {{}, "Falha E00012 e xE0001", "", std::nullopt},
      {{}, "Rejeição ADN (HTTP 400): Campo dCompet invalido", "", std::nullopt},
      {{}, "Rejeição ADN (http 422): Campo 2345 invalido", "", std::nullopt},
      {{}, "Rejeição (HTTP 400) 539: Duplicidade", "", "539"},
  };
  for (const Case& c : cases) {
    // The function takes an optional view while the table owns strings, so the value is converted
    // by hand and an absent code stays absent. The view points into the table entry, which
    // outlives the call.
    std::optional<std::string_view> code;
    if (c.code) code = *c.code;
    EXPECT_EQ(extract_rejection_code(code, c.message, c.xml), c.want) << c.message << " | " << c.xml;
  }
}

TEST(RejectionCodes, ClassificationAndLabels) {
  // The expected category and action are the classifier's own vocabulary, which differs in part
  // from the catalogue's: CERTIFICADO here against CERTIFICADO_CSC there.
  struct Case {
    std::string code, category, action;
  };
  // The rows probe the edges of the rules. Numbers parse as unsigned 32-bit values: "0203" and
  // "+203" equal 203, "-203" falls to OUTROS, 4294967295 still counts as a number and 4294967296
  // overflows into OUTROS. Neighbours mark where a range ends, such as 609 against 610 and 1999
  // against 2000. Texts like "ERRO" and "x999" go to the national NFS-e by their first letter, in
  // either case.
  for (const Case& c : std::vector<Case>{
           {"298", "CERTIFICADO", "EDITAR_CERTIFICADO"},
           {"280", "CERTIFICADO", "EDITAR_CERTIFICADO"},
           {"299", "PRODUTO_TRIBUTACAO", "REEMITIR_CORRIGINDO"},
           {"0203", "EMITENTE", "VERIFICAR_CREDENCIAMENTO"},
           {"+203", "EMITENTE", "VERIFICAR_CREDENCIAMENTO"},
           {"-203", "OUTROS", "REEMITIR_CORRIGINDO"},
           {"MEI_NFF", "OUTROS", "REEMITIR_CORRIGINDO"},
           {"", "OUTROS", "REEMITIR_CORRIGINDO"},
           {"ERRO", "NFSE_NACIONAL", "EDITAR_EMPRESA"},
           {"x999", "NFSE_NACIONAL", "EDITAR_EMPRESA"},
           {"NET_ERR", "SEFAZ_INDISPONIVEL", "VERIFICAR_SEFAZ"},
           {"656", "NUMERACAO_DUPLICIDADE", "INUTILIZAR_FAIXA"},
           {"233", "DESTINATARIO", "REEMITIR_CORRIGINDO"},
           {"609", "DESTINATARIO", "REEMITIR_CORRIGINDO"},
           {"610", "PRODUTO_TRIBUTACAO", "REEMITIR_CORRIGINDO"},
           {"463", "SCHEMA_XML", "EDITAR_EMPRESA"},
           {"594", "PRAZO_EVENTO", "ABRIR_CONFIG_FISCAL"},
           {"1999", "REFORMA_TRIBUTARIA", "EDITAR_PRODUTO"},
           {"2000", "PRODUTO_TRIBUTACAO", "REEMITIR_CORRIGINDO"},
           {"4294967295", "PRODUTO_TRIBUTACAO", "REEMITIR_CORRIGINDO"},
           {"4294967296", "OUTROS", "REEMITIR_CORRIGINDO"},
       }) {
    RejectionClassification r = classify_rejection(c.code);
    EXPECT_EQ(r.category, c.category) << c.code;
    EXPECT_EQ(r.action, c.action) << c.code;
  }
  // The text for an empty code is also the title of the empty-context report tested below. "E1"
  // shows that the classifier does not ask for four digits, although code extraction does.
  EXPECT_EQ(classify_rejection("").description, "Rejeição fiscal retornada pelo fisco");
  EXPECT_EQ(classify_rejection("E1").description, "Rejeição na validação da NFS-e Nacional (ADN)");

  // Classifier names and catalogue names share their labels, so NUMERACAO and
  // NUMERACAO_DUPLICIDADE read the same on screen. Category names are trimmed and matched without
  // regard to case; an empty name gets the same label as OUTROS.
  std::map<std::string, std::string> categories = {
      {"EMITENTE", "Emitente / Credenciamento SEFAZ"}, {" nfse_adn", "NFS-e Nacional (ADN)"},
      {"NFSE_NACIONAL", "NFS-e Nacional (ADN)"},       {"NUMERACAO", "Numeração / Duplicidade"},
      {"NUMERACAO_DUPLICIDADE", "Numeração / Duplicidade"}, {"SCHEMA_XML", "Estrutura XML / Schema / Assinatura"},
      {" certificado_csc ", "Certificado Digital A1/A3 e CSC"}, {"CERTIFICADO", "Certificado Digital A1/A3 e CSC"},
      {"DESTINATARIO", "Destinatário / Tomador"},      {"PRAZO_EVENTO", "Prazo / Eventos / Inutilização"},
      {"EVENTOS_INUT", "Prazo / Eventos / Inutilização"}, {"PAGAMENTO_TOTAIS", "Pagamentos / Totais da Nota"},
      {"PRODUTO_TRIBUTACAO", "Produto / NCM / CEST / CFOP / Impostos"},
      {"REFORMA_TRIBUTARIA", "Reforma Tributária (IBS / CBS / RTC)"},
      {"SEFAZ_INDISPONIVEL", "Comunicação / SEFAZ Indisponível"}, {"OUTROS", "Outras Rejeições"},
      {"", "Outras Rejeições"}};
  for (const auto& [k, label] : categories) EXPECT_EQ(rejection_category_label(k), label) << k;
  // Action names, unlike category names, must match exactly: "editar_empresa" and "
  // EDITAR_EMPRESA" both get the general label. So do the catalogue's ABRIR_PRODUTO and
  // ABRIR_REEMISSAO.
  std::map<std::string, std::string> actions = {
      {"EDITAR_EMPRESA", "Abrir Configurações da Empresa Fiscal"},
      {"ABRIR_EMPRESA_FISCAL", "Abrir Configurações da Empresa Fiscal"},
      {"ABRIR_PRODUTOS", "Revisar Cadastro do Produto"}, {"EDITAR_PRODUTO", "Revisar Cadastro do Produto"},
      {"VERIFICAR_SEFAZ", "Consultar Status SEFAZ"}, {"CONSULTAR_STATUS_SEFAZ", "Consultar Status SEFAZ"},
      {"INUTILIZAR_FAIXA", "Abrir Inutilização / Numeração"}, {"ABRIR_INUTILIZACAO", "Abrir Inutilização / Numeração"},
      {"ABRIR_CERTIFICADO", "Abrir Certificado Digital / CSC"},
      {"EDITAR_CERTIFICADO", "Abrir Certificado Digital / CSC"},
      {"ABRIR_DESTINATARIO", "Corrigir e Reemitir Nota"}, {"REEMITIR_CORRIGINDO", "Corrigir e Reemitir Nota"},
      {"VERIFICAR_CREDENCIAMENTO", "Verificar Ambiente / Credenciamento"},
      {"editar_empresa", "Abrir Configurações Fiscais"}, {"ABRIR_PRODUTO", "Abrir Configurações Fiscais"},
      {"ABRIR_REEMISSAO", "Abrir Configurações Fiscais"}, {" EDITAR_EMPRESA", "Abrir Configurações Fiscais"}};
  for (const auto& [k, label] : actions) EXPECT_EQ(rejection_action_label(k), label) << k;

  // The catalogue's category comes first and the classifier's is the fallback. " e0002 " gives
  // CERTIFICADO_CSC, where the classifier alone would say NFSE_NACIONAL; 656 gives a name that
  // only the classifier uses.
  EXPECT_EQ(rejection_category(std::nullopt, ""), "OUTROS");
  EXPECT_EQ(rejection_category("656", ""), "NUMERACAO_DUPLICIDADE");
  EXPECT_EQ(rejection_category(" e0002 ", ""), "CERTIFICADO_CSC");
  // A code passed in is taken as it stands, so 100 is classified like any other number even though
  // extraction would pass over it. Only a missing or empty code makes the function search the
  // message, as in the last line.
  EXPECT_EQ(rejection_category("100", ""), "PRODUTO_TRIBUTACAO");
  EXPECT_EQ(rejection_category("539", ""), "NUMERACAO");
  EXPECT_EQ(rejection_category("", "Rejeição 539: Duplicidade"), "NUMERACAO");
}

// ---------------------------------------------------------------- diagnosis

TEST(RejectionDiagnosis, EmptyContextReport) {
  // With nothing known the report must still be complete: the code becomes DESCONHECIDO, the
  // classifier supplies category and action, and the general explanation and steps stand in for a
  // catalogue entry.
  json d = build_rejection_diagnosis(RejectionContext{});
  EXPECT_EQ(d["codigo"], "DESCONHECIDO");
  EXPECT_EQ(d["categoria"], "OUTROS");
  EXPECT_EQ(d["categoriaLabel"], "Outras Rejeições");
  EXPECT_EQ(d["titulo"], "Rejeição fiscal retornada pelo fisco");
  EXPECT_EQ(d["acaoSugerida"], "REEMITIR_CORRIGINDO");
  EXPECT_EQ(d["acaoLabel"], "Corrigir e Reemitir Nota");
  EXPECT_EQ(d["severidade"], "MEDIA");
  EXPECT_EQ(d["catalogado"], false);
  EXPECT_EQ(d["podeReemitirMesmoNumero"], true);
  EXPECT_TRUE(d["itemAfetado"].is_null());
  EXPECT_EQ(d["referencias"].size(), 1u);
  EXPECT_EQ(d["referencias"][0]["label"], "Portal Nacional NF-e (MOC / Notas Técnicas)");
  // Compared in full to pin layout and wording. With an empty context there is no line for the
  // document, the issuer, the environment or the item, and no line break after the last step.
  EXPECT_EQ(d["textoContabilidade"],
            "=== DIAGNÓSTICO DE REJEIÇÃO FISCAL (Quintavelor) ===\n"
            "Código: [DESCONHECIDO] Rejeição fiscal retornada pelo fisco\n"
            "Categoria: Outras Rejeições\n"
            "\n"
            "Resumo: A SEFAZ/ADN retornou o código DESCONHECIDO com a mensagem oficial abaixo. Revise os dados "
            "cadastrais, tributários ou do item citado e reenvie.\n"
            "Passos recomendados:\n"
            "  1. Leia atentamente a mensagem oficial retornada pelo fisco abaixo.\n"
            "  2. Se houver indicação de item ([nItem:X]), revise NCM, CEST, CFOP e alíquotas no cadastro do produto.\n"
            "  3. Caso a rejeição mencione emitente, IE, CSC ou credenciamento, valide em Configurações Fiscais ou "
            "com a contabilidade.\n"
            "  4. Use 'Copiar Diagnóstico para Contabilidade' para enviar todos os dados técnicos ao contador.");
  EXPECT_EQ(d["mostrarDiagnosticoCredenciamento"], false);
}

TEST(RejectionDiagnosis, CatalogueItemsAndDocumentLine) {
  // For a catalogued code the report follows the entry: the false value for reusing the number
  // matches the entry's rmn, and the action is the entry's own.
  RejectionContext c204;
  c204.code = "204";
  json d = build_rejection_diagnosis(c204);
  EXPECT_EQ(d["catalogado"], true);
  EXPECT_EQ(d["podeReemitirMesmoNumero"], false);
  EXPECT_EQ(d["acaoSugerida"], "ABRIR_EMPRESA_FISCAL");
  EXPECT_EQ(d["acaoLabel"], "Abrir Configurações da Empresa Fiscal");

  // Two ways to a label: E0001 has none of its own, so its action code is translated, while
  // MEI_NFF brings one that is used directly.
  RejectionContext reemit;
  reemit.code = "E0001";
  EXPECT_EQ(build_rejection_diagnosis(reemit)["acaoLabel"], "Abrir Configurações Fiscais");
  RejectionContext mei;
  mei.code = "MEI_NFF";
  EXPECT_EQ(build_rejection_diagnosis(mei)["acaoLabel"], "Ver Regime Tributário nas Configurações");

  // Two items, so that the test fails if the first is taken instead of the one named in the
  // message. The doubly escaped "&amp;lt;" must be decoded once only, giving "&lt;" and not "<";
  // the blank before the name is trimmed.
  const std::string xml =
      "<NFe><det nItem=\"1\"><prod><cProd>9</cProd><xProd>Outro</xProd></prod></det>"
      "<det nItem=\"2\"><prod><cProd>123</cProd><xProd> A &amp; B &amp;lt;</xProd><NCM>22021000</NCM>"
      "<CFOP>5102</CFOP><uCom>UN</uCom><vProd>10.00</vProd></prod></det></NFe>";
  RejectionContext item;
  item.message = "Rejeição 778: NCM inexistente [nItem:2]";
  item.sent_xml = xml;
  json di = build_rejection_diagnosis(item);
  // Tags absent from the XML come out as empty strings rather than null, and nItem is a number
  // while the other values stay text.
  EXPECT_EQ(di["itemAfetado"], (json{{"nItem", 2}, {"codigo", "123"}, {"descricao", "A & B &lt;"}, {"ncm", "22021000"},
                                     {"cest", ""}, {"cfop", "5102"}, {"unidade", "UN"}, {"valor", "10.00"},
                                     {"cClassTrib", ""}}));
  // CEST is present but empty here, so nothing is printed between the colon and the bar. A key
  // that is missing altogether prints as "-", as the caller's own item shows further down.
  EXPECT_NE(di["textoContabilidade"].get<std::string>().find(
                "Item Afetado (#2): A & B &lt; (Cód: 123 | NCM: 22021000 | CEST:  | CFOP: 5102)"),
            std::string::npos);
  // The message still names item 2, which this XML does not have. The result is null; no other
  // item is put in its place.
  item.sent_xml = "<NFe><det nItem='3'></det></NFe>";
  EXPECT_TRUE(build_rejection_diagnosis(item)["itemAfetado"].is_null());

  // An item the caller knows wins over the motive's nItem.
  RejectionContext given = item;
  given.sent_xml = xml;
  given.item = json{{"nItem", 7}, {"descricao", "Dado"}};
  json dg = build_rejection_diagnosis(given);
  EXPECT_EQ(dg["itemAfetado"]["nItem"], 7);
  EXPECT_NE(dg["textoContabilidade"].get<std::string>().find("Item Afetado (#7): Dado (Cód: - | NCM: - | CEST: - | CFOP: -)"),
            std::string::npos);

  // A number alone is enough to bring up the document line: the unknown type and model print as
  // "-" and the unknown series as 0.
  RejectionContext doc;
  doc.number = 15;
  // The context holds only a pointer to the company, so this object must outlive the call. Its
  // empty cnpj prints as "-", and its ambiente ends up on the issuer line.
  json company = {{"razaoSocial", "Loja"}, {"cnpj", ""}, {"ambiente", "PRODUCAO"}};
  doc.company = &company;
  std::string report = build_rejection_diagnosis(doc)["textoContabilidade"];
  EXPECT_NE(report.find("\nDocumento: - (Mod. -) | Série 0 | Número 15\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nEmitente: Loja | CNPJ: - | IE: - | UF: - | Ambiente: PRODUCAO\n"), std::string::npos)
      << report;
  // Without a company the environment gets a line to itself, and without a document number the
  // document line is left out.
  RejectionContext no_doc;
  no_doc.environment = "HOMOLOGACAO";
  std::string r2 = build_rejection_diagnosis(no_doc)["textoContabilidade"];
  EXPECT_EQ(r2.find("Documento:"), std::string::npos);
  EXPECT_NE(r2.find("\nAmbiente: HOMOLOGACAO\n"), std::string::npos);

  // The credential hint is tied to the code's text, so "0203" does not trigger it although the
  // classifier treats it as 203.
  for (const char* code : {"203", "245", "301", "781", "0203", "204"}) {
    RejectionContext c;
    c.code = code;
    EXPECT_EQ(build_rejection_diagnosis(c)["mostrarDiagnosticoCredenciamento"],
              std::string_view(code) != "0203" && std::string_view(code) != "204")
        << code;
  }
  // The number must follow a colon or an equals sign directly, so "nItem = 3" gives nothing. A
  // zero is not an item number, but the search goes on after it: "nitem:0 nItem=4" yields 4. In
  // the last text the first word is followed by a blank and the second by nothing.
  EXPECT_EQ(rejections::extract_item_number("Erro nItem = 3"), std::nullopt);
  EXPECT_EQ(rejections::extract_item_number("[nItem:3]"), 3u);
  EXPECT_EQ(rejections::extract_item_number("nitem:0 nItem=4"), 4u);
  EXPECT_EQ(rejections::extract_item_number("NITEM 99999999999 nitem:"), std::nullopt);
}

// ---------------------------------------------------------------- ADN errors

TEST(AdnErrors, Shapes) {
  // An absent body and a JSON null are separate inputs: without a body, 503 and 0 give NET_ERR,
  // while 404 with null gives no code.
  struct Case {
    uint16_t status;
    std::optional<json> body;
    std::optional<std::string> code;
    std::string message;
  };
  // The first error in the list supplies code and text, and the rest are only counted, as in "(+1
  // erro(s))". The complement is added after a dash unless the description already contains it:
  // "010101" is not repeated after "cTribNac 010101 inválido". Key names are accepted in several
  // spellings, and detail wins over title. With no usable text the raw JSON is quoted; for 401 and
  // 403 the code is then E0001. "X999" is not taken as a code.
  const std::vector<Case> cases = {
      {400,
       json{{"erros", {{{"Codigo", "e0312"}, {"Descricao", "Alíquota inválida"}, {"Complemento", "ISS 9%"}},
                       {{"Codigo", "E0001"}}}}},
       "E0312", "Rejeição ADN [E0312]: Alíquota inválida — ISS 9% (+1 erro(s))"},
      {400, json{{"erros", {{{"Codigo", "E0160"}, {"Descricao", "cTribNac 010101 inválido"}, {"Complemento", "010101"}}}}},
       "E0160", "Rejeição ADN [E0160]: cTribNac 010101 inválido"},
      {400, json{{"Erros", {{{"codigo", "E0401"}, {"complemento", "NBS ausente"}}}}}, "E0401",
       "Rejeição ADN [E0401]: NBS ausente"},
      {400, json::array({{{"mensagem", "DPS malformada"}}}), std::nullopt, "Rejeição ADN (HTTP 400): DPS malformada"},
      {422, json{{"title", "Unprocessable"}, {"detail", "Campo obrigatório"}}, std::nullopt,
       "Rejeição ADN (HTTP 422): Campo obrigatório"},
      {500, json("Falha E0001 no certificado"), "E0001", "Rejeição ADN [E0001]: Falha E0001 no certificado"},
      {503, std::nullopt, "NET_ERR", "Rejeição ADN (HTTP 503): Falha ao processar DPS no Ambiente Nacional."},
      {0, std::nullopt, "NET_ERR", "Rejeição ADN (HTTP 0): Falha ao processar DPS no Ambiente Nacional."},
      {401, json{{"x", 1}}, "E0001", "ADN HTTP 401: {\"x\":1}"},
      {404, json(nullptr), std::nullopt, "Rejeição ADN (HTTP 404): Falha ao processar DPS no Ambiente Nacional."},
      {400, json{{"codigo", "X999"}}, std::nullopt, "ADN HTTP 400: {\"codigo\":\"X999\"}"},
      {403, json{{"errors", json::array()}}, "E0001", "ADN HTTP 403: {\"errors\":[]}"},
  };
  for (const Case& c : cases) {
    AdnError e = parse_adn_error(c.status, c.body);
    EXPECT_EQ(e.code, c.code) << c.status << " " << (c.body ? c.body->dump() : "-");
    EXPECT_EQ(e.message, c.message) << c.status;
  }
}

// ----------------------------------------------------------- pre-validation

json good_company() {
  // The baseline passes every company rule for both models, so a case that changes one field can
  // expect exactly one code. The CNPJ is punctuated on purpose: the rules work on its digits.
  return {{"cnpj", "12.345.678/0001-90"}, {"inscricaoEstadual", "123.456.789.110"}, {"cscId", "1"},
          {"cscToken", "ABC"},          {"ambiente", "HOMOLOGACAO"},               {"regimeTributario", "SIMPLES_NACIONAL"},
          {"uf", "SP"}};
}
// Builds a document with one valid item and lets the caller overwrite or add single fields. The
// default total is 1 × 5, so the zero-total rule stays quiet unless a case asks for it.
json one_item(json item = json::object()) {
  json base = {{"nome", "Refrigerante"}, {"ncm", "22021000"}, {"cfop", "5102"}, {"quantidade", 1}, {"preco", 5}};
  base.update(item);
  return {{"itens", json::array({base})}};
}
// Either value may be left out. The expiry cases that omit the CNPJ keep the comparison with the
// company from adding a second code.
FiscalCertificate cert(std::optional<std::string> cnpj, std::optional<std::string> valid_to) {
  A1Certificate a1;
  a1.cnpj = std::move(cnpj);
  a1.valid_to = std::move(valid_to);
  return a1;
}
// Keeps the order in which the rules reported, so the expected lists pin the sequence of errors as
// well as their codes.
std::vector<std::string> codes(const PrevalidationResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e["codigo"]);
  return out;
}
// Formats in UTC through gmtime_r; local time would contradict the Z that one of the formats
// appends. The longest format used gives 20 characters, well within the buffer.
std::string utc_text(std::chrono::system_clock::time_point t, const char* fmt_text) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt_text, &tm);
  return buf;
}

TEST(Prevalidation, RulesAndMessages) {
  // Validity dates are taken relative to the clock so that the cases do not age. A full day of
  // distance is more than any time zone offset, so tomorrow, written without a zone, lies in the
  // future under any reading.
  auto now = std::chrono::system_clock::now();
  std::string yesterday = utc_text(now - std::chrono::hours(24), "%Y-%m-%dT%H:%M:%SZ");
  std::string tomorrow = utc_text(now + std::chrono::hours(24), "%Y-%m-%d %H:%M:%S");
  // The last six digits differ from the company's 12345678000190, but the first eight agree. Only
  // those eight are compared, so a certificate of another branch passes.
  FiscalCertificate same_base = cert("12345678000271", tomorrow);

  // An empty first_field or first_message means that the value is not checked, which lets repeated
  // cases test the codes alone.
  struct Case {
    std::string name;
    json company, document;
    std::string model;
    std::optional<FiscalCertificate> certificate;
    bool simulated = false, offline = false;
    std::vector<std::string> codes;
    std::string first_field, first_message;
  };
  json mei_crt = good_company();
  // The regime text takes precedence over crt, so it has to go before crt 4 can mark the company
  // as MEI; MeiReply below tests that precedence.
  mei_crt.erase("regimeTributario");
  mei_crt["crt"] = 4;
  json mei_text = good_company();
  // The blanks and lower case show that the regime text is normalised before it is compared.
  mei_text["regimeTributario"] = " simei ";
  json cnpj13 = good_company();
  cnpj13["cnpj"] = "1234567800019";
  json no_ie = good_company();
  no_ie["inscricaoEstadual"] = "";
  json no_csc = good_company();
  // A token of blanks must count as missing.
  no_csc["cscToken"] = "  ";
  // The first case has no items yet expects only MEI_NFF, so the MEI block ends the check before
  // the item rules. A missing IE is reported only when there is a certificate and the run is not
  // simulated. A missing CSC matters only for model 65, and neither offline nor simulated. A
  // validity date in an unknown format such as "01/01/2020" raises nothing, and an 11-digit CPF on
  // the certificate is not compared with the company's CNPJ.
  std::vector<Case> cases = {
      {"mei nfce", mei_crt, json::object(), "65", {}, false, false, {"MEI_NFF"}, "empresa.regimeTributario",
       "Devido à regulamentação atual, o MEI só pode emitir NFC-e através do aplicativo NFF (Nota Fiscal Fácil)."},
      {"mei text nfce", mei_text, one_item(), "65", {}, false, false, {"MEI_NFF"}, "", ""},
      {"mei nfe", mei_crt, one_item(), "55", {}, false, false, {}, "", ""},
      {"cnpj 13", cnpj13, one_item(), "55", {}, false, false, {"207"}, "empresa.cnpj",
       "Pré-validação [207]: CNPJ do emitente inválido ou incompleto ('1234567800019'). Configure os 14 dígitos em "
       "Configurações Fiscais."},
      {"no ie with cert", no_ie, one_item(), "65", same_base, false, false, {"209"}, "empresa.inscricaoEstadual",
       "Pré-validação [209]: Inscrição Estadual (IE) do emitente não informada. Obrigatória para emissão de NFC-e."},
      {"no ie nfe", no_ie, one_item(), "55", same_base, false, false, {"209"}, "",
       "Pré-validação [209]: Inscrição Estadual (IE) do emitente não informada. Obrigatória para emissão de NF-e."},
      {"no ie no cert", no_ie, one_item(), "55", {}, false, false, {}, "", ""},
      {"no ie simulated", no_ie, one_item(), "55", same_base, true, false, {}, "", ""},
      {"expired", good_company(), one_item(), "55", cert("12345678000190", yesterday), false, false, {"280"},
       "certificado.validade",
       "Pré-validação [280]: Certificado Digital vencido em " + yesterday +
           ". Instale um certificado A1/A3 renovado antes de emitir."},
      {"expired offset", good_company(), one_item(), "55", cert({}, "2020-01-01t10:00:00.5-03:00"), false, false,
       {"280"}, "", ""},
      {"dd/mm/yyyy", good_company(), one_item(), "55", cert({}, "01/01/2020"), false, false, {}, "", ""},
      {"other base", good_company(), one_item(), "55", cert("98765432000100", tomorrow), false, false, {"213"},
       "certificado.cnpj",
       "Pré-validação [213]: CNPJ-base do Certificado Digital (98765432) difere do CNPJ da empresa (12345678)."},
      {"cert cpf", good_company(), one_item(), "55", cert("12345678901", tomorrow), false, false, {}, "", ""},
      {"no csc", no_csc, one_item(), "65", same_base, false, false, {"462"}, "empresa.csc",
       "Pré-validação [462]: ID do Token (IdToken) e Código CSC não configurados para emissão de NFC-e."},
      {"no csc offline", no_csc, one_item(), "65", same_base, false, true, {}, "", ""},
      {"no csc simulated", no_csc, one_item(), "65", same_base, true, false, {}, "", ""},
      {"no csc nfe", no_csc, one_item(), "55", same_base, false, false, {}, "", ""},
      {"no items", good_company(), json::object(), "55", {}, false, false, {"610"}, "itens",
       "Pré-validação [610]: A nota fiscal não possui nenhum item para emissão."},
      {"items object", good_company(), json{{"itens", json::object()}}, "55", {}, false, false, {"610"}, "itens",
       "Pré-validação [610]: A nota fiscal não possui nenhum item para emissão."},
      {"empty items", good_company(), json{{"itens", json::array()}}, "55", {}, false, false, {"610"}, "itens",
       "Pré-validação [610]: A nota fiscal deve conter ao menos 1 item com valor positivo."},
      {"sale items", good_company(), json{{"venda", one_item()}}, "55", {}, false, false, {}, "", ""},
      {"zero total", good_company(),
       json{{"itens", {{{"ncm", "22021000"}, {"preco", "0,00"}}, {{"ncm", "22021000"}, {"preco", "abc"}}}}}, "55", {},
       false, false, {"610"}, "total", "Pré-validação [610]: Valor total dos produtos está zerado (R$ 0,00)."},
      {"comma quantity", good_company(), one_item({{"quantidade", "2,5"}, {"preco", 4}}), "55", {}, false, false, {},
       "", ""},
      {"ncm zeros", good_company(), one_item({{"ncm", "00000000"}}), "55", {}, false, false, {}, "", ""},
      {"ncm absent", good_company(), one_item({{"ncm", "11111111"}}), "55", {}, false, false, {"778"},
       "itens[1].ncm",
       "Pré-validação [778]: NCM '11111111' do item 'Refrigerante' [nItem:1] não consta na Tabela NCM oficial da "
       "Receita Federal/Siscomex."},
      {"ncm expired", good_company(), one_item({{"ncm", "3913.90.50"}}), "55", {}, false, false, {"778"},
       "itens[1].ncm",
       "Pré-validação [778]: NCM '39139050' do item 'Refrigerante' [nItem:1] está extinto/vencido (fim vigência: "
       "30/09/2026). Atualize o NCM no cadastro do produto."},
      {"ncm short", good_company(), one_item({{"ncm", "2202.10"}}), "55", {}, false, false, {"778"}, "itens[1].ncm",
       "Pré-validação [778]: NCM '2202.10' do item 'Refrigerante' [nItem:1] deve ter exatamente 8 dígitos numéricos."},
      {"cfop nfce", good_company(), one_item({{"cfop", "6102"}}), "65", {}, false, false, {"725"}, "itens[1].cfop",
       "Pré-validação [725]: CFOP '6102' do item 'Refrigerante' [nItem:1] não é permitido em NFC-e (Modelo 65). Use "
       "5102 (revenda), 5405 (ST) ou 5101 (produção)."},
      {"cfop dotted", good_company(), one_item({{"cfop", "5.102"}}), "65", {}, false, false, {}, "", ""},
      {"cfop 5949", good_company(), one_item({{"cfop", "5949"}}), "65", {}, false, false, {}, "", ""},
      {"cfop nfe", good_company(), one_item({{"cfop", "6102"}}), "55", {}, false, false, {}, "", ""},
      {"cclass", good_company(), one_item({{"cClassTrib", " 123456 "}}), "55", {}, false, false, {"1001"},
       "itens[1].cClassTrib",
       "Pré-validação [1001]: Código cClassTrib '123456' do item 'Refrigerante' [nItem:1] não consta na tabela oficial "
       "LC 214/2025."},
      {"cclass ok", good_company(), one_item({{"cclassTrib", "000001"}}), "55", {}, false, false, {}, "", ""},
      {"cclass letters", good_company(), one_item({{"cClassTrib", "abc"}}), "55", {}, false, false, {}, "", ""},
  };
  // Item values are cleaned before they are judged: "3913.90.50" is looked up as 39139050 and
  // "5.102" passes as 5102, while an NCM that is too short is quoted as entered. NCM "00000000"
  // and a cClassTrib without digits raise no error. Prices "0,00" and "abc" both count as zero, so
  // two such items give a zero total. Items may also sit under "venda".
  for (const Case& c : cases) {
    // The certificate is passed as a pointer into the case, null when the case has none. That null
    // is what switches off the certificate rules and the IE rule.
    PrevalidationResult r = prevalidate_fiscal_document(c.company, c.document, c.model,
                                                        c.certificate ? &*c.certificate : nullptr, c.simulated, c.offline);
    EXPECT_EQ(codes(r), c.codes) << c.name;
    EXPECT_EQ(r.ok, c.codes.empty()) << c.name;
    // Cases expected to pass have no first error, so this must come before the access to element
    // 0.
    if (r.errors.empty()) continue;
    const json& first = r.errors[0];
    if (!c.first_field.empty()) EXPECT_EQ(first["campo"], c.first_field) << c.name;
    if (!c.first_message.empty()) EXPECT_EQ(first["mensagem"], c.first_message) << c.name;
    // Each entry carries the diagnosis of its own code.
    for (const auto& e : r.errors) {
      EXPECT_EQ(e["rejeicao"]["codigo"], e["codigo"]) << c.name;
      EXPECT_EQ(e["rejeicao"]["motivoOficial"], e["mensagem"]) << c.name;
    }
    // Only errors about a single item carry the affected item. The bracket matters: "itens[1].ncm"
    // is an item rule, while plain "itens" and "total" concern the whole document and have a null
    // there. The index in the field name starts at 1.
    bool item_rule = first["campo"].get<std::string>().starts_with("itens[");
    EXPECT_EQ(first["itemAfetado"].is_null(), !item_rule) << c.name;
  }

  // The item as the rules see it, and the warning for an item without NCM.
  PrevalidationResult w = prevalidate_fiscal_document(
      good_company(), json{{"itens", {{{"descricao", " Bala "}, {"id", 42}, {"cfop", "5.102"}, {"preco", 1}}}}}, "55",
      nullptr, false, false);
  // A missing NCM is a warning and leaves the result ok, whereas an NCM that is present but wrong
  // is an error.
  EXPECT_TRUE(w.ok);
  ASSERT_EQ(w.warnings.size(), 1u);
  // Shows the cleaned item: the name comes from "descricao" in place of "nome" and is trimmed, the
  // numeric id 42 becomes text, the CFOP loses its dot, and absent fields are empty strings.
  EXPECT_EQ(w.warnings[0], (json{{"codigo", "778"},
                                 {"mensagem", "Item #1 ('Bala') sem NCM próprio; será usado o padrão genérico do XML. "
                                              "Recomenda-se preencher o NCM oficial."},
                                 {"itemAfetado", {{"nItem", 1}, {"codigo", "42"}, {"descricao", "Bala"}, {"ncm", ""},
                                                  {"cest", ""}, {"cfop", "5102"}, {"cClassTrib", ""}}}}));
  // The same kind of gap in a simulated run, the fifth argument, gives no warning.
  EXPECT_TRUE(prevalidate_fiscal_document(good_company(), json{{"itens", {{{"preco", 1}}}}}, "55", nullptr, true, false)
                  .warnings.empty());
}

TEST(Prevalidation, MeiReply) {
  json company = good_company();
  company["regimeTributario"] = "MEI";
  EXPECT_TRUE(is_mei_company(company));
  // crt counts as a number, the regime is also read under its snake-case key, and both "crt4" and
  // "SIMPLES_MEI" mark an MEI.
  for (json c : {json{{"crt", 4}}, json{{"regime_tributario", "crt4"}}, json{{"regimeTributario", "SIMPLES_MEI"}}})
    EXPECT_TRUE(is_mei_company(c)) << c.dump();
  // A regime text that is present decides alone, so "SIMPLES" beats crt 4. The number 4.0 in the
  // regime field is not read as a crt code.
  for (json c : {json{{"crt", "1"}}, json{{"regimeTributario", 4.0}}, json{{"regimeTributario", "SIMPLES"}, {"crt", 4}},
                 json::object()})
    EXPECT_FALSE(is_mei_company(c)) << c.dump();
  // The reply is built without running the other rules; series and number only identify the
  // document that was blocked.
  json r = mei_nfce_block_reply(company, 2, 31);
  const std::string msg =
      "Devido à regulamentação atual, o MEI só pode emitir NFC-e através do aplicativo NFF (Nota Fiscal Fácil).";
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["prevalidationFailed"], true);
  EXPECT_EQ(r["meiNffRestriction"], true);
  EXPECT_EQ(r["tipoDoc"], "NFCE");
  EXPECT_EQ(r["modelo"], "65");
  EXPECT_EQ(r["serie"], 2);
  EXPECT_EQ(r["numero"], 31);
  EXPECT_EQ(r["status"], "BLOQUEADO_REGULAMENTACAO_MEI");
  // The code here is the catalogue's textual one, so a consumer must not assume that cStat holds a
  // number.
  EXPECT_EQ(r["cStat"], "MEI_NFF");
  EXPECT_EQ(r["motivo"], msg);
  EXPECT_EQ(r["message"], msg);
  EXPECT_EQ(r["avisos"], json::array());
  // Stops the test before element 0 is read from an empty list.
  ASSERT_EQ(r["bloqueios"].size(), 1u);
  EXPECT_EQ(r["bloqueios"][0]["campo"], "empresa.regimeTributario");
  EXPECT_EQ(r["rejeicao"]["acaoLabel"], "Ver Regime Tributário nas Configurações");
  // Series and number must reach the diagnosis text too, not just the top level of the reply.
  EXPECT_NE(r["rejeicao"]["textoContabilidade"].get<std::string>().find("Documento: NFCE (Mod. 65) | Série 2 | Número 31"),
            std::string::npos);
  // Pins the exact set of keys, the 14 read above. Reading a missing key from a non-const json
  // inserts a null, so a key absent from the reply would already have failed its own check, and
  // this line catches additions.
  EXPECT_EQ(r.size(), 14u);
}

}  // namespace
}  // namespace qv::fiscal
