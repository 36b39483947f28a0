// Two clients that send one request id at the same instant (a double click,
// a resend racing a slow reply): one write, and the twin answers the stored
// reply, the refusal of a reused id or "still running" — never a database
// error — while the other sales of the session go on without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "concurrency_db.hpp"
#include "db/business_operations.hpp"
#include "db/transaction.hpp"

namespace qv::sales::concurrency {
namespace {

const std::string kReused = "Identificador reutilizado com dados diferentes. Inicie uma nova operação.";
const json kStillRunning = {
    {"message", "Operação ainda em andamento. Aguarde e consulte novamente."}, {"success", false}, {"uncertain", true}};

bool is_success(const json& r) { return r.is_object() && r.value("success", false) == true; }
bool is_reused_refusal(const json& r) {
  return r == json{{"message", kReused}, {"success", false}, {"uncertain", false}};
}

// Sells one notebook after another, each with a request id of its own, until
// told to stop.
class UnrelatedSales {
 public:
  UnrelatedSales(const db::DbPool& pool, int64_t session) {
    worker_ = std::thread([this, &pool, session] {
      static std::atomic<int64_t> next{50'000'000};
      while (!stop_.load()) {
        const int64_t n = next++;
        const json r = ConcurrencyTest::call(pool, "finalizar-venda", ConcurrencyTest::sale(request_id(n), session));
        ++sold_;
        if (!is_success(r) && failure_.empty()) failure_ = r.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // A test that stops early stops the sales with it.
  ~UnrelatedSales() {
    if (worker_.joinable()) finish();
  }
  // Joins; the counters are read afterwards.
  void finish() {
    stop_ = true;
    worker_.join();
  }
  int sold() const { return sold_.load(); }
  const std::string& failure() const { return failure_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sold_{0};
  std::string failure_;
  std::thread worker_;
};

struct TwinCase {
  const char* channel;
  int pairs;
  // The request of the pair's first client; `other` gives the same id with
  // other data.
  std::function<json(const std::string& rid, int pair, bool other)> request;
  // Rows the write adds (one per success); null: it only changes rows.
  const char* written_rows;
};

class TwinRequests : public ConcurrencyTest {};

TEST_F(TwinRequests, PairsOfEveryClaimingWriteMakeOneRowAndNoDatabaseError) {
  const int64_t session = open_session();
  ASSERT_GT(session, 0);
  const auto product_form = [](const std::string& rid, const std::string& name, bool other) {
    return json{{"descricao", name},   {"tipo", "Produto"},   {"preco_venda", other ? "11,00" : "10,00"},
                {"preco_custo", "4"},  {"estoque_atual", 2},  {"estoque_minimo", 0},
                {"requestId", rid},    {"motivo", ""}};
  };
  // What the smaller cases work on: a product to edit, sales to cancel.
  const json edited = call("db-create-product", product_form(request_id(900'000), "Editado", false));
  ASSERT_EQ(edited.value("success", false), true) << edited.dump();
  std::vector<int64_t> to_cancel;
  for (int i = 0; i < 25; ++i) {
    const json r = call("finalizar-venda", sale(request_id(910'000 + i), session));
    ASSERT_EQ(r.value("success", false), true) << r.dump();
    to_cancel.push_back(r["saleId"].get<int64_t>());
  }
  const TwinCase cases[] = {
      {"finalizar-venda", 100,
       [&](const std::string& rid, int, bool other) { return sale(rid, session, other ? 2 : 1); },
       "SELECT COUNT(*) FROM VENDAS"},
      {"registrar-suprimento", 100,
       [&](const std::string& rid, int, bool other) {
         return json{{"requestId", rid}, {"sessionId", session}, {"valor", other ? 7 : 5}, {"observacao", "troco"}};
       },
       "SELECT COUNT(*) FROM CAIXA_MOVIMENTACOES"},
      {"db-create-product", 100,
       [&](const std::string& rid, int, bool other) { return product_form(rid, "Gêmeo " + rid, other); },
       "SELECT COUNT(*) FROM ESTOQUE"},
      {"registrar-sangria", 25,
       [&](const std::string& rid, int, bool other) {
         return json{{"requestId", rid}, {"sessionId", session}, {"valor", other ? 3 : 2}, {"observacao", "cofre"}};
       },
       "SELECT COUNT(*) FROM CAIXA_MOVIMENTACOES"},
      {"cancelar-venda", 25,
       [&](const std::string& rid, int pair, bool other) {
         return json{{"id", to_cancel.at(static_cast<size_t>(pair))}, {"requestId", rid},
                     {"motivo", other ? "desistiu" : "erro de digitação"}};
       },
       "SELECT COUNT(*) FROM VENDAS WHERE STATUS = 'CANCELADA'"},
      {"db-update-product", 25,
       [&](const std::string& rid, int, bool other) {
         json f = product_form(rid, "Editado", other);
         f["id"] = std::to_string(edited["ID"].get<int64_t>());
         return f;
       },
       nullptr},
  };
  int64_t next_id = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const int kPairs = c.pairs;
    const int64_t rows_before = c.written_rows ? count(c.written_rows) : 0;
    const double stock_before = stock();
    UnrelatedSales unrelated(pool(), session);
    int replays = 0, refusals = 0, still_running = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      const std::string rid = request_id(next_id++);
      // Every fourth pair the second client sends other data under the id.
      const json requests[2] = {c.request(rid, pair, false), c.request(rid, pair, pair % 4 == 3)};
      json replies[2];
      std::latch start(2);
      std::thread clients[2];
      for (int k = 0; k < 2; ++k)
        clients[k] = std::thread([&, k] {
          start.arrive_and_wait();
          replies[k] = call(c.channel, requests[k]);
        });
      for (auto& t : clients) t.join();
      SCOPED_TRACE("par " + std::to_string(pair) + ": " + replies[0].dump() + " / " + replies[1].dump());
      const int successes = is_success(replies[0]) + is_success(replies[1]);
      ASSERT_GE(successes, 1);
      for (const auto& r : replies) {
        EXPECT_TRUE(is_success(r) || is_reused_refusal(r) || r == kStillRunning);
        const std::string text = r.dump();
        for (const char* leak : {"sql error", "erro Firebird", "BUSINESS_OPERATIONS", "channelError"})
          EXPECT_EQ(text.find(leak), std::string::npos) << leak;
      }
      if (successes == 2) {
        EXPECT_EQ(replies[0].dump(), replies[1].dump()) << "a replay is the first reply";
        EXPECT_FALSE(pair % 4 == 3) << "other data never replays";
        ++replays;
      }
      refusals += is_reused_refusal(replies[0]) + is_reused_refusal(replies[1]);
      still_running += (replies[0] == kStillRunning) + (replies[1] == kStillRunning);
      EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS WHERE REQUEST_ID = ? AND RESULT_JSON IS NOT NULL",
                      {rid}),
                1);
    }
    unrelated.finish();
    EXPECT_EQ(unrelated.failure(), "");
    const int64_t unrelated_rows = std::string_view(c.channel) == "finalizar-venda" ? unrelated.sold() : 0;
    if (c.written_rows)
      EXPECT_EQ(count(c.written_rows) - rows_before, kPairs + unrelated_rows) << "one row per pair";
    if (std::string_view(c.channel) == "finalizar-venda") {
      // The first client's sale is one notebook, the other data's two.
      const double sold = stock_before - stock() - unrelated.sold();
      EXPECT_GE(sold, kPairs);
      EXPECT_LE(sold, kPairs + kPairs / 4);
    }
    std::printf("[twins] %s: %d replays, %d refusals, %d still running; %d unrelated sales\n", c.channel, replays,
                refusals, still_running, unrelated.sold());
  }
}


// A claim held by a transaction that is still running (made here on an
// attachment of the test's own): the request with its id waits for that
// transaction's outcome, at most the claim's wait, and every other sale goes
// on meanwhile.
TEST_F(TwinRequests, AClaimHeldByARunningTransactionIsWaitedForThenAnswered) {
  const int64_t session = open_session();
  ASSERT_GT(session, 0);
  enum class End { Commit, Rollback, Never };
  struct Case {
    const char* name;
    bool same_request;  // the held claim's fingerprint is the request's
    End end;
    json expected;  // null: the sale itself goes through
  };
  const json stored = {{"saleId", 777}, {"success", true}};
  const Case cases[] = {
      {"still running after the wait", true, End::Never, kStillRunning},
      {"committed during the wait: its reply", true, End::Commit, stored},
      {"committed with other data: refused", false, End::Commit,
       json{{"message", kReused}, {"success", false}, {"uncertain", false}}},
      {"rolled back during the wait: the sale goes through", true, End::Rollback, nullptr},
  };
  int64_t n = 5'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rid = request_id(n++);
    const json request = sale(rid, session);
    // The sale's input is the request without the session user.
    const std::string print = db::operation_fingerprint(db::kActionSaleFinalize, 3, request);
    auto holder_conn = shared->tdb->connect();
    auto holder = holder_conn->begin(db::READ_COMMITTED_TX_OPTIONS);
    ASSERT_TRUE(holder) << holder.error().text();
    const db::Param claim[] = {rid, std::string(db::kActionSaleFinalize), c.same_request ? print : std::string(64, 'f'),
                               int64_t{3}, stored.dump()};
    ASSERT_TRUE(holder->exec("INSERT INTO BUSINESS_OPERATIONS (REQUEST_ID, ACTION, FINGERPRINT, ACTOR_ID, RESULT_JSON) "
                             "VALUES (?, ?, ?, ?, ?)",
                             claim));
    const int64_t sales_before = count("SELECT COUNT(*) FROM VENDAS");
    UnrelatedSales unrelated(pool(), session);
    json reply;
    std::atomic<bool> answered{false};
    int sold_while_waiting = 0;
    std::thread client([&] {
      reply = call("finalizar-venda", request);
      sold_while_waiting = unrelated.sold();
      answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const bool answered_while_held = answered.load();
    if (c.end == End::Commit) EXPECT_TRUE(holder->commit());
    if (c.end == End::Rollback) EXPECT_TRUE(holder->rollback());
    client.join();
    unrelated.finish();
    if (c.end == End::Never) ASSERT_TRUE(holder->rollback());
    EXPECT_EQ(unrelated.failure(), "");
    EXPECT_GT(sold_while_waiting, 0) << "sales went on during the wait";
    if (c.end != End::Never) EXPECT_FALSE(answered_while_held) << "answered once the holder ended, not before";
    const int64_t written = count("SELECT COUNT(*) FROM VENDAS") - sales_before - unrelated.sold();
    if (c.expected.is_null()) {
      EXPECT_EQ(reply.value("success", false), true) << reply.dump();
      EXPECT_EQ(written, 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS WHERE REQUEST_ID = ? AND RESULT_JSON NOT LIKE "
                      "'%777%'",
                      {rid}),
                1);
    } else {
      EXPECT_EQ(reply, c.expected);
      EXPECT_EQ(written, 0);
    }
  }
}

}  // namespace
}  // namespace qv::sales::concurrency
