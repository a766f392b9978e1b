#include "td-vector/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-vector/topology.hpp"
#include "testing/result_matchers.hpp"
#include "testing/spec_compose.hpp"

namespace td::vector {
namespace {

struct Inst {
  std::string key;
  std::string options = "{}";
  std::optional<std::string> raw;
};

spec::EffectiveConfig config_of(std::vector<Inst> instances, std::string tags = "{}",
                                std::vector<std::string> layers = {}) {
  spec::EffectiveConfig config;
  for (auto& i : instances) {
    spec::MergedInstance merged;
    merged.options = core::read_json(i.options)->as_object();
    merged.raw = i.raw;
    config.instances.insert_or_assign(i.key, std::move(merged));
  }
  config.tags = core::read_json(tags)->as_object();
  for (auto& name : layers) config.layers.push_back(spec::AppliedLayer{name, "", 0});
  return config;
}

VectorRenderContext plain_context(const spec::SpecTree* tree = nullptr) {
  VectorRenderContext context;
  context.tree = tree;
  context.agent_api_base_url = "https://td.example//";
  return context;
}

std::string rendered(const spec::EffectiveConfig& config, const VectorRenderContext& context,
                     const spec::SecretVersions& versions = {}) {
  auto out = render_vector_config(config, context, versions);
  EXPECT_TRUE(out.has_value()) << (out ? "" : testing::dump_diagnostics(out.error()));
  return out ? *out : std::string();
}

std::string diagnostics(const spec::EffectiveConfig& config,
                        const VectorRenderContext& context = plain_context()) {
  auto out = render_vector_config(config, context, {});
  if (out) return "(rendered)";
  for (const auto& d : out.error()) {
    EXPECT_EQ(d.level, core::Level::schema);
    EXPECT_EQ(d.severity, core::Severity::error);
  }
  return testing::dump_diagnostics(out.error());
}

constexpr std::string_view kDefaultHeartbeat = R"X(
# Module-owned heartbeat pipeline (agents/vector.md §4).
[sources.taldrin_metrics]
type = "internal_metrics"
scrape_interval_secs = 60

[transforms.taldrin_metrics_filter]
type = "filter"
inputs = ["taldrin_metrics"]
condition = 'includes(["build_info", "component_errors_total", "uptime_seconds"], .name)'

[sources.taldrin_logs]
type = "internal_logs"

[transforms.taldrin_logs_filter]
type = "filter"
inputs = ["taldrin_logs"]
condition = 'includes(["WARN", "ERROR"], .metadata.level)'

[transforms.taldrin_logs_throttle]
type = "throttle"
inputs = ["taldrin_logs_filter"]
threshold = 50
window_secs = 60

[sinks.taldrin_heartbeat]
type = "http"
inputs = ["taldrin_metrics_filter", "taldrin_logs_throttle"]
uri = "https://td.example/agent/v1/vector/heartbeat"
method = "post"
auth.strategy = "bearer"
auth.token = "@{taldrin/token}"
batch.timeout_secs = 60
encoding.codec = "json"
healthcheck.enabled = false
request.headers.X-Taldrin-Artifact = ""
)X";

constexpr std::string_view kDefaultTelemetry = R"X(
# Module-owned component diagnostics.
[sources.taldrin_telemetry]
type = "internal_metrics"
scrape_interval_secs = 15
[transforms.taldrin_telemetry_filter]
type = "filter"
inputs = ["taldrin_telemetry"]
condition = "includes([\"component_received_events_total\",\"component_sent_events_total\",\"component_discarded_events_total\",\"component_errors_total\",\"component_received_event_bytes_total\",\"component_sent_event_bytes_total\",\"buffer_max_events\",\"buffer_max_event_size\",\"buffer_max_size_bytes\",\"buffer_max_size_events\",\"buffer_size_bytes\",\"buffer_size_events\",\"buffer_discarded_events_total\",\"source_buffer_utilization_level\",\"transform_buffer_utilization_level\",\"utilization\",\"uptime_seconds\"], .name)"
[sinks.taldrin_telemetry_writer]
type = "http"
inputs = ["taldrin_telemetry_filter"]
uri = "https://td.example/agent/v1/vector/telemetry"
method = "post"
auth.strategy = "bearer"
auth.token = "@{taldrin/token}"
encoding.codec = "json"
batch.timeout_secs = 15
batch.max_bytes = 262144
buffer.type = "memory"
buffer.max_events = 4096
buffer.when_full = "drop_newest"
request.timeout_secs = 5
request.retry_attempts = 0
healthcheck.enabled = false
request.headers.X-Taldrin-Telemetry-Version = "1"
request.headers.X-Taldrin-Artifact = ""
)X";

TEST(VectorRender, EmptyConfigurationIsHeaderSecretsAndOwnedPipelines) {
  const auto text = rendered(config_of({}), plain_context(), {{"db", 3}, {"api-key", 12}});
  EXPECT_EQ(text, std::string("# Rendered by Taldrin. Do not edit; changes are made in the spec.\n"
                              "# secrets: api-key@v12, db@v3\n") +
                      std::string(kDefaultHeartbeat) + std::string(kDefaultTelemetry));
}

TEST(VectorRender, RepresentativeTreeRendersExactly) {
  auto config = config_of(
      {
          {"settings.global",
           R"({"data_dir": "/var/lib/vector", "log_schema": {"host_key": "h"}})"},
          {"sources.file.app", R"({"include": ["/var/log/app/*.log"], "read_from": "beginning"})"},
          {"sources.journald", R"({"units": [], "since_now": true})",
           std::string("batch_size = 16\nacknowledgements.enabled = true\n\n\r\n")},
          {"transforms.remap.parse",
           R"({"inputs": ["app", "j*", "app"], "source": ". = parse_json!(.message)\n.seen = true",
               "reroute_dropped": true})"},
          {"transforms.route.split",
           R"({"inputs": ["parse"], "route": {"errors": ".level == \"error\""}})"},
          {"sinks.http.out",
           R"({"inputs": ["split.errors", "parse.dropped", "split.*"], "uri": "https://logs.example/in",
               "auth": {"strategy": "basic", "user": "u", "password": {"secretRef": "db", "format": "pw-{}"}},
               "request": {"headers": {"X-Team": "ops"}},
               "tags": [{"name": "a", "value": 1.5}, {"name": "b", "value": null}]})"},
          {"enrichment_tables.file.geo", R"({"file": {"path": "/etc/geo.csv"}})"},
          {"unknown.section.x", R"({"ignored": true})"},
      },
      R"({"team": "ops", "tier": 2})");
  auto context = plain_context();
  context.relay_base_url = "http://relay.local:9000/";
  context.client_identity = true;
  context.labels = {{"os", "windows"}};
  const std::string text = rendered(config, context, {{"db", 4}});
  const std::string expected = R"X(# Rendered by Taldrin. Do not edit; changes are made in the spec.
# secrets: db@v4

data_dir = "/var/lib/vector"

[log_schema]
host_key = "h"

# instance enrichment_tables.file.geo
[enrichment_tables.geo]
type = "file"

[enrichment_tables.geo.file]
path = "/etc/geo.csv"

# instance sources.file.app
[sources.taldrin_src_app]
type = "file"
include = ["/var/log/app/*.log"]
read_from = "beginning"

# instance sources.journald
[sources.taldrin_src_journald]
type = "journald"
since_now = true
units = []
batch_size = 16
acknowledgements.enabled = true

# instance transforms.remap.parse
[transforms.parse]
type = "remap"
inputs = ["app", "journald"]
reroute_dropped = true
source = '''
. = parse_json!(.message)
.seen = true'''

# instance transforms.route.split
[transforms.split]
type = "route"
inputs = ["parse"]

[transforms.split.route]
errors = ".level == \"error\""

# instance sinks.http.out
[sinks.out]
type = "http"
inputs = ["split.errors", "parse.dropped", "split._unmatched"]
uri = "https://logs.example/in"

[sinks.out.auth]
password = "pw-@{taldrin:db}"
strategy = "basic"
user = "u"

[sinks.out.request]

[sinks.out.request.headers]
X-Team = "ops"

[[sinks.out.tags]]
name = "a"
value = 1.5

[[sinks.out.tags]]
name = "b"
value = ""

# tags of sources.file.app
[transforms.app]
type = "remap"
inputs = ["taldrin_src_app"]
source = "if is_object(.tags) { .tags.\"team\" = \"ops\" } else { .\"team\" = \"ops\" }\nif is_object(.tags) { .tags.\"tier\" = \"\" } else { .\"tier\" = \"\" }\n"

# tags of sources.journald
[transforms.journald]
type = "remap"
inputs = ["taldrin_src_journald"]
source = "if is_object(.tags) { .tags.\"team\" = \"ops\" } else { .\"team\" = \"ops\" }\nif is_object(.tags) { .tags.\"tier\" = \"\" } else { .\"tier\" = \"\" }\n"
)X";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_THAT(text, ::testing::HasSubstr("uri = \"http://relay.local:9000/heartbeat\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("uri = \"http://relay.local:9000/telemetry\"\n"));
  EXPECT_THAT(text,
              ::testing::EndsWith(
                  "\n# Module-owned API, reachable by the connector only "
                  "(docs/connector.md §6).\n[api]\nenabled = true\naddress = \"0.0.0.0:8686\"\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("tls.crt_file")));
}

struct RefusalCase {
  std::string name;
  std::vector<Inst> instances;
  std::string expected;  // dump_diagnostics lines
};

TEST(VectorRender, RefusedConfigurationsGiveTheirFindings) {
  const std::vector<RefusalCase> cases = {
      {"settings other than global",
       {{"settings.api"}},
       "vector.settings|settings.api: vector has only settings.global|-\n"},
      {"reserved id, then nothing else examined",
       {{"sources.file.taldrin_x", R"({"type": "file"})"}},
       "vector.reserved_id|sources.file.taldrin_x: component ids starting with \"taldrin\" are "
       "reserved|-\n"},
      {"ids are unique across sections",
       {{"sinks.console.a", R"({"inputs": ["a"]})"}, {"sources.file.a"}, {"sources.stdin.a"}},
       "vector.duplicate_id|sinks.console.a and sources.file.a both have the component id "
       "\"a\"|-\n"
       "vector.duplicate_id|sources.file.a and sources.stdin.a both have the component id "
       "\"a\"|-\n"},
      {"two-part and three-part keys giving one id",
       {{"sources.file"}, {"sources.file.file"}},
       "vector.duplicate_id|sources.file and sources.file.file both have the component id "
       "\"file\"|-\n"},
      {"type in options skips the raw check",
       {{"sources.file.a", R"({"type": "x"})", std::string("[bad")}},
       "vector.type|sources.file.a: the component type comes from the instance key, not from "
       "options.type|-\n"},
      {"raw that does not parse",
       {{"sources.file.a", "{}", std::string("x = ")}},
       "vector.raw|sources.file.a: raw: not valid TOML: "},
      {"raw with a table header",
       {{"sources.file.a", "{}", std::string("a.b = 1\n[c]\nd = 1\n")}},
       "vector.raw|sources.file.a: raw: table header [c] is not allowed; raw may only set keys "
       "of the component's own table|-\n"},
      {"raw with a header under a dotted-key table",
       {{"sources.file.a", "{}", std::string("a.b = 1\n[[a.list]]\nx = 1\n")}},
       "vector.raw|sources.file.a: raw: table header [a.list] is not allowed; raw may only set "
       "keys of the component's own table|-\n"},
      {"raw with a nested header names the implicit table it opens",
       {{"sources.file.a", "{}", std::string("[a.b]\nx = 1\n")}},
       "vector.raw|sources.file.a: raw: table header [a] is not allowed; raw may only set keys "
       "of the component's own table|-\n"},
      {"raw with an array of tables",
       {{"sources.file.a", "{}", std::string("x = [{ a = 1 }]\n[[t]]\nb = 2\n")}},
       "vector.raw|sources.file.a: raw: table header [t] is not allowed; raw may only set keys "
       "of the component's own table|-\n"},
      {"raw repeating a typed option, first in document order",
       {{"sources.file.a", R"({"z": 1, "b": 2})", std::string("z = 2\nb = 3\n")}},
       "vector.raw|sources.file.a: raw: key \"z\" is already set by the typed options or the "
       "instance key|-\n"},
      {"raw setting inputs",
       {{"sources.file.a", "{}", std::string("inputs = []\n")}},
       "vector.raw|sources.file.a: raw: key \"inputs\" is already set by the typed options or "
       "the instance key|-\n"},
      {"raw forging a placeholder",
       {{"sources.file.a", "{}", std::string("x = \"@{taldrin:db}\"\n")}},
       "vector.raw|sources.file.a: raw: @{taldrin\u2026 is reserved|-\n"},
      {"a sink needs inputs; a source takes none; inputs are texts",
       {{"sinks.console.out"},
        {"sources.file.in", R"({"inputs": ["x"]})"},
        {"transforms.remap.t", R"({"inputs": "in"})"}},
       "vector.no_inputs|sinks.console.out: a sink needs inputs|-\n"
       "vector.inputs|sources.file.in: only transforms and sinks have inputs|-\n"
       "vector.inputs|transforms.remap.t: inputs is a list of component ids|-\n"},
      {"unknown names: a sink, a module-owned component, a pattern matching only itself",
       {{"sources.file.in"},
        {"sinks.console.out", R"({"inputs": ["in"]})"},
        {"transforms.remap.t", R"({"inputs": ["out", "taldrin_metrics", "t*"]})"}},
       "vector.unknown_input|transforms.remap.t: input \"out\" names no source or transform of "
       "this agent|-\n"
       "vector.unknown_input|transforms.remap.t: input \"taldrin_metrics\" names no source or "
       "transform of this agent|-\n"
       "vector.unknown_input|transforms.remap.t: input \"t*\" matches no source or transform|-\n"},
      {"outputs: only named ones, and a missing named one",
       {{"sources.file.in"},
        {"transforms.route.r", R"({"inputs": ["in"], "route": {"b": "x", "a": "y"}})"},
        {"sinks.console.out", R"({"inputs": ["r", "r.c", "in.x"]})"}},
       "vector.unknown_output|sinks.console.out: r has no default output; name one of \"_unmatched\", "
       "\"a\", \"b\"|-\n"
       "vector.unknown_output|sinks.console.out: input \"r.c\" is not an output of r, which has "
       "\"_unmatched\", \"a\", \"b\"|-\n"
       "vector.unknown_output|sinks.console.out: input \"in.x\" is not an output of in, which has "
       "\"\"|-\n"},
      {"empty inputs; but not once another finding exists",
       {{"sinks.console.a", R"({"inputs": []})"},
        {"sinks.console.b", R"({"inputs": ["z*"]})"},
        {"sinks.console.c", R"({"inputs": []})"}},
       "vector.no_inputs|sinks.console.a: inputs is empty|-\n"
       "vector.unknown_input|sinks.console.b: input \"z*\" matches no source or transform|-\n"},
      {"two transforms reading each other",
       {{"sources.file.in"},
        {"transforms.remap.b", R"({"inputs": ["a", "in"]})"},
        {"transforms.remap.a", R"({"inputs": ["in", "b"]})"}},
       "vector.cycle|transforms form a cycle: a \u2192 b \u2192 a|-\n"},
      {"a transform reading itself",
       {{"transforms.remap.self", R"({"inputs": ["self"]})"}},
       "vector.cycle|transforms form a cycle: self \u2192 self|-\n"},
      {"three sources on one address",
       {{"sources.http_server.a", R"({"address": "0.0.0.0:80"})"},
        {"sources.http_server.b", R"({"address": "0.0.0.0:80"})"},
        {"sources.http_server.c", R"({"address": "0.0.0.0:80"})"},
        {"sources.http_server.d", R"({"address": "127.0.0.1:80"})"}},
       "vector.address|sources.http_server.a and sources.http_server.b both listen on "
       "0.0.0.0:80|-\n"
       "vector.address|sources.http_server.b and sources.http_server.c both listen on "
       "0.0.0.0:80|-\n"},
      {"reserved global keys",
       {{"settings.global", R"({"api": {"enabled": true}, "provider": {}})"}},
       "vector.settings|settings.global: \"provider\" is not a global option Taldrin renders|-\n"},
      {"a text forging a placeholder deep in an inline array",
       {{"sources.file.a", R"({"x": [1, {"k": ["@{taldrin/token}"]}]})"}},
       "vector.reserved_text|@{taldrin\u2026 is reserved for Taldrin's own placeholders|-\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = diagnostics(config_of(c.instances));
    if (c.expected.ends_with("\n"))
      EXPECT_EQ(got, c.expected);
    else
      EXPECT_THAT(got, ::testing::StartsWith(c.expected));
  }
}

TEST(VectorRender, OnlyTheFirstFailingStageIsReported) {
  // A cycle and a shared address: stage 3 ends the rendering before stage 4.
  EXPECT_EQ(diagnostics(config_of({{"sources.socket.a", R"({"address": "x"})"},
                                   {"sources.socket.b", R"({"address": "x"})"},
                                   {"transforms.remap.t", R"({"inputs": ["t"]})"}})),
            "vector.cycle|transforms form a cycle: t \u2192 t|-\n");
}

TEST(VectorRender, PublishedInputsAreCheckedAndTagged) {
  const auto tree =
      testing::TreeBuilder()
          .add("Layer", "edge", "precedence = 1\nagentKind = \"vector\"\nselector = {}\n")
          .add("Pipeline", "metrics",
               "layer = \"edge\"\n"
               "[inputs.prom]\nsource = \"sources.prometheus_remote_write.rw\"\n"
               "profile = \"prometheus-remote-write\"\nurl = \"https://edge:9090/write\"\n"
               "username = \"sender\"\npassword = { secretRef = \"rw-pass\" }\nsenders = {}\n"
               "[inputs.zz]\nsource = \"sources.prometheus_remote_write.missing\"\n"
               "profile = \"prometheus-remote-write\"\nurl = \"https://edge:9090/write\"\n"
               "username = \"sender\"\npassword = { secretRef = \"rw-pass\" }\nsenders = {}\n")
          .add("Pipeline", "elsewhere",
               "layer = \"other\"\n"
               "[inputs.x]\nsource = \"sources.prometheus_remote_write.nothing\"\n"
               "profile = \"prometheus-remote-write\"\nurl = \"https://x/write\"\n"
               "username = \"u\"\npassword = { secretRef = \"p\" }\nsenders = {}\n")
          .build();
  const std::string good_auth =
      R"({"address": "0.0.0.0:9090", "auth": {"strategy": "basic", "username": "sender",
          "password": {"secretRef": "rw-pass"}}})";
  auto context = plain_context(&tree);

  // The missing source of the second input is refused; the other Pipeline's
  // layer does not apply.
  EXPECT_EQ(
      diagnostics(config_of({{"sources.prometheus_remote_write.rw", good_auth}}, "{}", {"edge"}),
                  context),
      "pipeline.contract|input zz of pipeline metrics: this agent has no "
      "sources.prometheus_remote_write.missing|-\n");

  const std::vector<Inst> bad_sources = {
      {"sources.prometheus_remote_write.rw",
       R"({"auth": {"strategy": "basic", "username": "other", "password": {"secretRef": "rw-pass"}}})"},
      {"sources.prometheus_remote_write.rw", good_auth, std::string("keepalive = true\n")},
      {"sources.prometheus_remote_write.rw", R"({"auth": {"strategy": "bearer"}})"},
  };
  for (const auto& source : bad_sources) {
    SCOPED_TRACE(source.options);
    EXPECT_THAT(diagnostics(config_of({source, {"sources.prometheus_remote_write.missing"}}, "{}",
                                      {"edge"}),
                            context),
                ::testing::StartsWith(
                    "pipeline.contract|input prom of pipeline metrics: "
                    "sources.prometheus_remote_write.rw must check basic auth with username "
                    "\"sender\" and password { secretRef = \"rw-pass\" }, without raw|-\n"));
  }

  const auto text = rendered(config_of({{"sources.prometheus_remote_write.rw", good_auth},
                                        {"sources.prometheus_remote_write.missing",
                                         R"({"auth": {"strategy": "basic", "username": "sender",
                                             "password": {"secretRef": "rw-pass"}}})"},
                                        {"sources.file.plain"}},
                                       "{}", {"edge"}),
                             context);
  EXPECT_THAT(text, ::testing::HasSubstr("[sources.taldrin_src_rw]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[sources.plain]\n"));
  EXPECT_THAT(
      text, ::testing::HasSubstr("\n# tags of sources.prometheus_remote_write.rw\n[transforms.rw]\n"
                                 "type = \"remap\"\ninputs = [\"taldrin_src_rw\"]\n"
                                 "source = \".tags.td_pipeline = \\\"metrics\\\"\\n"
                                 ".tags.td_input = \\\"prom\\\"\\n\"\n"));
}

}  // namespace
}  // namespace td::vector

namespace td::vector {
namespace {

// Rendered text reads back as the graph that was asked for: every edge
// joins two components of the artifact, through an output the source has,
// and every component of the spec is found under its instance key.
TEST(VectorRender, RenderedGraphsReadBack) {
  const std::vector<spec::EffectiveConfig> configs = {
      config_of({}),
      config_of({{"sources.file.a"},
                 {"sources.http_server.b", R"({"address": ":80"})"},
                 {"transforms.route.r", R"({"inputs": ["a", "b*"], "route": {"x": "true"}})"},
                 {"transforms.remap.m", R"({"inputs": ["r.x", "a"], "reroute_dropped": true})"},
                 {"sinks.console.out", R"({"inputs": ["m*", "r._unmatched"]})"}},
                R"({"env": "prod"})"),
      config_of({{"sources.opentelemetry.otel"},
                 {"transforms.filter.f", R"({"inputs": ["otel.logs"]})"},
                 {"sinks.blackhole.b", R"({"inputs": ["otel.*", "f"]})"}}),
  };
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto text = rendered(configs[i], plain_context());
    auto topology = vector_artifact_topology(text);
    ASSERT_TRUE(topology.has_value());
    std::map<std::string, std::string> types;
    for (const auto& c : topology->components) {
      types[c.id] = c.component_type;
      if (!c.managed) {
        ASSERT_TRUE(c.instance_key.has_value()) << c.id;
        EXPECT_TRUE(configs[i].instances.contains(*c.instance_key)) << c.id;
      }
    }
    for (const auto& e : topology->edges) {
      ASSERT_TRUE(types.contains(e.source)) << e.source << " > " << e.target;
      if (e.output) {
        EXPECT_TRUE(topology->named_outputs.contains({e.source, *e.output}))
            << e.source << "." << *e.output;
      }
    }
    std::size_t user = 0;
    for (const auto& c : topology->components)
      if (!c.managed && !c.id.starts_with("taldrin_src_")) ++user;
    EXPECT_EQ(user, configs[i].instances.size());
  }
}

}  // namespace
}  // namespace td::vector

namespace td::vector {
namespace {

// The data directory default is for agents labelled exactly os=windows;
// the identity paths follow the label whatever its case.
TEST(VectorRender, WindowsDataDirectoryDefault) {
  struct Case {
    std::string os;
    std::vector<Inst> instances;
    std::string global;  // the text between the header and the first component
  };
  const std::vector<Case> cases = {
      {"windows", {}, "\ndata_dir = \"C:/ProgramData/Taldrin/vector/data\"\n"},
      {"windows",
       {{"settings.global", R"({"data_dir": "D:/v", "acknowledgements": {"enabled": true}})"}},
       "\ndata_dir = \"D:/v\"\n\n[acknowledgements]\nenabled = true\n"},
      {"Windows", {}, ""},
      {"linux", {{"settings.global", "{}"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    auto context = plain_context();
    context.labels = {{"os", c.os}};
    const auto text = rendered(config_of(c.instances), context);
    const auto header = std::string(kRenderedHeader) + "\n";
    ASSERT_TRUE(text.starts_with(header));
    const auto owned = text.find("\n# Module-owned heartbeat");
    EXPECT_EQ(text.substr(header.size(), owned - header.size()), c.global);
  }
}

}  // namespace
}  // namespace td::vector

namespace td::vector {
namespace {

TEST(VectorRender, RawWithInlineTablesAndDottedKeysIsWrittenAfterTheSimpleKeys) {
  const auto text = rendered(
      config_of({{"sources.file.a", R"({"include": ["/x"], "multiline": {"mode": "halt_before"}})",
                  std::string("  \nx = [{ a = 1 }]\ny.z = { q = 2 }\n")},
                 {"sources.stdin.b", "{}", std::string(" \n\t\n")}}),
      plain_context());
  EXPECT_THAT(text,
              ::testing::HasSubstr("\n# instance sources.file.a\n[sources.a]\ntype = \"file\"\n"
                                   "include = [\"/x\"]\n  \nx = [{ a = 1 }]\ny.z = { q = 2 }\n"
                                   "\n[sources.a.multiline]\nmode = \"halt_before\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\n# instance sources.stdin.b\n[sources.b]\ntype = "
                                         "\"stdin\"\n\n# Module-owned heartbeat"));
}

}  // namespace
}  // namespace td::vector

namespace td::vector {
namespace {

TEST(VectorRender, PublishedInputAgentWithQuietSettingsRendersExactly) {
  const auto tree =
      testing::TreeBuilder()
          .add("Settings", "vector",
               "heartbeat = { interval = \"2m\", logLimit = 0 }\ntelemetry = { enabled = false }\n")
          .add("Pipeline", "metrics",
               "layer = \"edge\"\n"
               "[inputs.prom]\nsource = \"sources.prometheus_remote_write.rw\"\n"
               "profile = \"prometheus-remote-write\"\nurl = \"https://edge:9090/write\"\n"
               "username = \"sender\"\npassword = { secretRef = \"rw-pass\" }\nsenders = {}\n")
          .build();
  auto context = plain_context(&tree);
  context.client_identity = true;
  const auto text = rendered(
      config_of({{"sources.prometheus_remote_write.rw",
                  R"({"address": "0.0.0.0:9090", "auth": {"strategy": "basic", "username": "sender",
                      "password": {"secretRef": "rw-pass"}}})"},
                 {"sinks.prometheus_remote_write.upstream",
                  R"({"inputs": ["rw"], "endpoint": "https://mimir.example/api/v1/push"})"}},
                R"({"site": "fra\"1"})", {"edge"}),
      context, {{"rw-pass", 1}});
  EXPECT_EQ(text, R"X(# Rendered by Taldrin. Do not edit; changes are made in the spec.
# secrets: rw-pass@v1

# instance sources.prometheus_remote_write.rw
[sources.taldrin_src_rw]
type = "prometheus_remote_write"
address = "0.0.0.0:9090"

[sources.taldrin_src_rw.auth]
password = "@{taldrin:rw-pass}"
strategy = "basic"
username = "sender"

# instance sinks.prometheus_remote_write.upstream
[sinks.upstream]
type = "prometheus_remote_write"
endpoint = "https://mimir.example/api/v1/push"
inputs = ["rw"]

# tags of sources.prometheus_remote_write.rw
[transforms.rw]
type = "remap"
inputs = ["taldrin_src_rw"]
source = "if is_object(.tags) { .tags.\"site\" = \"fra\\\"1\" } else { .\"site\" = \"fra\\\"1\" }\n.tags.td_pipeline = \"metrics\"\n.tags.td_input = \"prom\"\n"

# Module-owned heartbeat pipeline (agents/vector.md §4).
[sources.taldrin_metrics]
type = "internal_metrics"
scrape_interval_secs = 120

[transforms.taldrin_metrics_filter]
type = "filter"
inputs = ["taldrin_metrics"]
condition = 'includes(["build_info", "component_errors_total", "uptime_seconds"], .name)'

[sinks.taldrin_heartbeat]
type = "http"
inputs = ["taldrin_metrics_filter"]
uri = "https://td.example/agent/v1/vector/heartbeat"
method = "post"
auth.strategy = "bearer"
auth.token = "@{taldrin/token}"
batch.timeout_secs = 120
encoding.codec = "json"
healthcheck.enabled = false
request.headers.X-Taldrin-Artifact = ""
tls.crt_file = "/etc/vector/taldrin/cert.pem"
tls.key_file = "/etc/vector/taldrin/key.pem"
)X");
}

}  // namespace
}  // namespace td::vector
