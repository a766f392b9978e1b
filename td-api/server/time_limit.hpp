#pragma once
// Deadlines of requests in their handlers, kept without a timer per
// request: requests of one layer share a limit, so each shard's list is in
// deadline order, and one sweeper thread sleeps until the earliest front
// deadline. An expired request's handler is cancelled on its own executor.

#include <chrono>
#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::server {

// A transport's own watch on the time of the request in its handler (one
// timer per connection serves it): the time-limit layer hands its limit
// there instead of running the handler as a task of its own.
class HandlerDeadline {
 public:
  virtual ~HandlerDeadline() = default;
  // From now on the handler is cancelled (terminal, on the caller's own
  // signal) once `at` passes. False when one is held already: the caller
  // then keeps its own time.
  virtual bool start(std::chrono::steady_clock::time_point at) = 0;
  // Ends the watch started; whether the time ran out (and the handler was
  // cancelled) while it was held.
  virtual bool finish() = 0;
};

// In the extensions of a request whose transport keeps handlers' times.
struct HandlerDeadlineRef {
  HandlerDeadline* deadline = nullptr;
};

// Runs the handler with the limit; a handler still running when the limit
// has passed is cancelled (terminal) and the answer is 504 without a body.
// The caller's own cancellation (the client going away) still reaches the
// handler. A request whose transport keeps handlers' times (a
// HandlerDeadlineRef) is timed by it; others by the sweeper.
http::Layer time_limit_layer(std::chrono::steady_clock::duration limit);

}  // namespace td::api::server
