#pragma once
// The client's configuration file of named contexts (server, API token,
// optional CA file), the environment snapshot taken at start-up, and how
// one command's server, token and CA file are chosen from them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-commands/error.hpp"

namespace td::commands {

struct Ctx {
  std::string server;
  std::string token;
  std::optional<std::filesystem::path> ca_cert;

  friend bool operator==(const Ctx&, const Ctx&) = default;
};

struct Config {
  std::optional<std::string> current;
  std::map<std::string, Ctx> contexts;  // byte order of names

  friend bool operator==(const Config&, const Config&) = default;
};

// Set by the environment; an empty value counts as unset.
struct ContextOverrides {
  std::optional<std::string> server;
  std::optional<std::string> token;
  std::optional<std::filesystem::path> ca_cert;
};

struct ClientEnv {
  std::filesystem::path config_path;
  std::filesystem::path cache_dir;
  ContextOverrides overrides;
  std::chrono::milliseconds poll_interval{2000};
};

// Reads one environment variable (none when unset).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

std::filesystem::path client_config_path(const EnvLookup& env);
std::filesystem::path client_cache_dir(const EnvLookup& env);
ClientEnv read_client_env(const EnvLookup& env);

// A missing file is an empty configuration; anything else that fails is
// "reading {path}" with the cause.
CommandResult<Config> load_client_config(const std::filesystem::path& path);
// The TOML text of the file: current first, then one table per context.
CommandResult<std::string> client_config_text(const Config& config);
// Creates the directory (then mode 0700) and replaces the file atomically
// with mode 0600.
CommandResult<> save_client_config(const Config& config, const std::filesystem::path& path);

// Stores the context under the name, replacing one of that name whole, and
// makes it current.
void store_context(Config& config, const std::string& name, Ctx ctx);

CommandError no_context_error(std::string_view name);

std::optional<std::filesystem::path> resolve_ca_cert(const Config& config,
                                                     const std::optional<std::string>& name,
                                                     const ContextOverrides& overrides);
struct ServerAndToken {
  std::optional<std::string> server;
  std::optional<std::string> token;
};
CommandResult<ServerAndToken> resolve_server_and_token(const Config& config,
                                                       const std::optional<std::string>& name,
                                                       const ContextOverrides& overrides);

// The server URL's host alone, or the whole text when it has none.
std::string default_context_name(std::string_view server);

// Writes `bytes` to `path` whole (td-core/atomic_file.hpp), with `mode`.
CommandResult<> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode);

}  // namespace td::commands
