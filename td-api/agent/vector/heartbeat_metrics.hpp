#pragma once
// The common heartbeat batch read straight into its summary: a JSON array
// of plain metric events (what `internal_metrics` posts every beat),
// without building a document or the typed events. Anything else (a log
// event, an escape in a string, a byte outside printable ASCII in one, a
// null, a repeated member, a number the general reader would not read the
// same way, malformed JSON) is left to the general reader, which so gives
// every answer and error text as before.

#include <optional>
#include <string_view>

#include "td-api/agent/vector/heartbeat.hpp"

namespace td::api::agent::vector {

// The summary summarize_vector_events gives for the batch, or none when
// the batch is not of the plain form above.
std::optional<VectorHeartbeatSummary> summarize_plain_vector_metrics(std::string_view body);

// What one metric event adds to the summary: its name, its counter's value
// or else its gauge's, and its tags by name (none when absent).
template <class Tag>
void add_vector_metric(VectorHeartbeatSummary& summary, std::string_view name,
                       std::optional<double> value, const Tag& tag) {
  if (!summary.hostname)
    if (const std::optional<std::string_view> host = tag("host")) summary.hostname = *host;
  if (name == "uptime_seconds") {
    if (value) summary.uptime_seconds = *value;
  } else if (name == "component_errors_total") {
    const std::optional<std::string_view> id = tag("component_id");
    summary.component_errors[id ? std::string(*id) : std::string()] += value.value_or(0);
  } else if (name == "build_info") {
    const std::optional<std::string_view> version = tag("version");
    const std::optional<std::string_view> revision = tag("revision");
    if (!version) {
      summary.version.reset();
    } else if (revision) {
      std::string text(*version);
      text += " (";
      text += *revision;
      text += ')';
      summary.version = std::move(text);
    } else {
      summary.version = std::string(*version);
    }
  }
}

}  // namespace td::api::agent::vector
