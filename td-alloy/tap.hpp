#pragma once
// Taps of Alloy agents: the tap points a rendered artifact holds, the
// user's patterns resolved into tap point ids, the module-owned branch the
// agent API adds while a tap session runs, and the reader of what that
// branch posts (OTLP/HTTP JSON) into one event per record, span or point.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-alloy-syntax/tree.hpp"
#include "td-core/result.hpp"

namespace td::alloy {

struct AlloyTapPoint {
  std::string id;            // the tap point block's name and label
  std::string component_id;  // the tapped component
  std::optional<std::string> component_type;
  std::string signal;  // metrics, logs or traces
  friend bool operator==(const AlloyTapPoint&, const AlloyTapPoint&) = default;
};

struct AlloyTapSession {
  std::string session_id;
  std::vector<std::string> selected;  // tap point ids; the position is the index
  std::string agent_base_url;
  std::optional<std::string> cert_file;  // both or neither
  std::optional<std::string> key_file;
};

struct AlloyTapEvent {
  std::uint64_t index = 0;
  boost::json::object event;
  friend bool operator==(const AlloyTapEvent&, const AlloyTapEvent&) = default;
};

td::Result<std::vector<AlloyTapPoint>, std::string> list_alloy_tap_points(
    std::string_view artifact);

// Without "*" the id equals the pattern; otherwise the pieces between the
// stars appear in order, the first at the start and the last at the end.
bool match_tap_pattern(std::string_view pattern, std::string_view component_id);

// The ids of the tap points of every component a pattern matches, sorted
// and unique; fails on the first pattern that matches none.
td::Result<std::vector<std::string>, std::string> select_alloy_tap_points(
    const std::vector<AlloyTapPoint>& points, const std::vector<std::string>& patterns);

td::Result<std::string, std::string> insert_alloy_tap_branch(std::string_view artifact,
                                                             const AlloyTapSession& session);

// Never fails: what it cannot use it leaves out.
std::vector<AlloyTapEvent> parse_alloy_tap_otlp(std::string_view signal,
                                                const boost::json::value& body);

// Adds `reference` to the list in the body's `forward_to` (made when absent).
void append_forward_target(std::vector<AlloyStatement>& body, std::string_view reference);

// Nothing when the block has no "tap point " comment.
std::optional<AlloyTapPoint> read_alloy_tap_point(
    const AlloyBlock& block, const std::vector<std::pair<std::string, std::string>>& components);

}  // namespace td::alloy
