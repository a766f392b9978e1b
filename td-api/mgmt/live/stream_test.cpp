// The live-view stream's decisions on a clock that jumps to the next
// deadline and a view held in memory: what each look sends, notices,
// keep-alives, the re-check, failures; the shared picture texts; and the
// state, reason and end of a view from its stored row.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/mgmt/live/frame_cache.hpp"
#include "td-api/mgmt/live/stream.hpp"
#include "td-api/mgmt/live/views.hpp"

namespace td::api::mgmt::live {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The stream under test and the cache key both use this text, so a notice with the same payload
// counts as one for this view.
constexpr std::string_view VIEW = "01920000-0000-7000-8000-0000000000aa";

// Drives one coroutine to its end on a fresh io_context, so each call stands alone and nothing
// keeps running between two calls. An exception thrown in the coroutine comes out of get().
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

// Jumps to the deadline when no notice waits.
class JumpingClock final : public LiveStreamClock {
 public:
  // Tests measure time from here through elapsed(), so the absolute value does not matter to them.
  TimePoint start = TimePoint{} + 1h;
  TimePoint at = start;
  TimePoint now() override { return at; }
  asio::awaitable<void> wait(store::Subscription& notices, TimePoint deadline) override {
    // Arming succeeds only when no notice waits, and the waker is taken off at once because this
    // clock never sleeps. With a notice waiting the time stays as it is, which is why tests can
    // expect 0 s after a notice.
    if (notices.arm_waker([] {})) {
      notices.disarm_waker();
      // Time only moves forward: a deadline already past leaves the clock where it is.
      if (deadline > at) at = deadline;
    }
    co_return;
  }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(at - start);
  }
};

// The view as the database would show it.
struct World {
  // In field order: the view is open, has this record, has no picture yet (sequence 0), may show
  // frames and is not over.
  LiveLook look{true, "{\"v\":1}", 0, true, false};
  std::string picture = "jpeg-1";
  bool fail_look = false;
  bool fail_frame = false;
  bool allowed = true;
  // What extend() answers: true for a view that was there, false for one that is gone, empty for
  // failed work.
  std::optional<bool> extended = true;
  int looks = 0;
  int extensions = 0;
  int rechecks = 0;
  int frame_reads = 0;
};

// Answers from the World by reference, so an edit in a test shows at the next call. Pictures still
// go through the real cached_frame_text, so the sharing of texts is tested along with the stream.
class MemorySource final : public LiveViewSource {
 public:
  MemorySource(World& world, LiveFrameCache& cache) : world_(world), cache_(cache) {}
  asio::awaitable<td::Result<LiveLook, ApiError>> look() override {
    ++world_.looks;
    if (world_.fail_look) co_return std::unexpected(make_internal_error("look failed"));
    co_return world_.look;
  }
  asio::awaitable<td::Result<std::optional<FrameText>, ApiError>> frame(std::int64_t seq) override {
    co_return cached_frame_text(cache_, *core::Uuid::parse(VIEW), seq,
                                [&]() -> td::Result<std::optional<store::LiveFrame>, ApiError> {
                                  // Counted inside the callback, so frame_reads tells how often
                                  // the cache had to read, not how often a stream asked for a
                                  // picture.
                                  ++world_.frame_reads;
                                  if (world_.fail_frame)
                                    return std::unexpected(make_internal_error("read failed"));
                                  // An empty picture stands for a view with none stored, which is
                                  // a good answer without a value and differs from fail_frame.
                                  if (world_.picture.empty()) return std::nullopt;
                                  store::LiveFrame f;
                                  // The picture carries the sequence of the current look, not the
                                  // one asked for, as a database would return its newest picture.
                                  f.frame_seq = world_.look.frame_seq;
                                  f.frame_type = "image/jpeg";
                                  f.frame_width = 2;
                                  f.frame_height = 1;
                                  f.frame.assign(world_.picture.begin(), world_.picture.end());
                                  return f;
                                });
  }
  asio::awaitable<std::optional<bool>> extend() override {
    ++world_.extensions;
    co_return world_.extended;
  }
  asio::awaitable<td::Result<bool, ApiError>> recheck() override {
    ++world_.rechecks;
    co_return world_.allowed;
  }

 private:
  World& world_;
  LiveFrameCache& cache_;
};

// All streams of one test share the hub, the world, the cache and the clock. The streams are local
// to the test body, so they are gone before the members they refer to.
class LiveStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<LiveEventStream> open_stream() {
    return std::make_shared<LiveEventStream>(
        std::string(VIEW), store::subscribe_notifications(hub_, store::LIVE_CHANNEL),
        std::make_shared<MemorySource>(world_, cache_), clock_);
  }
  std::optional<std::string> next(LiveEventStream& s) { return run(s.next()); }
  void notice(std::string_view payload) {
    store::dispatch_notification(hub_, store::LIVE_CHANNEL, payload);
  }
  // Builds the expected text with the production encoder. Type, width and height have to match
  // what MemorySource fills in, or every comparison of frames fails.
  static std::string frame_data(std::string_view picture, std::int64_t seq) {
    store::LiveFrame f;
    f.frame_seq = seq;
    f.frame_type = "image/jpeg";
    f.frame_width = 2;
    f.frame_height = 1;
    f.frame.assign(picture.begin(), picture.end());
    return live_frame_event_text(f);
  }

  store::NotificationHub hub_;
  World world_;
  LiveFrameCache cache_;
  std::shared_ptr<JumpingClock> clock_ = std::make_shared<JumpingClock>();
};

// Both events come from the first look, so the clock must not have moved when the second one is
// read.
TEST_F(LiveStreamTest, OnConnectTheViewThenItsPicture) {
  world_.look.frame_seq = 1;
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  EXPECT_EQ(next(*s), "event: frame\ndata: " + frame_data("jpeg-1", 1) + "\n\n");
  // The other checks compare the encoder with itself; this literal is what pins the format. The
  // six bytes of "jpeg-1" become eight base64 characters without padding, and a missing time is
  // written as null.
  EXPECT_EQ(frame_data("jpeg-1", 1),
            R"({"seq":1,"at":null,"media_type":"image/jpeg","width":2,"height":1,)"
            R"("data":"anBlZy0x"})");
  EXPECT_EQ(clock_->elapsed(), 0s);
}

// The sequence goes from 4 to 5 and a notice forces a look, yet the record is unchanged and frames
// are off, so that look queues nothing and no picture is read.
TEST_F(LiveStreamTest, AViewWithoutFramesNeverSendsOne) {
  world_.look.frames = false;
  world_.look.frame_seq = 4;
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  world_.look.frame_seq = 5;
  notice(VIEW);
  // Nothing new: the keep-alive is the next thing written.
  EXPECT_EQ(next(*s), ":\n\n");
  EXPECT_EQ(clock_->elapsed(), 15s);
  EXPECT_EQ(world_.frame_reads, 0);
}

// Fixes the order for a view that is already over: the client still gets the record and the last
// picture before the end, and only then does the stream close.
TEST_F(LiveStreamTest, AViewOverAtConnectSendsViewFrameEndAndCloses) {
  world_.look.frame_seq = 2;
  world_.look.over = true;
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  // The first 13 characters are the event line with its line break; the picture text itself is
  // checked elsewhere.
  EXPECT_EQ(next(*s).value_or("").substr(0, 13), "event: frame\n");
  EXPECT_EQ(next(*s), "event: end\ndata: {\"v\":1}\n\n");
  EXPECT_EQ(next(*s), std::nullopt);
}

// start() succeeds although the view is gone. No record was ever sent, so there is none for an end
// event to carry.
TEST_F(LiveStreamTest, AViewGoneAtTheFirstLookClosesWithoutAnEvent) {
  world_.look.open = false;
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), std::nullopt);
}

TEST_F(LiveStreamTest, AViewThatDisappearsEndsWithItsLastRecordAtTheNextPoll) {
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  // A default look is not open and has an empty record, so the end event has to take its data from
  // the last record sent. Without a notice the change is seen at the 2 s poll.
  world_.look = LiveLook{};
  EXPECT_EQ(next(*s), "event: end\ndata: {\"v\":1}\n\n");
  EXPECT_EQ(clock_->elapsed(), 2s);
  EXPECT_EQ(next(*s), std::nullopt);
}

// The clock tells the cases apart: a notice that concerns the view leaves it at 0 s, while one for
// another view lets it run to the poll.
TEST_F(LiveStreamTest, NoticesOfThisViewOrOfEverythingLookAtOnce) {
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");

  world_.look.record = "{\"v\":2}";
  notice(VIEW);
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":2}\n\n");
  EXPECT_EQ(clock_->elapsed(), 0s);

  world_.look.record = "{\"v\":3}";
  // The payload "*" stands for every view, so it must cause a look just as the view's own id does.
  notice("*");
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":3}\n\n");
  EXPECT_EQ(clock_->elapsed(), 0s);

  // Another view's notice: the change shows at the poll.
  world_.look.record = "{\"v\":4}";
  // The count may rise by one only, for the poll at 2 s. A second look would mean that the foreign
  // notice had caused one too.
  const int looks = world_.looks;
  notice("01920000-0000-7000-8000-0000000000ff");
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":4}\n\n");
  EXPECT_EQ(clock_->elapsed(), 2s);
  EXPECT_EQ(world_.looks, looks + 1);
}

// The keep-alive is counted from the last write, not from the start: an event at 10 s moves it
// from 15 s to 25 s.
TEST_F(LiveStreamTest, KeepAlivesFollowFifteenSecondsWithoutAWrite) {
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  // An event at 10 s restarts the count.
  clock_->at = clock_->start + 10s;
  world_.look.record = "{\"v\":2}";
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":2}\n\n");
  EXPECT_EQ(clock_->elapsed(), 10s);
  // On the way to 25 s the extensions fall due at 10 s and 20 s, which makes the two counted
  // below; the next would be at 30 s.
  EXPECT_EQ(next(*s), ":\n\n");
  EXPECT_EQ(clock_->elapsed(), 25s);
  // The 10 s extension kept the view watched on the way.
  EXPECT_EQ(world_.extensions, 2);
}

// Keep-alives go out at 15, 30 and 45 s. At 60 s the re-check is due together with a fourth
// keep-alive and comes first, so three pieces are written and then the stream closes.
TEST_F(LiveStreamTest, ARefusedRecheckEndsTheStreamWithoutAnEnd) {
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  world_.allowed = false;
  std::vector<std::string> written;
  while (auto piece = next(*s)) written.push_back(*piece);
  EXPECT_EQ(written, (std::vector<std::string>{":\n\n", ":\n\n", ":\n\n"}));
  EXPECT_EQ(clock_->elapsed(), 60s);
  EXPECT_EQ(world_.rechecks, 1);
}

// The changed record alone would call for a view event. As the picture read of the same look
// fails, that event must not reach the client, so next() gives nothing instead of the second
// record.
TEST_F(LiveStreamTest, AFailedLookEndsTheStreamAndDropsWhatItQueued) {
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  // The record changed, but the picture cannot be read.
  world_.look.record = "{\"v\":2}";
  world_.look.frame_seq = 1;
  world_.fail_frame = true;
  notice(VIEW);
  EXPECT_EQ(next(*s), std::nullopt);
}

// The error comes back from start(), before any event could be read, and keeps its status for the
// answer.
TEST_F(LiveStreamTest, AFirstLookThatFailsIsTheAnswer) {
  world_.fail_look = true;
  auto s = open_stream();
  auto started = run(s->start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().status, 500);
}

// The sequence is 1 at both looks. The stream must therefore not count a picture as sent when none
// was found, or the second look would see nothing new and the frame would never go out.
TEST_F(LiveStreamTest, AMissingPictureIsLookedForAgain) {
  world_.look.frame_seq = 1;
  world_.picture.clear();
  auto s = open_stream();
  ASSERT_TRUE(run(s->start()));
  EXPECT_EQ(next(*s), "event: view\ndata: {\"v\":1}\n\n");
  world_.picture = "jpeg-1";
  notice(VIEW);
  EXPECT_EQ(next(*s), "event: frame\ndata: " + frame_data("jpeg-1", 1) + "\n\n");
}

// Both streams use the fixture's cache, so the second one must get its picture without another
// read.
TEST_F(LiveStreamTest, TwoStreamsOfOneViewShareOnePictureText) {
  world_.look.frame_seq = 1;
  auto a = open_stream();
  auto b = open_stream();
  ASSERT_TRUE(run(a->start()));
  ASSERT_TRUE(run(b->start()));
  // Takes the view event off each stream, so that the comparison below is between the two frames.
  next(*a);
  next(*b);
  EXPECT_EQ(next(*a), next(*b));
  EXPECT_EQ(world_.frame_reads, 1);  // read and encoded once for both
  world_.look.frame_seq = 2;
  world_.picture = "jpeg-2";
  // One notice reaches both subscriptions. The first stream to look reads picture 2 and the second
  // finds it in the cache, so the reads go from 1 to 2 and not to 3.
  notice(VIEW);
  EXPECT_EQ(next(*a), "event: frame\ndata: " + frame_data("jpeg-2", 2) + "\n\n");
  EXPECT_EQ(next(*b), "event: frame\ndata: " + frame_data("jpeg-2", 2) + "\n\n");
  EXPECT_EQ(world_.frame_reads, 2);
}

// Fills the cache to its limit with one text per view, then adds one more to set off the prune.
TEST(LiveFrameCache, ThePruneKeepsTheTextsAStreamHolds) {
  LiveFrameCache cache;
  std::vector<core::Uuid> views;
  FrameText held;
  for (std::size_t i = 0; i < LIVE_FRAME_CACHE_PRUNE_AT; ++i) {
    views.push_back(core::Uuid::v7());
    // keep() hands back a shared pointer that is dropped at the end of each round, so the cache
    // alone holds every text but the one copied out at index 3.
    auto text = cache.keep(views.back(), 1, std::make_shared<const std::string>("f"));
    if (i == 3) held = text;
  }
  EXPECT_EQ(cache.size(), LIVE_FRAME_CACHE_PRUNE_AT);
  cache.keep(core::Uuid::v7(), 1, std::make_shared<const std::string>("new"));
  // What is left is the held text and the new one; all the others had no holder outside the cache.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find(views[3], 1));
  // An older picture never replaces a newer one.
  auto newer = cache.keep(views[3], 5, std::make_shared<const std::string>("five"));
  EXPECT_EQ(*cache.keep(views[3], 4, std::make_shared<const std::string>("four")), "five");
  // find() answers with a picture at the asked sequence or newer: the cache holds 5, so a request
  // for 6 finds nothing.
  EXPECT_FALSE(cache.find(views[3], 6));
  EXPECT_EQ(*cache.find(views[3], 5).value(), "five");
}

// ------------------------------------------------------------ state and end

store::LiveView view_row(std::string kind) {
  store::LiveView v;
  v.id = *core::Uuid::parse(VIEW);
  v.agent_instance_id = core::Uuid::v7();
  v.target_kind = std::move(kind);
  // A monitor is named by its name, whereas cases and sessions are named by a uuid, which the code
  // under test may parse.
  v.target = v.target_kind == "monitor" ? "sap-hourly" : core::Uuid::v7().to_string();
  return v;
}

// A runner that passes every runner check when seen is now: it is there, its live fact is true and
// it was just seen. Each table row then breaks only what it is about.
ResolvedLiveTarget live_runner(core::Timestamp seen) {
  ResolvedLiveTarget r;
  store::AgentInstance a;
  a.version = "1.4.0";
  a.facts = boost::json::object{{"live", true}};
  a.last_seen_at = seen;
  r.runner = a;
  r.runner_name = "win-01";
  return r;
}

LiveState running_state() {
  LiveState s;
  s.test = "checkout";
  return s;
}

// Each row gives the target kind, the edit made to a healthy runner, and whether a state was
// posted. Rows in which several conditions hold fix which of them wins.
TEST(LiveViewStateAndReason, FirstMatchWins) {
  const auto now = core::now();
  struct Case {
    std::string name;
    std::string kind;
    std::function<void(ResolvedLiveTarget&)> edit;
    bool with_state;
    LiveViewState state;
    std::optional<std::string> reason;
  };
  auto case_row = [](store::SuiteCaseState state, std::optional<store::SuiteResult> result) {
    store::SuiteRunCaseRecord c;
    c.state = state;
    c.result = result;
    return c;
  };
  auto session_row = [](bool closed) {
    store::ExploreSession s;
    if (closed) {
      s.closed_at = core::now();
      s.close_reason = "stopped";
    }
    return s;
  };
  const std::vector<Case> cases = {
      {"finished case, no state", "case",
       [&](auto& r) { r.case_row = case_row(store::SuiteCaseState::finished, store::SuiteResult::passed); },
       false, LiveViewState::unavailable, "the case ended (passed)"},
      {"finished case without result", "case",
       [&](auto& r) { r.case_row = case_row(store::SuiteCaseState::finished, std::nullopt); }, false,
       LiveViewState::unavailable, "the case ended (finished)"},
      {"finished case with a state", "case",
       [&](auto& r) { r.case_row = case_row(store::SuiteCaseState::finished, std::nullopt); }, true,
       LiveViewState::ended, std::nullopt},
      {"case gone", "case", [](auto&) {}, false, LiveViewState::unavailable, "the case is gone"},
      {"closed session", "session", [&](auto& r) { r.session_row = session_row(true); }, false,
       LiveViewState::unavailable, "the session ended (stopped)"},
      {"session gone", "session", [](auto&) {}, false, LiveViewState::unavailable,
       "the session is gone"},
      {"monitor removed, with a state", "monitor", [](auto&) {}, true, LiveViewState::unavailable,
       "monitor sap-hourly does not exist at the release revision"},
      {"monitor elsewhere", "monitor", [](auto& r) { r.monitor_exists = true; }, false,
       LiveViewState::unavailable, "monitor sap-hourly does not run on win-01"},
      {"runner gone", "session",
       [&](auto& r) {
         r.session_row = session_row(false);
         r.runner.reset();
       },
       false, LiveViewState::unavailable, "win-01 is gone"},
      {"older agent", "session",
       [&](auto& r) {
         // The text "yes" is not a boolean, so it counts as no live fact at all. Without a version
         // the message falls back to "of an older version".
         r.session_row = session_row(false);
         r.runner->version.reset();
         r.runner->facts = boost::json::object{{"live", "yes"}};
       },
       false, LiveViewState::unavailable,
       "taldrin-agent of an older version on win-01 has no live view; upgrade it"},
      {"live off", "session",
       [&](auto& r) {
         // A state was posted here, yet the runner's own switch wins and the view is unavailable,
         // not live.
         r.session_row = session_row(false);
         r.runner->facts = boost::json::object{{"live", false}};
       },
       true, LiveViewState::unavailable,
       "win-01 shows no live views (live_view = false in its agent.toml)"},
      {"never seen", "session",
       [&](auto& r) {
         r.session_row = session_row(false);
         r.runner->last_seen_at.reset();
       },
       false, LiveViewState::unavailable, "win-01 is offline: never seen"},
      {"seen 180 s ago", "session",
       [&](auto& r) {
         // The limit itself still counts as online: offline begins only after 180 s, as the next
         // row shows with 181 s.
         r.session_row = session_row(false);
         r.runner->last_seen_at = now - 180s;
       },
       true, LiveViewState::live, std::nullopt},
      {"seen 181 s ago", "session",
       [&](auto& r) {
         r.session_row = session_row(false);
         r.runner->last_seen_at = now - 181s;
       },
       true, LiveViewState::unavailable, "win-01 is offline: last seen 3 minutes ago"},
      {"seen 239 s ago", "session",
       [&](auto& r) {
         // Minutes are cut, not rounded: 239 / 60 gives 3, and the next row's 240 / 60 gives 4.
         r.session_row = session_row(false);
         r.runner->last_seen_at = now - 239s;
       },
       true, LiveViewState::unavailable, "win-01 is offline: last seen 3 minutes ago"},
      {"seen 240 s ago", "session",
       [&](auto& r) {
         r.session_row = session_row(false);
         r.runner->last_seen_at = now - 240s;
       },
       true, LiveViewState::unavailable, "win-01 is offline: last seen 4 minutes ago"},
      {"waiting monitor", "monitor",
       [](auto& r) {
         r.monitor_exists = true;
         r.monitor_runs_here = true;
       },
       false, LiveViewState::waiting, "waiting for the next run of sap-hourly on win-01"},
      {"waiting session", "session", [&](auto& r) { r.session_row = session_row(false); }, false,
       LiveViewState::waiting, "waiting for win-01 to show the session"},
      {"waiting case", "case",
       [&](auto& r) { r.case_row = case_row(store::SuiteCaseState::running, std::nullopt); }, false,
       LiveViewState::waiting, "waiting for the case to start on win-01"},
      {"waiting case with a note", "case",
       [&](auto& r) {
         // A note from the runner takes the place of the general waiting text.
         r.case_row = case_row(store::SuiteCaseState::dispatched, std::nullopt);
         r.case_row->runner_note = "a desktop test waits for the session lock";
       },
       false, LiveViewState::waiting, "a desktop test waits for the session lock"},
  };
  for (const auto& c : cases) {
    auto view = view_row(c.kind);
    auto resolved = live_runner(now);
    // The kind is set from the same text as the view row, since the code reads the kind from both
    // places and they have to agree.
    resolved.kind = live_target_kind(c.kind);
    c.edit(resolved);
    std::optional<LiveState> state;
    if (c.with_state) state = running_state();
    auto [got, reason] = live_view_state_and_reason(view, state, resolved, now);
    EXPECT_EQ(got, c.state) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  // A posted end is shown as it is.
  auto ended = running_state();
  ended.ended = LiveEnd{TestResult::failed, std::nullopt};
  // The resolved target is empty, with no monitor and no runner, and either would make the view
  // unavailable. That the answer is ended shows that a posted end is looked at first.
  EXPECT_EQ(live_view_state_and_reason(view_row("monitor"), ended, ResolvedLiveTarget{}, now).first,
            LiveViewState::ended);
}

// An ended case lingers for a grace time unless its run is stored or the case itself is over; a
// session needs no such wait.
TEST(LiveViewIsOver, SessionsAtOnceCasesAfterTheirGraceMonitorsNever) {
  const auto now = core::now();
  LiveView ended;
  ended.state = LiveViewState::ended;
  ResolvedLiveTarget running;
  running.kind = LiveTargetKind::case_;
  running.case_row.emplace();
  running.case_row->state = store::SuiteCaseState::running;

  auto view = view_row("case");
  EXPECT_FALSE(live_view_is_over(view, ended, running, now));
  // Exactly 10 s is still within the grace; one millisecond more, below, is past it.
  view.ended_at = now - 10s;
  EXPECT_FALSE(live_view_is_over(view, ended, running, now));
  view.ended_at = now - 10s - 1ms;
  EXPECT_TRUE(live_view_is_over(view, ended, running, now));
  // With the end time cleared the grace can no longer decide, so the stored run alone makes the
  // view over.
  view.ended_at.reset();
  ended.run_stored = true;
  EXPECT_TRUE(live_view_is_over(view, ended, running, now));

  ResolvedLiveTarget session;
  session.kind = LiveTargetKind::session;
  session.session_row.emplace();
  LiveView session_ended;
  session_ended.state = LiveViewState::ended;
  // The session row is still open and the view has no end time, so the ended state by itself is
  // enough for a session.
  EXPECT_TRUE(live_view_is_over(view_row("session"), session_ended, session, now));
  LiveView live;
  live.state = LiveViewState::live;
  EXPECT_FALSE(live_view_is_over(view_row("session"), live, session, now));
  LiveView unavailable;
  unavailable.state = LiveViewState::unavailable;
  // Unavailable with an open session is not over, since the runner may come back. Once the session
  // row is gone, below, nothing can follow.
  EXPECT_FALSE(live_view_is_over(view_row("session"), unavailable, session, now));
  session.session_row.reset();
  EXPECT_TRUE(live_view_is_over(view_row("session"), unavailable, session, now));

  ResolvedLiveTarget monitor;
  EXPECT_FALSE(live_view_is_over(view_row("monitor"), session_ended, monitor, now));
  EXPECT_FALSE(live_view_is_over(view_row("monitor"), unavailable, monitor, now));
}

TEST(LiveTargetKinds, OnlyTheExactTextsAreCasesAndSessions) {
  EXPECT_EQ(live_target_kind("case"), LiveTargetKind::case_);
  EXPECT_EQ(live_target_kind("session"), LiveTargetKind::session);
  // Near misses, a changed case and the empty text all fall back to monitor.
  for (auto other : {"monitor", "Case", "sessions", ""})
    EXPECT_EQ(live_target_kind(other), LiveTargetKind::monitor) << other;
  EXPECT_EQ(parse_case_result(std::string("passed")), TestResult::passed);
  EXPECT_EQ(parse_case_result(std::string("Passed")), std::nullopt);
  // A suite case may be cancelled, but no test result has that text, so there is no value to give.
  EXPECT_EQ(parse_case_result(std::string("cancelled")), std::nullopt);
  EXPECT_EQ(parse_case_result(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace td::api::mgmt::live
