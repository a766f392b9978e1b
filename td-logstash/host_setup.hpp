#pragma once
// Setting a Logstash host up: the pipeline URL the agent fetches (its token
// in the path), the managed blocks for logstash.yml and the service's
// environment file, and their merge into the administrator's files. The
// system changes only what lies between "# BEGIN taldrin" and
// "# END taldrin"; merging again replaces the earlier block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::logstash {

// The base URL without trailing "/", then
// "/agent/v1/logstash/{token}/pipeline.conf". The URL holds a credential:
// log and label requests by their route, never by this path.
std::string logstash_config_url(std::string_view base_url, std::string_view token);

// The environment file block. Values are written unquoted, so a value with
// a control character (a line break would add a line of its own) is
// refused.
td::Result<std::string, std::string> logstash_environment_block(
    std::string_view config_url, const std::optional<std::string>& ca_file);

// The logstash.yml block; an interval of 0 is written as 1 s.
std::string logstash_settings_block(std::uint64_t reload_interval_seconds);

// The text without its managed block (an unclosed block runs to the end),
// with "\n" line ends and a final line break.
std::string remove_managed_block(std::string_view text);

// Refuses a file that sets one of the owned settings itself, or holds a
// nested `path:` or `config:` map that would hide them.
td::Result<std::string, std::string> merge_logstash_settings_file(std::string_view existing,
                                                                  std::string_view block);

// Drops the administrator's own lines for the owned variables.
std::string merge_logstash_environment_file(std::string_view existing, std::string_view block);

}  // namespace td::logstash
