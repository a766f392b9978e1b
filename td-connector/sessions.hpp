#pragma once
// Agent sessions users open on the server against one Vector pod: the
// leader takes them by long poll, runs each in a thread of its own and
// posts its outcome back.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <stop_token>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-connector/service.hpp"
#include "td-connector/vector_api.hpp"

namespace td::connector {

inline constexpr std::chrono::seconds kFollowerPollPause{2};
inline constexpr std::chrono::seconds kFailedPollPause{5};

// A tap's parameters from a session body: `seconds` (default 10, kept in
// 1..300), `max_events` (500), `redact` (its strings) and the request
// {outputs_patterns, inputs_patterns, limit (5), interval_ms (500)}.
struct TapParameters {
  std::uint64_t seconds = 10;
  std::uint64_t max_events = 500;
  std::vector<std::string> redact;
  boost::json::object request;
};
TapParameters read_tap_parameters(const boost::json::value& body);

// The unbounded hand-over from a tap to its forwarder.
class TapQueue {
 public:
  void push(boost::json::object record);
  void close();

 private:
  friend void forward_tap_records(ConnectorContext&, std::string_view, TapQueue&,
                                  std::chrono::milliseconds);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<boost::json::object> records_;
  bool closed_ = false;
};

// Posts {"events": batch} at most once per period while records come, and
// the rest once the queue is closed.
void forward_tap_records(ConnectorContext& context, std::string_view id, TapQueue& queue,
                         std::chrono::milliseconds period = std::chrono::seconds(1));

// The tap against a connected pod, its records forwarded while it runs;
// {"events", "redacted", "notifications"} or the stream's error.
ConnectorResult<boost::json::value> run_tap(ConnectorContext& context, std::string_view id,
                                            const VectorApiClient& client, const std::string& pod,
                                            const TapParameters& parameters);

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
