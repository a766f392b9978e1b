/*
 * Drives notification delivery end to end against fake HTTP and HTTPS servers. The two helpers
 * build a finished run and a notify entry, the test delivers them, then compares the returned
 * outcome and text with the requests the server recorded. The recorded count matters as much as
 * the outcome, since it shows that a refused or skipped delivery sent nothing. Percent encoding is
 * checked directly, without a server.
 */
#include "td-controllers/suites/delivery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_https.hpp"
#include "testing/files.hpp"

namespace td::controllers::suites {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::FakeHttpServer;
using Outcome = NotificationDelivery::Outcome;

// The counts stay at 3 cases, 2 passed and 1 failed whatever result is given, so a "passed" run
// here still carries a failure. The default ref holds slashes on purpose of the path checks, which
// expect them encoded. The environment and the comparison stay unset and appear as null in the
// webhook body.
SuiteNotificationContext finished_run(std::string result = "failed",
                                      std::optional<std::string> ref = "refs/heads/main") {
  SuiteNotificationContext c;
  c.suite = "smoke";
  c.result = std::move(result);
  c.trigger = "schedule";
  c.ref = std::move(ref);
  // The parse result is dereferenced directly, so the literal must stay a valid UUID; the expected
  // webhook body below repeats it.
  c.run_id = *core::Uuid::parse("0190a5c4-0000-7000-8000-000000000001");
  c.cases = 3;
  c.passed = 2;
  c.failed = 1;
  return c;
}

// The secret is not part of the entry here: delivery takes its plaintext as a separate argument.
spec::SuiteNotify entry(spec::SuiteNotifyKind kind, std::string url,
                        std::optional<std::string> repo = std::nullopt) {
  spec::SuiteNotify e;
  e.kind = kind;
  e.url = std::move(url);
  e.repo = std::move(repo);
  return e;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SuiteNotificationDelivery, AnHttpsDestinationOfAPrivateAuthorityNeedsItsCertificate) {
  testing::FakeHttpsServer server([](const testing::SeenRequest&) { return Answer{204, ""}; });
  testing::TempDir dir("td-notify-ca-");
  // Delivery takes a path rather than PEM text, so the server's authority certificate has to be on
  // disk first.
  testing::spit(dir.path() / "ca.pem", server.ca_pem());
  const auto hook = entry(spec::SuiteNotifyKind::webhook, server.url("/hook"));
  const auto run = finished_run();
  struct Case {
    std::optional<std::filesystem::path> ca_file;
    Outcome outcome;
    std::string text;  // the failure's start
  };
  // Only the CA file differs between the cases. An empty text is the start of every string, so the
  // first case pins the failure but not its wording.
  const Case cases[] = {
      {std::nullopt, Outcome::failed, ""},
      {dir.path() / "ca.pem", Outcome::sent, ""},
      {dir.path() / "missing.pem", Outcome::failed,
       "cannot read " + (dir.path() / "missing.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file ? c.ca_file->string() : "(system roots only)");
    const auto delivered =
        deliver_suite_notification(std::nullopt, {}, hook, run, NOTIFICATION_TIMEOUT, c.ca_file);
    EXPECT_EQ(delivered.outcome, c.outcome) << delivered.text;
    EXPECT_TRUE(delivered.text.starts_with(c.text)) << delivered.text;
  }
  // Three deliveries, one request: an untrusted certificate and an unreadable CA file both fail
  // before the server sees a request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SuiteNotificationDelivery, SignsTheWebhookBodyItSends) {
  FakeHttpServer server;
  // This one answer serves both deliveries of the test, the signed and the unsigned.
  server.set_answers({{204, ""}});
  auto sent = deliver_suite_notification(bytes("s3cret"), {},
                                         entry(spec::SuiteNotifyKind::webhook, server.url("/hook")),
                                         finished_run());
  ASSERT_EQ(sent.outcome, Outcome::sent) << sent.text;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "taldrin");
  // The MAC is computed over the bytes the server received, not over a body built again here, so
  // signing anything other than what was sent would fail the test.
  const auto mac = core::hmac_sha256(std::string_view("s3cret"), seen[0].body);
  EXPECT_EQ(seen[0].headers.at("x-taldrin-signature-256"),
            "sha256=" + core::hex_encode(std::span<const std::uint8_t>(mac.data(), mac.size())));
  // Compared as text, which pins the key order and the compact form as well as the values. The
  // flaky and quarantined counts appear twice, inside "counts" and at the top level.
  EXPECT_EQ(seen[0].body,
            R"({"suite":"smoke","run_id":"0190a5c4-0000-7000-8000-000000000001","result":"failed",)"
            R"("trigger":"schedule","environment":null,"ref":"refs/heads/main","counts":{"cases":3,)"
            R"("passed":2,"failed":1,"error":0,"cancelled":0,"unknown":0,"flaky":0,"quarantined":0},)"
            R"("quarantined":0,"flaky":0,"compared_with":null})");

  // Unsigned without a secret.
  auto unsigned_hook = deliver_suite_notification(
      std::nullopt, {}, entry(spec::SuiteNotifyKind::webhook, server.url("/hook")), finished_run());
  ASSERT_EQ(unsigned_hook.outcome, Outcome::sent);
  // Index 1 is the second request, because the server keeps recording across deliveries.
  EXPECT_FALSE(server.requests().at(1).headers.contains("x-taldrin-signature-256"));
}

TEST(SuiteNotificationDelivery, PostsCommitStatusesToTheirPaths) {
  FakeHttpServer server;
  server.set_answers({{201, "{}"}});
  // The base URL ends in a slash here and in two for GitLab below; the expected targets show that
  // the joined path gets a single slash either way.
  auto github = deliver_suite_notification(
      bytes("ghp_token"), {}, entry(spec::SuiteNotifyKind::github, server.url("/api/"), "owner/name"),
      finished_run("cancelled"));
  ASSERT_EQ(github.outcome, Outcome::sent) << github.text;
  auto gitlab = deliver_suite_notification(
      bytes("glpat"), {},
      entry(spec::SuiteNotifyKind::gitlab, server.url("//"), "group/sub/project"),
      finished_run("cancelled", "a1b2"));
  ASSERT_EQ(gitlab.outcome, Outcome::sent) << gitlab.text;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // GitHub keeps the slash between owner and name but takes the ref as one segment, so
  // "refs/heads/main" becomes "refs%2Fheads%2Fmain".
  EXPECT_EQ(seen[0].target, "/api/repos/owner/name/statuses/refs%2Fheads%2Fmain");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer ghp_token");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/vnd.github+json");
  const auto gh = json::parse(seen[0].body);
  // A cancelled run has a different state on each side: "error" for GitHub, "failed" for GitLab.
  EXPECT_EQ(gh.at("state"), "error");
  EXPECT_EQ(gh.at("context"), "taldrin/smoke");
  // GitLab takes the whole project path as one segment, so its slashes are encoded too.
  EXPECT_EQ(seen[1].target, "/api/v4/projects/group%2Fsub%2Fproject/statuses/a1b2");
  EXPECT_EQ(seen[1].headers.at("private-token"), "glpat");
  const auto gl = json::parse(seen[1].body);
  EXPECT_EQ(gl.at("state"), "failed");
  EXPECT_EQ(gl.at("name"), "taldrin/smoke");
  EXPECT_TRUE(gl.at("description").as_string().starts_with("Suite smoke cancelled"));
}

TEST(SuiteNotificationDelivery, FailsOrSkipsWithItsReason) {
  FakeHttpServer server;
  // The answers are used in order: 302 for the webhook, then 500 for the GitHub status.
  server.set_answers({{302, "", {{"Location", "/elsewhere"}}}, {500, ""}});
  auto redirected = deliver_suite_notification(
      std::nullopt, {}, entry(spec::SuiteNotifyKind::webhook, server.url("/hook")), finished_run());
  EXPECT_EQ(redirected.outcome, Outcome::failed);
  EXPECT_EQ(redirected.text, "webhook answered 302 Found");
  auto broken = deliver_suite_notification(
      std::nullopt, {}, entry(spec::SuiteNotifyKind::github, server.url(), "o/r"), finished_run());
  EXPECT_EQ(broken.outcome, Outcome::failed);
  EXPECT_EQ(broken.text, "github status answered 500 Internal Server Error");
  EXPECT_EQ(server.requests().size(), 2u);  // the redirect was not followed

  auto no_ref = deliver_suite_notification(
      std::nullopt, {}, entry(spec::SuiteNotifyKind::gitlab, server.url(), "g/p"),
      finished_run("passed", std::nullopt));
  EXPECT_EQ(no_ref.outcome, Outcome::skipped);
  EXPECT_EQ(no_ref.text, "suite run has no ref");
  // This run has a ref, so the missing repo is the reason that is reported.
  auto no_repo = deliver_suite_notification(
      std::nullopt, {}, entry(spec::SuiteNotifyKind::gitlab, server.url()), finished_run());
  EXPECT_EQ(no_repo.text, "gitlab notify missing repo");

  // A token never travels over plain http off this host: no request.
  auto plain = deliver_suite_notification(
      bytes("ghp_token"), {}, entry(spec::SuiteNotifyKind::github, "http://192.0.2.1/", "o/r"),
      finished_run());
  EXPECT_EQ(plain.outcome, Outcome::failed);
  EXPECT_EQ(plain.text,
            "github notify sends its token only over https, or over http to a loopback address");
  // Without a ref there is nothing to report, so the plain address is no reason to fail.
  auto plain_no_ref = deliver_suite_notification(
      bytes("glpat"), {}, entry(spec::SuiteNotifyKind::gitlab, "http://192.0.2.1/", "g/p"),
      finished_run("passed", std::nullopt));
  EXPECT_EQ(plain_no_ref.outcome, Outcome::skipped);
  EXPECT_EQ(plain_no_ref.text, "suite run has no ref");

  // The denied range covers the loopback address of the fake server. The deny list is passed as a
  // view of a temporary vector, which lives until the call returns.
  auto denied = deliver_suite_notification(
      std::nullopt, std::vector{*api::IpNetwork::parse("127.0.0.0/8")},
      entry(spec::SuiteNotifyKind::webhook, server.url("/hook")), finished_run());
  EXPECT_EQ(denied.outcome, Outcome::failed);
  EXPECT_NE(denied.text.find("egress.deny forbids"), std::string::npos) << denied.text;
  auto hostless = deliver_suite_notification(std::nullopt, {},
                                             entry(spec::SuiteNotifyKind::webhook, "file:///x"),
                                             finished_run());
  EXPECT_EQ(hostless.text, "notification URL has no host");
  // Still the two requests from the start of the test: none of the later deliveries reached the
  // server.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(SuiteNotificationDelivery, PercentEncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(percent_encode_path_segment("group/project"), "group%2Fproject");
  EXPECT_EQ(percent_encode_path_segment("a-Z.0_~"), "a-Z.0_~");
  // Encoding works on bytes, not characters: "ä" is the two UTF-8 bytes C3 A4 and gives two
  // escapes, and a space gives %20 rather than a plus sign.
  EXPECT_EQ(percent_encode_path_segment("ä b"), "%C3%A4%20b");
}

}  // namespace
}  // namespace td::controllers::suites
