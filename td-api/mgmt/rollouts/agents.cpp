/*
 * Answers one page of the agents assigned to a rollout, working inside a single tenant
 * transaction. The assignments are joined with the tenant's agents of the rollout's kind, sorted
 * by id and cut down to those whose host the caller may read; the total is taken at that point,
 * before paging. For the rows of the page alone, the desired revision, pin, baseline health and
 * open case count are then gathered into one view context, from which the records are built. A
 * failing step returns its error at once.
 */
#include "td-api/mgmt/rollouts/agents.hpp"

#include <algorithm>
#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/checks.hpp"
#include "td-api/mgmt/rollouts/find.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/agent_instance.hpp"
#include "td-core/enum_text.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/runner_load.hpp"

namespace td::api::mgmt::rollouts {

namespace {

// Paused and halted rollouts count as active along with running ones. In any other state, such as
// completed, the rollout is not reported as deciding an agent's revision.
bool is_active(core::RolloutState state) {
  return state == core::RolloutState::running || state == core::RolloutState::paused ||
         state == core::RolloutState::halted;
}

}  // namespace

// Positions index `hosts`, so the span must have the same order as the resources sent to the
// authorization check. A position past the end is ignored, and a repeated one collapses in the
// set.
std::unordered_set<core::Uuid> collect_denied_host_ids(std::span<const std::size_t> denied,
                                                       std::span<const store::HostRecord> hosts) {
  std::unordered_set<core::Uuid> out;
  for (std::size_t position : denied)
    if (position < hosts.size()) out.insert(hosts[position].id);
  return out;
}

// An agent whose host row was not read is dropped just like a denied one. The handler depends on
// this: it later looks up each remaining agent's host without testing the result.
std::vector<store::AgentInstance> retain_visible_agents(
    std::vector<store::AgentInstance> agents,
    const std::unordered_map<core::Uuid, store::HostRecord>& hosts,
    const std::unordered_set<core::Uuid>& denied) {
  std::erase_if(agents, [&](const store::AgentInstance& agent) {
    return !hosts.contains(agent.host_id) || denied.contains(agent.host_id);
  });
  return agents;
}

std::optional<std::string> encode_agent_cursor(const store::AgentInstance* last) {
  if (last == nullptr) return std::nullopt;
  return common::encode_id_cursor(last->id);
}

common::HandlerAnswer list_rollout_agents(auth::TenantAuth& auth, std::string_view reference,
                                          const api::RolloutAgentsQuery& query,
                                          const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant = auth.tenant_id();

  auto after = common::decode_id_cursor(page.cursor);
  if (!after) return std::unexpected(std::move(after.error()));
  const std::size_t size = core::api::page_size(page);

  auto rollout = find_rollout(*tx, tenant, reference, false);
  if (!rollout) return std::unexpected(std::move(rollout.error()));

  // A stage without assignments is no error: the map stays empty, and the answer is an empty page
  // with total 0.
  auto assigned = db(store::select_rollout_assignment(*tx, tenant, rollout->id, query.stage));
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  std::unordered_map<core::Uuid, store::RolloutAssignment> assignments;
  for (auto& row : *assigned) assignments.emplace(row.agent_instance_id, std::move(row));

  auto of_kind =
      db(store::list_agent_instances_of_kind(*tx, tenant, core::enum_text(rollout->agent_kind)));
  if (!of_kind) return std::unexpected(std::move(of_kind.error()));
  std::vector<store::AgentInstance> agents;
  for (auto& agent : *of_kind)
    if (assignments.contains(agent.id)) agents.push_back(std::move(agent));
  // Paging compares ids with the cursor, so the rows must be in ascending id order before the page
  // is cut.
  std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  // Visibility: one read of the hosts and one authorization request for
  // every assigned agent, so that `total` counts only what the caller sees.
  std::vector<core::Uuid> host_ids;
  for (const auto& agent : agents) host_ids.push_back(agent.host_id);
  // Several agents may share a host. Sorting first brings equal ids together, since `std::unique`
  // removes adjacent duplicates only.
  std::sort(host_ids.begin(), host_ids.end());
  host_ids.erase(std::unique(host_ids.begin(), host_ids.end()), host_ids.end());
  std::vector<store::HostRecord> host_rows;
  if (!host_ids.empty()) {
    auto read = db(store::list_hosts_by_ids(*tx, tenant, host_ids));
    if (!read) return std::unexpected(std::move(read.error()));
    host_rows = std::move(*read);
  }
  std::vector<authz::AuthzResource> resources;
  resources.reserve(host_rows.size());
  // The resources keep the order of `host_rows`, because the denied positions point back into that
  // vector. For the same reason the denied ids are collected before the rows are moved into the
  // map.
  for (const auto& host : host_rows) resources.push_back(host_resource(host));
  auto denied_positions =
      auth::check_authz_allowed_for_resource(auth, auth::Action::host_read, resources);
  if (!denied_positions) return std::unexpected(std::move(denied_positions.error()));
  const auto denied = collect_denied_host_ids(*denied_positions, host_rows);
  std::unordered_map<core::Uuid, store::HostRecord> hosts;
  for (auto& host : host_rows) hosts.emplace(host.id, std::move(host));
  agents = retain_visible_agents(std::move(agents), hosts, denied);

  api::AgentInstancePage answer;
  answer.total = static_cast<std::int64_t>(agents.size());
  std::vector<store::AgentInstance> rows;
  // Collects up to one row more than the page holds, as a sign that another page follows. With
  // size 2 and agents A, B and C, all three are taken, C is cut off again and the cursor is made
  // from B, so the next page starts at C. With just A and B, no cursor is set.
  for (auto& agent : agents) {
    if (*after && !(**after < agent.id)) continue;
    if (rows.size() > size) break;
    rows.push_back(std::move(agent));
  }
  if (rows.size() > size) {
    rows.resize(size);
    answer.next_cursor = encode_agent_cursor(&rows.back());
  }

  auto overrides = db(render::load_release_pins_and_assignments(*tx, tenant));
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  views::AgentViewContext context;
  std::unordered_map<core::Uuid, std::int64_t> desired;  // agent id to the revision it shall run
  for (const auto& row : rows) {
    const auto host = hosts.find(row.host_id);
    context.hosts[row.host_id] = host->second.name;
    context.availabilities[row.host_id] = host->second.availability;
    const auto resolved = render::resolve_agent_revision(
        *overrides, row.id, row.kind, render::labels_from_json(host->second.labels));
    desired[row.id] = resolved.revision_id;
    if (resolved.pin_id) context.pins[row.id] = *resolved.pin_id;
    views::AgentRolloutEntry entry;
    // The agent's one active rollout of its kind is this one when it is
    // active and the agent's revision comes from a rollout.
    if (resolved.source == render::RevisionSource::rollout && is_active(rollout->state))
      entry.rollout_id = rollout->id;
    // `at` finds a row here, since agents without an assignment were filtered out before paging.
    entry.baseline_health = assignments.at(row.id).baseline_health;
    if (entry.rollout_id || entry.baseline_health) context.rollouts[row.id] = entry;
  }

  auto window = views::load_silent_window(*tx, tenant);
  if (!window) return std::unexpected(std::move(window.error()));
  context.retention = std::move(*window);

  if (!rows.empty()) {
    std::vector<core::Uuid> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    auto holds = db(store::count_open_cases_per_runner(*tx, tenant, ids));
    if (!holds) return std::unexpected(std::move(holds.error()));
    for (const auto& [id, count] : *holds) context.holds[id] = count;
  }
  context.now = core::now();

  // The desired revision is the one the agent shall run now, as its pins,
  // its rollout and the releases decide it, not the one last rendered for it.
  for (const auto& row : rows) {
    auto record = views::build_agent_instance_record(row, context);
    record.desired.revision = desired.at(row.id);
    answer.items.push_back(std::move(record));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::rollouts
