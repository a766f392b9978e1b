#pragma once
// Connection runs as answers show them, with the stored effect document
// read back as an Effect. The effect is written by the connection
// controllers in exactly this form; a document that does not read (a run
// that has not produced one yet, or an older or damaged one) is shown as
// the empty effect, never as a failure of the list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

// The effective value of a label before and after a run (none: absent).
struct LabelChange {
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const LabelChange&, const LabelChange&) = default;
  static constexpr auto describe() {
    return core::record<LabelChange>("LabelChange", {}, core::field("before", &LabelChange::before),
                                     core::field("after", &LabelChange::after));
  }
};

// One host whose effective labels a run changes.
struct HostChange {
  std::string host;
  std::map<std::string, LabelChange> labels;  // the connection's keys that change
  bool created = false;                       // an expected host the run creates
  friend bool operator==(const HostChange&, const HostChange&) = default;
  static constexpr auto describe() {
    return core::record<HostChange>("HostChange", {}, core::field("host", &HostChange::host),
                                    core::field("labels", &HostChange::labels),
                                    core::field("created", &HostChange::created).defaulted());
  }
};

// A record the run could not use, or used only in part.
struct RecordProblem {
  std::string key;
  std::string code;  // duplicate, invalid, ambiguous, unmatched, label_not_owned, invalid_label
  std::string detail;
  friend bool operator==(const RecordProblem&, const RecordProblem&) = default;
  static constexpr auto describe() {
    return core::record<RecordProblem>("RecordProblem", {}, core::field("key", &RecordProblem::key),
                                       core::field("code", &RecordProblem::code),
                                       core::field("detail", &RecordProblem::detail));
  }
};

// A user joining or leaving a synced team.
struct MemberChange {
  std::string team;
  std::string user;    // the user's display name
  std::string change;  // added or removed
  friend bool operator==(const MemberChange&, const MemberChange&) = default;
  static constexpr auto describe() {
    return core::record<MemberChange>("MemberChange", {}, core::field("team", &MemberChange::team),
                                      core::field("user", &MemberChange::user),
                                      core::field("change", &MemberChange::change));
  }
};

struct SecretResult {
  std::string secret;
  std::string state;  // written, unchanged, failed or refused
  std::optional<std::string> detail;
  std::optional<std::string> source_version;  // the version at the source
  friend bool operator==(const SecretResult&, const SecretResult&) = default;
  static constexpr auto describe() {
    return core::record<SecretResult>(
        "SecretResult", {}, core::field("secret", &SecretResult::secret),
        core::field("state", &SecretResult::state),
        core::field("detail", &SecretResult::detail).omit_absent(),
        core::field("source_version", &SecretResult::source_version).omit_absent());
  }
};

// What a Grafana sync did with one rule group.
struct RuleGroupResult {
  std::string group;
  std::string state;  // created, updated, deleted or failed
  std::optional<std::string> detail;
  friend bool operator==(const RuleGroupResult&, const RuleGroupResult&) = default;
  static constexpr auto describe() {
    return core::record<RuleGroupResult>(
        "RuleGroupResult", {}, core::field("group", &RuleGroupResult::group),
        core::field("state", &RuleGroupResult::state),
        core::field("detail", &RuleGroupResult::detail).omit_absent());
  }
};

struct TargetChange {
  std::string key;
  std::string change;
  friend bool operator==(const TargetChange&, const TargetChange&) = default;
  static constexpr auto describe() {
    return core::record<TargetChange>("TargetChange", {}, core::field("key", &TargetChange::key),
                                      core::field("change", &TargetChange::change));
  }
};

struct TargetsEffect {
  std::string set;
  std::uint64_t count = 0;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  std::vector<TargetChange> changes;
  std::vector<std::string> dropped;
  std::uint64_t dropped_count = 0;
  std::optional<std::int32_t> version;
  friend bool operator==(const TargetsEffect&, const TargetsEffect&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TargetsEffect>(
        "TargetsEffect", {}, field("set", &TargetsEffect::set),
        field("count", &TargetsEffect::count), field("added", &TargetsEffect::added),
        field("removed", &TargetsEffect::removed), field("changed", &TargetsEffect::changed),
        field("changes", &TargetsEffect::changes), field("dropped", &TargetsEffect::dropped),
        field("dropped_count", &TargetsEffect::dropped_count),
        field("version", &TargetsEffect::version).omit_absent());
  }
};

// What a run writes and what follows from it. Members that later kinds of
// connection added are defaulted, so that older documents still read.
struct Effect {
  std::uint64_t records = 0;
  std::uint64_t matched = 0;
  std::uint64_t hosts_created = 0;
  std::uint64_t hosts_changed = 0;
  std::uint64_t hosts_losing_labels = 0;
  std::uint64_t owners_changed = 0;
  std::uint64_t agents_changed = 0;
  std::uint64_t agents_total = 0;
  std::vector<std::string> keys_changed;
  std::vector<std::string> sensitive_keys;
  std::vector<HostChange> changes;      // the first changed hosts
  std::vector<RecordProblem> problems;  // the first problems
  std::uint64_t problem_count = 0;      // all problems
  std::uint64_t members_added = 0;
  std::uint64_t members_removed = 0;
  std::uint64_t members_pending = 0;
  std::vector<MemberChange> member_changes;
  std::uint64_t commits_pushed = 0;
  std::optional<std::int64_t> exported_revision;
  std::optional<std::string> head;
  std::uint64_t secrets_written = 0;
  std::vector<SecretResult> secret_results;
  std::uint64_t rule_groups = 0;
  std::vector<RuleGroupResult> rule_group_results;
  std::optional<TargetsEffect> targets;  // target set runs only

  friend bool operator==(const Effect&, const Effect&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<Effect>(
        "Effect", {}, field("records", &Effect::records), field("matched", &Effect::matched),
        field("hosts_created", &Effect::hosts_created),
        field("hosts_changed", &Effect::hosts_changed),
        field("hosts_losing_labels", &Effect::hosts_losing_labels),
        field("owners_changed", &Effect::owners_changed).defaulted(),
        field("agents_changed", &Effect::agents_changed),
        field("agents_total", &Effect::agents_total), field("keys_changed", &Effect::keys_changed),
        field("sensitive_keys", &Effect::sensitive_keys), field("changes", &Effect::changes),
        field("problems", &Effect::problems), field("problem_count", &Effect::problem_count),
        field("members_added", &Effect::members_added).defaulted(),
        field("members_removed", &Effect::members_removed).defaulted(),
        field("members_pending", &Effect::members_pending).defaulted(),
        field("member_changes", &Effect::member_changes).defaulted(),
        field("commits_pushed", &Effect::commits_pushed).defaulted(),
        field("exported_revision", &Effect::exported_revision), field("head", &Effect::head),
        field("secrets_written", &Effect::secrets_written).defaulted(),
        field("secret_results", &Effect::secret_results).defaulted(),
        field("rule_groups", &Effect::rule_groups).defaulted(),
        field("rule_group_results", &Effect::rule_group_results).defaulted(),
        field("targets", &Effect::targets).omit_absent());
  }
};

struct ConnectionRun {
  core::Uuid id;
  store::RunTrigger trigger = store::RunTrigger::manual;
  store::RunState state = store::RunState::applied;
  Effect effect;
  std::vector<std::string> exceeded;    // the limits the effect exceeds
  std::optional<std::string> approver;  // held runs: operator or admin
  std::optional<std::string> error;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at{};
  std::optional<ActorRef> decided_by;
  std::optional<core::Timestamp> decided_at;
  std::optional<std::string> target_set;  // target set runs: the Targets object

  friend bool operator==(const ConnectionRun&, const ConnectionRun&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<ConnectionRun>(
        "ConnectionRun", {}, field("id", &ConnectionRun::id),
        field("trigger", &ConnectionRun::trigger), field("state", &ConnectionRun::state),
        field("effect", &ConnectionRun::effect), field("exceeded", &ConnectionRun::exceeded),
        field("approver", &ConnectionRun::approver), field("error", &ConnectionRun::error),
        field("created_by", &ConnectionRun::created_by),
        field("created_at", &ConnectionRun::created_at),
        field("decided_by", &ConnectionRun::decided_by),
        field("decided_at", &ConnectionRun::decided_at),
        field("target_set", &ConnectionRun::target_set));
  }
};

td::Result<Effect, core::ReadError> read_connection_run_effect(const boost::json::value& stored);

// Cannot fail: an effect that does not read becomes the empty effect.
ConnectionRun build_connection_run_view(const store::ConnectionRunRecord& row,
                                        const ActorMap& actors);

// One actor statement for all rows (none without actors).
td::Result<std::vector<ConnectionRun>, ApiError> load_connection_run_views(
    store::Tx& tx, const std::vector<store::ConnectionRunRecord>& rows);

}  // namespace td::api::views
