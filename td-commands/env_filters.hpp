#pragma once
// Agent service environment files as the bootstrap rewrites them: every
// line kept except those that set the variables the bootstrap supplies.

#include <string>
#include <string_view>

namespace td::commands {

// Drops CONFIG_FILE= and CUSTOM_ARGS= lines.
std::string filter_alloy_environment_lines(std::string_view text);
// Drops VECTOR_CONFIG= lines.
std::string filter_vector_environment_lines(std::string_view text);

}  // namespace td::commands
