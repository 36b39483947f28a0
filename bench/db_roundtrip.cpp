// Cost of the database layer against a bare client loop doing the same work.
// Run by hand, with the server of scripts/test (or any) and the same
// QV_TEST_* variables:  build/bench/db_roundtrip [count]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/transaction.hpp"
#include "support/test_db.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a span into a rate: n operations in s seconds print as n / s, so 10000 in 2 s shows 5000
// op/s. The caller must pass the number of passes its timed body really made.
void report(const char* what, int n, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  std::printf("  %-44s %9.0f op/s  (%.3f s)\n", what, n / s, s);
}

// Runs f once on the calling thread and returns its span on the steady clock, which never goes
// back. A result of f is dropped, so the bodies check inside or leave a status to be checked
// afterwards.
template <class F>
Clock::duration timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

// Ends the whole process with code 1, so callers carry on without an error path of their own.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "falhou: %s\n", what);
    std::exit(1);
  }
}

// The same work on the bare OO API: one attachment, statements prepared once,
// fixed messages.
void bare_loop(test::TestDatabase& tdb, int n) {
  using namespace Firebird;
  const auto& c = *test::client();
  db::FbStatus st(c);
  auto p = tdb.params();
  // The parameter block carries the login and the character set for the attach. Length and bytes
  // handed over below both come from this builder, so every insert must come before them.
  IXpbBuilder* dpb = c.util->getXpbBuilder(st.get(), IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(st.get(), isc_dpb_user_name, p.user.c_str());
  dpb->insertString(st.get(), isc_dpb_password, p.password.c_str());
  dpb->insertString(st.get(), isc_dpb_lc_ctype, "UTF8");
  const std::string dsn = db::connection_string(p);
  IAttachment* att = c.provider->attachDatabase(st.get(), dsn.c_str(), dpb->getBufferLength(st.get()),
                                                dpb->getBuffer(st.get()));
  check(!st.failed(), "attach");
  // Built once and reused for the three kinds of transaction below, so building the options stays
  // out of the timed spans.
  const auto tpb = db::build_tpb(db::READ_COMMITTED_TX_OPTIONS);

  // The statement is prepared again on every pass, so each one pays for start, prepare, cursor,
  // fetch and commit. This is the counterpart of the layer's checkout and SELECT 1.
  auto d_select1 = timed([&] {
    for (int i = 0; i < n; ++i) {
      ITransaction* t = att->startTransaction(st.get(), tpb.size(), tpb.data());
      IStatement* s = att->prepare(st.get(), t, 0, "SELECT 1 FROM RDB$DATABASE", 3, IStatement::PREPARE_PREFETCH_METADATA);
      IMessageMetadata* om = s->getOutputMetadata(st.get());
      // One row is a single integer plus its null flag, a few bytes, so 64 is ample. The value is
      // fetched but not read.
      unsigned char buf[64];
      IResultSet* rs = s->openCursor(st.get(), t, nullptr, nullptr, om, 0);
      rs->fetchNext(st.get(), buf);
      // Order matters here: the cursor closes before its statement is freed, and both go before
      // the commit. Nothing stays open from one pass to the next.
      rs->close(st.get());
      om->release();
      s->free(st.get());
      t->commit(st.get());
    }
  });
  check(!st.failed(), "select 1");
  report("bare: prepare + SELECT 1 + commit", n, d_select1);

  ITransaction* t = att->startTransaction(st.get(), tpb.size(), tpb.data());
  IStatement* ins = att->prepare(st.get(), t, 0, "INSERT INTO BENCH_RAW (ID, NOME, PRECO) VALUES (?, ?, ?)", 3,
                                 IStatement::PREPARE_PREFETCH_METADATA);
  // Replaces the column types the statement describes with those this loop writes: a 64-bit
  // integer, a varying text and a double, each marked nullable by the low bit. The server then
  // converts the double to NUMERIC(15,2).
  IMetadataBuilder* b = ins->getInputMetadata(st.get())->getBuilder(st.get());
  b->setType(st.get(), 0, SQL_INT64 | 1);
  b->setLength(st.get(), 0, 8);
  b->setType(st.get(), 1, SQL_VARYING | 1);
  // The copy into this field has no bound of its own and relies on the text being short: "produto
  // " plus the ten digits of the largest int is 18 bytes, under 40.
  b->setLength(st.get(), 1, 40);
  b->setCharSet(st.get(), 1, 4);
  b->setType(st.get(), 2, SQL_DOUBLE | 1);
  b->setLength(st.get(), 2, 8);
  // This is the layout with the types set above. Buffer size, offsets and the execute call must
  // all use it, since the statement's own metadata can place the fields elsewhere.
  IMessageMetadata* im = b->getMetadata(st.get());
  // The zero fill matters: the null flags are never written later, and a flag of 0 means the field
  // holds a value.
  std::vector<unsigned char> buf(im->getMessageLength(st.get()), 0);
  auto d_ins = timed([&] {
    for (int i = 0; i < n; ++i) {
      int64_t id = i + 1;
      std::memcpy(&buf[im->getOffset(st.get(), 0)], &id, 8);
      std::string nome = "produto " + std::to_string(i);
      uint16_t len = static_cast<uint16_t>(nome.size());
      // A varying field starts with a two-byte length and the characters follow it, hence the + 2
      // in the next copy. Bytes left over from a longer name are ignored because the length bounds
      // them.
      std::memcpy(&buf[im->getOffset(st.get(), 1)], &len, 2);
      std::memcpy(&buf[im->getOffset(st.get(), 1) + 2], nome.data(), len);
      double preco = 19.99;
      std::memcpy(&buf[im->getOffset(st.get(), 2)], &preco, 8);
      ins->execute(st.get(), t, im, buf.data(), nullptr, nullptr);
    }
    // The commit is inside the timed body, so its cost is shared among the n inserts.
    t->commit(st.get());
  });
  check(!st.failed(), "inserts");
  report("bare: INSERT in one transaction", n, d_ins);

  t = att->startTransaction(st.get(), tpb.size(), tpb.data());
  IStatement* sel = att->prepare(st.get(), t, 0, "SELECT NOME, PRECO FROM BENCH_RAW WHERE ID = ?", 3,
                                 IStatement::PREPARE_PREFETCH_METADATA);
  // Only the key's type is changed; the output keeps the layout the statement describes, and obuf
  // is sized from it.
  IMetadataBuilder* kb = sel->getInputMetadata(st.get())->getBuilder(st.get());
  kb->setType(st.get(), 0, SQL_INT64 | 1);
  kb->setLength(st.get(), 0, 8);
  IMessageMetadata* km = kb->getMetadata(st.get());
  IMessageMetadata* om = sel->getOutputMetadata(st.get());
  std::vector<unsigned char> kbuf(km->getMessageLength(st.get()), 0), obuf(om->getMessageLength(st.get()));
  auto d_sel = timed([&] {
    for (int i = 0; i < n; ++i) {
      // Keys run from 1 to n, the same ones the insert loop committed, so each SELECT finds its
      // row.
      int64_t id = i + 1;
      std::memcpy(&kbuf[km->getOffset(st.get(), 0)], &id, 8);
      IResultSet* rs = sel->openCursor(st.get(), t, km, kbuf.data(), om, 0);
      rs->fetchNext(st.get(), obuf.data());
      // The same prepared statement opens a cursor on every pass, so the previous cursor has to be
      // closed first.
      rs->close(st.get());
    }
  });
  // Outside the timed span, unlike the commit of the inserts.
  t->commit(st.get());
  check(!st.failed(), "selects");
  report("bare: primary-key SELECT in one transaction", n, d_sel);
  // Comes after the last commit, since an attachment with an open transaction cannot be detached.
  att->detach(st.get());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  test::TestDatabase tdb;
  tdb.exec("CREATE TABLE BENCH (ID BIGINT NOT NULL PRIMARY KEY, NOME VARCHAR(40), PRECO NUMERIC(15,2))");
  // A second table of the same shape lets the bare loop insert keys 1 to n again without hitting
  // the primary key of the layer's rows.
  tdb.exec("CREATE TABLE BENCH_RAW (ID BIGINT NOT NULL PRIMARY KEY, NOME VARCHAR(40), PRECO NUMERIC(15,2))");
  auto pool = db::build_pool(tdb.config());
  check(pool.has_value(), "build_pool");

  std::printf("%d operações de cada tipo\n", n);
  // The pool hands out a connection on every pass, so the figure includes checkout and release as
  // well as the query.
  report("layer: checkout + SELECT 1 + release", n, timed([&] {
           for (int i = 0; i < n; ++i) {
             auto r = db::with_connection(*pool, [](db::Connection& c) -> db::ClientResult<size_t> {
               auto rows = c.query("SELECT 1 FROM RDB$DATABASE");
               if (!rows) return std::unexpected(rows.error());
               return rows->size();
             });
             check(r.has_value(), "select 1");
           }
         }));
  report("layer: INSERT in one with_transaction", n, timed([&] {
           auto r = db::with_transaction(*pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
             for (int i = 0; i < n; ++i) {
               db::Param p[] = {int64_t{i + 1}, "produto " + std::to_string(i), 19.99};
               // The first failed insert leaves the loop through the lambda's result, and the
               // check after with_transaction then stops the bench.
               if (auto e = tx.exec("INSERT INTO BENCH (ID, NOME, PRECO) VALUES (?, ?, ?)", p); !e)
                 return std::unexpected(e.error());
             }
             return {};
           });
           check(r.has_value(), "inserts");
         }));
  // Must follow the insert test, whose committed rows it reads by key.
  report("layer: primary-key SELECT in one with_transaction", n, timed([&] {
           auto r = db::with_transaction(*pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
             for (int i = 0; i < n; ++i) {
               db::Param p[] = {int64_t{i + 1}};
               auto row = tx.query_one("SELECT NOME, PRECO FROM BENCH WHERE ID = ?", p);
               if (!row) return std::unexpected(row.error());
             }
             return {};
           });
           check(r.has_value(), "selects");
         }));
  // Ten times the count, as no statement runs: 10000 becomes 100000 checkouts. Each result is a
  // temporary destroyed at the end of its own statement, so one checkout is given up before the
  // next.
  report("layer: checkout + release only", n * 10, timed([&] {
           for (int i = 0; i < n * 10; ++i) check(db::get_connection(*pool).has_value(), "checkout");
         }));
  bare_loop(tdb, n);
  return 0;
}
