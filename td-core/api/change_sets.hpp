#pragma once
// Request and answer records of the change-set API, and the impact summary
// that change-set validation and the impact preview store and answer.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/actor_ref.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

using core::field;
using core::record;

enum class Decision { approve, reject, comment };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::Decision> {
  static constexpr std::string_view name = "Decision";
  static constexpr std::string_view schema = "ReviewDecision";
  static constexpr std::array<std::string_view, 3> texts = {"approve", "reject", "comment"};
};

namespace td::api {

// ---------------------------------------------------------------------------
// Request bodies

// One file write of a change set or a preview. `content` must be given;
// null deletes the file. `base_hash` absent skips the hash check, null
// means the file must not exist, a hash must equal the current one.
struct FileChange {
  std::string path;
  std::optional<std::string> content;
  core::Tristate<std::string> base_hash;

  friend bool operator==(const FileChange&, const FileChange&) = default;
  static constexpr auto describe() {
    return record<FileChange>("FileChange", {}, field("path", &FileChange::path),
                              field("content", &FileChange::content).required(),
                              field("base_hash", &FileChange::base_hash));
  }
};

struct CreateBody {
  std::optional<std::string> title;
  std::string description;
  std::optional<std::string> external_ref;
  std::optional<std::int64_t> base_revision;
  std::optional<core::Uuid> assistant_chat_id;
  std::optional<std::vector<FileChange>> changes;
  std::optional<std::int64_t> revert_revision;

  static constexpr auto describe() {
    return record<CreateBody>("CreateBody", {}, field("title", &CreateBody::title),
                              field("description", &CreateBody::description).defaulted(),
                              field("external_ref", &CreateBody::external_ref),
                              field("base_revision", &CreateBody::base_revision),
                              field("assistant_chat_id", &CreateBody::assistant_chat_id),
                              field("changes", &CreateBody::changes),
                              field("revert_revision", &CreateBody::revert_revision));
  }
};

struct SubmitBody {
  std::string digest;
  static constexpr auto describe() {
    return record<SubmitBody>("SubmitBody", {}, field("digest", &SubmitBody::digest));
  }
};

struct ReviewBody {
  Decision decision = Decision::approve;
  std::string digest;
  std::optional<std::vector<std::string>> acting_teams;  // unset: every team the caller may act for
  std::optional<std::string> comment;
  static constexpr auto describe() {
    return record<ReviewBody>("ReviewBody", {}, field("decision", &ReviewBody::decision),
                              field("digest", &ReviewBody::digest),
                              field("acting_teams", &ReviewBody::acting_teams),
                              field("comment", &ReviewBody::comment));
  }
};

struct MergeBody {
  std::string digest;
  bool start_rollout = false;
  static constexpr auto describe() {
    return record<MergeBody>("MergeBody", {}, field("digest", &MergeBody::digest),
                             field("start_rollout", &MergeBody::start_rollout).defaulted());
  }
};

struct RebaseBody {
  std::optional<std::int64_t> onto;  // unset: the latest revision
  static constexpr auto describe() {
    return record<RebaseBody>("RebaseBody", {}, field("onto", &RebaseBody::onto));
  }
};

// ---------------------------------------------------------------------------
// Queries

struct ChangeSetListQuery {
  std::optional<std::string> state;
  std::optional<core::Uuid> author;
  std::optional<bool> needs_review_by_me;
  static constexpr auto describe() {
    return record<ChangeSetListQuery>(
        "ChangeSetListQuery", {}, field("state", &ChangeSetListQuery::state),
        field("author", &ChangeSetListQuery::author),
        field("needs_review_by_me", &ChangeSetListQuery::needs_review_by_me));
  }
};

struct ChangeSetFilesQuery {
  std::optional<bool> include_content;
  static constexpr auto describe() {
    return record<ChangeSetFilesQuery>(
        "ChangeSetFilesQuery", {}, field("include_content", &ChangeSetFilesQuery::include_content));
  }
};

// Paging keys are read by the page query beside it.
struct ChangeSetImpactQuery {
  std::optional<std::string> group_by;
  static constexpr auto describe() {
    return record<ChangeSetImpactQuery>("ChangeSetImpactQuery", {},
                                        field("group_by", &ChangeSetImpactQuery::group_by));
  }
};

// The files of a spec revision: every key narrows the listing or asks for
// more in each entry.
struct SpecFilesQuery {
  std::optional<std::string> prefix;
  std::optional<std::string> path;
  std::optional<core::SpecKind> kind;
  std::optional<std::string> owner;
  std::optional<core::AgentKind> agent_kind;
  std::optional<std::string> matches_host;
  std::optional<bool> include_content;
  std::optional<bool> include_host_counts;
  std::optional<bool> include_references;
  static constexpr auto describe() {
    return record<SpecFilesQuery>(
        "SpecFilesQuery", {}, field("prefix", &SpecFilesQuery::prefix),
        field("path", &SpecFilesQuery::path), field("kind", &SpecFilesQuery::kind),
        field("owner", &SpecFilesQuery::owner), field("agent_kind", &SpecFilesQuery::agent_kind),
        field("matches_host", &SpecFilesQuery::matches_host),
        field("include_content", &SpecFilesQuery::include_content),
        field("include_host_counts", &SpecFilesQuery::include_host_counts),
        field("include_references", &SpecFilesQuery::include_references));
  }
};

// ---------------------------------------------------------------------------
// Answers and stored forms

// How a stored validation result or impact summary is read back: its array
// form may leave off optional members at its end, which then take their
// defaults.
inline constexpr core::ReadOptions STORED_RESULT_READING{.array_end = core::ArrayEnd::optional};

// The agents that share one combination of values of the grouping keys.
// Stored groups read back from the object or the two-element array form.
struct ImpactGroup {
  std::map<std::string, std::string> key;  // grouping key to value, written in key order
  std::int64_t count = 0;

  friend bool operator==(const ImpactGroup&, const ImpactGroup&) = default;
  static constexpr auto describe() {
    return record<ImpactGroup>("ImpactGroup", {}, field("key", &ImpactGroup::key),
                               field("count", &ImpactGroup::count));
  }
};

// Stored with the change set and answered by previews; a stored summary
// needs only `agents_changed` to read back.
struct ImpactSummary {
  std::uint64_t agents_changed = 0;
  std::uint64_t agents_render_error = 0;
  std::uint64_t distinct_artifacts = 0;
  std::map<std::string, std::int64_t> by_kind;  // agent kind text to count
  std::vector<ImpactGroup> groups;

  friend bool operator==(const ImpactSummary&, const ImpactSummary&) = default;
  static constexpr auto describe() {
    return record<ImpactSummary>(
        "ImpactSummary", {}, field("agents_changed", &ImpactSummary::agents_changed),
        field("agents_render_error", &ImpactSummary::agents_render_error).defaulted(),
        field("distinct_artifacts", &ImpactSummary::distinct_artifacts).defaulted(),
        field("by_kind", &ImpactSummary::by_kind).defaulted(),
        field("groups", &ImpactSummary::groups).defaulted());
  }
};

struct ImpactAgent {
  core::Uuid agent_id;
  std::string host;                   // empty once the agent or its host is gone
  std::string kind;                   // agent kind text; likewise empty
  std::optional<std::string> before;  // artifact hash; null when there was none
  std::optional<std::string> after;   // null when the agent will have none
  static constexpr auto describe() {
    return record<ImpactAgent>("ImpactAgent", {}, field("agent_id", &ImpactAgent::agent_id),
                               field("host", &ImpactAgent::host), field("kind", &ImpactAgent::kind),
                               field("before", &ImpactAgent::before),
                               field("after", &ImpactAgent::after));
  }
};

// The summary's keys at the top level, then the page of impacted agents.
struct ImpactPage {
  std::uint64_t agents_changed = 0;
  std::uint64_t agents_render_error = 0;
  std::uint64_t distinct_artifacts = 0;
  std::map<std::string, std::int64_t> by_kind;
  std::vector<ImpactGroup> groups;
  bool details_kept = false;  // false for a merged or closed change set
  std::vector<ImpactAgent> items;
  std::optional<std::string> next_cursor;

  static ImpactPage of(ImpactSummary summary, bool details_kept, std::vector<ImpactAgent> items,
                       std::optional<std::string> next_cursor);
  static constexpr auto describe() {
    return record<ImpactPage>(
        "ImpactPage", {}, field("agents_changed", &ImpactPage::agents_changed),
        field("agents_render_error", &ImpactPage::agents_render_error),
        field("distinct_artifacts", &ImpactPage::distinct_artifacts),
        field("by_kind", &ImpactPage::by_kind), field("groups", &ImpactPage::groups),
        field("details_kept", &ImpactPage::details_kept), field("items", &ImpactPage::items),
        field("next_cursor", &ImpactPage::next_cursor));
  }
};

// One approval requirement as stored in the change set's `requirements`
// column (a JSON array of them). Members without content are left out.
struct StoredReq {
  std::string kind;  // team, admin or external_ref
  std::optional<std::string> team;
  std::optional<core::Uuid> team_id;
  std::optional<std::string> pattern;  // external_ref: the whole reference must match
  std::vector<std::string> reasons;
  std::vector<std::string> hosts;  // team: the first 50 affected hosts it owns, by name
  std::uint64_t host_count = 0;
  std::vector<std::string> files;

  friend bool operator==(const StoredReq&, const StoredReq&) = default;
  static constexpr auto describe() {
    return record<StoredReq>("StoredReq", {}, field("kind", &StoredReq::kind),
                             field("team", &StoredReq::team).defaulted().omit_absent(),
                             field("team_id", &StoredReq::team_id).defaulted().omit_absent(),
                             field("pattern", &StoredReq::pattern).defaulted().omit_absent(),
                             field("reasons", &StoredReq::reasons).defaulted(),
                             field("hosts", &StoredReq::hosts).defaulted().omit_empty(),
                             field("host_count", &StoredReq::host_count).defaulted().omit_default(),
                             field("files", &StoredReq::files).defaulted().omit_empty());
  }
};

// The answer of a rebase: the change set back in draft with a new digest,
// and the conflicting files by path (empty when there are none).
template <class ChangeSet>
struct Rebased {
  ChangeSet change_set;
  std::vector<std::string> conflicts;
  static constexpr auto describe() {
    return record<Rebased>("Rebased", {}, field("change_set", &Rebased::change_set),
                           field("conflicts", &Rebased::conflicts));
  }
};

// One item of a bulk action's answer: `problem` is null when the action
// succeeded for this item, else the problem document of why not.
struct BulkResult {
  core::Uuid id;
  boost::json::value problem;
  static constexpr auto describe() {
    return record<BulkResult>("BulkResult", {}, field("id", &BulkResult::id),
                              field("problem", &BulkResult::problem));
  }
};

// The results of a bulk action, in the order of the request's `ids`.
struct BulkAnswer {
  std::vector<BulkResult> items;
  static constexpr auto describe() {
    return record<BulkAnswer>("BulkAnswer", {}, field("items", &BulkAnswer::items));
  }
};

struct Review {
  core::Uuid id;
  ActorRef reviewer;
  Decision decision = Decision::approve;
  std::string digest;
  bool current = false;  // given at the change set's current digest
  std::vector<std::string> acting_teams;
  std::optional<std::string> comment;
  core::Timestamp created_at;
  static constexpr auto describe() {
    return record<Review>(
        "Review", {}, field("id", &Review::id), field("reviewer", &Review::reviewer),
        field("decision", &Review::decision), field("digest", &Review::digest),
        field("current", &Review::current), field("acting_teams", &Review::acting_teams),
        field("comment", &Review::comment), field("created_at", &Review::created_at));
  }
};

// ---------------------------------------------------------------------------
// Impact summary

// One agent of an impact set, as the validation or preview hands it over.
struct ImpactEntry {
  std::string host;
  std::string kind;  // agent kind text
  std::optional<std::string> version;
  std::map<std::string, std::string> labels;
  std::optional<core::Uuid> owner_team;
  std::optional<core::Sha256Digest> artifact;  // unset when rendering failed
};

struct TeamIdSlug {
  core::Uuid id;
  std::string slug;
};

using TeamSlugMap = std::map<core::Uuid, std::string>;

// Team id to slug of every team in `teams` (records with an `id` and a
// `slug`); of two teams with one id the later wins.
template <class Teams>
TeamSlugMap build_team_slug_map(Teams&& teams) {
  TeamSlugMap map;
  for (const auto& team : teams) map.insert_or_assign(team.id, team.slug);
  return map;
}

// The value of one grouping key for one agent: "kind", "host", "version",
// "owner" (the owner team's slug), "label.<name>" or any other key as a
// label name; whatever the agent lacks is the empty text.
std::string group_value_of_agent(const ImpactEntry& entry, const TeamSlugMap& teams,
                                 std::string_view key);

// Counts of one pass over the entries; groups ordered by their key objects
// (an agent's values compared in ascending order of the key names). A
// grouping key given twice is one key of the object.
ImpactSummary summarize_impact(std::span<const ImpactEntry> entries, const TeamSlugMap& teams,
                               std::span<const std::string> group_by);

}  // namespace td::api
