#pragma once
// A plugin's settings in the pipeline text read as one JSON object. A
// setting written twice in one block is not an error: the values merge.

#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-lscl/ast.hpp"

namespace td::logstash {

// `escapes`: string escapes are processed (config.support_escapes);
// `booleans`: the barewords true and false become JSON booleans.
boost::json::object ls_attributes_to_json(const std::vector<lscl::LsAttribute>& attributes,
                                          bool escapes, bool booleans);

boost::json::value ls_value_to_json(const lscl::LsValue& value, bool escapes, bool booleans);

// An earlier array absorbs the later value; objects merge key by key;
// equal scalars stay one; anything else becomes [first, second].
boost::json::value merge_json_setting(boost::json::value first, boost::json::value second);

}  // namespace td::logstash
