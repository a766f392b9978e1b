/*
 * Runs tokens from a fake provider through the client's verification, and hand-written key sets
 * through read_jwks. The fixture discovers the fake first, so the keys under test arrive by way of
 * its key set. Token tests start from good claims, change them and sign afterwards, so a refusal
 * comes from the changed claim and not from the signature. Tokens that need a broken signature or
 * shape are put together from pieces of signed ones or by hand.
 */
#include "td-api/oidc/id_token.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "td-api/oidc/client.hpp"
#include "td-core/encoding.hpp"
#include "testing/fake_oidc.hpp"
#include "testing/result_matchers.hpp"

namespace td::api::oidc {
namespace {

using td::testing::FakeOidcProvider;
using td::testing::IsErr;
using td::testing::IsOk;

// Goes into the good claims and is also the default that verify expects, so the two agree unless a
// test changes one of them.
constexpr std::string_view NONCE = "n-0S6_WzA2Mj";

class IdTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OidcSettings settings;
    settings.issuer = provider_.issuer();
    settings.client_id = "taldrin";
    settings.audiences = {Id{"partner-app"}};
    // Built here and not as a plain member, because the settings need the issuer of the running
    // fake. The empty deny list leaves the fake reachable.
    state_ = std::make_unique<OidcState>(std::move(settings), std::vector<IpNetwork>{});
    auto client = oidc_client(*state_, "https://taldrin.example/cb");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty client_.
    ASSERT_THAT(client, IsOk()) << client.error().message;
    client_ = std::move(*client);
  }

  // Uses the real clock, which is why the cases give their times relative to now().
  Result<IdTokenClaims> verify(const std::string& token, std::string_view nonce = NONCE) const {
    return verify_client_id_token(client_, token, nonce, std::chrono::system_clock::now());
  }

  boost::json::object good() const { return provider_.good_claims("taldrin", NONCE); }
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Declared first, so it is constructed before and destroyed after the state and the client that
  // were made from it.
  FakeOidcProvider provider_;
  std::unique_ptr<OidcState> state_;
  OidcClient client_;
};

TEST_F(IdTokenTest, GoodTokensPass) {
  struct Case {
    const char* what;
    std::function<void(boost::json::object&)> claims;
    boost::json::object header;
  };
  // The null kid has to end up as no kid at all, since verification refuses one that is present
  // but not a string; the single ES256 key is then chosen by algorithm. The times lie 30 seconds
  // inside the 60 second leeway, which leaves room for a slow run. The expiry with a fraction goes
  // through the floating-point branch of the time reading.
  const Case cases[] = {
      {"RS256", [](auto&) {}, {{"alg", "RS256"}}},
      {"ES256", [](auto&) {}, {{"alg", "ES256"}}},
      {"no kid, one key of the algorithm", [](auto&) {}, {{"alg", "ES256"}, {"kid", nullptr}}},
      {"a trusted further audience",
       [](auto& c) {
         // Both audiences are acceptable, partner-app only because SetUp lists it. The azp claim
         // is there to show that naming this client passes.
         c["aud"] = boost::json::array{"taldrin", "partner-app"};
         c["azp"] = "taldrin";
       },
       {{"alg", "RS256"}}},
      {"expired within the leeway", [](auto& c) { c["exp"] = now() - 30; }, {{"alg", "RS256"}}},
      {"issued slightly in the future", [](auto& c) { c["iat"] = now() + 30; }, {{"alg", "RS256"}}},
      {"fractional times",
       [](auto& c) { c["exp"] = static_cast<double>(now()) + 10.5; },
       {{"alg", "RS256"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto claims = good();
    c.claims(claims);
    auto verified = verify(provider_.sign(claims, c.header));
    ASSERT_THAT(verified, IsOk()) << verified.error().message;
    EXPECT_EQ(verified->sub, "user-1");
    EXPECT_EQ(verified->email, "u@example.test");
    EXPECT_TRUE(verified->email_verified);
    // The full payload comes back as well, including claims that have no field of their own.
    EXPECT_EQ(verified->claims.at("nonce").as_string(), NONCE);
  }
}

TEST_F(IdTokenTest, BadTokensAreRefused) {
  const auto signed_rs = [&](const boost::json::object& claims) {
    return provider_.sign(claims, {{"alg", "RS256"}});
  };
  // Each call changes a fresh copy of the good claims and signs the result, so cases cannot affect
  // each other and the signature is valid for the changed payload.
  const auto with = [&](std::function<void(boost::json::object&)> change) {
    auto claims = good();
    change(claims);
    return signed_rs(claims);
  };
  // Another payload under a valid signature.
  const auto tampered = [&] {
    const std::string a = signed_rs(good());
    auto other = good();
    other["sub"] = "admin";
    const std::string b = signed_rs(other);
    const auto dot1 = a.find('.');
    const auto dot2 = a.rfind('.');
    const auto bdot1 = b.find('.');
    const auto bdot2 = b.rfind('.');
    // Joins header and signature of the first token with the payload of the second. The first
    // piece keeps its dot and the last one begins with its own, so the result still has three
    // parts and gets as far as the signature check.
    return a.substr(0, dot1 + 1) + b.substr(bdot1 + 1, bdot2 - bdot1 - 1) + a.substr(dot2);
  }();
  // The ES256 signature placed under the RSA key's name.
  const auto wrong_key = [&] {
    const std::string es = provider_.sign(good(), {{"alg", "ES256"}, {"kid", "ec-1"}});
    const std::string rs = signed_rs(good());
    // The piece from the RS256 token ends before its last dot, and the one from the ES256 token
    // brings that dot along. The header therefore selects the RSA key while the signature was made
    // with the EC key.
    return rs.substr(0, rs.rfind('.')) + es.substr(es.rfind('.'));
  }();
  const auto unsigned_token = [&] {
    const std::string header = core::base64url_encode(std::string_view(R"({"alg":"none"})"));
    const std::string body = core::base64url_encode(boost::json::serialize(good()));
    // The trailing dot leaves an empty third part. The token thus passes the split into three and
    // is refused for its algorithm.
    return header + "." + body + ".";
  }();
  struct Case {
    const char* what;
    std::string token;
    std::string message;
  };
  // Verification stops at the first failure, so the exact message shows which check refused the
  // token. A changed order of checks can therefore change the expected texts: the HS256 token
  // names a known key but is refused for its algorithm before any key is looked up. The encryption
  // key's id counts as unknown because that key never enters the key list. An expiry 61 seconds
  // ago is one second past the leeway, and a slow run only makes it older.
  const Case cases[] = {
      {"payload swapped under a signature", tampered, "ID token signature does not verify"},
      {"signature of another key", wrong_key, "ID token signature does not verify"},
      {"alg none", unsigned_token, "ID token algorithm none is not accepted"},
      {"alg none signed by the fake", provider_.sign(good(), {{"alg", "none"}}),
       "ID token algorithm none is not accepted"},
      {"HS256", provider_.sign(good(), {{"alg", "HS256"}, {"kid", "rsa-1"}}),
       "ID token algorithm HS256 is not accepted"},
      {"unknown key id", provider_.sign(good(), {{"alg", "RS256"}, {"kid", "rotated-away"}}),
       "ID token key rotated-away is unknown"},
      {"the encryption key's id", provider_.sign(good(), {{"alg", "RS256"}, {"kid", "enc-1"}}),
       "ID token key enc-1 is unknown"},
      {"an RSA signature named after the EC key",
       provider_.sign(good(), {{"alg", "RS256"}, {"kid", "ec-1"}}),
       "ID token key ec-1 is not an RS256 key"},
      {"critical header",
       provider_.sign(good(), {{"alg", "RS256"}, {"crit", boost::json::array{"exp"}}}),
       "ID token header has critical extensions"},
      {"wrong issuer", with([&](auto& c) { c["iss"] = provider_.issuer() + "/"; }),
       "ID token issuer is not the provider"},
      {"no issuer", with([](auto& c) { c.erase("iss"); }), "ID token issuer is not the provider"},
      {"another client's token", with([](auto& c) { c["aud"] = "someone-else"; }),
       "ID token audience someone-else is not trusted"},
      {"audience differing in case", with([](auto& c) { c["aud"] = "Taldrin"; }),
       "ID token audience Taldrin is not trusted"},
      {"an untrusted further audience", with([](auto& c) {
         // Differs from the trusted partner-app in case only, so it pins down that audiences are
         // compared exactly.
         c["aud"] = boost::json::array{"taldrin", "Partner-App"};
       }),
       "ID token audience Partner-App is not trusted"},
      {"only trusted audiences, not ours", with([](auto& c) { c["aud"] = "partner-app"; }),
       "ID token is not meant for this client"},
      {"no audience", with([](auto& c) { c.erase("aud"); }),
       "ID token is not meant for this client"},
      {"issued to another party", with([](auto& c) { c["azp"] = "partner-app"; }),
       "ID token was issued to another party"},
      {"expired beyond the leeway", with([](auto& c) { c["exp"] = now() - 61; }),
       "ID token expired"},
      {"no expiry", with([](auto& c) { c.erase("exp"); }), "ID token has no expiry"},
      {"expiry as text", with([](auto& c) { c["exp"] = "tomorrow"; }), "ID token has no expiry"},
      {"issued in the future", with([](auto& c) { c["iat"] = now() + 3600; }),
       "ID token is issued in the future"},
      {"no issue time", with([](auto& c) { c.erase("iat"); }), "ID token has no issue time"},
      {"not valid yet", with([](auto& c) { c["nbf"] = now() + 3600; }),
       "ID token is not valid yet"},
      {"nonce of another login", with([](auto& c) { c["nonce"] = "other"; }),
       "ID token nonce does not match"},
      {"no nonce", with([](auto& c) { c.erase("nonce"); }), "ID token nonce does not match"},
      {"empty subject", with([](auto& c) { c["sub"] = ""; }), "ID token has no subject"},
      {"five parts (encrypted)", signed_rs(good()) + ".x.y", "ID token is not a signed JWT"},
      {"two parts", "abc.def", "ID token is not a signed JWT"},
      {"header not base64url", "a*b." + signed_rs(good()).substr(signed_rs(good()).find('.') + 1),
       "ID token header is not base64url"},
  };
  for (const auto& c : cases) {
    auto verified = verify(c.token);
    ASSERT_THAT(verified, IsErr()) << c.what;
    EXPECT_EQ(verified.error().code, "oidc.id_token") << c.what;
    EXPECT_EQ(verified.error().message, c.message) << c.what;
  }
  // A good token checked against another login's nonce.
  EXPECT_THAT(verify(signed_rs(good()), "n-other"), IsErr());
}

TEST(Jwks, MalformedKeySetsAndKeysAreRefused) {
  struct Case {
    std::string json;
    bool ok;
    std::size_t keys;
  };
  // Entries that are merely unsupported are dropped and the set still reads, here with no keys
  // left. A key of a supported kind with missing or bad parts fails the whole set, as does a
  // document of the wrong shape. The short RSA modulus is four base64url characters, at most 24
  // bits, so it is well formed but too small and belongs to the first group.
  const Case cases[] = {
      {R"({"keys":[]})", true, 0},
      {R"({"keys":[{"kty":"oct","k":"AAAA"}]})", true, 0},
      {R"({"keys":[{"kty":"EC","crv":"P-384","x":"AA","y":"AA"}]})", true, 0},
      {R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"}]})", true, 0},  // far under 2048 bits
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":"AA","y":"AA"}]})", false, 0},
      {R"({"keys":[{"kty":"RSA","e":"AQAB"}]})", false, 0},
      {R"({"keys":{}})", false, 0},
      {R"([])", false, 0},
      {R"({"keys":[)", false, 0},
  };
  for (const auto& c : cases) {
    auto keys = read_jwks(c.json);
    // Fatal on a mismatch, with the JSON as the message, since this table has no case names.
    ASSERT_EQ(keys.has_value(), c.ok) << c.json;
    if (keys) {
      EXPECT_EQ(keys->size(), c.keys) << c.json;
    }
  }
  // A P-256 point that is not on the curve.
  const std::string x(43, 'A');
  // 43 characters are the unpadded base64url length of 32 bytes, the size of a P-256 coordinate.
  // The length is right, so the refusal has to come from the point itself.
  const std::string off_curve =
      R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + x + R"("}]})";
  EXPECT_THAT(read_jwks(off_curve), IsErr());
}

}  // namespace
}  // namespace td::api::oidc
