#include "td-connector/relay.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include "td-connector/report.hpp"
#include "td-connector/sessions.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_vector_api.hpp"
#include "testing/kube_client.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::FakeHttpServer;
using testing::SeenRequest;
using testing::ServiceAccountIssuer;

// The namespace and name must agree with the fixture's cache_secret setting, or write counts taken
// here would look at another object.
constexpr const char* kSecret = "/api/v1/namespaces/obs/secrets/taldrin-connector-cache";
constexpr const char* kInstance = "0190f5d2-6c1e-7000-8000-000000000001";

// One issuer serves every test in the process. SetUp publishes it into each test's own cluster,
// which is what lets its tokens verify there.
const ServiceAccountIssuer& issuer() {
  static const ServiceAccountIssuer shared;
  return shared;
}

// The problem media type marks the reply as the server's own, unlike the HTML pages other tests
// send with similar statuses. `detail` is the part that refusals quote.
Answer problem(int status, std::string detail) {
  return Answer{status, json::serialize(json::object{{"code", "x.y"}, {"detail", detail}}),
                {{"Content-Type", "application/problem+json"}}};
}

// A connector whose server is a stand-in: the handler answers each path.
class Relay : public KubeTest {
 protected:
  // The cluster objects have to exist before the context is used: the last step reloads the cache
  // from the Secret, and enrollments read the pod.
  void SetUp() override {
    KubeTest::SetUp();
    issuer().publish(kube_);
    kube_.put_object(kSecret, json::object{{"apiVersion", "v1"},
                                           {"kind", "Secret"},
                                           {"metadata", {{"name", "taldrin-connector-cache"}}}});
    // The name, uid, service account and StatefulSet here are what enroll() puts in its token and
    // what approved_workloads names. Change them together.
    kube_.put_object("/api/v1/namespaces/obs/pods/vec-0",
                     testing::stateful_pod("vec-0", "uid-1", "vector", "vec"));
    // The lock is held while the answer runs, so answer_with cannot replace the function in the
    // middle of a call. An answer must not call answer_with itself, since the mutex is not
    // recursive.
    server_.set_handler([this](const SeenRequest& r) {
      std::lock_guard lock(mutex_);
      return answer_(r);
    });
    ConnectorSettings settings;
    settings.cache_secret = "taldrin-connector-cache";
    settings.connector_url = "http://relay.obs:8080";
    settings.approved_workloads = {"vec"};
    settings.pod_name = "connector-0";
    settings.lease = "taldrin-connector";
    auto upstream = build_upstream_client(server_.url(), std::nullopt, std::nullopt);
    ASSERT_TRUE(upstream);
    (*upstream)->set_credential("tdc_connector");
    context_ = std::make_shared<ConnectorContext>(settings, client_, *upstream);
    ASSERT_TRUE(context_->cache.reload(*client_));
  }

  void answer_with(std::function<Answer(const SeenRequest&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  RelayAnswer enroll() {
    return enroll_pod_token(*context_, issuer().pod_token("obs", "vec-0", "uid-1", "vector"));
  }

  // Enrolls vec-0 and gives its relay token.
  std::string enrolled_token() {
    auto answer = enroll();
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto bootstrap = json::parse(answer.body).at("bootstrap").as_string();
    const std::string marker = "Authorization = \"Bearer ";
    const auto at = std::string_view(bootstrap).find(marker) + marker.size();
    // The bootstrap ends with the token, a quote and a newline; the 2 cuts off the last two.
    return std::string(bootstrap.subview(at, bootstrap.size() - at - 2));
  }

  static RelayHeaders bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
  }

  // nullopt means the condition is not set, so EXPECT_FALSE on the result checks that it was
  // cleared.
  std::optional<std::string> condition(const std::string& type) {
    auto table = conditions(*context_);
    auto found = table.find(type);
    if (found == table.end()) return std::nullopt;
    return found->second;
  }

  // The mutex and the answer are declared before the server, so they are destroyed after it and
  // its handler does not outlive what it uses.
  std::mutex mutex_;
  // By default the server accepts the enrollment and asks for a poll every 30 s, a value inside
  // 5..300 that reaches the bootstrap unchanged.
  std::function<Answer(const SeenRequest&)> answer_ = [](const SeenRequest&) {
    return Answer{200,
                  json::serialize(json::object{{"instance_id", kInstance},
                                               {"host", "c.obs.vec-0"},
                                               {"pending_approval", false},
                                               {"poll_interval_secs", 30}}),
                  {{"Content-Type", "application/json"}}};
  };
  FakeHttpServer server_;
  std::shared_ptr<ConnectorContext> context_;
};

TEST_F(Relay, EnrollsAPodAndAnswersItsBootstrap) {
  auto answer = enroll();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json::parse(answer.body).as_object();
  EXPECT_EQ(body.at("instance_id").as_string(), kInstance);
  const std::string bootstrap(body.at("bootstrap").as_string());
  // 56 characters are the four of "tdp_" and 52 of base32 for 32 random bytes.
  const std::string token = bootstrap.substr(bootstrap.find("Bearer ") + 7, 56);
  EXPECT_EQ(bootstrap,
            "# Written by taldrin connector enroll (docs/connector.md §3).\n"
            "[provider]\n"
            "type = \"http\"\n"
            "url = \"http://relay.obs:8080/config\"\n"
            "poll_interval_secs = 30\n"
            "\n"
            "[provider.request.headers]\n"
            "Authorization = \"Bearer " +
                token + "\"\n");
  EXPECT_TRUE(token.starts_with("tdp_"));
  // The server heard the pod as its StatefulSet's.
  const auto seen = server_.requests();
  // Enrolling takes a single request to the server; token, pod and identity are checked against
  // the cluster.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/agent/v1/connector/instances");
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"pod":"vec-0","pod_uid":"uid-1","workload":"StatefulSet/vec",)"
                        R"("service_account":"vector"})"));
  // Only the token's hash is kept.
  const auto state = context_->cache.snapshot();
  ASSERT_TRUE(state->pods.contains("vec-0"));
  EXPECT_EQ(state->pods.at("vec-0").token, pod_token_hash(token));
  EXPECT_EQ(state->poll_interval, 30u);
  EXPECT_EQ(json::serialize(kube_.object(kSecret).value()).find(token), std::string::npos);
}

// The first four cases fail on the token or the pod, before the server is asked, so they arrange
// nothing. An arranged answer stays in place for later cases, which is why each of the server
// cases sets its own.
TEST_F(Relay, EnrollmentRefusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string token;
    int status;
    std::string error;
  };
  const std::string good = issuer().pod_token("obs", "vec-0", "uid-1", "vector");
  // Signed by the real issuer with only the pod claim removed, so the token verifies and the
  // missing binding is what gets it refused.
  json::object unbound = issuer().pod_claims("obs", "vec-0", "uid-1", "vector");
  unbound["kubernetes.io"].as_object().erase("pod");
  const std::vector<Case> cases = {
      {"other namespace", [] {}, issuer().pod_token("web", "vec-0", "uid-1", "vector"), 403,
       "a token of another namespace"},
      {"recreated pod", [] {}, issuer().pod_token("obs", "vec-0", "uid-0", "vector"), 403,
       "the pod's uid differs from the token's"},
      {"not bound", [] {}, issuer().sign(unbound, {{"alg", "ES256"}}), 403,
       "the token is not bound to a pod"},
      {"bad token", [] {}, "x.y.z", 403, "token: token header: "},
      {"server refuses",
       [this] { answer_with([](const SeenRequest&) { return problem(409, "token deleted"); }); },
       good, 403, "Taldrin refused the pod: token deleted"},
      {"server fails",
       [this] { answer_with([](const SeenRequest&) { return problem(503, "down"); }); }, good,
       503, "Taldrin refused the pod: down"},
      {"gateway page, new pod",
       [this] { answer_with([](const SeenRequest&) { return Answer{502, "<html/>", {}}; }); },
       good, 503, "Taldrin is unreachable and the pod is new: no answer"},
      {"no instance",
       [this] {
         // A 200 with readable JSON, but an instance_id that does not parse as a UUID.
         answer_with([](const SeenRequest&) {
           return Answer{200, R"({"instance_id":"nope"})", {{"Content-Type", "application/json"}}};
         });
       },
       good, 502, "Taldrin answered without an instance"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto answer = enroll_pod_token(*context_, c.token);
    EXPECT_EQ(answer.status, c.status) << c.name;
    const std::string error(json::parse(answer.body).at("error").as_string());
    // Only the start is compared, which leaves the detail behind "token header: " open.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    // A refusal stores nothing. The gateway case depends on this too: it needs a pod that is still
    // unknown.
    EXPECT_TRUE(context_->cache.snapshot()->pods.empty()) << c.name;
  }
}

TEST_F(Relay, AKnownPodEnrollsOfflineAndOnlyTheLatestTokenCounts) {
  const std::string first = enrolled_token();
  // An HTML page is not the server's answer, so the second enrollment takes the offline path and
  // uses the instance stored by the first.
  answer_with([](const SeenRequest&) { return Answer{502, "<html>bad gateway</html>", {}}; });
  const std::string second = enrolled_token();
  EXPECT_NE(first, second);
  EXPECT_EQ(context_->cache.snapshot()->pods.at("vec-0").instance.to_string(), kInstance);
  // The second enrollment replaced the stored hash, so the first token is not found even after a
  // reload.
  EXPECT_EQ(serve_pod_config(*context_, bearer(first)).status, 403);
  // The server's own 503 is an answer: no offline enrollment then.
  answer_with([](const SeenRequest&) { return problem(503, "busy"); });
  // The pod is known, so the offline path would have given 200. The 503 shows that the server's
  // own refusal was respected.
  EXPECT_EQ(enroll().status, 503);
}

TEST_F(Relay, ServesFreshThenStaleConfigurations) {
  const std::string token = enrolled_token();
  // Two placeholders, so that a replacement that stops after the first would be noticed.
  const std::string config = "[sinks.hb]\nauth = \"@{taldrin/token}\"\nx = \"@{taldrin/token}\"\n";
  answer_with([&](const SeenRequest& r) {
    EXPECT_EQ(r.headers.at("x-taldrin-instance"), kInstance);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tdc_connector");
    return Answer{200, config, {{"Content-Type", "application/toml"}}};
  });
  const std::string filled = "[sinks.hb]\nauth = \"" + token + "\"\nx = \"" + token + "\"\n";
  // The spaces behind the token are trimmed before it is hashed and before it is written into the
  // configuration.
  auto fresh = serve_pod_config(*context_, bearer(token + "  "));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.content_type, "application/toml");
  EXPECT_EQ(fresh.headers, (RelayHeaders{{"x-taldrin-cache", "fresh"}}));
  EXPECT_EQ(fresh.body, filled);
  // Counted after the first fetch has stored the text. The second fetch gives the same hash and
  // must leave the count alone.
  const auto writes = kube_.count("PUT", kSecret);
  ASSERT_EQ(serve_pod_config(*context_, bearer(token)).status, 200);
  EXPECT_EQ(kube_.count("PUT", kSecret), writes) << "the same configuration is written once";
  // The cache keeps the server's text, never a token.
  EXPECT_EQ(context_->cache.snapshot()->configs.begin()->second, config);

  // A gateway's page is no answer of the server.
  answer_with([](const SeenRequest&) { return Answer{502, "<html/>", {}}; });
  auto stale = serve_pod_config(*context_, bearer(token));
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.headers, (RelayHeaders{{"x-taldrin-cache", "stale"}}));
  EXPECT_EQ(stale.body, filled);
  // The reason is the status with its phrase, as the page itself says nothing usable.
  EXPECT_EQ(condition("upstream_unreachable"), "status 502 Bad Gateway");

  // A problem document is passed on, conditions untouched.
  answer_with([](const SeenRequest&) { return problem(404, "config.not_rendered"); });
  auto passed = serve_pod_config(*context_, bearer(token));
  EXPECT_EQ(passed.status, 404);
  EXPECT_EQ(passed.content_type, "application/problem+json");
  // The 404 came from the server itself, yet the condition set by the 502 stays until a
  // configuration is fetched.
  EXPECT_TRUE(condition("upstream_unreachable"));

  // No Content-Type this time: a 2xx is taken as a configuration whatever its type.
  answer_with([&](const SeenRequest&) { return Answer{200, config, {}}; });
  ASSERT_EQ(serve_pod_config(*context_, bearer(token)).status, 200);
  EXPECT_FALSE(condition("upstream_unreachable"));
}

TEST_F(Relay, WithoutACachedConfigurationAnUnreachableServerIs503) {
  const std::string token = enrolled_token();
  // The new client has no credential. The message expected below names that and not a failed
  // connection. No configuration was served before, so the cache has none to fall back on.
  context_->upstream = *build_upstream_client("http://127.0.0.1:1", std::nullopt, std::nullopt);
  auto answer = serve_pod_config(*context_, bearer(token));
  EXPECT_EQ(answer.status, 503);
  const std::string error(json::parse(answer.body).at("error").as_string());
  EXPECT_EQ(error, "Taldrin is unreachable and no config is cached: the connector is not enrolled yet");
}

TEST_F(Relay, RelaysPostsWithTheConnectorsCredential) {
  const std::string token = enrolled_token();
  // Checks that the pod's relay token was exchanged for the connector's credential while another
  // header came through.
  answer_with([](const SeenRequest& r) {
    EXPECT_EQ(r.target, "/agent/v1/connector/vector/heartbeat");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tdc_connector");
    EXPECT_EQ(r.headers.at("x-taldrin-artifact"), "abc");
    EXPECT_EQ(r.body, "[]");
    return Answer{502, "<html/>", {{"Content-Type", "text/html"}}};
  });
  RelayHeaders headers = bearer(token);
  headers.emplace_back("x-taldrin-artifact", "abc");
  auto answer = relay_vector_post(*context_, "heartbeat", headers, "[]");
  // Unlike GET /config, a post has no cached answer, so the gateway's page goes back to the pod as
  // it came.
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.content_type, "text/html");
  EXPECT_EQ(answer.body, "<html/>");
  // No header, a scheme in the wrong case, and a token nobody was given. The handler still in
  // place expects the heartbeat path, so a telemetry post that got through would fail there as
  // well.
  for (const auto& refused : std::vector<RelayHeaders>{
           {}, {{"authorization", "bearer " + token}}, {{"authorization", "Bearer tdp_other"}}})
    EXPECT_EQ(relay_vector_post(*context_, "telemetry", refused, "{}").status, 403);
}

TEST(RelayText, BearerTokensAndRendering) {
  EXPECT_EQ(bearer_token({{"authorization", "Bearer abc  "}}), "abc");
  // An empty token is still a token here; only a missing or malformed header gives nullopt.
  EXPECT_EQ(bearer_token({{"authorization", "Bearer "}}), "");
  EXPECT_FALSE(bearer_token({{"authorization", "bearer abc"}}));
  EXPECT_FALSE(bearer_token({{"authorization", "Bearer a\x01"}}));
  EXPECT_FALSE(bearer_token({}));
  // The quote and the backslash of the token are each escaped, so the TOML string stays closed
  // where it was.
  EXPECT_EQ(render_pod_config("a=\"@{taldrin/token}\"", "q\"\\"), "a=\"q\\\"\\\\\"");
  // The stray byte becomes U+FFFD, three bytes in UTF-8, and a placeholder without its closing
  // brace is left as text.
  EXPECT_EQ(render_pod_config("\xff@{taldrin/token", "t"), "\xEF\xBF\xBD@{taldrin/token");
  // A token that spells a placeholder with the text beside it goes in with
  // the placeholder's characters escaped; an empty one joins the text.
  struct Spelled {
    std::string_view text;
    std::string_view token;
    std::string_view rendered;
  };
  const Spelled spelled[] = {
      {"@{taldrin/@{taldrin/token}", "token}",
       "@{taldrin/\\u0074\\u006F\\u006B\\u0065\\u006E\\u007D"},
      {"@{taldrin/token}aldrin/token}", "x@{t", "x\\u0040\\u007B\\u0074aldrin/token}"},
      {"@{@{taldrin/token}/token}", "taldrin",
       "@{\\u0074\\u0061\\u006C\\u0064\\u0072\\u0069\\u006E/token}"},
      {"a=\"@{taldrin/token}\"", "@{taldrin/token}",
       "a=\"\\u0040\\u007B\\u0074\\u0061\\u006C\\u0064\\u0072\\u0069\\u006E\\u002F\\u0074\\u006F"
       "\\u006B\\u0065\\u006E\\u007D\""},
      {"@{taldrin/@{taldrin/token}token}", "", ""},
      {"@{taldrin/@{taldrin/token}token}x", "", "x"},
  };
  for (const auto& c : spelled) {
    const std::string rendered = render_pod_config(c.text, c.token);
    EXPECT_EQ(rendered, c.rendered) << c.text;
    EXPECT_EQ(rendered.find(kTokenPlaceholder), std::string::npos) << c.text;
  }
  EXPECT_EQ(bootstrap_poll_interval(std::nullopt), 60u);
  // The bounds are 5 and 300, so 2 is raised and 3600 is cut.
  EXPECT_EQ(bootstrap_poll_interval(2), 5u);
  EXPECT_EQ(bootstrap_poll_interval(3600), 300u);
  const std::string token = new_pod_token();
  EXPECT_EQ(token.size(), 56u);
  // The search starts at 4 because the underscore of "tdp_" is not in the alphabet.
  EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos);
}

TEST(RelayText, EnrollBodies) {
  constexpr std::string_view parse = "400 Failed to parse the request body as JSON: ";
  constexpr std::string_view unfit =
      "422 Failed to deserialize the JSON body into the target type: ";
  const std::string json = "application/json";
  struct Case {
    std::optional<std::string> content_type;
    std::string_view body;
    std::string outcome;  // the token, or the status and the answer text
  };
  // Columns count from 1. In {"token":"t"} x the object takes 13 characters, so the x is at 15.
  // The repeated `token` is reported at the closing quote of the second key, column 20. Both
  // arrays with two elements differ only in the first one: a good "t" makes the second trailing
  // characters, a 5 is refused as the wrong type.
  const Case cases[] = {
      {json, R"({"token":"t"})", "t"},
      {"application/json; charset=utf-8", R"({"token":"t"})", "t"},
      {"Application/JSON", R"({"token":"t"})", "t"},
      {"application/vnd.kubernetes+json", R"({"token":"t"})", "t"},
      {json, R"(["t"])", "t"},
      {json, R"( {"token":"t","extra":{"a":1,"a":2}} )", "t"},
      {std::nullopt, R"({"token":"t"})",
       "415 Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"token":"t"})",
       "415 Expected request with `Content-Type: application/json`"},
      {"application/jsonl", R"({"token":"t"})",
       "415 Expected request with `Content-Type: application/json`"},
      {"application/+json", R"({"token":"t"})",
       "415 Expected request with `Content-Type: application/json`"},
      {json, "{", std::string(parse) + "EOF while parsing an object at line 1 column 1"},
      {json, R"({"token":"t"} x)", std::string(parse) + "trailing characters at line 1 column 15"},
      {json, R"(["t","u"])", std::string(parse) + "trailing characters at line 1 column 6"},
      {json, R"(["t", 7])", std::string(parse) + "trailing characters at line 1 column 7"},
      {json, R"(["t",])", std::string(parse) + "trailing comma at line 1 column 6"},
      {json, "[]",
       std::string(unfit) + "invalid length 0, expected struct EnrollBody with 1 element at line "
                            "1 column 2"},
      {json, "{}", std::string(unfit) + "missing field `token` at line 1 column 2"},
      {json, R"({"token":5})",
       std::string(unfit) + "token: invalid type: integer `5`, expected a string at line 1 column 10"},
      {json, R"({"token":null})",
       std::string(unfit) + "token: invalid type: null, expected a string at line 1 column 13"},
      {json, R"([5,"u"])",
       std::string(unfit) + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {json, R"({"token":"a","token":"b"})",
       std::string(unfit) + "duplicate field `token` at line 1 column 20"},
      {json, "null",
       std::string(unfit) + "invalid type: null, expected struct EnrollBody at line 1 column 4"},
  };
  for (const auto& c : cases) {
    RelayHeaders headers;
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto read = read_enroll_body(headers, c.body);
    // Brings both outcomes into one string, the token itself or the status and text, so that one
    // comparison covers every row.
    const std::string got =
        read ? *read : fmt::format("{} {}", read.error().status, read.error().body);
    EXPECT_EQ(got, c.outcome) << c.body;
    if (!read) {
      EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8") << c.body;
    }
  }
}

TEST_F(Relay, ReportsTellFollowersFromLeaders) {
  // A follower lists no workloads although "vec" is approved.
  auto follower = build_report(*context_, false);
  EXPECT_EQ(follower.at("leader"), false);
  EXPECT_EQ(follower.at("workloads"), json::array());
  EXPECT_EQ(follower.at("local_url"), "http://relay.obs:8080");
  EXPECT_EQ(follower.at("platform"), "kubernetes");

  auto leader = build_report(*context_, true);
  EXPECT_EQ(leader.at("workloads"), json::array());
  // The fixture has the pod but no StatefulSet, so the approved name is reported as missing.
  EXPECT_EQ(json::serialize(leader.at("conditions")),
            R"([{"type":"workload_missing:vec","message":"the StatefulSet vec does not exist"}])");
  kube_.put_object("/apis/apps/v1/namespaces/obs/statefulsets/vec",
                   json::parse(R"({"metadata":{"name":"vec"},"spec":{"replicas":2,
                     "selector":{"matchLabels":{"app":"vec"}}},"status":{"readyReplicas":1}})"));
  leader = build_report(*context_, true);
  // vec-0 from the fixture is listed under the StatefulSet just added. One of the two replicas is
  // ready, as its status says.
  EXPECT_EQ(json::serialize(leader.at("workloads")),
            R"([{"name":"vec","managed":false,"replicas":2,"ready_replicas":1,)"
            R"("pods":[{"name":"vec-0","uid":"uid-1","ready":true,"restarts":0}]}])");
  // Building the report with the StatefulSet present also removes the condition that the previous
  // report set.
  EXPECT_EQ(leader.at("conditions"), json::array());
  // A name that leaves the set takes its condition along.
  set_condition(*context_, "workload_missing:gone", "the StatefulSet gone does not exist");
  EXPECT_EQ(build_report(*context_, true).at("conditions"), json::array());
}

TEST(ReportText, IntervalsAndPods) {
  // Whole numbers are moved into 5..300. A negative number, a fraction, a missing member or a body
  // that is no object gives 15.
  const std::vector<std::pair<const char*, long>> intervals = {
      {R"({"report_interval":2})", 5},   {R"({"report_interval":1000})", 300},
      {R"({"report_interval":60})", 60}, {R"({"report_interval":-1})", 15},
      {R"({"report_interval":2.5})", 15}, {"{}", 15}, {"null", 15}};
  for (const auto& [body, seconds] : intervals)
    EXPECT_EQ(next_report_interval(json::parse(body)).count(), seconds) << body;
  // 2 + 3; the fractional count is left out of the sum.
  EXPECT_EQ(pod_restart_count(json::parse(
                R"({"status":{"containerStatuses":[{"restartCount":2},{"restartCount":3},{"restartCount":1.5}]}})")),
            5);
  EXPECT_FALSE(pod_is_ready(json::parse(R"({"status":{"conditions":[{"type":"Ready","status":"False"}]}})")));
  // The label value 2 is not a string and is written as empty, so its key still restricts the
  // match.
  EXPECT_EQ(statefulset_label_selector(json::parse(R"({"spec":{"selector":{"matchLabels":{"a":"1","b":2}}}})")),
            "a=1,b=");
  // No labels give no selector at all. An empty selector would match every pod in the namespace.
  EXPECT_FALSE(statefulset_label_selector(json::parse(R"({"spec":{"selector":{"matchLabels":{}}}})")));
}

TEST_F(Relay, SessionsCheckThePodBeforeTheirKind) {
  struct Case {
    const char* name;
    const char* session;
    std::string error;
  };
  // A real pod of a StatefulSet that is not approved. Its case also uses an unknown kind, so the
  // expected message shows that the pod is checked first.
  kube_.put_object("/api/v1/namespaces/obs/pods/web-0",
                   testing::stateful_pod("web-0", "uid-9", "vector", "web"));
  const std::vector<Case> cases = {
      {"no pod", R"({"kind":"restart"})", "no pod"},
      {"absent", R"({"kind":"restart","pod":"vec-9"})", "the pod does not exist"},
      {"path", R"({"kind":"restart","pod":"../secrets/taldrin-connector-cache"})",
       "the pod does not exist"},
      {"not approved", R"({"kind":"nonsense","pod":"web-0"})",
       "web-0 is not a pod of an approved workload"},
      {"unknown kind", R"({"kind":"nonsense","pod":"vec-0"})", "unknown session kind nonsense"},
      {"restarts off", R"({"kind":"restart","pod":"vec-0"})",
       "restarts are off: the connector chart's restartPods is false"},
  };
  for (const auto& c : cases) {
    auto result = run_pod_session(*context_, json::parse(c.session));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(error_text(result.error()), c.error) << c.name;
  }
  EXPECT_EQ(kube_.count("DELETE", "/api/v1/namespaces/obs/pods/vec-0"), 0u);
  // The name with ".." has to be refused before it becomes part of a request path.
  for (const auto& request : kube_.requests())
    EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
  // The same session that was refused above now succeeds, so the setting alone decides.
  context_->settings.restart_pods = true;
  auto restarted = run_pod_session(*context_, json::parse(R"({"kind":"restart","pod":"vec-0"})"));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(json::serialize(*restarted), R"({"deleted":"vec-0"})");
  EXPECT_FALSE(kube_.object("/api/v1/namespaces/obs/pods/vec-0"));
}

// A pod whose Vector API answers on its own loopback address, port 8686.
class PodSessions : public Relay {
 protected:
  void SetUp() override {
    Relay::SetUp();
    // The port is fixed, so the address varies by process: the last part lies between 2 and 201,
    // and test processes running side by side rarely share one.
    ip_ = fmt::format("127.0.86.{}", 2 + ::getpid() % 200);
    vector_ = std::make_unique<testing::FakeVectorApi>(ip_ + ":8686");
    kube_.put_object("/api/v1/namespaces/obs/pods/vec-0",
                     testing::stateful_pod("vec-0", "uid-1", "vector", "vec", ip_));
    // Session posts need no particular reply, so the enrollment answer is replaced by an empty
    // object.
    answer_with([](const SeenRequest&) { return Answer{200, "{}", {}}; });
  }

  // The bodies posted for the session, in order.
  std::vector<json::value> posts() const {
    std::vector<json::value> out;
    for (const auto& r : server_.requests())
      if (r.target == "/agent/v1/connector/sessions/s-1") out.push_back(json::parse(r.body));
    return out;
  }

  std::string ip_;
  std::unique_ptr<testing::FakeVectorApi> vector_;
};

TEST_F(PodSessions, ComponentsDescribeThePod) {
  vector_->set_meta(json::object{{"version", "0.41.1"}, {"hostname", "vec-0"}});
  vector_->set_components(json::parse(R"({"components":[{"component_id":"in"}]})"));
  run_session(context_, json::parse(R"({"id":"s-1","kind":"components","pod":"vec-0"})"));
  const auto sent = posts();
  // A components session sends no batches: its result is its only post.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::serialize(sent[0]),
            R"({"done":true,"ok":true,"result":{"version":"0.41.1","hostname":"vec-0",)"
            R"("components":[{"component_id":"in"}]}})");
}

TEST_F(PodSessions, TapsForwardBatchesBeforeTheirResult) {
  std::vector<json::value> stream;
  // Every event carries a field named token, so each should be redacted once.
  for (int i = 0; i < 250; ++i)
    stream.push_back(json::object{
        {"tapped_event",
         {{"component_id", "in"},
          {"event", {{"log", {{"fields", {{"token", {{"raw_bytes", "eA=="}}}}}}}}}}}});
  stream.push_back(json::object{{"notification", {{"message", "done"}}}});
  vector_->set_stream(stream);
  // "TOKEN" must match the field `token` whatever the case, and the 3 is skipped because it is not
  // a string. max_events lies above the 250 events, so it does not cut the stream.
  run_session(context_, json::parse(R"({"id":"s-1","kind":"tap","pod":"vec-0",
      "body":{"seconds":5,"max_events":1000,"redact":["TOKEN",3],"outputs_patterns":["in"]}})"));
  const auto sent = posts();
  ASSERT_GE(sent.size(), 2u);
  std::size_t events = 0;
  // Stops before the last post, which holds the result and no events. How many batches there are
  // is left open; only their sum is checked.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    const auto& batch = sent[i].at("events").as_array();
    events += batch.size();
    // Looks at the first event of each batch; the `redacted` count in the result covers the
    // others.
    EXPECT_EQ(batch[0].at("event").at("log").at("token"), "<redacted>");
  }
  EXPECT_EQ(events, 250u);
  EXPECT_EQ(json::serialize(sent.back()),
            R"({"done":true,"ok":true,"result":{"events":250,"redacted":250,"notifications":["done"]}})");
  // `seconds` and `max_events` do not appear in the request to Vector. With one pattern list
  // given, the other is sent as an empty list.
  EXPECT_EQ(json::serialize(vector_->last_stream_request()),
            R"({"outputs_patterns":["in"],"inputs_patterns":[],"limit":5,"interval_ms":500})");
}

TEST(TapParameters, DefaultsAndLimits) {
  // Numbers are moved into 1..300, while text or a missing value gives 10.
  const std::vector<std::pair<const char*, std::uint64_t>> seconds = {
      {R"({"seconds":0})", 1}, {R"({"seconds":900})", 300}, {R"({"seconds":"30"})", 10}, {"null", 10}};
  for (const auto& [body, expected] : seconds)
    EXPECT_EQ(read_tap_parameters(json::parse(body)).seconds, expected) << body;
  const auto p = read_tap_parameters(json::parse(R"({"redact":["a",1,"b"],"max_events":0})"));
  EXPECT_EQ(p.redact, (std::vector<std::string>{"a", "b"}));
  // A zero is kept as given and not taken for a missing value.
  EXPECT_EQ(p.max_events, 0u);
  // With no patterns given both lists are null, unlike the empty list sent beside a given one.
  EXPECT_EQ(json::serialize(p.request),
            R"({"outputs_patterns":null,"inputs_patterns":null,"limit":5,"interval_ms":500})");
}

}  // namespace
}  // namespace td::connector
