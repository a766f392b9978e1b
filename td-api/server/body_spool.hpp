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

#include "td-api/http/message.hpp"
#include "td-core/hash.hpp"
#include "td-core/result.hpp"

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

// The size of a request's body wherever the listener holds it: its
// spool, or `Request::body`.
inline std::uint64_t request_body_size(const http::Request& request) {
  if (const auto* spooled = request.extensions.get<SpooledBody>(); spooled && spooled->spool)
    return spooled->spool->size();
  return request.body.size();
}

// The folder that one server's spools go in, so that none outlives the
// server: made fresh under `parent` (named "taldrin-uploads-" and a random
// suffix), locked while its holder lives, and removed with its files when
// the last holder lets go. A folder whose server ended without removing it
// (a crash) is no longer locked: claiming a new folder first removes every
// such one under `parent`, while folders of servers still running stay.
class SpoolFolder {
 public:
  static td::Result<std::shared_ptr<SpoolFolder>> claim(const std::filesystem::path& parent);
  ~SpoolFolder();
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  SpoolFolder() = default;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace td::api::server
