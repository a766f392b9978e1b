/*
 * Runs whole taldctl command lines for enrollment tokens and trust anchors against a fake context,
 * then checks the requests sent, stdout and stderr. Each block makes its own FakeCommandContext
 * and queues the server's answers in the order the command will ask for them. After the run it
 * reads the recorded requests back by index. The install snippets are checked first, word for
 * word, so the token tests can call build_install_snippet for their expected text.
 */
#include "td-commands/cmds/admission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/api/enrollment_tokens.hpp"
#include "td-core/record/core.hpp"
#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;
using ::testing::HasSubstr;

// Expected at the head of each case below. With -s the typed Enter is not echoed, so the bare echo
// ends the prompt's line, and the export lets programs started by the later lines see the token.
constexpr std::string_view kFirstLine =
    "read -rsp 'Enrollment token: ' TALDRIN_ENROLLMENT_TOKEN && echo && export "
    "TALDRIN_ENROLLMENT_TOKEN\n";

TEST(InstallSnippets, EachKindItsOwnProgramAtTheAgentListener) {
  const std::string url = "https://td:8444";
  // By default sudo gives its command a reduced environment, so the exported token has to be kept
  // by name. The elastic-agent case does without this, because the shell puts the token into the
  // argument before sudo starts.
  const std::string sudo = "sudo --preserve-env=TALDRIN_ENROLLMENT_TOKEN ";
  struct Case {
    std::string kind;
    std::string mode;
    std::string text;  // after the first line
  };
  // Vector stands here three times: no mode and "enroll" must give the same text, while
  // "connector" swaps the machine's commands for a Kubernetes secret and the URL setting.
  const std::vector<Case> cases = {
      {"telegraf", "",
       "# enroll (once per machine):\n" + sudo +
           "taldctl agent enroll telegraf --agent-url https://td:8444 --out "
           "/etc/telegraf/taldrin.env\n# service:\ntelegraf --config "
           "https://td:8444/agent/v1/telegraf/config --config-url-watch-interval 1m "
           "--config-url-retry-attempts -1\n"},
      {"elastic-agent", "",
       "sudo ./elastic-agent install --url=https://td:8444 "
       "--enrollment-token=\"$TALDRIN_ENROLLMENT_TOKEN\"\n"},
      {"vector", "",
       "# enroll (once per machine): bootstrap, /etc/default/vector, systemd drop-in\n" + sudo +
           "taldctl agent enroll vector --agent-url https://td:8444\n# service:\nsudo systemctl "
           "daemon-reload && sudo systemctl enable vector && sudo systemctl restart vector\n"},
      {"vector", "enroll",
       "# enroll (once per machine): bootstrap, /etc/default/vector, systemd drop-in\n" + sudo +
           "taldctl agent enroll vector --agent-url https://td:8444\n# service:\nsudo systemctl "
           "daemon-reload && sudo systemctl enable vector && sudo systemctl restart vector\n"},
      {"vector", "connector",
       "# the connector's namespace (docs/connector.md): the token in a Secret that its pods\n"
       "# take as TALDRIN_ENROLLMENT_TOKEN\nkubectl create secret generic "
       "taldrin-connector-enrollment --from-literal=TALDRIN_ENROLLMENT_TOKEN="
       "\"$TALDRIN_ENROLLMENT_TOKEN\"\n# the connector (taldrin connector serve) reaches the "
       "server at\nTALDRIN_AGENT_URL=https://td:8444\n"},
      {"alloy", "",
       "# enroll (once per machine): bootstrap, /etc/default/alloy, systemd drop-in\n" + sudo +
           "taldctl agent enroll alloy --agent-url https://td:8444\n# service:\nsudo systemctl "
           "daemon-reload && sudo systemctl restart alloy\n"},
      {"logstash", "",
       "# enroll (once per machine): logstash.yml and the service's environment\n" + sudo +
           "taldctl agent enroll logstash --agent-url https://td:8444\n# service:\nsudo "
           "systemctl restart logstash\n"},
      {"taldrin-agent", "", sudo + "taldrin-agent run --server-url https://td:8444\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_install_snippet(c.kind, c.mode, url), std::string(kFirstLine) + c.text)
        << c.kind << " " << c.mode;
  // An empty URL goes in as it is, which leaves two spaces before --out: the flag is not dropped
  // and the call does not fail.
  EXPECT_THAT(build_install_snippet("telegraf", "", ""), HasSubstr("--agent-url  --out"));
}

TEST(EnrollmentTokens, CreatePrintsTheTokenAloneAndTheSnippetApart) {
  {
    FakeCommandContext f;
    // The address ends in a slash here, and the snippet expected below has none: the command trims
    // it before building the text.
    f.api->answer(201, R"({"id": "k1", "name": "edge", "token": "tdn_secret",
                           "agent_url": "https://agents.example:9444/"})",
                  kJsonHeaders);
    // The key b is given twice and before a. The last value wins, so the body carries a=1 and b=3.
    ASSERT_EQ(run_command_line(f,
                               "enrollment-token create edge --kind telegraf --label b=2 "
                               "--label a=1 --label b=3 --max-uses 5"),
              0)
        << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/enrollment-tokens");
    const json::value body = request_body(f.api->requests[0]);
    // Options that were not given go out as null, and requires_approval as false, instead of being
    // left out.
    EXPECT_EQ(body, json::parse(R"({"name": "edge", "agent_kind": "telegraf",
                                    "labels": {"a": "1", "b": "3"}, "host_kind": null,
                                    "host_availability": null, "owner": null, "mode": null,
                                    "requires_approval": false, "max_uses": 5,
                                    "expires_at": null})"));
    // Converting the body to the API's own request type ties the field names the command writes to
    // that type.
    EXPECT_TRUE(core::from_json<api::TokenCreate>(body));
    for (const auto& [name, value] : f.api->requests[0].headers) EXPECT_NE(name, "idempotency-key");
    // Stdout holds the token and a newline only, so a script can capture it. The note and the
    // snippet go to stderr, where the token itself must not appear.
    EXPECT_EQ(*f.out, "tdn_secret\n");
    EXPECT_EQ(*f.err, "enrollment token edge (k1): shown once\n\n" +
                          build_install_snippet("telegraf", "", "https://agents.example:9444") +
                          "\n");
    EXPECT_THAT(*f.err, ::testing::Not(HasSubstr("tdn_secret")));
  }
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "k2", "token": "tdn_x"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f,
                               "-o json enrollment-token create edge --kind vector "
                               "--requires-approval --owner ops --mode connector"),
              0)
        << *f.err;
    EXPECT_EQ(request_body(f.api->requests[0]).at("requires_approval"), true);
    const json::value out = json::parse(*f.out);
    EXPECT_EQ(out.at("token"), "tdn_x");
    // In JSON mode the snippet travels as the "install" field next to the token, and stderr stays
    // empty.
    EXPECT_EQ(out.at("install"),
              json::value(build_install_snippet("vector", "connector", "https://td.example")));
    EXPECT_EQ(*f.err, "");
  }
  {
    // No answer is queued, as a label without "=" has to be refused as a usage error, status 2,
    // before a request is made.
    FakeCommandContext f;
    EXPECT_EQ(run_command_line(f, "enrollment-token create edge --kind vector --label env"), 2);
    EXPECT_EQ(*f.err, "error: expected KEY=VALUE, got env\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
}

// The expiry is an RFC 3339 time; anything else is refused before the
// server is asked, with the form that works.
TEST(EnrollmentTokens, TheExpiryIsAnRfc3339Time) {
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "k1", "name": "edge", "token": "tdn_x"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(
                  f, "enrollment-token create edge --kind vector --expires 2030-01-01T00:00:00Z"),
              0)
        << *f.err;
    // The time is sent as the text that was typed, not as a number or in another form.
    EXPECT_EQ(request_body(f.api->requests[0]).at("expires_at"), "2030-01-01T00:00:00Z");
  }
  // Each value gets one step further before it fails: "1h" at the date, "2030-01-01" after the
  // date, and the last one only at its missing offset. The reason in brackets must tell them
  // apart.
  for (const auto& [given, reason] :
       {std::pair{"1h", "expected a date YYYY-MM-DD"},
        std::pair{"2030-01-01", "expected T after the date"},
        std::pair{"2030-01-01T00:00:00", "missing time zone offset (Z or +hh:mm)"}}) {
    FakeCommandContext f;
    EXPECT_EQ(run_command_line(f, fmt::format("enrollment-token create edge --kind vector "
                                              "--expires {}",
                                              given)),
              2);
    EXPECT_EQ(*f.err, fmt::format("error: --expires {} is no RFC 3339 time ({}): give one such "
                                  "as 2030-01-01T00:00:00Z\n",
                                  given, reason));
    EXPECT_TRUE(f.api->requests.empty());
  }
}

TEST(EnrollmentTokens, ListAndRevokeByNameOrId) {
  {
    FakeCommandContext f;
    // No mode is given, while max_uses and expires_at are null: the table shows "-" for both kinds
    // of gap. False is shown as "no", and labels as KEY=VALUE.
    f.api->answer(200, R"({"items": [{"id": "k1", "name": "edge", "agent_kind": "vector",
                                      "prefix": "tdn_ab", "labels": {"env": "prod"}, "uses": 2,
                                      "max_uses": null, "requires_approval": false,
                                      "expires_at": null, "revoked": false}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "enrollment-token list"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "ID  NAME  AGENT KIND  MODE  PREFIX  LABELS    USES  MAX  APPROVAL  EXPIRES  "
              "REVOKED\n"
              "k1  edge  vector      -     tdn_ab  env=prod  2     -    no        -        no\n");
  }
  {
    FakeCommandContext f;
    // Revoking by name takes two requests: the list, where "edge" is matched to k1, then the
    // delete on that id.
    f.api->answer(200, R"({"items": [{"id": "k1", "name": "edge"}]})", kJsonHeaders);
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "enrollment-token revoke edge"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[1].method, ApiMethod::DELETE);
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/enrollment-tokens/k1");
    EXPECT_EQ(*f.out, "revoked enrollment token k1\n");
  }
  {
    // A text in the form of a UUID is taken as the id itself. One answer is queued and one request
    // expected, so no list is read first.
    const std::string id = "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b";
    FakeCommandContext f;
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "-o json enrollment-token revoke " + id), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(json::parse(*f.out), json::parse(R"({"ok": true})"));
  }
}

TEST(TrustAnchors, CreateFromAFileListAndDelete) {
  td::testing::TempDir dir("anchors-");
  // The content is no complete certificate: the command sends the file's text on as it stands,
  // final newline included.
  td::testing::spit(dir.path() / "ca.pem", "-----BEGIN CERTIFICATE-----\nx\n");
  {
    FakeCommandContext f;
    // The relative name ca.pem is resolved against the context's working directory, not that of
    // the test process.
    f.ctx.working_dir = dir.path();
    f.api->answer(201, R"({"id": "t1"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "trust-anchor create site --ca-cert ca.pem --crl-url http://crl"),
              0)
        << *f.err;
    EXPECT_EQ(request_body(f.api->requests[0]),
              json::parse(R"({"name": "site", "ca_pem": "-----BEGIN CERTIFICATE-----\nx\n",
                              "crl_url": "http://crl", "host_mapping": null})"));
    EXPECT_EQ(*f.out, "created trust anchor site (t1)\n");
  }
  {
    // A file that cannot be read is a failure with status 1, not a usage error with status 2. The
    // message names the resolved path, and the server is not asked.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    EXPECT_EQ(run_command_line(f, "trust-anchor create site --ca-cert gone.pem"), 1);
    EXPECT_EQ(*f.err,
              "error: " + (dir.path() / "gone.pem").string() + ": No such file or directory\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
  {
    FakeCommandContext f;
    // The list is read only to turn the name "site" into t1, which the delete path must then
    // carry.
    f.api->answer(200, R"({"items": [{"id": "t1", "name": "site", "subject": "CN=Site CA",
                                      "not_after": "2030-01-01T00:00:00Z", "crl_url": null,
                                      "host_mapping": "cn"}]})",
                  kJsonHeaders);
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "trust-anchor delete site"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/trust-anchors/t1");
    EXPECT_EQ(*f.out, "deleted trust anchor t1\n");
  }
  {
    FakeCommandContext f;
    // The same record as a table: the null crl_url becomes "-", and the expiry keeps its full RFC
    // 3339 form.
    f.api->answer(200, R"({"items": [{"id": "t1", "name": "site", "subject": "CN=Site CA",
                                      "not_after": "2030-01-01T00:00:00Z", "crl_url": null,
                                      "host_mapping": "cn"}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "trust-anchor list"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "ID  NAME  SUBJECT     NOT AFTER             CRL  HOST MAPPING\n"
              "t1  site  CN=Site CA  2030-01-01T00:00:00Z  -    cn\n");
  }
}

}  // namespace
}  // namespace td::commands
