/*
 * Finds agents whose state has gone stale with time: those that stopped reporting, and those that
 * should have fetched or loaded their desired artifact by now. One transaction reads the settings,
 * class defaults, hosts and agents and plans the changes without writing. Further transactions
 * then apply the plan in small groups, each state change with a status event beside it. The limits
 * are multiples of the report and poll intervals, which depend on the agent's kind and the
 * tenant's settings.
 */
#include "td-controllers/jobs/status.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/json/object.hpp>

#include "td-api/common/spec_tree.hpp"
#include "td-core/time.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/housekeeping.hpp"
#include "td-store/inventory.hpp"

namespace td::controllers {

namespace {

using std::chrono::microseconds;

// A missing text and one that does not parse are treated alike: both give the fallback, in
// seconds.
core::Duration parsed_or(const std::optional<std::string>& text, std::uint64_t seconds) {
  if (text)
    if (auto parsed = core::parse_duration(*text)) return *parsed;
  return core::Duration{seconds, 0};
}

microseconds span_of(const core::Duration& d) {
  return std::chrono::duration_cast<microseconds>(d.to_chrono());
}

// A target sync state with its reason; no reason means that a stored one is to be cleared.
struct Change {
  core::Sync sync;
  std::optional<core::SyncReason> reason;
};

// Sets the state first and writes an event only when the store hands back a previous state, which
// the event needs as its "from" value. The reason goes both into the agent's row and, as a small
// object, into the event.
StoreResult<void> set_sync(store::Tx& tx, const Uuid& tenant, const Uuid& agent,
                           const Change& change) {
  std::optional<std::string> reason;
  if (change.reason) reason = std::string(core::enum_text(*change.reason));
  auto previous = store::set_agent_sync_state(tx, tenant, agent, change.sync, reason);
  if (!previous) return store_fail(std::move(previous.error()));
  if (!*previous) return {};
  std::optional<boost::json::value> detail;
  if (reason) detail = boost::json::object{{"reason", *reason}};
  auto inserted = store::insert_agent_status_event(tx, tenant, agent, "sync",
                                                   std::string(core::enum_text(**previous)),
                                                   core::enum_text(change.sync), detail);
  if (!inserted) return store_fail(std::move(inserted.error()));
  return {};
}

// What the step changes of one agent, decided from the rows read.
struct AgentChange {
  Uuid id;
  bool not_reporting = false;
  // Empty when the sync state stays as it is.
  std::optional<Change> sync;
};

// Only reads. An agent enters the plan when its health, its sync state or both must change, so an
// unchanged fleet gives an empty plan and no writes.
StoreResult<std::vector<AgentChange>> plan_agent_changes(store::Tx& tx, const Uuid& tenant) {
  auto tree = api::common::load_head_spec_tree(tx, tenant);
  if (!tree) return store_fail(std::move(tree.error()));
  auto defaults = store::list_class_defaults(tx, tenant);
  if (!defaults) return store_fail(std::move(defaults.error()));
  // Keyed by enrollment token and agent version, the pair by which an agent finds its class
  // default below. The artifact itself may be absent.
  std::map<std::pair<Uuid, std::string>, std::optional<store::Bytes>> class_defaults;
  for (const auto& d : *defaults)
    class_defaults[{d.enrollment_token_id, d.agent_version}] = d.desired_artifact;
  auto hosts = store::list_hosts(tx, tenant);
  if (!hosts) return store_fail(std::move(hosts.error()));
  std::map<Uuid, core::HostAvailability> availability;
  for (const auto& h : *hosts) availability[h.id] = h.availability;
  // Taken once, so that one moment applies to the whole fleet, and before the agents are read: a
  // report arriving in between gives a negative age, which passes no limit.
  const Timestamp now = core::now();
  auto agents = store::list_agent_instances(tx, tenant);
  if (!agents) return store_fail(std::move(agents.error()));

  std::vector<AgentChange> changes;
  for (const auto& agent : *agents) {
    AgentChange planned{agent.id};
    const microseconds report = span_of(agent_report_interval(*tree, agent.kind));
    core::Health health = agent.health;
    // Three intervals must pass: with 60 seconds, an agent last seen 180 seconds ago is still fine
    // and one at 181 is not. An agent that was never seen is left alone. The local health is
    // updated as well, because the excuse for intermittent hosts below depends on it.
    if (agent.last_seen_at && now - *agent.last_seen_at > 3 * report &&
        health != core::Health::not_reporting) {
      planned.not_reporting = true;
      health = core::Health::not_reporting;
    }

    const auto poll = agent_poll_interval(*tree, agent.kind);
    // Time can say nothing about sync when the kind has no poll interval, when the agent is in
    // sync or has a render error, or when nothing is desired or the desired artifact is already
    // applied. A health change found above must still be kept, hence the push before moving on.
    if (!poll || agent.sync == core::Sync::in_sync || agent.sync == core::Sync::render_error ||
        !agent.desired_artifact || agent.applied_artifact == agent.desired_artifact) {
      if (planned.not_reporting) changes.push_back(std::move(planned));
      continue;
    }
    const microseconds p = span_of(*poll);

    // An excuse only holds off watcher_stalled; the reload rule does not look at it.
    bool excused = false;
    // First excuse: the desired artifact is the same as the default of the agent's class. Both the
    // token and the version must be known to look that up.
    if (agent.enrollment_token_id && agent.version) {
      auto found = class_defaults.find({*agent.enrollment_token_id, *agent.version});
      excused = found != class_defaults.end() && found->second == agent.desired_artifact;
    }
    if (!excused) {
      // Second excuse: the host is expected to be away at times and the agent is silent now. An
      // agent that still reports from such a host gets no excuse.
      auto host = availability.find(agent.host_id);
      excused = host != availability.end() &&
                host->second == core::HostAvailability::intermittent &&
                health == core::Health::not_reporting;
    }

    // Yields the state the agent should have, or nothing to leave it alone. Once the desired
    // artifact was served, the question is whether it was loaded in time; before that, whether the
    // agent came to fetch it.
    auto sync_change = [&]() -> std::optional<Change> {
      if (agent.served_artifact == agent.desired_artifact) {
        // An Alloy collector reports a failed load itself (a FAILED status);
        // one that loaded may have no way to say so, so time alone never
        // makes its reload a failure.
        if (agent.kind != core::AgentKind::alloy && agent.served_at &&
            now - *agent.served_at > 2 * p + report) {
          // A required restart explains why the artifact is not applied yet, so that reason is not
          // replaced by a reload failure. With poll and report both at 60 seconds, this point is
          // reached more than 180 seconds after serving.
          if (agent.sync_reason == core::SyncReason::restart_required) return std::nullopt;
          return Change{core::Sync::out_of_sync, core::SyncReason::reload_failed};
        }
      } else if (!excused && agent.desired_since && now - *agent.desired_since > 2 * p) {
        // Two polls went by without the desired artifact being fetched: with a 60 second poll,
        // from 121 seconds on.
        return Change{core::Sync::out_of_sync, core::SyncReason::watcher_stalled};
      }
      // From here on no deadline has passed, so an agent marked out of sync goes back to updating.
      // Exceptions are an ambiguous address, for any kind, and a reload failure of a logstash or
      // alloy agent; waiting does not disprove either, so they stay.
      const bool keeps_reload_failure =
          (agent.kind == core::AgentKind::logstash || agent.kind == core::AgentKind::alloy) &&
          agent.sync_reason == core::SyncReason::reload_failed;
      if (keeps_reload_failure || agent.sync != core::Sync::out_of_sync ||
          agent.sync_reason == core::SyncReason::ambiguous_address)
        return std::nullopt;
      return Change{core::Sync::updating, std::nullopt};
    };
    // A rule that holds already changes nothing: its row is left alone.
    if (auto change = sync_change(); change && (change->sync != agent.sync ||
                                                change->reason != agent.sync_reason))
      planned.sync = change;
    if (planned.not_reporting || planned.sync) changes.push_back(std::move(planned));
  }
  return changes;
}

// Health comes before sync, so the events of an agent that gets both are written in that order. A
// failure returns at once and fails the group's transaction.
StoreResult<void> apply_agent_change(store::Tx& tx, const Uuid& tenant, const AgentChange& change) {
  if (change.not_reporting) {
    auto previous = store::set_agent_health_state(tx, tenant, change.id,
                                                  core::Health::not_reporting,
                                                  NOT_REPORTING_MESSAGE);
    if (!previous) return store_fail(std::move(previous.error()));
    // No previous state means there is no transition to record.
    if (*previous) {
      auto inserted = store::insert_agent_status_event(
          tx, tenant, change.id, "health", std::string(core::enum_text(**previous)),
          core::enum_text(core::Health::not_reporting), std::nullopt);
      if (!inserted) return store_fail(std::move(inserted.error()));
    }
  }
  if (change.sync) return set_sync(tx, tenant, change.id, *change.sync);
  return {};
}

}  // namespace

// How often an agent of this kind is expected to be heard from. Kinds without a heartbeat setting
// of their own use what makes them call in: alloy its poll interval, elastic_agent its poll
// timeout.
core::Duration agent_report_interval(const spec::SpecTree& tree, core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::telegraf:
      return spec::telegraf_heartbeat_interval(spec::find_telegraf_settings(tree));
    case core::AgentKind::vector:
      return spec::vector_heartbeat_interval(spec::find_vector_settings(tree));
    case core::AgentKind::logstash:
      return spec::logstash_heartbeat_interval(spec::find_logstash_settings(tree));
    case core::AgentKind::alloy: return spec::alloy_poll_interval(spec::find_alloy_settings(tree));
    case core::AgentKind::elastic_agent:
      return spec::elastic_poll_timeout(spec::find_elastic_agent_settings(tree));
    case core::AgentKind::taldrin_agent: return core::Duration{60, 0};
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return core::Duration{60, 0};
}

// How often an agent of this kind looks for a new artifact; none for kinds whose sync state must
// not be judged by time.
std::optional<core::Duration> agent_poll_interval(const spec::SpecTree& tree,
                                                  core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::telegraf:
      return parsed_or(spec::find_telegraf_settings(tree).watch_interval, 60);
    case core::AgentKind::vector:
      return spec::vector_poll_interval(spec::find_vector_settings(tree));
    case core::AgentKind::logstash:
      return spec::logstash_poll_interval(spec::find_logstash_settings(tree));
    case core::AgentKind::alloy: return spec::alloy_poll_interval(spec::find_alloy_settings(tree));
    case core::AgentKind::elastic_agent:
    case core::AgentKind::taldrin_agent: return std::nullopt;
  }
  return std::nullopt;
}

// The plan is complete before the first write. An error ends the step at once, and groups already
// committed stay; the next step plans afresh from the rows as they are then.
Result<void> run_agent_status_step_now(ControllerContext& context, const Uuid& tenant) {
  auto changes = store::transact(context.db, store::TxScope::tenant(tenant),
                                 [&](store::Tx& tx) { return plan_agent_changes(tx, tenant); });
  if (!changes) return fail(changes.error().message);
  // Each transaction locks the rows it changes until it commits; a few
  // agents at a time, so that heartbeats and polls of the others, which
  // write the same rows, do not wait for the whole fleet's changes.
  for (std::size_t first = 0; first < changes->size(); first += agent_changes_per_transaction) {
    // The last group may be shorter: 5 changes in groups of 2 would give 0 to 1, 2 to 3 and 4
    // alone. An empty plan never enters the loop and succeeds.
    const std::size_t last = std::min(changes->size(), first + agent_changes_per_transaction);
    auto applied = store::transact(context.db, store::TxScope::tenant(tenant),
                                   [&](store::Tx& tx) -> StoreResult<void> {
                                     for (std::size_t i = first; i < last; ++i)
                                       if (auto done = apply_agent_change(tx, tenant, (*changes)[i]);
                                           !done)
                                         return done;
                                     return {};
                                   });
    if (!applied) return fail(applied.error().message);
  }
  return {};
}

boost::asio::awaitable<Result<void>> run_agent_status_step(ControllerContext& context,
                                                           const Uuid& tenant) {
  // The lambda holds references to the context and the tenant, which are themselves references
  // here, so the caller must keep both alive until the awaited result is in.
  co_return co_await api::state::run_blocking(
      *context.blocking, [&] { return run_agent_status_step_now(context, tenant); });
}

}  // namespace td::controllers
