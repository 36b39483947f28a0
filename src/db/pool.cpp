#include "db/pool.hpp"

#include "common/text.hpp"
#include "db/catalogue_snapshot.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace qv::db {

namespace detail {

// Shared by the handle and by the threads that open connections, so that a
// pool given up while an attachment is still on its way (a server that does
// not answer) is let go of at once and cleaned up by the last opener.
struct PoolCore : std::enable_shared_from_this<PoolCore> {
  FirebirdConfig cfg;
  ConnectParams params;
  std::shared_ptr<const FbClient> client;
  PoolClock clock;

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Connection>> idle;
  uint32_t live = 0;     // open connections, idle or checked out
  uint32_t opening = 0;  // openers at work
  std::string last_error;
  // The failure behind last_error, kept whole so that a caller can tell the
  // shop what happened in its own words.
  std::optional<ClientError> last_client_error;
  bool stopping = false;
  PoolStats stats;
  // A connection that found the route to the server failed says nothing
  // good of the others that sat idle over the same route: those last used
  // before this instant are probed before they are handed out, however
  // recently they were used, so a server that comes back is met on a live
  // connection instead of on each dead one in turn.
  std::chrono::steady_clock::time_point doubted_before{};
  // Shared by every handle of the pool; only catalogue_snapshot touches it.
  CatalogueCache catalogue;

  // Called with `m` held: one opener per missing connection. While none is
  // live, one opener goes alone: the first attachment opens the database in
  // the server, and attachments racing it there can each wait a whole second
  // for it (seen at start-up: one of five took 1 s); the others follow it.
  void fill_locked() {
    const uint32_t wanted = live == 0 ? 1u : cfg.pool_size;
    while (!stopping && live + opening < wanted) {
      ++opening;
      std::thread([self = shared_from_this()] { self->open_loop(); }).detach();
    }
  }

  void open_loop() {
    DetachedClientUse use;
    if (!use.entered()) {
      std::lock_guard g(m);
      --opening;
      return;
    }
    auto backoff = std::chrono::milliseconds(250);
    for (;;) {
      auto c = Connection::open(client, params);
      std::unique_lock lk(m);
      if (stopping) {
        --opening;
        lk.unlock();
        return;  // the connection, if any, is closed here, outside the lock
      }
      if (c) {
        (*c)->set_last_used(clock());
        ++live;
        --opening;
        ++stats.opened;
        last_error.clear();
        last_client_error.reset();
        idle.push_back(std::move(*c));
        fill_locked();
        cv.notify_all();
        return;
      }
      last_error = c.error().text();
      last_client_error = c.error();
      cv.notify_all();
      if (cv.wait_for(lk, backoff, [&] { return stopping; })) {
        --opening;
        return;
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    }
  }

  std::string timeout_text() const {
    std::string t = "timed out waiting for connection";
    if (!last_error.empty()) t += ": " + last_error;
    return t;
  }

  // The checkout test; runs on the caller's thread, outside the lock.
  std::optional<ClientError> check(Connection& c) {
    if (c.broken()) return ClientError::other("conexão marcada como quebrada");
    const auto now = clock();
    const auto last = c.last_used();
    bool doubted = false;
    {
      std::lock_guard g(m);
      doubted = last < doubted_before;
    }
    if (!doubted && (now < last || std::chrono::duration_cast<std::chrono::seconds>(now - last).count() < 30))
      return std::nullopt;
    {
      std::lock_guard g(m);
      ++stats.health_checks;
    }
    auto rows = c.query("SELECT 1 FROM RDB$DATABASE");
    if (!rows) {
      if (is_connection_error(rows.error())) c.mark_broken();
      if (c.route_failed()) {
        std::lock_guard g(m);
        doubted_before = clock();
      }
      return std::move(rows.error());
    }
    if (rows->empty()) return ClientError::other("health check retornou zero linhas");
    c.set_last_used(clock());
    return std::nullopt;
  }

  void shutdown() {
    std::deque<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard g(m);
      stopping = true;
      closing.swap(idle);
      live -= static_cast<uint32_t>(closing.size());
    }
    cv.notify_all();
  }
};

struct PoolHandle {
  explicit PoolHandle(std::shared_ptr<PoolCore> c) : core(std::move(c)) {}
  PoolHandle(const PoolHandle&) = delete;
  PoolHandle& operator=(const PoolHandle&) = delete;
  std::shared_ptr<PoolCore> core;
  ~PoolHandle() {
    if (core) core->shutdown();
  }
};

}  // namespace detail

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

std::optional<DbError> validate_firebird_config(const FirebirdConfig& cfg) {
  auto blank = [](const std::string& s) { return common::trim_ascii_ws(s).empty(); };
  if (blank(cfg.host) || blank(cfg.database) || blank(cfg.user))
    return DbError::config("host, database e usuário são obrigatórios");
  if (cfg.port == 0) return DbError::config("a porta Firebird deve ser maior que zero");
  if (cfg.pool_size == 0) return DbError::config("o pool deve permitir pelo menos uma conexão");
  if (cfg.password.empty()) return DbError::config("a senha Firebird não pode estar vazia");
  std::error_code ec;
  // An unreadable file is as good as missing: say so, not the loader's text.
  if (!std::filesystem::is_regular_file(cfg.client_library, ec) || ::access(cfg.client_library.c_str(), R_OK) != 0)
    return DbError::library_not_found(cfg.client_library.string());
  return std::nullopt;
}

DbResult<DbPool> build_pool(const FirebirdConfig& cfg, PoolClock clock) {
  if (auto e = validate_firebird_config(cfg)) return std::unexpected(std::move(*e));
  auto client = load_fb_client(cfg.client_library);
  if (!client) return std::unexpected(DbError::pool(client.error().text()));

  auto core = std::make_shared<detail::PoolCore>();
  core->cfg = cfg;
  auto trim = [](const std::string& s) { return std::string(common::trim_ascii_ws(s)); };
  core->params = ConnectParams{.host = trim(cfg.host),
                               .port = cfg.port,
                               .database = trim(cfg.database),
                               .user = trim(cfg.user),
                               .password = cfg.password};
  core->client = std::move(*client);
  core->clock = clock ? std::move(clock) : PoolClock(steady_now);

  DbPool pool;
  pool.handle_ = std::make_shared<detail::PoolHandle>(core);
  const auto deadline = std::chrono::steady_clock::now() + cfg.checkout_timeout;
  std::unique_lock lk(core->m);
  core->fill_locked();
  if (!core->cv.wait_until(lk, deadline, [&] { return core->idle.size() >= cfg.pool_size; })) {
    DbError error = DbError::pool(core->timeout_text());
    if (core->last_client_error) error.client = *core->last_client_error;
    lk.unlock();
    return std::unexpected(std::move(error));
  }
  return pool;
}

DbResult<PooledConnection> get_connection(const DbPool& pool) {
  if (!pool.handle_) return std::unexpected(DbError::pool("timed out waiting for connection"));
  auto& core = *pool.handle_->core;
  const auto deadline = std::chrono::steady_clock::now() + core.cfg.checkout_timeout;
  std::unique_lock lk(core.m);
  for (;;) {
    if (core.stopping) return std::unexpected(DbError::pool("o pool de conexões foi fechado"));
    if (!core.idle.empty()) {
      // Most recently returned first: it is the least likely to need a probe.
      auto c = std::move(core.idle.back());
      core.idle.pop_back();
      lk.unlock();
      auto refusal = core.check(*c);
      if (!refusal) return PooledConnection(pool.handle_, std::move(c));
      c.reset();
      lk.lock();
      --core.live;
      ++core.stats.closed;
      core.last_error = refusal->text();
      core.fill_locked();
      continue;
    }
    core.fill_locked();
    if (core.cv.wait_until(lk, deadline) == std::cv_status::timeout && core.idle.empty() && !core.stopping)
      return std::unexpected(DbError::pool(core.timeout_text()));
  }
}

PoolStats DbPool::stats() const {
  std::lock_guard g(handle_->core->m);
  return handle_->core->stats;
}

const FirebirdConfig& DbPool::config() const { return handle_->core->cfg; }

ClientResult<std::unique_ptr<Connection>> open_outside_pool(const DbPool& pool) {
  if (!pool.handle_) return std::unexpected(ClientError::other("pool de conexões inexistente"));
  return Connection::open(pool.handle_->core->client, pool.handle_->core->params);
}

void DbPool::close() const {
  if (handle_) handle_->core->shutdown();
}

CatalogueCache* DbPool::catalogue_cache() const {
  if (!handle_ || !handle_->core) return nullptr;
  return &handle_->core->catalogue;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::move(o.handle_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::touch() { conn_->set_last_used(handle_->core->clock()); }

void PooledConnection::release() {
  if (!conn_ || !handle_) return;
  auto& core = *handle_->core;
  bool stopping = false;
  {
    std::lock_guard g(core.m);
    stopping = core.stopping;
  }
  if (stopping) {
    // The pool was closed while this connection was out: it detaches here.
    conn_.reset();
    std::lock_guard g(core.m);
    --core.live;
  } else if (conn_->broken() || conn_->route_failed()) {
    const bool route_failed = conn_->route_failed();
    conn_.reset();
    std::lock_guard g(core.m);
    if (route_failed) core.doubted_before = core.clock();
    --core.live;
    ++core.stats.closed;
    core.fill_locked();
  } else {
    std::lock_guard g(core.m);
    core.idle.push_back(std::move(conn_));
    // Openers backing off wait on the same condition: one wake could land on
    // one of them and leave a caller waiting for a connection that is idle.
    core.cv.notify_all();
  }
  handle_.reset();
}

}  // namespace qv::db
