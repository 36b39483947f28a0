// The service-order rules that need no database: the status table (the SQL
// side of the same table runs in os_db_test), the folding against Python's
// unicodedata, the plate normal form, the payload readers and the dashboard's
// months.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service_orders/os_queries.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_status.hpp"
#include "service_orders/os_vehicles.hpp"

namespace qv::service_orders {
namespace {

// Reads the status table from the fixtures directory, whose path is joined to the file name at
// compile time. The EXPECT does not stop the function, so with a missing file json::parse throws
// on the empty stream and the test fails there too.
json status_cases() {
  std::ifstream in(QV_FIXTURES_DIR "/os_status_cases.json");
  EXPECT_TRUE(in);
  return json::parse(in);
}

TEST(OsStatusRules, TheSharedTableInCode) {
  for (const auto& c : status_cases()) {
    // A row whose status is not text, such as null, is tested as the empty string.
    const std::string status = c["status"].is_string() ? c["status"].get<std::string>() : "";
    const bool exit = c["exit"].get<bool>();
    EXPECT_EQ(is_os_closed_status(status, exit), c["closed"].get<bool>()) << c.dump();
    EXPECT_EQ(is_os_no_repair_status(status), c["noRepair"].get<bool>()) << c.dump();
  }
  EXPECT_EQ(normalize_os_status(" Entregue, não aprov. "), "ENTREGUE, NAO APROV.");
}

TEST(OsStatusRules, FoldingAgreesWithPythonUnicodedata) {
  // The texts are chosen for upper-casing and decomposition that go beyond plain ASCII. "straße"
  // must become "STRASSE", because one letter grows to two, while the full-width letters stay
  // full-width, since canonical decomposition leaves them alone.
  const std::vector<std::string> texts = {
      " Entregue, não aprov. ", "Em execução", "straße", "ﬁnalizada", "Ǆemal", "ÅNGSTRÖM  x", "Ὀδυσσεύς",
      "\u00a0çãõ\u2003", "e\u0301\u0327", "ＦＵＬＬ", "Ñandú", ""};
  const auto dir = std::filesystem::temp_directory_path();
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's input.
  const auto in_path = dir / ("os-fold-in-" + std::to_string(::getpid()) + ".json");
  {
    // The inner scope closes the stream, so the text is on disk before Python opens it.
    std::ofstream out(in_path);
    out << json(texts).dump();
  }
  // The script sits inside double quotes for the shell, so the Python code uses single quotes
  // only. json.dumps escapes non-ASCII by default, which keeps the output independent of the
  // terminal's encoding.
  const std::string cmd =
      "python3 -c \"import json,sys,unicodedata as u\n"
      "t=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "print(json.dumps([''.join(ch for ch in u.normalize('NFD', s.strip().upper()) if not 0x300<=ord(ch)<=0x36f) "
      "for s in t]))\" " +
      in_path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::filesystem::remove(in_path);
  const json expected = json::parse(out);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(normalize_os_status(texts[i]), expected[i]) << texts[i];
}

TEST(OsStatusRules, SumOfPaymentValuesInCents) {
  // The sum is 1050 + 225 + 10 = 1285 cents: a decimal comma is read, while unreadable text, a
  // missing value and null add nothing.
  EXPECT_EQ(sum_valor_cents(json::parse(R"([{"VALOR": 10.5}, {"VALOR": "2,25"}, {"VALOR": "x"}, {"METODO": "PIX"},
                                            {"VALOR": null}, {"VALOR": 0.1}])")),
            1285);
  EXPECT_EQ(sum_valor_cents(json::object()), 0);
}

TEST(OsPlates, NormalForm) {
  // An accented letter is dropped, not folded, so "á, b, c 1234" loses its "á". Twelve usable
  // characters are cut to ten.
  const std::pair<std::string, std::string> cases[] = {
      {"abc-1d23", "ABC1D23"}, {"á, b, c 1234", "BC1234"}, {"ab12cd34ef56", "AB12CD34EF"}, {" - . ", ""},
      {"ab-12", "AB12"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_plate(in), out) << in;
}

TEST(OsReaders, IntegersTextsAndTheOrderId) {
  // Text counts only as an optional single sign followed by digits, and a JSON number only if
  // stored as an integer, so even 5.0 gives 0. Values beyond the signed 64-bit range also give 0
  // instead of wrapping.
  const std::pair<json, int64_t> ints[] = {
      {5, 5},          {"-3", -3}, {"+4", 4},   {" 4", 0},   {"4.0", 0}, {4.5, 0},   {5.0, 0},
      {true, 0},       {"", 0},    {"-", 0},    {"+", 0},    {"+-3", 0},  {"-+3", 0}, {std::string(20, '9'), 0},
      {json(18446744073709551615ull), 0},       {nullptr, 0}, {json::array({1}), 0},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(json_i64_or_zero(v), want) << v.dump();
  EXPECT_EQ(json_text_or_empty(nullptr), "");
  EXPECT_EQ(json_text_or_empty(12), "12");
  EXPECT_EQ(json_text_or_empty(false), "false");
  EXPECT_EQ(json_text_or_empty(" a "), " a ");
  // "osId" wins over "id" unless it is 0, and a bare number or text works as the id itself.
  // Negative ids become 0.
  const std::pair<json, int64_t> ids[] = {
      {json{{"osId", 9}, {"id", 7}}, 9}, {json{{"osId", 0}, {"id", 7}}, 7}, {json{{"id", "7"}}, 7},
      {"15", 15}, {0, 0}, {-2, 0}, {"abc", 0}, {nullptr, 0}, {json::object(), 0},
  };
  for (const auto& [v, want] : ids) EXPECT_EQ(os_id_from_payload(v), want) << v.dump();
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
  EXPECT_TRUE(first_json_row(json::array()).is_null());
}

TEST(OsDashboard, MonthsFromTheLocalDate) {
  // m0 is the first day of the given month, m1 that of the next, and h lies five months before m0.
  // January therefore reaches back into the previous year and December's m1 into the next.
  auto jan = dashboard_months(2025, 1);
  EXPECT_EQ(jan.m0, "2025-01-01");
  EXPECT_EQ(jan.m1, "2025-02-01");
  EXPECT_EQ(jan.h, "2024-08-01");
  auto dec = dashboard_months(2024, 12);
  EXPECT_EQ(dec.m1, "2025-01-01");
  EXPECT_EQ(dec.h, "2024-07-01");
}

}  // namespace
}  // namespace qv::service_orders
