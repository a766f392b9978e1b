#pragma once
// Taps of a rendered pipeline: small `ruby` filters that all carry one tap
// runtime. The runtime lives once per Logstash process, long-polls the
// agent API for the running tap, admits events within its limits and posts
// them in batches; without a running tap each filter costs one lookup.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-lscl/ast.hpp"

namespace td::logstash {

// Where the runtime reaches the server, and with which files.
struct LogstashTapContext {
  std::string base_url;
  std::optional<std::string> ca;
  // The client certificate and key paths, set together.
  std::optional<std::string> cert;
  std::optional<std::string> key;
};

inline constexpr std::string_view kTapFlagField = "[@metadata][taldrin][tap_on]";

// The runtime's configuration as a Ruby hash literal; its version changes
// with the templates, so a new program replaces a running one.
std::string logstash_tap_config_hash(const LogstashTapContext& context);

// The `ruby` filter of one tap point, id "taldrin_tap_" + id_suffix.
lscl::LsItem build_logstash_tap_filter(const LogstashTapContext& context, std::string_view point,
                                       std::string_view id_suffix);

// `item` inside `if <condition> { }`.
lscl::LsItem guard_logstash_item(std::string condition, lscl::LsItem item);

// What flows into one output: the output's own condition around the tap
// filter of the point "into:<id>", itself guarded by the tap flag.
lscl::LsItem build_logstash_output_tap(const LogstashTapContext& context,
                                       std::string_view output_id, std::string condition,
                                       std::size_t condition_start = 0);

// Appends the tap point of each id: "into:<id>" for outputs, else the id.
void logstash_tap_point_names(const std::vector<std::string>& ids, bool outputs,
                              std::vector<std::string>& into);

}  // namespace td::logstash
