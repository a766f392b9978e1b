/*
 * Exercises Telegraf rendering from spec objects to finished text. Trees come from literal layers
 * or from imported Telegraf and Hiera configurations, go through render_for_agent_kind with a
 * context of labels or a class id, and the output is searched for exact fragments. Two tests then
 * feed the rendered text back to the registered entry, so its other methods run on real output and
 * not on handwritten samples. Fragments include indentation and line breaks, so a change to the
 * output layout breaks them even when the TOML means the same.
 */
#include "td-render/telegraf_entry.hpp"

#include <gtest/gtest.h>

#include "td-spec/file/read.hpp"
#include "td-telegraf/hiera.hpp"
#include "td-telegraf/import.hpp"
#include "testing/files.hpp"
#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

// The empty selector lets this one layer apply both to an agent with labels and to a class context
// that has none.
spec::SpecTree telegraf_tree() {
  return TreeBuilder()
      .add("Layer", "base", R"(agentKind = "telegraf"
precedence = 1
selector = {}
[instances."inputs.cpu".options]
percpu = true
[instances."outputs.influxdb".options]
password = { secretRef = "db" }
)")
      .secret("db")
      .build();
}

// Grants the secret and pins its version. The 7 comes back in the first test as db@v7, both in the
// result's secrets list and in the header of the text.
RenderInputs granted_db() {
  RenderInputs inputs;
  inputs.secrets.emplace("db", SecretRule{});
  inputs.secret_versions.emplace("db", 7);
  return inputs;
}

TEST(TelegrafEntry, RendersThroughTheDispatchWithTheAgentsFacts) {
  auto tree = telegraf_tree();
  AgentRenderContext context;
  context.kind = core::AgentKind::telegraf;
  context.labels = {{"host.name", "web-01"}};
  context.certificate_bound = true;
  // The base URL ends in a slash here, and the expected secrets URL has just one slash before
  // agent/v1, so joining must not double it.
  auto result = render_for_agent_kind(tree, context, granted_db(), "https://cp.example/");
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  const auto& text = result->content;
  EXPECT_EQ(result->secrets, std::vector<std::string>{"db@v7"});
  // The password shows up as a reference to db. The inputs carry only a rule and a version number,
  // so there is no secret value that could appear in the text.
  for (std::string_view expected :
       {"# secrets: db@v7\n", "  url = \"https://cp.example/agent/v1/telegraf/secrets\"\n",
        "  tls_cert = \"${TALDRIN_TLS_CERT}\"\n", "  password = \"@{taldrin:db}\"\n",
        "[[inputs.cpu]]\n  alias = \"cpu\"\n  percpu = true\n",
        "  alias = \"taldrin-telemetry\"\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  const auto* entry = builtin_renderers().find(core::AgentKind::telegraf);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->artifact_format(), "toml");
  EXPECT_EQ(entry->artifact_content_type(), "application/toml");
  EXPECT_TRUE(entry->composes_pipelines());
  EXPECT_TRUE(entry->fetches_config_with_client_certificate());
  // The hash joins the text only when it is served: serve returns a new string with abc in the
  // header and leaves the rendered content as it was.
  ServeValues values;
  values.artifact = "abc";
  EXPECT_NE(entry->serve(text, values).find("X-Taldrin-Artifact = \"abc\""), std::string::npos);
  // Instances are read back from the rendered text itself, and inputs.cpu comes first, ahead of
  // the influxdb output.
  auto instances = entry->read_instances(text, "1.30");
  ASSERT_TRUE(instances.has_value());
  EXPECT_EQ(instances->front().address, "inputs.cpu");
  // The tree has no SNMP input, so the gather-time check has nothing to warn about.
  EXPECT_TRUE(entry->lint_artifact(text).empty());
}

// A class context names no single host. The same tree and grant that rendered for a labelled agent
// are refused here, because an instance uses a secret; the grant does not change that.
TEST(TelegrafEntry, ClassMembersGetNoSecretsAndNameTheirClass) {
  auto tree = telegraf_tree();
  AgentRenderContext context;
  context.kind = core::AgentKind::telegraf;
  context.class_id = "0190a4f2-7c1e-7aaa-8000-000000000001";
  auto refused = render_for_agent_kind(tree, context, granted_db(), "https://cp.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().front().code, "render.secret_class_instance");

  // The same cpu input without the secret-bearing output renders for the class, even with empty
  // render inputs.
  auto plain = TreeBuilder()
                   .add("Layer", "base", R"(agentKind = "telegraf"
precedence = 1
selector = {}
[instances."inputs.cpu".options]
)")
                   .build();
  auto rendered = render_for_agent_kind(plain, context, {}, "https://cp.example");
  ASSERT_TRUE(rendered.has_value()) << dump_diagnostics(rendered.error());
  // The class id takes the place of a host identity as instance_id, and the taldrin-telemetry
  // output that the labelled agent received is absent.
  EXPECT_NE(rendered->content.find("instance_id = \"0190a4f2-7c1e-7aaa-8000-000000000001\""),
            std::string::npos);
  EXPECT_EQ(rendered->content.find("taldrin-telemetry"), std::string::npos);
}

}  // namespace
}  // namespace td::render

namespace td::render {
namespace {

// Builds a tree from pairs of path and content. A file that fails to parse is reported with its
// content and left out, and the loop goes on, so one run shows every bad file.
spec::SpecTree tree_of(const std::vector<std::pair<std::string, std::string>>& files) {
  spec::SpecTree tree;
  for (const auto& [path, content] : files) {
    auto parsed = spec::parse_spec_file(path, content);
    EXPECT_TRUE(parsed.has_value()) << path << "\n"
                                    << content << "\n"
                                    << (parsed ? "" : dump_diagnostics(parsed.error()));
    if (parsed)
      tree.objects.emplace(path, std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  // Objects are put into the map directly, so the index is rebuilt once after the last insert and
  // before the tree is rendered.
  spec::rebuild_spec_object_index(tree);
  return tree;
}

// Sample host configuration for the import round trip. It mixes a numeric global tag, a mixed-case
// alias, inputs without options, nested SNMP tables and an output with its own tagpass; the test
// below looks for what becomes of several of these, and expects the import to give no warnings.
constexpr std::string_view kHostTelegrafConf = R"(# Telegraf Configuration
[global_tags]
  dc = "fra1"
  rack = 12

[agent]
  interval = "10s"
  round_interval = true
  metric_batch_size = 1000
  metric_buffer_limit = 10000
  collection_jitter = "0s"
  flush_interval = "10s"
  precision = "0s"
  omit_hostname = false

[[outputs.influxdb_v2]]
  urls = ["http://influx.internal:8086"]
  organization = "ops"
  bucket = "telegraf"
  [outputs.influxdb_v2.tagpass]
    env = ["prod"]

[[inputs.cpu]]
  percpu = true
  totalcpu = true
  collect_cpu_time = false
  report_active = false

[[inputs.disk]]
  ignore_fs = ["tmpfs", "devtmpfs", "devfs", "iso9660", "overlay", "aufs", "squashfs"]

[[inputs.mem]]
[[inputs.system]]
[[inputs.net]]
  alias = "Uplinks"
  interfaces = ["eth*", "en*"]

[[inputs.snmp]]
  agents = ["udp://10.0.0.1:161", "udp://10.0.0.2:161"]
  version = 2
  community = "public"
  [[inputs.snmp.field]]
    name = "sysUpTime"
    oid = "1.3.6.1.2.1.1.3.0"
  [[inputs.snmp.table]]
    name = "ifTable"
    oid = "1.3.6.1.2.1.2.2"
    [[inputs.snmp.table.field]]
      name = "ifDescr"
      oid = "1.3.6.1.2.1.2.2.1.2"
      is_tag = true

[[processors.rename]]
  order = 1
  [[processors.rename.replace]]
    measurement = "net"
    dest = "network"
)";

TEST(TelegrafEntry, ImportedConfigurationsRenderBack) {
  spec::ImportOptions options{.owner = "ops", .directory = "layers/imported", .precedence = 10};
  telegraf::TelegrafImportConverter converter;
  auto imported =
      spec::import_configuration(converter, "hosts/web.conf", kHostTelegrafConf, options);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  EXPECT_TRUE(imported->warnings.empty()) << ::testing::PrintToString(imported->warnings);
  // The converter's path and content go in unchanged, so the generated layer must parse as an
  // ordinary spec file.
  auto tree = tree_of({{imported->path, imported->content}});

  AgentRenderContext context;
  context.kind = core::AgentKind::telegraf;
  context.labels = {{"host.name", "web-01"}};
  auto rendered = render_for_agent_kind(tree, context, {}, "https://cp.example");
  ASSERT_TRUE(rendered.has_value()) << dump_diagnostics(rendered.error());
  const auto& text = rendered->content;
  // The text is normalised, not copied: rack = 12 returns as the string "12", and the alias
  // Uplinks becomes the instance inputs.net.uplinks with alias net.uplinks. The influxdb_v2 output
  // also gains a tagdrop for taldrin_telemetry, placed before the tagpass it already had.
  for (std::string_view expected :
       {"[global_tags]\n  dc = \"fra1\"\n  rack = \"12\"\n", "[agent]\n", "  interval = \"10s\"\n",
        "# instance inputs.net.uplinks\n[[inputs.net]]\n  alias = \"net.uplinks\"\n",
        "[[inputs.snmp.table.field]]\n",
        "  [outputs.influxdb_v2.tagdrop]\n    taldrin_telemetry = [\"*\"]\n  "
        "[outputs.influxdb_v2.tagpass]\n    env = [\"prod\"]\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Two agents that may hold each other up are worth a warning.
  const auto* entry = builtin_renderers().find(core::AgentKind::telegraf);
  const auto lint = entry->lint_artifact(text);
  // One SNMP input listing two agents gives a single diagnostic, not one for each agent. The
  // assertion stops the test before lint[0] could read an empty list.
  ASSERT_EQ(lint.size(), 1u);
  EXPECT_EQ(lint[0].code, "telegraf.snmp_gather");
}

// The three levels of the hierarchy become layers of one tree, and labels decide which of them
// reach a host.
TEST(TelegrafEntry, HieraLayersRenderForTheHostsTheySelect) {
  td::testing::TempDir dir("hiera-render-");
  td::testing::spit(dir.path() / "hiera.yaml", R"(---
version: 5
defaults:
  datadir: data
  data_hash: yaml_data
hierarchy:
  - name: "Per-node data"
    path: "nodes/%{trusted.certname}.yaml"
  - name: "Per-OS defaults"
    path: "os/%{facts.os.family}.yaml"
  - name: "Common data"
    path: "common.yaml"
)");
  td::testing::spit(dir.path() / "data/common.yaml", R"(---
telegraf::interval: "60s"
telegraf::global_tags:
  managed_by: puppet
telegraf::outputs:
  influxdb:
    urls: ["http://influx:8086"]
    database: telegraf
telegraf::inputs:
  cpu:
    percpu: true
  mem: {}
)");
  td::testing::spit(dir.path() / "data/os/Debian.yaml", R"(---
telegraf::inputs:
  apt: {}
)");
  td::testing::spit(dir.path() / "data/nodes/web-01.yaml", R"(---
telegraf::inputs:
  nginx:
    - urls: ["http://localhost/status"]
)");
  telegraf::HieraImportOptions options;
  options.owner = "ops";
  auto imported = telegraf::import_hiera_hierarchy(dir.path(), options);
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  std::vector<std::pair<std::string, std::string>> files;
  // Every imported layer goes into the tree, including those for other hosts; choosing among them
  // is left to the render.
  for (const auto& layer : imported->layers) files.emplace_back(layer.path, layer.content);
  auto tree = tree_of(files);

  AgentRenderContext context;
  context.kind = core::AgentKind::telegraf;
  // The labels stand in for Puppet facts: host.name matches the node file web-01.yaml and
  // os.family matches Debian.yaml.
  context.labels = {{"host.name", "web-01"}, {"os.family", "Debian"}};
  auto rendered = render_for_agent_kind(tree, context, {}, "https://cp.example");
  ASSERT_TRUE(rendered.has_value()) << dump_diagnostics(rendered.error());
  // Inputs add up across levels: apt from the OS file, nginx from the node file and cpu from the
  // common file appear together, so a more specific level does not replace the whole inputs hash.
  for (std::string_view expected :
       {"# instance inputs.apt\n", "# instance inputs.cpu\n", "# instance inputs.nginx\n",
        "  managed_by = \"puppet\"\n", "  interval = \"60s\"\n", "# instance outputs.influxdb\n"})
    EXPECT_NE(rendered->content.find(expected), std::string::npos) << expected << "\n"
                                                                   << rendered->content;

  // Same tree, new labels: db-01 and RedHat match neither specific file, so nginx and apt vanish
  // while mem from the common data remains.
  context.labels = {{"host.name", "db-01"}, {"os.family", "RedHat"}};
  auto other = render_for_agent_kind(tree, context, {}, "https://cp.example");
  ASSERT_TRUE(other.has_value()) << dump_diagnostics(other.error());
  EXPECT_EQ(other->content.find("inputs.nginx"), std::string::npos);
  EXPECT_EQ(other->content.find("inputs.apt"), std::string::npos);
  EXPECT_NE(other->content.find("# instance inputs.mem\n"), std::string::npos);
}

}  // namespace
}  // namespace td::render
