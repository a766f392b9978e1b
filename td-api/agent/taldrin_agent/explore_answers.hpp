#pragma once
// A runner's answer to an exploration request, apart from the route: the
// body's limit, and when an answer ends its session.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/api/runner_explore.hpp"

namespace td::api::agent::taldrin_agent {

// Bytes of an answer's body as received.
inline constexpr std::size_t EXPLORE_ANSWER_LIMIT = std::size_t{8} << 20;

// The reason the answer to a request of `op` ends its session with, or
// none: an answer that is an object with the key "error" reports a failure.
std::optional<std::string_view> explore_answer_end_reason(std::string_view op,
                                                          const boost::json::value& answer);

}  // namespace td::api::agent::taldrin_agent
