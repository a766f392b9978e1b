// The workloads a connector runs: those of the released revision and the
// removed ones whose objects it still owns.

#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/connector/records.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/encoding.hpp"
#include "td-core/record/core.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

namespace {

ConnectorWorkload to_connector_workload(store::WorkloadRecord row) {
  ConnectorWorkload out;
  out.name = std::move(row.name);
  if (row.desired_hash) out.hash = core::hex_encode(*row.desired_hash);
  out.removed = row.removed_at.has_value();
  // A removed workload is only to be deleted: its last form is of no use.
  if (!out.removed && row.desired) out.desired = std::move(*row.desired);
  out.reason = std::move(row.reason);
  return out;
}

td::Result<ConnectorWorkloads, ApiError> list_workloads_now(state::AppState& state,
                                                            http::Request& request) {
  auto auth = authenticate_connector_request_now(state, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto rows =
      store::transact(state.db, store::TxScope::tenant(auth->tenant.id), [&](store::Tx& tx) {
        return store::list_connector_workloads(tx, auth->tenant.id, auth->connector.id);
      });
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  ConnectorWorkloads answer;
  answer.workloads.reserve(rows->size());
  for (auto& row : *rows) answer.workloads.push_back(to_connector_workload(std::move(row)));
  return answer;
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler connector_workloads_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto work = [&] { return list_workloads_now(*state, request); };
    auto answer = co_await run_blocking_fetching_crls(*state, work);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return common::json_record_response(*answer);
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
