// The pure rules of the Fleet endpoints: health from the reported status,
// coverage of a policy's inputs by units, the poll duration, which pending
// actions a check-in hands out, the host labels of an agent's metadata and
// the error body.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/fleet/checkin.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/agent/fleet/state.hpp"
#include "td-core/record/core.hpp"

namespace td::api::agent::fleet {
namespace {

using namespace std::chrono_literals;

TEST(FleetHealth, FollowsTheStatusInAnyLetterCase) {
  // Besides mixed letter case, the table pins the fallback: an unknown word, an empty status and a
  // known word with an extra letter are all pending.
  const std::vector<std::pair<std::string, core::Health>> cases = {
      {"Online", core::Health::healthy},    {"HEALTHY", core::Health::healthy},
      {"degraded", core::Health::degraded}, {"Error", core::Health::failed},
      {"FAILED", core::Health::failed},     {"starting", core::Health::pending},
      {"", core::Health::pending},          {"onlinex", core::Health::pending},
  };
  for (const auto& [status, health] : cases)
    EXPECT_EQ(agent_health_from_status(status), health) << status;
}

// Coverage looks only at unit ids, so the component id and the unit status are fixed and each case
// varies just the ids.
FleetComponent component_with_units(std::vector<std::string> unit_ids) {
  FleetComponent c;
  c.id = "filestream-default";
  for (auto& id : unit_ids) c.units.push_back(FleetUnit{std::move(id), {}, "HEALTHY", {}});
  return c;
}

TEST(FleetPolicyInputs, AreCoveredByUnitsEndingWithThemOrHoldingThemAfterAHyphen) {
  const std::vector<std::string> inputs = {"logs-1", "metrics-2"};
  struct Case {
    std::vector<std::string> units;
    bool covered;
  };
  // A case is covered only if both inputs are. In the first row "logs-1" matches as an ending and
  // "metrics-2" after a hyphen with more text behind it; the row with a single unit fails because
  // nothing covers "metrics-2".
  const std::vector<Case> cases = {
      {{"filestream-default-logs-1", "system/metrics-default-metrics-2-x"}, true},
      {{"xlogs-1", "a-metrics-2"}, true},   // a plain suffix counts
      {{"logs-1x", "a-metrics-2"}, false},  // neither a suffix nor after a hyphen
      {{"filestream-default-logs-1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<FleetComponent> components{component_with_units(c.units)};
    EXPECT_EQ(inputs_covered_by_units(components, inputs), c.covered)
        << ::testing::PrintToString(c.units);
  }
  // With no components the answer depends on the inputs alone: nothing to cover is true, anything
  // to cover is false.
  EXPECT_TRUE(inputs_covered_by_units({}, {}));
  EXPECT_FALSE(inputs_covered_by_units({}, inputs));
}

TEST(FleetPolicyInputs, AreTheStringIdsOfTheInputsArray) {
  // The numeric id and the entry without an id are passed over without ending the scan, so "c" is
  // still found.
  EXPECT_EQ(policy_input_ids(R"({"inputs":[{"id":"a"},{"id":7},{"name":"b"},{"id":"c"}]})"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(policy_input_ids("not json").empty());
  // Settings nested deeper than outside input may be still leave the
  // inputs found.
  std::string deep = R"({"inputs":[{"id":"a","streams":)";
  // Forty levels exceed Boost.JSON's default depth of 32, so this fails if the raised limit is
  // lost. Both loops must run equally often, or the text is malformed and yields no ids for
  // another reason.
  for (int i = 0; i < 40; ++i) deep += R"({"x":)";
  deep += "1";
  for (int i = 0; i < 40; ++i) deep += "}";
  deep += "}]}";
  EXPECT_EQ(policy_input_ids(deep), std::vector<std::string>{"a"});
  // Valid JSON of the wrong shape gives no ids either: here inputs is an object, and below the top
  // level is an array.
  EXPECT_TRUE(policy_input_ids(R"({"inputs":{"id":"a"}})").empty());
  EXPECT_TRUE(policy_input_ids("[1]").empty());
}

TEST(FleetPolicyUpgrade, MatchesOnlyTheVersionTheAgentRuns) {
  const std::string asks = R"({"upgrade":{"version":"8.16.0"}})";
  // A policy that asks for no upgrade matches even when the agent's version is unknown; once it
  // asks for one, an unknown version is a mismatch.
  EXPECT_TRUE(policy_upgrade_version_matches(R"({"inputs":[]})", std::nullopt));
  EXPECT_TRUE(policy_upgrade_version_matches(asks, std::string("8.16.0")));
  EXPECT_FALSE(policy_upgrade_version_matches(asks, std::string("8.15.0")));
  EXPECT_FALSE(policy_upgrade_version_matches(asks, std::nullopt));
}

TEST(FleetPollDuration, IsTheShorterTimeoutLessFiveSeconds) {
  struct Case {
    std::optional<std::string> agent;
    core::Duration settings;
    core::Duration expected;
  };
  const core::Duration default_poll{240, 0};
  // "5m0s" is 300 s, so it loses to 240 s and also to 60 s, giving 235 s and 55 s. "7.5s" wins and
  // keeps its half second, while "3s" and "4.9s" fall below the 5 seconds taken off and give zero.
  const std::vector<Case> cases = {
      {"5m0s", default_poll, {235, 0}}, {std::nullopt, default_poll, {235, 0}},
      {"3s", default_poll, {0, 0}},     {"7.5s", default_poll, {2, 500'000'000}},
      {"5m0s", {60, 0}, {55, 0}},       {"not a duration", default_poll, {235, 0}},
      {"4.9s", default_poll, {0, 0}},
  };
  for (const auto& c : cases) {
    // Seconds and nanoseconds are checked separately, so a lost or leftover fraction shows up as
    // its own failure.
    const auto got = fleet_poll_duration(c.agent, c.settings);
    EXPECT_EQ(got.seconds, c.expected.seconds) << c.agent.value_or("(none)");
    EXPECT_EQ(got.nanos, c.expected.nanos) << c.agent.value_or("(none)");
  }
}

// Every action gets its own id, because the due actions are compared by id. Delivery time, error
// and policy sequence are left for the test to set.
store::AgentAction action(std::string type) {
  store::AgentAction a;
  a.id = core::Uuid::v7();
  a.type = std::move(type);
  return a;
}

TEST(FleetDueActions, HoldBackFreshDeliveriesFailuresAndAppliedPolicies) {
  // One fixed time serves both for the delivery times and for the call, so the ages are exact
  // however long the test takes.
  const core::Timestamp now = core::now();
  auto fresh = action("SETTINGS");
  // At 200 seconds the delivery is still fresh and held back; the one below, at 301 seconds, is
  // handed out again.
  fresh.delivered_at = now - 200s;
  auto stale = action("SETTINGS");
  stale.delivered_at = now - 301s;
  auto failed = action("UPGRADE");
  failed.ack_error = "disk full";
  auto never = action("UNENROLL");
  // Delivered 400 seconds ago, so age alone would not hold it back. Whether it is due depends on
  // the revision the agent reports.
  auto applied = action("POLICY_CHANGE");
  applied.policy_seq = 7;
  applied.delivered_at = now - 400s;
  // Its sequence 3 is below every reported revision in the table, yet it stays due in each case
  // because it was never delivered.
  auto undelivered_policy = action("POLICY_CHANGE");
  undelivered_policy.policy_seq = 3;
  const std::vector<store::AgentAction> pending = {fresh, stale,   failed,
                                                   never, applied, undelivered_policy};

  // Reduces actions to their ids in order, so the comparison also checks that the order of the
  // pending list is kept.
  auto ids = [](const std::vector<store::AgentAction>& actions) {
    std::vector<core::Uuid> out;
    for (const auto& a : actions) out.push_back(a.id);
    return out;
  };
  struct Case {
    std::optional<std::int64_t> revision;
    std::vector<core::Uuid> expected;
  };
  // Revisions 7 and 8 have reached sequence 7 and drop the applied policy; revision 6 or no
  // revision brings it back. The fresh and the failed action appear in no row.
  const std::vector<Case> cases = {
      {7, {stale.id, never.id, undelivered_policy.id}},
      {8, {stale.id, never.id, undelivered_policy.id}},
      {6, {stale.id, never.id, applied.id, undelivered_policy.id}},
      {std::nullopt, {stale.id, never.id, applied.id, undelivered_policy.id}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(select_due_actions(pending, c.revision, now)), c.expected)
        << c.revision.value_or(-1);
}

TEST(FleetHostLabels, FoldTheLinuxFamiliesAndTheArchitectureNames) {
  struct Case {
    std::string metadata;
    std::map<std::string, std::string> labels;
  };
  // The top-level os family wins over the one under host, and a top-level family of the wrong kind
  // gives no label rather than falling back. Folding is case-sensitive, so "Debian" passes through
  // unchanged, as does the unlisted architecture "riscv64".
  const std::vector<Case> cases = {
      {R"({"host":{"os":{"family":"redhat"},"architecture":"x86_64"}})",
       {{"os", "linux"}, {"arch", "amd64"}}},
      {R"({"os":{"family":"freebsd"},"host":{"os":{"family":"debian"}}})", {{"os", "freebsd"}}},
      {R"({"os":{"family":7},"host":{"os":{"family":"debian"}}})", {}},
      {R"({"host":{"os":{"family":"darwin"},"architecture":"aarch64"}})",
       {{"os", "darwin"}, {"arch", "arm64"}}},
      {R"({"host":{"os":{"family":"Debian"},"architecture":"riscv64"}})",
       {{"os", "Debian"}, {"arch", "riscv64"}}},
      {R"({"os":{}})", {}},
      {"null", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_os_labels(boost::json::parse(c.metadata)), c.labels) << c.metadata;
}

TEST(FleetSourceAddress, TrustsForwardedAddressesOnlyFromTheConfiguredProxies) {
  // The parse result is dereferenced unchecked, so addresses passed here must be valid literals.
  const auto ip = [](std::string_view text) { return *IpAddress::parse(text); };
  const std::vector<IpNetwork> proxies = {*IpNetwork::parse("10.0.0.0/8")};
  struct Case {
    const char* name;
    std::optional<IpAddress> peer;
    std::optional<std::string> forwarded_for;
    std::optional<IpAddress> source;
  };
  const std::vector<Case> cases = {
      {"no peer", std::nullopt, "192.0.2.7", std::nullopt},
      {"a direct caller", ip("192.0.2.1"), "198.51.100.9", ip("192.0.2.1")},
      {"behind the proxy", ip("10.0.0.2"), "198.51.100.9, 10.1.1.1", ip("198.51.100.9")},
      {"every forwarded one a proxy", ip("10.0.0.2"), "10.3.3.3", ip("10.0.0.2")},
      {"behind the proxy without the header", ip("10.0.0.2"), std::nullopt, std::nullopt},
      {"an unreadable header", ip("10.0.0.2"), "198.51.100.9\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> view;
    // The view points into the case's own string, which outlives the call.
    if (c.forwarded_for) view = *c.forwarded_for;
    EXPECT_EQ(agent_source_address(c.peer, proxies, view), c.source);
  }
}

TEST(FleetErrorBody, CarriesStatusReasonPhraseAndDetailOnly) {
  EXPECT_EQ(
      core::to_json(make_fleet_error(
          make_api_error(401, "auth.unauthenticated", "missing or invalid credentials"))),
      R"({"statusCode":401,"error":"Unauthorized","message":"missing or invalid credentials"})");
  // Status 599 has no standard reason phrase and no message is set, so both fall back to generic
  // words. The code "x" must not show up in the body, just as "auth.unauthenticated" does not
  // above.
  ApiError bare;
  bare.status = 599;
  bare.code = "x";
  EXPECT_EQ(core::to_json(make_fleet_error(bare)),
            R"({"statusCode":599,"error":"Error","message":"error"})");
}

TEST(FleetRecords, CheckinBodiesNeedIdsOnComponentsAndUnits) {
  auto read = [](std::string_view text) {
    return core::from_json<FleetCheckinRequest>(boost::json::parse(text));
  };
  auto ok =
      read(R"({"status":"online","components":[{"id":"c","units":[{"id":"u","type":"input"}]}],)"
           R"("policy_revision_idx":4,"unknown_member":true})");
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(ok) << ok.error().detail();
  // A unit without a status reads as an empty string, and the unknown member in the body is
  // ignored rather than refused.
  EXPECT_EQ(ok->components->front().units.front().status, "");
  EXPECT_EQ(ok->policy_revision_idx, 4);
  // The id is the one member whose absence is refused, first on a component and then on a unit.
  EXPECT_FALSE(read(R"({"components":[{"units":[]}]})"));
  EXPECT_FALSE(read(R"({"components":[{"id":"c","units":[{"status":"x"}]}]})"));
}

TEST(FleetRecords, ActionsLeaveOutAbsentTimes) {
  FleetAction a;
  a.id = "i";
  a.type = "SETTINGS";
  a.agent_id = "agent";
  // 250,000 microseconds after the epoch is a quarter of a second, written as ".25" without
  // trailing zeros. The expected text also shows that an empty input_type is still written, unlike
  // the absent times.
  a.created_at = format_fleet_time(core::Timestamp(std::chrono::microseconds(250'000)));
  a.data = boost::json::object{{"k", 1}};
  EXPECT_EQ(core::to_json(a),
            R"({"id":"i","type":"SETTINGS","agent_id":"agent",)"
            R"("created_at":"1970-01-01T00:00:00.25Z","input_type":"","data":{"k":1}})");
}

}  // namespace
}  // namespace td::api::agent::fleet
