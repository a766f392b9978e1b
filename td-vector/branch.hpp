#pragma once
// The tap branch: while a tap runs, the served Vector artifact gets
// module-owned transforms and one sink that select, sample, redact, wrap
// and post the events of each tap point. Points are resolved from the
// artifact itself, so a point's number means the same place every time
// the same artifact is served.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::vector {

struct VectorTapPoint {
  std::vector<std::string> inputs;  // the Vector inputs the point's branch reads
  std::string component;
  std::string kind;  // source, transform or sink
  std::string component_type;

  friend bool operator==(const VectorTapPoint&, const VectorTapPoint&) = default;
};

struct VectorTapSettings {
  std::string tap_id;
  std::vector<std::string> redact;
  std::uint64_t limit = 0;        // events per point and interval
  std::uint64_t interval_ms = 0;  // sampling interval
};

// Output patterns name outputs of sources and transforms; input patterns
// name the inputs of transforms and sinks. A pattern naming nothing fails.
td::Result<std::vector<VectorTapPoint>, std::string> resolve_vector_tap_points(
    std::string_view artifact, const std::vector<std::string>& output_patterns,
    const std::vector<std::string>& input_patterns);

// The text to append to the artifact, or nothing when it cannot carry a
// branch (no points, unreadable, no heartbeat sink to take the address
// from).
std::optional<std::string> render_vector_tap_branch(std::string_view artifact,
                                                    const std::vector<VectorTapPoint>& points,
                                                    const VectorTapSettings& settings);

// The VRL lines that replace the values of the named fields at any depth;
// empty for no names.
std::string render_tap_redaction_program(const std::vector<std::string>& keys);

std::string redaction_key_literal(std::string_view key);

}  // namespace td::vector
