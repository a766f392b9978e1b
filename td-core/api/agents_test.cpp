/*
 * Pins how the agent API's records are read and written: query strings go through from_query, JSON
 * bodies through json_value and from_json, and answers through to_json. Refused inputs sit in
 * tables beside their full error text, and a loop names the input that failed. The texts are
 * compared whole and list members and enum names in declared order, so renaming or reordering
 * these in the header changes the strings expected here. The tests share no state and can run in
 * any order.
 */
#include "td-core/api/agents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"
#include "td-core/query.hpp"
#include "td-core/record.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

// The parse result is dereferenced without a check, so pass only well-formed UUID texts.
core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

// One table row: an input that must be refused and the whole error text it must give. The views
// point at string literals, which outlive the table.
struct Refusal {
  std::string_view input;
  std::string_view detail;
};

TEST(AgentFilterQuery, ReadsEachFilterAsOneText) {
  // `limit` and `sort` are not members of AgentFilterQuery; the read still succeeds, so the
  // filters can share a query string with other keys, such as the one AgentSortQuery reads.
  auto q = core::from_query<AgentFilterQuery>(
      "kind=vector,alloy&health=failed&selector=stage+in+(prod),!decommissioned&"
      "desired_revision=-3&pending_approval=false&limit=10&sort=host_name");
  ASSERT_TRUE(q.has_value()) << q.error().query_detail();
  // The comma stays inside the one text, since splitting is left to the handler.
  EXPECT_EQ(q->kind, "vector,alloy");
  EXPECT_EQ(q->health, "failed");
  // Each "+" is decoded to a space, while the parentheses, comma and "!" come through unchanged.
  EXPECT_EQ(q->selector, "stage in (prod),!decommissioned");
  EXPECT_EQ(q->desired_revision, -3);
  EXPECT_EQ(q->pending_approval, false);
  EXPECT_FALSE(q->applied_revision.has_value());
  // An empty value is a filter that is present and empty, not an absent one; an unset optional
  // would not equal "". For the integer filters below, an empty value is refused instead.
  EXPECT_EQ(core::from_query<AgentFilterQuery>("q=")->q, "");

  // The two long numbers lie one past either end of std::int64_t, which runs from
  // -9223372036854775808 to 9223372036854775807. A lone "-" counts as a bad digit, while empty
  // text has a message of its own. A repeated key is refused here, unlike in a JSON body, where
  // the last value wins.
  const Refusal cases[] = {
      {"pending_approval=1", "pending_approval: provided string was not `true` or `false`"},
      {"desired_revision=r12", "desired_revision: invalid digit found in string"},
      {"desired_revision=-", "desired_revision: invalid digit found in string"},
      {"applied_revision=", "applied_revision: cannot parse integer from empty string"},
      {"applied_revision=9223372036854775808",
       "applied_revision: number too large to fit in target type"},
      {"applied_revision=-9223372036854775809",
       "applied_revision: number too small to fit in target type"},
      {"kind=a&kind=b", "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    auto r = core::from_query<AgentFilterQuery>(c.input);
    // The assertion leaves the test when an input is accepted, because error() is read on the next
    // line.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().detail(), c.detail) << c.input;
  }
}

TEST(AgentBodies, Refusals) {
  // `data` is defaulted, which covers a missing key but not an explicit null. "[]" is taken as the
  // array form, where elements stand for members in order; it is too short because `type` has no
  // default.
  const Refusal action[] = {
      {"{}", "missing field `type`"},
      {R"({"type":"settings"})",
       "type: unknown variant `settings`, expected one of `SETTINGS`, `UPGRADE`, "
       "`REQUEST_DIAGNOSTICS`"},
      {R"({"type":"SETTINGS","data":null})", "data: invalid type: unit value, expected a map"},
      {R"({"type":"SETTINGS","data":[]})", "data: invalid type: sequence, expected a map"},
      {R"({"type":"SETTINGS","note":1})", "unknown field `note`, expected `type` or `data`"},
      {"[]", "invalid length 0, expected struct ActionBody with 2 elements"},
  };
  for (const auto& c : action) EXPECT_EQ(refusal<ActionBody>(c.input), c.detail) << c.input;
  const Refusal quarantine[] = {
      {"{}", "missing field `reason`"},
      {"[]", "invalid length 0, expected struct QuarantineBody with 1 element"},
      {R"({"reason":null})", "reason: invalid type: unit value, expected a string"},
      {R"({"reason":"swap","note":1})", "unknown field `note`, expected `reason`"},
  };
  for (const auto& c : quarantine) EXPECT_EQ(refusal<QuarantineBody>(c.input), c.detail) << c.input;
  EXPECT_EQ(refusal<DrainBody>(R"({"reason":"swap","note":1})"),
            "unknown field `note`, expected `reason`");
  // DrainBody has one member, so the second element is one too many; this gives a different text
  // from an array that is too short.
  EXPECT_EQ(refusal<DrainBody>(R"(["a","b"])"),
            "invalid length 2, expected fewer elements in array");
  // The error path joins the member and the map key, as in `labels.zone`, so a client can find the
  // bad entry.
  const Refusal approve[] = {
      {R"({"labels":{"zone":5}})", "labels.zone: invalid type: integer `5`, expected a string"},
      {R"({"labels":null})", "labels: invalid type: unit value, expected a map"},
      {R"({"label":{}})", "unknown field `label`, expected `labels`"},
  };
  for (const auto& c : approve) EXPECT_EQ(refusal<ApproveBody>(c.input), c.detail) << c.input;
  // `reason` is optional but not defaulted: an object may leave it out, yet the array form needs
  // its element, so two elements of three are too few. Positions in `ids` count from 0, so the 7
  // after one good id is reported at ids[1].
  const Refusal bulk[] = {
      {R"({"ids":[]})", "missing field `action`"},
      {R"({"action":"forget"})", "missing field `ids`"},
      {R"({"action":"forget","ids":["x"]})",
       R"(ids[0]: invalid value: string "x", expected a formatted UUID string)"},
      {R"({"action":"forget","ids":["0190a5e0-1234-7abc-8def-0123456789ab",7]})",
       "ids[1]: invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"action":"delete","ids":[]})",
       "action: unknown variant `delete`, expected one of `approve`, `quarantine`, `release`, "
       "`forget`"},
      {R"({"action":"forget","ids":[],"force":true})",
       "unknown field `force`, expected one of `action`, `ids`, `reason`"},
      {R"(["quarantine",[]])", "invalid length 2, expected struct AgentBulk with 3 elements"},
  };
  for (const auto& c : bulk) EXPECT_EQ(refusal<AgentBulk>(c.input), c.detail) << c.input;
}

TEST(AgentBodies, AcceptedForms) {
  auto plain = core::from_json<ActionBody>(json_value(R"({"type":"SETTINGS"})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->data.empty());
  // The parsed body keeps a repeated key's last value.
  EXPECT_EQ(
      core::from_json<ActionBody>(json_value(R"({"type":"SETTINGS","type":"UPGRADE"})"))->type,
      AgentActionType::upgrade);
  auto with_data = core::from_json<ActionBody>(json_value(
      R"({"type":"REQUEST_DIAGNOSTICS","data":{"zeta":1,"additional_metrics":["CPU"]}})"));
  ASSERT_TRUE(with_data.has_value());
  // Keys keep the order they arrived in; sorting would put `additional_metrics` before `zeta`.
  EXPECT_EQ(core::to_json(with_data->data), R"({"zeta":1,"additional_metrics":["CPU"]})");

  // The only member of each record is defaulted, so an empty array reads the same as an empty
  // object.
  for (std::string_view body : {"{}", "[]"}) {
    auto drain = core::from_json<DrainBody>(json_value(body));
    ASSERT_TRUE(drain.has_value()) << body;
    EXPECT_FALSE(drain->reason.has_value());
    auto approve = core::from_json<ApproveBody>(json_value(body));
    ASSERT_TRUE(approve.has_value()) << body;
    EXPECT_TRUE(approve->labels.empty());
  }
  // Null is accepted because this `reason` is optional; the plain string in QuarantineBody refuses
  // it.
  EXPECT_FALSE(core::from_json<DrainBody>(json_value(R"({"reason":null})"))->reason.has_value());
  auto approve = core::from_json<ApproveBody>(json_value(R"({"labels":{"zone":"b","rack":"a"}})"));
  ASSERT_TRUE(approve.has_value());
  EXPECT_EQ(approve->labels, (std::map<std::string, std::string>{{"rack", "a"}, {"zone", "b"}}));

  // The full array form: elements follow the order of the fields in describe(), here action, ids,
  // reason.
  auto bulk = core::from_json<AgentBulk>(
      json_value(R"(["quarantine",["0190a5e0-1234-7abc-8def-0123456789ab"],"disk swap"])"));
  ASSERT_TRUE(bulk.has_value()) << bulk.error().detail();
  EXPECT_EQ(bulk->action, AgentBulkAction::quarantine);
  EXPECT_EQ(bulk->ids, (std::vector{uuid("0190a5e0-1234-7abc-8def-0123456789ab")}));
  EXPECT_EQ(bulk->reason, "disk swap");
}

TEST(DesktopHolderKind, ReadsNameOrOneKeyMap) {
  // The enumerator ends in an underscore because `case` is a C++ keyword; the text read is plain
  // "case". A bare name and a one-key map holding null are two forms of the same value.
  EXPECT_EQ(*core::from_json<DesktopHolderKind>(json_value(R"("case")")), DesktopHolderKind::case_);
  EXPECT_EQ(*core::from_json<DesktopHolderKind>(json_value(R"({"manual":null})")),
            DesktopHolderKind::manual);
  const Refusal cases[] = {
      {"7", "invalid type: integer `7`, expected string or map"},
      {R"("Trial")",
       "unknown variant `Trial`, expected one of `monitor`, `manual`, `case`, `session`, `trial`"},
      {R"({"manual":1})", "manual: invalid type: integer `1`, expected unit"},
      {R"({"manual":null,"trial":null})", "invalid value: map, expected map with a single key"},
  };
  // A runner's report, not a request body: the one-key map form stays.
  for (const auto& c : cases)
    EXPECT_EQ(refusal<DesktopHolderKind>(c.input, core::ReadOptions{}), c.detail) << c.input;
}

// A record made for these tests, so that both enumerations are read through from_query. Its
// members are optional so that a case can give one key alone.
struct QueryValues {
  std::optional<AgentLogLevel> level;
  std::optional<PipelineAgentKind> kind;
  static constexpr auto describe() {
    return core::record<QueryValues>("QueryValues", {}, core::field("level", &QueryValues::level),
                                     core::field("kind", &QueryValues::kind));
  }
};

TEST(AgentQueryEnumerations, ReadByExactName) {
  // Log levels are spelled in upper case and pipeline kinds in lower case, and matching is exact,
  // so "warn" is refused below. An empty value is looked up as a name and refused, not treated as
  // absent.
  auto r = core::from_query<QueryValues>("level=WARN&kind=logstash");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->level, AgentLogLevel::warn);
  EXPECT_EQ(r->kind, PipelineAgentKind::logstash);
  const Refusal cases[] = {
      {"level=warn",
       "level: unknown variant `warn`, expected one of `ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE`"},
      {"level=",
       "level: unknown variant ``, expected one of `ERROR`, `WARN`, `INFO`, `DEBUG`, "
       "`TRACE`"},
      // alloy is an agent kind, but not one whose pipelines are listed.
      {"kind=alloy",
       "kind: unknown variant `alloy`, expected one of `vector`, `telegraf`, `logstash`"},
  };
  for (const auto& c : cases) {
    auto q = core::from_query<QueryValues>(c.input);
    ASSERT_FALSE(q.has_value()) << c.input;
    EXPECT_EQ(q.error().detail(), c.detail) << c.input;
  }
}

// A minimal row for AgentPage, with its own describe() so that the page's items can be written as
// nested records.
struct Row {
  std::string name;
  static constexpr auto describe() {
    return core::record<Row>("Row", {}, core::field("name", &Row::name));
  }
};

TEST(AgentAnswers, WrittenForms) {
  // 1,767,323,045 seconds are 20,455 days and 11,045 seconds after the epoch, which is 03:04:05 on
  // 2 January 2026. A whole second is written without a fraction.
  AgentDrainState drain{DrainState::draining, core::Timestamp(std::chrono::seconds(1'767'323'045)),
                        std::nullopt, 2};
  EXPECT_EQ(core::to_json(drain),
            R"({"state":"draining","since":"2026-01-02T03:04:05Z","reason":null,"holds":2})");
  // `total` is 3 beside two rows because it counts every match, not the rows of this page. The
  // absent cursor is written as null rather than left out.
  AgentPage<Row> last{3, {{"a"}, {"b"}}, std::nullopt};
  EXPECT_EQ(core::to_json(last),
            R"({"total":3,"items":[{"name":"a"},{"name":"b"}],"next_cursor":null})");
  AgentPage<Row> none{0, {}, std::nullopt};
  EXPECT_EQ(core::to_json(none), R"({"total":0,"items":[],"next_cursor":null})");
  // The values are given by position, so reordering the members of ReportPod changes what they
  // mean here.
  EXPECT_EQ(core::to_json(ReportPod{"vector-0", "u-1", true, 3}),
            R"({"name":"vector-0","uid":"u-1","ready":true,"restarts":3})");
  EXPECT_EQ(core::to_json(DeliveryCounts{}), R"({"desired":0,"applied":0})");
}

}  // namespace
}  // namespace td::api
