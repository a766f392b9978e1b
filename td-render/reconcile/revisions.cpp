/*
 * Reads a tenant's releases, active pins and rollout assignments into one lookup, then answers
 * from it alone which revision an agent runs. Sources are tried in turn and the first that applies
 * returns, so the order of the checks is the precedence. The pinned check runs the same resolution
 * and looks at its source, so the two can't disagree.
 */
#include "td-render/reconcile/revisions.hpp"

#include <algorithm>

namespace td::render {

// The first failing query ends the load with its error; no partly filled lookup is returned.
store::StoreResult<RevisionLookup> load_release_pins_and_assignments(store::Tx& tx,
                                                                     const core::Uuid& tenant) {
  RevisionLookup lookup;
  auto releases = store::list_releases(tx, tenant);
  if (!releases) return std::unexpected(std::move(releases.error()));
  for (const auto& release : *releases) lookup.releases[release.agent_kind] = release.revision_id;
  auto pins = store::list_active_pins(tx, tenant);
  if (!pins) return std::unexpected(std::move(pins.error()));
  lookup.pins = std::move(*pins);
  auto assignments = store::list_active_assignment_revisions(tx, tenant);
  if (!assignments) return std::unexpected(std::move(assignments.error()));
  for (const auto& [agent, revision] : *assignments) lookup.rollout_assignments[agent] = revision;
  return lookup;
}

namespace {

bool selector_pin_applies(const store::PinRecord& pin, core::AgentKind kind,
                          const core::Labels& host_labels) {
  // An empty list of kinds passes this line but matches no kind below.
  if (!pin.selector || !pin.agent_kinds) return false;
  if (std::find(pin.agent_kinds->begin(), pin.agent_kinds->end(), kind) == pin.agent_kinds->end())
    return false;
  auto selector = core::parse_label_selector_value(*pin.selector);
  return selector && core::selector_matches_labels(*selector, host_labels);
}

}  // namespace

ResolvedRevision resolve_agent_revision(const RevisionLookup& lookup, const core::Uuid& agent_id,
                                        core::AgentKind kind, const core::Labels& host_labels) {
  // Agent pins get a full pass before selector pins, so an older agent pin beats a newer selector
  // pin. Within a pass the first hit wins, which relies on the list being newest first.
  for (const auto& pin : lookup.pins)
    if (pin.agent_instance_id && *pin.agent_instance_id == agent_id)
      return {pin.revision_id, RevisionSource::pin, pin.id};
  for (const auto& pin : lookup.pins)
    if (selector_pin_applies(pin, kind, host_labels))
      return {pin.revision_id, RevisionSource::pin, pin.id};
  if (auto it = lookup.rollout_assignments.find(agent_id); it != lookup.rollout_assignments.end())
    return {it->second, RevisionSource::rollout, std::nullopt};
  if (auto it = lookup.releases.find(kind); it != lookup.releases.end())
    return {it->second, RevisionSource::release, std::nullopt};
  return {1, RevisionSource::release, std::nullopt};
}

bool agent_revision_is_pinned(const RevisionLookup& lookup, const core::Uuid& agent_id,
                              core::AgentKind kind, const core::Labels& host_labels) {
  return resolve_agent_revision(lookup, agent_id, kind, host_labels).source == RevisionSource::pin;
}

}  // namespace td::render
