#include "td-commands/workcopy/rebase.hpp"

#include <set>

#include <fmt/format.h>

#include "td-core/merge3.hpp"
#include "td-spec/file/read.hpp"

namespace td::commands {

namespace {

constexpr std::string_view kDeleted = "# (deleted)\n";
constexpr std::string_view kLocalLabel = "working copy";

std::string conflict_side(std::string_view content) {
  std::string side(content);
  if (side.empty() || side.back() != '\n') side += '\n';
  return side;
}

// Both sides whole, the upper one the working copy's.
std::string whole_file_conflict(std::string_view upper, std::string_view lower,
                                std::int64_t revision) {
  return fmt::format("<<<<<<< {}\n{}=======\n{}>>>>>>> r{}\n", kLocalLabel, upper, lower, revision);
}

bool reads_as_spec_file(const std::string& path, std::string_view text) {
  return spec::parse_spec_file(path, text).has_value();
}

// Whether the working file holds what `other` holds: the same bytes, or
// the same canonical text. The server keeps every file in canonical form,
// so a file the user wrote in a form of their own and merged comes back
// with other bytes but the same content.
bool same_content(const std::string& path, const std::string& work, const std::string& other) {
  if (work == other) return true;
  auto canonical = spec::canonicalize_spec_file(path, work);
  if (!canonical) return false;
  if (*canonical == other) return true;
  auto other_canonical = spec::canonicalize_spec_file(path, other);
  return other_canonical && *canonical == *other_canonical;
}

}  // namespace

RebaseResult rebase_files(const FileMap& base, const FileMap& work, const FileMap& latest,
                          std::int64_t latest_revision) {
  std::set<std::string> paths;
  for (const auto* map : {&base, &work, &latest})
    for (const auto& [path, content] : *map) paths.insert(path);
  const std::string theirs_label = fmt::format("r{}", latest_revision);
  RebaseResult result;
  for (const auto& path : paths) {
    const auto b = base.find(path);
    const auto w = work.find(path);
    const auto t = latest.find(path);
    const bool has_b = b != base.end(), has_w = w != work.end(), has_t = t != latest.end();
    std::optional<FileChange> write;  // nothing: leave the file as it is
    bool conflict = false;
    const auto merge = [&](std::string_view old_text) {
      auto merged = core::merge_texts(old_text, w->second, t->second, kLocalLabel, theirs_label);
      conflict = merged.conflicts > 0;
      // Lines merged apart can still clash as spec content (one key added
      // at two places): a working file that reads as a spec file never
      // becomes one that does not without being marked a conflict.
      if (!conflict && reads_as_spec_file(path, w->second) &&
          !reads_as_spec_file(path, merged.text)) {
        conflict = true;
        merged.text = whole_file_conflict(conflict_side(w->second), conflict_side(t->second),
                                          latest_revision);
      }
      write = FileChange(std::move(merged.text));
    };
    if (!has_b) {
      if (!has_w && has_t) write = FileChange(t->second);
      if (has_w && has_t && !same_content(path, w->second, t->second)) merge("");
    } else if (!has_w) {
      if (has_t && t->second != b->second) {
        write =
            FileChange(whole_file_conflict(kDeleted, conflict_side(t->second), latest_revision));
        conflict = true;
      }
    } else {
      const bool here = !same_content(path, w->second, b->second);
      if (!has_t) {
        if (!here) {
          write = FileChange();
        } else {
          write =
              FileChange(whole_file_conflict(conflict_side(w->second), kDeleted, latest_revision));
          conflict = true;
        }
      } else if (!here) {
        // The user's own text of content that did not change stays.
        if (!same_content(path, w->second, t->second)) write = FileChange(t->second);
      } else if (t->second != b->second && !same_content(path, w->second, t->second)) {
        merge(b->second);
      }
    }
    if (conflict) result.conflicts.push_back(path);
    if (!write) continue;
    // A write that leaves the working file's content as it is touches
    // nothing: the user's text stays, and the file is not counted.
    if (*write && has_w && same_content(path, w->second, **write)) continue;
    if (!*write && !has_w) continue;
    result.writes.emplace(path, std::move(*write));
  }
  return result;
}

}  // namespace td::commands
