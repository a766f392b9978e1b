#include "td-api/server/body_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "td-core/encoding.hpp"
#include "td-core/uuid.hpp"

namespace td::api::server {

std::shared_ptr<BodySpool> BodySpool::open(const std::filesystem::path& dir) {
  std::shared_ptr<BodySpool> spool(new BodySpool());
  spool->path_ = dir / ("td-upload-" + core::Uuid::v7().to_string());
  spool->fd_ = ::open(spool->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
  if (spool->fd_ < 0)
    spool->failure_ = fmt::format("creating {}: {}", spool->path_.string(), std::strerror(errno));
  return spool;
}

BodySpool::~BodySpool() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void BodySpool::write(std::string_view piece) {
  if (failure_) return;
  hasher_.update(piece);
  size_ += piece.size();
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = fmt::format("writing {}: {}", path_.string(), std::strerror(errno));
      return;
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
}

void BodySpool::finish() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && !failure_)
      failure_ = fmt::format("writing {}: {}", path_.string(), std::strerror(errno));
    fd_ = -1;
  }
  const auto digest = hasher_.finish();
  digest_ = core::hex_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace td::api::server
