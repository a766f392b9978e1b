// The heartbeat of a Logstash agent: its pruned node statistics. One
// tenant transaction records version, applied artifact, health, a failed
// reload and the facts; the plugin counters go to the telemetry store
// after the commit.

#include <boost/json.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/logstash/handlers.hpp"
#include "td-api/agent/logstash/stats.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/metrics.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/shedding.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/telemetry/intake.hpp"
#include "td-api/telemetry/logstash_telemetry.hpp"
#include "td-api/telemetry/store.hpp"
#include "td-core/encoding.hpp"
#include "td-core/log.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_reload.hpp"
#include "td-store/fleet_agents.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::logstash {

namespace asio = boost::asio;

namespace {

// The bytes a hexadecimal header value names; none unless it is visible
// ASCII (tab allowed) and hexadecimal throughout.
std::optional<core::Bytes> header_hex_bytes(const http::Headers& headers, std::string_view name) {
  // A missing, unprintable or non-hexadecimal value gives the same empty result, so callers can't
  // tell a malformed header from an absent one.
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte > 0x7e) return std::nullopt;
  }
  auto bytes = core::hex_decode(*value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// Red gives failed and yellow gives degraded; any other status, or none, starts as healthy. A
// failed reload only lowers healthy to degraded, so it never softens a red node: red with a failed
// reload stays failed.
core::Health health_of(const LogstashStats& stats, bool reload_failed) {
  core::Health health = core::Health::healthy;
  if (stats.status == "red") health = core::Health::failed;
  if (stats.status == "yellow") health = core::Health::degraded;
  if (reload_failed && health == core::Health::healthy) health = core::Health::degraded;
  return health;
}

// Carries the artifact that counts as applied once the transaction is through, which decides
// whether telemetry may be forwarded.
struct Recorded {
  std::optional<core::Bytes> applied;
};

// Does all database work of a heartbeat in one transaction. Every error return comes before the
// commit, so a heartbeat is not committed in part.
td::Result<Recorded, ApiError> record_heartbeat_now(state::AppState& state,
                                                    const store::AgentInstance& agent,
                                                    const LogstashStats& stats,
                                                    const std::optional<core::Bytes>& reported,
                                                    const std::optional<IpAddress>& source) {
  const core::Uuid& tenant = agent.tenant_id;
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db(tx.error()));

  // Collected here and acted on near the end, so that a changed version and a changed zone lead to
  // a single notification.
  bool reconcile = false;
  if (stats.version) {
    auto changed = record_agent_version(*tx, agent, stats.version);
    if (!changed) return std::unexpected(std::move(changed.error()));
    reconcile = *changed;
  }
  // Starts from the stored artifact and takes the reported one only when recording it succeeds
  // with true. With A stored and B reported, a false leaves A, and the telemetry step then sees
  // reported and applied differ.
  Recorded out{agent.applied_artifact};
  if (reported) {
    auto recorded = record_applied_artifact(*tx, agent, *reported);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded) out.applied = reported;
  }

  const auto& main = stats.main;
  // A newer failure counts only while the agent is not on the artifact it should run. With B
  // desired and A applied it is a failed reload; once B is applied, the same statistics no longer
  // count as one.
  const bool reload_failed = main && reload_failure_is_newer(*main) && agent.desired_artifact &&
                             out.applied != agent.desired_artifact;
  const auto message = main ? reload_failure_message(*main) : std::nullopt;
  std::optional<std::string> health_message;
  if (reload_failed && message) health_message = "reload failed: " + *message;
  if (auto set = set_agent_health(*tx, agent, health_of(stats, reload_failed), health_message);
      !set)
    return std::unexpected(std::move(set.error()));

  // Only the members this heartbeat owns are merged, in SQL.
  boost::json::object facts;
  // These are the facts as loaded with the agent at authentication. If they are not an object,
  // each lookup gives null, as if nothing had been stored before.
  const auto* current = agent.facts.if_object();
  auto current_fact = [&](std::string_view name) -> const boost::json::value* {
    return current ? current->if_contains(name) : nullptr;
  };
  if (reload_failed) {
    auto mark = store::mark_agent_reload_failed(*tx, tenant, agent.id);
    if (!mark) return std::unexpected(db(mark.error()));
    // The event is written only when marking hands back a previous sync state, which becomes its
    // old value.
    if (mark->previous_sync) {
      boost::json::object detail;
      detail["reason"] = "reload_failed";
      auto event = store::insert_agent_status_event(*tx, tenant, agent.id, "sync",
                                                    std::string(core::enum_text(*mark->previous_sync)),
                                                    "out_of_sync", boost::json::value(detail));
      if (!event) return std::unexpected(db(event.error()));
    }
    // Dereferenced without a check on the strength of reload_failed: reload_failure_is_newer must
    // hold only when a failure timestamp is present.
    const std::string& failed_at = *main->reloads->last_failure_timestamp;
    // The timestamp identifies a failure, so one that shows up in several heartbeats is logged
    // once. A failure at T1 seen three times gives one entry, and a later one at T2 gives a
    // second. Entry and fact share the transaction, which keeps them in step.
    const auto* logged = current_fact("reload_failure_at");
    if (logged == nullptr || !logged->is_string() || logged->get_string() != failed_at) {
      store::AgentLogEntry entry{core::now(), "ERROR", "pipeline", std::nullopt,
                                 message.value_or("the reload failed")};
      if (auto appended = store::append_agent_log_entries(*tx, tenant, agent.id, {entry});
          !appended)
        return std::unexpected(db(appended.error()));
      facts["reload_failure_at"] = failed_at;
    }
  }
  facts["node_id"] = stats.id ? boost::json::value(*stats.id) : boost::json::value(nullptr);
  // Without a main pipeline these keys are left out of the merge instead of being set to null,
  // unlike node_id.
  if (main) {
    facts["pipeline_hash"] = main->hash ? boost::json::value(*main->hash) : nullptr;
    facts["input_events"] =
        input_events_fact(input_events_total(*main), current_fact("input_events"), core::now());
  }
  if (auto merged = store::merge_agent_facts(*tx, tenant, agent.id, facts); !merged)
    return std::unexpected(db(merged.error()));

  // Takes no transaction, so the sighting is not tied to the commit below.
  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  auto zone = record_agent_source_zone(*tx, agent, as_inet(source));
  if (!zone) return std::unexpected(std::move(zone.error()));
  if (reconcile || *zone) {
    if (auto notified = store::notify_reconcile(*tx, tenant); !notified)
      return std::unexpected(db(notified.error()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return out;
}

// After the commit: the plugin counters of the artifact the agent runs.
td::Result<void, ApiError> forward_telemetry_now(state::AppState& state,
                                                 const store::AgentInstance& agent,
                                                 const LogstashStats& stats,
                                                 const std::optional<core::Bytes>& reported,
                                                 const std::optional<core::Bytes>& applied) {
  // Each of these cases is a quiet success. The counters are converted against the topology of the
  // applied artifact, so they are skipped unless the agent reports running exactly that one.
  // Passing the test also proves that applied holds a value, which the dereference below needs.
  if (!state.telemetry_store || !reported || reported != applied || !stats.main ||
      !agent.approved_at)
    return {};
  auto topology = telemetry::resolve_telemetry_artifact(state, agent.tenant_id, *applied,
                                                        core::AgentKind::logstash);
  if (!topology) return std::unexpected(std::move(topology.error()));
  auto lines = telemetry::convert_logstash_telemetry(stats.main->plugins, **topology,
                                                     agent.tenant_id, agent.id, core::now());
  // A full queue drops the batch and counts it; the heartbeat stands.
  (void)state.telemetry_store->enqueue(std::move(lines));
  return {};
}

// Recording and forwarding share one blocking job, so forwarding starts only after a successful
// commit. The reference parameters belong to the handler's frame, which stays suspended until this
// finishes.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> handle_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const LogstashStats& stats, const std::optional<core::Bytes>& reported,
    const std::optional<IpAddress>& source) {
  co_return co_await state::run_blocking(*state->blocking, [&]() -> td::Result<void, ApiError> {
    auto recorded = record_heartbeat_now(*state, agent, stats, reported, source);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // The heartbeat is stored: a telemetry failure is logged, not answered.
    if (auto forwarded = forward_telemetry_now(*state, agent, stats, reported, recorded->applied);
        !forwarded) {
      static const log::Logger logger("td_api::agent::logstash");
      logger.warn("heartbeat telemetry not forwarded",
                  {{"agent", agent.id.to_string()},
                   {"error", forwarded.error().detail.value_or(forwarded.error().code)}});
    }
    return td::Result<void, ApiError>();
  });
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler logstash_heartbeat_handler(const std::shared_ptr<state::AppState>& state) {
  http::Handler handler = [state](http::Request& request) -> asio::awaitable<http::Response> {
    // Body first: an unreadable one is 400 whatever the credentials.
    auto decoded = decode_agent_request_body(request.headers, request.body);
    if (!decoded) co_return server::api_error_response(decoded.error(), request);
    auto stats = parse_logstash_stats(*decoded);
    if (!stats)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "heartbeat.invalid", stats.error()), request);

    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::logstash);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // Counts authenticated reports with readable statistics, including those that then fail to be
    // stored.
    state->metrics.counter(AGENT_REPORTS).with({"logstash"}).inc();
    const auto source = fleet::agent_client_address(*state, request);
    // A malformed header does not refuse the heartbeat; it is recorded without a reported
    // artifact.
    const auto reported = header_hex_bytes(request.headers, "X-Taldrin-Artifact");

    // Kept as a local of the coroutine because handle_async receives it by reference across the
    // suspension.
    const store::AgentInstance agent = std::move(auth->agent);
    auto handled = co_await handle_async(state, agent, *stats, reported, source);
    if (!handled) co_return server::api_error_response(handled.error(), request);
    http::Response response;
    response.status = 202;
    co_return response;
  };
  // This handler decodes the raw body itself instead of going through reading_body as enrollment
  // does, so the body's description is attached by hand.
  handler.body = openapi::body_reading<td::logstash::Raw, td::logstash::STATS_READING>();
  return handler;
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::logstash
