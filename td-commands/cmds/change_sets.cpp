/*
 * Carries out the change set subcommands over the server's HTTP API and prints JSON or text.
 * Submit is the longest path: it turns the working copy's changes into a new or updated change
 * set, records that in the working copy, has the server validate it, and submits the digest that
 * passed. Validate shares the loop that follows a validation until its result fits the current
 * content. Review, merge and submit send a content digest along with the request. The small JSON
 * readers at the top accept null pointers, so lookups can be chained without checking each step.
 */
#include "td-commands/cmds/change_sets.hpp"

#include <charconv>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/impact_report.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/rows.hpp"
#include "td-commands/wait.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Gives null both for a missing key and for a value that is no object, while a member holding JSON
// null gives a non-null pointer. The pointer leads into the value passed in and must not outlive
// it or a move from it.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Used to put numbers into messages: 12 gives CS-12, and a missing number gives CS-null instead of
// a crash. A string would come out with its JSON quotes, so text goes through text_of.
std::string json_text(const json::value* value) {
  return value ? core::to_json_text(*value) : std::string("null");
}

// Anything but a string reads as empty text, so a caller that must tell absent from empty checks
// the type itself before calling.
std::string text_of(const json::value* value) {
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Strict on purpose of type: a missing member, null, the number 1 and the string "true" all count
// as false.
bool is_true(const json::value* value) { return value && value->is_bool() && value->get_bool(); }

// The unsigned case is checked before the cast, so 9223372036854775808 gives no value where a bare
// cast would turn negative. Doubles give no value either, even whole ones such as 3.0.
std::optional<std::int64_t> as_int64(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// The diagnostics of a change set's validation in an answer that holds the
// change set's record.
CommandResult<std::vector<core::Diagnostic>> validation_diagnostics(const ApiAnswer& answer) {
  return read_answer_diagnostics(answer, {"validation", "diagnostics"});
}

// A change set's record, and the diagnostics of its validation.
struct ValidatedRecord {
  json::value record;
  std::vector<core::Diagnostic> diagnostics;
};

// Asks for the full ApiAnswer, not just its JSON value, because the diagnostics are read from the
// answer itself.
CommandResult<ValidatedRecord> get_validated_record(CommandContext& ctx, std::string path) {
  auto answer = request_api_answer(ctx, new_api_request(ApiMethod::GET, std::move(path)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Has to run before the return below, which moves the value out of the answer.
  auto diagnostics = validation_diagnostics(*answer);
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  return ValidatedRecord{std::move(answer->value), std::move(*diagnostics)};
}

// Both flags must be true: ok inside the validation result, and validated on the record. A record
// with no validation yet therefore counts as not passed.
bool validation_passed(const json::value& record) {
  const json::value* validation = member_of(record, "validation");
  return validation && is_true(member_of(*validation, "ok")) &&
         is_true(member_of(record, "validated"));
}

// A change without content is sent as an explicit null, which stands for a file that is not there;
// an empty file is sent as an empty string.
json::object change_record(const std::string& path, const FileChange& content) {
  return json::object{{"path", path},
                      {"content", content ? json::value(*content) : json::value(nullptr)}};
}

// How many runs a command follows while each ends on content the change
// set no longer has.
constexpr int VALIDATION_RUNS = 5;

// A change set's record after the validation a command followed; `current`
// when that run stored its result for the content the record shows.
struct FollowedValidation {
  ValidatedRecord validated;
  // Becomes false when the run limit is reached with the content still changing; the record is
  // then the last one read.
  bool current = true;
};

CommandResult<> print_change_set_validation(CommandContext& ctx,
                                            const FollowedValidation& followed, bool passed) {
  if (ctx.json) return print_json_value(ctx, followed.validated.record);
  // Named so that it outlives the string_view made from it for the render call. It is passed on
  // only when the result is not current; JSON output prints the record alone.
  const std::string why =
      fmt::format("its content changed during each of the last {} validations; validate it again "
                  "once it no longer changes",
                  VALIDATION_RUNS);
  return write_output_bytes(
      ctx, render_change_set_validation(followed.validated.record, followed.validated.diagnostics,
                                        passed,
                                        followed.current ? std::nullopt
                                                         : std::optional<std::string_view>(why)));
}

// Whether the ended run's result says it validated other content than
// the record holds: it stored nothing (the content changed while it
// worked), or it names another digest. A result that says neither counts
// as current.
bool ended_on_other_content(const json::value& operation, const json::value& record) {
  const json::value* result = member_of(operation, "result");
  if (!result) return false;
  const json::value* stored = member_of(*result, "stored");
  // A stored value of false settles the matter without comparing digests, since such a run left no
  // result on the record.
  if (stored && stored->is_bool() && !stored->get_bool()) return true;
  const json::value* digest = member_of(*result, "digest");
  const json::value* now = member_of(record, "digest");
  // Both digests must be strings and differ. If either is missing the answer is false, so an
  // incomplete result ends the loop in follow_validation instead of driving it on.
  return digest && digest->is_string() && now && now->is_string() &&
         digest->get_string() != now->get_string();
}

// Follows the validation operation, then reads the change set at `path`.
// When the run ended on content the change set no longer has (it was
// changed while the run worked), its current content is validated: asking
// again joins the run the server queued for it, or starts one. With `sent`,
// the digest of the content this command gave the change set: a run that
// validated other content (another submit changed the change set before
// the run began, and the run it joined took that content) is the current
// content's validation, and the command says so before its findings.
CommandResult<FollowedValidation> follow_validation(CommandContext& ctx, const std::string& path,
                                                    json::value started,
                                                    std::optional<std::string> sent = {}) {
  // Holds sent by reference, and clearing it makes the not_sent test false in later rounds. The
  // message goes out as an error line, apart from the command's real output.
  const auto say_changed = [&](const json::value& record) {
    write_error_line(ctx, fmt::format("CS-{}: changed while it was validated; validating its "
                                      "current content",
                                      json_text(member_of(record, "number"))));
    // Said once: from here on the command follows the current content.
    sent.reset();
  };
  // Leaves only through a return. Run 1 follows the operation passed in, and runs 2 to 5 each
  // follow one requested at the end of the round before, so at most four further validations are
  // asked for.
  for (int run = 1;; ++run) {
    auto final = wait_for_operation(ctx, started);
    if (!final) return std::unexpected(std::move(final.error()));
    const json::value* state = member_of(*final, "state");
    // A failed state means the run itself broke down, which is a command error. Content that does
    // not pass arrives as a finished run and is judged later from the record. The detail text is
    // preferred; without it the whole error is shown as JSON.
    if (state && state->is_string() && state->get_string() == "failed") {
      const json::value* error = member_of(*final, "error");
      const json::value* detail = error ? member_of(*error, "detail") : nullptr;
      return command_error(fmt::format(
          "validation failed to run: {}", detail && detail->is_string() ? text_of(detail)
                                                                        : json_text(error)));
    }
    // Read after the wait, so that the digest compared below is the content as it stands once the
    // run is over.
    auto validated = get_validated_record(ctx, path);
    if (!validated) return std::unexpected(std::move(validated.error()));
    const json::value* now = member_of(validated->record, "digest");
    // Worked out before say_changed can clear sent and before the record is moved into the return
    // value, which would leave the pointer now unusable.
    const bool not_sent = sent && now && now->is_string() && now->get_string() != *sent;
    // The run fits the record. If that content is still not what this command sent, someone else's
    // change was validated, and the user is told before seeing findings for files they may not
    // know.
    if (!ended_on_other_content(*final, validated->record)) {
      if (not_sent) say_changed(validated->record);
      return FollowedValidation{std::move(*validated), true};
    }
    // Checked before asking again, so the last round does not start a run that nobody would
    // follow.
    if (run == VALIDATION_RUNS) return FollowedValidation{std::move(*validated), false};
    say_changed(validated->record);
    auto again = api_post_json(ctx, path + "/validate", json::object{});
    if (!again) return std::unexpected(std::move(again.error()));
    started = std::move(*again);
  }
}

// The recorded change set when the server still has it open.
CommandResult<std::optional<json::value>> reusable_change_set(CommandContext& ctx,
                                                              const WorkingCopy& copy) {
  // The inner optional is empty when a new change set is needed; the outer error is kept for
  // requests that failed. Without a recorded change set nothing is asked of the server.
  if (!copy.base.change_set) return std::optional<json::value>();
  auto record = api_get_optional(ctx, change_set_path(copy.base.change_set->id));
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<json::value>();
  const std::string state = text_of(member_of(**record, "state"));
  // Merged and closed change sets are finished, so the submit starts a new one. Any other state is
  // reused, and so is a record whose state is missing, since that reads as empty text.
  if (state == "merged" || state == "closed") return std::optional<json::value>();
  return std::move(*record);
}

// Makes an open change set hold exactly the overlay, on the copy's base.
CommandResult<json::value> update_change_set(CommandContext& ctx, const WorkingCopy& copy,
                                             const json::value& record, const ChangeMap& changes,
                                             const FileMap& base,
                                             const std::string& message,
                                             const std::optional<std::string>& ref) {
  const std::string path = change_set_path(text_of(member_of(record, "id")));
  // The rebase comes before the files are listed and patched, so that both work against the
  // revision the overlay was made on. With the change set on 7 and the copy on 9, it is moved onto
  // 9. A missing base revision compares unequal and leads to a rebase as well.
  if (as_int64(member_of(record, "base_revision")) != copy.base.revision) {
    auto rebased = api_post_json(ctx, path + "/rebase", json::object{{"onto", copy.base.revision}});
    if (!rebased) return std::unexpected(std::move(rebased.error()));
  }
  // Paths are enough here: the contents to send come from the overlay and the base snapshot.
  auto listing = api_get_json(ctx, path + "/files?include_content=false");
  if (!listing) return std::unexpected(std::move(listing.error()));
  json::array records;
  // Every overlay change is sent, including those the change set may already hold.
  for (const auto& [file, content] : changes) records.push_back(change_record(file, content));
  // Files the change set still changes but the overlay no longer does go
  // back to their base content.
  if (const json::value* items = member_of(*listing, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      const std::string file = text_of(member_of(item, "path"));
      if (changes.contains(file)) continue;
      // Say the change set touches a and b and the overlay only a: a is sent with its overlay
      // content and b with its base content. If b is not in the base, the change set had added it,
      // and it is sent as null.
      auto at_base = base.find(file);
      records.push_back(
          change_record(file, at_base == base.end() ? FileChange() : FileChange(at_base->second)));
    }
  }
  if (!records.empty()) {
    auto patched = api_patch_json(ctx, path + "/files", json::object{{"changes", records}});
    if (!patched) return std::unexpected(std::move(patched.error()));
  }
  // Collects just the fields that differ, so an unchanged title and reference cost no request. A
  // reference left off the command line keeps the stored one; it is not cleared.
  json::object patch;
  const json::value* title = member_of(record, "title");
  if (!title || !title->is_string() || title->get_string() != message) patch["title"] = message;
  const json::value* stored_ref = member_of(record, "external_ref");
  if (ref && (!stored_ref || !stored_ref->is_string() || stored_ref->get_string() != *ref))
    patch["external_ref"] = *ref;
  if (!patch.empty()) {
    auto patched = api_patch_json(ctx, path, patch);
    if (!patched) return std::unexpected(std::move(patched.error()));
  }
  // Reads the record afresh, because the one passed in predates the rebase and the patches. The
  // caller relies on its digest, state and file count.
  return api_get_json(ctx, path);
}

// The order of steps matters: the copy's changes and base are read first, the change set is
// written, the working copy records it, and only then does validation begin. The submit request
// itself goes out after a validation that passed.
CommandResult<> run_submit(const Matches& args, CommandContext& ctx) {
  const std::string message = args.value("message").value_or("");
  const std::optional<std::string> ref = args.value("external_ref");
  auto copy = require_working_copy(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto changes = working_copy_changes(copy->root);
  if (!changes) return std::unexpected(std::move(changes.error()));
  auto base = read_base_snapshot(copy->root);
  if (!base) return std::unexpected(std::move(base.error()));

  auto existing = reusable_change_set(ctx, *copy);
  if (!existing) return std::unexpected(std::move(existing.error()));
  json::value change_set;
  if (!*existing) {
    // Only a new change set is refused for having no changes. With an open one, an empty overlay
    // is meaningful: the update puts its files back to base, and the file count further down then
    // reports that nothing is left.
    if (changes->empty())
      return command_error("nothing to submit: the working copy has no changes");
    json::array records;
    for (const auto& [file, content] : *changes) records.push_back(change_record(file, content));
    auto created =
        api_post_json(ctx, "/api/v1/change-sets",
                      json::object{{"title", message},
                                   {"external_ref", ref ? json::value(*ref) : json::value(nullptr)},
                                   {"base_revision", copy->base.revision},
                                   {"changes", records}});
    if (!created) return std::unexpected(std::move(created.error()));
    change_set = std::move(*created);
  } else {
    auto updated = update_change_set(ctx, *copy, **existing, *changes, *base, message, ref);
    if (!updated) return std::unexpected(std::move(updated.error()));
    change_set = std::move(*updated);
  }

  const json::value* state = member_of(change_set, "state");
  // Keeps the server's id for later requests and the number for people. A missing number is
  // recorded as 0, a missing state as no state.
  ChangeSetRef recorded{text_of(member_of(change_set, "id")),
                        as_int64(member_of(change_set, "number")).value_or(0),
                        state && state->is_string() ? std::optional(text_of(state)) : std::nullopt};
  BaseInfo info{copy->base.revision, recorded};
  // Saved before validation starts. If a later step fails or the user interrupts the wait, the
  // next submit finds this change set and updates it instead of creating a second one.
  if (auto saved = write_working_copy_base(copy->root, info); !saved) return saved;
  const json::value* files_changed = member_of(change_set, "files_changed");
  write_error_line(ctx,
                   fmt::format("CS-{}: {} file(s)", recorded.number, json_text(files_changed)));
  // The comparison is with an optional, so a count that is missing or no integer does not equal 0
  // and the submit goes on.
  if (files_changed && as_int64(files_changed) == 0)
    return command_error(fmt::format("nothing to submit: CS-{} has no changes against r{}",
                                     recorded.number, copy->base.revision));

  const std::string path = change_set_path(recorded.id);
  auto started = api_post_json(ctx, path + "/validate", json::object{});
  if (!started) return std::unexpected(std::move(started.error()));
  const std::string link = change_set_web_url(ctx, member_of(change_set, "number"));
  // Without waiting there is no verdict, so nothing is submitted yet; the same command has to be
  // run again for that, and it will reuse the recorded change set.
  if (ctx.no_wait) {
    if (ctx.json)
      return print_json_value(ctx,
                              json::object{{"change_set", change_set}, {"operation", *started}});
    return write_output_bytes(
        ctx, fmt::format("CS-{}: validating, operation {}; submit again to submit\n{}\n",
                         recorded.number, text_of(member_of(*started, "id")), link));
  }
  // The digest of what this command just wrote, which lets follow_validation notice when another
  // submit has replaced it.
  const json::value* sent = member_of(change_set, "digest");
  auto followed =
      follow_validation(ctx, path, std::move(*started),
                        sent && sent->is_string() ? std::optional(text_of(sent)) : std::nullopt);
  if (!followed) return std::unexpected(std::move(followed.error()));
  const ValidatedRecord& validated = followed->validated;
  // Findings are a normal outcome, not a command error: the result is printed as usual and status
  // 3 tells scripts that the content did not pass.
  if (!validation_passed(validated.record)) {
    ctx.exit_status = 3;
    return print_change_set_validation(ctx, *followed, false);
  }
  // Taken from the record whose validation was just judged, not from change_set. The content may
  // have moved on in between, and the request must name the content that passed.
  const json::value* digest = member_of(validated.record, "digest");
  auto request = new_api_request(ApiMethod::POST, path + "/submit");
  set_request_json_body(request, json::object{{"digest", digest ? *digest : json::value(nullptr)}});
  auto answer = request_api_answer(ctx, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::value& submitted = answer->value;
  const json::value* new_state = member_of(submitted, "state");
  // The change set inside info was filled in when info was built, so it can be used without a
  // check. Only its state is renewed for the second save.
  info.change_set->state =
      new_state && new_state->is_string() ? std::optional(text_of(new_state)) : std::nullopt;
  // The change set is submitted: the working copy records it even when the
  // answer's diagnostics do not read.
  if (auto saved = write_working_copy_base(copy->root, info); !saved) return saved;
  auto diagnostics = validation_diagnostics(*answer);
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  if (ctx.json) return print_json_value(ctx, submitted);
  std::string text;
  for (const auto& d : *diagnostics) text += format_spec_diagnostic(d) + "\n";
  text +=
      fmt::format("CS-{} {}{}\n{}\n", json_text(member_of(submitted, "number")), text_of(new_state),
                  is_true(member_of(submitted, "approved")) ? ", approved" : "",
                  change_set_web_url(ctx, member_of(submitted, "number")));
  return write_output_bytes(ctx, text);
}

// Works on the given change set or the recorded one. No digest is passed on, because this command
// has written no content that could have been replaced.
CommandResult<> run_validate(const Matches& args, CommandContext& ctx) {
  auto ref = resolve_change_set_ref(ctx, args.value("cs"));
  if (!ref) return std::unexpected(std::move(ref.error()));
  const std::string path = change_set_path(*ref);
  auto started = api_post_json(ctx, path + "/validate", json::object{});
  if (!started) return std::unexpected(std::move(started.error()));
  // Prints the bare operation id, or the whole operation as JSON, and leaves the exit status alone
  // because no result is known yet.
  if (ctx.no_wait) {
    if (ctx.json) return print_json_value(ctx, *started);
    return write_output_line(ctx, text_of(member_of(*started, "id")));
  }
  auto followed = follow_validation(ctx, path, std::move(*started));
  if (!followed) return std::unexpected(std::move(followed.error()));
  const bool passed = validation_passed(followed->validated.record);
  // The same status as a submit whose content does not pass.
  if (!passed) ctx.exit_status = 3;
  return print_change_set_validation(ctx, *followed, passed);
}

CommandResult<> run_revert(const Matches& args, CommandContext& ctx) {
  // The grammar took a signed 64-bit integer, as the server reads it.
  const std::string rev_text = args.value("rev").value_or("0");
  // from_chars accepts a minus sign but no plus, so +12 is cut to 12 before it is read, while -3
  // goes through as it is.
  const std::string_view digits =
      rev_text.starts_with('+') ? std::string_view(rev_text).substr(1) : std::string_view(rev_text);
  std::int64_t number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  const json::value rev = number;
  const std::optional<std::string> ref = args.value("external_ref");
  // The server works out the reverting content; the request names just the revision, a title and
  // the reference, which is null when not given.
  auto created =
      api_post_json(ctx, "/api/v1/change-sets",
                    json::object{{"revert_revision", rev},
                                 {"title", args.value("message").value_or("")},
                                 {"external_ref", ref ? json::value(*ref) : json::value(nullptr)}});
  if (!created) return std::unexpected(std::move(created.error()));
  if (ctx.json) return print_json_value(ctx, *created);
  return write_output_bytes(
      ctx, fmt::format("CS-{} draft reverting r{}: {} file(s)\n{}\n",
                       json_text(member_of(*created, "number")), number,
                       json_text(member_of(*created, "files_changed")),
                       change_set_web_url(ctx, member_of(*created, "number"))));
}

CommandResult<> run_list(const Matches& args, CommandContext& ctx) {
  std::optional<std::string> author;
  // Costs one request more, since the author filter needs the caller's own id.
  if (args.flag("mine")) {
    auto me = api_get_json(ctx, "/api/v1/me");
    if (!me) return std::unexpected(std::move(me.error()));
    if (const json::value* id = member_of(*me, "id"); id && id->is_string()) author = text_of(id);
  }
  const std::optional<std::string> needs_review =
      args.flag("needs_review") ? std::optional<std::string>("true") : std::nullopt;
  auto list = api_list_all(
      ctx, build_path_with_query("/api/v1/change-sets", {{"state", args.value("state")},
                                                         {"author", author},
                                                         {"needs_review_by_me", needs_review}}));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  std::vector<TableRow> rows;
  if (const json::value* items = member_of(*list, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) rows.push_back(change_set_row(item));
  }
  return write_output_bytes(
      ctx, render_table({"CHANGE SET", "STATE", "APPROVED", "VALIDATED", "AUTHOR", "BASE", "TITLE"},
                        rows));
}

// Puts two spaces before each line and ends each with a plain newline, so "a\r\nb" becomes "  a\n
// b\n". Empty text gives empty output, and a final newline adds no extra line.
std::string indented_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += fmt::format("  {}\n", line);
    // A last line without a newline has been written by now; going on would add 1 to npos, wrap to
    // 0 and remove nothing, so the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A missing member is formatted like JSON null, so both look the same in the output.
std::string value_cell(const json::value& record, std::string_view key) {
  const json::value* v = member_of(record, key);
  return format_value_cell(v ? *v : json::value());
}

// The detail lines are printed in every case. The sections after them appear just when they have
// content, so a fresh draft shows no empty headings.
std::string render_change_set_detail(const json::value& record,
                                     const std::vector<core::Diagnostic>& diagnostics,
                                     const json::value& reviews, const std::string& link) {
  std::string out = render_detail_lines({
      {"change set", fmt::format("CS-{} {}", json_text(member_of(record, "number")),
                                 text_of(member_of(record, "title")))},
      {"state", format_field_cell(record, "state")},
      {"external ref", format_field_cell(record, "external_ref")},
      {"author", format_field_cell(record, "author")},
      {"base", "r" + json_text(member_of(record, "base_revision"))},
      {"files", format_field_cell(record, "files_changed")},
      {"validated", value_cell(record, "validated")},
      {"approved", value_cell(record, "approved")},
      {"link", link},
  });
  if (!diagnostics.empty()) {
    out += "\nvalidation:\n";
    for (const auto& d : diagnostics) out += "  " + format_spec_diagnostic(d) + "\n";
  }
  // The report is rendered without a surrounding indent and then shifted as a block, to sit under
  // its heading.
  if (const json::value* impact = member_of(record, "impact"); impact && impact->is_object()) {
    out += "\nimpact:\n";
    out += indented_lines(render_impact_report(*impact, {}));
  }
  const json::value* requirements = member_of(record, "requirements");
  if (requirements && requirements->is_array() && !requirements->get_array().empty()) {
    out += "\nrequirements:\n";
    for (const auto& r : requirements->get_array()) {
      // A team name wins over a pattern. With neither, who stays empty and the rule is followed
      // directly by its colon.
      std::string who;
      if (const json::value* team = member_of(r, "team"); team && team->is_string())
        who = fmt::format(" ({})", text_of(team));
      else if (const json::value* pattern = member_of(r, "pattern");
               pattern && pattern->is_string())
        who = fmt::format(" ({})", text_of(pattern));
      std::vector<std::string> by;
      if (const json::value* list = member_of(r, "satisfied_by"); list && list->is_array())
        for (const auto& name : list->get_array())
          if (name.is_string()) by.emplace_back(name.get_string());
      // A satisfied rule owners for team net with reason r and approvals from a and b reads "[x]
      // owners (net): r — approved by a, b". An open one has a blank in the brackets and, with no
      // names, ends after the reason.
      out +=
          fmt::format("  [{}] {}{}: {}{}\n", is_true(member_of(r, "satisfied")) ? "x" : " ",
                      text_of(member_of(r, "rule")), who, text_of(member_of(r, "reason")),
                      by.empty() ? "" : " — approved by " + fmt::format("{}", fmt::join(by, ", ")));
    }
  }
  const json::value* items = member_of(reviews, "items");
  if (items && items->is_array() && !items->get_array().empty()) {
    out += "\nreviews:\n";
    out += indented_lines(print_items_table(*items, {{"REVIEWER", "reviewer"},
                                                     {"DECISION", "decision"},
                                                     {"CURRENT", "current"},
                                                     {"AS", "acting_teams"},
                                                     {"AT", "created_at"},
                                                     {"COMMENT", "comment"}}));
  }
  return out;
}

// Makes two requests, the record and then its reviews, and prints nothing unless both succeed.
// JSON output joins the two answers in one object.
CommandResult<> run_show(const Matches& args, CommandContext& ctx) {
  auto ref = resolve_change_set_ref(ctx, args.value("cs"));
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto validated = get_validated_record(ctx, change_set_path(*ref));
  if (!validated) return std::unexpected(std::move(validated.error()));
  const json::value& record = validated->record;
  auto reviews = api_get_json(ctx, change_set_path(*ref) + "/reviews");
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  if (ctx.json)
    return print_json_value(ctx, json::object{{"change_set", record}, {"reviews", *reviews}});
  return write_output_bytes(
      ctx, render_change_set_detail(record, validated->diagnostics, *reviews,
                                    change_set_web_url(ctx, member_of(record, "number"))));
}

// Takes the change set straight from its argument and does not fall back to the one recorded in
// the working copy, as show, merge and close do.
CommandResult<> run_review(const Matches& args, CommandContext& ctx) {
  const std::string cs = args.value("cs").value_or("");
  auto record = api_get_json(ctx, change_set_path(cs));
  if (!record) return std::unexpected(std::move(record.error()));
  // Ties the decision to the content just read; a record without a digest sends null.
  const json::value* digest = member_of(*record, "digest");
  json::object body{{"decision", args.value("decision").value_or("")},
                    {"digest", digest ? *digest : json::value(nullptr)}};
  // The comment and the teams are left out of the body when not given, rather than sent as null or
  // as an empty list.
  if (auto message = args.value("message")) body["comment"] = *message;
  if (const auto teams = args.all("acting_as"); !teams.empty()) {
    json::array list;
    for (const auto& team : teams) list.emplace_back(team);
    body["acting_teams"] = std::move(list);
  }
  auto answer = api_post_json(ctx, change_set_path(cs) + "/reviews", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx,
                            fmt::format("{} CS-{} as {}\n", text_of(member_of(*answer, "decision")),
                                        json_text(member_of(*record, "number")),
                                        format_field_cell(*answer, "acting_teams")));
}

// Reads the record first for its digest, which goes into the merge request, and for its number,
// which the merge answer is not asked for.
CommandResult<> run_merge(const Matches& args, CommandContext& ctx) {
  auto ref = resolve_change_set_ref(ctx, args.value("cs"));
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto record = api_get_json(ctx, change_set_path(*ref));
  if (!record) return std::unexpected(std::move(record.error()));
  const json::value* digest = member_of(*record, "digest");
  auto answer = api_post_json(ctx, change_set_path(*ref) + "/merge",
                              json::object{{"digest", digest ? *digest : json::value(nullptr)},
                                           {"start_rollout", args.flag("rollout")}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  std::string text = fmt::format("merged CS-{} as r{}\n", json_text(member_of(*record, "number")),
                                 json_text(member_of(*answer, "revision")));
  // An answer without a rollouts array prints the merge line alone; otherwise one line follows per
  // rollout, such as "rollout RO-4 (telegraf) running".
  if (const json::value* rollouts = member_of(*answer, "rollouts");
      rollouts && rollouts->is_array())
    for (const auto& r : rollouts->get_array())
      text += fmt::format("rollout RO-{} ({}) {}\n", json_text(member_of(r, "number")),
                          text_of(member_of(r, "agent_kind")), text_of(member_of(r, "state")));
  return write_output_bytes(ctx, text);
}

CommandResult<> run_close(const Matches& args, CommandContext& ctx) {
  auto ref = resolve_change_set_ref(ctx, args.value("cs"));
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto answer = api_post_json(ctx, change_set_path(*ref) + "/close", json::object{});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The JSON is built from the reference used, not from the server's answer, so it shows the id or
  // number as it was given.
  if (ctx.json) return print_json_value(ctx, json::object{{"closed", *ref}});
  return write_output_line(ctx, "closed " + *ref);
}

}  // namespace

// Encoded because the reference may be text typed by the user as well as an id from a record.
std::string change_set_path(std::string_view ref) {
  return "/api/v1/change-sets/" + encode_query_value(ref);
}

std::string change_set_web_url(const CommandContext& ctx, const json::value* number) {
  // Without a transport or a server URL the link is just the path. Trailing slashes are dropped
  // from the base so that the join has exactly one.
  std::string base = ctx.transport ? ctx.transport->server_url().value_or("") : "";
  while (base.ends_with('/')) base.pop_back();
  return base + "/api/v1/change-sets/" + json_text(number);
}

CommandResult<std::string> resolve_change_set_ref(CommandContext& ctx,
                                                  const std::optional<std::string>& cs) {
  // A given reference is passed on without a lookup, so a wrong one shows up as an error of the
  // request that uses it.
  if (cs) return *cs;
  auto found = read_working_copy_base(ctx.working_dir);
  if (!found) return std::unexpected(std::move(found.error()));
  // The first test asks whether a working copy was found, the second whether it has recorded a
  // change set. Failing either is a usage error, while a failure to read the copy is returned
  // above as its own error.
  if (*found && (*found)->base.change_set) return std::to_string((*found)->base.change_set->number);
  return usage_error("no change set given and the working copy has none");
}

std::string render_change_set_validation(const json::value& change_set,
                                         const std::vector<core::Diagnostic>& diagnostics,
                                         bool passed, std::optional<std::string_view> why) {
  const std::string number = json_text(member_of(change_set, "number"));
  // The reason takes the place of the diagnostics, which were found for content that has since
  // changed. It is ignored when the validation passed.
  if (!passed && why) return fmt::format("CS-{}: validation failed: {}\n", number, *why);
  std::string out;
  for (const auto& d : diagnostics) out += format_spec_diagnostic(d) + "\n";
  out += fmt::format("CS-{}: validation {}\n", number, passed ? "passed" : "failed");
  return out;
}

// Picks the handler by the exact subcommand name and hands it the inner matches, where its
// arguments are. An unlisted name is reported with the path taken from the outer matches.
CommandResult<> run_changeset_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& name = matches.sub_name;
  if (name == "submit") return run_submit(args, ctx);
  if (name == "validate") return run_validate(args, ctx);
  if (name == "revert") return run_revert(args, ctx);
  if (name == "list") return run_list(args, ctx);
  if (name == "show") return run_show(args, ctx);
  if (name == "review") return run_review(args, ctx);
  if (name == "merge") return run_merge(args, ctx);
  if (name == "close") return run_close(args, ctx);
  return unrecognized_subcommand("changeset " + matches.path());
}

}  // namespace td::commands
