#pragma once
// A stored Vector artifact filled for one delivery: the artifact header
// its module-owned sinks send back, the agent's token and the secret
// values; and the preview that shows the placeholders readably.

#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-core/secret_placeholder.hpp"
#include "td-core/toml_library.hpp"

namespace td::vector {

// For an enrolled agent, and for the validator sandbox with a dummy token.
// The resolver gives secret values as they are; they are written as the
// body of the TOML basic string around their placeholder.
td::Result<std::string, std::string> fill_vector_artifact_placeholders(
    std::string_view artifact, std::string_view artifact_hash, std::string_view token,
    const core::SecretPlaceholderResolver& resolver);

// For pods of the connector: the token placeholder stays for the connector
// to fill per pod.
td::Result<std::string, std::string> fill_vector_artifact_for_connector(
    std::string_view artifact, std::string_view artifact_hash,
    const core::SecretPlaceholderResolver& resolver);

// `secret_refs` are the artifact's recorded "name@vN" references. Never
// fails: an artifact that cannot be filled is shown as stored.
std::string preview_vector_artifact(std::string_view artifact, std::string_view artifact_hash,
                                    const std::vector<std::string>& secret_refs);

// The text as the inside of a TOML basic string.
std::string toml_escape_inner(std::string_view text);

// Whether a component's `source` holds the two tag lines of a published
// input; `pipeline` and `input` are JSON string literals.
bool source_sets_input_tags(const toml::table& component, std::string_view pipeline,
                            std::string_view input);

}  // namespace td::vector
