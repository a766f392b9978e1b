#pragma once
// `taldrin init`: makes sure a deployment key exists, brings the database
// to the current schema, registers the keys, fixes the shard count, creates
// the installation's tenant and the local break-glass administrator. A
// second run keeps what exists, and takes the tenant there is whatever
// --tenant names.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>

#include "taldrin/cli.hpp"
#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"
#include "taldrin/logging.hpp"
#include "td-secrets/secure_memory.hpp"

namespace td::taldrin {

inline constexpr std::size_t GENERATED_ADMIN_PASSWORD_LENGTH = 24;
inline constexpr std::size_t MIN_ADMIN_PASSWORD_LENGTH = 12;

// Runs the command, printing its lines on `out` as text. Blocks until
// done. Lines about the database's contents are printed once its
// transaction committed.
Outcome run_init_command(const Config& config, const Init& args, std::FILE* out = stdout);

// 24 characters drawn uniformly from A-Z, a-z and 0-9 with the system's
// cryptographic random source.
td::secrets::SecretText generate_admin_password();

// The file's text without the line feeds and carriage returns at its end;
// at least 12 characters. Failures: "reading the break-glass password from
// {path}" (with the reason as cause), "the break-glass password in {path} is
// shorter than 12 characters".
td::Result<td::secrets::SecretText, Failure> read_admin_password(const std::filesystem::path& path);

}  // namespace td::taldrin
