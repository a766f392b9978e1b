#pragma once
// Readers of command arguments that command bodies share: files named on
// the command line, KEY=VALUE lists, label selectors, JSON tables and the
// test modules of a working copy; and the usage errors for malformed ones.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/error.hpp"
#include "td-core/selector.hpp"

namespace td::commands {

// "{path}: {error}".
CommandError make_path_error(const std::filesystem::path& path, const std::error_code& error);

// The whole file as UTF-8 text.
CommandResult<std::string> read_text_file_arg(const std::filesystem::path& path);
// The file as one JSON value; "{path}: {reader message}" when it is not.
CommandResult<boost::json::value> read_json_file_arg(const std::filesystem::path& path);

// The elements as table rows; "a JSON table is an array of objects" at the
// first element that is not an object.
CommandResult<std::vector<boost::json::object>> collect_json_table_rows(
    boost::json::array elements);

// KEY=VALUE texts as a map ordered by key; a later key wins. Usage error
// "expected KEY=VALUE, got {text}" without "=" or with an empty key.
CommandResult<std::map<std::string, std::string>> parse_key_value_pairs(
    const std::vector<std::string>& texts);

// Usage error "invalid selector: {message}" when the text does not parse.
CommandResult<core::Selector> parse_selector_arg(std::string_view text);

CommandError viewport_usage_error(std::string_view text);

// Appends ("test-modules/<path under base>", content) for every .toml file
// below `dir`, entries in byte order of their names, depth first.
CommandResult<> collect_test_module_files(const std::filesystem::path& base,
                                          const std::filesystem::path& dir,
                                          std::vector<std::pair<std::string, std::string>>& out);

}  // namespace td::commands
