#pragma once
// The Alloy renderer: one agent's composed configuration into the text of
// an Alloy configuration. Every component sits inside one custom component
// (`declare "taldrin"`) beside the tap points and the module-owned
// heartbeat, and is instantiated once (`taldrin "config"`). Labels that
// begin with "taldrin" are the system's own.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-alloy-syntax/tree.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/check/render_instance.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::alloy {

inline constexpr std::string_view kAlloyOwnPrefix = "taldrin";
inline constexpr std::string_view kAlloyTokenPlaceholder = "@{taldrin/token}";

// What one rendering knows of its agent beyond the composed configuration.
struct AlloyRenderInput {
  core::Labels host_labels;     // "os" and "arch" are read
  bool high_assurance = false;  // a client certificate is bound to the agent or its connector
  std::string agent_base_url;
  spec::AlloySettings settings;
};

using AlloyRenderResult = td::Result<std::string, std::vector<core::Diagnostic>>;

// The configuration text, or every problem found.
AlloyRenderResult render_alloy_config(const spec::EffectiveConfig& config,
                                      const AlloyRenderInput& input,
                                      const std::set<std::string, std::less<>>& secret_names);

// The user's component blocks of a stored artifact, one record each.
td::Result<std::vector<spec::RenderInstance>, std::string> list_alloy_artifact_instances(
    std::string_view artifact, std::string_view alloy_version);

// Appends the tap points after `blocks` and sends the tapped data through
// them. `counter` numbers the tap points of one configuration.
void insert_alloy_tap_points(std::vector<AlloyBlock>& blocks, std::size_t& counter);

// The blocks that carry the user's components: the body of the first
// top-level `declare "taldrin"`, or else the top-level blocks.
std::vector<const AlloyBlock*> alloy_user_body(const AlloyDocument& doc);

// The labelled blocks of alloy_user_body: the components.
std::vector<const AlloyBlock*> alloy_component_blocks(const AlloyDocument& doc);

// A body converted back into spec values: references and other
// expressions as { "$expr" = text }, nested blocks as lists of tables.
boost::json::object convert_alloy_body_to_values(const std::vector<AlloyStatement>& body);

}  // namespace td::alloy
