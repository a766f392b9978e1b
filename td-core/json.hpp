#pragma once
// JSON utilities over Boost.JSON values.

#include <string_view>

#include <boost/json/fwd.hpp>

namespace td::core {

// A copy of `value` whose objects, at every depth, hold their members in
// ascending byte order of their keys (UTF-8 bytes compared as unsigned, so
// "B" < "a" < "a10" < "a9" < "z" < "ä"). Arrays keep their element order and
// scalars are copied as they are (integers stay integers of the same kind).
// Written out afterwards, equal values give identical text whatever order
// their keys arrived in.
boost::json::value sort_json_object_keys(const boost::json::value& value);

// Removes the member `key` when there is one, keeping the order of the
// others, as every removal of a member must: an object's plain erase moves
// its last member into the gap, so that what follows sees the members in
// another order than they were written. Gives the removed value, null when
// there was none.
boost::json::value remove_member(boost::json::object& object, std::string_view key);

}  // namespace td::core
