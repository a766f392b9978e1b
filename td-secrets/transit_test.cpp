/*
 * Drives the transit client over TLS against a fake Vault server and checks both what callers get
 * back and what went over the wire. The fixture owns the server, a temporary directory for the CA
 * and credential files, and a clock that moves when a test advances it, so token lifetimes are
 * tested without sleeping. A typical test registers credentials with the server, builds a client
 * from a config, calls the vault_transit functions and then reads the recorded requests. Where an
 * answer must be odd or failing, a hook on the server supplies it, and a hook that returns nothing
 * leaves the request to the server's normal handling.
 */
#include "td-secrets/transit.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-secrets/aead.hpp"
#include "testing/fake_vault.hpp"

namespace td::secrets {
namespace {

namespace fs = std::filesystem;
using testing::FakeVault;
using testing::FakeVaultRequest;
using testing::FakeVaultResponse;

std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// The clients a test makes hold a clock that points back into this fixture, so they must not be
// used after it is gone. Tests keep them in locals, which end before TearDown runs.
class Transit : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/td-transit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // config() hands out this path, so the CA must be on disk before a client is built. Without it
    // the TLS handshake with the fake server would fail.
    ca_file_ = write("ca.pem", vault_.ca_pem());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing the same name again replaces the old content, which the tests that swap a token under
  // a live client rely on. The stream is a temporary, so the file is flushed and closed before the
  // path is returned.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (fs::path(dir_) / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // Takes any of the login settings (Token, AppRole, Kubernetes) and moves it into the config's
  // variant. Tests change the returned copy where they need another address, mount or namespace.
  template <class Method>
  TransitConfig config(Method method) {
    TransitConfig c;
    c.address = vault_.address();
    c.key = "data-keys";
    c.ca_file = ca_file_;
    c.auth.method = std::move(method);
    return c;
  }

  std::shared_ptr<TransitClient> client(TransitConfig c) {
    // The clock reads now_ at each call, so a later advance() is seen by a client that already
    // exists.
    auto made = new_transit_client(std::move(c), [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(now_.load()));
    });
    // gtest's ASSERT macros work only in functions returning void. Throwing instead still fails
    // the test, with the construction error as its message.
    if (!made) throw std::runtime_error(made.error().text());
    return *made;
  }

  // The newline is added to the file but not to the token registered with the server, so tests
  // built on this helper also depend on the client trimming it.
  std::shared_ptr<TransitClient> token_client(const std::string& token = "root-token") {
    vault_.add_token(token);
    return client(config(TransitAuth::Token{write("token", token + "\n")}));
  }

  // The file has blanks around the secret id while the server knows the bare one, so a login has
  // to trim both ends.
  std::shared_ptr<TransitClient> approle_client() {
    vault_.set_approle("role-1", "s3cret-id");
    return client(
        config(TransitAuth::AppRole{"role-1", write("secret-id", "  s3cret-id\n"), "approle"}));
  }

  void advance(std::int64_t seconds) { now_ += seconds; }

  FakeVault vault_;
  std::string dir_;
  std::string ca_file_;
  // Seconds on the fake clock. It is atomic because the concurrency test has two threads reading
  // the clock through one client.
  std::atomic<std::int64_t> now_{1000};
};

TEST_F(Transit, EncryptDecryptRoundTripWithTokenFile) {
  auto c = token_client();
  // These three bytes come out as "AQID" in base64, which the request body is compared with below.
  const Bytes aad = {1, 2, 3};
  auto ciphertext = vault_transit_encrypt(*c, as_bytes("thirty-two bytes of data key..."), aad);
  ASSERT_TRUE(ciphertext) << ciphertext.error().text();
  EXPECT_TRUE(ciphertext->starts_with("vault:v1:"));
  auto plain = vault_transit_decrypt(*c, *ciphertext, aad);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(text_of(*plain), "thirty-two bytes of data key...");

  // Associated data binds: Vault refuses, and the refusal is an HTTP error.
  auto other = vault_transit_decrypt(*c, *ciphertext, Bytes{9});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "vault transit: transit/decrypt/data-keys: HTTP 400 Bad Request");

  // One encrypt and two decrypts. A token file needs no login request, and the refused decrypt was
  // not repeated: a 400, unlike a 403, ends the call.
  const auto reqs = vault_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/transit/encrypt/data-keys");
  // The token file's newline is not part of the token.
  EXPECT_EQ(reqs[0].header("x-vault-token"), "root-token");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-vault-namespace"), "");
  // Boost.JSON objects keep insertion order, so begin() also pins which field is sent first.
  auto body = boost::json::parse(reqs[0].body).as_object();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin()->key(), "plaintext");
  EXPECT_EQ(body["associated_data"].as_string(), "AQID");
  auto dbody = boost::json::parse(reqs[1].body).as_object();
  EXPECT_EQ(dbody.begin()->key(), "ciphertext");
  EXPECT_EQ(std::string(dbody["ciphertext"].as_string()), *ciphertext);
}

TEST_F(Transit, EmptyAssociatedDataIsSentAsEmptyString) {
  auto c = token_client();
  ASSERT_TRUE(vault_transit_encrypt(*c, as_bytes("k"), {}));
  // at() throws when the key is absent, so this tells an empty field from one that was left out.
  auto body = boost::json::parse(vault_.requests().at(0).body).as_object();
  EXPECT_EQ(body.at("associated_data").as_string(), "");
}

// The table cases send nothing. Their token path "x" need not exist, because the credential file
// is read when a request is made and not when the client is built.
TEST_F(Transit, RequestUrls) {
  struct Case {
    std::string address, path, url;
  } cases[] = {
      {"https://vault:8200", "transit/keys/k", "https://vault:8200/v1/transit/keys/k"},
      {"https://vault:8200///", "transit/keys/k", "https://vault:8200/v1/transit/keys/k"},
      {"https://vault/prefix/", "auth/approle/login", "https://vault/prefix/v1/auth/approle/login"},
  };
  for (const auto& c : cases) {
    TransitConfig cfg = config(TransitAuth::Token{"x"});
    cfg.address = c.address;
    EXPECT_EQ(client(cfg)->url(c.path), c.url) << c.address;
  }
  // And on the wire, with a prefix and trailing slashes.
  vault_.add_token("t");
  TransitConfig cfg = config(TransitAuth::Token{write("token", "t")});
  // The trailing slashes are dropped but the inner path is kept, and the "kms" mount takes the
  // place of "transit" in the request path.
  cfg.address = vault_.address() + "/under/here//";
  cfg.mount = "kms";
  ASSERT_TRUE(vault_transit_latest_version(*client(cfg)));
  EXPECT_EQ(vault_.requests().at(0).path, "/under/here/v1/kms/keys/data-keys");
  EXPECT_EQ(vault_.requests().at(0).method, "GET");
}

TEST_F(Transit, AddressMustBeHttps) {
  EXPECT_TRUE(check_transit_address("https://vault.example:8200"));
  for (std::string a :
       {"http://vault:8200", "HTTPS://vault", "Https://vault", "vault:8200", "https:/x", ""}) {
    auto r = check_transit_address(a);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().text(), "secrets.transit.address must be an https:// URL");
  }
}

// The number is read as a signed 32-bit value right after "vault:v" and must run up to a colon or
// the end of the text. 2147483647 is accepted, while one more gives no version instead of wrapping
// round. A sign is allowed, a blank after the digits is not.
TEST_F(Transit, KeyVersionOfCiphertext) {
  const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
      {"vault:v3:abc", 3},
      {"vault:v12", 12},
      {"vault:v+5:x", 5},
      {"vault:v-1:x", -1},
      {"vault:v:abc", std::nullopt},
      {"vault:vx1:abc", std::nullopt},
      {"Vault:v1:abc", std::nullopt},
      {"vault:v", std::nullopt},
      {"vault:", std::nullopt},
      {"", std::nullopt},
      {"vault:v2147483647:x", 2147483647},
      {"vault:v2147483648:x", std::nullopt},
      {"vault:v-2147483649:x", std::nullopt},
      {"vault:v1 :x", std::nullopt},
  };
  for (const auto& [text, version] : cases)
    EXPECT_EQ(vault_transit_key_version(text), version) << text;
}

TEST_F(Transit, AppRoleLoginWithNamespace) {
  vault_.set_approle("role-1", "s3cret-id");
  TransitConfig cfg =
      config(TransitAuth::AppRole{"role-1", write("sid", "s3cret-id\r\n"), "approle"});
  cfg.namespace_ = "team-a/sub";
  auto c = client(cfg);
  ASSERT_TRUE(vault_transit_encrypt(*c, as_bytes("k"), {}));
  ASSERT_TRUE(vault_transit_latest_version(*c));
  const auto reqs = vault_.requests();
  ASSERT_EQ(reqs.size(), 3u);  // one login, then the token is reused
  EXPECT_EQ(reqs[0].path, "/v1/auth/approle/login");
  // A login carries no token, but the loop below shows that it does carry the namespace header, as
  // the later requests do.
  EXPECT_EQ(reqs[0].header("x-vault-token"), "");
  // Compared as raw text, so field order, the absence of further fields and the removal of the
  // file's "\r\n" are checked together.
  EXPECT_EQ(reqs[0].body, R"({"role_id":"role-1","secret_id":"s3cret-id"})");
  for (const auto& r : reqs) EXPECT_EQ(r.header("x-vault-namespace"), "team-a/sub") << r.path;
  EXPECT_EQ(reqs[1].header("x-vault-token"), "hvs.issued-1");
  EXPECT_EQ(reqs[2].header("x-vault-token"), "hvs.issued-1");
}

TEST_F(Transit, KubernetesLogin) {
  vault_.set_kubernetes("taldrin", "eyJ.jwt.sig");
  // The configured mount "k8s-east" must show up in the login path, and the newlines on both sides
  // of the JWT must not reach the body.
  auto c = client(
      config(TransitAuth::Kubernetes{"taldrin", write("jwt", "\neyJ.jwt.sig\n"), "k8s-east"}));
  ASSERT_TRUE(vault_transit_encrypt(*c, as_bytes("k"), {}));
  const auto reqs = vault_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/auth/k8s-east/login");
  EXPECT_EQ(reqs[0].body, R"({"role":"taldrin","jwt":"eyJ.jwt.sig"})");
  // The last two checks concern the config defaults, which the login above overrides.
  EXPECT_EQ(TransitAuth::Kubernetes{}.jwt_file,
            "/var/run/secrets/kubernetes.io/serviceaccount/token");
  EXPECT_EQ(TransitAuth::Kubernetes{}.mount, "kubernetes");
}

// A login token is kept for three quarters of its lease in whole seconds: 3600 gives 2700, and 1
// gives 0. A lease that is absent or not a non-negative integer counts as 300, which gives 225. A
// lifetime of -1 in the table marks the lease that is too large to use as it stands.
TEST_F(Transit, LeaseDurationDecidesTokenLifetime) {
  struct Case {
    std::optional<std::string> lease;
    std::int64_t lifetime;
  } cases[] = {{"3600", 2700},    {"1", 0},    {std::nullopt, 225},         {"60.0", 225},
               {"\"3600\"", 225}, {"-5", 225}, {"18446744073709551615", -1}};
  for (const auto& tc : cases) {
    vault_.set_lease_duration_json(tc.lease);
    vault_.clear_requests();
    // A new client starts with an empty token cache, so each case begins with one login. The clock
    // is not reset between cases, as only the time since that login matters.
    auto c = approle_client();
    ASSERT_TRUE(vault_transit_latest_version(*c));
    EXPECT_EQ(vault_.count("/login"), 1u);
    if (tc.lifetime > 0) {
      // One second before the end the cached token is still used. The next second reaches the
      // expiry itself, and the request after it has to log in again.
      advance(tc.lifetime - 1);
      ASSERT_TRUE(vault_transit_latest_version(*c));
      EXPECT_EQ(vault_.count("/login"), 1u) << tc.lease.value_or("none");
      advance(1);
    } else if (tc.lifetime < 0) {
      // The jump covers five years of 366 days, and the token is still cached after it.
      advance(5LL * 366 * 24 * 3600);  // a huge lease is bounded, not fatal
      ASSERT_TRUE(vault_transit_latest_version(*c));
      EXPECT_EQ(vault_.count("/login"), 1u);
      continue;
    }
    // With lifetime 0 the clock has not moved since the first request, yet the token already
    // counts as expired.
    ASSERT_TRUE(vault_transit_latest_version(*c));
    EXPECT_EQ(vault_.count("/login"), 2u) << tc.lease.value_or("none");
  }
}

// The expiry equals the time of the login, so a token serves the request it was fetched for and is
// stale for the next one, even on a clock that stands still.
TEST_F(Transit, ZeroLeaseLogsInForEveryRequest) {
  vault_.set_lease_duration_json("0");
  auto c = approle_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vault_transit_latest_version(*c));
  EXPECT_EQ(vault_.count("/login"), 3u);
}

TEST_F(Transit, TokenFileIsReadAgainAfterFiveMinutes) {
  vault_.add_token("first");
  vault_.add_token("second");
  const std::string file = write("token", "first\n");
  auto c = client(config(TransitAuth::Token{file}));
  ASSERT_TRUE(vault_transit_latest_version(*c));
  // The file changes while the old token is cached. At 299 seconds the client still sends "first",
  // and at 300 it reads the file again. A file token is kept for the full 300 seconds, without the
  // three-quarters cut of a login lease.
  write("token", "second");
  advance(299);
  ASSERT_TRUE(vault_transit_latest_version(*c));
  advance(1);
  ASSERT_TRUE(vault_transit_latest_version(*c));
  const auto reqs = vault_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("x-vault-token"), "first");
  EXPECT_EQ(reqs[2].header("x-vault-token"), "second");
}

TEST_F(Transit, ForbiddenIsRetriedOnceWithAFreshToken) {
  // Token file: the new token is read at once after the 403.
  vault_.add_token("old");
  const std::string file = write("token", "old");
  auto c = client(config(TransitAuth::Token{file}));
  ASSERT_TRUE(vault_transit_latest_version(*c));
  // The clock stands still in this test, so the 403 alone makes the client drop its cached token,
  // not an expiry.
  vault_.revoke_all_tokens();
  vault_.add_token("new");
  write("token", "new");
  auto v = vault_transit_latest_version(*c);
  ASSERT_TRUE(v) << v.error().text();
  auto reqs = vault_.requests();
  // The first success, then the refused request with "old", then its repeat with "new".
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("x-vault-token"), "old");
  EXPECT_EQ(reqs[2].header("x-vault-token"), "new");

  // AppRole: a fresh login after the 403.
  vault_.clear_requests();
  auto a = approle_client();
  ASSERT_TRUE(vault_transit_encrypt(*a, as_bytes("k"), {}));
  vault_.revoke_all_tokens();
  auto again = vault_transit_encrypt(*a, as_bytes("k"), {});
  ASSERT_TRUE(again) << again.error().text();
  // One login at the start and one after the refusal. The three encrypts are the first call, the
  // refused one and its repeat.
  EXPECT_EQ(vault_.count("/login"), 2u);
  EXPECT_EQ(vault_.count("/encrypt/data-keys"), 3u);
}

// The server does not know this token, and reading the file again yields the same one. The second
// 403 is handed to the caller, so the count stays at two and there is no loop.
TEST_F(Transit, SecondForbiddenFails) {
  auto c = client(config(TransitAuth::Token{write("token", "never-valid")}));
  auto r = vault_transit_encrypt(*c, as_bytes("k"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretsError::Kind::Other);
  EXPECT_EQ(r.error().text(), "vault transit: transit/encrypt/data-keys: HTTP 403 Forbidden");
  EXPECT_EQ(vault_.count("/encrypt/data-keys"), 2u);
}

TEST_F(Transit, LoginFailuresAreNotRetried) {
  auto c = approle_client();
  vault_.set_hook([](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
    if (r.path.ends_with("/login")) return FakeVaultResponse{403, "{}"};
    return std::nullopt;
  });
  auto r = vault_transit_encrypt(*c, as_bytes("k"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "vault transit: login: HTTP 403 Forbidden");
  // The refused login is the sole request: it is not repeated, and the encrypt that needed the
  // token is not sent.
  EXPECT_EQ(vault_.requests().size(), 1u);

  const std::pair<std::string, std::string> answers[] = {
      {R"({"auth":{"lease_duration":10}})", "vault transit: login: no client_token"},
      {R"({"auth":{"client_token":7}})", "vault transit: login: no client_token"},
      {R"({"auth":null})", "vault transit: login: no client_token"},
  };
  for (const auto& [answer, message] : answers) {
    vault_.set_hook([answer](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
      if (r.path.ends_with("/login")) return FakeVaultResponse{200, answer};
      return std::nullopt;
    });
    // The same client is used throughout. A failed login leaves no token behind, so the next call
    // logs in again and meets the new hook.
    auto e = vault_transit_latest_version(*c);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), message) << answer;
  }
  vault_.set_hook([](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
    if (r.path.ends_with("/login")) return FakeVaultResponse{200, "not json"};
    return std::nullopt;
  });
  auto e = vault_transit_latest_version(*c);
  ASSERT_FALSE(e);
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(e.error().text().starts_with("vault transit: ")) << e.error().text();

  // An empty token is a token.
  vault_.set_hook([](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
    if (r.path.ends_with("/login"))
      return FakeVaultResponse{200, R"({"auth":{"client_token":""}})"};
    return FakeVaultResponse{200, R"({"data":{"latest_version":1}})"};
  });
  EXPECT_TRUE(vault_transit_latest_version(*c));
  EXPECT_EQ(vault_.requests().back().header("x-vault-token"), "");
}

// The retry is tied to 403. A 500 is reported after a single request.
TEST_F(Transit, ServerErrorIsNotRetried) {
  auto c = token_client();
  vault_.set_hook([](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
    if (r.path.ends_with("/encrypt/data-keys")) return FakeVaultResponse{500, "{}"};
    return std::nullopt;
  });
  auto r = vault_transit_encrypt(*c, as_bytes("k"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "vault transit: transit/encrypt/data-keys: HTTP 500 Internal Server Error");
  EXPECT_EQ(vault_.count("/encrypt/data-keys"), 1u);
}

TEST_F(Transit, AnswerFields) {
  auto c = token_client();
  struct Case {
    std::string answer;
    std::string message;  // empty: Decrypt for decrypt calls
  };
  auto answer_with = [&](std::string body) {
    // The body is captured by copy because the server keeps the hook after answer_with has
    // returned.
    vault_.set_hook([body](const FakeVaultRequest&) -> std::optional<FakeVaultResponse> {
      return FakeVaultResponse{200, body};
    });
  };

  answer_with(R"({"data":{}})");
  EXPECT_EQ(vault_transit_encrypt(*c, as_bytes("k"), {}).error().text(),
            "vault transit: encrypt: no ciphertext");
  answer_with(R"({"data":{"ciphertext":5}})");
  EXPECT_EQ(vault_transit_encrypt(*c, as_bytes("k"), {}).error().text(),
            "vault transit: encrypt: no ciphertext");

  // Not base64, base64 without its padding ("AQI" would need a fourth character), a number and
  // null. They share one Decrypt error, which does not tell the caller what was wrong with the
  // answer.
  for (std::string plaintext : {R"("not base64!")", R"("AQI")", "5", "null"}) {
    answer_with(R"({"data":{"plaintext":)" + plaintext + "}}");
    auto r = vault_transit_decrypt(*c, "vault:v1:x", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecretsError::Kind::Decrypt) << plaintext;
    EXPECT_EQ(r.error().text(), "decryption failed");
  }
  answer_with(R"({"data":{}})");
  EXPECT_EQ(vault_transit_decrypt(*c, "vault:v1:x", {}).error().kind, SecretsError::Kind::Decrypt);
  answer_with(R"({"data":{"plaintext":"AQID"}})");
  EXPECT_EQ(vault_transit_decrypt(*c, "vault:v1:x", {})->size(), 3u);

  answer_with(R"({"data":{"latest_version":4}})");
  EXPECT_EQ(*vault_transit_latest_version(*c), 4);
  // A fraction, a string and 2^64 - 1, which does not fit a signed 64-bit integer, count as no
  // version at all.
  for (std::string v : {"4.0", "\"4\"", "18446744073709551615"}) {
    answer_with(R"({"data":{"latest_version":)" + v + "}}");
    auto r = vault_transit_latest_version(*c);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().text(), "vault transit: no latest_version");
  }
  answer_with(R"({"data":{"name":"k"}})");
  EXPECT_EQ(vault_transit_latest_version(*c).error().text(), "vault transit: no latest_version");
  answer_with(R"({"data":{"latest_version":4294967297}})");  // low 32 bits
  EXPECT_EQ(*vault_transit_latest_version(*c), 1);
  answer_with("{ broken");
  EXPECT_TRUE(vault_transit_latest_version(*c).error().text().starts_with("vault transit: "));
}

// Rotation affects new ciphertexts, which name version 2. The older one still names version 1 and
// can still be decrypted.
TEST_F(Transit, LatestVersionFollowsRotation) {
  auto c = token_client();
  auto v1 = vault_transit_encrypt(*c, as_bytes("key"), {});
  vault_.rotate_transit_key();
  EXPECT_EQ(*vault_transit_latest_version(*c), 2);
  auto v2 = vault_transit_encrypt(*c, as_bytes("key"), {});
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(vault_transit_key_version(*v1), 1);
  EXPECT_EQ(vault_transit_key_version(*v2), 2);
  EXPECT_EQ(text_of(*vault_transit_decrypt(*c, *v1, {})), "key");
}

TEST_F(Transit, ConcurrentRequestsWithStaleTokenBothLogIn) {
  // With a zero lease, neither thread can reuse the token the other fetched, so two logins are
  // expected in whatever order the threads run.
  vault_.set_lease_duration_json("0");
  auto c = approle_client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      if (vault_transit_encrypt(*c, as_bytes("k"), {})) ++ok;
    });
  // The threads use c and ok by reference, so they must be joined before the results are read and
  // before those locals end.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(vault_.count("/login"), 2u);
}

TEST_F(Transit, FilesAndTls) {
  // Unreadable credential file.
  const std::string missing = dir_ + "/nope";
  // Building the client succeeds with a missing credential file; the error appears at the first
  // request and names the path. The CA file below is read during construction instead.
  auto c = client(config(TransitAuth::Token{missing}));
  auto r = vault_transit_latest_version(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "vault transit: " + missing + ": No such file or directory");
  // A byte of 0xff cannot occur in UTF-8, so the file is readable but its content is refused.
  auto bad_utf8 = client(config(TransitAuth::Token{write("bad", "tok\xff")}));
  EXPECT_TRUE(vault_transit_latest_version(*bad_utf8).error().text().starts_with(
      "vault transit: " + dir_ + "/bad: "));

  // CA file problems stop the construction.
  TransitConfig cfg = config(TransitAuth::Token{"t"});
  cfg.ca_file = missing;
  auto made = new_transit_client(cfg);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "vault transit: " + missing + ": No such file or directory");
  cfg.ca_file = write(
      "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  made = new_transit_client(cfg);
  ASSERT_FALSE(made);
  // A file that reads but holds no certificate bundle is not named.
  EXPECT_EQ(made.error().text(),
            "vault transit: certificate 1 is damaged: its lines are not "
            "base64 (PEM routines: bad base64 decode)");
  cfg.ca_file = write("empty.pem", "");
  EXPECT_TRUE(new_transit_client(cfg));  // no certificates: nothing added
  cfg.ca_file = write("comment.pem", "no certificate in here\n");
  EXPECT_TRUE(new_transit_client(cfg));

  // Without the test CA the server is not trusted.
  vault_.add_token("t");
  cfg.ca_file.reset();
  cfg.auth.method = TransitAuth::Token{write("token", "t")};
  auto untrusted = new_transit_client(cfg);
  // A missing CA setting is no construction error. The failure comes when the client connects.
  ASSERT_TRUE(untrusted);
  auto e = vault_transit_latest_version(**untrusted);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("vault transit: ")) << e.error().text();
  // The handshake failed first, so no request, and with it no token, reached the server.
  EXPECT_EQ(vault_.count("/keys/data-keys"), 0u);
}

TEST_F(Transit, ConnectionRefused) {
  TransitConfig cfg = config(TransitAuth::Token{write("token", "t")});
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // without waiting for the time-out.
  cfg.address = "https://127.0.0.1:1";
  auto e = vault_transit_latest_version(*client(cfg));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("vault transit: ")) << e.error().text();
}

}  // namespace
}  // namespace td::secrets
