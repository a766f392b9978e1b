#pragma once
// Rollout and approval policies: how merged changes reach the fleet, stage
// by stage, and which change sets need an external reference. Also the
// weekly Window with its time-zone evaluation.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

// A weekly time window in a named time zone. The reader takes any texts;
// validate_window checks them, and window_contains treats a window that
// fails the check as never open.
struct Window {
  std::vector<std::string> days;  // "mon" … "sun"
  std::string from;               // "HH:MM", local opening time
  std::string to;                 // "HH:MM", local closing time
  std::string time_zone;          // a zone of the time-zone database

  friend bool operator==(const Window&, const Window&) = default;

  static constexpr auto describe() {
    return core::record<Window>("Window", {.strict = true, .omit_absent = true},
                                core::field("days", &Window::days),
                                core::field("from", &Window::from), core::field("to", &Window::to),
                                core::field("timeZone", &Window::time_zone));
  }
};

// The agent kinds a rollout policy applies to, in the order given.
struct AppliesTo {
  std::vector<core::AgentKind> agent_kinds;

  friend bool operator==(const AppliesTo&, const AppliesTo&) = default;

  static constexpr auto describe() {
    return core::record<AppliesTo>("AppliesTo", {.strict = true, .omit_absent = true},
                                   core::field("agentKinds", &AppliesTo::agent_kinds));
  }
};

// One step of a rollout: the agents its selector picks, watched for the
// bake time after the stage starts. A stage with windows starts only while
// one of them is open; one with approval waits until it is approved.
struct Stage {
  std::string name;
  core::Selector selector;
  std::optional<std::string> bake_time;  // duration text, parsed where used
  std::vector<Window> windows;
  bool approval = false;

  friend bool operator==(const Stage&, const Stage&) = default;

  static constexpr auto describe() {
    return core::record<Stage>(
        "Stage", {.strict = true, .omit_absent = true}, core::field("name", &Stage::name),
        core::field("selector", &Stage::selector),
        core::field("bakeTime", &Stage::bake_time).defaulted(),
        core::field("windows", &Stage::windows).defaulted().omit_empty(),
        core::field("approval", &Stage::approval).defaulted().omit_default());
  }
};

// Limits that halt a rollout, each a ratio between 0 and 1; absent means no
// limit.
struct Guardrails {
  std::optional<double> min_in_sync_ratio;
  std::optional<double> max_health_regression;
  std::optional<double> max_not_reporting;

  friend bool operator==(const Guardrails&, const Guardrails&) = default;

  static constexpr auto describe() {
    return core::record<Guardrails>(
        "Guardrails", {.strict = true, .omit_absent = true},
        core::field("minInSyncRatio", &Guardrails::min_in_sync_ratio).defaulted(),
        core::field("maxHealthRegression", &Guardrails::max_health_regression).defaulted(),
        core::field("maxNotReporting", &Guardrails::max_not_reporting).defaulted());
  }
};

// The spec of a RolloutPolicy object. "guardrails" is always written, as
// an empty table when no limit is set.
struct RolloutPolicy {
  AppliesTo applies_to;
  std::vector<Stage> stages;
  Guardrails guardrails;

  friend bool operator==(const RolloutPolicy&, const RolloutPolicy&) = default;

  static constexpr auto describe() {
    return core::record<RolloutPolicy>(
        "RolloutPolicy", {.strict = true, .omit_absent = true},
        core::field("appliesTo", &RolloutPolicy::applies_to),
        core::field("stages", &RolloutPolicy::stages),
        core::field("guardrails", &RolloutPolicy::guardrails).defaulted());
  }
};

// The spec of an ApprovalPolicy object: change sets that affect any host
// that anyHost picks need an external reference when requireExternalRef
// is set, matching externalRefPattern (a regular expression over the whole
// reference) when one is given.
struct ApprovalPolicy {
  core::Selector any_host;
  bool require_external_ref = false;
  std::optional<std::string> external_ref_pattern;

  friend bool operator==(const ApprovalPolicy&, const ApprovalPolicy&) = default;

  static constexpr auto describe() {
    return core::record<ApprovalPolicy>(
        "ApprovalPolicy", {.strict = true, .omit_absent = true},
        core::field("anyHost", &ApprovalPolicy::any_host),
        core::field("requireExternalRef", &ApprovalPolicy::require_external_ref)
            .defaulted()
            .omit_default(),
        core::field("externalRefPattern", &ApprovalPolicy::external_ref_pattern).defaulted());
  }
};

// Minutes after midnight (0 to 1439) of an "HH:MM" text; else
// "{text} is not HH:MM".
Result<int> parse_time_of_day(std::string_view text);

// The first problem of the window: "days is empty",
// "day {day} is not one of mon … sun", a time's "is not HH:MM" message, or
// "unknown time zone {zone}".
Result<void> validate_window(const Window& window);

// Whether the instant falls inside the window, judged on the wall-clock
// time of its zone. The opening minute is inside, the closing minute is
// not; from >= to runs past midnight (from == to: 24 hours). False for a
// window that fails validate_window.
bool window_contains(const Window& window, std::chrono::sys_time<std::chrono::nanoseconds> instant);

// Compiled once, in policy_read.cpp.
extern template Result<RolloutPolicy> read_record_with_path<RolloutPolicy>(
    const boost::json::value&);
extern template Result<ApprovalPolicy> read_record_with_path<ApprovalPolicy>(
    const boost::json::value&);

}  // namespace td::spec

// Compiled once in policy.cpp.
extern template td::Result<td::spec::RolloutPolicy, td::core::ReadError>
td::core::from_json<td::spec::RolloutPolicy>(const boost::json::value&);
extern template boost::json::value td::core::to_json_value<td::spec::RolloutPolicy>(
    const td::spec::RolloutPolicy&);
extern template std::string td::core::to_json<td::spec::RolloutPolicy>(
    const td::spec::RolloutPolicy&);
extern template td::Result<td::spec::ApprovalPolicy, td::core::ReadError>
td::core::from_json<td::spec::ApprovalPolicy>(const boost::json::value&);
extern template boost::json::value td::core::to_json_value<td::spec::ApprovalPolicy>(
    const td::spec::ApprovalPolicy&);
extern template std::string td::core::to_json<td::spec::ApprovalPolicy>(
    const td::spec::ApprovalPolicy&);
