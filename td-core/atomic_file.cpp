#include "td-core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace td::core {

namespace {

std::unexpected<FileWriteError> failure(std::string step, std::filesystem::path path, int err) {
  return std::unexpected(FileWriteError{std::move(step), std::move(path), err});
}

constexpr std::string_view temp_infix = ".tmp-";
constexpr std::size_t temp_suffix_size = 6;  // the XXXXXX mkostemp fills in

// Removes the temporary files of `path` that a writer which died before its
// rename left behind. A live writer holds a lock on its temporary file from
// just after creating it to the rename, so a file whose lock can be taken
// has no writer any more. Failures are ignored: a stale file that stays is
// only clutter.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string prefix = path.filename().string() + std::string(temp_infix);
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + temp_suffix_size || !name.starts_with(prefix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

// A temporary file of a name no other writer uses, locked for as long as it
// is open. A remover that took the name away between the creation and the
// lock makes us start over with another name.
int create_locked_temporary(std::string& temp, const std::string& base) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = base + std::string(temp_infix) + std::string(temp_suffix_size, 'X');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(temp.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

td::Result<void, FileWriteError> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode) {
  namespace fs = std::filesystem;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failure("creating", dir, ec.value());
  }
  // What an earlier writer of this target left when it crashed goes first.
  remove_stale_temporaries(dir, path);
  // A name of its own: two writers never share (or remove) each other's
  // temporary file.
  std::string temp;
  int fd = create_locked_temporary(temp, path.string());
  if (fd < 0) return failure("creating a temporary file beside", path, errno);
  const auto fail = [&](std::string step) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return failure(std::move(step), temp, err);
  };
  // mkostemp gives 0600; set exactly the mode asked for.
  if (::fchmod(fd, mode) != 0) return fail("setting the mode of");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("flushing");
  // Still open, so still locked: no remover takes the file before it is in place.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("renaming");
  if (::close(std::exchange(fd, -1)) != 0) return failure("closing", path, errno);
  // The rename is durable only once the directory is.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return failure("opening", dir, errno);
  const int rc = ::fsync(dir_fd);
  const int err = errno;
  ::close(dir_fd);
  if (rc != 0) return failure("syncing", dir, err);
  return {};
}

}  // namespace td::core
