#pragma once
// Plugin schema normalisation: a stored plugin schema, in the form its
// agent's project publishes it, rewritten into one JSON Schema draft
// 2020-12 object schema whose options are the members of "properties",
// annotated with `x-td-` presentation keys. Pure functions: the input is
// only read, a new value returned, nothing fails.
//
// Member order follows three object operations: taking a member out
// moves the object's last member into its place, setting replaces in
// place or appends, putting appends only a key that is not there. The
// order of the options is never changed.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/types/agent_kind.hpp"

namespace td::bundle {

inline constexpr std::string_view kJsonSchemaDraft2020 =
    "https://json-schema.org/draft/2020-12/schema";

// `shared_definitions`: for Vector bundles the stored schema of the same
// bundle's entry "definitions"/"all", when it has one; none otherwise.
boost::json::value normalize_plugin_schema(core::AgentKind kind, std::string_view section,
                                           std::string_view plugin,
                                           const boost::json::value& schema,
                                           const boost::json::value* shared_definitions);

// The steps, each usable alone.
boost::json::value annotate_vector_schema(std::string_view section, std::string_view plugin,
                                          const boost::json::value& schema,
                                          const boost::json::value* shared_definitions);
boost::json::value annotate_logstash_schema(const boost::json::value& schema);
boost::json::value annotate_alloy_schema(const boost::json::value& schema);
boost::json::value annotate_telegraf_schema(const boost::json::value& schema);
void group_telegraf_options(boost::json::object& schema, std::string_view section);
void collapse_nullable_type(boost::json::object& schema);
boost::json::value annotate_elastic_agent_schema(std::string_view plugin,
                                                 const boost::json::value& schema);
boost::json::value normalize_schema_types(const boost::json::value& schema);

// `$ref` resolution with `allOf` merging and combinator collapsing; a
// reference is followed at depths 0 to 9 and never twice on one path.
boost::json::value resolve_schema_refs(const boost::json::value& node,
                                       const boost::json::value& root,
                                       const boost::json::value* shared_definitions,
                                       unsigned depth, std::set<std::string>& chain);
// A JSON Pointer fragment ("/definitions/a~1b"), with a whole-name fallback
// for "/definitions/" and "/$defs/"; null when nothing is there.
const boost::json::value* find_schema_ref_target(std::string_view fragment,
                                                 const boost::json::value& document);

// Equality where 1 and 1.0 differ and member order does not count.
bool schema_values_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace td::bundle
