#pragma once
// What the tap branch served to an Alloy agent exports (OTLP/HTTP JSON,
// one request per signal) turned into stored samples, each described by
// the tap point its record passed. Pure parts; the handler is in
// handlers.hpp.

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace td::api::agent::alloy {

// One sample per record whose tap point index names an element of the
// session body's `point_components`, redacted with the body's `redact`
// keys; other records are dropped. An unknown signal yields none.
std::vector<boost::json::value> build_alloy_tap_samples(std::string_view signal,
                                                        const boost::json::value& export_body,
                                                        const boost::json::value& session_body);

}  // namespace td::api::agent::alloy
