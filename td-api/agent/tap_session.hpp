#pragma once
// The options of a tap session's body that every agent kind's tap intake
// and configuration fetch read alike.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace td::api::agent {

// max_events as a signed 32-bit count: the low 32 bits of an integer in
// the signed 64-bit range; 0 for anything else (absent, a float, a text).
std::int32_t read_tap_max_events(const boost::json::value& body);

// The body's `redact` when it is an array of strings; else no keys.
std::vector<std::string> read_tap_redact_keys(const boost::json::value& body);

}  // namespace td::api::agent
