// The Alloy heartbeat intake: the request is judged before the
// credential, then one tenant transaction records version, health, the
// heartbeat's facts and the source zone; the samples are not stored.

#include "td-api/agent/alloy/heartbeat.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "td-api/agent/alloy/call.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/auth.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/alloy_agents.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::alloy {

namespace asio = boost::asio;

namespace {

// The controller of the served configuration, as the remote-configuration
// module names it; other modules' components do not count.
constexpr std::string_view SERVED_CONTROLLER = "taldrin.config";

// Returns a pointer into the series' own map, so the result must not outlive the series. Null
// means the label is absent, which callers can tell apart from a label that is present but empty.
const std::string* label(const RemoteWriteSeries& series, std::string_view name) {
  auto found = series.labels.find(std::string(name));
  return found == series.labels.end() ? nullptr : &found->second;
}

// An absent label equals no value, not even an empty one, so a series without the label fails the
// filter.
bool label_is(const RemoteWriteSeries& series, std::string_view name, std::string_view value) {
  const auto* found = label(series, name);
  return found != nullptr && *found == value;
}

// The two address types meet through their text form. Without a source the result is none, and the
// zone step below still runs with it.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// Blocking, so it is reached through run_blocking. Every error returns before the commit at the
// end, and store errors are first turned into API errors by the small converter.
td::Result<void, ApiError> record_alloy_heartbeat_now(state::AppState& state,
                                                      const store::AgentInstance& agent,
                                                      const AlloyHeartbeatSummary& summary,
                                                      const std::optional<IpAddress>& source) {
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  // Collects the reasons to wake the reconciler, a changed version or a changed zone, so that one
  // heartbeat notifies at most once.
  bool reconcile = false;
  // A heartbeat without a version skips this step instead of recording none; health and facts are
  // written all the same.
  if (summary.version) {
    auto changed = record_agent_version(*tx, agent, summary.version);
    if (!changed) return std::unexpected(std::move(changed.error()));
    reconcile = *changed;
  }
  // Judged from the agent record the caller passed in, which authentication returned, and not from
  // a row read again in this transaction.
  const auto health = alloy_heartbeat_health(agent, summary);
  if (auto set = set_agent_health(*tx, agent, health.health, health.message); !set)
    return std::unexpected(std::move(set.error()));
  // Merged in SQL: a configuration fetch of the same instance may be
  // writing other members of "alloy" at this moment.
  if (auto merged =
          store::merge_alloy_facts(*tx, agent.tenant_id, agent.id, alloy_heartbeat_facts(summary));
      !merged)
    return std::unexpected(db(merged.error()));
  // Goes to the shared liveness state and not through the transaction, so an error further down
  // does not take the mark back.
  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  auto zone = record_agent_source_zone(*tx, agent, as_inet(source));
  if (!zone) return std::unexpected(std::move(zone.error()));
  // Sent on the same transaction and ahead of the commit, so it belongs to the unit of work that
  // made the change.
  if (reconcile || *zone)
    if (auto notified = store::notify_reconcile(*tx, agent.tenant_id); !notified)
      return std::unexpected(db(notified.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return {};
}

// Named rather than a lambda's capture across the suspension: GCC 12 may
// destroy temporaries of a co_await's arguments twice.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> record_alloy_heartbeat(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const AlloyHeartbeatSummary& summary, const std::optional<IpAddress>& source) {
  // The lambda holds references to the caller's objects, so the caller has to await this at once
  // and keep them alive until it completes. The state pointer is held by value in this frame for
  // the same span.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return record_alloy_heartbeat_now(*state, agent, summary, source); });
}

}  // namespace

double latest_sample_value(const RemoteWriteSeries& series) {
  // A null pointer marks "none yet" instead of a starting timestamp, because timestamps may be
  // negative: of -5 and -10, the sample at -5 wins.
  const RemoteWriteSample* latest = nullptr;
  for (const auto& sample : series.samples)
    if (latest == nullptr || sample.timestamp >= latest->timestamp) latest = &sample;
  return latest == nullptr ? 0.0 : latest->value;
}

std::uint64_t sample_count_value(double value) {
  // NaN needs its own test: it compares false with everything, so it would pass both range checks
  // and reach the cast, where converting it is undefined.
  if (std::isnan(value) || value < 0) return 0;
  // 2^64 is the first double above the largest count.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The value is now at least 0 and below 2^64, the range in which the cast is defined; it cuts
  // 2.7 to 2.
  return static_cast<std::uint64_t>(value);
}

// One pass over the series in request order. What no series mentions keeps its default, so a
// missing count reads as 0, while a missing version or Beyla memory stays none.
AlloyHeartbeatSummary read_alloy_heartbeat_series(const std::vector<RemoteWriteSeries>& series) {
  AlloyHeartbeatSummary summary;
  for (const auto& one : series) {
    const auto* name = label(one, "__name__");
    if (name == nullptr) continue;
    if (*name == "alloy_build_info") {
      const auto* version = label(one, "version");
      // Assigned even when the label is missing, so a later build info without a version clears an
      // earlier one.
      summary.version = version ? std::optional<std::string>(*version) : std::nullopt;
    } else if (*name == "alloy_component_controller_running_components") {
      if (!label_is(one, "controller_id", SERVED_CONTROLLER)) continue;
      const auto* type = label(one, "health_type");
      if (type == nullptr) continue;
      // Picks the counter to overwrite; an unknown health type picks none. Because it assigns,
      // unhealthy series of 3 and then 1 leave 1, not 4.
      std::uint64_t* count = *type == "healthy"     ? &summary.healthy
                             : *type == "unhealthy" ? &summary.unhealthy
                             : *type == "exited"    ? &summary.exited
                                                    : nullptr;
      if (count != nullptr) *count = sample_count_value(latest_sample_value(one));
    } else if (*name == "alloy_resources_process_resident_memory_bytes") {
      if (!label_is(one, "subprocess", "beyla")) continue;
      // Adds up, unlike the counts. The first series turns none into a number, so one without
      // samples gives 0, which the facts report differently from no series at all.
      summary.beyla_memory = summary.beyla_memory.value_or(0.0) + latest_sample_value(one);
    }
  }
  return summary;
}

AlloyHealth alloy_component_health(const AlloyHeartbeatSummary& summary) {
  // A summary with all counts at 0 is healthy too, for example when a request carried only the
  // version.
  if (summary.unhealthy == 0 && summary.exited == 0) return {core::Health::healthy, std::nullopt};
  std::string message = "components: ";
  if (summary.unhealthy > 0) message += fmt::format("{} unhealthy", summary.unhealthy);
  // The comma appears only after an unhealthy part: 2 and 1 give "components: 2 unhealthy, 1
  // exited", while 2 exited alone give "components: 2 exited".
  if (summary.exited > 0)
    message += fmt::format("{}{} exited", summary.unhealthy > 0 ? ", " : "", summary.exited);
  return {core::Health::degraded, std::move(message)};
}

AlloyHealth alloy_heartbeat_health(const store::AgentInstance& agent,
                                   const AlloyHeartbeatSummary& summary) {
  // All three conditions must hold. An agent with nothing applied still differs from the desired
  // artifact and counts as failed; once the two are equal, a leftover reload_failed reason has no
  // effect.
  const bool reload_failed = agent.desired_artifact &&
                             agent.applied_artifact != agent.desired_artifact &&
                             agent.sync_reason == core::SyncReason::reload_failed;
  if (!reload_failed) return alloy_component_health(summary);
  // Kept in a local because the failure pointer refers into it. A failure that is missing or not a
  // string falls back to the fixed text.
  const auto facts = alloy_facts_of(agent);
  const auto* failure = facts.if_contains("failure");
  const std::string reason = failure != nullptr && failure->is_string()
                                 ? std::string(failure->get_string())
                                 : std::string("the served config did not load");
  return {core::Health::degraded, "reload failed: " + reason};
}

boost::json::object alloy_heartbeat_facts(const AlloyHeartbeatSummary& summary) {
  boost::json::object components;
  components["healthy"] = summary.healthy;
  components["unhealthy"] = summary.unhealthy;
  components["exited"] = summary.exited;
  boost::json::object facts;
  facts["components"] = std::move(components);
  // JSON has no NaN or infinity, and the sum may be either, so both become null. The member is
  // written in every case, also when no Beyla series came.
  if (summary.beyla_memory && std::isfinite(*summary.beyla_memory))
    facts["beyla_memory"] = *summary.beyla_memory;
  else
    facts["beyla_memory"] = nullptr;
  return facts;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler alloy_heartbeat_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // The request is judged before the credential: a malformed one is 400
    // whoever sent it. The remote-write body is a snappy block whatever
    // its headers say.
    auto series = decode_remote_write_request(request.body);
    if (!series)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "heartbeat.invalid", std::move(series.error())), request);
    // Holds copies and lives in the coroutine's frame, so it stays valid across the suspensions
    // below.
    const AlloyHeartbeatSummary summary = read_alloy_heartbeat_series(*series);
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::alloy);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    const auto source = fleet::agent_client_address(*state, request);
    // A request without series (a sender's metadata-only request) says
    // nothing of the agent's health: only that the agent is there.
    if (series->empty()) {
      // Recording the empty summary here would write zero counts and could turn a degraded agent
      // healthy. A request whose series are merely all ignored does take the other branch.
      liveness::mark_agent_seen(*state->liveness, auth->agent.id, source);
    } else {
      auto recorded = co_await record_alloy_heartbeat(state, auth->agent, summary, source);
      if (!recorded) co_return server::api_error_response(recorded.error(), request);
    }
    http::Response response;
    response.status = 204;
    co_return response;
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::alloy
