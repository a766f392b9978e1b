#pragma once
// The server configuration as the subcommands see it, and its loading
// (the record and its reading rules are td-api/config.hpp's).

#include <expected>
#include <filesystem>

#include "taldrin/failure.hpp"
#include "td-api/config.hpp"

namespace td::taldrin {

using Config = td::api::Config;

// Loads the configuration from the file at `path` (a missing file gives the
// defaults) with the overrides of the process environment. Failures, with
// the underlying reason as their cause:
//   "reading {path}"                   the file cannot be read or is not UTF-8
//   "parsing {path}"                   a TOML syntax error, with line and column
//   "invalid configuration in {path}"  a refusal and the key path under it
//                                      ("invalid configuration" without a file)
td::Result<Config, Failure> load_config(const std::filesystem::path& path);
td::Result<Config, Failure> load_config(const std::filesystem::path& path,
                                        const td::api::Environment& env);

// The shard count that `serve` and `init` take: the installation holds 1
// to 1024 shards, and every start refuses another configured count, also
// once the first start has fixed the stored one. The failure:
//   "controllers.shards must be from 1 to 1024, not {shards}"
Outcome check_shard_count(const Config& config);

}  // namespace td::taldrin
