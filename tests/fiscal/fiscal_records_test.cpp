// The fiscal payload getters, the regime kind, the escapes, the column
// conversions on every value kind and the product fiscal record's parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/fiscal_escape.hpp"
#include "fiscal/product_fiscal.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// Wraps one value under the key "k", so a table row only has to state the value. The double braces
// matter: nlohmann reads a list of pairs whose first item is a string as an object, and the
// getters look keys up in an object.
json with(json v) { return json{{"k", std::move(v)}}; }

// The fallback is 99, which no row spells as input, so a result of 99 can only mean that the value
// was refused.
TEST(FiscalArgs, NumberWithDefault) {
  struct Case {
    json value;
    double expected;
  };
  // Text is trimmed, no-break spaces included, and a comma serves as the decimal sign: "-2,5E-1"
  // reads as -2.5 times 0.1, which is -0.25. A point and a comma together, hex, inner blanks or a
  // bare exponent give the fallback, as do booleans, null and containers.
  const Case cases[] = {
      {"12,5", 12.5},     {" 7 ", 7},          {"", 99},         {"   ", 99},      {"abc", 99},  {true, 99},
      {3, 3.0},           {-4, -4.0},          {2.25, 2.25},     {"1.234,56", 99}, {"0x10", 99}, {"1e3", 1000},
      {"-2,5E-1", -0.25}, {"+.5", 0.5},        {"5.", 5},        {nullptr, 99},    {json::array(), 99},
      {json::object(), 99}, {"1 2", 99},       {"e5", 99},       {"\u00a012\u00a0", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_f64_or(with(c.value), "k", 99), c.expected) << c.value.dump();
  EXPECT_EQ(arg_f64_or(json::object(), "k", 99), 99);
  EXPECT_EQ(arg_f64_or(json(5), "k", 99), 99);  // not an object
  EXPECT_EQ(arg_f64_or(json{{"K", 1}}, "k", 99), 99);  // the key is case-sensitive
  // The words for infinity and NaN are accepted and do not give the fallback, so a caller that
  // needs a finite number must check for itself. NaN needs isnan because it compares unequal even
  // to itself.
  EXPECT_TRUE(std::isinf(arg_f64_or(with("Infinity"), "k", 0)));
  EXPECT_TRUE(std::isinf(arg_f64_or(with("-INF"), "k", 0)));
  EXPECT_TRUE(std::isnan(arg_f64_or(with("NaN"), "k", 0)));
  // 1e400 is past the largest double, about 1.8e308, and becomes infinity instead of the fallback.
  EXPECT_EQ(arg_f64_or(with("1e400"), "k", 0), std::numeric_limits<double>::infinity());
}

TEST(FiscalArgs, OptionalNumberTellsZeroFromAbsent) {
  // A stored 0 comes back as an engaged optional, while blank text, a missing key and unreadable
  // text all come back empty. Callers must test the optional itself, not whether the number is
  // zero.
  EXPECT_EQ(arg_opt_f64_rtc(with(0), "k"), std::optional<double>(0.0));
  EXPECT_EQ(arg_opt_f64_rtc(with(""), "k"), std::nullopt);
  EXPECT_EQ(arg_opt_f64_rtc(json::object(), "k"), std::nullopt);
  EXPECT_EQ(arg_opt_f64_rtc(with("0x10"), "k"), std::nullopt);
  EXPECT_EQ(arg_opt_f64_rtc(with("3,75"), "k"), std::optional<double>(3.75));
}

TEST(FiscalArgs, IntegerWithDefault) {
  struct Case {
    json value;
    int64_t expected;
  };
  // Halves round away from zero; -2.5 giving -3 is the row that proves it, since rounding to even
  // would give -2. Out-of-range input depends on its kind: a JSON number is clamped to the int64
  // limits, but a text with too many digits gives the fallback. Text must be a whole integer, so
  // "1.0" is refused.
  const Case cases[] = {
      {2027.5, 2028},
      {-2.5, -3},
      {"2027", 2027},
      {"+5", 5},
      {" -12 ", -12},
      {"1.0", 42},
      {"-", 42},
      {"", 42},
      {"99999999999999999999", 42},
      {json::parse("18446744073709551615"), std::numeric_limits<int64_t>::max()},
      {-7, -7},
      {1e30, std::numeric_limits<int64_t>::max()},
      {-1e30, std::numeric_limits<int64_t>::min()},
      {true, 42},
      {nullptr, 42},
      {"0x10", 42},
      {"12a", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_i64_or(with(c.value), "k", 42), c.expected) << c.value.dump();
}

TEST(FiscalArgs, Flag) {
  struct Case {
    json value;
    bool expected;
  };
  // Text counts as true only for the accepted words, after trimming and ignoring case; "yes", "on"
  // and "s" are not among them. Numbers must be stored as integers, so 1 would pass where 1.0 does
  // not. An integer above 9223372036854775807 does not fit int64 and reads as false, although it
  // is not zero.
  const Case cases[] = {
      {" Sim ", true},  {" TRUE ", true}, {"1", true},     {2, true},       {-1, true},
      {1.0, false},     {"yes", false},   {"0", false},    {"s", false},    {"on", false},
      {nullptr, false}, {0, false},       {true, true},    {false, false},  {json::array({1}), false},
      {json::parse("9223372036854775807"), true},         {json::parse("9223372036854775808"), false},
      {json::parse("18446744073709551615"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_bool(with(c.value), "k"), c.expected) << c.value.dump();
  EXPECT_FALSE(arg_bool(json::object(), "k"));
}

TEST(FiscalArgs, TaxRegimeKind) {
  struct Case {
    const char* text;
    TaxRegimeKind expected;
  };
  using K = TaxRegimeKind;
  // Matching is not a plain search for "MEI": "SIMEI" and "MEI_CAMINHONEIRO" both end up as
  // SIMPLES_NACIONAL, which is also the result for empty text. "regular por fora" shows that "por
  // fora" takes precedence over "regular".
  const Case cases[] = {
      {"mei", K::MEI},
      {" 4 ", K::MEI},
      {"crt 4", K::MEI},
      {"CRT4", K::MEI},
      {"Microempreendedor Individual", K::MEI},
      {"simples por fora", K::SIMPLES_RTC_POR_FORA},
      {"SIMPLES_RTC_POR_FORA", K::SIMPLES_RTC_POR_FORA},
      {"2", K::SIMPLES_RTC_POR_FORA},
      {"regular por fora", K::SIMPLES_RTC_POR_FORA},
      {"Lucro Presumido", K::REGIME_REGULAR},
      {"regime geral", K::REGIME_REGULAR},
      {"3", K::REGIME_REGULAR},
      {"1", K::SIMPLES_NACIONAL},
      {"", K::SIMPLES_NACIONAL},
      {"SIMPLES_NACIONAL", K::SIMPLES_NACIONAL},
      {"MEI_CAMINHONEIRO", K::SIMPLES_NACIONAL},
      {"SIMEI", K::SIMPLES_NACIONAL},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tax_regime(c.text), c.expected) << c.text;
  EXPECT_EQ(tax_regime_text(K::SIMPLES_RTC_POR_FORA), "SIMPLES_RTC_POR_FORA");
  EXPECT_EQ(tax_regime_crt(K::MEI), 4);
  EXPECT_EQ(tax_regime_crt(K::REGIME_REGULAR), 3);
}

TEST(FiscalEscape, FiveCharacters) {
  struct Case {
    std::string_view in, xml, html;
  };
  // The two escapes differ only in the apostrophe: &apos; for XML and &#39; for HTML. Neither
  // detects text that is already escaped, so "&amp;" turns into "&amp;amp;" and each text must be
  // escaped exactly once. Line breaks, tabs and accented letters pass unchanged.
  const Case cases[] = {
      {"", "", ""},
      {"Padaria & Café <Centro>", "Padaria &amp; Café &lt;Centro&gt;", "Padaria &amp; Café &lt;Centro&gt;"},
      {"D'Ávila \"Filho\"", "D&apos;Ávila &quot;Filho&quot;", "D&#39;Ávila &quot;Filho&quot;"},
      {"A &amp; B", "A &amp;amp; B", "A &amp;amp; B"},
      {"linha 1\nlinha 2\t\r", "linha 1\nlinha 2\t\r", "linha 1\nlinha 2\t\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escape(c.in), c.xml);
    EXPECT_EQ(html_escape(c.in), c.html);
  }
}

// Builds a row in which each column has the same name and the type code Other, so the conversions
// under test can go only by position and by the kind of value held.
db::ResultRow row_of(std::initializer_list<db::Value> values) {
  db::ResultRow r;
  for (const auto& v : values) r.push_back(db::Column{"C", db::SqlTypeCode::Other, v});
  return r;
}

TEST(ColumnValues, EveryKind) {
  EXPECT_EQ(db_value_to_json(db::Value{std::string(" a ")}), " a ");
  EXPECT_EQ(db_value_to_json(db::Value{int64_t{-3}}), -3);
  // This is the lowest 128-bit integer, far outside int64, so it stays text in the JSON and keeps
  // its digits.
  EXPECT_EQ(db_value_to_json(db::Value{db::Int128Text{"-170141183460469231731687303715884105728"}}),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(db_value_to_json(db::Value{2.5}), 2.5);
  // JSON has no notation for infinity or NaN, so both become null.
  EXPECT_TRUE(db_value_to_json(db::Value{std::numeric_limits<double>::infinity()}).is_null());
  EXPECT_TRUE(db_value_to_json(db::Value{std::nan("")}).is_null());
  // Parts are padded to two digits, and the last field, 9999 here, does not appear in the text.
  EXPECT_EQ(db_value_to_json(db::Value{db::Timestamp{2026, 3, 4, 5, 6, 7, 9999}}), "2026-03-04T05:06:07");
  // The byte 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF
  // BD. Without that, dumping the JSON would throw under nlohmann's default error handling.
  EXPECT_EQ(db_value_to_json(db::Value{db::Bytes{"ok\xff"}}), "ok\xEF\xBF\xBD");
  EXPECT_EQ(db_value_to_json(db::Value{true}), true);
  EXPECT_TRUE(db_value_to_json(db::Value{}).is_null());
}

TEST(ColumnValues, TextIntegerAndNumber) {
  struct Case {
    db::Value value;
    std::string text;
    int64_t integer;
    std::optional<double> number;
  };
  // The three readings follow different rules. The integer one does not trim, so " 42" gives 0
  // while the number one gives 42, and it takes nothing from a double: 3.0 gives 0.
  // 9223372036854775808 is one above the int64 maximum, hence 0 as an integer but exact as a
  // double. Text from a double never uses an exponent.
  const Case cases[] = {
      {std::string("42"), "42", 42, 42.0},
      {std::string(" 42"), " 42", 0, 42.0},
      {std::string("+7"), "+7", 7, 7.0},
      {std::string("-"), "-", 0, std::nullopt},
      {std::string("9223372036854775808"), "9223372036854775808", 0, 9223372036854775808.0},
      {3.0, "3.0", 0, 3.0},
      {12.5, "12.5", 0, 12.5},
      {1e21, "1000000000000000000000.0", 0, 1e21},
      {int64_t{2}, "2", 2, 2.0},
      {std::string("1.234,56"), "1.234,56", 0, std::nullopt},
      {std::string(" 2,5 "), " 2,5 ", 0, 2.5},
      {std::string("0x10"), "0x10", 0, std::nullopt},
      {std::monostate{}, "", 0, std::nullopt},
      {true, "", 0, std::nullopt},
      {std::numeric_limits<double>::infinity(), "", 0, std::nullopt},
      {db::Int128Text{"-5"}, "-5", -5, -5.0},
  };
  for (const auto& c : cases) {
    const auto row = row_of({c.value});
    EXPECT_EQ(column_text(row, 0), c.text) << c.text;
    EXPECT_EQ(column_i64(row, 0), c.integer) << c.text;
    EXPECT_EQ(column_f64(row, 0), c.number) << c.text;
  }
  const auto row = row_of({int64_t{1}});
  // An index past the end of the row reads like a null column, without throwing.
  EXPECT_EQ(column_text(row, 1), "");
  EXPECT_EQ(column_i64(row, 1), 0);
  EXPECT_EQ(column_f64(row, 1), std::nullopt);
  // A whole number gets no ".0" here, unlike column_text, which renders 3.0 as "3.0".
  EXPECT_EQ(plain_decimal_text(2), "2");
  EXPECT_EQ(plain_decimal_text(0.05), "0.05");
  EXPECT_EQ(plain_decimal_text(0.00001), "0.00001");
}

TEST(ProductFiscalRecord, ParsingRules) {
  using P = ProductFiscal;
  // Each row pairs an input with a predicate, because a case may concern one field, several fields
  // or the whole record.
  struct Case {
    json fiscal;
    std::function<bool(const P&)> holds;
    const char* what;
  };
  // Codes keep only their digits, so "220300001234" is cut to its first eight, and a code given as
  // a JSON number is ignored in favour of the default. Rates are clamped to 0 to 100, but a
  // non-finite rate takes the field's default instead: "inf" gives 0 for ICMS, not 100, and "nan"
  // gives 0.9 for CBS. A quantity must be above zero, otherwise it is 1. When temIs is false, its
  // dependent fields are cleared even if supplied.
  const Case cases[] = {
      {{{"ncm", "2203.00.00"}}, [](const P& p) { return p.ncm == "22030000"; }, "ncm with points"},
      {{{"ncm", "220300001234"}}, [](const P& p) { return p.ncm == "22030000"; }, "ncm of twelve digits"},
      {{{"ncm", 22030000}}, [](const P& p) { return p.ncm.empty(); }, "ncm as a number"},
      {{{"cfopInterno", "5.405"}}, [](const P& p) { return p.cfop_interno == "5405"; }, "cfop with a point"},
      {{{"cfopInterno", ""}}, [](const P& p) { return p.cfop_interno == "5102"; }, "empty cfop"},
      {{{"cfopInterno", "abc"}}, [](const P& p) { return p.cfop_interno == "5102"; }, "cfop without digits"},
      {{{"cfopExterno", 6108}}, [](const P& p) { return p.cfop_externo == "6102"; }, "cfop as a number"},
      {{{"origemMercadoria", "3"}}, [](const P& p) { return p.origem_mercadoria == 3; }, "origin text"},
      {{{"origemMercadoria", 12}}, [](const P& p) { return p.origem_mercadoria == 8; }, "origin 12"},
      {{{"origemMercadoria", -1}}, [](const P& p) { return p.origem_mercadoria == 0; }, "origin -1"},
      {{{"origemMercadoria", 2.5}}, [](const P& p) { return p.origem_mercadoria == 0; }, "origin float"},
      {{{"origemMercadoria", "x"}}, [](const P& p) { return p.origem_mercadoria == 0; }, "origin text x"},
      {{{"csosn", "   "}}, [](const P& p) { return p.csosn == "102"; }, "blank csosn"},
      {{{"unidadeTributavel", " kg "}}, [](const P& p) { return p.unidade_tributavel == "KG"; }, "unit"},
      {{{"cbenef", " sp123 "}}, [](const P& p) { return p.cbenef == "SP123"; }, "cbenef"},
      {{{"indEscala", "s"}}, [](const P& p) { return p.ind_escala == "S"; }, "scale s"},
      {{{"indEscala", "sim"}}, [](const P& p) { return p.ind_escala == "S"; }, "scale sim"},
      {{{"indEscala", "não"}}, [](const P& p) { return p.ind_escala == "N"; }, "scale não"},
      {{{"indEscala", "x"}}, [](const P& p) { return p.ind_escala.empty(); }, "scale x"},
      {{{"temIs", false}, {"cstIs", "000"}, {"cclassTribIs", "1"}, {"aliquotaIs", 5}},
       [](const P& p) { return p.cst_is.empty() && p.cclass_trib_is.empty() && p.aliquota_is == 0; }, "no IS"},
      {{{"temIs", "sim"}, {"cstIs", " 000 "}, {"aliquotaIs", "150"}},
       [](const P& p) { return p.tem_is && p.cst_is == "000" && p.aliquota_is == 100; }, "IS"},
      {{{"aliquotaIcms", "18,5"}}, [](const P& p) { return p.aliquota_icms == 18.5; }, "icms text"},
      {{{"aliquotaIcms", 150}}, [](const P& p) { return p.aliquota_icms == 100; }, "icms 150"},
      {{{"aliquotaIcms", -3}}, [](const P& p) { return p.aliquota_icms == 0; }, "icms -3"},
      {{{"aliquotaCbs", "nan"}}, [](const P& p) { return p.aliquota_cbs == 0.9; }, "cbs nan"},
      {{{"aliquotaIcms", "inf"}}, [](const P& p) { return p.aliquota_icms == 0; }, "icms inf"},
      {{{"aliquotaPis", "0x10"}}, [](const P& p) { return p.aliquota_pis == 0; }, "pis hex"},
      {{{"qtdTributavel", 0}}, [](const P& p) { return p.qtd_tributavel == 1.0; }, "quantity 0"},
      {{{"qtdTributavel", -2}}, [](const P& p) { return p.qtd_tributavel == 1.0; }, "quantity -2"},
      {{{"qtdTributavel", "x"}}, [](const P& p) { return p.qtd_tributavel == 1.0; }, "quantity x"},
      {{{"qtdTributavel", "0,5"}}, [](const P& p) { return p.qtd_tributavel == 0.5; }, "quantity 0,5"},
      {{{"anvisaPmc", -10}}, [](const P& p) { return p.anvisa_pmc == 0; }, "pmc -10"},
      {{{"anvisaPmc", 250000}}, [](const P& p) { return p.anvisa_pmc == 250000; }, "pmc 250000"},
      {{{"anvisaPmc", "inf"}}, [](const P& p) { return p.anvisa_pmc == 0; }, "pmc inf"},
      {{{"anvisaPmc", 1e300}}, [](const P& p) { return p.anvisa_pmc == 99999999999.99; }, "pmc huge"},
      {{{"cnpjFabricante", "12.345.678/0001-95"}}, [](const P& p) { return p.cnpj_fabricante == "12345678000195"; },
       "cnpj"},
      {{{"servicoIssRetido", json::parse("18446744073709551615")}}, [](const P& p) { return !p.servico_iss_retido; },
       "flag above 2^63"},
      {{{"ncm_code", "22030000"}, {"cst_icms", "10"}},
       [](const P& p) { return p == default_product_fiscal(); }, "snake_case keys"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(parse_product_fiscal(c.fiscal))) << c.what;
  // A payload that is not an object gives the same record as an empty one, with no exception.
  EXPECT_EQ(parse_product_fiscal(json(5)), default_product_fiscal());
  EXPECT_EQ(parse_product_fiscal(json::object()), default_product_fiscal());
}

TEST(ProductFiscalRecord, ParamsAndJson) {
  const auto params = product_fiscal_params(15, parse_product_fiscal(json{{"cnpjFabricante", ""}, {"temIs", true}}));
  // ASSERT stops the test here, because the indexing below would run past the end of a shorter
  // list. The 46 entries are 45 column values followed by the id.
  ASSERT_EQ(params.size(), 46u);
  EXPECT_EQ(params[0], db::Param{std::string()});   // NCM empty, not NULL
  // Empty text is bound as NULL for this column and the next one checked, while an empty NCM stays
  // an empty string. The choice is made per column.
  EXPECT_EQ(params[36], db::Param{});                // CNPJ_FABRICANTE
  EXPECT_EQ(params[35], db::Param{});                // IND_ESCALA
  EXPECT_EQ(params[23], db::Param{int64_t{1}});      // TEM_IS
  EXPECT_EQ(params[6], db::Param{int64_t{0}});       // ORIGEM_MERCADORIA
  EXPECT_EQ(params[45], db::Param{int64_t{15}});
  // Placeholders are positional, so the column order in the statement must match the parameter
  // order: NCM is index 0, and the id for the WHERE clause comes last.
  EXPECT_TRUE(product_fiscal_update_sql().starts_with("UPDATE ESTOQUE SET NCM = ?, CEST = ?"));
  EXPECT_TRUE(product_fiscal_update_sql().ends_with("ANVISA_PMC = ? WHERE ID = ?"));

  ProductFiscal r;
  // Set directly on the struct, because the parser would already have turned infinity into 0. This
  // way the JSON writer's own conversion to null is what gets tested.
  r.anvisa_pmc = std::numeric_limits<double>::infinity();
  const json j = product_fiscal_json(r, 7, false);
  // The 45 stored fields plus produtoId and configured make 47 keys. A new field changes this
  // count as well as the parameter count and the indexes above.
  EXPECT_EQ(j.size(), 47u);
  EXPECT_TRUE(j["anvisaPmc"].is_null());
  EXPECT_EQ(j["produtoId"], 7);
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["aliquotaCbs"], 0.9);
  EXPECT_EQ(j["origemMercadoria"], 0);
  EXPECT_EQ(j["temIs"], false);
  EXPECT_EQ(j["cfopInterno"], "5102");
}

}  // namespace
}  // namespace qv::fiscal
