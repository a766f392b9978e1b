/*
 * Starts a rollout inside a single tenant transaction. The checks run first and in a fixed order:
 * write permission, release, target revision, policy, affected hosts, then the active rollout of
 * the kind. After them come the insert, the reconcile notification and the audit record, whose
 * append also commits. A failure on the way returns its error before that commit, and the event
 * for live listeners goes out after it.
 */
#include "td-api/mgmt/rollouts/create.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/checks.hpp"
#include "td-api/views/rollouts.hpp"
#include "td-core/enum_text.hpp"
#include "td-render/rollouts/plan.hpp"
#include "td-render/rollouts/stage_plan.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::rollouts {

namespace json = boost::json;

common::HandlerAnswer create_rollout(auth::TenantAuth& auth, const api::CreateRollout& body) {
  const core::Uuid& tenant_id = auth.tenant_id();
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Asked before the body's values are judged: a viewer who sends to_revision 0 gets 403, not the
  // 422 for an old revision.
  if (auto allowed = require_rollout_write(auth); !allowed)
    return std::unexpected(std::move(allowed.error()));

  auto release = db(store::select_release_by_agent_kind(*tx, tenant_id, body.agent_kind));
  if (!release) return std::unexpected(std::move(release.error()));
  // Every tenant gets a release row per kind when it is created.
  if (!*release)
    return std::unexpected(make_internal_error(
        fmt::format("no release row for {}", core::enum_text(body.agent_kind))));
  const std::int64_t from = **release;
  // The target must be strictly above the release: from r2, both r1 and r2 are refused and r3 goes
  // on.
  if (body.to_revision <= from)
    return std::unexpected(make_validation_error_with_detail(
        "rollout.not_newer",
        fmt::format("r{} is not newer than the release r{}", body.to_revision, from), {}));

  auto head = check_target_revision(*tx, tenant_id, "rollout", body.to_revision);
  if (!head) return std::unexpected(std::move(head.error()));
  // The policy comes from the latest spec, not from the target revision.
  auto policy = render::select_rollout_policy(*head->tree, body.agent_kind, body.policy);
  if (!policy)
    return std::unexpected(
        make_validation_error_with_detail("rollout.policy", policy.error().message, {}));

  render::RenderSetup setup;
  setup.agent_base_url = auth.state->config.server.agent_url;
  // The plan holds the agents whose configuration differs between the two revisions, so an agent
  // the change does not touch needs no permission on its host.
  auto plan = db(render::compute_rollout_stage_plan(*tx, tenant_id, body.agent_kind, from,
                                                    body.to_revision, setup));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto hosts = db(store::list_hosts_by_ids(*tx, tenant_id, render::collect_plan_host_ids(*plan)));
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  // An empty plan gives no hosts, and the check then passes even for a caller limited to some
  // hosts.
  if (auto allowed = authorize_rollout_hosts(auth, auth::Action::rollout_operate, *hosts); !allowed)
    return std::unexpected(std::move(allowed.error()));

  // Sees a committed rollout and can name it in the 409. One that another transaction has inserted
  // but not committed is missed here; insert_rollout then waits on the uniqueness per kind and
  // fails with its own conflict.
  auto active = db(store::lock_active_rollout_of_kind(*tx, tenant_id, body.agent_kind));
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active)
    return std::unexpected(make_api_error_with_detail(
        409, "rollout.active",
        fmt::format("RO-{} is still {} for {}", (*active)->number,
                    core::enum_text((*active)->state), core::enum_text(body.agent_kind))));

  auto number = db(store::next_tenant_counter(*tx, tenant_id, "rollout"));
  if (!number) return std::unexpected(std::move(number.error()));
  store::RolloutCreate create{.id = core::Uuid::v7(),
                              .number = *number,
                              .agent_kind = body.agent_kind,
                              .from_revision_id = from,
                              .to_revision_id = body.to_revision,
                              .policy_name = policy->policy_name,
                              .guardrails = policy->guardrails,
                              .created_by = auth.principal.id(),
                              .stages = std::move(policy->stages)};
  auto row = db(store::insert_rollout(*tx, tenant_id, create));
  if (!row) return std::unexpected(std::move(row.error()));
  // Read inside the transaction, before append_audit_and_commit takes it over below.
  auto view = views::load_rollout_progress_view(*tx, tenant_id, *row);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto sent = db(store::notify_reconcile(*tx, tenant_id)); !sent)
    return std::unexpected(std::move(sent.error()));

  // Covers revisions after from up to and including to_revision: for 2 to 4, merges at 3 and 4
  // count and one at 2 does not.
  auto refs = db(store::select_external_refs_between(*tx, tenant_id, from, body.to_revision));
  if (!refs) return std::unexpected(std::move(refs.error()));
  json::object details;
  details["number"] = row->number;
  details["agent_kind"] = core::enum_text(body.agent_kind);
  details["from_revision"] = from;
  details["to_revision"] = body.to_revision;
  details["policy"] = row->policy_name ? json::value(*row->policy_name) : json::value();
  // Counts agents rather than hosts; 0 is a valid rollout.
  details["impacted_agents"] = static_cast<std::int64_t>(plan->size());
  json::array external_refs;
  for (auto& ref : *refs) external_refs.emplace_back(std::move(ref));
  details["external_refs"] = std::move(external_refs);
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "rollout.create",
                                                     "rollout", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Sent after the commit, so a listener that reads the rollout on this event finds it.
  common::publish_tenant_event_now(*auth.state, tenant_id, "rollouts", "rollout.created", row->id);
  return common::json_record_response(*view, 201);
}

}  // namespace td::api::mgmt::rollouts
