/*
 * Fills the placeholders of a stored pipeline, either for delivery to an agent or for display.
 * Both uses end in the overload that takes a resolver: delivery wraps a map of secrets in one that
 * escapes values, while the preview's gives only names and versions. That overload repairs the
 * encoding, then puts in the artifact id, the token and the secrets, in that order.
 */
#include "td-logstash/serve.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-lscl/ast.hpp"

namespace td::logstash {

namespace {

// The search resumes after the inserted text, so a replacement that holds the marker is not
// replaced again. The marker must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + with.size()))
    text.replace(at, marker.size(), with);
}

bool is_name_char(char32_t cp) {
  return cp == U'_' || core::is_alphabetic(cp) || core::is_numeric(cp);
}

std::optional<std::int32_t> read_version(std::string_view text) {
  bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // std::from_chars takes a minus but no plus, so the plus is stripped first and must be followed
  // by a digit: "+3" gives 3, "-1" gives -1 and "+-1" gives nothing.
  if (text.empty() || (plus && (text.front() < '0' || text.front() > '9'))) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> check_logstash_string_value(std::string_view value) {
  if (value.ends_with('\\')) return "ends in a backslash";
  // Stepping on by two passes only the opener, so in "${ ${A}" the second one is still tried after
  // the first fails.
  for (std::size_t at = value.find("${"); at != std::string_view::npos;
       at = value.find("${", at + 2)) {
    std::size_t pos = at + 2;
    std::size_t run = 0;
    while (pos < value.size()) {
      std::size_t next = pos;
      char32_t cp = core::next_code_point(value, next);
      if (!is_name_char(cp)) break;
      pos = next;
      ++run;
    }
    // pos now rests on the first character that cannot be in a name. "${}" has a run of 0,
    // "${A-b}" stops at the hyphen and "${A" reaches the end, so none of them is a reference.
    if (run > 0 && pos < value.size() && (value[pos] == ':' || value[pos] == '}'))
      return "contains a ${NAME} reference";
  }
  return std::nullopt;
}

td::Result<std::string, std::string> quote_for_logstash_string(std::string_view value) {
  if (auto reason = check_logstash_string_value(value)) return std::unexpected(std::move(*reason));
  auto quoted = lscl::quote_ls_text(value);
  if (!quoted) return std::unexpected(std::string("ends in a backslash"));
  return quoted->substr(1, quoted->size() - 2);
}

td::Result<std::string, std::string> serve_logstash_artifact(
    std::string_view artifact, std::string_view artifact_id, std::string_view token,
    const core::SecretPlaceholderResolver& resolve) {
  std::string text = core::to_valid_utf8(artifact);
  // The token is checked even when the text has no placeholder for it, so a refused token fails
  // the call either way.
  auto escaped_token = quote_for_logstash_string(token);
  if (!escaped_token)
    return std::unexpected(fmt::format("the agent token {}", escaped_token.error()));
  replace_all(text, "@{taldrin/artifact}", artifact_id);
  replace_all(text, "@{taldrin/token}", *escaped_token);
  return core::expand_secret_placeholders(text, resolve);
}

td::Result<std::string, std::string> serve_logstash_artifact(
    std::string_view artifact, std::string_view artifact_id, std::string_view token,
    const std::map<std::string, std::string, std::less<>>& secrets) {
  auto resolve = [&](std::string_view reference) -> td::Result<std::string, std::string> {
    auto found = secrets.find(reference);
    if (found == secrets.end())
      return std::unexpected(fmt::format("secret {} is not deliverable to this agent", reference));
    auto escaped = quote_for_logstash_string(found->second);
    if (!escaped)
      return std::unexpected(fmt::format("secret {} {}, which a Logstash config cannot hold",
                                         reference, escaped.error()));
    return std::move(*escaped);
  };
  return serve_logstash_artifact(artifact, artifact_id, token, resolve);
}

std::string preview_logstash_artifact(std::string_view artifact, std::string_view artifact_id,
                                      const std::vector<std::string>& secret_refs) {
  std::map<std::string, std::int32_t, std::less<>> versions;
  for (std::string_view ref : secret_refs) {
    auto at = ref.rfind("@v");
    if (at == std::string_view::npos) continue;
    auto version = read_version(ref.substr(at + 2));
    if (!version) continue;
    // A later reference to the same name wins: "db@v2" then "db@v7" shows version 7.
    versions.insert_or_assign(std::string(ref.substr(0, at)), *version);
  }
  auto resolve = [&](std::string_view reference) -> td::Result<std::string, std::string> {
    auto found = versions.find(reference);
    if (found == versions.end()) return fmt::format("<secret:{}>", reference);
    return fmt::format("<secret:{}@v{}>", reference, found->second);
  };
  auto served = serve_logstash_artifact(artifact, artifact_id, "<agent token>", resolve);
  if (served) return std::move(*served);
  return core::to_valid_utf8(artifact);
}

}  // namespace td::logstash
