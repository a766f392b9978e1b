#include "taldrin/config.hpp"

#include <fmt/format.h>

#include "td-store/installation.hpp"

namespace td::taldrin {

namespace {

Failure load_failure(const td::api::ConfigError& error) {
  using Kind = td::api::ConfigError::Kind;
  const std::string file = error.file ? error.file->string() : std::string();
  std::string context;
  switch (error.kind) {
    case Kind::read: context = fmt::format("reading {}", file); break;
    case Kind::syntax: context = fmt::format("parsing {}", file); break;
    case Kind::invalid:
      context =
          error.file ? fmt::format("invalid configuration in {}", file) : "invalid configuration";
      break;
  }
  // The refusal's own framing ends with a line break; the report adds its own.
  std::string cause = error.message;
  while (cause.ends_with('\n')) cause.pop_back();
  return Failure(std::move(context), {std::move(cause)});
}

// Relative state paths are taken against the working directory once, here:
// the programs the server runs (initdb, pg_ctl, pg_dump) work in other
// directories, where a relative path would name something else.
void resolve_state_paths(Config& config) {
  const auto absolute = [](std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return;
    std::error_code ec;
    auto resolved = std::filesystem::absolute(path, ec);
    if (!ec) path = resolved.lexically_normal();
  };
  absolute(config.database.data_dir);
  absolute(config.secrets.key_file);
  absolute(config.blobs.dir);
  absolute(config.catalog.cache_dir);
  if (config.backup.dir) absolute(*config.backup.dir);
}

}  // namespace

td::Result<Config, Failure> load_config(const std::filesystem::path& path,
                                        const td::api::Environment& env) {
  auto config = td::api::load_config(path, env);
  if (!config) return std::unexpected(load_failure(config.error()));
  resolve_state_paths(*config);
  return std::move(*config);
}

td::Result<Config, Failure> load_config(const std::filesystem::path& path) {
  return load_config(path, td::api::process_environment());
}

Outcome check_shard_count(const Config& config) {
  const auto shards = config.controllers.shards;
  if (shards >= store::MIN_SHARD_COUNT && shards <= store::MAX_SHARD_COUNT) return {};
  return failure(fmt::format("controllers.shards must be from {} to {}, not {}",
                             store::MIN_SHARD_COUNT, store::MAX_SHARD_COUNT, shards));
}

}  // namespace td::taldrin
