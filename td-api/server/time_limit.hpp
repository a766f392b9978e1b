#pragma once
// Deadlines of requests in their handlers, kept without a timer per
// request: requests of one layer share a limit, so each shard's list is in
// deadline order, and one sweeper thread sleeps until the earliest front
// deadline. An expired request's handler is cancelled on its own executor.

#include <chrono>
#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::server {

// Runs the handler with the limit; a handler still running when the limit
// has passed is cancelled (terminal) and the answer is 504 without a body.
// The caller's own cancellation (the client going away) still reaches the
// handler.
http::Layer time_limit_layer(std::chrono::steady_clock::duration limit);

}  // namespace td::api::server
