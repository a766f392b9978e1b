/*
 * Writes request bodies to files of their own while hashing them, and manages the locked folder
 * meant to contain them. A spool goes through `open`, any number of `write` calls and one
 * `finish`; errors on the way are kept in `failure_` instead of being returned.
 * `SpoolFolder::claim` first sweeps leftovers, then makes, locks and renames a new folder. An
 * flock ends with the process that holds it, which is how a sweep tells an abandoned folder from
 * one in use.
 */
#include "td-api/server/body_spool.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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
  // Hash and size count the piece before it is written, so after a failure they can cover bytes
  // the file lacks: check `failure()` before relying on either.
  hasher_.update(piece);
  size_ += piece.size();
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = fmt::format("writing {}: {}", path_.string(), std::strerror(errno));
      return;
    }
    // A write may be partial: if 4 of 10 bytes went out, the loop goes on with the other 6.
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
}

void BodySpool::finish() {
  if (fd_ >= 0) {
    // Closing can report a write error that came late; an earlier failure is kept over it.
    if (::close(fd_) != 0 && !failure_)
      failure_ = fmt::format("writing {}: {}", path_.string(), std::strerror(errno));
    fd_ = -1;
  }
  const auto digest = hasher_.finish();
  digest_ = core::hex_encode(std::span<const std::uint8_t>(digest));
}

namespace {

constexpr std::string_view kFolderPrefix = "taldrin-uploads-";
// A folder is made under this name (mkdtemp's template) and locked before
// it takes its own, so that no sweep can find it unlocked.
constexpr std::string_view kNewFolderTemplate = ".taldrin-uploads-XXXXXX";

// Removes the folders under `parent` that no running server holds.
void sweep_abandoned(const std::filesystem::path& parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kFolderPrefix)) continue;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Without blocking, this succeeds only if nobody else holds the lock, which then stays ours
    // during the removal.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code removed;
      std::filesystem::remove_all(it->path(), removed);
    }
    ::close(fd);
  }
}

}  // namespace

td::Result<std::shared_ptr<SpoolFolder>> SpoolFolder::claim(const std::filesystem::path& parent) {
  sweep_abandoned(parent);
  std::string staged = (parent / kNewFolderTemplate).string();
  if (::mkdtemp(staged.data()) == nullptr)
    return td::fail(fmt::format("creating a spool folder in {}: {}", parent.string(),
                                std::strerror(errno)));
  std::shared_ptr<SpoolFolder> folder(new SpoolFolder());
  folder->fd_ = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder->fd_ < 0 || ::flock(folder->fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved before rmdir, which may change errno.
    const std::string why = std::strerror(errno);
    ::rmdir(staged.c_str());
    return td::fail(fmt::format("locking the spool folder {}: {}", staged, why));
  }
  const std::string suffix = staged.substr(staged.size() - 6);
  std::filesystem::path named = parent / fmt::format("{}{}", kFolderPrefix, suffix);
  // The lock belongs to the open folder, not its name, so it survives the rename. NOREPLACE makes
  // a taken name an error, where a plain rename could replace an empty folder.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) != 0) {
    const std::string why = std::strerror(errno);
    ::rmdir(staged.c_str());
    return td::fail(fmt::format("naming the spool folder {}: {}", named.string(), why));
  }
  // Set last: until here the destructor only closes the descriptor, hence the explicit rmdir on
  // the failure paths above.
  folder->path_ = std::move(named);
  return folder;
}

SpoolFolder::~SpoolFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Closed after the removal, so the folder stays locked against other sweeps meanwhile.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace td::api::server
