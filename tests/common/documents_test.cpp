/*
 * Runs each case of documents.json through document_refusal and compares the refusal, then
 * compares masked_document on texts that were accepted.
 */
#include "common/documents.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::common {
namespace {

// The same table the screens' checker is held to (tests/e2e/br-number.test.mjs).
TEST(Documents, SharedTableWithTheScreens) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/documents.json");
  ASSERT_TRUE(in) << "documents.json";
  const auto table = nlohmann::json::parse(in);
  for (const auto& c : table.at("cases")) {
    const std::string text = c.at("text");
    SCOPED_TRACE(text);
    const std::string expected = c.at("refusal");
    const std::string whose = c.value("whose", "");
    // An accepted text gives no refusal, read here as "", which is also how the table marks it.
    EXPECT_EQ((whose.empty() ? document_refusal(text) : document_refusal(text, whose)).value_or(""), expected);
    // A blank text can be accepted, but its mask isn't compared.
    if (expected.empty() && text.find_first_not_of(' ') != std::string::npos)
      EXPECT_EQ(masked_document(text), c.at("mask").get<std::string>());
  }
}

}  // namespace
}  // namespace qv::common
