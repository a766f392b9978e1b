#pragma once
// When the server runs as root, the embedded PostgreSQL runs as an
// unprivileged system user, which must be able to pass through every
// directory above `database.data_dir`. Checked before the start, so that
// the failure names the directory and the remedy rather than the program
// that could not start.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "taldrin/failure.hpp"

namespace td::taldrin {

// The first existing directory above `data_dir` (outermost first) that the
// user `uid` with the groups `gids` cannot search; nothing when it can reach
// `data_dir`. Directories not created yet are not judged.
std::optional<std::filesystem::path> first_unreachable_directory(
    const std::filesystem::path& data_dir, uid_t uid, const std::vector<gid_t>& gids);

// Only as root: "the PostgreSQL user {user} cannot enter {dir}, which
// holds database.data_dir {data_dir}: ..." when it cannot. A user that does
// not exist is left to the embedded start to report.
Outcome check_data_dir_reachable(const std::filesystem::path& data_dir, std::string_view pg_user);

}  // namespace td::taldrin
