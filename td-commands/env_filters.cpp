/*
 * Copies an environment file's text line by line, leaving out lines that set given variables.
 */
#include "td-commands/env_filters.hpp"

#include <initializer_list>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace {

// A "\r" is part of the line ending only right before a "\n".
std::string filter_lines(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  std::string out;
  for (const std::string_view line : core::text_lines(text)) {
    // Only the test ignores indentation; a kept line goes out with it. "# CONFIG_FILE=x" stays,
    // since its first character is "#".
    const std::string_view body = core::trim_white_space_start(line);
    bool dropped = false;
    for (auto prefix : prefixes) dropped = dropped || body.starts_with(prefix);
    if (dropped) continue;
    // A last line without a line ending gains one here.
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
