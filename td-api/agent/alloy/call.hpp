#pragma once
// What each method of the remote-configuration service does before its
// own work: authenticate the Alloy instance, check the media type and
// undo a gzip coding of the body. Decoding is the method's.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/auth.hpp"

namespace td::api::agent::alloy {

struct PreparedCall {
  AgentAuth auth;
  std::string body;  // inflated
};

boost::asio::awaitable<td::Result<PreparedCall, ApiError>> prepare_collector_call(
    std::shared_ptr<state::AppState> state, http::Request& request);

ApiError invalid_message_error(std::string detail);

// The instance's facts member "alloy" as an object (empty when absent or
// of another type).
boost::json::object alloy_facts_of(const store::AgentInstance& agent);

}  // namespace td::api::agent::alloy
