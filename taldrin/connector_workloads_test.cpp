// The connector's leader applies the Workloads that change sets merge for
// its namespace: against a stand-in Kubernetes API server and the real
// `taldrin serve` and `taldrin connector serve`, it applies each
// Workload's objects once, reports how far the rollout got, leaves objects
// it did not make alone, refuses what it may not run, and deletes what a
// later change set removed while the volumes stay.
//
// The service-account directory is a fixed path: each connector runs in a
// private mount namespace with the test's directory mounted over it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-connector/cache.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/fake_kube.hpp"
#include "testing/served_fleet.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace td::testing;

constexpr const char* kSecretPath = "/api/v1/namespaces/obs/secrets/taldrin-connector-cache";
constexpr const char* kStatefulSet = "/apis/apps/v1/namespaces/obs/statefulsets/web";
// Kubernetes names a claim after the volume template, the StatefulSet and the pod's ordinal, so
// this is the `data` volume of pod 0 of `web`.
constexpr const char* kClaim = "/api/v1/namespaces/obs/persistentvolumeclaims/data-web-0";

// The first argument is the directory to show as the service account, the rest is the command to
// run. /var/run is often a symbolic link, so the tmpfs goes on the directory it resolves to, which
// gives mkdir an empty, writable place. `set -e` keeps the program from starting after a failed
// mount, and `exec` puts it in the shell's place, so that signals sent to the process reach it
// directly.
constexpr const char* kInPod =
    "set -e; run=$(readlink -f /var/run); mount -t tmpfs none \"$run\"; "
    "mkdir -p /var/run/secrets/kubernetes.io/serviceaccount; "
    "mount --bind \"$1\" /var/run/secrets/kubernetes.io/serviceaccount; "
    "shift; exec \"$@\"";

// `more` lands right after the image line, in the same table. Plain keys must therefore come
// before any table header in it: in "replicas = 2\n\n[[spec.ports]]..." the replicas still belong
// to the Workload, while after the header they would belong to the port.
std::string workload_file(std::string_view name, std::string_view image, std::string_view more = {}) {
  return spec_file("Workload", name,
                   fmt::format("connector = \"prod/obs\"\nagentKind = \"vector\"\n"
                               "version = \"0.46.1\"\nimage = \"{}\"\n{}",
                               image, more));
}

// The kind is checked first because get_string() requires a string; a null or a number simply
// compares unequal.
bool is_text(const json::value& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

// Polls `done` every 100 ms for up to `limit`: the server's records have
// no event to wait on.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(90)) {
  // The steady clock keeps the limit right when the wall clock is changed during the test.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and means `done` runs at least once even with a limit of zero.
  return done();
}

// The tests act on the server through admin_ and approver_, and see what the connector did from
// two sides: the requests and objects held by kube_, and the Workload records the server returns.
// The connector is not part of the set-up; a test that needs one starts it with the image list it
// wants.
class ConnectorWorkloads : public ServedProgramTest {
 protected:
  std::string extra_config() const override {
    return fmt::format("agent_url = \"http://127.0.0.1:{}/\"\n", agent_);
  }

  void SetUp() override {
    ServedProgramTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so without this check
    // the lines below would go on with a server that did not start.
    if (HasFatalFailure()) return;
    sa_ = dir_ / "serviceaccount";
    fs::create_directories(sa_);
    kube_.write_service_account(sa_.string(), "obs");
    // The cache Secret exists but holds no data, so the first connector has no credential to reuse
    // and enrolls with the token. The workload test later reads the credential back from this
    // object.
    kube_.put_object(kSecretPath,
                     json::object{{"apiVersion", "v1"},
                                  {"kind", "Secret"},
                                  {"metadata", {{"name", "taldrin-connector-cache"}, {"namespace", "obs"}}},
                                  {"data", json::object()}});
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
    // Kept as a complete header line, which merge() passes as it is to approve under an identity
    // other than admin_'s.
    approver_ = seed_approver(*pool_, tenant_);
    token_ = issue_enrollment_token(
        management_, R"({"name":"cluster","agent_kind":"vector","mode":"connector"})");
  }

  // `images` is the comma-free list of image patterns the connector may run. Calls share the
  // token, the service account and kube_, so a second call acts as a restart against the same
  // cluster state with a different list; the listening port is picked anew for each.
  std::unique_ptr<ServerProcess> start_connector(std::string_view images) {
    std::vector<std::string> env = {
        "KUBERNETES_SERVICE_HOST=127.0.0.1",
        "KUBERNETES_SERVICE_PORT=" + std::to_string(kube_.port()),
        "TALDRIN_AGENT_URL=" + agent_url("/"),
        "TALDRIN_CLUSTER=prod",
        "POD_NAME=connector-0",
        "TALDRIN_CONNECTOR_URL=http://taldrin-connector.obs.svc:8080",
        fmt::format("TALDRIN_LISTEN=127.0.0.1:{}", free_loopback_port()),
        "TALDRIN_ENROLLMENT_TOKEN=" + token_,
        "TALDRIN_WORKLOAD_IMAGES=" + std::string(images),
        "TALDRIN_SERVER_IMAGE=registry.example/taldrin:1.0",
        "TALDRIN_VECTOR_SERVICE_ACCOUNT=vector",
        "TALDRIN_IMAGE_PULL_SECRETS=registry-pull",
        "TALDRIN_LOG=info",
    };
    // The mounts live in the child's own namespace: private propagation keeps them from showing on
    // the host, and they vanish with the process. The `sh` after the script becomes $0, which
    // makes sa_ the script's $1 and leaves the binary and its arguments for `exec`.
    return std::make_unique<ServerProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--mount", "--propagation", "private", "sh", "-c", kInPod, "sh",
                                 sa_.string(), TALDRIN_BINARY, "connector", "serve"},
        std::move(env));
  }

  // Creates, validates, submits, has approved and merges a change set of
  // these file writes (null content deletes the file).
  void merge(int number, const json::array& changes) {
    // The name is worked out from `number` and not read from the answer, so callers must count
    // from 1 in the order in which the test creates change sets. The ASSERTs here return from this
    // function alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const std::string name = fmt::format("CS-{}", number);
    auto created = admin_->ask(
        "POST", "/api/v1/change-sets",
        json::serialize(json::object{{"title", name}, {"changes", changes}}));
    ASSERT_EQ(created.status, 201) << created.body;
    // Submission, approval and merge all repeat this digest, which ties them to the content that
    // was created and validated.
    const std::string digest(json::parse(created.body).at("digest").as_string());
    const auto validation = validate(name);
    ASSERT_EQ(validation.at("state"), "succeeded") << json::serialize(validation);
    // A state of "succeeded" says that the validation ran to its end; `ok` says whether the files
    // passed. Both are needed, as a refused file also gives "succeeded", with `ok` false.
    ASSERT_EQ(validation.at("result").at("ok"), true) << json::serialize(validation);
    auto submitted = admin_->ask("POST", "/api/v1/change-sets/" + name + "/submit",
                                 R"({"digest":")" + digest + "\"}");
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    // The review is sent with the approver's header, where the other steps use the admin session.
    auto approved = http_fetch(admin_->url("/api/v1/change-sets/" + name + "/reviews"),
                               {.method = "POST",
                                .headers = {approver_, "Content-Type: application/json"},
                                .body = R"({"decision":"approve","digest":")" + digest + "\"}"});
    ASSERT_EQ(approved.status, 201) << approved.body;
    auto merged = admin_->ask("POST", "/api/v1/change-sets/" + name + "/merge",
                              R"({"digest":")" + digest + R"(","start_rollout":true})");
    ASSERT_EQ(merged.status, 200) << merged.body;
  }

  // The validation operation of the change set, once it has finished.
  json::value validate(const std::string& name) {
    // Validation runs in the background: the 202 answer carries the id of an operation, which is
    // then polled until it has succeeded or failed.
    auto accepted = admin_->ask("POST", "/api/v1/change-sets/" + name + "/validate");
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    const std::string operation =
        "/api/v1/operations/" + std::string(json::parse(accepted.body).at("id").as_string());
    json::value answer;
    // The result of the wait is not used. After a timeout `answer` holds the last state that was
    // polled, and the caller's own check of the state reports it.
    eventually([&] {
      auto op = admin_->ask("GET", operation);
      if (op.status != 200) return false;
      answer = json::parse(op.body);
      const auto& state = answer.at("state");
      return state == "succeeded" || state == "failed";
    });
    return answer;
  }

  // The server's record of the Workload, or null.
  json::value workload_record(std::string_view name) {
    // Null stands for a failed request as well as for a name that is not listed, so a poll just
    // tries again. Callers must test is_object() before they use at().
    auto listed = admin_->ask("GET", "/api/v1/workloads");
    if (listed.status != 200) return nullptr;
    const json::value page = json::parse(listed.body);
    for (const auto& item : page.at("items").as_array())
      if (is_text(item.at("name"), name)) return item;
    return nullptr;
  }

  // An empty `reason` means that any reason will do. The is_object() test comes first because at()
  // on null throws, which would end a poll that should go on.
  bool has_state(std::string_view name, std::string_view state,
                 std::string_view reason = {}) {
    const auto record = workload_record(name);
    return record.is_object() && is_text(record.at("state"), state) &&
           (reason.empty() || is_text(record.at("reason"), reason));
  }

  // Asks with the connector's own credential on the agent address, so it returns the list the
  // server gives to that connector, not the administrator's view.
  json::array server_workloads(const std::string& credential) {
    auto listed = http_fetch(agent_url("/agent/v1/connector/workloads"),
                             {.headers = {"Authorization: Bearer " + credential}});
    EXPECT_EQ(listed.status, 200) << listed.body;
    return json::parse(listed.body).at("workloads").as_array();
  }

  // The target is compared whole, query included: a PATCH must be named with its fieldManager and
  // force parameters, a DELETE without any.
  bool requested(const std::string& method, const std::string& target,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    return kube_.wait_for_request(
        [&](const KubeRequest& r) { return r.method == method && r.target == target; }, limit);
  }

  // Mounted over the service-account path of each connector, so it has to stay in place while one
  // runs.
  fs::path sa_;
  FakeKube kube_;
  // Optional because the session can be opened only once the server is up, in SetUp.
  std::optional<AdminSession> admin_;
  std::string approver_;
  std::string token_;
};

TEST_F(ConnectorWorkloads, AppliesReportsRefusesAndDeletesWorkloads) {
  // A Service of that name that the connector did not make.
  kube_.put_object("/api/v1/namespaces/obs/services/taken-headless",
                   json::parse(R"({"kind":"Service","metadata":{"name":"taken-headless"}})"));
  // The foreign Service is already there when the connector starts, so the connector meets it on
  // its first attempt to apply `taken`.
  auto connector = start_connector("registry.example/agents/*");
  ASSERT_TRUE(connector->wait_for("enrolled")) << connector->output();
  // The server learns the images the connector allows from its report.
  ASSERT_TRUE(eventually([&] {
    auto listed = admin_->ask("GET", "/api/v1/connectors");
    return listed.body.find("registry.example/agents/*") != std::string::npos;
  })) << connector->output();

  const std::string vector_image = "registry.example/agents/vector";
  // One change set, three outcomes: `web` can be applied, `taken` runs into the foreign Service,
  // and `vault` mounts the Secret named in TALDRIN_IMAGE_PULL_SECRETS. This also shows that two
  // failing Workloads do not hold up the third.
  ASSERT_NO_FATAL_FAILURE(merge(
      1, json::array{
             {{"path", "workloads/web.toml"},
              {"content", workload_file("web", vector_image,
                                        "replicas = 2\n\n[[spec.ports]]\nname = \"otlp\"\nport = 4318\n")}},
             {{"path", "workloads/taken.toml"}, {"content", workload_file("taken", vector_image)}},
             // The registry credentials the chart gave the connector.
             {{"path", "workloads/vault.toml"},
              {"content", workload_file("vault", vector_image,
                                        "\n[[spec.volumes]]\nname = \"creds\"\n"
                                        "mountPath = \"/etc/creds\"\nsecret = \"registry-pull\"\n")}}}));

  // The StatefulSet gets the long default wait, which covers the time until the connector picks up
  // the merge. Once it has been seen, five seconds are enough for the other objects of the same
  // Workload.
  ASSERT_TRUE(requested("PATCH", std::string(kStatefulSet) + "?fieldManager=taldrin&force=true"))
      << connector->output();
  for (const char* path : {"/api/v1/namespaces/obs/services/web-headless",
                           "/api/v1/namespaces/obs/services/web",
                           "/apis/policy/v1/namespaces/obs/poddisruptionbudgets/web"})
    EXPECT_TRUE(requested("PATCH", std::string(path) + "?fieldManager=taldrin&force=true",
                          std::chrono::seconds(5)))
        << path;
  std::string web_hash;
  for (const auto& applied : kube_.applied()) {
    // Only the headless Service of `taken` conflicts, yet no path with that name may appear: one
    // foreign object keeps the whole Workload from being applied.
    EXPECT_EQ(applied.path.find("taken"), std::string::npos) << "left alone: " << applied.path;
    EXPECT_EQ(applied.path.find("vault"), std::string::npos) << applied.path;
    if (applied.path == kStatefulSet) {
      const auto& body = applied.body;
      EXPECT_EQ(body.at("spec").at("replicas"), 2);
      const auto& pod = body.at("spec").at("template").at("spec");
      // The Workload gives the image without a tag and the version apart. For the vector agent
      // they join into "registry.example/agents/vector" plus ":0.46.1" plus "-debian".
      EXPECT_EQ(pod.at("containers").at(0).at("image"), "registry.example/agents/vector:0.46.1-debian");
      // The init container runs the image from TALDRIN_SERVER_IMAGE, which lies outside the
      // allowed agent images.
      EXPECT_EQ(pod.at("initContainers").at(0).at("image"), "registry.example/taldrin:1.0");
      web_hash = std::string(body.at("metadata").at("annotations").at("taldrin.io/workload-hash").as_string());
    }
  }
  // The hash stays empty unless the loop met the StatefulSet, so this also proves that the checks
  // inside the loop ran.
  EXPECT_EQ(web_hash.size(), 64u);
  // Labels would have been added by an apply; their absence shows that the foreign Service was not
  // touched.
  EXPECT_EQ(kube_.object("/api/v1/namespaces/obs/services/taken-headless")->at("metadata").as_object().contains("labels"), false);

  ASSERT_TRUE(eventually([&] { return has_state("web", "applying") && has_state("taken", "failed"); }))
      << json::serialize(workload_record("web")) << json::serialize(workload_record("taken"));
  const auto taken = workload_record("taken");
  EXPECT_EQ(taken.at("reason"), "conflict");
  EXPECT_EQ(taken.at("message"),
            "the Service taken-headless exists and was not created by the connector for this "
            "Workload; it is not taken over");
  const auto vault = workload_record("vault");
  EXPECT_EQ(vault.at("state"), "failed");
  EXPECT_EQ(vault.at("reason"), "rejected_by_connector");
  EXPECT_EQ(vault.at("message"), "the Secret registry-pull is the connector's");

  // The next tick with the same hash applies nothing; the rollout done,
  // the Workload is ready.
  kube_.clear_requests();
  // The log is emptied before the rollout is marked as done, so anything that applied() returns
  // below was sent after the first apply.
  kube_.mark_statefulset_ready(kStatefulSet);
  ASSERT_TRUE(eventually([&] { return has_state("web", "ready"); }))
      << json::serialize(workload_record("web"));
  EXPECT_TRUE(workload_record("web").at("applied").as_bool());
  // The message is evaluated only when the check fails, that is when the list has an element, so
  // front() is valid there.
  EXPECT_TRUE(kube_.applied().empty()) << kube_.applied().front().path;

  // The volume the StatefulSet claimed for its pod.
  kube_.put_object(kClaim, json::parse(R"({"kind":"PersistentVolumeClaim","metadata":{"name":"data-web-0",)"
                                       R"("labels":{"app.kubernetes.io/managed-by":"taldrin","taldrin.io/workload":"web"}}})"));
  // The claim carries the managed-by and workload labels, so a clean-up that went by labels would
  // take it along. The checks below rule that out.
  ASSERT_NO_FATAL_FAILURE(merge(2, json::array{{{"path", "workloads/web.toml"}, {"content", nullptr}}}));
  ASSERT_TRUE(requested("DELETE", kStatefulSet)) << connector->output();
  // Once a report says nothing is left, the server no longer lists it.
  auto cached = connector::parse_cache_secret(*kube_.object(kSecretPath));
  // The connector keeps its credential in this Secret. The test borrows it to ask the server for
  // the list as the connector sees it.
  ASSERT_TRUE(cached && cached->state.credential);
  const std::string credential = *cached->state.credential;
  ASSERT_TRUE(eventually([&] {
    for (const auto& item : server_workloads(credential))
      if (item.at("name") == "web") return false;
    return true;
  })) << connector->output();
  EXPECT_FALSE(workload_record("web").is_object()) << json::serialize(workload_record("web"));
  // The four objects applied for `web` must all be gone, not just the StatefulSet whose DELETE was
  // awaited.
  for (const char* path : {kStatefulSet, "/api/v1/namespaces/obs/services/web-headless",
                           "/api/v1/namespaces/obs/services/web",
                           "/apis/policy/v1/namespaces/obs/poddisruptionbudgets/web"})
    EXPECT_FALSE(kube_.object(path)) << path;
  EXPECT_TRUE(kube_.object(kClaim)) << "the volumes stay";
  // The check above shows that the claim still exists; this one shows that its deletion was not
  // even tried.
  EXPECT_EQ(kube_.count("DELETE", kClaim), 0u);

  // With a narrower list than the server last heard of, the connector
  // refuses the image itself.
  ASSERT_NO_FATAL_FAILURE(merge(
      3, json::array{{{"path", "workloads/edge.toml"},
                      {"content", workload_file("edge", "registry.example/agents/edge")}}}));
  ASSERT_TRUE(requested("PATCH",
                        "/apis/apps/v1/namespaces/obs/statefulsets/edge?fieldManager=taldrin&force=true"))
      << connector->output();
  // SIGKILL leaves the connector no chance to report or tidy up. Waiting for its end before the
  // log is cleared keeps late requests of the old process out of the checks on the new one.
  connector->signal(SIGKILL);
  connector->wait();
  kube_.clear_requests();
  connector = start_connector("registry.example/agents/vector");
  // The reason is part of the condition, so a failure of another kind does not end the wait.
  ASSERT_TRUE(eventually([&] { return has_state("edge", "failed", "rejected_by_connector"); }))
      << json::serialize(workload_record("edge")) << connector->output();
  EXPECT_EQ(workload_record("edge").at("message"),
            "image repository registry.example/agents/edge is not one this connector allows");
  // The StatefulSet of `edge` is there from the first run; this checks that the restarted
  // connector does not apply it again.
  for (const auto& applied : kube_.applied())
    EXPECT_EQ(applied.path.find("edge"), std::string::npos) << applied.path;
}

// No connector is started here, so the refusal comes from the server's validation, before anything
// is submitted or merged.
TEST_F(ConnectorWorkloads, ValidationRefusesTheConnectorsAnnotations) {
  auto created = admin_->ask(
      "POST", "/api/v1/change-sets",
      json::serialize(json::object{
          {"title", "annotated"},
          {"changes",
           json::array{{{"path", "workloads/web.toml"},
                        {"content", workload_file("web", "registry.example/agents/vector",
                                                  "podAnnotations = { \"taldrin.io/abc\" = \"x\" }\n")}}}}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto validation = validate("CS-1");
  // The operation itself succeeds; the refusal is in its result, where `ok` is false.
  ASSERT_EQ(validation.at("state"), "succeeded") << json::serialize(validation);
  EXPECT_EQ(validation.at("result").at("ok"), false);
  const auto read = admin_->ask("GET", "/api/v1/change-sets/CS-1");
  ASSERT_EQ(read.status, 200) << read.body;
  // The body is searched as raw JSON, in which the quotes of the message are escaped, hence the
  // backslashes before them in the text looked for.
  EXPECT_NE(read.body.find(
                "annotation \\\"taldrin.io/abc\\\" is the connector's or changes the pods' "
                "security profile"),
            std::string::npos)
      << read.body;
}

}  // namespace
}  // namespace td::taldrin
