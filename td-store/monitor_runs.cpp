/*
 * Turns the manual start of a monitor into two linked rows, an exploration session and a request
 * inside it. The session is inserted first because the request is created with its id. A failure
 * at either step is returned at once, and undoing a session already written is left to the
 * caller's rollback.
 */
#include "td-store/monitor_runs.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-store/explore.hpp"
#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<DispatchedMonitorRun> dispatch_monitor_run(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& runner_id,
                                                       const Uuid& created_by,
                                                       std::string_view monitor,
                                                       const MonitorRunTargets& targets) {
  DispatchedMonitorRun out{Uuid::v7(), Uuid()};
  auto session = tx.execute(
      "INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
      "start_url, allow_hosts, app) VALUES ($1, $2, $3, 'run', $4, $5, $6, $7)",
      out.session_id, tenant_id, runner_id, created_by, targets.start_url, targets.allow_hosts,
      targets.app);
  if (!session) return store_fail(std::move(session.error()));
  // The body carries nothing but the monitor's name; start URL, allowed hosts and app are on the
  // session row.
  const boost::json::value body = boost::json::object{{"monitor", monitor}};
  auto request = insert_explore_request(tx, tenant_id, out.session_id, runner_id, "run", body);
  if (!request) return store_fail(std::move(request.error()));
  out.request_id = *request;
  return out;
}

}  // namespace td::store
