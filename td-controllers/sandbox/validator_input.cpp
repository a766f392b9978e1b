/*
 * Answers each secret reference with the same word, and tells noise from content in validator
 * output by the trimmed line.
 */
#include "td-controllers/sandbox/validator_input.hpp"

#include <algorithm>

#include "td-core/unicode.hpp"

namespace td::controllers::sandbox {

td::Result<std::string, std::string> fill_placeholder_for_validation(std::string_view) {
  return std::string("dummy");
}

bool is_validator_noise_line(std::string_view line) {
  const std::string_view trimmed = core::trim_white_space(line);
  if (trimmed.empty()) return true;
  if (trimmed.starts_with("\u221a") || trimmed.starts_with("~") || trimmed.starts_with("Loaded"))
    return true;
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c == '-'; })) return true;
  // The whole line has to match, so "Validated 3 plugins" is kept.
  return trimmed == "Validated";
}

}  // namespace td::controllers::sandbox
