#pragma once
// The rule groups a Grafana connection keeps in its folder, built from
// spec trees, and the readers that compare them with Grafana's own copy:
// group equivalence, Prometheus durations, version texts and the keying of
// a folder listing. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-spec/alert_rules/alerts.hpp"
#include "td-spec/objects/test_settings.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::connections {

// One group per (template name, template version) of every Template with a
// useTag and alerts, in key order, then "taldrin:usage" when any tree holds
// a Usage object.
std::vector<spec::RuleGroup> build_rule_groups(
    std::span<const std::shared_ptr<const spec::SpecTree>> trees,
    std::span<const std::string> alert_labels);

// Compact JSON text of the group's written form.
std::string rule_group_text(const spec::RuleGroup& group);

// Ours against Grafana's copy (names not compared): intervals and `for` as
// durations, alert/record/expr as texts, labels and annotations as
// objects where an empty one is none.
bool rule_group_matches(const spec::RuleGroup& ours, const boost::json::value& theirs);

// Parts of digits and a unit (y w d h m s ms); "ms" parts add nothing.
std::optional<std::uint64_t> prometheus_duration_seconds(const boost::json::value& value);

// Each piece between ".", "-" and "+" as a number, or none when it is not.
std::vector<std::optional<std::uint64_t>> parse_version_numbers(std::string_view text);

// The Settings object "alerting" of the tree, or empty settings.
spec::AlertingSettings find_alerting_settings(const spec::SpecTree& tree);

// The listing's groups by their string `name` (others dropped); of equal
// names the later one stays.
std::map<std::string, boost::json::value> key_folder_groups(const boost::json::array& groups);

}  // namespace td::api::connections
