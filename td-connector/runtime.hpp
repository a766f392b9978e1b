#pragma once
// Connector mode of the server program: the settings its deployment gives
// it through the environment, and the enrollment client that a Vector
// pod's init container runs against the connector of its namespace.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::connector {

// A failure: its message and the chain of causes below it, outermost first.
struct ConnectorError {
  std::string message;
  std::vector<std::string> causes;

  friend bool operator==(const ConnectorError&, const ConnectorError&) = default;
};

template <class T>
using ConnectorResult = td::Result<T, ConnectorError>;

// The message followed by ": " and each cause in turn.
std::string error_text(const ConnectorError& error);

// Reads an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The real environment.
std::optional<std::string> process_env(std::string_view name);

// ---------------------------------------------------------------------------
// Settings

// An IP address with a port, never a host name.
struct SocketAddress {
  std::string ip;  // as inet_ntop writes it, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::uint32_t scope_id = 0;  // IPv6 only; 0 when none was given

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80". Fails with "invalid
// socket address syntax".
td::Result<SocketAddress> parse_socket_address(std::string_view text);

struct TlsFiles {
  std::string cert;
  std::string key;

  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

struct Label {
  std::string key;
  std::string value;

  friend bool operator==(const Label&, const Label&) = default;
};

// The label that marks the Vector pods a connector manages, unless its
// deployment names another one.
inline constexpr std::string_view kConnectorLabelKey = "taldrin.io/connector";
inline constexpr std::string_view kConnectorLabelValue = "taldrin-connector";

inline constexpr std::string_view kDefaultCacheSecret = "taldrin-connector-cache";
inline constexpr std::string_view kDefaultLease = "taldrin-connector";
inline constexpr std::string_view kDefaultListen = "0.0.0.0:8080";

// Everything connector mode is told by its deployment. The values are
// taken as given; the connector runtime interprets them.
struct ConnectorSettings {
  std::string cache_secret;
  std::string agent_url;
  std::optional<core::WipedText> enrollment_token;
  std::string cluster;
  std::string pod_name;
  std::set<std::string> approved_workloads;
  std::string lease;
  bool restart_pods = false;
  SocketAddress listen;
  std::optional<std::string> ca_cert;
  std::optional<TlsFiles> tls;
  std::string server_image;
  std::string vector_service_account;
  std::string connector_url;  // without trailing "/"
  Label vector_label;
  std::optional<std::int64_t> run_as_user;
  std::vector<std::string> image_pull_secrets;
  std::vector<std::string> workload_images;
  std::set<std::string> protected_secrets;  // with cache_secret and image_pull_secrets
  bool openshift = false;
  std::optional<std::map<std::string, std::string>> route_annotations;
  std::optional<std::map<std::string, std::string>> workload_pod_labels;
  bool pod_monitors = false;
};

// Reads the settings from the environment. A variable that is absent,
// empty or not valid UTF-8 counts as unset. Fails, at the first such
// variable, with "{NAME} is not set" for a missing required one, or with
// "TALDRIN_LISTEN" caused by the address parser's message; any other bad
// value silently counts as unset.
ConnectorResult<ConnectorSettings> read_connector_settings(const EnvLookup& env = process_env);

// ---------------------------------------------------------------------------
// Enrollment of a pod

struct EnrollArgs {
  std::string connector_url;
  std::string token_file;
  std::string out;
};

// How an enrollment run paces itself; the defaults give the connector
// about ten minutes to come up.
struct EnrollPacing {
  int max_attempts = 300;
  std::chrono::milliseconds pause{2'000};             // after each retried attempt
  std::chrono::milliseconds request_timeout{30'000};  // connecting to end of answer
  // Waits `pause`; the calling thread sleeps when none is given.
  std::function<void(std::chrono::milliseconds)> wait;
};

// Where the command's lines go, each given without its newline.
struct EnrollOutput {
  std::function<void(std::string_view)> out;  // the result line
  std::function<void(std::string_view)> err;  // one line per retried attempt
};

// `connector_url` without its trailing "/" characters, then "/enroll".
std::string enrollment_url(std::string_view connector_url);

// The file written first and then renamed over `out`: `out` with its
// extension replaced by "new".
std::string bootstrap_temporary_path(const std::string& out);

// Sends the pod's token (the token file read anew for every attempt) to the
// connector until it answers with the pod's bootstrap, which is written to
// `out` (mode 0600, through a temporary file renamed over it). Retries
// while the connector cannot be reached or answers other than 2xx or 403;
// a 403 ends at once. Blocks for the whole run.
ConnectorResult<void> enroll_pod(const EnrollArgs& args, const EnrollOutput& output,
                                 const EnrollPacing& pacing = {});

}  // namespace td::connector
