/*
 * Turns command-line texts, and the files they name, into values or into a CommandError ready to
 * print. The JSON reader goes through the text reader, so bytes are checked for UTF-8 before they
 * are parsed. Malformed KEY=VALUE, selector and viewport texts end as usage errors, while
 * unreadable or unfit files end as command errors. The walk over test modules is recursive and
 * gathers its results in a vector the caller owns.
 */
#include "td-commands/args.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/file_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace fs = std::filesystem;

// command_error() gives the wrapped form that a CommandResult returns; .error() takes the bare
// CommandError out, so that callers wrap it again with std::unexpected.
CommandError make_path_error(const fs::path& path, const std::error_code& error) {
  return command_error(fmt::format("{}: {}", path.string(), error.message())).error();
}

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

CommandResult<std::string> read_text_file_arg(const fs::path& path) {
  auto text = core::read_whole_file(path);
  if (!text) return std::unexpected(make_path_error(path, text.error()));
  if (!core::is_valid_utf8(*text))
    return command_error(fmt::format("{}: {}", path.string(), NOT_UTF8));
  // Moves the string out of the result, so that a large file is not copied.
  return std::move(*text);
}

CommandResult<boost::json::value> read_json_file_arg(const fs::path& path) {
  auto text = read_text_file_arg(path);
  if (!text) return std::unexpected(text.error());
  auto value = core::read_json(*text);
  if (!value) return command_error(fmt::format("{}: {}", path.string(), value.error().message()));
  return std::move(*value);
}

CommandResult<std::vector<boost::json::object>> collect_json_table_rows(
    boost::json::array elements) {
  std::vector<boost::json::object> rows;
  for (auto& element : elements) {
    // get_object() does not check the kind, so this test has to come first. One bad element
    // discards the rows already moved: [{"a":1},3] gives the error and no rows.
    if (!element.is_object()) return command_error("a JSON table is an array of objects");
    rows.push_back(std::move(element.get_object()));
  }
  return rows;
}

CommandResult<std::map<std::string, std::string>> parse_key_value_pairs(
    const std::vector<std::string>& texts) {
  std::map<std::string, std::string> pairs;
  for (const auto& text : texts) {
    const auto eq = text.find('=');
    // The first "=" splits the text: "x=y=z" gives key x with value "y=z", while "=v" has eq 0 and
    // is refused for its empty key.
    if (eq == std::string::npos || eq == 0)
      return usage_error(fmt::format("expected KEY=VALUE, got {}", text));
    // For "k=", eq + 1 equals the length, which substr accepts and answers with an empty value.
    pairs.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
  }
  return pairs;
}

CommandResult<core::Selector> parse_selector_arg(std::string_view text) {
  auto selector = core::parse_selector_expression(text);
  if (!selector) return usage_error(fmt::format("invalid selector: {}", selector.error().message));
  return std::move(*selector);
}

CommandError viewport_usage_error(std::string_view text) {
  return usage_error(fmt::format("--viewport {}: expected WIDTHxHEIGHT", text)).error();
}

CommandResult<> collect_test_module_files(const fs::path& base, const fs::path& dir,
                                          std::vector<std::pair<std::string, std::string>>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Reads the listing to its end before using it, because directory order is unspecified. A
  // failing open or increment sets ec and ends the loop, so the check after it catches both.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return command_error(ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    if (entry.is_directory(ec)) {
      // base is passed on unchanged, so names in subdirectories stay relative to the directory
      // where the walk began.
      if (auto walked = collect_test_module_files(base, entry.path(), out); !walked) return walked;
      continue;
    }
    // The comparison is case-sensitive: c.TOML is skipped.
    if (entry.path().extension() != ".toml") continue;
    const fs::path relative = entry.path().lexically_relative(base);
    // With base /w/m, the file /w/m/a/x.toml is named a/x.toml. A path with no relative form, or
    // one that leads out of base, keeps its full text.
    std::string name = relative.empty() || relative.string().starts_with("..")
                           ? entry.path().string()
                           : relative.string();
    std::replace(name.begin(), name.end(), '\\', '/');
    auto content = core::read_whole_file(entry.path());
    if (!content) return command_error(content.error().message());
    if (!core::is_valid_utf8(*content)) return command_error(std::string(NOT_UTF8));
    // Pairs are appended as they are read, so after a failure further on `out` still holds the
    // earlier ones.
    out.emplace_back("test-modules/" + name, std::move(*content));
  }
  return {};
}

}  // namespace td::commands
