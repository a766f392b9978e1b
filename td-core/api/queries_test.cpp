/*
 * Feeds query strings and JSON bodies to the record readers and compares what comes out with
 * expected values or exact refusal texts. Accepted input goes through `from_query` or `from_json`,
 * whose result is checked before its fields are read; refused input goes through `query_refusal`
 * or `refusal`, which give the message as text. The query tests cover lenient records, where
 * unknown keys pass, and the body tests cover strict ones, where they are refused. The message
 * wording is pinned word for word, so a change to a field name, field order or enumeration text in
 * a record shows up here.
 */
#include "td-core/api/queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/rollouts.hpp"
#include "td-core/api/secrets.hpp"
#include "td-core/json_read.hpp"
#include "td-core/query.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::query_refusal;
using testing::refusal;

TEST(QueryRecords, ValuesReadByTheirTypes) {
  // `after` is signed, so a minus sign reads; the unsigned `limit` refuses one in the test below.
  auto tap = core::from_query<TapReadQuery>("after=-1");
  ASSERT_TRUE(tap.has_value());
  EXPECT_EQ(tap->after, -1);

  // A bare `+` decodes to a space, while `%2B` decodes to a plus sign that the integer reader
  // takes as a sign, so `%2B5` gives 5. The limit is 2^64 - 1, the largest value the field holds.
  auto targets = core::from_query<TargetSetQuery>("q=web+1&offset=%2B5&limit=18446744073709551615");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->q, "web 1");
  EXPECT_EQ(targets->offset, 5u);
  EXPECT_EQ(targets->limit, UINT64_MAX);

  // Plain-text kinds read any text; the handler judges them.
  EXPECT_EQ(core::from_query<HostListQuery>("kind=widget")->kind, "widget");
  // The enumeration text is `vector`; the capital passes because this field is a plain string.
  EXPECT_EQ(core::from_query<RolloutListQuery>("agent_kind=Vector")->agent_kind, "Vector");
  // A key with nothing after `=` gives a present, empty string, not an unset option.
  EXPECT_EQ(core::from_query<AgentSummaryQuery>("kind=")->kind, "");

  // `cursor` is no field of this record and is skipped, so page keys can travel in the same query
  // string.
  auto history = core::from_query<SpecHistoryQuery>("kind=TestModule&path=a%2Fb.toml&cursor=x");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->kind, core::SpecKind::TestModule);
  EXPECT_EQ(history->path, "a/b.toml");

  // The texts in `EnumText` stand without their enumerators, so both lists have to keep the same
  // order; these checks fail if `served` or `buffer_bytes` slips out of place.
  auto pipeline = core::from_query<PipelineQuery>("which=served&measure=buffer_bytes&minutes=15");
  ASSERT_TRUE(pipeline.has_value());
  EXPECT_EQ(pipeline->which, ConfigWhich::served);
  EXPECT_EQ(pipeline->measure, Measure::buffer_bytes);
  EXPECT_EQ(pipeline->minutes, 15u);

  // Upper-case hex digits are accepted, and `to_string` gives them back in lower case.
  auto bindings = core::from_query<RoleBindingListQuery>(
      "subject_id=0190A5E0-1234-7ABC-8DEF-0123456789AB&due=true");
  ASSERT_TRUE(bindings.has_value());
  EXPECT_EQ(bindings->subject_id->to_string(), "0190a5e0-1234-7abc-8def-0123456789ab");
  EXPECT_EQ(bindings->due, true);

  // `from` and `to` are plain strings, so a word such as `head` reads as well as a number.
  auto diff = core::from_query<SpecDiffQuery>("from=12&to=head&format=unified");
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->from, "12");
  EXPECT_EQ(diff->format, DiffFormat::unified);
  // The key is `field` but the member is `field_name`: a member called `field` would hide the
  // `field()` function that `describe` calls. A negative count of hours is read as it stands.
  EXPECT_EQ(core::from_query<AgentHistoryQuery>("field=health&hours=-3")->hours, -3);
  EXPECT_EQ(core::from_query<MonitorListQuery>("status=unplaced")->status, MonitorStatus::unplaced);
  // An unset option does not equal false, so this also proves that the key was read.
  EXPECT_EQ(core::from_query<ChangeSetDiffQuery>("rendered=false")->rendered, false);
  // With no key at all the option stays unset, unlike the empty `kind=` above.
  EXPECT_FALSE(core::from_query<OidcLoginQuery>("")->return_to.has_value());
}

TEST(QueryRecords, Refusals) {
  // `detail` owns its text because the helper returns a fresh string; `expected` can be a view
  // since it points at a literal.
  struct Case {
    std::string detail;
    std::string_view expected;
  };
  // A bad value is reported behind its key, while a missing or duplicate field has no such prefix.
  // The numbers sit just outside their types: 4294967296 is 2^32, one above the 32-bit unsigned
  // maximum, and -2147483649 is one below the 32-bit signed minimum. A minus sign on an unsigned
  // field counts as an invalid digit, not as too small. `minutes` without `=` reads like
  // `minutes=`.
  const Case cases[] = {
      {query_refusal<TargetSetQuery>("limit=-1"), "limit: invalid digit found in string"},
      {query_refusal<TargetSetQuery>("offset=1x"), "offset: invalid digit found in string"},
      {query_refusal<PipelineQuery>("minutes="), "minutes: cannot parse integer from empty string"},
      {query_refusal<PipelineQuery>("minutes"), "minutes: cannot parse integer from empty string"},
      {query_refusal<PipelineQuery>("minutes=4294967296"),
       "minutes: number too large to fit in target type"},
      {query_refusal<TapReadQuery>("after=-2147483649"),
       "after: number too small to fit in target type"},
      {query_refusal<PipelineQuery>("which="),
       "which: unknown variant ``, expected one of `desired`, `served`, `applied`"},
      {query_refusal<PipelineQuery>("measure=latency"),
       "measure: unknown variant `latency`, expected one of `received`, `sent`, `discarded`, "
       "`errors`, `buffer_events`, `buffer_bytes`, `utilization`"},
      {query_refusal<PushQuery>("dry_run=1"), "dry_run: provided string was not `true` or `false`"},
      {query_refusal<SecretListQuery>("unset=TRUE"),
       "unset: provided string was not `true` or `false`"},
      {query_refusal<SpecHistoryQuery>("kind=Widget"),
       "kind: unknown variant `Widget`, expected one of `Layer`, `Route`, `Secret`, `Test`, "
       "`TestModule`, `Monitor`, `Suite`, `Usage`, `Workload`, `RolloutPolicy`, "
       "`ApprovalPolicy`, `Settings`, `Placement`, `Template`, `Targets`, `Pipeline`, "
       "`Attachment`, `Environment`"},
      {query_refusal<ChangeSetDiffQuery>("format=html"),
       "format: unknown variant `html`, expected `json` or `unified`"},
      {query_refusal<MonitorListQuery>("status=ok"),
       "status: unknown variant `ok`, expected one of `passed`, `failed`, `error`, `stale`, "
       "`unplaced`"},
      {query_refusal<SpecDiffQuery>("to=5"), "missing field `from`"},
      {query_refusal<SpecDiffQuery>("from=5"), "missing field `to`"},
      {query_refusal<DestinationsQuery>("team=web"), "missing field `owner`"},
      {query_refusal<AgentHistoryQuery>("hours=1"), "missing field `field`"},
      {query_refusal<LabelValuesQuery>("selector=a"), "missing field `key`"},
      {query_refusal<TenantListQuery>("state=a&state=b"), "duplicate field `state`"},
      {query_refusal<PlatformAuditQuery>("tenant_id=nope"),
       R"(tenant_id: invalid value: string "nope", expected a formatted UUID string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.detail, c.expected);
}

TEST(BindingReviewRead, ExpiresAtHasThreeStates) {
  // An absent key leaves `present` false.
  auto empty = core::from_json<BindingReview>(json_value("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->review_due.has_value());
  EXPECT_FALSE(empty->expires_at.present);
  // Null clears to the same unset state as absence for the plain option `review_due`, but the
  // tristate `expires_at` keeps the two apart: here the key was present and null.
  auto cleared =
      core::from_json<BindingReview>(json_value(R"({"review_due":null,"expires_at":null})"));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->review_due.has_value());
  EXPECT_TRUE(cleared->expires_at.is_null());
  // 01:00 at offset +01:00 is 00:00 UTC, so the value equals the instant written with `Z` below.
  auto set = core::from_json<BindingReview>(json_value(
      R"({"review_due":"2030-01-01T00:00:00Z","expires_at":"2031-01-01T01:00:00+01:00"})"));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->expires_at.value, core::parse_rfc3339("2031-01-01T00:00:00Z"));

  // The record is strict, so one unknown key refuses the body although `review_due` is valid.
  EXPECT_EQ(refusal<BindingReview>(R"({"review_due":"2030-01-01T00:00:00Z","note":"x"})"),
            "unknown field `note`, expected `review_due` or `expires_at`");
  EXPECT_EQ(refusal<BindingReview>(R"({"review_due":5})"),
            "review_due: invalid type: integer `5`, expected an RFC 3339 timestamp");
}

TEST(SmallBodies, TokenAndPinCreate) {
  // Roles keep their order and their duplicates: the second `viewer` is still there after reading.
  auto token = core::from_json<ServiceTokenCreate>(
      json_value(R"({"name":"ci","roles":["viewer","secret-admin","viewer"],"expires_at":null})"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token->roles, (std::vector<core::Role>{core::Role::viewer, core::Role::secret_admin,
                                                    core::Role::viewer}));
  EXPECT_FALSE(token->service_account_id.has_value());

  // The selector is held as raw JSON, so its short string form arrives as a string and is not
  // parsed here.
  auto pin = core::from_json<PinCreate>(
      json_value(R"({"revision":12,"reason":"freeze","agent_kinds":["vector","taldrin-agent"],)"
                 R"("selector":"env=prod","agent_id":null})"));
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->agent_kinds->size(), 2u);
  EXPECT_EQ(pin->selector->as_string(), "env=prod");

  struct Case {
    std::string detail;
    std::string_view expected;
  };
  // The index in `roles[1]` counts from zero and points at `owner`. A body may also be an array
  // with one element for each field, and optional fields do not shorten it: `["ci"]` has 1 of 4
  // and is refused. That message says `TokenCreate`, the name given in `describe`, not the C++
  // type name.
  const Case cases[] = {
      {refusal<ServiceTokenCreate>(R"({"roles":[]})"), "missing field `name`"},
      {refusal<ServiceTokenCreate>(R"({"name":"ci","roles":["viewer","owner"]})"),
       "roles[1]: unknown variant `owner`, expected one of `viewer`, `author`, `approver`, "
       "`operator`, `secret-admin`, `admin`"},
      {refusal<ServiceTokenCreate>(R"({"name":"ci","agent_kind":"vector"})"),
       "unknown field `agent_kind`, expected one of `name`, `service_account_id`, `roles`, "
       "`expires_at`"},
      {refusal<ServiceTokenCreate>(R"(["ci"])"),
       "invalid length 1, expected struct TokenCreate with 4 elements"},
      {refusal<PinCreate>(R"({"revision":12})"), "missing field `reason`"},
      {refusal<PinCreate>(R"({"revision":"12","reason":"r"})"),
       R"(revision: invalid type: string "12", expected i64)"},
      {refusal<PinCreate>(R"({"revision":1,"reason":"r","agent_kinds":["Vector"]})"),
       "agent_kinds[0]: unknown variant `Vector`, expected one of `telegraf`, `elastic-agent`, "
       "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {refusal<PinCreate>(R"({"revision":1,"reason":"r","agent_id":"x"})"),
       R"(agent_id: invalid value: string "x", expected a formatted UUID string)"},
      {refusal<PinCreate>(R"([1,"r"])"),
       "invalid length 2, expected struct PinCreate with 7 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.detail, c.expected);
}

}  // namespace
}  // namespace td::api
