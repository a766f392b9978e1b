/*
 * Turns a stored agent row and a context of preloaded maps into the API record, with no database
 * access in that step. The row's JSON facts are read through small helpers that answer null or
 * nothing for a missing or wrongly typed value, so a bad fact becomes an absent field and not an
 * error. Loading is kept apart: one function derives the tenant's silence window from its head
 * spec, another fetches a single agent and checks the caller's access to its host. The window and
 * the current time must be in the context before records are built, since forget and online times
 * depend on them.
 */
#include "td-api/views/agent_instances.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/error_map.hpp"
#include "td-core/encoding.hpp"
#include "td-core/log.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/flags.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/retention.hpp"
#include "td-store/runners.hpp"

namespace td::api::views {

namespace {

namespace json = boost::json;

// Answers null for a value that is no object as well as for a missing key, so the callers need no
// type check first. The pointer leads into `v` and is valid only as long as that value is.
const json::value* member(const json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The overload with an error code returns null for a path that does not resolve instead of
// throwing; the code itself is dropped because null says enough.
const json::value* at_pointer(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// Nothing is converted: the number 3 gives no text, not "3". An empty string is still a value.
std::optional<std::string> text_of(const json::value* v) {
  if (v != nullptr && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// An integer within the signed 64-bit range.
std::optional<std::int64_t> int64_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value counts only up to 9223372036854775807. Without the bound,
  // 18446744073709551615 would be cast to -1 and shown as a real count.
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  // Doubles end here, even whole ones such as 2.0.
  return std::nullopt;
}

// Unset bytes stay unset and do not become an empty string, so a record can tell "no artifact"
// apart.
std::optional<std::string> hex_of(const std::optional<store::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return core::hex_encode(*bytes);
}

// Each count is read on its own, so one of the wrong type drops only itself. If `statistics` is no
// object, all three lookups give null and the result is empty.
api::AgentStatistics statistics_of(const json::value& facts) {
  api::AgentStatistics out;
  const json::value* stats = member(facts, "statistics");
  if (stats == nullptr) return out;
  out.errors = int64_of(member(*stats, "errors"));
  out.warnings = int64_of(member(*stats, "warnings"));
  out.metrics = int64_of(member(*stats, "metrics"));
  return out;
}

// Members keep the order in which they are inserted: the copied facts first, then the derived
// ones. Moving a line changes the JSON text that callers write.
json::object runner_of(const store::AgentInstance& row, std::string_view host_name,
                       core::Timestamp now) {
  json::object out;
  // These facts are passed on as stored. A JSON null is treated like a missing fact, so a key that
  // is present holds a value.
  for (std::string_view key : {"browser", "desktop", "usage", "explore", "admin_desktop_since",
                               "untrusted_desktop_since", "load", "live"}) {
    auto value = store::runner_fact(row.facts, key);
    if (value && !value->is_null()) out[key] = std::move(*value);
  }
  // From here on the values are worked out from the row and set for every runner, whatever facts
  // it has.
  out["admin_desktop"] = agent::agent_reports_admin_desktop(row);
  out["untrusted_desktop"] = store::agent_allows_untrusted_desktop(row);
  out["online"] = store::runner_seen_recently(row, now);
  const json::value* paired_by = member(row.facts, "paired_by");
  out["paired"] = paired_by != nullptr && !paired_by->is_null();
  out["test_api"] = static_cast<std::uint64_t>(store::runner_test_api(row));
  // The key exists only when there is a message, so its presence alone marks a runner below the
  // required level.
  if (auto too_old = store::runner_too_old_message(row, host_name, REQUIRED_RUNNER_TEST_API))
    out["too_old"] = *too_old;
  return out;
}

// Only an object counts as upgrade details. Inside one, a missing target version or state becomes
// an empty string, while a missing error stays unset.
std::optional<api::AgentUpgrade> upgrade_of(const json::value& facts) {
  const json::value* details = member(facts, "upgrade_details");
  if (details == nullptr || !details->is_object()) return std::nullopt;
  api::AgentUpgrade out;
  out.target_version = text_of(member(*details, "target_version")).value_or("");
  out.state = text_of(member(*details, "state")).value_or("");
  out.error = text_of(at_pointer(*details, "/metadata/error_msg"));
  return out;
}

}  // namespace

// Three cases give the default settings: no such object, a body that is not a settings spec, and a
// settings spec that holds another section. Callers therefore need not tell them apart.
spec::RetentionSettings find_retention_settings(const spec::SpecTree& tree) {
  const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Settings, "retention");
  if (file == nullptr) return {};
  const auto* settings = std::get_if<spec::SettingsSpec>(&file->object.spec);
  if (settings == nullptr) return {};
  const auto* section = std::get_if<spec::RetentionSettings>(settings);
  return section != nullptr ? *section : spec::RetentionSettings{};
}

td::Result<std::optional<SilentWindow>, ApiError> load_silent_window(store::Tx& tx,
                                                                     const core::Uuid& tenant) {
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), tx, tenant);
  if (!head) return std::unexpected(problem_from_service_error(ServiceError(head.error())));
  const auto silent = spec::retention_silent_agents_after(find_retention_settings(*head->tree));
  // No window is a success with an empty optional, and it returns before the shard's resume time
  // is queried.
  if (!silent) return std::optional<SilentWindow>();
  auto resumed = store::select_tenant_shard_resumed_at(tx, tenant);
  if (!resumed) return std::unexpected(convert_db_error_to_api_error(resumed.error()));
  // Converting to microseconds multiplies by a million, so the bound must be checked before the
  // cast. With a 64-bit count the limit is 9223372036854 - 1 = 9223372036853 seconds; anything
  // above it is refused instead of overflowing.
  constexpr auto max_seconds =
      std::numeric_limits<std::chrono::microseconds::rep>::max() / 1'000'000 - 1;
  if (silent->seconds > static_cast<std::uint64_t>(max_seconds))
    return std::unexpected(
        make_internal_error(fmt::format("silent_agents {}s out of range", silent->seconds)));
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(silent->to_chrono());
  return std::optional<SilentWindow>(SilentWindow{*resumed, after});
}

// Context maps are searched with `find`, so a row without an entry keeps the record's default for
// that field and the shared context is never changed by a lookup.
api::AgentInstance build_agent_instance_record(const store::AgentInstance& row,
                                               const AgentViewContext& context) {
  api::AgentInstance out;
  out.id = row.id;
  out.host_id = row.host_id;
  if (auto it = context.hosts.find(row.host_id); it != context.hosts.end())
    out.host_name = it->second;
  if (auto it = context.availabilities.find(row.host_id); it != context.availabilities.end())
    out.host_availability = it->second;
  out.kind = row.kind;
  out.external_id = row.external_id;
  out.version = row.version;
  if (auto minimum = render::minimum_agent_version(row.kind))
    out.minimum_supported_version =
        fmt::format("{}.{}.{}", minimum->major, minimum->minor, minimum->patch);
  out.assurance = row.assurance;
  out.identity_subject = row.identity_subject;
  out.identity_not_after = row.identity_not_after;
  out.health = row.health;
  out.health_message = row.health_message;
  out.sync = row.sync;
  out.sync_reason = row.sync_reason;

  out.desired = {hex_of(row.desired_artifact), row.desired_revision_id, row.desired_since};
  // The served artifact's revision is inferred: it is the desired one exactly when both hashes are
  // equal. With revision 4 desired as ab01 and cd served, the served revision is null. The
  // presence tests come first because the comparison dereferences both hashes.
  const bool serves_desired = row.desired_revision_id && row.desired_artifact &&
                              row.served_artifact && *row.desired_artifact == *row.served_artifact;
  out.served = {hex_of(row.served_artifact),
                serves_desired ? row.desired_revision_id : std::nullopt, row.served_at};
  out.applied = {hex_of(row.applied_artifact), row.applied_revision_id, row.applied_at};

  if (auto it = context.pins.find(row.id); it != context.pins.end()) out.pin_id = it->second;
  if (auto it = context.rollouts.find(row.id); it != context.rollouts.end()) {
    out.rollout_id = it->second.rollout_id;
    out.baseline_health = it->second.baseline_health;
  }
  out.enrolled_at = row.enrolled_at;
  out.approved_at = row.approved_at;
  // Approval and quarantine are read from separate columns, so one agent can be both pending and
  // quarantined.
  out.pending_approval = !row.approved_at.has_value();
  out.quarantined = row.quarantined_at.has_value();
  out.quarantine_reason = row.quarantine_reason;
  out.last_seen_at = row.last_seen_at;
  if (context.retention) {
    // An agent never seen counts from its enrollment. A shard resume later than that base replaces
    // it: last seen on 5 January, resumed on 10 January and kept 30 days gives 9 February.
    core::Timestamp base = row.last_seen_at.value_or(row.enrolled_at);
    if (context.retention->resumed_at && *context.retention->resumed_at >= base)
      base = *context.retention->resumed_at;
    out.forget_at = base + context.retention->after;
  }
  if (row.last_source_ip) out.last_source_ip = row.last_source_ip->to_string();
  out.statistics = statistics_of(row.facts);
  out.flags = row.flags;
  // The host name must be filled in by now, as the message about an old runner contains it.
  if (row.kind == core::AgentKind::taldrin_agent)
    out.runner = runner_of(row, out.host_name, context.now);
  if (row.drained_at) {
    api::AgentDrainState drain;
    // Without an entry the count stays zero and the state is drained; a single open case or
    // session makes it draining.
    if (auto it = context.holds.find(row.id); it != context.holds.end()) drain.holds = it->second;
    drain.state = drain.holds > 0 ? api::DrainState::draining : api::DrainState::drained;
    drain.since = *row.drained_at;
    drain.reason = row.drain_reason;
    out.drain = std::move(drain);
  }
  out.upgrade = upgrade_of(row.facts);
  // The stored connector id decides. Pod and workload facts alone do not produce a connector.
  if (row.connector_id) {
    out.connector = api::AgentConnector{*row.connector_id, text_of(member(row.facts, "pod")),
                                        text_of(member(row.facts, "workload"))};
  }
  return out;
}

authz::AuthzResource agent_host_resource(const store::AgentPageRow& row) {
  return authz::AuthzResource::host(row.agent.host_id, row.host_owner,
                                    render::labels_from_json(row.host_labels));
}

td::Result<store::AgentPageRow, ApiError> load_agent_instance_for_caller(const auth::TenantAuth& auth,
                                                                        store::Tx& tx,
                                                                        std::string_view id_text) {
  auto id = core::Uuid::parse(id_text);
  if (!id) return std::unexpected(make_not_found_error("agent"));
  store::AgentQuery query;
  // The tenant is matched on the host and the id on the agent, so an id under another tenant's
  // host finds no row.
  query.where("h.tenant_id = {}", auth.tenant_id()).where("a.id = {}", *id);
  auto rows = store::list_agent_page_default_sort(tx, query, 1);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  if (rows->empty()) return std::unexpected(make_not_found_error("agent"));
  store::AgentPageRow row = std::move(rows->back());
  // The policies judge the host's owner and labels, so the row has to be loaded before the check.
  // A check that fails to run is passed on as an error; only a clear denial is turned into not
  // found.
  auto visible = auth::check_authz_allowed(auth, auth::Action::host_read, agent_host_resource(row));
  if (!visible) return std::unexpected(std::move(visible.error()));
  if (!*visible) return std::unexpected(make_not_found_error("agent"));
  return row;
}

}  // namespace td::api::views
