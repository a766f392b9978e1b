#include "td-store/monitor_runs.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-store/pg/notify.hpp"
#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<DispatchedMonitorRun> dispatch_monitor_run(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& runner_id,
                                                       const Uuid& created_by,
                                                       std::string_view monitor,
                                                       const MonitorRunTargets& targets) {
  DispatchedMonitorRun out{Uuid::v7(), Uuid::v7()};
  auto session = tx.execute(
      "INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
      "start_url, allow_hosts, app) VALUES ($1, $2, $3, 'run', $4, $5, $6, $7)",
      out.session_id, tenant_id, runner_id, created_by, targets.start_url, targets.allow_hosts,
      targets.app);
  if (!session) return store_fail(std::move(session.error()));
  const boost::json::value body = boost::json::object{{"monitor", monitor}};
  auto request = tx.execute(
      "INSERT INTO explore_request (id, tenant_id, session_id, agent_instance_id, op, body) "
      "VALUES ($1, $2, $3, $4, 'run', $5)",
      out.request_id, tenant_id, out.session_id, runner_id, body);
  if (!request) return store_fail(std::move(request.error()));
  auto woken = publish_notification(tx, "agent_actions", runner_id.to_string());
  if (!woken) return store_fail(std::move(woken.error()));
  return out;
}

}  // namespace td::store
