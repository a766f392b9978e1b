/*
 * Keeps a local directory of spec files in step with numbered revisions on a server. The commands
 * share state under `.taldrin`: `base.json` names the revision and perhaps a change set, while
 * `base/` holds that revision's files, and a local change is a difference between those files and
 * the working ones. Pull and rebase finish their downloads before touching spec files, then write
 * the files, the snapshot and `base.json` in that order. Restore changes working files only, so
 * the base stays put. Failures travel up as the error side of `CommandResult`.
 */
#include "td-commands/cmds/workcopy.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/rows.hpp"
#include "td-commands/workcopy/archive.hpp"
#include "td-commands/workcopy/diff_text.hpp"
#include "td-commands/workcopy/rebase.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/file/read.hpp"

namespace td::commands {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Integer values the grammar already checked ("+5" included).
std::optional<std::int64_t> integer_value(const Matches& matches, const std::string& id) {
  auto text = matches.value(id);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // `std::from_chars` takes a leading minus but rejects a plus, so "+5" has to become "5" first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "5x" stops at the "x" and a number beyond 64 bits sets `ec`.
  // Both give nullopt, the same answer as an absent option, so callers cannot tell these apart.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Accepts a null pointer so that it can wrap `member_of` directly. Strings and floating-point
// numbers give nullopt rather than being converted: `{"revision":"7"}` holds no revision.
std::optional<std::int64_t> as_int64(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // An unsigned value fits only up to the signed maximum; a larger one would turn negative in the
  // cast.
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// A missing key and a value that is no object both give null, so callers can probe a response
// without checking its shape first. The pointer refers into `value` and must not outlive it.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Only looks for a first entry, of whatever kind or name. On failure `any` keeps the caller's
// value.
CommandResult<> list_directory_entries(const fs::path& dir, bool& any) {
  std::error_code ec;
  // The overload with an error code reports an unreadable directory through the result instead of
  // throwing.
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(CommandError{.message = ec.message()});
  any = it != fs::directory_iterator();
  return {};
}

// Keeps the recorded change set unless the server reports it merged or
// closed; one the server does not know is kept only when `keep_unknown`.
CommandResult<std::optional<ChangeSetRef>> change_set_to_keep(CommandContext& ctx,
                                                              const ChangeSetRef& recorded,
                                                              bool keep_unknown) {
  // The id becomes a path segment, so it is encoded: "cs 1" is requested as "cs%201". A failed
  // call is an error, while an empty optional means the server does not know the change set.
  auto answer = api_get_optional(ctx, "/api/v1/change-sets/" + encode_query_value(recorded.id));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return keep_unknown ? std::optional<ChangeSetRef>(recorded) : std::nullopt;
  // Only the two final states drop the reference. A response whose state is missing or no string
  // counts as still open.
  const json::value* state = member_of(**answer, "state");
  if (state && state->is_string() &&
      (state->get_string() == "merged" || state->get_string() == "closed"))
    return std::optional<ChangeSetRef>();
  return std::optional<ChangeSetRef>(recorded);
}

// The local checks come first and the downloads second, with the first write in
// `write_revision_tree`. A refused target or a failed fetch therefore leaves the directory as it
// was. Keep new checks above that call.
CommandResult<> run_pull(const Matches& args, CommandContext& ctx) {
  const fs::path target = ctx.working_dir / fs::path(args.value("dir").value_or("."));
  auto found = read_working_copy_base(target);
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<BaseInfo> old_base;
  if (*found) {
    const WorkingCopy& copy = **found;
    // Both paths are normalized because the default target is the working directory joined with
    // ".", which has to compare equal to the root.
    const fs::path normal_target = normalize_lexically(target);
    const fs::path normal_root = normalize_lexically(copy.root);
    if (normal_target == normal_root) {
      // Writing the new revision overwrites files of the same path, so even one local change stops
      // the pull.
      auto changes = working_copy_changes(copy.root);
      if (!changes) return std::unexpected(std::move(changes.error()));
      if (!changes->empty())
        return command_error(fmt::format(
            "the working copy has {} changed file(s); submit them, or use `taldctl rebase`",
            changes->size()));
      // Set only for a clean copy at exactly this target. It skips the check for foreign spec
      // files below and makes the recorded change set a candidate for keeping.
      old_base = copy.base;
    } else if (path_within(normal_target, normal_root)) {
      return command_error(
          fmt::format("{} is inside the working copy {}", target.string(), copy.root.string()));
    }
  }
  std::error_code ec;
  // A directory that is not yet a copy may hold unrelated files, but spec files in it would be
  // mixed with or overwritten by the pulled ones. A missing target makes `is_directory` false, so
  // it passes.
  if (!old_base && fs::is_directory(target, ec)) {
    bool any = false;
    if (auto listed = list_directory_entries(target, any); !listed) return listed;
    if (any) {
      auto existing = read_spec_files(target);
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (!existing->empty())
        return command_error(fmt::format("{} already contains spec files", target.string()));
    }
  }
  std::int64_t revision = 0;
  // An explicit revision saves the request for the latest one.
  if (auto given = integer_value(args, "revision")) {
    revision = *given;
  } else {
    auto latest = resolve_revision(ctx);
    if (!latest) return std::unexpected(std::move(latest.error()));
    revision = *latest;
  }
  auto files = download_revision_archive(ctx, revision);
  if (!files) return std::unexpected(std::move(files.error()));
  std::optional<ChangeSetRef> keep;
  // A change set survives only a repeated pull of its own base revision. From base r6, pulling r6
  // asks the server about it, whereas pulling r7 drops it without asking. Passing false also drops
  // one the server does not know, unlike in rebase.
  if (old_base && old_base->revision == revision && old_base->change_set) {
    auto kept = change_set_to_keep(ctx, *old_base->change_set, false);
    if (!kept) return std::unexpected(std::move(kept.error()));
    keep = std::move(*kept);
  }
  auto written = write_revision_tree(target, revision, *files);
  if (!written) return std::unexpected(std::move(written.error()));
  // `write_revision_tree` has just saved a base without a change set, so the kept one needs a
  // second write after it.
  if (keep) {
    if (auto saved = write_working_copy_base(target, BaseInfo{revision, keep}); !saved)
      return saved;
  }
  if (ctx.json) {
    json::object out;
    out["dir"] = target.string();
    out["revision"] = revision;
    out["files"] = files->size();
    return print_json_value(ctx, out);
  }
  return write_output_line(
      ctx, fmt::format("r{}: {} files in {}", revision, files->size(), target.string()));
}

}  // namespace

// A response without a usable integer is quoted whole in the error, so the user sees what the
// server sent.
CommandResult<std::int64_t> resolve_revision(CommandContext& ctx) {
  auto answer = api_get_json(ctx, "/api/v1/spec/revisions/latest");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto revision = as_int64(member_of(*answer, "revision"))) return *revision;
  return command_error(fmt::format("no revision in {}", core::to_json_text(*answer)));
}

// Nothing reaches the disk here: the archive is unpacked into a map, and an archive that cannot be
// unpacked, such as one with an invalid path, fails before a caller starts writing.
CommandResult<FileMap> download_revision_archive(CommandContext& ctx, std::int64_t revision) {
  auto bytes = api_get_bytes(ctx, fmt::format("/api/v1/spec/revisions/{}/archive", revision));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return unpack_revision_archive(*bytes);
}

// Overwrites without looking for local edits, so callers must have ruled them out. An error part
// way returns at once and does not undo earlier writes.
CommandResult<WorkingCopy> write_revision_tree(const fs::path& target, std::int64_t revision,
                                               const FileMap& files) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return command_error(ec.message());
  // The old snapshot must be read before `write_base_snapshot` replaces it. A new target has none,
  // which reads as an empty map and removes nothing.
  auto old = read_spec_files(target / ".taldrin" / "base");
  if (!old) return std::unexpected(std::move(old.error()));
  // Removal goes by the old snapshot, not by what lies in the directory, so files the user added
  // stay. With an old base of `layers/a/gone.toml` and `layers/web.toml` and a new revision
  // holding only the latter, just the first is removed.
  for (const auto& [path, content] : *old) {
    if (files.contains(path)) continue;
    if (auto removed = remove_spec_file(target, path); !removed)
      return std::unexpected(std::move(removed.error()));
  }
  for (const auto& [path, content] : files) {
    if (auto written = write_spec_file(target, path, content); !written)
      return std::unexpected(std::move(written.error()));
  }
  if (auto snapshot = write_base_snapshot(target, files); !snapshot)
    return std::unexpected(std::move(snapshot.error()));
  // The revision is recorded last, after the files and snapshot it describes. A caller that wants
  // to keep a change set saves it again itself.
  BaseInfo info{revision, std::nullopt};
  if (auto saved = write_working_copy_base(target, info); !saved)
    return std::unexpected(std::move(saved.error()));
  return WorkingCopy{target, info};
}

CommandResult<> run_spec_command(const Matches& matches, CommandContext& ctx) {
  // Both tests are needed because `sub` is dereferenced below.
  if (matches.sub_name != "pull" || !matches.sub)
    return unrecognized_subcommand("spec " + matches.path());
  return run_pull(*matches.sub, ctx);
}

// Works from the local snapshot and files alone, without a request. The change set's state is
// therefore the recorded one, not the server's current one.
CommandResult<> run_status_command(const Matches&, CommandContext& ctx) {
  auto copy = require_working_copy(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto base = read_base_snapshot(copy->root);
  if (!base) return std::unexpected(std::move(base.error()));
  auto changes = working_copy_changes(copy->root);
  if (!changes) return std::unexpected(std::move(changes.error()));
  const auto& change_set = copy->base.change_set;
  if (ctx.json) {
    json::object out;
    out["root"] = copy->root.string();
    out["base_revision"] = copy->base.revision;
    out["change_set"] = change_set ? core::to_json_value(*change_set) : json::value(nullptr);
    json::array files;
    // A change carries the file's new text, or nullopt for a deletion. The snapshot is needed as
    // well, to tell an added file from a modified one.
    for (const auto& [path, change] : *changes)
      files.push_back(json::object{{"path", path}, {"change", change_kind(*base, path, change)}});
    out["files"] = std::move(files);
    return print_json_value(ctx, out);
  }
  std::string text = fmt::format("base r{}", copy->base.revision);
  if (change_set) {
    text += fmt::format(", change set CS-{}", change_set->number);
    if (change_set->state) text += fmt::format(" ({} when last submitted)", *change_set->state);
  }
  text += '\n';
  if (changes->empty()) text += "no changes\n";
  for (const auto& [path, change] : *changes) {
    const std::string_view kind = change_kind(*base, path, change);
    const char letter = kind == "added" ? 'A' : kind == "deleted" ? 'D' : 'M';
    std::string note;
    // A deleted file has no text to parse. Syntax errors only add a note with their count; the
    // command still succeeds, so a half-edited file does not hide the rest of the status.
    if (change) {
      if (auto parsed = spec::parse_spec_file(path, *change); !parsed)
        note = fmt::format("  ({} syntax error(s))", parsed.error().size());
    }
    text += fmt::format("{} {}{}\n", letter, path, note);
  }
  return write_output_bytes(ctx, text);
}

// Also works outside a working copy: `found` may then hold an empty optional, which is no error.
CommandResult<> run_log_command(const Matches& matches, CommandContext& ctx) {
  auto found = read_working_copy_base(ctx.working_dir);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto typed = matches.value("path");
  const std::string limit = std::to_string(integer_value(matches, "limit").value_or(20));
  std::string request;
  if (typed) {
    std::string path = *typed;
    // Inside a copy the argument is relative to the working directory, so "web.toml" typed in
    // `layers` becomes "layers/web.toml", and a path leaving the copy is refused before any
    // request. Outside a copy it is sent as typed.
    if (*found) {
      auto resolved = resolve_path_argument(**found, ctx.working_dir, *typed);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      path = std::move(*resolved);
    }
    request = build_path_with_query("/api/v1/spec/history", {{"path", path}, {"limit", limit}});
  } else {
    request = build_path_with_query("/api/v1/spec/revisions", {{"limit", limit}});
  }
  auto answer = api_get_json(ctx, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  std::vector<std::string> headers = {"REVISION", "CREATED", "AUTHOR", "CHANGE SET"};
  // The extra column exists only for one file's history. Headers and row cells must be appended
  // under the same condition and in the same order, or the columns shift.
  if (typed) headers.push_back("CHANGE");
  headers.push_back("MESSAGE");
  std::vector<TableRow> rows;
  // A response without an `items` array leaves the table without rows instead of failing.
  const json::value* items = member_of(*answer, "items");
  if (items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      const json::value* revision = member_of(item, "revision");
      // A change set that is absent or no integer shows as "-", while 7 shows as "CS-7".
      const auto number = as_int64(member_of(item, "change_set"));
      TableRow row = {fmt::format("r{}", revision ? core::to_json_text(*revision) : "null"),
                      format_time_cell(item, "created_at"), format_field_cell(item, "created_by"),
                      number ? fmt::format("CS-{}", *number) : "-"};
      if (typed) row.push_back(format_field_cell(item, "change"));
      row.push_back(format_field_cell(item, "message"));
      rows.push_back(std::move(row));
    }
  }
  return write_output_bytes(ctx, render_table(headers, rows));
}

CommandResult<> run_diff_command(const Matches& matches, CommandContext& ctx) {
  auto copy = require_working_copy(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The arguments are resolved before anything is compared or printed, so one bad path fails the
  // whole command without partial output.
  std::vector<std::string> scope;
  for (const auto& argument : matches.all("paths")) {
    auto resolved = resolve_path_argument(*copy, ctx.working_dir, argument);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    scope.push_back(std::move(*resolved));
  }
  auto base = read_base_snapshot(copy->root);
  if (!base) return std::unexpected(std::move(base.error()));
  auto changes = working_copy_changes(copy->root);
  if (!changes) return std::unexpected(std::move(changes.error()));
  std::vector<ChangedFile> changed;
  // The texts are moved out, so `changes` must not be used after this loop.
  for (auto& [path, change] : *changes) changed.push_back({path, std::move(change)});
  ChangeMap selected;
  // An empty scope selects every change. Scope paths match whole path components: "layers" selects
  // `layers/a.toml` but not `layers2/a.toml`.
  for (auto& file : select_diff_files(changed, scope))
    selected.emplace(std::move(file.path), std::move(file.text));
  // Returns a view into `base`, which must stay alive and unmodified while it is used. An added
  // file has no entry and so diffs from empty text.
  const auto old_text = [&](const std::string& path) -> std::string_view {
    auto it = base->find(path);
    return it == base->end() ? std::string_view() : std::string_view(it->second);
  };
  // Tested before `--stat`, so JSON wins when both are given.
  if (ctx.json) {
    json::array files;
    for (const auto& [path, change] : selected)
      files.push_back(
          json::object{{"path", path},
                       {"change", change_kind(*base, path, change)},
                       {"unified", format_file_diff(path, old_text(path), change.value_or(""))}});
    return print_json_value(ctx, json::object{{"from", copy->base.revision}, {"files", files}});
  }
  if (matches.flag("stat")) return write_output_bytes(ctx, format_diff_stat(*base, selected));
  std::string text;
  // A deletion has no new text and is shown as a diff towards the empty string.
  for (const auto& [path, change] : selected)
    text += format_file_diff(path, old_text(path), change.value_or(""));
  // With nothing to show, the command succeeds and prints nothing at all.
  if (text.empty()) return {};
  return write_output_bytes(ctx, text);
}

// Paths are handled one after another, so an error stops the loop but leaves earlier paths
// restored. The snapshot and `base.json` are not touched: content that differs from the base shows
// up as a local change afterwards.
CommandResult<> run_restore_command(const Matches& matches, CommandContext& ctx) {
  auto copy = require_working_copy(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  const std::int64_t revision = integer_value(matches, "revision").value_or(0);
  json::array items;
  for (const auto& argument : matches.all("paths")) {
    auto path = resolve_path_argument(*copy, ctx.working_dir, argument);
    if (!path) return std::unexpected(std::move(path.error()));
    // Only spec files are fetched, written or removed: never `.taldrin/`,
    // the root itself or the user's other files.
    if (!spec::is_valid_spec_path(*path))
      return command_error(fmt::format("{} is not a spec file of the working copy", argument));
    // The request is sent unchecked because a 404 has a meaning of its own here. The accept header
    // asks for the file's text itself, which is written as received.
    ApiRequest request = new_api_request(
        ApiMethod::GET,
        build_path_with_query(fmt::format("/api/v1/spec/revisions/{}/files", revision),
                              {{"path", *path}}));
    add_request_header(request, "accept", "application/toml");
    auto answer = send_api_request(ctx, request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    bool deleted = false;
    if (answer->status == 200) {
      // Checked before the write, so undecodable content does not replace the local file.
      if (!core::is_valid_utf8(answer->body))
        return command_error(fmt::format("{}: the content is not valid UTF-8", *path));
      if (auto written = apply_file_change(*copy, *path, answer->body); !written) return written;
    } else if (answer->status == 404) {
      // A 404 may mean that the revision lacks this file or that the revision itself is unknown.
      // Only the first may delete the local file, so a second request settles it; without that, a
      // mistyped revision number would remove files.
      auto exists = api_get_optional(ctx, fmt::format("/api/v1/spec/revisions/{}", revision));
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) return command_error(fmt::format("revision {} does not exist", revision));
      if (auto removed = apply_file_change(*copy, *path, std::nullopt); !removed) return removed;
      deleted = true;
    } else {
      // Any other status is sent again through the checking call to get its detailed error. If
      // that second attempt succeeds, the first status is reported and nothing is written.
      auto again = send_api_request_checked(ctx, request);
      if (!again) return std::unexpected(std::move(again.error()));
      return command_error(fmt::format("HTTP {}", answer->status));
    }
    // Text lines appear as each path completes, but JSON has to be one value and is printed after
    // the loop.
    if (ctx.json) {
      items.push_back(json::object{{"path", *path}, {"revision", revision}, {"deleted", deleted}});
    } else if (auto line = write_output_line(
                   ctx, fmt::format("{} {} from r{}", deleted ? "removed (absent at)" : "restored",
                                    *path, revision));
               !line) {
      return line;
    }
  }
  if (ctx.json) return print_json_value(ctx, json::object{{"items", std::move(items)}});
  return {};
}

CommandResult<> run_rebase_command(const Matches&, CommandContext& ctx) {
  auto copy = require_working_copy(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto latest = resolve_revision(ctx);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // A separate copy of the base collects the changes; it is saved only once the working files and
  // the snapshot are in place.
  BaseInfo info = copy->base;
  if (info.change_set) {
    // A change set the server does not know is left as recorded.
    auto kept = change_set_to_keep(ctx, *info.change_set, true);
    if (!kept) return std::unexpected(std::move(kept.error()));
    info.change_set = std::move(*kept);
  }
  if (*latest == info.revision) {
    // Saved even though the revision is unchanged, because the check above may have dropped a
    // merged or closed change set.
    if (auto saved = write_working_copy_base(copy->root, info); !saved) return saved;
    if (ctx.json)
      return print_json_value(ctx, json::object{{"revision", *latest},
                                                {"changed", json::array()},
                                                {"conflicts", json::array()}});
    return write_output_line(ctx, fmt::format("already at the latest revision r{}", *latest));
  }
  // The merge needs three versions of each file: the old base, the working text and the new
  // revision. All are loaded before the first write, so a failed read or download leaves the files
  // alone.
  auto base = read_base_snapshot(copy->root);
  if (!base) return std::unexpected(std::move(base.error()));
  auto work = read_spec_files(copy->root);
  if (!work) return std::unexpected(std::move(work.error()));
  auto files = download_revision_archive(ctx, *latest);
  if (!files) return std::unexpected(std::move(files.error()));
  const RebaseResult result = rebase_files(*base, *work, *files, *latest);
  // A write without text is a deletion. Paths that need no update are absent here, which is why
  // its size serves as the count of updated files.
  for (const auto& [path, change] : result.writes) {
    if (auto applied = apply_file_change(*copy, path, change); !applied) return applied;
  }
  // The new snapshot holds the server's files, not the merged ones. Local edits and conflict
  // markers thus remain visible as changes against the new base.
  if (auto snapshot = write_base_snapshot(copy->root, *files); !snapshot) return snapshot;
  const std::int64_t from = info.revision;
  info.revision = *latest;
  if (auto saved = write_working_copy_base(copy->root, info); !saved) return saved;
  // Conflicts do not make the command an error: the files are written and the summary is printed,
  // and only the exit status of 3 tells a script to look.
  if (!result.conflicts.empty()) ctx.exit_status = 3;
  if (ctx.json) {
    json::array changed, conflicts;
    for (const auto& [path, change] : result.writes) changed.emplace_back(path);
    for (const auto& path : result.conflicts) conflicts.emplace_back(path);
    return print_json_value(ctx, json::object{{"from", from},
                                              {"revision", *latest},
                                              {"changed", std::move(changed)},
                                              {"conflicts", std::move(conflicts)}});
  }
  std::string text = render_detail_lines({{"rebased", fmt::format("r{} → r{}", from, *latest)},
                                          {"files updated", std::to_string(result.writes.size())}});
  for (const auto& path : result.conflicts) text += fmt::format("conflict: {}\n", path);
  return write_output_bytes(ctx, text);
}

}  // namespace td::commands
