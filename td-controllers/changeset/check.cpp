/*
 * Runs the whole check of a proposed change inside the caller's transaction. The files are laid
 * over the base tree, then each step reads the rows it needs and adds its findings to one
 * ChangeCheck, which the next step builds on: deleted Secrets, renderings, artifacts, scripts,
 * attachments, connections and at last approvals. Store errors end the check early through
 * pass_up, while mistakes of the change become diagnostics. Spec trees and compiled schemas come
 * from caches that outlive the call.
 */
#include "td-controllers/changeset/check.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "td-controllers/changeset/record.hpp"
#include "td-controllers/changeset/requirements.hpp"
#include "td-controllers/changeset/scripts.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/time.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/catalog.hpp"
#include "td-store/change_check.hpp"
#include "td-store/connections.hpp"
#include "td-store/identity.hpp"
#include "td-store/inventory.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/secrets.hpp"

namespace td::controllers::changeset {

namespace {

// Moves the error out of a failed result, so that it can be returned from a function with another
// result type. Call it only after testing that the result failed; the result is spent afterwards.
template <class T>
std::unexpected<store::StoreError> pass_up(store::StoreResult<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// Revision to what still delivers it to agents, in the order found.
using RevisionReferences = std::map<std::int64_t, std::vector<std::string>>;

// Collects release pointers, then pins, then rollouts, and that order shows in the finding's text.
// A revision 3 held by the vector release and by a live pin gives 3 -> {"the vector release
// pointer", "pin <id>"}.
store::StoreResult<RevisionReferences> load_revision_references(store::Tx& tx,
                                                                const core::Uuid& tenant) {
  RevisionReferences references;
  auto releases = store::list_releases(tx, tenant);
  if (!releases) return pass_up(releases);
  for (const auto& release : *releases)
    references[release.revision_id].push_back(
        fmt::format("the {} release pointer", core::enum_text(release.agent_kind)));
  const auto now = core::now();
  auto pins = store::list_pins(tx, tenant);
  if (!pins) return pass_up(pins);
  for (const auto& pin : *pins) {
    // A pin that expires exactly now already counts as expired; one without an expiry stays in
    // force.
    if (pin.expires_at && *pin.expires_at <= now) continue;
    references[pin.revision_id].push_back(fmt::format("pin {}", pin.id.to_string()));
  }
  auto rollouts = store::fetch_rollout_rows(tx, tenant);
  if (!rollouts) return pass_up(rollouts);
  for (const auto& rollout : *rollouts)
    references[rollout.to_revision_id].push_back(fmt::format("RO-{}", rollout.number));
  return references;
}

// The compiled schemas of the catalog bundle that fits the artifact's
// kind and version; none for a kind text that is no kind or without a
// fitting bundle.
store::StoreResult<std::shared_ptr<const render::CatalogSchemaSet>> find_catalog_schemas(
    store::Tx& tx, PluginSchemaCache& cache, const render::ChangedArtifact& artifact) {
  // A null pointer is a success here: it tells the artifact check that there are no schemas,
  // whereas an error would end the whole check.
  const auto kind = core::enum_from_text<core::AgentKind>(artifact.kind);
  if (!kind) return nullptr;
  auto bundles = store::select_catalog_bundle_by_agent_kind(tx, *kind);
  if (!bundles) return pass_up(bundles);
  auto bundle = select_catalog_bundle_for_version(*bundles, artifact.agent_version);
  if (!bundle) return nullptr;
  // The hash is part of the key, so a bundle whose hash changed under the same id misses and is
  // compiled again. The cache's lock is not held between this lookup and the insertion, so two
  // threads may both compile a bundle; the later insertion stays.
  if (auto cached = cache.find(bundle->id, bundle->bundle_hash)) return cached;
  auto rows = store::list_plugin_schemas_for_validation(tx, bundle->id);
  if (!rows) return pass_up(rows);
  auto compiled = compile_plugin_schemas(*kind, bundle->version, *rows);
  // Returns before the insertion, so a refused bundle is not cached and the next check tries it
  // again.
  if (!compiled) return store::store_fail(store::StoreError::internal(compiled.error()));
  cache.insert(bundle->id, bundle->bundle_hash, *compiled);
  return *compiled;
}

}  // namespace

bool commits_staged_value(const spec::SpecTree& base, const spec::SpecTree& changed,
                          std::string_view name) {
  const auto secret_in = [name](const spec::SpecTree& tree) -> const spec::Secret* {
    const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Secret, name);
    return file ? std::get_if<spec::Secret>(&file->object.spec) : nullptr;
  };
  // A Secret that is missing from the changed tree gives null here, so a value staged for a Secret
  // that the change no longer adds is not committed.
  const auto* added = secret_in(changed);
  return added && !added->source && !secret_in(base);
}

store::StoreResult<void> plan_staged_secret_versions(store::Tx& tx, const core::Uuid& tenant,
                                                     const core::Uuid& change_set,
                                                     const spec::SpecTree& base,
                                                     const spec::SpecTree& changed,
                                                     render::RenderInputs& inputs) {
  auto staged = store::list_staged_secrets(tx, tenant, change_set);
  if (!staged) return pass_up(staged);
  std::vector<std::string> names;
  names.reserve(staged->size());
  for (const auto& value : *staged)
    if (commits_staged_value(base, changed, value.secret_name)) names.push_back(value.secret_name);
  // With nothing to commit the version query is skipped and the inputs stay as they were loaded.
  if (names.empty()) return {};
  auto next = store::peek_next_secret_versions(tx, tenant, names);
  if (!next) return pass_up(next);
  for (const auto& [name, version] : *next)
    inputs.secret_versions.insert_or_assign(name, static_cast<std::uint32_t>(version));
  return {};
}

store::StoreResult<ChangeCheck> check_proposed_change(store::Tx& tx, const ProposedChange& change,
                                                      const CheckSettings& settings) {
  render::SpecTreeCache& trees =
      settings.trees != nullptr ? *settings.trees : render::process_spec_tree_cache();
  const core::Uuid& tenant = change.tenant;

  auto base = render::get_spec_tree_at_revision(trees, tx, tenant, change.base_revision);
  if (!base) return pass_up(base);
  // This reference is used until the end of the function; the shared pointer in base keeps the
  // tree alive.
  const spec::SpecTree& base_tree = **base;

  auto team_rows = store::list_teams(tx, tenant);
  if (!team_rows) return pass_up(team_rows);
  std::vector<api::TeamIdSlug> teams;
  spec::TeamNames slugs;
  // The same rows serve two steps: the slugs validate the team names in the files, the id and slug
  // pairs go into the approval requirements.
  for (const auto& team : *team_rows) {
    teams.push_back({team.id, team.slug});
    slugs.insert(team.slug);
  }
  ChangeCheck check = build_change_check(base_tree, change.files, slugs);
  check.base = *base;

  // Loading the tree of every referenced revision is costly, so it happens only when the change
  // deletes a Secret. The map yields the revisions in ascending order, which fixes the order of
  // the findings.
  if (auto deleted = collect_deleted_secrets(check, base_tree); !deleted.empty()) {
    auto references = load_revision_references(tx, tenant);
    if (!references) return pass_up(references);
    for (const auto& [revision, labels] : *references) {
      auto tree = render::get_spec_tree_at_revision(trees, tx, tenant, revision);
      if (!tree) return pass_up(tree);
      check_deleted_secrets_in_use(check, deleted, revision, **tree, labels);
    }
  }

  auto inputs = render::load_render_inputs(trees, tx, tenant);
  if (!inputs) return pass_up(inputs);
  // Has to come before compute_change_impact, which renders with these inputs; otherwise the
  // artifacts would not name the versions the merge will assign.
  if (change.change_set && check.proposed) {
    auto planned = plan_staged_secret_versions(tx, tenant, *change.change_set, base_tree,
                                               *check.proposed, *inputs);
    if (!planned) return pass_up(planned);
  }

  auto host_labels = render::load_host_map(tx, tenant);
  if (!host_labels) return pass_up(host_labels);
  auto maps = render::load_token_and_connector_maps(tx, tenant);
  if (!maps) return pass_up(maps);
  auto host_rows = store::list_hosts(tx, tenant);
  if (!host_rows) return pass_up(host_rows);
  // Holds pointers into host_rows, which must therefore stay unchanged until the candidates are
  // built.
  std::unordered_map<core::Uuid, const store::HostRecord*> hosts;
  for (const auto& host : *host_rows) hosts.emplace(host.id, &host);

  // The secret references of the agents' current artifacts matter only if the change touches a
  // Secret, so otherwise they are not read.
  const bool touches_secrets = !collect_changed_secret_names(check, base_tree).empty();

  auto agents = store::list_agent_instances(tx, tenant);
  if (!agents) return pass_up(agents);
  // Keyed by artifact hash, since many agents can share one artifact: ten agents on the same hash
  // cost one read, not ten.
  std::map<store::Bytes, std::vector<std::string>> secret_refs_cache;
  std::vector<CandidateAgent> candidates;
  candidates.reserve(agents->size());
  // Gives the reference below something to bind to for a host without an entry in the label map.
  static const core::Labels no_labels;
  for (const auto& agent : *agents) {
    CandidateAgent candidate;
    auto labels = host_labels->find(agent.host_id);
    const core::Labels& labels_of_host = labels == host_labels->end() ? no_labels : labels->second;
    // An agent whose host is not listed is still checked, with an empty host name and no owner
    // team.
    if (auto host = hosts.find(agent.host_id); host != hosts.end()) {
      candidate.host_name = host->second->name;
      candidate.owner_team_id = host->second->owner_team_id;
    }
    if (agent.desired_artifact && touches_secrets) {
      auto cached = secret_refs_cache.find(*agent.desired_artifact);
      if (cached == secret_refs_cache.end()) {
        auto refs = store::load_artifact_secret_refs(tx, tenant, *agent.desired_artifact);
        if (!refs) return pass_up(refs);
        cached = secret_refs_cache
                     .emplace(*agent.desired_artifact,
                              std::vector<std::string>(refs->begin(), refs->end()))
                     .first;
      }
      candidate.secret_refs = cached->second;
    }
    candidate.agent_version = agent.version;
    candidate.agent_id = agent.id;
    candidate.host_id = agent.host_id;
    candidate.labels = labels_of_host;
    candidate.context = render::build_agent_render_context(agent, labels_of_host, *maps);
    candidates.push_back(std::move(candidate));
  }

  compute_change_impact(check, base_tree, candidates, *inputs, settings);

  {
    // The artifact check works on its own state, so the collected fields are moved in here and
    // moved back after the loop. In between those fields of check must not be read. The seen keys
    // and missing catalogs travel along so that a finding is not reported twice.
    render::ArtifactCheckState state;
    state.diagnostics = std::move(check.diagnostics);
    state.artifacts = std::move(check.rendered_artifacts);
    state.seen_keys = std::move(check.reported_diagnostic_keys);
    state.missing_catalogs = std::move(check.warned_versions);
    state.instance_sources = std::move(check.effective_configs);
    // A borrowed pointer: check.proposed is not moved and must keep its tree until the loop ends.
    state.spec = check.proposed.get();
    const render::RendererTable& table =
        settings.renderers != nullptr ? *settings.renderers : render::builtin_renderers();
    PluginSchemaCache& schemas =
        settings.schemas != nullptr ? *settings.schemas : process_plugin_schema_cache();
    for (std::size_t index = 0; index < state.artifacts.size(); ++index) {
      // The local pointer keeps the schemas alive during the call below, even if another thread
      // replaces the cache entry meanwhile.
      auto catalog = find_catalog_schemas(tx, schemas, state.artifacts[index]);
      if (!catalog) return pass_up(catalog);
      render::check_changed_artifact(state, index, catalog->get(), table);
    }
    check.diagnostics = std::move(state.diagnostics);
    check.rendered_artifacts = std::move(state.artifacts);
    check.reported_diagnostic_keys = std::move(state.seen_keys);
    check.warned_versions = std::move(state.missing_catalogs);
    check.effective_configs = std::move(state.instance_sources);
  }

  check_change_scripts(check, base_tree);
  if (auto attached = check_change_attachments(tx, tenant, check, base_tree); !attached)
    return pass_up(attached);

  ConnectionsByName connections;
  for (const auto& name : collect_referenced_connection_names(check)) {
    auto found = store::find_connection_by_name(tx, tenant, name);
    if (!found) return pass_up(found);
    // An unknown name is no store error; it is left out of the map, and the reference check sees
    // only that it is absent.
    if (!*found) continue;
    connections.emplace(name, ConnectionRef{(*found)->name, (*found)->kind, (*found)->config});
  }
  auto key_rows = store::list_tenant_connection_label_keys(tx, tenant);
  if (!key_rows) return pass_up(key_rows);
  ConnectionLabelKeys label_keys(key_rows->begin(), key_rows->end());

  check_connection_references(check, connections, label_keys);
  // Runs last, when the check holds the impact and objects that the earlier steps collected.
  compute_approval_requirements(check, base_tree, teams);
  return check;
}

}  // namespace td::controllers::changeset
