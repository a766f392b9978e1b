#pragma once
// Beats configurations as values: a dotted key names a path through nested
// tables (output.elasticsearch.hosts is hosts inside elasticsearch inside
// output), so a configuration is read with every dotted key expanded once
// and its settings are then taken and set by dotted keys. Tables keep their
// keys in insertion order; replacing a key keeps its place and removing one
// keeps the order of the others.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/result.hpp"

namespace td::elastic {

// The YAML text as a value with its dotted keys expanded. Fails with
// "{name}: not valid YAML: {reason}".
td::Result<boost::json::value, std::string> parse_beats_yaml(std::string_view name,
                                                             std::string_view text);

// Every key split at each "." (empty parts count) into nested tables; a
// later key that meets an existing table merges into it one level deep,
// anything else replaces what was there.
boost::json::value expand_dotted_keys(const boost::json::value& value);

// Removes and returns the value at the dotted key. A table left empty on
// the way is removed too; a part that is not a table leaves everything as
// it was.
std::optional<boost::json::value> take_dotted(boost::json::object& table, std::string_view key);

// Sets the value at the dotted key, creating missing tables. A part that
// exists but is not a table drops the value.
void set_dotted(boost::json::object& table, std::string_view key, boost::json::value value);

}  // namespace td::elastic
