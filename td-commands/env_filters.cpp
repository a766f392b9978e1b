#include "td-commands/env_filters.hpp"

#include <initializer_list>

#include "td-core/unicode.hpp"

namespace td::commands {

namespace {

std::string filter_lines(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  std::string out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view body = core::trim_white_space_start(line);
    bool dropped = false;
    for (auto prefix : prefixes) dropped = dropped || body.starts_with(prefix);
    if (dropped) continue;
    out.append(line).push_back('\n');
  }
  return out;
}

}  // namespace

std::string filter_alloy_environment_lines(std::string_view text) {
  return filter_lines(text, {"CONFIG_FILE=", "CUSTOM_ARGS="});
}

std::string filter_vector_environment_lines(std::string_view text) {
  return filter_lines(text, {"VECTOR_CONFIG="});
}

}  // namespace td::commands
