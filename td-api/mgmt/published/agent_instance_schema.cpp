/*
 * Builds the OpenAPI schemas for an agent record, for the page that lists agents and for the
 * components they point to. The describe functions assemble single schemas that mention other
 * components by name, and the collect functions pair such names with schemas for a document to
 * register. The names are plain strings on both sides, so a reference resolves when a collector
 * adds the very same name. Properties keep the order in which they are set. The collected lists
 * repeat some names, so their consumer has to reduce them to one entry per name.
 */
#include "td-api/mgmt/published/agent_instance_schema.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-api/openapi/runner_schemas.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/host.hpp"

namespace td::api::mgmt::published {

namespace {

using namespace openapi;


}  // namespace

// Whether a field may be missing and whether it may be null are set separately: the required list
// governs the first, the or_null forms the second. So `version` may be absent or null, while
// `labels` may be absent but is never null.
ObjectSchema describe_agent_instance_schema() {
  ObjectSchema s;
  auto& p = s.properties;
  p.set("id", typed(Type::string, "uuid"));
  p.set("host_id", typed(Type::string, "uuid"));
  p.set("host_name", typed(Type::string));
  p.set("host_availability", schema_ref("HostAvailability"));
  p.set("kind", schema_ref("AgentKind"));
  p.set("external_id", typed(Type::string));
  p.set("version", or_null(Type::string));
  // A plain string, not or_null: kinds without a minimum leave the field out instead of sending
  // null.
  p.set("minimum_supported_version",
        with_text(typed(Type::string),
                "Minimum version accepted for config rendering; absent for agent\nkinds with no "
                "minimum. Uses the reconciler's version requirement."));
  p.set("assurance", schema_ref("Assurance"));
  p.set("identity_subject", or_null(Type::string));
  p.set("identity_not_after", or_null(Type::string, "date-time"));
  p.set("health", schema_ref("AgentHealth"));
  p.set("health_message", or_null(Type::string));
  p.set("sync", schema_ref("AgentSync"));
  // A reference has no type list that null could join, so this form becomes a oneOf of the
  // reference and null. Nullable strings instead get the type pair string and null.
  p.set("sync_reason", ref_or_null("SyncReason"));
  // The three artifact fields share one component, which is why the text of its `revision` has to
  // explain the applied and the served case apart.
  p.set("desired", schema_ref("ArtifactRef"));
  p.set("served", schema_ref("ArtifactRef"));
  p.set("applied", schema_ref("ArtifactRef"));
  p.set("pin_id", or_null(Type::string, "uuid", "The pin that decides the desired revision."));
  p.set("rollout_id", or_null(Type::string, "uuid"));
  p.set("enrolled_at", typed(Type::string, "date-time"));
  p.set("approved_at", or_null(Type::string, "date-time"));
  p.set("pending_approval", typed(Type::boolean));
  p.set("quarantined", typed(Type::boolean));
  p.set("quarantine_reason", or_null(Type::string));
  p.set("baseline_health",
        ref_or_null("AgentHealth", "In rollout agent lists only; health before the change."));
  p.set("last_seen_at", or_null(Type::string, "date-time"));
  p.set("forget_at", or_null(Type::string, "date-time",
                             "With retention.silentAgents set: when the instance is forgotten "
                             "if\nit stays silent (schema.md `agent_instance`); null otherwise."));
  p.set("last_source_ip", or_null(Type::string));
  p.set("statistics", schema_ref("AgentStatistics"));
  p.set("render_error", with_text(typed(Type::string),
                                  "Detail only: why the render fails (sync render_error)."));
  p.set("render_diagnostics",
        ArraySchema{schema_ref("Diagnostic"),
                    "Detail only: the diagnostics of the render error, each with its code\nand, "
                    "where known, the spec file and the Secret it is about."});
  // The second member of ArraySchema is the description; nullopt leaves it out of the output.
  p.set("flags", ArraySchema{schema_ref("AgentFlag"), std::nullopt});
  // described_ref puts the text next to the reference, so the remark about this use stays out of
  // the shared Labels component.
  p.set("labels", described_ref("Labels",
                                "The effective labels of its host; absent in rollout agent "
                                "lists."));
  p.set("runner", described_ref("RunnerFacts",
                              "Taldrin Agent: its browser and desktop as of the last checkin."));
  p.set("drain", described_ref("AgentDrain",
                               "Taldrin Agent: set while it is drained (docs/tests.md §10.3)."));
  p.set("upgrade", described_ref("AgentUpgrade",
                               "Elastic Agent: the upgrade in progress or failed, as of the "
                               "last\ncheckin (docs/agents/elastic-agent.md §9)."));
  p.set("connector", described_ref("AgentConnector",
                                 "A Vector pod enrolled through a Kubernetes connector "
                                 "(docs/connector.md §3)."));
  // None of these 17 fields is nullable. A new property that is always sent has to be named here
  // as well, and the test pins both this count and the total of 38 properties.
  s.required = {"id",          "host_id",          "host_name",   "host_availability",
                "kind",        "external_id",      "assurance",   "health",
                "sync",        "desired",          "served",      "applied",
                "enrolled_at", "pending_approval", "quarantined", "statistics",
                "flags"};
  return s;
}

// There is no required list and all three fields are nullable, so a client has to accept an empty
// object as well as one full of nulls, for example for an agent that has applied nothing yet.
ObjectSchema describe_artifact_ref_schema() {
  ObjectSchema s;
  s.properties.set("hash", or_null(Type::string));
  s.properties.set(
      "revision",
      or_null(Type::integer, "int64",
              "Applied: the revision whose render produced the artifact the agent\nruns, kept "
              "while the agent has not applied a later desired one;\nnull when the server does "
              "not know it (schema.md `agent_instance`).\nServed: the desired revision while the "
              "served artifact is the\ndesired one, else null."));
  s.properties.set("at", or_null(Type::string, "date-time"));
  return s;
}

ObjectSchema describe_agent_statistics_schema() {
  ObjectSchema s;
  // The order of the names here is the order of the properties in the output. None is required, so
  // a counter may be missing.
  for (const char* name : {"errors", "warnings", "metrics"})
    s.properties.set(name, typed(Type::integer, "int64"));
  return s;
}

ObjectSchema describe_agent_flag_schema() {
  ObjectSchema s = typed(Type::string);
  // The texts are written out by hand, not taken from an enum as in the drain state below, so a
  // new flag has to be added here too. The test compares the exact list and its order.
  for (const char* text : {"unsupported_version", "catalog_mismatch", "removed"})
    s.enumeration.emplace_back(text);
  return s;
}

ObjectSchema describe_agent_connector_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("pod", or_null(Type::string));
  // The nullopt fills the format slot, so that the text after it is taken as the description.
  s.properties.set("workload",
                   or_null(Type::string, std::nullopt, "The StatefulSet the pod belongs to."));
  s.required = {"id"};
  return s;
}

// `error` is both nullable and optional, so an upgrade that has not failed can be described by its
// target version and state alone.
ObjectSchema describe_agent_upgrade_schema() {
  ObjectSchema s;
  s.properties.set("target_version", typed(Type::string));
  // An open string with examples, not an enumeration, so a state that is not named here still
  // matches the schema.
  s.properties.set("state", with_text(typed(Type::string),
                                      "The agent's `upgrade_details.state`, e.g. "
                                      "`UPG_DOWNLOADING`, `UPG_FAILED`, `UPG_ROLLBACK`."));
  s.properties.set("error", or_null(Type::string));
  s.required = {"target_version", "state"};
  return s;
}

// An ObjectSchema starts out with type object, so adding the text to an empty one is enough. The
// component names used below must match those in collect_runner_facts_schemas.
ObjectSchema describe_runner_facts_schema() {
  ObjectSchema s =
      with_text(ObjectSchema{}, "A runner's engines, and its usage collection (docs/tests.md §4).");
  auto& p = s.properties;
  p.set("browser", schema_ref("TaldrinAgentBrowser"));
  p.set("desktop", described_ref("TaldrinAgentDesktop",
                                 "Set when the runner is configured for desktop tests."));
  p.set("usage", described_ref("TaldrinAgentUsage",
                               "Set when the host collects software usage (docs/usage.md §4)."));
  p.set("explore",
        described_ref("TaldrinAgentExplore", "Set when the runner explores (docs/tests.md §9.2)."));
  p.set("admin_desktop",
        with_text(typed(Type::boolean),
                  "It reported an administrator as its desktop account since it was\nenrolled: "
                  "it receives no secrets (docs/how-it-works.md §11)."));
  p.set("untrusted_desktop",
        with_text(typed(Type::boolean),
                  "It explores desktop apps, or did since it was enrolled: its desktop\nis "
                  "untrusted and gets only Secrets with `allowInUnreviewed = true`\n"
                  "(docs/how-it-works.md §11)."));
  p.set("admin_desktop_since",
        with_text(typed(Type::string, "date-time"),
                  "When it first reported an administrator as its desktop account."));
  p.set("untrusted_desktop_since",
        with_text(typed(Type::string, "date-time"),
                  "When it first reported that it explores desktop apps."));
  p.set("online", with_text(typed(Type::boolean), "Checked in or polled within 3 minutes."));
  p.set("paired", with_text(typed(Type::boolean),
                            "Paired by its user with `explore --pair` (a personal runner "
                            "that\nonly explores)."));
  // A required field in which 0 stands for a runner that reports no level, so a client can compare
  // numbers without handling absence.
  p.set("test_api", unsigned_32(
                              "The script API and case protocol level it implements; 0 from "
                              "a\nrunner that reports none."));
  // Kept in a local because the example has to be set on it before it goes into the properties;
  // with_text covers the description alone.
  ObjectSchema too_old = with_text(typed(Type::string),
                                   "Set when `test_api` is below this server's: it gets no "
                                   "suite cases.");
  too_old.example = boost::json::value(
      "taldrin-agent 1.0.0 on win-01 is older than this server's test API 1; upgrade it");
  p.set("too_old", std::move(too_old));
  p.set("load", described_ref("TaldrinAgentLoad",
                              "Busy and total run slots as of the last checkin; absent from "
                              "a\nrunner that reports none."));
  p.set("live", with_text(typed(Type::boolean),
                          "It serves live views; false when `live_view = false`; absent from "
                          "a\nrunner without the live view."));
  // The other fields may be left out, and for several of them presence is itself the message:
  // `desktop` appears when the runner is configured for desktop tests, `too_old` when its test API
  // is below the server's.
  s.required = {"admin_desktop", "untrusted_desktop", "online", "paired", "test_api"};
  return s;
}

ObjectSchema describe_agent_drain_state_schema() {
  ObjectSchema s =
      with_text(typed(Type::string), "A drained test runner (docs/how-it-works.md §13).");
  // The values come from the enum's own text table, so a state added there shows up here without
  // an edit.
  for (auto text : core::EnumText<api::DrainState>::texts) s.enumeration.emplace_back(text);
  return s;
}

ObjectSchema describe_agent_drain_schema() {
  ObjectSchema s = with_text(ObjectSchema{},
                             "A drained test runner: it takes no new suite cases, "
                             "exploration\nsessions or trial runs; its monitors and manual runs "
                             "go on.");
  s.properties.set("state", schema_ref("AgentDrainState"));
  s.properties.set("since", typed(Type::string, "date-time"));
  s.properties.set("reason", or_null(Type::string));
  s.properties.set("holds", with_text(typed(Type::integer, "int64"),
                                      "Suite run cases it holds and exploration sessions it has "
                                      "open."));
  // `reason` stays out because it may be absent or null; a drain always tells its state, its start
  // and how much work is still held.
  s.required = {"state", "since", "holds"};
  return s;
}

NamedSchemas collect_runner_facts_schemas() {
  NamedSchemas out;
  out.emplace_back("TaldrinAgentBrowser", build_runner_browser_schema());
  out.emplace_back("TaldrinAgentDesktop", build_runner_desktop_schema());
  out.emplace_back("TaldrinAgentUsage", build_runner_usage_schema());
  out.emplace_back("TaldrinAgentExplore", build_runner_explore_schema());
  out.emplace_back("TaldrinAgentLoad", build_runner_load_schema());
  // These calls append to the same list, so they come after the five components that
  // describe_runner_facts_schema names directly. Calling them earlier would still give the same
  // components, but in another order.
  register_runner_browser_schemas(out);
  register_runner_desktop_schemas(out);
  register_runner_load_schemas(out);
  return out;
}

// Follows the references of describe_agent_instance_schema from top to bottom, then adds what the
// companions refer to. AgentInstance itself is not included, so a caller has to add it. The test
// fixes the first 18 names, so a reordering there shows up as a failure.
NamedSchemas collect_agent_instance_schemas() {
  NamedSchemas out;
  out.push_back(named_enum_schema<core::HostAvailability>());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.push_back(named_enum_schema<core::Assurance>());
  out.push_back(named_enum_schema<core::Health>());
  out.push_back(named_enum_schema<core::Sync>());
  out.push_back(named_enum_schema<core::SyncReason>());
  // Once for each of `desired`, `served` and `applied`. The repeats are harmless because a
  // document keeps a single ArtifactRef.
  for (int i = 0; i < 3; ++i) out.emplace_back("ArtifactRef", describe_artifact_ref_schema());
  // AgentHealth a second time, now for `baseline_health`, whose place in the properties comes
  // after the artifact fields.
  out.push_back(named_enum_schema<core::Health>());
  out.emplace_back("AgentStatistics", describe_agent_statistics_schema());
  out.emplace_back("Diagnostic", record_forms<core::Diagnostic>(diagnostic_schema()));
  out.emplace_back("AgentFlag", describe_agent_flag_schema());
  out.emplace_back("Labels", spec::describe_labels_schema());
  out.emplace_back("RunnerFacts", describe_runner_facts_schema());
  out.emplace_back("AgentDrain", describe_agent_drain_schema());
  out.emplace_back("AgentUpgrade", describe_agent_upgrade_schema());
  out.emplace_back("AgentConnector", describe_agent_connector_schema());
  // What Diagnostic refers to.
  out.push_back(named_enum_schema<core::Level>());
  out.push_back(named_enum_schema<core::Severity>());
  out.push_back(named_enum_schema<core::AgentKind>());
  // The loop variable refers into the temporary list, which lives until the loop ends, so its
  // pairs can be moved out instead of copied.
  for (auto& pair : collect_runner_facts_schemas()) out.push_back(std::move(pair));
  // Needed by AgentDrain and not by AgentInstance, hence its place among the later entries.
  // Without it the `state` reference of a drain would not resolve.
  out.emplace_back("AgentDrainState", describe_agent_drain_state_schema());
  return out;
}

// None of the collectors here adds ConnectionRun, so a document that uses this list has to get
// that component from elsewhere.
ObjectSchema describe_connection_run_items_schema() {
  ObjectSchema s = with_text(ObjectSchema{}, "An unpaginated list (bounded by configuration).");
  s.properties.set("items", ArraySchema{schema_ref("ConnectionRun"), std::nullopt});
  s.required = {"items"};
  return s;
}

// `next_cursor` is nullable and not required, so a client has to treat a missing cursor and a null
// one alike.
ObjectSchema describe_agent_page_schema() {
  ObjectSchema s;
  s.properties.set("total", typed(Type::integer, "int64"));
  s.properties.set("items", ArraySchema{schema_ref("AgentInstance"), std::nullopt});
  s.properties.set("next_cursor", or_null(Type::string));
  s.required = {"total", "items"};
  return s;
}

// Appends to the caller's list and leaves what is already there. The page goes in before the
// record and the companions, and a second call would add all the pairs again.
void add_agent_page_schemas(NamedSchemas& out) {
  out.emplace_back("AgentPage", describe_agent_page_schema());
  out.emplace_back("AgentInstance", describe_agent_instance_schema());
  for (auto& pair : collect_agent_instance_schemas()) out.push_back(std::move(pair));
}

}  // namespace td::api::mgmt::published
