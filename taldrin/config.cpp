#include "taldrin/config.hpp"

#include <fmt/format.h>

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

}  // namespace

td::Result<Config, Failure> load_config(const std::filesystem::path& path,
                                        const td::api::Environment& env) {
  auto config = td::api::load_config(path, env);
  if (!config) return std::unexpected(load_failure(config.error()));
  return std::move(*config);
}

td::Result<Config, Failure> load_config(const std::filesystem::path& path) {
  return load_config(path, td::api::process_environment());
}

}  // namespace td::taldrin
