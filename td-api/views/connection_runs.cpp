#include "td-api/views/connection_runs.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/helpers.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"

namespace td::api::views {

namespace {

const log::Logger& logger() {
  static const log::Logger logger("td_api::connection_runs");
  return logger;
}

}  // namespace

td::Result<Effect, core::ReadError> read_connection_run_effect(const boost::json::value& stored) {
  return read_effect(stored);
}

ConnectionRun build_connection_run_view(const store::ConnectionRunRecord& row,
                                        const ActorMap& actors) {
  auto effect = read_connection_run_effect(row.effect);
  // The column default {} is a run that has no effect yet, not a fault.
  const auto* stored = row.effect.if_object();
  if (!effect && !(stored != nullptr && stored->empty()))
    logger().warn("a stored connection run effect does not read; shown empty",
                  {{"run", row.id.to_string()}, {"error", effect.error().detail()}});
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

td::Result<std::vector<ConnectionRun>, ApiError> load_connection_run_views(
    store::Tx& tx, const std::vector<store::ConnectionRunRecord>& rows) {
  std::vector<core::Uuid> ids;
  for (const auto& row : rows) {
    if (row.created_by) ids.push_back(*row.created_by);
    if (row.decided_by) ids.push_back(*row.decided_by);
  }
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

ObjectSchema count() { return typed(Type::integer, "int64"); }

ObjectSchema count(std::string text) { return with_text(count(), std::move(text)); }

ObjectSchema text(std::string description) {
  return with_text(typed(Type::string), std::move(description));
}

ArraySchema list_of(Schema item, std::optional<std::string> description = {}) {
  return ArraySchema{std::move(item), std::move(description)};
}

ObjectSchema described(ObjectSchema schema, std::string description) {
  schema.description = std::move(description);
  return schema;
}

ObjectSchema effect_schema() {
  ObjectSchema s;
  s.description = "What a run writes and what follows from it.";
  s.properties.set("records", count());
  s.properties.set("matched", count());
  s.properties.set("hosts_created",
                   count("Hosts the run creates for records that match none (expected hosts)."));
  s.properties.set("hosts_changed", count("Hosts whose effective labels change."));
  s.properties.set("hosts_losing_labels",
                   count("Hosts from which the run removes labels of the connection."));
  s.properties.set("owners_changed",
                   count("Hosts whose owner team the run sets, changes or clears (a held run\n"
                         "then needs an admin)."));
  s.properties.set("agents_changed", count("Agents whose artifact changes, of the tenant's agents."));
  s.properties.set("agents_total", count());
  s.properties.set("keys_changed", list_of(typed(Type::string),
                                           "Keys whose effective value changes on some host."));
  s.properties.set("sensitive_keys",
                   list_of(typed(Type::string),
                           "Of them, keys that role bindings, secret grants or approval policies\n"
                           "select on: a held run needs an admin."));
  s.properties.set("changes", list_of(schema_ref("HostChange"), "The first changed hosts."));
  s.properties.set("problems", list_of(schema_ref("RecordProblem"), "The first problems."));
  s.properties.set("problem_count", count());
  s.properties.set("members_added",
                   count("Directory connections: team members added and removed, and\n"
                         "memberships waiting for the entry's user to sign in."));
  s.properties.set("members_removed", count());
  s.properties.set("members_pending", count());
  s.properties.set("member_changes",
                   list_of(schema_ref("MemberChange"), "The first member changes."));
  s.properties.set("commits_pushed",
                   count("Vault and CyberArk connections: secret versions written, and what\n"
                         "the run did with each Secret it sources.\n"
                         "Git connections: commits pushed, the revision exported up to and\n"
                         "the branch head after the run."));
  s.properties.set("exported_revision", or_null(Type::integer, "int64"));
  s.properties.set("head", or_null(Type::string));
  s.properties.set("secrets_written", count());
  s.properties.set("secret_results", list_of(schema_ref("SecretResult")));
  s.properties.set("rule_groups",
                   count("Grafana connections: the rule groups wanted in the folder, and those\n"
                         "the run created, updated, deleted or failed on."));
  s.properties.set("rule_group_results", list_of(schema_ref("RuleGroupResult")));
  s.properties.set("targets", AllOfSchema{{schema_ref("TargetsEffect")},
                                          "Target set runs: the set's targets and how they change."});
  s.required = {"records",        "matched",      "hosts_created", "hosts_changed",
                "hosts_losing_labels", "agents_changed", "agents_total", "keys_changed",
                "sensitive_keys", "changes",      "problems",      "problem_count"};
  return s;
}

ObjectSchema host_change_schema() {
  ObjectSchema labels;
  labels.description = "The connection's keys whose effective value changes.";
  labels.additional_properties = Schema(schema_ref("LabelChange"));
  ObjectSchema s;
  s.description = "One host whose effective labels a run changes.";
  s.properties.set("host", typed(Type::string));
  s.properties.set("labels", std::move(labels));
  s.properties.set("created", described(typed(Type::boolean),
                                        "The host is created by the run (an expected host)."));
  s.required = {"host", "labels"};
  return s;
}

ObjectSchema label_change_schema() {
  ObjectSchema s;
  s.description = "The effective value of a label before and after a run (null: absent).";
  s.properties.set("before", or_null(Type::string));
  s.properties.set("after", or_null(Type::string));
  return s;
}

ObjectSchema record_problem_schema() {
  ObjectSchema s;
  s.description = "A record the run could not use, or used only in part.";
  s.properties.set("key", typed(Type::string));
  s.properties.set("code", text("`duplicate`, `invalid`, `ambiguous`, `unmatched`, "
                                "`label_not_owned`, `invalid_label`."));
  s.properties.set("detail", typed(Type::string));
  s.required = {"key", "code", "detail"};
  return s;
}

ObjectSchema member_change_schema() {
  ObjectSchema s;
  s.description = "A user joining or leaving a synced team.";
  s.properties.set("team", typed(Type::string));
  s.properties.set("user", text("The user's display name."));
  s.properties.set("change", text("`added` or `removed`."));
  s.required = {"team", "user", "change"};
  return s;
}

ObjectSchema secret_result_schema() {
  ObjectSchema s;
  s.description = "What a sync did with one Secret.";
  s.properties.set("secret", typed(Type::string));
  s.properties.set("state", text("`written`, `unchanged`, `failed`, or `refused` (a path outside its\n"
                                 "owner team's prefixes, or a stack its team may not use)."));
  s.properties.set("detail", typed(Type::string));
  s.properties.set("source_version", text("The version at the source."));
  s.required = {"secret", "state"};
  return s;
}

ObjectSchema rule_group_result_schema() {
  ObjectSchema s;
  s.description = "What a Grafana sync did with one rule group.";
  s.properties.set("group", typed(Type::string));
  s.properties.set("state", text("`created`, `updated`, `deleted` or `failed`."));
  s.properties.set("detail", typed(Type::string));
  s.required = {"group", "state"};
  return s;
}

ObjectSchema targets_effect_schema() {
  ObjectSchema s;
  s.description = "What a target set run changes.";
  s.properties.set("set", typed(Type::string));
  for (const char* name : {"count", "added", "removed", "changed"}) s.properties.set(name, count());
  s.properties.set("changes", list_of(schema_ref("TargetChange")));
  s.properties.set("dropped", list_of(typed(Type::string)));
  s.properties.set("dropped_count", count());
  s.properties.set("version", typed(Type::integer, "int32"));
  s.required = {"set", "count", "added", "removed", "changed", "changes", "dropped",
                "dropped_count"};
  return s;
}

ObjectSchema target_change_schema() {
  ObjectSchema s;
  s.properties.set("key", typed(Type::string));
  s.properties.set("change", typed(Type::string));
  s.required = {"key", "change"};
  return s;
}

}  // namespace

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
