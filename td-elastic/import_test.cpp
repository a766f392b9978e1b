/*
 * Checks the import of Filebeat and Winlogbeat configurations from single options up to the
 * finished agent policy. The narrow tests pass YAML text through convert, which flattens one
 * file's result into strings so that JSON, route, secrets and warnings compare exactly, key order
 * included. The wider ones call the import entry points with text or with a path, and look at the
 * generated paths, instance keys and warnings. The fixture tests go further: tree_of parses the
 * generated files back into a spec tree, and rendered_policy composes and renders that tree.
 */
#include "td-elastic/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-elastic/render.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/file/read.hpp"
#include "testing/files.hpp"
#include "testing/result_matchers.hpp"

namespace td::elastic {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using td::testing::IsErrWith;
using td::testing::slurp;
using td::testing::spit;
using td::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Field;

// TD_ELASTIC_SOURCE_DIR has to be defined by the build as a string literal; being a source path,
// it lets the fixtures be found whatever the working directory.
fs::path testdata(std::string_view name) {
  return fs::path(TD_ELASTIC_SOURCE_DIR) / "testdata" / name;
}

// One file's conversion, flattened for comparison. After a failure instances holds "error: " and
// the message, route stays empty rather than "-", and warnings keeps what was reported before the
// failure.
struct Converted {
  std::string instances;  // compact JSON
  // With an output this is the route's name, a space and the table as JSON, for example
  // imported-filebeat {"type":"logstash","hosts":["b"]}.
  std::string route;      // "-" for none
  std::vector<std::string> secrets;
  std::vector<std::string> warnings;
};

// Runs convert_beats_file on text alone, without the file system. A configuration with
// filebeat.config.inputs therefore sees just the files handed over in config_inputs, as pairs of
// name and text. The defaults stand for a lone filebeat.yml, so instance keys carry no file slug.
Converted convert(std::string_view yaml, BeatsKind kind = BeatsKind::filebeat,
                  std::string name = "filebeat.yml", bool several = false,
                  std::vector<BeatsConfigInput> config_inputs = {}) {
  Converted out;
  BeatsSourceFile file{std::move(name), std::string(yaml), std::move(config_inputs)};
  auto converted = convert_beats_file(kind, file, several, out.warnings);
  // A failure becomes text instead of a test assertion, so that callers can check the message with
  // the same field they use for a result.
  if (!converted) {
    out.instances = "error: " + converted.error().message;
    return out;
  }
  out.instances = json::serialize(converted->instances);
  out.route = converted->output
                  ? converted->output->name + " " + json::serialize(converted->output->table)
                  : "-";
  out.secrets = converted->secrets;
  return out;
}

// The text holds for an input without an id that comes first in the list, since log-1 is its type
// and position. LogInputOptions removes this line from the warnings before comparing the rest.
constexpr const char* kLogConverted =
    "filebeat.yml: input log-1: log converted to filestream; files are read again from the "
    "start unless their state is migrated";

// Follows one log input through each kind of mapping: json and multiline become entries of
// parsers, scan_frequency becomes prospector.scanner.check_interval, and close_inactive becomes
// close.on_state_change.inactive. The new stream id is the new type joined to the key,
// filestream-log-1.
TEST(BeatsImport, LogInputBecomesFilestream) {
  auto c = convert(R"(filebeat.inputs:
  - type: log
    paths: [/var/log/*.log]
    json: {keys_under_root: true, add_error_key: true}
    multiline: {pattern: '^\s', negate: false, match: after}
    close_inactive: 5m
    scan_frequency: 10s
)");
  // The serialized text fixes the key order as well as the values. keys_under_root: true shows up
  // as an empty ndjson target, and the doubled backslash in the pattern is JSON's escape for the
  // single one in the YAML.
  EXPECT_EQ(c.instances,
            R"({"inputs.log-1":{"options":{"type":"filestream","streams":[{)"
            R"("parsers":[{"ndjson":{"target":"","add_error_key":true}},)"
            R"({"multiline":{"type":"pattern","pattern":"^\\s","negate":false,"match":"after"}}],)"
            R"("prospector":{"scanner":{"check_interval":"10s"}},)"
            R"("close":{"on_state_change":{"inactive":"5m"}},)"
            R"("paths":["/var/log/*.log"],"id":"filestream-log-1"}]}}})");
  // The output is handled before the inputs, so its notice comes first; the tests that skip a
  // leading warning rely on that.
  EXPECT_THAT(
      c.warnings,
      ElementsAre("filebeat.yml: no output imported; attach a route to the layer", kLogConverted));
}

// One log input with varying options: the stream it becomes and the
// warnings after the conversion notice.
TEST(BeatsImport, LogInputOptions) {
  // The rows vary one log input. Only a real boolean true for json.keys_under_root empties the
  // target: false and the quoted 'true' both leave it at "json". A json value that is not a table,
  // such as 1, adds no parser and no warning.
  struct Case {
    // Placed directly after "- ", so it is either a single "key: value" pair or a whole flow table
    // in braces.
    const char* options;
    // The first stream as compact JSON. The ndjson parser precedes multiline even where the input
    // names multiline first, and the id is written last.
    const char* stream;
    // What remains after the output notice and the conversion notice are taken out. An option with
    // no equivalent is dropped with a warning, as backoff_factor is; an unknown one such as
    // frobnicate is kept with a warning; tail_files: false is dropped silently, while true is
    // reported.
    std::vector<std::string> warnings;
  } cases[] = {
      {"json.keys_under_root: false",
       R"({"parsers":[{"ndjson":{"target":"json"}}],"id":"filestream-log-1"})",
       {}},
      {"json.keys_under_root: 'true'",
       R"({"parsers":[{"ndjson":{"target":"json"}}],"id":"filestream-log-1"})",
       {}},
      {"json: {message_key: m, keys: x}",
       R"({"parsers":[{"ndjson":{"target":"json","message_key":"m"}}],"id":"filestream-log-1"})",
       {"filebeat.yml: input log-1: json.keys has no ndjson parser equivalent; not imported"}},
      {"json: 1", R"({"id":"filestream-log-1"})", {}},
      {"multiline: {type: count, count_lines: 3, what: previous}",
       R"({"parsers":[{"multiline":{"type":"count","count_lines":3}}],"id":"filestream-log-1"})",
       {"filebeat.yml: input log-1: multiline.what has no multiline parser equivalent; not imported"}},
      {"{multiline.pattern: x, json.add_error_key: true}",
       R"({"parsers":[{"ndjson":{"target":"json","add_error_key":true}},{"multiline":{"type":"pattern","pattern":"x"}}],"id":"filestream-log-1"})",
       {}},
      {"tail_files: false", R"({"id":"filestream-log-1"})", {}},
      {"tail_files: true",
       R"({"id":"filestream-log-1"})",
       {"filebeat.yml: input log-1: tail_files has no filestream equivalent (ignore_inactive comes "
        "closest); not imported"}},
      {"backoff_factor: 2",
       R"({"id":"filestream-log-1"})",
       {"filebeat.yml: input log-1: backoff_factor has no filestream equivalent; not imported"}},
      {"{recursive_glob.enabled: true, harvester_buffer_size: 1, max_bytes: 2, backoff: 1s, max_backoff: 9s, close_eof: true}",
       R"({"prospector":{"scanner":{"recursive_glob":true}},"close":{"reader":{"on_eof":true}},)"
       R"("buffer_size":1,"message_max_bytes":2,"backoff":{"init":"1s","max":"9s"},"id":"filestream-log-1"})",
       {}},
      {"{frobnicate: 1, tags: [a], encoding: utf-8}",
       R"({"encoding":"utf-8","tags":["a"],"frobnicate":1,"id":"filestream-log-1"})",
       {"filebeat.yml: input log-1: frobnicate is not a known log option; kept as is, check it"}},
      {"index: x",
       R"({"id":"filestream-log-1"})",
       {"filebeat.yml: input log-1: index is not imported: Elastic Agent writes data streams"}},
  };
  for (const auto& tc : cases) {
    std::string yaml = std::string("filebeat.inputs:\n  - ") + tc.options + "\n";
    if (tc.options[0] == '{') yaml = std::string("filebeat.inputs:\n  - ") + tc.options + "\n";
    auto c = convert(yaml);
    // An error text is not JSON and would make json::parse throw. Parsing "{}" instead lets the
    // lookup below return null, so the assertion can print the options together with the error.
    auto instances = json::parse(c.instances.starts_with("error") ? "{}" : c.instances);
    const auto* stream = instances.as_object().if_contains("inputs.log-1");
    // This must end the test rather than just record a failure, because the pointer is
    // dereferenced next.
    ASSERT_NE(stream, nullptr) << tc.options << " " << c.instances;
    EXPECT_EQ(json::serialize(stream->at("options").at("streams").at(0)), tc.stream) << tc.options;
    // Every case has the output notice first and the conversion notice once.
    std::vector<std::string> warnings(c.warnings.begin() + 1, c.warnings.end());
    // std::erase returns how many elements it removed, so this one call both checks that the
    // notice occurs exactly once and leaves the row's own warnings for the comparison below. Where
    // the notice stood among them is not checked.
    EXPECT_EQ(std::erase(warnings, kLogConverted), 1u) << tc.options;
    EXPECT_EQ(warnings, tc.warnings) << tc.options;
  }
}

// Positions count every record, skipped ones too: the text is 2, the disabled log 3 and redis
// therefore redis-4. An id is reduced to a slug, "My Syslog!" to my-syslog; one with nothing
// usable, like "!!!", falls back to type and position. A type that is not text counts as log,
// which makes the last record log-7.
TEST(BeatsImport, InputKeysTypesAndSkippedRecords) {
  auto c = convert(R"(filebeat.inputs:
  - type: syslog
    id: My Syslog!
    format: rfc5424
  - just a text
  - {type: log, enabled: false}
  - {type: redis, hosts: ["r:6379"]}
  - {type: tcp, id: dup, host: a}
  - {type: tcp, id: dup, host: b}
  - {type: 7, id: "!!!"}
)");
  // Both tcp inputs have the key dup. The later one replaces the earlier, so host is b, and within
  // one file this happens without a warning.
  EXPECT_EQ(
      c.instances,
      R"({"inputs.my-syslog":{"options":{"type":"syslog","streams":[{"id":"syslog-my-syslog","format":"rfc5424"}]}},)"
      R"("inputs.redis-4":{"options":{"type":"redis","streams":[{"hosts":["r:6379"],"id":"redis-redis-4"}]}},)"
      R"("inputs.dup":{"options":{"type":"tcp","streams":[{"id":"tcp-dup","host":"b"}]}},)"
      R"("inputs.log-7":{"options":{"type":"filestream","streams":[{"id":"filestream-log-7"}]}}})");
  EXPECT_THAT(c.warnings,
              ElementsAre("filebeat.yml: no output imported; attach a route to the layer",
                          "filebeat.yml: input 2 is not a table; skipped",
                          "filebeat.yml: input log-3 is disabled; not imported",
                          "filebeat.yml: input redis-4: input type redis kept as is; Elastic Agent "
                          "may not run it",
                          "filebeat.yml: input log-7: log converted to filestream; files are read "
                          "again from the start unless their state is migrated"));
}

// Event logs become winlog inputs whatever type they state: "other" is dropped. The key comes from
// the id when there is one, else from the slug of the name, so Application gives
// inputs.application. With this kind, filebeat.inputs is a leftover to report, not a source of
// inputs.
TEST(BeatsImport, WinlogbeatEventLogs) {
  auto c = convert(R"(winlogbeat.event_logs:
  - {name: Security, id: sec, type: other}
  - name: Application
filebeat.inputs: [{type: log}]
)",
                   BeatsKind::winlogbeat, "winlogbeat.yml");
  EXPECT_EQ(
      c.instances,
      R"({"inputs.sec":{"options":{"type":"winlog","streams":[{"name":"Security","id":"winlog-sec"}]}},)"
      R"("inputs.application":{"options":{"type":"winlog","streams":[{"name":"Application","id":"winlog-application"}]}}})");
  EXPECT_THAT(c.warnings,
              ElementsAre("winlogbeat.yml: no output imported; attach a route to the layer",
                          "winlogbeat.yml: filebeat.inputs is not imported"));
}

// Top-level fields and tags have no place of their own in an input, so they turn into processors.
// They go ahead of the configured ones: add_fields, add_tags, then drop_fields, an order that
// matters because processors run in sequence.
TEST(BeatsImport, SharedProcessorsModulesAndLeftovers) {
  auto c = convert(R"(name: shipper
fields: {env: prod}
fields_under_root: true
tags: [a, b]
processors: [{drop_fields: {fields: [x]}}]
filebeat.modules:
  - module: nginx
  - {access: 1}
  - module: system
filebeat.config.modules:
  path: ${path.config}/modules.d/*.yml
filebeat.config.inputs:
  path: inputs.d/*.yml
setup:
  kibana: {host: k}
  ilm.enabled: false
logging: {}
filebeat.inputs: [{type: tcp, id: t}]
)");
  // fields_under_root: true gives add_fields an empty target, which puts env at the root of the
  // event.
  EXPECT_EQ(
      c.instances,
      R"({"inputs.t":{"options":{"type":"tcp","streams":[{"id":"tcp-t"}],"processors":[)"
      R"({"add_fields":{"target":"","fields":{"env":"prod"}}},{"add_tags":{"tags":["a","b"]}},)"
      R"({"drop_fields":{"fields":["x"]}}]}}})");
  // The order is part of the check: output, input file pattern, modules, then leftover keys. The
  // pattern is only reported because convert was given no input files. The module entry without a
  // name yields no warning, the module path is reported like a module name, and setup is reported
  // by its second-level keys, so ilm.enabled appears as setup.ilm.
  EXPECT_THAT(
      c.warnings,
      ElementsAre(
          "filebeat.yml: no output imported; attach a route to the layer",
          "filebeat.yml: filebeat.config.inputs (inputs.d/*.yml) are not imported; import "
          "the directory",
          "filebeat.yml: module nginx needs its Elastic integration package; not imported",
          "filebeat.yml: module system needs its Elastic integration package; not imported",
          "filebeat.yml: module ${path.config}/modules.d/*.yml needs its Elastic "
          "integration package; not imported",
          "filebeat.yml: name is not imported", "filebeat.yml: setup.kibana is not imported",
          "filebeat.yml: setup.ilm is not imported", "filebeat.yml: logging is not imported"));

  // fields that are not a table leave fields_under_root behind
  auto d = convert("fields: 1\nfields_under_root: true\nfilebeat.inputs: [{type: tcp, id: t}]\n");
  // Without a table in fields there is no add_fields processor to absorb the flag, so it is
  // reported like other unused keys and the input gets no processors at all.
  EXPECT_THAT(d.warnings, ::testing::Contains("filebeat.yml: fields_under_root is not imported"));
  EXPECT_EQ(d.instances, R"({"inputs.t":{"options":{"type":"tcp","streams":[{"id":"tcp-t"}]}}})");
  auto e = convert("fields: {a: 1}\nfilebeat.inputs: [{type: tcp, id: t}]\n");
  // Without fields_under_root the target is "fields", which keeps the added values under that key
  // as Beats does by default.
  EXPECT_NE(e.instances.find(R"({"add_fields":{"target":"fields","fields":{"a":1}}})"),
            std::string::npos);
}

// Covers the choice of output and the removal of credentials. The first enabled output wins; a
// null or disabled one counts as none. A Secret's name joins the route's name and the credential's
// path with underscores, so ssl.key_passphrase under imported-filebeat becomes
// imported_filebeat_ssl_key_passphrase.
TEST(BeatsImport, Outputs) {
  struct Case {
    // Whole top-level lines of YAML. Dotted keys inside a table are placed after its plain ones,
    // so {ssl.key_passphrase: p, hosts: [h]} comes out with hosts before ssl.
    const char* output;
    // In the form of Converted::route, "-" for none. The type is normally the output's name, but a
    // type key within the table replaces it, as x does in the last row; enabled is not carried
    // over.
    const char* route;
    std::vector<std::string> warnings;
  } cases[] = {
      {"output.elasticsearch: {hosts: [h], username: u, password: '${ES_PWD}'}",
       R"(imported-filebeat {"type":"elasticsearch","hosts":["h"],"username":"u","password":{"secretRef":"imported_filebeat_password"}})",
       {"filebeat.yml: output.elasticsearch.password (a keystore or environment reference) is now "
        "Secret imported_filebeat_password: set its value"}},
      {"output.elasticsearch: {hosts: [h], password: hunter2}",
       R"(imported-filebeat {"type":"elasticsearch","hosts":["h"],"password":{"secretRef":"imported_filebeat_password"}})",
       {"filebeat.yml: output.elasticsearch.password (a value in the file) is now Secret "
        "imported_filebeat_password: set its value"}},
      {"output.kafka: {ssl: {certificate: c, key_passphrase: p}, sasl.password: s, topic: t}",
       R"(imported-filebeat {"type":"kafka","ssl":{"certificate":"c","key_passphrase":{"secretRef":"imported_filebeat_ssl_key_passphrase"}},"topic":"t","sasl":{"password":{"secretRef":"imported_filebeat_sasl_password"}}})",
       {"filebeat.yml: output.kafka.ssl.key_passphrase (a value in the file) is now Secret "
        "imported_filebeat_ssl_key_passphrase: set its value",
        "filebeat.yml: output.kafka.sasl.password (a value in the file) is now Secret "
        "imported_filebeat_sasl_password: set its value"}},
      {"output.logstash: {ssl.key_passphrase: p, hosts: [h]}",
       R"(imported-filebeat {"type":"logstash","hosts":["h"],"ssl":{"key_passphrase":{"secretRef":"imported_filebeat_ssl_key_passphrase"}}})",
       {"filebeat.yml: output.logstash.ssl.key_passphrase (a value in the file) is now Secret "
        "imported_filebeat_ssl_key_passphrase: set its value"}},
      {"output: {elasticsearch: {enabled: false, hosts: [a]}, logstash: {hosts: [b], enabled: true}}",
       R"(imported-filebeat {"type":"logstash","hosts":["b"]})",
       {}},
      {"output: {elasticsearch: {hosts: [a]}, logstash: {hosts: [b]}}",
       R"(imported-filebeat {"type":"elasticsearch","hosts":["a"]})",
       {"filebeat.yml: 2 enabled outputs; only elasticsearch is imported"}},
      {"output.console: {pretty: true}",
       "-",
       {"filebeat.yml: output.console is not an Elastic Agent output; not imported",
        "filebeat.yml: no output imported; attach a route to the layer"}},
      {"output.elasticsearch: ~",
       "-",
       {"filebeat.yml: no output imported; attach a route to the layer"}},
      {"output: {elasticsearch: {enabled: false}}",
       "-",
       {"filebeat.yml: no output imported; attach a route to the layer"}},
      {"output.elasticsearch: {index: i, indices: [], template.name: t, ilm.enabled: false, type: x, "
       "api_key: k, token: t}",
       R"(imported-filebeat {"type":"x","api_key":{"secretRef":"imported_filebeat_api_key"},"token":{"secretRef":"imported_filebeat_token"}})",
       {"filebeat.yml: output.elasticsearch.index is not imported: Elastic Agent writes data streams",
        "filebeat.yml: output.elasticsearch.indices is not imported: Elastic Agent writes data streams",
        "filebeat.yml: output.elasticsearch.template is not imported: Elastic Agent writes data streams",
        "filebeat.yml: output.elasticsearch.ilm is not imported: Elastic Agent writes data streams",
        "filebeat.yml: output.elasticsearch.api_key (a value in the file) is now Secret "
        "imported_filebeat_api_key: set its value",
        "filebeat.yml: output.elasticsearch.token (a value in the file) is now Secret "
        "imported_filebeat_token: set its value"}},
  };
  for (const auto& tc : cases) {
    // The tcp input with an id adds no warnings of its own, so the list compared below consists of
    // output warnings alone.
    auto c = convert(std::string(tc.output) + "\nfilebeat.inputs: [{type: tcp, id: t}]\n");
    EXPECT_EQ(c.route, tc.route) << tc.output;
    EXPECT_EQ(c.warnings, tc.warnings) << tc.output;
    // Credentials never reach the warnings or the output table.
    for (const auto& w : c.warnings) EXPECT_EQ(w.find("hunter2"), std::string::npos);
    // The inputs must name the route exactly when one was made: a use_output with no Route behind
    // it would dangle, and a Route that no input uses would receive nothing.
    EXPECT_EQ(c.instances.find("use_output") != std::string::npos, std::string(tc.route) != "-")
        << tc.output;
  }
}

// The same configuration written with dotted keys and with nested tables
// imports into the same files.
TEST(BeatsImport, DottedAndNestedConfigurationsImportAlike) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  // Uses dotted keys at three depths: for the output, for filebeat.inputs and inside an input. The
  // two output lines have to merge into one elasticsearch table for the result to match the nested
  // form.
  const char* dotted = R"(output.elasticsearch.hosts: [h]
output.elasticsearch.ssl.key_passphrase: p
filebeat.inputs:
  - type: log
    id: a
    json.keys_under_root: true
    close_inactive: 1m
)";
  const char* nested = R"(output:
  elasticsearch:
    hosts: [h]
    ssl:
      key_passphrase: p
filebeat:
  inputs:
    - type: log
      id: a
      json:
        keys_under_root: true
      close_inactive: 1m
)";
  auto a = import_beats_config(BeatsKind::filebeat, "filebeat.yml", dotted, options);
  auto b = import_beats_config(BeatsKind::filebeat, "filebeat.yml", nested, options);
  // Both must hold before the results are dereferenced below.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->content, b->content);
  EXPECT_EQ(a->files, b->files);
  // Warnings are compared too, since they quote option paths and could differ between the
  // spellings even when the files agree.
  EXPECT_EQ(a->warnings, b->warnings);
  // Equality alone would also hold if both spellings lost the option, so this confirms that
  // close_inactive really reached the Layer.
  EXPECT_NE(a->content.find("on_state_change"), std::string::npos) << a->content;
}

// Errors about a file's content begin with the file's name, while the lack of inputs is reported
// for the import as a whole under its base name: f.yml becomes f, and an empty name becomes the
// kind's name, filebeat. Disabled and malformed inputs do not count, so a list holding just those
// fails like an empty one.
TEST(BeatsImport, FailuresEndTheImport) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  struct Case {
    const char* name;
    const char* text;
    // A prefix of the message; for broken YAML the parser's own text follows and is not pinned
    // down.
    const char* error;
  } cases[] = {
      {"f.yml", "- a\n- b\n", "f.yml: the top level is not a table"},
      {"f.yml", "a: [1\n", "f.yml: not valid YAML: "},
      {"f.yml", "filebeat.inputs: [{type: log, enabled: false}, 3]\n", "f: no inputs to import"},
      {"", "filebeat.inputs: []\n", "filebeat: no inputs to import"},
  };
  for (const auto& tc : cases)
    EXPECT_THAT(import_beats_config(BeatsKind::filebeat, tc.name, tc.text, options),
                IsErrWith(Field(&td::Error::message, ::testing::StartsWith(tc.error))))
        << tc.text;

  // Broken YAML in a referenced input file ends the conversion of the configuration that names it,
  // and the error names the input file, x/a.yml, so the user knows which one to mend. A file that
  // parses but is no list is merely skipped, as PathEntry shows.
  auto bad_input = convert("filebeat.config.inputs: {path: x/*.yml}\n", BeatsKind::filebeat,
                           "filebeat.yml", false, {{"x/a.yml", "[1"}});
  EXPECT_THAT(bad_input.instances, ::testing::StartsWith("error: x/a.yml: not valid YAML: "));
}

// A directory's YAML files are its instances, hidden ones left out (the
// input files they point to are read, hidden ones too); a file that is not
// UTF-8 text ends the import.
TEST(BeatsImport, EveryVisibleYamlFileOfADirectoryIsReadAsText) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  TempDir dir("beats-import-text");
  const auto root = dir.path() / "conf";
  spit(root / "a.yml",
       "filebeat.inputs: [{type: tcp, id: t}]\n"
       "filebeat.config.inputs:\n  path: ${path.config}/inputs.d/*.yml\n");
  spit(root / ".hidden.yml", "filebeat.inputs: [{type: tcp, id: h}]\n");
  spit(root / "inputs.d/.x.yml", "- {type: tcp, id: x}\n");
  auto result = import_beats_config_path(BeatsKind::filebeat, root, options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Input t comes from the configuration itself and x from the hidden file its pattern matches; h
  // is absent because .hidden.yml is not taken as a configuration. With a single configuration
  // left, the keys have no file slug: inputs.t, not inputs.a-t.
  EXPECT_THAT(result->instances, ElementsAre("inputs.t", "inputs.x"));
  EXPECT_EQ(result->source, "a.yml");

  // The byte E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the following
  // brace cannot continue.
  spit(root / "latin1.yml", "filebeat.inputs: [{type: tcp, id: caf\xe9}]\n");
  auto refused = import_beats_config_path(BeatsKind::filebeat, root, options);
  // The directory still holds a.yml, which imported a moment ago, so one unreadable file is enough
  // to refuse the whole directory.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "reading " + (root / "latin1.yml").string() +
                ": stream did not contain valid UTF-8");
}

// Parses the Layer, Route and Secret files of a result as a reader of the spec would, so generated
// text that is not a valid spec file shows up here.
spec::SpecTree tree_of(const spec::ImportResult& result) {
  spec::SpecTree tree;
  auto add = [&](const std::string& path, const std::string& content) {
    auto file = spec::parse_spec_file(path, content);
    // An ASSERT cannot be used in a lambda or function that returns a value or is called for one,
    // hence EXPECT followed by a separate check: a file that fails to parse is recorded as a
    // failure with its text and left out of the tree.
    EXPECT_TRUE(file.has_value()) << path << "\n"
                                  << content << "\n"
                                  << (file ? "" : file.error().front().message);
    if (file)
      tree.objects.insert_or_assign(path,
                                    std::make_shared<const spec::SpecObjectFile>(std::move(*file)));
  };
  add(result.path, result.content);
  for (const auto& file : result.files) add(file.path, file.content);
  // The index is derived from tree.objects, so it has to be rebuilt after the last insertion and
  // before the tree is composed.
  spec::rebuild_spec_object_index(tree);
  return tree;
}

// The imported files composed and rendered: the policy has the inputs and
// the output of the Beats configuration.
std::string rendered_policy(const spec::ImportResult& result) {
  // Returns the rendered policy, or a text beginning "compose: " or "render: " with the first
  // error. Such a text is not JSON, so a caller that parses the result fails at json::parse
  // instead of checking an empty policy.
  auto tree = tree_of(result);
  spec::ComposeContext context;
  context.agent_kind = core::AgentKind::elastic_agent;
  auto config = spec::compose_effective_config(tree, context);
  if (!config) return "compose: " + config.error().front().message;
  ElasticRenderInput input;
  input.agent_base_url = "https://t.example";
  spec::SecretVersions versions;
  // Each imported Secret is given version 1, as if its value had been set once; this is where the
  // @v1 in the expected outputs comes from.
  for (const auto& s : result.secrets) versions.emplace(s, 1);
  auto policy = render_elastic_policy(*config, input, versions);
  if (!policy) return "render: " + policy.error().front().message;
  return *policy;
}

// Takes a whole configuration from text to rendered policy, so it also catches files that look
// right one by one but do not fit together, such as an input whose use_output matches no Route.
TEST(BeatsImport, FilebeatFixtureImportsAndRenders) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  auto result = import_beats_config(BeatsKind::filebeat, "filebeat.yml",
                                    slurp(testdata("filebeat.yml")), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The Layer goes to the chosen directory under the name of the file without its extension. The
  // Route and the Secrets ignore that directory and go to routes/ and secrets/.
  EXPECT_EQ(result->path, "layers/imported/filebeat.toml");
  EXPECT_THAT(result->instances,
              ElementsAre("inputs.app-logs", "inputs.nginx-access", "inputs.syslog-3"));
  std::vector<std::string> paths;
  for (const auto& f : result->files) paths.push_back(f.path);
  EXPECT_THAT(
      paths, ElementsAre("routes/imported-filebeat.toml", "secrets/imported_filebeat_password.toml",
                         "secrets/imported_filebeat_ssl_key_passphrase.toml"));
  EXPECT_THAT(result->secrets,
              ElementsAre("imported_filebeat_password", "imported_filebeat_ssl_key_passphrase"));
  // Shows the order across the whole import: output, modules, leftover keys, inputs, and last the
  // grants, which are worked out only when the Secret files are written. With no selector in the
  // options, each Secret is reported as granted to no agent.
  EXPECT_THAT(
      result->warnings,
      ElementsAre(
          "filebeat.yml: output.elasticsearch.index is not imported: Elastic Agent writes data "
          "streams",
          "filebeat.yml: output.elasticsearch.password (a keystore or environment reference) is "
          "now Secret imported_filebeat_password: set its value",
          "filebeat.yml: output.elasticsearch.ssl.key_passphrase (a value in the file) is now "
          "Secret imported_filebeat_ssl_key_passphrase: set its value",
          "filebeat.yml: module ${path.config}/modules.d/*.yml needs its Elastic integration "
          "package; not imported",
          "filebeat.yml: setup.kibana is not imported",
          "filebeat.yml: input app-logs: log converted to filestream; files are read again from "
          "the start unless their state is migrated",
          "filebeat.yml: Secret imported_filebeat_password is granted to no agent because no "
          "selector was given; set its grant",
          "filebeat.yml: Secret imported_filebeat_ssl_key_passphrase is granted to no agent "
          "because no selector was given; set its grant"));
  // The indexes follow the order asserted above: files[0] is the Route and files[1] the Secret for
  // the password. A Secret file names the credential but leaves its value to the user.
  EXPECT_EQ(result->files[1].content.find("changeme"), std::string::npos);
  EXPECT_EQ(result->files[0].content.find("changeme"), std::string::npos);

  auto policy = json::parse(rendered_policy(*result));
  std::vector<std::string> inputs;
  // Joins id, type, output and first stream id into one line per input, so a mismatch in any of
  // them shows with its neighbours. A missing key makes at throw, which fails the test.
  for (const auto& input : policy.at("inputs").as_array())
    inputs.push_back(std::string(input.at("id").as_string()) + " " +
                     std::string(input.at("type").as_string()) + " " +
                     std::string(input.at("use_output").as_string()) + " " +
                     std::string(input.at("streams").at(0).at("id").as_string()));
  EXPECT_THAT(inputs,
              ElementsAre("app-logs filestream imported-filebeat filestream-app-logs",
                          "nginx-access filestream imported-filebeat filestream-nginx-access",
                          "syslog-3 syslog imported-filebeat syslog-syslog-3"));
  // The secretRef of the Route has become a reference with name and version, so the policy holds
  // no credential in clear. The renderer writes the keys in alphabetical order, unlike the import,
  // which keeps the order of the configuration.
  EXPECT_EQ(json::serialize(policy.at("outputs")),
            R"({"imported-filebeat":{"hosts":["https://es.example:9200"],)"
            R"("password":{"$taldrin_secret":"imported_filebeat_password@v1"},"protocol":"https",)"
            R"("ssl":{"certificate_authorities":["/etc/pki/root/ca.pem"],)"
            R"("key_passphrase":{"$taldrin_secret":"imported_filebeat_ssl_key_passphrase@v1"}},)"
            R"("type":"elasticsearch","username":"elastic"}})");
}

// With a selector given, the Secret is granted to the agents it selects and the warning about a
// missing grant disappears. The base name also shows in the Secret's name: fb.yaml gives
// imported_fb_password.
TEST(BeatsImport, SecretGrantFollowsTheSelector) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  options.selector = json::parse(R"({"matchLabels":{"role":"web"}})");
  auto result = import_beats_config(
      BeatsKind::filebeat, "fb.yaml",
      "output.elasticsearch: {password: x}\nfilebeat.inputs: [{type: tcp, id: t}]\n", options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The size is asserted first because files[1] is read next; the two files are the Route and then
  // the Secret.
  ASSERT_EQ(result->files.size(), 2u);
  EXPECT_EQ(result->files[1].path, "secrets/imported_fb_password.toml");
  EXPECT_NE(result->files[1].content.find("role = \"web\""), std::string::npos)
      << result->files[1].content;
  for (const auto& w : result->warnings)
    EXPECT_EQ(w.find("granted to no agent"), std::string::npos);
}

// Enters by path rather than by text, so reading the file from disk is covered as well. The
// logstash output has no credentials here, and its ssl table passes through unchanged.
TEST(BeatsImport, WinlogbeatFixtureImportsAndRenders) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  auto result =
      import_beats_config_path(BeatsKind::winlogbeat, testdata("winlogbeat.yml"), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_THAT(result->instances, ElementsAre("inputs.application", "inputs.sec"));
  EXPECT_THAT(result->warnings,
              ::testing::Contains("winlogbeat.yml: input system is disabled; not imported"));
  EXPECT_THAT(result->warnings,
              ::testing::Contains("winlogbeat.yml: logging.level is not imported"));
  auto policy = json::parse(rendered_policy(*result));
  EXPECT_EQ(json::serialize(policy.at("outputs")),
            R"({"imported-winlogbeat":{"hosts":["logstash.example:5044"],)"
            R"("ssl":{"certificate_authorities":["C:/certs/ca.pem"]},"type":"logstash"}})");
  EXPECT_EQ(policy.at("inputs").as_array().size(), 2u);
}

// Covers what a path can stand for: a directory, a single file, and input files found through a
// pattern. Each part writes its own small directory, because an added file would change which
// configurations are found and whether keys carry a slug.
TEST(BeatsImport, PathEntry) {
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  TempDir dir("beats-import");
  const auto root = dir.path() / "conf";
  spit(root / "a.yml",
       "filebeat.inputs: [{type: tcp, id: t}]\n"
       "filebeat.config.inputs:\n  path: ${path.config}/inputs.d/*.yml\n");
  // Valid YAML with a matching extension, but nothing in it names filebeat, so it is passed over
  // without an error. Were it counted as a configuration, the keys would gain file slugs.
  spit(root / "b.yaml", "name: unrelated\n");
  // The extension is compared with case, so a directory import leaves this file out; it is read
  // further down, where its path is given directly.
  spit(root / "c.YML", "filebeat.inputs: [{type: udp, id: u}]\n");
  spit(root / "inputs.d/x.yml", "- {type: tcp, id: x}\n");
  spit(root / "inputs.d/w.yml", "- {type: tcp, id: w}\n");
  // The pattern ends in *.yml, so this file does not match although its extension is one that
  // is_yaml_file accepts.
  spit(root / "inputs.d/skip.yaml", "- {type: tcp, id: skipped}\n");
  spit(root / "inputs.d/map.yml", "a: 1\n");

  auto result = import_beats_config_path(BeatsKind::filebeat, root, options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->path, "layers/imported/conf.toml");
  // The configuration's own input comes first, then those of the input files by file name: w
  // before x, although x.yml was written first.
  EXPECT_THAT(result->instances, ElementsAre("inputs.t", "inputs.w", "inputs.x"));
  // The group is named by the path's last component as written: "." is
  // none, and a path ending in ".." has none, so the beat names it.
  for (const auto& [spelt, layer] :
       {std::pair{root / ".", "layers/imported/conf.toml"},
        std::pair{root / "inputs.d" / "..", "layers/imported/filebeat.toml"}}) {
    auto same = import_beats_config_path(BeatsKind::filebeat, spelt, options);
    ASSERT_TRUE(same.has_value()) << spelt << ": " << same.error().message;
    EXPECT_EQ(same->path, layer) << spelt;
  }
  // An input file must hold a list. This one is a table, so it costs a warning and the others are
  // still imported; the warning names the file relative to the configuration's directory.
  EXPECT_THAT(result->warnings,
              ::testing::Contains("inputs.d/map.yml: not a list of inputs; skipped"));

  // A file named by its path is read whatever its extension.
  auto upper = import_beats_config_path(BeatsKind::filebeat, root / "c.YML", options);
  ASSERT_TRUE(upper.has_value()) << upper.error().message;
  EXPECT_THAT(upper->instances, ElementsAre("inputs.u"));
  EXPECT_EQ(upper->path, "layers/imported/c.toml");

  // Two files: keys carry each file's slug; a repeated key keeps the later file's input.
  const auto two = dir.path() / "two";
  // Together with the next file this builds a clash: slug one-t with id u and slug one with id t-u
  // both give one-t-u.
  spit(two / "one-t.yml", "filebeat.inputs: [{type: udp, id: u}, {type: udp, id: v}]\n");
  spit(two / "one.yml", "filebeat.inputs: [{type: tcp, id: t-u}]\n");
  spit(two / "other.yml", "filebeat.inputs: [{type: tcp, id: t}]\n");
  auto both = import_beats_config_path(BeatsKind::filebeat, two, options);
  ASSERT_TRUE(both.has_value()) << both.error().message;
  // Files are taken in name order, and "-" sorts before ".", so one-t.yml precedes one.yml. That
  // makes the tcp input of one.yml the later one, the one that is kept.
  EXPECT_THAT(both->instances, ElementsAre("inputs.one-t-u", "inputs.one-t-v", "inputs.other-t"));
  EXPECT_THAT(both->warnings,
              ::testing::Contains("one.yml: inputs.one-t-u appears twice; the later one is kept"));
  // The first file's place, the later file's input.
  auto layer = both->content;
  EXPECT_LT(layer.find("one-t-u"), layer.find("one-t-v")) << layer;
  EXPECT_NE(layer.find("type = \"tcp\"\n"), std::string::npos) << layer;

  // The sibling pattern lists the base directory itself.
  const auto flat = dir.path() / "flat";
  // The pattern also matches filebeat.yml itself. As its top level is a table and not a list, it
  // is skipped with a warning, and more.yml supplies the only input.
  spit(flat / "filebeat.yml", "filebeat.config.inputs:\n  path: ${path.config}/*.yml\n");
  spit(flat / "more.yml", "- {type: tcp, id: m}\n");
  auto sibling = import_beats_config_path(BeatsKind::filebeat, flat / "filebeat.yml", options);
  ASSERT_TRUE(sibling.has_value()) << sibling.error().message;
  EXPECT_THAT(sibling->instances, ElementsAre("inputs.m"));
  EXPECT_THAT(sibling->warnings,
              ::testing::Contains("filebeat.yml: not a list of inputs; skipped"));

  // An entry whose type cannot be read (a link to itself), among the
  // configurations or the input files, is skipped and the listing goes on.
  const auto looped = dir.path() / "looped";
  spit(looped / "b.yml",
       "filebeat.config.inputs:\n  path: ${path.config}/inputs.d/*.yml\n");
  spit(looped / "inputs.d/c.yml", "- {type: tcp, id: c}\n");
  // The target is relative to the link's own directory, so the link resolves to itself and asking
  // for its type ends in an error, not in "no such file". create_symlink throws if the platform
  // refuses to make the link.
  std::filesystem::create_symlink("a.yml", looped / "a.yml");
  std::filesystem::create_symlink("a.yml", looped / "inputs.d/a.yml");
  auto skipped = import_beats_config_path(BeatsKind::filebeat, looped, options);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
  EXPECT_THAT(skipped->instances, ElementsAre("inputs.c"));

  const auto none = dir.path() / "none";
  spit(none / "b.yaml", "name: unrelated\n");
  // A directory without a matching configuration is an error, not an empty import, and the message
  // repeats the path as it was given.
  EXPECT_THAT(import_beats_config_path(BeatsKind::filebeat, none, options),
              IsErrWith(Field(&td::Error::message, "no filebeat config in " + none.string())));
  EXPECT_THAT(
      import_beats_config_path(BeatsKind::filebeat, dir.path() / "missing", options),
      IsErrWith(Field(&td::Error::message,
                      ::testing::StartsWith("reading " + (dir.path() / "missing").string()))));
  // is_yaml_file checks the extension with case and also requires a regular file, so c.YML and the
  // directory inputs.d are both refused.
  EXPECT_FALSE(is_yaml_file(root / "c.YML"));
  EXPECT_TRUE(is_yaml_file(root / "b.yaml"));
  EXPECT_FALSE(is_yaml_file(root / "inputs.d"));
}

}  // namespace
}  // namespace td::elastic
