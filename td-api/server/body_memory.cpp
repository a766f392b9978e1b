#include "td-api/server/body_memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace td::api::server {

std::shared_ptr<BodyMemory> BodyMemory::create(std::size_t limit,
                                               std::optional<std::filesystem::path> spill_parent) {
  std::shared_ptr<BodyMemory> memory(new BodyMemory());
  memory->limit_ = limit;
  memory->parent_ = std::move(spill_parent);
  return memory;
}

bool BodyMemory::try_take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > limit_ || n > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void BodyMemory::take(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }

void BodyMemory::give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

std::optional<std::filesystem::path> BodyMemory::spill_dir() {
  std::lock_guard lock(mutex_);
  if (!claimed_) {
    claimed_ = true;
    std::filesystem::path parent;
    if (parent_) {
      parent = *parent_;
    } else {
      std::error_code ec;
      parent = std::filesystem::temp_directory_path(ec);
      if (ec) parent = "/tmp";
    }
    if (auto folder = SpoolFolder::claim(parent)) folder_ = std::move(*folder);
  }
  if (!folder_) return std::nullopt;
  return folder_->path();
}

bool BodyBytes::try_grow(std::size_t n) {
  if (!memory_->try_take(n)) return false;
  held_ += n;
  return true;
}

void BodyBytes::grow(std::size_t n) {
  memory_->take(n);
  held_ += n;
}

void BodyBytes::release() {
  if (held_ == 0) return;
  memory_->give(held_);
  held_ = 0;
}

void HeldBody::attach(std::shared_ptr<BodyMemory> memory) {
  memory_ = std::move(memory);
  if (memory_) bytes_ = std::make_shared<BodyBytes>(memory_);
}

void HeldBody::write(std::string_view piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  if (spool_) {
    spool_->write(piece);
    return;
  }
  // The budget counts what the text takes in memory: its capacity, which
  // grows by doubling. Without a budget, or with room in it, the bytes stay
  // in memory; a body that finds no room and no spill folder stays there
  // too, counted.
  const std::size_t needed = text_.size() + piece.size();
  if (bytes_ && needed > text_.capacity()) {
    const std::size_t capacity = std::max(needed, 2 * text_.capacity());
    const std::size_t more = capacity - std::min(capacity, bytes_->held());
    if (!bytes_->try_grow(more)) {
      if (spill()) {
        spool_->write(piece);
        return;
      }
      bytes_->grow(more);
    }
    text_.reserve(capacity);
  }
  text_.append(piece);
}

// Moves what is held so far into a new spill file and gives its room
// back; false when no file could be made.
bool HeldBody::spill() {
  const auto dir = memory_->spill_dir();
  if (!dir) return false;
  auto spool = BodySpool::open(*dir);
  if (spool->failure()) return false;
  spool->write(text_);
  std::string().swap(text_);
  bytes_->release();
  spool_ = std::move(spool);
  // The memory it held goes back to the system, not only to the
  // allocator.
  ::malloc_trim(0);
  return true;
}

void HeldBody::drop() {
  std::string().swap(text_);
  spool_.reset();
  if (bytes_) bytes_->release();
  size_ = 0;
}

td::Result<std::string> HeldBody::take(std::shared_ptr<BodyBytes>& counted) {
  // The count goes with the text: what the body keeps is spent.
  counted = std::move(bytes_);
  bytes_ = nullptr;
  size_ = 0;
  if (!spool_) return std::move(text_);
  const std::size_t size = spool_->size();
  spool_->finish();
  if (spool_->failure()) return td::fail(*spool_->failure());
  std::string text;
  const int fd = ::open(spool_->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return td::fail(fmt::format("reading {}: {}", spool_->path().string(), std::strerror(errno)));
  // Counted before it is read, so that bodies still arriving spill.
  if (counted) counted->grow(size);
  text.resize(size);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::read(fd, text.data() + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  spool_.reset();
  if (at != size) return td::fail("the spilled body is shorter than it was written");
  return text;
}

}  // namespace td::api::server
