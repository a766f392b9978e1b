/*
 * Fills a stored artifact by plain text replacement, without parsing the TOML. The text is first
 * made valid UTF-8, then the header lines get the hash, then the token goes in, and the secret
 * placeholders are expanded last through the caller's resolver. The connector path skips the token
 * step, and the preview runs the full path with readable labels for values. A separate query
 * searches the source of an already parsed component.
 */
#include "td-vector/serve.hpp"

#include <charconv>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-spec/canonical.hpp"
#include "td-vector/owned.hpp"

namespace td::vector {

namespace {

// Works in one pass over the old text, so inserted text is not searched again. `from` must not be
// empty, or the search would hit the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

std::string with_header_and_token(std::string_view artifact, std::string_view artifact_hash,
                                  const std::string_view* token) {
  std::string text = core::to_valid_utf8(artifact);
  replace_all(text, kArtifactHeaderLine,
              fmt::format("request.headers.X-Taldrin-Artifact = \"{}\"", artifact_hash));
  if (token != nullptr) replace_all(text, kTokenPlaceholder, toml_escape_inner(*token));
  return text;
}

// Every secret placeholder stands inside a TOML basic string: a value goes
// in as that string's body, so that no value can end the string or add
// keys.
td::Result<std::string, std::string> fill_secrets(std::string text,
                                                  const core::SecretPlaceholderResolver& resolver) {
  return core::expand_secret_placeholders(
      text, [&](std::string_view reference) -> td::Result<std::string, std::string> {
        auto value = resolver(reference);
        if (!value) return value;
        return toml_escape_inner(*value);
      });
}

}  // namespace

std::string toml_escape_inner(std::string_view text) {
  // The quoted form has one quote at each end; cutting both leaves the body, so to"k\en becomes
  // to\"k\\en.
  auto quoted = spec::quote_toml_basic_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

td::Result<std::string, std::string> fill_vector_artifact_placeholders(
    std::string_view artifact, std::string_view artifact_hash, std::string_view token,
    const core::SecretPlaceholderResolver& resolver) {
  return fill_secrets(with_header_and_token(artifact, artifact_hash, &token), resolver);
}

td::Result<std::string, std::string> fill_vector_artifact_for_connector(
    std::string_view artifact, std::string_view artifact_hash,
    const core::SecretPlaceholderResolver& resolver) {
  return fill_secrets(with_header_and_token(artifact, artifact_hash, nullptr), resolver);
}

std::string preview_vector_artifact(std::string_view artifact, std::string_view artifact_hash,
                                    const std::vector<std::string>& secret_refs) {
  // Versions are 32-bit decimal numbers with an optional sign, as in the
  // previews of the other text artifacts.
  std::map<std::string, std::int32_t, std::less<>> versions;
  for (const auto& ref : secret_refs) {
    // The last "@v" splits, so "a@vb@v2" is version 2 of "a@vb".
    const auto at = ref.rfind("@v");
    if (at == std::string::npos) continue;
    std::string_view number = std::string_view(ref).substr(at + 2);
    // from_chars takes a minus but no plus, so the plus is dropped here. "+-1" has to be refused
    // first, or it would pass as -1.
    if (number.starts_with('+')) {
      number.remove_prefix(1);
      if (number.starts_with('-')) continue;
    }
    std::int32_t version = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), version);
    // A number out of range, such as 2147483648, or trailing text, as in "3x", leaves the name
    // without a version.
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) continue;
    versions.insert_or_assign(ref.substr(0, at), version);
  }
  auto filled = fill_vector_artifact_placeholders(
      artifact, artifact_hash, "<agent token>",
      [&](std::string_view reference) -> td::Result<std::string, std::string> {
        auto it = versions.find(reference);
        if (it != versions.end()) return fmt::format("<secret:{}@v{}>", it->first, it->second);
        return fmt::format("<secret:{}>", reference);
      });
  // The resolver above has no failing path, so a failure here comes from the placeholder syntax,
  // such as an unclosed one.
  return filled ? std::move(*filled) : core::to_valid_utf8(artifact);
}

bool source_sets_input_tags(const toml::table& component, std::string_view pipeline,
                            std::string_view input) {
  const auto* source = component.get_as<std::string>("source");
  if (source == nullptr) return false;
  // One search string covers both lines, so they must be adjacent and in this order. The closing
  // quote in `input` keeps "i" from matching "ix".
  const auto lines = fmt::format(".tags.td_pipeline = {}\n.tags.td_input = {}", pipeline, input);
  return source->get().find(lines) != std::string::npos;
}

}  // namespace td::vector
