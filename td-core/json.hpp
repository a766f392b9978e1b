#pragma once
// JSON utilities over Boost.JSON values.

#include <boost/json/fwd.hpp>

namespace td::core {

// A copy of `value` whose objects, at every depth, hold their members in
// ascending byte order of their keys (UTF-8 bytes compared as unsigned, so
// "B" < "a" < "a10" < "a9" < "z" < "ä"). Arrays keep their element order and
// scalars are copied as they are (integers stay integers of the same kind).
// Written out afterwards, equal values give identical text whatever order
// their keys arrived in.
boost::json::value sort_json_object_keys(const boost::json::value& value);

}  // namespace td::core
