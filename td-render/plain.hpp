#pragma once
// Schema violations in the words of the spec files: options are tables,
// arrays are lists and nested keys are written with points. Also the
// closest-name search that suggests a misspelt option.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-spec/check/json_schema.hpp"

namespace td::render {

struct ViolationText {
  std::string message;
  std::vector<std::string> key_path;  // the offending key inside the options

  friend bool operator==(const ViolationText&, const ViolationText&) = default;
};

// One violation of an instance's options, named by the instance's label;
// the plugin schema (when known) supplies option names to suggest.
ViolationText describe_schema_violation(const spec::SchemaViolation& violation,
                                        std::string_view label,
                                        const boost::json::value* plugin_schema);

// "paths in streams 1", "name in item 1", "tags 4".
std::string describe_key_path(const std::vector<std::string>& segments);

// Compact JSON, cut to 40 characters and "…".
std::string describe_json_value_short(const boost::json::value& value);

// "empty", "a list", "a table", "an integer", "a string", …
std::string describe_json_type(std::string_view type_name);

// Optimal string alignment distance over characters.
std::size_t osa_distance(std::string_view a, std::string_view b);

// The one candidate close enough to `name` (case-insensitive), or nothing
// when none is or two tie.
std::optional<std::string> closest_option_name(std::string_view name,
                                               const std::vector<std::string>& candidates);

// "`name`" or "`name` (did you mean `other`?)".
std::string describe_unknown_option(std::string_view name,
                                    const std::vector<std::string>& candidates);

}  // namespace td::render
