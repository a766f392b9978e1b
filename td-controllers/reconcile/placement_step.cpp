/*
 * Evaluates a tenant's placements against its hosts, labels and agents, and writes the resulting
 * label changes. One tenant transaction covers the reads and the writes, so the changes are
 * decided and stored together; returning before the commit leaves nothing written. The request for
 * a reconcile follows in a second transaction, once the labels are committed. The controller's
 * step wraps the same function in a coroutine and moves it to a blocking thread, as it waits on
 * the database.
 */
#include "td-controllers/reconcile/placement_step.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/audit.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/reconcile_rows.hpp"

namespace td::controllers {

namespace {

struct Changed {
  Uuid host;
  render::HostLabelChange change;
};

// Loads the head tree and three sets of rows, reshapes them for the render library and leaves the
// picking to evaluate_placements, steered by `apply`. The first failed read ends it with that
// error.
StoreResult<render::PlacementEvaluation> evaluate(store::Tx& tx, const Uuid& tenant, bool apply,
                                                  render::SpecTreeCache& trees) {
  auto head = render::get_head_spec_tree(trees, tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  const auto& tree = *head->tree;
  // At least a minute, whatever the Telegraf heartbeat says.
  const auto liveness = std::max<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          spec::telegraf_heartbeat_interval(spec::find_telegraf_settings(tree)).to_chrono()),
      std::chrono::seconds(60));
  std::vector<render::NamedPlacement> placements;
  for (const auto& [path, file] : tree.objects)
    if (const auto* p = std::get_if<spec::Placement>(&file->object.spec))
      placements.push_back({file->object.metadata.name, file->object.metadata.owner, *p});

  auto hosts = store::list_hosts(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto labels = store::list_tenant_host_label_rows(tx, tenant);
  if (!labels) return std::unexpected(std::move(labels.error()));
  auto agents = store::list_agent_liveness_rows(tx, tenant);
  if (!agents) return std::unexpected(std::move(agents.error()));

  std::vector<render::PlacementHostRecord> host_records;
  host_records.reserve(hosts->size());
  for (const auto& h : *hosts)
    host_records.push_back({h.id, h.name, std::string(core::enum_text(h.kind)), h.owner});
  std::vector<render::PlacementLabelRow> label_rows;
  label_rows.reserve(labels->size());
  for (auto& r : *labels)
    label_rows.push_back(
        {r.host, std::move(r.source), std::move(r.key), std::move(r.value), r.updated_at});
  std::vector<render::PlacementAgentRow> agent_rows;
  agent_rows.reserve(agents->size());
  for (const auto& a : *agents)
    agent_rows.push_back({a.host, a.last_seen_at, a.approved, a.quarantined});
  auto view =
      render::build_placement_hosts(host_records, label_rows, agent_rows, core::now(), liveness);
  return render::evaluate_placements(placements, view, core::now(), apply);
}

// Stores one host's change and its audit event in the caller's transaction, so that neither exists
// without the other.
StoreResult<void> write_change(store::Tx& tx, const Uuid& tenant, const Uuid& host,
                               const render::HostLabelChange& change) {
  // A key both removed and set counts as set only. With removed b, a, b and set a, the list ends
  // as b alone, and the patch and the audit event both use it.
  std::vector<std::string> removed;
  for (const auto& key : change.removed)
    if (!change.set.contains(key)) removed.push_back(key);
  // std::unique drops neighbours only, so it needs the sort; the order also makes the audit text
  // repeatable.
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  store::LabelMap set(change.set.begin(), change.set.end());
  if (auto patched = store::patch_host_labels(tx, tenant, host, "placement", set, removed);
      !patched)
    return std::unexpected(std::move(patched.error()));

  boost::json::object set_json;
  for (const auto& [key, value] : change.set) set_json[key] = value;
  boost::json::array removed_json;
  for (const auto& key : removed) removed_json.emplace_back(key);
  boost::json::object details;
  details["set"] = std::move(set_json);
  details["removed"] = std::move(removed_json);
  auto event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = "host.placement";
  event.object_kind = "host";
  event.object_id = host.to_string();
  event.details = std::move(details);
  if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
    return std::unexpected(std::move(appended.error()));
  return {};
}

}  // namespace

StoreResult<std::vector<render::PlacementPlan>> run_placement_step(const store::StorePool& pool,
                                                                   const Uuid& tenant, bool apply,
                                                                   render::SpecTreeCache& trees) {
  auto tx = store::begin_tenant_tx(pool, tenant);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto evaluation = evaluate(*tx, tenant, apply, trees);
  if (!evaluation) return std::unexpected(std::move(evaluation.error()));
  // A preview, or an evaluation without changes, ends here: no commit, no audit event and no
  // reconcile request.
  if (!apply || evaluation->changes.empty()) return std::move(evaluation->plans);
  // Host id order: the map is ordered by the ids' bytes.
  for (const auto& [host, change] : evaluation->changes)
    if (auto written = write_change(*tx, tenant, host, change); !written)
      return std::unexpected(std::move(written.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  // Asked for only now, so that a reconcile it starts finds the committed labels. A failure here
  // returns an error although the labels stay written.
  auto notified = store::transact(pool, store::TxScope::tenant(tenant),
                                  [&](store::Tx& t) { return store::notify_reconcile(t, tenant); });
  if (!notified) return std::unexpected(std::move(notified.error()));
  return std::move(evaluation->plans);
}

namespace {

// The tenant is taken by value, as the coroutine can outlive the caller's reference; the context
// and the cache must live until it ends.
boost::asio::awaitable<Result<void>> run_applying_placement(ControllerContext& context, Uuid tenant,
                                                            render::SpecTreeCache* trees) {
  auto outcome = co_await api::state::run_blocking(
      *context.blocking, [&] { return run_placement_step(context.db, tenant, true, *trees); });
  if (!outcome) co_return fail(outcome.error().message);
  co_return Result<void>{};
}

}  // namespace

TenantStep make_placement_step(render::SpecTreeCache& trees) {
  // The cache is captured by address, so it must outlive the returned step.
  return [trees = &trees](ControllerContext& context, const Uuid& tenant, const log::Span&) {
    return run_applying_placement(context, tenant, trees);
  };
}

}  // namespace td::controllers
