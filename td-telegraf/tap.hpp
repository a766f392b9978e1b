#pragma once
// Taps on Telegraf agents: every user input tags its metrics with its alias,
// a Starlark processor copies the metrics of the tapped inputs while a tap
// runs (its state polled from the agent API), and an HTTP output sends only
// the copies. The artifact carries all of it whenever taps are enabled, so
// starting or ending a tap never re-renders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-telegraf/blocks.hpp"

namespace td::telegraf {

void write_tap_processor(std::string& out);

// Tags one user input with its tap point, unless its raw text sets `tags`
// or `taginclude` (then its metrics cannot be tapped).
td::Result<void, core::Diagnostic> add_tap_tag(std::string_view key, std::string_view alias,
                                               boost::json::object& options,
                                               std::optional<std::string_view> raw);

void write_tap_blocks(std::string& out, const BlockContext& ctx);

// The tap state as one line-protocol metric, as the agent API serves it.
std::string tap_state_line(const std::vector<std::string>& points, std::uint32_t limit,
                           std::uint64_t window, std::uint64_t seconds_left,
                           const std::vector<std::string>& redact);

// A text as a line-protocol string field value.
std::string influx_string(std::string_view text);

// Whether a tap point's name matches a pattern where "*" stands for any run.
bool tap_point_matches(std::string_view pattern, std::string_view name);

}  // namespace td::telegraf
