#pragma once
// Tapped events: the connector's stream of Vector events (the protobuf
// JSON form of Vector's event messages) turned into Vector's native JSON
// shape, and the redaction applied to every tapped event before it is
// stored.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace td::vector {

// {"log": …} or {"metric": …}; nothing for any other event.
std::optional<boost::json::object> parse_vector_tap_events(const boost::json::value& event);

// One Vector Value message as a plain JSON value.
boost::json::value vector_value_to_json(const boost::json::value& value);

// Numeric texts as numbers (integers within 64 signed bits, then floats;
// infinities and NaN as null); every other value unchanged.
boost::json::value numeric_json_value(const boost::json::value& value);

// Replaces, at any depth, the values of members named (ASCII case
// ignored) in `names` with "<redacted>"; gives how many changed.
std::size_t redact_json_fields_by_name(boost::json::value& value,
                                       const std::vector<std::string>& names);

}  // namespace td::vector
