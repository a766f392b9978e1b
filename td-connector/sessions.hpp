#pragma once
// Agent sessions users open on the server against one Vector pod: the
// leader takes them by long poll, runs each in a thread of its own and
// posts its outcome back.

#include <memory>
#include <stop_token>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-connector/service.hpp"

namespace td::connector {

inline constexpr std::chrono::seconds kFollowerPollPause{2};
inline constexpr std::chrono::seconds kFailedPollPause{5};

// The session's result value, or its error: the pod read and checked
// against the approved workloads first, then the kind's work.
ConnectorResult<boost::json::value> run_pod_session(ConnectorContext& context,
                                                    const boost::json::value& session);

// POST /agent/v1/connector/sessions/{id}; a post without an answer is
// logged, never repeated; the answer is not read.
void post_session_result(ConnectorContext& context, std::string_view id,
                         const boost::json::object& body);

// One session from start to its final result.
void run_session(std::shared_ptr<ConnectorContext> context, boost::json::value session);

// Long-polls for sessions while leader and enrolled; each session runs
// detached in a thread of its own.
void run_session_poller(std::shared_ptr<ConnectorContext> context, std::stop_token stop);

}  // namespace td::connector
