#pragma once
// What the HTTP/2 connections of one listener hold of answers that their
// clients have not taken, and how large each route's answers have come to
// be. A connection bounds what it holds (ConnectionLimits::
// max_unsent_bytes) before its answers are made: an answer still being
// made is counted as what its route's answers have been, so that a client
// that takes nothing has about the bound made for it, however large the
// answers it asks for.
//
// What all the connections that share it hold unsent, with the answers
// they are making, has one bound too (`limit`): an answer counted past a
// connection's bound (its route's largest answer, however large), and the
// first answers of a route not yet answered, are made only while the
// bytes held and being made, with what it counts as, stay within it, or
// nothing is held or made at all; past it the request is refused (503)
// before its answer is made. Once made, an answer larger than it was
// counted as keeps to the same bound: what it needs more is taken, or,
// when there is no room for it, the answer to a request that changes
// nothing is refused instead of held.
//
// The bound is shared out as the budget of bodies is (body_memory.hpp):
// what is held and made is counted for the caller that asked (the caller
// its head names, or its client's address) and for the caller's tenant
// over all of its callers, and one caller, and one tenant, hold at most a
// share of the bound (ANSWER_SHARE_PARTS: half), so that another tenant's
// answer that fits the rest is made at once, whatever the first holds; an
// answer larger than the share is made only while its caller and its
// tenant hold and make nothing else. A caller without a tenant (a metrics
// scraper, a client that names nobody) has a share of its own.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "td-api/server/caller_accounts.hpp"

namespace td::api::server {

// The default bound of what all connections hold unsent and make.
inline constexpr std::size_t DEFAULT_UNSENT_TOTAL_BYTES = std::size_t{256} << 20;
// A caller, and a tenant, hold at most 1/ANSWER_SHARE_PARTS of the bound.
inline constexpr std::size_t ANSWER_SHARE_PARTS = 2;

// What one caller (or one tenant, over its callers) holds unsent and
// makes of a bound.
struct AnswerAccount {
  std::string key;
  std::atomic<std::size_t> held{0};
  // The tenant the caller works in (null: none); never changes.
  std::shared_ptr<AnswerAccount> tenant;
};

class AnswerMemory {
 public:
  explicit AnswerMemory(std::size_t limit = DEFAULT_UNSENT_TOTAL_BYTES) : limit_(limit) {}

  // The account of the caller named `key` (one the listener chose), of
  // the tenant named `tenant` (none when empty); the same one while
  // anything holds it.
  std::shared_ptr<AnswerAccount> account(std::string_view key, std::string_view tenant = {});

  // The bytes that an answer of `route` (its method and path template)
  // still being made counts as, on a connection that holds at most
  // `bound`: the largest answer the route has made, at least a sixteenth
  // of the bound and at most the bound; half the bound for a route that
  // has made none yet.
  std::size_t expected(const std::string& route, std::size_t bound) const;
  // Whether `route` has made an answer since the bound was made.
  bool known(const std::string& route) const;
  // An answer of `route` was made, of `size` bytes.
  void made(const std::string& route, std::size_t size);
  // What an answer of `route` about to be made counts as against the
  // limit: the largest its route has made, however large; `expected` for
  // a route that has made none yet.
  std::size_t counted_as(const std::string& route, std::size_t expected) const;

  // Room for an answer about to be made for `account`'s caller, counted
  // as `n`: taken when what is held unsent and being made, with it, stays
  // within the limit (or nothing is), and what the caller and its tenant
  // hold, with it, within their shares (or they hold nothing); given back
  // once the answer is made (its bytes are then unsent, or gone).
  bool try_make(AnswerAccount& account, std::size_t n);
  // `n` more for an answer that holds room already (made larger than it
  // was counted as): taken as try_make takes room, except that the room
  // the answer holds, `holding`, counts as nothing else's.
  bool try_grow(AnswerAccount& account, std::size_t holding, std::size_t n);
  void made_bytes(AnswerAccount& account, std::size_t n);
  std::size_t making() const { return making_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // The most one caller, or one tenant, holds and makes (but a lone
  // answer).
  std::size_t share() const { return limit_ / ANSWER_SHARE_PARTS; }

  // Answer bytes made and not yet taken, over every connection of the
  // listener, counted for `account`'s caller.
  void add_unsent(AnswerAccount& account, std::size_t n);
  void remove_unsent(AnswerAccount& account, std::size_t n);
  std::size_t unsent() const { return unsent_.load(std::memory_order_relaxed); }
  // What the caller named `key`, and the tenant named `tenant` (over all
  // of its callers), hold unsent and make.
  std::size_t held_by(std::string_view key);
  std::size_t held_by_tenant(std::string_view tenant);

 private:
  // Whether `n` more, past `holding` of their own, keep the bound and the
  // shares of `account`; `mutex_` held.
  bool fits_locked(const AnswerAccount& account, std::size_t holding, std::size_t n) const;
  void take_locked(AnswerAccount& account, std::size_t n);

  mutable std::mutex mutex_;
  // By route (method and template; one entry for every path no route
  // has), so the map has as many entries as the router has routes.
  std::map<std::string, std::size_t, std::less<>> largest_;
  CallerAccounts<AnswerAccount> accounts_;
  std::atomic<std::size_t> unsent_{0};
  std::atomic<std::size_t> making_{0};
  std::size_t limit_;
};

}  // namespace td::api::server
