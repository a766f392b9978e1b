/*
 * Stores objects as files, reaching each through directory descriptors opened one segment at a
 * time. The operations share open_parent, which yields the directory that holds the object (or,
 * for a listing, the prefix itself), and then act on a single name relative to it. Both ways of
 * writing go through write_object, which fills, syncs and closes a temporary file before renaming
 * it. Listing walks the directories below the prefix and turns file names back into decoded
 * locations.
 */
#include "td-api/blob/fs_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace td::api::blob {

namespace {

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so one owner closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test, moving a descriptor onto itself would close it and lose it.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor over: whoever calls this must close it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The error number comes in as a value because calls made after the failure may change errno.
ObjectError os_error(std::string_view what, const std::string& where, int err) {
  return {ObjectError::Kind::other, fmt::format("{} {}: {}", what, where, std::strerror(err))};
}

ObjectError not_found(const std::string& where) {
  return {ObjectError::Kind::not_found, fmt::format("{}: no such object", where)};
}

ObjectError link_refused(const std::string& where) {
  return {ObjectError::Kind::other,
          fmt::format("{}: a symbolic link in the blob directory is not followed", where)};
}

// `name` must be a single segment, since O_NOFOLLOW guards just the last part of a path. On
// failure the result is negative and errno tells the caller why.
int open_dir_at(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Is `name` in `dir` a symbolic link? (O_NOFOLLOW with O_DIRECTORY may
// report a link as "not a directory".)
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

enum class Walk { existing, create };

// Opens the directory that holds the object: the root, then each segment
// but the last. With Walk::create, missing directories are made.
ObjectResult<Fd> open_parent(const std::filesystem::path& root, const ObjectPath& path,
                             std::size_t depth, Walk walk) {
  // `depth` is how many leading segments to open: for a/b/c, a depth of 2 opens a and then b.
  const std::string where = path.to_string();
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error("opening the blob directory", root, errno));
  for (std::size_t i = 0; i < depth; ++i) {
    const char* name = path.segments()[i].c_str();
    int fd = open_dir_at(dir.get(), name);
    if (fd < 0 && errno == ENOENT && walk == Walk::create) {
      // EEXIST means that another writer made the name first. The open that follows still refuses
      // it if it is a link or not a directory.
      if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error("creating", where, errno));
      fd = open_dir_at(dir.get(), name);
    }
    if (fd < 0) {
      // Saved first, because is_link_at may overwrite errno.
      const int err = errno;
      if (err == ELOOP || is_link_at(dir.get(), name)) return std::unexpected(link_refused(where));
      // ENOTDIR arises when a plain file stands where a directory is needed: with an object "a"
      // stored, nothing can lie at "a/b".
      if (err == ENOENT || err == ENOTDIR) return std::unexpected(not_found(where));
      return std::unexpected(os_error("opening", where, err));
    }
    // The assignment closes the directory above, so a deep path doesn't pile up descriptors.
    dir = Fd(fd);
  }
  return dir;
}

// A temporary file left by a crash is passed over when listing, and no key escapes to its name,
// since a '%' in a key is written "%25".
std::string temporary_name() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) std::abort();
  std::string name = "%tmp.";  // never an escaped segment: "%t" is no escape
  for (unsigned char b : random) name += fmt::format("{:02x}", b);
  return name;
}

// write may take fewer bytes than offered, so what it took is cut off and the rest offered again.
// Empty content succeeds without a call.
ObjectResult<void> write_all(int fd, std::string_view bytes, const std::string& where) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("writing", where, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Files below `dir` (whose decoded location is `base`), depth first; links,
// devices and names that are no escaped segment are passed over.
ObjectResult<void> collect(int dir_fd, const std::string& base, std::vector<ObjectMeta>& out) {
  // closedir closes the descriptor it was given, so it gets a duplicate, and `dir_fd` stays open
  // for the calls below. The two share one read position, so the caller must pass a directory that
  // hasn't been read yet.
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return std::unexpected(os_error("listing", base, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return std::unexpected(os_error("listing", base, errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno alone tells them apart, so it
  // starts at zero and is saved before closedir.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return std::unexpected(os_error("listing", base, read_error));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto decoded = unescape_path_segment(name);
    // This also drops "." and "..", without which the walk would enter itself or climb above the
    // prefix.
    if (!decoded) continue;
    const std::string location = base.empty() ? *decoded : base + "/" + *decoded;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return std::unexpected(os_error("listing", location, errno));
    }
    if (S_ISREG(st.st_mode)) {
      out.push_back({location, modified_time(st)});
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(open_dir_at(dir_fd, name.c_str()));
      if (sub.get() < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(os_error("listing", location, errno));
      }
      // Each level keeps its directory open while the deeper one is walked.
      if (auto deeper = collect(sub.get(), location, out); !deeper) return deeper;
    }
  }
  return {};
}

}  // namespace

// Writes the object through `fill`, which writes its content to the
// descriptor it is given: into a temporary file beside the object, then
// renamed over it.
ObjectResult<void> FsObjectStorage::write_object(
    const ObjectPath& path, const std::function<ObjectResult<void>(int fd)>& fill) {
  const std::string where = path.to_string();
  if (path.empty())
    return std::unexpected(ObjectError{ObjectError::Kind::other, "empty object key"});
  // The empty path was refused above; for it this subtraction would wrap round to a huge depth.
  const std::size_t depth = path.segments().size() - 1;
  auto dir = open_parent(root_, path, depth, Walk::create);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string& name = path.segments().back();
  // The rename would replace a link, not follow it; refusing here makes writing treat links as get
  // does.
  if (is_link_at(dir->get(), name.c_str())) return std::unexpected(link_refused(where));

  const std::string tmp = temporary_name();
  // With O_EXCL a name already in use is an error, so two writers can't share one temporary file.
  Fd file(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (file.get() < 0) return std::unexpected(os_error("writing", where, errno));
  auto written = fill(file.get());
  // The content must be on disk before the rename, or a crash could leave the object's name on an
  // incomplete file.
  if (written && ::fsync(file.get()) != 0)
    written = std::unexpected(os_error("writing", where, errno));
  // close can report a late write error, which the destructor would ignore. After release the
  // destructor has nothing left to close.
  if (written && ::close(file.release()) != 0)
    written = std::unexpected(os_error("writing", where, errno));
  if (written && ::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0)
    written = std::unexpected(os_error("writing", where, errno));
  // Every failure after the file was created ends here. The result of the removal is ignored, so
  // the caller sees the first error.
  if (!written) ::unlinkat(dir->get(), tmp.c_str(), 0);
  return written;
}

ObjectResult<void> FsObjectStorage::put(const ObjectPath& path, std::string bytes) {
  const std::string where = path.to_string();
  return write_object(path, [&](int fd) { return write_all(fd, bytes, where); });
}

ObjectResult<void> FsObjectStorage::put_file(const ObjectPath& path,
                                             const std::filesystem::path& source) {
  const std::string where = path.to_string();
  // Opened before write_object starts, so a missing source creates neither directories nor a
  // temporary file.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error("reading", source.string(), errno));
  return write_object(path, [&](int fd) -> ObjectResult<void> {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("reading", source.string(), errno));
      }
      if (n == 0) return {};
      if (auto w = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)), where); !w)
        return w;
    }
  });
}

ObjectResult<std::string> FsObjectStorage::get(const ObjectPath& path) {
  const std::string where = path.to_string();
  if (path.empty()) return std::unexpected(not_found(where));
  auto dir = open_parent(root_, path, path.segments().size() - 1, Walk::existing);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const char* name = path.segments().back().c_str();
  // A link in the last place fails with ELOOP, which the branch below reports as refused and not
  // as missing.
  Fd file(::openat(dir->get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(link_refused(where));
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(not_found(where));
    return std::unexpected(os_error("reading", where, err));
  }
  struct stat st {};
  // Asked of the open descriptor, so the answer is about the very file read below, even if the
  // name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error("reading", where, errno));
  // A directory is where objects lie, not an object.
  if (S_ISDIR(st.st_mode)) return std::unexpected(not_found(where));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ObjectError{ObjectError::Kind::other, where + ": not a regular file"});
  std::string out;
  // The size just saves reallocations; the loop reads until read returns 0.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("reading", where, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

ObjectResult<void> FsObjectStorage::remove(const ObjectPath& path) {
  const std::string where = path.to_string();
  if (path.empty()) return std::unexpected(not_found(where));
  auto dir = open_parent(root_, path, path.segments().size() - 1, Walk::existing);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(dir->get(), path.segments().back().c_str(), 0) != 0) {
    const int err = errno;
    // A missing object is reported as not_found, not as success, and so is a directory.
    // Directories left empty by a removal stay.
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) return std::unexpected(not_found(where));
    return std::unexpected(os_error("deleting", where, err));
  }
  return {};
}

ObjectResult<std::vector<ObjectMeta>> FsObjectStorage::list(const ObjectPath& prefix) {
  std::vector<ObjectMeta> out;
  // All segments are opened, so the prefix names a whole directory: "a/b" lists "a/b/c" but not
  // "a/bc", and the empty prefix lists everything from the root.
  auto dir = open_parent(root_, prefix, prefix.segments().size(), Walk::existing);
  if (!dir) {
    // A prefix where nothing was stored has an empty listing, which is no error.
    if (dir.error().not_found()) return out;
    return std::unexpected(std::move(dir.error()));
  }
  auto base = unescape_path(prefix.to_string());
  if (auto walked = collect(dir->get(), base.value_or(""), out); !walked)
    return std::unexpected(std::move(walked.error()));
  // The walk's order isn't the order of locations: it takes directory "a" before file "a-b", yet
  // "a-b" sorts before "a/x" because '-' comes before '/'.
  std::sort(out.begin(), out.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return out;
}

}  // namespace td::api::blob
