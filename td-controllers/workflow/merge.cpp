/*
 * Merges a change set as one fixed sequence in the caller's transaction: state and digest gates,
 * the revision counter lock, a fresh check, approvals and permissions, and only then the writes.
 * The writes make the new revision, mark the change set merged, commit staged secrets, queue
 * connection runs and create rollouts, with the reconcile notice last. A failing step returns at
 * once and undoes nothing, so the caller must roll back on error.
 */
#include "td-controllers/workflow/merge.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-core/record/core.hpp"
#include "td-store/connections.hpp"
#include "td-store/operations.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::controllers::workflow {

namespace {

using core::SpecKind;

std::unexpected<ChangeSetError> store_failure(store::StoreError error) {
  return std::unexpected(ChangeSetError::store(std::move(error)));
}

constexpr std::string_view CONNECTION_RUN = "connection.run";

// The operation targets the connection by its id as text, and `trigger` records that a merge asked
// for the run. Nothing runs here: the row becomes visible to others when the merge commits.
store::StoreResult<void> queue_connection_run(store::Tx& tx, const Uuid& tenant_id,
                                              const Uuid& connection_id) {
  boost::json::object params;
  params["trigger"] = "merge";
  auto queued = store::enqueue_operation(tx, tenant_id, CONNECTION_RUN, connection_id.to_string(),
                                         std::nullopt, params);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

// Each enabled connection that a Secret among the new objects takes its
// value from, by name; missing and disabled ones are passed over.
store::StoreResult<void> queue_source_connections(
    store::Tx& tx, const Uuid& tenant_id, const std::map<std::string, SharedObjectFile>& changes) {
  // A set, so that a connection shared by several Secrets is looked up and queued once: two
  // changed Secrets that both name `c1` give one run.
  std::set<std::string> names;
  for (const auto& [path, file] : changes) {
    // A null file is a removed object and has no value left to fetch.
    if (!file) continue;
    const auto* secret = std::get_if<spec::Secret>(&file->object.spec);
    if (secret && secret->source) names.insert(secret->source->connection);
  }
  for (const auto& name : names) {
    auto connection = store::find_connection_by_name(tx, tenant_id, name);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // The outer result says whether the lookup worked, the inner one whether a connection has that
    // name. Only a failed lookup stops the merge.
    if (!*connection || !(*connection)->enabled) continue;
    if (auto queued = queue_connection_run(tx, tenant_id, (*connection)->id); !queued)
      return queued;
  }
  return {};
}

// Null answers false, so a caller can pass either side of an addition or a removal.
bool concerns_grafana(const spec::SpecObjectFile* file) {
  if (!file) return false;
  const auto& object = file->object;
  return (object.kind == SpecKind::Settings && object.metadata.name == "alerting") ||
         object.kind == SpecKind::Usage || object.kind == SpecKind::Template;
}

// Alerting settings, usage and templates feed what Grafana connections
// publish: a change to any of them runs every enabled one.
store::StoreResult<void> queue_grafana_connections(
    store::Tx& tx, const Uuid& tenant_id, const spec::SpecTree& base,
    const std::map<std::string, SharedObjectFile>& changes) {
  // Both sides of each path count. A removed Usage is null in `changes` and is recognised only by
  // its base object; an added one has no base object and is recognised by the new file.
  const bool concerned = std::ranges::any_of(changes, [&](const auto& entry) {
    const auto& [path, file] = entry;
    if (concerns_grafana(file.get())) return true;
    auto old = base.objects.find(path);
    return old != base.objects.end() && concerns_grafana(old->second.get());
  });
  if (!concerned) return {};
  auto connections = store::list_connections(tx, tenant_id);
  if (!connections) return std::unexpected(std::move(connections.error()));
  for (const auto& connection : *connections) {
    if (!connection.enabled || connection.kind != store::ConnectionKind::grafana) continue;
    if (auto queued = queue_connection_run(tx, tenant_id, connection.id); !queued) return queued;
  }
  return {};
}

bool has_error(const std::vector<core::Diagnostic>& diagnostics) {
  return std::ranges::any_of(
      diagnostics, [](const core::Diagnostic& d) { return d.severity == core::Severity::error; });
}

}  // namespace

ChangeSetResult<MergeOutcome> run_merge_workflow(store::Tx& tx, const MergeContext& context,
                                                 const ChangeChecker& check,
                                                 const store::ChangeSetRecord& change_set,
                                                 const MergeRequest& request) {
  // The principal is dereferenced before any gate, so the request must carry one although the
  // field defaults to null.
  const Uuid& tenant_id = request.tenant_id;
  const ActingPrincipal& principal = *request.principal;

  if (change_set.state != core::ChangeSetState::in_review)
    return std::unexpected(
        ChangeSetError::state(fmt::format("change set is {}", core::enum_text(change_set.state))));
  if (auto same = check_change_set_digest(change_set, request.digest); !same)
    return std::unexpected(std::move(same.error()));

  // From here on merges of the tenant run one at a time.
  auto latest = store::lock_revision_counter(tx, tenant_id);
  if (!latest) return store_failure(std::move(latest.error()));
  // Equality is required because the base tree and the check below both work from the change set's
  // base. With base 4 and latest 5, merging would write a tree that ignores revision 5.
  if (*latest != change_set.base_revision_id)
    return std::unexpected(ChangeSetError::stale_base(change_set.base_revision_id, *latest));

  auto base =
      render::get_spec_tree_at_revision(*context.trees, tx, tenant_id, change_set.base_revision_id);
  if (!base) return store_failure(std::move(base.error()));

  auto change = check(tx, tenant_id, change_set, *base);
  if (!change) return std::unexpected(std::move(change.error()));
  // Only findings of error severity refuse the merge; with warnings alone it goes on.
  if (has_error(change->diagnostics))
    return std::unexpected(ChangeSetError::invalid(std::move(change->diagnostics)));
  // `merged` refers into `change` or to `empty`, so both must stay alive and unmoved until the
  // staged secrets are committed below. A missing proposed tree counts as an empty one.
  const spec::SpecTree empty;
  const spec::SpecTree& merged = change->proposed ? *change->proposed : empty;

  auto reviews = store::list_change_set_reviews(tx, tenant_id, change_set.id);
  if (!reviews) return store_failure(std::move(reviews.error()));
  // The requirements of this validation decide, not the stored ones.
  if (!evaluate_change_set_approvals(change_set, change->requirements, *reviews).approved)
    return std::unexpected(ChangeSetError::not_approved());

  if (auto allowed = authorize_change_set_merge(principal, **base, *change); !allowed)
    return std::unexpected(std::move(allowed.error()));

  // Planned before the first write and created after it, because the rollouts need the new
  // revision's number. Without `start_rollout` the list stays empty.
  std::vector<MergeRolloutPlan> plans;
  if (request.start_rollout) {
    auto planned = plan_merge_rollouts(principal, context, tx, tenant_id, **base, *change);
    if (!planned) return std::unexpected(std::move(planned.error()));
    plans = std::move(*planned);
  }

  // A file rewritten with the content it had is not rewritten.
  std::map<std::string, SharedObjectFile> changes;
  // `changes` and `writes` get the same paths: the first keeps the objects for choosing
  // connections, the second holds what the store writes, with `nullopt` for a removed file.
  store::SpecRevisionChanges writes;
  for (const auto& [path, file] : change->changes) {
    if (!change->changed_paths.contains(path)) continue;
    changes[path] = file;
    if (file)
      writes[path] = build_spec_file_write(*file);
    else
      writes[path] = std::nullopt;
  }

  // The title "Move web" of change set 1 gives "Move web (CS-1)".
  const std::string message = fmt::format("{} (CS-{})", change_set.title, change_set.number);
  // The revision is credited to the change set's author, not to the principal who merges.
  auto revision = store::write_spec_revision(tx, tenant_id, change_set.base_revision_id,
                                             compute_merge_tree_hash(merged), message,
                                             change_set.author_id, writes);
  if (!revision) return store_failure(std::move(revision.error()));

  // Stores the recomputed requirements with the merged row, so it shows what the approvals were
  // judged against.
  if (auto merged_row = store::mark_change_set_merged(tx, tenant_id, change_set.id, *revision,
                                                      core::to_json_value(change->requirements));
      !merged_row)
    return store_failure(std::move(merged_row.error()));

  MergeOutcome outcome;
  outcome.revision = *revision;
  auto committed =
      commit_staged_secrets(tx, context.keys, tenant_id, change_set.id, **base, merged);
  if (!committed) return std::unexpected(ChangeSetError::service(std::move(committed.error())));
  outcome.secrets = std::move(*committed);

  if (auto queued = queue_source_connections(tx, tenant_id, changes); !queued)
    return store_failure(std::move(queued.error()));
  if (auto queued = queue_grafana_connections(tx, tenant_id, **base, changes); !queued)
    return store_failure(std::move(queued.error()));
  // Replaces the stored impact with an empty list.
  if (auto cleared = store::replace_change_set_impact(tx, tenant_id, change_set.id, {}); !cleared)
    return store_failure(std::move(cleared.error()));

  auto rollouts = create_merge_rollouts(principal, tx, tenant_id, *revision, plans);
  if (!rollouts) return std::unexpected(std::move(rollouts.error()));
  outcome.rollouts = std::move(*rollouts);

  // Delivered at commit: every replica then reconciles the tenant.
  if (auto notified = store::notify_reconcile(tx, tenant_id); !notified)
    return store_failure(std::move(notified.error()));
  return outcome;
}

}  // namespace td::controllers::workflow
