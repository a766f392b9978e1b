// The AgentInstance record of one stored agent row and the view context.

#include "td-api/views/agent_instances.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using std::chrono::seconds;
namespace json = boost::json;

// Dereferences the parse result unchecked, so the literals given to it must be valid timestamps.
core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

// The smallest row the builder takes: never seen, not approved and with no facts. The ids are
// fixed, so separate calls agree and `row().id` or `row().host_id` can serve as a context key.
store::AgentInstance row(core::AgentKind kind = core::AgentKind::vector) {
  store::AgentInstance r;
  r.id = *Uuid::parse("0190a1b2-0000-7000-8000-000000000001");
  r.host_id = *Uuid::parse("0190a1b2-0000-7000-8000-0000000000aa");
  r.kind = kind;
  r.external_id = "ext-1";
  r.enrolled_at = at("2026-01-01T00:00:00Z");
  r.facts = json::object();
  return r;
}

// Goes through the written text, because only there does a member that is null differ from one
// that is left out.
json::object written(const api::AgentInstance& record) {
  return json::parse(core::to_json(record)).as_object();
}

// Compares the whole text, so a change of member order fails as well as a change of value. Some
// unset members are written as null, such as `version`, while `runner`, `drain`, `upgrade` and
// `connector` are left out altogether.
TEST(AgentInstanceRecord, MembersInOrderWithNullsAndOmissions) {
  AgentViewContext context;
  context.now = at("2026-01-02T00:00:00Z");
  context.hosts[row().host_id] = "web-1";
  context.availabilities[row().host_id] = core::HostAvailability::intermittent;
  const auto record = build_agent_instance_record(row(), context);
  EXPECT_EQ(
      core::to_json(record),
      R"({"id":"0190a1b2-0000-7000-8000-000000000001","host_id":"0190a1b2-0000-7000-8000-0000000000aa",)"
      R"("host_name":"web-1","host_availability":"intermittent","kind":"vector","external_id":"ext-1",)"
      R"("version":null,"minimum_supported_version":"0.58.0","assurance":"low",)"
      R"("identity_subject":null,"identity_not_after":null,"health":"pending","health_message":null,)"
      R"("sync":"updating","sync_reason":null,"desired":{"hash":null,"revision":null,"at":null},)"
      R"("served":{"hash":null,"revision":null,"at":null},)"
      R"("applied":{"hash":null,"revision":null,"at":null},"pin_id":null,"rollout_id":null,)"
      R"("enrolled_at":"2026-01-01T00:00:00Z","approved_at":null,"pending_approval":true,)"
      R"("quarantined":false,"quarantine_reason":null,"baseline_health":null,"last_seen_at":null,)"
      R"("forget_at":null,"last_source_ip":null,"statistics":{},"flags":[]})");
}

// The empty context shows the defaults that stand in for a host the maps do not know. The minimum
// version depends on the kind alone, and a kind without one omits the member instead of writing
// null.
TEST(AgentInstanceRecord, AMissingHostAndTheKindsMinimum) {
  const AgentViewContext context;
  auto record = build_agent_instance_record(row(core::AgentKind::telegraf), context);
  EXPECT_EQ(record.host_name, "");
  EXPECT_EQ(record.host_availability, core::HostAvailability::always_on);
  EXPECT_EQ(record.minimum_supported_version, "1.39.0");
  record = build_agent_instance_record(row(core::AgentKind::taldrin_agent), context);
  EXPECT_FALSE(record.minimum_supported_version.has_value());
  EXPECT_FALSE(written(record).contains("minimum_supported_version"));
}

// Only the first case has a desired revision and equal hashes. Each of the others breaks one
// condition, so a dropped condition in the builder shows up as a wrong served revision.
TEST(AgentInstanceRecord, TheServedRevisionIsTheDesiredOneOnlyWhileItIsServed) {
  struct Case {
    std::optional<std::int64_t> desired_revision;
    std::optional<store::Bytes> desired;
    std::optional<store::Bytes> served;
    std::optional<std::int64_t> served_revision;
  };
  // The second byte checks that hex output keeps its leading zero: ab 01 becomes "ab01", not
  // "ab1".
  const store::Bytes a{0xab, 0x01}, b{0xcd};
  const Case cases[] = {
      {4, a, a, 4},
      {std::nullopt, a, a, std::nullopt},  // no desired revision known
      {4, a, b, std::nullopt},             // serves another artifact
      {4, a, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = row();
    r.desired_revision_id = c.desired_revision;
    r.desired_artifact = c.desired;
    r.served_artifact = c.served;
    const auto record = build_agent_instance_record(r, {});
    EXPECT_EQ(record.served.revision, c.served_revision);
    // The desired hash is the same in all cases, since it depends neither on the revision nor on
    // what is served.
    EXPECT_EQ(record.desired.hash, "ab01");
  }
}

// In the first facts, "2" is text and 1.5 a fraction, so only 3 remains. In the second, -1 is a
// valid signed number and is kept, while 18446744073709551615 lies above the signed maximum and is
// dropped.
TEST(AgentInstanceRecord, StatisticsTakeOnlyWholeNumbers) {
  auto r = row();
  r.facts = json::parse(R"({"statistics": {"errors": 3, "warnings": "2", "metrics": 1.5}})");
  EXPECT_EQ(core::to_json(build_agent_instance_record(r, {}).statistics), R"({"errors":3})");
  r.facts = json::parse(R"({"statistics": {"errors": -1, "metrics": 18446744073709551615}})");
  EXPECT_EQ(core::to_json(build_agent_instance_record(r, {}).statistics), R"({"errors":-1})");
}

// With 30 days kept, a base of 1 January gives 31 January, 5 January gives 4 February and 10
// January gives 9 February. The fourth case has a resume before the last contact, which must not
// pull the time back.
TEST(AgentInstanceRecord, ForgetTimeCountsFromTheLaterOfLastSeenAndShardResume) {
  struct Case {
    std::optional<std::string> last_seen;
    std::optional<std::string> resumed;
    std::string forget_at;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "2026-01-31T00:00:00Z"},  // never seen: from enrollment
      {"2026-01-05T00:00:00Z", std::nullopt, "2026-02-04T00:00:00Z"},
      {"2026-01-05T00:00:00Z", "2026-01-10T00:00:00Z", "2026-02-09T00:00:00Z"},
      {"2026-01-05T00:00:00Z", "2026-01-02T00:00:00Z", "2026-02-04T00:00:00Z"},
      {std::nullopt, "2026-01-10T00:00:00Z", "2026-02-09T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto r = row();
    if (c.last_seen) r.last_seen_at = at(*c.last_seen);
    AgentViewContext context;
    context.retention = SilentWindow{c.resumed ? std::optional(at(*c.resumed)) : std::nullopt,
                                     std::chrono::days(30)};
    const auto record = build_agent_instance_record(r, context);
    // Has to be an ASSERT: the next line dereferences the value.
    ASSERT_TRUE(record.forget_at.has_value());
    EXPECT_EQ(core::format_rfc3339(*record.forget_at), c.forget_at);
  }
  // Without a window there is no forget time, although the row has an enrollment time to count
  // from.
  EXPECT_FALSE(build_agent_instance_record(row(), {}).forget_at.has_value());
}

// The baseline health is put into the context by hand here, to show that the builder copies it
// along with the rollout id.
TEST(AgentInstanceRecord, PinAndRolloutComeFromTheContext) {
  const auto pin = Uuid::v7();
  const auto rollout = Uuid::v7();
  AgentViewContext context;
  context.pins[row().id] = pin;
  context.rollouts[row().id] = {rollout, core::Health::degraded};
  const auto record = written(build_agent_instance_record(row(), context));
  EXPECT_EQ(record.at("pin_id"), json::value(pin.to_string()));
  EXPECT_EQ(record.at("rollout_id"), json::value(rollout.to_string()));
  EXPECT_EQ(record.at("baseline_health"), "degraded");
}

// One row and one context are changed step by step, so each block builds on the values set before
// it.
TEST(AgentInstanceRecord, ARunnersFactsDrainAndOnlineTime) {
  auto r = row(core::AgentKind::taldrin_agent);
  r.version = "0.9.0";
  // `test_api` is text here and reads as 0, which is why the message about an old runner appears.
  // `live` is null and must not be copied, and `explore.desktop` makes `untrusted_desktop` true
  // without a mark of its own.
  r.facts = json::parse(
      R"({"test_api": "2", "browser": {"available": true}, "live": null, "paired_by": "u",)"
      R"( "explore": {"desktop": true}, "load": {"monitors": {"busy": 0, "total": 1}}})");
  r.drained_at = at("2026-01-03T00:00:00Z");
  r.drain_reason = "upgrade";
  AgentViewContext context;
  context.hosts[r.host_id] = "win-01";
  context.now = at("2026-01-04T00:03:00Z");
  // Exactly 180 seconds of silence already counts as offline; the 179 seconds further down still
  // count as online.
  r.last_seen_at = context.now - seconds(180);
  auto record = build_agent_instance_record(r, context);
  ASSERT_TRUE(record.runner.has_value());
  EXPECT_EQ(core::to_json_text(*record.runner),
            R"({"browser":{"available":true},"explore":{"desktop":true},)"
            R"("load":{"monitors":{"busy":0,"total":1}},"admin_desktop":false,)"
            R"("untrusted_desktop":true,"online":false,"paired":true,"test_api":0,)"
            R"("too_old":"taldrin-agent 0.9.0 on win-01 is older than this server's test API 1; )"
            R"(upgrade it"})");
  // The context has no holds for this agent yet, so the drain must read as finished with zero
  // holds.
  ASSERT_TRUE(record.drain.has_value());
  EXPECT_EQ(record.drain->state, api::DrainState::drained);
  EXPECT_EQ(record.drain->holds, 0);

  r.last_seen_at = context.now - seconds(179);
  // One hold is enough to turn the same drained row back to draining.
  context.holds[r.id] = 1;
  record = build_agent_instance_record(r, context);
  EXPECT_EQ(record.runner->at("online"), true);
  EXPECT_EQ(record.drain->state, api::DrainState::draining);
  EXPECT_EQ(record.drain->holds, 1);
  EXPECT_EQ(written(record).at("drain").as_object(),
            json::parse(R"({"state":"draining","since":"2026-01-03T00:00:00Z","reason":"upgrade",)"
                        R"("holds":1})")
                .as_object());
  // The lasting mark holds when the runner later reports that it no longer
  // explores desktop apps.
  r.facts = json::parse(
      R"({"explore": {"sessions": 1, "desktop": false}, "untrusted_desktop": true,)"
      R"( "untrusted_desktop_since": "2026-01-02T00:00:00Z"})");
  // The new facts replace the old ones entirely, so `paired_by` is gone too, which the check on
  // `paired` below uses.
  record = build_agent_instance_record(r, context);
  EXPECT_EQ(record.runner->at("untrusted_desktop"), true);
  EXPECT_EQ(record.runner->at("untrusted_desktop_since"), "2026-01-02T00:00:00Z");
  // Paired only while paired_by holds a value.
  EXPECT_EQ(record.runner->at("paired"), false);
  // An explicit null is a separate case from a missing key, and both must read as unpaired.
  r.facts.as_object()["paired_by"] = nullptr;
  EXPECT_EQ(build_agent_instance_record(r, context).runner->at("paired"), false);
  // Other kinds have no runner facts.
  EXPECT_FALSE(build_agent_instance_record(row(), context).runner.has_value());
}

// The first facts hold the upgrade details as plain text, which is ignored even though it looks
// like a state. The pod is known there as well, but without a connector id no connector is shown.
TEST(AgentInstanceRecord, UpgradeAndConnectorFromTheFacts) {
  auto r = row();
  r.facts = json::parse(R"({"upgrade_details": "UPG_FAILED", "pod": "vector-0", "workload": 3})");
  auto record = build_agent_instance_record(r, {});
  EXPECT_FALSE(record.upgrade.has_value());
  EXPECT_FALSE(record.connector.has_value());
  r.connector_id = Uuid::v7();
  r.facts =
      json::parse(R"({"upgrade_details": {"target_version": "9.1.0", "state": "UPG_FAILED",)"
                  R"( "metadata": {"error_msg": "no space"}}, "pod": "vector-0", "workload": 3})");
  record = build_agent_instance_record(r, {});
  ASSERT_TRUE(record.upgrade.has_value());
  EXPECT_EQ(core::to_json(*record.upgrade),
            R"({"target_version":"9.1.0","state":"UPG_FAILED","error":"no space"})");
  ASSERT_TRUE(record.connector.has_value());
  EXPECT_EQ(record.connector->pod, "vector-0");
  // The workload is the number 3, which is dropped and not turned into text, while the pod beside
  // it is kept.
  EXPECT_FALSE(record.connector->workload.has_value());
}

}  // namespace
}  // namespace td::api::views
