/*
 * Turns a run's effect, or the outcome of finished work, into a stored row and then reports that
 * row. Both entry points fill a store::NewConnectionRun, insert it and pass the record the store
 * returns, not their own input, to one shared reporting step, so the audit details and the event
 * kind follow what was stored. The insert has to come first because the report names the row's id.
 * Errors go up as StoreResult values, and whatever was already written stays on the transaction
 * for the caller to abandon.
 */
#include "td-api/connections/runs/decide.hpp"

#include <boost/json/array.hpp>

#include "td-api/common/audit.hpp"
#include "td-api/connections/runs/effect.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/time.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::connections {

namespace json = boost::json;

// The id is captured by value, so the returned function can be kept after the caller's argument is
// gone. Fields not set here keep what default_audit_event gives them.
RunAuditBuilder system_run_audit(const core::Uuid& connection_id) {
  return [connection_id](json::value details) {
    store::NewAuditEvent event = store::default_audit_event();
    event.actor_kind = "system";
    event.action = "connection.run";
    event.object_kind = "connection";
    event.object_id = connection_id.to_string();
    event.details = std::move(details);
    return event;
  };
}

namespace {

// Absent text becomes an explicit null, so the run's details have the same keys whether or not
// there is an error, approver or target set.
json::value text_or_null(const std::optional<std::string>& text) {
  if (text) return json::value(*text);
  return nullptr;
}

}  // namespace

store::StoreResult<store::ConnectionRunRecord> decide_connection_run(
    store::Tx& tx, const core::Uuid& tenant, const store::ConnectionRecord& connection,
    store::RunTrigger trigger, const Effect& effect, json::value payload,
    const std::optional<core::Uuid>& created_by, const RunAuditBuilder& audit) {
  auto verdict = judge_connection_run(connection.limits, effect);
  store::NewConnectionRun run;
  run.connection_id = connection.id;
  run.trigger = std::string(core::enum_text(trigger));
  run.exceeded = std::move(verdict.exceeded);
  run.effect = serialize_connection_run_effect(effect);
  run.created_by = created_by;
  // The guard names were moved out of the verdict above, so the choice has to look at
  // run.exceeded. One tripped guard is enough to hold the run.
  if (run.exceeded.empty()) {
    run.state = "applied";
  } else {
    run.state = "held";
    run.approver = std::string(verdict.approver);
    // Only this branch keeps the payload; an applied run leaves the field unset and the argument
    // is dropped.
    run.payload = std::move(payload);
  }
  auto stored = store::insert_connection_run(tx, tenant, run);
  if (!stored) return stored;
  if (auto reported = record_connection_run_outcome(tx, tenant, *stored,
                                                    summarize_connection_run_effect(effect), audit);
      !reported)
    return std::unexpected(std::move(reported.error()));
  return stored;
}

store::StoreResult<store::ConnectionRunRecord> finish_connection_run(
    store::Tx& tx, const core::Uuid& tenant, const core::Uuid& connection_id,
    store::RunTrigger trigger, const Effect& effect, const std::optional<std::string>& error,
    const std::optional<std::string>& target_set, const std::optional<core::Uuid>& created_by,
    const json::value& summary, const RunAuditBuilder& audit) {
  // The exceeded guards, approver and payload keep their defaults, because no guard is judged
  // here.
  store::NewConnectionRun run;
  run.connection_id = connection_id;
  run.trigger = std::string(core::enum_text(trigger));
  // The presence of an error decides, not its text: an error holding an empty string still makes
  // the run failed.
  run.state = error ? "failed" : "applied";
  run.effect = serialize_connection_run_effect(effect);
  run.error = error;
  run.target_set = target_set;
  run.created_by = created_by;
  auto stored = store::insert_connection_run(tx, tenant, run);
  if (!stored) return stored;
  if (auto reported = record_connection_run_outcome(tx, tenant, *stored, summary, audit); !reported)
    return std::unexpected(std::move(reported.error()));
  return stored;
}

json::object connection_run_details(const store::ConnectionRunRecord& run,
                                    const json::value& summary) {
  json::object details;
  details["run"] = run.id.to_string();
  details["state"] = core::enum_text(run.state);
  details["trigger"] = core::enum_text(run.trigger);
  json::array exceeded;
  for (const auto& name : run.exceeded) exceeded.emplace_back(name);
  details["exceeded"] = std::move(exceeded);
  details["approver"] = text_or_null(run.approver);
  details["error"] = text_or_null(run.error);
  details["target_set"] = text_or_null(run.target_set);
  // Runs last so that a summary member can override one of the seven above. Anything but an
  // object, such as an array or null, adds nothing.
  if (const auto* members = summary.if_object())
    for (const auto& member : *members) details[member.key()] = member.value();
  return details;
}

std::string_view connection_run_event_kind(store::RunState state) {
  switch (state) {
    case store::RunState::failed: return "connection.run_failed";
    case store::RunState::held: return "connection.run_held";
    // Discarded and replaced runs get this kind as well as applied ones.
    default: return "connection.run_applied";
  }
}

store::StoreResult<void> record_connection_run_outcome(store::Tx& tx, const core::Uuid& tenant,
                                                       const store::ConnectionRunRecord& run,
                                                       const json::value& summary,
                                                       const RunAuditBuilder& audit) {
  if (auto appended =
          store::append_audit_event(tx, tenant, audit(connection_run_details(run, summary)));
      !appended)
    return appended;
  const auto payload = common::change_event_payload(
      tenant, "connections", connection_run_event_kind(run.state), run.connection_id, core::now());
  auto sent = store::publish_notification(tx, common::CHANGE_EVENT_CHANNEL, payload);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace td::api::connections
