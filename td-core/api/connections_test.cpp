#include "td-core/api/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/query.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;

TEST(InputRecordRead, PushedListsAndTheirRefusals) {
  auto r = read_input_records(json_value(
      R"([{"key":"web-1"},{"key":"web-2","name":null,"labels":{"env":"prod"},"owner":"ops",)"
      R"("extra":[1]},["web-3","host-3",null,null]])"));
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].key, "web-1");
  EXPECT_FALSE((*r)[0].name || (*r)[0].labels || (*r)[0].owner);
  EXPECT_FALSE((*r)[1].name.has_value());
  EXPECT_EQ((*r)[1].labels->at("env"), "prod");
  EXPECT_EQ((*r)[1].owner, "ops");
  EXPECT_EQ((*r)[2].name, "host-3");

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"([{"key":"a"},{"name":"n"}])", "[1]: missing field `key`"},
      {R"([{"key":5}])", "[0].key: invalid type: integer `5`, expected a string"},
      {R"([{"key":"a","owner":true}])",
       "[0].owner: invalid type: boolean `true`, expected a string"},
      {R"([{"key":"a","labels":{"env":1}}])",
       "[0].labels.env: invalid type: integer `1`, expected a string"},
      {R"([{"key":"a","labels":["env"]}])", "[0].labels: invalid type: sequence, expected a map"},
      {R"([["a"]])", "[0]: invalid length 1, expected struct InputRecord with 4 elements"},
      {R"({"key":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [body, detail] : refused) {
    auto failed = read_input_records(json_value(body));
    ASSERT_FALSE(failed.has_value()) << body;
    EXPECT_EQ(failed.error().detail(), detail) << body;
  }
}

TEST(InputRecordWrite, NameAndOwnerLeftOutWhenNotGiven) {
  InputRecord bare{"web-1", std::nullopt,
                   std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}, std::nullopt};
  EXPECT_EQ(core::to_json(bare), R"({"key":"web-1","labels":{"a":"2","z":"1"}})");
  bare.name = "host";
  bare.owner = "web";
  EXPECT_EQ(core::to_json(bare),
            R"({"key":"web-1","name":"host","labels":{"a":"2","z":"1"},"owner":"web"})");
}

TEST(ConnectionUpdateRead, CredentialHasThreeStates) {
  enum class State { absent, null, text };
  auto credential = [](const ConnectionUpdate& u) {
    return !u.credential.present ? State::absent
                                 : (u.credential.is_null() ? State::null : State::text);
  };
  const std::pair<std::string_view, State> states[] = {
      {R"({})", State::absent},
      {R"({"credential":null})", State::null},
      {R"({"credential":"tok"})", State::text},
      {R"([null,null,null,null,null])", State::null},
  };
  for (const auto& [body, state] : states) {
    auto r = core::from_json<ConnectionUpdate>(json_value(body));
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_EQ(credential(*r), state) << body;
  }
  auto full = core::from_json<ConnectionUpdate>(
      json_value(R"({"config":{"url":"x"},"label_keys":[],"limits":null,"enabled":false})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->config->is_object());
  EXPECT_TRUE(full->label_keys->empty());
  EXPECT_FALSE(full->limits.has_value());
  EXPECT_EQ(full->enabled, false);

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"name":"x"})",
       "unknown field `name`, expected one of `config`, `credential`, "
       "`label_keys`, `limits`, `enabled`"},
      {R"({"credential":1})", "credential: invalid type: integer `1`, expected a string"},
      {R"({"label_keys":"env"})", R"(label_keys: invalid type: string "env", expected a sequence)"},
      // `credential` may be left out of the array form, as its absent state.
      {R"([null])", "invalid length 1, expected struct UpdateBody with 5 elements"},
  };
  for (const auto& [body, detail] : refused) {
    auto r = core::from_json<ConnectionUpdate>(json_value(body));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().detail(), detail) << body;
  }
}

TEST(LabelKeyNote, OnlyKindsThatNeverOwnKeys) {
  using core::ConnectionKind;
  EXPECT_EQ(label_key_note(ConnectionKind::grafana),
            "grafana connections sync alert rules and own no label keys");
  EXPECT_EQ(label_key_note(ConnectionKind::grafana_cloud),
            "Grafana Cloud uses reviewed writer Secrets and owns no label keys");
  EXPECT_EQ(label_key_note(ConnectionKind::infoblox),
            "an Infoblox connection writes target sets and owns no label keys");
  for (auto kind : {ConnectionKind::inventory, ConnectionKind::directory, ConnectionKind::vault,
                    ConnectionKind::cyberark, ConnectionKind::git}) {
    EXPECT_FALSE(label_key_note(kind).has_value()) << core::enum_text(kind);
  }
}

}  // namespace
}  // namespace td::api
