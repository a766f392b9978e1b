#pragma once
// The task that keeps a replica's credential cache in step with
// credential changes made anywhere: owners announce them on the cache
// channel when their transaction commits.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "td-api/agent/credential_cache.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::agent {

inline constexpr std::string_view CACHE_CHANNEL = "td_cache";

// Subscribes to the cache channel now and applies its payloads on
// `executor` for as long as it runs; a receiver that fell behind leaves
// every entry unverified, since any of the lost payloads may have been an
// eviction.
void start_agent_cache_listener(const boost::asio::any_io_executor& executor,
                                const store::NotificationHub& hub,
                                std::shared_ptr<AgentCredentialCache> cache);

}  // namespace td::api::agent
