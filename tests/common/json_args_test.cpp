/*
 * Holds the JSON readers to tables of input and expected result. arg_f64 and arg_i64 look a key up
 * in a payload, while json_value_as_f64, json_value_as_text and normalize_item_type take the value
 * itself. The numeric readers answer 0 for what they can't read, so a caller can't tell that from
 * a real 0; the other two answer an empty optional. The loops trace the key or value, so a failure
 * names its row.
 */
#include "common/json_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qv::common {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ArgF64, ReadsNumbersAndTypedText) {
  json payload = json::parse(R"({
    "int": 12, "neg": -3, "big": 18446744073709551615, "flt": 2.5,
    "comma": "12,50", "padded": " \u00a0 7,25\u3000", "exp": "1e3", "plus": "+1,5",
    "thousands": "1.234,56", "currency": "R$ 12,50", "trailing": "12abc", "commas": "1,2,3",
    "empty": "", "inf": "inf", "nan": "NaN", "huge": "1e400",
    "bool": true, "null": null, "arr": [1], "obj": {"a": 1}
  })");
  // JSON text can't spell infinity or NaN, so these two go in after the parse.
  payload["inf_number"] = kInf;
  payload["nan_number"] = kNaN;
  // In "1.234,56" the point groups and the comma is decimal, giving 1234.56. "1,2,3" fits no
  // accepted form and "1e400" overflows a double, so both give 0. The key "missing" is not in the
  // payload at all.
  const struct {
    const char* key;
    double expected;
  } cases[] = {
      {"int", 12.0},       {"neg", -3.0},     {"big", 18446744073709551615.0}, {"flt", 2.5},
      {"comma", 12.5},     {"padded", 7.25},  {"exp", 1000.0},                 {"plus", 1.5},
      {"thousands", 1234.56}, {"currency", 12.5}, {"trailing", 0.0},             {"commas", 0.0},
      {"empty", 0.0},      {"inf", 0.0},      {"nan", 0.0},                    {"huge", 0.0},
      {"bool", 0.0},       {"null", 0.0},     {"arr", 0.0},                    {"obj", 0.0},
      {"inf_number", 0.0}, {"nan_number", 0.0}, {"missing", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(arg_f64(payload, c.key), c.expected);
  }
}

TEST(ArgI64, ReadsIntegersAndPlainDigitText) {
  const json payload = json::parse(R"({
    "int": 42, "neg": -42, "min": -9223372036854775808, "max": 9223372036854775807,
    "u63": 9223372036854775808, "umax": 18446744073709551615, "whole_float": 42.0,
    "text": " 42 ", "nbsp": "\u00a012\u3000", "plus": "+7", "minus": "-7",
    "min_text": "-9223372036854775808", "over_text": "9223372036854775808",
    "inner_space": "4 2", "plus_minus": "+-5", "plus_plus": "++5", "minus_plus": "-+5",
    "lone_minus": "-", "lone_plus": "+", "empty": "", "decimal": "4.0", "hex": "0x10",
    "bool": true, "null": null, "arr": [1]
  })");
  // Out of range gives 0, not a wrapped or clamped value: 9223372036854775808 is one past the
  // int64_t maximum, and nlohmann stores it unsigned, so a plain get<int64_t>() would turn it
  // negative. 42.0 gives 0 because JSON holds it as a float, though its value is whole.
  const struct {
    const char* key;
    int64_t expected;
  } cases[] = {
      {"int", 42},
      {"neg", -42},
      {"min", std::numeric_limits<int64_t>::min()},
      {"max", std::numeric_limits<int64_t>::max()},
      {"u63", 0},
      {"umax", 0},
      {"whole_float", 0},
      {"text", 42},
      {"nbsp", 12},
      {"plus", 7},
      {"minus", -7},
      {"min_text", std::numeric_limits<int64_t>::min()},
      {"over_text", 0},
      {"inner_space", 0},
      {"plus_minus", 0},
      {"plus_plus", 0},
      {"minus_plus", 0},
      {"lone_minus", 0},
      {"lone_plus", 0},
      {"empty", 0},
      {"decimal", 0},
      {"hex", 0},
      {"bool", 0},
      {"null", 0},
      {"arr", 0},
      {"missing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(arg_i64(payload, c.key), c.expected);
  }
}

TEST(JsonArgs, PayloadThatIsNotAnObjectReadsAsZero) {
  // Lookups with at() or value() throw on a payload that is not an object; the readers must give
  // zero instead. The array's element does hold "n", but it must not be searched.
  for (const json& payload : {json::parse(R"([{"n": 5}])"), json("n"), json(5), json()}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(arg_i64(payload, "n"), 0);
    EXPECT_EQ(arg_f64(payload, "n"), 0.0);
  }
}

TEST(JsonValueAsF64, NumbersAndBrazilianDecimalText) {
  const struct {
    json value;
    double expected;
  } cases[] = {
      {3, 3.0},
      {-2.5, -2.5},
      {18446744073709551615u, 18446744073709551615.0},
      {"12,5", 12.5},
      {" 7 ", 7.0},
      {"1.5", 1.5},
      {"1.234,56", 1234.56},
      {"9,4,9", 0.0},
      {"abc", 0.0},
      {"inf", 0.0},
      {kNaN, 0.0},
      {-kInf, 0.0},
      {nullptr, 0.0},
      {true, 0.0},
      {json::array(), 0.0},
  };
  for (const auto& c : cases) {
    // dump() writes NaN and infinity as null, so those rows are traced as "null" too.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_value_as_f64(c.value), c.expected);
  }
}

TEST(JsonValueAsText, TextAsIsAndScalarsAsJsonPrintsThem) {
  // Empty text is a value of its own and stays "", apart from nullopt. 3.0 keeps its ".0", which
  // shows it was a float, and NaN gives nullopt rather than the "null" that dump() would print.
  const struct {
    json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"  a b ", "  a b "},
      {"", ""},
      {15, "15"},
      {-3, "-3"},
      {18446744073709551615u, "18446744073709551615"},
      {2.5, "2.5"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {true, "true"},
      {false, "false"},
      {kNaN, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({"x"}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_value_as_text(c.value), c.expected);
  }
}

TEST(NormalizeItemType, AcceptsTheTwoKindsInAnySpelling) {
  const std::optional<std::string> produto = "Produto", servico = "Serviço", none;
  // The answer is the fixed spelling, not the input: "Servico" comes back as "Serviço". Case must
  // be folded beyond ASCII for the Ç of "SERVIÇO" to match, and the whole trimmed text must match,
  // so a plural or an extra word is refused.
  const struct {
    json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"Produto", produto},  {" produto ", produto},   {"PRODUTO", produto},
      {"\u00a0pRoDuTo\u3000", produto},                 {"serviço", servico},
      {"Servico", servico},  {"SERVIÇO", servico},     {"sErViÇo\t", servico},
      {"PRODUTOS", none},    {"produto x", none},      {"servicos", none},
      {"", none},            {"   ", none},            {1, none},
      {true, none},          {nullptr, none},          {json::array({"Produto"}), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(normalize_item_type(c.value), c.expected);
  }
}

}  // namespace
}  // namespace qv::common
