#pragma once
// Records shared by the connection handlers and controllers: the pushed
// inventory record, the connection update body, the note with which a
// connection kind declines to own label keys, the effect of a connection
// run, and the configurations of the git, Grafana and Infoblox kinds.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/types/connection.hpp"

namespace td::api {

using core::field;
using core::record;

// One record of an inventory connection: pushed as JSON (a list of them),
// kept as a held run's payload, and written by the directory connection.
struct InputRecord {
  std::string key;
  std::optional<std::string> name;  // the host a record creates
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> owner;
  static constexpr auto describe() {
    return record<InputRecord>("InputRecord", {}, field("key", &InputRecord::key),
                               field("name", &InputRecord::name).omit_absent(),
                               field("labels", &InputRecord::labels),
                               field("owner", &InputRecord::owner).omit_absent());
  }
};

// Body of a connection update (record name `UpdateBody`). `credential` tells an absent key (keep),
// null and a text apart; what each means is the handler's.
struct ConnectionUpdate {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"credential"};
  std::optional<boost::json::value> config;
  core::Tristate<std::string> credential;
  std::optional<std::vector<std::string>> label_keys;
  std::optional<boost::json::value> limits;
  std::optional<bool> enabled;
  static constexpr auto describe() {
    return record<ConnectionUpdate>(
        "UpdateBody", {.strict = true}, field("config", &ConnectionUpdate::config),
        field("credential", &ConnectionUpdate::credential),
        field("label_keys", &ConnectionUpdate::label_keys),
        field("limits", &ConnectionUpdate::limits), field("enabled", &ConnectionUpdate::enabled));
  }
};

// ---------------------------------------------------------------------------
// The effect of a connection run: what the run writes and what follows from
// it. One record serves every kind of connection; each kind fills the
// members that concern it and leaves the others empty. It is stored as the
// run's `effect` column and answered in run records and previews.
//
// Reading skips keys that name no member; the array form gives the members
// by position and may stop early, but never before a required member.
// Optional members are defaulted so that a short array leaves them unset.

// The effective value of a label before and after a run (none: absent).
struct LabelChange {
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const LabelChange&, const LabelChange&) = default;
  static constexpr auto describe() {
    // Absent (from an object, or at the end of the array form) reads as null.
    return record<LabelChange>("LabelChange", {}, field("before", &LabelChange::before),
                               field("after", &LabelChange::after));
  }
};

// One host whose effective labels a run changes.
struct HostChange {
  std::string host;
  std::map<std::string, LabelChange> labels;  // the connection's keys that change, in key order
  bool created = false;                       // an expected host the run creates
  friend bool operator==(const HostChange&, const HostChange&) = default;
  static constexpr auto describe() {
    return record<HostChange>("HostChange", {}, field("host", &HostChange::host),
                              field("labels", &HostChange::labels),
                              field("created", &HostChange::created).defaulted());
  }
};

// A record the run could not use, or used only in part.
struct RecordProblem {
  std::string key;     // the record's match key
  std::string code;    // duplicate, invalid, ambiguous, unmatched, label_not_owned, ...
  std::string detail;  // the reason in words
  friend bool operator==(const RecordProblem&, const RecordProblem&) = default;
  static constexpr auto describe() {
    return record<RecordProblem>("RecordProblem", {}, field("key", &RecordProblem::key),
                                 field("code", &RecordProblem::code),
                                 field("detail", &RecordProblem::detail));
  }
};

// A user joining or leaving a synced team.
struct MemberChange {
  std::string team;
  std::string user;    // the user's display name
  std::string change;  // added or removed
  friend bool operator==(const MemberChange&, const MemberChange&) = default;
  static constexpr auto describe() {
    return record<MemberChange>("MemberChange", {}, field("team", &MemberChange::team),
                                field("user", &MemberChange::user),
                                field("change", &MemberChange::change));
  }
};

// What a sync did with one Secret.
struct SecretResult {
  std::string secret;
  std::string state;  // written, unchanged, failed or refused
  std::optional<std::string> detail;
  std::optional<std::string> source_version;  // the version at the source
  friend bool operator==(const SecretResult&, const SecretResult&) = default;
  static constexpr auto describe() {
    return record<SecretResult>(
        "SecretResult", {}, field("secret", &SecretResult::secret),
        field("state", &SecretResult::state),
        field("detail", &SecretResult::detail).defaulted().omit_absent(),
        field("source_version", &SecretResult::source_version).defaulted().omit_absent());
  }
};

// What a Grafana sync did with one rule group.
struct RuleGroupResult {
  std::string group;
  std::string state;  // created, updated, deleted or failed
  std::optional<std::string> detail;
  friend bool operator==(const RuleGroupResult&, const RuleGroupResult&) = default;
  static constexpr auto describe() {
    return record<RuleGroupResult>("RuleGroupResult", {}, field("group", &RuleGroupResult::group),
                                   field("state", &RuleGroupResult::state),
                                   field("detail", &RuleGroupResult::detail).defaulted().omit_absent());
  }
};

// One target a target set run adds, removes or changes.
struct TargetChange {
  std::string key;
  std::string change;  // added, removed or changed
  friend bool operator==(const TargetChange&, const TargetChange&) = default;
  static constexpr auto describe() {
    return record<TargetChange>("TargetChange", {}, field("key", &TargetChange::key),
                                field("change", &TargetChange::change));
  }
};

// What a target set run changes.
struct TargetsEffect {
  std::string set;  // the Targets object
  std::uint64_t count = 0;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  std::vector<TargetChange> changes;  // the first changes, in key order
  std::vector<std::string> dropped;   // the first dropped records, each with the reason
  std::uint64_t dropped_count = 0;
  // The version the run wrote; none while held, or when the targets are
  // those of the current version.
  std::optional<std::int32_t> version;
  friend bool operator==(const TargetsEffect&, const TargetsEffect&) = default;
  static constexpr auto describe() {
    return record<TargetsEffect>(
        "TargetsEffect", {}, field("set", &TargetsEffect::set),
        field("count", &TargetsEffect::count), field("added", &TargetsEffect::added),
        field("removed", &TargetsEffect::removed), field("changed", &TargetsEffect::changed),
        field("changes", &TargetsEffect::changes), field("dropped", &TargetsEffect::dropped),
        field("dropped_count", &TargetsEffect::dropped_count),
        field("version", &TargetsEffect::version).defaulted().omit_absent());
  }
};

// What a run writes and what follows from it. A default-constructed Effect
// is the empty effect that producers start from.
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
  // Directory connections.
  std::uint64_t members_added = 0;
  std::uint64_t members_removed = 0;
  std::uint64_t members_pending = 0;
  std::vector<MemberChange> member_changes;
  // Git connections.
  std::uint64_t commits_pushed = 0;
  std::optional<std::int64_t> exported_revision;
  std::optional<std::string> head;
  // Secret-source connections.
  std::uint64_t secrets_written = 0;
  std::vector<SecretResult> secret_results;
  // Grafana connections.
  std::uint64_t rule_groups = 0;
  std::vector<RuleGroupResult> rule_group_results;
  std::optional<TargetsEffect> targets;  // target set runs only

  friend bool operator==(const Effect&, const Effect&) = default;

  static constexpr auto describe() {
    return record<Effect>(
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
        field("exported_revision", &Effect::exported_revision).defaulted().always(),
        field("head", &Effect::head).defaulted().always(),
        field("secrets_written", &Effect::secrets_written).defaulted(),
        field("secret_results", &Effect::secret_results).defaulted(),
        field("rule_groups", &Effect::rule_groups).defaulted(),
        field("rule_group_results", &Effect::rule_group_results).defaulted(),
        field("targets", &Effect::targets).defaulted().omit_absent());
  }
};

// Reads a stored or received effect; the first failure fails the whole read.
td::Result<Effect, core::ReadError> read_effect(const boost::json::value& value);

// ---------------------------------------------------------------------------
// Connection configurations: the `config` object of a git, Grafana or
// Infoblox connection read into its record and written back in canonical
// form (every member, defaults included, in declaration order; `ca_pem`
// only when there is one). Members a record does not name are refused.

// Settings of a git connection.
struct GitConfig {
  std::string url;
  std::string branch = "main";
  std::string username = "git";
  std::string path;  // a directory inside the repository
  std::string interval = "1m";
  std::optional<std::string> ca_pem;  // CA certificates for the repository's host
  friend bool operator==(const GitConfig&, const GitConfig&) = default;
  static constexpr auto describe() {
    return record<GitConfig>("GitConfig", {.strict = true}, field("url", &GitConfig::url),
                             field("branch", &GitConfig::branch).defaulted(),
                             field("username", &GitConfig::username).defaulted(),
                             field("path", &GitConfig::path).defaulted(),
                             field("interval", &GitConfig::interval).defaulted(),
                             field("ca_pem", &GitConfig::ca_pem).defaulted().omit_absent());
  }
};

// Settings of a Grafana connection.
struct GrafanaConfig {
  std::string url;
  std::string datasource;  // the UID of a Grafana data source
  std::string folder = "Taldrin";
  std::string interval = "15m";
  std::optional<std::string> ca_pem;
  friend bool operator==(const GrafanaConfig&, const GrafanaConfig&) = default;
  static constexpr auto describe() {
    return record<GrafanaConfig>("GrafanaConfig", {.strict = true}, field("url", &GrafanaConfig::url),
                                 field("datasource", &GrafanaConfig::datasource),
                                 field("folder", &GrafanaConfig::folder).defaulted(),
                                 field("interval", &GrafanaConfig::interval).defaulted(),
                                 field("ca_pem", &GrafanaConfig::ca_pem).defaulted().omit_absent());
  }
};

// One grant of an Infoblox connection: what one team may query.
struct Grant {
  std::string team;  // a team slug
  std::vector<std::string> network_views;
  std::vector<std::string> networks;  // IPv4 networks in CIDR notation
  std::vector<std::string> names;     // host-name patterns
  friend bool operator==(const Grant&, const Grant&) = default;
  static constexpr auto describe() {
    return record<Grant>("Grant", {.strict = true}, field("team", &Grant::team),
                         field("network_views", &Grant::network_views).defaulted(),
                         field("networks", &Grant::networks).defaulted(),
                         field("names", &Grant::names).defaulted());
  }
};

// Settings of an Infoblox connection; the API user's password is the
// connection's credential, never part of these.
struct InfobloxConfig {
  std::string url;
  std::string username;
  std::optional<std::string> ca_pem;
  std::string interval = "15m";
  std::uint32_t page_size = 1000;
  std::vector<Grant> grants;
  friend bool operator==(const InfobloxConfig&, const InfobloxConfig&) = default;
  static constexpr auto describe() {
    return record<InfobloxConfig>(
        "InfobloxConfig", {.strict = true}, field("url", &InfobloxConfig::url),
        field("username", &InfobloxConfig::username),
        field("ca_pem", &InfobloxConfig::ca_pem).defaulted().omit_absent(),
        field("interval", &InfobloxConfig::interval).defaulted(),
        field("page_size", &InfobloxConfig::page_size).defaulted(),
        field("grants", &InfobloxConfig::grants).defaulted());
  }
};

// Reads a pushed body or a held run's payload: a list of records; the first
// element that does not read stops the read.
td::Result<std::vector<InputRecord>, core::ReadError> read_input_records(
    const boost::json::value& value);

// The text of a kind that never owns label keys (creating or updating such
// a connection with label keys is refused with it); nothing for the kinds
// whose keys are checked one by one.
std::optional<std::string_view> label_keys_refusal(core::ConnectionKind kind);

}  // namespace td::api

TD_RECORD_EXTERN(td::api::InputRecord)
TD_RECORD_EXTERN(td::api::ConnectionUpdate)
TD_RECORD_EXTERN(td::api::Effect)
TD_RECORD_EXTERN(td::api::GitConfig)
TD_RECORD_EXTERN(td::api::GrafanaConfig)
TD_RECORD_EXTERN(td::api::InfobloxConfig)
