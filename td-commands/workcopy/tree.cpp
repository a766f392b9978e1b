/*
 * Maps a working copy between disk and memory. The root is found by walking up to the directory
 * that holds .taldrin/base.json; the snapshot under .taldrin/base and the user's files are read by
 * one directory walk into maps keyed by slash-separated paths, and their difference is the set of
 * changes. Writing goes the other way, through atomic file writes and removals that also clear
 * emptied directories. System failures come back as CommandError values, mostly with the file's
 * path as context. Paths are compared part by part after normalization, without resolving links.
 */
#include "td-commands/workcopy/tree.hpp"

#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "td-commands/output.hpp"
#include "td-commands/shared.hpp"
#include "td-core/atomic_file.hpp"
#include "td-core/file_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/file/read.hpp"

namespace td::commands {

namespace fs = std::filesystem;

namespace {

CommandError io_error(const std::error_code& ec) { return CommandError{.message = ec.message()}; }

CommandError io_error_about(std::string_view what, const fs::path& path,
                            const std::error_code& ec) {
  return with_context(io_error(ec), fmt::format("{} {}", what, path.string()));
}

// The core error carries an errno number, which the generic category turns into its text.
CommandError write_failure(const core::FileWriteError& error) {
  return CommandError{.message = std::error_code(error.error, std::generic_category()).message()};
}

// The overload with an error code makes a missing or inaccessible path answer false instead of
// throwing.
bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

CommandResult<std::string> read_file_about(const fs::path& path) {
  auto bytes = core::read_whole_file(path);
  if (!bytes) return std::unexpected(io_error_about("reading", path, bytes.error()));
  return std::move(*bytes);
}

fs::path base_json_path(const fs::path& root) { return root / ".taldrin" / "base.json"; }

}  // namespace

std::string base_info_text(const BaseInfo& info) {
  return pretty_json_text(core::to_json_value(info));
}

// Counterpart of base_info_text. A repeated key is refused, because otherwise one of its values
// would be dropped unnoticed.
CommandResult<BaseInfo> parse_base_info(std::string_view text) {
  auto value = core::read_json(text, {.refuse_duplicate_keys = true});
  if (!value) return command_error(value.error().message());
  auto info = core::from_json<BaseInfo>(*value);
  if (!info) return command_error(info.error().detail());
  return std::move(*info);
}

// Tries dir, then its parents, and takes the nearest base.json. Finding none is a success with an
// empty optional; a file that exists but cannot be read or parsed ends the search with an error,
// so an outer working copy is not picked up by mistake.
CommandResult<std::optional<WorkingCopy>> read_working_copy_base(const fs::path& dir) {
  fs::path at = normalize_lexically(dir);
  while (true) {
    const fs::path file = base_json_path(at);
    if (is_regular_file_at(file)) {
      auto text = read_file_about(file);
      if (!text) {
        // An unreadable base.json is the system's error alone.
        CommandError plain = std::move(text.error());
        // read_file_about has wrapped the error in a context line; the last cause is taken out
        // again to stand by itself.
        if (!plain.causes.empty()) plain = CommandError{.message = plain.causes.back()};
        return std::unexpected(std::move(plain));
      }
      auto info = parse_base_info(*text);
      if (!info)
        return std::unexpected(with_context(std::move(info.error()), "reading " + file.string()));
      return std::optional<WorkingCopy>(WorkingCopy{at, std::move(*info)});
    }
    // At the filesystem root parent_path returns the same path, so without this stop the loop
    // would not end.
    if (!at.has_relative_path()) return std::optional<WorkingCopy>();
    at = at.parent_path();
  }
}

CommandResult<WorkingCopy> require_working_copy(const fs::path& dir) {
  auto found = read_working_copy_base(dir);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return command_error("not in a working copy (run `taldctl spec pull` first)");
  return std::move(**found);
}

// Walks with an explicit stack instead of recursion. A missing directory gives an empty map, and
// files whose relative path is no spec path are passed over silently, not reported.
CommandResult<FileMap> read_spec_files(const fs::path& dir) {
  FileMap files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  std::vector<fs::path> stack = {dir};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) return std::unexpected(io_error_about("reading", current, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = core::to_valid_utf8(entry.path().filename().string());
      // Hidden names are skipped below dir, not dir itself. That keeps .taldrin out of a walk from
      // the root while the same function can still read .taldrin/base.
      if (name.starts_with(".")) continue;
      // The status of the entry itself, not of a link's target: links are neither followed nor
      // read, so a link to a parent directory cannot cause a loop.
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) return std::unexpected(io_error(ec));
      if (fs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      if (!fs::is_regular_file(status) || !name.ends_with(".toml")) continue;
      std::string repo_path;
      // Joined with a slash whatever the platform's separator, so that keys from disk match
      // repository paths.
      for (const auto& part : entry.path().lexically_relative(dir)) {
        if (!repo_path.empty()) repo_path += '/';
        repo_path += core::to_valid_utf8(part.string());
      }
      if (!spec::is_valid_spec_path(repo_path)) continue;
      auto content = read_file_about(entry.path());
      if (!content) return std::unexpected(std::move(content.error()));
      files[repo_path] = std::move(*content);
    }
    // A failed increment turns the iterator into the end iterator, which looks like a finished
    // directory; this check tells them apart and avoids returning a partial map.
    if (ec) return std::unexpected(io_error(ec));
  }
  return files;
}

CommandResult<FileMap> read_base_snapshot(const fs::path& root) {
  return read_spec_files(root / ".taldrin" / "base");
}

// Compares the user's files with the snapshot: new or edited files carry their text, and files
// gone from the working copy carry nullopt.
CommandResult<ChangeMap> working_copy_changes(const fs::path& root) {
  auto base = read_base_snapshot(root);
  if (!base) return std::unexpected(std::move(base.error()));
  auto work = read_spec_files(root);
  if (!work) return std::unexpected(std::move(work.error()));
  ChangeMap changes;
  for (auto& [path, content] : *work) {
    auto old = base->find(path);
    if (old == base->end()) {
      changes[path] = std::move(content);
      continue;
    }
    if (old->second == content) continue;
    // A file only reformatted is no change.
    auto canonical = spec::canonicalize_spec_file(path, content);
    // The snapshot side is compared as it stands, so this relies on it holding canonical text. A
    // file that cannot be canonicalized counts as changed.
    if (canonical && *canonical == old->second) continue;
    changes[path] = std::move(content);
  }
  // The texts in work may have been moved out by now, but its keys are intact, and they are what
  // is needed here.
  for (const auto& [path, content] : *base)
    if (!work->contains(path)) changes[path] = std::nullopt;
  return changes;
}

std::string_view change_kind(const FileMap& base, const std::string& path,
                             const FileChange& change) {
  if (!base.contains(path)) return "added";
  return change ? "modified" : "deleted";
}

// Works on the path's text: /a/b/../c/ becomes /a/c. Links are not resolved, and the path need not
// exist. A relative path is taken from the process's current directory.
fs::path normalize_lexically(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path out;
  for (const auto& part : absolute) {
    if (part == absolute.root_name() && absolute.has_root_name()) {
      out = part;
    } else if (part == "/" || part == absolute.root_directory()) {
      out /= part;
    } else if (part == "." || part.empty()) {
      // The empty part comes from a trailing slash; keeping it would add a component and upset
      // path_within.
      continue;
    } else if (part == "..") {
      // At the filesystem root a further .. has nothing to remove and is dropped.
      if (out.has_relative_path()) out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

// Both paths must be normalized first. Comparing components keeps /w/copy2 out of /w/copy; a path
// lies within itself.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Gives the argument as a path relative to the root. With root /w and working directory /w/layers,
// ../routes/r.toml becomes routes/r.toml. The root itself gives an empty string, which
// path_in_scope reads as everything.
CommandResult<std::string> resolve_path_argument(const WorkingCopy& copy,
                                                 const fs::path& working_dir,
                                                 std::string_view argument) {
  // Joining with an absolute argument discards working_dir, so both forms work here.
  const fs::path arg = normalize_lexically(working_dir / fs::path(argument));
  const fs::path root = normalize_lexically(copy.root);
  if (!path_within(arg, root))
    return command_error(
        fmt::format("{} is outside the working copy {}", argument, copy.root.string()));
  std::string out;
  auto a = arg.begin();
  // path_within has shown that the root's components lead arg, so stepping over as many of them
  // stays in range.
  for (auto r = root.begin(); r != root.end(); ++r) ++a;
  for (; a != arg.end(); ++a) {
    if (!out.empty()) out += '/';
    out += a->string();
  }
  return out;
}

CommandResult<> write_spec_file(const fs::path& root, const std::string& path,
                                std::string_view content) {
  const fs::path file = root / path;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (auto written = core::write_file_atomically(file, content, user_file_mode(file)); !written)
    return std::unexpected(
        with_context(write_failure(written.error()), "writing " + file.string()));
  return {};
}

// A file that is already gone is no error. Afterwards directories left empty are removed upwards:
// deleting layers/x/a.toml can take layers/x and layers with it, but never the root.
CommandResult<> remove_spec_file(const fs::path& root, const std::string& path) {
  const fs::path file = root / path;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    // A false result with no error code means that the file vanished after the check, which is as
    // good as removed.
    if (!fs::remove(file, ec) && ec) return std::unexpected(io_error(ec));
  }
  const fs::path stop = normalize_lexically(root);
  for (fs::path dir = normalize_lexically(file).parent_path();
       fs::exists(dir, ec) && dir != stop && path_within(dir, stop); dir = dir.parent_path()) {
    fs::directory_iterator it(dir, ec);
    // Stops at the first directory that still holds something. A directory that could not be
    // removed also ends the climb, since its parent is then not empty.
    if (ec || it != fs::directory_iterator()) break;
    fs::remove(dir, ec);
  }
  return {};
}

CommandResult<> apply_file_change(const WorkingCopy& copy, const std::string& path,
                                  const FileChange& change) {
  // The last guard before the disk: whatever named the path, only a spec
  // file below the root is written or removed.
  if (!spec::is_valid_spec_path(path))
    return command_error(fmt::format("{} is not a spec file of the working copy", path));
  if (change) return write_spec_file(copy.root, path, *change);
  return remove_spec_file(copy.root, path);
}

// Replaces the snapshot as a whole. Files of the former revision must go first: one left behind
// would be read as part of the base and show up as a deletion in working_copy_changes.
CommandResult<> write_base_snapshot(const fs::path& root, const FileMap& files) {
  const fs::path base = root / ".taldrin" / "base";
  std::error_code ec;
  if (fs::exists(base, ec)) {
    fs::remove_all(base, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (const auto& [path, content] : files) {
    if (auto written = write_spec_file(base, path, content); !written) return written;
  }
  return {};
}

// Writes the file by which read_working_copy_base recognizes a root, so once it exists commands
// run in directories below find this working copy.
CommandResult<> write_working_copy_base(const fs::path& root, const BaseInfo& info) {
  std::error_code ec;
  fs::create_directories(root / ".taldrin", ec);
  if (ec) return std::unexpected(io_error(ec));
  const fs::path file = base_json_path(root);
  if (auto written = core::write_file_atomically(file, base_info_text(info), user_file_mode(file));
      !written)
    return std::unexpected(write_failure(written.error()));
  return {};
}

}  // namespace td::commands
