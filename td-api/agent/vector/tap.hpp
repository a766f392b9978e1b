#pragma once
// Events of the tap branch served to a Vector agent, turned into stored
// samples described by the tapped component. Pure parts; the handler is in
// handlers.hpp.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/agent/tap_session.hpp"
#include "td-vector/branch.hpp"

namespace td::api::agent::vector {

// The session's tap points in the numbering of the tap branch served with
// the artifact; empty when the artifact or the patterns do not resolve.
std::vector<td::vector::VectorTapPoint> vector_tap_points_for_session(
    std::string_view artifact, const boost::json::value& session_body);

// One sample per element whose `taldrin_tap` names a point and that holds
// a `log` (preferred) or a `metric`, redacted with `keys`; others dropped.
std::vector<boost::json::value> build_vector_tap_samples(
    const boost::json::array& events, const std::vector<td::vector::VectorTapPoint>& points,
    const std::vector<std::string>& keys);

}  // namespace td::api::agent::vector
