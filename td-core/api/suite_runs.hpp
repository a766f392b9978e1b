#pragma once
// Starting a suite run, the records its cases write, the texts of run
// states and results, and times given as text or as seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// Raises the evidence of every test of a run whose own mode is not off.
enum class SuiteRunEvidence { trace, always };

enum class SuiteRunState { queued, running, cancelling, finished };
enum class SuiteResult { passed, failed, error, cancelled, unknown };

}  // namespace td::api

namespace td::core {
template <>
struct EnumText<::td::api::SuiteRunEvidence> {
  static constexpr std::string_view name = "SuiteRunEvidence";
  static constexpr std::string_view schema = "SuiteRunEvidence";
  static constexpr std::array<std::string_view, 2> texts = {"trace", "always"};
};
template <>
struct EnumText<::td::api::SuiteRunState> {
  static constexpr std::string_view name = "SuiteRunState";
  static constexpr std::string_view schema = "SuiteRunState";
  static constexpr std::array<std::string_view, 4> texts = {"queued", "running", "cancelling",
                                                            "finished"};
};
template <>
struct EnumText<::td::api::SuiteResult> {
  static constexpr std::string_view name = "SuiteResult";
  static constexpr std::string_view schema = "SuiteResult";
  static constexpr std::array<std::string_view, 5> texts = {"passed", "failed", "error",
                                                            "cancelled", "unknown"};
};
}  // namespace td::core

namespace td::api {

// ---------------------------------------------------------------------------
// Where the tests of a run come from: tried in declaration order, the
// first that reads wins. The variants are strict, so mixed keys fit none.

struct SourceFile {
  std::string path;
  std::string content;  // the file's TOML text

  static constexpr auto describe() {
    return core::record<SourceFile>("SourceFile", {.strict = true},
                                    core::field("path", &SourceFile::path),
                                    core::field("content", &SourceFile::content));
  }
};

// An open change set overlaid on the head revision (unreviewed code).
struct ChangeSetSource {
  std::string change_set;

  static constexpr auto describe() {
    return core::record<ChangeSetSource>("ChangeSetSource", {.strict = true},
                                         core::field("change_set", &ChangeSetSource::change_set));
  }
};

// Spec files overlaid on the head revision (unreviewed code).
struct FilesSource {
  std::vector<SourceFile> files;

  static constexpr auto describe() {
    return core::record<FilesSource>("FilesSource", {.strict = true},
                                     core::field("files", &FilesSource::files));
  }
};

// A revision of reviewed code; unset is the head revision, so `{}` reads.
struct RevisionSource {
  std::optional<std::int64_t> revision;

  static constexpr auto describe() {
    return core::record<RevisionSource>(
        "RevisionSource", {.strict = true},
        core::field("revision", &RevisionSource::revision).defaulted());
  }
};

using SourceBody = std::variant<ChangeSetSource, FilesSource, RevisionSource>;

}  // namespace td::api

template <>
struct td::core::UntaggedName<td::api::SourceBody> {
  static constexpr std::string_view name = "SourceBody";
};

namespace td::api {

// Starts a suite run. Every field is optional to the reader; ranges,
// defaults and which combinations make a run are the handler's.
struct StartBody {
  std::optional<std::string> suite;
  std::optional<std::vector<std::string>> tests;
  std::optional<SourceBody> source;
  std::optional<std::string> runner;
  std::optional<std::string> ref;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> queue_timeout;  // a duration text
  std::optional<std::string> environment;
  std::optional<boost::json::object> params;
  std::optional<std::uint32_t> retries;
  std::optional<std::uint32_t> max_parallel;
  std::optional<bool> fail_fast;
  std::optional<SuiteRunEvidence> evidence;

  static constexpr auto describe() {
    using R = StartBody;
    return core::record<R>(
        "StartBody", {.strict = true}, core::field("suite", &R::suite),
        core::field("tests", &R::tests), core::field("source", &R::source),
        core::field("runner", &R::runner), core::field("ref", &R::ref),
        core::field("idempotency_key", &R::idempotency_key),
        core::field("queue_timeout", &R::queue_timeout),
        core::field("environment", &R::environment), core::field("params", &R::params),
        core::field("retries", &R::retries), core::field("max_parallel", &R::max_parallel),
        core::field("fail_fast", &R::fail_fast), core::field("evidence", &R::evidence));
  }
};

// ---------------------------------------------------------------------------
// Written inside the case records of a run

struct RunnerRef {
  core::Uuid id;
  std::string name;

  friend bool operator==(const RunnerRef&, const RunnerRef&) = default;

  static constexpr auto describe() {
    return core::record<RunnerRef>("RunnerRef", {}, core::field("id", &RunnerRef::id),
                                   core::field("name", &RunnerRef::name));
  }
};

// An earlier try of a case that failed and was tried again.
struct SuiteRunTry {
  std::int32_t try_number = 1;
  std::optional<std::string> result;
  std::optional<std::string> message;
  std::optional<RunnerRef> runner;
  std::optional<std::int32_t> duration_ms;
  std::optional<core::Uuid> test_run;

  static constexpr auto describe() {
    using R = SuiteRunTry;
    return core::record<R>(
        "SuiteRunTry", {}, core::field("try", &R::try_number), core::field("result", &R::result),
        core::field("message", &R::message), core::field("runner", &R::runner),
        core::field("duration_ms", &R::duration_ms), core::field("test_run", &R::test_run));
  }
};

// One eligible runner of a waiting case and why it does not take it now.
struct SuiteRunWaitRunner {
  RunnerRef runner;
  std::string state;
  std::optional<std::string> detail;
  std::optional<core::Timestamp> since;

  static constexpr auto describe() {
    using R = SuiteRunWaitRunner;
    return core::record<R>("SuiteRunWaitRunner", {}, core::field("runner", &R::runner),
                           core::field("state", &R::state), core::field("detail", &R::detail),
                           core::field("since", &R::since));
  }
};

// What a waiting case waits for.
struct SuiteRunCaseWaiting {
  std::string reason;
  std::string message;
  std::vector<SuiteRunWaitRunner> runners;
  std::uint64_t more = 0;  // runners left out of `runners`

  static constexpr auto describe() {
    using R = SuiteRunCaseWaiting;
    return core::record<R>("SuiteRunCaseWaiting", {}, core::field("reason", &R::reason),
                           core::field("message", &R::message), core::field("runners", &R::runners),
                           core::field("more", &R::more));
  }
};

// ---------------------------------------------------------------------------
// Query strings of the suite-runs routes

// The list filter; `state` and `result` are comma-separated lists.
struct SuiteRunListQuery {
  std::optional<std::string> suite;
  std::optional<std::string> state;
  std::optional<std::string> result;
  std::optional<std::string> ref;
  std::optional<std::string> environment;  // empty: runs without one

  static constexpr auto describe() {
    using R = SuiteRunListQuery;
    return core::record<R>("SuiteRunListQuery", {}, core::field("suite", &R::suite),
                           core::field("state", &R::state), core::field("result", &R::result),
                           core::field("ref", &R::ref),
                           core::field("environment", &R::environment));
  }
};

// The read of one run: `wait` is a duration of at most 60 s.
struct SuiteRunReadQuery {
  std::optional<std::string> wait;

  static constexpr auto describe() {
    return core::record<SuiteRunReadQuery>("SuiteRunReadQuery", {},
                                           core::field("wait", &SuiteRunReadQuery::wait));
  }
};

// ---------------------------------------------------------------------------
// Texts of run states and results, as list filters read them

// The whole text, byte for byte; otherwise "unknown SuiteRunState {text}" with
// the text quoted.
Result<SuiteRunState> parse_suite_run_state(std::string_view text);
// The whole text, byte for byte; otherwise "unknown SuiteResult {text}" with
// the text quoted.
Result<SuiteResult> parse_suite_result(std::string_view text);

// A comma-separated filter: pieces trimmed of blanks, empty pieces
// dropped, each read as above; the first that does not read fails.
Result<std::vector<SuiteRunState>> parse_suite_run_states(std::string_view list);
Result<std::vector<SuiteResult>> parse_suite_results(std::string_view list);

// ---------------------------------------------------------------------------
// A time given either as RFC 3339 text or as whole seconds since the Unix
// epoch; written as RFC 3339 text in UTC.

struct TextOrSecondsTime {
  core::Timestamp at;

  friend bool operator==(const TextOrSecondsTime&, const TextOrSecondsTime&) = default;
};

// "failed to parse `{seconds}` as UTC datetime (in seconds)": a second
// count outside the years 0 to 9999 that RFC 3339 text can hold.
std::string seconds_timestamp_error(std::int64_t seconds);

Result<core::Timestamp> time_from_seconds(std::int64_t seconds);

}  // namespace td::api

template <>
struct td::core::ValueForm<td::api::TextOrSecondsTime> {
  static Result<td::api::TextOrSecondsTime> read(const boost::json::value& value);
  static boost::json::value write(const td::api::TextOrSecondsTime& time);
};
