#pragma once
// An advisory check of a rendered Telegraf artifact: within one SNMP input,
// an agent that does not answer holds back the metrics of the plugin's
// other agents for timeout × (retries + 1) per request; warn when that is
// longer than the plugin's interval.

#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/duration.hpp"
#include "td-core/toml_library.hpp"

namespace td::telegraf {

// Warnings, one per offending plugin; empty when the text does not read.
std::vector<core::Diagnostic> check_snmp_gather_time(std::string_view artifact);

// timeout × requests × attempts of one plugin table, saturating at the
// largest representable duration.
core::Duration snmp_worst_case_gather_time(const toml::table& plugin);

}  // namespace td::telegraf
