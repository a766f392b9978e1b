#pragma once
// The running connector: the one context its tasks and relay handlers
// share, loading the cache at start, and the background tasks that keep
// the Lease and enroll the connector.

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "td-connector/cache.hpp"
#include "td-connector/identity.hpp"
#include "td-connector/kube.hpp"
#include "td-connector/lease.hpp"
#include "td-connector/runtime.hpp"
#include "td-connector/upstream.hpp"

namespace td::connector {

inline constexpr std::chrono::seconds kCacheLoadPause{2};
inline constexpr std::chrono::seconds kEnrollmentPause{5};

struct ConnectorContext {
  ConnectorContext(ConnectorSettings settings_, std::shared_ptr<const KubeClient> kube_,
                   std::shared_ptr<UpstreamClient> upstream_)
      : settings(std::move(settings_)),
        cache(settings.cache_secret),
        upstream(std::move(upstream_)),
        kube(std::move(kube_)),
        leadership(std::make_shared<Leadership>(settings.lease, settings.pod_name)),
        signing_keys(std::make_shared<SigningKeyCache>(
            [kube = kube] { return fetch_signing_keys(*kube); })) {}

  ConnectorSettings settings;
  StateCache cache;
  std::shared_ptr<UpstreamClient> upstream;
  std::shared_ptr<const KubeClient> kube;
  std::shared_ptr<Leadership> leadership;
  std::shared_ptr<SigningKeyCache> signing_keys;
  // Condition type to message, sent whole in every report.
  std::mutex conditions_mutex;
  std::map<std::string, std::string, std::less<>> conditions;
};

// With a message: sets the condition; without one: removes it.
void set_condition(ConnectorContext& context, std::string_view type,
                   std::optional<std::string> message);
// The table, in ascending order of type.
std::map<std::string, std::string, std::less<>> conditions(ConnectorContext& context);

// What the connector takes of the server's enrollment answer: the
// credential (required) and the connector's id when it is a UUID.
struct EnrolledConnector {
  core::WipedText credential;
  std::optional<core::Uuid> connector_id;
};
std::optional<EnrolledConnector> read_enroll_answer(const boost::json::value& answer);

// The Kubernetes client from the pod, then the upstream client from the
// settings; the first failure ends the start.
ConnectorResult<std::shared_ptr<ConnectorContext>> build_connector_context(
    ConnectorSettings settings, const EnvLookup& env = process_env);

// Reloads the cache until it loads (warning "loading the cache" and a
// pause of two seconds after each failure); false when stopped first.
bool load_cache(ConnectorContext& context, std::stop_token stop,
                std::chrono::milliseconds pause = kCacheLoadPause);

// A credential in the loaded cache goes into the upstream client.
void adopt_cached_credential(ConnectorContext& context);

// One pass of the enrollment task: the leader with an enrollment token
// enrolls and stores the credential; any other replica adopts the one the
// cache holds.
void enrollment_pass(ConnectorContext& context);

// Passes five seconds apart until the upstream client holds a credential.
void enroll_connector(std::shared_ptr<ConnectorContext> context, std::stop_token stop);

// The tasks that run beside the relay, in their starting order: the Lease
// election, the connector's enrollment, the report loop and the session
// poller. Dropping the value stops them.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(std::shared_ptr<ConnectorContext> context);

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace td::connector
