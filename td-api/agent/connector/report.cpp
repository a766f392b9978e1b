// The report every connector replica posts each interval. Every replica's
// report keeps the connector's version, URL and last-seen time; only the
// leader's is stored whole and keeps its pods' instances and its
// workloads' rows in step.

#include <algorithm>

#include <boost/json.hpp>

#include "td-api/agent/connector/checks.hpp"
#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/connector/report_records.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

std::set<std::string> collect_reported_pod_names(const std::vector<ReportWorkload>& workloads) {
  std::set<std::string> names;
  for (const auto& workload : workloads)
    for (const auto& pod : workload.pods) names.insert(pod.name);
  return names;
}

namespace {

constexpr std::string_view kRemoved = "removed";

const log::Logger& logger() {
  static const log::Logger logger("td_api::connector");
  return logger;
}

bool pod_reported(const store::AgentInstance& instance, const std::set<std::string>& names) {
  const auto* facts = instance.facts.if_object();
  if (facts == nullptr) return false;
  const auto* pod = facts->if_contains("pod");
  return pod != nullptr && pod->is_string() && names.contains(std::string(pod->get_string()));
}

std::vector<std::string> without_removed(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  for (const auto& flag : flags)
    if (flag != kRemoved) out.push_back(flag);
  return out;
}

// Flags or unflags one pod instance as the leader's pod list says; whether
// anything was written.
store::StoreResult<bool> follow_pod_list(store::Tx& tx, const core::Uuid& tenant,
                                         const store::AgentInstance& instance,
                                         const std::set<std::string>& names) {
  const bool reported = pod_reported(instance, names);
  const bool flagged = std::ranges::find(instance.flags, kRemoved) != instance.flags.end();
  if (reported != flagged) return false;  // in step (a flagged pod keeps its first removed_at)
  std::vector<std::string> flags = without_removed(instance.flags);
  boost::json::value facts = instance.facts;
  if (reported) {
    if (auto* object = facts.if_object()) core::remove_member(*object, "removed_at");
  } else {
    flags.emplace_back(kRemoved);
    if (!facts.is_object()) facts = boost::json::object();
    facts.as_object()["removed_at"] = core::format_rfc3339(core::now());
  }
  if (auto set = store::set_agent_flags(tx, tenant, instance.id, flags); !set)
    return std::unexpected(std::move(set.error()));
  if (auto written = store::update_agent_facts(tx, tenant, instance.id, facts); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

store::WorkloadReport workload_report(const ReportWorkloadStatus& element) {
  store::WorkloadReport report;
  // A hash that is not hexadecimal counts as none: the stored one stays.
  if (element.applied_hash)
    if (auto bytes = core::hex_decode(*element.applied_hash)) report.applied_hash = *bytes;
  report.state = std::string(core::enum_text(element.state));
  if (element.reason) report.reason = std::string(core::enum_text(*element.reason));
  report.message = element.message;
  report.status = core::to_json_value(WorkloadStatus{element.replicas, element.ready_replicas,
                                                     element.updated_replicas, element.routes});
  return report;
}

td::Result<ConnectorReportResponse, ApiError> receive_connector_report_now(state::AppState& state,
                                                                           http::Request& request) {
  // The body is judged before the credential: a malformed one is 400.
  auto body = read_connector_body<ReportBody>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto auth = authenticate_connector_request_now(state, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  const core::Uuid tenant = auth->tenant.id;
  const store::ConnectorRecord& connector = auth->connector;

  auto db = [](const store::StoreError& e) -> td::Result<ConnectorReportResponse, ApiError> {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db(tx.error());
  // A URL that enrollment would refuse is not taken from a report either:
  // the stored one stays.
  std::optional<std::string> local_url;
  if (is_local_url(body->local_url))
    local_url = body->local_url;
  else
    logger().warn("connector report: local_url ignored, not an http(s) URL",
                  {{"connector", connector.id.to_string()}});
  // Another replica keeps whatever report is stored when its update runs,
  // never the copy read at authentication.
  std::optional<boost::json::value> stored_report;
  if (body->leader) stored_report = core::to_json_value(*body);
  auto updated = store::record_connector_report(*tx, tenant, connector.id, body->version, local_url,
                                                stored_report);
  if (!updated) return db(updated.error());
  if (local_url && connector.local_url != *local_url)
    if (auto notified = store::notify_reconcile(*tx, tenant); !notified)
      return db(notified.error());

  bool changed = false;
  if (body->leader) {
    const auto names = collect_reported_pod_names(body->workloads);
    auto instances = store::list_agent_instances_of_connector(*tx, tenant, connector.id);
    if (!instances) return db(instances.error());
    for (const auto& instance : *instances) {
      auto written = follow_pod_list(*tx, tenant, instance, names);
      if (!written) return db(written.error());
      changed = changed || *written;
    }
    for (const auto& element : body->workload_status) {
      if (element.deleted) {
        auto deleted = store::delete_removed_workload(*tx, tenant, connector.id, element.name);
        if (!deleted) return db(deleted.error());
        continue;
      }
      auto recorded = store::record_workload_status(*tx, tenant, connector.id, element.name,
                                                    workload_report(element));
      if (!recorded) return db(recorded.error());
      changed = changed || *recorded == 1;
    }
  }
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  if (changed)
    common::publish_tenant_event_now(state, tenant, "agents", "agent.updated", connector.id);
  return ConnectorReportResponse{};
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler connector_report_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_connector_body<ReportBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    auto work = [&] { return receive_connector_report_now(*state, request); };
    auto answer = co_await run_blocking_fetching_crls(*state, work);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return common::json_record_response(*answer);
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
