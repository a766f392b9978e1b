#include "td-api/connections/git_config.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"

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


// One number of an IPv4 host as URLs write them: decimal, hexadecimal
// after "0x" or octal after a leading "0"; none when it is no number.
// Values beyond 32 bits are cut to 2^32, which no part may reach anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
  }
  return value;
}

std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is read as an IPv4 address; false
// when it is one but no address reads from it.
bool ipv4_host_refused(std::string_view host) {
  const auto labels = host_labels(host);
  const std::string_view last = labels.back();
  const bool digits = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits && !ipv4_number(last)) return false;
  if (labels.size() > 4) return true;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto value = ipv4_number(labels[i]);
    if (!value) return true;
    const std::uint64_t limit =
        i + 1 < labels.size() ? 256 : std::uint64_t{1} << (8 * (5 - labels.size()));
    if (*value >= limit) return true;
  }
  return false;
}

bool special_scheme(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp";
}

}  // namespace

std::string settings_read_message(std::string message) {
  // These settings come from JSON, whose word for the value is null.
  static constexpr std::string_view unit = "invalid type: unit value,";
  if (message.starts_with(unit)) message.replace(0, unit.size(), "invalid type: null,");
  return message;
}

// The URL parser's refusal in the words the settings report.
std::string settings_url_refusal(std::string_view url) {
  auto parsed = td::core::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme()) {
    if (url.size() > 0xFFFFFFFFu) return "URLs more than 4 GB are not supported";
    if (parsed && !parsed->has_scheme()) return "relative URL without a base";
    // A scheme followed by an authority that does not parse.
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return "relative URL without a base";
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    if (authority.empty()) return "empty host";
    if (authority.front() == '[') return "invalid IPv6 address";
    if (const auto port = authority.rfind(':'); port != std::string_view::npos)
      return "invalid port number";
    return "invalid domain character";
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return "empty host";
  // Host and port as written: the parser takes "1.2.3.4.5" for the host
  // 1.2.3.4 followed by a path.
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return {};
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos)
      return "invalid port number";
    const auto digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos &&
        (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535))
      return "invalid port number";
  }
  if (special_scheme(parsed->scheme()) && host.find('%') == std::string_view::npos &&
      ipv4_host_refused(host))
    return "invalid IPv4 address";
  return {};
}

td::Result<GitConfig, std::string> read_git_config(const SettingsInput& value) {
  auto strict = read_record<StrictGitConfig>(value, GIT_PREFIX);
  if (!strict) return std::unexpected(std::move(strict.error()));
  GitConfig config{std::move(strict->url),      std::move(strict->branch),
                   std::move(strict->username), std::move(strict->path),
                   std::move(strict->interval), std::move(strict->ca_pem)};
  if (!std::string_view(config.url).starts_with("https://"))
    return std::unexpected(fail(GIT_PREFIX, "url must be https://"));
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
  if (std::string refusal = settings_url_refusal(config.url); !refusal.empty())
    return std::unexpected(fail(GRAFANA_PREFIX, "url: " + refusal));
  auto url = td::core::parse_uri_reference(config.url);
  std::string scheme(url->scheme());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Credentials are a user name or a password that is not empty: an "@"
  // with nothing before it names no user.
  const bool credentials = !url->encoded_user().empty() || !url->encoded_password().empty();
  if (scheme != "https" || credentials || url->has_query() || url->has_fragment())
    return std::unexpected(
        fail(GRAFANA_PREFIX, "url must be https://, without credentials, query or fragment"));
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
