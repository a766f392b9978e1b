/*
 * Builds the OpenAPI description of the connector endpoints: enrollment, pod instances, reports,
 * workloads, sessions and session results. For each endpoint one function fills in the Operation,
 * another appends the schemas it names to a list, and small builders produce the bodies of those
 * schemas. The two sides meet only through strings: a name given to schema_ref or json_body must
 * equal the name under which a schema is appended, so a rename has to be made in both places.
 * Nothing here reads or checks a request; it states the contract the handlers are expected to
 * follow.
 */
#include "td-api/agent/connector/describe.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "td-api/agent/connector/records.hpp"
#include "td-api/agent/connector/report_records.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/session.hpp"
#include "td-core/types/workload.hpp"

namespace td::api::agent::connector {

using namespace openapi;

namespace {

// Without an argument the property carries no description at all, which is how fields with
// self-explanatory names are written below.
ObjectSchema text(std::optional<std::string> description = std::nullopt) {
  ObjectSchema schema = typed(Type::string);
  schema.description = std::move(description);
  return schema;
}

ObjectSchema uuid() { return typed(Type::string, "uuid"); }

}  // namespace

// All four properties are required, since none carries the trailing `false` that marks an optional
// one in these lists. The 400 response of the enroll operation names the codes for a bad
// `cluster`, `namespace` or `local_url`.
ObjectSchema connector_enroll_request_schema() {
  return object_of({
      {"cluster", text("The cluster's name, as the connector's chart sets it.")},
      {"namespace", text("The namespace the connector runs in and manages.")},
      {"version", text("The connector's version.")},
      {"local_url", text("The connector's URL inside the namespace, which relayed configs name\n"
                         "for heartbeats and diagnostics.")},
  });
}

// `Assurance` is a reference, so add_connector_enroll_schemas has to append that enum along with
// this schema. The text after the property list describes the object as a whole.
ObjectSchema connector_enroll_response_schema() {
  return object_of({{"connector_id", uuid()},
                    {"token", text("`tdc_…`.")},
                    {"assurance", schema_ref("Assurance")}},
                   "The connector's credential, shown once.");
}

// `workload` is documented as `StatefulSet/<name>`, and the operation's 400 response gives
// `connector.pod` for a pod that does not belong to one.
ObjectSchema connector_instance_request_schema() {
  return object_of({
      {"pod", text("The pod's name; stable, since only StatefulSet pods enroll.")},
      {"pod_uid", text()},
      {"workload", text("`StatefulSet/<name>`.")},
      {"service_account", text()},
  });
}

// Serves both success answers of the instances operation, 201 and 202, so `pending_approval` in
// the body repeats what the status says. The interval's schema is tied to the C++ member through a
// member pointer: renaming the field breaks the build here instead of leaving a stale document.
ObjectSchema connector_instance_schema() {
  return object_of({
      {"instance_id", uuid()},
      {"host", text("`<cluster>.<namespace>.<pod>`.")},
      {"pending_approval", typed(Type::boolean)},
      {"poll_interval_secs",
       integer_schema(&ConnectorInstance::poll_interval_secs,
                      "`pollInterval` of the vector Settings in seconds, for the pod's bootstrap.")},
  });
}

// Only `version`, `local_url` and `leader` are required, so a replica that is not the leader can
// send a short report. The arrays refer to their element schemas by name;
// add_connector_report_schemas supplies them. An absent `platform` and a null one are both
// allowed, as it is optional and nullable.
ObjectSchema connector_report_schema() {
  return object_of({
      {"version", text()},
      {"local_url", text()},
      {"leader", with_text(typed(Type::boolean),
                           "This replica holds the namespace's lease: it runs sessions, applies\n"
                           "Workloads and its workload list is authoritative.")},
      {"platform", nullable(text("`kubernetes` or `openshift`.")), false},
      {"images",
       ArraySchema{text(),
                   std::string("Image repositories the chart allows for managed Workloads.")},
       false},
      {"pod_monitors",
       with_text(typed(Type::boolean),
                 "Workloads may have PodMonitors: the chart grants them and the\n"
                 "cluster serves `monitoring.coreos.com/v1`."),
       false},
      {"workloads", ArraySchema{schema_ref("ReportWorkload"), std::nullopt}, false},
      {"conditions", ArraySchema{schema_ref("ReportCondition"), std::nullopt}, false},
      {"workload_status",
       ArraySchema{schema_ref("ReportWorkloadStatus"),
                   std::string("The leader's state of each Workload it was given.")},
       false},
  });
}

// `replicas` is required here, unlike in the workload status, while the count of ready ones may be
// left out.
ObjectSchema report_workload_schema() {
  return object_of(
      {
          {"name", text()},
          {"managed",
           with_text(typed(Type::boolean),
                     "Created by the connector from a Workload object (else from its chart)."),
           false},
          {"replicas", typed(Type::integer, "int64")},
          {"ready_replicas", typed(Type::integer, "int64"), false},
          {"pods", ArraySchema{schema_ref("ReportPod"), std::nullopt}, false},
      },
      "A StatefulSet whose pods the connector enrolls.");
}

ObjectSchema report_pod_schema() {
  return object_of({{"name", text()},
                    {"uid", text()},
                    {"ready", typed(Type::boolean)},
                    {"restarts", typed(Type::integer, "int64"), false}},
                   "A pod of a workload, as the connector sees it.");
}

ObjectSchema report_condition_schema() {
  return object_of(
      {{"type", text("For example `cache_full`, `upstream_unreachable`.")}, {"message", text()}});
}

// Required are just the name and the state; the counts, reason and message can be absent.
// `applied_hash` returns the `hash` of the workload schema below, which lets a reader tell whether
// the connector has caught up: an equal hash means the desired state was applied.
ObjectSchema report_workload_status_schema() {
  return object_of(
      {
          {"name", text()},
          {"applied_hash",
           nullable(
               text("The hash of the Workload it applied, as `getConnectorWorkloads` gave it.")),
           false},
          {"state", schema_ref("WorkloadState")},
          {"reason", nullable(schema_ref("WorkloadReason")), false},
          {"message", nullable(text()), false},
          {"replicas", typed(Type::integer, "int64"), false},
          {"ready_replicas", typed(Type::integer, "int64"), false},
          {"updated_replicas", typed(Type::integer, "int64"), false},
          {"deleted", with_text(typed(Type::boolean), "A removed Workload whose objects are gone."),
           false},
          {"routes",
           ArraySchema{schema_ref("ReportRoute"),
                       std::string("Its Routes as the router admitted them.")},
           false},
      },
      "What the connector applied of a Workload.");
}

ObjectSchema connector_report_response_schema() {
  return object_of({{"report_interval", integer_schema(&ConnectorReportResponse::report_interval,
                                                      "Seconds until the next report.")}});
}

// `desired` accepts any JSON value, so its inner fields are described in words only. `removed` is
// required, because an absent `desired` has two meanings: with `removed` true the owned objects
// are to be deleted, otherwise `reason` says why the Workload cannot be applied.
ObjectSchema connector_workload_schema() {
  return object_of(
      {
          {"name", text()},
          {"hash",
           nullable(text("Hash of `desired`; reported back as `applied_hash` once "
                         "applied.")),
           false},
          {"desired",
           with_text(any_value(),
                     "The Workload's typed fields with its image resolved; None when it\n"
                     "cannot be applied (`reason`) or was removed."),
           false},
          {"removed", with_text(typed(Type::boolean),
                                "Removed from the spec: delete the objects it owns, keep the "
                                "volumes.")},
          {"reason", nullable(schema_ref("WorkloadReason")), false},
      },
      "A Workload for the connector to apply (docs/connector.md §7).");
}

ObjectSchema connector_workloads_schema() {
  return object_of({{"workloads", ArraySchema{schema_ref("ConnectorWorkload"), std::nullopt}}});
}

// `body` is left without a type because the parameters depend on the session's kind; the keys of a
// `tap` are therefore listed in its description. `instance_id` and `pod` name the same target,
// once for the service and once for the connector.
ObjectSchema connector_session_schema() {
  return object_of(
      {
          {"id", uuid()},
          {"kind", schema_ref("SessionKind")},
          {"instance_id", uuid()},
          {"pod", text("The pod to run it against.")},
          {"body", with_text(ObjectSchema{},
                             "The session's parameters: for `tap`, `outputs_patterns`,\n"
                             "`inputs_patterns`, `limit`, `interval_ms`, `seconds`, `max_events` "
                             "and\nthe keys to `redact`.")},
          {"expires_at",
           with_text(typed(Type::string, "date-time"), "Unfinished by then, it fails.")},
      },
      "A session for the connector to run against an instance's pod.");
}

ObjectSchema connector_sessions_schema() {
  return object_of({{"sessions", ArraySchema{schema_ref("ConnectorSession"), std::nullopt}}});
}

ObjectSchema connector_session_result_schema() {
  // The reader takes any JSON value as an event and as the outcome.
  const ObjectSchema any = any_value();
  // `any` is const and also serves as the element type of `events`, so the description is put on a
  // separate schema and does not appear on the events.
  ObjectSchema result = with_text(any,
                                  "With `done`: the outcome (components and counters, tap "
                                  "summary).");
  // No property is required: a running session can send `events` alone, and a finished one `done`
  // with `ok` and either a result or an error.
  return object_of({
      {"events",
       ArraySchema{any,
                   std::string("Tapped events, redacted, in Vector's native JSON event shape.")},
       false},
      {"done", with_text(typed(Type::boolean), "The session is over."), false},
      {"ok", with_text(typed(Type::boolean), "With `done`: whether it succeeded."), false},
      {"result", result, false},
      {"error", nullable(text()), false},
  });
}

// The count may be lower than the number of events sent, so a connector must not take a smaller
// number for a failed request.
ObjectSchema connector_session_accepted_schema() {
  return object_of({{"stored", integer_schema(&ConnectorSessionAccepted::stored,
                                              "Events stored; the rest exceeded the session's "
                                              "limits.")}});
}

// Problem schemas are appended twice, in step with the two inline problem responses of the
// operation, 400 and 409. The list is only appended to, so repeated names stay in it as
// duplicates; the 401 is a reference to a shared response and adds nothing here.
void add_connector_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorEnrollRequest", connector_enroll_request_schema());
  out.emplace_back("ConnectorEnrollResponse", connector_enroll_response_schema());
  out.push_back(named_enum_schema<core::Assurance>());
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

// Repeats follow the responses: the instance schema twice for 201 and 202, the problem schemas
// three times for 400, 403 and 409.
void add_connector_instances_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorInstanceRequest", connector_instance_request_schema());
  for (int i = 0; i < 2; ++i) out.emplace_back("ConnectorInstance", connector_instance_schema());
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// The order is breadth first from the report: first the three schemas it refers to itself, then
// those they refer to in turn, such as ReportPod from ReportWorkload and WorkloadState from
// ReportWorkloadStatus. The response and the problem schemas for the 400 come last. A new
// reference in one of these builders needs an entry here too. ReportRoute is built by the spec's
// schema code, so its shape is changed there.
void add_connector_report_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorReport", connector_report_schema());
  out.emplace_back("ReportWorkload", report_workload_schema());
  out.emplace_back("ReportCondition", report_condition_schema());
  out.emplace_back("ReportWorkloadStatus", report_workload_status_schema());
  out.emplace_back("ReportPod", report_pod_schema());
  out.push_back(named_enum_schema<core::WorkloadState>());
  out.push_back(named_enum_schema<core::WorkloadReason>());
  out.emplace_back("ReportRoute", mgmt::spec::build_report_route_schema());
  out.emplace_back("ConnectorReportResponse", connector_report_response_schema());
  add_problem_schemas(out);
}

// No problem schemas, since the operation's only error is the shared 401. WorkloadReason is
// appended by the report function as well, so a list filled by both holds it twice.
void add_connector_workloads_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorWorkloads", connector_workloads_schema());
  out.emplace_back("ConnectorWorkload", connector_workload_schema());
  out.push_back(named_enum_schema<core::WorkloadReason>());
}

// The request has no body and the only error is the shared 401, which leaves the answer, its
// element and the enum that element refers to.
void add_connector_sessions_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorSessions", connector_sessions_schema());
  out.emplace_back("ConnectorSession", connector_session_schema());
  out.push_back(named_enum_schema<core::SessionKind>());
}

// Request and answer need no enum, because the session is identified by the path and neither body
// refers to a named type.
void add_connector_session_result_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorSessionResult", connector_session_result_schema());
  out.emplace_back("ConnectorSessionAccepted", connector_session_accepted_schema());
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

// Error descriptions put a summary first and then, after a line break, the problem codes with
// their meaning, so clients can match on the code. The 401 is taken by name from the shared
// unauthorized response instead of being written out again.
void describe_connector_enroll(Operation& operation) {
  operation.description =
      "Enrolls the connector of a namespace with an enrollment token of mode `connector`, or "
      "re-binds the existing one, revoking its previous credential. A client certificate verified "
      "for the name `<cluster>.<namespace>` binds the connector; its pods then have assurance "
      "high (how-it-works.md §12).";
  operation.request_body = json_body("ConnectorEnrollRequest");
  operation.responses["201"] =
      response_with("Enrolled.", "application/json", schema_ref("ConnectorEnrollResponse"));
  operation.responses["400"] = problem_response(
      "Invalid body, cluster or namespace name.\n`connector.name`: `cluster` or `namespace` is "
      "no DNS label; `connector.local_url`: `local_url` is no http(s) URL.");
  operation.responses["401"] = response_ref(unauthorized_response().first);
  operation.responses["409"] = problem_response("The connector is bound to a different certificate.\n"
      "`enroll.identity_mismatch`: the connector is bound to a different certificate.");
}

// 201 and 202 share one body schema and differ in whether the instance still awaits approval. The
// 409 is about the enrollment token rather than the pod: labels, owner and approval come from that
// token, so without it a pod cannot be enrolled.
void describe_connector_instances(Operation& operation) {
  operation.description =
      "Enrolls a pod the connector has verified (its projected service-account token, its "
      "controller among the approved workloads, docs/connector.md §3) as a Vector instance on "
      "the host `<cluster>.<namespace>.<pod>`, or re-binds it. Labels, owner and approval come "
      "from the connector's enrollment token; the pod's own labels `k8s.cluster`, "
      "`k8s.namespace` and `k8s.workload` are agent labels. The instance has no credential: the "
      "connector authenticates its requests.";
  operation.request_body = json_body("ConnectorInstanceRequest");
  operation.responses["201"] =
      response_with("Enrolled.", "application/json", schema_ref("ConnectorInstance"));
  operation.responses["202"] = response_with("Enrolled, awaiting approval.", "application/json",
                                             schema_ref("ConnectorInstance"));
  operation.responses["400"] = problem_response(
      "Invalid body or pod name.\n`connector.pod`: `pod` is no pod of a `StatefulSet/<name>`.");
  operation.responses["401"] = response_ref(unauthorized_response().first);
  operation.responses["403"] =
      problem_response("The tenant's agent limit is reached (`tenant.limit_exceeded`).");
  operation.responses["409"] =
      problem_response("The connector's enrollment token was deleted (`connector.token_missing`).");
}

// The answer carries the number of seconds until the next report, so the pace is set by the
// service and not by the connector.
void describe_connector_report(Operation& operation) {
  operation.description =
      "The connector's state, every report interval. Only the leader's workload list counts: an "
      "instance whose pod no longer belongs to a reported workload is flagged `removed` "
      "(forgotten after an hour), one that is back loses the flag.";
  operation.request_body = json_body("ConnectorReport");
  operation.responses["200"] =
      response_with("Recorded.", "application/json", schema_ref("ConnectorReportResponse"));
  operation.responses["400"] = problem_response("Invalid body.");
  operation.responses["401"] = response_ref(unauthorized_response().first);
}

// There is no request body and no parameter: the credential alone decides which connector's
// Workloads are returned. Removed ones are listed until their objects are gone, which the
// connector signals with `deleted` in its report.
void describe_connector_workloads(Operation& operation) {
  operation.description =
      "The Workloads of the connector at the latest revision, and those removed since whose "
      "objects it still owns. The connector renders their objects itself (docs/connector.md §7).";
  operation.responses["200"] =
      response_with("Its Workloads.", "application/json", schema_ref("ConnectorWorkloads"));
  operation.responses["401"] = response_ref(unauthorized_response().first);
}

// An empty list is a normal 200 answer, given when the long poll ends without a queued session, so
// the connector simply polls again.
void describe_connector_sessions(Operation& operation) {
  operation.description =
      "Long poll (up to 25 s) of the connector's leader for queued sessions, which it claims "
      "(docs/connector.md §6).";
  operation.responses["200"] = response_with("Claimed sessions, possibly none.", "application/json",
                                             schema_ref("ConnectorSessions"));
  operation.responses["401"] = response_ref(unauthorized_response().first);
}

// One operation takes both the partial deliveries and the final outcome, told apart by `done` in
// the body. Events are accepted for tap sessions only; others get `session.events` with 400, and a
// session that is not running gets 409.
void describe_connector_session_result(Operation& operation) {
  operation.description =
      "Events of a running tap session, and the outcome once it is over. Events are redacted "
      "again with the session's keys and stored within its limits (`max_events`, 4 MiB).";
  // The one parameter of these six operations. It is appended to the list, where responses are
  // assigned by status, so running this function twice on one operation would declare `id` twice.
  // OpenAPI demands that a path parameter be marked required.
  Parameter id;
  id.name = "id";
  id.location = ParameterLocation::path;
  id.required = true;
  id.schema = uuid();
  operation.parameters.push_back(std::move(id));
  operation.request_body = json_body("ConnectorSessionResult");
  operation.responses["200"] =
      response_with("Stored.", "application/json", schema_ref("ConnectorSessionAccepted"));
  operation.responses["400"] = problem_response(
      "Invalid body.\n`session.events`: events for a session that is no tap session.");
  operation.responses["401"] = response_ref(unauthorized_response().first);
  operation.responses["404"] = response_ref(not_found_response().first);
  operation.responses["409"] = problem_response("The session is not running (`session.not_running`).");
  operation.responses["413"] = problem_response("Body larger than 4 MiB.");
}

}  // namespace td::api::agent::connector
