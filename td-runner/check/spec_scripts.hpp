#pragma once
// The scripts of a spec tree's Tests and TestModules linked with the
// modules they import: what the change-set validation and the start of a
// suite run over overlaid files report about them.

#include <string>
#include <string_view>
#include <vector>

#include "td-runner/check/check.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::runner {

// The Test's imports resolved against the tree's TestModules: one
// "test.script" finding per link error; once linked, the script check with
// the Test's parameter and file names, each "line N: " message placed in
// the file it came from ("line n: …" for the Test's own text, "{module
// path} line n: …" for an imported module). Consecutive equal findings once.
std::vector<ScriptFinding> check_test_module(const spec::SpecTree& tree, const spec::Test& test);

// The TestModule linked with its import graph: the text of each link
// error, or else of each finding of the script check, placed as above with
// the module itself as the own file.
std::vector<std::string> check_test_module_script(const spec::SpecTree& tree, std::string_view name,
                                                  std::string_view path,
                                                  const spec::TestModule& module);

}  // namespace td::runner
