#pragma once
// Rendered artifacts as configuration deliveries read them, remembered per
// process. An artifact is addressed by the SHA-256 of its content within its
// tenant and never rewritten, and the instances that point at one keep it
// in the store, so a remembered copy stays true: a fetch of a known
// artifact costs no database round trip and no inflating.
//
// One mutex guards the map and is held only for one map operation, never
// across a database call.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "td-core/encoding.hpp"
#include "td-core/uuid.hpp"

namespace td::api::agent {

struct CachedArtifact {
  std::string content;                   // inflated text, placeholders unfilled
  std::vector<std::string> secret_refs;  // as the artifact row lists them
};

class ArtifactCache {
 public:
  // More entries than this, or more bytes of content, empty the map at the
  // next insertion.
  static constexpr std::size_t max_entries = 4096;
  static constexpr std::size_t max_bytes = 256u << 20;

  std::shared_ptr<const CachedArtifact> find(const core::Uuid& tenant,
                                             const core::Bytes& hash) const;
  void insert(const core::Uuid& tenant, const core::Bytes& hash,
              std::shared_ptr<const CachedArtifact> artifact);
  void clear();
  std::size_t size() const;

 private:
  struct Key {
    core::Uuid tenant;
    core::Bytes hash;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<const CachedArtifact>, KeyHash> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace td::api::agent
