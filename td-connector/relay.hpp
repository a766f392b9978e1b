#pragma once
// The relay's pod endpoints: enrollment of a Vector pod (its projected
// token proven, the pod registered with the server, a relay token of its
// own issued, its bootstrap answered), and the relay of its configuration,
// heartbeats and telemetry with the connector's credential. The last
// configuration of every instance is kept in the cache Secret and served
// "stale" while the server cannot be used.
//
// Every function here blocks on the network: callers run them on threads
// of their own, never on the relay's I/O threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-connector/cache.hpp"
#include "td-connector/service.hpp"

namespace td::connector {

// What a relayed configuration holds where the pod's own token goes.
inline constexpr std::string_view kTokenPlaceholder = "@{taldrin/token}";
inline constexpr std::uint64_t kDefaultPollInterval = 60;

// Header names in lower case, in the order received.
using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

struct RelayAnswer {
  int status = 200;
  std::optional<std::string> content_type;
  RelayHeaders headers;  // beside content-type
  std::string body;
};

// Status, content-type "application/json", {"error": message}.
RelayAnswer error_answer(int status, std::string_view message);

// The token of the first authorization header when it reads "Bearer "
// (this case, one space) and holds only visible ASCII and tabs; trimmed.
std::optional<std::string> bearer_token(const RelayHeaders& headers);

struct AuthenticatedPod {
  std::string name;
  PodEntry entry;
  std::string token;
};

// The pod whose relay token the request bears; the cache is reloaded once
// when it is not found (another replica may have enrolled the pod).
std::optional<AuthenticatedPod> authenticate_pod(ConnectorContext& context,
                                                 const RelayHeaders& headers);

// The bytes as UTF-8 (invalid sequences replaced) with every placeholder
// replaced by the token escaped for a TOML basic string. Where the token
// and the text beside it would spell a placeholder once more, the token's
// characters that a placeholder holds are written as escapes, so that the
// result never holds one.
std::string render_pod_config(std::string_view bytes, std::string_view token);

// GET /config.
RelayAnswer serve_pod_config(ConnectorContext& context, const RelayHeaders& headers);
// POST /heartbeat and /telemetry (`kind` "heartbeat" or "telemetry").
RelayAnswer relay_vector_post(ConnectorContext& context, std::string_view kind,
                              const RelayHeaders& headers, std::string_view body);

// The `token` of an enroll body (an object, or an array of the token
// alone). Refusals are plain text: 415 without a JSON media type, 400 for
// a body that is not one JSON value (a second array element included),
// 422 for JSON that is no enroll body (a repeated `token` included).
td::Result<std::string, RelayAnswer> read_enroll_body(const RelayHeaders& headers,
                                                      std::string_view body);
// POST /enroll with the pod's projected service-account token.
RelayAnswer enroll_pod_token(ConnectorContext& context, std::string_view token);

// "tdp_" and 32 random bytes in lower-case base32 without padding.
std::string new_pod_token();
// 60 when none is known, else clamped into 5..300.
std::uint64_t bootstrap_poll_interval(std::optional<std::uint64_t> known);
// The Vector bootstrap that points Vector's HTTP provider at the relay.
std::string vector_bootstrap(std::string_view connector_url, std::uint64_t poll_interval,
                             std::string_view pod_token);

// The names check_pod takes: the approved workloads, and with workload
// images the workloads the connector applies itself.
std::set<std::string> approved_workload_names(const ConnectorContext& context);

}  // namespace td::connector
