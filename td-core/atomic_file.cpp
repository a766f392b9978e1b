#include "td-core/atomic_file.hpp"

#include <fcntl.h>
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
  // A name of its own: two writers never share (and remove) each other's
  // temporary file.
  std::string temp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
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
  if (::close(std::exchange(fd, -1)) != 0) return fail("closing");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("renaming");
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
