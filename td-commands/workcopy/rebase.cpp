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

std::string deletion_conflict(std::string_view upper, std::string_view lower,
                              std::int64_t revision) {
  return fmt::format("<<<<<<< {}\n{}=======\n{}>>>>>>> r{}\n", kLocalLabel, upper, lower, revision);
}

bool unchanged_here(const std::string& path, const std::string& base, const std::string& work) {
  if (work == base) return true;
  auto canonical = spec::canonicalize_spec_file(path, work);
  return canonical && *canonical == base;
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
      write = FileChange(std::move(merged.text));
    };
    if (!has_b) {
      if (!has_w && has_t) write = FileChange(t->second);
      if (has_w && has_t && w->second != t->second) merge("");
    } else if (!has_w) {
      if (has_t && t->second != b->second) {
        write = FileChange(deletion_conflict(kDeleted, conflict_side(t->second), latest_revision));
        conflict = true;
      }
    } else {
      const bool here = !unchanged_here(path, b->second, w->second);
      if (!has_t) {
        if (!here) {
          write = FileChange();
        } else {
          write =
              FileChange(deletion_conflict(conflict_side(w->second), kDeleted, latest_revision));
          conflict = true;
        }
      } else if (!here) {
        write = FileChange(t->second);
      } else if (t->second != b->second && w->second != t->second) {
        merge(b->second);
      }
    }
    if (conflict) result.conflicts.push_back(path);
    if (!write) continue;
    // A write that leaves the working file as it is touches nothing.
    if (*write && has_w && **write == w->second) continue;
    if (!*write && !has_w) continue;
    result.writes.emplace(path, std::move(*write));
  }
  return result;
}

}  // namespace td::commands
