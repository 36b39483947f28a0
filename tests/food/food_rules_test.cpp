// The food service's payload getters, the pizza price and the bill rule,
// without a database; the bill is checked against Python's decimal
// arithmetic on a generated table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "food/food_comandas.hpp"
#include "food/food_items.hpp"
#include "food/food_readers.hpp"

namespace qv::food {
namespace {

// Pins down how loosely typed JSON values become text, numbers, identifiers and flags, and how
// prices and bills are rounded and bounded. Tables of inputs and wanted results drive the getters
// and the pizza price, while hand-picked bills show the limits of the totals rule. The last test
// writes generated bills to a text file, runs a Python script over it and compares the two results
// row by row. That comparison holds only while the input file and the vector of C++ results keep
// the same order and length.
TEST(FoodReaders, GettersTakeExactlyTheirForms) {
  const json p = json::parse(R"({"s":"  abc \u00a0","n":42,"f":4.0,"t":true,"z":null,"br":"12,5","sp":"  7 ",
    "th":"1.234,56","nan":"NaN","inf":"inf","neg":-2,"i3":3,"txt42":" 42 ","t42":"4.2","f49":4.9,"fm49":-4.9,
    "big":18446744073709551615,"plus":"+5","pm":"+-5","lead":".5","trail":"5.","exp":"1e3"})");
  // One row holds the three readings of a single key, so a value may be good for one getter and
  // empty or zero for another. "4.2" as text gives the number 4.2 but the integer 0, while the
  // JSON number 4.9 is cut toward zero to 4. The largest unsigned value stops at INT64_MAX instead
  // of wrapping to a negative.
  struct S { const char* key; std::string text; double number; int64_t integer; };
  const S cases[] = {
      {"s", "abc", 0, 0},        {"n", "42", 42, 42},       {"f", "4.0", 4, 4},        {"t", "", 0, 0},
      {"z", "", 0, 0},           {"br", "12,5", 12.5, 0},   {"sp", "7", 7, 7},         {"th", "1.234,56", 1234.56, 0},
      {"nan", "NaN", 0, 0},      {"inf", "inf", 0, 0},      {"neg", "-2", -2, -2},     {"i3", "3", 3, 3},
      {"txt42", "42", 42, 42},   {"t42", "4.2", 4.2, 0},    {"f49", "4.9", 4.9, 4},    {"fm49", "-4.9", -4.9, -4},
      {"big", "18446744073709551615", 18446744073709551615.0, INT64_MAX},
      {"plus", "+5", 5, 5},      {"pm", "+-5", 0, 0},       {"lead", ".5", 0.5, 0},    {"trail", "5.", 5, 0},
      {"exp", "1e3", 1000, 0},   {"missing", "", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arg_str(p, c.key), c.text) << c.key;
    EXPECT_DOUBLE_EQ(arg_opt_f64(p, c.key), c.number) << c.key;
    EXPECT_EQ(arg_i64_lan(p, c.key), c.integer) << c.key;
  }
  // A payload that is not an object has no members: the getters answer with their empty values,
  // even when the key looks like an array index.
  const json array = json::array({1, 2});
  EXPECT_EQ(arg_str(array, "0"), "");
  EXPECT_EQ(arg_opt_f64(array, "0"), 0);
  EXPECT_EQ(arg_i64_lan(json(7), "id"), 0);

  // Text flags are trimmed and matched without regard to case. A nonzero integer such as -3 counts
  // as true, yet the floating-point 1.0 does not.
  const json flags = json::parse(R"({"sim":" SIM ","um":"1","t":true,"f":false,"i":-3,"zero":0,"fl":1.0,"nao":"não"})");
  for (auto [key, want] : {std::pair{"sim", true}, {"um", true}, {"t", true}, {"f", false}, {"i", true},
                           {"zero", false}, {"fl", false}, {"nao", false}, {"missing", false}})
    EXPECT_EQ(arg_bool(flags, key), want) << key;

  EXPECT_EQ(bare_or_member_id(json(7)), 7);
  // The identifier must be an integer in JSON too: 7.0 gives 0, although its value is whole.
  EXPECT_EQ(bare_or_member_id(json(7.0)), 0);
  EXPECT_EQ(bare_or_member_id(json(-7)), -7);
  EXPECT_EQ(bare_or_member_id(json{{"id", "12"}}), 12);
  EXPECT_EQ(bare_or_member_id(json::object()), 0);
}

TEST(FoodRules, RoundingIsHalfAwayOnTheMeantDecimal) {
  // The double nearest 1.005 lies slightly below it, so rounding the binary value would give 1.00;
  // the wanted 1.01 follows the decimal as written.
  EXPECT_DOUBLE_EQ(cents(1.005), 1.01);
  EXPECT_DOUBLE_EQ(cents(2.345), 2.35);
  EXPECT_DOUBLE_EQ(cents(-1.005), -1.01);
  EXPECT_DOUBLE_EQ(cents(10.0 / 3.0), 3.33);
  EXPECT_DOUBLE_EQ(thousandths(1.23456), 1.235);
  EXPECT_DOUBLE_EQ(thousandths(2.0005), 2.001);
}

TEST(FoodRules, PizzaPrice) {
  // The averaging cases show what is counted: 30 and 0 give 15, but 30 and -10 give 30 because a
  // negative price is left out, as NAN is. With no usable price only the base remains. An empty
  // rule takes the highest price, and a negative base adds nothing.
  struct C { std::vector<double> prices; const char* rule; double base; double want; };
  const C cases[] = {
      {{30, 40}, "MAIOR_VALOR", 5, 45},   {{30, 40}, "MEDIA", 5, 40},        {{30, 40}, " proporcional ", 5, 40},
      {{30, 0}, "MEDIA", 0, 15},          {{30, -10}, "MEDIA", 0, 30},       {{-1, -2}, "MEDIA", 7.5, 7.5},
      {{}, "", 3, 3},                     {{10, 20}, "", -4, 20},            {{10, NAN}, "MEDIA", 0, 10},
      {{10, 11, 11}, "media", 0, 10.67},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(pizza_price(c.prices, c.rule, c.base), c.want) << c.rule;
}

TEST(FoodRules, ComandaTotalsExamples) {
  // Ten percent of 12.35 is 1.235, which rounds up to 1.24 before it is added, giving 13.59.
  const json t = comanda_totals(12.35, 10, 0, 0, 1);
  EXPECT_EQ(t, (json{{"subtotalItens", 12.35}, {"taxaServicoPct", 10.0}, {"taxaServico", 1.24}, {"taxaEntrega", 0.0},
                     {"desconto", 0.0}, {"totalFinal", 13.59}, {"pessoas", 1}, {"valorPorPessoa", 13.59}}));
  EXPECT_EQ(comanda_totals(100, 60, 0, 0, 1)["taxaServicoPct"], 50.0);
  EXPECT_EQ(comanda_totals(100, 60, 0, 0, 1)["taxaServico"], 50.0);
  // The discount cannot exceed the bill: 100 plus a fee of 10 plus delivery of 5 is 115, so 500 is
  // cut to 115 and the total is 0. Zero people count as one.
  const json over = comanda_totals(100, 10, 5, 500, 0);
  EXPECT_EQ(over["desconto"], 115.0);
  EXPECT_EQ(over["totalFinal"], 0.0);
  EXPECT_EQ(over["pessoas"], 1);
  EXPECT_EQ(comanda_totals(10, 0, 0, 0, 3)["valorPorPessoa"], 3.33);
  EXPECT_EQ(comanda_totals(NAN, 10, NAN, NAN, 2)["totalFinal"], 0.0);
}

// The same rule in Python's decimal arithmetic (ROUND_HALF_UP, which goes
// away from zero) over a few thousand generated bills.
TEST(FoodRules, ComandaTotalsAgreeWithDecimalArithmetic) {
  std::mt19937 gen(67);
  // Amounts are in cents and the percentage in hundredths, from -10.00 to 60.00, so the draws
  // reach past both the lower limit of 0 and the upper limit of 50.
  std::uniform_int_distribution<int> money(-500, 250000), pct(-1000, 6000), people(-1, 12);
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/food_totals_in.txt", script = dir + "/food_totals.py",
                    out = dir + "/food_totals_out.txt";
  std::vector<json> ours;
  {
    // The stream lives in this inner block so that it is closed, and its text written out, before
    // Python opens the file.
    std::ofstream f(in);
    for (int i = 0; i < 3000; ++i) {
      const int s = money(gen), p = pct(gen), d = money(gen) / 10, x = money(gen), n = people(gen);
      char line[160];
      // Division and remainder both truncate toward zero: -250 becomes -2 and -50, and abs turns
      // that into "-2.50".
      std::snprintf(line, sizeof line, "%d.%02d %d.%02d %d.%02d %d.%02d %d\n", s / 100, std::abs(s % 100), p / 100,
                    std::abs(p % 100), d / 100, std::abs(d % 100), x / 100, std::abs(x % 100), n);
      // Negative values below one real would print as "0.-5": keep to the forms the text can carry.
      if (s < 0 && s > -100) continue;
      // These skips come before both the write and the push_back, so a dropped bill is missing
      // from both sides and the row numbers still match.
      if (p < 0 && p > -100) continue;
      if (d < 0 && d > -100) continue;
      if (x < 0 && x > -100) continue;
      f << line;
      // The C++ rule is fed from the printed text, not from the integers, so both sides start from
      // the same decimals.
      std::istringstream parts(line);
      double a, b, c, e;
      int64_t m;
      parts >> a >> b >> c >> e >> m;
      ours.push_back(comanda_totals(a, b, c, e, m));
    }
  }
  std::ofstream(script) << R"(import sys
from decimal import Decimal as D, ROUND_HALF_UP, getcontext
getcontext().prec = 50
c = lambda x: x.quantize(D('0.01'), rounding=ROUND_HALF_UP)
for line in open(sys.argv[1]):
    s, p, d, x, n = line.split()
    s, p, d, x, n = D(s), D(p), D(d), D(x), int(n)
    sub = c(max(s, D(0))); pct = min(max(p, D(0)), D(50)); fee = c(sub * pct / 100)
    dl = c(max(d, D(0))); gross = sub + fee + dl; disc = c(min(gross, max(x, D(0))))
    total = c(max(gross - disc, D(0))); n = n if n >= 2 else 1
    print(sub, pct.normalize(), fee, dl, disc, total, n, c(total / n))
)";
  ASSERT_EQ(std::system(("python3 " + script + " " + in + " > " + out).c_str()), 0);
  std::ifstream f(out);
  size_t i = 0;
  for (std::string line; std::getline(f, line); ++i) {
    // Stops the test before an extra output row could index past the end of the vector.
    ASSERT_LT(i, ours.size());
    std::istringstream parts(line);
    double sub, pct, fee, del, disc, total, per;
    int64_t n;
    parts >> sub >> pct >> fee >> del >> disc >> total >> n >> per;
    const json& t = ours[i];
    EXPECT_DOUBLE_EQ(t["subtotalItens"].get<double>(), sub) << line;
    // Python's normalize may print 10 as "1E+1"; stream extraction into a double reads that form
    // as well.
    EXPECT_DOUBLE_EQ(t["taxaServicoPct"].get<double>(), pct) << line;
    EXPECT_DOUBLE_EQ(t["taxaServico"].get<double>(), fee) << line;
    EXPECT_DOUBLE_EQ(t["taxaEntrega"].get<double>(), del) << line;
    EXPECT_DOUBLE_EQ(t["desconto"].get<double>(), disc) << line;
    EXPECT_DOUBLE_EQ(t["totalFinal"].get<double>(), total) << line;
    EXPECT_EQ(t["pessoas"].get<int64_t>(), n) << line;
    EXPECT_DOUBLE_EQ(t["valorPorPessoa"].get<double>(), per) << line;
  }
  // Catches output that ends early, which the loop alone would accept.
  EXPECT_EQ(i, ours.size());
}

}  // namespace
}  // namespace qv::food
