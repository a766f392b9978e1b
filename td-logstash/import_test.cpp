/*
 * Checks how pipeline text becomes a layer by comparing keys, options, notes and errors literally,
 * so a change in wording or option order shows up here. Most tests go through import_ok and
 * flatten the result with rows. The LogstashImportRun of each test carries the used ids and the
 * filter count: two imports on one run see each other's ids, and a new run starts afresh. The last
 * test feeds the imported options to render_logstash and parses the outcome, which ties import and
 * render together.
 */
#include "td-logstash/import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "td-logstash/render.hpp"
#include "td-lscl/parse.hpp"

namespace td::logstash {
namespace {

// The directory is the first part of the expected layer paths, as in "layers/imported/web.toml".
const spec::ImportOptions kOptions{.owner = "ops", .directory = "layers/imported"};

// A failure is recorded with EXPECT because ASSERT can't be used in a function that returns a
// value. The caller then gets an empty layer, so its own comparisons fail as well instead of
// reading a result that isn't there.
spec::ImportedLayer import_ok(LogstashImportRun& run, std::string_view name, std::string_view text,
                              bool escapes = true) {
  auto layer = import_logstash_config(run, name, text, kOptions, escapes);
  EXPECT_TRUE(layer.has_value()) << (layer ? "" : layer.error().message);
  return layer ? std::move(*layer) : spec::ImportedLayer{};
}

// Gives one text per instance, the key and then the options as JSON, in the layer's own order. One
// comparison therefore covers the instance order, the keys and the order of options; an instance
// without "options" makes at() throw.
std::vector<std::string> rows(const spec::ImportedLayer& layer) {
  std::vector<std::string> out;
  for (const auto& member : layer.instances)
    out.push_back(std::string(member.key()) + " " +
                  core::to_json_text(member.value().as_object().at("options")));
  return out;
}

// A later clause holds only if the earlier ones failed, so their negations come first: the second
// clause of [a] == 1 / [b] becomes !([a] == 1) and ([b]), and the else negates both. A single
// guard is left without parentheses. Filter orders go up in steps of 10.
TEST(LogstashImport, BranchesBecomeConditionsAndIdsBecomeKeys) {
  LogstashImportRun run;
  auto layer = import_ok(
      run, "Main Pipeline.conf",
      R"j(filter { if [a] == 1 { mutate { id => "M X" } } else if [b] { drop {} } else { grok {} } })j");
  EXPECT_EQ(layer.name, "imported-main-pipeline");
  EXPECT_EQ(layer.path, "layers/imported/main-pipeline.toml");
  EXPECT_EQ(layer.agent_kind, "logstash");
  EXPECT_EQ(layer.source, "Main Pipeline.conf");
  EXPECT_EQ(rows(layer), (std::vector<std::string>{
                             R"j(filter.mutate.m-x {"when":"[a] == 1","order":0})j",
                             R"j(filter.drop.drop {"when":"!([a] == 1) and ([b])","order":10})j",
                             R"j(filter.grok.grok {"when":"!([a] == 1) and !([b])","order":20})j",
                         }));
  EXPECT_EQ(layer.warnings,
            (std::vector<std::string>{"filter mutate id \"M X\": renamed to \"m-x\" (ids are "
                                      "[a-z0-9_-], unique; taldrin* is reserved)"}));
  // This counts filters and is not the next order: with 3 here, a fourth filter in the same run
  // would get order 30.
  EXPECT_EQ(run.filter_count, 3u);
}

// Outer guards come before inner ones, so the else of [y] inside [x] reads ([x]) and !([y]). The
// pipe plugin after the branch has no "when", which shows that a guard ends with its branch.
// Outputs get no order.
TEST(LogstashImport, NestedBranchesKeepTheOuterGuards) {
  LogstashImportRun run;
  auto layer = import_ok(run, "n.conf", R"(
output {
  if [x] { if [y] { stdout {} } else { null {} } }
  else { if "a" in [tags] { http { url => "u" } } }
  pipe {}
})");
  EXPECT_EQ(rows(layer),
            (std::vector<std::string>{
                R"j(output.stdout.stdout {"when":"([x]) and ([y])"})j",
                R"j(output.null.null {"when":"([x]) and !([y])"})j",
                R"j(output.http.http {"url":"u","when":"!([x]) and (\"a\" in [tags])"})j",
                R"j(output.pipe.pipe {})j",
            }));
}

TEST(LogstashImport, NotesForWhatChangesOrIsDropped) {
  LogstashImportRun run;
  auto layer = import_ok(run, "p.conf", R"(
input {
  beats { id => "taldrin_x" port => 5044 }
  beats {}
  beats { id => 7 }
  if [x] { tcp { id => "Web Input!" } }
  Beats {}
  my-plugin {}
}
filter { mutate { add_field => { "k" => "@{taldrin:x}" } note => "@{taldrin:y}" id => "..." } }
)");
  // The id 7 is a number in the file and still becomes the key's last part. The two plugins with
  // refused names leave no row, and the id "..." has no usable character, so the plugin name takes
  // its place. Both values with reserved text are kept as they were.
  EXPECT_EQ(
      rows(layer),
      (std::vector<std::string>{
          R"j(input.beats.c_taldrin_x {"port":5044})j",
          R"j(input.beats.beats {})j",
          R"j(input.beats.7 {})j",
          R"j(input.tcp.web-input {})j",
          R"j(filter.mutate.mutate {"add_field":{"k":"@{taldrin:x}"},"note":"@{taldrin:y}","order":0})j",
      }));
  // Notes follow the order of the file. For the tcp input the rename comes first, so the note on
  // its dropped condition already uses the new key. Text with the reserved prefix is noted for the
  // plain option but not inside the add_field table.
  EXPECT_EQ(layer.warnings,
            (std::vector<std::string>{
                "input beats id \"taldrin_x\": renamed to \"c_taldrin_x\" (ids are [a-z0-9_-], "
                "unique; taldrin* is reserved)",
                "input tcp id \"Web Input!\": renamed to \"web-input\" (ids are [a-z0-9_-], "
                "unique; taldrin* is reserved)",
                "input.tcp.web-input: inputs take no condition; [x] dropped",
                "input plugin \"Beats\": not a plugin name Taldrin keys; skipped",
                "input plugin \"my-plugin\": not a plugin name Taldrin keys; skipped",
                "filter mutate id \"...\": renamed to \"mutate\" (ids are [a-z0-9_-], unique; "
                "taldrin* is reserved)",
                "filter.mutate.mutate: option note holds the reserved text @{taldrin",
            }));
}

TEST(LogstashImport, IdsStayUniqueAcrossTheFilesOfARun) {
  LogstashImportRun run;
  // The files of a directory, in name order, share one run.
  std::vector<spec::ImportedLayer> layers;
  // The second plugin claims "beats-2" by hand, so the unnamed beats of the next file finds both
  // "beats" and "beats-2" taken and ends up as "beats-3".
  layers.push_back(import_ok(
      run, "a.conf", "input { beats {} beats { id => \"beats-2\" } }\nfilter { mutate {} }", true));
  layers.push_back(import_ok(run, "b.conf", "input { beats {} }\nfilter { mutate {} }", true));
  EXPECT_EQ(rows(layers[0]),
            (std::vector<std::string>{R"j(input.beats.beats {})j", R"j(input.beats.beats-2 {})j",
                                      R"j(filter.mutate.mutate {"order":0})j"}));
  // The filter count runs on as well: the first file used order 0, so this filter gets 10 and
  // sorts after it.
  EXPECT_EQ(rows(layers[1]),
            (std::vector<std::string>{R"j(input.beats.beats-3 {})j",
                                      R"j(filter.mutate.mutate-2 {"order":10})j"}));
  // Taking the plugin name for a missing id is not a rename and leaves no note.
  EXPECT_EQ(layers[0].warnings, std::vector<std::string>{});
}

// The file holds a backslash and a t. With escapes on they become one tab, which JSON writes as
// \t; with escapes off both characters stay and JSON doubles the backslash. The word true turns
// into a boolean either way, while yes stays text.
TEST(LogstashImport, EscapesAndBooleansFollowTheCaller) {
  LogstashImportRun run;
  const std::string text = R"j(output { stdout { s => "a\tb" flag => true other => yes } })j";
  EXPECT_EQ(rows(import_ok(run, "a.conf", text, true)),
            (std::vector<std::string>{
                R"j(output.stdout.stdout {"s":"a\tb","flag":true,"other":"yes"})j"}));
  // The run is the one used above, so "stdout" is taken and the id becomes "stdout-2".
  EXPECT_EQ(rows(import_ok(run, "a.conf", text, false)),
            (std::vector<std::string>{
                R"j(output.stdout.stdout-2 {"s":"a\\tb","flag":true,"other":"yes"})j"}));
}

TEST(LogstashImport, Failures) {
  struct Case {
    std::string name, text, code, message;
  };
  // A file whose only plugin is skipped fails just like one with nothing but a comment. In the
  // last case the second line is 9 characters long, so the parser stops at column 10, the end of
  // the text.
  const Case cases[] = {
      {"only.conf", "# just a comment\n", "import.empty", "only.conf: no plugins"},
      {"skipped.conf", "input { Beats {} }", "import.empty", "skipped.conf: no plugins"},
      {"bad.conf", "input {\n  beats {", "import.parse",
       "bad.conf: Expected one of \"#\", \"'\", \"}\", '\"', [ \\t\\r\\n], [A-Za-z0-9_-] at line 2, "
       "column 10"},
  };
  for (const auto& c : cases) {
    LogstashImportRun run;
    auto layer = import_logstash_config(run, c.name, c.text, kOptions, true);
    ASSERT_FALSE(layer.has_value()) << c.name;
    EXPECT_EQ(layer.error().code, c.code);
    EXPECT_EQ(layer.error().message, c.message);
  }
}

// A pipeline shaped like the documented examples: comments, conditionals
// with regexp and `in` operators, nested hashes and arrays.
constexpr std::string_view kRealWorld = R"(# Ship web and syslog events.
input {
  beats {
    id => "beats"
    port => 5044
  }
  syslog { id => "syslog" port => 514 }
}

filter {
  if [type] == "apache" {
    grok {
      id => "apache_grok"
      match => { "message" => "%{COMBINEDAPACHELOG}" }
    }
    date { match => [ "timestamp" , "dd/MMM/yyyy:HH:mm:ss Z" ] }
  } else if [message] =~ /^<\d+>/ and "syslog" in [tags] {
    mutate {
      add_field => { "[@metadata][target]" => "syslog-%{+YYYY.MM.dd}" }
      rename => { "host" => "[host][name]" }
    }
  } else {
    drop { }
  }
  # Routing by severity.
  if [severity] not in ["debug", "trace"] {
    mutate { add_tag => [ "kept" ] }
  }
}

output {
  if "_grokparsefailure" in [tags] {
    file { path => "/var/log/logstash/failed-%{+YYYY-MM-dd}.log" codec => json_lines }
  } else {
    elasticsearch {
      hosts => ["https://es1:9200", "https://es2:9200"]
      index => "logs-%{+YYYY.MM.dd}"
      ssl_certificate_authorities => ["/etc/ca.pem"]
    }
  }
}
)";

TEST(LogstashImport, RealWorldPipelineRoundTripsThroughRender) {
  LogstashImportConverter converter(true);
  auto imported = spec::import_configuration(converter, "web.conf", kRealWorld, kOptions);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  EXPECT_EQ(imported->path, "layers/imported/web.toml");
  EXPECT_EQ(imported->warnings, std::vector<std::string>{});
  // The summary lists keys in sorted order, not in file order: date stands before grok here,
  // although grok comes first in the pipeline.
  EXPECT_EQ(imported->instances,
            (std::vector<std::string>{
                "filter.date.date", "filter.drop.drop", "filter.grok.apache_grok",
                "filter.mutate.mutate", "filter.mutate.mutate-2", "input.beats.beats",
                "input.syslog.syslog", "output.elasticsearch.elasticsearch", "output.file.file"}));

  // Rendering needs the options, which the summary's list of keys doesn't hold, so the text is
  // imported again with a fresh run that yields the same ids.
  LogstashImportRun run;
  auto layer = import_ok(run, "web.conf", kRealWorld);
  spec::EffectiveConfig config;
  for (const auto& member : layer.instances) {
    spec::MergedInstance instance;
    instance.options = member.value().as_object().at("options").as_object();
    config.instances.emplace(std::string(member.key()), std::move(instance));
  }
  LogstashRenderInput input;
  input.agent_base_url = "https://t.example";
  auto rendered = render_logstash(config, input, {});
  ASSERT_TRUE(rendered.has_value()) << rendered.error()[0].message;
  EXPECT_TRUE(lscl::parse_ls_config(*rendered, true).has_value());
  // An imported condition stands in parentheses behind the test of the input field, so its own
  // operators can't mix with that test.
  for (std::string_view line : {
           "  if [@metadata][taldrin][input] and ([type] == \"apache\") {\n"
           "    # instance filter.grok.apache_grok\n",
           "  if [@metadata][taldrin][input] and (!([type] == \"apache\") and ([message] =~ "
           "/^<\\d+>/ and \"syslog\" in [tags])) {\n",
           "  if [@metadata][taldrin][input] and (!([type] == \"apache\") and !([message] =~ "
           "/^<\\d+>/ and \"syslog\" in [tags])) {\n    # instance filter.drop.drop\n",
           "  if [@metadata][taldrin][input] and ([severity] not in [\"debug\", \"trace\"]) {\n",
           "      match => {\n        \"message\" => \"%{COMBINEDAPACHELOG}\"\n      }\n",
           "      codec => json_lines\n",
       })
    EXPECT_NE(rendered->find(line), std::string::npos) << line << "\n" << *rendered;

  // The filters keep the file's order.
  std::vector<std::size_t> at;
  // Sorted by key, date would come first and drop would stand before mutate. The orders 0, 10, 20,
  // 30 and 40 from the import keep this sequence instead.
  for (std::string_view key :
       {"filter.grok.apache_grok", "filter.date.date", "filter.mutate.mutate", "filter.drop.drop",
        "filter.mutate.mutate-2"})
    at.push_back(rendered->find("# instance " + std::string(key) + "\n"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // A key that isn't found gives npos, the largest value, which would still pass the sort check in
  // last place.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
}

}  // namespace
}  // namespace td::logstash
