/*
 * Checks the graph built from one artifact that mixes resolvable, repeated and unresolvable
 * references, then the two ways in which an artifact is refused. Components and edges are compared
 * as ordered lists, so a change in the order of traversal fails here even when the graph stays the
 * same. The refusals pin the error texts, with the parser's position included.
 */
#include "td-alloy/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/result_matchers.hpp"

namespace td::alloy {
namespace {

using td::testing::IsErrWith;
using td::testing::IsOk;
using ::testing::HasSubstr;

PipelineEdge edge(std::string from, std::string to) {
  return PipelineEdge{std::move(from), std::move(to), std::nullopt};
}

// Of the references in the scrape block "default" only two give edges. The second receiver and job
// repeat an edge, self points at its own block, logging.level and local.name have just two
// segments, and loki.write.nowhere is the id of no block.
TEST(AlloyTopology, ComponentsAndDataFlow) {
  auto got = alloy_artifact_topology(R"(logging { level = "info" }
declare "taldrin" {
  discovery.kubernetes "pods" { role = "pod" }
  prometheus.scrape "default" {
    targets = discovery.kubernetes.pods.targets
    forward_to = [prometheus.remote_write.default.receiver, prometheus.remote_write.default.receiver]
    job = discovery.kubernetes.pods.targets
    self = prometheus.scrape.default.targets
    logged = logging.level
    missing = loki.write.nowhere.receiver
    two = local.name
  }
  otelcol.receiver.otlp "in" {
    output {
      traces = [otelcol.exporter.otlp.out.input]
    }
  }
  otelcol.exporter.otlp "out" { }
  prometheus.remote_write "default" { }
  prometheus.exporter.self "taldrin" { }
  prometheus.scrape "taldrin" { targets = prometheus.exporter.self.taldrin.targets }
  logging { }
}
)");
  // Stops the test on an error, since the lines below read through got.
  ASSERT_THAT(got, IsOk());
  // Ids come in document order; declare and the two logging blocks are no components.
  std::vector<std::string> ids;
  for (const auto& c : got->components) ids.push_back(c.id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{
               "discovery.kubernetes.pods", "prometheus.scrape.default", "otelcol.receiver.otlp.in",
               "otelcol.exporter.otlp.out", "prometheus.remote_write.default",
               "prometheus.exporter.self.taldrin", "prometheus.scrape.taldrin"}));
  // A component that is not managed carries its own id as instance_key.
  EXPECT_EQ(got->components[1], (PipelineComponent{"prometheus.scrape.default",
                                                   "prometheus",
                                                   "prometheus.scrape",
                                                   "prometheus.scrape.default",
                                                   false,
                                                   {}}));
  // The label taldrin makes this one managed, so it has no instance_key.
  EXPECT_EQ(got->components[5], (PipelineComponent{"prometheus.exporter.self.taldrin",
                                                   "prometheus",
                                                   "prometheus.exporter.self",
                                                   std::nullopt,
                                                   true,
                                                   {}}));
  // The third edge comes from a reference inside the nested output block and is credited to the
  // component around it. Exports named receiver or input point away from the referring block,
  // targets points towards it.
  EXPECT_EQ(got->edges,
            (std::vector<PipelineEdge>{
                edge("discovery.kubernetes.pods", "prometheus.scrape.default"),
                edge("prometheus.scrape.default", "prometheus.remote_write.default"),
                edge("otelcol.receiver.otlp.in", "otelcol.exporter.otlp.out"),
                edge("prometheus.exporter.self.taldrin", "prometheus.scrape.taldrin")}));
  EXPECT_FALSE(got->telemetry_interval_seconds.has_value());
}

TEST(AlloyTopology, Refusals) {
  // The byte 0xff occurs in no UTF-8 text, so this input is refused before it reaches the parser.
  EXPECT_THAT(alloy_artifact_topology("a = \"\xff\""),
              IsErrWith(std::string("artifact is not UTF-8")));
  // The text ends just after the newline, hence the position 2:1 in the message.
  auto unclosed = alloy_artifact_topology("loki.write \"w\" {\n");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_THAT(unclosed.error(),
              HasSubstr("artifact does not parse: 2:1: expected }, got end of file"));
}

}  // namespace
}  // namespace td::alloy
