#pragma once
// The static check of a test script: compiled (never run) by the script
// engine, then its tokens walked by the rules of the test API. Every
// message that names a line begins "line N: ", which callers rely on to map
// lines of an assembled script back to the module they came from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::runner {

enum class ScriptTarget { Browser = 0, Desktop = 1, Unspecified = 2 };

// The names a script may refer to: without one, the parameter and file
// rules are skipped.
struct ScriptCheckContext {
  std::vector<std::string> param_names;
  std::vector<std::string> file_names;
  friend bool operator==(const ScriptCheckContext&, const ScriptCheckContext&) = default;
};

struct ScriptFinding {
  std::string message;
  std::string code;  // "test.script", or "test.desktop_shell_key" for a key chord
  friend bool operator==(const ScriptFinding&, const ScriptFinding&) = default;
};

// The findings in script order; none when the script passes. Never fails.
// While the thread has script check answers installed (check/answers.hpp),
// their answer, or a placeholder while the check waits to be made in a
// worker; elsewhere the check runs here.
std::vector<ScriptFinding> check_test_script(std::string_view script,
                                             const std::optional<ScriptCheckContext>& context,
                                             ScriptTarget target);

// The check in the calling thread, without a limit: what a worker runs.
std::vector<ScriptFinding> check_test_script_here(std::string_view script,
                                                  const std::optional<ScriptCheckContext>& context,
                                                  ScriptTarget target);

// What a Test gives the check.
struct TestScriptNames {
  std::vector<std::string> param_names;
  std::vector<std::string> file_names;
  bool desktop = false;
};

// check_test_script with that context, as Desktop or Browser.
std::vector<ScriptFinding> check_test_script_findings(std::string_view script,
                                                      const TestScriptNames& names);

// Why a desktop runner cannot deliver the key text of a press call, when
// it cannot: the chord goes to the Windows shell.
std::optional<std::string> shell_key_reason(std::string_view key);

// The text as a double-quoted literal: \" and \\, \n \r \t, \u{…} for any
// other control character.
std::string quote_value(std::string_view text);

}  // namespace td::runner
