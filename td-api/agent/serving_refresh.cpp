/*
 * Keeps the serving view current from two coroutines. The listener turns cache channel payloads
 * into evictions, while the refresher wakes at a fixed interval and runs one blocking pass that
 * takes the due entries, reads their rows together and stores or forgets each agent. The two meet
 * only in the view, whose epoch lets it refuse rows that an eviction overtook during the read.
 */
#include "td-api/agent/serving_refresh.hpp"

#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/agent/cache_listener.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/log.hpp"
#include "td-store/agents_serving.hpp"
#include "td-store/pg/notify_asio.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

namespace {

const log::Logger& view_log() {
  static const log::Logger logger("td_api::agent");
  return logger;
}

}  // namespace

std::size_t refresh_serving_view_now(state::AppState& state,
                                     AgentServingView::Clock::time_point now) {
  auto& view = *state.serving_view;
  // Must come before the read: an announcement arriving between the two would otherwise look
  // already accounted for, and rows older than it would be stored. The time is also taken
  // beforehand, so an entry's age includes the time its read took.
  const auto epoch = view.epoch();
  const auto read_at = now;
  auto due = view.take_due(read_at);
  if (due.empty()) return 0;
  std::vector<core::Uuid> tenants;
  std::vector<core::Uuid> agents;
  tenants.reserve(due.size());
  agents.reserve(due.size());
  for (const auto& d : due) {
    tenants.push_back(d.tenant_id);
    agents.push_back(d.agent_id);
  }
  // One transaction serves agents of several tenants, hence the platform scope; tenants and agents
  // are parallel lists, paired by index.
  auto rows = store::transact(state.db, store::TxScope::platform(), [&](store::Tx& tx) {
    return store::read_serving_rows(tx, tenants, agents);
  });
  if (!rows) {
    // The entries age out; their polls read for themselves.
    view_log().warn("refreshing the agent serving view failed", {{"error", rows.error().message}});
    return 0;
  }
  // Both maps point into rows and due, which must stay unchanged while the loop runs. The loop
  // moves only from rows->agents, so the tenant pointers hold.
  std::unordered_map<core::Uuid, const store::TenantRecord*> tenant_rows;
  for (const auto& t : rows->tenants) tenant_rows.emplace(t.id, &t);
  std::unordered_map<core::Uuid, const CredentialDigest*> digests;
  for (const auto& d : due) digests.emplace(d.agent_id, &d.digest);
  std::size_t stored = 0;
  const std::unordered_set<core::Uuid> busy_agents(rows->tap_busy.begin(), rows->tap_busy.end());
  std::unordered_set<core::Uuid> seen;
  for (auto& row : rows->agents) {
    // Recorded before the checks and before row.agent is moved from; the last loop forgets only
    // agents that returned no row.
    seen.insert(row.agent.id);
    const bool busy = busy_agents.contains(row.agent.id);
    auto tenant = tenant_rows.find(row.agent.tenant_id);
    auto digest = digests.find(row.agent.id);
    // An entry survives only while its tenant exists and is not being deleted, and the stored hash
    // still equals the digest the entry was read for. A replaced credential therefore drops the
    // entry; comparing with both end iterators also rejects a hash of another length.
    if (tenant == tenant_rows.end() || digest == digests.end() ||
        tenant->second->state == core::TenantState::deleting || !row.credential_hash ||
        !std::equal(row.credential_hash->begin(), row.credential_hash->end(),
                    digest->second->begin(), digest->second->end())) {
      view.forget(row.agent.id);
      continue;
    }
    // The tenant is copied because several agents may share it; the agent is moved, so row.agent
    // is not to be read after this.
    ServingEntry entry{*tenant->second, std::move(row.agent), *digest->second, !busy};
    if (view.refresh(std::move(entry), epoch, read_at)) ++stored;
  }
  // Agents gone since their entry was read.
  for (const auto& d : due)
    if (!seen.contains(d.agent_id)) view.forget(d.agent_id);
  return stored;
}

namespace {

// The credential cache follows too, before the view: once the view shows
// an announcement, no cached credential of that instance is left to
// authenticate its next request the long way.
asio::awaitable<void> run_serving_listener(store::Subscription subscription,
                                           std::shared_ptr<AgentServingView> view,
                                           std::shared_ptr<AgentCredentialCache> credentials) {
  constexpr std::string_view agent = "agent:";
  for (;;) {
    auto received = co_await store::async_receive_for(subscription, std::chrono::hours(1));
    switch (received.status) {
      case store::RecvStatus::payload:
        apply_cache_payload(*credentials, received.payload);
        if (std::string_view(received.payload).starts_with(agent))
          if (auto id = core::Uuid::parse(std::string_view(received.payload).substr(agent.size())))
            credentials->evict_owner(*id);
        apply_serving_payload(*view, received.payload);
        break;
      case store::RecvStatus::lagged:
        // Payloads were lost and there is no telling which, so every cached credential and entry
        // is put in doubt, credentials first here too.
        credentials->mark_all_unverified();
        view->clear();
        break;
      case store::RecvStatus::empty: break;
    }
  }
}

asio::awaitable<void> run_serving_refresher(std::weak_ptr<state::AppState> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(AgentServingView::refresh_interval);
    co_await timer.async_wait(asio::use_awaitable);
    // Held for one pass only, so this loop does not keep the state alive across the wait; it ends
    // at the first tick after the state is gone. Awaiting the pass keeps passes from overlapping
    // and the captured state valid.
    auto state = weak.lock();
    if (!state) co_return;
    co_await state::run_blocking(*state->blocking, [&] { return refresh_serving_view_now(*state); });
  }
}

}  // namespace

void start_agent_serving_view(const asio::any_io_executor& executor,
                              const std::shared_ptr<state::AppState>& state) {
  // Subscribed first: no announcement after this point is missed.
  auto subscription = store::subscribe_notifications(state->notifications, CACHE_CHANNEL);
  // Only after subscribing: an entry stored earlier could miss the announcement that should drop
  // it.
  state->serving_view->enable();
  asio::co_spawn(executor,
                 run_serving_listener(std::move(subscription), state->serving_view,
                                      state->credential_cache),
                 asio::detached);
  asio::co_spawn(executor, run_serving_refresher(state), asio::detached);
}

}  // namespace td::api::agent
