/*
 * Turns a request to tap an agent into one queued session row. The handler runs in a single tenant
 * transaction: it loads and authorizes the agent, settles whether the tap goes through a connector
 * or is served to the agent, holds the request against the kind's Settings, then builds the
 * session body. Insert, notification and audit entry share that transaction and the last step
 * commits it, so a refusal returns before the commit. The pattern check and the pickup grace sit
 * outside the anonymous namespace, where tests call them directly.
 */
#include "td-api/mgmt/taps/start.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/taps/descriptions.hpp"
#include "td-api/mgmt/taps/points.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/taps.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/connectors.hpp"
#include "td-store/vector_agents.hpp"

namespace td::api::mgmt::taps {

namespace {

using auth::TenantAuth;
using common::HandlerAnswer;

ApiError tap_invalid_error(std::string detail) {
  return make_validation_error_with_detail("tap.invalid", std::move(detail), {});
}

ApiError tap_unsupported_error(core::AgentKind kind) {
  return make_api_error_with_detail(
      409, "tap.unsupported",
      std::string(core::enum_text(kind)) + " agents take no taps without a Kubernetes connector");
}

// Asked just for agents without a connector; a kind outside this list is refused before the spec
// tree is loaded.
bool served_kind(core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::telegraf:
    case core::AgentKind::vector:
    case core::AgentKind::logstash:
    case core::AgentKind::alloy: return true;
    default: return false;
  }
}

// The tap section of the kind's Settings (defaults when there is none);
// none for kinds without taps.
std::optional<spec::Tap> tap_settings_for_kind(core::AgentKind kind, const spec::SpecTree& tree) {
  // Still empty after the switch, this means the Settings have no tap section and becomes a
  // default Tap. The nullopt of the default case means the kind takes no taps, which the caller
  // answers differently.
  std::optional<spec::Tap> tap;
  switch (kind) {
    case core::AgentKind::vector: tap = spec::find_vector_settings(tree).tap; break;
    case core::AgentKind::alloy: tap = spec::find_alloy_settings(tree).tap; break;
    case core::AgentKind::telegraf: tap = spec::find_telegraf_settings(tree).tap; break;
    case core::AgentKind::logstash: tap = spec::find_logstash_settings(tree).tap; break;
    default: return std::nullopt;
  }
  return tap.value_or(spec::Tap{});
}

boost::json::array strings(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// now + `seconds` + `grace`, or the latest instant when that lies beyond.
core::Timestamp expiry_after(std::uint32_t seconds, std::chrono::microseconds grace) {
  const core::Timestamp now = core::now();
  // Comparing against the room left avoids the overflow that adding a long grace to now could
  // cause.
  const auto room = core::Timestamp::max() - now;
  const auto wait = std::chrono::seconds(seconds) + grace;
  if (wait >= room) return core::Timestamp::max();
  return now + wait;
}

// The order of the checks decides the answer when several apply: an empty body gets 404 for an
// unknown agent, 409 for an unserved kind, and 422 only past those.
HandlerAnswer start_agent_tap(TenantAuth& auth, std::string_view id, const TapRequest& request) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Loaded before the authorization, because the resource to authorize is the agent's host, taken
  // from this row.
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto allowed =
          auth::authorize_or_forbid(auth, auth::Action::host_tap, views::agent_host_resource(*row));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  const store::AgentInstance& agent = row->agent;
  const core::AgentKind kind = agent.kind;

  // A value here marks a connector tap: its patterns are stored unresolved and its grace is the
  // connector's.
  std::optional<core::Uuid> connector;
  if (agent.connector_id) {
    auto found = db(store::find_connector_by_id(*tx, auth.tenant_id(), *agent.connector_id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
      return std::unexpected(make_api_error(409, "agent.no_connector",
                                            "the agent's Kubernetes connector is gone"));
    connector = (*found)->id;
  } else if (!served_kind(kind)) {
    return std::unexpected(tap_unsupported_error(kind));
  }

  auto tree = common::load_head_spec_tree(*tx, auth.tenant_id());
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  const auto tap = tap_settings_for_kind(kind, *tree);
  if (!tap) return std::unexpected(tap_unsupported_error(kind));
  const std::string kind_text(core::enum_text(kind));
  const std::vector<std::string> outputs = request.outputs.value_or(std::vector<std::string>{});
  const std::vector<std::string> inputs = request.inputs.value_or(std::vector<std::string>{});
  if (!tap->enabled)
    return std::unexpected(make_api_error_with_detail(
        403, "tap.disabled", "tapping is disabled in the " + kind_text + " Settings (tap.enabled)"));
  // True when both lists are empty and when both are filled, so exactly one filled list gets
  // through.
  if (outputs.empty() == inputs.empty())
    return std::unexpected(tap_invalid_error("name outputs or inputs, not both"));
  if (has_invalid_tap_pattern(outputs, inputs))
    return std::unexpected(tap_invalid_error("at most 16 patterns without whitespace"));

  const std::uint32_t max_seconds = spec::tap_max_seconds(*tap);
  const std::uint32_t max_events = spec::tap_max_events(*tap);
  const std::uint32_t limit = request.limit.value_or(5);
  const std::uint32_t interval_ms = request.interval_ms.value_or(500);
  // Left out, seconds and max_events take the Settings' maximum, so these defaults meet the upper
  // bounds below.
  const std::uint32_t seconds = request.seconds.value_or(max_seconds);
  const std::uint32_t events = request.max_events.value_or(max_events);
  if (limit < 1 || limit > 100 || interval_ms < 100 || interval_ms > 10000 || seconds < 1 ||
      seconds > max_seconds || events < 1 || events > max_events)
    return std::unexpected(
        tap_invalid_error("limit 1 to 100, interval_ms 100 to 10000, seconds and max_events "
                          "within the " +
                          kind_text + " Settings' tap limits"));

  // The stored text keeps this insertion order, and a test compares it character for character.
  boost::json::object body;
  body["outputs_patterns"] = strings(outputs);
  body["inputs_patterns"] = strings(inputs);
  body["limit"] = limit;
  body["interval_ms"] = interval_ms;
  body["seconds"] = seconds;
  body["max_events"] = events;
  body["redact"] = strings(tap->redact);
  // A served tap is matched against the agent's configuration now, so a pattern that names nothing
  // is refused here instead of being queued.
  if (!connector) {
    auto resolved =
        resolve_served_tap(*tx, auth.tenant_id(), agent, outputs, inputs);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->has_points) body["points"] = strings(resolved->points);
    if (kind == core::AgentKind::alloy) body["point_components"] = resolved->point_components;
  }

  store::NewAgentSession session;
  session.agent_instance_id = agent.id;
  session.connector_id = connector;
  session.kind = store::AgentSessionKind::tap;
  session.body = std::move(body);
  session.created_by = auth.principal.id();
  // Running time plus grace: 120 s for a Vector agent polling every 20 s expires 120 + 2 × 20 + 30
  // = 190 s from now.
  session.expires_at =
      expiry_after(seconds, tap_pickup_grace(connector.has_value(), kind, *tree));
  auto stored = db(store::insert_agent_session(*tx, auth.tenant_id(), session));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Whoever follows the session hears of it when it commits.
  if (auto sent = db(store::notify_agent_actions(*tx, stored->id)); !sent)
    return std::unexpected(std::move(sent.error()));

  boost::json::object details;
  details["session"] = stored->id.to_string();
  details["outputs"] = strings(outputs);
  details["inputs"] = strings(inputs);
  details["seconds"] = seconds;
  // Takes over the transaction and commits it, so session, notification and audit entry take
  // effect together.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "agent.tap", "agent",
                                                     agent.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(TapStarted{stored->id, stored->expires_at}, 201);
}

}  // namespace

// Counts the patterns of both lists together and measures bytes, not characters. Two empty lists
// pass; the handler refuses those itself.
bool has_invalid_tap_pattern(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs) {
  if (outputs.size() + inputs.size() > MAX_TAP_PATTERNS) return true;
  for (const auto* list : {&outputs, &inputs})
    for (const auto& pattern : *list)
      if (pattern.empty() || pattern.size() > MAX_TAP_PATTERN_BYTES ||
          core::contains_white_space(pattern))
        return true;
  return false;
}

// The connector is asked first, so kind and tree do not matter there. For a served Vector agent
// polling every 1500 ms, 1 s and 500,000,000 ns make 1,500,000 µs, doubled 3 s, plus 30 s: 33 s.
std::chrono::microseconds tap_pickup_grace(bool connector, core::AgentKind kind,
                                           const spec::SpecTree& tree) {
  constexpr std::chrono::microseconds fallback = std::chrono::seconds(30);
  if (connector) return fallback;
  std::optional<core::Duration> poll;
  if (kind == core::AgentKind::vector)
    poll = spec::vector_poll_interval(spec::find_vector_settings(tree));
  else if (kind == core::AgentKind::alloy)
    poll = spec::alloy_poll_interval(spec::find_alloy_settings(tree));
  else
    return std::chrono::seconds(60);
  // Twice the interval, to the microsecond (a part of one up); what no
  // signed duration holds falls back.
  constexpr std::uint64_t most_seconds =
      std::numeric_limits<std::int64_t>::max() / 1'000'000 / 4;
  // A quarter of the range leaves room for the doubling, the fraction and the added 30 s.
  if (poll->seconds > most_seconds) return fallback;
  // Adding 999 before dividing rounds up: 1 ns becomes 1 µs, while 1000 ns stays 1 µs.
  const std::int64_t micros = static_cast<std::int64_t>(poll->seconds) * 1'000'000 +
                              static_cast<std::int64_t>((poll->nanos + 999) / 1000);
  return std::chrono::microseconds(2 * micros) + std::chrono::seconds(30);
}

// The parameter types follow the handler's arguments after the auth. A body that does not convert,
// such as one with limit -1, is answered 400 before the handler runs.
void add_tap_start_route(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  router.route("POST", "/api/v1/agents/{id}/taps", describe_start_agent_tap_operation(), "agents",
               collect_start_tap_schemas,
               tenant_work<PathParam<"id">, JsonBody<TapRequest>>(state, start_agent_tap));
}

}  // namespace td::api::mgmt::taps
