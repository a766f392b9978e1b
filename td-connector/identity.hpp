#pragma once
// Proving who a Vector pod is: its projected service-account token checked
// as a JSON Web Token of the cluster's service-account issuer (keys found by
// OpenID discovery at the API server and kept in one cache per process),
// then its claims held against the live Pod and the approved workloads.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-connector/kube.hpp"
#include "td-connector/runtime.hpp"
#include "td-core/jws.hpp"

namespace td::connector {

// The audience a pod's projected token is minted for.
inline constexpr std::string_view kPodTokenAudience = "taldrin-connector";
// How far past its expiry a token is still taken.
inline constexpr std::chrono::seconds kTokenLeeway{60};
// An unknown key id refreshes the key set at most this often.
inline constexpr std::chrono::seconds kKeyRefreshSpacing{10};
// A key set older than this is fetched again before it is used, so that a
// key the cluster rotated out stops verifying.
inline constexpr std::chrono::hours kKeySetMaxAge{1};

struct NamedRef {
  std::string name;
  std::string uid;

  friend bool operator==(const NamedRef&, const NamedRef&) = default;
};

struct K8sClaims {
  std::string ns;
  std::optional<NamedRef> pod;  // none: the token is not bound to a pod
  NamedRef serviceaccount;

  friend bool operator==(const K8sClaims&, const K8sClaims&) = default;
};

struct Claims {
  K8sClaims kubernetes;
};

struct PodIdentity {
  std::string pod;
  std::string pod_uid;
  std::string service_account;
  std::string workload;  // the StatefulSet's name

  friend bool operator==(const PodIdentity&, const PodIdentity&) = default;
};

// Why a token was not taken: the issuer's keys could not be had (the
// caller answers that it is unavailable), or the token itself is refused.
struct TokenError {
  bool issuer_unavailable = false;
  ConnectorError error;
};

struct SigningKeySet {
  std::string issuer;
  std::map<std::string, core::SigningKey> keys;  // by key id
};

// The key set of a JWK set document: keys without `kid` and keys no public
// key can be made of are skipped; EC keys verify ES256, all others RS256;
// a later key of the same id replaces an earlier one. Fails when the
// document is not an object with a `keys` array.
ConnectorResult<SigningKeySet> read_signing_key_set(std::string issuer,
                                                    const boost::json::value& jwks);

// Discovery ("/.well-known/openid-configuration") and the key set
// ("/openid/v1/jwks") from the API server: "no issuer discovery",
// "discovery without issuer", "no JWKS" or the request's error.
ConnectorResult<SigningKeySet> fetch_signing_keys(const KubeClient& kube);

// The one signing-key slot of the process. A lookup of an unknown key id
// refreshes it, one refresh at a time and at most once every
// kKeyRefreshSpacing; a set older than kKeySetMaxAge is refreshed before
// use. The mutex is never held across a fetch.
class SigningKeyCache {
 public:
  using Fetch = std::function<ConnectorResult<SigningKeySet>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SigningKeyCache(Fetch fetch, Clock clock = std::chrono::steady_clock::now)
      : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

  // Verifies a token's signature and standard claims and reads its claims.
  td::Result<Claims, TokenError> verify(std::string_view token,
                                        std::chrono::system_clock::time_point now);

 private:
  // Fetches a new set unless one is in flight or the last try was too
  // recent; an error only when this call's own fetch failed.
  std::optional<ConnectorError> refresh();

  Fetch fetch_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<SigningKeySet> keys_;
  std::chrono::steady_clock::time_point fetched_at_{};
  std::optional<std::chrono::steady_clock::time_point> last_try_;
  bool in_flight_ = false;
};

// The claims of a token's payload: `kubernetes.io` with `namespace`,
// `serviceaccount` and optional `pod` (`name`, `uid`); a repeated member
// or a missing required one makes them invalid.
ConnectorResult<Claims> read_pod_claims(const boost::json::value& payload);

// The claims against the live Pod (absent: nullopt) and the approved
// StatefulSet names; the error's message is given to the pod unchanged.
ConnectorResult<PodIdentity> check_pod(const K8sClaims& claims, std::string_view ns,
                                       const std::optional<boost::json::value>& pod,
                                       const std::set<std::string>& approved);

}  // namespace td::connector
