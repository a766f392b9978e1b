#pragma once
// A working copy: a directory tree of spec files written from one spec
// revision, with `.taldrin/base.json` (the base revision and the change set
// the overlay feeds) and `.taldrin/base/` (a byte-for-byte copy of the base
// revision's spec files). The overlay is what differs from that copy.
// Every file write is atomic (temporary file and rename), so an
// interrupted command leaves each file whole, old or new.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "td-commands/error.hpp"
#include "td-core/record/describe.hpp"

namespace td::commands {

struct ChangeSetRef {
  std::string id;
  std::int64_t number = 0;
  std::optional<std::string> state;

  static constexpr auto describe() {
    return core::record<ChangeSetRef>(
        "ChangeSetRef", {.omit_absent = true}, core::field("id", &ChangeSetRef::id),
        core::field("number", &ChangeSetRef::number), core::field("state", &ChangeSetRef::state));
  }
};

struct BaseInfo {
  std::int64_t revision = 0;
  std::optional<ChangeSetRef> change_set;

  static constexpr auto describe() {
    return core::record<BaseInfo>("BaseInfo", {.omit_absent = true},
                                  core::field("revision", &BaseInfo::revision),
                                  core::field("change_set", &BaseInfo::change_set));
  }
};

struct WorkingCopy {
  std::filesystem::path root;
  BaseInfo base;
};

// Repository path to content, in ascending byte order of the paths.
using FileMap = std::map<std::string, std::string>;
// New content, or nothing for a deleted file.
using FileChange = std::optional<std::string>;
using ChangeMap = std::map<std::string, FileChange>;

// The pretty JSON of base.json, absent values left out.
std::string base_info_text(const BaseInfo& info);
// Keys in any order, unknown keys ignored, a repeated key refused.
CommandResult<BaseInfo> parse_base_info(std::string_view text);

// The working copy whose root is `dir` or one of its ancestors; nothing
// when there is none.
CommandResult<std::optional<WorkingCopy>> read_working_copy_base(const std::filesystem::path& dir);
CommandResult<WorkingCopy> require_working_copy(const std::filesystem::path& dir);

// The spec files below `dir` (dot-entries, links and paths that are no
// repository path skipped); empty when `dir` is not a directory.
CommandResult<FileMap> read_spec_files(const std::filesystem::path& dir);
CommandResult<FileMap> read_base_snapshot(const std::filesystem::path& root);
CommandResult<ChangeMap> working_copy_changes(const std::filesystem::path& root);

// "added", "deleted" or "modified".
std::string_view change_kind(const FileMap& base, const std::string& path,
                             const FileChange& change);

// The repository path of a command-line path ("" for the root itself).
CommandResult<std::string> resolve_path_argument(const WorkingCopy& copy,
                                                 const std::filesystem::path& working_dir,
                                                 std::string_view argument);

CommandResult<> write_spec_file(const std::filesystem::path& root, const std::string& path,
                                std::string_view content);
// Also removes the directories the file leaves empty, never the root.
CommandResult<> remove_spec_file(const std::filesystem::path& root, const std::string& path);
// Refuses a path that is no repository path before touching anything.
CommandResult<> apply_file_change(const WorkingCopy& copy, const std::string& path,
                                  const FileChange& change);
CommandResult<> write_base_snapshot(const std::filesystem::path& root, const FileMap& files);
CommandResult<> write_working_copy_base(const std::filesystem::path& root, const BaseInfo& info);

// Lexically normalised and absolute: "." dropped, ".." removes the last
// component; links are not resolved.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);
// Whether `inner` lies at or below `outer`, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace td::commands
