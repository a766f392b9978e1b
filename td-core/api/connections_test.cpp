#include "td-core/api/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/request_reading.hpp"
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
      {R"([null])", "invalid length 2, expected struct UpdateBody with 5 elements"},
      {R"([null,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [body, detail] : refused) {
    auto r = core::from_json<ConnectionUpdate>(json_value(body), REQUEST_READING);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().detail(), detail) << body;
  }
}

// ---- the effect of a connection run ------------------------------------------------

// The twelve required members of an Effect.
const std::string kRequiredEffect =
    R"("records":3,"matched":2,"hosts_created":1,"hosts_changed":1,"hosts_losing_labels":0,)"
    R"("agents_changed":4,"agents_total":10,"keys_changed":["env"],"sensitive_keys":[],)"
    R"("changes":[{"host":"web-1","labels":{"env":{"before":null,"after":"prod"}}}],)"
    R"("problems":[{"key":"k9","code":"invalid","detail":"no name"}],"problem_count":7)";

const std::string kEmptyEffectJson =
    R"({"records":0,"matched":0,"hosts_created":0,"hosts_changed":0,"hosts_losing_labels":0,)"
    R"("owners_changed":0,"agents_changed":0,"agents_total":0,"keys_changed":[],)"
    R"("sensitive_keys":[],"changes":[],"problems":[],"problem_count":0,"members_added":0,)"
    R"("members_removed":0,"members_pending":0,"member_changes":[],"commits_pushed":0,)"
    R"("exported_revision":null,"head":null,"secrets_written":0,"secret_results":[],)"
    R"("rule_groups":0,"rule_group_results":[]})";

TEST(EffectRead, RequiredMembersDefaultsAndUnknownKeys) {
  auto e = read_effect(json_value("{" + kRequiredEffect + "}"));
  ASSERT_TRUE(e.has_value()) << e.error().detail();
  EXPECT_EQ(e->records, 3u);
  EXPECT_EQ(e->problem_count, 7u);  // more than `problems` lists
  ASSERT_EQ(e->problems.size(), 1u);
  EXPECT_EQ(e->changes.at(0).labels.at("env"), (LabelChange{std::nullopt, "prod"}));
  EXPECT_FALSE(e->changes.at(0).created);
  EXPECT_EQ(e->owners_changed + e->members_added + e->members_removed + e->members_pending +
                e->commits_pushed + e->secrets_written + e->rule_groups,
            0u);
  EXPECT_TRUE(e->member_changes.empty() && e->secret_results.empty() &&
              e->rule_group_results.empty());
  EXPECT_FALSE(e->exported_revision || e->head || e->targets);

  // Keys that name no member are skipped at every level; null reads as absent.
  auto extra = read_effect(
      json_value("{" + kRequiredEffect +
                 R"(,"extra":1,"targets":null,"exported_revision":null,"head":null,)"
                 R"("secret_results":[{"secret":"db","state":"written","extra":1,"detail":null}],)"
                 R"("member_changes":[{"team":"ops","user":"Ann","change":"added","extra":{}}]})"));
  ASSERT_TRUE(extra.has_value()) << extra.error().detail();
  EXPECT_FALSE(extra->targets || extra->exported_revision || extra->head);
  EXPECT_EQ(extra->secret_results.at(0), (SecretResult{"db", "written", {}, {}}));
  EXPECT_EQ(extra->member_changes.at(0), (MemberChange{"ops", "Ann", "added"}));

  auto label = core::from_json<LabelChange>(json_value("{}"));
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, (LabelChange{}));
}

TEST(EffectRead, Refusals) {
  const std::string without_count =
      kRequiredEffect.substr(0, kRequiredEffect.rfind(R"(,"problem_count")"));
  struct Case {
    std::string json;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `records`"},
      {"{" + without_count + "}", "missing field `problem_count`"},
      {"{" + kRequiredEffect + R"(,"records":-1})",
       "records: invalid value: integer `-1`, expected u64"},
      {"{" + kRequiredEffect + R"(,"records":1.5})",
       "records: invalid type: floating point `1.5`, expected u64"},
      {"{" + kRequiredEffect + R"(,"commits_pushed":"2"})",
       "commits_pushed: invalid type: string \"2\", expected u64"},
      {"{" + kRequiredEffect + R"(,"exported_revision":9223372036854775808})",
       "exported_revision: invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + kRequiredEffect + R"(,"head":7})",
       "head: invalid type: integer `7`, expected a string"},
      {"{" + kRequiredEffect + R"(,"member_changes":[{"team":"ops","user":"Ann"}]})",
       "member_changes[0]: missing field `change`"},
      {"{" + kRequiredEffect + R"(,"changes":[{"host":"a","labels":{},"created":1}]})",
       "changes[0].created: invalid type: integer `1`, expected a boolean"},
      {"{" + kRequiredEffect +
           R"(,"targets":{"set":"edge","count":1,"added":1,"removed":0,)"
           R"("changed":0,"changes":[],"dropped":[],"dropped_count":0,)"
           R"("version":2147483648}})",
       "targets.version: invalid value: integer `2147483648`, expected i32"},
      {"7", "invalid type: integer `7`, expected struct Effect"},
      {"[3,2,1,1,0,0,4,10,[],[],[],[]]",
       "invalid length 12, expected struct Effect with 25 elements"},
  };
  for (const auto& c : cases) {
    auto e = read_effect(json_value(c.json));
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().detail(), c.detail) << c.json;
  }
}

TEST(EffectRead, ArrayFormStopsEarlyAfterTheRequiredMembers) {
  auto e = read_effect(json_value("[3,2,1,1,0,0,4,10,[],[],[],[],5]"));
  ASSERT_TRUE(e.has_value()) << e.error().detail();
  EXPECT_EQ(e->problem_count, 5u);
  EXPECT_FALSE(e->exported_revision || e->head || e->targets);
  auto r = core::from_json<SecretResult>(json_value(R"(["db","failed"])"));
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(*r, (SecretResult{"db", "failed", {}, {}}));
  auto label = core::from_json<LabelChange>(json_value(R"(["a"])"));
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().detail(),
            "invalid length 1, expected struct LabelChange with 2 elements");
  auto longer = core::from_json<TargetChange>(json_value(R"(["a","added","x"])"));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().detail(), "invalid length 3, expected fewer elements in array");
}

TEST(EffectWrite, MembersInOrderAndWhatIsLeftOut) {
  EXPECT_EQ(core::to_json(Effect{}), kEmptyEffectJson);

  Effect e;
  e.records = 2;
  e.changes = {HostChange{.host = "web-1",
                          .labels = {{"zone", {"a", std::nullopt}}, {"app", {std::nullopt, "x"}}},
                          .created = true}};
  e.exported_revision = 41;
  e.head = "abc";
  e.secret_results = {{"db", "written", std::nullopt, std::nullopt},
                      {"api", "refused", "outside the team's prefixes", "v3"}};
  e.rule_group_results = {{"cpu", "created", std::nullopt}, {"mem", "failed", "quota"}};
  e.targets = TargetsEffect{.set = "edge",
                            .count = 2,
                            .added = 1,
                            .changes = {{"10.0.0.1", "added"}},
                            .dropped = {"x: no address"},
                            .dropped_count = 3};
  const std::string json = core::to_json(e);
  EXPECT_EQ(json,
            R"({"records":2,"matched":0,"hosts_created":0,"hosts_changed":0,)"
            R"("hosts_losing_labels":0,"owners_changed":0,"agents_changed":0,"agents_total":0,)"
            R"("keys_changed":[],"sensitive_keys":[],"changes":[{"host":"web-1","labels":)"
            R"({"app":{"before":null,"after":"x"},"zone":{"before":"a","after":null}},)"
            R"("created":true}],"problems":[],"problem_count":0,"members_added":0,)"
            R"("members_removed":0,"members_pending":0,"member_changes":[],"commits_pushed":0,)"
            R"("exported_revision":41,"head":"abc","secrets_written":0,"secret_results":[)"
            R"({"secret":"db","state":"written"},{"secret":"api","state":"refused",)"
            R"("detail":"outside the team's prefixes","source_version":"v3"}],"rule_groups":0,)"
            R"("rule_group_results":[{"group":"cpu","state":"created"},{"group":"mem",)"
            R"("state":"failed","detail":"quota"}],"targets":{"set":"edge","count":2,)"
            R"("added":1,"removed":0,"changed":0,"changes":[{"key":"10.0.0.1","change":)"
            R"("added"}],"dropped":["x: no address"],"dropped_count":3}})");
  // What is written reads back as the same record; a version is written once set.
  auto back = read_effect(json_value(json));
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(*back, e);
  e.targets->version = 4;
  EXPECT_TRUE(core::to_json(e).ends_with(R"("dropped_count":3,"version":4}})"));
}

TEST(LabelKeysRefusal, OnlyKindsThatNeverOwnKeys) {
  using core::ConnectionKind;
  EXPECT_EQ(label_keys_refusal(ConnectionKind::grafana),
            "grafana connections sync alert rules and own no label keys");
  EXPECT_EQ(label_keys_refusal(ConnectionKind::grafana_cloud),
            "Grafana Cloud uses reviewed writer Secrets and owns no label keys");
  EXPECT_EQ(label_keys_refusal(ConnectionKind::infoblox),
            "an Infoblox connection writes target sets and owns no label keys");
  for (auto kind : {ConnectionKind::inventory, ConnectionKind::directory, ConnectionKind::vault,
                    ConnectionKind::cyberark, ConnectionKind::git}) {
    EXPECT_FALSE(label_keys_refusal(kind).has_value()) << core::enum_text(kind);
  }
}

}  // namespace
}  // namespace td::api
