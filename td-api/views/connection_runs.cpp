/*
 * Turns stored connection runs into API views and builds the schemas that describe a run's effect.
 * Loading a page gathers the user ids of all its rows, resolves them in one call and then builds
 * each view from its row and the resulting map. A stored effect that cannot be read is logged and
 * shown empty, so one bad row does not fail the page. The schemas are written by hand and refer to
 * each other by name, so they must be kept in step with the effect's members and with the names
 * under which they are registered.
 */
#include "td-api/views/connection_runs.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/helpers.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"

namespace td::api::views {

namespace {

// A local static is built on first use, and the language makes that safe under concurrent calls.
// It also avoids depending on the order in which globals are set up.
const log::Logger& logger() {
  static const log::Logger logger("td_api::connection_runs");
  return logger;
}

}  // namespace

// Hands a read error to the caller, who decides what it means; the view builder below tolerates
// it.
td::Result<Effect, core::ReadError> read_connection_run_effect(const boost::json::value& stored) {
  return read_effect(stored);
}

ConnectionRun build_connection_run_view(const store::ConnectionRunRecord& row,
                                        const ActorMap& actors) {
  auto effect = read_connection_run_effect(row.effect);
  // The column default {} is a run that has no effect yet, not a fault.
  const auto* stored = row.effect.if_object();
  // A stored value that is no object leaves `stored` null, so it is logged as well when it does
  // not read. `effect.error()` may be used here only because the condition has established that
  // there is no value.
  if (!effect && !(stored != nullptr && stored->empty()))
    logger().warn("a stored connection run effect does not read; shown empty",
                  {{"run", row.id.to_string()}, {"error", effect.error().detail()}});
  // Designated initializers must follow the order in which the members are declared, so a new
  // field goes in at its declared place.
  return ConnectionRun{.id = row.id,
                       .trigger = row.trigger,
                       .state = row.state,
                       .effect = effect ? std::move(*effect) : Effect{},
                       .exceeded = row.exceeded,
                       .approver = row.approver,
                       .error = row.error,
                       .created_by = resolve_actor(actors, row.created_by),
                       .created_at = row.created_at,
                       .decided_by = resolve_actor(actors, row.decided_by),
                       .decided_at = row.decided_at,
                       .target_set = row.target_set};
}

// The views come back in the order of `rows`. A failure to load the actors fails the whole call,
// unlike an effect that does not read.
td::Result<std::vector<ConnectionRun>, ApiError> load_connection_run_views(
    store::Tx& tx, const std::vector<store::ConnectionRunRecord>& rows) {
  // Repeated ids are not removed: a user who started and decided the same run is listed twice, so
  // two rows give at most four ids. Rows without a creator or decider add nothing.
  std::vector<core::Uuid> ids;
  for (const auto& row : rows) {
    if (row.created_by) ids.push_back(*row.created_by);
    if (row.decided_by) ids.push_back(*row.decided_by);
  }
  // The map must be complete before the loop, because each view resolves its creator and decider
  // from it.
  auto actors = load_actor_map(tx, ids);
  if (!actors) return std::unexpected(std::move(actors.error()));
  std::vector<ConnectionRun> views;
  views.reserve(rows.size());
  for (const auto& row : rows) views.push_back(build_connection_run_view(row, *actors));
  return views;
}

// ---- component schemas ----------------------------------------------------------------

namespace {

using namespace openapi;

// A count of the records: an unsigned 64-bit number.
ObjectSchema count() { return unsigned_64(); }

// The form with a description. The bare `count()` serves members whose name says enough.
ObjectSchema count(std::string text) { return with_text(count(), std::move(text)); }

ObjectSchema text(std::string description) {
  return with_text(typed(Type::string), std::move(description));
}

// Without a second argument the list carries no description of its own and relies on that of its
// items.
ArraySchema list_of(Schema item, std::optional<std::string> description = {}) {
  return ArraySchema{std::move(item), std::move(description)};
}

// A trailing `false` marks a member that an answer may leave out, as with those that concern only
// directory, secret, Git, Grafana or target set runs. A description on the first member of such a
// group often covers the ones after it, so moving members apart loses their explanation.
ObjectSchema effect_schema() {
  return object_of(
      {
          {"records", count()},
          {"matched", count()},
          {"hosts_created",
           count("Hosts the run creates for records that match none (expected hosts).")},
          {"hosts_changed", count("Hosts whose effective labels change.")},
          {"hosts_losing_labels",
           count("Hosts from which the run removes labels of the connection.")},
          {"owners_changed",
           count("Hosts whose owner team the run sets, changes or clears (a held run\n"
                 "then needs an admin)."),
           false},
          {"agents_changed", count("Agents whose artifact changes, of the tenant's agents.")},
          {"agents_total", count()},
          {"keys_changed",
           list_of(typed(Type::string), "Keys whose effective value changes on some host.")},
          {"sensitive_keys",
           list_of(typed(Type::string),
                   "Of them, keys that role bindings, secret grants or approval policies\n"
                   "select on: a held run needs an admin.")},
          {"changes", list_of(schema_ref("HostChange"), "The first changed hosts.")},
          {"problems", list_of(schema_ref("RecordProblem"), "The first problems.")},
          {"problem_count", count()},
          {"members_added",
           count("Directory connections: team members added and removed, and\n"
                 "memberships waiting for the entry's user to sign in."),
           false},
          {"members_removed", count(), false},
          {"members_pending", count(), false},
          {"member_changes", list_of(schema_ref("MemberChange"), "The first member changes."),
           false},
          {"commits_pushed",
           count("Vault and CyberArk connections: secret versions written, and what\n"
                 "the run did with each Secret it sources.\n"
                 "Git connections: commits pushed, the revision exported up to and\n"
                 "the branch head after the run."),
           false},
          {"exported_revision", or_null(Type::integer, "int64"), false},
          {"head", or_null(Type::string), false},
          {"secrets_written", count(), false},
          {"secret_results", list_of(schema_ref("SecretResult")), false},
          {"rule_groups",
           count("Grafana connections: the rule groups wanted in the folder, and those\n"
                 "the run created, updated, deleted or failed on."),
           false},
          {"rule_group_results", list_of(schema_ref("RuleGroupResult")), false},
          {"targets",
           described_ref("TargetsEffect", "Target set runs: the set's targets and how they change."),
           false},
      },
      "What a run writes and what follows from it.");
}

ObjectSchema host_change_schema() {
  // Built before the member list because a map needs more than one call can set. Its keys are
  // label names not known in advance, so no properties are listed: `property_names` requires
  // string keys and `additional_properties` gives the form of every value. An example is `env`
  // with a change from "dev" to "prod".
  ObjectSchema labels =
      with_text(ObjectSchema{}, "The connection's keys whose effective value changes.");
  labels.property_names = Schema(typed(Type::string));
  labels.additional_properties = Schema(schema_ref("LabelChange"));
  return object_of(
      {
          {"host", typed(Type::string)},
          {"labels", std::move(labels)},
          {"created",
           with_text(typed(Type::boolean), "The host is created by the run (an expected host)."),
           false},
      },
      "One host whose effective labels a run changes.");
}

// A label the run adds has null before and text after; one it removes has the reverse.
ObjectSchema label_change_schema() {
  return object_of(
      {{"before", or_null(Type::string), false}, {"after", or_null(Type::string), false}},
      "The effective value of a label before and after a run (null: absent).");
}

// The codes are listed only in the description, so the schema accepts any string. A new code must
// be added to this text by hand, and the same goes for the `state` and `change` texts below.
ObjectSchema record_problem_schema() {
  return object_of({{"key", typed(Type::string)},
                    {"code", text("`duplicate`, `invalid`, `ambiguous`, `unmatched`, "
                                  "`label_not_owned`, `invalid_label`.")},
                    {"detail", typed(Type::string)}},
                   "A record the run could not use, or used only in part.");
}

ObjectSchema member_change_schema() {
  return object_of({{"team", typed(Type::string)},
                    {"user", text("The user's display name.")},
                    {"change", text("`added` or `removed`.")}},
                   "A user joining or leaving a synced team.");
}

// `refused` is kept apart from `failed`: it tells of a path or stack the team may not use, not of
// a sync that went wrong. The detail and the source version may both be left out.
ObjectSchema secret_result_schema() {
  return object_of(
      {{"secret", typed(Type::string)},
       {"state", text("`written`, `unchanged`, `failed`, or `refused` (a path outside "
                      "its\nowner team's prefixes, or a stack its team may not use).")},
       {"detail", typed(Type::string), false},
       {"source_version", with_text(typed(Type::string), "The version at the source."), false}},
      "What a sync did with one Secret.");
}

// Has no state for an unchanged group, unlike the result of a Secret above.
ObjectSchema rule_group_result_schema() {
  return object_of({{"group", typed(Type::string)},
                    {"state", text("`created`, `updated`, `deleted` or `failed`.")},
                    {"detail", typed(Type::string), false}},
                   "What a Grafana sync did with one rule group.");
}

// The lists hold only the first entries, so totals must be taken from the counts: `dropped_count`
// can be larger than the length of `dropped`. `version` is described through a pointer to the C++
// member, so renaming that member stops the build here, while the other entries are plain strings
// that nothing checks.
ObjectSchema targets_effect_schema() {
  return object_of(
      {{"set", text("The Targets object.")},
       {"count", count("Targets after the run.")},
       {"added", count()},
       {"removed", count()},
       {"changed", count("Targets whose address, name or attributes change.")},
       {"changes", list_of(schema_ref("TargetChange"), "The first changes, by key.")},
       {"dropped", list_of(typed(Type::string), "The first records the run dropped, with why.")},
       {"dropped_count", count()},
       {"version",
        integer_schema(&api::TargetsEffect::version,
                       "The version the run wrote; absent while held, and when the targets\n"
                       "are those of the current version."),
        false}},
      "What a target set run changes.");
}

// Names the target and the kind of change only; the old and new values are not part of it.
ObjectSchema target_change_schema() {
  return object_of(
      {{"key", typed(Type::string)}, {"change", text("`added`, `removed` or `changed`.")}});
}

}  // namespace

// Each name must equal the one used in the references above, or a reference would point at
// nothing. All the schemas referred to there are added here. Entries are appended without a look
// at what `out` already holds, so a second call on the same list would add them again.
void add_effect_schemas(NamedSchemas& out) {
  out.emplace_back("Effect", effect_schema());
  out.emplace_back("HostChange", host_change_schema());
  out.emplace_back("LabelChange", label_change_schema());
  out.emplace_back("RecordProblem", record_problem_schema());
  out.emplace_back("MemberChange", member_change_schema());
  out.emplace_back("SecretResult", secret_result_schema());
  out.emplace_back("RuleGroupResult", rule_group_result_schema());
  out.emplace_back("TargetsEffect", targets_effect_schema());
  out.emplace_back("TargetChange", target_change_schema());
}

}  // namespace td::api::views
