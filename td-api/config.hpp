#pragma once
// The server configuration: one record of fourteen sections, read once per
// process from an optional TOML file with overrides from the environment.
//
// Every record is strict (a key it does not have fails the load) and
// default-filled (every section and key may be left out). A failure names
// the key path of the failing value:
//   unknown field `keyfile`, expected `key_file` or `transit`
//   in `secrets`

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "td-api/config/auth.hpp"
#include "td-api/config/backup.hpp"
#include "td-api/config/blobs.hpp"
#include "td-api/config/catalog.hpp"
#include "td-api/config/database.hpp"
#include "td-api/config/egress.hpp"
#include "td-api/config/grafana_cloud.hpp"
#include "td-api/config/ip.hpp"
#include "td-api/config/notifications.hpp"
#include "td-api/config/secrets.hpp"
#include "td-api/config/server.hpp"
#include "td-api/config/tenants.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::api {

struct Config {
  Server server;
  Database database;
  Auth auth;
  Tenants tenants;
  Controllers controllers;
  Egress egress;
  Blobs blobs;
  Secrets secrets;
  Catalog catalog;
  Elastic elastic;
  Backup backup;
  Telemetry telemetry;
  GrafanaCloud grafana_cloud;
  Notifications notifications;

  static constexpr auto describe() {
    using core::field;
    return core::record<Config>(
        "Config", {.strict = true}, field("server", &Config::server).defaulted(),
        field("database", &Config::database).defaulted(), field("auth", &Config::auth).defaulted(),
        field("tenants", &Config::tenants).defaulted(),
        field("controllers", &Config::controllers).defaulted(),
        field("egress", &Config::egress).defaulted(), field("blobs", &Config::blobs).defaulted(),
        field("secrets", &Config::secrets).defaulted(),
        field("catalog", &Config::catalog).defaulted(),
        field("elastic", &Config::elastic).defaulted(),
        field("backup", &Config::backup).defaulted(),
        field("telemetry", &Config::telemetry).defaulted(),
        field("grafana_cloud", &Config::grafana_cloud).defaulted(),
        field("notifications", &Config::notifications).defaulted());
  }
  friend bool operator==(const Config&, const Config&) = default;
};

// Every section at its defaults (before the loader moves the blob and
// catalog directories under database.data_dir).
Config default_config();

// Why loading failed.
struct ConfigError {
  enum class Kind {
    read,     // the file exists but cannot be read (or is not UTF-8): the system's reason
    syntax,   // the TOML reader's description, with line and column
    invalid,  // a record refusal framed with its key path ("...\nin `server`\n")
  };
  Kind kind = Kind::invalid;
  // The file that was read; unset when there was none.
  std::optional<std::filesystem::path> file;
  std::string message;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The process environment as name and value, in the order it lists them.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment process_environment();

// Loads the configuration: the file at `path` when its metadata can be read
// (otherwise an empty document), then the TALDRIN_<SECTION>_<KEY>
// overrides of `env` in order, then DATABASE_URL and DATABASE_DIRECT_URL,
// then finish_config (td-api/config/document.hpp).
td::Result<Config, ConfigError> load_config(const std::optional<std::filesystem::path>& path,
                                            const Environment& env);
// The same with the process environment.
td::Result<Config, ConfigError> load_config(const std::optional<std::filesystem::path>& path);

}  // namespace td::api
