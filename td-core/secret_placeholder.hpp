#pragma once
// Secret placeholders in rendered text configurations: "@{taldrin:" REF "}"
// stands where a secret's value goes, filled per agent when the artifact
// is served. There is no escape form; renderers keep user text free of
// "@{taldrin" instead. "@{taldrin/token}" and "@{taldrin/artifact}" are
// serving markers, not placeholders, and are left alone here.

#include <functional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::core {

inline constexpr std::string_view secret_placeholder_prefix = "@{taldrin:";

// Writes the placeholder for a secret reference.
std::string secret_placeholder(std::string_view reference);

// Called once per placeholder, in text order, with the reference; answers
// the replacement text or an error message.
using SecretPlaceholderResolver =
    std::function<td::Result<std::string, std::string>(std::string_view reference)>;

// Replaces every placeholder by the resolver's answer in one pass; the
// answers are never scanned again. Fails with "unterminated placeholder"
// or with the resolver's message unchanged.
td::Result<std::string, std::string> expand_secret_placeholders(
    std::string_view text, const SecretPlaceholderResolver& resolver);

}  // namespace td::core
