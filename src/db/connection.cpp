/*
 * Runs SQL over one Firebird attachment, turning C++ values into input messages and output
 * messages back into rows. Queries, writes and counts on both Tx and Connection end in
 * Connection::run_in, which takes a statement from the connection's cache, binds the values,
 * executes and decodes; Connection wraps that in a transaction of its own, Tx in the one opened by
 * begin. The calls of a connection share one status object, so an error is taken out of it before
 * another call resets it. A Tx keeps a plain pointer to its connection and must end before the
 * connection does. A failed run drops its statement from the cache, and a schema change counted
 * anywhere in the process empties a connection's cache at its next statement.
 */
#include "common/text.hpp"
#include "db/connection.hpp"

#include <cstring>

namespace qv::db {

using namespace Firebird;

namespace {

// Counted across all connections of the process, hence atomic.
std::atomic<uint64_t> g_statements_run{0};
std::atomic<uint64_t> g_statements_prepared{0};
std::atomic<uint64_t> g_schema_changes{0};

// Firebird's character set numbers: UTF8, and OCTETS for raw bytes that are not to be converted.
constexpr unsigned kUtf8 = 4;
constexpr unsigned kOctets = 1;
// Longest VARCHAR in bytes, not characters; a longer text can only travel as a blob.
constexpr unsigned kMaxVarchar = 32765;
constexpr unsigned kBlobSegment = 32768;

// Transactions of the auto-committed statements.
const std::vector<uint8_t>& autocommit_tpb() {
  // Built on the first call and shared from then on; the language makes this initialisation
  // thread-safe.
  static const std::vector<uint8_t> tpb = build_tpb(READ_COMMITTED_TX_OPTIONS);
  return tpb;
}

// Turns a scaled integer into its value: raw 12345 with scale -2 is 12345 / 100 = 123.45. A raw
// value beyond 2^53 may already be rounded when it becomes a double.
double scaled(int64_t raw, int scale) {
  // Dividing by an exact power of ten gives the double nearest the decimal value.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  // The row decoder calls this for negative scales alone; a scale of zero or more multiplies, so
  // raw 12 with scale 2 gives 1200.
  if (scale >= 0) {
    double v = static_cast<double>(raw);
    for (int i = 0; i < scale; ++i) v *= 10;
    return v;
  }
  int k = -scale;
  // The table ends at 10^18, so a larger k must not index it and is divided step by step, with a
  // rounding at each step.
  if (k <= 18) return static_cast<double>(raw) / kPow10[k];
  double v = static_cast<double>(raw);
  for (int i = 0; i < k; ++i) v /= 10;
  return v;
}

ClientResult<std::vector<ResultRow>> rows_of(ClientResult<ExecResult>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

ClientResult<void> done(ClientResult<ExecResult>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The count means something only when the run was made with count_rows; both exec_count methods
// ask for it.
ClientResult<int64_t> affected_of(ClientResult<ExecResult>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return r->affected;
}

}  // namespace

// Writes the options as a transaction parameter block: the version byte comes first, then one tag
// per choice, with a length and value where the tag takes one.
std::vector<uint8_t> build_tpb(const TxOptions& o) {
  std::vector<uint8_t> b;
  b.push_back(isc_tpb_version3);
  switch (o.isolation) {
    case TxOptions::Isolation::Concurrency: b.push_back(isc_tpb_concurrency); break;
    case TxOptions::Isolation::Consistency: b.push_back(isc_tpb_consistency); break;
    case TxOptions::Isolation::ReadCommitted: b.push_back(isc_tpb_read_committed); break;
  }
  b.push_back(o.read_only ? isc_tpb_read : isc_tpb_write);
  b.push_back(o.wait ? isc_tpb_wait : isc_tpb_nowait);
  // A timeout bounds a wait, so it is left out for a transaction that does not wait. The value is
  // four bytes, lowest first: 10 seconds becomes the tag, 4, 10, 0, 0, 0.
  if (o.wait && o.lock_timeout) {
    b.push_back(isc_tpb_lock_timeout);
    b.push_back(4);
    uint32_t v = static_cast<uint32_t>(*o.lock_timeout);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Record version tags refine READ COMMITTED and have no place beside the other isolation levels.
  if (o.isolation == TxOptions::Isolation::ReadCommitted) {
    switch (o.rec_version) {
      case TxOptions::RecVersion::RecVersion: b.push_back(isc_tpb_rec_version); break;
      case TxOptions::RecVersion::NoRecVersion: b.push_back(isc_tpb_no_rec_version); break;
      // Known to Firebird 4 and later only; an older server refuses it at begin.
      case TxOptions::RecVersion::ReadConsistency: b.push_back(22); break;
    }
  }
  return b;
}

// Host "h", port 3050 and database "d" give "h/3050:d".
std::string connection_string(const ConnectParams& p) {
  return p.host + "/" + std::to_string(p.port) + ":" + p.database;
}

// ---------------------------------------------------------------------------
// Tx

Tx& Tx::operator=(Tx&& o) noexcept {
  // The transaction held here is rolled back before its pointer is overwritten, or it would stay
  // open on the server. The self-assignment test keeps an object from rolling back its own work,
  // and clearing the source keeps two objects from ending the same transaction.
  if (this != &o) {
    if (tra_) (void)rollback();
    conn_ = o.conn_;
    tra_ = o.tra_;
    o.tra_ = nullptr;
  }
  return *this;
}

// A Tx dropped without commit undoes its work. The error of this rollback is lost, so a caller who
// needs it calls rollback itself.
Tx::~Tx() {
  if (tra_) (void)rollback();
}

// Once commit or rollback has been tried the pointer is null, and later statements get an error
// instead of reaching a finished transaction.
ClientResult<ExecResult> Tx::run(std::string_view sql, std::span<const Param> params, bool count_rows) {
  if (!tra_) return std::unexpected(ClientError::other("transação já encerrada"));
  return conn_->run_in(tra_, sql, params, count_rows);
}

ClientResult<std::vector<ResultRow>> Tx::query(std::string_view sql, std::span<const Param> params) {
  return rows_of(run(sql, params));
}

// All rows are fetched and the first is kept, so a query that may match many should limit itself.
// No row is a success with an empty optional, not an error.
ClientResult<std::optional<ResultRow>> Tx::query_one(std::string_view sql, std::span<const Param> params) {
  auto r = run(sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->rows.empty()) return std::optional<ResultRow>{};
  return std::optional<ResultRow>(std::move(r->rows.front()));
}

ClientResult<void> Tx::exec(std::string_view sql, std::span<const Param> params) { return done(run(sql, params)); }

ClientResult<int64_t> Tx::exec_count(std::string_view sql, std::span<const Param> params) {
  return affected_of(run(sql, params, true));
}

// Ends the Tx whatever the outcome: a second commit, even after a failed one, is refused. On
// success Firebird has released the interface itself, so the pointer is just cleared.
ClientResult<void> Tx::commit() {
  if (!tra_) return std::unexpected(ClientError::other("transação já encerrada"));
  auto& st = conn_->status_;
  st.reset();
  tra_->commit(st.get());
  if (st.failed()) {
    ClientError e = conn_->take_error();
    // The interface stays alive after a failed commit; its outcome on the
    // server is unknown, so it is only let go of here.
    tra_->release();
    tra_ = nullptr;
    return std::unexpected(std::move(e));
  }
  tra_ = nullptr;
  return {};
}

// Unlike commit, this succeeds when nothing is open, so it may follow a commit or an earlier
// rollback.
ClientResult<void> Tx::rollback() {
  if (!tra_) return {};
  auto& st = conn_->status_;
  st.reset();
  tra_->rollback(st.get());
  if (st.failed()) {
    ClientError e = conn_->take_error();
    tra_->release();
    tra_ = nullptr;
    return std::unexpected(std::move(e));
  }
  tra_ = nullptr;
  return {};
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<const FbClient> c, IAttachment* a)
    : client_(std::move(c)), att_(a), status_(*client_) {}

// A successful free also releases the interface; after a failed one it is still alive and must be
// released by hand. The map is emptied before the list because its keys are made from views of the
// list's strings.
void Connection::free_statements() {
  for (auto& [_, cs] : cache_) {
    status_.reset();
    cs.stmt->free(status_.get());
    if (status_.failed()) cs.stmt->release();
  }
  cache_.clear();
  lru_.clear();
}

// Statements go before the attachment they were prepared on. The attachment is null after
// drop_database, and then there is nothing to detach.
Connection::~Connection() {
  free_statements();
  if (att_) {
    status_.reset();
    att_->detach(status_.get());
    if (status_.failed()) att_->release();
  }
}

// Errors taken here also mark the connection when the network failed. Nothing in this code clears
// the mark, so one such failure stays with the connection.
ClientError Connection::take_error() {
  ClientError e = status_error(*client_, status_);
  if (is_network_failure(e)) route_failed_ = true;
  return e;
}

namespace {

// Builds the attach parameters; page size and default character set are added for a new database
// alone, since an existing one already has them. The role is left out when empty and the timeout
// when zero.
std::vector<uint8_t> build_dpb(const FbClient& c, const ConnectParams& p, bool create) {
  FbStatus st(c);
  IXpbBuilder* b = c.util->getXpbBuilder(st.get(), IXpbBuilder::DPB, nullptr, 0);
  b->insertString(st.get(), isc_dpb_user_name, p.user.c_str());
  b->insertString(st.get(), isc_dpb_password, p.password.c_str());
  if (!p.role.empty()) b->insertString(st.get(), isc_dpb_sql_role_name, p.role.c_str());
  // Texts cross the connection as UTF-8, which the kUtf8 parameters and the character counting of
  // CHAR columns in run_in rely on.
  b->insertString(st.get(), isc_dpb_lc_ctype, "UTF8");
  b->insertInt(st.get(), isc_dpb_sql_dialect, 3);
  if (p.connect_timeout_s) b->insertInt(st.get(), isc_dpb_connect_timeout, static_cast<int>(p.connect_timeout_s));
  // Only SRP proofs and an encrypted wire: a host that the install config
  // points at must not get a crackable legacy hash or read the traffic.
  // Every database is reached through a server, so only the network provider
  // is tried: a failed attach does not go on to load the embedded engine.
  b->insertString(st.get(), isc_dpb_config, "AuthClient = Srp256, Srp\nWireCrypt = Enabled\nProviders = Remote");
  if (create) {
    b->insertInt(st.get(), isc_dpb_page_size, 16384);
    b->insertString(st.get(), isc_dpb_set_db_charset, "UTF8");
  }
  // The buffer belongs to the builder, so it is copied before dispose frees it.
  const unsigned char* buf = b->getBuffer(st.get());
  std::vector<uint8_t> out(buf, buf + b->getBufferLength(st.get()));
  b->dispose();
  return out;
}

// Both ways of opening differ in one provider call and in the parameters. The caller supplies
// make, so the Connection is constructed inside the class's own members, and only once there is an
// attachment to own.
ClientResult<std::unique_ptr<Connection>> attach_or_create(std::shared_ptr<const FbClient> client,
                                                           const ConnectParams& p, bool create,
                                                           auto make) {
  auto dpb = build_dpb(*client, p, create);
  FbStatus st(*client);
  const std::string dsn = connection_string(p);
  IAttachment* att = create
      ? client->provider->createDatabase(st.get(), dsn.c_str(), static_cast<unsigned>(dpb.size()), dpb.data())
      : client->provider->attachDatabase(st.get(), dsn.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  if (st.failed()) return std::unexpected(status_error(*client, st));
  return make(std::move(client), att);
}

}  // namespace

ClientResult<std::unique_ptr<Connection>> Connection::open(std::shared_ptr<const FbClient> client,
                                                           const ConnectParams& p) {
  return attach_or_create(std::move(client), p, false, [](std::shared_ptr<const FbClient> c, IAttachment* a) {
    return std::unique_ptr<Connection>(new Connection(std::move(c), a));
  });
}

ClientResult<std::unique_ptr<Connection>> Connection::create_database(std::shared_ptr<const FbClient> client,
                                                                      const ConnectParams& p) {
  return attach_or_create(std::move(client), p, true, [](std::shared_ptr<const FbClient> c, IAttachment* a) {
    return std::unique_ptr<Connection>(new Connection(std::move(c), a));
  });
}

// Cached statements are freed while their attachment still exists. Success clears att_, so the
// destructor does not detach from a dropped database; after a failure it is kept and detached as
// usual. No statement may be run after a success.
ClientResult<void> Connection::drop_database() {
  free_statements();
  status_.reset();
  att_->dropDatabase(status_.get());
  if (status_.failed()) return std::unexpected(take_error());
  att_ = nullptr;
  return {};
}

ClientResult<Tx> Connection::begin(const TxOptions& o) {
  const auto tpb = build_tpb(o);
  status_.reset();
  ITransaction* t = att_->startTransaction(status_.get(), static_cast<unsigned>(tpb.size()), tpb.data());
  if (status_.failed()) return std::unexpected(take_error());
  return Tx(this, t);
}

// Gives the statement a transaction of its own. Rows, blobs and the count are complete in the
// result before the commit, so they outlive the transaction.
ClientResult<ExecResult> Connection::run(std::string_view sql, std::span<const Param> params, bool count_rows) {
  const auto& tpb = autocommit_tpb();
  status_.reset();
  ITransaction* t = att_->startTransaction(status_.get(), static_cast<unsigned>(tpb.size()), tpb.data());
  if (status_.failed()) return std::unexpected(take_error());
  Tx tx(this, t);
  auto r = run_in(t, sql, params, count_rows);
  if (!r) return r;  // ~Tx rolls back
  // A statement that ran but could not be committed is reported as failed, and its rows are
  // discarded.
  if (auto c = tx.commit(); !c) return std::unexpected(std::move(c.error()));
  return r;
}

ClientResult<std::vector<ResultRow>> Connection::query(std::string_view sql, std::span<const Param> params) {
  return rows_of(run(sql, params));
}

ClientResult<void> Connection::exec(std::string_view sql, std::span<const Param> params) {
  return done(run(sql, params));
}

ClientResult<int64_t> Connection::exec_count(std::string_view sql, std::span<const Param> params) {
  return affected_of(run(sql, params, true));
}

// The number is fixed for the life of an attachment, so it is asked once and kept. The first call
// runs a query in its own transaction; a failure is not remembered, and the next call asks again.
ClientResult<int64_t> Connection::attachment_id() {
  if (attachment_id_) return *attachment_id_;
  auto rows = query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || !std::holds_alternative<int64_t>(rows->front().at(0).value))
    return std::unexpected(ClientError::other("CURRENT_CONNECTION não retornou valor"));
  attachment_id_ = std::get<int64_t>(rows->front().at(0).value);
  return *attachment_id_;
}

// Returns a statement owned by the cache: the caller must not free it, and it is valid until it is
// evicted, forgotten or cleared by a schema change.
ClientResult<IStatement*> Connection::prepared(ITransaction* tra, std::string_view sql) {
  // A statement prepared before a schema change may still name the objects
  // as they were (a column dropped and added again is read and written as the
  // old one, without an error): after any change this process made, every
  // statement is prepared anew.
  if (const uint64_t seen = schema_changes(); seen != cache_schema_changes_) {
    // Each connection compares the process-wide count with the one it last saw, so a change made
    // on one connection also clears the others, each on its own next use.
    free_statements();
    cache_schema_changes_ = seen;
  }
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // Moves the entry to the front as most recently used. Splicing keeps the node itself, so the
    // stored iterator and the text behind the key stay valid.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.stmt;
  }
  g_statements_prepared.fetch_add(1, std::memory_order_relaxed);
  status_.reset();
  // The length is passed because a string_view need not end in a zero. Prefetching the metadata
  // brings type, parameters and columns with the prepare, so run_in reads them locally.
  IStatement* s = att_->prepare(status_.get(), tra, static_cast<unsigned>(sql.size()), sql.data(), 3,
                                IStatement::PREPARE_PREFETCH_METADATA);
  if (status_.failed()) return std::unexpected(take_error());
  // Room is made only after the new prepare succeeded, so a statement with an error costs no
  // cached one. The back of the list is the one unused for longest; its map entry goes first,
  // while its text still exists.
  if (cache_.size() >= kStatementCacheSize) {
    auto victim = cache_.find(std::string_view(lru_.back()));
    status_.reset();
    victim->second.stmt->free(status_.get());
    if (status_.failed()) victim->second.stmt->release();
    cache_.erase(victim);
    lru_.pop_back();
  }
  // The list keeps its own copy of the text and the key is taken from that copy, since the
  // caller's sql may be gone after the call.
  lru_.emplace_front(sql);
  cache_.emplace(std::string_view(lru_.front()), CachedStatement{s, lru_.begin()});
  return s;
}

// Uses a status of its own, leaving the connection's shared one untouched. A statement pointer got
// from prepared for this text is dead afterwards. The list position is saved before the map entry
// that holds it is erased.
void Connection::forget(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  FbStatus st(*client_);
  it->second.stmt->free(st.get());
  if (st.failed()) it->second.stmt->release();
  auto lru = it->second.lru;
  cache_.erase(it);
  lru_.erase(lru);
}

namespace {

// Releases a metadata object when the scope ends.
struct MetaRef {
  // Null stands for no message: a statement without parameters passes it on as such.
  IMessageMetadata* m = nullptr;
  ~MetaRef() {
    if (m) m->release();
  }
};

}  // namespace

uint64_t statements_run() { return g_statements_run.load(std::memory_order_relaxed); }
uint64_t statements_prepared() { return g_statements_prepared.load(std::memory_order_relaxed); }
// Acquire here pairs with the release in note_schema_change; the other two counters are plain
// statistics and need no ordering.
uint64_t schema_changes() { return g_schema_changes.load(std::memory_order_acquire); }
void note_schema_change() { g_schema_changes.fetch_add(1, std::memory_order_acq_rel); }

// Prepares or reuses the statement, builds an input message from the values, runs it and copies
// each row out. The transaction is left open on success and on failure alike: ending it is for the
// caller.
ClientResult<ExecResult> Connection::run_in(ITransaction* tra, std::string_view sql, std::span<const Param> params,
                                            bool count_rows) {
  g_statements_run.fetch_add(1, std::memory_order_relaxed);
  auto sp = prepared(tra, sql);
  if (!sp) return std::unexpected(std::move(sp.error()));
  IStatement* stmt = *sp;
  auto& st = status_;
  {
    // The type came with the prepare: asking for it costs no round trip.
    // Counted before it runs, so that a change that fails half-way (or whose
    // commit fails) still makes the catalogue be read again.
    st.reset();
    const unsigned type = stmt->getType(st.get());
    constexpr unsigned kDdlStatement = 5;  // isc_info_sql_stmt_ddl
    if (!st.failed() && type == kDdlStatement) note_schema_change();
  }

  // A failure below leaves the statement out of the cache: it may have been
  // invalidated by a change of the objects it reads.
  auto fail = [&](ClientError e) -> ClientResult<ExecResult> {
    // The error is already a value of its own here, so freeing the statement cannot overwrite it.
    forget(sql);
    return std::unexpected(std::move(e));
  };
  auto fail_status = [&]() { return fail(take_error()); };

  // ---- input message, typed after the values given
  MetaRef in;
  std::vector<unsigned char> in_buf;
  {
    st.reset();
    MetaRef declared{stmt->getInputMetadata(st.get())};
    if (st.failed()) return fail_status();
    unsigned n = declared.m->getCount(st.get());
    // Checked before binding, as both loops below index params by the statement's own count.
    if (n != params.size())
      return fail(ClientError::other("a instrução espera " + std::to_string(n) + " parâmetro(s) e recebeu " +
                                     std::to_string(params.size())));
    if (n > 0) {
      IMetadataBuilder* b = declared.m->getBuilder(st.get());
      if (st.failed()) return fail_status();
      for (unsigned i = 0; i < n; ++i) {
        // The lowest bit of a Firebird type says nullable: 449 is a nullable VARCHAR, and clearing
        // the bit gives SQL_VARYING, 448. Setting it again below lets every parameter carry a null
        // indicator.
        unsigned type = declared.m->getType(st.get(), i) & ~1u;
        const Param& p = params[i];
        if (std::holds_alternative<std::monostate>(p)) {
          // A NULL has no type of its own, so the declared one is kept.
          b->setType(st.get(), i, type | 1);
        } else if (auto* s = std::get_if<std::string>(&p)) {
          // Too long for a VARCHAR, so the field stays a blob and the second loop sends the
          // contents separately.
          if (type == SQL_BLOB && s->size() > kMaxVarchar) {
            b->setType(st.get(), i, SQL_BLOB | 1);
          } else if (type == SQL_BLOB) {
            // A text that fits a VARCHAR goes in the message and the server
            // makes the blob: creating, filling and closing it from here
            // cost a round trip each for every text column of a write.
            const bool text = declared.m->getSubType(st.get(), i) == 1;
            // Text is marked UTF8 so that the server converts it to the column's character set; a
            // binary blob is marked OCTETS so that its bytes arrive unchanged.
            unsigned cs = text && declared.m->getCharSet(st.get(), i) != kOctets ? kUtf8 : kOctets;
            b->setType(st.get(), i, SQL_VARYING | 1);
            // The length is in bytes and at least 1, so an empty text still has a field; its real
            // length of 0 is written with the data.
            b->setLength(st.get(), i, static_cast<unsigned>(std::max<size_t>(s->size(), 1)));
            b->setCharSet(st.get(), i, cs);
          } else {
            if (s->size() > kMaxVarchar) {
              // The builder has no scope guard, so an early return has to release it.
              b->release();
              return fail(ClientError::other("texto longo demais para o parâmetro " + std::to_string(i + 1)));
            }
            unsigned cs = declared.m->getCharSet(st.get(), i) == kOctets ? kOctets : kUtf8;
            b->setType(st.get(), i, SQL_VARYING | 1);
            b->setLength(st.get(), i, static_cast<unsigned>(std::max<size_t>(s->size(), 1)));
            b->setCharSet(st.get(), i, cs);
          }
        } else if (std::holds_alternative<int64_t>(p)) {
          // Scale 0 makes the number a whole one whatever the column declares: 5 sent to a
          // NUMERIC(9,2) means 5.00, where the declared scale of -2 would make it 0.05.
          b->setType(st.get(), i, SQL_INT64 | 1);
          b->setLength(st.get(), i, 8);
          b->setScale(st.get(), i, 0);
        } else if (std::holds_alternative<double>(p)) {
          b->setType(st.get(), i, SQL_DOUBLE | 1);
          b->setLength(st.get(), i, 8);
          b->setScale(st.get(), i, 0);
        } else {
          b->setType(st.get(), i, SQL_BOOLEAN | 1);
          b->setLength(st.get(), i, 1);
        }
      }
      // The rebuilt metadata has its own offsets and length, so the message is filled by in.m and
      // not by the declared layout.
      in.m = b->getMetadata(st.get());
      b->release();
      if (st.failed()) return fail_status();
      in_buf.assign(in.m->getMessageLength(st.get()), 0);
      for (unsigned i = 0; i < n; ++i) {
        unsigned char* field = in_buf.data() + in.m->getOffset(st.get(), i);
        // The indicator is a short beside the data: 0 for a value, -1 for NULL.
        auto* null_ind = reinterpret_cast<short*>(in_buf.data() + in.m->getNullOffset(st.get(), i));
        const Param& p = params[i];
        *null_ind = 0;
        if (std::holds_alternative<std::monostate>(p)) {
          *null_ind = -1;
        } else if (auto* s = std::get_if<std::string>(&p)) {
          // Tests the type chosen in the first loop: a short text for a blob column is SQL_VARYING
          // by now and takes the other branch.
          if ((in.m->getType(st.get(), i) & ~1u) == SQL_BLOB) {
            // The blob is created in the statement's transaction, and the message carries just its
            // identifier.
            ISC_QUAD id{};
            st.reset();
            IBlob* blob = att_->createBlob(st.get(), tra, &id, 0, nullptr);
            if (st.failed()) return fail_status();
            // A text of 70000 bytes goes as segments of 32768, 32768 and 4464.
            for (size_t off = 0; off < s->size(); off += kBlobSegment) {
              unsigned len = static_cast<unsigned>(std::min<size_t>(kBlobSegment, s->size() - off));
              blob->putSegment(st.get(), len, s->data() + off);
              if (st.failed()) {
                ClientError e = take_error();
                blob->release();
                return fail(std::move(e));
              }
            }
            // A successful close releases the blob; the explicit release is for the failed case.
            blob->close(st.get());
            if (st.failed()) {
              ClientError e = take_error();
              blob->release();
              return fail(std::move(e));
            }
            std::memcpy(field, &id, sizeof id);
          } else {
            // A VARCHAR field is a two-byte length followed by the bytes: "abc" is 3 and three
            // bytes. The limit of kMaxVarchar keeps the size within 16 bits.
            uint16_t len = static_cast<uint16_t>(s->size());
            std::memcpy(field, &len, 2);
            std::memcpy(field + 2, s->data(), s->size());
          }
        } else if (auto* v = std::get_if<int64_t>(&p)) {
          std::memcpy(field, v, 8);
        } else if (auto* d = std::get_if<double>(&p)) {
          std::memcpy(field, d, 8);
        } else {
          *field = std::get<bool>(p) ? 1 : 0;
        }
      }
    }
  }

  // ---- output message, as the statement declares it
  st.reset();
  MetaRef out{stmt->getOutputMetadata(st.get())};
  if (st.failed()) return fail_status();
  const unsigned ncols = out.m->getCount(st.get());

  // The layout of a column, read once before the fetch so that decoding a row makes no metadata
  // calls.
  struct ColInfo {
    std::string name;
    unsigned type, length, charset, offset, null_offset;
    int scale, subtype;
  };
  std::vector<ColInfo> cols(ncols);
  for (unsigned i = 0; i < ncols; ++i) {
    auto& c = cols[i];
    const char* alias = out.m->getAlias(st.get(), i);
    // The alias names the column when there is one, so a query can choose the name its caller
    // sees; otherwise the field name is used.
    c.name = alias && *alias ? alias : out.m->getField(st.get(), i);
    c.type = out.m->getType(st.get(), i) & ~1u;
    c.length = out.m->getLength(st.get(), i);
    c.charset = out.m->getCharSet(st.get(), i);
    c.scale = out.m->getScale(st.get(), i);
    c.subtype = out.m->getSubType(st.get(), i);
    c.offset = out.m->getOffset(st.get(), i);
    c.null_offset = out.m->getNullOffset(st.get(), i);
  }
  // Holds one row and is overwritten by each fetch, so decode_row copies everything it keeps.
  std::vector<unsigned char> out_buf(ncols ? out.m->getMessageLength(st.get()) : 0);

  // decode_row returns a row even when a column failed and leaves the reason here; whoever calls
  // it must test this before using the row.
  std::optional<ClientError> decode_error;
  auto decode_row = [&]() -> ResultRow {
    ResultRow row;
    row.reserve(ncols);
    for (const auto& c : cols) {
      Column col{.name = c.name};
      const unsigned char* f = out_buf.data() + c.offset;
      // A NULL keeps the column's default value, but dates and times still get their type code, so
      // the caller can tell which kind of NULL it is.
      if (*reinterpret_cast<const short*>(out_buf.data() + c.null_offset) != 0) {
        if (c.type == SQL_TYPE_DATE) col.type = SqlTypeCode::Date;
        if (c.type == SQL_TYPE_TIME) col.type = SqlTypeCode::Time;
        if (c.type == SQL_TIMESTAMP) col.type = SqlTypeCode::Timestamp;
        row.push_back(std::move(col));
        continue;
      }
      switch (c.type) {
        case SQL_TEXT: {
          std::string s(reinterpret_cast<const char*>(f), c.length);
          if (c.charset == kOctets) {
            col.value = Bytes{std::move(s)};
          } else {
            // A UTF8 CHAR(n) travels as 4n bytes padded with blanks: keep its n characters.
            if (c.charset == kUtf8) {
              // For "AB" in a CHAR(5) the field is 20 bytes: two letters and 18 blanks, 20
              // characters. Chars is 5, so 15 blanks are dropped and "AB" with three blanks
              // remains. A blank is one byte and one character, so both counts fall together.
              size_t chars = c.length / 4;
              size_t have = common::utf8_length(s);
              while (have > chars && !s.empty() && s.back() == ' ') {
                s.pop_back();
                --have;
              }
            }
            col.value = std::move(s);
          }
          break;
        }
        case SQL_VARYING: {
          uint16_t len;
          std::memcpy(&len, f, 2);
          std::string s(reinterpret_cast<const char*>(f + 2), len);
          if (c.charset == kOctets)
            col.value = Bytes{std::move(s)};
          else
            col.value = std::move(s);
          break;
        }
        case SQL_SHORT: {
          int16_t v;
          std::memcpy(&v, f, 2);
          // Any column with decimals becomes a double and a whole one an int64_t: raw 1250 with
          // scale -2 is 12.5. The two wider integer types below follow the same rule.
          if (c.scale < 0) col.value = scaled(v, c.scale); else col.value = static_cast<int64_t>(v);
          break;
        }
        case SQL_LONG: {
          int32_t v;
          std::memcpy(&v, f, 4);
          if (c.scale < 0) col.value = scaled(v, c.scale); else col.value = static_cast<int64_t>(v);
          break;
        }
        case SQL_INT64: {
          int64_t v;
          std::memcpy(&v, f, 8);
          if (c.scale < 0) col.value = scaled(v, c.scale); else col.value = v;
          break;
        }
        case SQL_FLOAT: {
          float v;
          std::memcpy(&v, f, 4);
          col.value = static_cast<double>(v);
          break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
          double v;
          std::memcpy(&v, f, 8);
          col.value = v;
          break;
        }
        case SQL_BOOLEAN:
          col.value = *f != 0;
          break;
        case SQL_TYPE_DATE: {
          ISC_DATE d;
          std::memcpy(&d, f, sizeof d);
          unsigned y, m, dd;
          client_->util->decodeDate(d, &y, &m, &dd);
          col.type = SqlTypeCode::Date;
          col.value = Timestamp{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(dd)};
          break;
        }
        case SQL_TYPE_TIME: {
          ISC_TIME t;
          std::memcpy(&t, f, sizeof t);
          unsigned h, mi, s, fr;
          client_->util->decodeTime(t, &h, &mi, &s, &fr);
          col.type = SqlTypeCode::Time;
          // A time has no date, so 1970-01-01 fills the gap and the type code tells the two apart.
          // The fraction stays in Firebird's unit, ten-thousandths of a second.
          col.value = Timestamp{1970, 1, 1, static_cast<uint8_t>(h), static_cast<uint8_t>(mi),
                                static_cast<uint8_t>(s), fr};
          break;
        }
        case SQL_TIMESTAMP: {
          ISC_TIMESTAMP ts;
          std::memcpy(&ts, f, sizeof ts);
          unsigned y, m, dd, h, mi, s, fr;
          client_->util->decodeDate(ts.timestamp_date, &y, &m, &dd);
          client_->util->decodeTime(ts.timestamp_time, &h, &mi, &s, &fr);
          col.type = SqlTypeCode::Timestamp;
          col.value = Timestamp{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(dd),
                                static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s), fr};
          break;
        }
        case SQL_BLOB: {
          ISC_QUAD id;
          std::memcpy(&id, f, sizeof id);
          std::string data;
          // A separate status keeps the blob calls from disturbing the one the fetch loop is
          // using.
          FbStatus bst(*client_);
          IBlob* blob = att_->openBlob(bst.get(), tra, &id, 0, nullptr);
          if (bst.failed()) {
            decode_error = status_error(*client_, bst);
            // Leaves the switch, not the function: the row is still completed, then thrown away by
            // the caller because decode_error is set.
            break;
          }
          char seg[kBlobSegment];
          for (;;) {
            unsigned got = 0;
            int r = blob->getSegment(bst.get(), sizeof seg, seg, &got);
            if (bst.failed()) {
              decode_error = status_error(*client_, bst);
              break;
            }
            // Only the end of the data stops the loop. A segment larger than the buffer comes in
            // several pieces, and each is appended as it arrives.
            if (r == IStatus::RESULT_NO_DATA) break;
            data.append(seg, got);
          }
          // Cleared first, so that the test below sees the outcome of the close and not an earlier
          // read error, which is already in decode_error.
          bst.reset();
          blob->close(bst.get());
          if (bst.failed()) blob->release();
          // Subtype 1 is text; every other subtype is handed over as bytes.
          if (c.subtype == 1)
            col.value = std::move(data);
          else
            col.value = Bytes{std::move(data)};
          break;
        }
        default:
          // One column of an unknown type, such as INT128 or DECFLOAT, fails the whole statement
          // rather than giving a row with a gap.
          decode_error = ClientError::other("tipo de coluna Firebird não suportado: " + std::to_string(c.type) +
                                            " (" + c.name + ")");
          break;
      }
      row.push_back(std::move(col));
    }
    return row;
  };

  ExecResult result;
  st.reset();
  unsigned flags = stmt->getFlags(st.get());
  if (st.failed()) return fail_status();

  // A statement with a cursor may give any number of rows, fetched one at a time; one without
  // gives at most a single output message, as EXECUTE PROCEDURE does.
  if (flags & IStatement::FLAG_HAS_CURSOR) {
    IResultSet* rs = stmt->openCursor(st.get(), tra, in.m, in_buf.empty() ? nullptr : in_buf.data(), out.m, 0);
    if (st.failed()) return fail_status();
    for (;;) {
      int r = rs->fetchNext(st.get(), out_buf.data());
      if (st.failed()) {
        ClientError e = take_error();
        rs->release();
        return fail(std::move(e));
      }
      if (r != IStatus::RESULT_OK) break;
      // Blobs are read here, while the cursor and its transaction are still open.
      result.rows.push_back(decode_row());
      if (decode_error) {
        rs->release();
        return fail(std::move(*decode_error));
      }
    }
    // As with blobs, a successful close releases the result set.
    rs->close(st.get());
    if (st.failed()) {
      ClientError e = take_error();
      rs->release();
      return fail(std::move(e));
    }
  } else {
    stmt->execute(st.get(), tra, in.m, in_buf.empty() ? nullptr : in_buf.data(), ncols ? out.m : nullptr,
                  ncols ? out_buf.data() : nullptr);
    if (st.failed()) return fail_status();
    // The single row is already in out_buf after execute, so there is nothing to fetch.
    if (ncols) {
      result.rows.push_back(decode_row());
      if (decode_error) return fail(std::move(*decode_error));
    }
  }
  if (count_rows) {
    // A statement-information request: one more round trip, so only on demand.
    st.reset();
    // Asked while the statement is still the last thing run. If the request fails the whole call
    // fails, and an auto-committed write is then rolled back.
    result.affected = static_cast<int64_t>(stmt->getAffectedRecords(st.get()));
    if (st.failed()) return fail_status();
  }
  return result;
}

}  // namespace qv::db
