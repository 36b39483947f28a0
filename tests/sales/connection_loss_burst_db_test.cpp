// Four cashiers selling while the database connection is lost and comes
// back, again and again: the program's pool reaches the server through a
// loopback proxy of this test's own, which drops every connection and refuses
// new ones for a moment. Each cashier does what the page does with a reply
// it cannot trust: ask "business-operation-status", and send the same
// request again when the sale is not stored. No sale may be lost or doubled.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../db/loopback_listener.hpp"
#include "concurrency_db.hpp"

namespace qv::sales::concurrency {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Forwards every connection made to its port to the database server, byte
// for byte, until told to cut them all.
class CuttableProxy {
 public:
  CuttableProxy(std::string upstream_host, uint16_t upstream_port)
      : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~CuttableProxy() {
    stopping_ = true;
    accepter_.join();
    cut();
    for (auto& t : pumps_) t.join();
  }
  bool ok() const { return listener_.ok(); }
  uint16_t port() const { return listener_.port(); }

  // The server is gone: every open connection ends at once, and new ones are
  // closed as soon as they are made until restore().
  void cut() {
    refusing_ = true;
    std::lock_guard lock(m_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void restore() { refusing_ = false; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = refusing_ ? -1 : test::connect_loopback(upstream_host_, upstream_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      ++connections_;
      std::lock_guard lock(m_);
      open_.insert(client);
      open_.insert(server);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Copies both ways until either side ends, then closes both.
  void pump(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(p, 2, 200) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(p[1 - i].fd, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          sent += w;
        }
      }
    }
    std::lock_guard lock(m_);
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  test::LoopbackListener listener_;
  std::string upstream_host_;
  uint16_t upstream_port_;
  std::atomic<bool> stopping_{false}, refusing_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::set<int> open_;
  std::vector<std::thread> pumps_;
  std::thread accepter_;
};

class ConnectionLossBurst : public ConcurrencyTest {};

TEST_F(ConnectionLossBurst, FourCashiersLoseNoSaleAndDoubleNone) {
  const int64_t session = open_session();
  ASSERT_GT(session, 0);
  CuttableProxy proxy(test::server().host, test::server().port);
  ASSERT_TRUE(proxy.ok());
  db::FirebirdConfig cfg = shared->tdb->config(6);
  cfg.host = "127.0.0.1";
  cfg.port = proxy.port();
  auto built = db::build_pool(cfg);
  ASSERT_TRUE(built) << db::db_error_message(built.error());
  const db::DbPool& proxied = *built;

  const double stock_before = stock();
  const int64_t sales_before = count("SELECT COUNT(*) FROM VENDAS");
  const int64_t last_sale_before = count("SELECT COALESCE(MAX(ID), 0) FROM VENDAS");
  constexpr int kCashiers = 4, kSalesEach = 50;
  std::mutex m;
  std::map<std::string, int64_t> sale_of;  // request id -> sale id it answered
  std::vector<std::string> lost;
  std::atomic<int> interrupted{0}, recovered_by_status{0}, resent{0}, selling{kCashiers};

  const auto cashier = [&](int c) {
    for (int s = 0; s < kSalesEach; ++s) {
      const std::string rid = request_id(70'000'000 + c * 1000 + s);
      const json request = sale(rid, session);
      json result;
      bool first = true;
      // The page keeps an uncertain request and sends it again; so does a
      // cashier whose sale failed for a lost connection.
      for (const auto give_up = Clock::now() + 40s; Clock::now() < give_up; std::this_thread::sleep_for(30ms)) {
        if (!first) ++resent;
        const json reply = call(proxied, "finalizar-venda", request);
        if (reply.value("success", false) == true) {
          result = reply;
          break;
        }
        if (first) ++interrupted;
        first = false;
        const json status = call(proxied, "business-operation-status", json{{"requestId", rid}});
        if (status.value("completed", false) == true) {
          result = status["result"];
          ++recovered_by_status;
          break;
        }
      }
      std::lock_guard lock(m);
      if (result.value("success", false) == true && result.contains("saleId"))
        sale_of[rid] = result["saleId"].get<int64_t>();
      else
        lost.push_back(rid + ": " + result.dump());
    }
    --selling;
  };

  std::vector<std::thread> cashiers;
  for (int c = 0; c < kCashiers; ++c) cashiers.emplace_back(cashier, c);
  // The server goes away and comes back while the cashiers sell.
  int cuts = 0;
  std::this_thread::sleep_for(300ms);
  while (selling.load() > 0 && cuts < 12) {
    proxy.cut();
    ++cuts;
    std::this_thread::sleep_for(150ms);
    proxy.restore();
    std::this_thread::sleep_for(450ms);
  }
  for (auto& t : cashiers) t.join();

  std::printf("[burst] %d cuts, %d connections made, %d sales interrupted, %d recovered by status, %d resends\n",
              cuts, proxy.connections(), interrupted.load(), recovered_by_status.load(), resent.load());
  EXPECT_GE(cuts, 4) << "the burst ended before the server was lost often enough";
  EXPECT_GT(interrupted.load(), 0) << "no sale met a lost connection";
  EXPECT_TRUE(lost.empty()) << lost.size() << " vendas sem resultado, a primeira: " << lost.front();

  // Read back on the test's own direct attachment.
  constexpr int kSales = kCashiers * kSalesEach;
  std::set<int64_t> distinct;
  for (const auto& [rid, id] : sale_of) distinct.insert(id);
  EXPECT_EQ(distinct.size(), sale_of.size()) << "two requests answered one sale";
  EXPECT_EQ(count("SELECT COUNT(*) FROM VENDAS") - sales_before, kSales) << "a sale lost or doubled";
  EXPECT_DOUBLE_EQ(stock(), stock_before - kSales);
  EXPECT_EQ(count("SELECT COUNT(*) FROM VENDA_ITENS WHERE ID_VENDA > ?", {last_sale_before}), kSales);
  EXPECT_EQ(count("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ? AND ID_DOCUMENTO > ?",
                  {int64_t{kProduct}, last_sale_before}),
            kSales);
  // Every operation stored with its result, and that result names its sale.
  int checked = 0;
  for (const auto& row : rows("SELECT REQUEST_ID, RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID LIKE ?",
                              {std::string("00000000-0000-4000-8000-1000700%")})) {
    const std::string rid = row["REQUEST_ID"];
    ASSERT_TRUE(row["RESULT_JSON"].is_string()) << rid << " sem resultado";
    const json stored = json::parse(row["RESULT_JSON"].get<std::string>());
    ASSERT_TRUE(sale_of.contains(rid)) << rid;
    EXPECT_EQ(stored["saleId"], sale_of[rid]) << rid;
    EXPECT_EQ(count("SELECT COUNT(*) FROM VENDAS WHERE ID = ?", {stored["saleId"].get<int64_t>()}), 1);
    ++checked;
  }
  EXPECT_EQ(checked, kSales);
}

}  // namespace
}  // namespace qv::sales::concurrency
