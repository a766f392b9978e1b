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
// they are making, has one bound too (`limit`): an answer is made only
// while the bytes held and being made, with what it counts as (its
// route's largest answer, however large), stay within it, or nothing is
// held or made at all; past it the request is refused (503) before its
// answer is made.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace td::api::server {

// The default bound of what all connections hold unsent and make.
inline constexpr std::size_t DEFAULT_UNSENT_TOTAL_BYTES = std::size_t{256} << 20;

class AnswerMemory {
 public:
  explicit AnswerMemory(std::size_t limit = DEFAULT_UNSENT_TOTAL_BYTES) : limit_(limit) {}

  // The bytes that an answer of `route` (its method and path template)
  // still being made counts as, on a connection that holds at most
  // `bound`: the largest answer the route has made, at least a sixteenth
  // of the bound and at most the bound; half the bound for a route that
  // has made none yet.
  std::size_t expected(const std::string& route, std::size_t bound) const;
  // An answer of `route` was made, of `size` bytes.
  void made(const std::string& route, std::size_t size);
  // What an answer of `route` about to be made counts as against the
  // limit: the largest its route has made, however large; `expected` for
  // a route that has made none yet.
  std::size_t counted_as(const std::string& route, std::size_t expected) const;

  // Room for an answer about to be made, counted as `n`: taken when what
  // is held unsent and being made, with it, stays within the limit, or
  // when nothing is; given back once the answer is made (its bytes are
  // then unsent, or gone).
  bool try_make(std::size_t n);
  void made_bytes(std::size_t n) { making_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t making() const { return making_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

  // Answer bytes made and not yet taken, over every connection of the
  // listener.
  void add_unsent(std::size_t n) { unsent_.fetch_add(n, std::memory_order_relaxed); }
  void remove_unsent(std::size_t n) { unsent_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t unsent() const { return unsent_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  // By route (method and template; one entry for every path no route
  // has), so the map has as many entries as the router has routes.
  std::map<std::string, std::size_t, std::less<>> largest_;
  std::atomic<std::size_t> unsent_{0};
  std::atomic<std::size_t> making_{0};
  std::size_t limit_;
};

}  // namespace td::api::server
