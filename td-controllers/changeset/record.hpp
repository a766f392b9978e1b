#pragma once
// The operations that fill a change check's record without the store:
// laying the files over the base tree, what the change touches, and the
// impact of the change on each candidate agent (rendered against both
// trees).

#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "td-controllers/changeset/check.hpp"
#include "td-render/lib.hpp"
#include "td-spec/file/validate.hpp"

namespace td::controllers::changeset {

// Parses the files, lays them over the base tree into the proposed tree,
// validates it with the team slugs and records the changed files.
ChangeCheck build_change_check(const spec::SpecTree& base, const ChangeFiles& files,
                               const spec::TeamNames& team_slugs);

// Names of the Secrets at the changed paths (base object, else proposed).
std::set<std::string> collect_changed_secret_names(const ChangeCheck& check,
                                                   const spec::SpecTree& base);

struct DeletedSecret {
  std::string file;
  std::string name;
  friend bool operator==(const DeletedSecret&, const DeletedSecret&) = default;
};
// Secrets whose files the change deletes, in changed-file order.
std::vector<DeletedSecret> collect_deleted_secrets(const ChangeCheck& check,
                                                   const spec::SpecTree& base);

// Connections that changed Secrets (their source) and changed Targets
// (a source without explicit hosts) name.
std::set<std::string> collect_referenced_connection_names(const ChangeCheck& check);

// One agent of the tenant as the impact computation takes it.
struct CandidateAgent {
  std::string host_name;
  std::optional<std::string> agent_version;
  core::Uuid agent_id;
  core::Uuid host_id;
  core::Labels labels;
  std::optional<core::Uuid> owner_team_id;
  // The desired artifact's secret references ("name" or "name@version").
  std::vector<std::string> secret_refs;
  render::AgentRenderContext context;  // its kind is the agent's
};

// The inputs for rendering against `tree`: the Secret rules of that tree,
// the versions and target sets of `inputs`.
render::RenderInputs prepare_tree_render_inputs(const spec::SpecTree& tree,
                                                const render::RenderInputs& inputs);

// Renders every candidate against the base and the proposed tree, fills
// the impact, the rendered artifacts and their option sources, and
// appends the render findings of affected agents.
void compute_change_impact(ChangeCheck& check, const spec::SpecTree& base,
                           std::span<const CandidateAgent> candidates,
                           const render::RenderInputs& inputs, const CheckSettings& settings);

// Places a finding of an agent's own validator about one of the check's
// rendered artifacts, as the check's other findings are placed: at the
// first affected host the artifact was rendered for and, when the finding
// names components of the artifact that all come from one spec file, at
// that file. What the finding already names stays.
void place_rendered_artifact_finding(const ChangeCheck& check, core::Diagnostic& finding);

}  // namespace td::controllers::changeset
