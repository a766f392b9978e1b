/*
 * Pins the JSON and query-string contract of the change-set API records: which bodies and queries
 * read, the exact message each refused one gives, and the exact text that answers are written as.
 * Cases mostly sit in tables of input and expected text, run through the `refusal`,
 * `query_message`, `from_json` and `to_json` helpers, so a renamed, reordered or differently
 * marked member in a `describe()` shows up as a changed string. Stored forms are also read back,
 * since rows written earlier must still load. The last two tests leave JSON reading aside and run
 * `build_team_slug_map`, `summarize_impact` and `group_value_of_agent` over small hand-made
 * agents.
 */
#include "td-core/api/change_sets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/change_set_records.hpp"
#include "td-core/json_read.hpp"
#include "td-core/query.hpp"
#include "td-core/record.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

using core::Tristate;

// The whole message a refused query answers with, prefix included; "" when it reads.
template <class T>
std::string query_message(std::string_view query) {
  // Success maps to the empty text, so a query that unexpectedly reads fails its comparison with a
  // message instead of going unnoticed.
  auto r = core::from_query<T>(query);
  return r ? std::string() : r.error().query_detail();
}

// The parse result is dereferenced unchecked, so pass only well-formed UUID literals.
core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

// One table row: the input and the exact message expected for it. `body` holds a JSON body in most
// tables and a query string in the query test. Both are views, which is fine for the string
// literals used here but would dangle for a temporary string.
struct Refusal {
  std::string_view body;
  std::string_view detail;
};

// Messages are compared whole, because the path prefix (`changes[0].path:`) and the wording are
// both part of what a client sees.
TEST(ChangeSetBodies, Refusals) {
  // In array form the number in "invalid length" is the index of the first member that could not
  // be filled. For `[null]`, `title` takes the null at index 0, `description` at index 1 is
  // `defaulted()` and may be missing, and `external_ref` at index 2 may not, hence length 2.
  // `["a"]` stops at `content`, index 1, while a fourth element is reported as one too many.
  // `description: null` is refused because a default covers an absent member, not a null one.
  const Refusal create[] = {
      {R"({"base_revision":"7"})", R"(base_revision: invalid type: string "7", expected i64)"},
      {R"({"base_revision":7.0})",
       "base_revision: invalid type: floating point `7.0`, expected i64"},
      {R"({"assistant_chat_id":5})",
       "assistant_chat_id: invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"changes":[{"path":"a","content":"x"},{"path":"b"}]})",
       "changes[1]: missing field `content`"},
      {R"({"changes":[{"path":1,"content":null}]})",
       "changes[0].path: invalid type: integer `1`, expected a string"},
      {R"({"changes":[["a"]]})",
       "changes[0]: invalid length 1, expected struct FileChange with 3 elements"},
      {R"({"changes":[["a","x","h","extra"]]})",
       "changes[0]: invalid length 4, expected fewer elements in array"},
      {R"({"description":null})", "description: invalid type: unit value, expected a string"},
      {"5", "invalid type: integer `5`, expected struct CreateBody"},
      {"[null]", "invalid length 2, expected struct CreateBody with 7 elements"},
  };
  // The body is streamed so that a failure names the row it came from.
  for (const auto& c : create) EXPECT_EQ(refusal<CreateBody>(c.body), c.detail) << c.body;

  EXPECT_EQ(refusal<SubmitBody>("{}"), "missing field `digest`");
  EXPECT_EQ(refusal<SubmitBody>("[]"),
            "invalid length 0, expected struct SubmitBody with 1 element");
  // Missing members are reported one at a time in declaration order: `{}` lacks both `decision`
  // and `digest`, but only `decision` is named. The array with three elements fails at index 3, as
  // `comment` is optional in an object yet must hold its place in an array.
  const Refusal review[] = {
      {R"({"decision":"approve"})", "missing field `digest`"},
      {R"({"digest":"d"})", "missing field `decision`"},
      {"{}", "missing field `decision`"},
      {R"({"decision":"Approve","digest":"d"})",
       "decision: unknown variant `Approve`, expected one of `approve`, `reject`, `comment`"},
      {R"({"decision":{"approve":null},"digest":"d"})",
       "decision: invalid type: map, expected a string"},
      {R"({"decision":"comment","digest":"d","acting_teams":"ops"})",
       R"(acting_teams: invalid type: string "ops", expected a sequence)"},
      {"5", "invalid type: integer `5`, expected struct ReviewBody"},
      {R"(["approve","d",null])", "invalid length 3, expected struct ReviewBody with 4 elements"},
  };
  for (const auto& c : review) EXPECT_EQ(refusal<ReviewBody>(c.body), c.detail) << c.body;
  // `start_rollout` may be left out but may not be null: it is a plain bool with a default, not an
  // optional.
  const Refusal merge[] = {
      {R"({"start_rollout":true})", "missing field `digest`"},
      {R"({"digest":"d","start_rollout":null})",
       "start_rollout: invalid type: unit value, expected a boolean"},
      {"[]", "invalid length 0, expected struct MergeBody with 2 elements"},
  };
  for (const auto& c : merge) EXPECT_EQ(refusal<MergeBody>(c.body), c.detail) << c.body;
  // `onto` may be absent from an object, but the array form has to give its element, even if only
  // as null. Being optional does not by itself let an array end early; compare `MergeBody`, whose
  // `defaulted()` member does.
  EXPECT_EQ(refusal<RebaseBody>("[]"),
            "invalid length 0, expected struct RebaseBody with 1 element");
  EXPECT_EQ(refusal<RebaseBody>(R"({"onto":"7"})"),
            R"(onto: invalid type: string "7", expected i64)");
}

// The counterpart of the refusals: inputs that must go on reading, with the values they produce.
TEST(ChangeSetBodies, AcceptedForms) {
  // `labels` is no member of the body, so this also checks that unknown keys are ignored.
  auto create = core::from_json<CreateBody>(json_value(R"({"title":"x","labels":{}})"));
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(create->title, "x");
  EXPECT_EQ(create->description, "");
  EXPECT_FALSE(create->changes.has_value());
  EXPECT_FALSE(create->base_revision.has_value());

  // The content of a file write must be there; null deletes; the hash has three states.
  auto files = core::from_json<CreateBody>(json_value(
      R"({"changes":[{"path":"a","content":"x"},{"path":"b","content":null,"base_hash":null},)"
      R"({"path":"c","content":"y","base_hash":"h","colour":1},["d","z"],["e",null,"h2"]],)"
      R"("revert_revision":3,"assistant_chat_id":"0190A5E0-1234-7ABC-8DEF-0123456789AB"})"));
  ASSERT_TRUE(files.has_value()) << files.error().detail();
  // `{}` is an absent hash, which skips the check, and differs from `null()`, which demands that
  // the file not exist; collapsing the two would change what a write is checked against. Entries d
  // and e come from the array form, in the order path, content, base_hash; d stops after two
  // elements and its hash reads as absent. The unknown `colour` key of c leaves no trace.
  const std::vector<FileChange> want = {
      {"a", "x", {}},
      {"b", std::nullopt, Tristate<std::string>::null()},
      {"c", "y", Tristate<std::string>::of("h")},
      {"d", "z", {}},
      {"e", std::nullopt, Tristate<std::string>::of("h2")},
  };
  EXPECT_EQ(*files->changes, want);
  EXPECT_EQ(files->revert_revision, 3);
  // The body spells the UUID in upper case; it must parse to the same id as the lower-case text.
  EXPECT_EQ(files->assistant_chat_id, uuid("0190a5e0-1234-7abc-8def-0123456789ab"));
  // Both changes and a revert read; refusing the pair is the handler's check.
  EXPECT_EQ(refusal<CreateBody>(R"({"changes":[],"revert_revision":1})"), "");
  // All seven members are given by position, with null filling the optional ones: "d" at index 1
  // is `description` and 4 at index 3 is `base_revision`. Inserting a member in the middle of
  // `describe()` would shift this form.
  auto array_form = core::from_json<CreateBody>(json_value(R"([null,"d",null,4,null,null,null])"));
  ASSERT_TRUE(array_form.has_value()) << array_form.error().detail();
  EXPECT_EQ(array_form->description, "d");
  EXPECT_EQ(array_form->base_revision, 4);

  auto review = core::from_json<ReviewBody>(
      json_value(R"({"decision":{"reject":null},"digest":"d","acting_teams":["ops","@admin"]})"));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(review->decision, Decision::reject);
  // Reading keeps team names as plain text in the order given; `@admin` gets no special treatment
  // at this stage.
  EXPECT_EQ(review->acting_teams, (std::vector<std::string>{"ops", "@admin"}));
  EXPECT_FALSE(review->comment.has_value());
  auto review_array = core::from_json<ReviewBody>(json_value(R"(["comment","d",null,"fine"])"));
  ASSERT_TRUE(review_array.has_value());
  EXPECT_EQ(review_array->comment, "fine");

  auto merge = core::from_json<MergeBody>(json_value(R"({"digest":"d"})"));
  ASSERT_TRUE(merge.has_value());
  EXPECT_FALSE(merge->start_rollout);
  // One element is enough here because `start_rollout` is `defaulted()`.
  EXPECT_TRUE(core::from_json<MergeBody>(json_value(R"(["d"])"))->digest == "d");
  // Null and absent both leave `onto` unset, which stands for the latest revision.
  EXPECT_FALSE(core::from_json<RebaseBody>(json_value(R"({"onto":null})"))->onto.has_value());
  EXPECT_FALSE(core::from_json<RebaseBody>(json_value("{}"))->onto.has_value());
  EXPECT_EQ(core::from_json<RebaseBody>(json_value("[12]"))->onto, 12);
}

TEST(ChangeSetQueries, ReadAndRefuse) {
  // `limit` is not a member of this query and is passed over, so paging keys can share the query
  // string.
  auto list = core::from_query<ChangeSetListQuery>(
      "state=in_review&author=0190a5e0-1234-7abc-8def-0123456789ab&needs_review_by_me=true&"
      "limit=5");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->state, "in_review");
  EXPECT_EQ(list->author, uuid("0190a5e0-1234-7abc-8def-0123456789ab"));
  EXPECT_EQ(list->needs_review_by_me, true);
  // A key with an empty value is present and holds the empty text; it is not the same as leaving
  // the key out.
  EXPECT_EQ(core::from_query<ChangeSetListQuery>("state=")->state, "");

  // Booleans are the words `true` and `false` only, so 1 is refused. A repeated key is an error
  // rather than a case of the last one winning.
  const Refusal cases[] = {
      {"needs_review_by_me=1",
       "Failed to deserialize query string: needs_review_by_me: provided string was not `true` "
       "or `false`"},
      {"author=me",
       R"(Failed to deserialize query string: author: invalid value: string "me", expected a formatted UUID string)"},
      {"state=a&state=b", "Failed to deserialize query string: duplicate field `state`"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_message<ChangeSetListQuery>(c.body), c.detail);
  EXPECT_EQ(core::from_query<ChangeSetFilesQuery>("include_content=false")->include_content, false);
  // The list of grouping keys arrives as one raw text; nothing splits it at the comma while
  // reading.
  EXPECT_EQ(core::from_query<ChangeSetImpactQuery>("group_by=env,dc&cursor=x")->group_by, "env,dc");

  // `taldrin-agent` is the wire text of the enumerator `taldrin_agent`, so the hyphen matters. The
  // unknown `foo` is ignored.
  auto files = core::from_query<SpecFilesQuery>(
      "prefix=layers/&kind=Layer&agent_kind=taldrin-agent&include_host_counts=true&foo=1");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->prefix, "layers/");
  EXPECT_EQ(files->kind, core::SpecKind::Layer);
  EXPECT_EQ(files->agent_kind, core::AgentKind::taldrin_agent);
  EXPECT_EQ(files->include_host_counts, true);
  EXPECT_FALSE(files->include_content.has_value());
  // Kind texts match by exact case. The message lists the texts of the whole enum, so adding or
  // reordering a spec kind changes this expectation too.
  EXPECT_EQ(query_message<SpecFilesQuery>("kind=layer"),
            "Failed to deserialize query string: kind: unknown variant `layer`, expected one of "
            "`Layer`, `Route`, `Secret`, `Test`, `TestModule`, `Monitor`, `Suite`, `Usage`, "
            "`Workload`, `RolloutPolicy`, `ApprovalPolicy`, `Settings`, `Placement`, `Template`, "
            "`Targets`, `Pipeline`, `Attachment`, `Environment`");
}

// Checks both directions, as what is left out when writing has to come back as the same value when
// read.
TEST(ChangeSetAnswers, StoredRequirementsLeaveOutWhatIsEmpty) {
  const auto team_id = uuid("0190a5e0-1234-7abc-8def-0123456789ab");
  struct Case {
    StoredReq req;
    std::string_view stored;
  };
  // Values are given in member order: kind, team, team_id, pattern, reasons, hosts, host_count,
  // files. Absent optionals, empty `hosts` and `files` and a zero `host_count` vanish from the
  // text, whereas empty `reasons` is still written as `[]`, having no omit mark. In the second row
  // `host_count` is 7 with two hosts listed: the count is stored by itself and not derived from
  // the list.
  const Case cases[] = {
      {{"team", "ops", team_id, std::nullopt, {"owns hosts"}, {}, 0, {}},
       R"({"kind":"team","team":"ops","team_id":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("reasons":["owns hosts"]})"},
      {{"team", "ops", team_id, std::nullopt, {}, {"web01", "web02"}, 7, {"layers/a.toml"}},
       R"({"kind":"team","team":"ops","team_id":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("reasons":[],"hosts":["web01","web02"],"host_count":7,"files":["layers/a.toml"]})"},
      {{"external_ref", std::nullopt, std::nullopt, std::nullopt, {}, {}, 0, {}},
       R"({"kind":"external_ref","reasons":[]})"},
      {{"external_ref", std::nullopt, std::nullopt, "CHG-[0-9]+", {"policy p"}, {}, 0, {}},
       R"({"kind":"external_ref","pattern":"CHG-[0-9]+","reasons":["policy p"]})"},
      {{"admin", std::nullopt, std::nullopt, std::nullopt, {}, {}, 0, {"settings/s.toml"}},
       R"({"kind":"admin","reasons":[],"files":["settings/s.toml"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::to_json(c.req), c.stored);
    // Omitted members read back only because they are also `defaulted()`; an omit mark without it
    // would make a written row unreadable.
    auto back = core::from_json<StoredReq>(json_value(c.stored));
    ASSERT_TRUE(back.has_value()) << c.stored;
    EXPECT_EQ(*back, c.req);
  }
  // Stored requirements read back leniently; nulls are none, kind is required.
  auto lenient = core::from_json<std::vector<StoredReq>>(
      json_value(R"([{"kind":"team","team":null,"team_id":null,"extra":{},"host_count":2}])"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->at(0).host_count, 2u);
  EXPECT_FALSE(lenient->at(0).team.has_value());
  // Leniency ends at members that are not optional: null `reasons` is refused though absent ones
  // default to empty, and an unsigned `host_count` takes neither -1 nor 1.5. Paths begin with
  // `[0]` since the root value is the array itself.
  const Refusal refusals[] = {
      {R"([{"team":"ops"}])", "[0]: missing field `kind`"},
      {R"([{"kind":"team","team_id":5}])",
       "[0].team_id: invalid type: integer `5`, expected a formatted UUID string"},
      {R"([{"kind":"team","reasons":null}])",
       "[0].reasons: invalid type: unit value, expected a sequence"},
      {R"([{"kind":"team","host_count":-1}])",
       "[0].host_count: invalid value: integer `-1`, expected u64"},
      {R"([{"kind":"team","host_count":1.5}])",
       "[0].host_count: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal<std::vector<StoredReq>>(c.body), c.detail);
}

TEST(ChangeSetAnswers, WrittenForms) {
  // One agent that gains an artifact and one that loses it, so that a null appears on each side of
  // before and after.
  ImpactAgent gained{uuid("0190a5e0-1234-7abc-8def-0123456789ab"), "web01", "vector", std::nullopt,
                     "ab12"};
  ImpactAgent lost{uuid("0190a5e0-1234-7abc-8def-0123456789ac"), "web02", "elastic-agent", "cd34",
                   std::nullopt};
  // The map entries are given out of order on purpose of the expected text: `std::map` sorts them,
  // so `elastic-agent` is written before `vector` and `dc` before `env`.
  ImpactSummary summary{
      2, 1, 1, {{"vector", 1}, {"elastic-agent", 1}}, {{{{"env", "prod"}, {"dc", "a"}}, 2}}};
  // The summary is passed by value, so it stays intact for the second page and the round trip
  // below.
  auto page = ImpactPage::of(summary, true, {gained, lost}, std::nullopt);
  EXPECT_EQ(
      core::to_json(page),
      R"({"agents_changed":2,"agents_render_error":1,"distinct_artifacts":1,)"
      R"("by_kind":{"elastic-agent":1,"vector":1},"groups":[{"key":{"dc":"a","env":"prod"},"count":2}],)"
      R"("details_kept":true,"items":[)"
      R"({"agent_id":"0190a5e0-1234-7abc-8def-0123456789ab","host":"web01","kind":"vector","before":null,"after":"ab12"},)"
      R"({"agent_id":"0190a5e0-1234-7abc-8def-0123456789ac","host":"web02","kind":"elastic-agent","before":"cd34","after":null}],)"
      R"("next_cursor":null})");
  // With no details kept the counts remain, `items` is an empty array and `next_cursor` an
  // explicit null; neither key disappears from the answer.
  auto closed = ImpactPage::of(summary, false, {}, std::nullopt);
  EXPECT_NE(core::to_json(closed).find(R"("details_kept":false,"items":[],"next_cursor":null)"),
            std::string::npos);

  // A stored summary reads back from its agents_changed alone; groups from either form.
  auto stored = core::from_json<ImpactSummary>(json_value(R"({"agents_changed":3})"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (ImpactSummary{3, 0, 0, {}, {}}));
  EXPECT_EQ(
      core::to_json(*stored),
      R"({"agents_changed":3,"agents_render_error":0,"distinct_artifacts":0,"by_kind":{},"groups":[]})");
  // Writing and reading again must give an equal summary, groups included.
  auto round = core::from_json<ImpactSummary>(json_value(core::to_json(summary)));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, summary);
  // By position a group is its key object first, then its count.
  auto array_group = core::from_json<ImpactGroup>(json_value(R"([{"env":"prod"},4])"));
  ASSERT_TRUE(array_group.has_value());
  EXPECT_EQ(array_group->count, 4);
  EXPECT_EQ(refusal<ImpactSummary>(R"({"groups":[]})"), "missing field `agents_changed`");
  // A count is a signed 64-bit number, as the document says.
  auto negative = core::from_json<ImpactSummary>(
      json_value(R"({"agents_changed":1,"by_kind":{"vector":-1}})"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->by_kind.at("vector"), -1);

  // A stored validation given as an array leaves out its trailing optional
  // members, in the validation and in what it checked.
  for (const char* stored_validation : {R"([true,[]])", R"([true,[],[]])", R"([true,[],[4]])"}) {
    auto read = core::from_json<ValidationResult>(json_value(stored_validation));
    ASSERT_TRUE(read.has_value()) << stored_validation << ": " << read.error().detail();
    EXPECT_TRUE(read->ok) << stored_validation;
    EXPECT_TRUE(read->diagnostics.empty()) << stored_validation;
  }
  // The lone 4 lands in `files`, the first member, and `artifacts` stays unset rather than
  // becoming 0.
  auto four = core::from_json<ValidationResult>(json_value(R"([true,[],[4]])"));
  ASSERT_TRUE(four.has_value());
  ASSERT_TRUE(four->checked.has_value());
  EXPECT_EQ(four->checked->files, std::optional<std::uint64_t>(4));
  EXPECT_FALSE(four->checked->artifacts.has_value());
  // What a validation covered reads absent and null members as absent, in
  // both forms, and is served with the members it holds, and only those.
  struct CheckedRow {
    const char* stored;
    const char* served;
  };
  // Zero and the empty list are values and are kept, while null and absent are dropped:
  // `artifacts: 0` says something that a missing `artifacts` does not. The last row shows that
  // members are written in declared order whatever order they were stored in.
  for (const auto& r : std::vector<CheckedRow>{
           {"{}", "{}"},
           {R"({"files":null,"artifacts":null,"agent_versions":null})", "{}"},
           {"[null,null,null]", "{}"},
           {"[]", "{}"},
           {R"({"files":2})", R"({"files":2})"},
           {"[2]", R"({"files":2})"},
           {R"({"artifacts":0,"agent_versions":[]})", R"({"artifacts":0,"agent_versions":[]})"},
           {R"({"agent_versions":["vector 0.40"],"files":1,"artifacts":3})",
            R"({"files":1,"artifacts":3,"agent_versions":["vector 0.40"]})"},
       }) {
    auto read = core::from_json<Checked>(json_value(r.stored));
    ASSERT_TRUE(read.has_value()) << r.stored << ": " << read.error().detail();
    EXPECT_EQ(core::to_json(*read), r.served) << r.stored;
  }
  // The error path runs through the map as well, naming the key `env` whose value has the wrong
  // type.
  EXPECT_EQ(
      refusal<ImpactSummary>(R"({"agents_changed":1,"groups":[{"key":{"env":1},"count":1}]})"),
      "groups[0].key.env: invalid type: integer `1`, expected a string");

  // A null `problem` is written out to mark success, and a problem document is embedded as it
  // stands, with its key order kept.
  BulkAnswer bulk{{{uuid("0190a5e0-1234-7abc-8def-0123456789ab"), nullptr},
                   {uuid("0190a5e0-1234-7abc-8def-0123456789ac"),
                    json_value(R"({"type":"about:blank","status":404,"code":"not_found"})")}}};
  EXPECT_EQ(core::to_json(bulk),
            R"({"items":[{"id":"0190a5e0-1234-7abc-8def-0123456789ab","problem":null},)"
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ac","problem":)"
            R"({"type":"about:blank","status":404,"code":"not_found"}}]})");

  // `Rebased` works with any record type that has a `describe()`, so a one-member record is enough
  // to check the wrapping.
  struct Draft {
    std::string state;
    static constexpr auto describe() {
      return record<Draft>("Draft", {}, field("state", &Draft::state));
    }
  };
  EXPECT_EQ(core::to_json(Rebased<Draft>{{"draft"}, {}}),
            R"({"change_set":{"state":"draft"},"conflicts":[]})");

  // The timestamp is whole seconds since the Unix epoch and is written in UTC without a fraction.
  // Its time of day is 11045 seconds, which is 3 * 3600 + 4 * 60 + 5 and so reads 03:04:05.
  Review review{uuid("0190a5e0-1234-7abc-8def-0123456789ab"),
                {uuid("0190a5e0-1234-7abc-8def-0123456789ac"), "service", "ci bot"},
                Decision::reject,
                "00ff",
                false,
                {"@admin"},
                std::nullopt,
                core::Timestamp(std::chrono::seconds(1'767'323'045))};
  EXPECT_EQ(core::to_json(review),
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","reviewer":{"id":)"
            R"("0190a5e0-1234-7abc-8def-0123456789ac","kind":"service","display_name":"ci bot"},)"
            R"("decision":"reject","digest":"00ff","current":false,"acting_teams":["@admin"],)"
            R"("comment":null,"created_at":"2026-01-02T03:04:05Z"})");
}

// Builds a digest that differs only in its first byte, so two are equal exactly when `b` is; that
// is all the distinct count needs.
core::Sha256Digest digest(std::uint8_t b) {
  core::Sha256Digest d{};
  d[0] = b;
  return d;
}

TEST(ImpactSummary, CountsAndGroups) {
  const auto ops = uuid("0190a5e0-1234-7abc-8def-0123456789ab");
  const auto gone = uuid("0190a5e0-1234-7abc-8def-0123456789ac");
  // Each agent covers a case: web01 has everything, web02 has no version and an owner absent from
  // the team map, web03 has no owner and no `dc` label, and web04 has no `env` label and no
  // artifact because its rendering failed.
  const std::vector<ImpactEntry> entries = {
      {"web01", "vector", "0.40", {{"env", "prod"}, {"dc", "b"}}, ops, digest(1)},
      {"web02", "vector", std::nullopt, {{"env", "prod"}, {"dc", "a"}}, gone, digest(1)},
      {"web03", "alloy", "1.2", {{"env", "dev"}}, std::nullopt, digest(1)},
      {"web04", "alloy", "1.2", {{"dc", "a"}}, ops, std::nullopt},
  };
  // The same id twice: the later slug must replace the earlier, which `insert_or_assign` does and
  // a plain `insert` would not.
  const TeamIdSlug teams[] = {{ops, "first"}, {ops, "ops"}};
  const auto map = build_team_slug_map(teams);
  EXPECT_EQ(map.at(ops), "ops");

  // No grouping keys means no groups at all, not one group holding everyone. The failed web04
  // still counts among the 4 changed agents and is the 1 render error. The other three share
  // `digest(1)`, so there is 1 distinct artifact; an unset artifact adds none.
  auto plain = summarize_impact(entries, map, {});
  EXPECT_EQ(plain.agents_changed, 4u);
  EXPECT_EQ(plain.agents_render_error, 1u);
  EXPECT_EQ(plain.distinct_artifacts, 1u);
  EXPECT_EQ(plain.by_kind, (std::map<std::string, std::int64_t>{{"alloy", 2}, {"vector", 2}}));
  EXPECT_TRUE(plain.groups.empty());
  EXPECT_EQ(summarize_impact({}, map, {}), (ImpactSummary{}));

  // Grouping keys in the order requested, and the exact JSON of the groups they yield.
  struct Case {
    std::vector<std::string> group_by;
    std::string_view groups;
  };
  // Within each row the counts add up to the 4 entries, since an agent lacking a value is grouped
  // under the empty text instead of being dropped. The key object carries the grouping key as it
  // was requested, so `label.env` stays `label.env`. With `host` given twice the object has a
  // single `host` member and each agent is still counted once.
  const Case cases[] = {
      // An agent without an owner team and one whose team is unknown share "".
      {{"owner"}, R"([{"key":{"owner":""},"count":2},{"key":{"owner":"ops"},"count":2}])"},
      {{"label.env"},
       R"([{"key":{"label.env":""},"count":1},{"key":{"label.env":"dev"},"count":1},)"
       R"({"key":{"label.env":"prod"},"count":2}])"},
      // Groups sort by their values in the order of the grouping keys, not
      // by the keys' names.
      {{"version", "kind"},
       R"([{"key":{"kind":"vector","version":""},"count":1},{"key":{"kind":"vector","version":"0.40"},"count":1},)"
       R"({"key":{"kind":"alloy","version":"1.2"},"count":2}])"},
      {{"env", "dc"},
       R"([{"key":{"dc":"a","env":""},"count":1},{"key":{"dc":"","env":"dev"},"count":1},)"
       R"({"key":{"dc":"a","env":"prod"},"count":1},{"key":{"dc":"b","env":"prod"},"count":1}])"},
      {{"host", "host"},
       R"([{"key":{"host":"web01"},"count":1},{"key":{"host":"web02"},"count":1},)"
       R"({"key":{"host":"web03"},"count":1},{"key":{"host":"web04"},"count":1}])"},
  };
  for (const auto& c : cases) {
    // `front()` in the failure text needs at least one grouping key, so a row with an empty
    // `group_by` does not belong in this table.
    auto s = summarize_impact(entries, map, c.group_by);
    EXPECT_EQ(core::to_json(s.groups), c.groups) << c.group_by.front();
  }
  // A key that is no built-in word is taken as a label name, so both spellings give "prod".
  EXPECT_EQ(group_value_of_agent(entries[0], map, "env"),
            group_value_of_agent(entries[0], map, "label.env"));
  EXPECT_EQ(group_value_of_agent(entries[0], {}, "owner"), "");
}

TEST(ImpactSummary, GroupValueOfOneAgentByKey) {
  const auto ops = uuid("0190a5e0-1234-7abc-8def-0123456789ab");
  const ImpactEntry agent{"web-1", "vector", std::nullopt, {{"env", "prod"}}, ops, std::nullopt};
  const TeamSlugMap teams = {{ops, "ops"}};
  // Pairs of grouping key and expected value for one agent. The unset version and the unknown
  // label `zone` both give the empty text, so a caller cannot tell a missing value from an empty
  // one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kind", "vector"},    {"host", "web-1"}, {"version", ""},    {"owner", "ops"},
      {"label.env", "prod"}, {"env", "prod"},   {"label.zone", ""}, {"zone", ""},
  };
  for (const auto& [key, want] : cases)
    EXPECT_EQ(group_value_of_agent(agent, teams, key), want) << key;
  // An owner team the map does not name has no slug.
  EXPECT_EQ(group_value_of_agent(agent, {}, "owner"), "");
}

}  // namespace
}  // namespace td::api
