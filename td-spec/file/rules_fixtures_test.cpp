// Small spec files, one directory per kind, each checked with the rules of
// its kind. A fixture states the findings it must give, in rule order, in
// comment lines:
//
//   # expect <code> <key path, or - for none> <message>
//
// A fixture without such lines must give no finding.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "td-spec/file/rules_layer.hpp"
#include "td-spec/file/rules_monitor.hpp"
#include "td-spec/file/rules_pipeline.hpp"
#include "td-spec/file/rules_suite.hpp"
#include "td-spec/file/rules_targets.hpp"
#include "td-spec/file/rules_tests.hpp"
#include "td-spec/file/workload_checks.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string path;  // relative to the fixture root, as a spec path
  std::string text;
};

struct Expected {
  std::string code;
  std::string path;  // "-" for none
  std::string message;
  friend bool operator==(const Expected&, const Expected&) = default;
};

// Lets a failed EXPECT_EQ print each finding as code, path and message, in the same form as an
// expect line.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.code << " " << e.path << " " << e.message;
}

// Reads each .toml file below the fixture root into memory, at any depth, and keeps its path
// relative to that root with forward slashes, so paths look the same on all platforms.
std::vector<Fixture> fixtures() {
  const fs::path root = testing::file_testdata() / "rules_kinds";
  std::vector<Fixture> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".toml") continue;
    // Binary mode keeps the bytes as stored, with no translation of line endings.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({fs::relative(entry.path(), root).generic_string(), text.str()});
  }
  // Directory iteration has no fixed order, so sorting by path keeps the order of failures stable
  // between runs.
  std::ranges::sort(out, {}, &Fixture::path);
  return out;
}

// Splits each expect line at its first two spaces. "# expect spec.invalid_tag spec.tags empty tag
// key" gives the code spec.invalid_tag, the path spec.tags and the message "empty tag key".
std::vector<Expected> expectations(const std::string& text) {
  constexpr std::string_view kMarker = "# expect ";
  std::vector<Expected> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The marker must start the line, so an indented expect line is passed over.
    if (!line.starts_with(kMarker)) continue;
    std::string rest = line.substr(kMarker.size());
    // The second space ends the path, so neither code nor path may contain a space, while the
    // message keeps its own. Both spaces must be present.
    const auto first = rest.find(' ');
    const auto second = rest.find(' ', first + 1);
    out.push_back({rest.substr(0, first), rest.substr(first + 1, second - first - 1),
                   rest.substr(second + 1)});
  }
  return out;
}

// The kind rules, as the frame of single-object checks runs them.
void check_kind(std::string_view file, const SpecObject& object, Diagnostics& out) {
  const auto& spec = object.spec;
  // Each case takes the variant alternative that belongs to its kind. std::get throws if kind and
  // alternative disagree.
  switch (object.kind) {
    case core::SpecKind::Layer: return check_layer_object(file, std::get<LayerSpec>(spec), out);
    case core::SpecKind::Route: return check_route_object(file, std::get<RouteSpec>(spec), out);
    case core::SpecKind::Test: return check_test_object(file, std::get<Test>(spec), out);
    case core::SpecKind::TestModule:
      return check_test_module_object(file, std::get<TestModule>(spec), out);
    case core::SpecKind::Monitor: return check_monitor_object(file, std::get<Monitor>(spec), out);
    case core::SpecKind::Suite: return check_suite_object(file, std::get<Suite>(spec), out);
    case core::SpecKind::Usage: return check_usage_object(file, std::get<Usage>(spec), out);
    case core::SpecKind::Workload:
      return check_workload(file, object.metadata.name, std::get<Workload>(spec), out);
    case core::SpecKind::RolloutPolicy:
      return check_rollout_policy_object(file, std::get<RolloutPolicy>(spec), out);
    case core::SpecKind::Settings:
      return check_settings_object(file, std::get<SettingsSpec>(spec), out);
    case core::SpecKind::Placement:
      return check_placement_object(file, std::get<Placement>(spec), out);
    case core::SpecKind::Targets: return check_targets_object(file, std::get<Targets>(spec), out);
    case core::SpecKind::Pipeline:
      return check_pipeline_object(file, std::get<Pipeline>(spec), out);
    case core::SpecKind::Attachment:
      return check_attachment_object(file, std::get<Attachment>(spec), out);
    case core::SpecKind::Environment:
      return check_environment_object(file, std::get<Environment>(spec), out);
    // ADD_FAILURE marks the test as failed without stopping it, so the remaining fixtures still
    // run.
    default: ADD_FAILURE() << "no kind rules for " << core::enum_text(object.kind);
  }
}

// Parses each fixture, reads it as an object, runs the rules of its kind and compares the findings
// with the expect lines in the same text. The first assertion keeps an empty fixture directory
// from passing unnoticed.
TEST(KindRuleFixtures, EachFixtureGivesExactlyItsFindings) {
  const auto all = fixtures();
  ASSERT_FALSE(all.empty());
  // Collects the distinct kinds seen. The count checked at the end equals the number of cases in
  // check_kind, so a new case needs a fixture and a higher count.
  std::set<core::SpecKind> kinds;
  for (const auto& fixture : all) {
    SCOPED_TRACE(fixture.path);
    auto value = parse_spec_toml(fixture.text);
    // An ASSERT ends the whole test, so a fixture that does not parse or read hides the results of
    // those after it.
    ASSERT_TRUE(value.has_value()) << value.error().message;
    auto object = read_spec_object(*value);
    ASSERT_TRUE(object.has_value()) << object.error().message;
    kinds.insert(object->kind);

    Diagnostics found;
    check_kind(fixture.path, *object, found);
    std::vector<Expected> got;
    for (const auto& d : found) {
      // These properties are the same for all findings here, which is why expect lines do not
      // spell them out.
      EXPECT_EQ(d.level, core::Level::syntax);
      EXPECT_EQ(d.severity, core::Severity::error);
      EXPECT_EQ(d.file, fixture.path);
      EXPECT_FALSE(d.line.has_value());
      got.push_back({d.code, d.path.value_or("-"), d.message});
    }
    // Comparing vectors makes order and repeats count, so a finding given twice needs two expect
    // lines.
    EXPECT_EQ(got, expectations(fixture.text));
  }
  // Every kind with rules of its own has fixtures.
  EXPECT_EQ(kinds.size(), 15u);
}

}  // namespace
}  // namespace td::spec
