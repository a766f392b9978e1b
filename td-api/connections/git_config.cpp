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

// The fields of the shared records, read with unknown keys refused.
struct StrictGitConfig {
  std::string url;
  std::string branch = "main";
  std::string username = "git";
  std::string path;
  std::string interval = "1m";
  std::optional<std::string> ca_pem;
  static constexpr auto describe() {
    using core::field;
    return core::record<StrictGitConfig>(
        "GitConfig", {.strict = true}, field("url", &StrictGitConfig::url),
        field("branch", &StrictGitConfig::branch).defaulted(),
        field("username", &StrictGitConfig::username).defaulted(),
        field("path", &StrictGitConfig::path).defaulted(),
        field("interval", &StrictGitConfig::interval).defaulted(),
        field("ca_pem", &StrictGitConfig::ca_pem).defaulted().omit_absent());
  }
};

struct StrictGrafanaConfig {
  std::string url;
  std::string datasource;
  std::string folder = "Taldrin";
  std::string interval = "15m";
  std::optional<std::string> ca_pem;
  static constexpr auto describe() {
    using core::field;
    return core::record<StrictGrafanaConfig>(
        "GrafanaConfig", {.strict = true}, field("url", &StrictGrafanaConfig::url),
        field("datasource", &StrictGrafanaConfig::datasource),
        field("folder", &StrictGrafanaConfig::folder).defaulted(),
        field("interval", &StrictGrafanaConfig::interval).defaulted(),
        field("ca_pem", &StrictGrafanaConfig::ca_pem).defaulted().omit_absent());
  }
};

template <class Strict>
td::Result<Strict, std::string> read_record(const SettingsInput& value, std::string_view prefix) {
  auto config = read_settings<Strict>(value);
  if (!config)
    return std::unexpected(std::string(prefix) + settings_read_message(config.error().message));
  return std::move(*config);
}

std::string fail(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + std::string(text);
}

bool valid_branch(std::string_view branch) {
  return !branch.empty() && branch.find("..") == std::string_view::npos &&
         branch.front() != '/' && !core::contains_white_space(branch);
}

bool path_leaves_repository(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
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
  auto strict = read_record<StrictGitConfig>(value, GIT_PREFIX);
  if (!strict) return std::unexpected(std::move(strict.error()));
  GitConfig config{std::move(strict->url),      std::move(strict->branch),
                   std::move(strict->username), std::move(strict->path),
                   std::move(strict->interval), std::move(strict->ca_pem)};
  if (!std::string_view(config.url).starts_with("https://"))
    return std::unexpected(fail(GIT_PREFIX, "url must be https://"));
  if (auto url = td::core::parse_web_url(config.url); !url)
    return std::unexpected(fail(GIT_PREFIX, "url: " + url.error().message));
  if (!valid_branch(config.branch))
    return std::unexpected(
        fail(GIT_PREFIX, fmt::format("invalid branch {}", core::debug_quote(config.branch))));
  if (path_leaves_repository(config.path))
    return std::unexpected(fail(GIT_PREFIX, "path must stay inside the repository"));
  if (auto interval = core::parse_duration(config.interval); !interval)
    return std::unexpected(fail(GIT_PREFIX, "interval: " + interval.error().message));
  return config;
}

boost::json::value write_git_config(const GitConfig& config) { return core::to_json_value(config); }

td::Result<GrafanaConfig, std::string> read_grafana_config(const SettingsInput& value) {
  auto strict = read_record<StrictGrafanaConfig>(value, GRAFANA_PREFIX);
  if (!strict) return std::unexpected(std::move(strict.error()));
  GrafanaConfig config{std::move(strict->url), std::move(strict->datasource),
                       std::move(strict->folder), std::move(strict->interval),
                       std::move(strict->ca_pem)};
  auto url = td::core::parse_web_url(config.url);
  if (!url) return std::unexpected(fail(GRAFANA_PREFIX, "url: " + url.error().message));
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
