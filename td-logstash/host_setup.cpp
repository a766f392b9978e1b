/*
 * Builds the text a Logstash host needs and merges it into existing files, working on strings
 * alone without touching the disk. Both merges take the same path: outside_block drops the earlier
 * managed block, the remaining lines are checked for conflicts, and the new block goes at the end.
 * They differ on a conflict: the settings merge refuses, while the environment merge drops the
 * line.
 */
#include "td-logstash/host_setup.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::logstash {

namespace {

// Keys that may not be set outside the block. config.string is refused although the block does not
// write it. The order shows in the nested-map error text.
constexpr std::array<std::string_view, 5> kOwnedSettings = {
    "path.config", "config.string", "config.reload.automatic", "config.reload.interval",
    "config.support_escapes"};
// SSL_CERT_FILE is owned even when the new block has no CA file, so an existing line for it is
// dropped either way.
constexpr std::array<std::string_view, 3> kOwnedVariables = {"TALDRIN_CONFIG_URL", "RUBYOPT",
                                                             "SSL_CERT_FILE"};

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The returned views point into the given text, which must outlive them. Markers match by prefix
// at the very start of a line: words after "# BEGIN taldrin" are fine, but an indented marker is
// ordinary text, as is an END with no BEGIN before it.
std::vector<std::string_view> outside_block(std::string_view text) {
  std::vector<std::string_view> kept;
  bool inside = false;
  for (auto line : core::text_lines(text)) {
    if (inside) {
      if (line.starts_with("# END taldrin")) inside = false;
      continue;
    }
    if (line.starts_with("# BEGIN taldrin")) {
      inside = true;
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

// Checks code points, not bytes: U+00C9 is encoded as C3 89, and a byte test would take 89 for a
// control character. U+2028 and U+2029 are refused as well because they separate lines.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = core::next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) return true;
  }
  return false;
}

// The top-level key a logstash.yml line sets, if any.
std::optional<std::string_view> top_level_key(std::string_view line) {
  line = line.substr(0, line.find('#'));
  // An indented line belongs to a nested map, so it sets no top-level key.
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Trimming comes before the quotes are removed, so "'config.string' : x" gives config.string.
  std::string_view key = core::trim_white_space(line.substr(0, colon));
  while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
  return key;
}

std::string_view without_export(std::string_view line) {
  line = core::trim_white_space_start(line);
  while (line.starts_with("export ")) line.remove_prefix(7);
  return line;
}

}  // namespace

std::string logstash_config_url(std::string_view base_url, std::string_view token) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/agent/v1/logstash/{}/pipeline.conf", base_url, token);
}

td::Result<std::string, std::string> logstash_environment_block(
    std::string_view config_url, const std::optional<std::string>& ca_file) {
  if (has_control_character(config_url))
    return std::unexpected(std::string("the config URL contains a control character"));
  if (ca_file && has_control_character(*ca_file))
    return std::unexpected(std::string("ca_file contains a control character"));
  std::string out = "# BEGIN taldrin\n";
  out += fmt::format("TALDRIN_CONFIG_URL={}\n", config_url);
  // Makes Ruby load net/http at start-up.
  out += "RUBYOPT=-rnet/http\n";
  if (ca_file) out += fmt::format("SSL_CERT_FILE={}\n", *ca_file);
  out += "# END taldrin\n";
  return out;
}

std::string logstash_settings_block(std::uint64_t reload_interval_seconds) {
  return fmt::format(
      "# BEGIN taldrin (written by Taldrin enrollment, docs/agents/logstash.md \u00a72)\n"
      "path.config: \"${{TALDRIN_CONFIG_URL}}\"\n"
      "config.reload.automatic: true\n"
      "config.reload.interval: {}s\n"
      "config.support_escapes: true\n"
      "# END taldrin\n",
      reload_interval_seconds == 0 ? 1 : reload_interval_seconds);
}

std::string remove_managed_block(std::string_view text) { return join_lines(outside_block(text)); }

td::Result<std::string, std::string> merge_logstash_settings_file(std::string_view existing,
                                                                  std::string_view block) {
  std::string out = remove_managed_block(existing);
  // The earlier block is already gone here, so its own path.config does not count as a conflict.
  // The keys are views into out, which must stay unchanged until the loop ends. The first
  // offending line decides the error.
  for (auto line : core::text_lines(out)) {
    auto key = top_level_key(line);
    if (!key) continue;
    if (*key == "path" || *key == "config")
      return std::unexpected(fmt::format(
          "logstash.yml has a nested {}: map; write its settings flat ({}.\u2026) so Taldrin can "
          "own {}",
          *key, *key, fmt::join(kOwnedSettings, ", ")));
    for (auto owned : kOwnedSettings)
      if (*key == owned)
        return std::unexpected(
            fmt::format("{} is set in logstash.yml; remove it, Taldrin sets it", *key));
  }
  // Sets the block off with one blank line: "a\n" becomes "a\n\n", while empty text or text
  // already ending in a blank line gains nothing. This keeps a repeated merge from adding lines.
  if (out.size() == 1 || (!out.empty() && !out.ends_with("\n\n"))) out += '\n';
  out += block;
  return out;
}

std::string merge_logstash_environment_file(std::string_view existing, std::string_view block) {
  std::vector<std::string_view> kept;
  // Needs a name of its own, since the kept views point into it until they are joined.
  const std::string outside = remove_managed_block(existing);
  for (auto line : core::text_lines(outside)) {
    auto bare = without_export(line);
    bool owned = false;
    // The "=" must follow the name directly, so RUBYOPTS=keep is not mistaken for RUBYOPT.
    for (auto variable : kOwnedVariables)
      owned =
          owned || (bare.starts_with(variable) && bare.substr(variable.size()).starts_with('='));
    if (!owned) kept.push_back(line);
  }
  std::string out = join_lines(kept);
  out += block;
  return out;
}

}  // namespace td::logstash
