/*
 * Pins the JSON form of the access records and the exact refusal texts of the request bodies. For
 * request bodies, read_body turns a text into either the record written back or "refused: " with
 * the message, so one comparison covers reading, defaults and writing. The answer records are
 * built in memory and compared with their written text, and scopes are also read back from theirs.
 */
#include "td-core/api/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::read_body;

// body can be a view because the rows that use this type hold string literals.
struct Case {
  std::string_view body;
  std::string outcome;
};

TEST(AccessRecords, MembershipAndServiceAccount) {
  // Values are not coerced: the string "true" and null are both refused. A record may also come as
  // an array of its members in order, so [true] is accepted, but the array must have the full
  // length.
  const Case memberships[] = {
      {R"({"disabled":true})", R"({"disabled":true})"},
      {R"({"disabled":false})", R"({"disabled":false})"},
      {R"({"disabled":"true"})",
       R"(refused: disabled: invalid type: string "true", expected a boolean)"},
      {R"({"disabled":null})", "refused: disabled: invalid type: unit value, expected a boolean"},
      {"{}", "refused: missing field `disabled`"},
      {R"({"disabled":false,"reason":"x"})",
       "refused: unknown field `reason`, expected `disabled`"},
      {"[]", "refused: invalid length 0, expected struct MembershipUpdate with 1 element"},
      {"[true]", R"({"disabled":true})"},
  };
  for (const auto& c : memberships) {
    EXPECT_EQ(read_body<MembershipUpdate>(c.body), c.outcome) << c.body;
  }
  // Missing optionals come back as null. The array form gives them no such leave: ["ci",null] has
  // two of three elements and is refused.
  const Case accounts[] = {
      {R"({"name":"ci"})", R"({"name":"ci","description":null,"owner":null})"},
      {R"({"name":"ci","description":"builds","owner":"web"})",
       R"({"name":"ci","description":"builds","owner":"web"})"},
      {R"({"name":"ci","team":"web"})",
       "refused: unknown field `team`, expected one of `name`, `description`, `owner`"},
      {R"({"owner":"web"})", "refused: missing field `name`"},
      {R"(["ci",null])", "refused: invalid length 2, expected struct SaCreate with 3 elements"},
  };
  for (const auto& c : accounts) EXPECT_EQ(read_body<SaCreate>(c.body), c.outcome) << c.body;
}

TEST(AccessRecords, BindingCreate) {
  const std::string subject = R"("subject_id":"0190a5e0-1234-7abc-8def-0123456789ab")";
  // Supplies a valid subject and role so that a row varies only the scope and the times. rest must
  // be one or more members without a comma at either end.
  auto body = [&](std::string_view rest) {
    return R"({"subject_kind":"team",)" + subject + R"(,"role":"approver",)" + std::string(rest) +
           "}";
  };
  // Owns its body, unlike Case: body() returns a temporary string, and a view of it would dangle
  // once the table is built.
  struct BindingCase {
    std::string body;
    std::string outcome;
  };
  // The scope's keys are not judged at this stage, so {} and an unknown "x" pass. Times are
  // normalized to UTC: midnight on 2030-01-01 at +01:00 becomes 23:00 on 2029-12-31. Missing
  // members are reported one at a time in declared order, and an unknown member wins over a
  // missing one: the row with "grants" also lacks subject_id.
  const BindingCase cases[] = {
      {body(R"("scope":{})"),
       R"({"subject_kind":"team",)" + subject +
           R"(,"role":"approver","scope":{},"expires_at":null,"review_due":null})"},
      {body(R"("scope":{"owner":"web","x":[1]},"expires_at":"2030-01-01T00:00:00+01:00",)"
            R"("review_due":null)"),
       R"({"subject_kind":"team",)" + subject +
           R"(,"role":"approver","scope":{"owner":"web","x":[1]},)"
           R"("expires_at":"2029-12-31T23:00:00Z","review_due":null})"},
      {body(R"("scope":"tenant")"),
       R"(refused: scope: invalid type: string "tenant", expected a map)"},
      {body(R"("scope":null)"), "refused: scope: invalid type: unit value, expected a map"},
      {R"({"subject_kind":"service_account",)" + subject + R"(,"role":"viewer","scope":{}})",
       "refused: subject_kind: unknown variant `service_account`, expected `user` or `team`"},
      {R"({"subject_kind":"user",)" + subject + R"(,"role":"owner","scope":{}})",
       "refused: role: unknown variant `owner`, expected one of `viewer`, `author`, `approver`, "
       "`operator`, `secret-admin`, `admin`"},
      {R"({"subject_kind":"user","subject_id":"u-1","role":"viewer","scope":{}})",
       R"(refused: subject_id: invalid value: string "u-1", expected a formatted UUID string)"},
      {R"({})", "refused: missing field `subject_kind`"},
      {R"({"subject_kind":"user"})", "refused: missing field `subject_id`"},
      {R"({"subject_kind":"user",)" + subject + "}", "refused: missing field `role`"},
      {R"({"subject_kind":"user",)" + subject + R"(,"role":"viewer"})",
       "refused: missing field `scope`"},
      {R"({"subject_kind":"user","grants":1})",
       "refused: unknown field `grants`, expected one of `subject_kind`, `subject_id`, `role`, "
       "`scope`, `expires_at`, `review_due`"},
      {R"(["user","0190a5e0-1234-7abc-8def-0123456789ab","viewer",{},null])",
       "refused: invalid length 5, expected struct BindingCreate with 6 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_body<BindingCreate>(c.body), c.outcome) << c.body;
  }
  // A date without a time is refused by the timestamp reader at its key.
  auto dated =
      core::from_json<BindingCreate>(json_value(body(R"("scope":{},"expires_at":"2030-01-01")")));
  // Stops here on an unexpected success, since error() below needs a failure.
  ASSERT_FALSE(dated.has_value());
  EXPECT_EQ(dated.error().path.api_text(), "expires_at");
  // Takes the expected text from the timestamp reader itself, so this checks that the message is
  // passed on unchanged without fixing its wording.
  EXPECT_EQ(dated.error().message, core::read_rfc3339("2030-01-01").error().message);
}

TEST(AccessRecords, RoleBindingAndServiceAccountViews) {
  auto id = *core::Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  auto at = *core::parse_rfc3339("2026-03-01T08:00:00Z");
  // Sets only the first six members by position; the rest keep their initial values, which is why
  // the text below shows nulls and false. Reordering the members of RoleBinding would break this
  // line.
  RoleBinding binding{
      id, SubjectKind::user, id, core::Role::secret_admin, BindingScope::whole_tenant(), at};
  // The part both written forms share, up to the role. The enumerator secret_admin is written with
  // a hyphen.
  const std::string head = R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","subject_kind":"user",)"
                           R"("subject_id":"0190a5e0-1234-7abc-8def-0123456789ab",)"
                           R"("role":"secret-admin",)";
  EXPECT_EQ(core::to_json(binding),
            head + R"("scope":{"tenant":true},"created_at":"2026-03-01T08:00:00Z",)"
                   R"("expires_at":null,"expired":false,"review_due":null,"due":false,)"
                   R"("reviewed_by":null,"reviewed_at":null})");
  // Now every optional has a value, so no null may remain in the text. The flags are set by hand,
  // as writing does not compute them.
  binding.scope = BindingScope::of_owner("web");
  binding.expires_at = at;
  binding.expired = true;
  binding.review_due = at;
  binding.due = true;
  binding.reviewed_by = id;
  binding.reviewed_at = at;
  EXPECT_EQ(core::to_json(binding),
            head + R"("scope":{"owner":"web"},"created_at":"2026-03-01T08:00:00Z",)"
                   R"("expires_at":"2026-03-01T08:00:00Z","expired":true,)"
                   R"("review_due":"2026-03-01T08:00:00Z","due":true,)"
                   R"("reviewed_by":"0190a5e0-1234-7abc-8def-0123456789ab",)"
                   R"("reviewed_at":"2026-03-01T08:00:00Z"})");
  binding.scope = BindingScope::of_selector(json_value(R"({"matchLabels":{"env":"prod"}})"));
  auto value = core::to_json_value(binding);
  // Looks at the scope alone, since the other members were compared above.
  EXPECT_EQ(core::to_json_text(value.at("scope")),
            R"({"selector":{"matchLabels":{"env":"prod"}}})");
  // The in-memory value keeps the keys in the written order.
  std::string keys;
  // Adds a space after each key, so the expected text ends with one too.
  for (const auto& kv : value.as_object()) keys += std::string(kv.key()) + " ";
  EXPECT_EQ(keys,
            "id subject_kind subject_id role scope created_at expires_at expired review_due due "
            "reviewed_by reviewed_at ");

  // Scopes read back from their written form; anything else is refused.
  for (std::string_view text :
       {R"({"tenant":true})", R"({"owner":"web"})", R"({"selector":{"matchLabels":{"a":"b"}}})"}) {
    auto scope = core::from_json<BindingScope>(json_value(text));
    ASSERT_TRUE(scope.has_value()) << text;
    // Comparing with the input text shows that reading and writing a scope lose nothing.
    EXPECT_EQ(core::to_json(*scope), text);
  }
  // One text for each way to be refused: no key, tenant not true, owner not a string, two keys,
  // and no object at all. No bad selector is listed because the scope reader accepts whatever
  // value stands under that key.
  for (std::string_view text : {R"({})", R"({"tenant":false})", R"({"owner":1})",
                                R"({"tenant":true,"owner":"web"})", R"("tenant")"}) {
    EXPECT_FALSE(core::from_json<BindingScope>(json_value(text)).has_value()) << text;
  }

  // With neither optional set, the text has no description but keeps "owner":null.
  ServiceAccountView account{id, "ci", std::nullopt, std::nullopt, at};
  EXPECT_EQ(core::to_json(account),
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"ci","owner":null,)"
            R"("created_at":"2026-03-01T08:00:00Z"})");
  // Once set, description appears between name and owner, its place in the record's description.
  account.description = "builds";
  account.owner = "web";
  EXPECT_EQ(core::to_json(account),
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"ci","description":"builds",)"
            R"("owner":"web","created_at":"2026-03-01T08:00:00Z"})");
}

}  // namespace
}  // namespace td::api
