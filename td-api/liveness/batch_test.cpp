// The liveness batch in memory: what a mark keeps, when it asks for an
// early flush, and what a failed write puts back.

#include "td-api/liveness/batch.hpp"

#include <gtest/gtest.h>

#include <map>

namespace td::api::liveness {
namespace {

using core::Uuid;
using namespace std::chrono_literals;

const Uuid agent_a = *Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
const Uuid agent_b = *Uuid::parse("0190c0de-0000-7000-8000-0000000000b2");
const IpAddress addr_1 = *IpAddress::parse("192.0.2.1");
const IpAddress addr_2 = *IpAddress::parse("2001:db8::2");
const core::Timestamp t0 = *core::parse_rfc3339("2025-03-01T10:00:00Z");

// The order of taken entries follows shards and hash maps, so the tests look them up by agent.
std::map<Uuid, Mark> as_map(std::vector<Entry> entries) {
  return {std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())};
}

TEST(LivenessBatch, MarksOfOneAgentKeepTheLatestTimeAndTheLastAddressGiven) {
  struct Step {
    core::Timestamp at;
    std::optional<IpAddress> address;
  };
  // Each case replays its steps as mark_at calls on a fresh batch; the explicit times make the
  // expected mark exact.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Mark expected;
  };
  const std::vector<Case> cases = {
      {"one mark", {{t0, addr_1}}, {t0, addr_1}},
      {"two marks: the later time", {{t0, addr_1}, {t0 + 1s, addr_2}}, {t0 + 1s, addr_2}},
      {"an address, then none: the address stays",
       {{t0, addr_1}, {t0 + 1s, {}}},
       {t0 + 1s, addr_1}},
      {"none, then an address", {{t0, {}}, {t0 + 1s, addr_2}}, {t0 + 1s, addr_2}},
      {"never an address", {{t0, {}}, {t0 + 1s, {}}}, {t0 + 1s, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LivenessBatch batch;
    for (const auto& step : c.steps) batch.mark_at(agent_a, step.address, step.at);
    // However many steps ran, one agent counts once.
    EXPECT_EQ(batch.pending(), 1u);
    auto taken = as_map(batch.take());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.at(agent_a), c.expected);
    EXPECT_EQ(batch.pending(), 0u);
  }
}

TEST(LivenessBatch, AFailedWriteIsPutBackWithoutHidingNewerMarks) {
  LivenessBatch batch;
  batch.mark_at(agent_a, addr_1, t0);
  batch.mark_at(agent_b, addr_1, t0);
  auto taken = batch.take();
  batch.mark_at(agent_a, std::nullopt, t0 + 5s);  // while the write runs
  // The count goes from 2 to 0 with the take, to 1 with the new mark of agent_a, and to 2 here,
  // since only agent_b is put back.
  batch.requeue(std::move(taken));
  EXPECT_EQ(batch.pending(), 2u);
  auto now = as_map(batch.take());
  // The newer entry stays whole: addr_1 from the returned entry is not merged into it, although a
  // later mark without an address would have kept it.
  EXPECT_EQ(now.at(agent_a), (Mark{t0 + 5s, std::nullopt}));
  EXPECT_EQ(now.at(agent_b), (Mark{t0, addr_1}));
}

TEST(LivenessBatch, TheFirstMarkStartsTheFlusherOnce) {
  LivenessBatch batch;
  int starts = 0;
  // An empty hook is skipped, so each test sets just the one it counts.
  batch.set_hooks({.first_mark = [&] { ++starts; }, .early_flush = {}});
  batch.mark(agent_a, std::nullopt);
  batch.mark(agent_b, std::nullopt);
  (void)batch.take();
  // After the take agent_a counts as new again, so this mark gets as far as the hook check; only
  // the flag left by the first mark stops a second start.
  batch.mark(agent_a, std::nullopt);
  EXPECT_EQ(starts, 1);
}

TEST(LivenessBatch, TheFiveThousandthPendingAgentAsksForAFlushOnceUntilTheNextTake) {
  LivenessBatch batch;
  int early = 0;
  batch.set_hooks({.first_mark = {}, .early_flush = [&] { ++early; }});
  // Fresh ids make each mark a new agent, which leaves the batch one short of EARLY_FLUSH_PENDING.
  for (int i = 0; i < 4999; ++i) batch.mark_at(Uuid::v7(), std::nullopt, t0);
  batch.mark_at(agent_a, std::nullopt, t0);  // an agent already there or not: 5000 now
  EXPECT_EQ(batch.pending(), 5000u);
  EXPECT_EQ(early, 1);
  // A repeated mark returns before the threshold check. The new agent after it makes 5001 and does
  // reach the check, where the request already made holds it back.
  batch.mark_at(agent_a, std::nullopt, t0 + 1s);
  batch.mark_at(Uuid::v7(), std::nullopt, t0);
  EXPECT_EQ(early, 1) << "one request until a flush took the batch";

  (void)batch.take();
  for (int i = 0; i < 4999; ++i) batch.mark_at(Uuid::v7(), std::nullopt, t0);
  EXPECT_EQ(early, 1) << "4999 pending agents wait for the next tick";
  // The take reset both the count and the request, so this 5000th agent asks a second time.
  batch.mark_at(agent_b, std::nullopt, t0);
  EXPECT_EQ(early, 2);
}

}  // namespace
}  // namespace td::api::liveness
