#pragma once
// The server configuration as the subcommands see it, and its loading.
// Config grows its sections (server, database, auth, …) with the
// configuration file reader; until then it has none, and a file with
// settings in it is refused rather than ignored.

#include <filesystem>

#include "taldrin/failure.hpp"

namespace td::taldrin {

struct Config {
  friend bool operator==(const Config&, const Config&) = default;
};

// Reads the configuration file at `path`: a missing file gives the
// defaults; a file that cannot be read fails with "reading <path>" and the
// system's reason.
std::expected<Config, Failure> load_config(const std::filesystem::path& path);

}  // namespace td::taldrin
