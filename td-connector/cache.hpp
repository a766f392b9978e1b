#pragma once
// The connector's persisted record and its home, the cache Secret of its
// namespace: compact JSON, one zstd frame, standard base64 in
// `data.state`. Every change reads the Secret anew and writes it back under
// the resourceVersion read, so that tasks of one process and other
// replicas never lose each other's changes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-connector/kube.hpp"
#include "td-core/uuid.hpp"

namespace td::connector {

// Compressed bytes the Secret may hold (before base64).
inline constexpr std::size_t kMaxCompressedState = 921'600;
// Decompressed bytes a stored record may expand to.
inline constexpr std::size_t kMaxDecompressedState = std::size_t{64} << 20;
inline constexpr int kUpdateAttempts = 8;

struct PodEntry {
  core::Uuid instance;
  std::string token;  // SHA-256 hex of the pod's relay token
  std::string uid;
  std::string workload;

  friend bool operator==(const PodEntry&, const PodEntry&) = default;
};

struct State {
  std::optional<std::string> credential;
  std::optional<core::Uuid> connector_id;
  std::optional<std::uint64_t> poll_interval;
  std::set<std::string> workloads;
  std::map<std::string, PodEntry> pods;
  std::map<core::Uuid, std::string> served;
  std::map<std::string, std::string> configs;

  friend bool operator==(const State&, const State&) = default;
};

// Keys ascending, absent values null, no white space.
std::string state_json(const State& state);
// Keys in any order, unknown keys skipped, a repeated key refused.
ConnectorResult<State> read_state_json(std::string_view json);

// The JSON form compressed into one zstd frame at level 9.
ConnectorResult<std::vector<std::uint8_t>> encode_state(const State& state);
// Decompressed (at most kMaxDecompressedState bytes) and read.
ConnectorResult<State> decode_state(std::span<const std::uint8_t> bytes);

struct CacheSecret {
  State state;
  std::optional<std::string> resource_version;
};

// The record in a Secret object: empty when `data.state` is missing or not
// a string; an error when it is not strict base64, zstd or a State.
ConnectorResult<CacheSecret> parse_cache_secret(const boost::json::value& secret);

std::string cache_secret_path(const KubeClient& kube, std::string_view name);

// The entry, in ascending pod name order, whose `token` equals `token`.
std::optional<std::pair<std::string, PodEntry>> find_pod_by_token(const State& state,
                                                                  std::string_view token);
// SHA-256 of the token, lower-case hex.
std::string pod_token_hash(std::string_view token);
// Drops `configs` entries that no `served` value names.
void prune_configs(State& state);

class StateCache {
 public:
  explicit StateCache(std::string secret_name)
      : secret_name_(std::move(secret_name)), state_(std::make_shared<const State>()) {}

  const std::string& secret_name() const { return secret_name_; }

  // The current record. It never changes once handed out: later changes
  // replace the cache's record instead.
  std::shared_ptr<const State> snapshot() const;
  std::optional<std::string> resource_version() const;

  // Replaces the record with what the Secret holds.
  ConnectorResult<void> reload(const KubeClient& kube);
  // Reads the Secret, applies `mutate` (again on each attempt, to a fresh
  // read), prunes, and writes it back under the resourceVersion read;
  // nothing is written when the record did not change.
  ConnectorResult<State> update(const KubeClient& kube, const std::function<void(State&)>& mutate);

 private:
  ConnectorResult<boost::json::value> read_secret(const KubeClient& kube) const;
  void store(State state, std::optional<std::string> resource_version);

  std::string secret_name_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const State> state_;
  std::optional<std::string> resource_version_;
};

}  // namespace td::connector
