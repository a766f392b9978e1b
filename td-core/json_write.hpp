#pragma once
// Compact JSON writer.
//
// No white space between tokens; object members in their stored order;
// strings with the escapes \" \\ \b \f \n \r \t, other control characters
// as \u00xx (lower-case hex) and everything else as raw UTF-8; integers in
// decimal; doubles in their shortest round-trip digits, whole ones with
// ".0" ("1.0", "0.1", "1e16", "1.5e-7"); a double that is not finite is
// written as null.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace td::core {

void append_json(std::string& out, const boost::json::value& value);
std::string to_json_text(const boost::json::value& value);

// The same with every double written by `write_double`, for texts that
// are JSON but for the form of their numbers.
using JsonDoubleWriter = void (*)(std::string& out, double value);
void append_json(std::string& out, const boost::json::value& value, JsonDoubleWriter write_double);

// Two spaces of indentation per level, one member or element per line,
// ": " after keys, empty objects and arrays as "{}" and "[]", members in
// their stored order, no final line break.
std::string write_pretty_json(const boost::json::value& value);

// The pieces, for writers that produce JSON text directly.
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);

// A double as messages show it: shortest round-trip digits in plain
// decimal notation, never an exponent, always with a decimal point
// ("5.0", "0.1", "100000000000000000000.0", "-0.0"); "inf", "-inf", "NaN"
// for values that are not finite.
std::string float_message_text(double value);

}  // namespace td::core
