/*
 * Pins down how the settings of vault and cyberark connections are checked: the text accepted
 * settings are stored as, the wording of refusals, the token files a login may name and the logins
 * that need a credential. Most cases go through check, which parses a JSON literal, runs
 * check_secret_source_settings and turns either outcome into one string that a table row can be
 * compared with. The last test instead calls parse_secret_source_config and passes its result to
 * secret_source_needs_credential. The tests share no state, so they can run in any order.
 */
#include "td-api/connections/secret_sources.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::api::connections {
namespace {

boost::json::value json(std::string_view text) {
  auto v = core::read_json(text);
  // A non-fatal expectation, since gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value. The bad literal is reported with its text, and the null value
  // returned below keeps the optional from being dereferenced while empty.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// The stored form's text, or the refusal's detail.
std::string check(core::ConnectionKind kind, std::string_view config,
                  std::vector<std::string> token_paths = {}) {
  auto checked = check_secret_source_settings(kind, json(config), token_paths);
  if (checked) return core::to_json_text(*checked);
  // Status and code are the same for each refusal, so they are tested here once and the tables
  // only need to state the detail.
  EXPECT_EQ(checked.error().status, 422) << config;
  EXPECT_EQ(checked.error().code, "connection.config") << config;
  // A refusal without a detail becomes the bare prefix, which cannot match a row that expects
  // wording. Stored settings start with a brace, so the two outcomes cannot be mistaken for each
  // other.
  return "refused: " + checked.error().detail.value_or("");
}

constexpr auto vault = core::ConnectionKind::vault;
constexpr auto cyberark = core::ConnectionKind::cyberark;

TEST(SecretSourceSettings, WrittenWithTheirDefaultsInOrder) {
  // The input has auth before url and role before method; the stored text has its own fixed order.
  // The outer mount defaults to "secret", while the mount inside auth takes the method's name,
  // here "jwt". The absent namespace and ca_pem are left out rather than written as null.
  EXPECT_EQ(check(vault, R"({"auth":{"role":"r","method":"jwt"},"url":"https://v.example"})"),
            R"({"url":"https://v.example","mount":"secret","auth":{"method":"jwt","role":"r",)"
            R"("mount":"jwt"},"interval":"5m","prefixes":[]})");
  // Values that are given stay: "1h" is not replaced by "5m", nor "ar" by a default mount. Only
  // the outer mount is filled in, and ca_pem moves from before interval and auth to between them.
  EXPECT_EQ(check(vault, R"({"url":"https://v","namespace":"team-a","ca_pem":"PEM",)"
                         R"("interval":"1h","auth":{"method":"approle","role_id":"id",)"
                         R"("mount":"ar"},"prefixes":[{"team":"ops","prefix":"ops/"}]})"),
            R"({"url":"https://v","namespace":"team-a","mount":"secret","auth":{)"
            R"("method":"approle","role_id":"id","mount":"ar"},"ca_pem":"PEM","interval":"1h",)"
            R"("prefixes":[{"team":"ops","prefix":"ops/"}]})");
  // Null stands for absent where there is no default.
  EXPECT_EQ(check(vault, R"({"url":"https://v","namespace":null,"ca_pem":null,)"
                         R"("auth":{"method":"kubernetes","role":"r"}})"),
            R"({"url":"https://v","mount":"secret","auth":{"method":"kubernetes","role":"r",)"
            R"("mount":"kubernetes",)"
            R"("token_path":"/var/run/secrets/kubernetes.io/serviceaccount/token"},)"
            R"("interval":"5m","prefixes":[]})");
  // The default token_path is written even though this login uses an API key and reads no token
  // file. The null jwt_service counts as absent, so it neither clashes with login nor appears in
  // the output.
  EXPECT_EQ(check(cyberark, R"({"url":"https://c","flavor":{"kind":"conjur","account":"a",)"
                            R"("login":"host/x","jwt_service":null}})"),
            R"({"url":"https://c","flavor":{"kind":"conjur","account":"a","login":"host/x",)"
            R"("token_path":"/var/run/secrets/kubernetes.io/serviceaccount/token"},)"
            R"("interval":"5m","prefixes":[]})");
  // The ccp flavor has no token_path, so no default path is added to it.
  EXPECT_EQ(check(cyberark, R"({"url":"https://c","flavor":{"kind":"ccp","app_id":"app"}})"),
            R"({"url":"https://c","flavor":{"kind":"ccp","app_id":"app"},"interval":"5m",)"
            R"("prefixes":[]})");
}

TEST(SecretSourceSettings, Refusals) {
  // A valid login, spliced into rows whose fault lies elsewhere. In the cyberark row that uses it,
  // it is the fault itself, as auth is no key of those settings.
  const std::string auth = R"("auth":{"method":"jwt","role":"r"})";
  struct Case {
    core::ConnectionKind kind;
    std::string config;
    std::string refusal;  // the detail, or a part of the reader's message
  };
  const std::vector<Case> cases = {
      {vault, R"({"url":"http://v",)" + auth + "}", "url is https://…"},
      {vault, R"({"url":"HTTPS://v",)" + auth + "}", "url is https://…"},
      {vault, R"({"url":"https:/",)" + auth + "}", "url is https://…"},
      {vault, R"({"url":"https://v%00.example",)" + auth + "}", "url: invalid domain character"},
      {vault, R"({"url":"https://",)" + auth + "}", "url: empty host"},
      {cyberark, R"({"url":"https://c%00.example","flavor":{"kind":"ccp","app_id":"a"}})",
       "url: invalid domain character"},
      {vault, R"({"url":"https://v","interval":"30s",)" + auth + "}", "interval is at least 1m"},
      {vault, R"({"url":"https://v","interval":"59s",)" + auth + "}", "interval is at least 1m"},
      {vault, R"({"url":"https://v","interval":"59999ms",)" + auth + "}",
       "interval is at least 1m"},
      {vault, R"({"url":"https://v","interval":"5 minutes",)" + auth + "}",
       "interval: unknown unit"},
      {vault, R"({"url":"https://v","interval":"",)" + auth + "}", "interval: empty duration"},
      {vault, R"({"url":"https://v","auth":{"role":"r"}})", "missing field `method`"},
      {vault, R"({"url":"https://v","auth":{"method":"token"}})", "unknown variant `token`"},
      {vault, R"({"url":"https://v","auth":{"method":"jwt","role":"r","extra":1}})",
       "unknown field `extra`"},
      {vault, R"({"url":"https://v","auth":{"method":"approle"}})", "missing field `role_id`"},
      {vault, R"({"url":"https://v","mount":null,)" + auth + "}",
       "invalid type: null, expected a string"},
      {vault, R"({"url":"https://v"})", "missing field `auth`"},
      {vault, R"({"url":"https://v",)" + auth + R"(,"prefixes":[{"prefix":"p/"}]})",
       "missing field `team`"},
      {vault, R"({"url":"https://v",)" + auth + R"(,"prefixes":[{"team":"ops"}]})",
       "missing field `prefix`"},
      {cyberark, R"({"url":"https://c",)" + auth + "}", "unknown field `auth`"},
      {cyberark, R"({"url":"https://c","flavor":{"kind":"conjur","account":"a"}})",
       "conjur logs in with either login (API key) or jwt_service"},
      {cyberark,
       R"({"url":"https://c","flavor":{"kind":"conjur","account":"a","login":"l",)"
       R"("jwt_service":"j"}})",
       "conjur logs in with either login (API key) or jwt_service"},
  };
  for (const auto& c : cases) {
    const std::string got = check(c.kind, c.config);
    // Tested apart from the wording, so that settings wrongly accepted cannot pass merely because
    // their stored text contains the words searched for.
    EXPECT_TRUE(got.starts_with("refused: ")) << c.config << ": " << got;
    // A search, not an equality: "unknown variant `token`" is only the start of a message that
    // goes on to list the variants expected.
    EXPECT_NE(got.find(c.refusal), std::string::npos) << c.config << ": " << got;
  }
  // Whole seconds count: sixty of them are enough.
  for (const char* every : {"60s", "1m", "1m0.5s"})
    EXPECT_FALSE(
        check(vault, R"({"url":"https://v","interval":")" + std::string(every) + "\"," + auth + "}")
            .starts_with("refused"))
        << every;
}

// The reader's own words, without a place in front: the detail is shown
// as it is.
TEST(SecretSourceSettings, RefusalTextsAreTheReadersWords) {
  struct Case {
    core::ConnectionKind kind;
    std::string config;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {vault, R"({"url":"https://v","auth":{"role":"r"}})", "missing field `method`"},
      {vault, R"({"url":"https://v","auth":{"method":"token"}})",
       "unknown variant `token`, expected one of `approle`, `jwt`, `kubernetes`"},
      {vault, R"({"url":"https://v","auth":{"method":7}})",
       "invalid type: integer `7`, expected variant identifier"},
      {vault, R"({"url":"https://v","auth":"approle"})",
       "invalid type: string \"approle\", expected internally tagged enum VaultAuth"},
      {cyberark, R"({"url":"https://c","flavor":true})",
       "invalid type: boolean `true`, expected internally tagged enum CyberArkFlavor"},
      {vault, R"({"url":"https://v","mount":null,"auth":{"method":"jwt","role":"r"}})",
       "invalid type: null, expected a string"},
      {vault, R"("https://v")", "invalid type: string \"https://v\", expected struct VaultConfig"},
      // An unknown key comes before the missing ones.
      {cyberark, R"({"url":"https://c","auth":{"method":"approle","role_id":"r"}})",
       "unknown field `auth`, expected one of `url`, `flavor`, `ca_pem`, `interval`, `prefixes`"},
      {cyberark, R"({"url":"https://c","flavor":{"kind":"ccp","app_id":"a","login":"l"}})",
       "unknown field `login`, expected `app_id`"},
      {vault, R"({"url":"http://v","interval":"1s","auth":{"method":"jwt","role":"r"}})",
       "url is https://…"},
      {vault, R"({"url":"https://v","interval":"0","auth":{"method":"jwt","role":"r"}})",
       "interval is at least 1m"},
      // JSON objects at every level: an array is a wrong type wherever it stands.
      {vault, R"(["https://v",null,"kv",{"method":"approle","role_id":"id"}])",
       "invalid type: sequence, expected struct VaultConfig"},
      {cyberark, "[]", "invalid type: sequence, expected struct CyberArkConfig"},
      {vault, R"({"url":"https://v","auth":["approle","id"]})",
       "invalid type: sequence, expected internally tagged enum VaultAuth"},
      {cyberark, R"({"url":"https://c","flavor":["ccp","app"]})",
       "invalid type: sequence, expected internally tagged enum CyberArkFlavor"},
      {cyberark, R"({"url":"https://c","flavor":{"kind":"ccp","app_id":"a"},"prefixes":[["ops","ops/"]]})",
       "invalid type: sequence, expected struct PathPrefix"},
  };
  // Compared whole, so a field path put in front of the message, or another order in the list of
  // expected names, fails the test.
  for (const auto& c : cases) EXPECT_EQ(check(c.kind, c.config), "refused: " + c.detail) << c.config;
}

// A login that reads a token file sends its content to the settings' URL:
// only the service-account token and the files the server lists are read.
TEST(SecretSourceSettings, TokenFilesOnlyFromTheServersList) {
  // The service-account path is deliberately not in this list; the loop at the end expects it to
  // be accepted all the same.
  const std::vector<std::string> listed = {"/run/taldrin/vault-token"};
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  const auto vault_with = [](std::string_view path) {
    return R"({"url":"https://v","auth":{"method":"kubernetes","role":"r","token_path":")" +
           std::string(path) + R"("}})";
  };
  // The login argument is a whole JSON member without a trailing comma, such as "jwt_service":"j",
  // so one helper serves both ways conjur logs in.
  const auto conjur_with = [](std::string_view login, std::string_view path) {
    return R"({"url":"https://c","flavor":{"kind":"conjur","account":"a",)" + std::string(login) +
           R"(,"token_path":")" + std::string(path) + R"("}})";
  };
  const std::string refused =
      "refused: token_path \"/proc/self/environ\" is neither the service-account token nor a "
      "file the server configuration allows";
  // On Linux this file holds the process's own environment, which a login would otherwise send to
  // the configured URL.
  EXPECT_EQ(check(vault, vault_with("/proc/self/environ"), listed), refused);
  EXPECT_EQ(check(cyberark, conjur_with(R"("jwt_service":"j")", "/proc/self/environ"), listed),
            refused);
  // Kept in the settings of a login by API key too, where it would be read
  // as soon as the login changes.
  EXPECT_EQ(check(cyberark, conjur_with(R"("login":"l")", "/proc/self/environ"), listed), refused);
  // Exact paths: another spelling of a listed file is not that file.
  EXPECT_TRUE(check(vault, vault_with("/run/taldrin/../taldrin/vault-token"), listed)
                  .starts_with("refused: token_path"));
  // The same path is accepted below when it is listed, so it is the list that decides, not the
  // look of the path.
  EXPECT_TRUE(check(vault, vault_with("/run/taldrin/vault-token"), {}).starts_with("refused"));
  // The constant is wrapped in std::string because both elements of the braced list must have one
  // type.
  for (const auto& path : {std::string(SERVICE_ACCOUNT_TOKEN_PATH), listed.front()})
    EXPECT_FALSE(check(vault, vault_with(path), listed).starts_with("refused")) << path;
}

// A credential is needed for vault's approle and jwt and for conjur's API key login. Kubernetes
// and conjur's jwt_service read a token file instead, and ccp is set up with its app_id alone.
TEST(SecretSourceSettings, WhichLoginsNeedACredential) {
  struct Case {
    // Text rather than the enum, as parse_secret_source_config takes the kind by name and can
    // therefore be given one that is no secret source.
    std::string kind;
    std::string config;
    bool needs;
  };
  const std::vector<Case> cases = {
      {"vault", R"({"url":"https://v","auth":{"method":"approle","role_id":"r"}})", true},
      {"vault", R"({"url":"https://v","auth":{"method":"jwt","role":"r"}})", true},
      {"vault", R"({"url":"https://v","auth":{"method":"kubernetes","role":"r"}})", false},
      {"cyberark", R"({"url":"https://c","flavor":{"kind":"conjur","account":"a","login":"l"}})",
       true},
      {"cyberark",
       R"({"url":"https://c","flavor":{"kind":"conjur","account":"a","jwt_service":"j"}})", false},
      {"cyberark", R"({"url":"https://c","flavor":{"kind":"ccp","app_id":"a"}})", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_secret_source_config(c.kind, json(c.config));
    // Fatal, because the next line dereferences the result. The streamed error() is evaluated only
    // when the assertion fails, so it is not read from a successful result.
    ASSERT_TRUE(parsed.has_value()) << c.config << ": " << parsed.error();
    EXPECT_EQ(secret_source_needs_credential(*parsed), c.needs) << c.config;
  }
  // The empty object lacks required fields too, yet the refusal names the kind: that is looked at
  // before the settings.
  EXPECT_EQ(parse_secret_source_config("git", json("{}")).error(), "git is no secret source");
}

}  // namespace
}  // namespace td::api::connections
