/*
 * Reads the JSON settings of git and Grafana connections into checked records and writes them
 * back. Each reader first fills its record through read_record, then runs its checks in a fixed
 * order and returns at the first failure, the message prefixed with the kind of connection. The
 * git reader leaves the url text as given, while the Grafana reader rewrites its end.
 * settings_request_url turns such a text into the form that requests use.
 */
#include "td-api/connections/git_config.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/web_url.hpp"

namespace td::api::connections {

namespace {

constexpr std::string_view GIT_PREFIX = "git config: ";
constexpr std::string_view GRAFANA_PREFIX = "grafana config: ";

// A wrong shape, such as an unknown key or a missing field, fails here, so it is reported before
// any check of a value.
template <class Record>
td::Result<Record, std::string> read_record(const SettingsInput& value, std::string_view prefix) {
  auto config = read_settings<Record>(value);
  if (!config)
    return std::unexpected(std::string(prefix) + settings_read_message(config.error().message));
  return std::move(*config);
}

std::string fail(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + std::string(text);
}

bool valid_branch(std::string_view branch) {
  // The test for empty comes first because front() on an empty view is undefined. Two dots are
  // refused anywhere, so "a..b" fails and "a.b.c" passes; a slash is refused only in front.
  return !branch.empty() && branch.find("..") == std::string_view::npos &&
         branch.front() != '/' && !core::contains_white_space(branch);
}

// Compares whole pieces between slashes: "a/../b" fails at its second piece, while "a/.../b"
// passes.
bool path_leaves_repository(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    // After a trailing slash this equals the length, where substr still gives an empty piece.
    start = slash + 1;
  }
}

bool valid_datasource(std::string_view uid) {
  if (uid.empty() || uid.size() > 40) return false;
  for (char c : uid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_folder(std::string_view folder) {
  // Trimming serves the test alone; the title keeps its outer blanks. The limit counts bytes, not
  // characters.
  return !core::trim_white_space(folder).empty() && folder.find('/') == std::string_view::npos &&
         folder.size() < 190;
}

}  // namespace

std::string settings_request_url(std::string_view url) {
  auto read = td::core::parse_web_url(url);
  if (!read) return std::string(url);
  return read->request_form();
}

td::Result<GitConfig, std::string> read_git_config(const SettingsInput& value) {
  auto read = read_record<GitConfig>(value, GIT_PREFIX);
  if (!read) return std::unexpected(std::move(read.error()));
  GitConfig config = std::move(*read);
  if (!std::string_view(config.url).starts_with("https://"))
    return std::unexpected(fail(GIT_PREFIX, "url must be https://"));
  if (auto url = td::core::parse_web_url(config.url); !url)
    return std::unexpected(fail(GIT_PREFIX, "url: " + url.error().message));
  if (!valid_branch(config.branch))
    return std::unexpected(
        fail(GIT_PREFIX, fmt::format("invalid branch {}", core::debug_quote(config.branch))));
  if (path_leaves_repository(config.path))
    return std::unexpected(fail(GIT_PREFIX, "path must stay inside the repository"));
  // Only the form is checked; unlike Grafana's, this interval has no minimum, and "0" passes.
  if (auto interval = core::parse_duration(config.interval); !interval)
    return std::unexpected(fail(GIT_PREFIX, "interval: " + interval.error().message));
  return config;
}

boost::json::value write_git_config(const GitConfig& config) { return core::to_json_value(config); }

td::Result<GrafanaConfig, std::string> read_grafana_config(const SettingsInput& value) {
  auto read = read_record<GrafanaConfig>(value, GRAFANA_PREFIX);
  if (!read) return std::unexpected(std::move(read.error()));
  GrafanaConfig config = std::move(*read);
  auto url = td::core::parse_web_url(config.url);
  if (!url) return std::unexpected(fail(GRAFANA_PREFIX, "url: " + url.error().message));
  // Query and fragment count by presence, so a bare "?" or "#" at the end is refused too.
  if (url->scheme != "https" || url->has_credentials() || url->query || url->fragment)
    return std::unexpected(
        fail(GRAFANA_PREFIX, "url must be https://, without credentials, query or fragment"));
  // The reader drops control characters and blanks at the end; the "/"
  // goes where they stood, so that the stored text reads again.
  while (!config.url.empty() && static_cast<unsigned char>(config.url.back()) <= 0x20)
    config.url.pop_back();
  if (!config.url.ends_with('/')) config.url.push_back('/');
  if (!valid_datasource(config.datasource))
    return std::unexpected(fail(
        GRAFANA_PREFIX, fmt::format("{} is not a datasource UID", core::debug_quote(config.datasource))));
  if (!valid_folder(config.folder))
    return std::unexpected(fail(
        GRAFANA_PREFIX, fmt::format("invalid folder title {}", core::debug_quote(config.folder))));
  auto interval = core::parse_duration(config.interval);
  if (!interval) return std::unexpected(fail(GRAFANA_PREFIX, "interval: " + interval.error().message));
  if (interval->seconds < 60)
    return std::unexpected(fail(GRAFANA_PREFIX, "interval must be at least 1m"));
  return config;
}

boost::json::value write_grafana_config(const GrafanaConfig& config) {
  return core::to_json_value(config);
}

}  // namespace td::api::connections
