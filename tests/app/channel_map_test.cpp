/*
 * Checks the table that turns a channel name and a JSON payload into an operation name and the
 * payload that operation receives. Two views of the table are compared: single lookups through
 * legacy_channel_method, and the full listing from channel_rows(). The expected side comes from
 * tab-separated fixtures under QV_FIXTURES_DIR plus a few rows written out here. Exact counts are
 * pinned throughout, so adding or removing a channel means updating the fixture or the lists
 * together with the numbers.
 */
#include "app/channel_map.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::app {
namespace {

using Fields = std::vector<std::string>;

// Reads a fixture into rows of tab-separated fields, skipping blank lines and those starting with
// '#'. A file that can't be opened records a failure but still returns an empty list, so callers
// check the row count before relying on it. An empty field between two tabs is kept, while one
// after a final tab is dropped: "a\t" gives one field, and a later at(1) would throw.
std::vector<Fields> read_tsv(const std::string& name) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Fields> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    Fields fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Rows the code adds to the screens' table in channel_map.tsv: the
// first-access screens' channels, the terminal-pairing card's and the
// municipality search and the address save of the emitter's address.
const std::pair<std::string, std::string> kAddedRows[] = {
    {"complete-first-access", "users.initialAdmin.save"},
    {"get-first-admin-recovery-state", "firstAdminRecovery.state"},
    {"list-initial-admins", "users.initialAdmin.list"},
    {"mark-first-admin-recovery", "firstAdminRecovery.mark"},
    {"create-terminal-pairing", "system.terminalPairing.create"},
    {"fiscal-municipios-search", "fiscal.municipios.search"},
    {"fiscal-save-company-address", "fiscal.company.saveAddress"},
};

// Merges the hand-written rows with the first two fixture columns. Being a set of pairs, it comes
// out sorted by channel and a row present in both sources counts once.
std::set<std::pair<std::string, std::string>> expected_rows() {
  std::set<std::pair<std::string, std::string>> rows(std::begin(kAddedRows), std::end(kAddedRows));
  for (const Fields& f : read_tsv("channel_map.tsv")) rows.emplace(f.at(0), f.at(1));
  return rows;
}

// The rows whose payload is assembled rather than copied. One test below requires the table's
// Built rows to be exactly these; another uses the set to leave them out of a comparison.
const std::set<std::string> kBuiltChannels = {"get-nfse-settings", "get-os-settings", "save-nfse-settings",
                                              "save-os-settings"};

TEST(ChannelMap, EveryRowResolvesToItsOperation) {
  const auto expected = expected_rows();
  // 433 fixture rows plus the seven in kAddedRows. A pair in both sources would lower the sum, and
  // an unreadable fixture would leave 7, so the loop never runs on a short list.
  ASSERT_EQ(expected.size(), 440u);
  const json payload = {{"a", 1}};
  for (const auto& [channel, operation] : expected) {
    SCOPED_TRACE(channel);
    const auto call = legacy_channel_method(channel, payload);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->operation, operation);
  }

  std::set<std::pair<std::string, std::string>> listed;
  for (const ChannelRow& row : channel_rows()) listed.emplace(row.channel, row.operation);
  // The set hides repeats: a row listed twice would leave listed equal to expected, and only the
  // raw size, then 441, would show it.
  EXPECT_EQ(channel_rows().size(), 440u);
  EXPECT_EQ(listed, expected);
}

TEST(ChannelMap, NamesWithoutARowGiveNothing) {
  const std::string longest = "salvar-comprovante-pagamento-os-pdf";  // 35 bytes, a row
  ASSERT_TRUE(legacy_channel_method(longest, nullptr).has_value());
  // The explicit length 6 keeps the NUL byte after "login", which a plain literal would lose.
  // longest + "x" is 36 bytes and begins with a complete row name, so a lookup that compares only
  // a prefix would wrongly accept it.
  const std::string names[] = {
      "Login", "login ", " login", "LOGIN", "", "logi", std::string("login\0", 6), longest + "x",
      std::string(36, 'a'), std::string(200, 'x'), "get-usuario-logado", "db-search-entities",
      "read-image-data-url", "logout", "splash-ready", "window-control", "os-agenda-status",
      "users.login", "abrir_caixa", "zzzzz",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(legacy_channel_method(name, json::object()).has_value());
  }

  // Neighbours of every row (one byte shorter, one byte longer, last byte
  // bumped) resolve only when they are rows themselves: the search is exact.
  std::set<std::string> channels;
  // Owned, sorted copies of the names, so that each neighbour built below can be looked up in the
  // set as the reference answer.
  for (const ChannelRow& row : channel_rows()) channels.emplace(row.channel);
  for (const std::string& channel : channels) {
    std::string bumped = channel;
    // Needs a non-empty name, since back() on an empty string is undefined. "goals-list" becomes
    // "goals-lisu", a name of the same length that differs only at the end.
    ++bumped.back();
    for (const std::string& near : {channel.substr(0, channel.size() - 1), channel + "-", channel + "s", bumped}) {
      SCOPED_TRACE(near);
      EXPECT_EQ(legacy_channel_method(near, nullptr).has_value(), channels.contains(near));
    }
  }
}

TEST(ChannelMap, CopyRowsPassADeepCopyOfAnyPayload) {
  const json payloads[] = {
      nullptr, true, 42, -2.5, "texto", json::parse(R"([1, {"a": [2, 3]}])"),
      json::parse(R"({"valor": "12,50", "itens": [{"id": 1}], "user": {"id": 7, "nome": "Ana"}})"),
  };
  for (const ChannelRow& row : channel_rows()) {
    // Built rows wrap or replace the payload, so equality with the input doesn't hold for them;
    // the settings test covers those.
    if (row.form != PayloadForm::Copy) continue;
    for (const json& payload : payloads) {
      SCOPED_TRACE(std::string(row.channel) + " " + payload.dump());
      const json before = payload;
      auto call = legacy_channel_method(row.channel, payload);
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(call->payload, before);
      // Emptying the returned object or array shows whether it shares storage with the input: if
      // it did, the comparison after this would find the caller's payload changed.
      if (call->payload.is_structured()) call->payload.clear();
      EXPECT_EQ(payload, before);
    }
  }
}

// The get channels ignore the payload and send only the area. The save channels lift "user" out of
// an object and put the remaining keys under "settings", so {"user": null} leaves settings as {}.
// A payload that isn't an object goes under "settings" whole, with user null.
TEST(ChannelMap, SettingsRowsBuildTheAreaPayload) {
  const struct {
    const char* channel;
    const char* payload;
    const char* operation;
    const char* expected;
  } cases[] = {
      {"get-os-settings", R"({"user": {"id": 7}})", "os.settings.get", R"({"area": "os"})"},
      {"get-nfse-settings", R"({"user": {"id": 7}, "x": 1})", "os.settings.get", R"({"area": "nfse"})"},
      {"get-os-settings", "null", "os.settings.get", R"({"area": "os"})"},
      {"save-os-settings", R"({"PROXIMO_NUMERO_OS": "12", "user": {"id": 7}})", "os.settings.save",
       R"({"area": "os", "settings": {"PROXIMO_NUMERO_OS": "12"}, "user": {"id": 7}})"},
      {"save-os-settings", R"({"PROXIMO_NUMERO_OS": "12"})", "os.settings.save",
       R"({"area": "os", "settings": {"PROXIMO_NUMERO_OS": "12"}, "user": null})"},
      {"save-nfse-settings", "[1, 2]", "os.settings.save", R"({"area": "nfse", "settings": [1, 2], "user": null})"},
      {"save-nfse-settings", R"({"user": null})", "os.settings.save",
       R"({"area": "nfse", "settings": {}, "user": null})"},
      {"save-nfse-settings", R"({"NFSE_SERIE": "1", "user": "x"})", "os.settings.save",
       R"({"area": "nfse", "settings": {"NFSE_SERIE": "1"}, "user": "x"})"},
      {"save-os-settings", "null", "os.settings.save", R"({"area": "os", "settings": null, "user": null})"},
      {"save-os-settings", R"("texto")", "os.settings.save", R"({"area": "os", "settings": "texto", "user": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.payload);
    const json payload = json::parse(c.payload);
    const json before = payload;
    const auto call = legacy_channel_method(c.channel, payload);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->operation, c.operation);
    EXPECT_EQ(call->payload, json::parse(c.expected));
    // Lifting "user" out must happen on a copy; the caller's object still has to hold it
    // afterwards.
    EXPECT_EQ(payload, before);
  }

  std::set<std::string> built;
  for (const ChannelRow& row : channel_rows())
    if (row.form == PayloadForm::Built) built.emplace(row.channel);
  EXPECT_EQ(built, kBuiltChannels);
}

TEST(ChannelMap, TwelveOperationsHaveTwoNames) {
  const std::map<std::string, std::set<std::string>> expected = {
      {"database.migrate", {"database.migrate", "db-migrate-database"}},
      {"database.schemaVersion", {"database.schemaVersion", "db-get-schema-version"}},
      {"goals.progress", {"goals-list", "goals-progress"}},
      {"os.settings.get", {"get-nfse-settings", "get-os-settings"}},
      {"os.settings.save", {"save-nfse-settings", "save-os-settings"}},
      {"printing.os.pdf", {"handle-save-os-saida-pdf", "salvar-comprovante-pagamento-os-pdf"}},
      {"printing.osEntry.print", {"handle-print-os-entrada", "print-os-comprovante"}},
      {"printing.osPayment.print", {"handle-print-os-payment-receipt", "imprimir-comprovante-pagamento-os"}},
      {"printing.printers.list", {"get-printers", "get-system-printers"}},
      {"receivables.receive", {"receber-pagamento-conta", "registrar-pagamento-conta"}},
      {"reports.products", {"get-product-report", "get-vendas-produtos-report"}},
      {"users.operators", {"db-get-users", "get-operadores-tecnicos"}},
  };
  std::map<std::string, std::set<std::string>> by_operation;
  for (const ChannelRow& row : channel_rows()) by_operation[std::string(row.operation)].emplace(row.channel);
  // Counted before the erase below, while operations with a single channel are still present: 440
  // rows with twelve operations named twice give 428 distinct operations.
  EXPECT_EQ(by_operation.size(), 428u);  // 421 module operations plus the five added ones
  // Leaves the operations with more than one channel, so a new alias, or a third name for a listed
  // operation, breaks the comparison that follows.
  std::erase_if(by_operation, [](const auto& entry) { return entry.second.size() == 1; });
  EXPECT_EQ(by_operation, expected);

  // The copy pairs treat the payload alike.
  const json payload = json::parse(R"({"id": 3, "user": {"id": 7}})");
  for (const auto& [operation, channels] : expected) {
    // Looking at the first name is enough, because both names of each settings pair are Built.
    // Their payloads differ by design: one carries area "nfse", the other "os".
    if (kBuiltChannels.contains(*channels.begin())) continue;
    EXPECT_EQ(legacy_channel_method(*channels.begin(), payload)->payload,
              legacy_channel_method(*channels.rbegin(), payload)->payload);
  }
}

// The operation of each row must be one that the dispatcher named above the
// row offers in its own service list.
TEST(ChannelMap, OperationsAreOfferedByTheirDispatcher) {
  std::map<std::string, std::set<std::string>> offered;  // dispatcher -> operations
  std::set<std::string> all_offered;
  for (const Fields& f : read_tsv("dispatcher_operations.tsv")) {
    offered[f.at(0)].insert(f.at(1));
    all_offered.insert(f.at(1));
  }
  ASSERT_EQ(offered.size(), 55u);  // the chain of 53 and two without-database services

  const auto fixture = read_tsv("channel_map.tsv");
  // Only the fixture is walked here, since kAddedRows names no dispatcher. An offered operation
  // reachable solely through an added row would therefore end up in unreached.
  ASSERT_EQ(fixture.size(), 433u);
  std::set<std::string> reached;
  for (const Fields& f : fixture) {
    SCOPED_TRACE(f.at(0));
    const auto call = legacy_channel_method(f.at(0), nullptr);
    ASSERT_TRUE(call.has_value());
    const std::string operation(call->operation);
    // Recorded before the branch below, so the operation answered without a database counts as
    // reached too.
    reached.insert(operation);
    if (f.at(2) == "dispatch_without_db") {
      EXPECT_EQ(operation, "system.version");  // answered by the without-database step itself
      continue;
    }
    // A dispatcher name missing from the operations fixture makes operator[] insert an empty set,
    // so the row fails here with its message instead of throwing.
    EXPECT_TRUE(offered[f.at(2)].contains(operation)) << f.at(2) << " does not offer " << operation;
  }
  // Every offered operation has a channel, except the two entity searches
  // that the router runs for "db-search-entities".
  std::set<std::string> unreached;
  // set_difference requires both inputs sorted in the same order, which std::set iteration
  // provides.
  std::ranges::set_difference(all_offered, reached, std::inserter(unreached, unreached.end()));
  EXPECT_EQ(unreached, (std::set<std::string>{"customers.searchEntities", "suppliers.searchEntities"}));
}

}  // namespace
}  // namespace qv::app
