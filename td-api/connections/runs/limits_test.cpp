/*
 * Checks the run guards without a database: reading limits from JSON, the agent threshold, the
 * comparisons, the choice of approver and the owner key. Most tests walk a table of cases and
 * print the case's text on a failure. The expected values spell out the default limits of 10
 * percent, 10 agents, 50 hosts and 10 members, so changing a default means changing them here.
 */
#include "td-api/connections/runs/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace td::api::connections {
namespace {

TEST(ConnectionRunLimits, MembersOfAnotherTypeKeepTheirDefaults) {
  struct Case {
    const char* limits;
    Limits expected;
  };
  // Members are judged one by one: a bad one keeps its default while its neighbours are still
  // read. A percentage may be negative, since the threshold turns that into 0 later, but a count
  // of -1 is refused. An explicit 0 is a real limit and not a missing one.
  for (const auto& c : std::vector<Case>{
           {"{}", {10.0, 10, 50, 10}},
           {"null", {10.0, 10, 50, 10}},
           {"[1, 2]", {10.0, 10, 50, 10}},
           {R"({"agents_changed_percent": 2.5, "agents_changed_min": 3, "hosts_losing_labels": 0,
                "members_removed": 7})",
            {2.5, 3, 0, 7}},
           {R"({"agents_changed_percent": 25, "agents_changed_min": 0})", {25.0, 0, 50, 10}},
           {R"({"agents_changed_percent": 5})", {5.0, 10, 50, 10}},
           {R"({"agents_changed_percent": -3})", {-3.0, 10, 50, 10}},
           {R"({"agents_changed_percent": 18446744073709551615})",
            {18446744073709551615.0, 10, 50, 10}},
           {R"({"agents_changed_min": 18446744073709551615})",
            {10.0, std::numeric_limits<std::uint64_t>::max(), 50, 10}},
           {R"({"agents_changed_min": 2.5, "hosts_losing_labels": "100"})", {10.0, 10, 50, 10}},
           {R"({"agents_changed_percent": "5", "agents_changed_min": -1,
                "hosts_losing_labels": 1.5, "members_removed": true})",
            {10.0, 10, 50, 10}},
           {R"({"agents_changed_percent": null, "members_removed": {}, "other": 1})",
            {10.0, 10, 50, 10}},
       }) {
    EXPECT_EQ(read_connection_run_limits(boost::json::parse(c.limits)), c.expected) << c.limits;
  }
}

// The 29 percent case fixes the order of the arithmetic: 29 / 100.0 is slightly below 0.29 as a
// double, so times 100 it rounds down to 28, where multiplying first would give 29. Negative and
// NaN shares become 0 and leave the minimum.
TEST(ConnectionRunGuards, AgentsThresholdDividesFirstAndSaturates) {
  struct Case {
    const char* what;
    double percent;
    std::uint64_t minimum;
    std::uint64_t total;
    std::uint64_t threshold;
  };
  // Of 1000 agents this percentage gives a share of about 1e301, finite as a double but far beyond
  // 64 bits.
  const double huge = 1e300;
  for (const auto& c : std::vector<Case>{
           {"no agents: the minimum", 10.0, 10, 0, 10},
           {"a tenth of 250", 10.0, 10, 250, 25},
           {"29 percent of 100 rounds the quotient down", 29.0, 0, 100, 28},
           {"a negative share", -50.0, 4, 1000, 4},
           {"not a number", std::nan(""), 3, 1000, 3},
           {"beyond the range", huge, 0, 1000, std::numeric_limits<std::uint64_t>::max()},
       }) {
    Limits limits;
    limits.agents_changed_percent = c.percent;
    limits.agents_changed_min = c.minimum;
    EXPECT_EQ(agents_changed_threshold(limits, c.total), c.threshold) << c.what;
  }
}

// Uses the default limits. For 250 agents the threshold is 25, so 25 pass and 26 trip; for 20
// agents the minimum of 10 decides, so 11 trip. The last case trips all three and fixes the order
// of the names.
TEST(ConnectionRunGuards, StrictComparisonsInFixedOrder) {
  struct Case {
    const char* what;
    std::uint64_t agents_changed;
    std::uint64_t agents_total;
    std::uint64_t hosts_losing_labels;
    std::uint64_t members_removed;
    std::vector<std::string> tripped;
  };
  using V = std::vector<std::string>;
  for (const auto& c : std::vector<Case>{
           {"nothing", 0, 0, 0, 0, V{}},
           {"every count at its limit", 25, 250, 50, 10, V{}},
           {"one agent above the share", 26, 250, 0, 0, V{"agents_changed"}},
           {"above the minimum of a small fleet", 11, 20, 0, 0, V{"agents_changed"}},
           {"hosts losing labels", 0, 0, 51, 0, V{"hosts_losing_labels"}},
           {"members removed", 0, 0, 0, 11, V{"members_removed"}},
           {"all three", 1000, 1000, 51, 11,
            V{"agents_changed", "hosts_losing_labels", "members_removed"}},
       }) {
    Effect effect;
    effect.agents_changed = c.agents_changed;
    effect.agents_total = c.agents_total;
    effect.hosts_losing_labels = c.hosts_losing_labels;
    effect.members_removed = c.members_removed;
    EXPECT_EQ(tripped_connection_run_guards(Limits{}, effect), c.tripped) << c.what;
  }
}

TEST(ConnectionRunApprover, AdminForOwnersSensitiveKeysAndRemovedMembers) {
  // A large number of changed agents and a changed key that no rule selects on still leave the
  // decision with the operator.
  Effect agents_only;
  agents_only.agents_changed = 500;
  agents_only.keys_changed = {"rack"};
  EXPECT_EQ(connection_run_approver(agents_only), "operator");

  // Each of these effects sets one field alone, so each condition is shown to be enough by itself.
  Effect owners;
  owners.owners_changed = 1;
  Effect sensitive;
  sensitive.sensitive_keys = {"env"};
  Effect members;
  members.members_removed = 1;
  for (const auto* effect : {&owners, &sensitive, &members})
    EXPECT_EQ(connection_run_approver(*effect), "admin");
}

TEST(ConnectionOwner, PrefixAndLowerCaseId) {
  // Parsed from upper-case digits: the key must come out in lower case, or one connection could
  // have two keys.
  const auto id = *core::Uuid::parse("0190C0DE-0000-7000-8000-0000000000AB");
  EXPECT_EQ(format_connection_owner(id), "connection/0190c0de-0000-7000-8000-0000000000ab");
}

}  // namespace
}  // namespace td::api::connections
