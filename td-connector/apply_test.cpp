/*
 * Runs whole apply passes against a fake Kubernetes API and a fake upstream server. A test sets
 * the server's answer with `list` or `answer_with`, calls `pass`, and compares the status records
 * with the requests and objects the fake cluster holds. Passes within a test share one cluster and
 * one context, so each step builds on what the earlier ones left and their order matters. Hooks
 * answer chosen requests with an error to reach the failure paths.
 */
#include "td-connector/apply.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-connector/report.hpp"
#include "testing/fake_http.hpp"
#include "testing/kube_client.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::FakeHttpServer;
using testing::SeenRequest;

// The connector's own cache; `writes` leaves this path out, because storing the names is no change
// to a Workload.
constexpr const char* kSecret = "/api/v1/namespaces/obs/secrets/taldrin-connector-cache";
constexpr const char* kStatefulSet = "/apis/apps/v1/namespaces/obs/statefulsets/web";
constexpr const char* kHeadless = "/api/v1/namespaces/obs/services/web-headless";
constexpr const char* kService = "/api/v1/namespaces/obs/services/web";
constexpr const char* kBudget = "/apis/policy/v1/namespaces/obs/poddisruptionbudgets/web";

// Doubled braces are fmt's escape for one brace. `spec` goes in as raw JSON: with "web", "h1" and
// "{}" the entry ends in "desired":{"name":"web","spec":{}}.
std::string workload(std::string_view name, std::string_view hash, std::string_view spec) {
  return fmt::format(R"({{"name":"{}","hash":"{}","removed":false,"desired":{{"name":"{}","spec":{}}}}})",
                     name, hash, name, spec);
}

// The port is what gives this Workload the Service web besides the headless one, so it becomes
// four objects in all.
constexpr const char* kWebSpec =
    R"({"image":"registry.example/agents/vector:0.46.1-debian","replicas":2,"ports":[{"name":"otlp","port":4318}]})";

// An object labelled as the connector labels a Workload's.
json::object labelled(std::string_view kind, std::string_view name,
                             std::string_view workload, std::string_view hash = "old") {
  // The default hash "old" matches none the tests list, so such an object would count as changed
  // if the builder made it too.
  return json::object{
      {"kind", kind},
      {"metadata",
       {{"name", name},
        {"labels", {{"app.kubernetes.io/managed-by", "taldrin"}, {"taldrin.io/workload", workload}}},
        {"annotations", {{"taldrin.io/workload-hash", hash}}}}}};
}

// A leader's context whose server lists the Workloads the test sets.
class ApplyPass : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    // The Secret is in place before the context loads its cache from it at the end of the setup.
    kube_.put_object(kSecret, json::object{{"apiVersion", "v1"},
                                           {"kind", "Secret"},
                                           {"metadata", {{"name", "taldrin-connector-cache"}}}});
    // The lock guards `listing_`, which tests replace while the server is already running.
    server_.set_handler([this](const SeenRequest& r) {
      std::lock_guard lock(mutex_);
      if (r.target != "/agent/v1/connector/workloads") return Answer{404, "{}"};
      return listing_;
    });
    ConnectorSettings settings;
    settings.cache_secret = "taldrin-connector-cache";
    settings.protected_secrets = {"taldrin-connector-cache"};
    settings.connector_url = "http://relay.obs:8080";
    settings.pod_name = "connector-0";
    settings.lease = "taldrin-connector";
    // Images outside this pattern are what the builder refuses in the rejection test.
    settings.workload_images = {"registry.example/agents/*"};
    settings.vector_label = Label{"taldrin.io/connector", "taldrin-connector"};
    auto upstream = build_upstream_client(server_.url(), std::nullopt, std::nullopt);
    ASSERT_TRUE(upstream);
    (*upstream)->set_credential("tdc_connector");
    context_ = std::make_shared<ConnectorContext>(settings, client_, *upstream);
    ASSERT_TRUE(context_->cache.reload(*client_));
  }

  // Puts a comma before every item but the first, so items a and b give {"workloads":[a,b]}.
  void list(std::vector<std::string> items) {
    std::string body = R"({"workloads":[)";
    for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    body += "]}";
    answer_with(Answer{200, body, {{"Content-Type", "application/json"}}});
  }
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    listing_ = std::move(answer);
  }

  // Clearing the log first makes request counts in the tests cover the latest pass alone.
  // PodMonitors are off in these passes.
  std::vector<json::object> pass() {
    kube_.clear_requests();
    return apply_workloads(*context_, false);
  }

  // Reloads from the Secret, so it shows what was stored in the cluster and not just what the
  // context holds in memory.
  std::set<std::string> recorded() {
    EXPECT_TRUE(context_->cache.reload(*client_));
    return context_->cache.snapshot()->workloads;
  }

  // Counts whatever is not a GET, deletions included, so zero means the pass left the Workload's
  // objects alone.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : kube_.requests())
      if (r.method != "GET" && r.path != kSecret) ++n;
    return n;
  }

  FakeHttpServer server_;
  std::mutex mutex_;
  // Until a test sets something else, the server lists no Workloads.
  Answer listing_{200, R"({"workloads":[]})"};
  std::shared_ptr<ConnectorContext> context_;
  testing::LogCapture logs_;
};

TEST(ObjectUrl, PathsOfCoreAndGroupKinds) {
  EXPECT_EQ(object_url("v1/services", "ns", "web"), "/api/v1/namespaces/ns/services/web");
  EXPECT_EQ(object_url("apps/v1/statefulsets", "ns", "web"),
            "/apis/apps/v1/namespaces/ns/statefulsets/web");
  EXPECT_EQ(object_url("route.openshift.io/v1/routes", "ns", "r"),
            "/apis/route.openshift.io/v1/namespaces/ns/routes/r");
  // Letters, digits and the four marks "-", ".", "_" and "~" pass unchanged.
  EXPECT_EQ(percent_encode("web-0.a_b~"), "web-0.a_b~");
  // Encoding goes byte by byte: a space becomes %20 and the lone byte C3 becomes %C3, valid UTF-8
  // or not.
  EXPECT_EQ(percent_encode("a b\xC3"), "a%20b%C3");
  EXPECT_EQ(percent_encode("taldrin.io/workload=web"), "taldrin.io%2Fworkload%3Dweb");
}

TEST(ObjectUrl, OwnershipNeedsBothLabelsAsTexts) {
  EXPECT_TRUE(belongs_to_workload(labelled("Service", "x", "web"), "web"));
  // The label is compared whole; "web2" merely starting with "web" is not enough.
  EXPECT_FALSE(belongs_to_workload(labelled("Service", "x", "web2"), "web"));
  EXPECT_FALSE(belongs_to_workload(
      json::parse(R"({"metadata":{"labels":{"taldrin.io/workload":"web"}}})"), "web"));
  // The Workload label is the number 1 here, and a value that is not text never matches.
  EXPECT_FALSE(belongs_to_workload(
      json::parse(R"({"metadata":{"labels":{"app.kubernetes.io/managed-by":"taldrin","taldrin.io/workload":1}}})"),
      "web"));
  EXPECT_FALSE(belongs_to_workload(json::parse(R"({"metadata":{}})"), "web"));
}

// Follows one Workload through four passes: created, unchanged, rolled out, and changed to a new
// hash.
TEST_F(ApplyPass, AppliesOnceAndReadsTheRolloutBack) {
  list({workload("web", "h1", kWebSpec)});
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  // "applying" with zero ready replicas: the objects were accepted, but nothing in the fake
  // cluster has rolled out yet.
  EXPECT_EQ(json::serialize(first[0]),
            R"({"name":"web","applied_hash":"h1","state":"applying","replicas":2,"ready_replicas":0,"updated_replicas":0,"routes":[]})");
  const auto applied = kube_.applied();
  ASSERT_EQ(applied.size(), 4u);
  // The order is the builder's: both Services come before the StatefulSet, and the budget is last.
  EXPECT_EQ(applied[0].path, kHeadless);
  EXPECT_EQ(applied[1].path, kService);
  EXPECT_EQ(applied[2].path, kStatefulSet);
  EXPECT_EQ(applied[3].path, kBudget);
  for (const auto& r : kube_.requests())
    if (r.method == "PATCH") {
      // The apply-patch content type is what makes a PATCH a server-side apply, and the field
      // manager names the owner of the fields.
      EXPECT_EQ(r.target, r.path + "?fieldManager=taldrin&force=true");
      EXPECT_EQ(r.header("content-type"), "application/apply-patch+yaml");
    }
  EXPECT_EQ(applied[2].body.at("spec").at("replicas"), 2);
  EXPECT_EQ(recorded(), std::set<std::string>{"web"});
  EXPECT_EQ(count_logged(logs_, "Workload applied"), 1u);

  // Nothing differs: one get per object and of the StatefulSet, no write,
  // no list; a labelled object it did not build stays meanwhile.
  const std::string stray = "/api/v1/namespaces/obs/services/web-stray";
  // It carries the labels of web but is not among the built objects. Only a pass that changes
  // something prunes, so it outlives the next one.
  kube_.put_object(stray, labelled("Service", "web-stray", "web"));
  auto second = pass();
  EXPECT_EQ(second, first);
  // The hash on all four objects equals the listed one, so reading them is all the pass does.
  EXPECT_EQ(writes(), 0u);
  for (const auto& r : kube_.requests())
    EXPECT_EQ(r.target.find("labelSelector"), std::string::npos) << r.target;
  EXPECT_EQ(count_logged(logs_, "Workload applied"), 1u);

  // Changes the StatefulSet's status only; the hash stays the same, so the third pass reports
  // progress without applying.
  kube_.mark_statefulset_ready(kStatefulSet);
  auto third = pass();
  EXPECT_EQ(json::serialize(third[0]),
            R"({"name":"web","applied_hash":"h1","state":"ready","replicas":2,"ready_replicas":2,"updated_replicas":2,"routes":[]})");

  // A new hash applies every object again and prunes: without ports the
  // Service web goes; an unrelated Service stays.
  kube_.put_object("/api/v1/namespaces/obs/services/other", labelled("Service", "other", "other"));
  // The new hash alone triggers the apply; the missing ports then drop the Service web from the
  // built set.
  list({workload("web", "h2", R"({"image":"registry.example/agents/vector:0.46.1-debian"})")});
  auto fourth = pass();
  EXPECT_EQ(fourth[0].at("state"), "applying") << "the new hash is not rolled out yet";
  // The headless Service, the StatefulSet and the budget are left.
  EXPECT_EQ(kube_.applied().size(), 3u);
  EXPECT_FALSE(kube_.object(kService));
  // It is labelled for the Workload "other", so the sweep for web must not touch it.
  EXPECT_TRUE(kube_.object("/api/v1/namespaces/obs/services/other"));
  EXPECT_FALSE(kube_.object(stray));
  EXPECT_EQ(kube_.count("DELETE", kService), 1u);
}

TEST_F(ApplyPass, ReadsTheRoutesBackOnOpenShift) {
  // Set on the context directly, because each pass derives its build settings from there.
  context_->settings.openshift = true;
  kube_.serve_routes(true);
  // The first route has no name and gets web-otlp from the Workload and its port. The second keeps
  // its own name and has no host, which is reported as null.
  list({workload("web", "h1",
                 R"({"image":"registry.example/agents/vector:1","ports":[{"name":"otlp","port":4318,)"
                 R"("routes":[{"host":"otlp.example.com"},{"name":"web-second"}]}]})")});
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(json::serialize(first[0].at("routes")),
            R"([{"name":"web-otlp","host":"otlp.example.com","admitted":false,"reason":null},)"
            R"({"name":"web-second","host":null,"admitted":false,"reason":null}])");
  // Supplies the Admitted condition a router would write, which turns `admitted` to true for this
  // host.
  kube_.set_status("/apis/route.openshift.io/v1/namespaces/obs/routes/web-otlp",
                   json::parse(R"({"ingress":[{"host":"otlp.example.com","conditions":[{"type":"Admitted","status":"True"}]}]})"));
  // A Route that cannot be read back is left out of the report.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    // Answers both reads of this Route with 404: the check before the apply, which makes the pass
    // write again, and the read-back, which drops it from the record.
    if (r.method == "GET" && r.path.ends_with("/routes/web-second"))
      return testing::KubeAnswer{404, testing::kube_status(404, "NotFound", "gone")};
    return std::nullopt;
  });
  auto second = pass();
  EXPECT_EQ(json::serialize(second[0].at("routes")),
            R"([{"name":"web-otlp","host":"otlp.example.com","admitted":true,"reason":null}])");
  EXPECT_EQ(kube_.count("PATCH", "/apis/route.openshift.io/v1/namespaces/obs/routes/web-second"),
            1u)
      << "the Route it did not find is applied again";
}

TEST_F(ApplyPass, NeverTakesOverObjectsItDidNotMake) {
  // It has the name the builder will use but no labels, so it counts as someone else's.
  kube_.put_object(kHeadless, json::parse(R"({"kind":"Service","metadata":{"name":"web-headless"}})"));
  list({workload("web", "h1", kWebSpec)});
  auto statuses = pass();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(json::serialize(statuses[0]),
            R"({"name":"web","state":"failed","reason":"conflict","message":"the Service web-headless exists and was not created by the connector for this Workload; it is not taken over"})");
  // The other three objects do not exist yet, and still none is created: the conflict ends the
  // Workload before its first write.
  EXPECT_EQ(writes(), 0u);
  // No StatefulSet was made, so there is no name to record.
  EXPECT_EQ(recorded(), std::set<std::string>());

  // Another manager's fields: the apply is answered 409.
  kube_.remove_object(kHeadless);
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PATCH" && r.path == kStatefulSet)
      return testing::KubeAnswer{409, testing::kube_status(409, "Conflict", "conflict")};
    return std::nullopt;
  });
  // The headless Service is gone now, so the ownership check passes and the pass gets as far as
  // the refused PATCH.
  statuses = pass();
  EXPECT_EQ(json::serialize(statuses[0]),
            R"({"name":"web","state":"failed","reason":"conflict","message":"apps/v1/statefulsets web: another manager holds its fields"})");
  // Three requests went out: the two Services and the refused StatefulSet.
  EXPECT_EQ(kube_.applied().size(), 3u) << "the first two stay applied, the budget is not";

  // Any other refusal is the client's error text.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PATCH" && r.path == kStatefulSet)
      return testing::KubeAnswer{422, testing::kube_status(422, "Invalid", "spec.replicas: Invalid")};
    return std::nullopt;
  });
  statuses = pass();
  // Only a 409 is a conflict; a 422 is passed on with the request target, the status and the
  // cluster's message.
  EXPECT_EQ(statuses[0].at("reason"), "apply_failed");
  EXPECT_EQ(statuses[0].at("message").as_string(),
            std::string(kStatefulSet) + "?fieldManager=taldrin&force=true: 422: spec.replicas: Invalid");
}

TEST_F(ApplyPass, RejectsWhatTheBuilderRefuses) {
  // The message names the repository without its tag, since the allowed patterns are matched
  // against the repository.
  list({workload("web", "h1", R"({"image":"other.example/vector:1"})")});
  auto statuses = pass();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(json::serialize(statuses[0]),
            R"({"name":"web","state":"failed","reason":"rejected_by_connector","message":"image repository other.example/vector is not one this connector allows"})");
  EXPECT_EQ(kube_.applied().size(), 0u);
}

// Removal takes two passes to report: one that deletes, and one that finds nothing left.
TEST_F(ApplyPass, DeletesARemovedWorkloadsObjectsButItsVolumes) {
  list({workload("web", "h1", kWebSpec)});
  pass();
  const std::string claim = "/api/v1/namespaces/obs/persistentvolumeclaims/data-web-0";
  // Labelled exactly like the Workload's other objects, so only its kind can save it from the
  // sweep.
  kube_.put_object(claim, labelled("PersistentVolumeClaim", "data-web-0", "web"));
  // Routes left from an OpenShift setting stay while the switch is off.
  kube_.serve_routes(true);
  const std::string route = "/apis/route.openshift.io/v1/namespaces/obs/routes/web-otlp";
  // The cluster serves Routes, but the OpenShift setting is off, so this one must be left alone.
  kube_.put_object(route, labelled("Route", "web-otlp", "web"));
  ASSERT_EQ(recorded(), std::set<std::string>{"web"});

  // A removed entry needs neither a hash nor a desired spec.
  list({R"({"name":"web","removed":true})"});
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  // "deleted" is false because this very pass still had objects to delete.
  EXPECT_EQ(json::serialize(first[0]), R"({"name":"web","state":"applying","deleted":false})");
  for (const char* path : {kHeadless, kService, kStatefulSet, kBudget})
    EXPECT_FALSE(kube_.object(path)) << path;
  EXPECT_TRUE(kube_.object(claim));
  EXPECT_TRUE(kube_.object(route));
  // Kinds that are not swept are not even listed, so a cluster that lacks or forbids them cannot
  // fail the removal.
  for (const auto& r : kube_.requests()) {
    EXPECT_EQ(r.path.find("persistentvolumeclaims"), std::string::npos) << r.target;
    EXPECT_EQ(r.path.find("routes"), std::string::npos) << r.target;
    EXPECT_EQ(r.path.find("podmonitors"), std::string::npos) << r.target;
  }
  // The name leaves the record with the first removal pass, before the server is told that all is
  // deleted.
  EXPECT_EQ(recorded(), std::set<std::string>());

  // Nothing matches any more, so the sweep makes no deletion and reports true.
  auto second = pass();
  EXPECT_EQ(json::serialize(second[0]), R"({"name":"web","state":"applying","deleted":true})");

  // A failing sweep is the removed Workload's failure.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    // Matches the list request by its encoded selector, so the other kinds are still answered as
    // usual.
    if (r.target.find("statefulsets?labelSelector=taldrin.io%2Fworkload%3Dweb") != std::string::npos)
      return testing::KubeAnswer{403, testing::kube_status(403, "Forbidden", "no list")};
    return std::nullopt;
  });
  auto third = pass();
  EXPECT_EQ(json::serialize(third[0]),
            R"({"name":"web","state":"failed","reason":"apply_failed","message":"deleting: /apis/apps/v1/namespaces/obs/statefulsets?labelSelector=taldrin.io%2Fworkload%3Dweb: 403: no list"})");
}

// Shows when a recorded name stays and when it goes, as the StatefulSet or the list becomes
// unreadable.
TEST_F(ApplyPass, SkipsWhatItCannotHandleAndKeepsNamesOnAFailedRead) {
  // A name that is a number and a live entry with a null spec are passed over without a status
  // record; web after them is still handled.
  list({R"({"name":5,"removed":true})", R"({"name":"gone","hash":"h","removed":false,"desired":null})",
        workload("web", "h1", kWebSpec)});
  auto statuses = pass();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].at("name"), "web");
  ASSERT_EQ(recorded(), std::set<std::string>{"web"});

  // The StatefulSet cannot be read: the check fails, and the name stays
  // recorded because it was before.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    // Hits two reads in one pass: the check inside the apply, which fails the Workload, and the
    // later look at whether its StatefulSet still exists.
    if (r.method == "GET" && r.path == kStatefulSet)
      return testing::KubeAnswer{500, testing::kube_status(500, "InternalError", "etcd")};
    return std::nullopt;
  });
  statuses = pass();
  EXPECT_EQ(json::serialize(statuses[0]),
            R"({"name":"web","state":"failed","reason":"apply_failed","message":"/apis/apps/v1/namespaces/obs/statefulsets/web: 500: etcd"})");
  EXPECT_TRUE(logged(logs_, "reading a StatefulSet"));
  EXPECT_EQ(recorded(), std::set<std::string>{"web"});

  // The StatefulSet is gone again right after each apply.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    // A 404 is an answer where the 500 was not. The objects are applied again, the read-back finds
    // nothing, and the name goes although it was recorded before.
    if (r.method == "GET" && r.path == kStatefulSet)
      return testing::KubeAnswer{404, testing::kube_status(404, "NotFound", "gone")};
    return std::nullopt;
  });
  statuses = pass();
  EXPECT_EQ(json::serialize(statuses[0]),
            R"({"name":"web","state":"failed","reason":"apply_failed","message":"the StatefulSet vanished"})");
  EXPECT_EQ(recorded(), std::set<std::string>());

  // The server refuses the list: nothing is reported, the names stay.
  kube_.set_hook(nullptr);
  // With the hook gone, an ordinary pass records web again as the starting point for the next two
  // steps.
  pass();
  ASSERT_EQ(recorded(), std::set<std::string>{"web"});
  // A refused list returns before the cache is updated, unlike the unreadable body further down.
  answer_with(Answer{503, "{}"});
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(logged(logs_, "fetching Workloads refused status=503"));
  EXPECT_EQ(recorded(), std::set<std::string>{"web"});

  // A body that is not JSON is an empty list: no names.
  answer_with(Answer{200, "not json"});
  // Status 200 counts as an answer, so the pass goes on with no entries and stores the empty set.
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(recorded(), std::set<std::string>());
}

TEST_F(ApplyPass, TheLeadersTickDiscoversPodMonitorsAndReportsTheStatuses) {
  // The podMonitor refers to the port by its name "m", and the Workload needs the PodMonitor kind
  // to be built.
  const std::string monitor = workload(
      "web", "h1",
      R"({"image":"registry.example/agents/vector:1","ports":[{"name":"m","port":9000}],"podMonitor":{"port":"m"}})");
  list({monitor});
  // The setting alone is not enough: the switch passed to the apply is on only if the cluster also
  // serves the kind.
  context_->settings.pod_monitors = true;
  // Not served: the Workload fails with the builder's text.
  auto findings = leader_findings(*context_, true);
  EXPECT_FALSE(findings.pod_monitors);
  ASSERT_EQ(findings.workload_status.size(), 1u);
  EXPECT_EQ(findings.workload_status[0].at("reason"), "rejected_by_connector");

  kube_.serve_pod_monitors(true);
  // The same listing now succeeds, because discovery runs again on each call and finds the kind.
  findings = leader_findings(*context_, true);
  EXPECT_TRUE(findings.pod_monitors);
  EXPECT_EQ(findings.workload_status[0].at("state"), "applying");
  EXPECT_TRUE(kube_.object("/apis/monitoring.coreos.com/v1/namespaces/obs/podmonitors/web"));
  const auto report = build_report(*context_, true, findings);
  EXPECT_EQ(report.at("pod_monitors"), true);
  // The records reach the report unchanged.
  EXPECT_EQ(report.at("workload_status"), findings.workload_status);

  // A follower discovers nothing and applies nothing.
  kube_.clear_requests();
  // The cluster still serves PodMonitors and the list still holds web; only the follower role
  // keeps both untouched.
  findings = leader_findings(*context_, false);
  EXPECT_TRUE(findings.workload_status.empty());
  EXPECT_TRUE(kube_.requests().empty());
  EXPECT_EQ(build_report(*context_, false, findings).at("pod_monitors"), false);
  EXPECT_TRUE(lists_pod_monitors(json::parse(R"({"resources":[{"name":"podmonitors"}]})")));
  // The resource name must match whole: "podmonitors/status" is a subresource and does not prove
  // the kind itself is served.
  EXPECT_FALSE(lists_pod_monitors(json::parse(R"({"resources":[{"name":"podmonitors/status"}]})")));
}

}  // namespace
}  // namespace td::connector
