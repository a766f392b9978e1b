#pragma once
// Vector connects components by name. These checks resolve every
// component's `inputs` (with "*" patterns), refuse cycles among
// transforms and sources sharing a listen address, and check the contract
// of each published pipeline input the agent serves.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/diagnostic.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::vector {

// One accepted instance of the effective configuration.
struct VectorComponent {
  boost::json::object options;
  std::string key;      // the instance key
  std::string section;  // sources, transforms, sinks or enrichment_tables
  std::string type;
  std::string id;
  std::optional<std::string> raw;
};

using Diagnostics = std::vector<core::Diagnostic>;

// "*" stands for any run of characters; nothing else is special.
bool glob_match(std::string_view pattern, std::string_view text);

// Drops later repeats, keeping first places.
void keep_first_inputs(std::vector<std::string>& inputs);

// Rewrites every component's `inputs` with the resolved references, or
// gives every problem found.
Diagnostics resolve_component_inputs(std::vector<VectorComponent>& components);

// The ids of the first cycle among the transforms, its first id repeated
// at the end; nothing when there is none.
std::optional<std::vector<std::string>> find_transform_cycle(
    const std::vector<VectorComponent>& components);

// Component id to (pipeline name, input name).
using PublishedInputs = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

// Sources sharing a listen address, then the published inputs of the
// Pipelines of the agent's layers whose sources do not check their
// credentials. Fills `published` with the inputs that pass.
Diagnostics check_addresses_and_contracts(const std::vector<VectorComponent>& components,
                                          const std::vector<std::string>& applied_layers,
                                          const spec::SpecTree* tree, PublishedInputs& published);

}  // namespace td::vector
