// The readers of amounts, ids and line totals whose refusals travel as
// business-rule failures.
#include "db/money_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qv::db {
namespace {

using nlohmann::json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared by the three tests below. An empty expected value stands for a refusal, which must be a
// sale validation with exactly this message. A failing ASSERT leaves only this helper, so the
// caller's loop still runs its remaining rows.
template <class T>
void expect_result(const qv::db::ClientResult<T>& got, std::optional<int64_t> expected,
                   std::string_view message) {
  if (expected) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *expected);
  } else {
    ASSERT_FALSE(got.has_value()) << "got " << *got;
    EXPECT_TRUE(qv::db::is_sale_validation(got.error()));
    EXPECT_EQ(qv::db::sale_validation_message(got.error()), message);
  }
}

// Null, empty and blank text count as zero, the no-break space included, but booleans, arrays and
// objects are refused. The upper limit applies after rounding to cents: 9999999999.994 gives
// 999999999999, while 9999999999.995 rounds one cent higher and fails. Negative zero passes as 0.
// In "1.234,56" the point groups thousands and the comma marks the decimals.
TEST(ParseMoneyCents, Cases) {
  const std::optional<int64_t> fails;
  const struct {
    json value;
    std::optional<int64_t> expected;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {" \u00a0 ", 0},
      {0, 0},
      {1, 100},
      {12.34, 1234},
      {"12,34", 1234},
      {" 7,5 ", 750},
      {"1e2", 10000},
      {"-0", 0},
      {0.004, 0},
      {0.005, 1},
      {"1.005", 100},  // 1.005 is just below in binary: no half-cent to round up
      {-0.0, 0},
      {9999999999.99, 999999999999},
      {9999999999.994, 999999999999},
      {-0.01, fails},
      {"-0,01", fails},
      {9999999999.995, fails},
      {10000000000, fails},
      {10000000000.01, fails},
      {18446744073709551615u, fails},
      {kInf, fails},
      {kNaN, fails},
      {"abc", fails},
      {"1.234,56", 123456},  // the Brazilian form a person types
      {"inf", fails},
      {true, fails},
      {json::array(), fails},
      {json::object(), fails},
  };
  for (const auto& c : cases) {
    // dump() writes infinity and NaN as null, so a failure in those rows is traced as "null".
    SCOPED_TRACE(c.value.dump());
    expect_result(parse_money_cents(c.value), c.expected, "Valor monetário inválido.");
  }
}

// Accepts whole numbers from 1 to 2147483647, as numbers or text. A fraction must be exactly zero,
// so "12,0" passes and 7.0000001 is not rounded to 7. Unlike amounts, null and empty text are
// refused here.
TEST(ParseId, Cases) {
  const std::optional<int64_t> fails;
  const struct {
    json value;
    std::optional<int64_t> expected;
  } cases[] = {
      {12, 12},
      {12.0, 12},
      {"12", 12},
      {" 12 ", 12},
      {"12,0", 12},
      {"1e3", 1000},
      {"7", 7},
      {1, 1},
      {2147483647, 2147483647},
      {"2147483647", 2147483647},
      {0, fails},
      {"0", fails},
      {-3, fails},
      {12.5, fails},
      {7.0000001, fails},
      {2147483648, fails},
      {"2147483648", fails},
      {1e300, fails},
      {kNaN, fails},
      {"abc", fails},
      {"", fails},
      {"inf", fails},
      {true, fails},
      {nullptr, fails},
      {json::array({5}), fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    expect_result(parse_id(c.value), c.expected, "Identificador inválido.");
  }
}

// The total may reach 1'000'000'000'000 cents inclusive; one more is refused. Negative or
// non-finite factors fail even at price 0, where 0 times infinity would be NaN.
TEST(LineTotalCents, Cases) {
  const std::optional<int64_t> fails;
  const struct {
    // Already in cents, whereas the quantity may be fractional: 1 x 0.4999 rounds down to 0.
    int64_t price;
    double quantity;
    std::optional<int64_t> expected;
  } cases[] = {
      {1999, 0.5, 1000},  // 999.5 rounds away from zero
      {1999, 3.0, 5997},
      {1, 0.4999, 0},
      {0, 7.0, 0},
      {1'000'000'000'000, 1.0, 1'000'000'000'000},
      {500'000'000'000, 2.0, 1'000'000'000'000},
      {1'000'000'000'001, 1.0, fails},
      {std::numeric_limits<int64_t>::max(), 1.0, fails},
      {100, -1.0, fails},
      {-100, 1.0, fails},
      {100, kNaN, fails},
      {100, kInf, fails},
      {0, kInf, fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " x " + std::to_string(c.quantity));
    expect_result(line_total_cents(c.price, c.quantity), c.expected, "Total da venda fora do limite.");
  }
}

// DAVs and sales orders keep lines a sale refuses; those keep their sign and,
// beyond the sale's bound, the plain product.
TEST(DocumentLineCents, Cases) {
  // Prices here are not in cents, but the result is. Taking 2.01 as 201 cents gives 201 x 0.5 =
  // 100.5, which rounds away from zero to 101, and to -101 when one factor is negative. The result
  // is a double because 2e302 fits no integer type.
  const struct {
    double price, quantity, expected;
  } cases[] = {
      {2.01, 0.5, 101},  // 100.4999... when the product is taken in doubles
      {12.35, 0.5, 618},
      {-2.01, 0.5, -101},
      {2.01, -0.5, -101},
      {-2.01, -0.5, 101},
      {3.0, 0.0, 0},
      {100'000'000'000.0, 1.0, 10'000'000'000'000.0},
      {1e300, 2.0, 2e302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " x " + std::to_string(c.quantity));
    // Allows a few units in the last place, which matters for 2e302, where the multiplication
    // itself may round.
    EXPECT_DOUBLE_EQ(document_line_cents(c.price, c.quantity), c.expected);
  }
}

}  // namespace
}  // namespace qv::db
