/*
 * Builds the server configuration from an optional TOML file and the environment. load_config
 * parses the file into a table, or starts from an empty one, then environment variables are
 * written into that same table, and finish_config reads a Config out of it. Since the overrides
 * land in the table before the record reader runs, their values pass the same checks as values
 * from the file. The order matters: a later write replaces an earlier one, and finish_config must
 * see the overridden table to know which directories were given.
 */
#include "td-api/config.hpp"

#include "td-api/config/document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "td-core/record/toml.hpp"
#include "td-core/result.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"

extern char** environ;

namespace td::api {

namespace {

// `elastic` is not among them: its key cannot be set from the environment.
constexpr std::array<std::string_view, 11> kOverridableSections = {
    "auth",    "blobs",   "server",   "egress",    "backup",     "tenants",
    "secrets", "catalog", "database", "telemetry", "controllers"};

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// The names under which a container platform publishes a service's address
// (TALDRIN_SERVER_SERVICE_HOST, TALDRIN_SERVER_PORT_8443_TCP_ADDR): they
// name no configuration key.
bool is_service_link(std::string_view key) {
  // The key arrives in lower case, without prefix and section: "port_8443_tcp_addr" splits into
  // port, 8443, tcp and addr.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = key.find('_', start);
    parts.push_back(
        key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::size_t n = parts.size();
  // Tries every position, because a service's own name may stand in front: "api_service_host"
  // matches from its second part.
  for (std::size_t i = 0; i < n; ++i) {
    // The number of parts behind this one. It is tested before parts[i + 1] and later ones are
    // read, which keeps the indexes in range.
    const std::size_t after = n - i - 1;
    if (parts[i] == "port") {
      // A key whose last part is `port` counts as a link, so TALDRIN_SERVER_PORT sets nothing.
      if (after == 0) return true;
      const bool protocol =
          after >= 2 && all_digits(parts[i + 1]) && one_of(parts[i + 2], {"tcp", "udp", "sctp"});
      if (protocol && after == 2) return true;
      if (protocol && after == 3 && one_of(parts[i + 3], {"port", "addr", "proto"})) return true;
    } else if (parts[i] == "service") {
      if (after == 1 && parts[i + 1] == "host") return true;
      // Whatever follows is accepted, as a named port adds its name: "service_port_https".
      if (after >= 1 && parts[i + 1] == "port") return true;
    }
  }
  return false;
}

// Changes only A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character stay as
// they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The section table of the document, created when absent; null when the
// document holds something else under that name.
toml::table* section_table(toml::table& document, std::string_view section) {
  // A section written in array form, such as `backup = ["24h"]`, gives null here; the callers then
  // leave it as it is and drop the override.
  if (toml::node* node = document.get(section)) return node->as_table();
  auto [it, inserted] = document.insert(section, toml::table{});
  return it->second.as_table();
}

// Sets `key` of `section` to the value that `text` has as TOML ("v = "
// followed by the text), or to the text itself as a string.
void set_override(toml::table& section, const std::string& key, const std::string& text) {
  auto parsed = core::read_toml("v = " + text);
  if (parsed) {
    if (toml::node* value = parsed->get("v")) {
      // visit passes the value as its concrete TOML type, so an integer is stored as an integer.
      value->visit([&](auto&& concrete) { section.insert_or_assign(key, std::move(concrete)); });
      return;
    }
  }
  section.insert_or_assign(key, text);
}

// The first entry of that name wins, and the pointer is good only while `env` is unchanged.
const std::string* find_variable(const Environment& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Unlike set_override, this stores the value as a string without trying it as TOML. An absent
// variable leaves the document alone; an empty one still replaces the key.
void apply_database_variable(toml::table& document, const Environment& env, std::string_view name,
                             std::string_view key) {
  const std::string* value = find_variable(env, name);
  if (value == nullptr || !core::is_valid_utf8(*value)) return;
  if (toml::table* database = section_table(document, "database"))
    database->insert_or_assign(key, *value);
}

td::Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  auto os_error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it gave any data, so it is tried again.
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      auto error = os_error();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The TOML reader's description of a syntax error with its position.
std::string syntax_error_text(const core::TomlReadError& error) {
  if (!error.line) return error.message;  // refused before parsing (nesting)
  if (!error.column) return fmt::format("{} at line {}", error.message, *error.line);
  return fmt::format("{} at line {} column {}", error.message, *error.line, *error.column);
}

// Looks in the raw document, because a finished record cannot tell a default from the same value
// written out.
bool gives_key(const toml::table& document, std::string_view section, std::string_view key,
               std::size_t array_index) {
  const toml::node* node = document.get(section);
  if (node == nullptr) return false;
  if (const auto* table = node->as_table()) return table->contains(key);
  // The array form gives the section's keys by position.
  if (const auto* array = node->as_array()) return array->size() > array_index;
  return false;
}

}  // namespace

Config default_config() { return Config{}; }

boost::json::value default_tenant_limits() {
  boost::json::object limits;
  limits["agents"] = 10000;
  limits["object_bytes"] = "50GiB";
  limits["chat_bytes"] = "5GiB";
  limits["api_rate"] = 50;
  return limits;
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so a value may hold more of them, as the query of a
    // database URL does.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

void apply_environment_overrides(toml::table& document, const Environment& env) {
  constexpr std::string_view prefix = "TALDRIN_";
  for (const auto& [name, value] : env) {
    if (!name.starts_with(prefix)) continue;
    if (!core::is_valid_utf8(name) || !core::is_valid_utf8(value)) continue;
    const std::string rest = ascii_lower(std::string_view(name).substr(prefix.size()));
    const auto underscore = rest.find('_');
    if (underscore == std::string::npos) continue;
    // The section ends at the first underscore: TALDRIN_AUTH_SESSION_HOURS sets `session_hours` of
    // `auth`. A section with an underscore in its own name, such as grafana_cloud, cannot be
    // reached this way.
    const std::string_view section = std::string_view(rest).substr(0, underscore);
    const std::string key = rest.substr(underscore + 1);
    if (is_service_link(key)) continue;
    // Other variables with the prefix are passed over: TALDRIN_S3_ACCESS_KEY_ID would otherwise
    // create a section `s3`, which the strict Config refuses.
    if (std::find(kOverridableSections.begin(), kOverridableSections.end(), section) ==
        kOverridableSections.end())
      continue;
    // The key's name is not checked here; one that the section lacks fails the load later as an
    // unknown field.
    if (toml::table* table = section_table(document, section)) set_override(*table, key, value);
  }
  // The usual database variables win over the file and the overrides.
  apply_database_variable(document, env, "DATABASE_URL", "url");
  apply_database_variable(document, env, "DATABASE_DIRECT_URL", "direct_url");
}

td::Result<Config, core::ReadError> finish_config(const toml::table& document) {
  const bool blobs_dir_given = gives_key(document, "blobs", "dir", 1);
  const bool cache_dir_given = gives_key(document, "catalog", "cache_dir", 0);
  auto config = core::from_toml<Config>(document);
  if (!config) return config;
  // With data_dir "/srv/td" the blobs go to "/srv/td/blobs". This runs after the record is read,
  // so a data_dir set by an override counts too.
  if (!blobs_dir_given) config->blobs.dir = config->database.data_dir / "blobs";
  if (!cache_dir_given) config->catalog.cache_dir = config->database.data_dir / "catalog";
  return config;
}

td::Result<Config, ConfigError> load_config(const std::optional<std::filesystem::path>& path,
                                            const Environment& env) {
  toml::table document;
  std::optional<std::filesystem::path> file;
  if (path) {
    std::error_code ec;
    (void)std::filesystem::status(*path, ec);
    // A path whose status cannot be read, such as a missing file, is no error: the document stays
    // empty and `file` unset, so a later refusal names no file.
    if (!ec) {
      file = *path;
      auto text = read_file(*path);
      if (!text)
        return std::unexpected(ConfigError{ConfigError::Kind::read, file, text.error().message()});
      // Checked before parsing, so bad bytes are reported as a read failure and not as a syntax
      // error.
      if (!core::is_valid_utf8(*text)) {
        return std::unexpected(
            ConfigError{ConfigError::Kind::read, file, "stream did not contain valid UTF-8"});
      }
      auto parsed = core::read_toml(*text);
      if (!parsed) {
        return std::unexpected(
            ConfigError{ConfigError::Kind::syntax, file, syntax_error_text(parsed.error())});
      }
      document = std::move(*parsed);
    }
  }
  apply_environment_overrides(document, env);
  auto config = finish_config(document);
  if (!config)
    return std::unexpected(
        ConfigError{ConfigError::Kind::invalid, file, config.error().config_text()});
  return std::move(*config);
}

td::Result<Config, ConfigError> load_config(const std::optional<std::filesystem::path>& path) {
  return load_config(path, process_environment());
}

}  // namespace td::api
