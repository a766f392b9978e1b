/*
 * Tests token verification, key-set reading and the pod check. The fixture publishes one shared
 * test issuer on a fake API server, and each cache fetches its keys from there through
 * fetch_signing_keys, so request counts show when a fetch took place. Two separate clocks drive
 * the time rules: `now_` is the wall time that expiry is measured by, and `clock_` is the steady
 * time of the key cache, which a test moves by hand. The tests of key sets and of check_pod work
 * on plain JSON without the server.
 */
#include "td-connector/identity.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/kube_client.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;
using testing::ServiceAccountIssuer;

// Built on first use and kept for the whole run, so tokens signed in one test and keys published
// in another come from the same issuer.
const ServiceAccountIssuer& issuer() {
  static const ServiceAccountIssuer shared;
  return shared;
}

class PodTokens : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    issuer().publish(kube_);
  }

  // Cuts off the fraction of `now_`, so an expiry set to this minus 61 lies at least 61 and less
  // than 62 seconds back, clearly past the 60 allowed.
  std::int64_t now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }

  // A fresh copy for each call, so a case can change its claims without touching the others.
  json::object claims() const { return issuer().pod_claims("obs", "vec-0", "uid-1", "vector"); }

  // The clock reads `clock_` through `this` at each call, so moving the field moves the cache's
  // time; the cache must not outlive the fixture. SigningKeyCache holds a mutex and cannot be
  // moved, so the constructor call has to stay directly in the return statement, where it builds
  // the caller's object in place.
  SigningKeyCache cache() {
    return SigningKeyCache([kube = client_] { return fetch_signing_keys(*kube); },
                           [this] { return clock_; });
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  // Apart from `now_` on purpose: advancing it ages the key set without expiring any token.
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
};

TEST_F(PodTokens, RefusesTokensThatFailAnyRule) {
  const auto now = now_seconds();
  struct Case {
    const char* name;
    std::function<std::string(json::object)> token;
    std::string message;
  };
  // Each case that signs starts from good claims and breaks one rule, so the message shows which
  // check refused it. The cases that change the header fail before the payload is read.
  const std::vector<Case> cases = {
      {"not three parts", [](json::object) { return std::string("a.b"); },
       "the token is not three dot-separated parts"},
      {"no key id",
       [](json::object c) { return issuer().sign(c, {{"alg", "ES256"}, {"kid", nullptr}}); },
       "token without key id"},
      {"unknown key id",
       [](json::object c) { return issuer().sign(c, {{"alg", "ES256"}, {"kid", "gone"}}); },
       "unknown signing key"},
      {"RS256 under an EC key",
       [](json::object c) { return issuer().sign(c, {{"alg", "RS256"}, {"kid", "ec-1"}}); },
       "the token's algorithm is not its key's ES256"},
      {"alg none", [](json::object c) { return issuer().sign(c, {{"alg", "none"}, {"kid", "ec-1"}}); },
       "the token's algorithm is not its key's ES256"},
      {"expired 61 s ago",
       [now](json::object c) {
         c["exp"] = now - 61;
         return issuer().sign(c, {{"alg", "ES256"}});
       },
       "the token has expired"},
      {"without iat",
       [](json::object c) {
         c.erase("iat");
         return issuer().sign(c, {{"alg", "ES256"}});
       },
       "the token lacks exp, iat, aud or iss"},
      {"other audience",
       [](json::object c) {
         // A list is a valid form, but none of its items is the expected audience.
         c["aud"] = json::array{"vault"};
         return issuer().sign(c, {{"alg", "RS256"}});
       },
       "the token is not meant for taldrin-connector"},
      {"other issuer",
       [](json::object c) {
         c["iss"] = "https://other.cluster";
         return issuer().sign(c, {{"alg", "ES256"}});
       },
       "the token is of another issuer"},
      {"no namespace",
       [](json::object c) {
         c["kubernetes.io"].as_object().erase("namespace");
         return issuer().sign(c, {{"alg", "ES256"}});
       },
       "kubernetes.io without string namespace"},
  };
  for (const auto& c : cases) {
    // A new cache for each case starts without keys and without an earlier try. A shared one would
    // let the refresh spacing of one case decide whether the next one fetches.
    auto keys = cache();
    auto verified = keys.verify(c.token(claims()), now_);
    ASSERT_FALSE(verified) << c.name;
    // Holds for the unknown key id too: its fetch succeeded, so the issuer was reachable and the
    // token is at fault.
    EXPECT_FALSE(verified.error().issuer_unavailable) << c.name;
    EXPECT_EQ(verified.error().error.message, c.message) << c.name;
  }
}

TEST_F(PodTokens, TakesGoodTokensOfEitherKey) {
  const auto now = now_seconds();
  auto keys = cache();
  json::object late = claims();
  // Thirty seconds past expiry is within the leeway of 60.
  late["exp"] = now - 30;
  json::object listed = claims();
  // The expected audience stands second, so the whole list has to be searched; the next token
  // gives it as a bare string.
  listed["aud"] = json::array{"vault", "taldrin-connector"};
  json::object plain = claims();
  plain["aud"] = "taldrin-connector";
  for (const auto& token : {issuer().sign(claims(), {{"alg", "ES256"}}),
                            issuer().sign(late, {{"alg", "RS256"}}),
                            issuer().sign(listed, {{"alg", "ES256"}}),
                            issuer().sign(plain, {{"alg", "RS256"}})}) {
    auto verified = keys.verify(token, now_);
    ASSERT_TRUE(verified) << verified.error().error.message;
    EXPECT_EQ(verified->kubernetes.ns, "obs");
    ASSERT_TRUE(verified->kubernetes.pod);
    EXPECT_EQ(verified->kubernetes.pod->uid, "uid-1");
    EXPECT_EQ(verified->kubernetes.serviceaccount.name, "vector");
  }
  // One discovery and one key-set fetch served all four.
  EXPECT_EQ(kube_.count("GET", "/openid/v1/jwks"), 1u);
  EXPECT_EQ(kube_.count("GET", "/.well-known/openid-configuration"), 1u);
}

TEST_F(PodTokens, UnknownKeyIdsRefreshAtMostOnceInTheSpacing) {
  auto keys = cache();
  const std::string unknown = issuer().sign(claims(), {{"alg", "ES256"}, {"kid", "new-key"}});
  ASSERT_FALSE(keys.verify(unknown, now_));
  // The clock has not moved since the first try, so this call is answered from the set at hand and
  // the count stays at one.
  ASSERT_FALSE(keys.verify(unknown, now_));
  EXPECT_EQ(kube_.count("GET", "/openid/v1/jwks"), 1u);
  // Exactly the spacing: 10 seconds is no longer less than 10, so the next unknown id may fetch
  // again.
  clock_ += kKeyRefreshSpacing;
  ASSERT_FALSE(keys.verify(unknown, now_));
  EXPECT_EQ(kube_.count("GET", "/openid/v1/jwks"), 2u);
  // Known keys need no fetch, until the set has aged.
  ASSERT_TRUE(keys.verify(issuer().pod_token("obs", "vec-0", "uid-1", "vector"), now_));
  EXPECT_EQ(kube_.count("GET", "/openid/v1/jwks"), 2u);
  // The set is now exactly one hour old, which already counts as stale, and the last try is well
  // outside the spacing, so a known key id causes the third fetch. The tokens stay valid because
  // `now_` stands still.
  clock_ += kKeySetMaxAge;
  ASSERT_TRUE(keys.verify(issuer().pod_token("obs", "vec-0", "uid-1", "vector"), now_));
  EXPECT_EQ(kube_.count("GET", "/openid/v1/jwks"), 3u);
}

TEST_F(PodTokens, AnUnavailableIssuerIsToldApart) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeKube&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no discovery", [](testing::FakeKube& k) { k.remove_object("/.well-known/openid-configuration"); },
       "no issuer discovery"},
      {"no issuer",
       [](testing::FakeKube& k) {
         k.put_object("/.well-known/openid-configuration", json::object{{"jwks_uri", "x"}});
       },
       "discovery without issuer"},
      {"no key set", [](testing::FakeKube& k) { k.remove_object("/openid/v1/jwks"); }, "no JWKS"},
  };
  for (const auto& c : cases) {
    // Puts back what the case before removed or replaced, so it has to come ahead of `arrange`.
    issuer().publish(kube_);
    c.arrange(kube_);
    // An empty cache forces a fetch; one that already held keys would verify the token without
    // meeting the broken issuer.
    auto keys = cache();
    auto verified = keys.verify(issuer().pod_token("obs", "vec-0", "uid-1", "vector"), now_);
    ASSERT_FALSE(verified) << c.name;
    // The token itself is good in each case, so the flag has to point at the issuer and the
    // message has to be that of the failed fetch.
    EXPECT_TRUE(verified.error().issuer_unavailable) << c.name;
    EXPECT_EQ(error_text(verified.error().error), c.message) << c.name;
  }
}

TEST(SigningKeySets, SkipKeysWithoutIdOrUsableKey) {
  const auto set = read_signing_key_set("iss", issuer().jwks());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->keys.size(), 2u);
  EXPECT_EQ(set->keys.at("ec-1").alg, "ES256");
  EXPECT_EQ(set->keys.at("rsa-1").alg, "RS256");

  json::value odd = issuer().jwks();
  auto& list = odd.as_object()["keys"].as_array();
  // Takes the id from keys that were usable a moment ago, so their absence from the result is due
  // to the missing `kid` alone.
  for (auto& key : list) key.as_object().erase("kid");
  // Has an id, but `!!` is not base64url, so no RSA key comes of it.
  list.push_back({{"kid", "broken"}, {"kty", "RSA"}, {"n", "!!"}, {"e", "AQAB"}});
  // Dropped for its curve, before its coordinates are looked at.
  list.push_back({{"kid", "p384"}, {"kty", "EC"}, {"crv", "P-384"}, {"x", "AA"}, {"y", "AA"}});
  const auto none = read_signing_key_set("iss", odd);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->keys.empty());
  // A `keys` member that is no array fails the whole document, unlike a single bad entry, which is
  // skipped.
  EXPECT_FALSE(read_signing_key_set("iss", json::object{{"keys", 1}}));
}

// Holds just the members that check_pod reads from a live Pod.
json::value pod(const std::string& uid, const std::string& account, json::array owners) {
  return json::object{{"metadata", {{"uid", uid}, {"ownerReferences", std::move(owners)}}},
                      {"spec", {{"serviceAccountName", account}}}};
}

// Passing false for `controller` gives an owner of the right kind and name that still must not
// count.
json::array owned_by(const std::string& kind, const std::string& name, bool controller = true) {
  return json::array{{{"kind", kind}, {"name", name}, {"controller", controller}}};
}

TEST(CheckPod, HoldsClaimsAgainstThePodAndTheApprovedSet) {
  const K8sClaims claims{"obs", NamedRef{"vec-0", "uid-1"}, NamedRef{"vector", "sa"}};
  const std::set<std::string> approved{"vec"};
  struct Case {
    const char* name;
    K8sClaims claims;
    std::optional<json::value> pod;
    std::string message;
  };
  K8sClaims other_ns = claims;
  other_ns.ns = "other";
  K8sClaims unbound = claims;
  unbound.pod.reset();
  // Each case fails a single check and passes those before it, so the messages also pin the order
  // of the checks. In the last one no controller is found, the owner stays empty and the message
  // ends after the colon.
  const std::vector<Case> cases = {
      {"namespace", other_ns, pod("uid-1", "vector", owned_by("StatefulSet", "vec")),
       "a token of another namespace"},
      {"unbound", unbound, pod("uid-1", "vector", owned_by("StatefulSet", "vec")),
       "the token is not bound to a pod"},
      {"absent", claims, std::nullopt, "the pod does not exist"},
      {"recreated", claims, pod("uid-2", "vector", owned_by("StatefulSet", "vec")),
       "the pod's uid differs from the token's"},
      {"account", claims, pod("uid-1", "default", owned_by("StatefulSet", "vec")),
       "the pod runs under another service account"},
      {"replica set", claims, pod("uid-1", "vector", owned_by("ReplicaSet", "vec-5d9")),
       "not owned by an approved workload: ReplicaSet/vec-5d9"},
      {"not approved", claims, pod("uid-1", "vector", owned_by("StatefulSet", "other")),
       "not owned by an approved workload: StatefulSet/other"},
      {"no controller", claims, pod("uid-1", "vector", owned_by("StatefulSet", "vec", false)),
       "not owned by an approved workload: "},
  };
  for (const auto& c : cases) {
    auto checked = check_pod(c.claims, "obs", c.pod, approved);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
  auto good = check_pod(claims, "obs", pod("uid-1", "vector", owned_by("StatefulSet", "vec")), approved);
  ASSERT_TRUE(good);
  // The pod's name, uid and account come from the claims; `vec` is the owner's name with the
  // `StatefulSet/` prefix taken off.
  EXPECT_EQ(*good, (PodIdentity{"vec-0", "uid-1", "vector", "vec"}));
}

}  // namespace
}  // namespace td::connector
