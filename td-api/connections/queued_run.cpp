/*
 * Runs one claimed connection operation from its stored ids to an outcome. run_queued_connection
 * checks the tenant and object id, looks the connection up in a short transaction, picks the
 * driver by the connection's kind and maps what the driver answers to success or failure. Problems
 * found before the driver starts end the operation without a run being attempted.
 */
#include "td-api/connections/queued_run.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "td-api/connections/driver.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// Builds the short failure value with two members, for operations that cannot be tied to a
// connection; the other failures carry type, code and detail as well.
store::OperationOutcome failed(std::string_view title, int status) {
  return store::OperationOutcome::failure(json::object{{"title", title}, {"status", status}});
}

}  // namespace

// Each lookup yields a null pointer on a mismatch, so params that are no object, a missing member
// and a non-text one all fall through to the default.
std::string queued_run_trigger(const json::value& params) {
  if (const auto* object = params.if_object())
    if (const auto* trigger = object->if_contains("trigger"))
      if (const auto* text = trigger->if_string()) return std::string(*text);
  return "schedule";
}

json::value api_error_problem_value(const ApiError& error) {
  json::object out;
  out["type"] = "about:blank";
  out["title"] = error.title;
  out["status"] = error.status;
  out["code"] = error.code;
  out["detail"] = error.detail ? json::value(*error.detail) : json::value(nullptr);
  return out;
}

store::OperationOutcome run_queued_connection(state::AppState& state,
                                              const store::ClaimedOperation& operation) {
  if (!operation.tenant_id) return failed("no tenant", 500);
  auto connection_id = core::Uuid::parse(operation.object_id);
  if (!connection_id) return failed("bad object id", 500);
  const std::string trigger = queued_run_trigger(operation.params);

  // The lookup's transaction ends before the run: the driver opens its own.
  auto found =
      store::transact(state.db, store::TxScope::tenant(*operation.tenant_id), [&](store::Tx& tx) {
        return store::find_connection_by_id(tx, *operation.tenant_id, *connection_id);
      });
  if (!found)
    return store::OperationOutcome::failure(
        api_error_problem_value(convert_db_error_to_api_error(found.error())));
  // The result has two layers: an error means the lookup failed, an empty optional that it worked
  // and found no connection. The error must be ruled out first, as reading the optional needs a
  // value.
  if (!*found) return failed("connection gone", 404);

  auto run = driver_for_kind((*found)->kind)
                 .run(state, *operation.tenant_id, *connection_id, trigger, operation.created_by);
  // An error before the driver stored a run leaves nothing recorded: the
  // operation's failure says why.
  if (!run) return store::OperationOutcome::failure(api_error_problem_value(run.error()));
  if (!*run) return store::OperationOutcome::success(json::object{{"state", "up_to_date"}});
  const auto& stored = **run;
  // A run can be stored and still have failed, so the driver's success alone does not decide; its
  // state does.
  if (stored.state == store::RunState::failed) {
    json::object out;
    out["type"] = "about:blank";
    out["title"] = "Run failed";
    out["status"] = 502;
    out["code"] = "connection.unavailable";
    out["detail"] = stored.error ? json::value(*stored.error) : json::value(nullptr);
    return store::OperationOutcome::failure(std::move(out));
  }
  return store::OperationOutcome::success(
      json::object{{"run", stored.id.to_string()}, {"state", core::enum_text(stored.state)}});
}

}  // namespace td::api::connections
