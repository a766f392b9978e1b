/*
 * Tests how an OIDC client is discovered, builds its authorization URL, exchanges a code and gets
 * its settings, against a fake provider that records its requests. Most tests take the same path:
 * settings_for points the settings at the fake, an OidcState holds them with an egress deny list,
 * and oidc_client returns the client that the later calls use. The state remembers a successful
 * discovery, so a change to the fake's document or key set has to be made before the first
 * successful oidc_client call on that state.
 */
#include "td-api/oidc/client.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/fake_oidc.hpp"
#include "testing/result_matchers.hpp"

namespace td::api::oidc {
namespace {

using td::testing::FakeOidcProvider;
using td::testing::IsErr;
using td::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view CLIENT_ID = "taldrin";
constexpr std::string_view REDIRECT = "https://taldrin.example/api/v1/auth/oidc/callback";

OidcSettings settings_for(const FakeOidcProvider& provider) {
  OidcSettings s;
  s.issuer = provider.issuer();
  s.client_id = std::string(CLIENT_ID);
  s.audiences = {Id{"partner-app"}};
  return s;
}

// Decodes a form body by parsing it as the query of a relative reference, which is why a question
// mark goes in front. A body that does not parse gives an empty map, so the field checks then
// fail. With a repeated key the first value stays, because emplace does not overwrite.
std::map<std::string, std::string> form(std::string_view body) {
  const std::string query = "?" + std::string(body);
  auto parsed = boost::urls::parse_uri_reference(query);
  std::map<std::string, std::string> out;
  if (parsed)
    for (const auto& p : parsed->params()) out.emplace(p.key, p.value);
  return out;
}

TEST(OidcClient, DiscoversOnceAndThenBuildsClientsFromMemory) {
  FakeOidcProvider provider;
  OidcState state(settings_for(provider), {});
  auto first = oidc_client(state, REDIRECT);
  ASSERT_THAT(first, IsOk()) << first.error().message;
  EXPECT_EQ(first->metadata->issuer, provider.issuer());
  EXPECT_EQ(first->metadata->keys.size(), 2u);  // the encryption and unknown keys are left out
  // Discovery costs two requests, the provider document and the key set. The count is kept so that
  // the second client can be shown to add none.
  const auto seen = provider.requests().size();
  EXPECT_EQ(seen, 2u);
  // The redirect URI belongs to the client and not to the remembered metadata, so another one
  // needs no new discovery.
  auto second = oidc_client(state, "https://other.example/cb");
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(provider.requests().size(), seen);
  EXPECT_EQ(second->redirect_uri, "https://other.example/cb");
  // The redirect URI is checked on each call, even when the metadata is already in memory.
  EXPECT_THAT(oidc_client(state, "not a url"), IsErr());
}

TEST(OidcClient, ConcurrentFirstCallersShareOneDiscovery) {
  FakeOidcProvider provider;
  OidcState state(settings_for(provider), {});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The eight threads may all find the state empty. If each ran its own discovery, the counts
  // below would exceed one.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (oidc_client(state, REDIRECT)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(provider.count("/realm/.well-known/openid-configuration"), 1u);
  EXPECT_EQ(provider.count("/realm/jwks"), 1u);
}

TEST(OidcClient, DiscoveryFailuresLeaveTheCacheEmpty) {
  // Each case changes the fake, the settings or both, and names the part of the error that tells
  // its cause from the others.
  struct Case {
    const char* what;
    std::function<void(FakeOidcProvider&, OidcSettings&)> change;
    std::string message;  // contained in the error
  };
  const Case cases[] = {
      {"issuer differs by a trailing slash", [](auto&, auto& s) { s.issuer += "/"; },
       "provider document names the issuer"},
      {"document names another issuer",
       [](auto& p, auto&) { p.document_changes["issuer"] = "https://evil.example"; },
       "provider document names the issuer https://evil.example"},
      {"no jwks_uri", [](auto& p, auto&) { p.document_changes["jwks_uri"] = nullptr; },
       "provider document has no jwks_uri"},
      {"no authorization endpoint",
       [](auto& p, auto&) { p.document_changes["authorization_endpoint"] = nullptr; },
       "no authorization_endpoint"},
      {"key set answers an error", [](auto& p, auto&) { p.jwks_status = 500; },
       "key set answered 500"},
      {"issuer is no URL", [](auto&, auto& s) { s.issuer = "not a url"; }, "issuer: "},
      {"document not found", [](auto&, auto& s) { s.issuer += "/elsewhere"; },
       "provider document answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOidcProvider provider;
    OidcSettings settings = settings_for(provider);
    // Runs before the state is built and before the first request, so that discovery sees both
    // kinds of change.
    c.change(provider, settings);
    OidcState state(settings, {});
    auto client = oidc_client(state, REDIRECT);
    ASSERT_THAT(client, IsErr());
    EXPECT_THAT(client.error().message, StartsWith("OIDC discovery: "));
    EXPECT_THAT(client.error().message, HasSubstr(c.message));
  }
  // A provider that recovers is discovered by the next call.
  FakeOidcProvider provider;
  // The same state is used for both calls here. The second one succeeds only if the failed
  // discovery was not remembered.
  provider.jwks_status = 503;
  OidcState state(settings_for(provider), {});
  ASSERT_THAT(oidc_client(state, REDIRECT), IsErr());
  provider.jwks_status.reset();
  EXPECT_THAT(oidc_client(state, REDIRECT), IsOk());
}

TEST(OidcClient, ProviderBehindTheEgressDenyListIsNeverAsked) {
  FakeOidcProvider provider;
  OidcState state(settings_for(provider), {*IpNetwork::parse("127.0.0.0/8")});
  auto client = oidc_client(state, REDIRECT);
  ASSERT_THAT(client, IsErr());
  EXPECT_THAT(client.error().message, HasSubstr("egress.deny"));
  EXPECT_TRUE(provider.requests().empty());
}

TEST(OidcClient, AuthorizationUrlCarriesPkceStateAndNonce) {
  FakeOidcProvider provider;
  OidcState state(settings_for(provider), {});
  auto client = oidc_client(state, REDIRECT);
  ASSERT_THAT(client, IsOk());
  // Has openid out of place and email twice. The expected scope is "openid profile email groups":
  // openid moves to the front, the repeat is dropped and the rest keep their order.
  const std::string_view scopes[] = {"profile", "openid", "email", "groups", "email"};
  // Two URLs from one client, so that the comparisons below can show that state, nonce and
  // verifier are made anew for each login.
  const auto a = oidc_authorize_url(*client, scopes);
  const auto b = oidc_authorize_url(*client, scopes);
  auto url = boost::urls::parse_absolute_uri(a.url);
  ASSERT_TRUE(url) << a.url;
  EXPECT_EQ(std::string(url->path()), "/realm/authorize");
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : url->params()) params.emplace_back(p.key, p.value);
  // Compared as an ordered list, so a moved, repeated or additional parameter fails the test too.
  // A map would hide that.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tenant", "x"},  // the endpoint's own query stays first
      {"response_type", "code"},
      {"client_id", std::string(CLIENT_ID)},
      {"state", a.state},
      {"code_challenge", pkce_challenge(a.verifier)},
      {"code_challenge_method", "S256"},
      {"redirect_uri", std::string(REDIRECT)},
      {"scope", "openid profile email groups"},
      {"nonce", a.nonce},
  };
  EXPECT_EQ(params, expected);
  // Unpadded base64url carries 6 bits a character: 22 characters are what 16 bytes need (128 / 6,
  // rounded up) and 43 are what 32 bytes need, the size of a SHA-256 digest.
  EXPECT_EQ(a.state.size(), 22u);
  EXPECT_EQ(a.nonce.size(), 22u);
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(pkce_challenge(a.verifier).size(), 43u);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.verifier, b.verifier);
  // The challenge is the digest of the verifier (RFC 7636's example).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Without openid among the scopes it is added.
  const std::string_view few[] = {"email"};
  EXPECT_THAT(oidc_authorize_url(*client, few).url, HasSubstr("scope=openid%20email"));
}

TEST(OidcClient, CodeExchangeSendsVerifierAndClientCredentials) {
  FakeOidcProvider provider;
  provider.id_token = "header.payload.signature";
  // Both rounds share the fake but build their own state, so each discovers again. The token
  // request is still the last one recorded, because the exchange comes after discovery.
  for (const bool with_secret : {false, true}) {
    SCOPED_TRACE(with_secret);
    OidcSettings settings = settings_for(provider);
    // The colon and the ampersand have to be percent-encoded before the secret is joined to the
    // client id, giving s3cr%3At%26. The colon between the two then stays the only one in the
    // Basic credentials.
    if (with_secret) settings.client_secret.emplace("s3cr:t&");
    OidcState state(settings, {});
    auto client = oidc_client(state, REDIRECT);
    ASSERT_THAT(client, IsOk());
    // The slash and the plus sign must come back unchanged once the form body is decoded.
    auto tokens = exchange_code(*client, "code/1+2", "the-verifier");
    ASSERT_THAT(tokens, IsOk()) << tokens.error().message;
    EXPECT_EQ(tokens->id_token.view(), "header.payload.signature");
    const auto request = provider.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
    auto fields = form(request.body);
    EXPECT_EQ(fields["grant_type"], "authorization_code") << request.body;
    EXPECT_EQ(fields["code"], "code/1+2");
    EXPECT_EQ(fields["code_verifier"], "the-verifier");
    EXPECT_EQ(fields["redirect_uri"], REDIRECT);
    if (with_secret) {
      // Uses count because operator[] would insert the missing field. With a secret the client id
      // travels in the Authorization header alone; without one it has to be in the body.
      EXPECT_EQ(fields.count("client_id"), 0u);
      EXPECT_EQ(request.headers.at("authorization"),
                "Basic " + core::base64_encode(std::string_view("taldrin:s3cr%3At%26")));
    } else {
      EXPECT_EQ(fields["client_id"], CLIENT_ID);
      EXPECT_EQ(request.headers.count("authorization"), 0u);
    }
  }
}

TEST(OidcClient, CodeExchangeFailures) {
  struct Case {
    const char* what;
    std::function<void(FakeOidcProvider&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no id_token", [](auto& p) { p.id_token.reset(); }, "no id_token"},
      {"provider refuses the code",
       [](auto& p) {
         p.token_error = std::pair<int, std::string>{400, "invalid_grant"};
       },
       "token endpoint answered 400 Bad Request: invalid_grant"},
      {"no token endpoint", [](auto& p) { p.document_changes["token_endpoint"] = nullptr; },
       "the provider has no token endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOidcProvider provider;
    // Set before the change, so that the first case can take it away again while the others fail
    // for their own reason.
    provider.id_token = "a.b.c";
    c.change(provider);
    OidcState state(settings_for(provider), {});
    auto client = oidc_client(state, REDIRECT);
    // Discovery succeeds even without a token endpoint. That lack is reported only by
    // exchange_code.
    ASSERT_THAT(client, IsOk());
    auto tokens = exchange_code(*client, "code", "verifier");
    ASSERT_THAT(tokens, IsErr());
    EXPECT_EQ(tokens.error().message, c.message);
  }
}

TEST(OidcClient, SecretFileIsReadAndTrimmed) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("td-oidc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the settings are read.
  std::ofstream(dir / "secret") << "  the-secret\n";
  std::ofstream(dir / "blank") << " \n";
  Auth auth;
  // Without OIDC configuration the result is a success holding an empty optional, which callers
  // must tell apart from an error.
  auto none = oidc_settings_from(auth);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value()) << "not configured";
  auth.oidc_issuer = "https://idp.example";
  auth.oidc_client_id = Id{"taldrin"};
  auth.oidc_client_secret_file = dir / "secret";
  auto read = oidc_settings_from(auth);
  ASSERT_THAT(read, IsOk());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->client_secret->view(), "the-secret");
  // Unicode white space around it goes as well.
  std::ofstream(dir / "secret", std::ios::trunc) << "\u3000the-secret\u00a0\u2028";
  // Reads the file again on this call, so the rewritten content is what gets trimmed.
  read = oidc_settings_from(auth);
  ASSERT_THAT(read, IsOk());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->client_secret->view(), "the-secret");
  // A file with nothing but white space is an error. It is not taken as an empty secret or as a
  // client without one.
  auth.oidc_client_secret_file = dir / "blank";
  EXPECT_THAT(oidc_settings_from(auth), IsErr());
  std::ofstream(dir / "blank", std::ios::trunc) << "\u3000\n";
  EXPECT_THAT(oidc_settings_from(auth), IsErr());
  auth.oidc_client_secret_file = dir / "missing";
  EXPECT_THAT(oidc_settings_from(auth), IsErr());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace td::api::oidc
