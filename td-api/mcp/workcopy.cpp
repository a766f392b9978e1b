/*
 * Runs one `taldctl` command line inside the server process and turns what it prints into an MCP
 * tool result. `run_cli_command_tool` first checks the raw arguments, parses them, and tests path
 * values and the owning tool; only then does it create a temporary directory and, if a change set
 * is named, fill it through the API. The command gets a context whose transport is both its API
 * channel and its clock, and whose two streams write into shared `CaptureBuffer`s. Refusals and
 * timeouts come back as tool results, while a failure to make the directory or lay out the change
 * set is returned as a `CommandError`.
 */
#include "td-api/mcp/workcopy.hpp"

#include <stdlib.h>

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/mcp/tools.hpp"
#include "td-commands/api.hpp"
#include "td-commands/cli.hpp"
#include "td-commands/runner.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/file/read.hpp"

namespace td::api::mcp {

namespace fs = std::filesystem;
namespace json = boost::json;
using commands::CommandResult;

namespace {

// Enough past the result's limit to find the character boundary of the cut
// and to know that a cut is due.
constexpr std::size_t CAPTURE_KEEP = TOOL_OUTPUT_LIMIT + 64;

// Past the run's deadline the command is abandoned: nothing more it
// writes is kept.
class CaptureWriter : public commands::OutputStream {
 public:
  // Both pointers are shared: the buffer is also read by the code that started the run, and the
  // transport serves here only to tell whether the deadline has passed.
  CaptureWriter(std::shared_ptr<CaptureBuffer> buffer, std::shared_ptr<McpInprocTransport> clock)
      : buffer_(std::move(buffer)), clock_(std::move(clock)) {}
  CommandResult<> write(std::string_view bytes) override {
    // A late write still reports success, so the command sees no stream error. The first one
    // freezes the buffer, and what was captured before it stays readable.
    if (clock_->past_deadline()) {
      buffer_->freeze();
      return {};
    }
    buffer_->append(bytes);
    return {};
  }

 private:
  std::shared_ptr<CaptureBuffer> buffer_;
  std::shared_ptr<McpInprocTransport> clock_;
};

const commands::CommandDecl& cli_root() {
  // Built once, on first use. The parser and `path_value_outside` both work from this one tree, so
  // the declarations walked later match the ones the line was parsed with.
  static const commands::CommandDecl root = commands::finish_command(commands::define_cli_command());
  return root;
}

// Given to the parser as its lookup. It finds nothing for every name, so the server's own
// environment cannot supply a value through it.
std::optional<std::string> no_environment(const std::string&) { return std::nullopt; }

// Strips the prefix as often as it occurs, so "CS-CS-12" gives "12". Case counts: "cs-12" stays
// unchanged.
std::string strip_change_set_prefix(std::string_view reference) {
  while (reference.starts_with("CS-")) reference.remove_prefix(3);
  return std::string(reference);
}

// Boost.JSON may hold a whole number as signed or unsigned, so both are accepted. Doubles,
// strings, null and unsigned values above INT64_MAX give nullopt, and the range test keeps the
// cast from wrapping.
std::optional<std::int64_t> int64_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// A value that is no object, a missing member and a member that is not a string all give "", so
// callers cannot tell these from an empty string.
std::string text_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

commands::ApiCaller caller(commands::ApiTransport& transport) {
  // The pause callback returns at once: a wait that `ApiCaller` asks for through it takes no time.
  return commands::ApiCaller(transport, [](std::chrono::milliseconds) {});
}

}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // Once `keep_` is reached, further bytes are dropped without an error. This test also keeps the
  // subtraction below from wrapping.
  if (frozen_ || bytes_.size() >= keep_) return;
  // With a limit of 100 and 90 bytes held, a write of 30 adds its first 10. The cut may fall
  // inside a UTF-8 sequence, which `text()` repairs.
  bytes_.append(bytes.substr(0, keep_ - bytes_.size()));
}

void CaptureBuffer::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
}

std::string CaptureBuffer::text() const {
  std::lock_guard lock(mutex_);
  // Repair happens on reading, not in `append`, because a character may arrive split over two
  // writes and would be damaged if each piece were repaired alone.
  return core::to_valid_utf8(bytes_);
}

commands::CommandContext new_inproc_command_context(std::shared_ptr<McpInprocTransport> transport,
                                                    const fs::path& working_dir,
                                                    std::shared_ptr<CaptureBuffer> output,
                                                    std::shared_ptr<CaptureBuffer> error) {
  commands::CommandContext ctx;
  ctx.working_dir = working_dir;
  ctx.cache_dir = working_dir / ".cache";
  ctx.poll_interval = std::chrono::milliseconds(500);
  // The lambda holds its own reference to the transport. It and both writers must take theirs
  // before the move further down, which leaves the parameter null.
  ctx.sleep = [t = transport](std::chrono::milliseconds pause) { t->pause(pause); };
  ctx.output = std::make_unique<CaptureWriter>(std::move(output), transport);
  ctx.error = std::make_unique<CaptureWriter>(std::move(error), transport);
  ctx.transport = std::move(transport);
  ctx.input = std::make_unique<commands::TextInput>("");
  ctx.validate_latest_outside_working_copy = true;
  return ctx;
}

CommandResult<TempDir> TempDir::create() {
  std::error_code ec;
  // With the error_code overload a missing temporary directory becomes a command error instead of
  // an exception.
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(commands::CommandError{
      commands::CommandError::Kind::plain, "no temporary directory", {ec.message()}, {}});
  // `mkdtemp` replaces the X characters in place, so it needs a writable string, and `pattern`
  // then holds the real name. The directory it makes is open to its owner only.
  std::string pattern = (base / "taldrin-mcp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(commands::CommandError{commands::CommandError::Kind::plain,
                                                  "making a temporary directory",
                                                  {std::error_code(errno, std::generic_category()).message()},
                                                  {}});
  return TempDir(fs::path(pattern));
}

// A moved-from path has no specified value. Clearing it keeps the destructor of `other` from
// removing the directory that now belongs to this object.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error_code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

CommandResult<std::string> read_spec_file_at_revision(commands::ApiTransport& transport,
                                                      std::string_view path,
                                                      std::int64_t revision) {
  auto answer = commands::api_get_json(
      caller(transport), fmt::format("/api/v1/spec/revisions/{}/files?path={}", revision,
                                     commands::encode_query_value(path)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto* object = answer->if_object();
  const auto* items = object ? object->if_contains("items") : nullptr;
  // An answer without items reads as an empty file; only a failed request is an error.
  if (items == nullptr || !items->is_array() || items->get_array().empty()) return std::string();
  return text_member(items->get_array().front(), "content");
}

CommandResult<> write_change_set_working_copy(commands::ApiTransport& transport,
                                              std::string_view reference, const fs::path& dir) {
  const auto api = caller(transport);
  // The reference is resolved first, because the second request and the stored base record use the
  // `id` from this answer, not the caller's text.
  auto change_set = commands::api_get_json(
      api, "/api/v1/change-sets/" +
               commands::encode_query_value(strip_change_set_prefix(reference)));
  if (!change_set) return std::unexpected(std::move(change_set.error()));
  const std::string id = text_member(*change_set, "id");
  auto listing =
      commands::api_get_json(api, "/api/v1/change-sets/" + commands::encode_query_value(id) + "/files");
  if (!listing) return std::unexpected(std::move(listing.error()));
  const auto* listed = listing->if_object();
  const std::int64_t base_revision =
      int64_of(listed ? listed->if_contains("base_revision") : nullptr).value_or(0);

  // `base` takes the texts at the base revision and `working` those of the change set. An item
  // with a `base_hash` but no text content lands in `base` alone, one without a `base_hash` in
  // `working` alone.
  commands::FileMap base;
  commands::FileMap working;
  const auto* items = listed ? listed->if_contains("items") : nullptr;
  if (items != nullptr && items->is_array()) {
    for (const auto& item : items->get_array()) {
      const std::string path = text_member(item, "path");
      // Only spec paths below the directory are written: a path that is
      // absolute or climbs out of it ends the call.
      if (!spec::is_valid_spec_path(path))
        return commands::command_error(
            fmt::format("{} is not a spec file of the working copy", path));
      const auto* object = item.if_object();
      const auto* base_hash = object ? object->if_contains("base_hash") : nullptr;
      // A null hash counts like a missing one: there is no base text to fetch. Every other item
      // costs one request.
      if (base_hash != nullptr && !base_hash->is_null()) {
        auto content = read_spec_file_at_revision(transport, path, base_revision);
        if (!content) return std::unexpected(std::move(content.error()));
        base[path] = std::move(*content);
      }
      const auto* content = object ? object->if_contains("content") : nullptr;
      if (content != nullptr && content->is_string())
        working[path] = std::string(content->get_string());
    }
  }
  // Writing starts only after the whole listing has been read, so a refused path or a failed
  // request leaves `dir` untouched.
  if (auto written = commands::write_base_snapshot(dir, base); !written) return written;
  for (const auto& [path, content] : working)
    if (auto written = commands::write_spec_file(dir, path, content); !written) return written;
  commands::BaseInfo info;
  info.revision = base_revision;
  const auto* cs = change_set->if_object();
  commands::ChangeSetRef ref;
  ref.id = id;
  ref.number = int64_of(cs ? cs->if_contains("number") : nullptr).value_or(0);
  if (const auto* state = cs ? cs->if_contains("state") : nullptr; state && state->is_string())
    ref.state = std::string(state->get_string());
  info.change_set = std::move(ref);
  return commands::write_working_copy_base(dir, info);
}

std::optional<std::string> path_value_outside(const commands::Matches& matches) {
  // Walks the declarations and the matches side by side. Each level checks its own path arguments,
  // then both pointers step to the chosen subcommand; the walk ends at the last one or when no
  // declaration has its name.
  const commands::CommandDecl* decl = &cli_root();
  const commands::Matches* level = &matches;
  while (decl != nullptr && level != nullptr) {
    for (const auto& arg : decl->args) {
      if (arg.kind != commands::ValueKind::path) continue;
      for (const auto& value : level->all(arg.id))
        if (!path_stays_inside(value)) return value;
    }
    if (!level->sub) break;
    const commands::CommandDecl* next = nullptr;
    for (const auto& sub : decl->subcommands)
      if (sub.name == level->sub_name) next = &sub;
    decl = next;
    level = level->sub.get();
  }
  return std::nullopt;
}

// Each note starts with its own newline, so the caller can append it to the text directly.
std::string_view exit_note(int code) {
  switch (code) {
    case 3: return "\n(exit 3: the command ran and found problems)";
    case 4: return "\n(exit 4: the suite run failed)";
    case 5: return "\n(exit 5: the suite run ended in error)";
    case 6: return "\n(exit 6: the suite run was cancelled)";
    case 7: return "\n(exit 7: the suite run still runs)";
    default: return "";
  }
}

CommandResult<json::value> run_cli_command_tool(const std::shared_ptr<McpInprocTransport>& transport,
                                                std::string_view tool, const json::value& arguments,
                                                std::chrono::steady_clock::duration limit) {
  // 1. The command line.
  std::vector<std::string> args;
  // If `args` is missing or is no array, the list stays empty and the call ends with the hint
  // below. Elements that are not strings are skipped.
  if (const auto* object = arguments.if_object())
    if (const auto* list = object->if_contains("args"); list && list->is_array())
      for (const auto& element : list->get_array())
        if (element.is_string()) args.emplace_back(element.get_string());
  if (args.empty())
    return tool_text_result(R"(args names the command, e.g. ["agents", "--health", "failed"])",
                            true);

  // 2, 3. The arguments, judged with the path the line names.
  const auto provisional = resolve_command_path(args);
  // Every raw word is checked before the parser sees it, against a path that is provisional
  // because the grammar has not yet confirmed it.
  for (const auto& argument : args)
    if (auto refusal = check_command_argument(provisional, argument))
      return tool_text_result(std::move(*refusal), true);

  // 4. The grammar.
  std::vector<std::string> words{"taldctl"};
  // The parser expects the program name first, as in argv.
  words.insert(words.end(), args.begin(), args.end());
  auto outcome = commands::parse_command_line(cli_root(), words, no_environment);
  if (outcome.stop) {
    // A help page shown for a command given without its subcommand comes
    // as a usage stop without an error line.
    const bool help = outcome.stop->kind == commands::ParseStop::Kind::help ||
                      (outcome.stop->kind == commands::ParseStop::Kind::usage &&
                       !outcome.stop->text.starts_with("error:"));
    // Help that was asked for is a normal answer; a real usage error is flagged. Either way
    // nothing has run, and `matches` is read only past this point.
    return tool_text_result(outcome.stop->text, !help);
  }
  const commands::Matches& matches = *outcome.matches;
  if (auto outside = path_value_outside(matches))
    return tool_text_result(*outside + ": paths are relative to the change set's spec tree", true);

  // 5, 6. The policy.
  const std::string path = matches.path();
  const auto effect = commands::effect_of(path);
  const auto owner = effect ? command_tool_for(path, *effect) : std::nullopt;
  if (!owner) return tool_text_result(fmt::format("`{}` is not available over MCP", path), true);
  // The command exists but belongs to another tool, so the answer names that tool and the caller
  // can repeat the call there.
  if (*owner != tool)
    return tool_text_result(fmt::format("`{}` is a command of {}", path, *owner), true);

  // 7, 8. The directory, and the change set's working copy in it.
  auto dir = TempDir::create();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto reference = optional_text_argument(arguments, "change_set")) {
    if (auto laid = write_change_set_working_copy(*transport, *reference, dir->path()); !laid)
      return std::unexpected(std::move(laid.error()));
  }

  // 9, 10, 11. The run under its deadline.
  auto output = std::make_shared<CaptureBuffer>(CAPTURE_KEEP);
  auto error = std::make_shared<CaptureBuffer>(CAPTURE_KEEP);
  // `ctx` is declared after `dir` and so destroyed before it: the streams and the context are gone
  // when the directory is removed.
  auto ctx = new_inproc_command_context(transport, dir->path(), output, error);
  // The clock starts here, after the working copy is laid out, so `limit` covers the command
  // alone.
  transport->set_deadline(std::chrono::steady_clock::now() + limit);
  const int code = commands::run_command(matches, ctx);
  // Tested before the exit code: a run that ends late is reported as unfinished even if it
  // returned 0.
  if (transport->past_deadline()) {
    output->freeze();
    return tool_text_result(
        fmt::format("{}\n`{}` did not finish within {} s", output->text(), path,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
        true);
  }

  // 12. The text: output, then the error stream's text when it has any.
  std::string text = output->text();
  const std::string error_text = error->text();
  // Error text made only of whitespace is left out. Otherwise it starts on a new line, and a
  // newline is added only where the output lacks one.
  if (error_text.find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
    if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
    text += error_text;
  }
  // 13. The working copy hint.
  if (path == "changeset submit" && code == 1 &&
      error_text.find("not in a working copy") != std::string::npos)
    return tool_text_result("changeset submit needs change_set: write the files with spec_write first",
                            true);
  // 14, 15.
  text += exit_note(code);
  // Only codes 1 and 2 flag the result. With 3 to 7 the command did run, so its output is a normal
  // result and the note carries the outcome.
  return tool_text_result(std::move(text), code == 1 || code == 2);
}

}  // namespace td::api::mcp
