/*
 * Reads a file to its end through one template, which both public functions call with their own
 * kind of string. The size from fstat serves only to reserve memory; the loop stops when read
 * returns 0, so files reporting size 0 are read too.
 */
#include "td-core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace td::core {
namespace {

std::error_code system_error(int error) { return {error, std::generic_category()}; }

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends the file's bytes to `bytes` (a std::string or a wiped string).
// With `wipe` the read buffer is zeroed before the reader returns.
template <class String>
std::error_code read_into(const std::filesystem::path& path, String& bytes, bool wipe) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return system_error(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return system_error(errno);
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
  if (S_ISREG(info.st_mode) && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  std::error_code failed;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered bytes, so it is simply repeated.
      if (errno == EINTR) continue;
      // Leaves the loop instead of returning, so the buffer is wiped after a failed read as well.
      failed = system_error(errno);
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (wipe) wipe_memory(buffer, sizeof buffer);
  return failed;
}

}  // namespace

td::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  if (auto failed = read_into(path, bytes, false)) return std::unexpected(failed);
  return bytes;
}

td::Result<WipedText, std::error_code> read_whole_secret_file(const std::filesystem::path& path) {
  WipedText bytes;
  if (auto failed = read_into(path, bytes.str(), true)) return std::unexpected(failed);
  return bytes;
}

}  // namespace td::core
