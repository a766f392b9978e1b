#pragma once
// A request body written to a file while it arrives, and hashed on the
// way, for the routes whose bodies may be far larger than a request should
// hold in memory (a catalog bundle). The listener writes it; the handler
// finds it among the request's extensions (`SpooledBody`) with
// `Request::body` left empty. The file goes when the last holder lets go.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/hash.hpp"

namespace td::api::server {

class BodySpool {
 public:
  // A new file in `dir`. One that cannot be made is a spool that keeps
  // nothing and reports the failure.
  static std::shared_ptr<BodySpool> open(const std::filesystem::path& dir);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // After a failure, further pieces are dropped.
  void write(std::string_view piece);
  // Ends the writing: the digest is known from then on.
  void finish();

  // The first failure (creating or writing the file), if any.
  const std::optional<std::string>& failure() const { return failure_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // 64 lower-case hexadecimal digits of the SHA-256 of every piece; empty
  // until finish().
  const std::string& sha256_hex() const { return digest_; }

 private:
  BodySpool() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  core::Sha256 hasher_;
  std::string digest_;
  std::optional<std::string> failure_;
};

// The request extension the listener attaches to a spooled request.
struct SpooledBody {
  std::shared_ptr<BodySpool> spool;
};

}  // namespace td::api::server
