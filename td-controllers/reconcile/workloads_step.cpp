/*
 * Brings a tenant's workload rows and the labels of its connector pods in line with the head spec
 * tree, inside one transaction. The first half of run_in walks the tree, upserts a row per
 * Workload and gathers their labels; the second half walks the connectors' pods and looks those
 * labels up, so the order of the two matters. The controller's step hands this work to a blocking
 * thread, where the transaction is opened and then committed only if the whole run succeeded.
 */
#include "td-controllers/reconcile/workloads_step.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td-core/hash.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/workloads.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/connectors.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"

namespace td::controllers {

namespace {

StoreResult<void> run_in(store::Tx& tx, const Uuid& tenant, render::SpecTreeCache& trees) {
  auto head = render::get_head_spec_tree(trees, tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  auto connectors = store::list_connectors(tx, tenant);
  if (!connectors) return std::unexpected(std::move(connectors.error()));
  // The values point into *connectors, which must not be changed while the map is in use. If two
  // connectors share a display name, emplace keeps the first one listed.
  std::map<std::string, const store::ConnectorRecord*> by_name;
  for (const auto& c : *connectors) by_name.emplace(render::connector_display_name(c), &c);

  std::vector<std::string> names;
  // Keyed by connector id and Workload name together, so a pod gets a Workload's labels only if it
  // belongs to the connector that the Workload names.
  std::map<std::pair<Uuid, std::string>, std::map<std::string, std::string>> workload_labels;
  for (const auto& [path, file] : head->tree->objects) {
    const auto* workload = std::get_if<spec::Workload>(&file->object.spec);
    if (workload == nullptr) continue;
    const auto& name = file->object.metadata.name;
    names.push_back(name);
    auto connector = by_name.find(workload->connector);
    StoreResult<std::int64_t> upserted;
    if (connector == by_name.end()) {
      // An unknown connector does not fail the step: the row is written without connector or
      // document and carries the reason, and the next Workload is handled.
      upserted =
          store::upsert_workload(tx, tenant, name, std::nullopt, head->revision, std::nullopt,
                                 std::string("connector_unknown"),
                                 fmt::format("no connector {} has enrolled", workload->connector));
    } else {
      const auto& record = *connector->second;
      // Recorded before the document is built, so pods get these labels even when the build fails.
      workload_labels.insert_or_assign({record.id, name}, workload->labels);
      auto built = render::build_workload_document(name, *workload, record);
      if (!built) {
        // A build error becomes the row's reason and message; only a store error ends the run.
        upserted = store::upsert_workload(tx, tenant, name, record.id, head->revision, std::nullopt,
                                          built.error().reason, built.error().message);
      } else {
        const auto digest = core::sha256(built->text);
        upserted = store::upsert_workload(
            tx, tenant, name, record.id, head->revision,
            store::WorkloadDesired{store::Bytes(digest.begin(), digest.end()),
                                   std::move(built->document)},
            std::nullopt, std::nullopt);
      }
    }
    if (!upserted) return std::unexpected(std::move(upserted.error()));
  }
  // Names whose Workload failed above are in the list too, so their rows stay. The removed_at IS
  // NULL test keeps the time of the first removal.
  auto removed = tx.execute(
      "UPDATE workload SET removed_at = now(), updated_at = now() "
      "WHERE tenant_id = $1 AND removed_at IS NULL AND NOT (name = ANY($2))",
      tenant, names);
  if (!removed) return store_fail(std::move(removed.error()));

  bool labels_changed = false;
  for (const auto& connector : *connectors) {
    // Stays empty if the connector has no token or the token is not found; its pods then get only
    // their Workload's labels.
    std::map<std::string, std::string> token_labels;
    if (connector.enrollment_token_id) {
      auto token = store::find_enrollment_token_by_id(tx, tenant, *connector.enrollment_token_id);
      if (!token) return std::unexpected(std::move(token.error()));
      if (*token)
        for (const auto& [key, value] : render::labels_from_json((*token)->labels))
          token_labels.insert_or_assign(key, value);
    }
    auto pods = store::list_agent_instances_of_connector(tx, tenant, connector.id);
    if (!pods) return std::unexpected(std::move(pods.error()));
    for (const auto& pod : *pods) {
      const auto* facts = pod.facts.if_object();
      const auto* workload = facts ? facts->if_contains("workload") : nullptr;
      // A pod without a string here is skipped before any write, so labels it already has are not
      // cleared.
      if (!workload || !workload->is_string()) continue;
      store::LabelMap labels(token_labels.begin(), token_labels.end());
      auto own = workload_labels.find({connector.id, std::string(workload->get_string())});
      // The Workload wins on a shared key: token labels env=prod, team=base under team=obs give
      // env=prod, team=obs.
      if (own != workload_labels.end())
        for (const auto& [key, value] : own->second) labels.insert_or_assign(key, value);
      auto changed = store::replace_host_labels(tx, tenant, pod.host_id, "enrollment", labels);
      if (!changed) return std::unexpected(std::move(changed.error()));
      labels_changed = labels_changed || *changed;
    }
  }
  // However many pods changed, a run asks for at most one reconcile, and for none if no labels
  // changed.
  if (labels_changed)
    if (auto notified = store::notify_reconcile(tx, tenant); !notified)
      return std::unexpected(std::move(notified.error()));
  return {};
}

// The tenant is taken by value so that the coroutine frame owns it while the blocking work refers
// to it.
boost::asio::awaitable<Result<void>> run_workloads(ControllerContext& context, Uuid tenant,
                                                   render::SpecTreeCache* trees) {
  auto outcome = co_await api::state::run_blocking(
      *context.blocking, [&] { return run_workloads_step(context.db, tenant, *trees); });
  if (!outcome) co_return fail(outcome.error().message);
  co_return Result<void>{};
}

}  // namespace

StoreResult<void> run_workloads_step(const store::StorePool& pool, const Uuid& tenant,
                                     render::SpecTreeCache& trees) {
  auto tx = store::begin_tenant_tx(pool, tenant);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // An error returns before the commit, so rows already upserted in this run are not kept on their
  // own.
  if (auto ran = run_in(*tx, tenant, trees); !ran) return ran;
  return tx->commit();
}

// The step stores the address of the cache, not a copy, so the cache must outlive the step.
TenantStep make_workloads_step(render::SpecTreeCache& trees) {
  return [trees = &trees](ControllerContext& context, const Uuid& tenant, const log::Span&) {
    return run_workloads(context, tenant, trees);
  };
}

}  // namespace td::controllers
