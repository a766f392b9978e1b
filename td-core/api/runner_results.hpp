#pragma once
// What a runner uploads when a run ends, and the server's receipt for each
// result. The management API shows stored runs with the same step, soft
// failure, evidence kind, media type and outcome forms.
//
// Readers skip members they do not know and take a record written as a
// JSON array of its values in field order; the fields marked defaulted()
// may be left off the end of that form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/test_outcomes.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class EvidenceKind { screenshot, snapshot, console, network, trace, frame };
enum class MediaType { image_png, image_jpeg, application_json };
enum class ReceiptStatus { stored, duplicate, rejected, dropped };
enum class RejectReason {
  evidence_too_large,
  evidence_invalid,
  expired,
  not_assigned,
  unknown_request,
  unknown_case
};

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::EvidenceKind> {
  static constexpr std::string_view name = "EvidenceKind";
  static constexpr std::string_view schema = "EvidenceKind";
  static constexpr std::array<std::string_view, 6> texts = {"screenshot", "snapshot", "console",
                                                            "network",    "trace",    "frame"};
};
template <>
struct td::core::EnumText<td::api::MediaType> {
  static constexpr std::string_view name = "MediaType";
  static constexpr std::string_view schema = "MediaType";
  static constexpr std::array<std::string_view, 3> texts = {"image/png", "image/jpeg",
                                                            "application/json"};
};
template <>
struct td::core::EnumText<td::api::ReceiptStatus> {
  static constexpr std::string_view name = "ReceiptStatus";
  static constexpr std::string_view schema = "ReceiptStatus";
  static constexpr std::array<std::string_view, 4> texts = {"stored", "duplicate", "rejected",
                                                            "dropped"};
};
template <>
struct td::core::EnumText<td::api::RejectReason> {
  static constexpr std::string_view name = "RejectReason";
  static constexpr std::string_view schema = "RejectReason";
  static constexpr std::array<std::string_view, 6> texts = {
      "evidence_too_large", "evidence_invalid", "expired",
      "not_assigned",       "unknown_request",  "unknown_case"};
};

namespace td::api {

// Console, network and trace logs are at most this large each.
inline constexpr std::size_t EVIDENCE_LOG_MAX_BYTES = 1024 * 1024;

// Whether an evidence item of that kind may carry that media type.
bool evidence_takes(EvidenceKind kind, MediaType media_type);

// One evidence item; its bytes are the multipart file part named `part`.
struct Evidence {
  std::string part;
  std::uint32_t step = 0;  // index into the result's steps
  EvidenceKind kind = EvidenceKind::screenshot;
  MediaType media_type = MediaType::image_png;

  static constexpr auto describe() {
    using R = Evidence;
    return core::record<R>("Evidence", {}, core::field("part", &R::part),
                           core::field("step", &R::step), core::field("kind", &R::kind),
                           core::field("media_type", &R::media_type));
  }
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// A failure of app.softAssert, which does not end the run.
struct SoftFailure {
  std::string message;
  std::optional<std::uint32_t> line;  // script line of the call
  std::optional<std::string> step;    // the step's name

  static constexpr auto describe() {
    using R = SoftFailure;
    return core::record<R>("SoftFailure", {}, core::field("message", &R::message),
                           core::field("line", &R::line).defaulted(),
                           core::field("step", &R::step).defaulted());
  }
  friend bool operator==(const SoftFailure&, const SoftFailure&) = default;
};

// One step of a finished run.
struct Step {
  std::string name;
  std::uint64_t offset_ms = 0;  // after the run's started_at
  std::uint64_t duration_ms = 0;
  StepResult result = StepResult::passed;
  std::optional<std::string> error;
  std::optional<std::uint32_t> line;   // script line of the failing call
  std::vector<std::uint32_t> evidence;  // the step's screenshot and snapshot

  static constexpr auto describe() {
    using R = Step;
    return core::record<R>("Step", {}, core::field("name", &R::name),
                           core::field("offset_ms", &R::offset_ms).defaulted(),
                           core::field("duration_ms", &R::duration_ms).defaulted(),
                           core::field("result", &R::result),
                           core::field("error", &R::error),
                           core::field("line", &R::line),
                           core::field("evidence", &R::evidence).defaulted());
  }
  friend bool operator==(const Step&, const Step&) = default;
};

// One finished run, as its runner uploads it, repeating the same run_id
// until a receipt settles it.
struct RunResult {
  core::Uuid run_id;
  std::string test;
  std::optional<std::string> monitor;
  std::int64_t revision = 0;
  std::string script_hash;
  core::Timestamp started_at{};
  std::uint64_t duration_ms = 0;
  TestResult result = TestResult::passed;
  std::optional<std::string> message;
  std::vector<Step> steps;
  std::optional<std::string> output;
  std::uint64_t skipped_since_last = 0;
  std::vector<Evidence> evidence;
  std::optional<core::Uuid> request;  // the manual run request it answers
  std::optional<core::Uuid> case_id;  // the suite run case, with attempt
  std::optional<std::uint32_t> attempt;
  std::optional<std::string> environment;
  std::vector<SoftFailure> soft_failures;

  static constexpr auto describe() {
    using R = RunResult;
    return core::record<R>(
        "RunResult", {}, core::field("run_id", &R::run_id), core::field("test", &R::test),
        core::field("monitor", &R::monitor), core::field("revision", &R::revision),
        core::field("script_hash", &R::script_hash), core::field("started_at", &R::started_at),
        core::field("duration_ms", &R::duration_ms), core::field("result", &R::result),
        core::field("message", &R::message), core::field("steps", &R::steps),
        core::field("output", &R::output),
        core::field("skipped_since_last", &R::skipped_since_last).defaulted(),
        core::field("evidence", &R::evidence).defaulted(),
        core::field("request", &R::request).defaulted(),
        core::field("case", &R::case_id).defaulted(),
        core::field("attempt", &R::attempt).defaulted(),
        core::field("environment", &R::environment).defaulted(),
        core::field("soft_failures", &R::soft_failures).defaulted());
  }
  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// What became of one posted result; reason is written as null unless it
// was rejected.
struct Receipt {
  core::Uuid run_id;
  ReceiptStatus status = ReceiptStatus::stored;
  std::optional<RejectReason> reason;

  static constexpr auto describe() {
    using R = Receipt;
    return core::record<R>("Receipt", {}, core::field("run_id", &R::run_id),
                           core::field("status", &R::status),
                           core::field("reason", &R::reason).always());
  }
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::RunResult)
TD_RECORD_EXTERN(td::api::Receipt)
