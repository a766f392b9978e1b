/*
 * Runs the live_view store functions against a database: opening and joining views, taking a
 * runner's posts, and the purge and counts that work across tenants. The helpers open(), post()
 * and fetch() each use a tenant transaction of their own, so a step sees what the steps before it
 * committed. Tests do not wait for time to pass; they move watched_until and ended_at by SQL. Two
 * tests keep one transaction open while a thread runs the same call in another, to prove that the
 * locks put them in order.
 */
#include "td-store/live.hpp"

#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-store/pg/pg_json.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// Throws on malformed text, so a mistyped literal fails the test instead of being compared.
boost::json::value json(std::string_view text) { return boost::json::parse(text); }

// Only the fill byte differs between two pictures, so comparing bytes shows which post's picture
// is stored. Width and height travel beside the bytes and do not change them.
LivePicture jpeg(std::uint8_t fill, std::int32_t width = 640, std::int32_t height = 480) {
  return LivePicture{Bytes{0xff, 0xd8, fill, 0xff, 0xd9}, "image/jpeg", width, height};
}

// What the live-views API makes of an opening: the joined or new view, or
// its refusal with the views already open.
using Opened = std::variant<LiveView, std::vector<LiveView>>;

// Two runners in one tenant and a second tenant let the tests check that a view belongs to one
// runner and one tenant.
class Live : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store(20);
    tenant_ = make_tenant("acme");
    other_tenant_ = make_tenant("beta");
    user_ = make_user("u1");
    user2_ = make_user("u2");
    runner_ = make_agent(tenant_, "runner-1");
    runner2_ = make_agent(tenant_, "runner-2");
  }

  // The opening steps of the live-views API in the given transaction.
  StoreResult<Opened> open_in(Tx& tx, const Uuid& tenant, const Uuid& runner, std::string_view kind,
                              std::string_view target, const Uuid& user, bool frames = true) {
    // The lock comes first because the steps below count and then insert: without it two openings
    // could each see nine views and both add a tenth.
    if (auto l = lock_tenant_live_views(tx, tenant); !l) return store_fail(l.error());
    // Purging before the join means an expired view of the same target is deleted and replaced by
    // a new one, not revived with its old state and counters.
    if (auto p = purge_tenant_live_views(tx, tenant); !p) return store_fail(p.error());
    // Joining is tried before the limit is checked, so a further viewer of an open view gets in
    // even when the tenant is at its limit.
    auto joined = join_live_view(tx, tenant, runner, kind, target, 30.0);
    if (!joined) return store_fail(joined.error());
    if (*joined) return Opened(**joined);
    auto open = list_open_live_views(tx, tenant);
    if (!open) return store_fail(open.error());
    // With nine views open the insert goes ahead and makes ten; with ten it is refused, and the
    // caller gets the list instead of an error.
    if (open->size() >= LIVE_VIEWS_PER_TENANT) return Opened(std::move(*open));
    NewLiveView v{Uuid::v7(), runner, std::string(kind), std::string(target), "checkout",
                  frames,     user};
    auto inserted = insert_live_view(tx, tenant, v, 30.0);
    if (!inserted) return store_fail(inserted.error());
    return Opened(std::move(*inserted));
  }

  // For openings that must succeed: a store error and a refusal both throw. Tests that expect a
  // refusal call open_in themselves.
  LiveView open(std::string_view kind, std::string_view target, bool frames = true,
                std::optional<Uuid> runner = std::nullopt) {
    auto r = as_tenant([&](Tx& tx) {
      return open_in(tx, tenant_, runner.value_or(runner_), kind, target, user_, frames);
    });
    if (!r) throw std::runtime_error(r.error().message);
    if (!std::holds_alternative<LiveView>(*r)) throw std::runtime_error("opening refused");
    return std::get<LiveView>(*r);
  }

  // Posts as the view's own runner unless another is given. A post that is not taken is still a
  // successful result with its outcome; only a store error throws.
  LivePostOutcome post(const LiveView& v, const LivePost& p,
                       std::optional<Uuid> runner = std::nullopt) {
    auto r = as_tenant([&](Tx& tx) {
      return take_runner_live_post(tx, tenant_, v.id, runner.value_or(v.agent_instance_id), p);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return r->outcome;
  }

  // Reads the row again in a new transaction, since the LiveView a test holds keeps the values it
  // had when it was opened.
  LiveView fetch(const LiveView& v) {
    auto r = as_tenant([&](Tx& tx) { return fetch_live_view_rows(tx, tenant_, v.id); });
    if (!r || !*r) throw std::runtime_error("view not found");
    return **r;
  }

  Uuid other_tenant_, user_, user2_, runner_, runner2_;
};

TEST_F(Live, ViewersOfOneRunShareOneView) {
  const std::string case_id = Uuid::v7().to_string();
  auto first = open("case", case_id);
  EXPECT_EQ(first.target_kind, "case");
  EXPECT_EQ(first.target, case_id);
  EXPECT_EQ(first.agent_instance_id, runner_);
  EXPECT_EQ(first.test_name, "checkout");
  EXPECT_TRUE(first.frames);
  EXPECT_EQ(first.created_by, user_);
  EXPECT_EQ(first.state_seq, 0);
  EXPECT_EQ(first.post_seq, 0);
  EXPECT_EQ(first.frame_seq, 0);
  // Every optional is empty until a runner posts, so a single set one makes the whole condition
  // true.
  EXPECT_FALSE(first.state || first.posted_at || first.ended_at || first.frame_type);

  // The second viewer joins: same row, watched for longer, nothing inserted.
  sql("UPDATE live_view SET watched_until = now() + interval '5 seconds' WHERE id = $1", first.id);
  // The lease was just cut to 5 seconds, so a join that failed to extend it would show below.
  auto second =
      as_tenant([&](Tx& tx) { return open_in(tx, tenant_, runner_, "case", case_id, user2_); });
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<LiveView>(*second));
  const auto& joined = std::get<LiveView>(*second);
  EXPECT_EQ(joined.id, first.id);
  // The creator stays the first viewer; user2_ joined and left no trace in the row.
  EXPECT_EQ(joined.created_by, user_);
  // 20 seconds lies between the 5 left before the join and the 30 it grants, which leaves ten
  // seconds for a slow run.
  EXPECT_GT(joined.watched_until, core::now() + std::chrono::seconds(20));
  auto count = platform(
      [](Tx& tx) { return tx.query_value<std::int64_t>("SELECT count(*) FROM live_view"); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);

  // Joining never moves watched_until back.
  sql("UPDATE live_view SET watched_until = now() + interval '1 hour' WHERE id = $1", first.id);
  // Now + 30 seconds is earlier than the stored hour, so the later value, the hour, must stay. The
  // check for 59 minutes allows a minute of delay.
  auto later = as_tenant(
      [&](Tx& tx) { return join_live_view(tx, tenant_, runner_, "case", case_id, 30.0); });
  ASSERT_TRUE(later && *later);
  EXPECT_GT((*later)->watched_until, core::now() + std::chrono::minutes(59));
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return keep_live_view_watched(tx, tenant_, first.id, 30.0); }));
  // Exact equality shows that keep_live_view_watched left the later time untouched too.
  EXPECT_EQ(fetch(first).watched_until, (*later)->watched_until);

  // The same target on another runner, or of another kind, is another view.
  EXPECT_NE(open("case", case_id, true, runner2_).id, first.id);
  // Same id text and same runner, but the kind differs, so the join finds nothing and a new row is
  // inserted.
  EXPECT_NE(open("session", case_id).id, first.id);

  // Another tenant sees none of it.
  auto foreign = transact(*pool_, TxScope::tenant(other_tenant_), [&](Tx& tx) {
    return fetch_live_view_rows(tx, other_tenant_, first.id);
  });
  // A view of another tenant is a successful read with no row, not an error.
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
}

TEST_F(Live, TheEleventhViewIsRefusedAfterUnwatchedOnesArePurged) {
  std::vector<LiveView> views;
  // Ten different targets, so none of these openings joins another and the tenant ends exactly at
  // the limit.
  for (int i = 0; i < 10; ++i) views.push_back(open("monitor", "m" + std::to_string(i)));
  auto refused =
      as_tenant([&](Tx& tx) { return open_in(tx, tenant_, runner_, "monitor", "m10", user_); });
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<std::vector<LiveView>>(*refused));
  const auto& listed = std::get<std::vector<LiveView>>(*refused);
  ASSERT_EQ(listed.size(), 10u);
  // The list is ordered by created_at, then id, which is the order in which the views were opened.
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].id, views[i].id);

  // Joining an open one still works at the limit.
  EXPECT_EQ(open("monitor", "m3").id, views[3].id);

  // Once one is no longer watched, the purge makes room.
  sql("UPDATE live_view SET watched_until = now() - interval '1 second' WHERE id = $1",
      views[0].id);
  // The purge inside open_in deletes the expired view, nine remain, and the insert passes the
  // limit check.
  auto room = open("monitor", "m10");
  EXPECT_NE(room.id, views[0].id);
  auto gone = as_tenant([&](Tx& tx) { return fetch_live_view_rows(tx, tenant_, views[0].id); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(Live, ConcurrentOpeningsInOneTenantNeverPassTheLimit) {
  // Nine views leave one free place, for which the two openings below compete.
  for (int i = 0; i < 9; ++i) open("monitor", "m" + std::to_string(i));

  // The first opening holds the tenant's lock until it commits.
  auto first_tx = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(first_tx);
  // The new view is inserted but not committed, so the tenant's lock is still held when the thread
  // starts.
  auto first = open_in(*first_tx, tenant_, runner_, "monitor", "a", user_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<LiveView>(*first));

  // Written by the thread and read only after join(), so it needs no lock of its own.
  std::optional<StoreResult<Opened>> second;
  std::thread other([&] {
    second =
        as_tenant([&](Tx& tx) { return open_in(tx, tenant_, runner_, "monitor", "b", user2_); });
  });
  // The commit has to wait until the second opening is blocked; otherwise the two might simply run
  // one after the other and prove nothing.
  wait_for_lock_waiter();
  ASSERT_TRUE(first_tx->commit());
  other.join();
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(std::holds_alternative<std::vector<LiveView>>(**second));
  // The second opening lists only after the first has committed, so it counts the nine views plus
  // \"a\" and is refused.
  EXPECT_EQ(std::get<std::vector<LiveView>>(**second).size(), 10u);
}

TEST_F(Live, PostsAreTakenInOrderAndWakeTheViewsStreams) {
  auto v = open("case", "c1");
  // Listening starts before the first post, because PostgreSQL does not deliver notifications sent
  // before a session listens.
  testing::NotifyListener listener(db_.app_conninfo, {"td_live"});

  LivePost p7{7, json(R"({"step":"login"})"), false, jpeg(1)};
  EXPECT_EQ(post(v, p7), LivePostOutcome::stored);
  auto after7 = fetch(v);
  // post_seq takes the runner's own number, here 7, while state_seq and frame_seq count what was
  // stored and go from 0 to 1.
  EXPECT_EQ(after7.post_seq, 7);
  EXPECT_EQ(after7.state, json(R"({"step":"login"})"));
  EXPECT_EQ(after7.state_seq, 1);
  EXPECT_EQ(after7.frame_seq, 1);
  EXPECT_EQ(after7.frame_type, "image/jpeg");
  EXPECT_EQ(after7.frame_width, 640);
  EXPECT_EQ(after7.frame_height, 480);
  EXPECT_TRUE(after7.posted_at && after7.frame_at);

  // An older post that arrives late changes nothing and wakes nobody.
  LivePost p5{5, json(R"({"step":"start"})"), true, jpeg(2)};
  // This post carries a state, an end and a picture, so the checks below would notice if any part
  // of it were written.
  EXPECT_EQ(post(v, p5), LivePostOutcome::stale);
  LivePost p7again{7, json(R"({"step":"again"})"), false, std::nullopt};
  // An equal number is stale as well: a post must be strictly newer than 7, so one sent twice is
  // not applied twice.
  EXPECT_EQ(post(v, p7again), LivePostOutcome::stale);
  auto still = fetch(v);
  EXPECT_EQ(still.post_seq, 7);
  EXPECT_EQ(still.state, json(R"({"step":"login"})"));
  EXPECT_EQ(still.state_seq, 1);
  EXPECT_EQ(still.frame_seq, 1);
  EXPECT_FALSE(still.ended_at);

  // A picture alone moves the frame, not the state.
  LivePost p8{8, std::nullopt, false, jpeg(3, 800, 600)};
  EXPECT_EQ(post(v, p8), LivePostOutcome::stored);
  auto after8 = fetch(v);
  // Without a state in the post, state and state_seq stay as post 7 left them, while frame_seq
  // goes from 1 to 2.
  EXPECT_EQ(after8.state_seq, 1);
  EXPECT_EQ(after8.state, json(R"({"step":"login"})"));
  EXPECT_EQ(after8.frame_seq, 2);
  EXPECT_EQ(after8.frame_width, 800);
  auto frame = as_tenant([&](Tx& tx) { return select_live_view(tx, tenant_, v.id); });
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->frame, jpeg(3).bytes);
  EXPECT_EQ((*frame)->frame_seq, 2);
  EXPECT_EQ((*frame)->frame_type, "image/jpeg");
  EXPECT_EQ((*frame)->frame_height, 600);

  // A state alone keeps the picture.
  LivePost p9{9, json(R"({"step":"pay"})"), false, std::nullopt};
  EXPECT_EQ(post(v, p9), LivePostOutcome::stored);
  auto after9 = fetch(v);
  EXPECT_EQ(after9.state_seq, 2);
  EXPECT_EQ(after9.frame_seq, 2);

  // The marker goes out on the same channel after all the posts. Notifications arrive in commit
  // order, so whatever the posts sent comes before it and no timeout is needed.
  ASSERT_TRUE(platform([](Tx& tx) { return tx.execute("SELECT pg_notify('td_live', 'marker')"); }));
  const auto id = v.id.to_string();
  // One id each for posts 7, 8 and 9; the late 5 and the repeated 7 add none.
  EXPECT_EQ(listener.until("marker"), (std::vector<std::string>{id, id, id}));
}

TEST_F(Live, AViewWithoutFramesDropsPicturesButKeepsStates) {
  auto v = open("session", "s1", /*frames=*/false);
  LivePost p{1, json(R"({"step":"x"})"), false, jpeg(1)};
  // The outcome speaks of the post as a whole, so it is stored even though its picture is dropped.
  EXPECT_EQ(post(v, p), LivePostOutcome::stored);
  auto after = fetch(v);
  EXPECT_EQ(after.state_seq, 1);
  EXPECT_EQ(after.state, json(R"({"step":"x"})"));
  EXPECT_EQ(after.frame_seq, 0);
  EXPECT_FALSE(after.frame_type || after.frame_at);
  auto frame = as_tenant([&](Tx& tx) { return select_live_view(tx, tenant_, v.id); });
  ASSERT_TRUE(frame);
  // The view exists but has no picture, and that reads as absent, not as an empty frame.
  EXPECT_FALSE(*frame);
}

TEST_F(Live, TheEndOfARunIsKeptFromItsFirstReport) {
  auto v = open("case", "c1");
  EXPECT_EQ(post(v, LivePost{1, json(R"({"ended":true})"), true, std::nullopt}),
            LivePostOutcome::stored);
  auto first_end = fetch(v).ended_at;
  ASSERT_TRUE(first_end);
  // Moving the stored end back makes it differ from now(), so a second report that overwrote it
  // could not go unnoticed.
  sql("UPDATE live_view SET ended_at = ended_at - interval '10 seconds' WHERE id = $1", v.id);
  const auto moved_end = fetch(v).ended_at;
  EXPECT_EQ(post(v, LivePost{2, json(R"({"ended":true})"), true, std::nullopt}),
            LivePostOutcome::stored);
  EXPECT_EQ(fetch(v).ended_at, moved_end);
  // A post without a state keeps the end.
  EXPECT_EQ(post(v, LivePost{3, std::nullopt, false, jpeg(1)}), LivePostOutcome::stored);
  // That post has ended = false but no state, and the flag counts only together with a state.
  EXPECT_EQ(fetch(v).ended_at, moved_end);
  // A state of a running run clears it.
  EXPECT_EQ(post(v, LivePost{4, json(R"({"ended":false})"), false, std::nullopt}),
            LivePostOutcome::stored);
  EXPECT_FALSE(fetch(v).ended_at);
}

TEST_F(Live, PostsForOtherRunnersOrUnwatchedViewsWriteNothing) {
  auto v = open("case", "c1");
  testing::NotifyListener listener(db_.app_conninfo, {"td_live"});
  LivePost p{1, json(R"({"step":"x"})"), false, jpeg(1)};
  // The view is looked up by id and runner together, so another runner of the same tenant gets the
  // same answer as for a view that does not exist.
  EXPECT_EQ(post(v, p, runner2_), LivePostOutcome::no_view);
  auto gone = LiveView(v);
  // A fresh id matches no row, just as a deleted view would not.
  gone.id = Uuid::v7();
  EXPECT_EQ(post(gone, p), LivePostOutcome::no_view);
  sql("UPDATE live_view SET watched_until = now() - interval '1 second' WHERE id = $1", v.id);
  // The row is still there, only its watched_until has passed, which is why this is unwatched and
  // not no_view.
  EXPECT_EQ(post(v, p), LivePostOutcome::unwatched);
  auto after = fetch(v);
  // Not even post_seq moved, so a refused post does not use up its number.
  EXPECT_EQ(after.post_seq, 0);
  EXPECT_EQ(after.state_seq, 0);
  EXPECT_EQ(after.frame_seq, 0);
  ASSERT_TRUE(platform([](Tx& tx) { return tx.execute("SELECT pg_notify('td_live', 'marker')"); }));
  // Nothing came before the marker: refused posts wake no stream.
  EXPECT_TRUE(listener.until("marker").empty());
}

TEST_F(Live, ConcurrentPostsToOneViewKeepTheNewest) {
  auto v = open("case", "c1");
  // The newer post holds the row; the older one waits and then finds it stale.
  auto newer_tx = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(newer_tx);
  // Post 10 is written but not committed, so its row lock is still held when post 9 arrives.
  auto newer = take_runner_live_post(*newer_tx, tenant_, v.id, runner_,
                                     LivePost{10, json(R"({"n":10})"), false, std::nullopt});
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->outcome, LivePostOutcome::stored);
  std::optional<StoreResult<LivePostTaken>> older;
  std::thread t([&] {
    older = as_tenant([&](Tx& tx) {
      return take_runner_live_post(tx, tenant_, v.id, runner_,
                                   LivePost{9, json(R"({"n":9})"), false, std::nullopt});
    });
  });
  wait_for_lock_waiter();
  ASSERT_TRUE(newer_tx->commit());
  t.join();
  ASSERT_TRUE(older && *older);
  // Post 9 reads post_seq only once it has the lock, finds 10 and is dropped. Reading before
  // locking would let it overwrite the newer state.
  EXPECT_EQ((*older)->outcome, LivePostOutcome::stale);
  EXPECT_EQ(fetch(v).state, json(R"({"n":10})"));
  EXPECT_EQ(fetch(v).state_seq, 1);
}

TEST_F(Live, RunnersSeeTheirWatchedViews) {
  auto b = open("case", "c2");
  auto a = open("monitor", "m1");
  auto elsewhere = open("case", "c3", true, runner2_);
  auto unwatched = open("case", "c4");
  sql("UPDATE live_view SET watched_until = now() - interval '1 second' WHERE id = $1",
      unwatched.id);
  auto mine = as_tenant([&](Tx& tx) { return select_runner_live_views(tx, tenant_, runner_); });
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  // The set checks which views are returned, whatever their order; the order by id is checked on
  // its own below.
  std::set<Uuid> ids{(*mine)[0].id, (*mine)[1].id};
  EXPECT_EQ(ids, (std::set<Uuid>{a.id, b.id}));
  EXPECT_LT((*mine)[0].id, (*mine)[1].id);
  (void)elsewhere;
}

TEST_F(Live, TheJobDeletesEndedAndUnwatchedViewsAndTheMetricsCountWatchedOnes) {
  auto ended_case = open("case", "c1");
  auto ended_recently = open("session", "s1");
  auto monitor = open("monitor", "m1");
  auto unwatched = open("case", "c2");
  auto running = open("case", "c3");
  // The monitor gets the same old end as the case, to show that the rule for ended runs leaves
  // monitors alone.
  sql("UPDATE live_view SET ended_at = now() - interval '61 seconds' WHERE id = ANY($1)",
      std::vector<Uuid>{ended_case.id, monitor.id});
  // 50 seconds is still inside the minute for which an ended view is kept.
  sql("UPDATE live_view SET ended_at = now() - interval '50 seconds' WHERE id = $1",
      ended_recently.id);
  sql("UPDATE live_view SET watched_until = now() - interval '1 second' WHERE id = $1",
      unwatched.id);
  // The other tenant has one watched view.
  const Uuid their_runner = make_agent(other_tenant_, "runner-x");
  auto theirs = transact(*pool_, TxScope::tenant(other_tenant_), [&](Tx& tx) {
    return insert_live_view(
        tx, other_tenant_,
        NewLiveView{Uuid::v7(), their_runner, "case", "c9", std::nullopt, true, user_}, 30.0);
  });
  ASSERT_TRUE(theirs) << theirs.error().message;

  auto counted = platform([](Tx& tx) { return count_open_live_views(tx); });
  ASSERT_TRUE(counted);
  // Five views were opened for acme and one is unwatched, which leaves 4. Ended views still count
  // while they are watched.
  EXPECT_EQ(*counted,
            (std::vector<std::pair<std::string, std::int64_t>>{{"acme", 4}, {"beta", 1}}));

  auto purged = platform([](Tx& tx) { return purge_live_views(tx); });
  ASSERT_TRUE(purged);
  // c1 goes because it ended 61 seconds ago, c2 because nobody watches it.
  EXPECT_EQ(*purged, 2);
  // The return type is spelled out because the lambda returns both a failure and a plain set.
  auto left = platform([](Tx& tx) -> StoreResult<std::set<std::string>> {
    auto rows = tx.query("SELECT target FROM live_view");
    if (!rows) return store_fail(rows.error());
    std::set<std::string> out;
    for (const auto& row : *rows) out.insert(*row.get<std::string>("target"));
    return out;
  });
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::set<std::string>{"s1", "m1", "c3", "c9"}));
  (void)running;
}

}  // namespace
}  // namespace td::store
