#include "td-api/server/answer_memory.hpp"

#include <algorithm>

namespace td::api::server {

namespace {

// The least an answer being made counts as: a sixteenth of the bound, so
// that sixteen small answers may be made at once.
constexpr std::size_t kMakingShares = 16;

}  // namespace

std::size_t AnswerMemory::expected(const std::string& route, std::size_t bound) const {
  const std::size_t least = std::max<std::size_t>(1, bound / kMakingShares);
  std::lock_guard lock(mutex_);
  const auto it = largest_.find(route);
  if (it == largest_.end()) return std::max(least, bound / 2);
  return std::clamp(it->second, least, std::max(least, bound));
}

void AnswerMemory::made(const std::string& route, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto [it, added] = largest_.try_emplace(route, size);
  if (!added) it->second = std::max(it->second, size);
}

std::size_t AnswerMemory::counted_as(const std::string& route, std::size_t expected) const {
  std::lock_guard lock(mutex_);
  const auto it = largest_.find(route);
  return it == largest_.end() ? expected : std::max(expected, it->second);
}

bool AnswerMemory::try_make(std::size_t n) {
  std::size_t making = making_.load(std::memory_order_relaxed);
  do {
    const std::size_t held = unsent_.load(std::memory_order_relaxed) + making;
    if (held != 0 && (held > limit_ || n > limit_ - held)) return false;
  } while (!making_.compare_exchange_weak(making, making + n, std::memory_order_relaxed));
  return true;
}

}  // namespace td::api::server
