/*
 * Imitates the part of a Kubernetes API server that tests need: JSON objects kept by URL path and
 * changed over HTTPS with a bearer token, plus a service-account issuer that signs tokens and
 * publishes its keys. A request is recorded, offered to the hook, and otherwise answered by
 * answer_locked from the stored objects; tests reach the same store directly through put_object,
 * object and set_status. One counter feeds the resource versions. mutex_ guards the store, the
 * switches and the request lists, and is released while the hook runs.
 */
#include "testing/fake_kube.hpp"

#include <cstring>
#include <fstream>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "testing/jws_keys.hpp"

namespace td::testing {
namespace {

namespace json = boost::json;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("fake kube: " + what); }

// Starts at 1 to step over the leading slash: "/api/v1/pods" gives "api", "v1", "pods". A trailing
// slash gives an empty last part, which path_kind relies on to refuse such paths.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(pos, end - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// Whether the path names a namespaced collection, an object in one, or
// neither.
enum class PathKind { other, collection, object };

// The core API has a prefix of two parts and named groups one of three.
// "/api/v1/namespaces/a/pods" has 2 + 3 parts and is a collection;
// "/apis/apps/v1/namespaces/a/statefulsets/web" has 3 + 4 and is an object. Longer paths, such as
// an object's "/status", are neither.
PathKind path_kind(const std::string& path) {
  const auto parts = split_path(path);
  std::size_t base = 0;
  if (parts.size() >= 2 && parts[0] == "api" && parts[1] == "v1")
    base = 2;
  else if (parts.size() >= 3 && parts[0] == "apis")
    base = 3;
  else
    return PathKind::other;
  // The length is tested first, so that parts[base] exists.
  if (parts.size() < base + 3 || parts[base] != "namespaces") return PathKind::other;
  for (const auto& p : parts)
    if (p.empty()) return PathKind::other;
  if (parts.size() == base + 3) return PathKind::collection;
  if (parts.size() == base + 4) return PathKind::object;
  return PathKind::other;
}


// Returns the first match; a missing parameter and an empty one both give an empty string.
std::string query_value(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    // The pair is split before decoding, so an escaped '=' or '&' inside the value does no harm:
    // "labelSelector=app%3Dweb" gives "app=web". The name is compared undecoded.
    const auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name)
      return percent_decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return {};
}

// Handles comma-separated key=value terms, all of which must hold: "app=web,tier=db" needs both
// labels. An empty selector matches everything, and an object without labels matches no other
// selector.
bool labels_match(const json::value& object, const std::string& selector) {
  if (selector.empty()) return true;
  const json::object* labels = nullptr;
  if (const auto* o = object.if_object())
    if (const auto* m = o->if_contains("metadata"); m && m->is_object())
      if (const auto* l = m->get_object().if_contains("labels"); l && l->is_object())
        labels = &l->get_object();
  std::size_t pos = 0;
  while (pos <= selector.size()) {
    auto comma = selector.find(',', pos);
    if (comma == std::string::npos) comma = selector.size();
    const std::string term = selector.substr(pos, comma - pos);
    const auto eq = term.find('=');
    // A term without '=' makes the whole selector match nothing.
    if (eq == std::string::npos) return false;
    const std::string key = term.substr(0, eq);
    const std::string value = term.substr(eq + 1);
    const auto* v = labels != nullptr ? labels->if_contains(key) : nullptr;
    if (v == nullptr || !v->is_string() || v->get_string() != value) return false;
    pos = comma + 1;
  }
  return true;
}

// Gives a reference for writing, and creates the metadata, or replaces it when it is not an
// object. `object` itself must be a JSON object, or as_object throws; callers check that first.
// The reference points into `object` and must not outlive it.
json::object& metadata_of(json::value& object) {
  auto& m = object.as_object()["metadata"];
  if (!m.is_object()) m = json::object();
  return m.get_object();
}

KubeAnswer json_answer(int status, const json::value& v) { return {status, json::serialize(v)}; }

}  // namespace

// Builds the Status object that goes with a refusal. The code appears in the body as well as in
// the HTTP status, so callers give the same number twice.
std::string kube_status(int code, const std::string& reason, const std::string& message) {
  return json::serialize(json::object{{"kind", "Status"},
                                      {"apiVersion", "v1"},
                                      {"status", "Failure"},
                                      {"message", message},
                                      {"reason", reason},
                                      {"code", code}});
}

// Names were lower-cased when the request was read, so ask in lower case. A missing header looks
// the same as an empty one.
std::string KubeRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeKube::FakeKube() : FakeKube(issue_server_tls("fake kubernetes CA", "kubernetes")) {}

FakeKube::FakeKube(TestServerTls tls)
    : ca_pem_(std::move(tls.ca_pem)),
      server_(ServerOptions{.tls = std::move(tls.identity)}, [this](const SeenRequest& seen) {
        // The path is the target up to the '?'; without one, find gives npos and substr takes the
        // whole target.
        KubeAnswer res = answer(KubeRequest{seen.method, seen.target,
                                            seen.target.substr(0, seen.target.find('?')),
                                            seen.headers, seen.body});
        return Answer{res.status, std::move(res.body), {{"Content-Type", res.content_type}}};
      }) {}

FakeKube::~FakeKube() = default;

void FakeKube::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

// Writes the three files a pod finds in its service-account mount. `dir` must exist, as ofstream
// creates no directories. The token is copied under the lock, and a later set_token does not
// change the file. Readers have to strip the line end after the token and the namespace.
void FakeKube::write_service_account(const std::string& dir, const std::string& ns) const {
  std::string token;
  {
    std::lock_guard lock(mutex_);
    token = token_;
  }
  std::ofstream(dir + "/ca.crt") << ca_pem_;
  std::ofstream(dir + "/namespace") << ns << "\n";
  std::ofstream(dir + "/token") << token << "\n";
}

// Stores without the checks a request goes through: any path will do, and an object already there
// is replaced. JSON objects get a fresh resourceVersion; other values are kept as given.
void FakeKube::put_object(const std::string& path, json::value object) {
  std::lock_guard lock(mutex_);
  if (object.is_object()) metadata_of(object)["resourceVersion"] = std::to_string(++version_);
  objects_[path] = std::move(object);
}

// Returns a copy, so later requests do not change what the caller holds.
std::optional<json::value> FakeKube::object(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void FakeKube::remove_object(const std::string& path) {
  std::lock_guard lock(mutex_);
  objects_.erase(path);
}

// The hook sees requests before the token is checked, and an answer from it leaves the store
// alone.
void FakeKube::set_hook(std::function<std::optional<KubeAnswer>(const KubeRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// While off, paths under the route API answer 404, as on a cluster that lacks it; stored objects
// stay and show again once it is on.
void FakeKube::serve_routes(bool on) {
  std::lock_guard lock(mutex_);
  routes_ = on;
}

void FakeKube::serve_pod_monitors(bool on) {
  std::lock_guard lock(mutex_);
  pod_monitors_ = on;
}

// Replaces the whole status and moves the resourceVersion on, so a PUT that carries the earlier
// version gets a 409. The generation stays, as it follows the spec alone.
void FakeKube::set_status(const std::string& path, json::value status) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end() || !it->second.is_object()) die("no object " + path);
  it->second.as_object()["status"] = std::move(status);
  metadata_of(it->second)["resourceVersion"] = std::to_string(++version_);
}

// Makes the status look like a finished rollout: the observed generation is the current one, the
// replica counts agree, and both revisions are equal. With generation 3 and 2 replicas, the counts
// are 2 and the revisions "rev-3".
void FakeKube::mark_statefulset_ready(const std::string& path) {
  json::value status;
  {
    // set_status locks mutex_ itself, so this scope has to end before the call.
    std::lock_guard lock(mutex_);
    auto it = objects_.find(path);
    if (it == objects_.end() || !it->second.is_object()) die("no object " + path);
    // Stands when the spec names no replicas.
    json::value replicas = 1;
    if (const auto* spec = it->second.as_object().if_contains("spec"))
      if (const auto* r = spec->as_object().if_contains("replicas")) replicas = *r;
    const json::value generation = metadata_of(it->second)["generation"];
    const std::string revision = fmt::format("rev-{}", json::serialize(generation));
    status = json::object{{"observedGeneration", generation},
                          {"replicas", replicas},
                          {"readyReplicas", replicas},
                          {"updatedReplicas", replicas},
                          {"currentRevision", revision},
                          {"updateRevision", revision}};
  }
  set_status(path, std::move(status));
}

// Lists PATCH requests in order of arrival, including those that were refused, since requests are
// recorded before they are answered. A body that does not parse appears as a JSON null.
std::vector<FakeKube::Applied> FakeKube::applied() const {
  std::lock_guard lock(mutex_);
  std::vector<Applied> out;
  for (const auto& r : requests_) {
    if (r.method != "PATCH") continue;
    boost::system::error_code ec;
    json::value body = json::parse(r.body, ec);
    out.push_back({r.path, ec ? json::value() : std::move(body)});
  }
  return out;
}

std::vector<KubeRequest> FakeKube::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the path without its query, so lists with different selectors count together.
std::size_t FakeKube::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) ++n;
  return n;
}

// Both lists are emptied, so a later wait_for_request is not satisfied by a request from before.
void FakeKube::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  answered_requests_.clear();
}

// Keeps two records: requests_ on arrival and answered_requests_ once the answer is settled. A
// test that waits on the second therefore finds the store already changed by the request.
KubeAnswer FakeKube::answer(const KubeRequest& req) {
  std::function<std::optional<KubeAnswer>(const KubeRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    hook = hook_;
  }
  KubeAnswer out;
  std::optional<KubeAnswer> hooked;
  // Runs without mutex_, so a hook may call this object's methods, or block while other requests
  // go on.
  if (hook) hooked = hook(req);
  {
    std::lock_guard lock(mutex_);
    out = hooked ? std::move(*hooked) : answer_locked(req);
    answered_requests_.push_back(req);
  }
  // Waiters wake before the answer is written to the connection, so the client may not have it
  // yet.
  answered_.notify_all();
  return out;
}

// Requests answered before the call count too, back to the last clear_requests. `match` runs with
// mutex_ held and must not call methods that lock it. Gives false when the limit passes without a
// match.
bool FakeKube::wait_for_request(const std::function<bool(const KubeRequest&)>& match,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, so `match` looks at each request once.
  std::size_t seen = 0;
  return answered_.wait_for(lock, limit, [&] {
    for (; seen < answered_requests_.size(); ++seen)
      if (match(answered_requests_[seen])) return true;
    return false;
  });
}

// Needs mutex_ held by the caller. The order of the checks decides which error a client sees:
// token first, then switched-off APIs, then the kind of path, then the method and its body.
KubeAnswer FakeKube::answer_locked(const KubeRequest& req) {
  if (req.header("authorization") != "Bearer " + token_)
    return {401, kube_status(401, "Unauthorized", "Unauthorized")};
  // The path ends where the '?' stands, so one more character is skipped to reach the query.
  const std::string query =
      req.target.size() > req.path.size() ? req.target.substr(req.path.size() + 1) : "";
  const PathKind kind = path_kind(req.path);
  auto not_found = [&] {
    return KubeAnswer{404, kube_status(404, "NotFound", fmt::format("{} not found", req.path))};
  };
  if ((!routes_ && req.path.starts_with("/apis/route.openshift.io/")) ||
      (!pod_monitors_ && req.path.starts_with("/apis/monitoring.coreos.com/")))
    return {404, kube_status(404, "NotFound", "the server could not find the requested resource")};
  // This group's resource list is built in rather than stored, so that a client can discover the
  // API without any object having been put.
  if (req.path == "/apis/monitoring.coreos.com/v1" && req.method == "GET")
    return json_answer(
        200, json::object{{"kind", "APIResourceList"},
                          {"groupVersion", "monitoring.coreos.com/v1"},
                          {"resources", json::array{{{"name", "podmonitors"},
                                                     {"namespaced", true},
                                                     {"kind", "PodMonitor"}},
                                                    {{"name", "podmonitors/status"},
                                                     {"namespaced", true},
                                                     {"kind", "PodMonitor"}}}}});

  // Other paths can only be read, and must have been stored under exactly that path; this is how
  // the issuer's published documents are served.
  if (kind != PathKind::object && kind != PathKind::collection) {
    if (req.method != "GET") return {405, kube_status(405, "MethodNotAllowed", "not allowed")};
    auto it = objects_.find(req.path);
    if (it == objects_.end()) return not_found();
    return json_answer(200, it->second);
  }

  if (kind == PathKind::collection) {
    if (req.method == "GET") {
      const std::string selector = query_value(query, "labelSelector");
      json::array items;
      // The slash at the end keeps "pods" from matching a longer name such as "podsets", and the
      // second test leaves out anything stored deeper than the objects themselves. An empty
      // collection answers 200 with no items.
      const std::string prefix = req.path + "/";
      for (const auto& [path, object] : objects_)
        if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos &&
            labels_match(object, selector))
          items.push_back(object);
      return json_answer(200, json::object{{"kind", "List"},
                                           {"metadata", {{"resourceVersion", std::to_string(version_)}}},
                                           {"items", std::move(items)}});
    }
    if (req.method == "POST") {
      if (req.header("content-type") != "application/json")
        return {415, kube_status(415, "UnsupportedMediaType", "unsupported media type")};
      boost::system::error_code ec;
      json::value body = json::parse(req.body, ec);
      if (ec || !body.is_object()) return {400, kube_status(400, "BadRequest", "invalid body")};
      // Creation needs a name in the body, because the path names only the collection.
      const auto* name = metadata_of(body).if_contains("name");
      if (name == nullptr || !name->is_string() || name->get_string().empty())
        return {422, kube_status(422, "Invalid", "metadata.name: Required value")};
      // Copied out now: `name` points into the metadata, and adding keys further down may move it.
      const std::string path = req.path + "/" + std::string(name->get_string());
      if (objects_.contains(path))
        return {409, kube_status(409, "AlreadyExists",
                                 fmt::format("{} already exists", std::string(name->get_string())))};
      auto& metadata = metadata_of(body);
      // The uid takes the number of the version just drawn: a counter at 7 gives resourceVersion
      // "8" and "uid-8". As the counter only grows, an object deleted and created again gets
      // another uid.
      metadata["resourceVersion"] = std::to_string(++version_);
      metadata["uid"] = fmt::format("uid-{}", version_);
      objects_[path] = body;
      return json_answer(201, body);
    }
    return {405, kube_status(405, "MethodNotAllowed", "not allowed")};
  }

  auto it = objects_.find(req.path);
  if (req.method == "GET") {
    if (it == objects_.end()) return not_found();
    return json_answer(200, it->second);
  }
  if (req.method == "DELETE") {
    if (it == objects_.end()) return not_found();
    objects_.erase(it);
    return json_answer(200, json::object{{"kind", "Status"}, {"status", "Success"}});
  }
  if (req.method == "PUT") {
    if (req.header("content-type") != "application/json")
      return {415, kube_status(415, "UnsupportedMediaType", "unsupported media type")};
    boost::system::error_code ec;
    json::value body = json::parse(req.body, ec);
    if (ec || !body.is_object()) return {400, kube_status(400, "BadRequest", "invalid body")};
    if (it == objects_.end()) return not_found();
    auto& metadata = metadata_of(body);
    // A body that names a resourceVersion must name the current one: "5" against a stored "6"
    // gives 409. Without one, the object is replaced unconditionally.
    const auto* sent = metadata.if_contains("resourceVersion");
    const auto& current = metadata_of(it->second)["resourceVersion"];
    if (sent != nullptr && *sent != current)
      return {409, kube_status(409, "Conflict",
                               "the object has been modified; please apply your changes to the "
                               "latest version and try again")};
    metadata["resourceVersion"] = std::to_string(++version_);
    // A stored uid wins over one in the body; everything else comes from the body.
    if (const auto* uid = metadata_of(it->second).if_contains("uid")) metadata["uid"] = *uid;
    it->second = body;
    return json_answer(200, body);
  }
  if (req.method == "PATCH") {
    // Only server-side apply is accepted, and it has to name its field manager. The body is still
    // parsed as JSON, which is valid YAML.
    if (req.header("content-type") != "application/apply-patch+yaml" ||
        query_value(query, "fieldManager").empty())
      return {415, kube_status(415, "UnsupportedMediaType", "unsupported media type")};
    boost::system::error_code ec;
    json::value body = json::parse(req.body, ec);
    if (ec || !body.is_object()) return {400, kube_status(400, "BadRequest", "invalid body")};
    // The sole manager's fields: the applied object, with what the server
    // keeps of the stored one.
    json::value stored = it == objects_.end() ? json::value(json::object()) : it->second;
    json::value merged = body;
    auto& metadata = metadata_of(merged);
    auto& kept = metadata_of(stored);
    // These belong to the server: stored values replace whatever the client sent.
    for (const char* key : {"uid", "creationTimestamp"})
      if (const auto* value = kept.if_contains(key)) metadata[key] = *value;
    // The counter moves on only further down, hence the + 1.
    if (!kept.contains("uid")) metadata["uid"] = fmt::format("uid-{}", version_ + 1);
    // Starts at 1 and rises only when the spec differs, including when it appears or goes away.
    // From generation 3, a change of replicas gives 4, while a change of labels alone leaves 3.
    std::int64_t generation = 1;
    if (const auto* g = kept.if_contains("generation"); g != nullptr && g->is_int64()) {
      generation = g->get_int64();
      const auto* before = stored.as_object().if_contains("spec");
      const auto* after = merged.as_object().if_contains("spec");
      if ((before == nullptr) != (after == nullptr) ||
          (before != nullptr && *before != *after))
        ++generation;
    }
    // Overwrites a generation sent by the client.
    metadata["generation"] = generation;
    if (const auto* status = stored.as_object().if_contains("status"))
      merged.as_object()["status"] = *status;
    metadata["resourceVersion"] = std::to_string(++version_);
    objects_[req.path] = merged;
    return json_answer(it == objects_.end() ? 201 : 200, merged);
  }
  return {405, kube_status(405, "MethodNotAllowed", "not allowed")};
}

// Defined here so that the header needs no key types; the destructor has to be in this file too,
// where unique_ptr can see the full type.
struct ServiceAccountIssuer::Keys : JwsKeys {};

ServiceAccountIssuer::ServiceAccountIssuer() : keys_(std::make_unique<Keys>()) {}
ServiceAccountIssuer::~ServiceAccountIssuer() = default;

// The path in jwks_uri has to match the one publish stores the keys under.
json::value ServiceAccountIssuer::discovery() const {
  return json::object{{"issuer", kIssuer},
                      {"jwks_uri", std::string(kIssuer) + "/openid/v1/jwks"},
                      {"id_token_signing_alg_values_supported", json::array{"RS256", "ES256"}}};
}

json::value ServiceAccountIssuer::jwks() const {
  json::array keys;
  // P-256 coordinates are 32 bytes wide and a JWK carries them at full width, leading zeros
  // included, hence the explicit size. The RSA numbers have no fixed width. Each kid is the one
  // sign puts in the header, so a verifier can pick the key.
  keys.push_back(
      {{"kty", "EC"},
       {"kid", kEcKid},
       {"crv", "P-256"},
       {"x", core::base64url_encode(key_param(keys_->ec.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
       {"y", core::base64url_encode(key_param(keys_->ec.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}});
  keys.push_back(
      {{"kty", "RSA"},
       {"kid", kRsaKid},
       {"n", core::base64url_encode(key_param(keys_->rsa.get(), OSSL_PKEY_PARAM_RSA_N))},
       {"e", core::base64url_encode(key_param(keys_->rsa.get(), OSSL_PKEY_PARAM_RSA_E))}});
  return json::object{{"keys", std::move(keys)}};
}

// Both paths are outside the namespaced ones, so answer_locked serves them as plain stored
// objects, to GET requests with the right token. put_object adds a metadata member to each
// document.
void ServiceAccountIssuer::publish(FakeKube& kube) const {
  kube.put_object("/.well-known/openid-configuration", discovery());
  kube.put_object("/openid/v1/jwks", jwks());
}

// Builds header.claims.signature, each part in base64url. The header is the caller's, so a test
// can also make tokens that a verifier should refuse.
std::string ServiceAccountIssuer::sign(const json::object& claims, json::object header) const {
  const auto* alg = header.if_contains("alg");
  // Copied before the header changes, as adding a key may move what `alg` points to.
  const std::string algorithm = alg != nullptr && alg->is_string() ? std::string(alg->get_string()) : "";
  if (!header.contains("kid")) header["kid"] = algorithm == "RS256" ? kRsaKid : kEcKid;
  // A caller that wants a token without a kid passes null: that stops the default above from being
  // filled in, and the entry is removed here.
  if (const auto* kid = header.if_contains("kid"); kid != nullptr && kid->is_null()) header.erase("kid");
  const std::string input = core::base64url_encode(json::serialize(header)) + "." +
                            core::base64url_encode(json::serialize(claims));
  std::string signature;
  // With another algorithm, or none, the signature stays empty and the token ends in a dot.
  if (algorithm == "ES256") signature = jws_signature(keys_->ec.get(), true, input);
  if (algorithm == "RS256") signature = jws_signature(keys_->rsa.get(), false, input);
  return input + "." + core::base64url_encode(signature);
}

// Returned unsigned, so that a test can change a claim and then call sign. Times are in whole
// seconds and the token lasts an hour: issued at 1000, it is valid from 1000 and expires at 4600.
json::object ServiceAccountIssuer::pod_claims(const std::string& ns, const std::string& pod,
                                              const std::string& pod_uid,
                                              const std::string& account) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return json::object{
      {"iss", kIssuer},
      {"aud", json::array{"taldrin-connector"}},
      {"iat", now},
      {"nbf", now},
      {"exp", now + 3600},
      {"sub", "system:serviceaccount:" + ns + ":" + account},
      {"kubernetes.io",
       {{"namespace", ns},
        {"pod", {{"name", pod}, {"uid", pod_uid}}},
        {"serviceaccount", {{"name", account}, {"uid", "sa-uid"}}}}}};
}

// The header names no kid, so sign fills in that of the EC key.
std::string ServiceAccountIssuer::pod_token(const std::string& ns, const std::string& pod,
                                            const std::string& pod_uid,
                                            const std::string& account) const {
  return sign(pod_claims(ns, pod, pod_uid, account), {{"alg", "ES256"}});
}

// Builds a pod that is ready and controlled by `statefulset`, for put_object to store. Its app
// label is the StatefulSet's name, so a list with the selector "app=" and that name finds it. For
// a token from pod_token to fit the pod, name, uid and account must be the same in both calls.
json::value stateful_pod(const std::string& name, const std::string& uid,
                         const std::string& account, const std::string& statefulset,
                         const std::string& ip) {
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name},
        {"uid", uid},
        {"labels", {{"app", statefulset}}},
        {"ownerReferences",
         json::array{{{"apiVersion", "apps/v1"},
                      {"kind", "StatefulSet"},
                      {"name", statefulset},
                      {"controller", true}}}}}},
      {"spec", {{"serviceAccountName", account}}},
      {"status",
       {{"podIP", ip},
        {"conditions", json::array{{{"type", "Ready"}, {"status", "True"}}}},
        {"containerStatuses", json::array{{{"name", "vector"}, {"restartCount", 0}}}}}}};
}

}  // namespace td::testing
