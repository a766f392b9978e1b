#pragma once
// The blob store: whole objects (byte strings) under text keys, in a local
// directory or an S3-compatible bucket. Reading a missing object gives
// none and deleting one succeeds, so callers never tell "gone" from
// "never written".
//
// Operations block on file or network I/O: handlers run them on the
// blocking pool (`run_blocking`). One store is shared by every request and
// background task; it locks nothing itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/blob/object_storage.hpp"
#include "td-api/config/blobs.hpp"
#include "td-core/result.hpp"

namespace td::api::blob {

struct BlobEntry {
  // Relative to the store's prefix.
  std::string key;
  std::chrono::system_clock::time_point modified;
  friend bool operator==(const BlobEntry&, const BlobEntry&) = default;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Creates or replaces the object whole.
  virtual Result<void> put(std::string_view key, std::string bytes) = 0;
  // The same from a local file; this one reads it whole, a store that can
  // copies it in pieces.
  virtual Result<void> put_file(std::string_view key, const std::filesystem::path& file);
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // What `get` reads, as a shared byte string that never changes (null for
  // a missing object); a store that keeps its objects in memory hands out
  // its own without a copy.
  virtual Result<std::shared_ptr<const std::string>> get_shared(std::string_view key);
  // Every object under the prefix, as far as possible: one that cannot be
  // deleted is counted and skipped.
  virtual Result<void> delete_prefix(std::string_view prefix) = 0;
  // A missing object counts as deleted.
  virtual Result<void> delete_object(std::string_view key) = 0;
  // Objects under the prefix (whole path segments), in the backend's order.
  virtual Result<std::vector<BlobEntry>> list(std::string_view prefix) = 0;
};

// Puts `prefix` (and a "/") in front of every key and hands the operations
// to an object-storage backend; counts failures in
// taldrin_object_store_errors_total{op}.
class ObjectBlobStore final : public BlobStore {
 public:
  ObjectBlobStore(std::string prefix, std::shared_ptr<ObjectStorage> store)
      : prefix_(std::move(prefix)), store_(std::move(store)) {}

  Result<void> put(std::string_view key, std::string bytes) override;
  Result<void> put_file(std::string_view key, const std::filesystem::path& file) override;
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> delete_prefix(std::string_view prefix) override;
  Result<void> delete_object(std::string_view key) override;
  Result<std::vector<BlobEntry>> list(std::string_view prefix) override;

  const std::string& prefix() const { return prefix_; }

 private:
  ObjectPath location(std::string_view key) const;

  std::string prefix_;
  std::shared_ptr<ObjectStorage> store_;
};

// Adds 1 to taldrin_object_store_errors_total{op} when `error` is present;
// returns it unchanged.
std::optional<Error> count_blob_store_error(std::string_view op, std::optional<Error> error);

// `location` without `prefix` and the slashes after it, when `prefix` is
// not empty and `location` begins with it; otherwise `location` itself.
std::string strip_blob_prefix(std::string_view prefix, std::string_view location);

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// The store the `blobs` section describes. "fs": `dir` is created with
// its parents and the store rooted at its canonical path. "s3": the bucket
// of `[blobs.s3]`, with static credentials from TALDRIN_S3_ACCESS_KEY_ID
// and TALDRIN_S3_SECRET_ACCESS_KEY when both are set, else from the AWS_
// variables. Makes no network request.
// Failures: "unknown blobs.backend {}", "blobs.backend = s3 needs
// [blobs.s3]", "blobs.dir {path}" with the operating system's error as its
// cause, or the backend's own message.
struct SetupError {
  std::string message;
  std::vector<std::string> causes;

  friend bool operator==(const SetupError&, const SetupError&) = default;
};
Result<std::shared_ptr<ObjectBlobStore>, SetupError> build_blob_store(const Blobs& blobs,
                                                                      const EnvLookup& env);

}  // namespace td::api::blob
