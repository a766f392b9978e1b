// The audit append and the change event through the real management
// application: a test route changes a tenant row, appends its audit event
// with the commit and announces the change; a session that LISTENs on the
// channel sees what other replicas would see.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/time.hpp"
#include "td-store/audit.hpp"
#include "testing/api_app.hpp"

namespace td::api::common {
namespace {

namespace asio = boost::asio;
using state::AppState;

const http::Operation kTestOp{.id = "test", .tags = {"test"}};

// A session LISTENing on the change-event channel.
class ChangeEvents {
 public:
  // Uses a libpq connection of its own, outside the application's pool. PostgreSQL delivers only
  // what is notified after LISTEN has taken effect, so a test has to build this object before it
  // triggers the change it wants to see.
  explicit ChangeEvents(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    PGresult* r = PQexec(conn_, "LISTEN td_events");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(PQerrorMessage(conn_));
  }
  // The destructor closes conn_, so a copy would close the same connection twice.
  ChangeEvents(const ChangeEvents&) = delete;
  ChangeEvents& operator=(const ChangeEvents&) = delete;
  ~ChangeEvents() { PQfinish(conn_); }

  // The next payload; waits for it (the poll limit only guards against a
  // hung test).
  std::string next() {
    for (;;) {
      // Reads whatever the socket holds without blocking, then looks for a parsed notification
      // before any wait. One read may bring several notifications; polling first could wait for
      // new data while the next one already sits in libpq's buffer.
      if (!PQconsumeInput(conn_)) throw std::runtime_error(PQerrorMessage(conn_));
      if (PGnotify* n = PQnotifies(conn_)) {
        // Copied out before PQfreemem releases the memory that extra points into.
        std::string payload = n->extra;
        PQfreemem(n);
        return payload;
      }
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      // The limit is 60,000 ms. Zero means it ran out and a negative result means poll failed;
      // both end the test.
      if (poll(&fd, 1, 60'000) <= 0) throw std::runtime_error("no notification came");
    }
  }

 private:
  PGconn* conn_;
};

struct Problem {
  long status;
  std::string code;
};

// What the test route does after inserting a team in its transaction.
// ok: audit and commit, then announce; refuse: answer an error before the
// audit; bad_audit: an audit detail the database refuses (not UTF-8), so
// the append fails.
// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HandlerAnswer> audited_change(auth::TenantAuth auth, std::string outcome) {
  auto tx = co_await auth::begin_tenant_transaction(auth);
  if (!tx) co_return std::unexpected(tx.error());
  const auto& blocking = *auth.state->blocking;
  const core::Uuid team = core::Uuid::v7();
  auto inserted = co_await state::run_blocking(blocking, [&] {
    // $3 fills both slug and display_name. The text of a UUID has 36 characters, so substr(24)
    // keeps the last 12: an id ending in "-1c2d3e4f5a6b" gives "t1c2d3e4f5a6b". A version 7 UUID
    // begins with its timestamp, so ids made close together share their start, and the random tail
    // keeps the slugs apart.
    return tx->execute(
        "INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, $3, $3, 'local')",
        team, auth.tenant_id(), "t" + team.to_string().substr(24));
  });
  if (!inserted) co_return std::unexpected(make_internal_error(inserted.error().message));
  // Leaving here destroys the open transaction, so the team just inserted is rolled back.
  if (outcome == "refuse") co_return std::unexpected(make_api_error(409, "test.refused", "no"));
  boost::json::object details;
  // The byte 0xFF never occurs in valid UTF-8. The space after it also ends the hex escape in the
  // literal.
  details["note"] = outcome == "bad_audit" ? std::string("a\xff b") : std::string("fine");
  // The transaction is handed over here and has ended when the call returns, so tx must not be
  // used below.
  auto done = co_await record_audit_event(std::move(*tx), auth, "team.create", "team", team,
                                          std::move(details));
  if (!done) co_return std::unexpected(done.error());
  // Reached only after the commit. Announced earlier, a listener could look for a team that is not
  // there yet or never will be.
  co_await publish_tenant_event(*auth.state, auth.tenant_id(), "teams", "team.created", team);
  co_return http::json_response(201, "{\"id\":\"" + team.to_string() + "\"}");
}
#pragma GCC diagnostic pop

class AuditAppend : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // The route needs the application state, but start() takes the router before state_ can be
    // used. The handler therefore shares a holder that is filled right after start() and read on
    // each request, so no request may be sent before SetUp has filled it.
    auto holder = std::make_shared<std::shared_ptr<AppState>>();
    http::Router r;
    r.route("POST", "/test/audited/{outcome}", kTestOp,
            [holder](http::Request& q) -> asio::awaitable<http::Response> {
              auto call = handler_call<PathParam<"outcome">>(
                  auth::tenant_context_step(*holder),
                  [](auth::TenantAuth auth, PathParam<"outcome"> outcome) {
                    return audited_change(std::move(auth), std::move(outcome.value));
                  });
              co_return co_await call(q);
            });
    start(std::move(r));
    *holder = state_;
    caller_ = seed_tenant_caller("acme", "admin");
  }

  // The caller's tenant is passed to each statement, which must therefore use it as $1.
  template <class T>
  T scalar(std::string_view statement) {
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<T>(statement, *caller_.tenant);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::int64_t teams() {
    return scalar<std::int64_t>("SELECT count(*) FROM team WHERE tenant_id = $1");
  }
  std::int64_t events() {
    return scalar<std::int64_t>("SELECT count(*) FROM audit_event WHERE tenant_id = $1");
  }

  testing::SeededCaller caller_;
};

TEST_F(AuditAppend, ChangeAndEventCommitTogetherAndOnlyCommittedChangesAreAnnounced) {
  // Opened before the first request, so no announcement can slip by unheard.
  ChangeEvents listener(db_.app_conninfo);
  struct Case {
    const char* outcome;
    long status;
    bool committed;
  };
  std::int64_t expected = 0;
  // The expected count runs 0, 0, 1, 1. The last refusal shows that a rollback leaves an earlier
  // committed change and its event in place.
  for (const Case& c : {Case{"refuse", 409, false}, Case{"bad_audit", 500, false},
                        Case{"ok", 201, true}, Case{"refuse", 409, false}}) {
    SCOPED_TRACE(c.outcome);
    auto reply = send("POST", std::string("/test/audited/") + c.outcome, {caller_.bearer()});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.committed) ++expected;
    EXPECT_EQ(teams(), expected);
    EXPECT_EQ(events(), expected);
    // A marker sent after the answer: whatever the request announced
    // arrives before it.
    sql("SELECT pg_notify('td_events', 'marker')");
    // Without a commit this block is skipped, and the marker must then be the very first thing the
    // listener gets.
    if (c.committed) {
      auto payload = boost::json::parse(listener.next()).as_object();
      std::vector<std::string> keys;
      for (auto& m : payload) keys.emplace_back(m.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "topic", "kind", "id", "ts"}));
      EXPECT_EQ(payload["tenant"].as_string(), caller_.tenant->to_string());
      EXPECT_EQ(payload["topic"].as_string(), "teams");
      EXPECT_EQ(payload["kind"].as_string(), "team.created");
      // The announced id has to be the one the caller was given in the answer.
      auto id = boost::json::parse(reply.body).as_object()["id"];
      EXPECT_EQ(payload["id"], id);
      const std::string ts(payload["ts"].as_string());
      EXPECT_TRUE(core::parse_rfc3339(ts).has_value()) << ts;
      EXPECT_EQ(ts.back(), 'Z');
    }
    // The marker comes directly after the one payload, or first when nothing was committed. An
    // extra announcement would show up here in its place.
    EXPECT_EQ(listener.next(), "marker");
  }
}

TEST_F(AuditAppend, ConcurrentChangesOfOneTenantFormOneUnbrokenChain) {
  constexpr int n = 6;
  std::vector<std::thread> senders;
  // Sized before the threads start: each one writes only its own element and the vector never
  // reallocates. The values are read after all threads are joined.
  std::vector<long> statuses(n);
  for (int i = 0; i < n; ++i)
    senders.emplace_back([&, i] {
      statuses[i] = send("POST", "/test/audited/ok",
                         {caller_.bearer(), "x-request-id: req-" + std::to_string(i)})
                        .status;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(statuses, std::vector<long>(n, 201));

  auto rows = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return store::query_rows<store::AuditRow>(
        tx, "FROM audit_event WHERE tenant_id = $1 ORDER BY seq", *caller_.tenant);
  });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), std::size_t{n});
  std::set<std::string> request_ids;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    // Sequence numbers must run 1 to 6 without a gap or a repeat, although the six requests
    // compete to append.
    EXPECT_EQ(row.seq, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(row.hashed_form.has_value());
    const std::string form(row.hashed_form->begin(), row.hashed_form->end());
    // Each link covers the hash of the row before it. The first row has none: its prev_hash column
    // is null, and its hash is computed over empty bytes in that place.
    const store::Bytes prev = i == 0 ? store::Bytes() : (*rows)[i - 1].hash;
    if (i == 0) {
      EXPECT_FALSE(row.prev_hash.has_value());
    } else {
      EXPECT_EQ(row.prev_hash, prev);
    }
    // Recomputed from the stored form and the previous hash, so a row appended on a stale
    // predecessor would fail here.
    const auto link = store::audit_link_hash(prev, form);
    EXPECT_EQ(row.hash, store::Bytes(link.begin(), link.end()));
    EXPECT_EQ(row.action, "team.create");
    EXPECT_EQ(row.actor_id, caller_.user.to_string());
    request_ids.insert(row.request_id.value_or(""));
  }
  // No two rows carry the same request id, so no request was recorded twice.
  EXPECT_EQ(request_ids.size(), std::size_t{n});
}

TEST_F(AuditAppend, AnUnsendableNotificationIsDroppedQuietly) {
  // With the pool closed no session can be had: publishing returns, and
  // nothing was sent.
  ChangeEvents listener(db_.app_conninfo);
  // Only the application's pool closes; the listener's own connection goes on receiving.
  state_->db.pool.close();
  publish_tenant_event_now(*state_, *caller_.tenant, "teams", "team.created", core::Uuid::v7());
  sql("SELECT pg_notify('td_events', 'marker')");
  EXPECT_EQ(listener.next(), "marker");
}

TEST(ChangeEventPayload, MembersInOrderAndTimestampInUtc) {
  const auto tenant = *core::parse_uuid_any_form("0190f5c4-2d4b-7cc1-9a3e-1c2d3e4f5a6b");
  const auto object = *core::parse_uuid_any_form("0190f5c4-2d4b-7cc1-9a3e-000000000001");
  // 05:06:07.5 at +02:00 is 03:06:07.5 in UTC, and the fraction is padded to six digits.
  const auto ts = *core::parse_rfc3339("2026-03-04T05:06:07.5+02:00");
  EXPECT_EQ(change_event_payload(tenant, "change-sets", "merged", object, ts),
            R"({"tenant":"0190f5c4-2d4b-7cc1-9a3e-1c2d3e4f5a6b","topic":"change-sets",)"
            R"("kind":"merged","id":"0190f5c4-2d4b-7cc1-9a3e-000000000001",)"
            R"("ts":"2026-03-04T03:06:07.500000Z"})");
}

}  // namespace
}  // namespace td::api::common
