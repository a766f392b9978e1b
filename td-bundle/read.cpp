/*
 * Turns the bytes of a signed, zstd-compressed tar bundle into a directory of checked files, and
 * reads single files back out of it. read_bundle creates the directory and read_into drives the
 * pass: a TarReader pulls from a ZstdStream, the manifest and then the signature are read, and no
 * listed file is opened for writing until the signature, the manifest's rules and the limits have
 * passed. unpack_files then hands content to a FileSink, whose threads hash, write and sync it
 * while unpacking goes on. The sink has to be finished before the outcome is known, and on a
 * failure DirGuard removes the directory.
 */
#include "td-bundle/read.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <iterator>
#include <memory>
#include <set>

#include "td-bundle/tar.hpp"
#include "td-core/encoding.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::bundle {

namespace fs = std::filesystem;

namespace {

// The decompressed stream of one or more zstd frames over bytes in memory.
// After a frame, bytes that do not begin another frame (or a skippable
// frame) end the stream and are left over.
class ZstdStream final : public ByteReader {
 public:
  explicit ZstdStream(std::string_view input)
      : input_(input), dctx_(ZSTD_createDCtx(), &ZSTD_freeDCtx), window_(ZSTD_DStreamInSize()) {}

  // Fills at most n bytes and loops until there is output, so for a nonzero n a result of 0 means
  // the end of the stream. An empty or skippable frame gives no bytes and just sends the loop
  // round to the next frame.
  td::Result<std::size_t, std::string> read(char* out, std::size_t n) override {
    if (!dctx_) return std::unexpected(std::string("out of memory"));
    if (n == 0) return std::size_t{0};
    while (true) {
      if (frame_done_) {
        // Only asked after a finished frame. The very first bytes go to zstd unchecked, so input
        // that is not zstd at all fails with zstd's own error instead of looking like an empty
        // stream.
        if (raw_left() == 0 || !next_is_frame()) return std::size_t{0};
        frame_done_ = false;
      }
      if (in_.pos == in_.size && offset_ < input_.size()) refill();
      // Noted before the call because the decompressor may still hold output when the input has
      // run out. Only no input, no output and an unfinished frame together mean that the stream
      // was cut.
      const bool no_input = in_.pos == in_.size;
      ZSTD_outBuffer ob{out, n, 0};
      std::size_t r = ZSTD_decompressStream(dctx_.get(), &ob, &in_);
      if (ZSTD_isError(r)) return std::unexpected(std::string(ZSTD_getErrorName(r)));
      if (r == 0) frame_done_ = true;
      if (ob.pos > 0) return ob.pos;
      if (no_input && !frame_done_) return std::unexpected(std::string("incomplete zstd frame"));
    }
  }

  // Raw bytes not handed to the decompressor (nor consumed by it).
  std::size_t raw_left() const { return (in_.size - in_.pos) + (input_.size() - offset_); }

 private:
  // Replaces in_, so it may run only once the previous chunk is used up. The chunk is a view into
  // input_, which therefore has to outlive the stream.
  void refill() {
    std::size_t n = std::min(window_, input_.size() - offset_);
    std::string_view chunk = input_.substr(offset_, n);
    in_ = ZSTD_inBuffer{chunk.data(), chunk.size(), 0};
    offset_ += n;
  }

  // Looks at the i-th unconsumed byte without taking it; i must be below raw_left(). The bytes may
  // straddle two chunks: with 1 byte left in in_, peek(2) reads input_[offset_ + 1].
  std::uint8_t peek(std::size_t i) const {
    std::size_t in_left = in_.size - in_.pos;
    if (i < in_left) return static_cast<const std::uint8_t*>(in_.src)[in_.pos + i];
    return static_cast<std::uint8_t>(input_[offset_ + (i - in_left)]);
  }

  bool next_is_frame() const {
    if (raw_left() < 4) return false;
    // Put together byte by byte in little-endian order, because the four bytes may lie on both
    // sides of a chunk edge and need not be aligned.
    std::uint32_t magic =
        static_cast<std::uint32_t>(peek(0)) | (static_cast<std::uint32_t>(peek(1)) << 8) |
        (static_cast<std::uint32_t>(peek(2)) << 16) | (static_cast<std::uint32_t>(peek(3)) << 24);
    return magic == ZSTD_MAGICNUMBER ||
           (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
  }

  std::string_view input_;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx_;
  std::size_t window_;
  std::size_t offset_ = 0;  // input bytes handed out so far
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_done_ = false;
};

// Removes the destination on every failure after it was created.
class DirGuard {
 public:
  explicit DirGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~DirGuard() {
    if (armed_) {
      // A destructor has no way to report a failed removal, and the error that led here is the one
      // the caller needs.
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }
  void release() { armed_ = false; }

 private:
  fs::path dir_;
  bool armed_ = true;
};

// Entry names are raw archive bytes; this makes them fit for an error message by replacing what is
// not UTF-8.
std::string lossy(std::string_view path) { return core::to_valid_utf8(path); }

// The entry's path as a bundle path: plain names joined with "/".
BundleResult<std::string> normalize_entry_path(const TarEntry& entry) {
  // Works on the name alone, without touching the disk. "a/./b" and "a//b" both become "a/b",
  // while "./a", "/a" and "a/../b" are refused rather than resolved, so that the result can be
  // compared directly with the manifest's paths.
  std::string_view raw = entry.path;
  auto unsafe = [&] {
    return std::unexpected(BundleError::archive(fmt::format("unsafe path {}", lossy(raw))));
  };
  if (raw.starts_with('/')) return unsafe();
  std::vector<std::string_view> names;
  std::size_t start = 0;
  bool first = true;
  // With <= a trailing slash still yields its last, empty part: for "a/" the parts are "a" and "",
  // and the empty one is dropped.
  while (start <= raw.size()) {
    std::size_t end = raw.find('/', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (part == "." && first) return unsafe();
    if (part == "..") return unsafe();
    if (!part.empty() && part != ".") {
      // Tested here, before validate_bundle_path, so that bad bytes get a message of their own.
      if (!core::is_valid_utf8(part))
        return std::unexpected(BundleError::archive(fmt::format("non-UTF-8 path {}", lossy(raw))));
      names.push_back(part);
    }
    if (!part.empty()) first = false;
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined.push_back('/');
    joined.append(names[i]);
  }
  // The bundle's own path rules have the last word; they refuse, for one, a name with backslashes,
  // which the split on "/" sees as a single part.
  if (!validate_bundle_path(joined)) return unsafe();
  return joined;
}

// Old tar archives mark a plain file with a NUL type instead of '0'.
bool is_regular(const TarEntry& entry) { return entry.type == '0' || entry.type == '\0'; }

BundleResult<std::string> read_named_entry(TarReader& tar, std::uint64_t limit,
                                           std::string_view name) {
  // Takes exactly the next entry and insists on its name, which fixes the order of the metadata at
  // the head of the archive.
  auto next = tar.next();
  if (!next) return std::unexpected(BundleError::archive(next.error()));
  if (!*next)
    return std::unexpected(BundleError::archive(fmt::format("empty archive, expected {}", name)));
  const TarEntry& entry = **next;
  auto path = normalize_entry_path(entry);
  if (!path) return std::unexpected(std::move(path.error()));
  if (*path != name || !is_regular(entry))
    return std::unexpected(BundleError::archive(
        fmt::format("expected {} as the next entry, found {}", name, core::debug_quote(*path))));
  // The size comes from the archive's header, so it is held against the limit before a string of
  // that size is allocated.
  if (entry.size > limit)
    return std::unexpected(BundleError::limit(fmt::format("{} has {} bytes", name, entry.size)));
  std::string bytes(static_cast<std::size_t>(entry.size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto r = tar.read(bytes.data() + got, bytes.size() - got);
    if (!r) return std::unexpected(BundleError::archive(r.error()));
    got += *r;
  }
  return bytes;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor and the destructor then does nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

BundleResult<void> write_all(int fd, const char* data, std::size_t n, const fs::path& target) {
  // One write may take only part of the data or be interrupted by a signal, so it goes on from
  // where the last one stopped.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BundleError::io(target, os_error_text(errno)));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Hashes and writes the listed files on a thread of its own while the
// caller unpacks what follows, and syncs each complete file on a second
// one, so that decompression, hashing and the disk overlap. Work is done
// in the order handed over; after a failure the rest is only released
// (buffers returned, files closed), and the failure reported is that of
// the earliest file, as if one file had been done after the other.
class FileSink {
 public:
  // The threads are started in the body, after every member they use has been built. The pool is 8
  // buffers of 256 KiB, 2 MiB in all, and buffers_ is not resized later, so the pointers in free_
  // stay valid.
  FileSink() : buffers_(kBuffers, std::vector<char>(kBufferBytes)) {
    for (auto& b : buffers_) free_.push_back(&b);
    writer_ = std::thread([this] { write_files(); });
    syncer_ = std::thread([this] { sync_files(); });
  }
  ~FileSink() { stop(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Lets the unpacker stop early. A false answer may be out of date at once, so only finish()
  // settles the outcome.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // An unused buffer; waits while every buffer is handed over.
  std::vector<char>* take_buffer() {
    // This wait is what holds the unpacker back when the disk is slower than decompression. The
    // buffer must come back through data() or give_back(), or the pool shrinks for good.
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty(); });
    auto* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give_back(std::vector<char>* b) {
    std::lock_guard lock(mutex_);
    free_.push_back(b);
    returned_.notify_one();
  }

  // A file opened for writing; the sink owns the descriptor from here on.
  void begin(int fd, fs::path target, const FileEntry* file, bool executable) {
    // The sink keeps the pointer to the FileEntry, not a copy, so the manifest has to stay in
    // place until the threads have ended.
    push(Job{Job::Begin, fd, std::move(target), file, executable, nullptr, 0});
  }
  void data(std::vector<char>* b, std::size_t n) {
    push(Job{Job::Data, -1, {}, nullptr, false, b, n});
  }
  // The current file is complete: its digest is checked, then it is synced.
  void end() { push(Job{Job::End, -1, {}, nullptr, false, nullptr, 0}); }

  // Waits for everything handed over; the failure to report, if any.
  BundleResult<void> finish() {
    // Both threads are joined after this, so error_ can be read without its mutex.
    stop();
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  static constexpr std::size_t kBuffers = 8;
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  struct Job {
    enum Kind { Begin, Data, End, Stop } kind;
    int fd;
    fs::path target;
    const FileEntry* file;
    bool executable;
    std::vector<char>* buffer;
    std::size_t size;
  };
  struct Sync {
    int fd = -1;  // -1: no more files
    fs::path target;
    bool executable = false;
    std::size_t ordinal = 0;
  };

  void push(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    jobs_queued_.notify_one();
  }
  void push_sync(Sync sync) {
    std::lock_guard lock(mutex_);
    syncs_.push_back(std::move(sync));
    syncs_queued_.notify_one();
  }

  void stop() {
    // The writer goes first because it still queues files for the syncer; a sentinel sent to the
    // syncer earlier could overtake them. The joinable checks make a second call, from the
    // destructor after finish(), do nothing.
    if (writer_.joinable()) {
      push(Job{Job::Stop, -1, {}, nullptr, false, nullptr, 0});
      writer_.join();
    }
    if (syncer_.joinable()) {
      push_sync(Sync{});
      syncer_.join();
    }
  }

  void fail(std::size_t ordinal, BundleError error) {
    std::lock_guard lock(error_mutex_);
    // The threads work on different files at once, so a sync failure of file 3 may arrive after a
    // digest failure of file 5; the lower ordinal replaces the higher.
    if (!error_ || ordinal < error_ordinal_) {
      error_ = std::move(error);
      error_ordinal_ = ordinal;
    }
    failed_.store(true, std::memory_order_release);
  }

  // Carries the state of one file from Begin to End. The ordinal counts files from 1 in archive
  // order and goes along to the syncer, so that failures of both threads can be compared.
  void write_files() {
    int fd = -1;  // of the file being written, until it goes to the syncer
    fs::path target;
    const FileEntry* file = nullptr;
    bool executable = false;
    core::Sha256 digest;
    std::size_t ordinal = 0;
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        jobs_queued_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      switch (job.kind) {
        case Job::Stop:
          // A file that was begun but not ended, as when unpacking stops halfway, still has its
          // descriptor here.
          if (fd >= 0) ::close(fd);
          return;
        case Job::Begin:
          if (fd >= 0) ::close(fd);
          fd = job.fd;
          target = std::move(job.target);
          file = job.file;
          executable = job.executable;
          digest = core::Sha256();
          ++ordinal;
          break;
        case Job::Data:
          if (!failed()) {
            const std::string_view bytes(job.buffer->data(), job.size);
            digest.update(bytes);
            if (auto w = write_all(fd, bytes.data(), bytes.size(), target); !w)
              fail(ordinal, std::move(w.error()));
          }
          // Given back even when the data was skipped after a failure; otherwise the unpacker
          // could wait in take_buffer() for good.
          give_back(job.buffer);
          break;
        case Job::End: {
          const auto sum = digest.finish();
          // After a failure data jobs are skipped, so the digest may cover only part of the file
          // and is not compared.
          if (failed()) {
            ::close(std::exchange(fd, -1));
          } else if (core::hex_encode(std::span<const std::uint8_t>(sum)) != file->sha256) {
            ::close(std::exchange(fd, -1));
            fail(ordinal,
                 BundleError::content(file->path, "SHA-256 does not match the manifest"));
          } else {
            // The exchange leaves -1 behind, so a later Begin or Stop does not close a descriptor
            // that now belongs to the syncer.
            push_sync(Sync{std::exchange(fd, -1), std::move(target), executable, ordinal});
          }
          break;
        }
      }
    }
  }

  void sync_files() {
    while (true) {
      Sync sync;
      {
        std::unique_lock lock(mutex_);
        syncs_queued_.wait(lock, [&] { return !syncs_.empty(); });
        sync = std::move(syncs_.front());
        syncs_.pop_front();
      }
      if (sync.fd < 0) return;
      // Holds the descriptor for the rest of the turn, so that the early continue and the failed
      // calls below close it too.
      Fd fd(sync.fd);
      if (failed()) continue;
      // Reads errno, so it has to run directly after the call that failed.
      auto os_failure = [&] { fail(sync.ordinal, BundleError::io(sync.target, os_error_text(errno))); };
      // The steps run in this order and stop at the first failure. fchmod sets 0755 exactly,
      // whatever the umask took from the mode at open. The result of close is checked because a
      // file system may report a late write error there.
      if (::fsync(fd.get()) != 0) os_failure();
      else if (sync.executable && ::fchmod(fd.get(), 0755) != 0) os_failure();
      else if (::close(fd.release()) != 0) os_failure();
    }
  }

  std::vector<std::vector<char>> buffers_;
  std::vector<std::vector<char>*> free_;
  std::deque<Job> jobs_;
  std::deque<Sync> syncs_;
  std::mutex mutex_;
  std::condition_variable jobs_queued_, syncs_queued_, returned_;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::optional<BundleError> error_;
  std::size_t error_ordinal_ = 0;
  // Joined by stop() before any member is destroyed.
  std::thread writer_, syncer_;
};

// Reads one listed file's content out of the archive into the sink. Stops
// early, successfully, once the sink failed: its failure is the one to report.
BundleResult<void> extract_bundle_file(TarReader& tar, const FileEntry& file,
                                       const fs::path& target, bool executable, FileSink& sink) {
  std::error_code ec;
  fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(BundleError::io(parent, ec));
  // O_NOFOLLOW: nothing in the tree is a link (links are refused), but a
  // link there would still not be followed.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(BundleError::io(target, os_error_text(errno)));
  // From here on an error return needs no close: the descriptor is the sink's, which closes it
  // when stopped.
  sink.begin(fd, target, &file, executable);
  std::uint64_t total = 0;
  bool at_end = false;
  // Never more than one byte past the manifest's size is asked for.
  while (!at_end && total <= file.size) {
    if (sink.failed()) return {};
    std::vector<char>* buffer = sink.take_buffer();
    std::size_t filled = 0;
    while (filled < buffer->size() && total + filled <= file.size) {
      // The extra byte tells an entry of the right size from one that is too long. With size 2 and
      // an entry of 4 bytes, 3 are asked for, total becomes 3 and the entry is refused without
      // reading the rest.
      const std::uint64_t budget = file.size + 1 - (total + filled);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(budget, buffer->size() - filled));
      auto r = tar.read(buffer->data() + filled, want);
      if (!r) {
        sink.give_back(buffer);
        return std::unexpected(BundleError::archive(r.error()));
      }
      if (*r == 0) {
        at_end = true;
        break;
      }
      filled += *r;
    }
    total += filled;
    if (total > file.size) {
      sink.give_back(buffer);
      return std::unexpected(BundleError::content(
          file.path, fmt::format("larger than the {} bytes in the manifest", file.size)));
    }
    // Happens when the size is a multiple of the buffer's: for 262144 bytes the first buffer fills
    // exactly, and a second one is taken only to see the end of the entry.
    if (filled == 0) sink.give_back(buffer);
    else sink.data(buffer, filled);
  }
  // Too long was refused in the loop, so only a short entry gets here. It is not ended in the
  // sink, so its digest is not compared and the size is what gets reported.
  if (total != file.size)
    return std::unexpected(BundleError::content(
        file.path, fmt::format("{} bytes, the manifest says {}", total, file.size)));
  sink.end();
  return {};
}

BundleResult<void> check_limits(const ReaderConfig& config, const Manifest& manifest) {
  // Judges by the manifest's own numbers, so it can refuse before anything is unpacked.
  // extract_bundle_file then holds each entry to its listed size, which makes the sum a bound on
  // what is written.
  if (manifest.files.size() > config.max_files)
    return std::unexpected(BundleError::limit(
        fmt::format("{} files, at most {}", manifest.files.size(), config.max_files)));
  // A sum past 64 bits counts as larger than any limit.
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const auto& f : manifest.files) {
    // For sizes 18446744073709551615 and 1 the sum would wrap to 0. The flag is needed besides the
    // pinned sum, since a limit of UINT64_MAX would not be exceeded by it.
    if (__builtin_add_overflow(sum, f.size, &sum)) {
      sum = UINT64_MAX;
      overflow = true;
      break;
    }
  }
  if (overflow || sum > config.max_total_bytes)
    return std::unexpected(
        BundleError::limit(fmt::format("{} bytes, at most {}", sum, config.max_total_bytes)));
  return {};
}

// Every entry after the signature: a listed file, each once, all of them.
BundleResult<void> unpack_files(TarReader& tar, const Manifest& manifest, const fs::path& dir,
                                const std::set<std::string>& executables, FileSink& sink) {
  // One flag per manifest entry, at the same index; it catches a repeated entry at once and a
  // missing one at the end.
  std::vector<bool> seen(manifest.files.size(), false);
  while (!sink.failed()) {
    auto next = tar.next();
    if (!next) return std::unexpected(BundleError::archive(next.error()));
    if (!*next) break;
    const TarEntry& entry = **next;
    auto path = normalize_entry_path(entry);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!is_regular(entry))
      return std::unexpected(BundleError::content(*path, "not a regular file"));
    const FileEntry* file = find_file_entry(manifest, *path);
    if (file == nullptr)
      return std::unexpected(BundleError::content(*path, "not listed in the manifest"));
    // find_file_entry points into manifest.files, so the distance from its start is the index.
    auto index = static_cast<std::size_t>(file - manifest.files.data());
    if (seen[index]) return std::unexpected(BundleError::content(*path, "appears twice"));
    seen[index] = true;
    if (auto done = extract_bundle_file(tar, *file, dir / *path, executables.contains(*path), sink);
        !done)
      return std::unexpected(std::move(done.error()));
  }
  // The loop may have ended early, which would make unread files look missing; read_into takes the
  // sink's error instead.
  if (sink.failed()) return {};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i])
      return std::unexpected(
          BundleError::content(manifest.files[i].path, "listed in the manifest but missing"));
  }
  return {};
}

BundleResult<Bundle> read_into(const ReaderConfig& config, std::string_view bytes,
                               const fs::path& dir) {
  // A bundle that reads takes every byte, so its digest is that of the
  // whole input: computed beside the unpacking, on a thread of its own.
  auto digest = std::async(std::launch::async, [bytes] { return core::sha256(bytes); });
  ZstdStream zstd(bytes);
  TarReader tar(zstd);

  auto manifest_json = read_named_entry(tar, config.max_metadata_bytes, "manifest.json");
  if (!manifest_json) return std::unexpected(std::move(manifest_json.error()));
  auto manifest = parse_manifest(*manifest_json);
  if (!manifest)
    return std::unexpected(BundleError::manifest("invalid manifest.json: " + manifest.error()));

  auto signature_bytes = read_named_entry(tar, config.max_metadata_bytes, "signature");
  if (!signature_bytes) return std::unexpected(std::move(signature_bytes.error()));
  auto signature = parse_signature_file(*signature_bytes);
  if (!signature)
    return std::unexpected(BundleError::signature("invalid signature file: " + signature.error()));

  // The signature covers the manifest's exact bytes, not its parsed form. Through the digests in
  // the manifest it extends to every listed file, so it has to be verified before those digests
  // are relied on.
  auto key = verify_bundle_signature(config.trusted_keys, *manifest_json, *signature);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(valid.error());
  if (auto within = check_limits(config, *manifest); !within)
    return std::unexpected(within.error());

  std::set<std::string> executables;
  for (const auto& v : manifest->validators) executables.insert(v.path);
  // Declared after the manifest and so destroyed before it, which keeps the FileEntry pointers in
  // the sink's jobs valid on every way out.
  FileSink sink;
  auto unpacked = unpack_files(tar, *manifest, dir, executables, sink);
  // What the sink did came first in the archive, so its failure wins.
  if (auto written = sink.finish(); !written) return std::unexpected(std::move(written.error()));
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  auto zeros = tar.rest_is_zeros();
  if (!zeros) return std::unexpected(BundleError::archive(zeros.error()));
  if (!*zeros) return std::unexpected(BundleError::archive("data after the end of the archive"));
  // Only now does raw_left() mean trailing data: while the stream is still being read, it also
  // counts frames yet to come.
  if (zstd.raw_left() > 0)
    return std::unexpected(BundleError::archive("data after the end of the zstd stream"));

  return Bundle{dir, std::move(*manifest), std::move(*manifest_json), std::move(*key),
                digest.get()};
}

}  // namespace

BundleResult<Bundle> read_bundle(const ReaderConfig& config, std::string_view bytes,
                                 const fs::path& dir) {
  if (config.trusted_keys.empty())
    return std::unexpected(BundleError::signature("no trusted keys configured"));
  // mkdir fails on a path that exists, so the directory is known to be new. The guard comes after
  // it, which keeps a directory that was there before from being removed.
  if (::mkdir(dir.c_str(), 0777) != 0)
    return std::unexpected(BundleError::io(dir, os_error_text(errno)));
  DirGuard guard(dir);
  auto bundle = read_into(config, bytes, dir);
  if (bundle) guard.release();
  return bundle;
}

namespace {

// Absolute paths and climbing segments never name a file of the bundle.
bool stays_beneath(std::string_view path) {
  // Looks at the text only and leaves links to open_beneath. Just a whole part ".." is refused:
  // "a/../b" fails, "a..b" passes.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The file opened below the directory, resolved by the kernel without
// leaving it (no "..", absolute link or magic link on the way); -1 with
// errno otherwise (EXDEV for a path that would leave it).
int open_beneath(const fs::path& dir, std::string_view path) {
  Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return -1;
  // Zeroed first, because openat2 rejects a request with stray values in the fields not used here.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // A string_view need not end in NUL, which the system call relies on.
  const std::string relative(path);
  const int fd =
      static_cast<int>(::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how));
  // close may change errno, and the caller tells a path that leaves the directory (EXDEV) from
  // other failures by it.
  const int error = errno;
  ::close(root.release());
  errno = error;
  return fd;
}

}  // namespace

BundleResult<std::string> read_bundle_file(const Bundle& bundle, std::string_view path) {
  auto not_listed = [&] {
    return std::unexpected(BundleError::content(std::string(path), "not in the bundle"));
  };
  // The path has to pass both tests. The list alone is not enough, because a Bundle can also be
  // filled in by hand with paths that were not validated.
  if (find_file_entry(bundle.manifest, path) == nullptr || !stays_beneath(path)) return not_listed();
  // Used in error messages only; the file is opened relative to the directory.
  fs::path file = bundle.dir / fs::path(std::string(path));
  Fd fd(open_beneath(bundle.dir, path));
  if (fd.get() < 0) {
    if (errno == EXDEV) return not_listed();
    return std::unexpected(BundleError::io(file, os_error_text(errno)));
  }
  // Reads until the end of the file as it is on disk now; size and digest are not compared with
  // the manifest again.
  std::string bytes;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BundleError::io(file, os_error_text(errno)));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

BundleResult<std::string> read_bundle_text(const Bundle& bundle, std::string_view path) {
  auto bytes = read_bundle_file(bundle, path);
  if (!bytes) return bytes;
  // Checks without converting: NUL and other control characters are valid UTF-8 and pass.
  if (!core::is_valid_utf8(*bytes))
    return std::unexpected(BundleError::content(std::string(path), "not UTF-8"));
  return bytes;
}

}  // namespace td::bundle
