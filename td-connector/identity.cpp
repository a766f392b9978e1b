/*
 * Turns a pod's service-account token into a checked identity in two stages.
 * SigningKeyCache::verify picks the signing key by the header's key id, checks algorithm and
 * signature, and only then reads the payload and its claims; check_pod holds those claims against
 * a Pod document and the approved names, both supplied by its caller. Keys come through the
 * cache's fetch function, for which fetch_signing_keys reads the API server. The key set, its age
 * and the refresh marks are shared between threads under one mutex, which is let go during a
 * fetch. Failures travel back as values carrying a message.
 */
#include "td-connector/identity.hpp"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

ConnectorError plain(std::string message) { return ConnectorError{std::move(message), {}}; }

// Puts the blame on the token: `issuer_unavailable` stays false. Only a failed fetch in verify
// sets it to true.
std::unexpected<TokenError> reject(std::string message) {
  return std::unexpected(TokenError{false, plain(std::move(message))});
}

// Gives null both for a missing member and for a value that is no object, so lookups need a single
// check. The pointer leads into `value` and is good only as long as that document lives.
const json::value* member(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

// Absent, of another type and empty all look the same here, so compare the result only with text
// that is not empty.
std::string text_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// An empty string passes. The error joins both names, as in `kubernetes.io without string
// namespace`.
ConnectorResult<std::string> required_string(const json::object& object, std::string_view name,
                                             std::string_view where) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || !value->is_string())
    return std::unexpected(plain(std::string(where) + " without string " + std::string(name)));
  return std::string(value->get_string());
}

ConnectorResult<NamedRef> read_named_ref(const json::value& value, std::string_view where) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(plain(std::string(where) + " is not an object"));
  auto name = required_string(*object, "name", where);
  if (!name) return std::unexpected(std::move(name.error()));
  auto uid = required_string(*object, "uid", where);
  if (!uid) return std::unexpected(std::move(uid.error()));
  return NamedRef{std::move(*name), std::move(*uid)};
}

// One of the token's base64url parts read as strict JSON.
ConnectorResult<json::value> decode_part(std::string_view part, std::string_view what) {
  auto bytes = core::base64url_decode(part);
  if (!bytes) return std::unexpected(plain("token " + std::string(what) + ": " + bytes.error().message));
  // A view into `bytes`, which has to stay alive until the JSON has been read.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // With a repeated member it would be open which value counts, so the part is refused. The depth
  // limit bounds the nesting an unverified header can ask for.
  auto value = core::read_json(text, {.max_depth = 16, .refuse_duplicate_keys = true});
  if (!value) return std::unexpected(plain("token " + std::string(what) + ": " + value.error().message()));
  return std::move(*value);
}

// A JSON number as seconds since the epoch; none for anything else.
std::optional<double> numeric_date(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  // An expiry of infinity or NaN would never compare as passed, so such a value counts as no date.
  if (value->is_double() && std::isfinite(value->get_double())) return value->get_double();
  return std::nullopt;
}

// JSON Web Tokens allow `aud` to be one string or a list. One exact match in a list is enough, and
// items that are not strings are passed over.
bool audience_holds(const json::value& aud) {
  if (aud.is_string()) return aud.get_string() == kPodTokenAudience;
  if (const auto* list = aud.if_array())
    for (const auto& item : *list)
      if (item.is_string() && item.get_string() == kPodTokenAudience) return true;
  return false;
}

}  // namespace

ConnectorResult<SigningKeySet> read_signing_key_set(std::string issuer, const json::value& jwks) {
  const auto* keys = member(jwks, "keys");
  if (keys == nullptr || !keys->is_array())
    return std::unexpected(plain("the key set has no keys array"));
  SigningKeySet set{std::move(issuer), {}};
  for (const auto& item : keys->get_array()) {
    const auto* jwk = item.if_object();
    if (jwk == nullptr) continue;
    const auto* kid = jwk->if_contains("kid");
    if (kid == nullptr || !kid->is_string()) continue;
    core::SigningKey key;
    key.kid = std::string(kid->get_string());
    // A key that cannot be used is skipped and not reported, so one odd entry does not cost the
    // cluster's other keys.
    if (text_or_empty(jwk->if_contains("kty")) == "EC") {
      // ES256 is the only EC algorithm taken, so the curve is P-256.
      if (text_or_empty(jwk->if_contains("crv")) != "P-256") continue;
      auto pkey = core::jwk_ec_key(*jwk);
      if (!pkey) continue;
      // The algorithm is fixed by the kind of key, not taken from the JWK's own `alg`. verify
      // compares the token's header with it, so a token cannot choose how it is checked.
      key.alg = "ES256";
      key.key = std::move(*pkey);
    } else {
      // A missing or different `kty` comes here too; the entry is kept only if an RSA key can be
      // made of it.
      auto pkey = core::jwk_rsa_key(*jwk);
      if (!pkey) continue;
      key.alg = "RS256";
      key.key = std::move(*pkey);
    }
    set.keys[*key.kid] = std::move(key);
  }
  return set;
}

ConnectorResult<SigningKeySet> fetch_signing_keys(const KubeClient& kube) {
  auto discovery = kube.get("/.well-known/openid-configuration");
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  // Two levels: the outer result fails when the request does, while an empty inner value means the
  // document is not there.
  if (!*discovery) return std::unexpected(plain("no issuer discovery"));
  // Points into `discovery`, which therefore has to outlive the second request. The issuer is
  // settled first, so without one the keys are not asked for.
  const auto* issuer = member(**discovery, "issuer");
  if (issuer == nullptr || !issuer->is_string())
    return std::unexpected(plain("discovery without issuer"));
  auto jwks = kube.get("/openid/v1/jwks");
  if (!jwks) return std::unexpected(std::move(jwks.error()));
  if (!*jwks) return std::unexpected(plain("no JWKS"));
  return read_signing_key_set(std::string(issuer->get_string()), **jwks);
}

// Works in two locked sections with the fetch between them. Nullopt means only that this call had
// no failure of its own; it does not promise a new set, so the caller has to look at `keys_`
// again.
std::optional<ConnectorError> SigningKeyCache::refresh() {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (in_flight_) return std::nullopt;
    // The last try counts whether or not it succeeded. After a try at second 0, a call at second 9
    // returns without fetching and one at second 10 fetches.
    if (last_try_ && now - *last_try_ < kKeyRefreshSpacing) return std::nullopt;
    // Set under the same lock that tested it, so two threads cannot both start a fetch.
    in_flight_ = true;
    last_try_ = now;
  }
  // Runs unlocked, so other threads can go on verifying against the present set while the API
  // server answers.
  auto fetched = fetch_();
  std::lock_guard lock(mutex_);
  // Cleared before the result is looked at, so a fetch that returns an error does not block later
  // ones. The old set and its age stay as they were in that case.
  in_flight_ = false;
  if (!fetched) return std::move(fetched.error());
  keys_ = std::move(*fetched);
  fetched_at_ = clock_();
  return std::nullopt;
}

td::Result<Claims, TokenError> SigningKeyCache::verify(std::string_view token,
                                                       std::chrono::system_clock::time_point now) {
  const auto first = token.find('.');
  // The npos test matters: npos + 1 wraps to 0 and the search would start over at the beginning.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return reject("the token is not three dot-separated parts");
  auto header = decode_part(token.substr(0, first), "header");
  if (!header) return std::unexpected(TokenError{false, std::move(header.error())});
  // The key id is read before any signature check and serves only to pick a key.
  const auto* kid_value = member(*header, "kid");
  if (kid_value == nullptr || !kid_value->is_string()) return reject("token without key id");
  const std::string kid(kid_value->get_string());

  bool known = false;
  bool stale = false;
  {
    std::lock_guard lock(mutex_);
    // With no set yet both flags come out false, and the missing key alone triggers the first
    // fetch.
    known = keys_ && keys_->keys.contains(kid);
    stale = keys_ && clock_() - fetched_at_ >= kKeySetMaxAge;
  }
  if (!known || stale) {
    // At most one fetch per spacing, whether the key id is unknown or the
    // set has aged.
    if (auto failed = refresh()) return std::unexpected(TokenError{true, *failed});
  }

  // Looks everything up anew, since refresh may have replaced the set or returned without
  // fetching. The lock is held to the end because `key` refers into `keys_` and the issuer is read
  // from it later; another thread's refresh would otherwise pull both away.
  std::lock_guard lock(mutex_);
  if (!keys_) return reject("no signing keys");
  const auto found = keys_->keys.find(kid);
  if (found == keys_->keys.end()) return reject("unknown signing key");
  const core::SigningKey& key = found->second;
  // A header without `alg` yields an empty string, which matches neither ES256 nor RS256.
  if (text_or_empty(member(*header, "alg")) != key.alg)
    return reject("the token's algorithm is not its key's " + key.alg);
  auto signature = core::base64url_decode(token.substr(second + 1));
  if (!signature) return reject("token signature: " + signature.error().message);
  const std::string_view signature_bytes(reinterpret_cast<const char*>(signature->data()),
                                         signature->size());
  // The signature covers the header and payload exactly as sent, with the dot between them, so the
  // original text is passed and nothing is encoded again.
  if (!core::verify_jws_signature(key, token.substr(0, second), signature_bytes))
    return reject("the token's signature does not verify");
  // In `aa.bbb.cc` the dots are at 2 and 6, so this takes 3 characters from position 3. The
  // payload is decoded only after the signature has held.
  auto payload = decode_part(token.substr(first + 1, second - first - 1), "payload");
  if (!payload) return std::unexpected(TokenError{false, std::move(payload.error())});
  auto claims = read_pod_claims(*payload);
  if (!claims) return std::unexpected(TokenError{false, std::move(claims.error())});
  const auto exp = numeric_date(member(*payload, "exp"));
  const auto iat = numeric_date(member(*payload, "iat"));
  const auto* aud = member(*payload, "aud");
  const auto* iss = member(*payload, "iss");
  if (!exp || !iat || aud == nullptr || iss == nullptr)
    return reject("the token lacks exp, iat, aud or iss");
  const double now_seconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  // At 60 seconds past the expiry the token still passes; at 61 it is refused.
  if (now_seconds - *exp > static_cast<double>(kTokenLeeway.count()))
    return reject("the token has expired");
  // Compared with the issuer found in the same fetch as the key, so the two belong together.
  if (!iss->is_string() || iss->get_string() != keys_->issuer)
    return reject("the token is of another issuer");
  if (!audience_holds(*aud)) return reject("the token is not meant for taldrin-connector");
  return std::move(*claims);
}

ConnectorResult<Claims> read_pod_claims(const json::value& payload) {
  const auto* k8s = member(payload, "kubernetes.io");
  if (k8s == nullptr || !k8s->is_object())
    return std::unexpected(plain("the token has no kubernetes.io claims"));
  const auto& object = k8s->get_object();
  Claims claims;
  auto ns = required_string(object, "namespace", "kubernetes.io");
  if (!ns) return std::unexpected(std::move(ns.error()));
  claims.kubernetes.ns = std::move(*ns);
  const auto* account = object.if_contains("serviceaccount");
  if (account == nullptr)
    return std::unexpected(plain("kubernetes.io without serviceaccount"));
  auto sa = read_named_ref(*account, "serviceaccount");
  if (!sa) return std::unexpected(std::move(sa.error()));
  claims.kubernetes.serviceaccount = std::move(*sa);
  // Leaving `pod` out is allowed here and refused later by check_pod, but a `pod` that is present
  // and malformed is an error at once.
  if (const auto* pod = object.if_contains("pod")) {
    auto ref = read_named_ref(*pod, "pod");
    if (!ref) return std::unexpected(std::move(ref.error()));
    claims.kubernetes.pod = std::move(*ref);
  }
  return claims;
}

ConnectorResult<PodIdentity> check_pod(const K8sClaims& claims, std::string_view ns,
                                       const std::optional<json::value>& pod,
                                       const std::set<std::string>& approved) {
  if (claims.ns != ns) return std::unexpected(plain("a token of another namespace"));
  if (!claims.pod) return std::unexpected(plain("the token is not bound to a pod"));
  if (!pod) return std::unexpected(plain("the pod does not exist"));
  const auto* metadata = member(*pod, "metadata");
  const auto* uid = metadata != nullptr ? member(*metadata, "uid") : nullptr;
  // A pod deleted and created again keeps its name but gets a new uid, so a token of the earlier
  // pod fails here.
  if (uid == nullptr || !uid->is_string() || uid->get_string() != claims.pod->uid)
    return std::unexpected(plain("the pod's uid differs from the token's"));
  const auto* spec = member(*pod, "spec");
  const auto* account = spec != nullptr ? member(*spec, "serviceAccountName") : nullptr;
  if (account == nullptr || !account->is_string() ||
      account->get_string() != claims.serviceaccount.name)
    return std::unexpected(plain("the pod runs under another service account"));
  // Stays empty when no reference is marked as controller; the error then ends right after its
  // colon.
  std::string owner;
  if (const auto* owners = metadata != nullptr ? member(*metadata, "ownerReferences") : nullptr;
      owners != nullptr && owners->is_array()) {
    for (const auto& ref : owners->get_array()) {
      const auto* controller = member(ref, "controller");
      // Other owners are passed over, and the first reference with `controller` true decides.
      if (controller == nullptr || !controller->is_bool() || !controller->get_bool()) continue;
      owner = text_or_empty(member(ref, "kind")) + "/" + text_or_empty(member(ref, "name"));
      break;
    }
  }
  constexpr std::string_view prefix = "StatefulSet/";
  // The prefix is tested first, which keeps substr within range for an empty or short owner.
  // `StatefulSet/vec` gives `vec`, which has to be approved; `ReplicaSet/vec` fails even if `vec`
  // is.
  if (!owner.starts_with(prefix) || !approved.contains(owner.substr(prefix.size())))
    return std::unexpected(plain("not owned by an approved workload: " + owner));
  return PodIdentity{claims.pod->name, claims.pod->uid, claims.serviceaccount.name,
                     owner.substr(prefix.size())};
}

}  // namespace td::connector
