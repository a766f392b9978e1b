#pragma once
// YAML texts read as JSON-like values, for the importers of YAML
// configurations: mappings in file order, plain scalars typed as YAML's core
// schema does, quoted or tagged scalars as strings, non-text keys passed
// over. Nesting and the values that aliases expand to are bounded, so a
// small text cannot expand into an enormous value.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <yaml-cpp/yaml.h>

#include "td-core/result.hpp"

namespace td::core {

// The one document of a YAML text, a null node for an empty text. Text
// that the first document leaves over (after a top-level flow collection,
// or a second document) is refused rather than dropped. The text is never
// read past the first node of a second document. Every YAML text from
// outside is read through here.
td::Result<YAML::Node, std::string> load_single_yaml_document(std::string_view text);

td::Result<boost::json::value, std::string> read_yaml_value(std::string_view text);

}  // namespace td::core
