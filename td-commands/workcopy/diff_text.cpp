/*
 * Turns pairs of old and new file texts into text for the user. The summary runs a line diff over
 * each change, counts the flagged lines and groups neighbouring ones into removed/added pairs,
 * then indexes those pairs by the files they occur in to find edits repeated across files. The
 * unified form of one file is left to the core renderer, and the scope check is a plain comparison
 * of path strings. Nothing here reads the disk or keeps state between calls.
 */
#include "td-commands/workcopy/diff_text.hpp"

#include <cstddef>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-core/line_diff.hpp"
#include "td-core/unicode.hpp"
#include "td-core/unified_diff.hpp"

namespace td::commands {

namespace {

// Used for the grouping keys alone: a line that differs just in trailing white space is still
// counted as changed, but yields the same key as its twin in another file.
std::string trim_trailing_space(std::string_view line) {
  return std::string(core::trim_white_space_end(line));
}

using Lines = std::vector<std::string>;

struct FileStat {
  std::size_t inserted = 0;
  std::size_t deleted = 0;
  std::vector<std::pair<Lines, Lines>> replacements;
};

// Walks both line lists in step. Flagged lines advance one side, a common line advances both and
// ends the current block. For p, q, p against P, q, P this gives two blocks, each p to P, with 2
// inserted and 2 deleted.
FileStat stat_texts(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = core::split_text_lines(old_text);
  const auto new_lines = core::split_text_lines(new_text);
  const core::LineChanges diff = core::diff_lines(old_lines, new_lines);
  FileStat stat;
  std::size_t i = 0, j = 0;
  Lines removed, added;
  const auto close_block = [&] {
    if (!removed.empty() || !added.empty())
      stat.replacements.emplace_back(std::move(removed), std::move(added));
    // A moved-from vector has an unspecified content, so both are cleared before the next block
    // collects lines.
    removed.clear();
    added.clear();
  };
  while (i < old_lines.size() || j < new_lines.size()) {
    if (i < old_lines.size() && diff.deleted[i]) {
      ++stat.deleted;
      removed.push_back(trim_trailing_space(old_lines[i++]));
    } else if (j < new_lines.size() && diff.inserted[j]) {
      ++stat.inserted;
      added.push_back(trim_trailing_space(new_lines[j++]));
    } else {
      close_block();
      ++i, ++j;
    }
  }
  // Changes that reach the end of the text have no common line after them to close their block.
  close_block();
  return stat;
}

}  // namespace

std::string format_file_diff(std::string_view path, std::string_view old_text,
                             std::string_view new_text) {
  return core::render_unified_diff(path, old_text, new_text);
}

std::string format_diff_stat(const FileMap& base, const ChangeMap& changes) {
  // The value is a set of paths, so an edit made twice in one file counts once. The map's key
  // order also makes the listing independent of the order in which edits were met.
  std::map<std::pair<Lines, Lines>, std::set<std::string>> index;
  std::string out;
  for (const auto& [path, change] : changes) {
    const auto old = base.find(path);
    // A missing side becomes empty text: an added file counts as insertions, a deleted one as
    // deletions.
    const std::string_view old_text = old == base.end() ? std::string_view() : old->second;
    const std::string_view new_text = change ? std::string_view(*change) : std::string_view();
    FileStat stat = stat_texts(old_text, new_text);
    for (auto& key : stat.replacements) index[std::move(key)].insert(path);
    const char* suffix = !change ? " (deleted)" : old == base.end() ? " (added)" : "";
    out += fmt::format(" {} | +{} -{}{}\n", path, stat.inserted, stat.deleted, suffix);
  }
  out += fmt::format(" {} file(s) changed\n", changes.size());
  bool header = false;
  for (const auto& [key, paths] : index) {
    if (paths.size() < 2) continue;
    if (!header) out += "repeated replacements:\n";
    header = true;
    out += fmt::format(" {} files:\n", paths.size());
    for (const auto& line : key.first) out += fmt::format("   -{}\n", line);
    for (const auto& line : key.second) out += fmt::format("   +{}\n", line);
  }
  return out;
}

bool path_in_scope(std::string_view path, const std::vector<std::string>& scope) {
  if (scope.empty()) return true;
  for (const std::string& entry : scope) {
    if (entry.empty() || entry == path) return true;
    std::string_view dir = entry;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    // The slash at the end keeps layers from matching layers2/a.toml; cutting the entry's own
    // slashes first makes layers, layers/ and layers// equal.
    const std::string prefix = std::string(dir) + "/";
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace td::commands
