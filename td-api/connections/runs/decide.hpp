#pragma once
// Storing and reporting connection runs. Every run ends as one stored row,
// one audit event on the tenant's chain and one change event on the
// "connections" topic; all three are written on the caller's transaction
// and become visible only when the caller commits (the change event is a
// NOTIFY, which PostgreSQL delivers at commit). Nothing here commits or
// rolls back; the first failure is returned and the caller abandons the
// transaction.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/connections.hpp"
#include "td-core/uuid.hpp"
#include "td-store/audit.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::connections {

// Makes the audit event of a run from its details: the action
// "connection.run" on the connection, with the actor of whoever started it.
// Called once per report.
using RunAuditBuilder = std::function<store::NewAuditEvent(boost::json::value details)>;

// The builder for runs the system started (on the interval, after a merge,
// queued by an earlier run): actor kind "system".
RunAuditBuilder system_run_audit(const core::Uuid& connection_id);

// For runs whose writes can still be held back: stores the run "applied"
// when the effect trips none of the connection's guards, else "held" with
// the payload and the approver it needs (a held run of the same connection
// becomes "replaced"), then reports it. The caller performs its writes
// only when the returned run is applied.
store::StoreResult<store::ConnectionRunRecord> decide_connection_run(
    store::Tx& tx, const core::Uuid& tenant, const store::ConnectionRecord& connection,
    store::RunTrigger trigger, const Effect& effect, boost::json::value payload,
    const std::optional<core::Uuid>& created_by, const RunAuditBuilder& audit);

// For runs that have done their work: stores the run "failed" when an
// error is given, else "applied", without guards, and reports it with the
// caller's summary. Such a run keeps no payload: only a held run has one.
store::StoreResult<store::ConnectionRunRecord> finish_connection_run(
    store::Tx& tx, const core::Uuid& tenant, const core::Uuid& connection_id,
    store::RunTrigger trigger, const Effect& effect, const std::optional<std::string>& error,
    const std::optional<std::string>& target_set, const std::optional<core::Uuid>& created_by,
    const boost::json::value& summary, const RunAuditBuilder& audit);

// The run's details ("run", "state", "trigger", "exceeded", "approver",
// "error", "target_set", then the members of the summary when it is an
// object; a member of the same name replaces the value in place).
boost::json::object connection_run_details(const store::ConnectionRunRecord& run,
                                           const boost::json::value& summary);

// "connection.run_failed", "connection.run_held", else "connection.run_applied".
std::string_view connection_run_event_kind(store::RunState state);

// Appends the run's audit event and publishes its change event (topic
// "connections", the connection's id) on the transaction. An audit failure
// stops before the change event.
store::StoreResult<void> record_connection_run_outcome(store::Tx& tx, const core::Uuid& tenant,
                                                       const store::ConnectionRunRecord& run,
                                                       const boost::json::value& summary,
                                                       const RunAuditBuilder& audit);

}  // namespace td::api::connections
