#pragma once
// The body of `taldctl suite`: the Suites of the head revision with the
// tests they resolve to, read from the spec files the server serves and
// resolved here; and the table of suite runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"
#include "td-spec/objects/suite.hpp"

namespace td::commands {

CommandResult<> run_suite_command(const Matches& matches, CommandContext& ctx);

// The head revision's spec files of one kind, with their contents.
CommandResult<boost::json::value> fetch_head_spec_files(CommandContext& ctx, std::string_view kind);
// The Suite of a file item that reads as one.
std::optional<spec::Suite> parse_suite_file_item(const boost::json::value& item);

struct SuiteTests {
  struct Resolved {
    const boost::json::value* item;  // of the Test files answer
    std::string entry;               // the pattern, or "testSelector(…)", that brought it in
  };
  std::vector<Resolved> resolved;      // by test name
  std::vector<std::string> unmatched;  // patterns that match no test
};
SuiteTests resolve_suite_tests(const spec::Suite& suite, const boost::json::value& tests);

std::string suite_selector_cell(const spec::Suite& suite);
std::string print_suite_runs_table(const boost::json::value& runs);

}  // namespace td::commands
