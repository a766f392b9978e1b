/*
 * Pins down how a connector's report and a Workload become either a document or a refusal. The two
 * helpers build a connector record from report JSON and a minimal Workload that names it; each
 * test then varies a few fields. Messages and JSON are compared as whole strings, so wording,
 * member order and the lack of spaces are part of what is fixed here. The image patterns are
 * tested apart from the build, through the allow check and the default repository.
 */
#include "td-render/reconcile/workloads.hpp"
#include "td-spec/check/pod_guards.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

namespace td::render {
namespace {

// The report is parsed with boost::json::parse, which throws on malformed text, so a typo in a
// case fails the test instead of passing as an empty report.
store::ConnectorRecord connector(std::string report) {
  store::ConnectorRecord c;
  c.cluster = "c1";
  c.namespace_ = "ns1";
  c.report = boost::json::parse(report);
  return c;
}

spec::Workload vector_workload() {
  spec::Workload w;
  w.connector = "c1/ns1";
  w.agent_kind = core::AgentKind::vector;
  w.version = "0.40.0";
  return w;
}

TEST(WorkloadDocument, RepositoryPatterns) {
  const std::vector<std::string> patterns = {"hub/vector", "hub/team/*", "hub/star*"};
  struct Case {
    const char* repository;
    bool allowed;
  } cases[] = {
      {"hub/vector", true},   {"hub/team/vector", true}, {"hub/team/", false},
      {"hub/vectorx", false}, {"hub/star*", true},       {"hub/starfish", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spec::allows_workload_image(patterns, c.repository), c.allowed) << c.repository;
  // A lone "*" allows any repository, while an empty list allows none.
  EXPECT_TRUE(spec::allows_workload_image(std::vector<std::string>{"*"}, "any/thing"));
  EXPECT_FALSE(spec::allows_workload_image(std::vector<std::string>{}, "any/thing"));
  EXPECT_EQ(default_image_repository(patterns), "hub/vector");
  // An entry ending in "*" is passed over as a default even where the allow check would match it
  // literally, so this list yields nothing.
  EXPECT_EQ(default_image_repository(std::vector<std::string>{"*", "hub/star*"}), std::nullopt);
}

TEST(WorkloadDocument, ChecksRunInOrderAndNameTheirReason) {
  // The tail of a report, starting with a comma and closing the object that the "built" case
  // opens.
  const std::string pods_and_shift = R"(, "pod_monitors": true, "platform": "openshift"})";
  struct Case {
    const char* what;
    std::string report;
    std::optional<std::string> image;
    bool pod_monitor;
    bool route;
    std::string reason;
    std::string message;
  } cases[] = {
      {"no images", "{}", std::nullopt, false, false, "rejected_by_connector",
       "the connector c1/ns1 does not manage Workloads (its chart's workloads.enabled)"},
      {"images not an array", R"({"images": "hub/vector"})", std::nullopt, false, false,
       "rejected_by_connector",
       "the connector c1/ns1 does not manage Workloads (its chart's workloads.enabled)"},
      {"no default", R"({"images": ["*"]})", std::nullopt, true, true, "image_unavailable",
       "the connector allows * and names no default: the Workload names its image"},
      {"repository not allowed", R"({"images": ["hub/vector", "hub/team/*"]})", "hub/other/vector",
       true, false, "image_unavailable",
       "the connector allows the repositories hub/vector, hub/team/*, not hub/other/vector"},
      {"pod monitors", R"({"images": ["*"], "pod_monitors": "yes"})", "any/vector", true, false,
       "rejected_by_connector",
       "the connector c1/ns1 cannot create PodMonitors: its cluster lacks monitoring.coreos.com/v1 "
       "or its chart's workloads.podMonitors"},
      {"routes", R"({"images": ["*"], "platform": "kubernetes"})", "any/vector", false, true,
       "rejected_by_connector", "the connector c1/ns1 does not run on OpenShift: Routes need it"},
      {"built", R"({"images": ["*"])" + pods_and_shift, "any/vector", true, true, "", ""},
  };
  // The "no default" case also asks for a PodMonitor and a Route that its report does not support,
  // yet expects image_unavailable: the image is checked before both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = vector_workload();
    w.image = c.image;
    // The port named "metrics" is there in each case, since the PodMonitor refers to it by name
    // and the Route is hung on it.
    w.ports.push_back({"metrics", 9090, std::nullopt, {}});
    if (c.pod_monitor) w.pod_monitor = spec::WorkloadPodMonitor{"metrics"};
    if (c.route) w.ports[0].routes.push_back({});
    auto built = build_workload_document("collector", w, connector(c.report));
    // An empty reason marks a case that must build; the loop moves on because a successful result
    // has no error to read.
    if (c.reason.empty()) {
      EXPECT_TRUE(built.has_value());
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().reason, c.reason);
    EXPECT_EQ(built.error().message, c.message);
  }
}

TEST(WorkloadDocument, TheImageKeepsItsPlaceOrComesLast) {
  auto report = connector(R"({"images": ["hub/vector", "hub/team/*"]})");
  auto w = vector_workload();
  // The labels are given as team, app and come out as app, team, so the text does not depend on
  // the order they were written in.
  w.labels = {{"team", "obs"}, {"app", "logs"}};
  auto built = build_workload_document("collector", w, report);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->text, R"({"name":"collector","spec":{"connector":"c1/ns1","agentKind":"vector",)"
                         R"("version":"0.40.0","replicas":1,"labels":{"app":"logs","team":"obs"},)"
                         R"("image":"hub/vector:0.40.0-debian"}})");
  EXPECT_EQ(core::to_json_text(built->document), built->text);

  // With an image named, the full reference stands between version and replicas; without one, the
  // default repository's reference was added after the labels. In both, the tag is the version
  // plus "-debian".
  w.image = "hub/team/vector";
  auto named = build_workload_document("collector", w, report);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->text,
            R"({"name":"collector","spec":{"connector":"c1/ns1","agentKind":"vector",)"
            R"("version":"0.40.0","image":"hub/team/vector:0.40.0-debian","replicas":1,)"
            R"("labels":{"app":"logs","team":"obs"}}})");
}

}  // namespace
}  // namespace td::render
