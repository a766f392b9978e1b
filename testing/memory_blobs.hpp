/*
 * Keeps objects in an ordered map behind one mutex and serves the blob store interface from it.
 * The overriding methods first pass through call(), which records the call and then fails it if
 * its key was refused, so an operation touches the objects only after that check. The test's own
 * methods, such as put_at, keys and bytes, take the same lock but skip that step: they leave no
 * trace in calls() and work on refused keys too.
 */
#pragma once
// A blob store in memory for tests of code that lists, reads and deletes
// objects: every object has a modification time the test sets, keys can
// be made to fail, and the calls are recorded in order.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "td-api/blob/store.hpp"

namespace td::testing {

class MemoryBlobStore final : public td::api::blob::BlobStore {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Overwrites an existing key, time included; put stamps the current clock instead.
  void put_at(std::string key, std::string bytes, Time modified) {
    std::lock_guard lock(mutex_);
    objects_[std::move(key)] =
        Object{std::make_shared<const std::string>(std::move(bytes)), modified};
  }
  // Every call naming this key (or prefix) fails from now on.
  void refuse(std::string key) {
    std::lock_guard lock(mutex_);
    // Refusal matches the whole string: refusing "a/" fails list("a/") but not get("a/b").
    refused_.insert(std::move(key));
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, object] : objects_) out.push_back(key);
    return out;
  }
  // "get key", "put key", "delete key", "delete_prefix key", "list prefix".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // A missing key and an object without bytes both give an empty string; keys() tells them apart.
  std::string bytes(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    return found == objects_.end() ? std::string() : *found->second.bytes;
  }

  Result<void> put(std::string_view key, std::string bytes) override {
    std::lock_guard lock(mutex_);
    // The result is named for its failing case: it holds a value when the call may go on, hence
    // the negation.
    if (auto refused = call("put", key); !refused) return refused;
    objects_[std::string(key)] = Object{std::make_shared<const std::string>(std::move(bytes)),
                                        std::chrono::system_clock::now()};
    return {};
  }
  Result<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (auto refused = call("get", key); !refused) return std::unexpected(refused.error());
    auto found = objects_.find(std::string(key));
    if (found == objects_.end()) return std::optional<std::string>();
    return std::optional<std::string>(*found->second.bytes);
  }
  // The stored bytes themselves; a later put replaces them, never changes them.
  Result<std::shared_ptr<const std::string>> get_shared(std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Recorded as "get", so calls() does not tell the two ways of reading apart.
    if (auto refused = call("get", key); !refused) return std::unexpected(refused.error());
    auto found = objects_.find(std::string(key));
    if (found == objects_.end()) return std::shared_ptr<const std::string>();
    // Shares ownership, so the caller's bytes outlive a delete or overwrite of the key.
    return found->second.bytes;
  }
  Result<void> delete_prefix(std::string_view prefix) override {
    std::lock_guard lock(mutex_);
    if (auto refused = call("delete_prefix", prefix); !refused) return refused;
    // An empty prefix matches every key and empties the store.
    std::erase_if(objects_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    return {};
  }
  Result<void> delete_object(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (auto refused = call("delete", key); !refused) return refused;
    // Deleting a key that is not there succeeds.
    objects_.erase(std::string(key));
    return {};
  }
  Result<std::vector<td::api::blob::BlobEntry>> list(std::string_view prefix) override {
    std::lock_guard lock(mutex_);
    if (auto refused = call("list", prefix); !refused) return std::unexpected(refused.error());
    std::vector<td::api::blob::BlobEntry> out;
    // Map order makes the listing ascend by key.
    for (const auto& [key, object] : objects_)
      if (key.starts_with(prefix)) out.push_back({key, object.modified});
    return out;
  }

 private:
  struct Object {
    std::shared_ptr<const std::string> bytes;
    Time modified;
  };

  // Callers must already hold mutex_, which is not recursive. Recording comes before the refusal
  // check, so refused calls appear in calls() as well.
  Result<void> call(std::string_view op, std::string_view key) {
    calls_.push_back(std::string(op) + " " + std::string(key));
    if (refused_.contains(std::string(key))) return fail("refused " + std::string(key));
    return {};
  }

  mutable std::mutex mutex_;
  std::map<std::string, Object> objects_;
  std::set<std::string> refused_;
  std::vector<std::string> calls_;
};

}  // namespace td::testing
