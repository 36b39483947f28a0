/*
 * Checks parse_decimal_br against a table in the code, and typed_money_cents and typed_quantity
 * against typed-numbers.json. The first refuses with an empty optional; the other two give a value
 * or an error text, and that text is compared as well.
 */
#include "common/money.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace qv::common {
namespace {

using nlohmann::json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Means refused, which is not the same as 0.0: "1e-400" underflows to a valid zero, while "1e400"
// is refused.
const std::optional<double> kNone;

TEST(ParseDecimalBr, Cases) {
  // Range depends on the whole number, not on its exponent alone: "0.0001e310" is 1e306 and is
  // kept, "1000e306" is 1e309 and is refused. "1.234.567" reads as groups of three, giving
  // 1234567, but "12.34,5" has a group of two and is refused.
  const struct {
    std::string text;
    std::optional<double> expected;
  } cases[] = {
      {"", kNone},
      {"   ", kNone},
      {" 7 ", 7.0},
      {"\u00a012.50\u3000", 12.5},
      {"-0.25", -0.25},
      {"+5", 5.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1E-2", 0.01},
      {"1e3", 1000.0},
      {"1e+3", 1000.0},
      // Syntax that must not pass.
      {".", kNone},
      {"-", kNone},
      {"+", kNone},
      {"+-5", kNone},
      {"++5", kNone},
      {"-+5", kNone},
      {"1e", kNone},
      {"1e+", kNone},
      {"0x10", kNone},
      {"1 000", kNone},
      {"12abc", kNone},
      {"R$ 12,50", 12.5},
      // Comma as the decimal separator.
      {"7,", 7.0},
      {",5", 0.5},
      {"12,50", 12.5},
      {"-2,5", -2.5},
      {" +2,5\t", 2.5},
      {"1,5e2", 150.0},
      {"1,5E-1", 0.15},
      {",", kNone},
      // The Brazilian grouped form, read when the plain syntax is not met.
      {"1.234,56", 1234.56},
      {"R$ 9,49", 9.49},
      {"1.234.567", 1234567.0},
      {"12.34,5", kNone},
      {"12,5,0", kNone},
      {"1,234,56", kNone},
      {"1,5e400", kNone},
      // Not finite, written or by overflow; underflow is zero.
      {"NaN", kNone},
      {"nan(1)", kNone},
      {"inf", kNone},
      {"-Infinity", kNone},
      {"1e400", kNone},
      {"1000e306", kNone},
      {"1" + std::string(320, '0') + "e-5", kNone},
      {"1e99999999999999999999", kNone},
      {"1e308", 1e308},
      {"0.0001e310", 1e306},
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"100000e-329", 0.0},
      {"0." + std::string(330, '0') + "1e+5", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"4e-320", 4e-320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // -0.0 equals 0.0 here, so the sign of an underflowed "-1e-400" is not checked.
    EXPECT_EQ(parse_decimal_br(c.text), c.expected);
  }
}

// The same table the screens' reader is held to (tests/e2e/br-number.test.mjs).
TEST(TypedNumbers, SharedTableWithTheScreens) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/typed-numbers.json");
  ASSERT_TRUE(in) << "typed-numbers.json";
  const json table = json::parse(in);
  // With no cases the loop would pass without checking anything.
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const std::string text = c.at("text");
    SCOPED_TRACE(text);
    const auto money = typed_money_cents(text);
    // A row without "cents" must carry "money_error", or at() throws and the test fails. Quantity
    // is judged separately below, so a text may pass as one and fail as the other.
    if (c.contains("cents")) {
      ASSERT_TRUE(money) << money.error();
      EXPECT_EQ(*money, c.at("cents").get<int64_t>());
    } else {
      ASSERT_FALSE(money) << *money;
      EXPECT_EQ(money.error(), c.at("money_error").get<std::string>());
    }
    const auto quantity = typed_quantity(text);
    if (c.contains("quantity")) {
      ASSERT_TRUE(quantity) << quantity.error();
      // Cents are integers and compared exactly; a quantity is a double and may differ by a few
      // units in the last place.
      EXPECT_DOUBLE_EQ(*quantity, c.at("quantity").get<double>());
    } else {
      ASSERT_FALSE(quantity) << *quantity;
      EXPECT_EQ(quantity.error(), c.at("quantity_error").get<std::string>());
    }
  }
}

}  // namespace
}  // namespace qv::common
