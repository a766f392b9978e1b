// The Pipelines a tree publishes, counted against an in-memory published
// state: input and Attachment order, the receiver and sender marks, and
// which agents count as desired and as applied.

#include "td-api/mgmt/published/pipelines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/file/read.hpp"
#include "testing/spec_file_tree.hpp"

namespace td::api::mgmt::published {
namespace {

using core::AgentKind;
using td::testing::spec_tree_of;

// "zeta" stands before "prom" in the text, so an answer in name order cannot come from file order.
// Only "zeta" has usableBy, which leaves "prom" to show the empty list. Doubled braces are how fmt
// writes a single one.
std::string pipeline_toml(std::string_view name) {
  return fmt::format(R"(apiVersion = "v1"
kind = "Pipeline"
metadata = {{ name = "{}", owner = "platform" }}

[spec]
layer = "edge"

[spec.inputs.zeta]
source = "sources.prometheus_remote_write.zeta"
profile = "prometheus-remote-write"
url = "https://edge.example/zeta"
username = "u"
password = {{ secretRef = "rw-pass" }}
senders = {{}}
usableBy = {{ teams = ["web", "db"] }}

[spec.inputs.prom]
source = "sources.prometheus_remote_write.rw"
profile = "prometheus-remote-write"
url = "https://edge.example/write"
username = "u"
password = {{ secretRef = "rw-pass" }}
senders = {{}}
)",
                     name);
}

// `extra` closes the [spec] table and replaces the default line, so a caller that passes its own
// must state `enabled` again. The Pipeline is fixed to "metrics", which the trees here have to
// contain.
std::string attachment_toml(std::string_view name, std::string_view kind, std::string_view input,
                            std::string_view extra = "enabled = true\n") {
  return fmt::format(R"(apiVersion = "v1"
kind = "Attachment"
metadata = {{ name = "{}", owner = "web" }}

[spec]
agentKind = "{}"
pipeline = "metrics"
input = "{}"
selector = {{}}
{})",
                     name, kind, input, extra);
}

// A Vector transform that sets the two tags by which an input's receiver is recognised. Both names
// are filled in, so a text made for "zeta" does not count for "prom".
std::string receiver(std::string_view pipeline, std::string_view input) {
  return fmt::format(
      "[transforms.rw_tags]\ntype = \"remap\"\ninputs = [\"rw\"]\nsource = "
      "\"\"\"\n.tags.td_pipeline = \"{}\"\n.tags.td_input = \"{}\"\n\"\"\"\n",
      pipeline, input);
}

// One character repeated 32 times: a different letter gives a different key, and the letter tells
// which artifact is meant.
core::Bytes hash(char c) { return core::Bytes(32, static_cast<std::uint8_t>(c)); }

TEST(PublishedPipelines, InputsInNameOrderWithAttachmentsInPathOrder) {
  // The Attachments are given with b.toml before a.toml, yet "tg-1" from a.toml must come first in
  // the answer.
  auto tree = spec_tree_of({
      {"pipelines/metrics.toml", pipeline_toml("metrics")},
      {"attachments/b.toml", attachment_toml("edge-1", "alloy", "prom")},
      {"attachments/a.toml",
       attachment_toml("tg-1", "telegraf", "prom",
                       "enabled = false\nmeasurements = [\"cpu\", \"mem\", \"cpu\"]\n")},
      // Names an input that the Pipeline does not publish: in no answer.
      {"attachments/c.toml", attachment_toml("stray", "telegraf", "nope")},
  });
  // With no agents every count is zero, which leaves the structure to be compared. The repeated
  // "cpu" shows that measurements are passed on as written, neither sorted nor merged.
  auto list = list_published_pipelines(tree, PublishedState{});
  EXPECT_EQ(
      core::to_json(list),
      R"({"items":[{"name":"metrics","owner":"platform","path":"pipelines/metrics.toml",)"
      R"("layer":"edge","inputs":[)"
      R"({"name":"prom","source":"sources.prometheus_remote_write.rw",)"
      R"("profile":"prometheus-remote-write","url":"https://edge.example/write","usable_by":[],)"
      R"("receivers":{"desired":0,"applied":0},"attachments":[)"
      R"({"name":"tg-1","owner":"web","path":"attachments/a.toml","agent_kind":"telegraf",)"
      R"("enabled":false,"measurements":["cpu","mem","cpu"],"senders":{"desired":0,"applied":0}},)"
      R"({"name":"edge-1","owner":"web","path":"attachments/b.toml","agent_kind":"alloy",)"
      R"("enabled":true,"measurements":[],"senders":{"desired":0,"applied":0}}]},)"
      R"({"name":"zeta","source":"sources.prometheus_remote_write.zeta",)"
      R"("profile":"prometheus-remote-write","url":"https://edge.example/zeta",)"
      R"("usable_by":["web","db"],"receivers":{"desired":0,"applied":0},"attachments":[]}]}]})");
}

TEST(PublishedPipelines, AnEmptyTreeListsNothingAndFindsNothing) {
  // The listing answers an empty tree with an empty list, while the lookup answers it with an
  // error.
  td::spec::SpecTree empty;
  EXPECT_EQ(core::to_json(list_published_pipelines(empty, {})), R"({"items":[]})");
  auto missing = find_published_pipeline(empty, "metrics", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().detail, "pipeline not found");
}

TEST(PublishedPipelines, OnlyAPipelineOfThatExactNameIsFound) {
  auto tree = spec_tree_of({
      {"pipelines/metrics.toml", pipeline_toml("metrics")},
      {"layers/edge.toml",
       "apiVersion = \"v1\"\nkind = \"Layer\"\nmetadata = { name = \"edge\", "
       "owner = \"platform\" }\n\n[spec]\nagentKind = \"vector\"\n"
       "precedence = 1\nselector = {}\n"},
  });
  EXPECT_TRUE(find_published_pipeline(tree, "metrics", {}).has_value());
  // "edge" does exist in the tree, but as a Layer. The others differ from "metrics" by case, by a
  // trailing space or by being empty, so a lookup that folded case or trimmed would fail here.
  for (const char* name : {"edge", "Metrics", "metrics ", ""}) {
    auto found = find_published_pipeline(tree, name, {});
    ASSERT_FALSE(found.has_value()) << name;
    EXPECT_EQ(found.error().status, 404) << name;
  }
}

// Each agent counts once in `desired` when its desired artifact carries the
// mark, and in `applied` only when its applied one carries it too.
TEST(PublishedPipelines, ReceiversCountDesiredThenApplied) {
  auto tree = spec_tree_of({{"pipelines/metrics.toml", pipeline_toml("metrics")}});
  PublishedState state;
  // The hash 'x', used by an agent below, is left out of the map on purpose: it stands for an
  // artifact without a row.
  state.artifacts[hash('r')] = receiver("metrics", "prom");
  state.artifacts[hash('z')] = receiver("metrics", "zeta");
  state.artifacts[hash('n')] = "[sources.x]\ntype = \"internal_metrics\"\n";
  // Holds the right tags behind two invalid bytes and is still not counted as a receiver. The
  // sender test differs: it replaces such bytes and finds its mark.
  state.artifacts[hash('b')] = "\xff\xfe" + receiver("metrics", "prom");  // not UTF-8
  state.agents = {
      {hash('r'), AgentKind::vector, hash('r')},  // desired and applied, one artifact
      {hash('r'), AgentKind::vector, hash('n')},  // applied lacks it
      {hash('r'), AgentKind::vector, std::nullopt},
      {hash('n'), AgentKind::vector, hash('r')},  // desired lacks it: not applied either
      {hash('x'), AgentKind::vector, hash('r')},  // desired artifact has no row
      {hash('b'), AgentKind::vector, hash('r')},
      {hash('r'), AgentKind::alloy, hash('r')},  // not a Vector agent
      {hash('z'), AgentKind::vector, hash('z')},
  };
  auto pipeline = find_published_pipeline(tree, "metrics", state);
  ASSERT_TRUE(pipeline.has_value());
  ASSERT_EQ(pipeline->inputs.size(), 2u);
  EXPECT_EQ(pipeline->inputs[0].name, "prom");
  // The first three agents have 'r' as desired, giving 3, and only the first also has it applied,
  // giving 1. Counting the agent with 'b' would make it 4 and 2.
  EXPECT_EQ(pipeline->inputs[0].receivers, (AgentCount{3, 1}));
  // Only the last agent carries the tags of "zeta", in both artifacts.
  EXPECT_EQ(pipeline->inputs[1].receivers, (AgentCount{1, 1}));
}

TEST(PublishedPipelines, SenderMarksByAgentKind) {
  struct Case {
    AgentKind kind;
    std::string content;
    bool sends;
  };
  // Every case asks about the Attachment "edge-1". Alloy must have the underscore form and the
  // others the dash form, so each spelling fails on the other side. The third case names the right
  // component but only refers to it, without the quoted label that declares it.
  const std::vector<Case> cases = {
      {AgentKind::alloy, "prometheus.remote_write \"edge_1\" {\n}", true},
      {AgentKind::alloy, "prometheus.remote_write \"edge-1\" {\n}", false},
      {AgentKind::alloy, "prometheus.remote_write.edge_1.receiver", false},
      {AgentKind::telegraf, "[[outputs.http]]\n  alias = \"http.edge-1\"\n", true},
      {AgentKind::telegraf, "[[outputs.http]]\n  alias = \"http.edge_1\"\n", false},
      {AgentKind::telegraf, "\xff alias = \"http.edge-1\"", true},  // invalid bytes replaced
      {AgentKind::vector, "alias = \"http.edge-1\"", true},         // any other kind: the alias
  };
  // The content is printed on failure, since the cases share one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(artifact_sends_for_attachment(c.content, c.kind, "edge-1"), c.sends) << c.content;
}

TEST(PublishedPipelines, SendersCountAgentsOfTheAttachmentsKind) {
  // "edge-1" is the beginning of "edge-1t", so a mark that matched by prefix could credit one
  // Attachment with the other's sender.
  auto tree = spec_tree_of({
      {"pipelines/metrics.toml", pipeline_toml("metrics")},
      {"attachments/a.toml", attachment_toml("edge-1", "alloy", "prom")},
      {"attachments/b.toml", attachment_toml("edge-1t", "telegraf", "prom")},
  });
  PublishedState state;
  state.artifacts[hash('a')] = "prometheus.remote_write \"edge_1\" {\n}\n";
  state.artifacts[hash('t')] = "[[outputs.http]]\n  alias = \"http.edge-1t\"\n";
  state.agents = {
      {hash('a'), AgentKind::alloy, hash('a')},
      {hash('a'), AgentKind::alloy, std::nullopt},
      {hash('a'), AgentKind::telegraf, hash('a')},  // Alloy's text on a Telegraf agent
      {hash('t'), AgentKind::telegraf, hash('t')},
  };
  auto pipeline = find_published_pipeline(tree, "metrics", state);
  ASSERT_TRUE(pipeline.has_value());
  // Index 0 is "prom", the first input by name; both Attachments are on it, in path order.
  const auto& attachments = pipeline->inputs[0].attachments;
  ASSERT_EQ(attachments.size(), 2u);
  // Two Alloy agents have the sender as desired and one of them has it applied. The Telegraf agent
  // with the same artifact is passed over because its kind differs.
  EXPECT_EQ(attachments[0].senders, (AgentCount{2, 1}));
  // Both Telegraf agents are tested, but the one with Alloy's text lacks the alias, which leaves
  // the last agent alone.
  EXPECT_EQ(attachments[1].senders, (AgentCount{1, 1}));
}

}  // namespace
}  // namespace td::api::mgmt::published
