#include "td-api/server/body_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

  HeldBody huge;
  huge.attach(memory);
  huge.write(std::string(101, 'h'));
  Taking huge_back;
  start(io, huge, huge_back);
  ASSERT_TRUE(huge_back.done());
  EXPECT_EQ((*huge_back).outcome, Outcome::no_room);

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

}  // namespace
}  // namespace td::api::server
