/*
 * Checks how a run's stored effect is read, written and described in the API schema, and how run
 * rows become views. The first three tests work in memory: JSON text goes through the reader, an
 * Effect goes through the writer, and the schema list is compared with expected JSON. The last
 * test inserts runs into the store, commits, and loads them in a second transaction. Most
 * expectations are exact JSON text or ordered name lists, so renaming or reordering a described
 * field tends to fail here first.
 */
#include "td-api/views/connection_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using testing::ok;

// The twelve members without which the reader rejects a document, the same twelve that the schema
// test expects as required. The braces are left off so that a case can append members after a
// comma. Keep problem_count last: the case that leaves it out cuts the text from that member's
// comma to the end.
const std::string kRequired =
    "\"records\":3,\"matched\":2,\"hosts_created\":1,\"hosts_changed\":2,"
    "\"hosts_losing_labels\":0,\"agents_changed\":4,\"agents_total\":10,"
    "\"keys_changed\":[\"env\"],\"sensitive_keys\":[],\"changes\":[{\"host\":\"web-1\","
    "\"labels\":{\"env\":{\"before\":null,\"after\":\"prod\"}}}],\"problems\":[],"
    "\"problem_count\":0";

// Puts the braces around the members, so an empty string becomes the document {}. Text that does
// not parse is recorded as a test failure and yields a JSON null, which lets the remaining cases
// still run.
boost::json::value doc(const std::string& members) {
  auto v = core::read_json("{" + members + "}");
  EXPECT_TRUE(v) << members;
  return v ? *v : boost::json::value();
}

// Members outside the required twelve may be absent, but once present they must have the right
// type and range: -1 fails for an unsigned count, and so does the text "2". A fault inside one
// nested record makes the whole document unreadable, not just that entry.
TEST(ConnectionRunEffect, ReadingRules) {
  struct Case {
    std::string name;
    std::string members;
    bool reads;
  };
  // Each case changes kRequired in a single way, so a wrong outcome points at one rule. The
  // exception is the case with nothing stored, which reads a bare {}.
  const std::vector<Case> cases = {
      {"the required members only", kRequired, true},
      {"an unknown member is ignored", kRequired + ",\"future\":{\"x\":1}", true},
      {"exported_revision null", kRequired + ",\"exported_revision\":null", true},
      {"targets null", kRequired + ",\"targets\":null", true},
      {"nothing stored yet", "", false},
      {"problem_count missing", kRequired.substr(0, kRequired.rfind(",\"problem_count\"")), false},
      {"a negative count", kRequired + ",\"members_added\":-1", false},
      {"a count as text", kRequired + ",\"commits_pushed\":\"2\"", false},
      {"head not text", kRequired + ",\"head\":7", false},
      {"a nested member missing",
       kRequired + ",\"member_changes\":[{\"team\":\"ops\",\"user\":\"Ann\"}]", false},
  };
  for (const auto& c : cases) {
    auto effect = read_connection_run_effect(doc(c.members));
    EXPECT_EQ(effect.has_value(), c.reads) << c.name;
  }
  auto full = read_connection_run_effect(doc(kRequired));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->records, 3u);
  ASSERT_EQ(full->changes.size(), 1u);
  // The stored change has no created member, so the field keeps its default of false instead of
  // failing the read.
  EXPECT_FALSE(full->changes[0].created);
  EXPECT_EQ(full->changes[0].labels.at("env").after, "prod");
  // Null and absent must give equal effects, because the writer emits null for an unset
  // exported_revision while a document may also leave the member out.
  EXPECT_EQ(*full, *read_connection_run_effect(doc(kRequired + ",\"exported_revision\":null")));
}

// Unset optionals are written in two ways: exported_revision and head appear as null, while
// targets, detail, source_version and version are left out. Stored documents have this form, so a
// change here also changes what the reader has to accept.
TEST(ConnectionRunEffect, WrittenForm) {
  // An empty effect gives 24 members, with zero counts and empty lists written out. The 25th,
  // targets, is missing because it is unset.
  EXPECT_EQ(core::to_json(Effect{}),
            "{\"records\":0,\"matched\":0,\"hosts_created\":0,\"hosts_changed\":0,"
            "\"hosts_losing_labels\":0,\"owners_changed\":0,\"agents_changed\":0,"
            "\"agents_total\":0,\"keys_changed\":[],\"sensitive_keys\":[],\"changes\":[],"
            "\"problems\":[],\"problem_count\":0,\"members_added\":0,\"members_removed\":0,"
            "\"members_pending\":0,\"member_changes\":[],\"commits_pushed\":0,"
            "\"exported_revision\":null,\"head\":null,\"secrets_written\":0,"
            "\"secret_results\":[],\"rule_groups\":0,\"rule_group_results\":[]}");
  Effect e;
  // The third value, detail, is unset and so disappears from the text, while source_version after
  // it is still written.
  e.secret_results = {{"db", "written", std::nullopt, "v3"}};
  e.rule_group_results = {{"alerts", "failed", "quota"}};
  e.targets = TargetsEffect{.set = "edge", .count = 2, .dropped = {"x"}};
  const std::string json = core::to_json(e);
  EXPECT_NE(json.find("\"secret_results\":[{\"secret\":\"db\",\"state\":\"written\","
                      "\"source_version\":\"v3\"}]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"rule_group_results\":[{\"group\":\"alerts\",\"state\":\"failed\","
                      "\"detail\":\"quota\"}]"),
            std::string::npos)
      << json;
  // Matching the end of the text also shows that targets is the last member. Inside it the
  // untouched counts are written as 0 and changes as [], but the unset version does not appear.
  EXPECT_TRUE(json.ends_with(
      "\"targets\":{\"set\":\"edge\",\"count\":2,\"added\":0,\"removed\":0,\"changed\":0,"
      "\"changes\":[],\"dropped\":[\"x\"],\"dropped_count\":0}}"))
      << json;
}

// Compares the generated component schemas with fixed JSON text. Inside the raw string literals a
// \n is a backslash and an n, which is the JSON escape for a line break in the description and not
// a real line break.
TEST(ConnectionRunEffect, ComponentSchemas) {
  openapi::NamedSchemas schemas;
  add_effect_schemas(schemas);
  std::vector<std::string> names;
  for (const auto& [name, schema] : schemas) names.push_back(name);
  // The order matters beyond this check, since the schemas are picked by position below: 0 is
  // Effect, 5 is SecretResult, 7 is TargetsEffect.
  EXPECT_EQ(names, (std::vector<std::string>{"Effect", "HostChange", "LabelChange",
                                             "RecordProblem", "MemberChange", "SecretResult",
                                             "RuleGroupResult", "TargetsEffect", "TargetChange"}));
  const auto* effect = schemas[0].second.object();
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->description, "What a run writes and what follows from it.");
  // The 24 members an empty effect writes, plus targets.
  EXPECT_EQ(effect->properties.size(), 25u);
  // Required here means needed for reading, not merely written. The writer also emits
  // owners_changed and members_added for an empty effect, yet neither is listed because a document
  // without them still reads.
  EXPECT_EQ(effect->required,
            (std::vector<std::string>{"records", "matched", "hosts_created", "hosts_changed",
                                      "hosts_losing_labels", "agents_changed", "agents_total",
                                      "keys_changed", "sensitive_keys", "changes", "problems",
                                      "problem_count"}));
  EXPECT_EQ(core::to_json_text(openapi::to_json(*effect->properties.find("owners_changed"))),
            R"({"type":"integer","description":"Hosts whose owner team the run )"
            R"(sets, changes or clears (a held run\nthen needs an admin).","minimum":0,)"
            R"("maximum":18446744073709551615})");
  // Counts are unsigned 64-bit numbers; the target-set part is an object,
  // left out for the other kinds.
  EXPECT_EQ(core::to_json_text(openapi::to_json(*effect->properties.find("records"))),
            R"({"type":"integer","minimum":0,"maximum":18446744073709551615})");
  // The description stands beside the $ref, so it explains this use of TargetsEffect without
  // changing the shared component.
  EXPECT_EQ(core::to_json_text(openapi::to_json(*effect->properties.find("targets"))),
            R"({"$ref":"#/components/schemas/TargetsEffect",)"
            R"("description":"Target set runs: the set's targets and how they change."})");
  // A signed 64-bit value that may be null carries a format and a two-entry type list, unlike the
  // unsigned counts, which are bounded by minimum and maximum (2^64 - 1).
  EXPECT_EQ(core::to_json_text(openapi::to_json(*effect->properties.find("exported_revision"))),
            R"({"type":["integer","null"],"format":"int64"})");
  // The labels map becomes an object with free keys: propertyNames limits the keys to strings and
  // additionalProperties gives the type of each value. The created member has a default and is
  // therefore not required.
  EXPECT_EQ(core::to_json_text(openapi::to_json(schemas[1].second)),
            R"({"type":"object","description":"One host whose effective labels a run changes.",)"
            R"("properties":{"host":{"type":"string"},"labels":{"type":"object","description":)"
            R"("The connection's keys whose effective value changes.","propertyNames":)"
            R"({"type":"string"},"additionalProperties":)"
            R"({"$ref":"#/components/schemas/LabelChange"}},"created":{"type":"boolean",)"
            R"("description":"The host is created by the run (an expected host)."}},)"
            R"("required":["host","labels"]})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(schemas[5].second)),
            R"({"type":"object","description":"What a sync did with one Secret.","properties":)"
            R"({"secret":{"type":"string"},"state":{"type":"string","description":"`written`, )"
            R"(`unchanged`, `failed`, or `refused` (a path outside its\nowner team's prefixes, )"
            R"(or a stack its team may not use)."},"detail":{"type":"string"},)"
            R"("source_version":{"type":"string","description":"The version at the )"
            R"(source."}},"required":)"
            R"(["secret","state"]})");
  const auto* label = schemas[2].second.object();
  ASSERT_NE(label, nullptr);
  // Neither side of a label change is required, as a key may be new or go away. In kRequired the
  // env label has a null before and the after value prod.
  EXPECT_TRUE(label->required.empty());
  // The target-set part: its members carry their own texts and the
  // version a run may not have written is left out.
  const auto* targets = schemas[7].second.object();
  ASSERT_NE(targets, nullptr);
  EXPECT_EQ(targets->description, "What a target set run changes.");
  // Everything but version is required, unlike in Effect, where counts such as members_added may
  // be missing.
  EXPECT_EQ(targets->required,
            (std::vector<std::string>{"set", "count", "added", "removed", "changed", "changes",
                                      "dropped", "dropped_count"}));
  const std::vector<std::pair<std::string, std::string>> members = {
      {"set", R"({"type":"string","description":"The Targets object."})"},
      {"count", R"({"type":"integer","description":"Targets after the run.","minimum":0,)"
                R"("maximum":18446744073709551615})"},
      {"changed", R"({"type":"integer","description":"Targets whose )"
                  R"(address, name or attributes change.","minimum":0,)"
                  R"("maximum":18446744073709551615})"},
      {"changes", R"({"type":"array","items":{"$ref":"#/components/schemas/TargetChange"},)"
                  R"("description":"The first changes, by key."})"},
      {"dropped", R"({"type":"array","items":{"type":"string"},"description":"The first )"
                  R"(records the run dropped, with why."})"},
      {"version", R"({"type":"integer","format":"int32","description":"The version )"
                  R"(the run wrote; absent while held, and when the targets\nare those of )"
                  R"(the current version."})"},
  };
  // Compared by name rather than by position, so this loop does not check the order of the
  // members.
  for (const auto& [name, want] : members)
    EXPECT_EQ(core::to_json_text(openapi::to_json(*targets->properties.find(name))), want) << name;
  EXPECT_EQ(core::to_json_text(openapi::to_json(schemas[8].second)),
            R"({"type":"object","properties":{"key":{"type":"string"},"change":{"type":)"
            R"("string","description":"`added`, `removed` or `changed`."}},"required":)"
            R"(["key","change"]})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(*schemas[6].second.object()->properties.find(
                "detail"))),
            R"({"type":"string"})");
}

// Uses the store fixture for the tenant, the users and the transactions.
class ConnectionRunViews : public testing::StoreViewsTest {};

// Covers both kinds of row: a held run with a full effect and a known creator, and a failed run
// with no effect whose creator has no user row.
TEST_F(ConnectionRunViews, ActorsAndEffectsOfStoredRuns) {
  const Uuid ann = user("Ann");
  const Uuid gone = Uuid::v7();  // no user row (runs keep ids of removed accounts)
  auto t = tx();
  const Uuid conn = Uuid::v7();
  ok(
      t.execute("INSERT INTO connection (id, tenant_id, name, kind) VALUES ($1, $2, 'inv', "
                "'inventory')",
                conn, tenant_));
  store::NewConnectionRun held{.connection_id = conn,
                               .trigger = "push",
                               .state = "held",
                               .effect = doc(kRequired),
                               .exceeded = {"agents_changed"},
                               .approver = "admin",
                               .payload = boost::json::object(),
                               .created_by = ann};
  auto held_row = ok(store::insert_connection_run(t, tenant_, held));
  // No effect is given, so this row exercises the path where the stored document does not read.
  store::NewConnectionRun fresh{
      .connection_id = conn, .trigger = "manual", .state = "failed", .error = "boom"};
  auto fresh_row = ok(store::insert_connection_run(t, tenant_, fresh));
  // Committed first, because the views are loaded through a second transaction.
  ok(t.commit());

  auto r = tx();
  std::vector<store::ConnectionRunRecord> rows = {held_row, fresh_row};
  // Set on the record in memory only. The views are built from the rows passed in, so the stored
  // run needs no such creator.
  rows[1].created_by = gone;
  auto views = load_connection_run_views(r, rows);
  ASSERT_THAT(views, testing::IsOk());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].effect.agents_total, 10u);
  EXPECT_EQ((*views)[0].created_by->display_name, "Ann");
  EXPECT_EQ((*views)[0].decided_by, std::nullopt);
  EXPECT_EQ((*views)[1].effect, Effect{});  // {} as stored: the empty effect
  EXPECT_EQ((*views)[1].created_by->kind, "human");
  // An id without a user row still gives an actor: its kind is human and its display name is the
  // id itself.
  EXPECT_EQ((*views)[1].created_by->display_name, gone.to_string());

  const std::string json = core::to_json((*views)[1]);
  // The record holds the connection id and the payload, but the view must not show either of them.
  EXPECT_EQ(json.find("connection_id"), std::string::npos);
  EXPECT_EQ(json.find("payload"), std::string::npos);
  EXPECT_TRUE(json.starts_with("{\"id\":\"" + fresh_row.id.to_string() +
                               "\",\"trigger\":\"manual\",\"state\":\"failed\",\"effect\":{"))
      << json;
  // Unset decided_by, decided_at and target_set are written as null here, not left out as the
  // optional parts of the effect are.
  EXPECT_TRUE(json.ends_with(",\"error\":\"boom\",\"created_by\":{\"id\":\"" + gone.to_string() +
                             "\",\"kind\":\"human\",\"display_name\":\"" + gone.to_string() +
                             "\"},\"created_at\":\"" + core::format_rfc3339(fresh_row.created_at) +
                             "\",\"decided_by\":null,\"decided_at\":null,\"target_set\":null}"))
      << json;
}

}  // namespace
}  // namespace td::api::views
