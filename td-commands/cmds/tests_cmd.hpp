#pragma once
// The test commands that work on one run or one file: a run's detail text,
// the trial run of a Test file with the files it leaves, and the import of
// a browser recording into spec files.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-spec/check/diagnostics.hpp"
#include "td-spec/objects/test.hpp"

namespace td::commands {

// "name=value" per parameter in name order; "name=secret:S" for a value
// that names a Secret.
std::vector<std::string> format_param_entries(const std::map<std::string, boost::json::value>& params);
// {"path", "content"} per file, in path order.
boost::json::array path_content_records(std::map<std::string, std::string> files);

// A test's kept runs per environment: a summary line with the flaky share,
// a day table, then the footer naming the days.
std::string render_test_history(std::string_view name, const boost::json::value& history,
                                std::uint32_t days);

// The detail lines, steps and evidence table of one kept test run.
std::string render_test_run(const boost::json::value& run);
CommandResult<> run_test_run_show(const Matches& args, CommandContext& ctx);

// A Test file given on the command line, read and parsed with the spec
// path it has in the working copy ("tests/{name}" outside one).
struct LoadedTest {
  spec::Test test;
  std::string spec_path;
  std::string text;
  std::filesystem::path resolved;
  std::optional<WorkingCopy> copy;
};
CommandResult<LoadedTest> load_test_file(CommandContext& ctx, const std::string& file);
// The working copy's file of the Environment of that name: its spec path
// and text.
CommandResult<std::optional<std::pair<std::string, std::string>>> find_environment_file(
    const LoadedTest& loaded, const std::string& name);
std::string joined_messages(const spec::Diagnostics& findings);

// 0 when the answer's result is "passed", else 3.
int try_exit_code(const boost::json::value& answer);
// result.json and the evidence of a trial answer, under `dir`; the written
// paths, result.json first.
CommandResult<std::vector<std::filesystem::path>> write_try_outputs(
    const std::filesystem::path& dir, const boost::json::value& answer);
CommandResult<> run_test_try(const Matches& args, CommandContext& ctx);

CommandResult<> run_test_import_chrome(const Matches& args, CommandContext& ctx);

}  // namespace td::commands
