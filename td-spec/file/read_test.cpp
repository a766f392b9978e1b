/*
 * Tests the whole reading path, from bytes to accepted object or findings. A table pairs fixture
 * files with the exact findings they must give; one test runs the table and another makes sure
 * that the number of files on disk agrees with it. The remaining tests build their input in place
 * to reach what a fixture shows poorly: line numbers, path rules, the order of the stages and the
 * two size limits at their exact edges.
 */
#include "td-spec/file/read.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "td-spec/objects/json_form.hpp"
#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

// A path relative to this directory serves twice: it locates the fixture on disk and is the spec
// path given to the parser. Moving a fixture therefore changes which directory rule it meets.
const fs::path kFiles = testing::file_testdata() / "files";

std::string slurp(const fs::path& path) {
  // Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an
  // empty string rather than an error, so a mistyped path shows up later as a failed parse.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

SpecFileResult read_fixture(const std::string& path) {
  return parse_spec_file(path, slurp(kFiles / path));
}

// Holds only what differs between fixtures. File, level, severity and the absent line are the same
// for the whole table and are checked in the loop that runs it.
struct Finding {
  std::string code;
  std::string message;
  std::string path;  // key path; empty for none
};

// Every fixture file, with the findings it must give (none: accepted).
struct FixtureCase {
  std::string path;
  std::vector<Finding> findings;
};

const std::vector<FixtureCase>& fixture_cases() {
  // The table is built once, on the first call. Findings must be listed in the order
  // parse_spec_file returns them, which is byte order of the messages and not rule order: for
  // bad-layer.toml "a Layer must…" comes before "invalid Layer name…" and "owner…", although the
  // directory rule runs third. In labels.toml the quoted keys decide, giving "-x", "Bad", "good".
  // Only equal messages, as in the bad placement, show the order in which the rules ran.
  static const std::vector<FixtureCase> cases = {
      // One valid object of every kind.
      {"attachments/hosts.toml", {}},
      {"environments/staging.toml", {}},
      {"layers/web.toml", {}},
      {"monitors/login.toml", {}},
      {"pipelines/metrics.toml", {}},
      {"placements/collectors.toml", {}},
      {"policies/approval/prod.toml", {}},
      {"policies/rollout/vector.toml", {}},
      {"routes/metrics.toml", {}},
      {"secrets/PROM_PASSWORD.toml", {}},
      {"secrets/GOOD_name_2.toml", {}},
      {"settings/alloy.toml", {}},
      {"suites/nightly.toml", {}},
      {"targets/routers.toml", {}},
      {"templates/nginx.toml", {}},
      {"test-modules/helpers.toml", {}},
      {"tests/login.toml", {}},
      {"usage/desktops.toml", {}},
      {"workloads/collector.toml", {}},
      // Frame rules. Findings come sorted by message.
      {"routes/bad-layer.toml",
       {{"spec.wrong_directory", "a Layer must live under layers/", ""},
        {"spec.invalid_name", "invalid Layer name \"Bad_Name\"", "metadata.name"},
        {"spec.invalid_owner", "owner \"\" is not a team slug", "metadata.owner"}}},
      {"policies/misplaced.toml",
       {{"spec.wrong_directory", "a RolloutPolicy must live under policies/rollout/", ""}}},
      {"templates/misfiled.toml",
       {{"spec.wrong_directory", "a Route must live under routes/", ""}}},
      {"tests/module.toml",
       {{"spec.wrong_directory", "a TestModule must live under test-modules/", ""}}},
      {"layers/deep/er/labels.toml",
       {{"spec.invalid_label", "invalid label \"-x\"", "metadata.labels"},
        {"spec.invalid_label", "invalid label \"Bad\"", "metadata.labels"},
        {"spec.invalid_label", "invalid label \"good\"", "metadata.labels"}}},
      {"secrets/bad-name.toml",
       {{"spec.invalid_name", "invalid Secret name \"bad-name\"", "metadata.name"},
        {"spec.invalid_owner", "owner \"-platform\" is not a team slug", "metadata.owner"}}},
      // Rules of each kind. Equal messages keep the order the rules ran in
      // (the frame's label rule before the placement's).
      {"attachments/measurements-on-alloy.toml",
       {{"attachment.measurements",
         "measurements are for telegraf; alloy layers choose what they forward to the attachment",
         "spec.measurements"}}},
      {"environments/bad-rules.toml",
       {{"environment.value_name", R"("bad name" is not a parameter or secret name)",
         "spec.values.bad name"},
        {"environment.value", R"(nested: a table value is { secretRef = "<Secret>" })",
         "spec.values.nested"}}},
      {"layers/bad-rules.toml",
       {{"spec.instance_key",
         R"(instance key "not-a-component": alloy keys are component ids, <namespace>.<type>.<label> with a label of [a-z_][a-z0-9_]*)",
         R"(spec.instances."not-a-component")"}}},
      {"monitors/bad-rules.toml",
       {{"monitor.environment", R"("Bad Env" is not an environment name)", "spec.environment"},
        {"monitor.params", "params.nested: a value is a string, number, boolean or list of them",
         "spec.params.nested"},
        {"monitor.timeout", "timeout is at most 60s", "spec.timeout"}}},
      {"pipelines/bad-source.toml",
       {{"pipeline.source",
         R"(source "prom_in" is not a sources.prometheus_remote_write[.<name>] instance key)",
         "spec.inputs.remote.source"}}},
      {"placements/bad-rules.toml",
       {{"spec.invalid_duration", R"(invalid grace "soon")", "spec.grace"},
        {"spec.invalid_label", R"(invalid label "Bad Key")", "metadata.labels"},
        {"placement.label", R"(invalid label "Bad Key")", "spec.label"},
        {"placement.spread", R"(invalid spread key "Not A Label")", "spec.spread"}}},
      {"policies/rollout/no-stages.toml",
       {{"rollout.no_stages", "a RolloutPolicy needs at least one stage", "spec.stages"},
        {"rollout.guardrail_range", "guardrails are ratios between 0 and 1", "spec.guardrails"}}},
      {"routes/vector-output.toml",
       {{"spec.invalid_route",
         R"(a vector route's output is { plugin = "sinks.<plugin>", options = { … } })",
         "spec.output"}}},
      {"settings/telegraf.toml",
       {{"telegraf.tap_events", "tap.maxEvents must be 1 to 500", "spec.tap.maxEvents"},
        {"telegraf.tap_seconds", "tap.maxSeconds must be 1 to 300", "spec.tap.maxSeconds"},
        {"telegraf.tap_redact", "tap.redact holds non-empty keys", "spec.tap.redact"},
        {"settings.telemetry_interval", "telemetry.interval must be whole seconds from 15s to 5m",
         "spec.telemetry.interval"}}},
      {"suites/notify-on.toml",
       {{"suite.notify_on",
         R"(notify.0.on: "failure" is not "passed", "failed", "error" or "cancelled")",
         "spec.notify.0.on"}}},
      {"targets/bad-rules.toml", {{"targets.max", "max is 1 to 20000", "spec.max"}}},
      {"tests/bad-rules.toml",
       {{"test.param_default", "default of url: expected a integer", "spec.params.url"},
        {"test.files", R"(file name "noext" has no extension (orders.csv, logo.png))",
         "spec.files.noext"},
        {"spec.invalid_duration", R"(invalid duration "forever")", "spec.timeout"},
        {"test.start_url", "startUrl must be an http(s) URL", "spec.browser.startUrl"}}},
      {"usage/bad-rules.toml",
       {{"usage.product_match", "a product needs at least one match pattern",
         "spec.products.0.match"},
        {"usage.interval", "interval is at least 1h: the source reports whole hours",
         "spec.interval"},
        {"usage.port", "port is above 1023", "spec.port"},
        {"usage.product_name", R"(product name "" must match [a-z0-9_-]+)",
         "spec.products.0.name"}}},
      {"workloads/broken.toml",
       {{"workload.connector", R"(connector "k8s-eu" is not <cluster>/<namespace>)",
         "spec.connector"},
        {"workload.image", "image is a repository without tag or digest", "spec.image"},
        {"workload.volume",
         R"(mountPath "/tmp/scratch" must be absolute and outside /etc/vector, /var/lib/vector, /var/run/secrets, /tmp)",
         "spec.volumes"},
        {"workload.pod_monitor", R"(podMonitor port "metrics" is not one of the Workload's ports)",
         "spec.podMonitor.port"}}},
      // Reading stages: one finding each, no key path.
      {"layers/v2.toml", {{"spec.schema", "unsupported apiVersion v2, expected v1", ""}}},
      {"layers/unknown-key.toml", {{"spec.schema", "unknown top-level key extra", ""}}},
      {"layers/metadata-title.toml",
       {{"spec.schema",
         "metadata: unknown field `title`, expected one of `name`, `owner`, `description`, `labels`",
         ""}}},
      {"layers/datetime.toml",
       {{"spec.syntax", "datetime 1979-05-27T07:32:00Z is not supported; quote it as a string",
         ""}}},
  };
  return cases;
}

TEST(SpecFileFixtures, EveryFixtureGivesItsFindings) {
  for (const auto& c : fixture_cases()) {
    SCOPED_TRACE(c.path);
    auto file = read_fixture(c.path);
    if (c.findings.empty()) {
      // A refused fixture that should be accepted lists its findings and moves on to the next one,
      // so a single run can show several broken fixtures. The ASSERT checks below end the whole
      // test instead.
      if (!file) {
        for (const auto& d : file.error())
          ADD_FAILURE() << d.code << ": " << d.message << " at " << d.path.value_or("");
        continue;
      }
      EXPECT_EQ(file->path, c.path);
      // The canonical text reads back to the same object and is its own canonical form.
      auto again = parse_spec_file(c.path, file->canonical);
      ASSERT_TRUE(again.has_value()) << again.error().front().message << "\n" << file->canonical;
      EXPECT_EQ(again->canonical, file->canonical);
      EXPECT_EQ(spec_object_document_json(again->object), spec_object_document_json(file->object));
      continue;
    }
    ASSERT_FALSE(file.has_value());
    const auto& ds = file.error();
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(ds.size(), c.findings.size()) << ds.front().code << ": " << ds.front().message;
    for (std::size_t i = 0; i < ds.size(); ++i) {
      EXPECT_EQ(ds[i].code, c.findings[i].code);
      EXPECT_EQ(ds[i].message, c.findings[i].message);
      EXPECT_EQ(ds[i].path.value_or(""), c.findings[i].path);
      EXPECT_EQ(ds[i].file, c.path);
      EXPECT_EQ(ds[i].level, core::Level::syntax);
      EXPECT_EQ(ds[i].severity, core::Severity::error);
      // No fixture in the table carries a line, not even the datetime one, whose code is
      // spec.syntax. That code alone therefore does not promise a line number.
      EXPECT_FALSE(ds[i].line.has_value());
    }
  }
}

// Guards against a fixture that is added to the directory but not to the table, where it would
// never be run. Only the numbers are compared; a table entry with no file fails in the test above,
// where the empty text is parsed.
TEST(SpecFileFixtures, EveryFixtureFileIsInTheTable) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kFiles))
    files += entry.is_regular_file() ? 1 : 0;
  // The table plus layers/syntax.toml, which its own test reads.
  EXPECT_EQ(files, fixture_cases().size() + 1);
}

TEST(SpecFileRead, SyntaxErrorCarriesItsLineAndNothingElse) {
  auto file = read_fixture("layers/syntax.toml");
  ASSERT_FALSE(file.has_value());
  ASSERT_EQ(file.error().size(), 1u);
  EXPECT_EQ(file.error()[0].code, "spec.syntax");
  // The line comes from the TOML parser's error and is passed on through refuse. The key path
  // stays absent, as no object was read yet.
  EXPECT_EQ(file.error()[0].line, 3u);
  EXPECT_FALSE(file.error()[0].path.has_value());
}

TEST(SpecFileRead, LayerCanonicalText) {
  // The source puts kind before apiVersion, owner before name and selector first in its section,
  // and uses single quotes. The expected text restores the fixed key order and double quotes, and
  // the comment must travel with agentKind to its new position rather than stay on the second line
  // of the section.
  auto file = parse_spec_file(
      "layers/base.toml",
      "kind = 'Layer'\napiVersion = 'v1'\n[metadata]\nowner = 'ops'\nname = 'base'\n"
      "[spec]\nselector = {}\nagentKind = 'alloy'  # where it runs\nprecedence = 0\n");
  ASSERT_TRUE(file.has_value()) << file.error().front().message;
  EXPECT_EQ(file->path, "layers/base.toml");
  EXPECT_EQ(file->object.kind, core::SpecKind::Layer);
  EXPECT_EQ(file->object.metadata.name, "base");
  EXPECT_EQ(
      file->canonical,
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"base\"\nowner = \"ops\"\n\n"
      "[spec]\nprecedence = 0\nagentKind = \"alloy\"  # where it runs\nselector = {}\n");
  // Canonical text is a fixed point: canonicalizing it again must change nothing, including the
  // kept comment.
  auto canonical = canonicalize_spec_file("layers/base.toml", file->canonical);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, file->canonical);
}

TEST(SpecFileRead, PathRule) {
  // 1019 letters and the five bytes of ".toml" make exactly 1024, the longest path accepted.
  // Putting one more "a" in front gives 1025, which is refused.
  const std::string name_1024 = std::string(1019, 'a') + ".toml";
  struct Case {
    std::string path;
    bool valid;
  };
  // The bytes C2 85 encode U+0085, a control character, and are refused; C2 A0 lies just past that
  // range and is accepted, as are the bytes C3 A4. Two literals are split before "b.toml" because
  // a hex escape takes in all hex digits that follow, and the "b" would become part of it.
  // "layers/x.toml/" already fails on its suffix.
  const std::vector<Case> cases = {
      {name_1024, true},
      {"a" + name_1024, false},
      {"a.toml", true},
      {".toml", false},
      {"layers/x.toml", true},
      {"/layers/x.toml", false},
      {"layers//x.toml", false},
      {"layers/./x.toml", false},
      {"layers/../x.toml", false},
      {".git/x.toml", false},
      {"layers/.hidden/x.toml", false},
      {"layers\\x.toml", false},
      {"layers/x.TOML", false},
      {"layers/x.toml/", false},
      {"layers/a\tb.toml", false},
      {"layers/a\xc2\x85"
       "b.toml",
       false},
      {"layers/a\x7f.toml", false},
      {"layers/a\xc2\xa0"
       "b.toml",
       true},
      {"layers/\xc3\xa4rger.toml", true},
      {"layers/x.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_spec_path(c.path), c.valid) << c.path;
}

TEST(SpecFileRead, BadPathHidesEverythingElse) {
  for (std::string path : {"/x.toml", "a//b.toml", "a/\"q\\.toml", "a\tb.toml", "a\xc2\x85.toml"}) {
    // The content is not valid TOML either, so the single spec.invalid_path finding proves that
    // the path is judged before the text is parsed.
    auto file = parse_spec_file(path, "this is [ not toml");
    ASSERT_FALSE(file.has_value());
    ASSERT_EQ(file.error().size(), 1u);
    EXPECT_EQ(file.error()[0].code, "spec.invalid_path");
    EXPECT_EQ(file.error()[0].file, path);
  }
  // Quote, backslash and tab must each be escaped in the message, while the test above expects the
  // file field to hold the path unchanged.
  auto file = parse_spec_file("a/\"q\\\t.toml", "");
  EXPECT_EQ(file.error()[0].message, "invalid spec path \"a/\\\"q\\\\\\t.toml\"");
  file = parse_spec_file("a\xc2\x85.toml", "");
  EXPECT_EQ(file.error()[0].message, "invalid spec path \"a\\u{85}.toml\"");
}

TEST(SpecFileRead, ContentLimitBeforeParsing) {
  // A run of "#" is one long TOML comment and would parse, so only the size can refuse it. The
  // text is one byte over 1048576. The message speaks of the file's bytes and not of canonical
  // form, which tells this limit from the one tested below.
  std::string content(1'048'577, '#');
  auto file = parse_spec_file("layers/x.toml", content);
  ASSERT_FALSE(file.has_value());
  ASSERT_EQ(file.error().size(), 1u);
  EXPECT_EQ(file.error()[0].code, "spec.syntax");
  EXPECT_EQ(file.error()[0].message, "file is 1048577 bytes, the limit is 1048576");
  EXPECT_FALSE(file.error()[0].line.has_value());
}

// A valid object whose canonical text grows past the limit: "1," in the
// source is "1, " in canonical form.
std::string environment_with_list(std::size_t ones, std::size_t tens) {
  // The list is closed right after a comma, which TOML allows in arrays. The values are small
  // integers so that the length of the canonical text can be computed exactly.
  std::string content =
      "apiVersion='v1'\nkind='Environment'\n[metadata]\nname='e'\nowner='o'\n[spec]\nvalues={x=[";
  for (std::size_t i = 0; i < ones; ++i) content += "1,";
  for (std::size_t i = 0; i < tens; ++i) content += "10,";
  content += "]}\n";
  return content;
}

TEST(SpecFileRead, CanonicalSizeLimit) {
  // A list with one element is read first to measure the fixed part of the canonical text, so the
  // test need not know how long that part is.
  auto small = parse_spec_file("environments/e.toml", environment_with_list(1, 0));
  ASSERT_TRUE(small.has_value()) << small.error().front().message;
  const std::size_t base = small->canonical.size() - 1;  // one element: "1"
  // n ones make base + 3n - 2 bytes; each "10" in place of a "1" adds one.
  const std::size_t room = kCanonicalMaxBytes - base + 2;
  const std::size_t n = room / 3;
  const std::size_t tens = room % 3;
  // The tens replace ones instead of being added, so the list keeps n elements and the number of
  // separators does not change.
  auto exact = parse_spec_file("environments/e.toml", environment_with_list(n - tens, tens));
  ASSERT_TRUE(exact.has_value()) << exact.error().front().message;
  EXPECT_EQ(exact->canonical.size(), kCanonicalMaxBytes);

  // Turning one more "1" into "10" keeps the element count and adds a single byte, which lands
  // just over the limit.
  auto over = parse_spec_file("environments/e.toml", environment_with_list(n - tens - 1, tens + 1));
  ASSERT_FALSE(over.has_value());
  ASSERT_EQ(over.error().size(), 1u);
  EXPECT_EQ(over.error()[0].code, "spec.syntax");
  // "in canonical form" shows which limit was hit. The source spends two bytes on each "1,"
  // against three in canonical form, so it stays well below the source limit and is refused only
  // after it has been written out.
  EXPECT_EQ(over.error()[0].message,
            "file is 1048577 bytes in canonical form, the limit is 1048576");
}

}  // namespace
}  // namespace td::spec
