#pragma once
// This replica's view of what its polling agents are served: per instance
// the row its last authentication read, its tenant, and that no tap was
// waiting for it. A poll answered from a fresh entry needs no database
// round trip at all.
//
// Kept true by the cache channel: every change to an instance, its
// sessions or actions, or its tenant is announced there when it commits
// (the store's triggers), and drops the entry on every replica. An entry
// answers for at most max_age after its rows were read; the refresher
// re-reads the entries in use (asked for within keep_warm) before that,
// many in one round trip, so that an agent polling in bursts or slower
// than max_age still finds its entry fresh. A read
// that overlapped an announcement of its agent (or of its tenant, or a
// clearing) is not stored, since the rows it got may predate it.
//
// Entries are spread over shards, each behind its own mutex, held only
// for one map operation.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "td-api/agent/credential_cache.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/tenant.hpp"

namespace td::api::agent {

struct ServingEntry {
  store::TenantRecord tenant;
  store::AgentInstance agent;
  // The credential the rows were read for.
  CredentialDigest digest{};
  // Known to have no tap session queued or running when read: only then
  // may a configuration poll be answered from the entry.
  bool tap_idle = true;
};

class AgentServingView {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration max_age = std::chrono::seconds(1);
  // Entries in use this old are re-read by the refresher.
  static constexpr Clock::duration refresh_age = std::chrono::milliseconds(500);
  // An entry counts as in use for this long after it was last asked for
  // (or stored by a poll of its own).
  static constexpr Clock::duration keep_warm = std::chrono::seconds(10);
  static constexpr Clock::duration refresh_interval = std::chrono::milliseconds(200);
  static constexpr std::size_t max_entries = 200'000;

  // Off until something keeps it in step (start_agent_serving_view): a
  // view nobody drops entries from answers nothing and stores nothing.
  void enable() { enabled_.store(true, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Read before the rows an entry will be stored from. Every announcement
  // applied moves it on by one.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // The entry of the agent when it is younger than max_age at `now` and
  // was read for this credential.
  std::shared_ptr<const ServingEntry> lookup(const core::Uuid& agent,
                                             const CredentialDigest& digest,
                                             Clock::time_point now = Clock::now());
  // Stores the entry, stamped `read_at`, unless its agent or tenant was
  // announced (or the view cleared) since `epoch` was read.
  bool insert(ServingEntry entry, std::uint64_t epoch, Clock::time_point read_at = Clock::now());
  // The same for the refresher's re-read: not a use of the entry.
  bool refresh(ServingEntry entry, std::uint64_t epoch, Clock::time_point read_at);

  // An announcement: drops the agent's entry, and any read in flight is
  // not stored.
  void evict_agent(const core::Uuid& agent);
  // Drops the entry only (its rows were found no longer servable).
  void forget(const core::Uuid& agent);
  void evict_tenant(const core::Uuid& tenant);
  void clear();
  std::size_t size() const;

  // The entries in use and at least refresh_age old at `now` (their tenant
  // and agent ids, and credential), each once until it is stored again or
  // ages past max_age; entries not asked for within keep_warm are dropped
  // once past max_age.
  struct Due {
    core::Uuid tenant_id;
    core::Uuid agent_id;
    CredentialDigest digest;
  };
  std::vector<Due> take_due(Clock::time_point now = Clock::now());

  // Counters for tests and benchmarks.
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::shared_ptr<const ServingEntry> entry;
    Clock::time_point read_at;
    Clock::time_point used_at;
    // Handed to the refresher and not stored again yet.
    bool taken = false;
  };
  static constexpr std::size_t SHARDS = 32;
  struct Evicted {
    std::uint64_t epoch = 0;
    Clock::time_point at;
  };
  // Announcements are remembered this long per agent: no read of rows
  // takes longer.
  static constexpr Clock::duration evicted_memory = std::chrono::seconds(10);
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<core::Uuid, Slot> slots;
    std::unordered_map<core::Uuid, Evicted> evicted;
  };
  Shard& shard_of(const core::Uuid& agent) {
    return shards_[std::hash<core::Uuid>{}(agent) % SHARDS];
  }
  // The new epoch.
  std::uint64_t announced();
  bool store(ServingEntry entry, std::uint64_t epoch, Clock::time_point read_at, bool used);

  std::array<Shard, SHARDS> shards_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> epoch_{0};
  // The epoch of the last clearing or tenant announcement.
  std::atomic<std::uint64_t> cleared_epoch_{0};
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> hits_{0};
};

// What one payload of the cache channel does to the view: "agent:<id>" and
// "credential:<id>" drop that agent, "tenant:<id>" the tenant's agents,
// "*" everything.
void apply_serving_payload(AgentServingView& view, std::string_view payload);

}  // namespace td::api::agent
