#include "td-api/server/body_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/files.hpp"

namespace td::api::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = BodyMemory::Clock;
using Outcome = TakenBody::Outcome;

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

constexpr auto kLongAfter = std::chrono::hours(1);

// A take under way on `io` (run by the test's own thread): empty until it
// ends.
struct Taking {
  std::shared_ptr<std::optional<TakenBody>> result = std::make_shared<std::optional<TakenBody>>();
  asio::cancellation_signal cancel;
  bool done() const { return result->has_value(); }
  TakenBody& operator*() { return **result; }
};

void start(asio::io_context& io, HeldBody& body, Taking& taking,
           Clock::time_point until = Clock::now() + kLongAfter) {
  asio::co_spawn(
      io, body.take(until),
      asio::bind_cancellation_slot(taking.cancel.slot(),
                                   [out = taking.result](std::exception_ptr e, TakenBody taken) {
                                     if (!e) *out = std::move(taken);
                                   }));
  io.poll();
  io.restart();
}

void run(asio::io_context& io) {
  io.poll();
  io.restart();
}

// Room the test holds, as a request holds the room of its body.
std::shared_ptr<BodyBytes> hold(const std::shared_ptr<BodyMemory>& memory, std::size_t n) {
  EXPECT_TRUE(memory->try_take(n));
  return std::make_shared<BodyBytes>(memory, n);
}

// Bodies grow in memory while the budget has room for what their text
// takes (its capacity, grown by doubling); the one that finds none moves
// what it has to a spill file and gives its room back, and the next finds
// room again. A spilled body comes back whole once there is room for it:
// bodies still arriving in memory move to their files to make it. Its
// room stays counted while its request holds it; a dropped body gives
// everything back.
TEST(BodyMemory, BodiesPastTheBudgetSpillAndComeBackWhole) {
  td::testing::TempDir tmp("td-body-memory-");
  asio::io_context io;
  auto memory = BodyMemory::create(100, tmp.path());
  HeldBody first, second, third;
  for (auto* body : {&first, &second, &third}) body->attach(memory);
  first.write(std::string(60, 'a'));
  second.write(std::string(30, 'b'));
  EXPECT_EQ(memory->held(), 90u);
  second.write(std::string(30, 'c'));  // 120: no room
  EXPECT_TRUE(second.spilled());
  EXPECT_FALSE(first.spilled());
  EXPECT_EQ(memory->held(), 60u);
  EXPECT_EQ(files_in(tmp.path()), 1u);
  third.write(std::string(40, 'd'));
  EXPECT_FALSE(third.spilled());
  EXPECT_EQ(memory->held(), 100u);

  // 60 bytes to read back, no room: the largest body still arriving moves
  // to its file, which is enough.
  Taking back;
  start(io, second, back);
  ASSERT_TRUE(back.done());
  ASSERT_EQ((*back).outcome, Outcome::taken) << (*back).error;
  EXPECT_EQ((*back).text, std::string(30, 'b') + std::string(30, 'c'));
  ASSERT_TRUE((*back).bytes);
  EXPECT_EQ((*back).bytes->held(), 60u);
  EXPECT_TRUE(first.spilled());
  EXPECT_FALSE(third.spilled());
  EXPECT_EQ(memory->held(), 100u);
  EXPECT_EQ(files_in(tmp.path()), 1u);  // the second's file is gone, the first's made

  // Held while its request lives: a body still arriving finds no room.
  HeldBody late;
  late.attach(memory);
  late.write(std::string(20, 'x'));
  EXPECT_TRUE(late.spilled());
  (*back).bytes.reset();
  EXPECT_EQ(memory->held(), 40u);

  Taking kept;
  start(io, third, kept);
  ASSERT_TRUE(kept.done());
  EXPECT_EQ((*kept).text, std::string(40, 'd'));
  EXPECT_EQ(memory->held(), 40u);
  (*kept).bytes.reset();
  first.drop();
  late.drop();
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(files_in(tmp.path()), 0u);
}

// When the room is held by requests, a complete body in its file waits
// for them to end, and bodies still arriving go to their files meanwhile
// (the room given back is the waiting body's). Waiting bodies take their
// turns in order: one that would fit does not pass one that came before.
TEST(BodyMemory, AReadBackWaitsInTurnForRoomThatRequestsGiveBack) {
  td::testing::TempDir tmp("td-body-memory-");
  asio::io_context io;
  auto memory = BodyMemory::create(100, tmp.path());
  auto request_a = hold(memory, 50);
  auto request_b = hold(memory, 50);
  HeldBody large, small;
  for (auto* body : {&large, &small}) body->attach(memory);
  large.write(std::string(80, 'l'));
  small.write(std::string(20, 's'));
  ASSERT_TRUE(large.spilled());
  ASSERT_TRUE(small.spilled());

  Taking large_back, small_back;
  start(io, large, large_back);
  start(io, small, small_back);
  EXPECT_FALSE(large_back.done());
  EXPECT_FALSE(small_back.done());
  EXPECT_EQ(memory->waiting(), 2u);

  // Room given back while bodies wait goes to them, not to one arriving.
  request_a.reset();
  run(io);
  EXPECT_EQ(memory->held(), 50u);
  HeldBody arriving;
  arriving.attach(memory);
  arriving.write(std::string(20, 'x'));
  EXPECT_TRUE(arriving.spilled());
  // 50 free: too little for the first in line, and the second waits its
  // turn.
  EXPECT_FALSE(large_back.done());
  EXPECT_FALSE(small_back.done());

  request_b.reset();
  run(io);
  ASSERT_TRUE(large_back.done());
  ASSERT_TRUE(small_back.done());
  EXPECT_EQ((*large_back).text, std::string(80, 'l'));
  EXPECT_EQ((*small_back).text, std::string(20, 's'));
  EXPECT_EQ(memory->held(), 100u);
  EXPECT_EQ(memory->waiting(), 0u);
  (*large_back).bytes.reset();
  (*small_back).bytes.reset();
  EXPECT_EQ(memory->held(), 0u);
}

// A body in a file whose room does not come in time, one larger than the
// whole budget and one whose wait is cancelled are not read back; their
// files go, and the line moves on.
TEST(BodyMemory, AReadBackWithoutRoomIsRefused) {
  td::testing::TempDir tmp("td-body-memory-");
  asio::io_context io;
  auto memory = BodyMemory::create(100, tmp.path());
  auto request = hold(memory, 90);

  HeldBody late;
  late.attach(memory);
  late.write(std::string(20, 'a'));
  Taking late_back;
  start(io, late, late_back, Clock::now() + std::chrono::milliseconds(20));
  io.run_for(std::chrono::seconds(5));
  io.restart();
  ASSERT_TRUE(late_back.done());
  EXPECT_EQ((*late_back).outcome, Outcome::no_room);
  EXPECT_TRUE((*late_back).text.empty());

  // It could never fit: refused as too large, at once.
  HeldBody huge;
  huge.attach(memory);
  huge.write(std::string(101, 'h'));
  Taking huge_back;
  start(io, huge, huge_back);
  ASSERT_TRUE(huge_back.done());
  EXPECT_EQ((*huge_back).outcome, Outcome::too_large);

  HeldBody cancelled, next;
  for (auto* body : {&cancelled, &next}) body->attach(memory);
  cancelled.write(std::string(20, 'c'));
  next.write(std::string(20, 'n'));
  Taking cancelled_back, next_back;
  start(io, cancelled, cancelled_back);
  start(io, next, next_back);
  EXPECT_EQ(memory->waiting(), 2u);
  cancelled_back.cancel.emit(asio::cancellation_type::terminal);
  run(io);
  ASSERT_TRUE(cancelled_back.done());
  EXPECT_EQ((*cancelled_back).outcome, Outcome::no_room);
  EXPECT_EQ(memory->waiting(), 1u);
  request.reset();
  run(io);
  ASSERT_TRUE(next_back.done());
  EXPECT_EQ((*next_back).text, std::string(20, 'n'));
  EXPECT_EQ(memory->held(), 20u);
  (*next_back).bytes.reset();
  EXPECT_EQ(files_in(tmp.path()), 0u);
  EXPECT_EQ(memory->held(), 0u);
}

// Room the test holds for the caller named `key`.
std::shared_ptr<BodyBytes> hold_for(const std::shared_ptr<BodyMemory>& memory, std::string_view key,
                                    std::size_t n) {
  auto account = memory->account(key);
  EXPECT_TRUE(memory->try_take(*account, n));
  return std::make_shared<BodyBytes>(memory, n, account);
}

// One caller's bodies waiting for room hold up only that caller's: another
// caller's body that fits takes the room at once, room given back goes
// first to the caller that holds the least, and a caller has at most
// WAITING_PER_CALLER bodies waiting (one more is refused at once). What a
// caller holds is counted as its own, and goes back with its bodies.
TEST(BodyMemory, OneCallersWaitingBodiesHoldUpOnlyTheirOwn) {
  td::testing::TempDir tmp("td-body-memory-");
  asio::io_context io;
  // Half of it held by the caller of no name, so that neither caller's
  // share (100) comes into play: the other 100 are the callers'.
  auto memory = BodyMemory::create(200, tmp.path());
  auto others = hold(memory, 100);
  auto a_first = hold_for(memory, "a", 30);
  auto a_second = hold_for(memory, "a", 30);
  auto b_held = hold_for(memory, "b", 20);
  EXPECT_EQ(memory->held_by("a"), 60u);
  EXPECT_EQ(memory->held_by("b"), 20u);

  // Four of a's bodies wait (20 free: too little for 50); a fifth is
  // refused at once.
  std::vector<HeldBody> a_bodies(WAITING_PER_CALLER + 1);
  std::vector<Taking> a_back(WAITING_PER_CALLER + 1);
  for (std::size_t i = 0; i < a_bodies.size(); ++i) {
    a_bodies[i].attach(memory, "a");
    a_bodies[i].write(std::string(50, static_cast<char>('0' + i)));
    ASSERT_TRUE(a_bodies[i].spilled());
    start(io, a_bodies[i], a_back[i]);
  }
  for (std::size_t i = 0; i < WAITING_PER_CALLER; ++i) EXPECT_FALSE(a_back[i].done()) << i;
  ASSERT_TRUE(a_back[WAITING_PER_CALLER].done());
  EXPECT_EQ((*a_back[WAITING_PER_CALLER]).outcome, Outcome::no_room);
  EXPECT_EQ(memory->waiting(), WAITING_PER_CALLER);

  // b's small body fits the room that is left: it is not held behind a's.
  HeldBody b_small;
  b_small.attach(memory, "b");
  b_small.write(std::string(20, 's'));
  ASSERT_TRUE(b_small.spilled());  // bodies wait: one arriving goes to its file
  Taking b_small_back;
  start(io, b_small, b_small_back);
  ASSERT_TRUE(b_small_back.done());
  ASSERT_EQ((*b_small_back).outcome, Outcome::taken);
  EXPECT_EQ((*b_small_back).text, std::string(20, 's'));
  EXPECT_EQ(memory->held_by("b"), 40u);

  // b's next body does not fit either. When a's request gives 30 back, a
  // (30) holds less than b (40) and looks first, but its first body (50)
  // does not fit the 30 free; b's (30) does, and is not held behind a's.
  HeldBody b_next;
  b_next.attach(memory, "b");
  b_next.write(std::string(30, 'n'));
  Taking b_next_back;
  start(io, b_next, b_next_back);
  EXPECT_FALSE(b_next_back.done());
  a_first.reset();
  run(io);
  ASSERT_TRUE(b_next_back.done());
  EXPECT_EQ((*b_next_back).text, std::string(30, 'n'));
  for (std::size_t i = 0; i < WAITING_PER_CALLER; ++i) EXPECT_FALSE(a_back[i].done()) << i;

  // b's requests end: a's bodies come in their order, as room allows.
  b_held.reset();
  (*b_small_back).bytes.reset();
  (*b_next_back).bytes.reset();
  run(io);
  ASSERT_TRUE(a_back[0].done());
  EXPECT_EQ((*a_back[0]).text, std::string(50, '0'));
  EXPECT_FALSE(a_back[1].done());
  EXPECT_EQ(memory->held_by("b"), 0u);
  EXPECT_EQ(memory->held_by("a"), 80u);
  a_second.reset();
  (*a_back[0]).bytes.reset();
  run(io);
  for (std::size_t i = 1; i < 3; ++i) {
    ASSERT_TRUE(a_back[i].done()) << i;
    EXPECT_EQ((*a_back[i]).text, std::string(50, static_cast<char>('0' + i)));
  }
  for (std::size_t i = 1; i < 3; ++i) (*a_back[i]).bytes.reset();
  run(io);
  ASSERT_TRUE(a_back[3].done());
  (*a_back[3]).bytes.reset();
  others.reset();
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(memory->held_by("a"), 0u);
  EXPECT_EQ(memory->waiting(), 0u);
}

// One named caller, and one tenant over all its callers, hold at most
// half the budget: past it a caller's body still arriving goes to its
// file, and a complete one waits for its own caller's room (room others
// give back is not for it), so that another tenant's body that fits the
// rest is taken at once. A body larger than the share is held while its
// caller and tenant hold nothing else.
TEST(BodyMemory, OneCallerAndOneTenantHoldAtMostAShare) {
  td::testing::TempDir tmp("td-body-memory-");
  asio::io_context io;
  auto memory = BodyMemory::create(100, tmp.path());
  ASSERT_EQ(memory->share(), 50u);
  const auto a = memory->account("a", "t");
  const auto c = memory->account("c", "t");
  ASSERT_TRUE(memory->try_take(*a, 40));
  auto a_held = std::make_shared<BodyBytes>(memory, 40, a);
  EXPECT_FALSE(memory->try_take(*a, 20));  // a: 60 of a share of 50
  EXPECT_EQ(memory->held_by("a"), 40u);

  // a's body still arriving goes to its file past a's share, with room
  // left in the budget.
  HeldBody a_body;
  a_body.attach(memory, "a");
  a_body.write(std::string(20, 'a'));
  EXPECT_TRUE(a_body.spilled());
  EXPECT_EQ(memory->held(), 40u);

  // Another caller of the same tenant: the tenant's share holds for both.
  ASSERT_TRUE(memory->try_take(*c, 10));
  auto c_held = std::make_shared<BodyBytes>(memory, 10, c);
  EXPECT_EQ(memory->held_by_tenant("t"), 50u);
  EXPECT_FALSE(memory->try_take(*c, 5));

  // a's complete body waits for a's own room.
  Taking a_back;
  start(io, a_body, a_back);
  EXPECT_FALSE(a_back.done());
  EXPECT_EQ(memory->waiting(), 1u);

  // Another tenant's body that fits is taken at once, though t's wait.
  const auto d = memory->account("d", "u");
  HeldBody d_body;
  d_body.attach(memory, "d");
  d_body.write(std::string(45, 'd'));
  EXPECT_TRUE(d_body.spilled());  // bodies wait: one arriving goes to its file
  Taking d_back;
  start(io, d_body, d_back);
  ASSERT_TRUE(d_back.done());
  ASSERT_EQ((*d_back).outcome, Outcome::taken);
  EXPECT_EQ(memory->held(), 95u);
  EXPECT_EQ(memory->held_by_tenant("u"), 45u);

  // Room others give back makes none within a's share: a still waits,
  // until its own request gives its room back.
  (*d_back).bytes.reset();
  c_held.reset();
  run(io);
  EXPECT_FALSE(a_back.done());
  a_held.reset();
  run(io);
  ASSERT_TRUE(a_back.done());
  ASSERT_EQ((*a_back).outcome, Outcome::taken);
  EXPECT_EQ((*a_back).text, std::string(20, 'a'));
  EXPECT_EQ(memory->held_by("a"), 20u);
  EXPECT_EQ(memory->held_by_tenant("t"), 20u);
  (*a_back).bytes.reset();
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(memory->held_by_tenant("t"), 0u);

  // A lone body larger than the share is held; the next of its caller
  // waits, and another tenant's that fits the rest is taken at once.
  HeldBody large, next, other;
  large.attach(memory, "a");
  next.attach(memory, "a");
  other.attach(memory, "d");
  large.write(std::string(70, 'l'));
  next.write(std::string(20, 'n'));
  other.write(std::string(30, 'o'));
  Taking large_back, next_back, other_back;
  start(io, large, large_back);
  ASSERT_TRUE(large_back.done());
  ASSERT_EQ((*large_back).outcome, Outcome::taken);
  start(io, next, next_back);
  EXPECT_FALSE(next_back.done());
  start(io, other, other_back);
  ASSERT_TRUE(other_back.done());
  EXPECT_EQ((*other_back).text, std::string(30, 'o'));
  (*large_back).bytes.reset();
  run(io);
  ASSERT_TRUE(next_back.done());
  EXPECT_EQ((*next_back).text, std::string(20, 'n'));
  (*next_back).bytes.reset();
  (*other_back).bytes.reset();
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(memory->waiting(), 0u);

  // The caller's own bodies still arriving move to their files to make
  // room within its share for its complete one.
  HeldBody arriving, complete;
  arriving.attach(memory, "a");
  complete.attach(memory, "a");
  arriving.write(std::string(40, 'x'));
  complete.write(std::string(30, 'y'));
  ASSERT_TRUE(complete.spilled());
  ASSERT_FALSE(arriving.spilled());
  Taking complete_back;
  start(io, complete, complete_back);
  ASSERT_TRUE(complete_back.done());
  EXPECT_EQ((*complete_back).text, std::string(30, 'y'));
  EXPECT_TRUE(arriving.spilled());
  (*complete_back).bytes.reset();
  arriving.drop();
  EXPECT_EQ(memory->held(), 0u);
}

// A discarded body is counted and kept nowhere: it holds no room and no
// file, and reads back empty.
TEST(BodyMemory, ADiscardedBodyKeepsNothing) {
  td::testing::TempDir tmp("td-body-memory-");
  asio::io_context io;
  auto memory = BodyMemory::create(100, tmp.path());
  HeldBody body;
  body.attach(memory);
  body.write(std::string(50, 'a'));
  body.discard();
  EXPECT_EQ(memory->held(), 0u);
  body.write(std::string(500, 'b'));
  EXPECT_EQ(body.size(), 550u);
  EXPECT_FALSE(body.spilled());
  EXPECT_EQ(memory->held(), 0u);
  Taking back;
  start(io, body, back);
  ASSERT_TRUE(back.done());
  EXPECT_EQ((*back).outcome, Outcome::taken);
  EXPECT_TRUE((*back).text.empty());
  EXPECT_EQ(files_in(tmp.path()), 0u);
}

// Without a budget a body stays in memory, however large; with a budget
// but no folder to spill to, a body that finds no room keeps nothing and
// is lost, and gives its room back.
TEST(BodyMemory, WithoutAFolderABodyPastTheBudgetIsLost) {
  asio::io_context io;
  HeldBody free;
  free.write(std::string(1000, 'a'));
  EXPECT_FALSE(free.spilled());
  Taking all;
  start(io, free, all);
  ASSERT_TRUE(all.done());
  EXPECT_EQ((*all).text.size(), 1000u);
  EXPECT_FALSE((*all).bytes);

  auto memory = BodyMemory::create(100, fs::path("/nonexistent/for/spills"));
  HeldBody body;
  body.attach(memory);
  body.write(std::string(60, 'a'));
  EXPECT_EQ(memory->held(), 60u);
  body.write(std::string(60, 'a'));
  EXPECT_FALSE(body.spilled());
  EXPECT_EQ(memory->held(), 0u);
  Taking lost;
  start(io, body, lost);
  ASSERT_TRUE(lost.done());
  EXPECT_EQ((*lost).outcome, Outcome::lost);
  EXPECT_FALSE((*lost).error.empty());
}

// Bodies spill from many threads at once, each thread new and gone when
// its body is in its file: every body is kept whole and its room given
// back, and the memory given back to the system leaves the process sound
// (threads that end after giving it back end cleanly).
TEST(BodyMemory, BodiesSpillFromManyThreadsAtOnce) {
  td::testing::TempDir tmp("td-body-memory-");
  constexpr int kThreads = 16;
  auto memory = BodyMemory::create(100, tmp.path());
  std::vector<HeldBody> bodies(kThreads);
  for (auto& body : bodies) body.attach(memory);
  std::latch ready(kThreads);
  std::atomic<int> spilled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      // Past the budget on every thread: each moves to its own file.
      bodies[i].write(std::string(150, static_cast<char>('a' + i)));
      spilled += bodies[i].spilled() ? 1 : 0;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(spilled.load(), kThreads);
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(files_in(tmp.path()), static_cast<std::size_t>(kThreads));
  for (auto& body : bodies) body.drop();
  EXPECT_EQ(files_in(tmp.path()), 0u);
}

}  // namespace
}  // namespace td::api::server
