#pragma once
// What happens to each distinct artifact a change set's validation
// rendered: the renderer's own warnings, the catalog schema checks with
// each finding pointed back at the spec line that set the option, agent
// versions without a catalog bundle, and one finding per cause however
// many artifacts share it. Also the values agents are grouped by in the
// impact summary.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/hash.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-render/catalog.hpp"
#include "td-render/lib.hpp"
#include "td-spec/compose/merge.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::render {

struct ChangedArtifact {
  std::string kind;  // agent kind text
  std::string agent_version;
  core::Sha256Digest hash{};
  std::shared_ptr<const std::string> content;
};

// For each render instance address, where each of its options came from.
using InstanceSources = std::map<std::string, spec::ProvenanceMap, std::less<>>;

// One validation run's working record; the run owns it and checks its
// artifacts one after another.
struct ArtifactCheckState {
  std::vector<core::Diagnostic> diagnostics;
  std::vector<ChangedArtifact> artifacts;
  std::set<std::string> seen_keys;
  std::set<std::pair<std::string, std::string>> missing_catalogs;
  std::map<core::Sha256Digest, std::shared_ptr<const InstanceSources>> instance_sources;
  const spec::SpecTree* spec = nullptr;
};

// Checks artifacts[index] (which must exist) and appends new findings.
// `catalog`: the schemas of its kind and version, none without a bundle.
void check_changed_artifact(ArtifactCheckState& state, std::size_t index,
                            const CatalogSchemaSet* catalog,
                            const RendererTable& table = builtin_renderers());

// The spec file and line that set an option of an instance, when the
// sources tell.
std::optional<OptionLocation> locate_instance_option(const spec::SpecTree& spec,
                                                     const InstanceSources* sources,
                                                     std::string_view address,
                                                     std::span<const std::string> segments);

// Segments joined for diagnostics: spec.instances."a b".options.list[0].
std::string join_key_path(std::span<const std::string> segments);

// A Placement's selector and the label it gives; none for other objects.
std::optional<std::pair<core::Selector, core::Labels>> placement_selector_and_labels(
    const spec::SpecObject& object);

}  // namespace td::render
