/*
 * Covers the text predicates with lists of good and bad inputs, then check_workload on small
 * Workloads built in memory. Connector and version are filled in wherever they are not themselves
 * under test, because an empty one would add findings of its own; the remaining fields give none
 * at their defaults. Diagnostics is created afresh for each call, since check_workload appends.
 */
#include "td-spec/file/workload_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace td::spec {
namespace {

TEST(WorkloadText, Quantities) {
  for (const char* good : {"500m", "1.5Gi", "1e3", "0", "+1", "1Ki", "2T", ".5", "1e3k"}) {
    EXPECT_TRUE(is_quantity(good)) << good;
  }
  // 1E, 1Ei, 1Pi, nan and inf fail as unknown suffixes, 1e999 overflows, and +-1 is negative once
  // its plus is gone.
  for (const char* bad :
       {"", "1.5 Gi", "-1", "Gi", "1x", "1E", "1Ei", "1Pi", "nan", "inf", "1e999", "+-1", " 1"}) {
    EXPECT_FALSE(is_quantity(bad)) << bad;
  }
}

TEST(WorkloadText, PodMonitorDurations) {
  for (const char* good : {"30s", "1m30s", "500ms", "2h", "1h1m1s1ms"})
    EXPECT_TRUE(is_pod_monitor_duration(good)) << good;
  // 1M shows that units are case-sensitive, 10 that a bare number is no duration.
  for (const char* bad : {"", "1.5s", "1d", "10", "s", "1m 30s", "1M"})
    EXPECT_FALSE(is_pod_monitor_duration(bad)) << bad;
}

TEST(WorkloadText, DnsNamesAndLabels) {
  EXPECT_TRUE(is_dns_label_of(std::string(52, 'a'), 52));
  EXPECT_FALSE(is_dns_label_of(std::string(53, 'a'), 52));
  EXPECT_FALSE(is_dns_label_of("a-", 63));
  EXPECT_FALSE(is_dns_label_of("-a", 63));
  EXPECT_FALSE(is_dns_label_of("a.b", 63));
  EXPECT_TRUE(is_dns_name("a.b-c.d"));
  for (const char* bad : {"", ".a", "a.", "a..b", "A.b", "a.-b"})
    EXPECT_FALSE(is_dns_name(bad)) << bad;
  std::string long_name;
  while (long_name.size() < 253) long_name += "a.";
  // The loop ends at 254 bytes; cutting to 253 drops the final dot and leaves 127 one-letter
  // labels with 126 dots, exactly at the limit. One more letter breaks only the total length, as
  // its last label aa would be fine.
  long_name.resize(253);  // ends in "a"
  EXPECT_TRUE(is_dns_name(long_name));
  EXPECT_FALSE(is_dns_name(long_name + "a"));
}

// A workload name that is no DNS label makes every built route name bad;
// that is reported once, at the name, and the built names still count for
// uniqueness.
TEST(WorkloadChecks, BuiltRouteNamesOfABadWorkloadName) {
  Workload workload;
  workload.connector = "c/n";
  workload.version = "0.40.0";
  workload.ports = {
      WorkloadPort{.name = "a", .port = 80, .routes = {WorkloadRoute{}}},
      WorkloadPort{.name = "b", .port = 81, .routes = {WorkloadRoute{}, WorkloadRoute{}}}};
  Diagnostics out;
  check_workload("workloads/w.toml", "Bad_Name", workload, out);
  // The three built names are malformed only through the bad Workload name, so their form adds
  // nothing. The second unnamed route of port b repeats Bad_Name-b and gives the one route
  // finding.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].code, "workload.name");
  EXPECT_EQ(out[1].code, "workload.route");
  EXPECT_EQ(out[1].message,
            R"(route name "Bad_Name-b" must be a unique DNS label of at most 63 characters)");
}

TEST(WorkloadChecks, VersionWithSurroundingSpaceIsRefused) {
  Workload workload;
  workload.connector = "c/n";
  // v0.40 shows that a leading v and a missing patch number are accepted; the trailing space is
  // what the separate white space test in check_workload is for.
  for (auto [version, ok] :
       {std::pair{"0.40.0", true}, {"0.40.0 ", false}, {"v0.40", true}, {"latest", false}}) {
    workload.version = version;
    Diagnostics out;
    check_workload("workloads/w.toml", "w", workload, out);
    EXPECT_EQ(out.empty(), ok) << version;
  }
}

TEST(WorkloadChecks, ConnectorForms) {
  Workload workload;
  workload.version = "0.40.0";
  for (auto [connector, ok] : {std::pair{"eu.k8s/observability", true},
                               {"eu/", false},
                               {"/ns", false},
                               {"c/n/x", false},
                               {"C/n", false},
                               {"c/N", false},
                               {"cn", false}}) {
    workload.connector = connector;
    Diagnostics out;
    check_workload("workloads/w.toml", "w", workload, out);
    EXPECT_EQ(out.empty(), ok) << connector;
  }
}

// Every key under the connector's own domain is refused, short ones too.
TEST(WorkloadChecks, ReservedPodAnnotations) {
  Workload workload;
  workload.connector = "c/n";
  workload.version = "0.40.0";
  for (auto [key, ok] : {std::pair{"taldrin.io/abc", false},
                         {"taldrin.io/abcdefgh", false},
                         {"openshift.io/required-scc", false},
                         {"example.com/owner", true}}) {
    workload.pod_annotations = {{key, "x"}};
    Diagnostics out;
    check_workload("workloads/w.toml", "w", workload, out);
    if (ok) {
      EXPECT_TRUE(out.empty()) << key;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << key;
    EXPECT_EQ(out[0].code, "workload.pod_annotations");
    EXPECT_EQ(out[0].message,
              fmt::format("annotation \"{}\" is the connector's or changes the pods' security "
                          "profile",
                          key));
  }
}

}  // namespace
}  // namespace td::spec
