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

}  // namespace td::api::server
