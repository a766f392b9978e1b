/*
 * Checks the objects built for a Workload, and the two readers of cluster status, by comparing
 * serialized JSON text. The helpers supply settings and a small desired Workload, and with_spec
 * changes one spec member at a time, so a test shows only what matters to it. The JSON fragments
 * are shared by the expectations and assume the name "edge", the namespace "obs" and mostly the
 * hash "abc123". Since the comparisons are on text, the order of members counts as well as their
 * values, and a reordering in the builder fails here. The status tests need no builder: they feed
 * hand-written cluster objects to the readers.
 */
#include "td-connector/workloads.hpp"
#include "td-spec/check/pod_guards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace td::connector {
namespace {

namespace json = boost::json;

// The base for the other settings. No pull secrets, user id, extra pod labels or Route annotations
// are set here, so tests can show what the builder leaves out when an option is unset.
BuildSettings plain_settings() {
  BuildSettings build;
  build.ns = "obs";
  auto& s = build.settings;
  s.cache_secret = "taldrin-connector-cache";
  // The image of minimal_desired matches this pattern: without its tag,
  // registry.example/agents/vector has text after the last slash. Narrowing the pattern would make
  // nearly all builds in these tests end in the image refusal.
  s.workload_images = {"registry.example/agents/*"};
  s.server_image = "registry.example/taldrin:1.0";
  s.vector_service_account = "vector";
  s.connector_url = "http://taldrin-connector.obs.svc:8080";
  s.vector_label = Label{"taldrin.io/connector", "taldrin-connector"};
  // Secrets a Workload may not read through a volume, a projected source or an env reference. The
  // refusal cases use both names, while the vocabulary test uses the first as a ConfigMap name,
  // where it is accepted.
  s.protected_secrets = {"taldrin-connector-cache", "pull"};
  return build;
}

// Adds to plain_settings the options that show up in the full build: extra pod labels, a user id,
// a pull secret, Routes and PodMonitors.
BuildSettings openshift_settings() {
  BuildSettings build = plain_settings();
  auto& s = build.settings;
  // The second label collides on purpose with one the builder sets itself. The expected pod
  // template has "vector" there and not "x", and it must: Kubernetes rejects a StatefulSet whose
  // selector does not match its template's labels. The "team" label has no rival and comes
  // through, on the pod template only.
  s.workload_pod_labels = std::map<std::string, std::string>{
      {"team", "obs"}, {"app.kubernetes.io/name", "x"}};
  // This one number appears three times in the pod's securityContext, as runAsUser, runAsGroup and
  // fsGroup. Without it, as in the minimal build, the three are absent.
  s.run_as_user = 1000;
  s.image_pull_secrets = {"pull"};
  s.openshift = true;
  s.pod_monitors = true;
  s.route_annotations =
      std::map<std::string, std::string>{{"haproxy.router.openshift.io/timeout", "60s"}};
  return build;
}

// The smallest Workload that builds: the image is the one spec member it needs. Replicas,
// maxUnavailable and the data volume then come from the builder's defaults.
json::value minimal_desired() {
  return json::parse(R"({"name":"edge","spec":{"image":"registry.example/agents/vector:0.46.1-debian"}})");
}

// The desired Workload with `member` of its spec set to `value` (given as
// JSON text).
json::value with_spec(std::string_view member, std::string_view value) {
  // A fresh copy on each call, so cases cannot affect one another. The value is parsed as JSON, so
  // a string needs its own quotes inside the raw literal, and malformed text throws instead of
  // reaching the builder.
  json::value desired = minimal_desired();
  // Inserts the member or replaces the one already there, which is how the image cases override
  // the default image.
  desired.at("spec").as_object()[member] = json::parse(value);
  return desired;
}

// Parsing and serializing again drops the layout whitespace of the literals but keeps the member
// order, because Boost.JSON objects remember insertion order. Expected text can thus be wrapped
// freely and still be compared exactly with the builder's output.
std::string compact(std::string_view text) { return json::serialize(json::parse(text)); }

// The labels that pick out one Workload's pods. The Services, StatefulSet, PodDisruptionBudget,
// PodMonitor and spread constraints share them, so they must agree with the pod template's labels.
// Managed-by is not among them. Kubernetes does not let a StatefulSet's matchLabels change after
// creation, so an edit here stands for more than a cosmetic change.
constexpr const char* kSelector =
    R"({"app.kubernetes.io/name":"vector","app.kubernetes.io/component":"edge","taldrin.io/workload":"edge"})";

// Metadata shared by the expected objects except the Route, which has extra annotations: the
// selector labels plus managed-by, and the hash as an annotation. Namespace, Workload name and
// hash are fixed in the text, so it fits only builds made with "obs", "edge" and "abc123"; the
// argument sets just the object's name.
std::string metadata(const std::string& name) {
  return R"({"name":")" + name +
         R"(","namespace":"obs","labels":{"app.kubernetes.io/name":"vector","app.kubernetes.io/component":"edge","taldrin.io/workload":"edge","app.kubernetes.io/managed-by":"taldrin"},"annotations":{"taldrin.io/workload-hash":"abc123"}})";
}

// Used by both the enroll and the Vector container. With a read-only root filesystem, a container
// can write only to its mounted volumes, which is why the mounts around it matter.
constexpr const char* kContainerSecurity =
    R"({"allowPrivilegeEscalation":false,"readOnlyRootFilesystem":true,"capabilities":{"drop":["ALL"]}})";

// The init container, which Kubernetes runs to completion before Vector starts. It mounts the
// bootstrap volume writable, whereas Vector mounts the same volume read-only and reads
// bootstrap.toml from it; as an emptyDir starts out empty, the file has to be written in this
// step. The identity token is mounted here and not in the Vector container. Image and URL come
// from server_image and connector_url.
std::string enroll_container() {
  return std::string(
             R"({"name":"enroll","image":"registry.example/taldrin:1.0","imagePullPolicy":"IfNotPresent","args":["connector","enroll"],)"
             R"("env":[{"name":"TALDRIN_CONNECTOR_URL","value":"http://taldrin-connector.obs.svc:8080"}],)"
             R"("resources":{"requests":{"cpu":"10m","memory":"32Mi"},"limits":{"memory":"128Mi"}},"securityContext":)") +
         kContainerSecurity +
         R"(,"volumeMounts":[{"name":"bootstrap","mountPath":"/etc/vector"},{"name":"identity","mountPath":"/var/run/secrets/taldrin","readOnly":true},{"name":"tmp","mountPath":"/tmp"}]})";
}

// A fragment without the surrounding brackets, so callers can append further volumes after a
// comma. These entries come first in the pod's volume list, ahead of the data volume and the
// Workload's own. The token lifetime of 600 seconds is the shortest Kubernetes accepts for a
// projected token.
constexpr const char* kFixedVolumes =
    R"({"name":"bootstrap","emptyDir":{"sizeLimit":"1Mi"}},{"name":"tmp","emptyDir":{"sizeLimit":"16Mi"}},)"
    R"({"name":"identity","projected":{"sources":[{"serviceAccountToken":{"audience":"taldrin-connector","expirationSeconds":600,"path":"token"}}]}})";

// Members without braces, to be spliced into the container object. Both probes name the port
// "api", so they work only while the container declares a port of that name, which the full
// expectation lists first with 8686. Liveness waits 30 seconds, so a slow start does not lead at
// once to a restart.
constexpr const char* kProbes =
    R"("readinessProbe":{"httpGet":{"path":"/health","port":"api"},"periodSeconds":5},)"
    R"("livenessProbe":{"httpGet":{"path":"/health","port":"api"},"initialDelaySeconds":30,"periodSeconds":20})";

// Every object of a full Workload on OpenShift with PodMonitors, member
// for member and in order.
TEST(StatefulSetBuilder, BuildsEveryObjectOfAFullWorkload) {
  // Turns on each optional object. The port gives the second Service, its route gives the Route,
  // and podMonitor gives the PodMonitor. Persistence changes the StatefulSet instead: "data"
  // becomes a claim template, so no volume of that name is listed in the pod. The connector member
  // appears in none of the expected objects.
  const json::value desired = json::parse(R"({"name":"edge","spec":{
      "connector":"prod/obs","image":"registry.example/agents/vector:0.46.1-debian","replicas":2,
      "ports":[{"name":"otlp","port":4318,"routes":[{"host":"otlp.example.com"}]}],
      "persistence":{"size":"5Gi","storageClass":"fast"},
      "volumes":[{"name":"certs","mountPath":"/etc/certs","secret":"edge-certs"}],
      "resources":{"limits":{"memory":"512Mi"}},
      "env":[{"name":"LOG","value":"info"}],
      "podAnnotations":{"example.com/owner":"ops"},
      "maxUnavailable":1,
      "podMonitor":{"port":"otlp","interval":"30s"}}})");
  auto built = build_vector_statefulset("edge", "abc123", desired, openshift_settings());
  // Must stop the test on a refusal, since the code below dereferences the result.
  ASSERT_TRUE(built) << built.error();
  // Pairs of path and body in the required order: both Services come before the StatefulSet, whose
  // serviceName refers to the headless one. The hash is also an annotation of the pod template, so
  // a new hash alters the template and makes Kubernetes roll the pods. On the pod template it
  // follows the Workload's own annotations; on the Route it precedes those from the settings.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"v1/services", compact(R"({"apiVersion":"v1","kind":"Service","metadata":)" +
                              metadata("edge-headless") + R"(,"spec":{"clusterIP":"None","selector":)" +
                              kSelector + "}}")},
      {"v1/services",
       compact(R"({"apiVersion":"v1","kind":"Service","metadata":)" + metadata("edge") +
               R"(,"spec":{"selector":)" + kSelector +
               R"(,"ports":[{"name":"otlp","port":4318,"targetPort":4318,"protocol":"TCP"}]}})")},
      {"apps/v1/statefulsets",
       compact(
           R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":)" + metadata("edge") +
           R"(,"spec":{"replicas":2,"serviceName":"edge-headless","podManagementPolicy":"Parallel",)"
           R"("selector":{"matchLabels":)" +
           kSelector +
           R"(},"updateStrategy":{"type":"RollingUpdate"},"template":{"metadata":{"labels":{)"
           R"("app.kubernetes.io/name":"vector","team":"obs","app.kubernetes.io/component":"edge",)"
           R"("taldrin.io/workload":"edge","app.kubernetes.io/managed-by":"taldrin",)"
           R"("taldrin.io/connector":"taldrin-connector"},)"
           R"("annotations":{"example.com/owner":"ops","taldrin.io/workload-hash":"abc123"}},)"
           R"("spec":{"serviceAccountName":"vector","automountServiceAccountToken":false,)"
           R"("securityContext":{"runAsNonRoot":true,"fsGroupChangePolicy":"OnRootMismatch",)"
           R"("seccompProfile":{"type":"RuntimeDefault"},"runAsUser":1000,"runAsGroup":1000,"fsGroup":1000},)"
           R"("initContainers":[)" +
           enroll_container() +
           R"(],"containers":[{"name":"vector","image":"registry.example/agents/vector:0.46.1-debian",)"
           R"("imagePullPolicy":"IfNotPresent","args":["--config","/etc/vector/bootstrap.toml"],)"
           R"("ports":[{"name":"api","containerPort":8686,"protocol":"TCP"},{"name":"otlp","containerPort":4318,"protocol":"TCP"}],)" +
           kProbes + R"(,"securityContext":)" + kContainerSecurity +
           R"(,"volumeMounts":[{"name":"bootstrap","mountPath":"/etc/vector","readOnly":true},)"
           R"({"name":"data","mountPath":"/var/lib/vector"},{"name":"certs","mountPath":"/etc/certs","readOnly":true}],)"
           R"("resources":{"limits":{"memory":"512Mi"}},"env":[{"name":"LOG","value":"info"}]}],)"
           R"("volumes":[)" +
           kFixedVolumes +
           R"(,{"secret":{"secretName":"edge-certs"},"name":"certs"}],"imagePullSecrets":[{"name":"pull"}]}},)"
           R"("volumeClaimTemplates":[{"metadata":{"name":"data"},"spec":{"accessModes":["ReadWriteOnce"],)"
           R"("resources":{"requests":{"storage":"5Gi"}},"storageClassName":"fast"}}]}})")},
      {"policy/v1/poddisruptionbudgets",
       compact(R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","metadata":)" +
               metadata("edge") + R"(,"spec":{"maxUnavailable":1,"selector":{"matchLabels":)" +
               kSelector + "}}}")},
      {"route.openshift.io/v1/routes",
       compact(
           R"({"apiVersion":"route.openshift.io/v1","kind":"Route","metadata":{"name":"edge-otlp","namespace":"obs",)"
           R"("labels":{"app.kubernetes.io/name":"vector","app.kubernetes.io/component":"edge","taldrin.io/workload":"edge","app.kubernetes.io/managed-by":"taldrin"},)"
           R"("annotations":{"taldrin.io/workload-hash":"abc123","haproxy.router.openshift.io/timeout":"60s"}},)"
           R"("spec":{"to":{"kind":"Service","name":"edge"},"port":{"targetPort":"otlp"},)"
           R"("tls":{"termination":"edge","insecureEdgeTerminationPolicy":"Redirect"},"host":"otlp.example.com"}})")},
      {"monitoring.coreos.com/v1/podmonitors",
       compact(R"({"apiVersion":"monitoring.coreos.com/v1","kind":"PodMonitor","metadata":)" +
               metadata("edge") + R"(,"spec":{"jobLabel":"app.kubernetes.io/name","selector":{"matchLabels":)" +
               kSelector +
               R"(},"namespaceSelector":{"matchNames":["obs"]},"podMetricsEndpoints":[{"port":"otlp","path":"/metrics","interval":"30s"}]}})")},
  };
  // Asserted, not merely expected, because the loop indexes the built list by the size of the
  // expected one.
  ASSERT_EQ(built->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& object = (*built)[i];
    EXPECT_EQ(object.path, expected[i].first) << i;
    // The name is held twice, as a field of its own and inside the body. Both must agree, or an
    // object would be addressed by one name and declare another.
    EXPECT_EQ(object.name, json::parse(expected[i].second).at("metadata").at("name").as_string())
        << i;
    // Compares text and not JSON values: Boost.JSON treats two objects with the same members in a
    // different order as equal, so a value comparison would miss a change of order.
    EXPECT_EQ(json::serialize(object.body), expected[i].second) << object.path;
  }
}

// Without ports, persistence, OpenShift or the optional settings: the
// headless Service, the StatefulSet and the PodDisruptionBudget only.
TEST(StatefulSetBuilder, BuildsThreeObjectsOfAMinimalWorkload) {
  auto built = build_vector_statefulset("edge", "abc123", minimal_desired(), plain_settings());
  ASSERT_TRUE(built) << built.error();
  // Fixes the positions used below. With no ports there is no port Service, so the StatefulSet is
  // at index 1 here but at index 2 in the full build.
  ASSERT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[0].name, "edge-headless");
  EXPECT_EQ((*built)[1].path, "apps/v1/statefulsets");
  EXPECT_EQ((*built)[2].path, "policy/v1/poddisruptionbudgets");
  const auto& spec = (*built)[1].body.at("spec").as_object();
  EXPECT_EQ(spec.at("replicas"), 1);
  // Without persistence there is no claim template, and "data" must come from the pod's own
  // volumes instead. The volume list checked below ends with an emptyDir of that name, so Vector's
  // mount of /var/lib/vector still has a source.
  EXPECT_FALSE(spec.contains("volumeClaimTemplates"));
  const auto& pod = spec.at("template").at("spec").as_object();
  EXPECT_EQ(json::serialize(pod.at("securityContext")),
            R"({"runAsNonRoot":true,"fsGroupChangePolicy":"OnRootMismatch","seccompProfile":{"type":"RuntimeDefault"}})");
  EXPECT_EQ(json::serialize(pod.at("volumes")),
            compact(std::string("[") + kFixedVolumes + R"(,{"name":"data","emptyDir":{}}])"));
  // Unset options must leave their member out, not write null or an empty value.
  EXPECT_FALSE(pod.contains("imagePullSecrets"));
  EXPECT_FALSE(pod.contains("nodeSelector"));
  EXPECT_FALSE(pod.contains("topologySpreadConstraints"));
  // Vector is the first regular container; enroll is listed under initContainers and does not
  // shift this index.
  const auto& vector = pod.at("containers").at(0).as_object();
  EXPECT_FALSE(vector.contains("env"));
  EXPECT_FALSE(vector.contains("resources"));
  // Compared with the full build, the "team" label and the owner annotation are gone. What remains
  // is the Workload's own labels, the connector label taken from vector_label, and the hash.
  EXPECT_EQ(json::serialize(spec.at("template").at("metadata")),
            R"({"labels":{"app.kubernetes.io/name":"vector","app.kubernetes.io/component":"edge",)"
            R"("taldrin.io/workload":"edge","app.kubernetes.io/managed-by":"taldrin",)"
            R"("taldrin.io/connector":"taldrin-connector"},"annotations":{"taldrin.io/workload-hash":"abc123"}})");
  // The budget exists even when the Workload does not ask for one, with a default of one
  // unavailable pod.
  EXPECT_EQ((*built)[2].body.at("spec").at("maxUnavailable"), 1);
}

// Every refusal, with the member that causes it; the build returns the
// first one met and no object.
TEST(StatefulSetBuilder, RefusesWithTheFirstProblemMet) {
  // The two flags come last and default to false, so a case without them runs on plain Kubernetes.
  // A single trailing "true" turns on OpenShift only; the PodMonitor case relies on that to show
  // that OpenShift alone does not permit a PodMonitor.
  struct Case {
    json::value desired;
    std::string error;
    bool openshift = false;
    bool pod_monitors = false;
  };
  // Each text is matched exactly, so a changed message fails here. Several cases sit just past a
  // limit: the repository "registry.example/agents/" has nothing after the slash, emptyDir medium
  // "memory" differs from the accepted "Memory" by case alone, and "../x" climbs out of the
  // volume. A non-string image counts as missing. A route's own name is used without the
  // Workload's prefix, which is why "../secrets/x" is reported unchanged.
  const std::vector<Case> cases = {
      {json::parse(R"({"name":"edge"})"), "no image"},
      {with_spec("image", "5"), "no image"},
      {with_spec("image", R"("other.example/vector:0.46.1")"),
       "image repository other.example/vector is not one this connector allows"},
      {with_spec("image", R"("registry.example/agents/:1")"),
       "image repository registry.example/agents/ is not one this connector allows"},
      {with_spec("volumes", R"([{"mountPath":"/x","configMap":"c"}])"), "a volume without name"},
      {with_spec("volumes", R"([{"name":"tmp","mountPath":"/x","configMap":"c"}])"),
       "volume name tmp is reserved"},
      {with_spec("volumes", R"([{"name":"v","mountPath":"/x","secret":"taldrin-connector-cache"}])"),
       "the Secret taldrin-connector-cache is the connector's"},
      {with_spec("volumes", R"([{"name":"v","mountPath":"/x","secret":"pull"}])"),
       "the Secret pull is the connector's"},
      {with_spec("volumes", R"([{"name":"v","mountPath":"/x","emptyDir":{"medium":"memory"}}])"),
       "volume v: emptyDir medium memory"},
      {with_spec("volumes", R"([{"name":"v","mountPath":"/x","projected":{}}])"),
       "volume v has no source"},
      {with_spec("volumes", R"([{"name":"v","configMap":"c"}])"), "a volume without mountPath"},
      {with_spec("volumes", R"([{"name":"v","mountPath":"/tmp","configMap":"c"}])"),
       "mountPath /tmp is reserved"},
      {with_spec("volumes", R"([{"name":"v","mountPath":"/var/run/secrets/token","configMap":"c"}])"),
       "mountPath /var/run/secrets/token is reserved"},
      {with_spec("podAnnotations", R"({"taldrin.io/abc":"x"})"),
       "pod annotation taldrin.io/abc is the connector's or changes the pods' security profile"},
      {with_spec("podAnnotations", R"({"openshift.io/required-scc":"x"})"),
       "pod annotation openshift.io/required-scc is the connector's or changes the pods' security "
       "profile"},
      {with_spec("podAnnotations", R"({"example.com/n":1})"), "pod annotation example.com/n is not a string"},
      {with_spec("ports", R"([{"name":"otlp","port":4318,"routes":[{}]}])"),
       "port otlp: Routes need OpenShift"},
      {with_spec("ports", R"([{"port":4318,"routes":[{}]}])"), "port port: Routes need OpenShift"},
      {with_spec("podMonitor", R"({"port":"otlp"})"),
       "PodMonitors need the monitoring.coreos.com API and the chart's workloads.podMonitors",
       true},
      {with_spec("env", R"([{"value":"x"}])"), "an env entry without name"},
      {with_spec("env", R"([{"name":"A","value":5}])"), "env A has no value"},
      {with_spec("env", R"([{"name":"A","valueFrom":{"fieldRef":{"fieldPath":"status.phase"}}}])"),
       "env A: fieldRef status.phase is not a pod field it may read"},
      {with_spec("env", R"([{"name":"A","valueFrom":{"resourceFieldRef":{"resource":"limits.gpu"}}}])"),
       "env A: resourceFieldRef limits.gpu"},
      {with_spec("env", R"([{"name":"A","valueFrom":{"configMapKeyRef":{"name":"c"}}}])"),
       "env A: a key reference without name or key"},
      {with_spec("env",
                 R"([{"name":"A","valueFrom":{"secretKeyRef":{"name":"taldrin-connector-cache","key":"state"}}}])"),
       "the Secret taldrin-connector-cache is the connector's"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"serviceAccountToken":{"audience":"x"}}]}}])"),
       "volume p: a projected source of another kind"},
      {with_spec("volumes", R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"configMap":{}}]}}])"),
       "volume p: a projected object without name"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"secret":{"name":"pull"}}]}}])"),
       "the Secret pull is the connector's"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"configMap":{"name":"c","items":[{"key":"k"}]}}]}}])"),
       "volume p: an item without key or path"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"configMap":{"name":"c","items":[{"key":"k","path":"../x"}]}}]}}])"),
       "volume p: path ../x is not relative"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"downwardAPI":{"items":[{"path":"n"}]}}]}}])"),
       "volume p: a downwardAPI item without path or fieldPath"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"downwardAPI":{"items":[{"path":"n","fieldPath":"spec.nodeName"}]}}]}}])"),
       "volume p: downwardAPI n = spec.nodeName"},
      {with_spec("volumes",
                 R"([{"name":"p","mountPath":"/p","projected":{"sources":[{"downwardAPI":{"items":[{"path":"/n","fieldPath":"metadata.name"}]}}]}}])"),
       "volume p: downwardAPI /n = metadata.name"},
      // Names go into the objects' URLs.
      {with_spec("ports", R"([{"name":"otlp","port":4318,"routes":[{"name":"../secrets/x"}]}])"),
       "../secrets/x is not a name a Kubernetes object can have", true},
      // The volumes are checked before the environment, the environment
      // before the annotations.
      {json::parse(R"({"spec":{"image":"registry.example/agents/vector:1",)"
                   R"("volumes":[{"name":"data","mountPath":"/d","configMap":"c"}],)"
                   R"("env":[{"value":"x"}],"podAnnotations":{"taldrin.io/a":"x"}}})"),
       "volume name data is reserved"},
      {json::parse(R"({"spec":{"image":"registry.example/agents/vector:1",)"
                   R"("env":[{"value":"x"}],"podAnnotations":{"taldrin.io/a":"x"}}})"),
       "an env entry without name"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, with both flags assigned, so that nothing carries over from
    // the case before.
    BuildSettings build = plain_settings();
    build.settings.openshift = c.openshift;
    build.settings.pod_monitors = c.pod_monitors;
    auto built = build_vector_statefulset("edge", "abc123", c.desired, build);
    // The error is read only after the build is known to have failed. The input is printed because
    // the cases have no names of their own.
    ASSERT_FALSE(built) << json::serialize(c.desired);
    EXPECT_EQ(built.error(), c.error) << json::serialize(c.desired);
  }
  // The Workload's name is checked too, not just names found in its spec. Everything else in this
  // input would build, so the name alone causes the refusal.
  auto bad_name = build_vector_statefulset("web/../x", "h", minimal_desired(), plain_settings());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "web/../x is not a name a Kubernetes object can have");
}

// The pieces that pass, and what they turn into.
TEST(StatefulSetBuilder, TranslatesTheWorkloadsVocabulary) {
  // Returns the body of the whole StatefulSet, so callers still step through spec, template and
  // spec to reach the pod. It uses EXPECT because ASSERT needs a function returning void. After a
  // refusal it returns an empty object, and the caller's next lookup by at() throws and ends the
  // test.
  auto pod_spec = [](const json::value& desired, const BuildSettings& build = plain_settings()) {
    auto built = build_vector_statefulset("edge", "abc123", desired, build);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return json::object();
    // Searches by path because the StatefulSet's index depends on whether a port Service comes
    // before it.
    for (const auto& object : *built)
      if (object.path == "apps/v1/statefulsets") return object.body;
    return json::object();
  };
  // Hands back a copy of the container, since the StatefulSet it is taken from is a temporary.
  auto container = [&](const json::value& desired) {
    return pod_spec(desired).at("spec").at("template").at("spec").at("containers").at(0).as_object();
  };
  auto volumes = [&](const json::value& desired) {
    return json::serialize(pod_spec(desired).at("spec").at("template").at("spec").at("volumes"));
  };
  // The start of the volume list for a Workload without persistence; its own volumes follow in the
  // order given.
  const std::string fixed = std::string(kFixedVolumes) + R"(,{"name":"data","emptyDir":{}})";

  // A plain value wins over valueFrom, which is then not even checked: A passes despite the bogus
  // field path. In B the ConfigMap reference wins over the Secret. Optional members of the wrong
  // kind are dropped and not refused, such as the text "yes" in C and the number 1 as divisor in
  // F. Resource references gain the container name "vector". G shows that protected names apply to
  // Secrets, not to ConfigMaps.
  EXPECT_EQ(json::serialize(container(with_spec("env", R"([
      {"name":"A","value":"x","valueFrom":{"fieldRef":{"fieldPath":"bogus"}}},
      {"name":"B","valueFrom":{"configMapKeyRef":{"name":"c","key":"k","optional":true},"secretKeyRef":{"name":"s","key":"k"}}},
      {"name":"C","valueFrom":{"secretKeyRef":{"name":"s","key":"k","optional":"yes"}}},
      {"name":"D","valueFrom":{"fieldRef":{"fieldPath":"spec.nodeName"}}},
      {"name":"E","valueFrom":{"resourceFieldRef":{"resource":"limits.memory","divisor":"1Mi"}}},
      {"name":"F","valueFrom":{"resourceFieldRef":{"resource":"limits.memory","divisor":1}}},
      {"name":"G","valueFrom":{"configMapKeyRef":{"name":"taldrin-connector-cache","key":"k"}}}])"))
                                .at("env")),
            compact(R"([{"name":"A","value":"x"},
      {"name":"B","valueFrom":{"configMapKeyRef":{"name":"c","key":"k","optional":true}}},
      {"name":"C","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}},
      {"name":"D","valueFrom":{"fieldRef":{"fieldPath":"spec.nodeName"}}},
      {"name":"E","valueFrom":{"resourceFieldRef":{"containerName":"vector","resource":"limits.memory","divisor":"1Mi"}}},
      {"name":"F","valueFrom":{"resourceFieldRef":{"containerName":"vector","resource":"limits.memory"}}},
      {"name":"G","valueFrom":{"configMapKeyRef":{"name":"taldrin-connector-cache","key":"k"}}}])"));

  // With several sources, one is chosen: configMap over secret in a, emptyDir over projected in b,
  // where the unknown member is also dropped. Claims are read-only unless told otherwise. The path
  // /tmpfiles is accepted although /tmp is reserved, so the check respects path boundaries and is
  // not a bare text prefix. Single dots in an item path pass and are kept as written, unlike "..".
  // An empty downwardAPI list is allowed.
  EXPECT_EQ(volumes(with_spec("volumes", R"([
      {"name":"a","mountPath":"/a","configMap":"c","secret":"s"},
      {"name":"b","mountPath":"/b","emptyDir":{"medium":"Memory","sizeLimit":"1Gi","other":1},"projected":{"sources":[]}},
      {"name":"c","mountPath":"/c","emptyDir":{"medium":5}},
      {"name":"d","mountPath":"/d","persistentVolumeClaim":"claim"},
      {"name":"e","mountPath":"/tmpfiles","persistentVolumeClaim":"claim","readOnly":false},
      {"name":"f","mountPath":"/f","projected":{"sources":[
        {"configMap":{"name":"c","items":[{"key":"k","path":"./x/./y"}],"optional":"true"}},
        {"secret":{"name":"s","optional":false}},
        {"downwardAPI":{"items":[{"path":"labels","fieldPath":"metadata.labels"}]}},
        {"downwardAPI":{"items":[]}}]}}])")),
            compact("[" + fixed + R"(,
      {"configMap":{"name":"c"},"name":"a"},
      {"emptyDir":{"sizeLimit":"1Gi","medium":"Memory"},"name":"b"},
      {"emptyDir":{},"name":"c"},
      {"persistentVolumeClaim":{"claimName":"claim","readOnly":true},"name":"d"},
      {"persistentVolumeClaim":{"claimName":"claim","readOnly":false},"name":"e"},
      {"projected":{"sources":[
        {"configMap":{"name":"c","items":[{"key":"k","path":"./x/./y"}]}},
        {"secret":{"name":"s","optional":false}},
        {"downwardAPI":{"items":[{"path":"labels","fieldRef":{"fieldPath":"metadata.labels"}}]}},
        {"downwardAPI":{"items":[]}}]},"name":"f"}])"));
  const auto mounts = container(with_spec("volumes", R"([
      {"name":"d","mountPath":"/d","persistentVolumeClaim":"claim"},
      {"name":"e","mountPath":"/e","persistentVolumeClaim":"claim","readOnly":false}])"))
                          .at("volumeMounts");
  // Indexes 0 and 1 are the builder's bootstrap and data mounts, so the Workload's volumes start
  // at 2. The read-only flag must agree with the one in the claim source checked above; the
  // default is true in both places.
  EXPECT_EQ(json::serialize(mounts.at(2)), R"({"name":"d","mountPath":"/d","readOnly":true})");
  EXPECT_EQ(json::serialize(mounts.at(3)), R"({"name":"e","mountPath":"/e","readOnly":false})");

  // Counts fall back to 1; 0 stays.
  for (auto [given, replicas] : {std::pair{"-1", 1}, {"2.5", 1}, {"\"3\"", 1}, {"0", 0}, {"4", 4}}) {
    // Negative, fractional and quoted counts are replaced, not refused: -1, 2.5 and "3" each give
    // 1. Zero is a valid count and must not be taken for a missing one.
    EXPECT_EQ(pod_spec(with_spec("replicas", given)).at("spec").at("replicas"), replicas) << given;
    // Built a second time because pod_spec returns only the StatefulSet, and this count lands in
    // the PodDisruptionBudget. That is the last object here, as plain settings and no ports add
    // nothing after it.
    auto built = build_vector_statefulset("edge", "h", with_spec("maxUnavailable", given),
                                          plain_settings());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->back().body.at("spec").at("maxUnavailable"), replicas) << given;
  }

  // maxSkew follows the same rule as the counts above: 2.5 becomes 1 and 0 stays. A missing
  // whenUnsatisfiable becomes ScheduleAnyway, so the spread is a preference unless the Workload
  // asks for more. The label selector is added by the builder, which limits the count to this
  // Workload's pods.
  const auto spread = pod_spec(with_spec("topologySpread", R"([
      {"topologyKey":"zone","maxSkew":2.5},
      {"topologyKey":"host","maxSkew":0,"whenUnsatisfiable":"DoNotSchedule"}])"))
                          .at("spec").at("template").at("spec").at("topologySpreadConstraints");
  EXPECT_EQ(json::serialize(spread),
            compact(std::string(R"([{"topologyKey":"zone","maxSkew":1,"whenUnsatisfiable":"ScheduleAnyway","labelSelector":{"matchLabels":)") +
                    kSelector + R"(}},{"topologyKey":"host","maxSkew":0,"whenUnsatisfiable":"DoNotSchedule","labelSelector":{"matchLabels":)" +
                    kSelector + "}}]"));
  // Called directly, without a build around it. The target port repeats the port number, a missing
  // protocol becomes TCP, and a missing name is written as null instead of being left out.
  EXPECT_EQ(json::serialize(build_service_ports(json::parse(R"([{"name":"api","port":8080},{"port":53,"protocol":"UDP"}])").as_array())),
            R"([{"name":"api","port":8080,"targetPort":8080,"protocol":"TCP"},{"name":null,"port":53,"targetPort":53,"protocol":"UDP"}])");

  // Copied as given, whatever their kind.
  const auto copied = pod_spec(json::parse(R"({"spec":{"image":"registry.example/agents/vector:1",
      "nodeSelector":"disk","tolerations":null,"priorityClassName":"high"}})"))
                          .at("spec").at("template").at("spec").as_object();
  EXPECT_EQ(copied.at("nodeSelector"), "disk");
  // Null is the exception to copying: it counts as not given, so the member is absent from the
  // pod.
  EXPECT_FALSE(copied.contains("tolerations"));
  EXPECT_EQ(copied.at("priorityClassName"), "high");

  // An empty ports array: no port Service and no Route, even on OpenShift;
  // a podMonitor of null is no PodMonitor.
  BuildSettings openshift = openshift_settings();
  // With PodMonitors off, a podMonitor taken as present would refuse the build. Success below
  // therefore shows that null is treated as absent and not merely skipped at the end.
  openshift.settings.pod_monitors = false;
  json::value no_ports = with_spec("ports", "[]");
  no_ports.at("spec").as_object()["podMonitor"] = nullptr;
  auto built = build_vector_statefulset("edge", "h", no_ports, openshift);
  ASSERT_TRUE(built) << built.error();
  // The headless Service, the StatefulSet and the PodDisruptionBudget, the same three as in the
  // minimal build.
  EXPECT_EQ(built->size(), 3u);

  // A route without a name on a port without one; without TALDRIN_ROUTE_
  // ANNOTATIONS the hash is a Route's only annotation.
  openshift.settings.route_annotations.reset();
  built = build_vector_statefulset("edge", "h", with_spec("ports", R"([{"port":80,"routes":[{}]}])"),
                                   openshift);
  ASSERT_TRUE(built) << built.error();
  // The Route is the last object because PodMonitors are still off. This refers into the result,
  // so it holds only until built is assigned again.
  const auto& route = built->back();
  EXPECT_EQ(route.name, "edge-port");
  EXPECT_EQ(json::serialize(route.body.at("metadata").at("annotations")),
            R"({"taldrin.io/workload-hash":"h"})");
  // No host is given, so none is written, and OpenShift then assigns one. TLS ends at the router
  // and plain HTTP is redirected, whether or not the Workload names a host.
  EXPECT_EQ(json::serialize(route.body.at("spec")),
            R"({"to":{"kind":"Service","name":"edge"},"port":{"targetPort":"port"},"tls":{"termination":"edge","insecureEdgeTerminationPolicy":"Redirect"}})");
}

// Covers the matching rule by itself first, with repositories that already lack a tag, and then
// the way the builder derives the repository from an image.
TEST(StatefulSetBuilder, ImagePatterns) {
  const std::vector<std::string> patterns = {"repo/*", "vector", "docker.io/timberio*"};
  for (auto [repository, allowed] : {std::pair{"repo/vector", true},
                                     {"repo/a/b", true},
                                     {"repo/", false},
                                     {"repo", false},
                                     {"vector", true},
                                     {"vector2", false},
                                     {"docker.io/timberio*", true},
                                     {"docker.io/timberio/vector", false}}) {
    EXPECT_EQ(spec::allows_workload_image(patterns, repository), allowed) << repository;
  }
  // A lone star is a case of its own and allows any repository, even though it lacks the slash
  // that the other wildcard needs.
  EXPECT_TRUE(spec::allows_workload_image(std::vector<std::string>{"*"}, "anything/at:all"));
  // An empty list allows nothing, so a connector without patterns refuses every Workload image.
  EXPECT_FALSE(spec::allows_workload_image({}, "vector"));

  // The repository is the text before the image's last colon.
  BuildSettings build = plain_settings();
  build.settings.workload_images = {"host", "vector"};
  for (const char* image : {"vector:0.40", "vector", "host:5000/vector"}) {
    // The image is serialized first because with_spec expects JSON text; a bare word would not
    // parse. The image "vector" has no colon and is taken whole as the repository.
    auto built = build_vector_statefulset(
        "edge", "h", with_spec("image", json::serialize(json::value(image))), build);
    EXPECT_TRUE(built) << image << ": " << (built ? "" : built.error());
  }
}

// Starts from one finished rollout and changes a single fact per case, so each "applying" has one
// cause.
TEST(WorkloadStatus, ReadsTheStatefulSetsRollout) {
  const std::string ready =
      R"({"metadata":{"generation":5,"annotations":{"taldrin.io/workload-hash":"h"}},"spec":{"replicas":3},)"
      R"("status":{"observedGeneration":5,"readyReplicas":3,"updatedReplicas":3,"currentRevision":"r1","updateRevision":"r1"}})";
  // Takes a path of at least one key and the new value as JSON text, or "-" to remove the member.
  // With status and updatedReplicas, for example, the loop steps once into status and the last key
  // is then set there. The document is parsed anew on each call, so changes do not add up.
  auto changed = [&](std::initializer_list<std::string_view> keys, std::string_view value) {
    json::value object = json::parse(ready);
    json::value* at = &object;
    for (auto it = keys.begin(); it + 1 != keys.end(); ++it) at = &at->as_object()[*it];
    if (value == "-")
      at->as_object().erase(*(keys.end() - 1));
    else
      at->as_object()[*(keys.end() - 1)] = json::parse(value);
    return object;
  };
  struct Case {
    json::value statefulset;
    StatefulSetReadiness expected;
  };
  // "ready" needs the expected hash, an observed generation equal to the current one, equal
  // revisions and matching counts. A missing observedGeneration blocks it while metadata has a
  // generation, but with neither present the check passes; the same holds for the two revisions.
  // Replicas given as 2.0, or as 18446744073709551615, which exceeds a signed 64-bit integer, read
  // as 0, and three ready pods against 0 is still "applying". The counts are reported in either
  // state.
  const std::vector<Case> cases = {
      {json::parse(ready), {"ready", 3, 3, 3}},
      {changed({"status", "updatedReplicas"}, "2"), {"applying", 3, 3, 2}},
      {changed({"status", "observedGeneration"}, "4"), {"applying", 3, 3, 3}},
      {changed({"status", "observedGeneration"}, "-"), {"applying", 3, 3, 3}},
      {changed({"metadata", "annotations", "taldrin.io/workload-hash"}, "\"other\""),
       {"applying", 3, 3, 3}},
      {changed({"metadata", "annotations"}, "-"), {"applying", 3, 3, 3}},
      {changed({"status", "updateRevision"}, "\"r2\""), {"applying", 3, 3, 3}},
      {changed({"status", "updateRevision"}, "1"), {"applying", 3, 3, 3}},
      {changed({"spec", "replicas"}, "-1"), {"applying", -1, 3, 3}},
      {changed({"spec", "replicas"}, "2.0"), {"applying", 0, 3, 3}},
      {changed({"spec", "replicas"}, "18446744073709551615"), {"applying", 0, 3, 3}},
      {json::parse(R"({"metadata":{"annotations":{"taldrin.io/workload-hash":"h"}},"spec":{"replicas":3},)"
                   R"("status":{"readyReplicas":3,"updatedReplicas":3}})"),
       {"ready", 3, 3, 3}},
      {json::parse(R"({"metadata":{"annotations":{"taldrin.io/workload-hash":"h"}},"status":{"readyReplicas":0}})"),
       {"ready", 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto read = read_statefulset_status(c.statefulset, "h");
    // Equality covers the state and all three counts. They are also printed one by one, so a
    // failure shows which of them differs.
    EXPECT_EQ(read, c.expected) << json::serialize(c.statefulset) << " gave " << read.state << " "
                                << read.replicas << " " << read.ready_replicas << " "
                                << read.updated_replicas;
  }
}

// Only the first ingress entry decides: in the third case b.example is reported as refused
// although the second entry was admitted. Its host takes precedence over the one in spec, which
// serves when there is no ingress. The condition is found by its type, so "Other" with status
// "True" does not count.
TEST(WorkloadStatus, ReadsTheRoutersAdmission) {
  for (auto [route, expected] : {
           std::pair{R"({"metadata":{"name":"r"},"spec":{"host":"a.example"}})",
                     R"({"name":"r","host":"a.example","admitted":false,"reason":null})"},
           {R"({"spec":{}})", R"({"name":null,"host":null,"admitted":false,"reason":null})"},
           {R"({"metadata":{"name":"r"},"spec":{"host":"a.example"},"status":{"ingress":[
               {"host":"b.example","conditions":[{"type":"Other","status":"True"},{"type":"Admitted","status":"False","reason":"HostAlreadyClaimed"}]},
               {"host":"c.example","conditions":[{"type":"Admitted","status":"True"}]}]}})",
            R"({"name":"r","host":"b.example","admitted":false,"reason":"HostAlreadyClaimed"})"},
           {R"({"metadata":{"name":"r"},"status":{"ingress":[{"conditions":[{"type":"Admitted","status":"True"}]}]}})",
            R"({"name":"r","host":null,"admitted":true,"reason":null})"},
           {R"({"metadata":{"name":"r"},"status":{"ingress":[{"conditions":[{"type":"Admitted","status":"true"}]}]}})",
            R"({"name":"r","host":null,"admitted":false,"reason":null})"},
       }) {
    // The comparison with "True" is exact, so a lowercase "true" reads as not admitted. Missing
    // texts come out as null and not as absent members, which gives the result the same four
    // members in each case.
    EXPECT_EQ(json::serialize(read_route_admission_status(json::parse(route))), expected) << route;
  }
}

}  // namespace
}  // namespace td::connector
