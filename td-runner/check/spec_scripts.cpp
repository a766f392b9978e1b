#include "td-runner/check/spec_scripts.hpp"

#include "td-spec/js_module/link.hpp"

namespace td::runner {

std::vector<ScriptFinding> check_test_module(const spec::SpecTree& tree, const spec::Test& test) {
  std::vector<ScriptFinding> findings;
  auto linked = spec::link_test_script(tree, test);
  if (!linked) {
    for (const auto& error : linked.error()) {
      ScriptFinding finding{error.text(), "test.script"};
      if (findings.empty() || findings.back() != finding) findings.push_back(std::move(finding));
    }
  }
  return findings;
}

std::vector<std::string> check_test_module_script(const spec::SpecTree& tree, std::string_view name,
                                                  std::string_view path,
                                                  const spec::TestModule& module) {
  std::vector<std::string> findings;
  auto linked = spec::link_module_graph_bindings(tree, name, path, module.script);
  if (!linked) {
    for (const auto& error : linked.error()) {
      std::string text = error.text();
      if (findings.empty() || findings.back() != text) findings.push_back(std::move(text));
    }
  }
  return findings;
}

}  // namespace td::runner
