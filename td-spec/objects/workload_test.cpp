/*
 * Checks that Workload specs read from TOML or JSON get the right defaults, write back as one
 * exact JSON text and are refused with one exact message. TOML text is parsed, turned into a JSON
 * value and passed to the record reader, while the array cases start from JSON text. Results are
 * compared as whole strings, so key order, omitted keys and error wording are pinned, and a change
 * to the record description usually means editing several expectations here. Texts built with
 * with_head already hold the required keys, so a refusal there comes from the part that was added.
 */
#include "td-spec/objects/workload.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_library.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

// The error side carries what the record reader refuses. The text itself should be well-formed
// TOML, as no syntax error is turned into a ReadError here.
std::expected<Workload, core::ReadError> read_toml(std::string_view text) {
  return read_spec_record<Workload>(core::toml_to_json(toml::parse(text)));
}

// An accepted spec gives an empty string, so a case that is wrongly accepted shows up as a
// mismatch with its expected detail instead of reading error() from a result that holds a value.
std::string refusal(std::string_view text) {
  auto r = read_toml(text);
  return r ? std::string() : r.error().spec_detail();
}

using td::testing::read_json_text;

// The three keys that have no default. The final newline matters, because with_head appends
// further lines directly after it.
constexpr std::string_view kHead =
    "connector = 'eu1/telemetry'\nagentKind = 'vector'\nversion = '0.40.0'\n";

// The added text lands in the root table, since kHead opens no table header of its own.
std::string with_head(std::string_view rest) { return std::string(kHead) + std::string(rest); }

TEST(WorkloadRecord, MinimalSpecGetsItsDefaults) {
  auto w = read_toml(kHead);
  ASSERT_TRUE(w.has_value()) << w.error().spec_detail();
  EXPECT_EQ(w->connector, "eu1/telemetry");
  EXPECT_EQ(w->agent_kind, core::AgentKind::vector);
  EXPECT_EQ(w->replicas, 1u);
  // Optional members stay unset rather than taking an empty value, which lets the writer tell an
  // absent record from an empty one.
  EXPECT_FALSE(w->image || w->resources || w->persistence || w->max_unavailable ||
               w->priority_class_name || w->pod_monitor);
  EXPECT_TRUE(w->labels.empty() && w->ports.empty() && w->volumes.empty() && w->env.empty());
  // The default replicas is written out although the text did not give it, while unset optionals
  // and empty containers leave no key behind.
  EXPECT_EQ(
      core::to_json(*w),
      R"({"connector":"eu1/telemetry","agentKind":"vector","version":"0.40.0","replicas":1})");
}

// Sets every key of the record, some to values that are odd but well formed, such as zero
// replicas, port 0 and "Maybe". The [[ports]] tables must stay last: in TOML a plain key after
// such a header belongs to that port, not to the root.
constexpr std::string_view kFull = R"(
connector = "eu1/telemetry"
agentKind = "vector"
version = "0.40.0"
image = "registry.example/vector"
replicas = 0
labels = { tier = "edge", app = "vector" }
podAnnotations = { "example.com/owner" = "ops" }
maxUnavailable = 2
nodeSelector = { "kubernetes.io/os" = "linux" }
priorityClassName = "telemetry"
tolerations = [{}, { key = "dedicated", operator = "Equal", value = "telemetry", effect = "NoSchedule" }]
topologySpread = [{ topologyKey = "zone" }, { topologyKey = "host", maxSkew = 3, whenUnsatisfiable = "Maybe" }]
resources = {}
persistence = { size = "10Gi", storageClass = "fast" }
podMonitor = { port = "metrics", path = "/metrics", interval = "30s", scrapeTimeout = "10s" }
env = [{ name = "LOG", value = "info" }]
volumes = [{ name = "cfg", mountPath = "/cfg", configMap = "vector-extra" }]

[[ports]]
name = "otlp"
port = 4317
protocol = "tcp"
routes = [{ name = "otlp", host = "otlp.example.com" }, {}]

[[ports]]
name = "metrics"
port = 0
)";

TEST(WorkloadRecord, FullSpecWritesBackInDeclarationOrder) {
  auto w = read_toml(kFull);
  ASSERT_TRUE(w.has_value()) << w.error().spec_detail();
  EXPECT_EQ(w->replicas, 0u);
  ASSERT_EQ(w->ports.size(), 2u);
  EXPECT_EQ(w->ports[0].protocol, "tcp");  // free text; the checks judge it
  EXPECT_EQ(w->ports[1].port, 0u);
  // The first entry leaves out maxSkew and gets 1; the second one states 3, as the written text
  // below shows.
  EXPECT_EQ(w->topology_spread[0].max_skew, 1u);
  EXPECT_EQ(w->topology_spread[1].when_unsatisfiable, "Maybe");
  // An empty `resources` table counts as present, so it is written back as {} and not dropped.
  ASSERT_TRUE(w->resources.has_value());
  EXPECT_TRUE(w->resources->requests.empty());
  EXPECT_EQ(w->tolerations[0], Toleration{});
  // Keys come out in the order of the record's fields, not of the text: ports stands last in the
  // TOML yet follows podAnnotations here. Map keys come out sorted, so labels given as tier, app
  // are written as app, tier.
  EXPECT_EQ(
      core::to_json(*w),
      R"({"connector":"eu1/telemetry","agentKind":"vector","version":"0.40.0",)"
      R"("image":"registry.example/vector","replicas":0,"labels":{"app":"vector","tier":"edge"},)"
      R"("podAnnotations":{"example.com/owner":"ops"},"ports":[{"name":"otlp","port":4317,"protocol":"tcp",)"
      R"("routes":[{"name":"otlp","host":"otlp.example.com"},{}]},{"name":"metrics","port":0}],)"
      R"("resources":{},"persistence":{"size":"10Gi","storageClass":"fast"},)"
      R"("volumes":[{"name":"cfg","mountPath":"/cfg","readOnly":true,"configMap":"vector-extra"}],)"
      R"("maxUnavailable":2,"nodeSelector":{"kubernetes.io/os":"linux"},)"
      R"("tolerations":[{},{"key":"dedicated","operator":"Equal","value":"telemetry","effect":"NoSchedule"}],)"
      R"("priorityClassName":"telemetry","topologySpread":[{"topologyKey":"zone","maxSkew":1},)"
      R"({"topologyKey":"host","maxSkew":3,"whenUnsatisfiable":"Maybe"}],)"
      R"("env":[{"name":"LOG","value":"info"}],)"
      R"("podMonitor":{"port":"metrics","path":"/metrics","interval":"30s","scrapeTimeout":"10s"}})");
  // Reading the written value must give an equal record and the same text again, which shows that
  // the omitted keys lose nothing.
  auto back = read_spec_record<Workload>(core::to_json_value(*w));
  ASSERT_TRUE(back.has_value()) << back.error().spec_detail();
  EXPECT_EQ(*back, *w);
  EXPECT_EQ(core::to_json(*back), core::to_json(*w));
}

// A container given as empty reads like one that was left out, so the output matches that of the
// minimal spec.
TEST(WorkloadRecord, EmptyMapsAndListsAreNotWritten) {
  auto w = read_toml(with_head("labels = {}\nports = []\nenv = []\ntolerations = []\n"));
  ASSERT_TRUE(w.has_value()) << w.error().spec_detail();
  EXPECT_EQ(
      core::to_json(*w),
      R"({"connector":"eu1/telemetry","agentKind":"vector","version":"0.40.0","replicas":1})");
}

TEST(WorkloadRecord, Refusals) {
  // Each pair is a spec and its full refusal. The prefix is the dotted path to the fault, with
  // list positions counted from 0. A missing key is reported at the record that lacks it, as in
  // `ports.0: missing field`, while an unknown key is itself the last step of the path, as in
  // `ports.0.routes.0.path`. Adding or reordering fields changes the lists of expected names.
  const std::pair<std::string, std::string> cases[] = {
      {"connector = 'a/b'\nagentKind = 'vector'\n", "missing field `version`"},
      {"agentKind = 'vector'\n", "missing field `connector`"},
      {"connector = 'a/b'\nversion = '1'\n", "missing field `agentKind`"},
      {with_head("replica = 2\n"),
       "replica: unknown field `replica`, expected one of `connector`, `agentKind`, `version`, `image`, `replicas`, `labels`, "
       "`podAnnotations`, `ports`, `resources`, `persistence`, `volumes`, `maxUnavailable`, `nodeSelector`, "
       "`tolerations`, `priorityClassName`, `topologySpread`, `env`, `podMonitor`"},
      {with_head("replicas = -1\n"), "replicas: invalid value: integer `-1`, expected u32"},
      {with_head("ports = [{ name = 'a', port = 70000 }]\n"),
       "ports.0.port: invalid value: integer `70000`, expected u16"},
      {with_head("ports = [{ name = 'a' }]\n"), "ports.0: missing field `port`"},
      {with_head("ports = [{ name = 'a', port = 1, routes = [{ path = '/' }] }]\n"),
       "ports.0.routes.0.path: unknown field `path`, expected `name` or `host`"},
      {with_head("ports = [['a']]\n"),
       "ports.0: invalid length 1, expected struct WorkloadPort with 4 elements"},
      {with_head("nodeSelector = { zone = 1 }\n"),
       "nodeSelector.zone: invalid type: integer `1`, expected a string"},
      {with_head("podMonitor = { path = '/metrics' }\n"), "podMonitor: missing field `port`"},
      {with_head("persistence = {}\n"), "persistence: missing field `size`"},
      {with_head("topologySpread = [{ maxSkew = 2 }]\n"),
       "topologySpread.0: missing field `topologyKey`"},
      {with_head("topologySpread = [{ topologyKey = 'z', maxSkew = 1.5 }]\n"),
       "topologySpread.0.maxSkew: invalid type: floating point `1.5`, expected u32"},
      {with_head("tolerations = [{ operator = 1 }]\n"),
       "tolerations.0.operator: invalid type: integer `1`, expected a string"},
      {with_head("resources = { requests = { cpu = 1 } }\n"),
       "resources.requests.cpu: invalid type: integer `1`, expected a string"},
      {with_head("resources = 'big'\n"),
       "resources: invalid type: string \"big\", expected struct WorkloadResources"},
      {"connector = 'a/b'\nagentKind = 'Vector'\nversion = '1'\n",
       "agentKind: unknown variant `Vector`, expected one of `telegraf`, `elastic-agent`, `taldrin-agent`, `vector`, "
       "`logstash`, `alloy`"},
      {with_head("env = [{ name = 'A', valuefrom = {} }]\n"),
       "env.0.valuefrom: unknown field `valuefrom`, expected one of `name`, `value`, `valueFrom`"},
      {with_head("volumes = [{ name = 'v', mountPath = '/v', hostPath = '/' }]\n"),
       "volumes.0.hostPath: unknown field `hostPath`, expected one of `name`, `mountPath`, `readOnly`, `configMap`, `secret`, "
       "`persistentVolumeClaim`, `emptyDir`, `projected`"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal(text), detail) << text;
  // A TOML document has a table at its root, so a bare string has to be handed over as a JSON
  // value. The fault lies at the root, and the detail therefore has no path prefix.
  auto text_spec = read_spec_record<Workload>(boost::json::value("workload"));
  ASSERT_FALSE(text_spec.has_value());
  EXPECT_EQ(text_spec.error().spec_detail(),
            "invalid type: string \"workload\", expected struct Workload");
}

// A record may also be given as an array of its fields in declaration order. Fields past the end
// of the array take their defaults, so an array is long enough once it reaches the last required
// field.
TEST(WorkloadRecord, ArrayForms) {
  auto port = read_json_text<WorkloadPort>(R"(["http", 8080])");
  ASSERT_TRUE(port.has_value()) << port.error().spec_detail();
  EXPECT_EQ(port->name, "http");
  EXPECT_EQ(port->port, 8080u);
  EXPECT_FALSE(port->protocol.has_value());
  EXPECT_TRUE(port->routes.empty());

  // Three elements cover connector, agentKind and version; replicas is the fifth field and falls
  // back to 1.
  auto w = read_json_text<Workload>(R"(["a/b", "vector", "1"])");
  ASSERT_TRUE(w.has_value()) << w.error().spec_detail();
  EXPECT_EQ(w->replicas, 1u);
  auto spread = read_json_text<WorkloadSpread>(R"(["zone"])");
  ASSERT_TRUE(spread.has_value());
  EXPECT_EQ(spread->max_skew, 1u);

  // Two elements stop before version, so the length is refused against the 18 fields. The second
  // array fills all 18 with acceptable values, null standing for unset optionals, and only its
  // nineteenth element is at fault.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"(["a/b", "vector"])", "invalid length 2, expected struct Workload with 18 elements"},
      {R"(["a/b", "vector", "1", null, 1, {}, {}, [], null, null, [], null, {}, [], null, [], [], null, 1])",
       "invalid length 19, expected fewer elements in array"},
  };
  for (const auto& [text, detail] : cases) {
    auto r = read_json_text<Workload>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().spec_detail(), detail);
  }
  // These records each have a required first field, so an empty array is too short for them.
  EXPECT_EQ(read_json_text<WorkloadSpread>("[]").error().message,
            "invalid length 0, expected struct WorkloadSpread with 3 elements");
  EXPECT_EQ(read_json_text<WorkloadPodMonitor>("[]").error().message,
            "invalid length 0, expected struct WorkloadPodMonitor with 4 elements");
  EXPECT_EQ(read_json_text<WorkloadPersistence>("[]").error().message,
            "invalid length 0, expected struct WorkloadPersistence with 2 elements");
  // Neither of these records has a required field, so the empty array is already complete.
  EXPECT_TRUE(read_json_text<WorkloadRoute>("[]").has_value());
  EXPECT_TRUE(read_json_text<Toleration>("[]").has_value());
}

}  // namespace
}  // namespace td::spec
