// The pure readers and conversions of the cash session.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/business_operations.hpp"
#include "db/db_error.hpp"
#include "sales/cash_movement.hpp"
#include "sales/cash_session.hpp"
#include "sales/cash_summary.hpp"
#include "sales/status_filter.hpp"

namespace qv::sales {
namespace {

// Feeds small tables of inputs to the cash session's readers and converters and compares each
// result exactly, with no database involved. Every test stands alone and shares no state. The
// streamed input after an assertion names the row that failed. Together the tables fix how
// timestamps, payment methods, cents, amounts, user ids and status filters are read, including
// what counts as absent and what is refused with a message.
TEST(CashRules, TimestampTextsBecomeFirebirdParameters) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-31T14:05:09.123", "2024-05-31 14:05:09.123"},
      {"2024-05-31T14:05:09.1234567-03:00", "2024-05-31 14:05:09.1234"},
      {"  2024-05-31T14:05:09Z ", "2024-05-31 14:05:09"},
      {"2024-05-31T14:05:09.", "2024-05-31 14:05:09"},
      {"2024-05-31T14:05:09+02:00", "2024-05-31 14:05:09"},
      {"2024-05-31", "2024-05-31"},  // the date's own "-" are not a zone
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_timestamp_text(in), out) << in;
}

TEST(CashRules, MethodKeys) {
  // Names are trimmed and lower-cased, and the CARTAO_ forms share a key with the short ones. An
  // unlisted method keeps its own lower-case name, accented letters included.
  const std::pair<std::string, std::string> cases[] = {
      {"DINHEIRO", "dinheiro"}, {" PIX ", "pix"},         {"DEBITO", "debito"},   {"CARTAO_DEBITO", "debito"},
      {"CREDITO", "credito"},   {"CARTAO_CREDITO", "credito"}, {"A_PRAZO", "aPrazo"}, {"APRAZO", "aPrazo"},
      {"Boleto", "boleto"},     {"dinheiro", "dinheiro"},  {"CRÉDITO_LOJA", "crédito_loja"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cash_method_key(in), out) << in;
}

TEST(CashRules, CentsAdditionAndRows) {
  MethodTotals t;
  // Plain doubles give 0.1 + 0.2 = 0.30000000000000004, so the exact comparison with 0.3 holds
  // because each addition is rounded to cents.
  add_cents(t, "DINHEIRO", 0.1);
  add_cents(t, "DINHEIRO", 0.2);
  add_cents(t, "PIX", 0.005);  // half a centavo rounds away from zero
  EXPECT_EQ(t["DINHEIRO"], 0.3);
  EXPECT_EQ(t["PIX"], 0.01);
  EXPECT_EQ(method_total_rows(MethodTotals{}), json::array());
  // JSON has no infinity, so a total that is not finite becomes null.
  MethodTotals odd{{"X", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(method_total_rows(odd), (json::array({{{"METODO", "X"}, {"TOTAL", nullptr}}})));
}

TEST(CashRules, StrictPositiveMoney) {
  // 0.125 is 12.5 cents and rounds up to 13. 0.004 passes as positive although it rounds to 0
  // cents, so a caller that needs at least one cent must check that itself.
  const std::pair<json, int64_t> accepted[] = {
      {0.125, 13}, {0.004, 0}, {"12.50", 1250}, {" +10.5 ", 1050}, {"1e2", 10000}, {10000000000.0, 1000000000000},
  };
  for (const auto& [in, cents] : accepted) {
    auto r = db::parse_positive_money_cents(in);
    ASSERT_TRUE(r) << in.dump();
    EXPECT_EQ(*r, cents) << in.dump();
  }
  for (const json& in : {json("12,50"), json(0), json(-1), json(10000000000.01), json(true), json(nullptr), json(""),
                         json("abc"), json::array(), json("inf"), json("1e400"), json("0x10")}) {
    auto r = db::parse_positive_money_cents(in);
    ASSERT_FALSE(r) << in.dump();
    EXPECT_EQ(r.error().text(), "Valor monetário inválido.") << in.dump();
  }
}

TEST(CashRules, BlindSettingAndUser) {
  for (auto on : {"1", "true", " TRUE ", "Sim", "sim"}) EXPECT_TRUE(blind_close_value_on(on)) << on;
  for (auto off : {"0", "yes", "", "verdadeiro"}) EXPECT_FALSE(blind_close_value_on(off)) << off;
  const std::string no_user = "Autenticação obrigatória para operar o caixa.";
  EXPECT_EQ(cash_session_user_id(json{{"valorAbertura", 1}}).error(), no_user);
  EXPECT_EQ(cash_session_user_id(json{{"user", "maria"}}).error(), no_user);
  EXPECT_EQ(cash_session_user_id(json{{"user", {{"id", 0}}}}).error(),
            "Identificador inválido.");
  EXPECT_EQ(cash_session_user_id(json{{"user", {{"id", "7"}}}}), 7);
}

TEST(CashRules, StatusFilterTexts) {
  // The number and the blank texts drop out, while repeats stay, in input order. ANÁLISE keeps its
  // accent although ORÇAMENTO and NÃO lose theirs.
  const json filter = {"  Em análise ", "Orçamento", 3, "", "  ", "orçamento", "ORCAMENTO", "não aprovado"};
  EXPECT_EQ(status_filter_texts(filter),
            (std::vector<std::string>{"EM ANÁLISE", "ORCAMENTO", "ORCAMENTO", "ORCAMENTO", "NAO APROVADO"}));
  // A bare text is not a list and yields no filter.
  EXPECT_TRUE(status_filter_texts(json("Orçamento")).empty());
  EXPECT_TRUE(status_filter_texts(json::array({1, nullptr, " "})).empty());
}

}  // namespace
}  // namespace qv::sales
