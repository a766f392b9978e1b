#pragma once
// Trial runs of a Test file, the import of a recorded browser session, the
// test and monitor queries, and running a monitor now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/suite_runs.hpp"
#include "td-core/api/test_outcomes.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// Which revision tests are read from; unset reads the release.
enum class TestRevision { release, latest };

}  // namespace td::api

namespace td::core {
template <>
struct EnumText<::td::api::TestRevision> {
  static constexpr std::string_view name = "TestRevision";
  static constexpr std::string_view schema = "TestRevision";
  static constexpr std::array<std::string_view, 2> texts = {"release", "latest"};
};
}  // namespace td::core

namespace td::api {

// An Environment file sent with a trial instead of the stored one.
struct TryEnvironmentFile {
  std::string path;  // under environments/
  std::string content;

  static constexpr auto describe() {
    return core::record<TryEnvironmentFile>("TryEnvironmentFile", {.strict = true},
                                            core::field("path", &TryEnvironmentFile::path),
                                            core::field("content", &TryEnvironmentFile::content));
  }
};

// A TestModule file overlaid on the latest revision for a trial.
struct TryModuleFile {
  std::string path;  // under test-modules/
  std::string content;

  static constexpr auto describe() {
    return core::record<TryModuleFile>("TryModuleFile", {.strict = true},
                                       core::field("path", &TryModuleFile::path),
                                       core::field("content", &TryModuleFile::content));
  }
};

// Runs a Test file once on an exploration runner.
struct TryBody {
  std::optional<std::string> path;  // for diagnostics only
  std::string content;
  std::optional<std::string> runner;
  std::optional<std::string> environment;
  std::optional<TryEnvironmentFile> environment_file;
  std::vector<TryModuleFile> module_files;
  std::optional<boost::json::object> params;
  // Chosen by the client so that it can open the live view while it waits.
  std::optional<core::Uuid> session;

  static constexpr auto describe() {
    using R = TryBody;
    return core::record<R>("TryBody", {.strict = true}, core::field("path", &R::path),
                           core::field("content", &R::content), core::field("runner", &R::runner),
                           core::field("environment", &R::environment),
                           core::field("environment_file", &R::environment_file),
                           core::field("module_files", &R::module_files).defaulted(),
                           core::field("params", &R::params), core::field("session", &R::session));
  }
};

// Turns a recorded browser session into a Test file (and a Monitor when an
// interval is given). The selector and the recording are the handler's to
// interpret.
struct ChromeImportBody {
  std::string name;
  std::string owner;  // team slug
  std::optional<boost::json::value> selector;
  std::optional<std::string> interval;
  boost::json::value recording;

  static constexpr auto describe() {
    using R = ChromeImportBody;
    return core::record<R>("ImportBody", {.strict = true}, core::field("name", &R::name),
                           core::field("owner", &R::owner), core::field("selector", &R::selector),
                           core::field("interval", &R::interval),
                           core::field("recording", &R::recording));
  }
};

struct TestRevisionQuery {
  std::optional<TestRevision> revision;

  static constexpr auto describe() {
    return core::record<TestRevisionQuery>("TestRevisionQuery", {},
                                           core::field("revision", &TestRevisionQuery::revision));
  }
};

// The test list's filters; paging comes from PageQuery beside it.
struct TestListQuery {
  std::optional<std::string> q;      // in the name, or the lower-cased description
  std::optional<std::string> owner;  // team slug, exact

  static constexpr auto describe() {
    return core::record<TestListQuery>("TestListQuery", {}, core::field("q", &TestListQuery::q),
                                       core::field("owner", &TestListQuery::owner));
  }
};

struct TestHistoryQuery {
  std::optional<std::string> environment;
  std::optional<std::int32_t> days;  // 1 to 365; default 30

  static constexpr auto describe() {
    return core::record<TestHistoryQuery>("TestHistoryQuery", {},
                                          core::field("environment", &TestHistoryQuery::environment),
                                          core::field("days", &TestHistoryQuery::days));
  }
};

struct TestRunsQuery {
  std::optional<std::string> runner;
  std::optional<TestResult> result;
  std::optional<bool> manual;  // Run now (true) or scheduled (false)

  static constexpr auto describe() {
    return core::record<TestRunsQuery>("TestRunsQuery", {},
                                       core::field("runner", &TestRunsQuery::runner),
                                       core::field("result", &TestRunsQuery::result),
                                       core::field("manual", &TestRunsQuery::manual));
  }
};

// Runs a monitor now; no runner means every runner of the monitor.
struct RunNowBody {
  std::optional<std::string> runner;

  static constexpr auto describe() {
    return core::record<RunNowBody>("RunNowBody", {.strict = true},
                                    core::field("runner", &RunNowBody::runner));
  }
};

// ---------------------------------------------------------------------------
// Answers

struct ChromeImportFile {
  std::string path;
  std::string content;

  static constexpr auto describe() {
    return core::record<ChromeImportFile>("ChromeImportFile", {},
                                          core::field("path", &ChromeImportFile::path),
                                          core::field("content", &ChromeImportFile::content));
  }
};

// A typed value that is no password and became a literal in the script.
struct TypedValue {
  std::uint32_t line = 0;  // 1-based script line
  std::string selector;
  std::uint64_t length = 0;

  static constexpr auto describe() {
    return core::record<TypedValue>("TypedValue", {}, core::field("line", &TypedValue::line),
                                    core::field("selector", &TypedValue::selector),
                                    core::field("length", &TypedValue::length));
  }
};

struct ChromeImportResult {
  std::string path;
  std::string content;
  std::optional<ChromeImportFile> monitor;  // set when the request had an interval
  std::vector<core::Diagnostic> warnings;
  std::uint32_t dropped_passwords = 0;
  std::vector<TypedValue> typed_values;

  static constexpr auto describe() {
    using R = ChromeImportResult;
    return core::record<R>("ChromeImportResult", {}, core::field("path", &R::path),
                           core::field("content", &R::content), core::field("monitor", &R::monitor),
                           core::field("warnings", &R::warnings),
                           core::field("dropped_passwords", &R::dropped_passwords),
                           core::field("typed_values", &R::typed_values));
  }
};

// One runner's outcome of a monitor run now.
struct ManualRunResult {
  RunnerRef runner;
  std::string result;
  std::optional<std::string> message;
  std::optional<core::Uuid> run_id;
  std::optional<std::int64_t> duration_ms;

  static constexpr auto describe() {
    using R = ManualRunResult;
    return core::record<R>("ManualRunResult", {}, core::field("runner", &R::runner),
                           core::field("result", &R::result), core::field("message", &R::message),
                           core::field("run_id", &R::run_id),
                           core::field("duration_ms", &R::duration_ms));
  }
};

struct ManualRunResults {
  std::vector<ManualRunResult> items;

  static constexpr auto describe() {
    return core::record<ManualRunResults>("ManualRunResults", {},
                                          core::field("items", &ManualRunResults::items));
  }
};

}  // namespace td::api
