#pragma once
// Checking metrics expositions and rules with promtool, which scripts/setup
// installs (Debian's prometheus package carries it); TD_PROMTOOL may point
// at another copy, else it is looked up on PATH. A test that needs it fails
// when it is missing.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace td::testing {

// promtool's path, or empty when it is not installed.
inline std::string find_promtool() {
  if (const char* env = std::getenv("TD_PROMTOOL"); env && *env) return env;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto candidate = std::filesystem::path(dirs.substr(0, colon)) / "promtool";
    if (std::filesystem::exists(candidate)) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

inline constexpr std::string_view PROMTOOL_MISSING =
    "promtool is not installed (scripts/setup installs it)";

struct PromtoolCheck {
  int status = -1;     // promtool's exit status as pclose gives it
  std::string output;  // what it printed, both streams
};

// `promtool check metrics` over `exposition`.
inline PromtoolCheck promtool_check_metrics(const std::string& promtool,
                                            const std::string& exposition) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("td-promtool-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << exposition;
  const std::string command = promtool + " check metrics < " + file.string() + " 2>&1";
  PromtoolCheck check;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) check.output += buf;
    check.status = ::pclose(pipe);
  }
  std::filesystem::remove(file);
  return check;
}

}  // namespace td::testing
