// Template and Layer files get the template checks when they are read:
// a Template's alerts are expanded with the real rule builder and must read
// as PromQL; a Layer's uses are checked between its instances and its tags.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-spec/file/read.hpp"
#include "td-spec/file/rules_layer.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

using Lines = std::vector<std::string>;

// Flattens a finding to "code | path | message", with "-" where it carries no path. The found
// order is kept, so comparing two Lines also pins the order of the findings.
Lines lines(const Diagnostics& found) {
  Lines out;
  for (const auto& d : found)
    out.push_back(d.code + " | " + d.path.value_or("-") + " | " + d.message);
  return out;
}

// An empty result means the file was read; a refused file gives its findings as text, after each
// one is checked to be a syntax-level finding on the given path. The checks use EXPECT because
// gtest's ASSERT macros need a function that returns void.
Lines read_findings(std::string_view path, std::string_view text) {
  auto read = parse_spec_file(path, text);
  if (read) return {};
  for (const auto& d : read.error()) {
    EXPECT_EQ(d.level, core::Level::syntax);
    EXPECT_EQ(d.file, path);
  }
  return lines(read.error());
}

// Stops after the instances and ends with a newline, so a test can append `[spec.alerts.*]`
// tables. The alerts can refer to `maxLoss` as `$param.maxLoss`.
constexpr std::string_view kTemplateHead = R"(apiVersion = "v1"
kind = "Template"
[metadata]
name = "ping"
owner = "net"
[spec]
agentKind = "telegraf"
useTag = "target"
[spec.params.maxLoss]
type = "number"
alert = true
[spec.params.hosts]
type = "list"
[spec.instances."inputs.ping"]
forEach = { param = "hosts", tag = "dest" }
options = { urls = [{ each = true }] }
)";

// Covers both alert forms used here: `Loss` has an expression with a window and a parameter to
// fill in, `Gone` has an `absent` metric and a zero `for`.
TEST(TemplateFileRules, AlertsThatExpandToPromqlPass) {
  const std::string text = std::string(kTemplateHead) + R"(
[spec.alerts.Loss]
expr = "avg_over_time(ping_percent_packet_loss[$window]) > $param.maxLoss"
window = "10m"
for = "5m"
[spec.alerts.Gone]
absent = "ping_result_code"
window = "30m"
for = "0s"
)";
  EXPECT_EQ(read_findings("templates/ping.toml", text), Lines{});
}

// The comparison has no right-hand side, so the text cannot parse as PromQL whatever `$window`
// becomes.
TEST(TemplateFileRules, AnAlertThatDoesNotExpandToPromqlIsRefused) {
  const std::string text = std::string(kTemplateHead) + R"(
[spec.alerts.Broken]
expr = "rate(ping_percent_packet_loss[$window]) >"
window = "10m"
for = "5m"
)";
  const auto found = read_findings("templates/ping.toml", text);
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
  // Only the start of the message is compared; what follows "unexpected " is left open, so
  // rewording there does not break the test.
  EXPECT_TRUE(
      found[0].starts_with("template.promql | spec.alerts.Broken | alert Broken: unexpected "))
      << found[0];
}

// One read must give both findings: the missing instances do not keep the `useTag` check from
// running, and they come first.
TEST(TemplateFileRules, TemplateRulesRunOnRead) {
  const std::string text = R"(apiVersion = "v1"
kind = "Template"
[metadata]
name = "web"
owner = "net"
[spec]
agentKind = "vector"
useTag = "svc"
)";
  EXPECT_EQ(
      read_findings("templates/web.toml", text),
      (Lines{"template.no_instances | spec.instances | a template needs at least one instance",
             "template.tags_telegraf | spec.useTag | useTag is for telegraf templates"}));
}

// Runs the steps of reading by hand and calls check_layer_object directly, so the result holds
// that function's findings alone. The layer has one fault in each place checked, which makes the
// order visible: instance key, use name, use tags, then the layer's own tags.
TEST(LayerFileRules, UsesAreCheckedBetweenInstancesAndTags) {
  const std::string text = R"(apiVersion = "v1"
kind = "Layer"
[metadata]
name = "edge"
owner = "net"
[spec]
precedence = 1
agentKind = "vector"
selector = {}
tags = { "" = "x" }
[spec.uses.Bad]
template = "ping"
tags = { a = "b" }
[spec.instances."sources"]
)";
  auto value = parse_spec_toml(text);
  ASSERT_TRUE(value.has_value()) << value.error().message;
  auto object = read_spec_object(*value);
  ASSERT_TRUE(object.has_value()) << object.error().message;
  Diagnostics found;
  // std::get throws unless the object was read as a Layer, so this line relies on `kind = "Layer"`
  // in the text above.
  check_layer_object("layers/edge.toml", std::get<LayerSpec>(object->spec), found);
  const auto got = lines(found);
  ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("spec.instance_key | spec.instances.\"sources\" | ")) << got[0];
  // The capital B is what breaks the name pattern. The use is still checked further, hence the
  // second finding on the same path.
  EXPECT_EQ(
      got[1],
      "template.use_name | spec.uses.Bad | use name \"Bad\" must match [a-z0-9][a-z0-9_-]*, at most 63 characters");
  EXPECT_EQ(
      got[2],
      "template.tags_telegraf | spec.uses.Bad | tags and alertLabels of uses are for telegraf layers");
  EXPECT_EQ(got[3], "spec.invalid_tag | spec.tags | empty tag key");
}

}  // namespace
}  // namespace td::spec
