#pragma once
// The bytes of request bodies that the server holds in memory, bounded
// across every connection of every listener that shares one budget: a
// body grows in memory while the budget has room for its next bytes, and
// otherwise goes on in a file of the server's spill folder (the body's
// bytes so far move there too and give their room back). So however many
// bodies the callers keep open, those in memory come to no more than the
// budget.
//
// A handler whose route takes its body in memory gets a spilled body read
// back from its file when the body is complete; those bytes count against
// the budget while the request lives (they may pass it: the budget then
// lets no body still arriving grow in memory until they are gone).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/server/body_spool.hpp"

namespace td::api::server {

class BodyMemory {
 public:
  // `limit` bytes in memory; spilled bodies go in a folder claimed under
  // `spill_parent` (the system's temporary directory when absent) when
  // the first one spills.
  static std::shared_ptr<BodyMemory> create(
      std::size_t limit, std::optional<std::filesystem::path> spill_parent = std::nullopt);

  // Takes `n` bytes when the budget has room for them.
  bool try_take(std::size_t n);
  // Takes `n` bytes whether or not the budget has room.
  void take(std::size_t n);
  void give(std::size_t n);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // The folder spilled bodies go in; none when it could not be made.
  std::optional<std::filesystem::path> spill_dir();

 private:
  BodyMemory() = default;
  std::size_t limit_ = 0;
  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  std::optional<std::filesystem::path> parent_;
  bool claimed_ = false;
  std::shared_ptr<SpoolFolder> folder_;
};

// Bytes of a budget that one body holds, given back when it goes.
class BodyBytes {
 public:
  explicit BodyBytes(std::shared_ptr<BodyMemory> memory) : memory_(std::move(memory)) {}
  ~BodyBytes() { release(); }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;

  bool try_grow(std::size_t n);
  void grow(std::size_t n);
  void release();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<BodyMemory> memory_;
  std::size_t held_ = 0;
};

// The request extension that keeps a body's bytes counted while its
// request lives.
struct HeldBodyBytes {
  std::shared_ptr<BodyBytes> bytes;
};

// One request body as it arrives: in memory while its budget has room,
// else in a spill file. Without a budget it stays in memory.
class HeldBody {
 public:
  HeldBody() = default;
  void attach(std::shared_ptr<BodyMemory> memory);
  void write(std::string_view piece);
  // Forgets what it holds (a body refused or past its limit).
  void drop();
  std::size_t size() const { return size_; }
  bool spilled() const { return spool_ != nullptr; }

  // The whole body, in memory: read back from its file when it spilled.
  // The bytes stay counted in what `counted` then holds; an empty text
  // and a failure when the file cannot be read.
  td::Result<std::string> take(std::shared_ptr<BodyBytes>& counted);

 private:
  bool spill();
  std::shared_ptr<BodyMemory> memory_;
  std::shared_ptr<BodyBytes> bytes_;
  std::string text_;
  std::shared_ptr<BodySpool> spool_;
  std::size_t size_ = 0;
};

}  // namespace td::api::server
