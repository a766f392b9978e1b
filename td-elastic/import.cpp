/*
 * Turns Filebeat and Winlogbeat configurations into a layer of Elastic Agent inputs, with a Route
 * document per imported output and a Secret document per credential. A path is first resolved to
 * source files, and each file is parsed into one JSON object. The output conversion and then the
 * input conversion take the settings they know out of that shared object, so what remains at the
 * end can be reported as not imported. import_beats_files merges the results and writes the
 * documents. Warnings gather in one vector along the way, while an error ends the whole import.
 */
#include "td-elastic/import.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "td-core/unicode.hpp"
#include "td-elastic/values.hpp"

namespace td::elastic {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// An output of another type is reported and leaves the file without a route.
constexpr std::array<std::string_view, 3> kOutputTypes = {"elasticsearch", "logstash", "kafka"};
constexpr std::array<std::string_view, 4> kDataStreamSettings = {"index", "indices", "template",
                                                                 "ilm"};
// Dotted paths inside the output's settings. Each one found is replaced by a reference to a
// Secret.
constexpr std::array<std::string_view, 5> kCredentialKeys = {
    "password", "api_key", "ssl.key_passphrase", "sasl.password", "token"};

// Input types that pass without remark. Other types are kept as well, but with a warning; `log` is
// converted before this list is consulted.
constexpr std::array<std::string_view, 14> kKeptInputTypes = {
    "journald",      "winlog",   "filestream", "syslog", "tcp",    "udp",        "unix",
    "http_endpoint", "httpjson", "cel",        "kafka",  "aws-s3", "gcp-pubsub", "azure-eventhub"};

// Pairs of a log option and the dotted path that its value moves to in the filestream input. For
// example, the value of `close_eof` is set at `close.reader.on_eof`.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kLogRenames = {{
    {"exclude_files", "prospector.scanner.exclude_files"},
    {"recursive_glob.enabled", "prospector.scanner.recursive_glob"},
    {"symlinks", "prospector.scanner.symlinks"},
    {"scan_frequency", "prospector.scanner.check_interval"},
    {"close_inactive", "close.on_state_change.inactive"},
    {"close_renamed", "close.on_state_change.renamed"},
    {"close_removed", "close.on_state_change.removed"},
    {"close_eof", "close.reader.on_eof"},
    {"close_timeout", "close.reader.after_interval"},
    {"harvester_buffer_size", "buffer_size"},
    {"max_bytes", "message_max_bytes"},
    {"backoff", "backoff.init"},
    {"max_backoff", "backoff.max"},
}};

// Options that move to the filestream input under the same name. An option that neither this list
// nor the conversion steps before it take is still kept, but with a warning.
constexpr std::array<std::string_view, 16> kKeptLogOptions = {"id",
                                                              "paths",
                                                              "encoding",
                                                              "include_lines",
                                                              "exclude_lines",
                                                              "ignore_older",
                                                              "clean_inactive",
                                                              "clean_removed",
                                                              "harvester_limit",
                                                              "fields",
                                                              "fields_under_root",
                                                              "tags",
                                                              "processors",
                                                              "pipeline",
                                                              "keep_null",
                                                              "publisher_pipeline"};

constexpr std::array<std::string_view, 6> kJsonOptions = {
    "overwrite_keys", "add_error_key", "message_key",
    "expand_keys",    "document_id",   "ignore_decoding_error"};

constexpr std::array<std::string_view, 8> kMultilineOptions = {
    "pattern", "negate",        "match",       "max_lines",
    "timeout", "flush_pattern", "count_lines", "skip_newline"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Holds for the boolean true alone. A missing setting counts as false, and so does a quoted
// "true", which is a string.
bool is_true(const std::optional<json::value>& value) {
  return value && value->is_bool() && value->get_bool();
}

std::string slug(std::string_view text) { return spec::slugify_object_name(text); }

// Drops the directory and the last extension: `conf/web.prod.yml` gives `web.prod`. File names can
// hold arbitrary bytes, so the result is made valid UTF-8 before it goes into names and messages.
std::string stem_of(std::string_view name) {
  return core::to_valid_utf8(fs::path(std::string(name)).stem().string());
}

// The slug of the name's stem, or of the kind name when it has none.
std::string file_slug(BeatsKind kind, std::string_view name) {
  const auto stem = stem_of(name);
  return slug(stem.empty() ? beats_kind_name(kind) : std::string_view(stem));
}

td::Error failure(std::string code, std::string message) {
  return td::Error{std::move(code), std::move(message)};
}

td::Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(failure(
        "import.read", fmt::format("reading {}: {}", path.string(),
                                   std::error_code(errno, std::generic_category()).message())));
  std::ostringstream buffer;
  // For an empty file this sets failbit on `buffer`, as no character was inserted. That state is
  // not consulted, so an empty file reads as empty text.
  buffer << in.rdbuf();
  if (in.bad())
    return std::unexpected(
        failure("import.read", fmt::format("reading {}: read failed", path.string())));
  std::string text = buffer.str();
  // Invalid content is refused, unlike an invalid file name, which is converted.
  if (!core::is_valid_utf8(text))
    return std::unexpected(failure(
        "import.read", fmt::format("reading {}: stream did not contain valid UTF-8", path.string())));
  return text;
}

// ---- inputs

struct InputRecord {
  // The name of the file that lists the input, used in its warnings. For an input from an external
  // file it differs from the main configuration's name.
  std::string origin;
  json::value value;
};

// `value` must be an array; the callers check this first. Elements that are not objects are passed
// on too, so that convert_beats_inputs can report them by number. With `winlog` set, the type is
// written into each object, because an input without a type is later taken for a log input.
void collect_records(json::value value, std::string_view origin, std::vector<InputRecord>& out,
                     bool winlog) {
  for (auto& element : value.get_array()) {
    if (winlog && element.is_object()) element.get_object().insert_or_assign("type", "winlog");
    out.push_back({std::string(origin), std::move(element)});
  }
}

// Accepts both forms of the setting: a list of modules, each named by its `module` entry, or a
// table with the `path` of a module directory. Without a text path the warning names `modules.d`.
void warn_modules(const std::optional<json::value>& modules, std::string_view file_name,
                  std::vector<std::string>& warnings) {
  if (!modules) return;
  std::vector<std::string> names;
  if (modules->is_array()) {
    for (const auto& element : modules->get_array()) {
      if (!element.is_object()) continue;
      const auto* module = element.get_object().if_contains("module");
      if (module != nullptr && module->is_string()) names.emplace_back(module->get_string());
    }
  } else {
    const json::value* path =
        modules->is_object() ? modules->get_object().if_contains("path") : nullptr;
    names.emplace_back(path != nullptr && path->is_string() ? std::string(path->get_string())
                                                            : std::string("modules.d"));
  }
  for (const auto& name : names)
    warnings.push_back(fmt::format(
        "{}: module {} needs its Elastic integration package; not imported", file_name, name));
}

// Moves a parser's options in list order and warns about the rest.
template <std::size_t N>
void move_parser_options(json::object& from, json::object& parser,
                         const std::array<std::string_view, N>& options, std::string_view label,
                         std::string_view section, std::string_view parser_name,
                         std::vector<std::string>& warnings) {
  // Taking an option removes it from `from`, so the loop after this one sees just the options that
  // the list lacks.
  for (auto option : options)
    if (auto value = take_dotted(from, option)) parser.insert_or_assign(option, std::move(*value));
  for (const auto& left : from)
    warnings.push_back(fmt::format("{}: {}.{} has no {} parser equivalent; not imported", label,
                                   section, std::string_view(left.key()), parser_name));
}

// Empties `old` step by step: parsers first, then renamed options, options without an equivalent,
// options kept by name, and last the unknown ones. A newly supported option has to be taken before
// the final loop, or it is reported as unknown.
json::object log_to_filestream(json::object old, std::string_view label,
                               std::vector<std::string>& warnings) {
  warnings.push_back(fmt::format(
      "{}: log converted to filestream; files are read again from the start unless their state "
      "is migrated",
      label));
  json::array parsers;
  if (auto js = take_dotted(old, "json"); js && js->is_object()) {
    auto& table = js->get_object();
    // Taken before the other options are moved, since it would otherwise be reported as having no
    // ndjson equivalent. True gives the empty target, which places the decoded keys at the top
    // level of the event; otherwise they go under `json`.
    const bool under_root = is_true(take_dotted(table, "keys_under_root"));
    json::object parser;
    parser["target"] = under_root ? "" : "json";
    move_parser_options(table, parser, kJsonOptions, label, "json", "ndjson", warnings);
    parsers.push_back(json::object{{"ndjson", std::move(parser)}});
  }
  if (auto ml = take_dotted(old, "multiline"); ml && ml->is_object()) {
    auto& table = ml->get_object();
    json::object parser;
    auto type = take_dotted(table, "type");
    // Without a stated type the parser is of type `pattern`; a stated one is passed on unchanged.
    // Taking it first keeps it out of the warnings for leftover options.
    parser["type"] = type ? std::move(*type) : json::value("pattern");
    move_parser_options(table, parser, kMultilineOptions, label, "multiline", "multiline",
                        warnings);
    // Filestream applies its parsers in list order, so ndjson comes before multiline when the
    // input has both.
    parsers.push_back(json::object{{"multiline", std::move(parser)}});
  }
  json::object stream;
  if (!parsers.empty()) stream["parsers"] = std::move(parsers);
  for (const auto& [from, to] : kLogRenames)
    if (auto value = take_dotted(old, from)) set_dotted(stream, to, std::move(*value));
  // The mere presence of this option brings the warning, whatever its value. tail_files warns just
  // when it is true, because false asks for nothing that is lost.
  if (take_dotted(old, "backoff_factor"))
    warnings.push_back(
        fmt::format("{}: backoff_factor has no filestream equivalent; not imported", label));
  if (is_true(take_dotted(old, "tail_files")))
    warnings.push_back(fmt::format(
        "{}: tail_files has no filestream equivalent (ignore_inactive comes closest); not "
        "imported",
        label));
  for (auto option : kKeptLogOptions)
    if (auto value = take_dotted(old, option)) stream.insert_or_assign(option, std::move(*value));
  // Just the values are moved out; the keys stay in `old`, so the loop can go on over it.
  for (auto& left : old) {
    warnings.push_back(fmt::format("{}: {} is not a known log option; kept as is, check it", label,
                                   std::string_view(left.key())));
    stream.insert_or_assign(left.key(), std::move(left.value()));
  }
  return stream;
}

}  // namespace

std::string_view beats_kind_name(BeatsKind kind) {
  return kind == BeatsKind::filebeat ? "filebeat" : "winlogbeat";
}

// Copies the entries in table order and leaves out objects with `enabled: false`. An entry counts
// as enabled when it has no such setting, when the setting is not a boolean, or when the entry is
// not an object. {elasticsearch: {enabled: false}, kafka: {}} gives just kafka.
std::vector<std::pair<std::string, json::value>> enabled_entries(const json::object& table) {
  std::vector<std::pair<std::string, json::value>> out;
  for (const auto& entry : table) {
    if (entry.value().is_object()) {
      const auto* enabled = entry.value().get_object().if_contains("enabled");
      if (enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) continue;
    }
    out.emplace_back(std::string(entry.key()), entry.value());
  }
  return out;
}

// Takes `output` out of `config`, so that convert_beats_inputs does not report it as left over.
// The first enabled output is converted. When there is none, or it cannot be used, the result
// holds no output and no secrets.
ConvertedOutput convert_beats_output(json::object& config, std::string_view file_name,
                                     std::string_view route_name,
                                     std::vector<std::string>& warnings) {
  ConvertedOutput result;
  auto output = take_dotted(config, "output");
  // Gives `result` away, so a call has to be followed at once by a return. The calls all come
  // before anything is stored in it.
  const auto none = [&] {
    warnings.push_back(
        fmt::format("{}: no output imported; attach a route to the layer", file_name));
    return std::move(result);
  };
  if (!output || !output->is_object()) return none();
  auto entries = enabled_entries(output->get_object());
  if (entries.empty()) return none();
  if (entries.size() > 1)
    warnings.push_back(fmt::format("{}: {} enabled outputs; only {} is imported", file_name,
                                   entries.size(), entries.front().first));
  // These refer to the copy that enabled_entries made, so the edits to the settings do not reach
  // `config`.
  auto& [type, value] = entries.front();
  if (!one_of(kOutputTypes, type)) {
    warnings.push_back(
        fmt::format("{}: output.{} is not an Elastic Agent output; not imported", file_name, type));
    return none();
  }
  if (!value.is_object()) return none();
  auto& settings = value.get_object();
  // stable_erase keeps the order of the remaining settings, where a plain erase would move the
  // last one into the gap.
  if (auto it = settings.find("enabled"); it != settings.end()) settings.stable_erase(it);
  for (auto key : kDataStreamSettings) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    settings.stable_erase(it);
    warnings.push_back(
        fmt::format("{}: output.{}.{} is not imported: Elastic Agent writes data streams",
                    file_name, type, key));
  }
  // Secret names use underscores throughout: route `imported-web` and key `ssl.key_passphrase`
  // give `imported_web_ssl_key_passphrase`.
  std::string route_part(route_name);
  std::replace(route_part.begin(), route_part.end(), '-', '_');
  std::replace(route_part.begin(), route_part.end(), '.', '_');
  for (auto key : kCredentialKeys) {
    auto credential = take_dotted(settings, key);
    if (!credential) continue;
    std::string key_part(key);
    std::replace(key_part.begin(), key_part.end(), '.', '_');
    auto secret = fmt::format("{}_{}", route_part, key_part);
    // This affects just the wording of the warning. A literal and a `${...}` reference are both
    // replaced, and the old value is written neither to the output nor to the warning.
    const bool reference =
        credential->is_string() && std::string_view(credential->get_string()).starts_with("${");
    warnings.push_back(fmt::format(
        "{}: output.{}.{} ({}) is now Secret {}: set its value", file_name, type, key,
        reference ? "a keystore or environment reference" : "a value in the file", secret));
    // Puts a reference back at the path the credential was taken from, so the output still shows
    // where the secret belongs.
    set_dotted(settings, key, json::object{{"secretRef", secret}});
    result.secrets.push_back(std::move(secret));
  }
  json::object table;
  // Set first so that the type leads the table, followed by the remaining settings in file order.
  table["type"] = type;
  for (auto& setting : settings) table.insert_or_assign(setting.key(), std::move(setting.value()));
  result.output = ImportedOutput{std::string(route_name), std::move(table)};
  return result;
}

// Returns the layer's instances, keyed `inputs.<key>`. It must run after convert_beats_output on
// the same `config`, since whatever is still there after the known input settings are taken is
// reported as not imported. `file.source` must not be null.
td::Result<json::object> convert_beats_inputs(json::object& config, const BeatsInputFile& file,
                                              std::vector<std::string>& warnings) {
  const std::string_view file_name = file.source->name;

  json::array processors;
  if (auto fields = take_dotted(config, "fields")) {
    if (fields->is_object()) {
      // fields_under_root is taken just when `fields` is a table; otherwise it stays in `config`
      // and is reported. True empties the target, so the fields land at the top level of the
      // event.
      const bool under_root = is_true(take_dotted(config, "fields_under_root"));
      processors.push_back(
          json::object{{"add_fields", json::object{{"target", under_root ? "" : "fields"},
                                                   {"fields", std::move(*fields)}}}});
    }
  }
  if (auto tags = take_dotted(config, "tags"); tags && tags->is_array())
    processors.push_back(json::object{{"add_tags", json::object{{"tags", std::move(*tags)}}}});
  // The file's own processors come after those made from `fields` and `tags`. Processors run in
  // order, so they can work on what those two added.
  if (auto own = take_dotted(config, "processors"); own && own->is_array())
    for (auto& p : own->get_array()) processors.push_back(std::move(p));

  std::vector<InputRecord> records;
  if (file.kind == BeatsKind::winlogbeat) {
    if (auto logs = take_dotted(config, "winlogbeat.event_logs"); logs && logs->is_array())
      collect_records(std::move(*logs), file_name, records, true);
  } else {
    if (auto inputs = take_dotted(config, "filebeat.inputs"); inputs && inputs->is_array())
      collect_records(std::move(*inputs), file_name, records, false);
    if (auto external = take_dotted(config, "filebeat.config.inputs");
        external && external->is_object()) {
      // The caller supplies the external files, as the conversion does not look at the disk. If it
      // supplied none, the setting is reported with its path.
      if (!file.source->config_inputs.empty()) {
        for (const auto& input_file : file.source->config_inputs) {
          // A file that does not parse ends the import, whereas one that parses to something other
          // than a list is skipped with a warning.
          auto value = parse_beats_yaml(input_file.name, input_file.text);
          if (!value) return std::unexpected(failure("import.parse", std::move(value.error())));
          if (!value->is_array())
            warnings.push_back(fmt::format("{}: not a list of inputs; skipped", input_file.name));
          else
            collect_records(std::move(*value), input_file.name, records, false);
        }
      } else {
        const auto* path = external->get_object().if_contains("path");
        warnings.push_back(fmt::format(
            "{}: filebeat.config.inputs ({}) are not imported; import the directory", file_name,
            path != nullptr && path->is_string() ? std::string_view(path->get_string()) : "?"));
      }
    }
    // Taking both module settings here also keeps the loop over the leftovers from reporting them
    // again.
    warn_modules(take_dotted(config, "filebeat.modules"), file_name, warnings);
    warn_modules(take_dotted(config, "filebeat.config.modules"), file_name, warnings);
  }

  // Names leftovers one level down where it can: {logging: {level: info}} is reported as
  // `logging.level`. A scalar, a list or an empty table is reported by its own key.
  for (const auto& entry : config) {
    if (entry.value().is_object() && !entry.value().get_object().empty()) {
      for (const auto& inner : entry.value().get_object())
        warnings.push_back(fmt::format("{}: {}.{} is not imported", file_name,
                                       std::string_view(entry.key()),
                                       std::string_view(inner.key())));
    } else {
      warnings.push_back(
          fmt::format("{}: {} is not imported", file_name, std::string_view(entry.key())));
    }
  }

  json::object instances;
  std::size_t number = 0;
  for (auto& record : records) {
    // Counted before the checks, so skipped inputs use up a number too. Numbering runs on across
    // the main file and its external input files.
    ++number;
    if (!record.value.is_object()) {
      warnings.push_back(
          fmt::format("{}: input {} is not a table; skipped", record.origin, number));
      continue;
    }
    auto& table = record.value.get_object();
    // Taken out so that the type does not end up inside the stream; it is set on the enclosing
    // options instead. A missing or non-text type means `log`.
    auto type_value = take_dotted(table, "type");
    std::string type = type_value && type_value->is_string() ? std::string(type_value->get_string())
                                                             : std::string("log");

    std::string key;
    // `name` is used just when there is no `id` at all. If the chosen entry is not text or its
    // slug is empty, type and number make the key: a tcp input in third place becomes `tcp-3`.
    const json::value* naming = table.if_contains("id");
    if (naming == nullptr) naming = table.if_contains("name");
    // The slug is stored as a string of its own, because the takes that follow change `table` and
    // `naming` points into it.
    if (naming != nullptr && naming->is_string()) key = slug(naming->get_string());
    if (key.empty()) key = fmt::format("{}-{}", slug(type), number);
    // Two files can each have a `tcp-3`. The prefix keeps them apart, as in `web-tcp-3` and
    // `db-tcp-3`.
    if (file.several_files) key = fmt::format("{}-{}", file.slug, key);
    const auto label = fmt::format("{}: input {}", record.origin, key);

    // Taken whatever its value, since `enabled: true` would otherwise reach the stream or be
    // reported as an unknown log option.
    auto enabled = take_dotted(table, "enabled");
    if (enabled && enabled->is_bool() && !enabled->get_bool()) {
      warnings.push_back(fmt::format("{} is disabled; not imported", label));
      continue;
    }
    if (take_dotted(table, "index"))
      warnings.push_back(
          fmt::format("{}: index is not imported: Elastic Agent writes data streams", label));

    json::object stream;
    if (type == "log") {
      stream = log_to_filestream(std::move(table), label, warnings);
      type = "filestream";
    } else {
      if (type == "winlog")
        (void)take_dotted(table, "id");
      else if (!one_of(kKeptInputTypes, type))
        warnings.push_back(
            fmt::format("{}: input type {} kept as is; Elastic Agent may not run it", label, type));
      stream = std::move(table);
    }
    // Replaces the input's own id. `type` is already the converted one here, so a log input with
    // the key `nginx` gets `filestream-nginx`.
    stream.insert_or_assign("id", fmt::format("{}-{}", type, key));

    json::object options;
    options["type"] = type;
    options["streams"] = json::array{std::move(stream)};
    // Copied rather than moved, because the following instances need the same processors.
    if (!processors.empty()) options["processors"] = processors;
    // Set just when the file's output was imported; the name must match that of the Route
    // document.
    if (file.route) options["use_output"] = *file.route;
    instances.insert_or_assign(fmt::format("inputs.{}", key),
                               json::object{{"options", std::move(options)}});
  }
  return instances;
}

td::Result<ConvertedBeatsFile> convert_beats_file(BeatsKind kind, const BeatsSourceFile& file,
                                                  bool several_files,
                                                  std::vector<std::string>& warnings) {
  auto value = parse_beats_yaml(file.name, file.text);
  if (!value) return std::unexpected(failure("import.parse", std::move(value.error())));
  if (!value->is_object())
    return std::unexpected(
        failure("import.parse", fmt::format("{}: the top level is not a table", file.name)));
  auto& config = value->get_object();
  const auto slug = file_slug(kind, file.name);
  const auto route = fmt::format("imported-{}", slug);

  ConvertedBeatsFile converted;
  // The output goes first: the inputs need to know whether there is a route to name, and their
  // leftover warnings must not include `output`.
  auto output = convert_beats_output(config, file.name, route, warnings);
  converted.output = std::move(output.output);
  converted.secrets = std::move(output.secrets);

  BeatsInputFile input_file;
  input_file.kind = kind;
  input_file.source = &file;
  input_file.slug = slug;
  input_file.several_files = several_files;
  if (converted.output) input_file.route = converted.output->name;
  auto instances = convert_beats_inputs(config, input_file, warnings);
  if (!instances) return std::unexpected(std::move(instances.error()));
  converted.instances = std::move(*instances);
  return converted;
}

// Converts the files in the given order and writes one layer for them together, then the routes,
// then the secrets. The first error ends the import and discards what was converted so far.
td::Result<spec::ImportResult> import_beats_files(BeatsKind kind, std::string_view base_name,
                                                  const std::vector<BeatsSourceFile>& files,
                                                  const spec::ImportOptions& options) {
  const bool several = files.size() > 1;
  std::vector<std::string> warnings;
  json::object instances;
  std::vector<ImportedOutput> outputs;
  std::vector<std::string> secrets;
  for (const auto& file : files) {
    auto converted = convert_beats_file(kind, file, several, warnings);
    if (!converted) return std::unexpected(std::move(converted.error()));
    for (auto& instance : converted->instances) {
      // The slug prefix does not rule this out: `web.yml` and `web.yaml` share the slug `web`, so
      // equally named inputs in them meet here.
      if (instances.contains(instance.key()))
        warnings.push_back(fmt::format("{}: {} appears twice; the later one is kept", file.name,
                                       std::string_view(instance.key())));
      instances.insert_or_assign(instance.key(), std::move(instance.value()));
    }
    if (converted->output) outputs.push_back(std::move(*converted->output));
    for (auto& secret : converted->secrets) secrets.push_back(std::move(secret));
  }
  // An output alone is not enough. A configuration without a single importable input fails even if
  // its output could be converted.
  if (instances.empty())
    return std::unexpected(
        failure("import.empty", fmt::format("{}: no inputs to import", base_name)));

  std::string source;
  for (const auto& file : files) source += (source.empty() ? "" : ", ") + file.name;

  spec::ImportedLayer layer;
  // A group without a name (a path ending in "..") is named after the beat.
  layer.name = fmt::format("imported-{}", slug(base_name.empty() ? beats_kind_name(kind) : base_name));
  auto path = spec::imported_spec_file_path(options, layer.name);
  if (!path) return std::unexpected(std::move(path.error()));
  layer.path = std::move(*path);
  layer.source = source;
  if (!outputs.empty()) {
    json::array routes;
    // The names are copied, since `outputs` is still needed for the Route documents further down.
    for (const auto& output : outputs) routes.push_back(json::value(output.name));
    layer.spec_entries["routes"] = std::move(routes);
  }
  layer.instances = std::move(instances);
  // `warnings` is given away here; from this point new warnings go to `result->warnings`.
  layer.warnings = std::move(warnings);
  layer.agent_kind = "elastic-agent";
  auto result = spec::build_imported_layer_document(std::move(layer), options);
  if (!result) return std::unexpected(std::move(result.error()));

  for (auto& output : outputs) {
    json::object document;
    document["apiVersion"] = "v1";
    document["kind"] = "Route";
    document["metadata"] =
        json::object{{"name", output.name},
                     {"owner", options.owner},
                     {"description", fmt::format("Output imported from {}", source)}};
    // The route may be used by the owner's team alone until someone widens it.
    document["spec"] =
        json::object{{"agentKind", "elastic-agent"},
                     {"usableBy", json::object{{"teams", json::array{json::value(options.owner)}}}},
                     {"output", std::move(output.table)}};
    auto file = spec::write_imported_spec_file(fmt::format("routes/{}.toml", output.name),
                                               std::move(document), result->warnings);
    if (!file) return std::unexpected(std::move(file.error()));
    result->files.push_back(std::move(*file));
  }
  for (const auto& secret : secrets) {
    // The grant is the selector, if there is one. The fallback asks for the same key both to exist
    // and not to exist, which no agent can satisfy.
    json::value grant;
    if (options.selector) {
      grant = *options.selector;
    } else {
      // An empty grant would hand the credential to every agent of the
      // tenant; until the user chooses, it goes to none.
      grant = json::object{
          {"matchExpressions",
           json::array{
               json::object{{"key", "taldrin-grant-pending"}, {"operator", "Exists"}},
               json::object{{"key", "taldrin-grant-pending"}, {"operator", "DoesNotExist"}}}}};
      result->warnings.push_back(fmt::format(
          "{}: Secret {} is granted to no agent because no selector was given; set its grant",
          source, secret));
    }
    // The document describes the credential and its grant but contains no value; the earlier
    // warning asks the user to set it.
    json::object document;
    document["apiVersion"] = "v1";
    document["kind"] = "Secret";
    document["metadata"] =
        json::object{{"name", secret},
                     {"owner", options.owner},
                     {"description", fmt::format("Output credential imported from {}", source)}};
    document["spec"] = json::object{{"grant", std::move(grant)}};
    auto file = spec::write_imported_spec_file(fmt::format("secrets/{}.toml", secret),
                                               std::move(document), result->warnings);
    if (!file) return std::unexpected(std::move(file.error()));
    result->files.push_back(std::move(*file));
  }
  // Moved last, because the loop above still reads the names.
  result->secrets = std::move(secrets);
  return result;
}

// Imports a text without access to its directory. The source carries no external input files, so a
// `filebeat.config.inputs` setting ends in a warning instead of inputs.
td::Result<spec::ImportResult> import_beats_config(BeatsKind kind, std::string_view name,
                                                   std::string_view text,
                                                   const spec::ImportOptions& options) {
  auto stem = stem_of(name);
  const std::string base = stem.empty() ? std::string(beats_kind_name(kind)) : std::move(stem);
  return import_beats_files(kind, base, {BeatsSourceFile{std::string(name), std::string(text), {}}},
                            options);
}

// The error_code overload makes an entry that cannot be examined count as no YAML file instead of
// throwing. The extension is compared exactly, so `.YML` does not match.
bool is_yaml_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto extension = path.extension().string();
  return extension == ".yml" || extension == ".yaml";
}

namespace {

// The files filebeat.config.inputs.path of a configuration matches.
td::Result<std::vector<BeatsConfigInput>> find_config_inputs(std::string_view text,
                                                             const fs::path& base_dir) {
  std::vector<BeatsConfigInput> out;
  // The name is left blank because a parse error is dropped here. convert_beats_file parses the
  // same text again and reports the error under the file's name.
  auto value = parse_beats_yaml("", text);
  if (!value || !value->is_object()) return out;
  auto path_value = take_dotted(value->get_object(), "filebeat.config.inputs.path");
  if (!path_value || !path_value->is_string()) return out;
  std::string pattern(path_value->get_string());
  for (auto at = pattern.find("${path.config}/"); at != std::string::npos;
       at = pattern.find("${path.config}/"))
    pattern.erase(at, 15);
  std::string directory = ".";
  if (const auto slash = pattern.rfind('/'); slash != std::string::npos) {
    directory = pattern.substr(0, slash);
    pattern.erase(0, slash + 1);
  }
  // What follows the leading stars is compared with the end of each path: `*.yml` gives `.yml`.
  // For a pattern of nothing but stars, find_first_not_of returns npos, and min turns that into an
  // empty ending that matches each file.
  const auto ending = pattern.substr(std::min(pattern.find_first_not_of('*'), pattern.size()));
  const fs::path dir = directory.starts_with('/') ? fs::path(directory) : base_dir / directory;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives an empty list, which convert_beats_inputs answers with
  // its warning about the setting.
  if (ec) return out;
  std::vector<fs::path> matched;
  // An entry that cannot be read is skipped and the listing goes on.
  for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
    if (step) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->path(), type_ec)) continue;
    if (!it->path().string().ends_with(ending)) continue;
    matched.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting makes the input numbers, and the keys built
  // from them, the same on each run.
  std::sort(matched.begin(), matched.end());
  for (const auto& file : matched) {
    auto content = read_text(file);
    // An entry that cannot be examined is skipped, but a matched file that cannot be read ends the
    // import.
    if (!content) return std::unexpected(std::move(content.error()));
    // Files below `base_dir` are named relative to it, such as `inputs.d/nginx.yml`; files outside
    // it keep their full path.
    auto relative = file.lexically_relative(base_dir);
    std::string name = relative.empty() || relative.string().starts_with("..")
                           ? file.string()
                           : relative.lexically_normal().string();
    std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back({std::move(name), std::move(*content)});
  }
  return out;
}

}  // namespace

namespace {

// The path's last named component as written: "." parts and a trailing "/"
// are no components, and a path that ends in ".." or is a root has none ("").
std::string last_component(const fs::path& path) {
  std::string name;
  // relative_path leaves out the root, so `/` gives no parts. A named part after `..` counts
  // again: `a/../b` gives `b`.
  for (const auto& part : path.relative_path()) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    name = text == ".." ? std::string() : core::to_valid_utf8(text);
  }
  return name;
}

}  // namespace

td::Result<spec::ImportResult> import_beats_config_path(BeatsKind kind, const fs::path& path,
                                                        const spec::ImportOptions& options) {
  std::vector<fs::path> candidates;
  fs::path base_dir;
  std::string base_name;
  std::error_code ec;
  // A path that does not exist takes the directory branch as well, where opening it fails and
  // gives the error message.
  if (fs::is_regular_file(path, ec)) {
    candidates.push_back(path);
    base_dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    base_name = core::to_valid_utf8(path.stem().string());
  } else {
    fs::directory_iterator it(path, ec);
    if (ec)
      return std::unexpected(
          failure("import.read", fmt::format("reading {}: {}", path.string(), ec.message())));
    // An entry that cannot be read is skipped and the listing goes on.
    // Hidden files are no instances (the input files they point to may be).
    for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
      if (step) continue;
      if (is_yaml_file(it->path()) && !it->path().filename().string().starts_with('.'))
        candidates.push_back(it->path());
    }
    std::sort(candidates.begin(), candidates.end());
    base_dir = path;
    // May be empty, as for a path ending in `..`; import_beats_files then uses the beat's name.
    base_name = last_component(path);
  }

  const auto kind_name = beats_kind_name(kind);
  // A file is taken up if its text contains `filebeat.` (dotted keys) or `filebeat:` (a nested
  // table), or the same for winlogbeat. This is a plain text search before any parsing, and it
  // lets unrelated YAML files in the directory pass without an error.
  const auto with_point = fmt::format("{}.", kind_name);
  const auto with_colon = fmt::format("{}:", kind_name);
  std::vector<BeatsSourceFile> files;
  for (const auto& candidate : candidates) {
    auto text = read_text(candidate);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->find(with_point) == std::string::npos && text->find(with_colon) == std::string::npos)
      continue;
    BeatsSourceFile file;
    file.name = core::to_valid_utf8(candidate.filename().string());
    // Has to come before `text` is moved into the file record, since it still reads the text.
    auto inputs = find_config_inputs(*text, base_dir);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    file.config_inputs = std::move(*inputs);
    file.text = std::move(*text);
    files.push_back(std::move(file));
  }
  if (files.empty())
    return std::unexpected(
        failure("import.empty", fmt::format("no {} config in {}", kind_name, path.string())));
  return import_beats_files(kind, base_name, files, options);
}

}  // namespace td::elastic
