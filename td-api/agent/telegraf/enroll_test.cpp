/*
 * Checks Telegraf enrollment at two levels: the helpers that read a version, pick identity paths,
 * write the environment text and choose the answer's form, and then the POST route with its
 * database effects. Helper cases are tables of inputs with the exact result wanted. Route cases
 * post through the fixture's enroll() with a token made beforehand, then compare the answer with
 * the stored rows.
 */
#include "td-api/agent/telegraf/enroll.hpp"
#include "testing/telegraf_app.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace td::api::agent::telegraf {
namespace {

using namespace td::testing;

http::Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

// The version is what follows Telegraf/ up to the next white space, wherever that product stands
// in the header, with all leading v letters dropped: Telegraf/vv1.30.2 Go/1.22 gives 1.30.2. The
// product name must match in case. Telegraf/ with nothing after it gives an empty text, which
// differs from no version. A non-ASCII byte voids the whole header, even after a well-formed
// version.
TEST(TelegrafEnrollPieces, VersionFromUserAgent) {
  struct Case {
    const char* user_agent;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"Telegraf/1.32.0 (linux)", "1.32.0"},
      {"Telegraf/v1.30.2", "1.30.2"},
      {"Telegraf/vv1.30.2 Go/1.22", "1.30.2"},
      {"curl/8.0 Telegraf/1.29.0", "1.29.0"},
      {"Go-http-client/1.1\tTelegraf/1.28.1", "1.28.1"},
      {"Telegraf/", ""},
      {"telegraf/1.32.0", std::nullopt},
      {"curl/8.0", std::nullopt},
      {"Telegraf/1.32.0 \xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_agent);
    EXPECT_EQ(telegraf_version_from_user_agent(headers_of({{"User-Agent", c.user_agent}})),
              c.version);
  }
  EXPECT_EQ(telegraf_version_from_user_agent({}), std::nullopt);
}

// The os text is compared without regard to case but is not trimmed: MacOS and darwin share one
// directory, while " windows" with its leading space falls through to the /etc/telegraf default,
// as an absent os does. A path given in the body replaces just its own half of the pair.
TEST(TelegrafEnrollPieces, IdentityPathsFollowTheOperatingSystem) {
  struct Case {
    std::optional<std::string> os, cert, key;
    std::string want_cert, want_key;
  };
  const Case cases[] = {
      {"MacOS",
       {},
       {},
       "/Library/Application Support/Taldrin/identity/cert.pem",
       "/Library/Application Support/Taldrin/identity/key.pem"},
      {"darwin",
       {},
       {},
       "/Library/Application Support/Taldrin/identity/cert.pem",
       "/Library/Application Support/Taldrin/identity/key.pem"},
      {"Windows",
       {},
       {},
       "C:\\Program Files\\Telegraf\\identity\\cert.pem",
       "C:\\Program Files\\Telegraf\\identity\\key.pem"},
      {" windows", {}, {}, "/etc/telegraf/identity/cert.pem", "/etc/telegraf/identity/key.pem"},
      {"linux", {}, {}, "/etc/telegraf/identity/cert.pem", "/etc/telegraf/identity/key.pem"},
      {{}, {}, {}, "/etc/telegraf/identity/cert.pem", "/etc/telegraf/identity/key.pem"},
      {"linux", "/srv/c.pem", {}, "/srv/c.pem", "/etc/telegraf/identity/key.pem"},
      {"windows", {}, "D:\\k.pem", "C:\\Program Files\\Telegraf\\identity\\cert.pem", "D:\\k.pem"},
  };
  for (const auto& c : cases) {
    TelegrafEnrollBody body;
    body.os = c.os;
    body.tls_cert = c.cert;
    body.tls_key = c.key;
    auto [cert, key] = telegraf_identity_paths(body);
    EXPECT_EQ(cert, c.want_cert) << c.os.value_or("(none)");
    EXPECT_EQ(key, c.want_key) << c.os.value_or("(none)");
  }
  // The two TLS lines come together or not at all, and the last line ends in a newline too.
  EXPECT_EQ(telegraf_env_file("tdt_x", "i-1", std::nullopt),
            "TELEGRAF_CONTROLLER_TOKEN=tdt_x\nTALDRIN_INSTANCE_ID=i-1\n");
  EXPECT_EQ(telegraf_env_file("tdt_x", "i-1", std::pair<std::string, std::string>{"/c", "/k"}),
            "TELEGRAF_CONTROLLER_TOKEN=tdt_x\nTALDRIN_INSTANCE_ID=i-1\nTALDRIN_TLS_CERT=/c\n"
            "TALDRIN_TLS_KEY=/k\n");
}

TEST(TelegrafEnrollPieces, PlainTextOnlyWhenTheFirstAcceptAsksForIt) {
  struct Case {
    std::vector<const char*> accept;
    bool plain;
  };
  const Case cases[] = {
      {{"text/plain; charset=utf-8"}, true},
      {{"*/*, text/plain"}, true},
      {{"TEXT/PLAIN"}, false},
      {{"application/json"}, false},
      {{}, false},
      {{"application/json", "text/plain"}, false},
      {{"text/plain \xc3\xa9"}, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // Adds each value as a header of its own; joined into one, the case with text/plain in its
    // second header would ask for plain text.
    for (const auto* value : c.accept) h.add("Accept", value);
    EXPECT_EQ(accepts_plain_text(h), c.plain) << (c.accept.empty() ? "(none)" : c.accept[0]);
  }
}

class TelegrafEnroll : public TelegrafAppTest {
 protected:
  // Both trailing slashes must be gone from the config_url that the success case compares.
  void configure() override { config_.server.agent_url = "https://cp.example:8444//"; }

  // The User-Agent supplies version 1.32.0 when the body names none. Extra headers are appended
  // after the defaults, so they do not replace one of the same name.
  td::testing::HttpReply enroll(const std::string& token, const std::string& body,
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = {bearer(token), "Content-Type: application/json",
                                        "User-Agent: Telegraf/1.32.0 (linux)"};
    for (auto& h : extra) headers.push_back(std::move(h));
    return call("POST", "/agent/v1/telegraf/enroll", std::move(headers), body);
  }
};

// An unreadable body is answered 400 even without a credential, while a readable one without a
// credential gets 401. A token of another agent kind gets the same text as no token, but a class
// token has its own code. In the trailing data case the first object fills columns 1 to 20, so the
// second one is reported at column 22.
TEST_F(TelegrafEnroll, RefusalsAnswerTheirExactTexts) {
  const auto good = enrollment_token();
  const auto cls = class_token();
  const auto vector = enrollment_token({.kind = core::AgentKind::vector});
  struct Case {
    const char* name;
    std::string token;
    std::string body;
    long status;
    std::string problem;
  };
  const Case cases[] = {
      {"no hostname", good.text, R"({"os":"linux"})", 400,
       "invalid_body: missing field `hostname`"},
      {"unknown member", good.text, R"({"hostname":"web-1","version":"1"})", 400,
       "invalid_body: unknown field `version`, expected one of `hostname`, `instance_id`, `os`, "
       "`arch`, `telegraf_version`, `tls_cert`, `tls_key`"},
      {"member given twice", good.text, R"({"hostname":"web-1","hostname":"web-2"})", 400,
       "invalid_body: duplicate field `hostname`"},
      {"array form", good.text, R"(["web-1",null,"linux",null,null,null,null])", 400,
       "invalid_body: invalid type: sequence, expected struct EnrollBody"},
      {"trailing data", good.text, R"({"hostname":"web-1"} {})", 400,
       "invalid_body: trailing characters at line 1 column 22"},
      {"malformed body without a credential", "", "{", 400,
       "invalid_body: EOF while parsing an object at line 1 column 1"},
      {"no credential", "", R"({"hostname":"web-1"})", 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"token of another kind", vector.text, R"({"hostname":"web-1"})", 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"class token", cls.text, R"({"hostname":"web-1"})", 401,
       "enroll.class_token: class tokens do not enroll"},
      {"host name with a space", good.text, R"({"hostname":"web 1"})", 400,
       "enroll.hostname: invalid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = enroll(c.token, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(problem(reply), c.problem);
  }
  // Holds for all the cases together: no refused request may have inserted an instance.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
}

// A token that needs no approval answers 201. The body has no telegraf_version, so the stored
// version must come from the User-Agent.
TEST_F(TelegrafEnroll, AnswersTheCredentialConfigurationUrlAndEnvironment) {
  const auto token = enrollment_token();
  auto reply = enroll(token.text, R"({"hostname":"Web-1","os":"MacOS","arch":"x86_64"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto answer = boost::json::parse(reply.body).as_object();
  // Boost.JSON objects keep insertion order, so this comparison checks the order of the members as
  // well as their names.
  std::vector<std::string> members;
  for (const auto& [key, value] : answer) members.emplace_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"instance_id", "token", "config_url", "watch_interval",
                                      "assurance", "pending_approval", "env"}));
  const std::string instance_id(answer.at("instance_id").as_string());
  const std::string credential(answer.at("token").as_string());
  EXPECT_TRUE(credential.starts_with("tdt_"));
  EXPECT_EQ(answer.at("config_url"), "https://cp.example:8444/agent/v1/telegraf/config");
  EXPECT_EQ(answer.at("watch_interval"), "1m");
  EXPECT_EQ(answer.at("assurance"), "low");
  EXPECT_EQ(answer.at("pending_approval"), false);
  EXPECT_EQ(
      std::string(answer.at("env").as_string()),
      "TELEGRAF_CONTROLLER_TOKEN=" + credential + "\nTALDRIN_INSTANCE_ID=" + instance_id + "\n");
  // Facts keep the spelling the agent sent. PostgreSQL's jsonb sorts shorter keys first, hence os,
  // arch, hostname whatever the order written.
  EXPECT_EQ(
      value<std::string>("SELECT version || ' ' || facts::text || ' ' || external_id "
                         "FROM agent_instance"),
      "1.32.0 {\"os\": \"MacOS\", \"arch\": \"x86_64\", \"hostname\": \"Web-1\"} " + instance_id);
  // Labels are normalized where facts are not: x86_64 becomes amd64 and MacOS becomes darwin.
  EXPECT_EQ(value<std::string>("SELECT string_agg(key || '=' || value, ',' ORDER BY key) "
                               "FROM host_label WHERE source = 'agent'"),
            "arch=amd64,os=darwin");

  // The credential it got works on the Telegraf endpoints.
  auto secrets = call("GET", "/agent/v1/telegraf/secrets", {bearer(credential), TELEGRAF_AGENT});
  EXPECT_EQ(secrets.status, 200) << secrets.body;
}

// A token that requires approval answers 202 in place of 201, in the JSON and the plain text form
// alike.
TEST_F(TelegrafEnroll, PlainTextAnswerAndPendingApproval) {
  const auto token = enrollment_token({.requires_approval = true});
  auto json = enroll(token.text, R"({"hostname":"db-1","instance_id":"db-one"})");
  ASSERT_EQ(json.status, 202) << json.body;
  EXPECT_EQ(boost::json::parse(json.body).at("pending_approval"), true);

  // Reuses the instance_id, so the existing instance is enrolled again; the charset parameter in
  // Accept does not hinder the match.
  auto plain = enroll(token.text, R"({"hostname":"db-1","instance_id":"db-one"})",
                      std::vector<std::string>{"Accept: text/plain; charset=utf-8"});
  ASSERT_EQ(plain.status, 202) << plain.body;
  EXPECT_EQ(plain.header("content-type"), "text/plain");
  EXPECT_TRUE(plain.body.starts_with("TELEGRAF_CONTROLLER_TOKEN=tdt_")) << plain.body;
  EXPECT_TRUE(plain.body.ends_with("\nTALDRIN_INSTANCE_ID=db-one\n")) << plain.body;
  // The same instance enrolled again, with the newest credential.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 1);
}

TEST_F(TelegrafEnroll, WatchIntervalAndBodyVersionWin) {
  write_spec({{"settings/telegraf.toml",
               "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = \"telegraf\"\n"
               "owner = \"admins\"\n\n[spec]\nwatchInterval = \"30s\"\n"}});
  const auto token = enrollment_token();
  auto reply = enroll(token.text, R"({"hostname":"app-1","telegraf_version":"1.30.0"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(boost::json::parse(reply.body).at("watch_interval"), "30s");
  EXPECT_EQ(value<std::string>("SELECT version FROM agent_instance"), "1.30.0");
}

}  // namespace
}  // namespace td::api::agent::telegraf
