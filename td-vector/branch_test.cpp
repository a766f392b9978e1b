/*
 * Checks how tap patterns resolve to points and how points become the TOML text appended to a
 * served artifact. Both steps run against one sample artifact. The first test flattens resolved
 * points to text; the other two build their points by hand, so they do not depend on the resolver.
 * The branch is compared in full once, then by single lines for the edge values.
 */
#include "td-vector/branch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/toml_read.hpp"
#include "td-vector/topology.hpp"

namespace td::vector {
namespace {

// Components whose ids begin with taldrin_ are the module's own. sinks.only_owned reads nothing
// but such a component, and tls.ca_file is a number, so the expected branch below carries the key
// and certificate paths but not this one.
constexpr std::string_view kArtifact = R"(
[sources.taldrin_src_app]
type = "file"

[sources.logs]
type = "stdin"

[transforms.app]
type = "remap"
inputs = ["taldrin_src_app"]

[transforms.r]
type = "route"
inputs = ["app", "logs"]
route.a = "true"
route.b = "false"

[transforms.taldrin_metrics_filter]
type = "filter"
inputs = ["taldrin_metrics"]

[sinks.out]
type = "console"
inputs = ["r.a", "logs"]

[sinks.only_owned]
type = "http"
inputs = ["taldrin_metrics_filter"]

[sinks.taldrin_heartbeat]
type = "http"
uri = "https://td.example/agent/v1/vector/heartbeat"
tls.key_file = "/k.pem"
tls.ca_file = 7
tls.crt_file = "/c.pem"
tls.verify_certificate = false
)";

// One line per point, such as "sink out (console): r.a logs", keeps the order of points and inputs
// visible in a failure. No points give an empty text.
std::string points_text(const std::vector<VectorTapPoint>& points) {
  std::string out;
  for (const auto& p : points) {
    out += p.kind + " " + p.component + " (" + p.component_type + "):";
    for (const auto& i : p.inputs) out += " " + i;
    out += "\n";
  }
  return out;
}

TEST(VectorTapPoints, PatternsResolveToPointsInAFixedOrder) {
  struct Case {
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    std::string expected;  // points, or the error
  };
  // The pattern r covers every output of the route, and r.a then adds no second point. Points from
  // output patterns come before those from input patterns, and out with o* gives the sink once.
  // only_owned matches a sink yet gives neither point nor error, as its one input is module-owned.
  // When both lists are wrong, the output pattern is reported.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"r", "r.a"},
       {},
       "transform r (route): r._unmatched\ntransform r (route): r.a\ntransform r (route): r.b\n"},
      {{"*"},
       {},
       "source logs (stdin): logs\ntransform app (remap): app\ntransform r (route): r._unmatched\n"
       "transform r (route): r.a\ntransform r (route): r.b\n"},
      {{"r.b"},
       {"out", "o*", "only_owned", "r"},
       "transform r (route): r.b\nsink out (console): r.a logs\ntransform r (route): app logs\n"},
      {{"out"}, {}, "out names no source or transform output of the configuration"},
      {{"taldrin_*"}, {}, "taldrin_* names no source or transform output of the configuration"},
      {{}, {"logs"}, "logs names no transform or sink of the configuration"},
      {{"zz"}, {"logs"}, "zz names no source or transform output of the configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.outputs) + testing::PrintToString(c.inputs));
    auto points = resolve_vector_tap_points(kArtifact, c.outputs, c.inputs);
    EXPECT_EQ(points ? points_text(*points) : points.error(), c.expected);
  }
  // The artifact is read even with no patterns: a lone UTF-8 lead byte and an unclosed table
  // header both fail.
  EXPECT_EQ(resolve_vector_tap_points("\xc3", {}, {}).error(), "artifact is not UTF-8");
  EXPECT_EQ(resolve_vector_tap_points("[x", {}, {}).error(), "artifact is not valid TOML");
}

TEST(VectorTapBranch, TextOfOnePointWithRedaction) {
  const std::vector<VectorTapPoint> points = {{{"r.a"}, "r", "transform", "route"}};
  auto branch = render_vector_tap_branch(kArtifact, points,
                                         VectorTapSettings{"42", {"Password", "a\"b"}, 5, 1500});
  ASSERT_TRUE(branch.has_value());
  const std::string redaction = render_tap_redaction_program({"Password", "a\"b"});
  EXPECT_THAT(redaction,
              ::testing::StartsWith("keys = [\"password\", \"a\\\"b\"]\nfrontier = [[]]\n"));
  EXPECT_EQ(std::count(redaction.begin(), redaction.end(), '\n'), 24);
  EXPECT_THAT(redaction,
              ::testing::HasSubstr("\n          . = set!(., push(p, k), \"<redacted>\")\n"));
  // The program is VRL inside a one-line TOML string, so it is escaped a second time here: the VRL
  // text a\"b must appear in the branch as a\\\"b.
  const auto source = [&](std::string_view kind) {
    std::string program =
        redaction + ". = {\"taldrin_tap\": 0, \"" + std::string(kind) + "\": .}\n";
    std::string quoted = "\"";
    for (char c : program) {
      if (c == '\n')
        quoted += "\\n";
      else if (c == '"')
        quoted += "\\\"";
      else if (c == '\\')
        quoted += "\\\\";
      else
        quoted += c;
    }
    return quoted + "\"";
  };
  // A limit of 5 and 1500 ms give threshold 5 and 1.5 seconds. The input r.a feeds a log chain and
  // a metric chain, and metrics become logs before they are throttled. The comparison is exact, so
  // a changed blank line or key order fails too.
  EXPECT_EQ(*branch, R"(
# Module-owned tap branch, served while tap 42 runs (agents/vector.md §12).

[transforms.taldrin_tap_0_logs]
type = "filter"
inputs = ["r.a"]
condition.type = "is_log"

[transforms.taldrin_tap_0_logs_sample]
type = "throttle"
inputs = ["taldrin_tap_0_logs"]
threshold = 5
window_secs = 1.5

[transforms.taldrin_tap_0_log]
type = "remap"
inputs = ["taldrin_tap_0_logs_sample"]
drop_on_error = true
source = )" + source("log") +
                         R"(

[transforms.taldrin_tap_0_metrics]
type = "filter"
inputs = ["r.a"]
condition.type = "is_metric"

[transforms.taldrin_tap_0_metrics_log]
type = "metric_to_log"
inputs = ["taldrin_tap_0_metrics"]
host_tag = "taldrin_tap_none"

[transforms.taldrin_tap_0_metrics_sample]
type = "throttle"
inputs = ["taldrin_tap_0_metrics_log"]
threshold = 5
window_secs = 1.5

[transforms.taldrin_tap_0_metric]
type = "remap"
inputs = ["taldrin_tap_0_metrics_sample"]
drop_on_error = true
source = )" + source("metric") +
                         R"(

[sinks.taldrin_tap]
type = "http"
inputs = ["taldrin_tap_0_log", "taldrin_tap_0_metric"]
uri = "https://td.example/agent/v1/vector/tap/42"
method = "post"
encoding.codec = "json"
auth.strategy = "bearer"
auth.token = "@{taldrin/token}"
batch.timeout_secs = 1
batch.max_events = 10
buffer.type = "memory"
buffer.max_events = 100
buffer.when_full = "drop_newest"
request.concurrency = 1
request.timeout_secs = 5
request.retry_attempts = 0
healthcheck.enabled = false
tls.crt_file = "/c.pem"
tls.key_file = "/k.pem"
)");
  // The served artifact with its branch still reads as one document.
  EXPECT_TRUE(core::read_toml(std::string(kArtifact) + *branch).has_value());
}

TEST(VectorTapBranch, NumbersAndPreconditions) {
  const VectorTapPoint point{{"logs"}, "logs", "source", "stdin"};
  // Returns the first line that sets the key; for threshold that is the log chain's. For an absent
  // key find gives npos, the length wraps to 0, and the empty result matches no expectation.
  auto line = [&](std::vector<VectorTapPoint> points, VectorTapSettings settings,
                  std::string_view key) {
    auto branch = render_vector_tap_branch(kArtifact, points, settings);
    if (!branch) return std::string("(none)");
    const auto at = branch->find("\n" + std::string(key) + " = ");
    return branch->substr(at + 1, branch->find('\n', at + 1) - at - 1);
  };
  // Zero settings are raised: a limit of 0 becomes 1, an interval of 0 ms becomes 0.1 seconds.
  EXPECT_EQ(line({point}, {"t", {}, 0, 0}, "threshold"), "threshold = 1");
  EXPECT_EQ(line({point}, {"t", {}, 0, 0}, "window_secs"), "window_secs = 0.1");
  // 2000 ms is written 2.0, not 2, which keeps the TOML value a float.
  EXPECT_EQ(line({point}, {"t", {}, 1, 2000}, "window_secs"), "window_secs = 2.0");
  EXPECT_EQ(line({point}, {"t", {}, 1, 1234}, "window_secs"), "window_secs = 1.234");
  // These sizes fit limit times points times two chains, capped at 1000: 200 * 3 * 2 is 1200 and
  // gives 1000, while 5 * 1 * 2 gives 10. The largest limit must reach the cap too, not wrap to a
  // small number.
  EXPECT_EQ(line({point, point, point}, {"t", {}, 200, 0}, "batch.max_events"),
            "batch.max_events = 1000");
  EXPECT_EQ(line({point}, {"t", {}, UINT64_MAX, 0}, "batch.max_events"), "batch.max_events = 1000");
  EXPECT_EQ(line({point}, {"t", {}, 5, 0}, "batch.max_events"), "batch.max_events = 10");
  auto no_redaction = render_vector_tap_branch(kArtifact, {point}, {"t", {}, 1, 0});
  ASSERT_TRUE(no_redaction.has_value());
  EXPECT_THAT(*no_redaction, ::testing::HasSubstr(
                                 "source = \". = {\\\"taldrin_tap\\\": 0, \\\"log\\\": .}\\n\"\n"));

  EXPECT_EQ(render_vector_tap_branch(kArtifact, {}, {"t", {}, 1, 0}), std::nullopt);
  // In turn: a trailing slash, another path, another sink id, and a table header that is never
  // closed.
  for (std::string_view artifact :
       {std::string_view(
            "[sinks.taldrin_heartbeat]\nuri = \"https://x/agent/v1/vector/heartbeat/\"\n"),
        std::string_view("[sinks.taldrin_heartbeat]\nuri = \"http://relay/heartbeat\"\n"),
        std::string_view("[sinks.other]\nuri = \"https://x/agent/v1/vector/heartbeat\"\n"),
        std::string_view("[sinks.taldrin_heartbeat\n")}) {
    EXPECT_EQ(render_vector_tap_branch(artifact, {point}, {"t", {}, 1, 0}), std::nullopt)
        << artifact;
  }
  // An address that is only a path is enough, because just its ending is replaced.
  auto bare =
      render_vector_tap_branch("[sinks.taldrin_heartbeat]\nuri = \"/agent/v1/vector/heartbeat\"\n",
                               {point}, {"t9", {}, 1, 0});
  ASSERT_TRUE(bare.has_value());
  EXPECT_THAT(*bare, ::testing::HasSubstr("\nuri = \"/agent/v1/vector/tap/t9\"\n"));
  EXPECT_THAT(*bare, ::testing::Not(::testing::HasSubstr("tls.")));
}

}  // namespace
}  // namespace td::vector
