#pragma once
// The one road to Grafana Cloud's management API: a client opened per
// operation with an access-policy token, requests and their answers read
// within limits (HTTPS only, no redirects followed, 10 s, 1 MiB), Cloud
// error answers turned into texts for people, the IAM read check of a
// stack, the shape check of a pasted token, and the process-wide permits
// that bound concurrent Cloud work, shared out by tenant and caller with a
// wait in turn.
//
// Every failure carries one complete text; the token never appears in one.
// Everything here blocks: run it on the blocking pool, outside any
// transaction.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/config/grafana_cloud.hpp"
#include "td-api/config/ip.hpp"
#include "td-api/outbound.hpp"
#include "td-api/permits.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

inline constexpr std::size_t CLOUD_RESPONSE_LIMIT = 1024 * 1024;
inline constexpr std::chrono::milliseconds CLOUD_REQUEST_TIMEOUT{10'000};
inline constexpr std::size_t CLOUD_PERMITS = 2;
// The longest wait for a Cloud operation permit.
inline constexpr std::chrono::milliseconds CLOUD_PERMIT_WAIT{10'000};
// Tokens of Grafana Cloud access policies, and of a Grafana stack's
// service accounts.
inline constexpr std::string_view CLOUD_ACCESS_POLICY_TOKEN_PREFIX = "glc_";
inline constexpr std::string_view STACK_SERVICE_ACCOUNT_TOKEN_PREFIX = "glsa_";

inline constexpr std::string_view CLOUD_BUSY_TEXT =
    "Cloud provider operations are busy; retry shortly";

class CloudClient {
 public:
  CloudClient(OutboundClient client, std::string base_url, core::WipedText token)
      : client_(std::move(client)), base_url_(std::move(base_url)), token_(std::move(token)) {}

  const OutboundClient& http() const { return client_; }
  const std::string& base_url() const { return base_url_; }
  std::string_view token() const { return token_.view(); }

 private:
  OutboundClient client_;
  std::string base_url_;
  core::WipedText token_;
};

// Checks the Cloud API host against `deny` ("Cloud management endpoint
// denied by egress policy") and builds the client that reaches only the
// addresses the check returned. The token is wiped on every failure.
td::Result<CloudClient> open_cloud_client(std::span<const IpNetwork> deny,
                                          const GrafanaCloud& settings, core::WipedText token);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One request: the caller's query pairs, then region and orgId of the
// target. Nothing for a 404 to GET or DELETE and for a 2xx to DELETE.
td::Result<std::optional<boost::json::value>> cloud_request(
    const CloudClient& client, std::string_view method, std::string_view path,
    const QueryPairs& query, const std::optional<CloudTarget>& target,
    const std::optional<boost::json::value>& body);

td::Result<std::optional<boost::json::value>> cloud_get(const CloudClient& client,
                                                        std::string_view path,
                                                        const std::optional<CloudTarget>& target,
                                                        const QueryPairs& query = {});
td::Result<boost::json::value> cloud_post(const CloudClient& client, std::string_view path,
                                          const std::optional<CloudTarget>& target,
                                          const boost::json::value& body);
td::Result<void> cloud_delete(const CloudClient& client, std::string_view path,
                              const std::optional<CloudTarget>& target);

// The answer to a status outside 2xx (and to a 404 that means more than
// "absent"): the token text, the missing scope, or the status.
std::string cloud_error_text(int status, std::string_view body);

// The answer to a 2xx: exactly one JSON value, else "Invalid Cloud
// management response".
td::Result<boost::json::value> read_cloud_answer(std::string_view body);

// Whether the token may read the stack's access policies.
td::Result<void> verify_cloud_iam(const CloudClient& client, const CloudTarget& target);

// The stack with access_problem set to the IAM check's failure, or absent.
CloudDiscovery check_target_iam(const CloudClient& client, CloudDiscovery stack);

// check_target_iam of every stack, at most four at once, in order.
std::vector<CloudDiscovery> check_stacks_iam(const CloudClient& client,
                                             std::vector<CloudDiscovery> stacks);

// The items of a one-page list answer.
td::Result<std::vector<boost::json::value>> cloud_response_items(const boost::json::value& answer);

// One of the process's two Cloud operation permits, shared out by the
// asking flow's tenant and caller: a free one nobody waits for at once,
// else the caller waits in turn (of the tenant that holds fewest first,
// td-api/permits.hpp) for the next one given back, for `wait` at most;
// then "Cloud provider operations are busy; retry shortly". So a tenant
// that keeps every permit busy leaves another tenant's caller waiting for
// one operation to end. The wait blocks the calling thread: call it on an
// outside-call thread, with no transaction open.
td::Result<Permits::Permit> cloud_busy_error(
    const WorkFlow& flow, std::chrono::steady_clock::duration wait = CLOUD_PERMIT_WAIT);

// Callers waiting for a Cloud operation permit now.
std::size_t cloud_permits_waiting();

// The decimal text of a JSON number the Cloud wrote (a fraction as the
// shortest text that reads back as the same number); none for any other
// value.
std::optional<std::string> cloud_number_text(const boost::json::value& value);

// The organisation id a pasted access-policy token names.
td::Result<std::string> cloud_token_org_id(std::string_view token);

}  // namespace td::api::connections
