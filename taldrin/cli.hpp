#pragma once
// The command line of the server program: the record that parsing yields,
// the parser, and its help and version texts.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace td::taldrin {

using Path = std::filesystem::path;

struct Init {
  std::string tenant;
  bool print_key = false;
  std::string admin;
  std::optional<Path> admin_password_file;
  friend bool operator==(const Init&, const Init&) = default;
};

struct Serve {
  bool no_migrate = false;
  friend bool operator==(const Serve&, const Serve&) = default;
};

struct ConnectorServe {
  friend bool operator==(const ConnectorServe&, const ConnectorServe&) = default;
};
struct Enroll {
  std::string connector_url;
  Path token_file;
  Path out;
  friend bool operator==(const Enroll&, const Enroll&) = default;
};
using ConnectorCommand = std::variant<ConnectorServe, Enroll>;

struct Migrate {
  friend bool operator==(const Migrate&, const Migrate&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Backup {
  Path to;
  std::vector<std::string> encrypt_to;
  friend bool operator==(const Backup&, const Backup&) = default;
};
struct Restore {
  Path file;
  friend bool operator==(const Restore&, const Restore&) = default;
};
using DbCommand = std::variant<Migrate, Status, Backup, Restore>;

struct Import {
  Path file;
  friend bool operator==(const Import&, const Import&) = default;
};
using CatalogCommand = std::variant<Import>;

struct ExportKey {
  friend bool operator==(const ExportKey&, const ExportKey&) = default;
};
struct RotateKey {
  bool add_only = false;
  std::optional<std::string> tenant;
  friend bool operator==(const RotateKey&, const RotateKey&) = default;
};
using SecretsCommand = std::variant<ExportKey, RotateKey>;

struct Connector {
  ConnectorCommand command;
  friend bool operator==(const Connector&, const Connector&) = default;
};
struct Db {
  DbCommand command;
  friend bool operator==(const Db&, const Db&) = default;
};
struct Catalog {
  CatalogCommand command;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};
struct Secrets {
  SecretsCommand command;
  friend bool operator==(const Secrets&, const Secrets&) = default;
};

using Command = std::variant<Init, Serve, Connector, Db, Catalog, Secrets>;

struct Cli {
  Path config;
  Command command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// Parsing did not give a record: help or version was asked for (status 0,
// text for standard output) or the command line is wrong (status 2, text
// for standard error). Either way the process ends with `status`.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
  friend bool operator==(const CliExit&, const CliExit&) = default;
};

// Reads an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The real environment.
std::optional<std::string> process_env(std::string_view name);

// Parses the arguments after the program name. Environment fallbacks are
// read through `env` while parsing; a variable set to the empty text counts
// as unset.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args, const EnvLookup& env);

// "taldrin <version>\n", as -V/--version prints it.
std::string cli_version_text();

}  // namespace td::taldrin
