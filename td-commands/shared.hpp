#pragma once
// Small helpers that several command bodies share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include <boost/json/value.hpp>

#include "td-commands/error.hpp"
#include "td-core/json.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::commands {

// A member row's subject, email or display_name equal to `name`, ASCII
// letters compared without case.
bool member_matches_name(const boost::json::value& row, std::string_view name);

// Appends the file's bytes to `out`; the system's error when it cannot be
// read (a directory included).
std::error_code read_file_bytes(const std::filesystem::path& path, std::string& out);

CommandResult<std::string> path_to_utf8_string(const std::filesystem::path& path);

// A catalog bundle row's version when it is of that agent kind.
std::optional<std::string> bundle_version_for_kind(const boost::json::value& row,
                                                   core::AgentKind kind);

// The mode a file the client writes for the user gets, as a plain create
// or truncation would give it: an existing file's own permission bits, else
// 0666 less the process's umask.
mode_t user_file_mode(const std::filesystem::path& path);

// td-core/json.hpp's: removes a member, keeping the order of the others.
using core::remove_member;

}  // namespace td::commands
