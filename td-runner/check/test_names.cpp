/*
 * Collects a Test's parameter names, file names and whether it has a desktop, for the script check
 * to use.
 */
#include "td-runner/check/test_names.hpp"

namespace td::runner {

TestScriptNames test_param_and_file_names(const spec::Test& test) {
  TestScriptNames names;
  for (const auto& [name, param] : test.params) names.param_names.push_back(name);
  for (const auto& [name, file] : test.files) names.file_names.push_back(name);
  names.desktop = test.desktop.has_value();
  return names;
}

}  // namespace td::runner
