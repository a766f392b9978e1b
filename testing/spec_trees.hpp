#pragma once
// Test support for the tree rules: a fixture is a directory holding a spec
// tree (spec files under their kind directories), the tenant's teams in
// `teams.txt` (one per line; no file: owners are not checked) and the
// findings the tree must give in `expected.txt`, one per line, in order:
//
//   <severity> <code> <file> <key path or -> <line or -> <message>
//
// Empty lines and lines starting with "#" are skipped; a clean tree has no
// other line. Header-only, for tests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-core/enum_text.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/file/validate.hpp"

namespace td::testing {

// The fixture directory of these tests. The build passes the source
// directory in: __FILE__ may be relative to the build directory (a compiler
// cache can rewrite source paths so), which the tests do not run in.
inline std::filesystem::path file_testdata() {
  return std::filesystem::path(TD_SPEC_SOURCE_DIR) / "file" / "testdata";
}

inline std::string read_fixture_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One finding as a line of expected.txt.
inline std::string tree_diagnostic_line(const core::Diagnostic& d) {
  return fmt::format("{} {} {} {} {} {}", core::enum_text(d.severity), d.code, d.file.value_or("-"),
                     d.path.value_or("-"), d.line ? std::to_string(*d.line) : std::string("-"),
                     d.message);
}

struct TreeFixture {
  spec::SpecTree tree;
  std::optional<spec::TeamNames> teams;
  std::vector<std::string> expected;
  std::vector<std::string> errors;  // files that did not read (each with its findings)
};

// Reads every .toml file under `dir` as a spec file at its relative path.
inline TreeFixture load_tree_fixture(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  TreeFixture fixture;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".toml")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string path = fs::relative(file, dir).generic_string();
    auto parsed = spec::parse_spec_file(path, read_fixture_file(file));
    if (!parsed) {
      for (const auto& d : parsed.error()) fixture.errors.push_back(tree_diagnostic_line(d));
      continue;
    }
    fixture.tree.objects.emplace(path,
                                 std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  spec::rebuild_spec_object_index(fixture.tree);
  if (fs::exists(dir / "teams.txt")) {
    fixture.teams.emplace();
    std::istringstream lines(read_fixture_file(dir / "teams.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) fixture.teams->insert(line);
    }
  }
  if (fs::exists(dir / "expected.txt")) {
    std::istringstream lines(read_fixture_file(dir / "expected.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && !line.starts_with("#")) fixture.expected.push_back(line);
    }
  }
  return fixture;
}

// The findings of `validate` (validate_spec_tree unless given) on the
// fixture, as lines of expected.txt.
inline std::vector<std::string> run_tree_fixture(
    const TreeFixture& fixture,
    const std::function<spec::Diagnostics(const spec::SpecTree&, const spec::TeamNames*)>&
        validate = spec::validate_spec_tree) {
  std::vector<std::string> lines;
  for (const auto& d : validate(fixture.tree, fixture.teams ? &*fixture.teams : nullptr)) {
    lines.push_back(tree_diagnostic_line(d));
  }
  return lines;
}

// The fixture directories under `root` whose names start with `prefix`.
inline std::vector<std::filesystem::path> tree_fixture_dirs(const std::filesystem::path& root,
                                                            std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with(prefix))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace td::testing
