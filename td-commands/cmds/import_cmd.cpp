/*
 * Converts configurations of other agents into layers and writes them into the working copy.
 * run_import_command finds the working copy, turns the arguments into options, picks an importer
 * by the subcommand name and passes the layers to write_imported_layers, which checks the paths,
 * writes the files and prints a summary. Conversion ends before the first write, so input that
 * can't be read or converted leaves the working copy as it was. The hiera kind has its own options
 * and skips the shared ones; only telegraf can compare its layers with a second, local set.
 */
#include "td-commands/cmds/import_cmd.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-alloy/import.hpp"
#include "td-commands/args.hpp"
#include "td-commands/output.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/file_read.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-elastic/import.hpp"
#include "td-logstash/import.hpp"
#include "td-spec/canonical.hpp"
#include "td-spec/file/read.hpp"
#include "td-telegraf/hiera.hpp"
#include "td-telegraf/import.hpp"
#include "td-vector/import.hpp"

namespace td::commands {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Names on disk can hold bytes that are not UTF-8, so they are made valid before they serve as
// source names; the files are still opened by their own paths.
std::string path_text(const fs::path& path) {
  std::string text = path.generic_string();
  if (!core::is_valid_utf8(text)) text = core::to_valid_utf8(text);
  return text;
}

// The whole file as UTF-8; "reading {path}: {cause}" otherwise.
CommandResult<std::string> read_config_file(const fs::path& path) {
  auto read = core::read_whole_file(path);
  if (!read) return command_error(fmt::format("reading {}: {}", path.string(), read.error().message()));
  std::string out = std::move(*read);
  if (!core::is_valid_utf8(out))
    return command_error(fmt::format("reading {}: not valid UTF-8", path.string()));
  return out;
}

std::unexpected<CommandError> from(const td::Error& error) { return command_error(error.message); }

// False on an error as well, so callers handle a path that doesn't exist as a directory and fail
// there with their own message.
bool is_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // links followed
}

// The regular files of `dir` in byte order of their names; nothing, and
// `ec` set, when it cannot be listed. An entry that cannot be read is
// skipped and the listing goes on.
std::vector<fs::path> listed_files(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
    if (step) continue;
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) out.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting makes the order of the imports repeatable.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

CommandResult<spec::ImportOptions> build_import_options(const Matches& args) {
  spec::ImportOptions options;
  options.owner = args.value("owner").value_or("admins");
  options.directory = args.value("prefix").value_or("layers/imported");
  if (auto selector = args.value("selector")) {
    auto parsed = parse_selector_arg(*selector);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    options.selector = json::value(core::selector_to_json(*parsed));
  }
  if (auto precedence = args.value("precedence")) {
    // stoll throws both for text without a number and for a number out of range, such as
    // 99999999999999999999; either one becomes a usage error.
    try {
      options.precedence = std::stoll(*precedence);
    } catch (const std::exception&) {
      return usage_error(fmt::format("--precedence {}: not a whole number", *precedence));
    }
  }
  return options;
}

CommandResult<> write_imported_layers(CommandContext& ctx, const WorkingCopy& copy,
                                      const std::vector<spec::ImportResult>& layers) {
  // Every path an importer produced is a repository path (no "..", no
  // dot-directory such as .taldrin, nothing absolute) before one is written.
  for (const auto& layer : layers) {
    // Layers and the files that go with them are checked in a loop of their own, so a bad path in
    // the last layer keeps the first from being written too.
    if (!spec::is_valid_spec_path(layer.path))
      return command_error(fmt::format("{}: not a valid spec path", layer.path));
    for (const auto& file : layer.files)
      if (!spec::is_valid_spec_path(file.path))
        return command_error(fmt::format("{}: not a valid spec path", file.path));
  }
  // A failed write ends the command at once: files written before it stay, and no summary is
  // printed.
  for (const auto& layer : layers) {
    if (auto w = write_spec_file(copy.root, layer.path, layer.content); !w) return w;
    for (const auto& file : layer.files)
      if (auto w = write_spec_file(copy.root, file.path, file.content); !w) return w;
  }
  if (ctx.json) {
    json::array items;
    for (const auto& layer : layers) {
      json::object item;
      item["source"] = layer.source;
      item["path"] = layer.path;
      // Instances and secrets are listed one by one only in this form; the text form gives the
      // number of instances and leaves secrets out.
      json::array instances, files, secrets, warnings;
      for (const auto& i : layer.instances) instances.emplace_back(i);
      for (const auto& f : layer.files) files.emplace_back(f.path);
      for (const auto& s : layer.secrets) secrets.emplace_back(s);
      for (const auto& w : layer.warnings) warnings.emplace_back(w);
      item["instances"] = std::move(instances);
      item["files"] = std::move(files);
      item["secrets"] = std::move(secrets);
      item["warnings"] = std::move(warnings);
      items.push_back(std::move(item));
    }
    return print_json_value(ctx, json::object{{"items", std::move(items)}});
  }
  for (const auto& layer : layers) {
    std::string text = fmt::format("{} \u2192 {} ({} instance(s))\n", layer.source, layer.path,
                                   layer.instances.size());
    for (const auto& f : layer.files) text += fmt::format("  + {}\n", f.path);
    for (const auto& w : layer.warnings) text += fmt::format("  warning: {}\n", w);
    if (auto w = write_output_bytes(ctx, text); !w) return w;
  }
  return {};
}

// Two sources can arrive at the same layer path, and both would then be written to one place. The
// results go back by index, so the helper must keep the length and order of the list.
void make_paths_unique(std::vector<spec::ImportResult>& layers) {
  std::vector<std::string> paths;
  for (const auto& layer : layers) paths.push_back(layer.path);
  spec::make_import_paths_unique(paths);
  for (std::size_t i = 0; i < layers.size(); ++i) layers[i].path = std::move(paths[i]);
}

// A file given alone is taken whatever its name; from a directory, names ending in ~ are skipped,
// a common mark of editor backups.
CommandResult<std::vector<spec::ImportResult>> import_logstash_path(
    const fs::path& path, const spec::ImportOptions& options, bool escapes) {
  std::vector<std::pair<std::string, fs::path>> files;
  if (is_file_followed(path)) {
    files.emplace_back(path_text(path.filename()), path);
  } else {
    std::error_code ec;
    auto listed = listed_files(path, ec);
    if (ec) return command_error(fmt::format("reading {}: {}", path.string(), ec.message()));
    for (const auto& file : listed)
      if (!file.filename().string().ends_with("~"))
        files.emplace_back(path_text(file.filename()), file);
    if (files.empty()) return command_error(fmt::format("{}: no config files", path.string()));
  }
  // One run object is handed to the import of each file in turn, so the files share what it holds;
  // creating it inside the loop would make each file start anew.
  logstash::LogstashImportRun run;
  std::vector<spec::ImportResult> out;
  for (const auto& [name, file] : files) {
    auto text = read_config_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto layer = logstash::import_logstash_config(run, name, *text, options, escapes);
    if (!layer) return from(layer.error());
    auto document = spec::build_imported_layer_document(std::move(*layer), options);
    if (!document) return from(document.error());
    out.push_back(std::move(*document));
  }
  return out;
}

CommandResult<std::map<std::string, std::string, std::less<>>> facts_of(const Matches& args) {
  std::map<std::string, std::string, std::less<>> facts;
  for (const auto& value : args.all("facts")) {
    // The first = splits, so a label may hold one itself: "os = a=b" gives os and a=b after
    // trimming. A variable given twice keeps its last label.
    const auto eq = value.find('=');
    if (eq == std::string::npos) return usage_error(fmt::format("--fact {}: expected VAR=LABEL", value));
    facts[std::string(core::trim_white_space(std::string_view(value).substr(0, eq)))] =
        std::string(core::trim_white_space(std::string_view(value).substr(eq + 1)));
  }
  return facts;
}

}  // namespace

CommandResult<std::vector<spec::ImportResult>> import_telegraf_path(
    const fs::path& path, const spec::ImportOptions& options) {
  // Keyed by source name, so layers come out in byte order of the relative paths: a.conf,
  // telegraf.d/b.conf, z.conf.
  std::map<std::string, fs::path> set;
  if (is_file_followed(path)) {
    set.emplace(path_text(path.filename()), path);
  } else {
    for (const fs::path& dir : {path, path / "telegraf.d"}) {
      std::error_code ec;
      // The error code is not looked at: a directory without telegraf.d adds nothing, and a path
      // that can't be listed ends at the message for an empty set.
      for (const auto& file : listed_files(dir, ec)) {
        if (file.extension() != ".conf") continue;
        // Relative to the given directory, so b.conf and telegraf.d/b.conf stay two entries.
        std::string source = path_text(file.lexically_relative(path));
        std::replace(source.begin(), source.end(), '\\', '/');
        set.emplace(std::move(source), file);
      }
    }
    if (set.empty()) return command_error(fmt::format("no *.conf files in {}", path.string()));
  }
  std::vector<spec::ImportResult> out;
  const telegraf::TelegrafImportConverter converter;
  for (const auto& [source, file] : set) {
    auto text = read_config_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto layer = spec::import_configuration(converter, source, *text, options);
    if (!layer) return from(layer.error());
    out.push_back(std::move(*layer));
  }
  make_paths_unique(out);
  return out;
}

void report_side_by_side_inputs(std::vector<spec::ImportResult>& layers,
                                const std::vector<spec::ImportResult>& local) {
  // Cuts a key before its second dot: in inputs.cpu.0 the dots are at 6 and 10, which gives
  // inputs.cpu. A key with fewer dots stays whole. Instances of one plugin thus match whatever
  // follows its name.
  const auto plugin_key = [](std::string_view key) {
    const auto first = key.find('.');
    const auto second = first == std::string_view::npos ? first : key.find('.', first + 1);
    return std::string(key.substr(0, second));
  };
  for (auto& layer : layers)
    for (const auto& instance : layer.instances) {
      if (instance.size() <= 6 || !instance.starts_with("inputs.")) continue;
      const std::string plugin = plugin_key(instance);
      std::string sources;
      // any_of adds a local layer once even if it has several instances of the plugin, giving a
      // list such as a.conf, telegraf.d/b.conf.
      for (const auto& other : local)
        if (std::any_of(other.instances.begin(), other.instances.end(),
                        [&](const std::string& k) { return plugin_key(k) == plugin; }))
          sources += (sources.empty() ? "" : ", ") + other.source;
      if (!sources.empty())
        layer.warnings.push_back(fmt::format(
            "{}: {} is also in the local directory ({}); side by side, Telegraf runs both",
            instance, plugin, sources));
    }
}

CommandResult<> run_import_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& kind = matches.sub_name;
  // Looked up before any input is read, since each kind ends by writing under its root.
  auto copy = require_working_copy(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));

  if (kind == "hiera") {
    auto facts = facts_of(args);
    if (!facts) return std::unexpected(std::move(facts.error()));
    telegraf::HieraImportOptions options;
    options.owner = args.value("owner").value_or("admins");
    options.prefix = args.value("prefix").value_or("layers/hiera");
    options.fact_map = std::move(*facts);
    // std::filesystem lets an absolute right-hand path replace the left one, so an absolute dir is
    // used as given and a relative one is resolved against the working directory.
    auto imported =
        telegraf::import_hiera_hierarchy(ctx.working_dir / args.value("dir").value_or(""), options);
    if (!imported) return command_error(imported.error().display());
    // These warnings concern the whole hierarchy, while the summary prints warnings per layer, so
    // they join the first one; front() needs a list that is not empty.
    if (!imported->layers.empty())
      for (auto& w : imported->warnings) imported->layers.front().warnings.push_back(std::move(w));
    return write_imported_layers(ctx, *copy, imported->layers);
  }

  auto options = build_import_options(args);
  if (!options) return std::unexpected(std::move(options.error()));
  std::vector<spec::ImportResult> layers;
  if (kind == "telegraf") {
    auto imported = import_telegraf_path(ctx.working_dir / args.value("dir").value_or(""), *options);
    if (!imported) return std::unexpected(std::move(imported.error()));
    // The local set is read only to be compared: it adds warnings to the imported layers and is
    // then dropped, not written. This has to happen before the imported layers are moved away
    // below.
    if (auto local = args.value("local")) {
      auto others = import_telegraf_path(ctx.working_dir / *local, *options);
      if (!others) return std::unexpected(std::move(others.error()));
      report_side_by_side_inputs(*imported, *others);
    }
    layers = std::move(*imported);
  } else {
    // The vector and logstash importers return a list of layers, the alloy and beats ones a single
    // layer, hence assignment in the first two branches and push_back in the others.
    const fs::path input = ctx.working_dir / args.value("path").value_or("");
    if (kind == "vector") {
      auto imported = vector::import_vector_config_path(input, *options);
      if (!imported) return command_error(imported.error());
      layers = std::move(*imported);
    } else if (kind == "logstash") {
      auto imported = import_logstash_path(input, *options, args.flag("escapes"));
      if (!imported) return std::unexpected(std::move(imported.error()));
      layers = std::move(*imported);
    } else if (kind == "alloy") {
      auto imported = alloy::import_alloy_path(input.string(), *options);
      if (!imported) return from(imported.error());
      layers.push_back(std::move(*imported));
    } else if (kind == "filebeat" || kind == "winlogbeat") {
      auto imported = elastic::import_beats_config_path(
          kind == "filebeat" ? elastic::BeatsKind::filebeat : elastic::BeatsKind::winlogbeat, input,
          *options);
      if (!imported) return from(imported.error());
      layers.push_back(std::move(*imported));
    } else {
      return usage_error(fmt::format("unknown import kind {}", kind));
    }
  }
  return write_imported_layers(ctx, *copy, layers);
}

}  // namespace td::commands
