// `taldrin connector serve` as a pod runs it, against a stand-in
// Kubernetes API server and the real `taldrin serve`: it waits for its
// cache Secret, elects a leader with the Lease, enrolls with a token made
// through the management API, keeps the credential in the Secret, and
// hands leadership over when its leader stops.
//
// The service-account directory is a fixed path: each connector runs in a
// private mount namespace with the test's directory mounted over it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-connector/cache.hpp"
#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "td-connector/kube.hpp"
#include "td-connector/upstream.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/fake_kube.hpp"
#include "testing/fake_vector_api.hpp"
#include "testing/poll.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace td::testing;

// These paths must match the names the connector uses by itself, since start() passes neither the
// Secret's nor the Lease's name. The namespace "obs" is the one written to the service-account
// directory in SetUp.
constexpr const char* kSecretPath = "/api/v1/namespaces/obs/secrets/taldrin-connector-cache";
constexpr const char* kLeasePath =
    "/apis/coordination.k8s.io/v1/namespaces/obs/leases/taldrin-connector";

// Mounts a fresh /run in the namespace, the directory given over the
// service-account path inside it, and runs the program.
constexpr const char* kInPod =
    "set -e; run=$(readlink -f /var/run); mount -t tmpfs none \"$run\"; "
    "mkdir -p /var/run/secrets/kubernetes.io/serviceaccount; "
    "mount --bind \"$1\" /var/run/secrets/kubernetes.io/serviceaccount; "
    "shift; exec \"$@\"";

// Whether something accepts connections on the loopback port.
bool port_open(std::uint16_t port) {
  // A failed connect for whatever reason counts as closed. On loopback the answer comes at once,
  // as a port without a listener refuses the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// Counts overlapping matches too, because the search goes on one character after the last hit:
// "aa" in "aaaa" is found at 0, 1 and 2, which gives 3.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Adds a fake Kubernetes API and a service-account directory to the running server. Both belong to
// the fixture, so they outlive the connectors, which the test bodies hold as locals, and a test
// starts with an empty cluster of its own.
class ConnectorServe : public ServedProgramTest {
 protected:
  void SetUp() override {
    // The base goes first, because the directory used next and the server the connectors talk to
    // are its.
    ServedProgramTest::SetUp();
    sa_ = dir_ / "serviceaccount";
    fs::create_directories(sa_);
    kube_.write_service_account(sa_.string(), "obs");
  }

  // Starts one connector replica. unshare, without a fork option, and the shell's final exec both
  // replace the process in place, so a signal sent to the returned process reaches the connector
  // itself and not a wrapper. Only mounts are private: the network is shared with the test, so
  // replicas running together need different relay ports.
  std::unique_ptr<ServerProcess> start(const std::string& pod, std::uint16_t relay,
                                       const std::string& token,
                                       std::vector<std::string> extra = {}) {
    // The pod name also becomes the holder's identity in the Lease, which the tests read back to
    // see who leads.
    std::vector<std::string> env = {
        "KUBERNETES_SERVICE_HOST=127.0.0.1",
        "KUBERNETES_SERVICE_PORT=" + std::to_string(kube_.port()),
        "TALDRIN_AGENT_URL=" + agent_url("/"),
        "TALDRIN_CLUSTER=prod",
        "POD_NAME=" + pod,
        "TALDRIN_CONNECTOR_URL=http://taldrin-connector.obs.svc:8080",
        fmt::format("TALDRIN_LISTEN=127.0.0.1:{}", relay),
        "TALDRIN_ENROLLMENT_TOKEN=" + token,
    };
    // Settings that only some tests need, such as the approved workloads.
    env.insert(env.end(), extra.begin(), extra.end());
    // After the script, "sh" fills $0 and the directory fills $1, which the script mounts and then
    // shifts away. What is left is the command line it runs: the binary, "connector" and "serve".
    return std::make_unique<ServerProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--mount", "--propagation", "private", "sh", "-c", kInPod, "sh",
                                 sa_.string(), TALDRIN_BINARY, "connector", "serve"},
        std::move(env));
  }

  // The Secret exists but its data is empty, which is enough for the connector to finish loading.
  // The connector later writes its state into it.
  static void make_secret(FakeKube& kube) {
    kube.put_object(kSecretPath,
                    json::object{{"apiVersion", "v1"},
                                 {"kind", "Secret"},
                                 {"metadata", {{"name", "taldrin-connector-cache"}, {"namespace", "obs"}}},
                                 {"data", json::object()}});
  }

  // Reads the Secret with the connector's own parser and returns a copy, so a caller can compare
  // an earlier state with a later one. The Secret must exist already. Content that doesn't parse
  // throws, which fails the test with the parser's message.
  connector::State stored_state() const {
    auto parsed = connector::parse_cache_secret(*kube_.object(kSecretPath));
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return parsed->state;
  }

  // Call it only once a connector has created the Lease.
  json::object lease_spec() const { return kube_.object(kLeasePath)->at("spec").as_object(); }

  fs::path sa_;
  FakeKube kube_;
};

// Three connector processes run one after another on the same fake cluster: a first leader, a
// follower that takes over, and a restart. Each phase relies on the Secret and Lease the phase
// before it left behind, so their order can't be changed.
TEST_F(ConnectorServe, WaitsForItsCacheElectsEnrollsAndHandsOver) {
  const std::string token = issue_enrollment_token(
      management_, R"({"name":"cluster","agent_kind":"vector","mode":"connector"})");
  const std::uint16_t relay0 = free_loopback_port(), relay1 = free_loopback_port();
  auto leader = start("connector-0", relay0, token);
  ASSERT_TRUE(leader->started());

  // No Secret yet: it keeps trying and does not listen.
  ASSERT_TRUE(leader->wait_for("the cache Secret taldrin-connector-cache does not exist"))
      << leader->output();
  const auto healthz = fmt::format("http://127.0.0.1:{}/healthz", relay0);
  // The message awaited above proves that the connector is running and has tried to load, so a
  // closed port here isn't just a slow start.
  EXPECT_FALSE(port_open(relay0)) << "the relay port stays closed";
  EXPECT_EQ(kube_.count("GET", kLeasePath), 0u) << "no task runs before the cache loaded";

  // Creating the Secret is what lets the waiting connector go on; it isn't restarted.
  make_secret(kube_);
  ASSERT_TRUE(leader->wait_for("connector relay listening")) << leader->output();
  // Only a lower bound, as the number of attempts depends on timing.
  EXPECT_GE(occurrences(leader->output(), "loading the cache"), 1u);
  // Enrollment may still be under way here, so the next requests check only answers that don't
  // depend on it.
  auto up = http_fetch(healthz);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "ok");
  // The path is known but not for this method, hence 405 and not 404.
  EXPECT_EQ(http_fetch(healthz, {.method = "POST"}).status, 405);
  EXPECT_EQ(http_fetch(fmt::format("http://127.0.0.1:{}/config", relay0)).status, 403)
      << "no pod token";

  // The Lease and the Secret are read only after this line has been logged, since leading and
  // enrolling happen in the background.
  ASSERT_TRUE(leader->wait_for("enrolled")) << leader->output();
  EXPECT_EQ(lease_spec().at("holderIdentity"), "connector-0");
  // The first holder counts as no transition; the takeover below raises this to 1.
  EXPECT_EQ(lease_spec().at("leaseTransitions"), 0);
  // Kept until the end of the test, where the restart must still hold the same credential.
  const connector::State state = stored_state();
  ASSERT_TRUE(state.credential);
  EXPECT_TRUE(state.credential->starts_with("tdc_"));
  EXPECT_TRUE(state.connector_id);
  // Uses the stored credential directly against the server, to show that it is accepted and
  // doesn't merely look right.
  auto workloads = http_fetch(agent_url("/agent/v1/connector/workloads"),
                              {.headers = {"Authorization: Bearer " + *state.credential}});
  EXPECT_EQ(workloads.status, 200) << workloads.body;
  // Searched after enrollment is done, so the output covers the exchange in which both secrets
  // were handled.
  EXPECT_EQ(leader->output().find(token), std::string::npos) << "the token is never logged";
  EXPECT_EQ(leader->output().find(*state.credential), std::string::npos);

  // A second replica follows and never enrolls.
  auto follower = start("connector-1", relay1, token);
  ASSERT_TRUE(follower->wait_for("connector relay listening")) << follower->output();
  // The baseline for the takeover: a new leader that finds a credential in the cache has no reason
  // to write the Secret.
  const std::size_t secret_writes = kube_.count("PUT", kSecretPath);

  // The leader stops: the follower takes the Lease over once it expired.
  leader->signal(SIGKILL);
  // SIGKILL gives the leader no chance to release its Lease, so the follower has to wait until it
  // expires. Waiting for the exit also makes sure the old process can't renew it.
  leader->wait();
  // Within about 20 s: the limit only keeps a broken run from hanging.
  ASSERT_TRUE(follower->wait_for("leadership changed leader=true",
                                 std::chrono::seconds(40)))
      << follower->output();
  EXPECT_EQ(lease_spec().at("holderIdentity"), "connector-1");
  EXPECT_EQ(lease_spec().at("leaseTransitions"), 1);
  // The bare stem matches "enrolled" and "enrollment" alike, so a mere attempt would fail this
  // too.
  EXPECT_EQ(follower->output().find("enroll"), std::string::npos) << follower->output();
  EXPECT_EQ(kube_.count("PUT", kSecretPath), secret_writes) << "only the first leader wrote it";

  // A restart with the cached credential does not enroll again.
  follower->signal(SIGKILL);
  follower->wait();
  // Without this the restarted connector would first have to wait for the killed follower's Lease
  // to expire.
  kube_.remove_object(kLeasePath);
  // The first leader's port can be used again, as that process was waited for above.
  auto restarted = start("connector-0", relay0, token);
  // Enrolling is the leader's job, so the missing enrollment line proves something only after
  // leadership has been settled.
  ASSERT_TRUE(restarted->wait_for("leadership changed")) << restarted->output();
  EXPECT_EQ(restarted->output().find("enroll"), std::string::npos) << restarted->output();
  EXPECT_EQ(stored_state().credential, state.credential);
}

// Runs no connector process: the connector's HTTP client talks straight to the real server, to pin
// down which replies the connector has to tell apart.
TEST_F(ConnectorServe, UpstreamRepliesToARevokedCredential) {
  auto client = connector::build_upstream_client(agent_url("/"), std::nullopt, std::nullopt);
  ASSERT_TRUE(client);
  // The same cluster and namespace are sent each time, which is what makes the second enrollment
  // replace the first.
  const json::object body{{"cluster", "prod"},
                          {"namespace", "obs"},
                          {"version", connector::kConnectorVersion},
                          {"local_url", "http://taldrin-connector.obs.svc:8080"}};
  const std::string mode = R"({"name":"cluster","agent_kind":"vector","mode":"connector"})";
  auto first = (*client)->post_enrollment(issue_enrollment_token(management_, mode), body);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body.view();
  (*client)->set_credential(connector::reply_json(*first).at("token").as_string());
  auto listed = (*client)->get_path("/agent/v1/connector/workloads");
  ASSERT_TRUE(listed);
  // The control: the credential works now, so the 401 below comes from the second enrollment.
  EXPECT_EQ(listed->status, 200);

  // Enrolling the namespace again revokes the credential held.
  auto second = (*client)->post_enrollment(issue_enrollment_token(management_, mode), body);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 201);
  // The client still sends the first credential, because the one from the second reply is never
  // set.
  auto refused = (*client)->get_path("/agent/v1/connector/workloads");
  // A result without a value would mean that no reply came. A 401 has to arrive as a value, so
  // that the connector can tell a refusal from an unreachable server.
  ASSERT_TRUE(refused) << "a refusal is a reply";
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(connector::is_answer(*refused)) << refused->content_type.value_or("none");

  // A token of another mode is refused the same way.
  auto wrong = (*client)->post_enrollment(
      issue_enrollment_token(management_, R"({"name":"agents","agent_kind":"vector"})"), body);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

// Follows one pod through its life behind a single connector: enrollment, configuration,
// heartbeat, reports, an outage of the server, live components, a tap and a restart. Later steps
// use the instance, the relay token and the cached configuration gained earlier, and the pod is
// deleted last because the others need it.
TEST_F(ConnectorServe, EnrollsPodsRelaysTheirRequestsReportsAndRunsSessions) {
  const ServiceAccountIssuer issuer;
  // Published before the connector starts, so the issuer is already known to the fake cluster when
  // the first pod token arrives.
  issuer.publish(kube_);
  make_secret(kube_);
  // The pod's Vector API on its own loopback address.
  const std::string pod_ip = fmt::format("127.0.87.{}", 2 + ::getpid() % 200);
  FakeVectorApi vector(pod_ip + ":8686");
  kube_.put_object("/api/v1/namespaces/obs/pods/vec-0",
                   stateful_pod("vec-0", "uid-1", "vector", "vec", pod_ip));
  // The StatefulSet that owns the pod; its name is the one approved in the connector's environment
  // below.
  kube_.put_object("/apis/apps/v1/namespaces/obs/statefulsets/vec",
                   json::parse(R"({"metadata":{"name":"vec"},"spec":{"replicas":1,)"
                               R"("selector":{"matchLabels":{"app":"vec"}}},"status":{"readyReplicas":1}})"));
  const std::string token = issue_enrollment_token(
      management_, R"({"name":"cluster","agent_kind":"vector","mode":"connector"})");
  const std::uint16_t relay = free_loopback_port();
  // The approval makes the StatefulSet one the connector manages, and the restart setting is there
  // for the last step, where the connector deletes the pod.
  auto connector = start("connector-0", relay, token,
                         {"TALDRIN_APPROVED_WORKLOADS=vec", "TALDRIN_RESTART_PODS=true"});
  ASSERT_TRUE(connector->wait_for("enrolled")) << connector->output();
  const std::string relay_url = fmt::format("http://127.0.0.1:{}", relay);

  // The pod's init container: the real enroll command with its token file.
  const std::string pod_token = issuer.pod_token("obs", "vec-0", "uid-1", "vector");
  const fs::path token_file = dir_ / "pod-token";
  const fs::path bootstrap = dir_ / "bootstrap.toml";
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the enroll process reads it. The token ends in a newline, which the command has to cope
    // with.
    std::ofstream(token_file) << pod_token << "\n";
  }
  // Needs no private mounts, unlike the connector: the token file's path is given as an argument.
  ServerProcess enroll(TALDRIN_BINARY,
                       {"connector", "enroll", "--connector-url", relay_url, "--token-file",
                        token_file.string(), "--out", bootstrap.string()},
                       {});
  ASSERT_EQ(enroll.wait(), 0) << enroll.output();
  EXPECT_NE(enroll.output().find("enrolled as instance "), std::string::npos) << enroll.output();
  std::ifstream written(bootstrap);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // The address is the one the connector was told to announce, not the loopback address the enroll
  // command was given, since Vector will use it from inside the cluster.
  EXPECT_NE(text.find("url = \"http://taldrin-connector.obs.svc:8080/config\""), std::string::npos)
      << text;
  const auto at = text.find("Bearer tdp_");
  ASSERT_NE(at, std::string::npos) << text;
  // "Bearer " has 7 characters, so at + 7 is where "tdp_" starts. The 56 characters taken include
  // that prefix.
  const std::string relay_token = text.substr(at + 7, 56);
  EXPECT_EQ(connector->output().find(relay_token), std::string::npos) << "never logged";
  EXPECT_EQ(connector->output().find(pod_token), std::string::npos) << "never logged";

  // The server registered the pod as an instance of the connector.
  const connector::State state = stored_state();
  // Asserted first, because at() below throws for a missing pod.
  ASSERT_TRUE(state.pods.contains("vec-0"));
  const std::string instance = state.pods.at("vec-0").instance.to_string();
  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  auto agent = admin.ask("GET", "/api/v1/agents/" + instance);
  EXPECT_EQ(agent.status, 200) << agent.body;

  // Tokens of another namespace or of a recreated pod are refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {issuer.pod_token("web", "vec-0", "uid-1", "vector"), "a token of another namespace"},
      {issuer.pod_token("obs", "vec-0", "uid-0", "vector"), "the pod's uid differs from the token's"}};
  // Both tokens come from the accepted issuer and differ from the good one in a single claim:
  // "web" for "obs", or "uid-0" for "uid-1". Comparing the message as well as the status shows
  // that each is refused for its own reason.
  for (const auto& [bad, message] : refused) {
    auto answer = http_fetch(relay_url + "/enroll",
                             {.method = "POST",
                              .headers = {"Content-Type: application/json"},
                              .body = json::serialize(json::object{{"token", bad}})});
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(json::parse(answer.body).at("error").as_string(), message);
  }

  // The pod's configuration, approved and assigned as a rollout does,
  // reaches it fresh with its own token in place of the placeholder.
  const std::string artifact =
      "[sinks.taldrin_heartbeat]\ntype = \"http\"\n"
      "request.headers.Authorization = \"Bearer @{taldrin/token}\"\n";
  const auto hash = in_tenant([&](store::Tx& tx) {
    return store::insert_artifact(tx, tenant_, core::AgentKind::vector, artifact, {});
  });
  // Writes the artifact and the approval straight to the row, which spares the test a whole
  // rollout. The hash is copied into a byte string to be bound as the column's value.
  in_tenant([&](store::Tx& tx) {
    return tx.execute(
        "UPDATE agent_instance SET desired_artifact = $2, approved_at = now() WHERE id = $1",
        state.pods.at("vec-0").instance, core::Bytes(hash.begin(), hash.end()));
  });
  // From here on the pod shows the relay token it got by enrolling, no longer its service-account
  // token.
  const std::vector<std::string> as_pod = {"Authorization: Bearer " + relay_token,
                                           "Content-Type: application/json"};
  auto fresh = http_fetch(relay_url + "/config", {.headers = as_pod});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.header("x-taldrin-cache"), "fresh");
  EXPECT_NE(fresh.body.find("Bearer " + relay_token), std::string::npos) << fresh.body;
  // The configuration just served has also been stored, which prepares the outage below.
  EXPECT_EQ(stored_state().configs.size(), 1u);

  // The pod's heartbeats reach the server with the connector's credential.
  auto heartbeat = http_fetch(
      relay_url + "/heartbeat",
      {.method = "POST", .headers = as_pod, .body = R"([{"name":"uptime_seconds","gauge":{"value":7}}])"});
  EXPECT_EQ(heartbeat.status, 202) << heartbeat.body;

  // Reports reach the server: it shows the approved StatefulSet and its pod.
  ASSERT_TRUE(state.connector_id);
  const std::string connector_path = "/api/v1/connectors/" + state.connector_id->to_string();
  HttpReply shown;
  // Reports arrive in the background, so the server is asked again every 100 ms, for 30 s of
  // pauses at most. The last reply stays in shown, where the check after the loop can print it.
  for (int i = 0; i < 300; ++i) {
    shown = admin.ask("GET", connector_path);
    if (shown.body.find("\"vec-0\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(shown.body.find("\"vec-0\""), std::string::npos) << shown.body;
  EXPECT_EQ(connector->output().find("report refused"), std::string::npos) << connector->output();

  // With the server stopped the pod gets its cached configuration, stale,
  // and the next report once the server is back tells of the outage.
  server_->signal(SIGTERM);
  // Once the process is gone, the next request can't be answered by a server that is still
  // shutting down.
  server_->wait();
  auto stale = http_fetch(relay_url + "/config", {.headers = as_pod});
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_EQ(stale.header("x-taldrin-cache"), "stale");
  // The pod's own token is filled in here as well, so a stale configuration is as usable as a
  // fresh one.
  EXPECT_NE(stale.body.find("Bearer " + relay_token), std::string::npos) << stale.body;
  EXPECT_TRUE(connector->wait_for("serving the cached config")) << connector->output();
  // The same configuration file and database are used, so the addresses, the connector's
  // credential and the pod's instance all carry over.
  server_ = std::make_unique<ServerProcess>(
      TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
      std::vector<std::string>{"DATABASE_URL=" + url_of(*db_), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
  AdminSession again(management_);
  ASSERT_TRUE(again.ok());
  // Reports come at the server's interval (15 s): the limit is two of them.
  for (int i = 0; i < 400; ++i) {
    // 400 rounds of 100 ms make 40 s of pauses, which leaves room beyond two intervals of 15 s.
    shown = again.ask("GET", connector_path);
    if (shown.body.find("upstream_unreachable") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(shown.body.find("upstream_unreachable"), std::string::npos) << shown.body;
  // Later steps go on using admin, now with the session opened on the new server process.
  admin = std::move(again);

  // Live components: the leader takes the session and describes the pod.
  vector.set_meta(json::object{{"version", "0.41.1"}, {"hostname", "vec-0"}});
  vector.set_components(json::parse(R"({"components":[{"component_id":"in"}]})"));
  // The reply already carries the finished state, so this request needs no polling, unlike the tap
  // below.
  auto live = admin.ask("GET", "/api/v1/agents/" + instance + "/live");
  ASSERT_EQ(live.status, 200) << live.body;
  const auto described = json::parse(live.body);
  EXPECT_EQ(described.at("state"), "done") << live.body;
  // Compared as text, so the order of the keys counts too: version, hostname, then components.
  EXPECT_EQ(json::serialize(described.at("result")),
            R"({"version":"0.41.1","hostname":"vec-0","components":[{"component_id":"in"}]})");

  // A tap, redacted with the Settings' names, by the connector and again by
  // the server.
  write_spec_files(*pool_, tenant_,
                   {{"settings/vector.toml",
                     "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"vector\"\n"
                     "owner = \"ops\"\n[spec]\n[spec.tap]\nenabled = true\n"
                     "redact = [\"password\"]\n"}});
  // Two events that differ only in their secret. The field is called "Password" while the setting
  // lists "password", so redaction has to ignore case.
  std::vector<json::value> stream;
  for (const char* secret : {"hunter2", "swordfish"})
    stream.push_back(json::object{
        {"tapped_event",
         {{"component_id", "in"},
          {"component_kind", "source"},
          {"event",
           {{"log",
             {{"fields",
               {{"message", {{"raw_bytes", "aGk="}}},
                {"Password", {{"raw_bytes", core::base64_encode(std::string_view(secret))}}}}}}}}}}}});
  vector.set_stream(stream);
  auto started = admin.ask("POST", "/api/v1/agents/" + instance + "/taps",
                           R"({"outputs":["in"],"seconds":5,"max_events":10})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string tap_path = "/api/v1/agents/" + instance + "/taps/" +
                               std::string(json::parse(started.body).at("id").as_string());
  // Asks again while the tap is in one of the two listed states, and returns the first reply in
  // another one.
  const HttpReply tap =
      poll_record([&] { return admin.ask("GET", tap_path); }, {"queued", "running"});
  ASSERT_EQ(tap.status, 200) << tap.body;
  const auto tapped = json::parse(tap.body);
  EXPECT_EQ(tapped.at("state"), "done") << tap.body;
  const auto& events = tapped.at("events").as_array();
  // Two events are well under the limit of 10, so both must arrive. Asserted, because the next
  // check indexes into the array.
  ASSERT_EQ(events.size(), 2u) << tap.body;
  // The field is now a plain string under "log", without the "fields" and "raw_bytes" layers it
  // was sent in.
  EXPECT_EQ(events[0].at("event").at("event").at("log").at("Password"), "<redacted>") << tap.body;
  EXPECT_EQ(tap.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(tapped.at("result").at("events"), 2);

  // A restart deletes the pod for its StatefulSet to make again.
  auto restart = admin.ask("POST", "/api/v1/agents/" + instance + "/restart");
  // Success only means that the restart was accepted. The deletion follows later, hence the loop.
  ASSERT_LT(restart.status, 300) << restart.body;
  bool deleted = false;
  for (int i = 0; i < 300 && !deleted; ++i) {
    // The pod is gone once the fake API no longer holds its object. The loop then ends without
    // another pause, or gives up after 300 rounds.
    deleted = !kube_.object("/api/v1/namespaces/obs/pods/vec-0");
    if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(deleted) << connector->output();
}

}  // namespace
}  // namespace td::taldrin
