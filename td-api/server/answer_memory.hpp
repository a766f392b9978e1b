#pragma once
// What the HTTP/2 connections of one listener hold of answers that their
// clients have not taken, and how large each route's answers have come to
// be. A connection bounds what it holds (ConnectionLimits::
// max_unsent_bytes) before its answers are made: an answer still being
// made is counted as what its route's answers have been, so that a client
// that takes nothing has about the bound made for it, however large the
// answers it asks for.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace td::api::server {

class AnswerMemory {
 public:
  // The bytes that an answer of `route` (its method and path template)
  // still being made counts as, on a connection that holds at most
  // `bound`: the largest answer the route has made, at least a sixteenth
  // of the bound and at most the bound; half the bound for a route that
  // has made none yet.
  std::size_t expected(const std::string& route, std::size_t bound) const;
  // An answer of `route` was made, of `size` bytes.
  void made(const std::string& route, std::size_t size);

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
};

}  // namespace td::api::server
