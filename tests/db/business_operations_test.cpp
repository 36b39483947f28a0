/*
 * Tests writes that may be sent twice under one request id. A fingerprint is computed from action,
 * actor and input; begin_business_operation claims the id with it inside a transaction, the work
 * follows, and complete_business_operation stores the reply in the same transaction. A repeat with
 * the same fingerprint gets the stored reply, while one with other data, action or user is
 * refused. The fixture's write() runs this sequence, and the tests vary its input or alter the
 * stored row between calls. The remaining tests cover the pure functions around it: error texts,
 * reading the actor and reading money.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "db/business_operations.hpp"
#include "db/transaction.hpp"
#include "platform/child_process.hpp"
#include "support/test_db.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Its 36 characters, hex digits and hyphens, meet the rule for request ids tested below: 16 to 64
// characters.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kReused = "Identificador reutilizado com dados diferentes. Inicie uma nova operação.";

}  // namespace

// Maps database failures to the reply a user sees. The cases separate refusals whose text may be
// shown from engine errors, which are reduced to a code or a general message.
TEST(AppErrorText, EachKindOfFailure) {
  using db::ClientError;
  using db::DbError;
  struct Case {
    DbError error;
    std::string message;
    // True only for the case where the connection broke during the commit: the data may or may not
    // have been saved, so a plain "failed" would be wrong.
    bool uncertain;
  };
  // The second case carries the validation prefix twice and must lose both copies. SQLCODE -902 is
  // told apart from -803: a lost connection becomes the "unavailable" text, while a key violation
  // keeps its code.
  const Case cases[] = {
      {DbError::fb(db::sale_validation_error("Valor monetário inválido.")), "Valor monetário inválido.", false},
      {DbError::fb(ClientError::other("SALE_VALIDATION:SALE_VALIDATION:Pagamento insuficiente.")),
       "Pagamento insuficiente.", false},
      {DbError::fb(ClientError::other("Falha")), "error: Falha", false},
      // The engine's text goes to the log; the reply names the refusal and its code.
      {DbError::fb(ClientError::sql(-803, "violation of PRIMARY or UNIQUE KEY")),
       "O banco de dados recusou a operação (SQLCODE -803).", false},
      {DbError::commit_unknown(ClientError::io_error(db::IoKind::ConnectionReset, "Connection reset by peer")),
       std::string(db::kConnectionInterrupted), true},
      {DbError::fb(ClientError::sql(-902, "Error reading data from the connection.")),
       std::string(db::kDatabaseUnavailable), false},
      {DbError::pool("tempo esgotado"), "falha ao obter conexão Firebird do pool: tempo esgotado", false},
  };
  for (const auto& c : cases) {
    const json r = db::app_error_text(c.error);
    // Compares serialized text. nlohmann::json sorts object members by name, so the order in which
    // the expected members are written here does not matter.
    EXPECT_EQ(r.dump(), json({{"message", c.message}, {"success", false}, {"uncertain", c.uncertain}}).dump());
  }
}

// A stored fingerprint is compared with one computed later, so its text form must not drift.
// Python acts as the second opinion, above all on number formatting: it writes 1e15 as
// 1000000000000000.0, 1e16 as 1e+16, 1e-5 as 1e-05, and keeps the sign of -0.0.
TEST(OperationFingerprint, MatchesAnIndependentComputation) {
  // Each line an {action, actor, input} document as a screen would send it;
  // Python's json and hashlib compute the print from the same text.
  const std::vector<std::string> docs = {
      R"({"action":"SALE_FINALIZE","actor":7,"input":{"requestId":"abc","valor":10.0,"itens":[{"id":3,"q":1.50}]}})",
      R"({"action":"PRODUCT_CREATE","actor":1,"input":{"descricao":"Pão de açúcar \"especial\" \\ / ç","n":null,"b":true}})",
      R"({"action":"CASH_DEPOSIT","actor":-5,"input":{"t":"tab\tnl\nctl\u0001\u001f\u007f","é":1,"e":2,"E":3}})",
      R"({"action":"X","actor":2147483647,"input":{"f":[0.1,1e15,1.5e15,1e16,1e-5,0.0001,-0.0,123456.789,5e-324,1e300,100.0]}})",
      R"({"action":"X","actor":0,"input":{"z":{"b":[],"a":{}},"i":[-9223372036854775808,18446744073709551615,0]}})",
      R"({"action":"X","actor":0,"input":"only text"})",
  };
  std::string input;
  // One document per line is possible because the raw strings hold \n as two characters, backslash
  // and n, and no real line end.
  for (const auto& d : docs) input += d + "\n";
  platform::ChildCommand cmd{.program = "/usr/bin/python3",
                             .args = {"-c",
                                      "import sys, json, hashlib\n"
                                      "for line in sys.stdin:\n"
                                      "    d = json.loads(line)\n"
                                      "    t = json.dumps({'action': d['action'], 'actor': d['actor'], 'input': d['input']},"
                                      " sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                                      "    print(hashlib.sha256(t.encode()).hexdigest())\n"},
                             .stdin_text = input,
                             .time_limit = std::chrono::seconds(30)};
  auto r = platform::run_child(cmd);
  // The message picks its source by how the run failed: the child's error output if it started,
  // the launch error if it did not.
  ASSERT_TRUE(r && r->succeeded()) << (r ? r->err : r.error().text);
  std::istringstream lines(r->out);
  for (const auto& d : docs) {
    // Python prints one hash per input line in the same order, so the two sequences run in step.
    // If output ended early, expected would stay empty and the comparison would fail.
    std::string expected;
    std::getline(lines, expected);
    const json doc = json::parse(d);
    EXPECT_EQ(db::operation_fingerprint(doc["action"].get<std::string>(), doc["actor"].get<int32_t>(), doc["input"]),
              expected)
        << d;
  }
}

// Object members are sorted before hashing, so their order is lost, while array order is kept. 10
// and 10.0 are written differently and so give different prints, although they are equal as
// numbers.
TEST(OperationFingerprint, MemberOrderDoesNotCountANumberTypeDoes) {
  const auto print = [](std::string_view text) { return db::operation_fingerprint("A", 1, json::parse(text)); };
  EXPECT_EQ(print(R"({"a":1,"b":{"y":2,"x":[1,2]}})"), print(R"({"b":{"x":[1,2],"y":2},"a":1})"));
  EXPECT_NE(print(R"({"a":10})"), print(R"({"a":10.0})"));
  EXPECT_NE(print(R"({"a":[1,2]})"), print(R"({"a":[2,1]})"));
  EXPECT_NE(db::operation_fingerprint("A", 1, json::object()), db::operation_fingerprint("A", 2, json::object()));
  // SHA-256 yields 32 bytes, which makes 64 hex digits; the FINGERPRINT column below has exactly
  // that width.
  EXPECT_EQ(print("{}").size(), 64u);
}

// Reading the id does not fail: what cannot be read becomes 0, which the claim later refuses as an
// actor.
TEST(FingerprintActor, ReadsTheUserIdLeniently) {
  struct Case {
    json user;
    int32_t actor;
  };
  // Text is read up to the comma ("7,9" gives 7), fractions are cut off (3.99 gives 3), and
  // numbers beyond the range of int32 stop at its ends. The lowest value is written as -2147483647
  // - 1 because the literal 2147483648 does not fit an int.
  const Case cases[] = {
      {{{"id", 7}}, 7},          {{{"id", "12"}}, 12},       {{{"id", "7,9"}}, 7},
      {{{"id", 3.99}}, 3},       {{{"id", 1e12}}, 2147483647}, {{{"id", -1e12}}, -2147483647 - 1},
      {{{"id", true}}, 0},       {{{"id", nullptr}}, 0},      {json::object(), 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(db::fingerprint_actor(c.user), c.actor) << c.user.dump();
}

namespace {

// Provides the table of claims, a table that counts executed work, and write(), the sequence a
// module would follow.
class BusinessOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The primary key on REQUEST_ID lets one id be claimed once. RESULT_JSON may be NULL because
    // the row is inserted at the claim, before a reply exists.
    tdb.exec(
        "CREATE TABLE BUSINESS_OPERATIONS (REQUEST_ID VARCHAR(64) NOT NULL PRIMARY KEY, ACTION VARCHAR(40) NOT NULL, "
        "FINGERPRINT CHAR(64) NOT NULL, ACTOR_ID INTEGER NOT NULL, RESULT_JSON BLOB SUB_TYPE TEXT, "
        "CREATED_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)");
    // Without a key, so work done twice would leave two rows and show in the count instead of
    // failing on insert.
    tdb.exec("CREATE TABLE WORK (ID INTEGER)");
    auto p = db::build_pool(tdb.config(2));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
  }

  // An idempotent write as the modules run it: claim, one row of work, the
  // stored reply; `fail_after_claim` refuses after the claim.
  db::DbResult<json> write(const json& input, const json& user, std::string_view action = "OS_EDIT",
                           bool fail_after_claim = false) {
    // Computed from the same user, action and input that are passed to the claim; a fingerprint of
    // other data would make a genuine repeat look like a reused id.
    const std::string print = db::operation_fingerprint(action, db::fingerprint_actor(user), input);
    // An unexpected result returned from the lambda makes the transaction roll back, so the claim,
    // the row of work and the reply are kept together or not at all.
    return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
      auto start = db::begin_business_operation(tx, action, input, user, print);
      if (!start) return std::unexpected(start.error());
      // A repeat ends here with the reply stored earlier, before the work. Moving the insert above
      // this check would do the work again on each repeat.
      if (!start->proceed()) return *start->replay;
      if (fail_after_claim) return std::unexpected(db::sale_validation_error("Ordem não encontrada."));
      if (auto r = tx.exec("INSERT INTO WORK (ID) VALUES (1)"); !r) return std::unexpected(r.error());
      const json reply{{"success", true}, {"id", 5}, {"nome", "Ação"}};
      // Must use the same transaction as the work: a reply stored separately could be lost after
      // the work was committed, and a repeat would then find a claim without an answer.
      if (auto r = db::complete_business_operation(tx, *start, reply); !r) return std::unexpected(r.error());
      return reply;
    });
  }
  // Gives success a text of its own, so that one comparison covers both outcomes and an unexpected
  // success is readable in the failure message.
  std::string message_of(const db::DbResult<json>& r) {
    return r ? std::string("(success)") : db::app_error_text(r.error())["message"].get<std::string>();
  }
  // Reads outside the pool and outside write()'s transaction, so what it counts has been
  // committed.
  int64_t count(const std::string& sql) {
    auto r = tdb.admin().query(sql);
    return std::get<int64_t>(r->at(0).at(0).value);
  }

  test::TestDatabase tdb;
  db::DbPool pool;
  const json user{{"id", 7}, {"nome", "Ana"}};
};

}  // namespace

TEST_F(BusinessOperationsTest, RepeatReplaysTheStoredReplyAndWritesNothing) {
  const json input{{"requestId", kUuid}, {"valor", 10.5}, {"motivo", ""}};
  auto first = write(input, user);
  ASSERT_TRUE(first) << message_of(first);
  auto stored = tdb.admin().query("SELECT RESULT_JSON, ACTION, ACTOR_ID, FINGERPRINT FROM BUSINESS_OPERATIONS");
  ASSERT_EQ(stored->size(), 1u);
  // The reply was built as success, id, nome, but is stored compactly with sorted members and with
  // "ã" unescaped.
  EXPECT_EQ(std::get<std::string>(stored->at(0)[0].value), R"({"id":5,"nome":"Ação","success":true})");
  EXPECT_EQ(std::get<std::string>(stored->at(0)[1].value), "OS_EDIT");
  EXPECT_EQ(std::get<int64_t>(stored->at(0)[2].value), 7);
  // The column is CHAR(64) and the fingerprint has 64 digits, so no blanks are padded on and plain
  // equality works.
  EXPECT_EQ(std::get<std::string>(stored->at(0)[3].value), db::operation_fingerprint("OS_EDIT", 7, input));

  auto second = write(input, user);
  ASSERT_TRUE(second) << message_of(second);
  EXPECT_EQ(second->dump(), first->dump());
  // Still 1 after two calls: the second one answered from the stored reply without inserting.
  EXPECT_EQ(count("SELECT COUNT(*) FROM WORK"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 1);
}

TEST_F(BusinessOperationsTest, SameIdWithOtherDataActionOrUserIsRefused) {
  const json input{{"requestId", kUuid}, {"valor", 10}};
  ASSERT_TRUE(write(input, user));
  json other_value = input;
  // The integer 10 becomes the double 10.0. A comparison of values would call the inputs equal;
  // their fingerprints differ, so the request counts as other data.
  other_value["valor"] = 10.0;
  EXPECT_EQ(message_of(write(other_value, user)), kReused);
  EXPECT_EQ(message_of(write(input, user, "OS_CANCEL")), kReused);
  // Same input and action under user 8: the actor is part of the fingerprint, so one user cannot
  // fetch another's reply by sending the same id.
  EXPECT_EQ(message_of(write(input, json{{"id", 8}})), kReused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM WORK"), 1);
}

TEST_F(BusinessOperationsTest, RequestIdAndActorRules) {
  struct Case {
    json request_id;
    json user_id;
    std::string message;  // empty: accepted
  };
  const std::string ok16(16, 'a');
  // Lengths 15 and 65 lie just outside the accepted range, 16 and 64 just inside. Underscore,
  // blank and accented letter are refused at acceptable lengths. The accepted rows use different
  // ids, since the database is shared by the whole loop and a second claim would not be a new one.
  const Case cases[] = {
      {std::string(15, 'a'), 7, "Identificador da operação inválido."},
      {ok16, 7, ""},
      {std::string(64, 'Z'), 7, ""},
      {std::string(65, 'Z'), 7, "Identificador da operação inválido."},
      {"aaaaaaaa_aaaaaaaa", 7, "Identificador da operação inválido."},
      {"aaaaaaaa aaaaaaaa", 7, "Identificador da operação inválido."},
      {"aaaaaaaaaaaaaaaé", 7, "Identificador da operação inválido."},
      {nullptr, 7, "Identificador da operação inválido."},
      {1234567890123456, 7, ""},  // a number counts as its decimal text
      {"bbbbbbbbbbbbbbbbbbbb", 0, "Identificador inválido."},
      {"x", "abc", "Identificador inválido."},  // the actor is checked first
  };
  for (const auto& c : cases) {
    json input{{"motivo", "t"}};
    // A null in the table stands for leaving requestId out of the input altogether, not for
    // sending a JSON null.
    if (!c.request_id.is_null()) input["requestId"] = c.request_id;
    EXPECT_EQ(message_of(write(input, json{{"id", c.user_id}})), c.message.empty() ? "(success)" : c.message)
        << c.request_id.dump() << " " << c.user_id.dump();
  }
}

// The general claim accepts a number as request id; the one for sales refuses the same number and
// wants a string.
TEST_F(BusinessOperationsTest, SaleFormTakesOnlyATextRequestId) {
  const auto claim = [&](const json& input) {
    return db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<bool> {
      auto s = db::begin_sale_operation(tx, db::kActionSaleFinalize, input, 7, "f");
      if (!s) return std::unexpected(s.error());
      return s->proceed();
    });
  };
  auto numeric = claim(json{{"requestId", 1234567890123456}});
  ASSERT_FALSE(numeric);
  EXPECT_EQ(db::app_error_text(numeric.error())["message"], "Identificador da operação inválido.");
  // value_or(false) fails the check both when the claim is refused and when it succeeds without
  // leave to proceed.
  EXPECT_TRUE(claim(json{{"requestId", kUuid}}).value_or(false));
}

// Without the rollback, the claim would outlive the refused work and the corrected request would
// be answered as unfinished.
TEST_F(BusinessOperationsTest, RefusalAfterTheClaimLeavesNoRowAndTheIdCanBeUsedAgain) {
  const json input{{"requestId", kUuid}};
  EXPECT_EQ(message_of(write(input, user, "OS_EDIT", true)), "Ordem não encontrada.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 0);
  EXPECT_TRUE(write(input, user));
}

TEST_F(BusinessOperationsTest, StoredRowsWithoutAUsableReply) {
  const json input{{"requestId", kUuid}};
  // The fingerprint must be the genuine one. With another, the refusal would be about a reused id
  // and the stored reply would not be reached.
  const std::string print = db::operation_fingerprint("OS_EDIT", 7, input);
  // Leaves RESULT_JSON out, so it is NULL: a claim without a reply. The empty text set next gets
  // the same answer.
  tdb.exec("INSERT INTO BUSINESS_OPERATIONS (REQUEST_ID, ACTION, FINGERPRINT, ACTOR_ID) VALUES ('" + std::string(kUuid) +
           "', 'OS_EDIT', '" + print + "', 7)");
  EXPECT_EQ(message_of(write(input, user)), "Operação ainda não concluída. Consulte o histórico antes de repetir.");
  tdb.exec("UPDATE BUSINESS_OPERATIONS SET RESULT_JSON = '' ");
  EXPECT_EQ(message_of(write(input, user)), "Operação ainda não concluída. Consulte o histórico antes de repetir.");
  // Text that is present but cannot be parsed gets a message of its own, since the operation did
  // finish and only its reply is unreadable.
  tdb.exec("UPDATE BUSINESS_OPERATIONS SET RESULT_JSON = '{nope' ");
  EXPECT_EQ(message_of(write(input, user)), "Resultado da operação salvo inválido.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM WORK"), 0);
}

TEST_F(BusinessOperationsTest, CompletionUnderANumericRequestIdAndWithoutAClaim) {
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    // A number counts as its decimal text.
    const json numeric{{"requestId", 1234567890123456}};
    auto s = db::begin_business_operation(tx, "A", numeric, user, "f");
    if (!s) return std::unexpected(s.error());
    // Returned as it is, because the error already has the lambda's result type.
    if (auto c = db::complete_business_operation(tx, *s, json{{"success", true}, {"id", 5}}); !c) return c;
    // Nothing claimed: nothing to store, and no failure.
    return db::complete_business_operation(tx, db::BusinessOperationStart{}, json{{"success", true}});
  });
  ASSERT_TRUE(r) << db::db_error_message(r.error());
  auto stored = tdb.admin().query("SELECT RESULT_JSON FROM BUSINESS_OPERATIONS");
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(std::get<std::string>(stored->at(0)[0].value), R"({"id":5,"success":true})");
  // Finding the row by this text shows that claim and completion turned the number into the same
  // key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS WHERE REQUEST_ID='1234567890123456'"), 1);
}

TEST_F(BusinessOperationsTest, StatusTellsOnlyTheActorAboutACompletedOperation) {
  const json input{{"requestId", kUuid}};
  const json payload{{"requestId", kUuid}, {"user", user}};
  // An id not yet used is a normal answer, not an error.
  EXPECT_EQ(db::business_operation_status(pool, payload)->dump(), R"({"completed":false})");
  ASSERT_TRUE(write(input, user));
  EXPECT_EQ(db::business_operation_status(pool, payload)->dump(),
            R"({"completed":true,"result":{"id":5,"nome":"Ação","success":true}})");
  // User 8 gets the same text as for an id that does not exist, so the reply does not reveal that
  // someone else used it.
  EXPECT_EQ(db::business_operation_status(pool, json{{"requestId", kUuid}, {"user", {{"id", 8}}}})->dump(),
            R"({"completed":false})");
  // The actor may also come as actorId beside requestId, here as text, instead of inside a user
  // object.
  EXPECT_EQ(db::business_operation_status(pool, json{{"requestId", kUuid}, {"actorId", "7"}})->value("completed", false),
            true);
  auto bad = db::business_operation_status(pool, json{{"requestId", kUuid}, {"user", {{"id", 0}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Identificador inválido.");
  // An unreadable reply counts as not completed here, whereas repeating the write reports it as an
  // error.
  tdb.exec("UPDATE BUSINESS_OPERATIONS SET RESULT_JSON = 'x{'");
  EXPECT_EQ(db::business_operation_status(pool, payload)->dump(), R"({"completed":false})");
}

TEST(ParsePositiveMoneyCents, StrictReading) {
  struct Case {
    json value;
    std::optional<int64_t> cents;
  };
  // 0.125 is 12.5 cents and rounds up to 13. The test for being positive is made on the value
  // before rounding, so 0.004 passes and gives 0 while 0 is refused. 1e10 is accepted as
  // 1000000000000 cents, one cent more is not. Text may have outer blanks, a plus sign or an
  // exponent, but no decimal comma.
  const Case cases[] = {
      {0.125, 13},         {0.004, 0},           {"12,50", std::nullopt}, {"12.50", 1250},
      {" +10.5 ", 1050},   {"1e2", 10000},       {0, std::nullopt},       {-1, std::nullopt},
      {1e10, 1000000000000}, {10000000000.01, std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
      {"", std::nullopt},  {"abc", std::nullopt}, {"nan", std::nullopt},  {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = db::parse_positive_money_cents(c.value);
    if (c.cents) {
      // No case expects -1, so a refusal cannot pass for an expected amount.
      EXPECT_EQ(r.value_or(-1), *c.cents) << c.value.dump();
    } else {
      ASSERT_FALSE(r) << c.value.dump();
      EXPECT_EQ(r.error().message, "SALE_VALIDATION:Valor monetário inválido.");
    }
  }
}
