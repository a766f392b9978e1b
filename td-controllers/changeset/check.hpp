#pragma once
// The check of a proposed change: a set of spec files added, changed or
// deleted on top of a base revision. It lays the files over the base tree,
// validates the proposed tree, renders every agent before and after the
// change, checks the new artifacts, scripts, attachments and connection
// references and works out whose approval the change needs. It reads
// through the caller's transaction and writes nothing: the validation run
// stores what the record holds, the merge decides on it, previews answer
// it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "td-controllers/changeset/catalog.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/hash.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-render/changeset.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::controllers::changeset {

using SharedSpecObject = std::shared_ptr<const spec::SpecObjectFile>;

// Path to the file's new content; none deletes the file. Path order.
using ChangeFiles = std::map<std::string, std::optional<std::string>, std::less<>>;

// A stored change set's overlay in the form the check takes.
ChangeFiles change_files_of(std::span<const store::OverlayContentEntry> overlay);

// One agent the change affects.
struct ImpactEntry {
  std::string host_name;  // empty when the agent's host is not listed
  std::string agent_kind;
  std::optional<std::string> agent_version;
  std::string reason;  // "artifact", "secret" or "placement"
  core::Uuid agent_id;
  core::Uuid host_id;
  core::Labels labels;  // the host's
  std::optional<core::Uuid> owner_team_id;
  std::optional<core::Sha256Digest> before;  // none when the base render failed
  std::optional<core::Sha256Digest> after;   // none when the proposed render failed

  friend bool operator==(const ImpactEntry&, const ImpactEntry&) = default;
};

// What checking one change found; filled step by step, then handed to the
// caller.
struct ChangeCheck {
  // Parse findings of the files, then those of the whole proposed tree,
  // then those of the later checks.
  std::vector<core::Diagnostic> diagnostics;
  render::SharedSpecTree base;  // the tree the files are laid over
  render::SharedSpecTree proposed;
  std::vector<ImpactEntry> impact;  // in the order of the tenant's agents
  std::vector<api::StoredReq> requirements;
  std::vector<std::string> changed_files;  // path order
  // Distinct new artifacts by kind text, version text, then hash.
  std::vector<render::ChangedArtifact> rendered_artifacts;
  // Where each option of a new artifact's instances came from, by hash.
  std::map<core::Sha256Digest, std::shared_ptr<const render::InstanceSources>> effective_configs;
  // The parsed file, or none for a deleted one; a file that does not parse
  // has no entry.
  std::map<std::string, std::optional<SharedSpecObject>, std::less<>> changed_objects;
  // code "|" message of the render findings already reported.
  std::set<std::string> reported_diagnostic_keys;
  // (agent kind, agent version) already warned about for a missing catalog.
  std::set<std::pair<std::string, std::string>> warned_versions;
};

// True when no finding is an error; warnings and infos never fail.
bool diagnostics_pass(std::span<const core::Diagnostic> diagnostics);

// Process-wide services the check uses; tests substitute their own.
struct CheckSettings {
  render::SpecTreeCache* trees = &render::process_spec_tree_cache();
  PluginSchemaCache* schemas = &process_plugin_schema_cache();
  std::string agent_base_url;
  const render::RendererTable* renderers = &render::builtin_renderers();
};

struct ProposedChange {
  core::Uuid tenant;
  std::int64_t base_revision = 0;
  ChangeFiles files;
  // Only a change set has staged secret values.
  std::optional<core::Uuid> change_set;
};

// Whether the merge commits a value staged for the Secret `name`: the
// change adds the Secret (in `changed`, not in `base`) and does not source
// it from a connection. Every other staged value is discarded at the merge.
bool commits_staged_value(const spec::SpecTree& base, const spec::SpecTree& changed,
                          std::string_view name);

// Sets the version that each staged value the merge will commit gets then
// into the render inputs, so renderings name it; the versions of Secrets
// the change does not add stay as stored.
store::StoreResult<void> plan_staged_secret_versions(store::Tx& tx, const core::Uuid& tenant,
                                                     const core::Uuid& change_set,
                                                     const spec::SpecTree& base,
                                                     const spec::SpecTree& changed,
                                                     render::RenderInputs& inputs);

// The whole check, in its fixed order. Fails only on a store read (or a
// stored artifact that does not decompress); whatever the change gets
// wrong is a finding.
store::StoreResult<ChangeCheck> check_proposed_change(store::Tx& tx, const ProposedChange& change,
                                                      const CheckSettings& settings = {});

}  // namespace td::controllers::changeset
