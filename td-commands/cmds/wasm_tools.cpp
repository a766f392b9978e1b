/*
 * Fetches a WebAssembly module from the catalog, runs it on local files and prints its answer.
 * Both commands settle the version first, from --version or from the agents in use, then read
 * their input files into a request, and only then load the module, so a bad path fails before a
 * download. The loader must come before the host is made, because it is the step that refuses an
 * empty cache directory. Errors reported inside an answer still print it and set exit status 3; a
 * trial that cannot run returns an error instead.
 */
#include "td-commands/cmds/wasm_tools.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/config.hpp"
#include "td-commands/output.hpp"
#include "td-core/api/wasm_tools.hpp"
#include "td-core/encoding.hpp"
#include "td-core/file_read.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-wasm/host.hpp"

namespace td::commands {

namespace json = boost::json;
namespace fs = std::filesystem;

CommandResult<> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(make_path_error(dir, ec));
  // Creating succeeds on a directory that already exists and otherwise leaves the mode to the
  // umask, so the mode is set on every call. Only the last directory gets it; parents created on
  // the way keep theirs.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(make_path_error(dir, ec));
  return {};
}

namespace {

// Uppercase hex is refused as well, since digests are compared as text and used as file names.
bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Keeps the version a single file name component: "1.30/beta" becomes "1.30_beta". Only the digest
// file's name uses this form; the request sends the version as given, percent-encoded.
std::string safe_version(std::string_view version) {
  std::string out(version);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

// Files the body under its own SHA-256 and makes the digest file for this kind, version and module
// point at it. Two versions with equal bytes therefore share one .wasm file. If either write
// fails, the caller gets the error and not the body.
CommandResult<std::string> store_module(const fs::path& dir, const fs::path& digest_file,
                                        std::string body) {
  const std::string digest = core::sha256_hex(body);
  // The module first, then its digest: a digest file never names a module
  // that was not written. Both go through a temporary file and a rename.
  if (auto w = write_file_atomically(dir / (digest + ".wasm"), body, 0600); !w)
    return std::unexpected(std::move(w.error()));
  if (auto w = write_file_atomically(digest_file, digest + "\n", 0600); !w)
    return std::unexpected(std::move(w.error()));
  return body;
}

// Builds a request without a condition, so repeating it asks for the full body again. The encoding
// keeps a slash inside its path segment: "1.30/beta" is sent as "1.30%2Fbeta".
ApiRequest module_request(std::string_view kind, std::string_view version,
                          std::string_view module) {
  return new_api_request(ApiMethod::GET,
                         fmt::format("/api/v1/catalog/{}/{}/wasm/{}", kind,
                                     encode_query_value(version), encode_query_value(module)));
}

}  // namespace

CommandResult<std::string> load_tool_wasm_module(CommandContext& ctx, std::string_view kind,
                                                 std::string_view version,
                                                 std::string_view module) {
  // An in-process run has no cache of its own; it never writes beside the
  // server's files.
  if (ctx.cache_dir.empty()) return command_error("no cache directory for tool modules");
  // The server is asked on every call, even with a cached module, and its answer decides the rest:
  // no answer uses the cache, 304 uses the cache if its hash holds, success stores the new body,
  // and another status is an error.
  const fs::path dir = ctx.cache_dir / "wasm";
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  const fs::path digest_file =
      dir / fmt::format("{}-{}-{}.sha256", kind, safe_version(version), module);

  // What the digest file names. The module file was seen to exist when this was filled in, but its
  // bytes are hashed only when they are about to be used.
  struct Cached {
    std::string digest;
    fs::path file;
  };
  std::optional<Cached> cached;
  // An unreadable or non-UTF-8 digest file counts as no cache and not as an error, so the module
  // is simply fetched.
  if (auto text = core::read_whole_file(digest_file); text && core::is_valid_utf8(*text)) {
    const std::string digest(core::trim_white_space(*text));
    std::error_code ec;
    // Only a digest names a module file: anything else in the digest file
    // could point the cache outside its directory.
    if (is_digest_text(digest) && fs::is_regular_file(dir / (digest + ".wasm"), ec))
      cached = Cached{digest, dir / (digest + ".wasm")};
  }
  // The cached bytes when they still hash to their digest.
  const auto checked_cache = [&]() -> CommandResult<std::optional<std::string>> {
    auto bytes = core::read_whole_file(cached->file);
    if (!bytes) return std::unexpected(make_path_error(cached->file, bytes.error()));
    // An empty optional means the bytes have changed, which is kept apart from a read error:
    // online, the first leads to a new download and the second ends the load.
    if (core::sha256_hex(*bytes) != cached->digest) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*bytes));
  };

  ApiRequest request = module_request(kind, version, module);
  // An entity tag is a quoted string in HTTP, so the digest is sent with its quotes.
  if (cached) add_request_header(request, "if-none-match", "\"" + cached->digest + "\"");
  auto answer = send_api_request(ApiCaller(ctx), request);
  if (!answer) {
    // Without a cached module there is nothing to fall back on, and the transport's error is the
    // result.
    if (!cached) return std::unexpected(std::move(answer.error()));
    auto bytes = checked_cache();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes)
      return command_error(fmt::format(
          "offline ({}), and the cached module {} does not match its digest; not running it",
          answer.error().text(), cached->file.string()));
    write_error_line(ctx, fmt::format("offline ({}); using the cached module", answer.error().text()));
    return std::move(**bytes);
  }
  // When the hash no longer matches, no branch returns and control falls through to the
  // unconditional download at the end.
  if (answer->status == 304 && cached) {
    auto bytes = checked_cache();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (*bytes) return std::move(**bytes);
  } else if (response_is_success(*answer)) {
    return store_module(dir, digest_file, std::move(answer->body));
  } else if (answer->status != 304) {
    // The first send hands back the bare status, so the request is repeated through the checked
    // sender to get the server's own error. If the repeat succeeds, its body is dropped and the
    // first status is reported.
    auto again = send_api_request_checked(ApiCaller(ctx), module_request(kind, version, module));
    if (!again) return std::unexpected(std::move(again.error()));
    return command_error(fmt::format("HTTP {}", answer->status));
  }
  // Reached only after a 304 with no usable cached bytes. This request carries no if-none-match
  // header, so the server has no reason to answer 304 again, and the result replaces the cached
  // files.
  auto fresh = send_api_request_checked(ApiCaller(ctx), module_request(kind, version, module));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return store_module(dir, digest_file, std::move(fresh->body));
}

CommandResult<std::string> most_common_agent_version(CommandContext& ctx, std::string_view kind) {
  auto summary =
      api_get_json(ctx, fmt::format("/api/v1/agents/summary?kind={}&group_by=version", kind));
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The count comes first in the pair, so comparing two pairs compares counts and looks at the
  // version text only when the counts are equal.
  std::optional<std::pair<std::int64_t, std::string>> best;
  const json::object* root = summary->if_object();
  const json::value* groups = root ? root->if_contains("groups") : nullptr;
  if (groups && groups->is_array())
    for (const auto& group : groups->get_array()) {
      const json::object* g = group.if_object();
      if (!g) continue;
      const json::value* key = g->if_contains("key");
      const json::value* version =
          key && key->is_object() ? key->get_object().if_contains("version") : nullptr;
      // Agents that report no version form a group too, perhaps the largest one; it cannot name a
      // module, so it is passed over.
      if (!version || !version->is_string() || version->get_string().empty()) continue;
      // A count that is absent, fractional, or too large for a signed 64-bit number stays 0. The
      // group remains a candidate and wins only if no other has a higher count.
      std::int64_t count = 0;
      if (const json::value* c = g->if_contains("count")) {
        if (c->is_int64()) count = c->get_int64();
        else if (c->is_uint64() && c->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
          count = static_cast<std::int64_t>(c->get_uint64());
      }
      std::pair<std::int64_t, std::string> candidate{count, std::string(version->get_string())};
      // Versions compare as text and not as numbers: at equal counts "1.9.0" beats "1.30.1",
      // because '9' sorts after '3'.
      if (!best || !(candidate < *best)) best = std::move(candidate);
    }
  // Also reached when the answer has another shape, for example when "groups" is not an array.
  if (!best)
    return command_error(fmt::format("no {} agents to take the version from; give --version", kind));
  return best->second;
}

namespace {

// Samples may be binary, as Parquet files are, so the bytes are taken as they are, without a text
// check.
CommandResult<std::string> read_bytes_arg(const fs::path& path) {
  auto bytes = core::read_whole_file(path);
  if (!bytes) return std::unexpected(make_path_error(path, bytes.error()));
  return std::move(*bytes);
}

CommandResult<std::shared_ptr<wasm::WasmHost>> trial_host(CommandContext& ctx) {
  // Needs a cache directory that is not empty, or this path would be relative to the process's own
  // directory. The commands ensure that by loading the module first.
  const fs::path compiled = ctx.cache_dir / "wasm" / "compiled";
  if (auto made = ensure_private_dir(compiled); !made) return std::unexpected(std::move(made.error()));
  wasm::WasmHostConfig config;
  config.cache_dir = compiled;
  config.timeout = std::chrono::seconds(5);
  // Limits for one trial: 5 seconds, 512 MiB of memory (536,870,912 bytes), and 32 MiB (33,554,432
  // bytes) each for the request and the output.
  config.max_memory = 536'870'912;
  config.max_request = 33'554'432;
  config.max_output = 33'554'432;
  config.module_cache_size = 8;
  auto host = wasm::WasmHost::create(std::move(config));
  if (!host) return command_error(host.error().text());
  return *host;
}

// Runs `work` on a thread of its own and waits for it.
template <class F>
auto on_worker(F work) {
  // Because get() returns only after the work has ended, the work may capture the caller's locals
  // by reference. An exception thrown in it is rethrown here.
  return std::async(std::launch::async, std::move(work)).get();
}

}  // namespace

CommandResult<> run_telegraf_parse_command(const Matches& args, CommandContext& ctx) {
  std::string version;
  if (auto given = args.value("version")) {
    version = *given;
  } else {
    auto chosen = most_common_agent_version(ctx, "telegraf");
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    version = std::move(*chosen);
  }
  api::ParseModuleRequest request;
  request.abi = 1;
  request.parser = args.value("parser").value_or("");
  // Joining keeps an absolute path as it is; only a relative one is taken from the working
  // directory.
  auto config = read_text_file_arg(ctx.working_dir / args.value("config").value_or(""));
  if (!config) return std::unexpected(std::move(config.error()));
  request.config_toml = std::move(*config);
  request.metric_name = args.value("metric_name");
  request.default_time = args.value("time");
  for (const auto& sample : args.all("samples")) {
    auto bytes = read_bytes_arg(ctx.working_dir / sample);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Only the last path component is sent, so "s/a.json" is labelled "a.json", and samples of the
    // same name from two directories share a label. The request is JSON, hence the UTF-8 repair of
    // the name and the base64 of the bytes.
    request.samples.push_back(
        {core::to_valid_utf8(fs::path(sample).filename().string()), core::base64_encode(*bytes)});
  }
  // The parquet parser lives in a module of its own; the other parsers share one.
  auto module = load_tool_wasm_module(ctx, "telegraf", version,
                                      request.parser == "parquet" ? "parsers-parquet" : "parsers");
  if (!module) return std::unexpected(std::move(module.error()));
  auto host = trial_host(ctx);
  if (!host) return std::unexpected(std::move(host.error()));
  auto answer = on_worker([&] { return (*host)->parse_samples(*module, std::move(request)); });
  if (!answer) return command_error(answer.error().text());

  // An answer without results is treated as an empty list, so the summary is still built and
  // printed.
  const std::vector<api::SampleResult> results = answer->results.value_or(std::vector<api::SampleResult>{});
  json::object summary = api::summarize_parse_results(results);
  // Set on the context while the command itself returns success, so the results of the good
  // samples are still printed.
  if (summary.at("errors").as_int64() > 0) ctx.exit_status = 3;

  if (ctx.json) {
    json::array listed;
    for (const auto& result : results) listed.push_back(core::to_json_value(result));
    json::object out;
    out["abi"] = answer->abi;
    out["telegraf_version"] = answer->telegraf_version.value_or("");
    out["results"] = std::move(listed);
    out["summary"] = std::move(summary);
    return print_json_value(ctx, out);
  }
  std::string text;
  for (const auto& result : results) {
    text += fmt::format("# {}\n", result.sample);
    text += result.line_protocol;
    // A newline is added only where the module left it out, and empty line protocol adds no blank
    // line.
    if (!result.line_protocol.empty() && result.line_protocol.back() != '\n') text += "\n";
    for (const auto& w : result.warnings) text += fmt::format("# warning: {}\n", w);
    if (result.error) text += fmt::format("# error: {}\n", *result.error);
  }
  // Notes begin with "#", which line protocol reads as a comment, so they can stand between the
  // metrics.
  text += fmt::format("# telegraf {}: {} metric(s); tags: {}; fields: {}\n",
                      answer->telegraf_version.value_or(""), summary.at("metrics").as_int64(),
                      format_value_cell(summary.at("tag_keys")),
                      format_value_cell(summary.at("field_keys")));
  for (const auto& [key, names] : summary.at("type_conflicts").as_object())
    text += fmt::format("# type conflict: {} is {}\n", std::string_view(key),
                        format_value_cell(names));
  return write_output_bytes(ctx, text);
}

// ------------------------------------------------------------ vector-vrl

td::Result<std::vector<json::object>, std::string> parse_enrichment_table(std::string_view text) {
  // Only a JSON array is taken as JSON. A single object such as {"a":1} goes on to the CSV reader,
  // where it is a header line with no rows.
  if (auto whole = core::read_json(text); whole && whole->is_array()) {
    auto rows = collect_json_table_rows(std::move(whole->get_array()));
    if (!rows) return std::unexpected(rows.error().text());
    return std::move(*rows);
  }
  // Its cells become JSON texts, which are UTF-8.
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("a CSV table is not UTF-8"));
  // Splits at every comma and trims each cell; quotes have no special meaning. "a,,b" gives three
  // cells, the middle one empty, and a trailing comma gives an empty last cell.
  const auto split = [](std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
      const auto comma = line.find(',', start);
      cells.emplace_back(core::trim_white_space(line.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return cells;
  };
  std::optional<std::vector<std::string>> header;
  std::vector<json::object> rows;
  std::size_t data_rows = 0;
  std::size_t start = 0;
  // The bound includes the end of the text, so a last line without a newline and an empty text
  // both pass through the body once and leave by the break.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!core::trim_white_space(line).empty()) {
      if (!header) {
        header = split(line);
      } else {
        const auto cells = split(line);
        // The number in the message counts the header as row 1 and leaves out blank lines. With
        // one good row read, a bad one is 1 + 2 = row 3, even if a blank line stands between them.
        if (cells.size() != header->size())
          return std::unexpected(
              fmt::format("row {}: {} cells for {} columns", data_rows + 2, cells.size(), header->size()));
        json::object row;
        // Cells stay JSON strings, also when they look like numbers. If two columns share a name,
        // the later cell wins.
        for (std::size_t i = 0; i < cells.size(); ++i) row[(*header)[i]] = cells[i];
        rows.push_back(std::move(row));
        ++data_rows;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Only a text with nothing but blank lines fails here; a header alone is a valid table without
  // rows.
  if (!header) return std::unexpected(std::string("an empty table"));
  return rows;
}

CommandResult<> append_events(const fs::path& path, std::string_view text,
                              std::vector<json::value>& events) {
  // The whole text is tried first, so one value spread over several lines is a single event. An
  // array here is unpacked into its elements, whereas an array on its own line among JSON lines
  // stays one event.
  if (auto whole = core::read_json(text)) {
    if (whole->is_array())
      for (auto& e : whole->get_array()) events.push_back(std::move(e));
    else
      events.push_back(std::move(*whole));
    return {};
  }
  std::size_t number = 0, start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // Counted before the blank check, so the number in an error is the line's real position in the
    // file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!core::trim_white_space(line).empty()) {
      auto value = core::read_json(line);
      if (!value)
        return command_error(fmt::format("{}:{}: {}", path.string(), number, value.error().message()));
      events.push_back(std::move(*value));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

CommandResult<> run_vector_vrl_command(const Matches& args, CommandContext& ctx) {
  std::string version;
  if (auto given = args.value("version")) {
    version = *given;
  } else {
    auto chosen = most_common_agent_version(ctx, "vector");
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    version = std::move(*chosen);
  }
  api::VrlModuleRequest request;
  request.abi = 1;
  auto program = read_text_file_arg(ctx.working_dir / args.value("program").value_or(""));
  if (!program) return std::unexpected(std::move(program.error()));
  request.program = std::move(*program);
  for (const auto& file : args.all("events")) {
    const fs::path path = ctx.working_dir / file;
    auto text = read_text_file_arg(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto added = append_events(path, *text, request.events); !added) return added;
  }
  for (const auto& table : args.all("tables")) {
    // The first "=" ends the name, so the file name may contain more of them: "geo=a=b.csv" is the
    // table geo from a=b.csv. A name given twice keeps the later table.
    const auto eq = table.find('=');
    if (eq == std::string::npos)
      return command_error(fmt::format("--table {}: expected NAME=FILE", table));
    auto text = read_text_file_arg(ctx.working_dir / table.substr(eq + 1));
    if (!text) return std::unexpected(std::move(text.error()));
    auto rows = parse_enrichment_table(*text);
    if (!rows) return command_error(fmt::format("--table {}: {}", table, rows.error()));
    request.enrichment_tables[table.substr(0, eq)] = std::move(*rows);
  }
  request.default_time = args.value("time");
  request.timezone = args.value("timezone");
  auto module = load_tool_wasm_module(ctx, "vector", version, "vrl");
  if (!module) return std::unexpected(std::move(module.error()));
  auto host = trial_host(ctx);
  if (!host) return std::unexpected(std::move(host.error()));
  auto answer = on_worker([&] { return (*host)->run_vrl(*module, std::move(request)); });
  if (!answer) return command_error(answer.error().text());

  std::size_t errors = 0;
  for (const auto& r : answer->results)
    if (r.error) ++errors;
  // A program that does not compile may leave no result to count, so that case is tested on its
  // own. An event that was dropped without an error does not change the exit status.
  if (!answer->compiled || errors > 0) ctx.exit_status = 3;
  if (ctx.json) {
    json::value out = core::to_json_value(*answer);
    if (auto* object = out.if_object())
      if (auto* results = object->if_contains("results"); results && results->is_array())
        for (auto& r : results->get_array())
          if (auto* o = r.if_object()) {
            // Gives each result object both keys, with null for one that is absent, so a reader of
            // the JSON need not test for them.
            if (!o->contains("output")) (*o)["output"] = nullptr;
            if (!o->contains("error")) (*o)["error"] = nullptr;
          }
    return print_json_value(ctx, out);
  }
  std::string text = answer->diagnostics_text;
  for (const auto& r : answer->results) {
    // The error is tested apart from these branches, so an aborted event with an error prints both
    // notes. A null output prints no line.
    if (r.dropped)
      text += "# dropped (abort)\n";
    else if (r.output && !r.output->is_null())
      text += core::to_json_text(*r.output) + "\n";
    if (r.error) text += fmt::format("\t# error: {}\n", *r.error);
  }
  text += fmt::format("\t# vector {} (vrl {}): {} event(s), {} error(s)\n", answer->vector_version,
                      answer->vrl_version, answer->results.size(), errors);
  return write_output_bytes(ctx, text);
}

}  // namespace td::commands
