// The waiter registry, the wait loop and the wake loop's handling of
// payloads, on an io_context of the test's own; no database.

#include "td-api/wait/waiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/wait/wake_loop.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::wait {
namespace {

namespace asio = boost::asio;
using core::Uuid;
using namespace std::chrono_literals;

const Uuid key_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid key_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// ------------------------------------------------------------ the registry

TEST(WaiterRegistry, WaitsOnOneKeyShareOneWaiterUntilBothEnd) {
  WaiterRegistry registry;
  auto first = registry.get_or_create(key_a);
  auto second = registry.get_or_create(key_a);
  EXPECT_EQ(first, second);
  // The temporary holding key_b's waiter dies with this statement and leaves an expired entry,
  // which the `wake(key_b)` below relies on.
  EXPECT_NE(registry.get_or_create(key_b), first);

  std::weak_ptr<Waiter> old = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(old.expired());
  auto fresh = registry.get_or_create(key_a);
  EXPECT_NE(fresh.get(), nullptr);
  EXPECT_FALSE(registry.wake(key_b)) << "nobody holds key_b's waiter any more";
  EXPECT_TRUE(registry.wake(key_a));
}

TEST(WaiterRegistry, WakingAKeyNobodyWaitsForMakesNoEntry) {
  WaiterRegistry registry;
  EXPECT_FALSE(registry.wake(key_a));
  EXPECT_EQ(apply_wake_payload(registry, key_a.to_string()), 0u);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(WaiterRegistry, SweepsDeadEntriesOnlyAtPowerOfTwoSizesAboveTheThreshold) {
  struct Case {
    const char* name;
    bool keep_alive;  // the 2047 first entries
    std::size_t size_after;
  };
  // Both cases sweep at the 2048th insertion, as 2048 & 2047 is 0. With the owners held nothing is
  // expired and 2048 remain; otherwise 2047 go and only `newest` is left.
  for (const Case& c : {Case{"2047 live entries are all kept", true, 2048},
                        Case{"2047 dead entries are swept", false, 1}}) {
    SCOPED_TRACE(c.name);
    WaiterRegistry registry;
    std::vector<std::shared_ptr<Waiter>> held;
    for (int i = 0; i < 2047; ++i) {
      auto w = registry.get_or_create(Uuid::v7());
      if (c.keep_alive) held.push_back(std::move(w));
    }
    // Reaching 1024 did not sweep either, because the size has to be above that limit.
    EXPECT_EQ(registry.size(), 2047u) << "no sweep below the power of two";
    auto newest = registry.get_or_create(Uuid::v7());
    EXPECT_EQ(registry.size(), c.size_after);
  }
}

TEST(WaiterRegistry, ADeadEntryIsReplacedWhenItsKeyIsUsedAgainWithoutGrowing) {
  WaiterRegistry registry;
  // Drops the only owner at once, so the map keeps an expired entry that still counts in `size`.
  registry.get_or_create(key_a).reset();
  EXPECT_EQ(registry.size(), 1u);
  auto again = registry.get_or_create(key_a);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(WakePayload, OnlyTheStarOrAUuidWakes) {
  struct Case {
    std::string payload;
    bool wakes_a;
    bool wakes_b;
  };
  const std::string a = key_a.to_string();
  std::string a_plain = a;
  std::erase(a_plain, '-');
  // The star must match exactly, and a leading space spoils either form. A UUID is also accepted
  // without hyphens, in braces or as a URN, and wakes its own key alone.
  const std::vector<Case> cases = {
      {"*", true, true},       {" *", false, false},         {"**", false, false},
      {"", false, false},      {"not a uuid", false, false}, {a, true, false},
      {a_plain, true, false},  {"{" + a + "}", true, false}, {"urn:uuid:" + a, true, false},
      {" " + a, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("payload \"" + c.payload + "\"");
    WaiterRegistry registry;
    auto wa = registry.get_or_create(key_a);
    auto wb = registry.get_or_create(key_b);
    // Arming only reads the wake count, so comparing it before and after shows a wake without any
    // task asleep. Both waiters stay held because the registry would otherwise find them expired.
    const auto before_a = wa->arm().wakes, before_b = wb->arm().wakes;
    apply_wake_payload(registry, c.payload);
    EXPECT_EQ(wa->arm().wakes != before_a, c.wakes_a);
    EXPECT_EQ(wb->arm().wakes != before_b, c.wakes_b);
  }
}

// ------------------------------------------------------------ the wait loop

// One check's view: how it was called.
struct Call {
  bool last = false;
};

using Outcome = td::Result<int, ApiError>;

// Runs the wait on `io` (one thread) and returns its outcome.
template <class Check>
Outcome run_wait(WaiterRegistry& registry, const Uuid& key, Instant deadline, Check check) {
  asio::io_context io;
  auto future =
      asio::co_spawn(io, wait_with_deadline<int>(registry, key, deadline, check), asio::use_future);
  // Returns when the context has no work left, so the future is ready by then. A lost wake-up
  // would hold it here until the deadline.
  io.run();
  return future.get();
}

TEST(WaitWithDeadline, ADeadlineInThePastGivesExactlyOneLastCheck) {
  WaiterRegistry registry;
  std::vector<Call> calls;
  // `last` is computed before each check, so a deadline already passed makes the first check the
  // final one and no sleep takes place.
  auto outcome = run_wait(registry, key_a, Clock::now() - 1s,
                          [&](bool last) -> asio::awaitable<CheckResult<int>> {
                            calls.push_back({last});
                            co_return PollStep<int>::done(7);
                          });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 7);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].last);
}

TEST(WaitWithDeadline, AnErrorOfTheCheckEndsTheWait) {
  WaiterRegistry registry;
  int calls = 0;
  // With an hour to the deadline, a loop that slept after an error instead of returning it would
  // stall the test.
  auto outcome =
      run_wait(registry, key_a, Clock::now() + 1h, [&](bool) -> asio::awaitable<CheckResult<int>> {
        ++calls;
        co_return std::unexpected(make_api_error(404, "not_found", "gone"));
      });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "not_found");
  EXPECT_EQ(calls, 1);
}

// The second check's `last` tells whether the sleep ended by a wake-up
// (false) or at the deadline (true); the deadline is far away when the
// test expects a wake-up, so a lost one cannot pass unnoticed.
TEST(WaitWithDeadline, WhatEndsTheSleepAfterTheFirstCheck) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_in;
    // Done during the first check, besides answering `Wait` or `WaitUntil`.
    std::function<void(WaiterRegistry&)> during_check;
    // Empty means the check answers `Wait`. The sleep ends at the earlier of this and the
    // deadline: 20 ms against 3600 s wakes early with `last` false, 3600 s against 50 ms wakes at
    // the deadline with `last` true.
    std::optional<std::chrono::milliseconds> wait_until_in;
    bool second_is_last;
  };
  const std::vector<Case> cases = {
      {"a wake-up of the key during the check", 3600s, [](auto& r) { r.wake(key_a); }, {}, false},
      {"a wake-all during the check", 3600s, [](auto& r) { r.wake_all(); }, {}, false},
      {"a wake-up of another key", 50ms, [](auto& r) { r.wake(key_b); }, {}, true},
      {"nothing, until the deadline", 50ms, [](auto&) {}, {}, true},
      {"a WaitUntil instant before the deadline", 3600s, [](auto&) {}, 20ms, false},
      {"a WaitUntil instant after the deadline", 50ms, [](auto&) {}, 3600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaiterRegistry registry;
    // Keeps key_b's waiter alive, so that `wake(key_b)` really wakes something and the case shows
    // that the keys are separate.
    auto other = registry.get_or_create(key_b);
    std::vector<Call> calls;
    auto outcome =
        run_wait(registry, key_a, Clock::now() + c.deadline_in,
                 [&](bool last) -> asio::awaitable<CheckResult<int>> {
                   calls.push_back({last});
                   if (calls.size() == 2) co_return PollStep<int>::done(2);
                   // Runs after the loop armed and before it sleeps. A wake of key_a here moves
                   // its count from 0 to 1, and the sleep, armed at 0, returns at once.
                   c.during_check(registry);
                   if (c.wait_until_in)
                     co_return PollStep<int>::wait_until(Clock::now() + *c.wait_until_in);
                   co_return PollStep<int>::wait();
                 });
    ASSERT_TRUE(outcome);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].last);
    EXPECT_EQ(calls[1].last, c.second_is_last);
  }
}

TEST(WaitWithDeadline, AWakeBeforeTheWaitArmedIsNotSeen) {
  WaiterRegistry registry;
  auto held = registry.get_or_create(key_a);
  // Raises the count to 1 before the wait arms, so it arms at 1 and sees no change. `held` keeps
  // this waiter alive; a fresh one would start at 0 and the test would prove nothing.
  held->wake();
  std::vector<Call> calls;
  auto outcome = run_wait(registry, key_a, Clock::now() + 50ms,
                          [&](bool last) -> asio::awaitable<CheckResult<int>> {
                            calls.push_back({last});
                            if (last) co_return PollStep<int>::done(1);
                            co_return PollStep<int>::wait();
                          });
  ASSERT_TRUE(outcome);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].last);
}

TEST(WaitWithDeadline, OneWakeReleasesEveryWaitOnTheKey) {
  WaiterRegistry registry;
  asio::io_context io;
  constexpr int kWaits = 50;
  std::atomic<int> asleep{0};
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < kWaits; ++i) {
    // Each wait has its own counter, shared through a pointer because the check object is passed
    // on by value.
    auto checks = std::make_shared<int>(0);
    futures.push_back(asio::co_spawn(
        io,
        wait_with_deadline<int>(registry, key_a, Clock::now() + 1h,
                                [checks, &asleep](bool) -> asio::awaitable<CheckResult<int>> {
                                  if (++*checks == 2) co_return PollStep<int>::done(*checks);
                                  // Counted before the task is really asleep, so the loop below
                                  // also asks the waiter for its listed sleepers; that way all 50
                                  // are asleep when the wake comes.
                                  ++asleep;
                                  co_return PollStep<int>::wait();
                                }),
        asio::use_future));
  }
  // Every wait checks once and goes to sleep; then one wake-up.
  while (asleep.load() < kWaits || registry.get_or_create(key_a)->sleepers() < kWaits) io.run_one();
  EXPECT_TRUE(registry.wake(key_a));
  std::vector<std::thread> threads;
  // The wake only posts the resumptions. Four threads then run them side by side, so that the
  // cleanup after each sleep can contend for the waiter's mutex.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& f : futures) {
    auto outcome = f.get();
    ASSERT_TRUE(outcome);
    // The value is the wait's number of checks: one before the sleep and one after it.
    EXPECT_EQ(*outcome, 2);
  }
}

TEST(WaitWithDeadline, CancellingTheWaitEndsItAtOnceAndReleasesTheWaiter) {
  WaiterRegistry registry;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  bool checked = false;
  asio::co_spawn(io,
                 wait_with_deadline<int>(registry, key_a, Clock::now() + 1h,
                                         [&](bool) -> asio::awaitable<CheckResult<int>> {
                                           checked = true;
                                           co_return PollStep<int>::wait();
                                         }),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, Outcome) { ended.set_value(e); }));
  // Weak, so the test does not itself keep the waiter alive. The loop waits for `checked` first
  // and then for a listed sleeper, so the cancellation hits a task that is asleep.
  std::weak_ptr<Waiter> waiter;
  while (!checked || (waiter = registry.get_or_create(key_a)).lock()->sleepers() == 0) io.run_one();
  // Makes the sleeper finish with operation_aborted; the resumption is only posted and runs in
  // `io.run()` below.
  cancel.emit(asio::cancellation_type::terminal);
  // Returns only when nothing of the wait is left: a timer it left behind
  // would keep the context busy for an hour.
  io.run();
  // `sleep` throws and `wait_with_deadline` lets it through, so a cancellation arrives as an
  // exception and not as an `Outcome` error.
  auto error = ended.get_future().get();
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The coroutine's own reference was the last one, and it goes with its frame.
  EXPECT_TRUE(waiter.expired()) << "the wait still holds its waiter";
}

// ---------------------------------------------------------- the wake loop

TEST(WakeLoop, FallingBehindTheChannelWakesEveryWaiter) {
  // No payload sent below names key_a, so a second check long before the one-hour deadline has to
  // come from waking every waiter.
  auto registry = std::make_shared<WaiterRegistry>();
  auto hub = store::new_notification_hub();
  asio::io_context io;
  start_waiter_wake_loop(io.get_executor(), hub, registry);
  // Written by the coroutine and read by the test without a lock: both run on the one thread that
  // drives `io`.
  std::vector<Call> calls;
  auto future =
      asio::co_spawn(io,
                     wait_with_deadline<int>(*registry, key_a, Clock::now() + 1h,
                                             [&](bool last) -> asio::awaitable<CheckResult<int>> {
                                               calls.push_back({last});
                                               if (calls.size() == 2)
                                                 co_return PollStep<int>::done(1);
                                               co_return PollStep<int>::wait();
                                             }),
                     asio::use_future);
  while (calls.empty() || registry->get_or_create(key_a)->sleepers() == 0) io.run_one();
  // More than the channel keeps, none of them for key_a, while the loop
  // does not run.
  for (std::size_t i = 0; i <= store::notify_channel_capacity + 10; ++i)
    store::dispatch_notification(hub, WAKE_CHANNEL, Uuid::v7().to_string());
  while (future.wait_for(0s) != std::future_status::ready) io.run_one();
  // The stepping stops with the wait, not with the context, so the test does not depend on the
  // wake loop ending.
  ASSERT_TRUE(future.get());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].last);
}

TEST(WakeLoop, APublishedKeyWakesItsWait) {
  auto registry = std::make_shared<WaiterRegistry>();
  auto hub = store::new_notification_hub();
  asio::io_context io;
  start_waiter_wake_loop(io.get_executor(), hub, registry);
  std::vector<Call> calls;
  auto future =
      asio::co_spawn(io,
                     wait_with_deadline<int>(*registry, key_a, Clock::now() + 1h,
                                             [&](bool last) -> asio::awaitable<CheckResult<int>> {
                                               calls.push_back({last});
                                               if (calls.size() == 2)
                                                 co_return PollStep<int>::done(1);
                                               co_return PollStep<int>::wait();
                                             }),
                     asio::use_future);
  while (calls.empty() || registry->get_or_create(key_a)->sleepers() == 0) io.run_one();
  // Nobody holds a waiter for key_b, so this payload has nothing to wake; the one for key_a must
  // still be handled after it.
  store::dispatch_notification(hub, WAKE_CHANNEL, key_b.to_string());
  store::dispatch_notification(hub, WAKE_CHANNEL, key_a.to_string());
  while (future.wait_for(0s) != std::future_status::ready) io.run_one();
  ASSERT_TRUE(future.get());
  ASSERT_EQ(calls.size(), 2u);
  // The published key, not the one-hour deadline, brought the second check.
  EXPECT_FALSE(calls[1].last);
}

}  // namespace
}  // namespace td::api::wait
