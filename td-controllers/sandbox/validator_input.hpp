#pragma once
// What the sandbox hands an outside validator and takes back from it: a
// rendered configuration's secret placeholders filled with a fixed value
// (no agent and no secret is at hand), and the lines of the validator's
// output that say nothing about the configuration.

#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::controllers::sandbox {

// The resolver for expand_secret_placeholders: every reference gives
// "dummy". Holds no state; any task may call it.
td::Result<std::string, std::string> fill_placeholder_for_validation(std::string_view reference);

// On the line trimmed of white space: empty, beginning with "√", "~" or
// "Loaded", only dashes, or exactly "Validated".
bool is_validator_noise_line(std::string_view line);

}  // namespace td::controllers::sandbox
