#pragma once
// The wake loop: turns notifications on "agent_actions" into wake-ups of
// the registry's waiters. A payload "*" (the listener sends it after it
// lost its session) wakes every waiter; any other payload is read as a
// UUID and wakes that key's waiter when one is alive; anything else is
// ignored. When the loop fell behind and notifications were dropped, it
// wakes every waiter, since any of the missed keys may have mattered.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "td-api/wait/waiter.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::wait {

inline constexpr std::string_view WAKE_CHANNEL = "agent_actions";

// What one payload does to the registry; returns the waiters woken.
std::size_t apply_wake_payload(WaiterRegistry& registry, std::string_view payload);

// Wakes every live waiter of the registry.
std::size_t wake_all_waiters(WaiterRegistry& registry);

// The loop over an existing subscription; runs until cancelled.
boost::asio::awaitable<void> run_waiter_wake_loop(store::Subscription subscription,
                                                  std::shared_ptr<WaiterRegistry> registry);

// Subscribes now (so nothing published from here on is missed) and runs
// the loop on `executor` for as long as the executor runs.
void start_waiter_wake_loop(const boost::asio::any_io_executor& executor,
                            const store::NotificationHub& hub,
                            std::shared_ptr<WaiterRegistry> registry);

}  // namespace td::api::wait
