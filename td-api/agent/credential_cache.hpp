#pragma once
// Which tenant and owner (agent instance or connector) a credential
// belongs to, remembered per process so that a polling agent does not cost
// a platform-wide query on every request. Never the only guard: the
// authenticators still read the owner row in its tenant each time, so a
// stale answer can only point at a row that is then found missing.
//
// An announcement that anything may have changed (the notification
// session was lost, or payloads were) leaves the entries in place but
// unverified: authentication and the serving view no longer trust them
// until the database has confirmed the credential again, while an answer
// that the system gives from memory when the database cannot be reached
// may still use what was last confirmed.
//
// The map is split in shards by digest, each with its own mutex, held only
// for one operation on that shard and never across a database call: every
// agent request looks its credential up here, from all request threads at
// once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"

namespace td::api::agent {

using CredentialDigest = core::Sha256Digest;

struct CredentialOwnerIds {
  core::Uuid tenant_id;
  core::Uuid owner_id;
  friend bool operator==(const CredentialOwnerIds&, const CredentialOwnerIds&) = default;
};

class AgentCredentialCache {
 public:
  using Clock = std::chrono::steady_clock;

  // An entry answers lookups for this long after it was stored.
  static constexpr Clock::duration max_age = std::chrono::seconds(30);
  // An insertion into a cache holding more entries than this empties it
  // first.
  static constexpr std::size_t max_entries = 100'000;

  // The entry's ids when it is verified and younger than max_age at `now`.
  std::optional<CredentialOwnerIds> lookup(const CredentialDigest& digest,
                                           Clock::time_point now = Clock::now()) const;
  // The verified entry's ids whatever its age: a hint only, never an
  // authentication.
  std::optional<CredentialOwnerIds> peek(const CredentialDigest& digest) const;
  // The entry's ids whatever its age, verified or not: what the credential
  // last proved to be, for answers given from memory while the database
  // cannot be asked.
  std::optional<CredentialOwnerIds> last_known(const CredentialDigest& digest) const;
  // Stores (replacing any entry of the digest), verified and stamped `now`.
  void insert(const CredentialDigest& digest, const CredentialOwnerIds& ids,
              Clock::time_point now = Clock::now());
  // Drops the entry of that digest (a credential the database refused).
  void erase(const CredentialDigest& digest);
  // Drops every entry of that owner (after a credential change it may have
  // several digests cached); returns how many.
  std::size_t evict_owner(const core::Uuid& owner_id);
  // Keeps every entry, unverified until it is stored again.
  void mark_all_unverified();
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    CredentialOwnerIds ids;
    Clock::time_point stored_at;
    bool verified = true;
  };
  struct DigestHash {
    std::size_t operator()(const CredentialDigest& d) const noexcept;
  };
  static constexpr std::size_t shard_count = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<CredentialDigest, Entry, DigestHash> entries;
  };
  Shard& shard_of(const CredentialDigest& digest);
  const Shard& shard_of(const CredentialDigest& digest) const;

  std::array<Shard, shard_count> shards_;
  // Entries in all shards, changed under the shard's mutex.
  std::atomic<std::size_t> size_{0};
};

// What one payload of the cache channel does: "credential:" and an owner
// id evicts that owner, "*" (anything may have changed; also sent after
// the notification session was lost) leaves every entry unverified,
// anything else is someone else's.
void apply_cache_payload(AgentCredentialCache& cache, std::string_view payload);

}  // namespace td::api::agent
