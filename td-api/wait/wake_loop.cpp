/*
 * Each notification goes from the subscription through the receive loop to the shared registry,
 * where it wakes one waiter, all of them or none. The subscription and the registry pointer are
 * moved into the coroutine's parameters, so the loop keeps both alive while it runs.
 */
#include "td-api/wait/wake_loop.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "td-store/pg/notify_asio.hpp"

namespace td::api::wait {

namespace asio = boost::asio;

std::size_t apply_wake_payload(WaiterRegistry& registry, std::string_view payload) {
  if (payload == store::notify_everything_payload) return registry.wake_all();
  auto key = core::parse_uuid_any_form(payload);
  if (!key) return 0;
  // A well-formed key without a live waiter gives 0, the same result as text that is no UUID.
  return registry.wake(*key) ? 1 : 0;
}

std::size_t wake_all_waiters(WaiterRegistry& registry) { return registry.wake_all(); }

asio::awaitable<void> run_waiter_wake_loop(store::Subscription subscription,
                                           std::shared_ptr<WaiterRegistry> registry) {
  for (;;) {
    // The hour only bounds a single wait; an empty result starts the next one.
    auto received = co_await store::async_receive_for(subscription, std::chrono::hours(1));
    switch (received.status) {
      case store::RecvStatus::payload: apply_wake_payload(*registry, received.payload); break;
      case store::RecvStatus::lagged: registry->wake_all(); break;
      case store::RecvStatus::empty: break;
    }
  }
}

void start_waiter_wake_loop(const asio::any_io_executor& executor,
                            const store::NotificationHub& hub,
                            std::shared_ptr<WaiterRegistry> registry) {
  asio::co_spawn(
      executor,
      run_waiter_wake_loop(store::subscribe_notifications(hub, WAKE_CHANNEL), std::move(registry)),
      asio::detached);
}

}  // namespace td::api::wait
