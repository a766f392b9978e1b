#include "td-api/agent/credential_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "td-api/agent/cache_listener.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::agent {
namespace {

using namespace std::chrono_literals;
using Clock = AgentCredentialCache::Clock;

CredentialDigest digest(std::uint32_t n) {
  CredentialDigest d{};
  for (int i = 0; i < 4; ++i)
    d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  d[31] = 0x5a;
  return d;
}

const core::Uuid tenant = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
const core::Uuid owner_a = *core::Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const core::Uuid owner_b = *core::Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

TEST(AgentCredentialCache, EntriesAnswerForThirtySecondsAndPeekIgnoresAge) {
  AgentCredentialCache cache;
  const auto t0 = Clock::now();
  cache.insert(digest(1), {tenant, owner_a}, t0);
  struct Case {
    Clock::duration age;
    bool answers;
  };
  for (const Case c : {Case{0s, true}, Case{29'900ms, true}, Case{30s, false}, Case{1h, false}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    EXPECT_EQ(cache.lookup(digest(1), t0 + c.age).has_value(), c.answers);
  }
  EXPECT_EQ(cache.peek(digest(1)), (CredentialOwnerIds{tenant, owner_a}));
  EXPECT_EQ(cache.lookup(digest(2), t0), std::nullopt);
  // A new lookup's insertion replaces the stale entry.
  cache.insert(digest(1), {tenant, owner_b}, t0 + 40s);
  EXPECT_EQ(cache.lookup(digest(1), t0 + 41s), (CredentialOwnerIds{tenant, owner_b}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(AgentCredentialCache, AnOverfullMapIsEmptiedBeforeTheNextInsertion) {
  AgentCredentialCache cache;
  for (std::uint32_t i = 0; i < AgentCredentialCache::max_entries; ++i)
    cache.insert(digest(i), {tenant, owner_a});
  cache.insert(digest(1'000'000), {tenant, owner_a});
  EXPECT_EQ(cache.size(), AgentCredentialCache::max_entries + 1);  // 100,000 kept
  cache.insert(digest(1'000'001), {tenant, owner_b});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.peek(digest(1'000'001)), (CredentialOwnerIds{tenant, owner_b}));
}

// Request threads insert and look up at once: each digest is counted
// once, however often it is stored again, and an owner's entries go from
// every shard.
TEST(AgentCredentialCache, ConcurrentInsertionsCountEachDigestOnce) {
  AgentCredentialCache cache;
  constexpr std::uint32_t threads = 8, per_thread = 1000;
  std::vector<std::thread> workers;
  for (std::uint32_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::uint32_t i = 0; i < per_thread; ++i) {
          const auto d = digest(t * per_thread + i);
          cache.insert(d, {tenant, t % 2 == 0 ? owner_a : owner_b});
          EXPECT_TRUE(cache.lookup(d).has_value());
        }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(cache.size(), threads * per_thread);
  EXPECT_EQ(cache.evict_owner(owner_a), threads / 2 * per_thread);
  EXPECT_EQ(cache.size(), threads / 2 * per_thread);
  EXPECT_EQ(cache.peek(digest(0)), std::nullopt);
  EXPECT_EQ(cache.peek(digest(per_thread)), (CredentialOwnerIds{tenant, owner_b}));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(AgentCredentialCache, ChannelPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::size_t left;     // of three entries: two of owner a, one of owner b
    std::size_t trusted;  // of those left, the ones authentication may use
  };
  const Case cases[] = {
      {"owner a evicted, every digest of it", "credential:" + owner_a.to_string(), 1, 1},
      {"owner b evicted", "credential:" + owner_b.to_string(), 2, 2},
      {"unknown owner", "credential:" + core::Uuid::v7().to_string(), 3, 3},
      {"invalid id", "credential:not-a-uuid", 3, 3},
      {"prefix alone", "credential:", 3, 3},
      {"anything may have changed", "*", 3, 0},
      {"two stars", "**", 3, 3},
      {"a reconcile request", "reconcile:" + tenant.to_string(), 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentCredentialCache cache;
    cache.insert(digest(1), {tenant, owner_a});
    cache.insert(digest(2), {tenant, owner_a});
    cache.insert(digest(3), {tenant, owner_b});
    apply_cache_payload(cache, c.payload);
    EXPECT_EQ(cache.size(), c.left);
    std::size_t known = 0, trusted = 0;
    for (std::uint32_t n = 1; n <= 3; ++n) {
      known += cache.last_known(digest(n)).has_value();
      trusted += cache.lookup(digest(n)).has_value();
      EXPECT_EQ(cache.peek(digest(n)).has_value(), cache.lookup(digest(n)).has_value()) << n;
    }
    EXPECT_EQ(known, c.left);
    EXPECT_EQ(trusted, c.trusted);
  }
}

// After "anything may have changed" an entry is only what the credential
// last proved to be: authentication looks again, and storing the answer
// trusts the entry once more; evictions and refusals still remove it.
TEST(AgentCredentialCache, UnverifiedEntriesAreKnownButNotTrusted) {
  AgentCredentialCache cache;
  const auto t0 = Clock::now();
  cache.insert(digest(1), {tenant, owner_a}, t0);
  cache.insert(digest(2), {tenant, owner_b}, t0);
  cache.insert(digest(3), {tenant, owner_b}, t0);
  cache.mark_all_unverified();
  EXPECT_EQ(cache.lookup(digest(1), t0), std::nullopt);
  EXPECT_EQ(cache.peek(digest(1)), std::nullopt);
  EXPECT_EQ(cache.last_known(digest(1)), (CredentialOwnerIds{tenant, owner_a}));
  cache.insert(digest(1), {tenant, owner_a}, t0 + 1s);
  EXPECT_EQ(cache.lookup(digest(1), t0 + 1s), (CredentialOwnerIds{tenant, owner_a}));
  EXPECT_EQ(cache.lookup(digest(2), t0 + 1s), std::nullopt);
  EXPECT_EQ(cache.evict_owner(owner_b), 2u);
  EXPECT_EQ(cache.last_known(digest(2)), std::nullopt);
  cache.erase(digest(1));
  cache.erase(digest(1));
  EXPECT_EQ(cache.last_known(digest(1)), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

// The listener task applies what arrives on the cache channel, and a
// receiver that lost payloads trusts no entry until it is confirmed again.
TEST(AgentCacheListener, EvictsOnNoticesAndDistrustsAllAfterLosingSome) {
  boost::asio::io_context io;
  auto hub = store::new_notification_hub();
  auto cache = std::make_shared<AgentCredentialCache>();
  start_agent_cache_listener(io.get_executor(), hub, cache);
  io.poll();  // the task waits for its first payload
  auto run_until = [&](std::size_t size) {
    while (cache->size() != size && io.run_one_for(std::chrono::seconds(30))) {
    }
    return cache->size();
  };
  auto run_until_untrusted = [&](std::uint32_t n) {
    while (cache->peek(digest(n)) && io.run_one_for(std::chrono::seconds(30))) {
    }
    return !cache->peek(digest(n));
  };
  cache->insert(digest(1), {tenant, owner_a});
  cache->insert(digest(2), {tenant, owner_b});
  store::dispatch_notification(hub, CACHE_CHANNEL, "credential:" + owner_a.to_string());
  EXPECT_EQ(run_until(1), 1u);
  EXPECT_TRUE(cache->peek(digest(2)));

  // More than the channel keeps, none of them an eviction: some were lost.
  for (int i = 0; i < 5000; ++i)
    store::dispatch_notification(hub, CACHE_CHANNEL, "reconcile:" + tenant.to_string());
  EXPECT_TRUE(run_until_untrusted(2));
  EXPECT_EQ(cache->last_known(digest(2)), (CredentialOwnerIds{tenant, owner_b}));
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace td::api::agent
