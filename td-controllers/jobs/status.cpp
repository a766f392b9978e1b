#include "td-controllers/jobs/status.hpp"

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

core::Duration parsed_or(const std::optional<std::string>& text, std::uint64_t seconds) {
  if (text)
    if (auto parsed = core::parse_duration(*text)) return *parsed;
  return core::Duration{seconds, 0};
}

microseconds span_of(const core::Duration& d) {
  return std::chrono::duration_cast<microseconds>(d.to_chrono());
}

struct Change {
  core::Sync sync;
  std::optional<core::SyncReason> reason;
};

StoreResult<void> set_sync(store::Tx& tx, const Uuid& tenant, const store::AgentInstance& agent,
                           const Change& change) {
  std::optional<std::string> reason;
  if (change.reason) reason = std::string(core::enum_text(*change.reason));
  auto previous = store::set_agent_sync_state(tx, tenant, agent.id, change.sync, reason);
  if (!previous) return store_fail(std::move(previous.error()));
  if (!*previous) return {};
  std::optional<boost::json::value> detail;
  if (reason) detail = boost::json::object{{"reason", *reason}};
  auto inserted = store::insert_agent_status_event(tx, tenant, agent.id, "sync",
                                                   std::string(core::enum_text(**previous)),
                                                   core::enum_text(change.sync), detail);
  if (!inserted) return store_fail(std::move(inserted.error()));
  return {};
}

StoreResult<void> check_agents(store::Tx& tx, const Uuid& tenant) {
  auto tree = api::common::load_head_spec_tree(tx, tenant);
  if (!tree) return store_fail(std::move(tree.error()));
  auto defaults = store::list_class_defaults(tx, tenant);
  if (!defaults) return store_fail(std::move(defaults.error()));
  std::map<std::pair<Uuid, std::string>, std::optional<store::Bytes>> class_defaults;
  for (const auto& d : *defaults)
    class_defaults[{d.enrollment_token_id, d.agent_version}] = d.desired_artifact;
  auto hosts = store::list_hosts(tx, tenant);
  if (!hosts) return store_fail(std::move(hosts.error()));
  std::map<Uuid, core::HostAvailability> availability;
  for (const auto& h : *hosts) availability[h.id] = h.availability;
  const Timestamp now = core::now();
  auto agents = store::list_agent_instances(tx, tenant);
  if (!agents) return store_fail(std::move(agents.error()));

  for (const auto& agent : *agents) {
    const microseconds report = span_of(agent_report_interval(*tree, agent.kind));
    core::Health health = agent.health;
    if (agent.last_seen_at && now - *agent.last_seen_at > 3 * report &&
        health != core::Health::not_reporting) {
      auto previous = store::set_agent_health_state(
          tx, tenant, agent.id, core::Health::not_reporting, NOT_REPORTING_MESSAGE);
      if (!previous) return store_fail(std::move(previous.error()));
      if (*previous) {
        auto inserted = store::insert_agent_status_event(
            tx, tenant, agent.id, "health", std::string(core::enum_text(**previous)),
            core::enum_text(core::Health::not_reporting), std::nullopt);
        if (!inserted) return store_fail(std::move(inserted.error()));
        health = core::Health::not_reporting;
      }
    }

    const auto poll = agent_poll_interval(*tree, agent.kind);
    if (!poll || agent.sync == core::Sync::in_sync || agent.sync == core::Sync::render_error ||
        !agent.desired_artifact || agent.applied_artifact == agent.desired_artifact)
      continue;
    const microseconds p = span_of(*poll);

    bool excused = false;
    if (agent.enrollment_token_id && agent.version) {
      auto found = class_defaults.find({*agent.enrollment_token_id, *agent.version});
      excused = found != class_defaults.end() && found->second == agent.desired_artifact;
    }
    if (!excused) {
      auto host = availability.find(agent.host_id);
      excused = host != availability.end() &&
                host->second == core::HostAvailability::intermittent &&
                health == core::Health::not_reporting;
    }

    std::optional<Change> change;
    if (agent.served_artifact == agent.desired_artifact) {
      if (agent.served_at && now - *agent.served_at > 2 * p + report) {
        if (agent.sync_reason == core::SyncReason::restart_required) continue;
        change = Change{core::Sync::out_of_sync, core::SyncReason::reload_failed};
      }
    } else if (!excused && agent.desired_since && now - *agent.desired_since > 2 * p) {
      change = Change{core::Sync::out_of_sync, core::SyncReason::watcher_stalled};
    }
    if (!change) {
      const bool keeps_reload_failure =
          (agent.kind == core::AgentKind::logstash || agent.kind == core::AgentKind::alloy) &&
          agent.sync_reason == core::SyncReason::reload_failed;
      if (keeps_reload_failure || agent.sync != core::Sync::out_of_sync ||
          agent.sync_reason == core::SyncReason::ambiguous_address)
        continue;
      change = Change{core::Sync::updating, std::nullopt};
    }
    if (auto set = set_sync(tx, tenant, agent, *change); !set) return set;
  }
  return {};
}

}  // namespace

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
  return core::Duration{60, 0};
}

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

Result<void> run_agent_status_step_now(ControllerContext& context, const Uuid& tenant) {
  auto checked = store::transact(context.db, store::TxScope::tenant(tenant),
                                 [&](store::Tx& tx) { return check_agents(tx, tenant); });
  if (!checked) return fail(checked.error().message);
  return {};
}

boost::asio::awaitable<Result<void>> run_agent_status_step(ControllerContext& context,
                                                           const Uuid& tenant) {
  co_return co_await api::state::run_blocking(
      *context.blocking, [&] { return run_agent_status_step_now(context, tenant); });
}

}  // namespace td::controllers
