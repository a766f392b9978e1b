/*
 * Decides whether an answer may be made, by counting bytes against one limit and against a share
 * of it for the caller and for its tenant. An answer is priced with expected and counted_as, takes
 * room with try_make, asks try_grow when it turns out larger, and gives that room back through
 * made_bytes; add_unsent and remove_unsent count bytes not yet taken. Checking and taking happen
 * under one mutex, while giving back only lowers atomic counters and needs no lock.
 */
#include "td-api/server/answer_memory.hpp"

#include <algorithm>

namespace td::api::server {

namespace {

// The least an answer being made counts as: a sixteenth of the bound, so
// that sixteen small answers may be made at once.
constexpr std::size_t kMakingShares = 16;

// Whether `held` (of which `own` are the asker's own, counting as
// nothing) and `n` more stay within `most`, or nothing else is held.
bool fits(std::size_t held, std::size_t own, std::size_t n, std::size_t most) {
  // The min keeps the unsigned subtraction from wrapping. With 20 held, 10 of it the asker's own,
  // and most at 50, others is 10 and total 20, so 30 more fit and 31 do not.
  const std::size_t others = held - std::min(held, own);
  if (others == 0) return true;
  const std::size_t total = others + own;
  // The first test guards the second: a lone large answer can leave total above most, and most -
  // total would then wrap to a huge room.
  return total <= most && n <= most - total;
}

}  // namespace

std::shared_ptr<AnswerAccount> AnswerMemory::account(std::string_view key,
                                                     std::string_view tenant) {
  std::lock_guard lock(mutex_);
  return accounts_.account(key, tenant);
}

std::size_t AnswerMemory::expected(const std::string& route, std::size_t bound) const {
  // At least 1, since a bound under 16 would divide to zero and an answer would count as nothing.
  const std::size_t least = std::max<std::size_t>(1, bound / kMakingShares);
  std::lock_guard lock(mutex_);
  const auto it = largest_.find(route);
  if (it == largest_.end()) return std::max(least, bound / 2);
  // For a bound of 64, a largest of 300 counts as 64 and one of 2 as 4. The inner max keeps the
  // upper end from falling below the lower when the bound is 0, which clamp does not allow.
  return std::clamp(it->second, least, std::max(least, bound));
}

bool AnswerMemory::known(const std::string& route) const {
  std::lock_guard lock(mutex_);
  return largest_.contains(route);
}

void AnswerMemory::made(const std::string& route, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto [it, added] = largest_.try_emplace(route, size);
  if (!added) it->second = std::max(it->second, size);
}

std::size_t AnswerMemory::counted_as(const std::string& route, std::size_t expected) const {
  std::lock_guard lock(mutex_);
  const auto it = largest_.find(route);
  // Not cut to the connection's bound, unlike expected: a route that once made 300 counts as 300
  // here.
  return it == largest_.end() ? expected : std::max(expected, it->second);
}

bool AnswerMemory::fits_locked(const AnswerAccount& account, std::size_t holding,
                               std::size_t n) const {
  const std::size_t held =
      unsent_.load(std::memory_order_relaxed) + making_.load(std::memory_order_relaxed);
  if (!fits(held, holding, n, limit_)) return false;
  // The caller's and its tenant's shares: one that holds nothing but this
  // answer may make it whatever its size.
  const std::size_t tenant_held =
      account.tenant ? account.tenant->held.load(std::memory_order_relaxed) : 0;
  const std::size_t caller_held = account.held.load(std::memory_order_relaxed);
  // Both must hold nothing else. If one caller holds 80 of a limit of 100, a second caller of its
  // tenant holds 0 itself but still falls through to the share check, and is refused there.
  if (caller_held <= holding && tenant_held <= holding) return true;
  if (!fits(caller_held, holding, n, share())) return false;
  return !account.tenant || fits(tenant_held, holding, n, share());
}

void AnswerMemory::take_locked(AnswerAccount& account, std::size_t n) {
  making_.fetch_add(n, std::memory_order_relaxed);
  account.held.fetch_add(n, std::memory_order_relaxed);
  if (account.tenant) account.tenant->held.fetch_add(n, std::memory_order_relaxed);
}

bool AnswerMemory::try_make(AnswerAccount& account, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!fits_locked(account, 0, n)) return false;
  take_locked(account, n);
  return true;
}

bool AnswerMemory::try_grow(AnswerAccount& account, std::size_t holding, std::size_t n) {
  std::lock_guard lock(mutex_);
  // On refusal the room already held stays counted, so it must still be given back.
  if (!fits_locked(account, holding, n)) return false;
  take_locked(account, n);
  return true;
}

// Takes the whole room at once, grown part included: 10 made and 290 grown go back as 300. Giving
// back more than was taken would wrap the counters.
void AnswerMemory::made_bytes(AnswerAccount& account, std::size_t n) {
  making_.fetch_sub(n, std::memory_order_relaxed);
  account.held.fetch_sub(n, std::memory_order_relaxed);
  if (account.tenant) account.tenant->held.fetch_sub(n, std::memory_order_relaxed);
}

// Counts without checking, so unsent bytes may pass the limit; later checks then refuse.
void AnswerMemory::add_unsent(AnswerAccount& account, std::size_t n) {
  unsent_.fetch_add(n, std::memory_order_relaxed);
  account.held.fetch_add(n, std::memory_order_relaxed);
  if (account.tenant) account.tenant->held.fetch_add(n, std::memory_order_relaxed);
}

void AnswerMemory::remove_unsent(AnswerAccount& account, std::size_t n) {
  unsent_.fetch_sub(n, std::memory_order_relaxed);
  account.held.fetch_sub(n, std::memory_order_relaxed);
  if (account.tenant) account.tenant->held.fetch_sub(n, std::memory_order_relaxed);
}

std::size_t AnswerMemory::held_by(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.caller(key);
  return account ? account->held.load(std::memory_order_relaxed) : 0;
}

std::size_t AnswerMemory::held_by_tenant(std::string_view tenant) {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.tenant(tenant);
  return account ? account->held.load(std::memory_order_relaxed) : 0;
}

}  // namespace td::api::server
