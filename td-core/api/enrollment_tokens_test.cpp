#include "td-core/api/enrollment_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/record.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

TEST(TokenCreate, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `name`"},
      {R"({"agent_kind":"telegraf"})", "missing field `name`"},
      {R"({"name":"lab"})", "missing field `agent_kind`"},
      // Unknown keys are refused before absent fields are looked at.
      {R"({"description":"x"})",
       "unknown field `description`, expected one of `name`, `agent_kind`, `labels`, `host_kind`, "
       "`host_availability`, `owner`, `mode`, `requires_approval`, `max_uses`, `expires_at`"},
      {R"({"name":"lab","agent_kind":"Telegraf"})",
       "agent_kind: unknown variant `Telegraf`, expected one of `telegraf`, `elastic-agent`, "
       "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {R"({"name":"lab","agent_kind":"telegraf","mode":"normal"})",
       "mode: unknown variant `normal`, expected one of `enroll`, `class`, `connector`"},
      {R"({"name":"lab","agent_kind":"telegraf","mode":{"class":{}}})",
       "mode: invalid type: map, expected a string"},
      {R"({"name":"t1","agent_kind":{"vector":null}})",
       "agent_kind: invalid type: map, expected a string"},
      {R"({"name":"lab","agent_kind":"telegraf","max_uses":3000000000})",
       "max_uses: invalid value: integer `3000000000`, expected i32"},
      {R"({"name":"lab","agent_kind":"telegraf","max_uses":2147483648})",
       "max_uses: invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"lab","agent_kind":"telegraf","max_uses":"3"})",
       R"(max_uses: invalid type: string "3", expected i32)"},
      {R"({"name":"lab","agent_kind":"telegraf","requires_approval":null})",
       "requires_approval: invalid type: unit value, expected a boolean"},
      {R"({"name":"lab","agent_kind":"telegraf","host_kind":"desktop"})",
       "host_kind: unknown variant `desktop`, expected one of `server`, `client`, `pod`"},
      {R"({"name":"lab","agent_kind":"telegraf","host_availability":"sometimes"})",
       "host_availability: unknown variant `sometimes`, expected `always_on` or `intermittent`"},
      {R"({"name":"lab","agent_kind":"telegraf","labels":{"env":1}})",
       "labels.env: invalid type: integer `1`, expected a string"},
      {R"({"name":"lab","agent_kind":"telegraf","expires_at":"2026-01-02"})", ""},
      {"5", "invalid type: integer `5`, expected struct TokenCreate"},
      // Every element must be there: optional ones follow the defaulted ones.
      {R"(["lab","telegraf"])", "invalid length 3, expected struct TokenCreate with 10 elements"},
      {R"(["lab","telegraf",null,null,null,null,null,false,null])",
       "invalid length 9, expected struct TokenCreate with 10 elements"},
  };
  for (const auto& [body, detail] : cases) {
    if (detail.empty()) {
      // A timestamp without time and offset is refused by the timestamp reader.
      auto r = core::from_json<TokenCreate>(json_value(body));
      ASSERT_FALSE(r.has_value()) << body;
      EXPECT_EQ(r.error().path.api_text(), "expires_at");
      continue;
    }
    EXPECT_EQ(refusal<TokenCreate>(body), detail) << body;
  }
}

TEST(TokenCreate, AcceptedForms) {
  auto plain =
      core::from_json<TokenCreate>(json_value(R"({"name":"lab","agent_kind":"telegraf"})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->name, "lab");
  EXPECT_FALSE(plain->labels.has_value());
  EXPECT_FALSE(plain->host_kind.has_value());
  EXPECT_FALSE(plain->host_availability.has_value());
  EXPECT_FALSE(plain->owner.has_value());
  EXPECT_FALSE(plain->mode.has_value());
  EXPECT_FALSE(plain->requires_approval);
  EXPECT_FALSE(plain->max_uses.has_value());
  EXPECT_FALSE(plain->expires_at.has_value());

  auto full = core::from_json<TokenCreate>(json_value(
      R"({"name":"lab","agent_kind":"taldrin-agent","labels":{"env":"prod"},"host_kind":"pod",)"
      R"("host_availability":"intermittent","owner":"ops","mode":{"class":null},)"
      R"("requires_approval":true,"max_uses":0,"expires_at":"2026-01-02T04:04:05+01:00"})"));
  ASSERT_TRUE(full.has_value()) << full.error().detail();
  EXPECT_EQ(full->agent_kind, core::AgentKind::taldrin_agent);
  EXPECT_EQ(full->labels, (std::map<std::string, std::string>{{"env", "prod"}}));
  EXPECT_EQ(full->host_kind, core::HostKind::pod);
  EXPECT_EQ(full->host_availability, core::HostAvailability::intermittent);
  EXPECT_EQ(full->mode, EnrollmentMode::class_);
  EXPECT_EQ(full->max_uses, 0);  // the handler refuses it, the reader does not
  EXPECT_EQ(core::format_rfc3339(*full->expires_at), "2026-01-02T03:04:05Z");

  auto positional = core::from_json<TokenCreate>(
      json_value(R"(["lab","vector",null,null,null,null,"connector",false,null,null])"));
  ASSERT_TRUE(positional.has_value()) << positional.error().detail();
  EXPECT_EQ(positional->mode, EnrollmentMode::connector);
  EXPECT_FALSE(core::from_json<TokenCreate>(
                   json_value(R"({"name":"lab","agent_kind":"telegraf","labels":null})"))
                   ->labels.has_value());
}

TEST(EnrollmentTokenAnswers, WrittenWithEveryKey) {
  EnrollmentTokenView view;
  view.name = "lab";
  view.agent_kind = core::AgentKind::elastic_agent;
  view.labels = {{"zone", "b"}, {"env", "prod"}};
  view.id = *core::Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  view.prefix = "tdn_ab12";
  view.created_at = core::Timestamp(std::chrono::seconds(1'767'323'045));
  const std::string head =
      R"({"name":"lab","agent_kind":"elastic-agent","labels":{"env":"prod","zone":"b"},)";
  const std::string tail =
      R"("requires_approval":false,"max_uses":null,"expires_at":null,)"
      R"("id":"0190a5e0-1234-7abc-8def-0123456789ab","prefix":"tdn_ab12","uses":0,)"
      R"("revoked":false,"created_at":"2026-01-02T03:04:05Z")";
  EXPECT_EQ(
      core::to_json(view),
      head + R"("host_kind":"server","host_availability":"always_on","owner":null,"mode":"enroll",)" +
          tail + "}");

  view.host_kind = core::HostKind::server;
  view.host_availability = core::HostAvailability::always_on;
  view.mode = "enroll";
  auto created = EnrollmentTokenCreated::of(view, "tdn_ab12secret", "https://agents.example:8443");
  EXPECT_EQ(
      core::to_json(created),
      head +
          R"("host_kind":"server","host_availability":"always_on","owner":null,"mode":"enroll",)" +
          tail + R"(,"token":"tdn_ab12secret","agent_url":"https://agents.example:8443"})");
}

}  // namespace
}  // namespace td::api
