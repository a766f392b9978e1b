#pragma once
// The outside time-series store that agent telemetry goes to: batches are
// forwarded in the background, one at a time, from a small bounded queue
// (a full queue refuses at once; a refused or failed post loses the batch
// and is counted; nothing is retried); history is read back through the
// store's query interface; a deleted tenant's series are deleted there.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-api/permits.hpp"
#include "td-core/http_client.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"

namespace td::api::telemetry {

inline constexpr std::size_t QUEUE_ROOM = 32;
inline constexpr std::size_t QUERY_PERMITS = 8;
inline constexpr std::size_t LARGEST_ANSWER = std::size_t{4} << 20;

class TelemetryStore {
 public:
  // `base_url`: the configured URL without trailing slashes; `token`: the
  // bearer token, if any. Starts the forwarding thread.
  static td::Result<std::shared_ptr<TelemetryStore>, std::string> open(
      std::string base_url, std::optional<std::string> token);
  ~TelemetryStore();
  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;

  const std::string& base_url() const { return base_url_; }

  // Never waits: a full queue drops the batch ("queue_full") and answers
  // 503 "overloaded".
  td::Result<void, ApiError> enqueue(std::string batch);

  // GET base/path?params; the whole answer document when its "status" is
  // "success", else 503 "telemetry.unavailable". Takes no permit.
  td::Result<boost::json::value, ApiError> query(
      std::string_view path, const std::vector<std::pair<std::string, std::string>>& params) const;
  // Each holds one of the 8 query permits; none free: 503 "overloaded".
  // The permits are shared out by the asking flow's tenant and caller.
  td::Result<boost::json::value, ApiError> query_range(const WorkFlow& flow,
                                                       std::string_view promql,
                                                       std::uint32_t minutes,
                                                       std::uint32_t step_seconds);
  td::Result<boost::json::value, ApiError> query_instant(const WorkFlow& flow,
                                                         std::string_view promql);

  // When the agent last sent telemetry (over the last day), or none.
  td::Result<std::optional<core::Timestamp>, ApiError> last_agent_telemetry_at(
      core::AgentKind kind, const core::Uuid& tenant, const core::Uuid& agent) const;

  // Deletes every series of the tenant; the failure's message.
  td::Result<void, std::string> delete_tenant_series(const core::Uuid& tenant) const;

 private:
  TelemetryStore(std::string base_url, core::HttpClient client,
                 std::optional<std::string> authorization);
  void forward();
  std::vector<core::HttpHeaderRef> auth_headers() const;

  std::string base_url_;
  core::HttpClient client_;
  std::optional<std::string> authorization_;  // "Bearer …"
  Permits query_permits_{QUERY_PERMITS};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::thread forwarder_;
};

// Counts a batch in taldrin_telemetry_batches_dropped_total.
void count_dropped(std::string_view reason);

// The instant query behind last_agent_telemetry_at, for one agent.
std::string last_telemetry_query(core::AgentKind kind, const core::Uuid& tenant,
                                 const core::Uuid& agent);

// The time in an instant query's answer: the first series' value, in
// seconds; none when any member is missing or the value is not finite.
std::optional<core::Timestamp> first_sample_time(const boost::json::value& answer);

}  // namespace td::api::telemetry
