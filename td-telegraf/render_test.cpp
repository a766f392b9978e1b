#include "td-telegraf/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/toml_read.hpp"
#include "testing/result_matchers.hpp"

namespace td::telegraf {
namespace {

namespace json = boost::json;
using td::testing::IsOk;
using td::testing::IsOkAnd;

struct Instance {
  std::string key;
  std::string options = "{}";
  std::optional<std::string> raw;
};

spec::EffectiveConfig config_of(std::vector<Instance> instances, std::string tags = "{}") {
  spec::EffectiveConfig config;
  config.tags = json::parse(tags).as_object();
  for (auto& i : instances) {
    spec::MergedInstance merged;
    merged.options = json::parse(i.options).as_object();
    merged.raw = i.raw;
    config.instances.emplace(i.key, std::move(merged));
  }
  return config;
}

RenderContext quiet_agent() {
  RenderContext context;
  context.settings.telemetry = spec::AgentTelemetry{.enabled = false};
  context.agent_base_url = "https://cp.example/";
  return context;
}

std::string render_ok(const spec::EffectiveConfig& config, const RenderContext& context,
                      const spec::SecretVersions& versions = {}) {
  auto out = render_telegraf_config(config, context, versions);
  EXPECT_THAT(out, IsOk());
  return out ? *out : std::string();
}

constexpr std::string_view kStatus =
    R"x(  [outputs.heartbeat.status]
    order = ["fail", "warn"]
    fail = "outputs.exists(k, outputs[k].exists(o, !(\"alias\" in o && o.alias.startsWith(\"taldrin\")) && \"write_errors\" in o && o.write_errors > 0 && \"metrics_written\" in o && o.metrics_written == 0))"
    warn = "inputs.exists(k, inputs[k].exists(i, !(\"alias\" in i && i.alias.startsWith(\"taldrin\")) && (\"errors\" in i && i.errors > 0 || \"gather_timeouts\" in i && i.gather_timeouts > 0 || \"startup_errors\" in i && i.startup_errors > 0))) || outputs.exists(k, outputs[k].exists(o, !(\"alias\" in o && o.alias.startsWith(\"taldrin\")) && (\"errors\" in o && o.errors > 0 || \"metrics_dropped\" in o && o.metrics_dropped > 0 || \"metrics_rejected\" in o && o.metrics_rejected > 0 || \"buffer_fullness\" in o && o.buffer_fullness > 0.8)))"
)x";

TEST(TelegrafRender, EmptyConfigurationKeepsTheAgentRunningAndReporting) {
  const std::string expected =
      std::string(R"(# Rendered by Taldrin. Do not edit; changes are made in the spec.

# Health-only startup: no monitoring inputs are selected.
# Module-owned; removed automatically when a layer supplies an input.
[[inputs.internal]]
  alias = "taldrin-health"
  interval = "1m"
  collect_memstats = false
  namedrop = ["*"]

# Module-owned: the host tag in lower case, as Taldrin names hosts.
[[processors.strings]]
  alias = "taldrin-host"
  order = -9223372036854775808
  [[processors.strings.lowercase]]
    tag = "host"

[[outputs.heartbeat]]
  alias = "taldrin"
  url = "https://cp.example/agent/v1/telegraf/heartbeat"
  instance_id = "${TALDRIN_INSTANCE_ID}"
  token = "${TELEGRAF_CONTROLLER_TOKEN}"
  interval = "1m"
  include = ["hostname", "statistics", "configs", "logs", "status"]
  [outputs.heartbeat.headers]
    X-Taldrin-Artifact = ""
  [outputs.heartbeat.logs]
    level = "warn"
    limit = 50
)") + std::string(kStatus);
  EXPECT_EQ(render_ok(config_of({}), quiet_agent()), expected);
}

TEST(TelegrafRender, FullTreeWithTelemetryTapSecretsAndIdentity) {
  RenderContext context;
  context.agent_base_url = "https://cp.example//";
  context.client_identity = true;
  context.labels = {{"host.name", "web-01"}};
  context.settings.host_tag = spec::HostTag::inventory;
  context.settings.tap = spec::Tap{.enabled = true};
  context.settings.heartbeat =
      spec::Heartbeat{.interval = "30s", .log_level = "info", .log_limit = 0};
  context.settings.status = spec::HeartbeatStatus{.fail = "false", .warn = std::nullopt};
  context.settings.telemetry = spec::AgentTelemetry{.enabled = true, .interval = "1m30s"};
  context.usage =
      std::optional<json::object>(json::parse(R"({"object":"desk","port":9101})").as_object());
  auto config = config_of(
      {
          {"settings.agent", R"({"interval":"10s"})"},
          {"inputs.cpu.edge", R"({"percpu":true,"alias":"dropped","taginclude":["host"]})"},
          {"outputs.influxdb", R"({"password":{"secretRef":"db"},"tagdrop":{"region":["eu"]}})"},
          {"processors.rename", "{}", "tagdrop = { a = [\"b\"] }\n"},
      },
      R"({"dc":"fra"})");
  const std::string expected =
      std::string(R"(# Rendered by Taldrin. Do not edit; changes are made in the spec.

[agent]
  hostname = "web-01"
  interval = "10s"

[global_tags]
  dc = "fra"

# secrets: db@v3
[[secretstores.http]]
  id = "taldrin"
  url = "https://cp.example/agent/v1/telegraf/secrets"
  token = "${TELEGRAF_CONTROLLER_TOKEN}"
  tls_cert = "${TALDRIN_TLS_CERT}"
  tls_key = "${TALDRIN_TLS_KEY}"

# instance inputs.cpu.edge
[[inputs.cpu]]
  alias = "cpu.edge"
  percpu = true
  taginclude = ["host", "taldrin_tap"]
  [inputs.cpu.tags]
    taldrin_tap = "cpu.edge"

# Module-owned taps: the inputs' tag taken off, a copy for a running tap.
[[processors.starlark]]
  alias = "taldrin-tap"
  order = -9223372036854775808
  source = '''
load("time.star", "time")
)");
  auto out = render_ok(config, context, {{"db", 3}});
  ASSERT_TRUE(out.starts_with(expected)) << out;
  const std::string tail = std::string(R"('''
  [processors.starlark.tagpass]
    taldrin_tap = ["*"]
    taldrin_telemetry = ["tapstate"]

# instance processors.rename
[[processors.rename]]
  alias = "rename"
tagdrop = { a = ["b"], taldrin_telemetry = ["*"] }

# instance outputs.influxdb
[[outputs.influxdb]]
  alias = "influxdb"
  password = "@{taldrin:db}"
  [outputs.influxdb.tagdrop]
    region = ["eu"]
    taldrin_telemetry = ["*"]

# usage desk
[[inputs.prometheus]]
  alias = "taldrin-usage"
  urls = ["http://127.0.0.1:9101/metrics"]
  interval = "5m"
  metric_version = 2

# Module-owned telemetry: per-plugin statistics, only to Taldrin.
[[inputs.internal]]
  alias = "taldrin-telemetry"
  interval = "90s"
  collect_memstats = false
  [inputs.internal.tags]
    taldrin_telemetry = "self"
[[outputs.http]]
  alias = "taldrin-telemetry"
  url = "https://cp.example/agent/v1/telegraf/telemetry"
  method = "POST"
  data_format = "json"
  json_timestamp_units = "1ms"
  timeout = "5s"
  metric_batch_size = 1000
  metric_buffer_limit = 1000
  non_retryable_statuscodes = [400, 409, 413]
  tls_cert = "${TALDRIN_TLS_CERT}"
  tls_key = "${TALDRIN_TLS_KEY}"
  [outputs.http.tagpass]
    taldrin_telemetry = ["self"]
  [outputs.http.headers]
    Authorization = "Bearer ${TELEGRAF_CONTROLLER_TOKEN}"
    X-Taldrin-Telemetry-Version = "1"
    X-Taldrin-Artifact = ""

# Module-owned taps: the state of the tap, every 5 s, and the tapped copies, only to Taldrin.
[[inputs.http]]
  alias = "taldrin-tap-state"
  urls = ["https://cp.example/agent/v1/telegraf/tap/state"]
  interval = "5s"
  timeout = "2s"
  data_format = "influx"
  tls_cert = "${TALDRIN_TLS_CERT}"
  tls_key = "${TALDRIN_TLS_KEY}"
  [inputs.http.tags]
    taldrin_telemetry = "tapstate"
  [inputs.http.headers]
    Authorization = "Bearer ${TELEGRAF_CONTROLLER_TOKEN}"
[[outputs.http]]
  alias = "taldrin-tap"
  url = "https://cp.example/agent/v1/telegraf/tap"
  method = "POST"
  data_format = "json"
  json_timestamp_units = "1ms"
  timeout = "2s"
  flush_interval = "1s"
  metric_batch_size = 100
  metric_buffer_limit = 100
  tagexclude = ["taldrin_telemetry"]
  tls_cert = "${TALDRIN_TLS_CERT}"
  tls_key = "${TALDRIN_TLS_KEY}"
  [outputs.http.tagpass]
    taldrin_telemetry = ["tap"]
  [outputs.http.headers]
    Authorization = "Bearer ${TELEGRAF_CONTROLLER_TOKEN}"

[[outputs.heartbeat]]
  alias = "taldrin"
  url = "https://cp.example/agent/v1/telegraf/heartbeat"
  instance_id = "${TALDRIN_INSTANCE_ID}"
  token = "${TELEGRAF_CONTROLLER_TOKEN}"
  interval = "30s"
  include = ["hostname", "statistics", "configs", "logs", "status"]
  tls_cert = "${TALDRIN_TLS_CERT}"
  tls_key = "${TALDRIN_TLS_KEY}"
  [outputs.heartbeat.headers]
    X-Taldrin-Artifact = ""
  [outputs.heartbeat.logs]
    level = "info"
    limit = 0
  [outputs.heartbeat.tagdrop]
    taldrin_telemetry = ["*"]
  [outputs.heartbeat.status]
    order = ["fail", "warn"]
    fail = "false"
)");
  ASSERT_NE(out.find(tail), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(std::string(kStatus.substr(kStatus.find("    warn = ")))));
  EXPECT_THAT(core::read_toml(out), IsOk());
}

TEST(TelegrafRender, ModuleBlocksFollowTheAgentAndSettings) {
  struct Case {
    const char* name;
    std::function<void(RenderContext&)> set;
    std::vector<Instance> instances;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"an output alone still gets the health input",
       [](RenderContext&) {},
       {{"outputs.file"}},
       {"alias = \"taldrin-health\""},
       {"taldrin-telemetry"}},
      {"telemetry on replaces the health input",
       [](RenderContext& c) { c.settings.telemetry.reset(); },
       {},
       {"alias = \"taldrin-telemetry\"", "interval = \"15s\""},
       {"taldrin-health"}},
      {"short telemetry interval is raised",
       [](RenderContext& c) {
         c.settings.telemetry = spec::AgentTelemetry{.enabled = true, .interval = "5s"};
       },
       {},
       {"interval = \"15s\""},
       {}},
      {"long telemetry interval is lowered",
       [](RenderContext& c) {
         c.settings.telemetry = spec::AgentTelemetry{.enabled = true, .interval = "10m"};
       },
       {},
       {"interval = \"300s\""},
       {}},
      {"unreadable telemetry interval is the default",
       [](RenderContext& c) {
         c.settings.telemetry = spec::AgentTelemetry{.enabled = true, .interval = "soon"};
       },
       {},
       {"interval = \"15s\""},
       {}},
      {"a selector that misses the host turns telemetry off",
       [](RenderContext& c) {
         core::Selector s;
         s.match_labels = {{"role", "db"}};
         c.settings.telemetry = spec::AgentTelemetry{.enabled = true, .selector = s};
       },
       {},
       {"taldrin-health"},
       {"taldrin-telemetry"}},
      {"class members get no telemetry, tap or host name, and name the class",
       [](RenderContext& c) {
         c.settings.telemetry.reset();
         c.settings.tap = spec::Tap{.enabled = true};
         c.settings.host_tag = spec::HostTag::inventory;
         c.labels = {{"host.name", "web-01"}};
         c.class_id = "0190a4f2-7c1e-7aaa-8000-000000000001";
       },
       {{"inputs.cpu"}},
       {"instance_id = \"0190a4f2-7c1e-7aaa-8000-000000000001\"", "alias = \"taldrin-host\""},
       {"taldrin-telemetry", "taldrin-tap", "[agent]", "taldrin_tap"}},
      {"hostTag agent leaves the host tag alone",
       [](RenderContext& c) { c.settings.host_tag = spec::HostTag::agent; },
       {},
       {},
       {"taldrin-host"}},
      {"inventory without a host name keeps the processor",
       [](RenderContext& c) { c.settings.host_tag = spec::HostTag::inventory; },
       {},
       {"taldrin-host"},
       {"[agent]"}},
      {"a fixed hostname turns the processor off",
       [](RenderContext&) {},
       {{"settings.agent", R"({"hostname":"h"})"}},
       {"[agent]\n  hostname = \"h\"\n"},
       {"taldrin-host"}},
      {"omit_hostname true fixes the host name",
       [](RenderContext&) {},
       {{"settings.agent", R"({"omit_hostname":true})"}},
       {},
       {"taldrin-host"}},
      {"omit_hostname false does not",
       [](RenderContext&) {},
       {{"settings.agent", R"({"omit_hostname":false})"}},
       {"taldrin-host"},
       {}},
      {"no secrets, no secret store",
       [](RenderContext&) {},
       {},
       {},
       {"# secrets:", "secretstores"}},
      {"without module streams no tagdrop anywhere",
       [](RenderContext&) {},
       {{"outputs.file", R"({"tagdrop":{"a":["b"]}})"}},
       {"[outputs.file.tagdrop]\n    a = [\"b\"]\n"},
       {"taldrin_telemetry = [\"*\"]"}},
      {"a raw tagdrop gets the module's entry with the rest of the raw text as written",
       [](RenderContext& c) {
         c.settings.telemetry = spec::AgentTelemetry{.enabled = true, .interval = "1m"};
       },
       {{"outputs.file", "{}", "# keep me\nzeta = 1\nalpha = \"x\"\ntagdrop = { a = [\"b\"] }"}},
       {"  alias = \"file\"\n# keep me\nzeta = 1\nalpha = \"x\"\ntagdrop = { a = [\"b\"], "
        "taldrin_telemetry = [\"*\"] }\n"},
       {}},
      {"inputs keep their tagdrop untouched",
       [](RenderContext& c) { c.settings.telemetry.reset(); },
       {{"inputs.cpu", R"({"tagdrop":{"a":["b"]}})"}},
       {"[inputs.cpu.tagdrop]\n    a = [\"b\"]\n\n"},
       {}},
      {"raw tags leave the input untagged",
       [](RenderContext& c) { c.settings.tap = spec::Tap{.enabled = true}; },
       {{"inputs.cpu", "{}", "tags = { team = \"a\" }"}},
       {},
       {"taldrin_tap = \"cpu\""}},
      {"option tags get the tap point beside theirs",
       [](RenderContext& c) { c.settings.tap = spec::Tap{.enabled = true}; },
       {{"inputs.cpu", R"({"tags":{"team":"a"},"taginclude":"host"})"}},
       {"  taginclude = \"host\"\n  [inputs.cpu.tags]\n    taldrin_tap = \"cpu\"\n    team = \"a\"\n"},
       {}},
      {"four-part key uses the plugin as alias",
       [](RenderContext&) {},
       {{"inputs.cpu.a.b"}},
       {"# instance inputs.cpu.a.b\n[[inputs.cpu]]\n  alias = \"cpu\"\n"},
       {}},
      {"two instances of one plugin in key order",
       [](RenderContext&) {},
       {{"inputs.cpu.b"}, {"inputs.cpu.a"}},
       {"alias = \"cpu.a\"\n\n# instance inputs.cpu.b\n[[inputs.cpu]]\n  alias = \"cpu.b\""},
       {}},
      {"blank raw text is not written",
       [](RenderContext&) {},
       {{"inputs.cpu", "{}", "  \n\n"}},
       {"  alias = \"cpu\"\n\n# Module-owned: the host"},
       {}},
      {"raw text of no-break spaces is blank",
       [](RenderContext&) {},
       {{"inputs.cpu", "{}", "\u00a0\n\u00a0"}},
       {"  alias = \"cpu\"\n\n# Module-owned: the host"},
       {}},
      {"raw text of ideographic spaces is blank",
       [](RenderContext&) {},
       {{"inputs.cpu", "{}", "\u3000\n\t\u2028"}},
       {"  alias = \"cpu\"\n\n# Module-owned: the host"},
       {}},
      {"keys outside the sections are skipped",
       [](RenderContext&) {},
       {{"settings"}, {"inputs"}, {"other.thing"}},
       {},
       {"# instance"}},
      {"user secret store after the module's",
       [](RenderContext&) {},
       {{"secretstores.http", R"({"id":"vault"})"}},
       {"  id = \"taldrin\"",
        "# instance secretstores.http\n[[secretstores.http]]\n  alias = \"http\"\n  id = \"vault\""},
       {}},
  };
  for (const auto& c : cases) {
    auto context = quiet_agent();
    c.set(context);
    auto out = render_ok(config_of(c.instances), context, {{"s", 1}});
    if (std::string(c.name) == "no secrets, no secret store")
      out = render_ok(config_of(c.instances), context);
    for (const auto& text : c.present)
      EXPECT_NE(out.find(text), std::string::npos) << c.name << ": missing " << text << "\n" << out;
    for (const auto& text : c.absent)
      EXPECT_EQ(out.find(text), std::string::npos) << c.name << ": has " << text << "\n" << out;
    EXPECT_THAT(core::read_toml(out), IsOk()) << c.name;
  }
}

TEST(TelegrafRender, RefusalsCarryTheirCodeAndMessage) {
  struct Case {
    std::vector<Instance> instances;
    const char* code;
    const char* message;
    bool telemetry = false;
    bool tap = false;
    bool renders = false;  // hostile-looking text that is fine
  };
  const Case cases[] = {
      {{{"settings.agents"}},
       "telegraf.settings",
       "settings.agents: telegraf has only settings.agent"},
      {{{"settings.x"}, {"inputs.cpu", R"({"tags":"x"})"}},
       "telegraf.settings",
       "settings.x: telegraf has only settings.agent"},
      {{{"secretstores.http", R"({"id":"taldrin"})"}},
       "telegraf.reserved_id",
       "secretstores.http: secret store id \"taldrin\" is reserved"},
      {{{"secretstores.http", "{}", "id = \"taldrin\""}},
       "telegraf.reserved_id",
       "secretstores.http: secret store id \"taldrin\" is reserved"},
      {{{"inputs.cpu", "{}", "a = "}}, "telegraf.raw", nullptr},
      {{{"inputs.cpu", "{}", "x = 1\ntags.env = \"a\""}},
       "telegraf.raw",
       "inputs.cpu: raw: dotted key tags is not allowed: Telegraf rejects them; write an inline "
       "table (tags = { \u2026 })"},
      {{{"inputs.cpu", "{}", "[inputs.cpu.tags]\nenv = \"a\""}},
       "telegraf.raw",
       "inputs.cpu: raw: table header [inputs] is not allowed; raw may only set keys of the "
       "plugin's own table"},
      {{{"inputs.cpu", "{}", "[[more]]\nx = 1"}},
       "telegraf.raw",
       "inputs.cpu: raw: table header [more] is not allowed; raw may only set keys of the "
       "plugin's own table"},
      {{{"inputs.cpu", R"({"timeout":"5s"})", "timeout = \"1s\""}},
       "telegraf.raw",
       "inputs.cpu: raw: key \"timeout\" is already set by the typed options"},
      {{{"inputs.cpu", "{}", "alias = \"x\""}},
       "telegraf.raw",
       "inputs.cpu: raw: key \"alias\" is already set by the typed options"},
      {{{"outputs.file", "{}", "tagdrop = 3"}},
       "telegraf.raw",
       "outputs.file: raw: tagdrop must be a table",
       true},
      {{{"outputs.file", R"({"tagdrop":["a"]})"}},
       "telegraf.tagdrop",
       "outputs.file: tagdrop must be a table",
       true},
      {{{"inputs.cpu", R"({"tags":"x"})"}},
       "telegraf.tags",
       "inputs.cpu: tags must be a table",
       false,
       true},
      {{{"inputs.c pu"}}, "telegraf.invalid_toml", nullptr},
      {{{"inputs.cpu", R"({"url":"x@{taldrin:db}"})"}},
       "telegraf.reserved_text",
       "inputs.cpu: @{taldrin\u2026 is reserved for Taldrin's own placeholders"},
      {{{"inputs.cpu", R"({"a":[{"b":"@{taldrin/token}"}]})"}},
       "telegraf.reserved_text",
       "inputs.cpu: @{taldrin\u2026 is reserved for Taldrin's own placeholders"},
      {{{"inputs.cpu", "{}", "x = \"@{taldrin:a}\""}},
       "telegraf.raw",
       "inputs.cpu: raw: @{taldrin\u2026 is reserved for Taldrin's own placeholders"},
      {{{"inputs.cpu", "{}", "a = " + std::string(300, '[') + std::string(300, ']')}},
       "telegraf.raw",
       "inputs.cpu: raw: not valid TOML: nesting deeper than 256"},
      {{{"inputs.cpu", "{}", "b = \"\xff\""}}, "telegraf.raw", nullptr},
      {{{"inputs.cpu", R"({"a":"\u0001"})"}}, nullptr, nullptr, false, false, true},
      {{{"inputs.cpu", "{}", "b = '''\nx\n'''"}}, nullptr, nullptr, false, false, true},
      {{{"inputs.cpu", "{}", "x = 1\n# a comment"}}, nullptr, nullptr, false, false, true},
      {{{"settings.agent", R"({"logfile":"@{taldrin:a}"})"}},
       "telegraf.reserved_text",
       "settings.agent: @{taldrin\u2026 is reserved for Taldrin's own placeholders"},
  };
  for (const auto& c : cases) {
    auto context = quiet_agent();
    if (c.telemetry) context.settings.telemetry.reset();
    if (c.tap) context.settings.tap = spec::Tap{.enabled = true};
    auto out = render_telegraf_config(config_of(c.instances), context, {});
    if (c.renders) {
      EXPECT_TRUE(out.has_value()) << c.instances.front().options;
      continue;
    }
    ASSERT_FALSE(out.has_value()) << c.code;
    ASSERT_EQ(out.error().size(), 1u);
    const auto& d = out.error().front();
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.level, core::Level::schema);
    EXPECT_EQ(d.severity, core::Severity::error);
    if (c.message != nullptr) {
      EXPECT_EQ(d.message, c.message);
    }
  }
}

TEST(TelegrafRender, ClassMembersRefuseAttachmentsAndUsageFindingsPassThrough) {
  auto context = quiet_agent();
  context.class_id = "c1";
  auto config = config_of({});
  config.attachment = spec::AppliedAttachment{.name = "edge"};
  auto out = render_telegraf_config(config, context, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().front().code, "attachment.class_mode");
  EXPECT_EQ(out.error().front().message,
            "attachment edge selects class members, which receive no secrets; narrow its "
            "selector to enrolled agents");

  auto several = quiet_agent();
  core::Diagnostic a;
  a.code = "usage.several";
  several.usage = std::unexpected(Diagnostics{a, a});
  auto refused = render_telegraf_config(config_of({}), several, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().size(), 2u);
}

TEST(TelegrafRender, SameInputsGiveTheSameText) {
  auto context = quiet_agent();
  context.settings.telemetry.reset();
  auto config = config_of({{"inputs.cpu", R"({"b":1,"a":{"c":2}})"}, {"outputs.file"}});
  EXPECT_EQ(render_ok(config, context), render_ok(config, context));
}

TEST(TelegrafServe, FillsEveryArtifactHeaderAndNothingElse) {
  auto context = quiet_agent();
  context.settings.telemetry.reset();
  const auto artifact = render_ok(config_of({{"inputs.cpu"}}), context);
  const auto served = telegraf_served_text(artifact, "sha256:ab");
  std::size_t count = 0;
  for (auto at = served.find("X-Taldrin-Artifact = \"sha256:ab\""); at != std::string::npos;
       at = served.find("X-Taldrin-Artifact = \"sha256:ab\"", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(served.find("X-Taldrin-Artifact = \"\""), std::string::npos);
  EXPECT_EQ(served.size(), artifact.size() + 2 * std::string_view("sha256:ab").size());
  EXPECT_EQ(fill_telegraf_artifact_placeholders("a = 1\n", "h"), "a = 1\n");
  EXPECT_EQ(fill_telegraf_artifact_placeholders("a = \"\xff\"\n", "h"), "a = \"\xEF\xBF\xBD\"\n");
}

TEST(TelegrafInstances, ListsTheUsersPluginsOnly) {
  auto context = quiet_agent();
  context.settings.telemetry.reset();
  const auto artifact = render_ok(
      config_of(
          {{"inputs.cpu"}, {"outputs.file.a", R"({"files":["stdout"]})"}, {"outputs.file.b"}}),
      context);
  auto listed = telegraf_render_instances(artifact, "1.30.0");
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> addresses;
  for (const auto& r : *listed)
    addresses.push_back(r.address + (r.options ? " (instance)" : " (plugin)"));
  EXPECT_THAT(addresses,
              ::testing::ElementsAre("inputs.cpu (plugin)", "inputs.cpu (instance)",
                                     "outputs.file (plugin)", "outputs.file.a (instance)",
                                     "outputs.file.b (instance)"));
  EXPECT_EQ(listed->front().unknown_message, "unknown plugin inputs.cpu in Telegraf 1.30.0");
  EXPECT_EQ(json::serialize(*(*listed)[1].options), R"({"alias":"cpu"})");

  auto health = telegraf_render_instances(render_ok(config_of({}), quiet_agent()), "1");
  ASSERT_THAT(health, IsOk());
  ASSERT_EQ(health->size(), 2u);  // the health input is listed; heartbeat and host processor not
  EXPECT_EQ((*health)[1].address, "inputs.taldrin-health");

  EXPECT_THAT(telegraf_render_instances("[[x", "1"),
              td::testing::IsErrWith(::testing::StartsWith("rendered TOML does not parse: ")));
}

TEST(TelegrafInstances, ModuleOwnedPluginsAreKnownByOneOption) {
  struct Case {
    const char* section;
    const char* plugin;
    const char* table;
    bool user;
  };
  const Case cases[] = {
      {"inputs", "internal", R"({"alias":"taldrin-telemetry"})", false},
      {"inputs", "internal", R"({"alias":"taldrin-health"})", true},
      {"outputs", "http", R"({"alias":"taldrin-telemetry"})", false},
      {"outputs", "http", R"({"alias":"taldrin-tap"})", true},
      {"outputs", "heartbeat", R"({"alias":"taldrin"})", false},
      {"processors", "strings", R"({"alias":"taldrin-host"})", false},
      {"secretstores", "http", R"({"id":"taldrin"})", false},
      {"secretstores", "http", R"({"alias":"taldrin"})", true},
      {"outputs", "heartbeat", R"({"alias":7})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_user_plugin(c.section, c.plugin, json::parse(c.table).as_object()), c.user)
        << c.section << "." << c.plugin << " " << c.table;
}

}  // namespace
}  // namespace td::telegraf
