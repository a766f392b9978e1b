#pragma once
// The tenant scrape's families about its own runners: every monitor's
// latest state on every runner, the worst-case engine load the monitors of
// each runner's desired configuration put on it, and each host's usage
// collection. Host labels chosen by the tenant ("metricLabels" of the
// tests and usage settings) become metric labels.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::mgmt::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct MonitorEntry {
  std::string owner;
  std::string environment;  // empty when the monitor sets none
};
using MonitorDirectory = std::map<std::string, MonitorEntry, std::less<>>;
using RunnersById = std::unordered_map<core::Uuid, const store::AgentInstance*>;
using HostsById = std::unordered_map<core::Uuid, const store::HostRecord*>;

// A host label key as a label name: every character other than an ASCII
// letter or digit becomes one underscore; an empty result or one starting
// with a digit gets an underscore in front.
std::string sanitize_metric_label_name(std::string_view key);

Labels monitor_sample_labels(const store::MonitorStateRow& row, const RunnersById& runners,
                             const HostsById& hosts, const MonitorDirectory& monitors,
                             std::span<const std::string> metric_labels);
Labels usage_sample_labels(const store::AgentInstance& runner, const HostsById& hosts,
                           std::span<const std::string> metric_labels);

// (step label, seconds) of a row's steps: the first 32 one by one, the
// rest summed as "other"; a repeated label keeps its first entry.
// A sample's labels with one more label appended (`result`, `step`); a
// chosen host label of that name is left out, so no name appears twice.
Labels with_label(const Labels& labels, std::string_view name, std::string_view value);

std::vector<std::pair<std::string, double>> step_samples(const boost::json::value& steps);

// A member of an object value (none for a missing member or another type)
// and a JSON number as a double (none for anything else).
const boost::json::value* json_member(const boost::json::value& value, std::string_view key);
std::optional<double> json_number(const boost::json::value* value);

// Appends the families to `out`; a failure stops the whole tenant answer.
td::Result<void, ApiError> collect_monitor_metrics(store::Tx& tx, const core::Uuid& tenant,
                                                   std::string& out);

}  // namespace td::api::mgmt::metrics
