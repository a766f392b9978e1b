/*
 * Implements showing a test run, rendering test history, trying a local test file and importing a
 * Chrome recording. The commands share one course: read arguments and local files, call the API or
 * the converter, write any requested files, then print either JSON or text depending on
 * `ctx.json`. Failures travel back as unexpected results and end the command at once, so later
 * steps can rely on earlier ones. The render functions only build text from an answer, and
 * tolerate absent fields by showing a placeholder or leaving the part out. A try that does not
 * pass is not such a failure: it is printed in full and reported through `ctx.exit_status`.
 */
#include "td-commands/cmds/tests_cmd.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/suite_runs.hpp"
#include "td-commands/config.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/shared.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_read.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-runner/import/chrome.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/js_module/link.hpp"

namespace td::commands {

namespace json = boost::json;
namespace fs = std::filesystem;

// Entries come out in name order because the input is a `std::map`. A secret reference shows only
// what it refers to: `{"secretRef": "login"}` under `password` becomes `password=secret:login`. An
// object whose `secretRef` is absent or not text is formatted like an ordinary value.
std::vector<std::string> format_param_entries(const std::map<std::string, json::value>& params) {
  std::vector<std::string> out;
  out.reserve(params.size());
  for (const auto& [name, value] : params) {
    const json::value* ref = value.is_object() ? value.get_object().if_contains("secretRef") : nullptr;
    if (ref && ref->is_string())
      out.push_back(fmt::format("{}=secret:{}", name, std::string_view(ref->get_string())));
    else
      out.push_back(fmt::format("{}={}", name, format_value_cell(value)));
  }
  return out;
}

// The map is taken by value so that contents can be moved into the records. Paths are copied,
// since map keys are const. The records follow path order.
json::array path_content_records(std::map<std::string, std::string> files) {
  json::array out;
  for (auto& [path, content] : files) {
    json::object record;
    record["path"] = path;
    record["content"] = std::move(content);
    out.push_back(std::move(record));
  }
  return out;
}

namespace {

std::optional<std::int64_t> integer_field(const json::value& record, std::string_view key) {
  return fields::integer(fields::member(record, key));
}

std::optional<std::string> text_field(const json::value& record, std::string_view key) {
  const json::value* v = fields::member(record, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Returns a reference into `record`, which must therefore outlive the result. The empty array is
// static so that the fallback reference stays valid too; a missing member and one of another type
// both look like an empty list.
const json::array& array_field(const json::value& record, std::string_view key) {
  static const json::array none;
  const json::value* v = fields::member(record, key);
  return v && v->is_array() ? v->get_array() : none;
}

// Puts two spaces before each line and ends each with a newline, even if the last had none: "a\nb"
// becomes "  a\n  b\n". Empty input stays empty, and a final newline adds no blank line.
std::string indented(std::string_view table) {
  std::string out;
  while (!table.empty()) {
    const auto end = table.find('\n');
    out += "  ";
    out += table.substr(0, end);
    out += "\n";
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
  }
  return out;
}

}  // namespace

// `days` is used only in the wording; the records are shown as received, without filtering by
// date. A missing, wrongly typed or empty `items` gives the same one-line answer.
std::string render_test_history(std::string_view name, const json::value& history,
                                std::uint32_t days) {
  const json::value* items = fields::member(history, "items");
  if (!items || !items->is_array() || items->get_array().empty())
    return fmt::format("{}: no kept runs in the last {} days\n", name, days);
  // Counts that are absent are printed as 0, so a sparse record still gives a full summary line.
  const auto count = [](const json::value& record, std::string_view key) {
    return integer_field(record, key).value_or(0);
  };
  std::string text;
  for (const auto& item : items->get_array()) {
    const auto environment = text_field(item, "environment");
    const std::string label = environment ? "environment " + *environment : "no environment";
    std::string flaky;
    // With no final cases the flaky part is left out, which also avoids dividing by zero.
    if (const auto final_cases = integer_field(item, "final_cases"); final_cases && *final_cases != 0) {
      const std::int64_t flaky_cases = count(item, "flaky_cases");
      // Multiplying before dividing in floating point keeps the fraction for `nearbyint`. With the
      // default rounding mode halves go to the even number: 1 of 8 is 12.5 and prints 12%, while 3
      // of 8 is 37.5 and prints 38%.
      const double share = static_cast<double>(flaky_cases) * 100.0 / static_cast<double>(*final_cases);
      flaky = fmt::format("; flaky {} of {} suite run case(s) ({}%)", flaky_cases, *final_cases,
                          static_cast<std::int64_t>(std::nearbyint(share)));
    }
    text += fmt::format("{}: {} run(s), {} passed, {} failed, {} error{}\n", label,
                        count(item, "runs"), count(item, "passed"), count(item, "failed"),
                        count(item, "error"), flaky);
    // The rows are built anew for each environment, so each has its own table. The cells from
    // `format_test_day_row` must stay in the order of the header below.
    std::vector<TableRow> rows;
    for (const auto& day : array_field(item, "days")) rows.push_back(format_test_day_row(day));
    text += indented(render_table({"DAY", "PASSED", "FAILED", "ERROR", "P50", "P95"}, rows));
    text += "\n";
  }
  text += fmt::format("kept runs of the last {} days only (durations of passed runs)\n", days);
  return text;
}

// Builds the detail block first, then adds the steps and evidence sections only when they have
// entries. A message is appended to the result, as in `failed: no such button`.
std::string render_test_run(const json::value& run) {
  std::string result = format_field_cell(run, "result");
  if (auto message = text_field(run, "message")) result += ": " + *message;
  std::string params = "-";
  if (const json::value* given = fields::member(run, "params");
      given && given->is_object() && !given->get_object().empty()) {
    // A JSON object iterates in its own order, so the parameters are copied into a map to be
    // listed by name and to fit `format_param_entries`.
    std::map<std::string, json::value> sorted;
    for (const auto& [key, value] : given->get_object()) sorted[std::string(key)] = value;
    // Drops the "-" placeholder. The loop puts a comma only when `params` is not empty, so a
    // leftover dash would give "-,a=1" instead of "a=1".
    params.clear();
    for (const auto& entry : format_param_entries(sorted))
      params += (params.empty() ? "" : ",") + entry;
  }
  const auto duration = integer_field(run, "duration_ms");
  std::string text =
      render_detail_lines({{"run", format_field_cell(run, "id")},
                           {"test", format_field_cell(run, "test")},
                           {"monitor", format_field_cell(run, "monitor")},
                           {"suite run", format_field_cell(run, "suite_run")},
                           {"runner", format_field_cell(run, "runner")},
                           {"result", result},
                           {"environment", format_field_cell(run, "environment")},
                           {"params", params},
                           {"revision", format_field_cell(run, "revision")},
                           {"started", format_time_cell(run, "started_at")},
                           {"duration", duration ? fmt::format("{} ms", *duration) : "-"}});
  if (const auto& steps = array_field(run, "steps"); !steps.empty()) {
    text += "\nsteps:\n";
    for (const auto& step : steps) {
      // A step's mark comes from `result`, else from `outcome`, else it is a dash. The lambda runs
      // only when `result` is absent or not text.
      const std::string mark = text_field(step, "result")
                                   .or_else([&] { return text_field(step, "outcome"); })
                                   .value_or("-");
      std::string line = fmt::format("  {} {}", mark, text_field(step, "name").value_or(""));
      if (auto ms = integer_field(step, "duration_ms")) line += fmt::format(" ({} ms)", *ms);
      // Only one explanation is shown per step, and `error` wins over `message` when both are
      // present.
      if (auto error = text_field(step, "error"))
        line += ": " + *error;
      else if (auto message = text_field(step, "message"))
        line += ": " + *message;
      text += line + "\n";
    }
  }
  if (const json::value* evidence = fields::member(run, "evidence");
      evidence && evidence->is_array() && !evidence->get_array().empty()) {
    text += "\nevidence:\n";
    text += indented(print_items_table(*evidence, {{"IDX", "idx"},
                                                   {"STEP", "step"},
                                                   {"KIND", "kind"},
                                                   {"TYPE", "media_type"},
                                                   {"SIZE", "size"}}));
  }
  return text;
}

// Fetches the run, saves its evidence if a directory was given, and only then prints. A failed
// download therefore returns an error without showing the run.
CommandResult<> run_test_run_show(const Matches& args, CommandContext& ctx) {
  const std::string id = args.value("run").value_or("");
  auto run = api_get_json(ctx, "/api/v1/test-runs/" + encode_query_value(id));
  if (!run) return std::unexpected(std::move(run.error()));
  // Stays empty unless evidence was asked for, which lets the JSON output tell "not requested"
  // from "requested, but no files": only the latter has an `evidence_files` list, then empty.
  std::optional<std::vector<fs::path>> wrote;
  if (auto dir = args.value("evidence")) {
    // Joining with an absolute path yields that path alone, so an absolute directory is used as
    // typed and a relative one starts at the working directory.
    auto files = download_run_evidence(ctx, id, *run, ctx.working_dir / *dir);
    if (!files) return std::unexpected(std::move(files.error()));
    wrote = std::move(*files);
  }
  if (ctx.json) {
    json::value shown = *run;
    if (wrote) {
      json::array files;
      for (const auto& f : *wrote) files.emplace_back(f.string());
      if (auto* object = shown.if_object()) (*object)["evidence_files"] = std::move(files);
    }
    return print_json_value(ctx, shown);
  }
  std::string text = render_test_run(*run);
  if (wrote)
    for (const auto& f : *wrote) text += fmt::format("wrote {}\n", f.string());
  return write_output_bytes(ctx, text);
}

// ------------------------------------------------------------ test try

int try_exit_code(const json::value& answer) {
  // Only the exact text `passed` gives 0. Any other result, and an answer with no textual
  // `result`, gives 3.
  const json::value* result = fields::member(answer, "result");
  return result && result->is_string() && result->get_string() == "passed" ? 0 : 3;
}

std::string joined_messages(const spec::Diagnostics& findings) {
  std::string out;
  for (const auto& d : findings) out += (out.empty() ? "" : "; ") + d.message;
  return out;
}

// Reads and parses the file and settles the path under which it is sent. The steps depend on each
// other: the working copy decides `spec_path`, and the parser needs `spec_path`. Messages name the
// file as the user typed it.
CommandResult<LoadedTest> load_test_file(CommandContext& ctx, const std::string& file) {
  LoadedTest loaded;
  loaded.resolved = ctx.working_dir / file;
  auto text = read_text_file_arg(loaded.resolved);
  if (!text) return std::unexpected(std::move(text.error()));
  loaded.text = std::move(*text);
  // The result has two layers: an error stops the load, while an empty value only means there is
  // no working copy, which is allowed.
  auto copy = read_working_copy_base(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  loaded.copy = std::move(*copy);
  // Inside a working copy the path is relative to its root: with root `/w`,
  // `/w/tests/web/login.toml` becomes `tests/web/login.toml`. Elsewhere only the file name is
  // kept, so `/tmp/a/login.toml` becomes `tests/login.toml`. Both sides are normalized first, so
  // that `..` parts do not distort the comparison.
  if (loaded.copy && path_within(normalize_lexically(loaded.resolved),
                                 normalize_lexically(loaded.copy->root)))
    loaded.spec_path = normalize_lexically(loaded.resolved)
                           .lexically_relative(normalize_lexically(loaded.copy->root))
                           .generic_string();
  else
    loaded.spec_path = "tests/" + fs::path(file).filename().string();
  auto parsed = spec::parse_spec_file(loaded.spec_path, loaded.text);
  if (!parsed) return command_error(fmt::format("{}: {}", file, joined_messages(parsed.error())));
  // This check must come before `std::get` below, which throws when the spec holds another kind.
  if (parsed->object.kind != core::SpecKind::Test)
    return command_error(
        fmt::format("{} is a {}, not a Test", file, core::enum_text(parsed->object.kind)));
  loaded.test = std::get<spec::Test>(parsed->object.spec);
  return loaded;
}

namespace {

// Finds the `test-modules` directory that belongs to the test and collects its files. If the
// script uses no modules, or no such directory is found, the list is empty and that is not an
// error here.
CommandResult<std::vector<std::pair<std::string, std::string>>> module_files_of(
    CommandContext& ctx, const LoadedTest& loaded) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!spec::test_script_uses_modules(loaded.test)) return out;
  std::error_code ec;
  std::optional<fs::path> dir;
  // In a working copy only the directory at its root counts; the search through parent directories
  // is for tests outside one.
  if (loaded.copy) {
    if (fs::is_directory(loaded.copy->root / "test-modules", ec))
      dir = loaded.copy->root / "test-modules";
  } else {
    fs::path at = normalize_lexically(loaded.resolved).parent_path();
    // Looks in the test's own directory and at most three above it. For `/a/b/c/d/e/login.toml`
    // that is `/a/b/c/d/e` up to `/a/b`, but not `/a`. The nearest match wins, and the working
    // directory is the last resort.
    for (int i = 0; i < 4 && !dir; ++i) {
      if (fs::is_directory(at / "test-modules", ec)) dir = at / "test-modules";
      // The parent of the file system root is the root itself, so the loop stops there rather than
      // checking it again.
      if (!at.has_parent_path() || at.parent_path() == at) break;
      at = at.parent_path();
    }
    if (!dir && fs::is_directory(ctx.working_dir / "test-modules", ec))
      dir = ctx.working_dir / "test-modules";
  }
  if (!dir) return out;
  if (auto walked = collect_test_module_files(*dir, *dir, out); !walked)
    return std::unexpected(std::move(walked.error()));
  return out;
}

}  // namespace

// Matches on the kind and the name inside each file, not on the file name, so an environment may
// live in a file called anything. The first match is returned; no working copy or no match gives
// an empty value.
CommandResult<std::optional<std::pair<std::string, std::string>>> find_environment_file(
    const LoadedTest& loaded, const std::string& name) {
  if (!loaded.copy) return std::nullopt;
  auto files = read_spec_files(loaded.copy->root / "environments");
  if (!files) return std::unexpected(std::move(files.error()));
  for (auto& [relative, text] : *files) {
    const std::string path = "environments/" + relative;
    auto parsed = spec::parse_spec_file(path, text);
    // Files that do not parse are skipped, so one broken environment does not block a try that
    // uses another.
    if (!parsed) continue;
    if (parsed->object.kind == core::SpecKind::Environment &&
        parsed->object.metadata.name == name)
      return std::make_optional(std::make_pair(path, std::move(text)));
  }
  return std::nullopt;
}

namespace {

// The last component of `part` (or "evidence"), when it names a file.
std::optional<std::string> evidence_name(const json::value& item) {
  const std::string part = text_field(item, "part").value_or("evidence");
  // Directories in `part` are dropped, as the name is joined to the output directory:
  // `../shots/page.png` becomes `page.png`. A `part` ending in a slash has no file name and is
  // turned down, as are the two dot names.
  std::string name = fs::path(part).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Removes every trailing `.json` before adding the new ending: `step.json.json` becomes
// `step.txt`, while `page.png` becomes `page.png.txt`.
std::string text_file_name(std::string name) {
  while (name.size() >= 5 && name.ends_with(".json")) name.resize(name.size() - 5);
  return name + ".txt";
}

}  // namespace

// Saves each piece of evidence as a file and the rest of the answer as `result.json`. A failure
// returns at once, and files written before it stay in place. The returned paths begin with
// `result.json`.
CommandResult<std::vector<fs::path>> write_try_outputs(const fs::path& dir,
                                                       const json::value& answer) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return command_error(ec.message());
  std::vector<fs::path> written;
  // Works on a copy because members are taken out below, while the caller still reads the full
  // answer for its own output.
  json::value copy = answer;
  if (auto* object = copy.if_object())
    if (auto* evidence = object->if_contains("evidence"); evidence && evidence->is_array())
      for (auto& element : evidence->get_array()) {
        auto* item = element.if_object();
        if (!item) continue;
        auto name = evidence_name(element);
        if (!name) continue;
        // Takes the encoded bytes out of the copy as well as reading them, so `result.json` does
        // not repeat what is saved as a file. Items skipped earlier, for lack of a usable name,
        // keep theirs.
        const json::value data = remove_member(*item, "data");
        if (!data.is_string()) continue;
        auto bytes = core::base64_decode(data.get_string());
        if (!bytes) return command_error(bytes.error().message);
        const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto w = write_file_atomically(dir / *name, raw, user_file_mode(dir / *name)); !w)
          return std::unexpected(std::move(w.error()));
        written.push_back(dir / *name);
        // The text version is looked at only after the bytes were written, so it goes beside an
        // evidence file and not in place of one.
        const json::value text = remove_member(*item, "text");
        if (text.is_string()) {
          const fs::path file = dir / text_file_name(*name);
          if (auto w = write_file_atomically(file, text.get_string(), user_file_mode(file)); !w)
            return std::unexpected(std::move(w.error()));
          written.push_back(file);
        }
      }
  // Comes after the loop because `copy` has its final shape only then, with the saved contents
  // removed.
  if (auto w = write_file_atomically(dir / "result.json", pretty_json_text(copy) + "\n",
                                 user_file_mode(dir / "result.json")); !w)
    return std::unexpected(std::move(w.error()));
  written.insert(written.begin(), dir / "result.json");
  return written;
}

// Everything local is read and checked before the request, so a bad parameter, an unreadable file
// or a broken spec is reported without contacting the server.
CommandResult<> run_test_try(const Matches& args, CommandContext& ctx) {
  const std::string file = args.value("file").value_or("");
  auto params = parse_key_value_pairs(args.all("params"));
  if (!params) return std::unexpected(std::move(params.error()));
  auto loaded = load_test_file(ctx, file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto modules = module_files_of(ctx, *loaded);
  if (!modules) return std::unexpected(std::move(modules.error()));
  std::optional<std::pair<std::string, std::string>> environment_file;
  if (auto environment = args.value("environment")) {
    auto found = find_environment_file(*loaded, *environment);
    if (!found) return std::unexpected(std::move(found.error()));
    // May be empty when no local file defines the environment. The name is still sent below, just
    // without an `environment_file`.
    environment_file = std::move(*found);
  }

  json::object body;
  body["path"] = loaded->spec_path;
  body["content"] = loaded->text;
  // Optional members are added only when there is something to send, so the request has no empty
  // lists or nulls for them.
  if (!modules->empty()) {
    json::array list;
    for (auto& [path, content] : *modules) list.push_back(json::object{{"path", path}, {"content", content}});
    body["module_files"] = std::move(list);
  }
  if (auto runner = args.value("runner")) body["runner"] = *runner;
  if (auto environment = args.value("environment")) body["environment"] = *environment;
  if (environment_file)
    body["environment_file"] =
        json::object{{"path", environment_file->first}, {"content", environment_file->second}};
  if (!params->empty()) {
    json::object values;
    for (const auto& [k, v] : *params) values[k] = v;
    body["params"] = std::move(values);
  }
  auto answer = api_post_json(ctx, "/api/v1/tools/tests/try", body);
  if (!answer) return std::unexpected(std::move(answer.error()));

  std::vector<fs::path> wrote;
  if (auto out = args.value("out")) {
    auto files = write_try_outputs(ctx.working_dir / *out, *answer);
    if (!files) return std::unexpected(std::move(files.error()));
    wrote = std::move(*files);
  }
  // Set before either form of output, so that JSON and text runs end with the same status. The
  // function itself still succeeds when the test did not pass.
  ctx.exit_status = try_exit_code(*answer);
  if (ctx.json) {
    json::value shown = *answer;
    if (auto* object = shown.if_object()) {
      // Contents are left out of the printed JSON whether or not `--out` saved them. Without
      // `--out` the `files` list is there but empty.
      if (auto* evidence = object->if_contains("evidence"); evidence && evidence->is_array())
        for (auto& item : evidence->get_array())
          if (auto* o = item.if_object()) {
            remove_member(*o, "data");
            remove_member(*o, "text");
          }
      json::array files;
      for (const auto& f : wrote) files.emplace_back(f.string());
      (*object)["files"] = std::move(files);
    }
    return print_json_value(ctx, shown);
  }
  const json::value* runner = fields::member(*answer, "runner");
  std::string text = fmt::format("{}: {} in {} ms on {}\n", format_field_cell(*answer, "test"),
                                 format_field_cell(*answer, "result"),
                                 integer_field(*answer, "duration_ms").value_or(0),
                                 runner && runner->is_object() ? format_field_cell(*runner, "name")
                                                               : std::string("-"));
  std::size_t number = 0;
  for (const auto& step : array_field(*answer, "steps")) {
    // Steps are numbered from 1 with at least two digits, as in `  01 passed open page`.
    text += fmt::format("  {:02} {} {}", ++number, text_field(step, "result").value_or("-"),
                        text_field(step, "name").value_or(""));
    if (auto line = integer_field(step, "line")) text += fmt::format(" (line {})", *line);
    if (auto error = text_field(step, "error")) text += ": " + *error;
    text += "\n";
  }
  if (auto message = text_field(*answer, "message")) text += *message + "\n";
  if (auto output = text_field(*answer, "output"); output && !output->empty()) {
    // Trailing white space is trimmed and one newline added, so the lines after the output follow
    // without a gap.
    text += "--- output\n" + std::string(core::trim_white_space_end(*output)) + "\n";
  }
  for (const auto& f : wrote) text += fmt::format("wrote {}\n", f.string());
  return write_output_bytes(ctx, text);
}

// ------------------------------------------------------------ import-chrome

CommandResult<> run_test_import_chrome(const Matches& args, CommandContext& ctx) {
  const std::string file = args.value("file").value_or("");
  auto text = read_text_file_arg(ctx.working_dir / file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto recording = core::read_json(*text);
  if (!recording) return command_error(fmt::format("{}: {}", file, recording.error().message()));

  runner::ChromeImportOptions options;
  options.name = args.value("name").value_or("");
  // Kept as an optional because the warning below depends on whether an owner was typed, not on
  // its text: an explicit `--owner unowned` gives no warning.
  const auto owner = args.value("owner");
  options.owner = owner.value_or("unowned");
  if (auto selector = args.value("selector")) {
    auto parsed = parse_selector_arg(*selector);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    options.selector = json::value(core::selector_to_json(*parsed));
  }
  options.interval = args.value("interval");
  auto converted = runner::convert_chrome_recording_to_script(options, *recording);
  if (!converted) return command_error(converted.error().text());

  std::vector<std::string> warnings;
  if (!owner) warnings.push_back("metadata.owner is unowned: set the owning team");
  for (const auto& w : converted->warnings) warnings.push_back(w);
  // The warning gives the line, the length and the selector of a typed value, but not the value,
  // so it is not echoed to the terminal.
  for (const auto& typed : converted->typed_values)
    warnings.push_back(fmt::format("line {}: typed value ({} characters) for {} is a literal in "
                                   "the spec",
                                   typed.line, typed.length, typed.selector));

  auto copy = read_working_copy_base(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // Spec paths are relative to the working copy's root, even when the command is run from a
  // subdirectory. Without a working copy they start at the working directory.
  const fs::path root = *copy ? (*copy)->root : ctx.working_dir;

  // The spec paths come from the typed name: both are checked before
  // either file is written, so a name cannot place a file elsewhere.
  std::vector<const api::ChromeImportFile*> outputs = {&converted->test};
  // The order matters: the test is first and the optional monitor last, which the JSON output
  // relies on through `wrote.front()` and `wrote.back()`. The pointers refer into `converted`,
  // which must outlive them.
  if (converted->monitor) outputs.push_back(&*converted->monitor);
  for (const auto* output : outputs)
    if (!spec::is_valid_spec_path(output->path))
      return command_error(fmt::format("{}: not a valid spec path", output->path));
  std::vector<fs::path> wrote;
  for (const auto* output : outputs) {
    // The two files are written one after the other, not as a unit: if the monitor fails, the test
    // file is already there.
    if (auto w = write_spec_file(root, output->path, output->content); !w) return w;
    wrote.push_back(root / output->path);
  }

  if (ctx.json) {
    json::array typed;
    for (const auto& t : converted->typed_values)
      typed.push_back(json::object{{"line", t.line}, {"selector", t.selector}, {"length", t.length}});
    json::array warning_list;
    for (const auto& w : warnings) warning_list.emplace_back(w);
    json::object out;
    out["path"] = converted->test.path;
    out["file"] = wrote.front().string();
    // `monitor` is always present in the JSON and is null when the conversion gave none.
    out["monitor"] = converted->monitor
                         ? json::value(json::object{{"path", converted->monitor->path},
                                                    {"file", wrote.back().string()}})
                         : json::value(nullptr);
    out["warnings"] = std::move(warning_list);
    out["dropped_passwords"] = converted->dropped_passwords;
    out["typed_values"] = std::move(typed);
    return print_json_value(ctx, out);
  }
  std::string out;
  for (const auto& f : wrote) out += fmt::format("wrote {}\n", f.string());
  if (converted->dropped_passwords > 0)
    out += fmt::format("dropped {} password value(s): use secret references\n",
                       converted->dropped_passwords);
  for (const auto& w : warnings) out += fmt::format("warning: {}\n", w);
  return write_output_bytes(ctx, out);
}

}  // namespace td::commands
