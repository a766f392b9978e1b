/*
 * Declares the JSON shapes of one report on its way through the handler: ReportBody is read from
 * the request, a leader's is written back to JSON and stored, and its workload statuses are
 * reduced to WorkloadStatus for the workload rows. Absence is handled in two ways: optional
 * members become null, and members marked defaulted() take their initialiser. Members with neither
 * are required, and a report lacking one is refused.
 */
#pragma once
// The connector's report and the forms stored from it: the leader's whole
// report on the connector row, and each workload's status on its row.
// Members not listed are ignored; written back, every member is present
// in the listed order, absent optional ones as null.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/types/workload.hpp"

namespace td::api::agent::connector {

struct ReportPod {
  std::string name;
  std::string uid;
  // Required although it has an initialiser, because describe() does not mark it defaulted();
  // restarts may be left out and then reads as 0.
  bool ready = false;
  // Only integers that fit a signed 64-bit value are read: 1.0 and 18446744073709551615 are
  // refused, while -1 passes, as no lower bound is checked.
  std::int64_t restarts = 0;

  static constexpr auto describe() {
    return core::record<ReportPod>("ReportPod", {}, core::field("name", &ReportPod::name),
                                   core::field("uid", &ReportPod::uid),
                                   core::field("ready", &ReportPod::ready),
                                   core::field("restarts", &ReportPod::restarts).defaulted());
  }
  // Compares member by member. The defaulted comparison of ReportWorkload relies on it for its
  // vector of pods, and ReportBody relies on that one in turn.
  friend bool operator==(const ReportPod&, const ReportPod&) = default;
};

// A StatefulSet whose pods the connector enrolls.
struct ReportWorkload {
  std::string name;
  bool managed = false;
  std::int64_t replicas = 0;
  std::int64_t ready_replicas = 0;
  // Leaving this out reads as an empty list. In a leader's report, instances whose pod is then
  // named by no workload are flagged as removed.
  std::vector<ReportPod> pods;

  static constexpr auto describe() {
    return core::record<ReportWorkload>(
        "ReportWorkload", {}, core::field("name", &ReportWorkload::name),
        core::field("managed", &ReportWorkload::managed).defaulted(),
        core::field("replicas", &ReportWorkload::replicas),
        core::field("ready_replicas", &ReportWorkload::ready_replicas).defaulted(),
        core::field("pods", &ReportWorkload::pods).defaulted());
  }
  friend bool operator==(const ReportWorkload&, const ReportWorkload&) = default;
};

// Both members are required, so a condition without a message makes the whole report unreadable.
struct ReportCondition {
  std::string type;
  std::string message;

  static constexpr auto describe() {
    return core::record<ReportCondition>("ReportCondition", {},
                                         core::field("type", &ReportCondition::type),
                                         core::field("message", &ReportCondition::message));
  }
  friend bool operator==(const ReportCondition&, const ReportCondition&) = default;
};

// A workload's Route and whether the router admitted it.
struct ReportRoute {
  std::string name;
  std::optional<std::string> host;
  // Required: a route that does not say whether it was admitted is refused and not taken as false.
  bool admitted = false;
  std::optional<std::string> reason;

  static constexpr auto describe() {
    return core::record<ReportRoute>("ReportRoute", {}, core::field("name", &ReportRoute::name),
                                     core::field("host", &ReportRoute::host),
                                     core::field("admitted", &ReportRoute::admitted),
                                     core::field("reason", &ReportRoute::reason));
  }
  friend bool operator==(const ReportRoute&, const ReportRoute&) = default;
};

// What the leader applied of a workload it was given.
struct ReportWorkloadStatus {
  std::string name;
  // Read as plain text, so a malformed hash does not refuse the report; it is dropped when the
  // status is converted, and the stored hash stays.
  std::optional<std::string> applied_hash;  // hexadecimal, as the listing gave it
  // The initial pending serves records built in code; a report must give the state, spelled
  // exactly: "ready" is read, "Ready" is refused.
  core::WorkloadState state = core::WorkloadState::pending;
  // May be absent or null, but a text outside the known reasons refuses the whole report.
  std::optional<core::WorkloadReason> reason;
  std::optional<std::string> message;
  std::int64_t replicas = 0;
  std::int64_t ready_replicas = 0;
  std::int64_t updated_replicas = 0;
  // When true, the handler deletes the removed workload's row and skips the rest of this element,
  // so its state and counts are not recorded.
  bool deleted = false;  // removed, and its objects are gone
  std::vector<ReportRoute> routes;

  static constexpr auto describe() {
    using S = ReportWorkloadStatus;
    return core::record<S>("ReportWorkloadStatus", {}, core::field("name", &S::name),
                           core::field("applied_hash", &S::applied_hash),
                           core::field("state", &S::state), core::field("reason", &S::reason),
                           core::field("message", &S::message),
                           core::field("replicas", &S::replicas).defaulted(),
                           core::field("ready_replicas", &S::ready_replicas).defaulted(),
                           core::field("updated_replicas", &S::updated_replicas).defaulted(),
                           core::field("deleted", &S::deleted).defaulted(),
                           core::field("routes", &S::routes).defaulted());
  }
  friend bool operator==(const ReportWorkloadStatus&, const ReportWorkloadStatus&) = default;
};

struct ReportBody {
  std::string version;
  // Any string is read. One that is not an http(s) URL is ignored later with a warning, and the
  // stored URL stays.
  std::string local_url;
  // Required, since it decides how much is used: with false the workloads and their statuses are
  // ignored and the stored report is left as it is.
  bool leader = false;
  // Free text with no list of known values, so an unfamiliar platform is kept as sent.
  std::optional<std::string> platform;
  // May be left out but not sent as null: defaulted() covers absence only.
  std::vector<std::string> images;
  bool pod_monitors = false;
  std::vector<ReportWorkload> workloads;
  std::vector<ReportCondition> conditions;
  std::vector<ReportWorkloadStatus> workload_status;

  static constexpr auto describe() {
    return core::record<ReportBody>(
        "ConnectorReport", {}, core::field("version", &ReportBody::version),
        core::field("local_url", &ReportBody::local_url),
        core::field("leader", &ReportBody::leader), core::field("platform", &ReportBody::platform),
        core::field("images", &ReportBody::images).defaulted(),
        core::field("pod_monitors", &ReportBody::pod_monitors).defaulted(),
        core::field("workloads", &ReportBody::workloads).defaulted(),
        core::field("conditions", &ReportBody::conditions).defaulted(),
        core::field("workload_status", &ReportBody::workload_status).defaulted());
  }
  friend bool operator==(const ReportBody&, const ReportBody&) = default;
};

struct ConnectorReportResponse {
  // The handler answers with a default-built record, so this initialiser is the very value
  // connectors receive.
  std::uint64_t report_interval = 15;

  static constexpr auto describe() {
    return core::record<ConnectorReportResponse>(
        "ConnectorReportResponse", {},
        core::field("report_interval", &ConnectorReportResponse::report_interval));
  }
};

// A workload's StatefulSet as its connector last reported it.
struct WorkloadStatus {
  // The order of the members matters: the handler fills this record by position, and swapping two
  // of the three counts would still compile. {3, 2, 1, routes} means 3 replicas, 2 ready and 1
  // updated.
  std::int64_t replicas = 0;
  std::int64_t ready_replicas = 0;
  std::int64_t updated_replicas = 0;
  std::vector<ReportRoute> routes;

  static constexpr auto describe() {
    return core::record<WorkloadStatus>(
        "WorkloadStatus", {}, core::field("replicas", &WorkloadStatus::replicas),
        core::field("ready_replicas", &WorkloadStatus::ready_replicas),
        core::field("updated_replicas", &WorkloadStatus::updated_replicas),
        core::field("routes", &WorkloadStatus::routes));
  }
};

// Every pod name of every reported workload, managed or not.
std::set<std::string> collect_reported_pod_names(const std::vector<ReportWorkload>& workloads);

}  // namespace td::api::agent::connector
