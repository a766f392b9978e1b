/*
 * Runs the store's transactions against a real PostgreSQL server, with a fresh database and one
 * row-level-secured table for each fixture test. Many tests use a pool of a single session, so
 * that the next transaction shows what the previous one left behind: rows, settings, or a session
 * that cannot be used. Lost connections come from terminating the backend or from a loopback proxy
 * that swallows one answer. The tests outside the fixture cover connection settings and the
 * opening of a pool.
 */
#include "td-store/pg/db.hpp"

#include "td-store/pg/tx_batch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// The same ids stand in the rows that tenant_table_sql inserts: a1 belongs to the first, b1 to the
// second, and n1 has no tenant.
const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// A tenant table shaped as every tenant table of the schema: owned by the
// application role, row-level security enabled and forced, one policy.
constexpr std::string_view tenant_table_sql = R"sql(
CREATE SCHEMA taldrin;
CREATE TABLE taldrin.item (
  tenant_id uuid,
  name text NOT NULL,
  CONSTRAINT item_name_key UNIQUE (tenant_id, name)
);
ALTER TABLE taldrin.item ENABLE ROW LEVEL SECURITY;
ALTER TABLE taldrin.item FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON taldrin.item USING (
  tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid
  OR current_setting('taldrin.scope', true) = 'platform');
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO taldrin.item VALUES
  ('0190c0de-0000-7000-8000-00000000000a', 'a1'),
  ('0190c0de-0000-7000-8000-00000000000b', 'b1'),
  (NULL, 'n1');
)sql";

// Gives each test its own database, so rows written by one test cannot change the names another
// expects. The session that creates the table ends with SetUp; tests reach the table through
// pool().
class StoreTx : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::fresh_database();
    auto setup = testing::open_app_session(db_);
    auto r = setup.run_script(tenant_table_sql);
    // A fatal failure here keeps the test body from running against a missing table.
    ASSERT_TRUE(r) << r.error().message;
  }

  // Opens a new pool on each call. A size of 1 forces consecutive transactions onto one session;
  // the default leaves room for several that are open at once.
  StorePool pool(std::uint32_t size = 4) {
    PoolSettings settings;
    settings.max_size = size;
    return testing::open_store_pool(db_, settings);
  }

  // Lists the items the transaction may see, in name order. As a transaction's first statement it
  // also carries BEGIN and the scope setting. A failed query marks the test failed and gives an
  // empty list.
  static std::vector<std::string> names(Tx& tx) {
    auto rows = tx.query("SELECT name FROM item ORDER BY name");
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(*row.get<std::string>("name"));
    return out;
  }

  testing::TestDatabase db_;
};

using Names = std::vector<std::string>;

TEST_F(StoreTx, TenantTransactionSeesAndWritesOnlyItsTenant) {
  auto p = pool();
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(names(*tx), (Names{"a1"}));

  // The policy has no WITH CHECK clause, so PostgreSQL applies its USING expression to new rows
  // too: a row of another tenant is refused, not just hidden.
  auto other = tx->execute("INSERT INTO item VALUES ($1, 'b2')", tenant_b);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().sqlstate, "42501");  // row-level security
  tx->rollback();

  // The refused insert aborted the first transaction, so the update needs one of its own.
  auto tx2 = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx2);
  // The old row is visible and found; it is the new version, with the other tenant's id, that the
  // policy refuses. An update of a row that is hidden would instead match nothing and raise no
  // error.
  auto moved = tx2->execute("UPDATE item SET tenant_id = $1 WHERE name = 'a1'", tenant_b);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().sqlstate, "42501");
}

TEST_F(StoreTx, PlatformTransactionSeesEveryTenantAndNullRows) {
  auto p = pool();
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  // For n1 the comparison with the tenant setting yields null, so only the platform half of the
  // policy can show it.
  EXPECT_EQ(names(*tx), (Names{"a1", "b1", "n1"}));
}

TEST_F(StoreTx, NarrowingHidesOtherTenantsIncludingOwnEarlierWrites) {
  auto p = pool();
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'a2')", tenant_a));
  ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'b2')", tenant_b));
  // The policy reads the settings again in each statement, so clearing the scope takes effect in
  // the middle of the transaction, even for rows this transaction wrote.
  auto narrowed = scope_tx_to_tenant(*tx, tenant_a);
  ASSERT_TRUE(narrowed) << narrowed.error().message;
  // b2 was written a moment ago by this same transaction and is hidden along with b1 and n1.
  EXPECT_EQ(names(*tx), (Names{"a1", "a2"}));
}

TEST_F(StoreTx, SettingsEndWithTheTransaction) {
  auto p = pool(1);  // one session: the next transaction reuses it
  int pid = 0;
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    // Asking for the connection sends BEGIN and the tenant setting. Without it commit() would find
    // nothing sent, and the setting would never have reached the session this test inspects.
    pid = tx->connection().backend_pid();
    ASSERT_TRUE(tx->commit());
  }
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  // The same backend answers, so the empty setting below is that of a reused session and not of a
  // new one.
  EXPECT_EQ(tx->connection().backend_pid(), pid);
  // current_setting with true gives null for a setting the session does not know; coalesce makes
  // that and an empty value compare alike.
  EXPECT_EQ(
      *tx->query_value<std::string>("SELECT coalesce(current_setting('taldrin.tenant', true), '')"),
      "");
  // The pool has one session, which has to be given back before the next transaction can take it.
  tx->rollback();

  // Without any setting (the platform scope cleared) nothing is visible
  // and nothing can be written.
  auto plain = begin_platform_tx(p);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->execute("SELECT set_config('taldrin.scope', '', true)"));
  // With the scope empty and no tenant, nullif turns the tenant setting into null; a comparison
  // with null is never true, so no row passes.
  EXPECT_EQ(names(*plain), Names{});
  // A row without a tenant gets no exception: its check comes out null, which does not count as
  // passing.
  auto insert = plain->execute("INSERT INTO item VALUES (NULL, 'n2')");
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().sqlstate, "42501");
}

TEST_F(StoreTx, ADeadPooledSessionIsReplacedWhenATransactionOpens) {
  auto p = pool(1);
  int pid;
  {
    auto tx = begin_platform_tx(p);
    ASSERT_TRUE(tx);
    // The pid is read through connection(), which also makes this session one that has been used.
    // Leaving the block rolls back and returns it to the pool.
    pid = tx->connection().backend_pid();
  }
  // The second argument makes the call wait, up to ten seconds, for the backend to be gone, so the
  // next transaction is certain to meet a dead session.
  testing::admin_exec(db_.name, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)");
  auto tx = begin_tenant_tx(p, tenant_a);
  // Opening succeeds even so, because the pool hands the session over unchecked and nothing has
  // been sent on it yet.
  ASSERT_TRUE(tx) << tx.error().message;
  // connection() sends the opening alone, finds the session broken and, since it came from the
  // pool used, repeats the opening on another.
  EXPECT_NE(tx->connection().backend_pid(), pid);
  EXPECT_EQ(names(*tx), (Names{"a1"}));
  // The dead session was discarded and no longer counts toward the pool's size.
  EXPECT_EQ(p.pool.stats().size, 1u);
}

TEST_F(StoreTx, ADeadPooledSessionIsReplacedAtTheFirstStatement) {
  auto p = pool(1);
  int pid;
  {
    auto tx = begin_platform_tx(p);
    ASSERT_TRUE(tx);
    pid = tx->connection().backend_pid();
  }
  testing::admin_exec(db_.name, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)");
  // BEGIN and the tenant setting travel with this first statement.
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx) << tx.error().message;
  // Here the first use of the session is a query, so the replacement has to happen inside run()
  // and its batch, not in connection() as in the test before.
  EXPECT_EQ(names(*tx), (Names{"a1"}));
  // Read only after the query: asked for earlier, connection() would have sent the opening by
  // itself and the test would cover the other path.
  EXPECT_NE(tx->connection().backend_pid(), pid);
  EXPECT_EQ(p.pool.stats().size, 1u);
}

// A TCP proxy on loopback in front of the test cluster's socket. Armed, it
// passes what the client sends on to the server but keeps the server's
// answers back, and at the server's next ReadyForQuery (the end of a
// flight's answer) it drops both connections: the server has run the
// flight, the client never hears of it.
class FlightDroppingProxy {
 public:
  // Takes the path of the server's Unix socket. The accept thread starts last, because it reads
  // the listener, the stop pipe and the path as soon as it runs.
  explicit FlightDroppingProxy(std::string upstream) : upstream_(std::move(upstream)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The port is left at zero, so the kernel picks a free one, and getsockname reads it back into
    // the same structure.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("proxy: " + std::string(std::strerror(errno)));
    port_ = ntohs(at.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // One byte in the stop pipe ends all threads: nobody reads it, so the pipe stays readable for
  // the accept loop and for every relay.
  ~FlightDroppingProxy() {
    (void)!::write(stop_[1], "x", 1);
    // Joined first, because this thread appends to relays_; only after it has ended can the vector
    // be walked without a race.
    accepting_.join();
    for (auto& relay : relays_) relay.join();
    // Closed last, since the threads poll these descriptors until they end.
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  // Works once: the relay that drops a flight clears the flag. Arm it while the session is idle,
  // so that the next ReadyForQuery belongs to the flight sent afterwards.
  void arm() { armed_ = true; }
  // Lets a test prove that a drop took place, and how many.
  int drops() const { return drops_; }

 private:
  // Pairs each accepted client with its own connection to the server and hands both to a relay
  // thread, until the stop pipe becomes readable.
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      // snprintf cuts an overlong path to the field's size and still terminates it.
      std::snprintf(to.sun_path, sizeof to.sun_path, "%s", upstream_.c_str());
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        // The server's socket may not have been created at all, hence the check; the client is
        // closed in either case and sees a lost connection.
        if (server >= 0) ::close(server);
        continue;
      }
      // From here the relay owns both descriptors and closes them when it ends.
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  // Serves both directions of one connection on one thread. Client bytes go through as they come;
  // server bytes are first gathered into whole messages, because only a message's type tells where
  // an answer ends.
  void relay(int client, int server) {
    std::string answer;  // the server's bytes not yet passed on
    char buffer[65536];
    for (bool open = true; open;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        // End of stream, a read error and a short write all end the relay.
        open = n > 0 && ::write(server, buffer, static_cast<std::size_t>(n)) == n;
      }
      if (open && fds[1].revents != 0) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        open = n > 0;
        if (open) answer.append(buffer, static_cast<std::size_t>(n));
        // Whole messages: a type byte and a length that counts itself.
        while (open && answer.size() >= 5) {
          // Read as unsigned, so that length bytes above 127 do not turn negative in the shifts.
          const auto* head = reinterpret_cast<const unsigned char*>(answer.data());
          // The type byte is not part of the length, hence the 1. ReadyForQuery is 'Z', a length
          // of 5 and one status byte: 1 + 5 = 6 bytes.
          const std::size_t size =
              1 + ((std::size_t{head[1]} << 24) | (head[2] << 16) | (head[3] << 8) | head[4]);
          // The rest of the message is still on its way; what has come stays in the buffer for the
          // next read.
          if (answer.size() < size) break;
          // While armed, a message of another type is neither passed on nor kept: it falls through
          // to the erase below.
          if (!armed_) {
            open = ::write(client, answer.data(), size) == static_cast<ssize_t>(size);
          } else if (answer[0] == 'Z') {
            // Cleared before the connections close, so that a client which connects again is
            // served normally.
            armed_ = false;
            ++drops_;
            open = false;
          }
          answer.erase(0, size);
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::string upstream_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  // Set by the test's thread and read and cleared by relay threads, hence atomic, as is the count
  // of drops.
  std::atomic<bool> armed_{false};
  std::atomic<int> drops_{0};
  std::thread accepting_;
  std::vector<std::thread> relays_;  // the accept loop's own
};

TEST_F(StoreTx, AFlightThatMayHaveReachedTheServerIsNeverSentAgain) {
  // This session goes straight to the server, so its own answers cannot set off the proxy and it
  // can count notes whatever happens to the proxied session.
  auto setup = testing::open_app_session(db_);
  ASSERT_TRUE(setup.run_script("CREATE TABLE taldrin.note (body text)"));
  FlightDroppingProxy proxy(testing::cluster_dir() + "/sock/.s.PGSQL.5432");
  PoolSettings settings;
  settings.max_size = 1;
  // Encryption is switched off because the proxy has to read message types and lengths in the
  // clear.
  auto proxied = connect_pool(fmt::format("host=127.0.0.1 port={} dbname={} user=td_app "
                                          "sslmode=disable gssencmode=disable connect_timeout=10",
                                          proxy.port(), db_.name),
                              std::nullopt, settings);
  ASSERT_TRUE(proxied) << proxied.error().message;
  // Counts what other sessions can see, which is committed rows only.
  const auto notes = [&] {
    return *setup.query_value<std::int64_t>("SELECT count(*) FROM taldrin.note");
  };

  struct Case {
    const char* what;
    // Runs the transaction up to its first round trip, which the proxy
    // drops; its outcome.
    std::function<StoreResult<void>(Tx&)> first_flight;
    // 1 when the dropped flight contained COMMIT, 0 when it did not.
    std::int64_t kept;  // notes the server committed
  };
  const std::string insert = "INSERT INTO note VALUES ('once')";
  const Connection::Statement writes[] = {{insert, {}}};
  // The pool's one session, idle in the pool (so that a retry would replace
  // it), with every statement below prepared: each flight is then one round
  // trip.
  const auto warm_up = [&] {
    auto tx = begin_tenant_tx(*proxied, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run_batch_and_commit(*tx, writes));
    // Removes the note the warm-up committed, so that each case counts from zero.
    ASSERT_TRUE(setup.run_script("DELETE FROM taldrin.note"));
  };
  const Case cases[] = {
      {"the statements with COMMIT",
       [&](Tx& tx) -> StoreResult<void> {
         // The insert and COMMIT share the flight, so the server has committed by the time the
         // answer is dropped.
         auto rows = run_batch_and_commit(tx, writes);
         if (!rows) return store_fail(std::move(rows.error()));
         return {};
       },
       1},
      {"statements run at commit, alone",
       [&](Tx& tx) {
         // The opening is still unsent, but a waiting statement keeps commit() from returning
         // early: opening, insert and COMMIT go out as one batch.
         tx.run_at_commit(insert, {});
         return tx.commit();
       },
       1},
      {"a first statement that writes",
       [&](Tx& tx) -> StoreResult<void> {
         // This flight holds BEGIN, the tenant setting and the insert, but no COMMIT; when the
         // connection goes, the server rolls the insert back.
         auto wrote = tx.execute(insert);
         if (!wrote) return store_fail(std::move(wrote.error()));
         return tx.commit();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    warm_up();
    const int drops = proxy.drops();
    // Taking the idle session sends nothing, so the proxy armed below catches the transaction's
    // first flight.
    auto tx = begin_tenant_tx(*proxied, tenant_a);
    ASSERT_TRUE(tx) << tx.error().message;
    proxy.arm();
    auto done = c.first_flight(*tx);
    // The proxy is disarmed by now, so a second sending would get through: the result would be a
    // success and, where COMMIT was included, there would be two notes.
    EXPECT_EQ(proxy.drops(), drops + 1);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("server closed the connection"), std::string::npos)
        << done.error().message;
    EXPECT_EQ(notes(), c.kept);
    EXPECT_FALSE(tx->commit());  // the transaction is over
  }

  // BEGIN and the opening alone, lost on the way, go again on a new
  // session; the transaction then runs as usual.
  warm_up();
  auto tx = begin_tenant_tx(*proxied, tenant_a);
  ASSERT_TRUE(tx);
  // Taken once for both remaining parts, which is why the second expects this count plus 2.
  const int drops = proxy.drops();
  proxy.arm();
  // begin_now loses its first attempt and repeats it on a new session. That is harmless, as BEGIN
  // and a transaction-local setting leave nothing behind on the lost one.
  EXPECT_NE(tx->connection().backend_pid(), 0);
  EXPECT_EQ(proxy.drops(), drops + 1);
  // The replacement session was scoped as well, not merely begun.
  EXPECT_EQ(*tx->query_value<std::string>("SELECT current_setting('taldrin.tenant', true)"),
            tenant_a.to_string());
  ASSERT_TRUE(tx->execute(insert));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(notes(), 1);

  // So does a flight whose statement's preparation, a round trip before
  // it, was lost: nothing of it had been sent.
  warm_up();
  auto fresh = begin_tenant_tx(*proxied, tenant_a);
  ASSERT_TRUE(fresh);
  // This text is new to the session, so it has to be prepared in a round trip before the flight,
  // and that round trip is the one the proxy drops.
  const Connection::Statement unprepared[] = {{"INSERT INTO note VALUES ('fresh')", {}}};
  proxy.arm();
  auto rows = run_batch_and_commit(*fresh, unprepared);
  EXPECT_EQ(proxy.drops(), drops + 2);
  ASSERT_TRUE(rows) << rows.error().message;
  // The note is from the retried flight: the warm-up's own was deleted, and a double run would
  // give 2.
  EXPECT_EQ(notes(), 1);
}

TEST_F(StoreTx, AFailingFirstStatementLeavesTheTransactionAborted) {
  struct Case {
    const char* what;
    const char* sql;
    const char* sqlstate;
  };
  // The first statement prepares well and fails in the batch with BEGIN. The second cannot even be
  // prepared, so run_batch begins the transaction first and then runs the statement inside it,
  // which leaves the same aborted state.
  const Case cases[] = {
      {"refused when run", "INSERT INTO item VALUES ($1, 'a1')", "23505"},
      {"refused when prepared", "INSERT INTO no_such_table VALUES ($1)", "42P01"},
  };
  auto p = pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto tx = begin_tenant_tx(p, tenant_a);
      ASSERT_TRUE(tx);
      auto first = tx->execute(c.sql, tenant_a);
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().sqlstate, c.sqlstate);
      // A valid insert, refused only because the transaction is aborted.
      auto next = tx->execute("INSERT INTO item VALUES ($1, 'after')", tenant_a);
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().sqlstate, "25P02");
      // commit() sees the aborted state, rolls back and makes up this error itself, with the code
      // the server uses.
      auto done = tx->commit();
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().sqlstate, "25P02");
    }
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    // The single session came back usable, and the row 'after' was not kept.
    EXPECT_EQ(names(*tx), (Names{"a1"}));
  }
}

TEST_F(StoreTx, ATransactionThatRunsNothingCommitsAndRollsBack) {
  auto p = pool(1);
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    // With the opening unsent and nothing waiting, commit() only gives the session back; nothing
    // goes to the server.
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // finished
  }
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    tx->rollback();
  }
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx);
  // The pool has one session, so this query also shows that both empty transactions returned it.
  EXPECT_EQ(names(*tx), (Names{"a1"}));
  EXPECT_EQ(p.pool.stats().size, 1u);
}

TEST_F(StoreTx, StatementsRunAtCommitGoWithItOrFailIt) {
  auto p = pool(1);
  {
    // Alone: the whole transaction is one round trip.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    tx->run_at_commit("INSERT INTO item VALUES ($1, 'deferred')", {Param(tenant_a)});
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'first')", tenant_a));
    tx->run_at_commit("INSERT INTO item VALUES ($1, 'second')", {Param(tenant_a)});
    // Both features share one batch: the waiting insert, then SET LOCAL, then COMMIT.
    tx->relax_commit();
    ASSERT_TRUE(tx->commit());
  }
  {
    // A failing one fails the commit and keeps nothing of the transaction.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'lost')", tenant_a));
    // Repeats the name a1 of this tenant. The failure makes the server skip the COMMIT behind it,
    // so the earlier insert, which had succeeded, is lost too.
    tx->run_at_commit("INSERT INTO item VALUES ($1, 'a1')", {Param(tenant_a)});
    auto done = tx->commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().constraint, "item_name_key");
  }
  {
    // Dropped uncommitted: never sent.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    // The destructor finds the opening unsent and drops the list with it.
    tx->run_at_commit("INSERT INTO item VALUES ($1, 'never')", {Param(tenant_a)});
  }
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx);
  // Neither 'lost' nor 'never' is there.
  EXPECT_EQ(names(*tx), (Names{"a1", "deferred", "first", "second"}));
  EXPECT_EQ(p.pool.stats().size, 1u);
}

TEST_F(StoreTx, StatementsSentWithTheCommitAnswerAndEndTheTransaction) {
  auto p = pool(1);  // one session: every transaction below reuses it
  const Connection::Statement reads[] = {
      {"SELECT name FROM item ORDER BY name", {}},
      {"SELECT current_setting('taldrin.tenant', true) AS tenant", {}}};
  {
    // First in the transaction: the opening goes with them, scoped.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    auto rows = run_batch_and_commit(*tx, reads);
    ASSERT_TRUE(rows) << rows.error().message;
    // The batch also held COMMIT; its result is cut off, so the caller gets one entry for each of
    // its own statements.
    ASSERT_EQ(rows->size(), 2u);
    ASSERT_EQ((*rows)[0].size(), 1u);
    EXPECT_EQ(*(*rows)[0][0].get<std::string>("name"), "a1");
    EXPECT_EQ(*(*rows)[1][0].get<std::string>("tenant"), tenant_a.to_string());
    EXPECT_FALSE(tx->commit());  // finished
    // Refused by the transaction itself, which no longer has a session.
    EXPECT_FALSE(tx->query("SELECT 1"));
  }
  {
    // After other work, with what waits for the commit: all of it kept.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'before')", tenant_a));
    tx->run_at_commit("INSERT INTO item VALUES ($1, 'at commit')", {Param(tenant_a)});
    auto rows = run_batch_and_commit(*tx, reads);
    ASSERT_TRUE(rows) << rows.error().message;
    // Four statements went out: two reads, the waiting insert and COMMIT. Only the two results of
    // the caller remain.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].size(), 2u);  // 'at commit' runs after the reads
  }
  {
    // A failing statement keeps nothing of the transaction and skips the
    // rest.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'lost')", tenant_a));
    const Param params[] = {Param(tenant_a)};
    const Connection::Statement failing[] = {{"INSERT INTO item VALUES ($1, 'a1')", params},
                                             {"INSERT INTO item VALUES ($1, 'skipped')", params}};
    // The duplicate stops the batch, so 'skipped' is not inserted and COMMIT is not reached; the
    // rollback that follows finishes the transaction.
    auto rows = run_batch_and_commit(*tx, failing);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().constraint, "item_name_key");
    EXPECT_FALSE(tx->commit());
  }
  {
    // After a statement that failed earlier, nothing passes for a commit.
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'lost too')", tenant_a));
    ASSERT_FALSE(tx->execute("INSERT INTO item VALUES ($1, 'a1')", tenant_a));
    // The reads are harmless, yet the server refuses them in the aborted transaction. That error
    // is what keeps a COMMIT answered by a rollback from looking like success.
    auto rows = run_batch_and_commit(*tx, reads);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().sqlstate, "25P02");
  }
  // The session went back to the pool clean each time, outside any
  // transaction and with the tenant setting gone.
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  EXPECT_EQ(
      *tx->query_value<std::string>("SELECT coalesce(current_setting('taldrin.tenant', true), '')"),
      "");
  // Platform scope shows all that was kept: no 'lost', 'skipped' or 'lost too'.
  EXPECT_EQ(names(*tx), (Names{"a1", "at commit", "b1", "before", "n1"}));
  EXPECT_EQ(p.pool.stats().size, 1u);
}

TEST_F(StoreTx, ATransactionsOpeningIsPreparedOncePerSession) {
  auto p = pool(1);  // one session for all of them
  const Connection::Statement reads[] = {
      {"SELECT current_setting('taldrin.tenant', true) AS tenant", {}}};
  // The tenant changes from round to round and returns to the first, while the opening's text
  // stays the same, because the id is bound as $1. Spliced into the text, each tenant would need a
  // statement of its own.
  for (const auto& tenant : {tenant_a, tenant_b, tenant_a}) {
    // Each its own tenant, with the transaction's first statement or alone.
    auto batched = begin_tenant_tx(p, tenant);
    ASSERT_TRUE(batched);
    auto rows = run_batch_and_commit(*batched, reads);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*(*rows)[0][0].get<std::string>("tenant"), tenant.to_string());
    auto alone = begin_tenant_tx(p, tenant);
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone->query_value<std::string>("SELECT current_setting('taldrin.tenant', true)"),
              tenant.to_string());
    ASSERT_TRUE(alone->commit());
  }
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  // pg_prepared_statements lists the current session's statements only, so the count means
  // something just because all transactions shared one session.
  EXPECT_EQ(*tx->query_value<std::int64_t>(
                "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'BEGIN'"),
            1);
  // The doubled quotes stand for single ones inside the literal. The text must equal the opening
  // in begin_tenant_tx character for character, or the count is 0.
  EXPECT_EQ(*tx->query_value<std::int64_t>(
                "SELECT count(*) FROM pg_prepared_statements "
                "WHERE statement = 'SELECT set_config(''taldrin.tenant'', $1, true)'"),
            1);
  EXPECT_EQ(p.pool.stats().size, 1u);
}

TEST_F(StoreTx, ATenantSettingThatIsNoUuidFailsEveryStatement) {
  auto p = pool();
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->query(
      "SELECT set_config('taldrin.scope', '', true), set_config('taldrin.tenant', 'tenant-a', true)"));
  // The policy casts the setting to uuid, so a malformed id raises an error when the table is read
  // and cannot pass for a tenant without rows.
  auto rows = tx->query("SELECT name FROM item");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().sqlstate, "22P02");
}

TEST_F(StoreTx, ErrorsCarrySqlstateAndConstraint) {
  auto p = pool();
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx);
  // The transaction's own tenant already has a1, so the policy lets the row through and the unique
  // constraint refuses it.
  auto dup = tx->execute("INSERT INTO item VALUES ($1, $2)", tenant_a, "a1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_unique_violation());
  EXPECT_EQ(dup.error().constraint, "item_name_key");
  EXPECT_EQ(dup.error().table, "item");
  EXPECT_EQ(dup.error().kind, StoreError::Kind::Database);
  EXPECT_EQ(dup.error().message,
            "duplicate key value violates unique constraint \"item_name_key\"");

  // The first transaction is aborted but still open, so this one takes a second session.
  auto tx2 = begin_tenant_tx(p, tenant_a);
  auto syntax = tx2->query("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().sqlstate, "42601");
  // A syntax error concerns no constraint, and the field stays empty.
  EXPECT_TRUE(syntax.error().constraint.empty());
}

TEST_F(StoreTx, DroppedTransactionsRollBackAndCommittedOnesStay) {
  auto p = pool(1);
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    // The insert succeeds; leaving the block without commit() is what undoes it.
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'dropped')", tenant_a));
  }
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'kept')", tenant_a));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // finished
  }
  // The statement inside works, and it is the body's own error that makes transact leave without
  // committing, so the row is undone.
  auto failed = transact(p, TxScope::tenant(tenant_a), [&](Tx& tx) -> StoreResult<int> {
    if (auto r = tx.execute("INSERT INTO item VALUES ($1, 'undone')", tenant_a); !r)
      return store_fail(r.error());
    return store_fail(StoreError::conflict("lost a race"));
  });
  ASSERT_FALSE(failed);
  // The body's error reaches the caller with its kind unchanged.
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Conflict);
  auto counted = transact(p, TxScope::tenant(tenant_a), [&](Tx& tx) {
    return tx.query_value<std::int64_t>("SELECT count(*) FROM item");
  });
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 2);  // a1, kept
  auto tx = begin_tenant_tx(p, tenant_a);
  EXPECT_EQ(names(*tx), (Names{"a1", "kept"}));
}

TEST_F(StoreTx, ARelaxedCommitKeepsItsRowsAndLeavesTheSessionAsItWas) {
  auto p = pool(1);  // one session: the next transaction reuses it
  {
    // The session's own setting (the test cluster's default is off).
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    // SET without LOCAL outlives the commit and becomes the session's value. With the cluster's
    // default of off, a setting left behind by the relaxed commit could not be told apart.
    ASSERT_TRUE(tx->execute("SET synchronous_commit = on"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'relaxed')", tenant_a));
    tx->relax_commit();
    ASSERT_TRUE(tx->commit());
  }
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx);
  EXPECT_EQ(names(*tx), (Names{"a1", "relaxed"}));
  // The relaxed commit used SET LOCAL, which ended with its transaction, so the session is back at
  // its own value.
  EXPECT_EQ(*tx->query_value<std::string>("SHOW synchronous_commit"), "on");
}

TEST_F(StoreTx, ACommitAfterAFailedStatementFailsAndKeepsNothing) {
  auto p = pool(1);
  {
    auto tx = begin_tenant_tx(p, tenant_a);
    ASSERT_TRUE(tx->execute("INSERT INTO item VALUES ($1, 'lost')", tenant_a));
    auto dup = tx->execute("INSERT INTO item VALUES ($1, 'a1')", tenant_a);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().constraint, "item_name_key");
    // No statement waits and the commit is not relaxed, so this takes the plain path, where
    // commit() checks for the aborted state before sending COMMIT.
    auto done = tx->commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().sqlstate, "25P02");
  }
  // A body that handles the failure itself and reports success.
  auto swallowed = transact(p, TxScope::tenant(tenant_a), [&](Tx& tx) -> StoreResult<bool> {
    if (auto r = tx.execute("INSERT INTO item VALUES ($1, 'lost too')", tenant_a); !r)
      return store_fail(r.error());
    auto dup = tx.execute("INSERT INTO item VALUES ($1, 'a1')", tenant_a);
    // True here means the body reports success although its transaction is aborted.
    return !dup && dup.error().is_unique_violation();
  });
  // transact went on to commit() after that success, and the commit's error replaces the body's
  // result.
  ASSERT_FALSE(swallowed);
  EXPECT_EQ(swallowed.error().sqlstate, "25P02");
  // The session went back to the pool clean.
  auto tx = begin_tenant_tx(p, tenant_a);
  ASSERT_TRUE(tx);
  EXPECT_EQ(names(*tx), (Names{"a1"}));
}

TEST_F(StoreTx, SessionSettingsOfTheStore) {
  auto p = pool();
  auto tx = begin_platform_tx(p);
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx->query_value<std::string>("SHOW search_path"), "taldrin");
  EXPECT_EQ(*tx->query_value<std::string>("SELECT current_setting('application_name')"), "taldrin");
  EXPECT_EQ(*tx->query_value<std::string>("SELECT current_user"), "td_app");
  auto version = database_server_version(*tx);
  ASSERT_TRUE(version);
  // Ties the test to the major version of the test cluster's server; moving the cluster to another
  // one means changing this line.
  EXPECT_TRUE(version->starts_with("15")) << *version;
  // Takes a second session from the pool while the transaction above still holds its own.
  EXPECT_TRUE(ping_database(p));
}

TEST_F(StoreTx, TransactionLockOnAKeyWaitsForTheHolder) {
  // Three transactions are open at once below, the holder, the waiter and the watcher, so a pool
  // of one or two would not do.
  auto p = pool();
  auto first = begin_platform_tx(p);
  ASSERT_TRUE(lock_tx_key(*first, "operations:x"));
  std::atomic<bool> locked{false};
  auto second = std::async(std::launch::async, [&] {
    auto tx = begin_platform_tx(p);
    auto r = lock_tx_key(*tx, "operations:x");
    // Set only once the lock call has returned, so it stays false for as long as the thread waits.
    locked = true;
    return r.has_value();
  });
  // Wait until the second transaction is blocked on the lock.
  auto watcher = begin_platform_tx(p);
  for (;;) {
    // Looks for an advisory lock that has been asked for but not granted. Seeing one proves that
    // the second transaction is really waiting, which a fixed sleep could not.
    auto waiting = watcher->query_value<std::int64_t>(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    ASSERT_TRUE(waiting);
    if (*waiting > 0) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(locked);
  // The lock belongs to the transaction, so the commit releases it and the waiter goes on.
  ASSERT_TRUE(first->commit());
  // get() waits for the thread to finish, so the flag read next has its final value.
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(locked);
}

TEST(StoreConnectOptions, AddsSearchPathAndApplicationName) {
  auto plain = store_connect_options("postgresql://u@db.example/app");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->get("options"), "-c search_path=taldrin");
  EXPECT_EQ(*plain->get("application_name"), "taldrin");
  EXPECT_EQ(*plain->get("host"), "db.example");

  auto with = store_connect_options(
      "postgresql://u@db.example/app?options=-c%20statement_timeout%3D5s&application_name=x");
  ASSERT_TRUE(with);
  // The URL's own options come first and the store's search_path last; the server applies them in
  // order, so a search_path in the URL would be overridden.
  EXPECT_EQ(*with->get("options"), "-c statement_timeout=5s -c search_path=taldrin");
  // Unlike the options, which are added to, the name given in the URL is replaced.
  EXPECT_EQ(*with->get("application_name"), "taldrin");

  // An unknown URL parameter is refused when parsed, without any connection.
  EXPECT_FALSE(store_connect_options("postgresql://u@db.example/app?nonsense=1"));
}

// libpq's refusals quote the text they stopped at; the password never
// comes through.
TEST(StoreConnectOptions, RefusalsNeverRepeatThePassword) {
  struct Case {
    std::string url;
    std::string message;
  };
  // Each refusal meets the password differently: inside a quoted URL, as a broken percent token,
  // in an unterminated quote, and as a stray word after a space. The text around the mask stays,
  // so the message still helps.
  const std::vector<Case> cases = {
      {"postgresql://u:pw-s3cret@[::1/app",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:***@[::1/app\""},
      {"postgresql://u:pw%zzs3cret@db/app", "invalid percent-encoded token: \"***\""},
      {"host=db password='pw-s3cret", "unterminated quoted string in connection info string"},
      {"host=db password=pw-s3cret pw-s3cret",
       "missing \"=\" after \"***\" in connection info string"},
  };
  for (const auto& c : cases) {
    auto parsed = store_connect_options(c.url);
    ASSERT_FALSE(parsed) << c.url;
    // Compared as a whole, so even a fragment of the password in a message fails the test.
    EXPECT_EQ(parsed.error().message, c.message) << c.url;
  }
}

TEST(ConnectPool, FailsAtOnceWhenTheDatabaseIsUnreachable) {
  // Opening the pool takes a session at once, which is why the failure appears here and not at the
  // first transaction.
  auto pool = connect_pool("host=/nonexistent-socket-dir dbname=x user=td_app", std::nullopt, 4);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, StoreError::Kind::Database);
  EXPECT_NE(pool.error().message.find("/nonexistent-socket-dir"), std::string::npos)
      << pool.error().message;
  // These settings name a real server, so the refusal is about the size alone.
  auto zero = connect_pool(testing::conninfo("postgres", "td_app"), std::nullopt, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "the database pool size must be at least 1");
}

TEST(ConnectPool, DirectOptionsFollowTheDirectUrl) {
  auto url = testing::conninfo("postgres", "td_app");
  auto same = connect_pool(url, std::nullopt, 1);
  ASSERT_TRUE(same) << same.error().message;
  // Without a direct URL the dedicated sessions get a copy of the pool's settings, compared here
  // in full.
  EXPECT_EQ(same->direct_options.params, store_connect_options(url)->params);
  // The direct URL is only parsed; connect_pool takes its first session from the pool's settings,
  // so the database named here need not exist.
  auto other = connect_pool(url, "postgresql:///elsewhere?host=/tmp", 1);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other->direct_options.get("dbname"), "elsewhere");
  // The direct URL goes through store_connect_options as well, so dedicated sessions find the same
  // schema.
  EXPECT_EQ(*other->direct_options.get("options"), "-c search_path=taldrin");
}

}  // namespace
}  // namespace td::store
