#pragma once
// Test files with a given script, and the preview bodies that carry them:
// for the tests of how the server checks users' scripts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace td::testing {

inline constexpr std::string_view kScriptLimitFinding =
    "the script check was stopped after 2s: the script is too long or too complex to check";

// A browser Test of the team "admins" whose script is `script`.
inline std::string script_test_file(std::string_view name, std::string_view script) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\ntimeout = \"30s\"\nscript = '''{}'''\n[spec.browser]\nstartUrl = "
      "\"https://shop.example/\"\n",
      name, script);
}

// A script whose check runs to the worker's limit: the engine compiles a
// BigInt literal in time that grows with the square of its length.
inline std::string limit_long_script() { return "x = " + std::string(250'000, '7') + "n;"; }

// A preview request of the files, each a path and its content.
inline std::string preview_body(const std::vector<std::pair<std::string, std::string>>& files) {
  boost::json::array changes;
  for (const auto& [path, content] : files) changes.push_back({{"path", path}, {"content", content}});
  return boost::json::serialize(boost::json::object{{"changes", changes}});
}

}  // namespace td::testing
