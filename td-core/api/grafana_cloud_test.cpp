/*
 * Feeds JSON bodies to the record reader and compares either the values read or the exact refusal
 * text, then writes answer records and compares the JSON byte for byte. The expected strings
 * therefore pin key order, null against absent keys and the wording of errors. Request types go
 * through `core::from_json` and the refusal tables, answer types through `core::to_json`, and the
 * stored config through both. The tests share no state, so they can run in any order.
 */
#include "td-core/api/grafana_cloud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

// One refused body and the full text of its refusal. Both are views, so rows must point at string
// literals or other storage that outlives the loop.
struct Case {
  std::string_view body;
  std::string_view detail;
};

TEST(ExportRequestRead, DefaultsAndRefusals) {
  // Only the two required keys are given, so every other member has to come from its default.
  auto r = core::from_json<ExportRequest>(
      json_value(R"({"layer_path":"layers/app.toml","signal":"metrics"})"));
  // A fatal check, because the lines below go through `->`, which is valid only when the read gave
  // a value.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->min_assurance, core::Assurance::low);
  EXPECT_TRUE(r->measurements.empty());
  EXPECT_TRUE(r->inputs.empty());
  EXPECT_TRUE(r->labels.empty());
  EXPECT_FALSE(r->change_set_id.has_value());

  // The keys come in another order than the record's own, which the object form allows.
  auto full = core::from_json<ExportRequest>(json_value(
      R"({"labels":{"team":"web","app":"a"},"inputs":["b","a","b"],"min_assurance":"high",)"
      R"("signal":"logs","change_set_id":"cs","layer_path":"l"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->signal, CloudSignal::logs);
  EXPECT_EQ(full->min_assurance, core::Assurance::high);
  // The list keeps its order and its duplicate: nothing sorts it or drops the second `b`.
  EXPECT_EQ(full->inputs, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(full->labels.at("team"), "web");

  // The array form needs the first three elements; the second is the change set.
  auto positional =
      core::from_json<ExportRequest>(json_value(R"(["layers/app.toml",null,"logs"])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->signal, CloudSignal::logs);

  // With `{}` both required keys are missing and the refusal names `layer_path`, the first of the
  // record. A nested fault carries its path, with list positions counted from zero, so the `1`
  // after `cpu` is `measurements[1]`. `min_assurance` may be absent but not null. In array form
  // two elements are too few and eight are one more than the record's seven.
  const Case cases[] = {
      {R"({"signal":"metrics"})", "missing field `layer_path`"},
      {R"({"layer_path":"l"})", "missing field `signal`"},
      {R"({})", "missing field `layer_path`"},
      {R"({"layer_path":"l","signal":"traces"})",
       "signal: unknown variant `traces`, expected `metrics` or `logs`"},
      {R"({"layer_path":"l","signal":"logs","labels":{"team":null}})",
       "labels.team: invalid type: unit value, expected a string"},
      {R"({"layer_path":"l","signal":"logs","min_assurance":"medium"})",
       "min_assurance: unknown variant `medium`, expected `low` or `high`"},
      {R"({"layer_path":"l","signal":"logs","min_assurance":null})",
       "min_assurance: invalid type: unit value, expected a string"},
      {R"({"layer_path":"l","signal":"logs","measurements":["cpu",1]})",
       "measurements[1]: invalid type: integer `1`, expected a string"},
      {R"({"layer_path":"l","signal":"logs","stack":"s"})",
       "unknown field `stack`, expected one of `layer_path`, `change_set_id`, `signal`, "
       "`min_assurance`, `measurements`, `inputs`, `labels`"},
      {R"(["layers/app.toml","logs"])",
       "invalid length 2, expected struct ExportRequest with 7 elements"},
      {R"(["l",null,"logs","low",[],[],{},1])",
       "invalid length 8, expected fewer elements in array"},
      {R"("l")", R"(invalid type: string "l", expected struct ExportRequest)"},
  };
  // The body is printed on a mismatch, since all rows fail at the same line.
  for (const auto& c : cases) EXPECT_EQ(refusal<ExportRequest>(c.body), c.detail) << c.body;
}

TEST(GrafanaCloudRequestsRead, DiscoverAndManage) {
  // No key of a discover request is required, so an empty object reads.
  auto empty = core::from_json<DiscoverRequest>(json_value("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->credential.has_value());
  // A null `connection_id` reads the same as an absent one, unlike `min_assurance` above, where
  // null is refused.
  auto given = core::from_json<DiscoverRequest>(
      json_value(R"({"credential":"glc_x","connection_id":null,"grafana_url":"https://g"})"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->credential, "glc_x");
  EXPECT_FALSE(given->connection_id.has_value());

  // The array form of a record with one member is an array of one element.
  auto check = core::from_json<ManagedRequest>(json_value(R"(["check"])"));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->action, ManagedAction::check);
  // An enum value may also be an object whose single key is the variant and whose value is null;
  // it reads the same as the plain text `disconnect`.
  EXPECT_EQ(
      core::from_json<ManagedRequest>(json_value(R"({"action":{"disconnect":null}})"))->action,
      ManagedAction::disconnect);

  // The array form needs a place for all three members although each may be null: two nulls are
  // refused by length, while the object form may leave all of them out.
  const Case discover[] = {
      {R"({"token":"t"})",
       "unknown field `token`, expected one of `grafana_url`, `credential`, `connection_id`"},
      {R"({"credential":7})", "credential: invalid type: integer `7`, expected a string"},
      {R"([null,null])", "invalid length 2, expected struct DiscoverRequest with 3 elements"},
  };
  for (const auto& c : discover) EXPECT_EQ(refusal<DiscoverRequest>(c.body), c.detail) << c.body;
  // The wording follows the number of choices: three variants give `expected one of`, a single
  // field gives just `expected`, and one element is written in the singular.
  const Case manage[] = {
      {R"({})", "missing field `action`"},
      {R"({"action":"rotate"})",
       "action: unknown variant `rotate`, expected one of `check`, `renew`, `disconnect`"},
      {R"({"action":"check","force":true})", "unknown field `force`, expected `action`"},
      {R"([])", "invalid length 0, expected struct ManagedRequest with 1 element"},
  };
  for (const auto& c : manage) EXPECT_EQ(refusal<ManagedRequest>(c.body), c.detail) << c.body;
}

// The parse result is dereferenced unchecked, so callers must pass text that is valid RFC 3339.
Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

TEST(GrafanaCloudWrite, AnswersKeepEveryKeyOrLeaveOutWhatTheirFormSays) {
  // The last member, the route, starts unset, and the first expected text has no `route` key at
  // all rather than a null.
  CloudExport writer{*core::parse_uuid_any_form("0190a5e0-1234-7abc-8def-0123456789ab"),
                     CloudExportStep::writer, "grafana-cloud-metrics", std::nullopt};
  EXPECT_EQ(core::to_json(writer),
            R"({"change_set_id":"0190a5e0-1234-7abc-8def-0123456789ab","step":"writer",)"
            R"("secret":"grafana-cloud-metrics"})");
  // The enumerator ends in an underscore because `export` is a C++ keyword; the written text is
  // still `export`.
  writer.step = CloudExportStep::export_;
  writer.route = "routes/app.toml";
  EXPECT_EQ(core::to_json(writer),
            R"({"change_set_id":"0190a5e0-1234-7abc-8def-0123456789ab","step":"export",)"
            R"("secret":"grafana-cloud-metrics","route":"routes/app.toml"})");

  // Only some members are set. The unset `management` and `logs` of the config must appear as null
  // and `usable_by` as an empty array, so a reader finds the same keys for each connection.
  CloudConnection view;
  view.config.grafana_url = "https://stack.example";
  view.config.owner = "web";
  view.config.metrics = CloudMetrics{"https://m/push", "123"};
  // A resource with no policy, token or secret yet: those ids, the owner and the secret's name and
  // version are written as null, and `current` stays false by default.
  CloudResource pending;
  pending.id = *core::parse_uuid_any_form("0190a5e0-0000-7000-8000-000000000001");
  pending.signal = "logs";
  pending.generation = 2;
  pending.state = "pending";
  pending.expires_at = at("2030-01-01T00:00:00Z");
  view.management.resources.push_back(pending);
  EXPECT_EQ(core::to_json(view),
            R"({"config":{"grafana_url":"https://stack.example","management":null,"owner":"web",)"
            R"("usable_by":[],"metrics":{"write_url":"https://m/push","username":"123"},)"
            R"("logs":null},"management":{"enabled":false,"resources":[{)"
            R"("id":"0190a5e0-0000-7000-8000-000000000001","signal":"logs","generation":2,)"
            R"("policy_id":null,"token_id":null,"secret_name":null,"owner":null,)"
            R"("secret_version":null,"state":"pending","current":false,)"
            R"("expires_at":"2030-01-01T00:00:00Z"}]}})");

  CloudDiscoveryList found;
  EXPECT_EQ(core::to_json(found), R"({"items":[]})");
  // The members are filled by position and are nearly all strings, so a reordered struct would
  // still compile; the distinct short values make a swap show in the text below.
  found.items.push_back(CloudDiscovery{{"acme", "1", "2", "eu"},
                                       "https://g",
                                       "https://m",
                                       "mu",
                                       "https://l",
                                       "lu",
                                       "no access policy scope"});
  EXPECT_EQ(core::to_json(found),
            R"({"items":[{"target":{"org":"acme","org_id":"1","stack_id":"2","region":"eu"},)"
            R"("grafana_url":"https://g","metrics_url":"https://m","metrics_username":"mu",)"
            R"("logs_url":"https://l","logs_username":"lu",)"
            R"("access_problem":"no access policy scope"}]})");
}

TEST(CloudConfigValue, StoredFormReadsBack) {
  // `metrics` is left unset on purpose, so the round trip covers one null member beside the filled
  // ones.
  CloudConfig config;
  config.grafana_url = "https://stack.example";
  config.management = CloudManagedStack{"acme", "1", "2", "eu"};
  config.owner = "web";
  config.usable_by = {"ops", "db"};
  config.logs = CloudLogs{"https://l/push", "77"};
  auto stored = core::to_json_value(config);
  // Six keys for six members: an unset member still counts, because it is stored as null and not
  // dropped.
  EXPECT_EQ(stored.as_object().size(), 6u);
  EXPECT_TRUE(stored.as_object().at("metrics").is_null());
  // Reads the very value just written, so a key that only one side knows would surface here or in
  // the comparison.
  auto back = core::from_json<CloudConfig>(stored);
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(*back, config);
}

}  // namespace
}  // namespace td::api
