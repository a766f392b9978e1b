/*
 * Runs the store's exploration calls against a PostgreSQL database, following sessions and
 * requests from creation through claim and answer to closing and deletion. Most steps go through
 * as_tenant or platform, each a transaction of its own, so later steps read what earlier ones
 * stored. Tests about locking instead hold a transaction open with begin_tenant_tx while another
 * call runs. Wake-ups are observed by listening on agent_actions, and tests about age move
 * timestamps back by SQL instead of waiting.
 */
#include "td-store/explore.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/json_write.hpp"
#include "td-store/explore_poll.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/runner_answers.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using Notes = std::vector<std::string>;  // payloads on agent_actions
// Room for every session and trial run a test queues.
constexpr std::uint32_t kAnyRoom = std::numeric_limits<std::uint32_t>::max();

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

// The helpers below that return a value throw when a store call fails, because ASSERT_* can be
// used only in functions returning void. The exception ends the test at the failed step, so later
// checks don't run on half-made data.
class Explore : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store(20);
    tenant_ = make_tenant("acme");
    other_tenant_ = make_tenant("other");
    user_ = make_user("u1");
    runner_ = make_agent(tenant_, "runner-1");
    runner2_ = make_agent(tenant_, "runner-2");
  }

  // The host row goes in first because the agent row refers to it by host_id. The host name serves
  // as the agent's external_id too. `facts` must be valid JSON; the pairing test uses it to set
  // paired_by, and last_seen_at is left out of the insert.
  Uuid make_agent(const Uuid& tenant, const std::string& host, std::string_view facts = "{}") {
    const Uuid host_id = Uuid::v7();
    const Uuid id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host_id, tenant, host);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts) "
        "VALUES ($1, $2, $3, 'taldrin-agent', $4, $5)",
        id, tenant, host_id, host, json(facts));
    return id;
  }

  // Opens a session of the user on `runner`.
  ExploreSession open(const Uuid& runner, std::string_view kind = "session",
                      std::optional<std::string> app = std::nullopt) {
    // Exactly one target is filled in, since the table refuses a session that has both: with an
    // app the start page is "", without one it is the test address.
    NewExploreSession s{
        Uuid::v7(),       runner, std::string(kind), user_, app ? "" : "https://example.test/",
        {"example.test"}, app};
    auto r = as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, s); });
    // Two things can go wrong: the call itself fails, or it succeeds with an empty optional
    // because the id is taken. The second can't be expected for a new id, so both throw.
    if (!r || !*r) throw std::runtime_error("create_explore_session failed");
    return **r;
  }

  // The request is addressed to the runner the session was opened on, so it turns up in that
  // runner's claim and in no other.
  Uuid request(const ExploreSession& s, std::string_view op, std::string_view body = "{}") {
    auto r = as_tenant([&](Tx& tx) {
      return insert_explore_request(tx, tenant_, s.id, s.agent_instance_id, op, json(body));
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // With this much room openings and trials are not held back, which leaves the limit of 50 rows
  // per poll as the bound on what comes back.
  std::vector<ExploreRequest> claim(const Uuid& runner) {
    auto r = as_tenant([&](Tx& tx) { return claim_explore_requests(tx, tenant_, runner, kAnyRoom); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  ExploreRequest read(const Uuid& id) {
    auto r = as_tenant([&](Tx& tx) { return select_explore_request(tx, tenant_, id); });
    if (!r || !*r) throw std::runtime_error("request not found");
    return **r;
  }

  // PostgreSQL delivers notifications in commit order, so a marker sent after the calls under test
  // arrives behind everything they sent. Reading up to it gives the complete list, and shows that
  // nothing more was sent, without waiting for a timeout.
  void send_marker() {
    ASSERT_TRUE(
        platform([](Tx& tx) { return tx.execute("SELECT pg_notify('agent_actions', 'marker')"); }));
  }

  Uuid other_tenant_, user_, runner_, runner2_;
};

TEST_F(Explore, SessionsAreCreatedOnceAndReadBack) {
  NewExploreSession s{Uuid::v7(),           runner_,     "session", user_, "https://a.test/",
                      {"a.test", "b.test"}, std::nullopt};
  auto created = as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, s); });
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->id, s.id);
  EXPECT_EQ((*created)->tenant_id, tenant_);
  EXPECT_EQ((*created)->agent_instance_id, runner_);
  EXPECT_EQ((*created)->kind, "session");
  EXPECT_EQ((*created)->created_by, user_);
  EXPECT_EQ((*created)->start_url, "https://a.test/");
  EXPECT_EQ((*created)->allow_hosts, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_FALSE((*created)->app);
  EXPECT_EQ((*created)->created_at, (*created)->last_used_at);
  EXPECT_FALSE((*created)->closed_at || (*created)->close_reason);

  // A taken id gives nothing and leaves the row as it was.
  NewExploreSession again = s;
  // Runner, kind and start page all differ from the first row, so an insert that overwrote any of
  // them would show in the read below.
  again.runner_id = runner2_;
  again.kind = "try";
  again.start_url = "https://other.test/";
  auto second = as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, again); });
  // A taken id is not an error: the outer result succeeds and the optional inside it is empty.
  // Callers have to check both levels.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto read = as_tenant([&](Tx& tx) { return fetch_explore_session_rows(tx, tenant_, s.id); });
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->agent_instance_id, runner_);
  EXPECT_EQ((*read)->kind, "session");
  EXPECT_EQ((*read)->start_url, "https://a.test/");

  // A desktop session names its app and no start page.
  auto desktop = open(runner_, "session", "calc");
  EXPECT_EQ(desktop.app, "calc");
  EXPECT_EQ(desktop.start_url, "");

  // Unknown kinds, and a session with both or neither target, are refused by the table.
  NewExploreSession bad{Uuid::v7(), runner_, "browse", user_, "https://a.test/", {}, std::nullopt};
  auto refused = as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, bad); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "explore_session_kind_check");
  // The kind is valid this time, so the refusal can come only from start_url and app being set
  // together.
  NewExploreSession both{Uuid::v7(), runner_, "session", user_, "https://a.test/", {}, "calc"};
  refused = as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, both); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "explore_session_target");

  // Another tenant sees nothing of it.
  auto foreign = transact(*pool_, TxScope::tenant(other_tenant_), [&](Tx& tx) {
    return fetch_explore_session_rows(tx, other_tenant_, s.id);
  });
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  auto unknown =
      as_tenant([&](Tx& tx) { return fetch_explore_session_rows(tx, tenant_, Uuid::v7()); });
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(Explore, RacingCreationsOfOneIdCreateItOnce) {
  // Trial runs naming the same session, released together several times
  // over: one creates it, every other finds the id taken.
  for (int round = 0; round < 5; ++round) {
    const Uuid id = Uuid::v7();
    // Each slot starts at -1, which also stands for a failed call; 0 means the id was taken and 1
    // that this caller created the session. Every thread writes only its own element and the
    // counts are taken after the joins, so no lock is needed.
    std::vector<int> created(8, -1);
    std::latch start(static_cast<std::ptrdiff_t>(created.size()));
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < created.size(); ++i) {
      callers.emplace_back([&, i] {
        NewExploreSession s{id, runner_, "try", user_, "https://a.test/", {}, std::nullopt};
        // The latch opens once all eight threads have arrived. Without it the first thread could
        // finish its insert before the last one started, and the calls would not overlap.
        start.arrive_and_wait();
        auto r = as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, s); });
        if (!r) ADD_FAILURE() << r.error().message;
        created[i] = r ? (*r ? 1 : 0) : -1;
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(std::count(created.begin(), created.end(), 1), 1) << "round " << round;
    EXPECT_EQ(std::count(created.begin(), created.end(), 0), 7) << "round " << round;
  }
}

TEST_F(Explore, UserSessionsAndRunnerCounts) {
  auto a = open(runner_);
  auto b = open(runner_);
  auto trial = open(runner_, "try");
  auto run = open(runner2_, "run");
  auto closed = open(runner2_);
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return close_explore_session(tx, tenant_, closed.id, "stopped"); }));
  const Uuid other_user = make_user("u2");
  NewExploreSession theirs{Uuid::v7(),        runner2_, "session",   other_user,
                           "https://x.test/", {},       std::nullopt};
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return create_explore_session(tx, tenant_, theirs); }));

  // Only the user's open interactive sessions, newest first.
  auto mine = as_tenant([&](Tx& tx) { return list_user_explore_sessions(tx, tenant_, user_); });
  ASSERT_TRUE(mine);
  // Of the six sessions only a and b qualify: `trial` and `run` are of other kinds, `closed` has
  // ended and `theirs` belongs to u2.
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].id, b.id);
  EXPECT_EQ((*mine)[1].id, a.id);

  // Open sessions of every kind count toward a runner's load.
  auto counts = as_tenant([&](Tx& tx) { return select_explore_session(tx, tenant_); });
  ASSERT_TRUE(counts);
  // runner_ has a, b and the trial, which makes 3. runner2_ has the run and the other user's
  // session, which makes 2; its closed session no longer counts. The load is per runner, whoever
  // opened the sessions.
  EXPECT_EQ(*counts, (std::map<Uuid, std::int64_t>{{runner_, 3}, {runner2_, 2}}));
  (void)trial;
  (void)run;
}

TEST_F(Explore, ClosingAnswersPendingRequestsOnceAndWakesTheirWaiters) {
  auto s = open(runner_);
  const Uuid open_req = request(s, "open");
  // The runner answers the open request; two actions and a close stay pending.
  ASSERT_EQ(claim(runner_).size(), 1u);
  auto answered = as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner_, open_req, json(R"({"ok":true})"));
  });
  ASSERT_TRUE(answered && *answered && (*answered)->stored);
  const Uuid do1 = request(s, "do", R"({"click":"#a"})");
  const Uuid do2 = request(s, "do", R"({"click":"#b"})");
  const Uuid close_req = request(s, "close");

  // Listening starts after the requests are in, because each insert sends a notification of its
  // own carrying the runner's id, and those would mix with the ones from closing.
  testing::NotifyListener listener(db_.app_conninfo, {"agent_actions"});
  auto closed =
      as_tenant([&](Tx& tx) { return close_explore_session(tx, tenant_, s.id, "stopped"); });
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  // Closing again does nothing and wakes nobody.
  auto again = as_tenant([&](Tx& tx) { return close_explore_session(tx, tenant_, s.id, "idle"); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  send_marker();
  // One note per request that closing answered, in the order they were made. The opening already
  // had its answer and the pending close gets none, so neither appears, and the second closing
  // adds nothing.
  EXPECT_EQ(listener.until("marker"), (Notes{do1.to_string(), do2.to_string()}));

  // The text contains a parenthesis followed by a quote, which would end a plain raw string early;
  // the delimiter j prevents that. The reason in the message is the first closing's "stopped", not
  // the later "idle".
  const auto ended = json(R"j({"error":"the session ended (stopped)"})j");
  EXPECT_EQ(read(do1).answer, ended);
  EXPECT_EQ(read(do2).answer, ended);
  EXPECT_FALSE(read(close_req).answer);
  EXPECT_EQ(read(open_req).answer, json(R"({"ok":true})"));
  auto session = as_tenant([&](Tx& tx) { return fetch_explore_session_rows(tx, tenant_, s.id); });
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->close_reason, "stopped");
  EXPECT_TRUE((*session)->closed_at);

  auto unknown =
      as_tenant([&](Tx& tx) { return close_explore_session(tx, tenant_, Uuid::v7(), "stopped"); });
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(Explore, TheStoredTargetsLoseTheirSecretsWhenTheSessionCloses) {
  const auto s = open(runner_);
  // Two kinds of secret sit in this body: the httpAuth password and the cookie's value. Closing
  // blanks both to "" but keeps the keys, the user, the hosts and the cookie's name, so the body
  // retains its shape.
  const Uuid opening = request(
      s, "open",
      R"({"browser":{"startUrl":"https://x/","httpAuth":{"user":"ann","password":"pw1",)"
      R"("hosts":["x"]},"cookies":[{"name":"sid","value":"v1"}]}})");
  const Uuid trial = request(
      s, "try", R"({"test":{"browser":{"cookies":[{"name":"a","value":"v2"}]},"script":"pw1"}})");
  const Uuid action = request(s, "do", R"({"script":"pw1","screenshot":false})");
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return close_explore_session(tx, tenant_, s.id, "stopped"); }));
  // The scrubbed bodies keep their members' order.
  EXPECT_EQ(core::to_json_text(read(opening).body),
            R"({"browser":{"startUrl":"https://x/","httpAuth":{"user":"ann","password":"",)"
            R"("hosts":["x"]},"cookies":[{"name":"sid","value":""}]}})");
  // The trial's target sits one level down, under "test", and its cookie is blanked there as well.
  // The script keeps "pw1" although the opening's password was the same text: fields are blanked
  // by their place, not by searching for the value.
  EXPECT_EQ(core::to_json_text(read(trial).body),
            R"({"test":{"browser":{"cookies":[{"name":"a","value":""}]},"script":"pw1"}})");
  // An action's fragment is no secret of a target and stays.
  EXPECT_EQ(core::to_json_text(read(action).body), R"({"script":"pw1","screenshot":false})");
}

TEST_F(Explore, TwoConcurrentClosersCloseOnce) {
  auto s = open(runner_);
  const Uuid pending = request(s, "do");
  testing::NotifyListener listener(db_.app_conninfo, {"agent_actions"});

  // The user's close holds the session row; the job's close waits for it.
  auto user_tx = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(user_tx);
  auto first = close_explore_session(*user_tx, tenant_, s.id, "stopped");
  ASSERT_TRUE(first && *first);

  std::optional<StoreResult<bool>> second;
  // The second closing needs a thread of its own: it blocks until user_tx ends, and on this thread
  // the commit below would never be reached.
  std::thread job([&] {
    second = platform([&](Tx& tx) { return close_explore_session(tx, tenant_, s.id, "expired"); });
  });
  // Wait until the job's update is blocked on the row lock.
  wait_for_lock_waiter();
  ASSERT_TRUE(user_tx->commit());
  // `second` is written by the job's thread without a lock, so it may be read only after the join.
  job.join();
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE(**second);

  send_marker();
  // A single note shows that the closing that lost the race woke nobody, and the stored answer
  // names "stopped" rather than the job's "expired".
  EXPECT_EQ(listener.until("marker"), (Notes{pending.to_string()}));
  EXPECT_EQ(read(pending).answer, json(R"j({"error":"the session ended (stopped)"})j"));
}

TEST_F(Explore, PendingRequestsAndWithdrawal) {
  auto s = open(runner_);
  auto pending = [&] {
    auto r =
        as_tenant([&](Tx& tx) { return explore_session_has_pending_request(tx, tenant_, s.id); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  EXPECT_FALSE(pending());
  // A pending close does not block the next action.
  request(s, "close");
  EXPECT_FALSE(pending());
  const Uuid act = request(s, "do");
  EXPECT_TRUE(pending());

  // An unclaimed request can be withdrawn; a claimed one stays.
  auto gone = as_tenant([&](Tx& tx) { return delete_unclaimed_explore_request(tx, tenant_, act); });
  ASSERT_TRUE(gone);
  // The result is the number of rows deleted: 1 means the request was withdrawn in time, while the
  // 0 further down means that the runner has already taken it.
  EXPECT_EQ(*gone, 1);
  EXPECT_FALSE(pending());
  const Uuid act2 = request(s, "observe");
  ASSERT_EQ(claim(runner_).size(), 2u);  // the close and the observe
  auto kept =
      as_tenant([&](Tx& tx) { return delete_unclaimed_explore_request(tx, tenant_, act2); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0);
  // A request stays pending after it is claimed; it is the answer that ends it, as the check after
  // storing one shows.
  EXPECT_TRUE(pending());
  ASSERT_TRUE(as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner_, act2, json(R"({"seen":[]})"));
  }));
  EXPECT_FALSE(pending());

  // Touching moves last_used_at on.
  sql("UPDATE explore_session SET last_used_at = now() - interval '5 minutes' WHERE id = $1", s.id);
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return touch_explore_session(tx, tenant_, s.id); }));
  auto fresh = platform([&](Tx& tx) {
    return tx.query_value<bool>(
        "SELECT last_used_at > now() - interval '1 minute' FROM explore_session WHERE id = $1",
        s.id);
  });
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
}

TEST_F(Explore, InsertingARequestWakesTheRunnerAndClaimsGoOldestFirst) {
  auto s = open(runner_);
  testing::NotifyListener listener(db_.app_conninfo, {"agent_actions"});
  const Uuid a = request(s, "open", R"({"n":1})");
  const Uuid b = request(s, "do", R"({"n":2})");
  send_marker();
  // PostgreSQL merges equal notifications sent within one transaction. The two requests were
  // inserted in separate ones, so the runner's id arrives twice.
  EXPECT_EQ(listener.until("marker"), (Notes{runner_.to_string(), runner_.to_string()}));

  // Another runner's poll takes nothing of it.
  EXPECT_TRUE(claim(runner2_).empty());
  auto claimed = claim(runner_);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, a);
  EXPECT_EQ(claimed[0].op, "open");
  EXPECT_EQ(claimed[0].body, json(R"({"n":1})"));
  EXPECT_EQ(claimed[0].session_id, s.id);
  EXPECT_TRUE(claimed[0].claimed_at);
  EXPECT_FALSE(claimed[0].answer);
  EXPECT_EQ(claimed[1].id, b);
  EXPECT_TRUE(claim(runner_).empty());
}

TEST_F(Explore, APollClaimsAtMostFifty) {
  auto s = open(runner_);
  auto ok = as_tenant([&](Tx& tx) -> StoreResult<void> {
    for (int i = 0; i < 60; ++i) {
      auto r = insert_explore_request(tx, tenant_, s.id, runner_, "do", json("{}"));
      if (!r) return store_fail(r.error());
    }
    return {};
  });
  ASSERT_TRUE(ok);
  // Requests with op "do" take no capacity, so only the limit per poll can cut the 60 off at 50.
  // The claimed rows then drop out of the selection and the next poll gets the remaining 10.
  EXPECT_EQ(claim(runner_).size(), 50u);
  EXPECT_EQ(claim(runner_).size(), 10u);
}

TEST_F(Explore, ConcurrentPollsOfOneRunnerNeverShareARequest) {
  auto s = open(runner_);
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(request(s, "do"));

  // A poll that holds its claim uncommitted hides its rows from the next.
  auto first = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(first);
  auto got_first = claim_explore_requests(*first, tenant_, runner_, kAnyRoom);
  ASSERT_TRUE(got_first);
  EXPECT_EQ(got_first->size(), 3u);
  // All three rows are locked by `first`, and the second poll skips locked rows, so it returns
  // empty instead of waiting for the commit below.
  auto got_second = claim(runner_);
  EXPECT_TRUE(got_second.empty());
  ASSERT_TRUE(first->commit());
  // With the locks released, the rows stay hidden because their claimed_at is now committed.
  EXPECT_TRUE(claim(runner_).empty());

  // Many polls racing over many requests: each request goes to exactly one.
  std::vector<Uuid> many;
  auto inserted = as_tenant([&](Tx& tx) -> StoreResult<void> {
    for (int i = 0; i < 200; ++i) {
      auto r = insert_explore_request(tx, tenant_, s.id, runner_, "do", json("{}"));
      if (!r) return store_fail(r.error());
      many.push_back(*r);
    }
    return {};
  });
  ASSERT_TRUE(inserted);
  std::mutex mu;
  std::vector<Uuid> taken;
  std::vector<std::thread> polls;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 6; ++t) {
    polls.emplace_back([&] {
      for (;;) {
        auto r = as_tenant([&](Tx& tx) { return claim_explore_requests(tx, tenant_, runner_, kAnyRoom); });
        if (!r) {
          failed = true;
          return;
        }
        // An empty poll can also mean that other threads hold the remaining rows. Those threads
        // commit their claims and poll again until they too get nothing, so stopping here leaves
        // no request behind.
        if (r->empty()) return;
        // The lock is taken after the claiming transaction has finished. It guards only the
        // vector, so the polls themselves still overlap in the database.
        std::lock_guard lock(mu);
        for (const auto& q : *r) taken.push_back(q.id);
      }
    });
  }
  for (auto& p : polls) p.join();
  ASSERT_FALSE(failed);
  std::sort(taken.begin(), taken.end());
  std::sort(many.begin(), many.end());
  // Which thread took what is arbitrary, hence the sorting. Comparing vectors rather than sets
  // catches duplicates as well as gaps: one request handed out twice would make `taken` 201 long
  // against 200.
  EXPECT_EQ(taken, many);
}

TEST_F(Explore, AnAnswerComesOnlyFromTheRequestsRunnerAndIsStoredOnce) {
  auto s = open(runner_);
  const Uuid id = request(s, "do");

  // Another runner's answer finds nothing and changes nothing.
  auto foreign = as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner2_, id, json(R"({"x":1})"));
  });
  // A request of another runner looks the same as an unknown id: the call succeeds and the
  // optional is empty. That differs from a request already answered, which is found but reports
  // `stored` as false.
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  EXPECT_FALSE(read(id).answer);
  EXPECT_FALSE(read(id).claimed_at);

  // The own runner's answer is stored; an unclaimed request counts as claimed now.
  auto own = as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner_, id, json(R"({"x":2})"));
  });
  ASSERT_TRUE(own && *own);
  EXPECT_TRUE((*own)->stored);
  EXPECT_EQ((*own)->request.id, id);
  EXPECT_FALSE((*own)->request.answer);  // as read before this answer
  EXPECT_EQ(read(id).answer, json(R"({"x":2})"));
  EXPECT_TRUE(read(id).claimed_at);

  // A second answer finds the first and leaves it.
  auto again = as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner_, id, json(R"({"x":3})"));
  });
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE((*again)->stored);
  // The late caller gets the request with the first answer in it, so it can see what was kept
  // without reading the row again.
  EXPECT_EQ((*again)->request.answer, json(R"({"x":2})"));
  EXPECT_EQ(read(id).answer, json(R"({"x":2})"));

  auto unknown = as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner_, Uuid::v7(), json("{}"));
  });
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(Explore, BodiesAndAnswersAreServedAsWritten) {
  auto s = open(runner_);
  for (const auto text : testing::kWrittenJsonTexts) {
    SCOPED_TRACE(text);
    const Uuid id = request(s, "do", text);
    EXPECT_EQ(core::to_json_text(read(id).body), text);
    // Each round finds exactly one request because the earlier rounds' requests were claimed and
    // answered. Leaving out the claim's size check would let claimed[0] read past an empty vector.
    auto claimed = claim(runner_);
    ASSERT_EQ(claimed.size(), 1u);
    // Both ways of reading are compared as text, the single read and the claim's returned rows,
    // since a comparison of values would accept reordered members.
    EXPECT_EQ(core::to_json_text(claimed[0].body), text);
    ASSERT_TRUE(as_tenant(
        [&](Tx& tx) { return store_explore_answer_once(tx, tenant_, runner_, id, json(text)); }));
    ASSERT_TRUE(read(id).answer);
    EXPECT_EQ(core::to_json_text(*read(id).answer), text);
  }
}

TEST_F(Explore, TheAnsweredOpeningKeepsNoSecrets) {
  auto s = open(runner_);
  const Uuid id = request(
      s, "open",
      R"({"browser":{"httpAuth":{"user":"ann","password":"p"},"cookies":[{"name":"a","value":"1"}]}})");
  // The session is still open and no poll has claimed the request: storing the answer is enough by
  // itself to blank the password and the cookie's value.
  ASSERT_TRUE(as_tenant([&](Tx& tx) {
    return store_explore_answer_once(tx, tenant_, runner_, id, json(R"({"ok":true})"));
  }));
  EXPECT_EQ(
      read(id).body,
      json(
          R"({"browser":{"httpAuth":{"user":"ann","password":""},"cookies":[{"name":"a","value":""}]}})"));
}

TEST_F(Explore, ARunnerThatLostASessionIsFound) {
  auto a = open(runner_);
  auto b = open(runner_);
  auto c = open(runner_, "try");
  auto d = open(runner_);
  request(a, "open");
  request(b, "open");
  request(c, "try");
  ASSERT_EQ(claim(runner_).size(), 3u);
  request(d, "open");  // not claimed yet: the runner cannot have lost it

  // The runner reports only A: B and C are lost, D is not.
  auto lost =
      as_tenant([&](Tx& tx) { return select_lost_explore_sessions(tx, tenant_, runner_, {a.id}); });
  ASSERT_TRUE(lost);
  // The list passed in is what the runner still has. a is on it, b and c have claimed requests but
  // are missing from it, and d's opening is unclaimed, so b and c come back in the order they were
  // opened.
  EXPECT_EQ(*lost, (std::vector<Uuid>{b.id, c.id}));
  // Reporting nothing at all: every session with a claimed open or try.
  lost = as_tenant([&](Tx& tx) { return select_lost_explore_sessions(tx, tenant_, runner_, {}); });
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, (std::vector<Uuid>{a.id, b.id, c.id}));
  // Another runner lost nothing; closed sessions are not lost.
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return close_explore_session(tx, tenant_, b.id, "runner_lost"); }));
  lost =
      as_tenant([&](Tx& tx) { return select_lost_explore_sessions(tx, tenant_, runner_, {a.id}); });
  ASSERT_TRUE(lost);
  // Same report as the first time, but b is closed now, which leaves c alone.
  EXPECT_EQ(*lost, (std::vector<Uuid>{c.id}));
  lost = as_tenant([&](Tx& tx) { return select_lost_explore_sessions(tx, tenant_, runner2_, {}); });
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->empty());
}

TEST_F(Explore, DesktopRequestsFailAtOnceOnARunnerWithoutDesktop) {
  auto browser = open(runner_);
  auto desktop = open(runner_, "session", "calc");
  auto desktop_try = open(runner_, "try", "calc");
  auto desktop_run = open(runner_, "run", "calc");
  const Uuid b_open = request(browser, "open");
  const Uuid d_open = request(desktop, "open");
  const Uuid d_close = request(desktop, "close");
  const Uuid t_try = request(desktop_try, "try");
  const Uuid r_run = request(desktop_run, "run");
  const std::string text = "desktop exploration needs a runner that explores desktop apps";

  auto failed =
      as_tenant([&](Tx& tx) { return fail_pending_desktop_requests(tx, tenant_, runner_, text); });
  ASSERT_TRUE(failed);
  // Each entry pairs the request with its session. Both the target and the op decide: the
  // browser's opening is left alone for having no app, and the desktop close and run are left
  // alone although their sessions have one.
  EXPECT_EQ(*failed,
            (std::vector<FailedExploreRequest>{{d_open, desktop.id}, {t_try, desktop_try.id}}));
  const auto answer = boost::json::value{{"error", text}};
  EXPECT_EQ(read(d_open).answer, answer);
  // Failing a request stamps claimed_at too, although no poll took it.
  EXPECT_TRUE(read(d_open).claimed_at);
  EXPECT_EQ(read(t_try).answer, answer);
  EXPECT_FALSE(read(d_close).answer);
  EXPECT_FALSE(read(b_open).answer);
  EXPECT_FALSE(read(r_run).answer);

  // Answered requests are not claimed by a later poll.
  auto claimed = claim(runner_);
  std::set<Uuid> ids;
  for (const auto& q : claimed) ids.insert(q.id);
  // The three untouched requests remain claimable. A set is compared because only membership
  // matters here, not the order of the claim.
  EXPECT_EQ(ids, (std::set<Uuid>{b_open, d_close, r_run}));
}

TEST_F(Explore, RunCreatorAndTrialTest) {
  auto run = open(runner_, "run");
  const Uuid run_req = request(run, "run");
  const Uuid other = request(run, "observe");
  auto creator =
      as_tenant([&](Tx& tx) { return select_explore_run_creator(tx, tenant_, run_req, runner_); });
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, user_);
  // Only for a run request of that runner.
  creator =
      as_tenant([&](Tx& tx) { return select_explore_run_creator(tx, tenant_, run_req, runner2_); });
  ASSERT_TRUE(creator);
  EXPECT_FALSE(*creator);
  creator =
      as_tenant([&](Tx& tx) { return select_explore_run_creator(tx, tenant_, other, runner_); });
  ASSERT_TRUE(creator);
  EXPECT_FALSE(*creator);

  auto trial = open(runner_, "try");
  auto none = as_tenant([&](Tx& tx) { return select_trial_request_test(tx, tenant_, trial.id); });
  ASSERT_TRUE(none);
  // A trial session without requests yet gives an empty optional and no error.
  EXPECT_FALSE(*none);
  const Uuid first = request(trial, "try", R"({"test":{"name":"first"}})");
  const Uuid second = request(trial, "try", R"({"test":{"name":"second"}})");
  auto test = as_tenant([&](Tx& tx) { return select_trial_request_test(tx, tenant_, trial.id); });
  ASSERT_TRUE(test && *test);
  // What comes back is the value under "test", not the whole body, and it is taken from the older
  // of the two requests.
  EXPECT_EQ(**test, json(R"({"name":"first"})"));
  // Two requests made at one instant: the lower id is the trial.
  sql("UPDATE explore_request SET created_at = now() WHERE id = $1 OR id = $2", first, second);
  // Either id may be the lower one, so the expected body is written to whichever std::min picks.
  // This relies on Uuid comparing in the same order as the database's uuid type.
  sql("UPDATE explore_request SET body = '{\"test\":{\"name\":\"low\"}}' WHERE id = $1",
      std::min(first, second));
  test = as_tenant([&](Tx& tx) { return select_trial_request_test(tx, tenant_, trial.id); });
  ASSERT_TRUE(test && *test);
  EXPECT_EQ(**test, json(R"({"name":"low"})"));
}

TEST_F(Explore, TheJobClosesIdleAndExpiredSessionsAndDeletesOldOnes) {
  auto expired = open(runner_);
  auto idle = open(runner_);
  auto fresh = open(runner_);
  auto long_closed = open(runner_);
  auto just_closed = open(runner_);
  request(long_closed, "do");
  // The first three sessions sit on either side of both limits. Created 31 minutes ago is expired
  // even though last used 1 minute ago; unused for 11 minutes is idle at an age of only 15; an age
  // of 29 with 9 minutes unused is left open.
  sql("UPDATE explore_session SET created_at = now() - interval '31 minutes', "
      "last_used_at = now() - interval '1 minute' WHERE id = $1",
      expired.id);
  sql("UPDATE explore_session SET created_at = now() - interval '15 minutes', "
      "last_used_at = now() - interval '11 minutes' WHERE id = $1",
      idle.id);
  sql("UPDATE explore_session SET created_at = now() - interval '29 minutes', "
      "last_used_at = now() - interval '9 minutes' WHERE id = $1",
      fresh.id);
  // Both closed sessions were created two hours ago, so the age of the closing alone separates
  // them: 61 minutes is deleted, 59 is kept. Being closed also keeps them off the stale list
  // despite their age.
  sql("UPDATE explore_session SET closed_at = now() - interval '61 minutes', close_reason = 'done', "
      "created_at = now() - interval '2 hours' WHERE id = $1",
      long_closed.id);
  sql("UPDATE explore_session SET closed_at = now() - interval '59 minutes', close_reason = 'done', "
      "created_at = now() - interval '2 hours' WHERE id = $1",
      just_closed.id);

  auto stale = platform([](Tx& tx) { return list_stale_explore_sessions(tx); });
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->size(), 2u);
  EXPECT_EQ((*stale)[0].id, expired.id);
  EXPECT_EQ((*stale)[0].tenant_id, tenant_);
  EXPECT_EQ((*stale)[0].reason, "expired");
  EXPECT_EQ((*stale)[1].id, idle.id);
  EXPECT_EQ((*stale)[1].reason, "idle");
  for (const auto& s : *stale) {
    // The job works across tenants, so each listed row brings the tenant and the reason that
    // closing needs.
    auto closed =
        platform([&](Tx& tx) { return close_explore_session(tx, s.tenant_id, s.id, s.reason); });
    ASSERT_TRUE(closed && *closed);
  }
  stale = platform([](Tx& tx) { return list_stale_explore_sessions(tx); });
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());

  auto deleted = platform([](Tx& tx) { return delete_closed_explore_sessions(tx); });
  ASSERT_TRUE(deleted);
  // The count covers sessions only: long_closed also had a request, which goes with it without
  // being counted.
  EXPECT_EQ(*deleted, 1);
  auto left = platform([&](Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT (SELECT count(*) FROM explore_session WHERE id = $1) + "
        "(SELECT count(*) FROM explore_request WHERE session_id = $1)",
        long_closed.id);
  });
  ASSERT_TRUE(left);
  // The sum is 0 only if both the session and its request are gone; a request left behind would
  // make it 1.
  EXPECT_EQ(*left, 0);
}

TEST_F(Explore, StalePairedComputersAreListedAcrossTenants) {
  const Uuid paired_old = make_agent(tenant_, "laptop-1", R"({"paired_by":"u1"})");
  const Uuid paired_recent = make_agent(tenant_, "laptop-2", R"({"paired_by":"u1"})");
  const Uuid paired_never_seen = make_agent(other_tenant_, "laptop-3", R"({"paired_by":"u2"})");
  const Uuid plain_old = make_agent(tenant_, "server-1");
  sql("UPDATE agent_instance SET last_seen_at = now() - interval '61 minutes' WHERE id = ANY($1)",
      std::vector<Uuid>{paired_old, plain_old});
  // Enrolled a day ago but seen 59 minutes ago: once an agent has been seen, that time counts and
  // the enrolment does not.
  sql("UPDATE agent_instance SET last_seen_at = now() - interval '59 minutes', "
      "enrolled_at = now() - interval '1 day' WHERE id = $1",
      paired_recent);
  // No last_seen_at was set for this one, so its enrolment two hours ago is what makes it stale.
  sql("UPDATE agent_instance SET enrolled_at = now() - interval '2 hours' WHERE id = $1",
      paired_never_seen);

  auto stale = platform([](Tx& tx) { return list_stale_paired_agents(tx); });
  ASSERT_TRUE(stale);
  std::set<Uuid> ids;
  for (const auto& a : *stale) ids.insert(a.id);
  // plain_old was last seen 61 minutes ago, just like paired_old, but has no paired_by and is left
  // out. The list spans both tenants, which is why each entry's tenant is checked below.
  EXPECT_EQ(ids, (std::set<Uuid>{paired_old, paired_never_seen}));
  for (const auto& a : *stale) {
    EXPECT_EQ(a.tenant_id, a.id == paired_old ? tenant_ : other_tenant_);
    EXPECT_NE(a.host_id, core::Uuid{});
  }
}

}  // namespace
}  // namespace td::store
