#pragma once
// A stand-in Kubernetes API server for the connector's tests, on the test
// server (fake_http.hpp): HTTPS on 127.0.0.1 with a certificate from a
// throwaway CA, namespaced objects kept in memory with a resourceVersion
// (creating an existing object and replacing under a stale version answer
// 409 with a Status), lists by equality label selector, server-side apply
// as a sole field manager has it (the applied object replaces the stored
// one; the server's metadata and the status stay; a changed spec bumps
// metadata.generation), DELETE, bearer token checked on every request, a
// log of requests and of apply bodies, and a hook to answer any request
// differently. OpenShift Routes and Prometheus Operator PodMonitors (with
// the API discovery of monitoring.coreos.com/v1) are served only when
// switched on; every other namespaced kind (Services,
// PodDisruptionBudgets, StatefulSets, ...) is.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "testing/fake_http.hpp"

namespace td::testing {

struct KubeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const;
};

struct KubeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeKube {
 public:
  FakeKube();
  ~FakeKube();
  FakeKube(const FakeKube&) = delete;
  FakeKube& operator=(const FakeKube&) = delete;

  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return ca_pem_; }

  // The bearer token every request must carry.
  void set_token(std::string token);
  // Writes ca.crt, namespace and token into `dir`, as a pod has them.
  void write_service_account(const std::string& dir, const std::string& ns) const;

  // Objects by path ("/api/v1/namespaces/obs/secrets/cache").
  void put_object(const std::string& path, boost::json::value object);
  std::optional<boost::json::value> object(const std::string& path) const;
  void remove_object(const std::string& path);

  // Runs first on every request; an answer given replaces the server's.
  void set_hook(std::function<std::optional<KubeAnswer>(const KubeRequest&)> hook);
  // Answers the server's own way while false; every request is refused
  // at the connection (closed unanswered) while true.
  void set_unreachable(bool unreachable) { server_.set_refusing(unreachable); }

  // Serve route.openshift.io/v1 and monitoring.coreos.com/v1 (its
  // discovery lists podmonitors and podmonitors/status); off, their
  // requests answer 404.
  void serve_routes(bool on);
  void serve_pod_monitors(bool on);

  // Sets the stored object's `status` as its controller would.
  void set_status(const std::string& path, boost::json::value status);
  // The StatefulSet rolled out: every replica of spec.replicas ready and
  // updated, the newest generation observed, one revision.
  void mark_statefulset_ready(const std::string& path);

  // Every apply, in order: the object's path and the body sent.
  struct Applied {
    std::string path;
    boost::json::value body;
  };
  std::vector<Applied> applied() const;

  std::vector<KubeRequest> requests() const;
  // Waits until a request recorded since the last clear_requests matches,
  // its answer given; false when `limit` passed first.
  bool wait_for_request(const std::function<bool(const KubeRequest&)>& match,
                        std::chrono::milliseconds limit);
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

 private:
  explicit FakeKube(TestServerTls tls);
  KubeAnswer answer(const KubeRequest& request);
  KubeAnswer answer_locked(const KubeRequest& request);

  std::string ca_pem_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::string token_ = "kube-token";
  std::map<std::string, boost::json::value> objects_;
  std::uint64_t version_ = 100;
  bool routes_ = false;
  bool pod_monitors_ = false;
  std::function<std::optional<KubeAnswer>(const KubeRequest&)> hook_;
  std::vector<KubeRequest> requests_;
  std::vector<KubeRequest> answered_requests_;
  // Last, so that it stops before the state it answers from goes.
  FakeHttpServer server_;
};

// The stand-in cluster's service-account issuer: a P-256 key "ec-1" and an
// RSA key "rsa-1" that sign projected tokens; `publish` serves its OpenID
// discovery document and key set from a FakeKube.
class ServiceAccountIssuer {
 public:
  static constexpr const char* kIssuer = "https://kubernetes.default.svc.cluster.local";
  static constexpr const char* kEcKid = "ec-1";
  static constexpr const char* kRsaKid = "rsa-1";

  ServiceAccountIssuer();
  ~ServiceAccountIssuer();

  boost::json::value discovery() const;
  boost::json::value jwks() const;
  void publish(FakeKube& kube) const;

  // Compact JWS: "alg" ES256 signs with the P-256 key, RS256 with the RSA
  // key, anything else gets an empty signature; "kid" is the key's unless
  // `header` sets it (null removes it).
  std::string sign(const boost::json::object& claims, boost::json::object header) const;
  // A projected token's claims: iss, aud ["taldrin-connector"], iat now,
  // exp in an hour, and kubernetes.io with namespace, pod and service
  // account (uid "sa-uid").
  boost::json::object pod_claims(const std::string& ns, const std::string& pod,
                                 const std::string& pod_uid, const std::string& account) const;
  std::string pod_token(const std::string& ns, const std::string& pod, const std::string& pod_uid,
                        const std::string& account) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// A Pod of a StatefulSet as the API server lists it: uid, service account,
// the controller owner reference, the IP and a Ready condition.
boost::json::value stateful_pod(const std::string& name, const std::string& uid,
                                const std::string& account, const std::string& statefulset,
                                const std::string& ip = "127.0.0.1");

// A Kubernetes Status body.
std::string kube_status(int code, const std::string& reason, const std::string& message);

}  // namespace td::testing
