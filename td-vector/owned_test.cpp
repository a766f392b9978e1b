/*
 * Checks the text of the heartbeat and telemetry pipelines against a table of agents that differ
 * in Settings, labels, relay address and client identity. Each row becomes a render context, both
 * writers append to one string, and the row's fragments are then looked up in that string. The
 * match is by substring, so a row pins just the lines it names, and a fragment may be met by
 * either pipeline.
 */
#include "td-vector/owned.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/spec_compose.hpp"

namespace td::vector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Rows below are positional aggregates, so moving a field or adding one in the middle changes the
// meaning of the values after it.
struct OwnedCase {
  std::string name;
  std::string settings;  // body of Settings "vector"; empty: no Settings object
  core::Labels labels;
  // Without a value the sinks post to the agent API; with one, both sinks use this address and no
  // tls keys are expected, even when identity is true.
  std::optional<std::string> relay;
  bool identity = false;
  // The closing newline in a fragment matters: "scrape_interval_secs = 1" without it would also
  // match the telemetry line that says 15. Fragments of several lines also pin that those lines
  // are adjacent.
  std::vector<std::string> present;
  // Must occur in neither pipeline, so a short fragment such as "tls." rules out a whole group of
  // keys at once.
  std::vector<std::string> absent;
};

std::string owned_text(const OwnedCase& c) {
  testing::TreeBuilder builder;
  // A row with empty settings leaves the object out of the tree altogether, which exercises the
  // defaults.
  if (!c.settings.empty()) builder.add("Settings", "vector", c.settings);
  const auto tree = builder.build();
  VectorRenderContext context;
  // The context keeps a pointer to the local tree, so the tree has to live until both writers have
  // returned.
  context.tree = &tree;
  context.labels = c.labels;
  context.relay_base_url = c.relay;
  // Three trailing slashes apply to all rows; the expected addresses have a single slash before
  // agent/v1, so stripping just one would fail.
  context.agent_api_base_url = "https://td.example///";
  context.client_identity = c.identity;
  std::string out;
  write_heartbeat_pipeline(out, context);
  write_telemetry_pipeline(out, context);
  return out;
}

TEST(VectorOwnedPipelines, SettingsLabelsAndAddressesShapeThem) {
  // Intervals come out as whole seconds. For the heartbeat, 500ms gives 1 and unreadable text
  // gives 60. Telemetry is held between 15 and 300, so 5s gives 15 and 10m, which is 600 seconds,
  // gives 300.
  const std::vector<OwnedCase> cases = {
      {"sub-second heartbeat rounds up to one second",
       "heartbeat = { interval = \"500ms\" }\n",
       {},
       {},
       false,
       {"scrape_interval_secs = 1\n", "window_secs = 1\n", "batch.timeout_secs = 1\n"},
       {}},
      {"an interval that does not parse keeps 60 seconds",
       "heartbeat = { interval = \"soon\" }\n",
       {},
       {},
       false,
       {"scrape_interval_secs = 60\n"},
       {}},
      {"log levels are matched exactly",
       "heartbeat = { logLevel = \"WARN\" }\n",
       {},
       {},
       false,
       {R"(condition = 'includes(["WARN", "ERROR"], .metadata.level)')"},
       {}},
      {"info level",
       "heartbeat = { logLevel = \"info\", logLimit = 7 }\n",
       {},
       {},
       false,
       {R"(condition = 'includes(["INFO", "WARN", "ERROR"], .metadata.level)')", "threshold = 7\n"},
       {}},
      {"trace level",
       "heartbeat = { logLevel = \"trace\" }\n",
       {},
       {},
       false,
       {R"(includes(["DEBUG", "INFO", "WARN", "ERROR"], .metadata.level))"},
       {}},
      {"error level",
       "heartbeat = { logLevel = \"error\" }\n",
       {},
       {},
       false,
       {R"(includes(["ERROR"], .metadata.level))"},
       {}},
      {"a log limit of 0 drops the log part",
       "heartbeat = { logLimit = 0 }\n",
       {},
       {},
       false,
       {"inputs = [\"taldrin_metrics_filter\"]\nuri"},
       {"taldrin_logs"}},
      {"telemetry switched off",
       "telemetry = { enabled = false }\n",
       {},
       {},
       false,
       {"[sinks.taldrin_heartbeat]"},
       {"taldrin_telemetry"}},
      {"telemetry for other agents only",
       "telemetry = { enabled = true, selector = { matchLabels = { tier = \"db\" } } }\n",
       {{"tier", "web"}},
       {},
       false,
       {},
       {"taldrin_telemetry"}},
      {"telemetry for this agent, interval raised to 15",
       "telemetry = { enabled = true, interval = \"5s\", selector = { matchLabels = { tier = "
       "\"db\" } } }\n",
       {{"tier", "db"}},
       {},
       false,
       {"[sources.taldrin_telemetry]\ntype = \"internal_metrics\"\nscrape_interval_secs = 15\n"},
       {}},
      {"telemetry interval capped at 300",
       "telemetry = { enabled = true, interval = \"10m\" }\n",
       {},
       {},
       false,
       {"scrape_interval_secs = 300\n", "batch.timeout_secs = 300\n"},
       {}},
      {"client identity on Linux, after both sinks",
       "",
       {{"os", "linux"}},
       {},
       true,
       {"request.headers.X-Taldrin-Artifact = \"\"\ntls.crt_file = "
        "\"/etc/vector/taldrin/cert.pem\"\ntls.key_file = \"/etc/vector/taldrin/key.pem\"\n\n",
        "X-Taldrin-Artifact = \"\"\ntls.crt_file = \"/etc/vector/taldrin/cert.pem\"\n"
        "tls.key_file = \"/etc/vector/taldrin/key.pem\"\n"},
       {}},
      {"client identity on Windows, whatever the case of the label",
       "",
       {{"os", "Windows"}},
       {},
       true,
       {"tls.crt_file = \"C:/ProgramData/Taldrin/vector/identity/cert.pem\"\n"
        "tls.key_file = \"C:/ProgramData/Taldrin/vector/identity/key.pem\"\n"},
       {}},
      {"a relay replaces the agent API and the identity",
       "",
       {},
       std::string("http://relay:1/"),
       true,
       {"uri = \"http://relay:1/heartbeat\"\n", "uri = \"http://relay:1/telemetry\"\n"},
       {"tls.", "agent/v1"}},
      {"trailing slashes of the agent API are dropped",
       "",
       {},
       {},
       false,
       {"uri = \"https://td.example/agent/v1/vector/heartbeat\"\n",
        "uri = \"https://td.example/agent/v1/vector/telemetry\"\n"},
       {"tls."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = owned_text(c);
    // EXPECT lets the loop go on after a mismatch, so one run reports all the wrong fragments of a
    // row.
    for (const auto& p : c.present) EXPECT_THAT(text, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(text, Not(HasSubstr(a)));
  }
}

}  // namespace
}  // namespace td::vector
