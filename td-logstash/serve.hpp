#pragma once
// A stored pipeline turned into the text one agent receives: the artifact
// id, the agent's token and the secret values put into the placeholders.
// Every inserted value lands inside a double-quoted string that Logstash
// reads with escapes on and with ${NAME} substitution, so a value is
// checked and escaped first: it can neither end the string early nor
// become a variable reference.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-core/secret_placeholder.hpp"

namespace td::logstash {

// "ends in a backslash", "contains a ${NAME} reference", or nothing.
std::optional<std::string> check_logstash_string_value(std::string_view value);

// The value escaped for a place between the quotes of a string, or the
// reason it cannot go there.
td::Result<std::string, std::string> quote_for_logstash_string(std::string_view value);

// Fails with "the agent token {reason}", a resolver's error or
// "unterminated placeholder".
td::Result<std::string, std::string> serve_logstash_artifact(
    std::string_view artifact, std::string_view artifact_id, std::string_view token,
    const core::SecretPlaceholderResolver& resolve);

// Delivery: the secrets this agent may receive, by reference.
td::Result<std::string, std::string> serve_logstash_artifact(
    std::string_view artifact, std::string_view artifact_id, std::string_view token,
    const std::map<std::string, std::string, std::less<>>& secrets);

// What a user sees: the token and secrets by name ("name@vN" references
// give the version), never by value. Never fails: a text that cannot be
// filled is shown unfilled.
std::string preview_logstash_artifact(std::string_view artifact, std::string_view artifact_id,
                                      const std::vector<std::string>& secret_refs);

}  // namespace td::logstash
