#pragma once
// The threads that requests wait on outside parties with: secret sources,
// language-model providers, Git and Grafana servers, identity providers,
// the telemetry store, object storage, revocation lists, downloads. Such a
// wait may last as long as the other party lets it, so it never takes one
// of the blocking pool's threads (which every tenant's database work
// needs) nor one of the I/O threads; it takes one of these, shared out by
// tenant and, within a tenant, by caller (td-core/fair_work_pool.hpp): a
// tenant runs at most OUTSIDE_CALLS_PER_TENANT calls at once and a caller
// at most OUTSIDE_CALLS_PER_CALLER, and what waits for a thread waits in
// its caller's bounded queue, served in turn, for OUTSIDE_CALL_WAIT at
// most. A call that finds its queue full, or no thread by then, is refused:
// request handlers answer 503 "overloaded" with a retry-after.

#include <chrono>
#include <cstddef>
#include <memory>

#include "td-core/fair_work_pool.hpp"

namespace td::api::state {

inline constexpr std::size_t OUTSIDE_CALL_THREADS = 64;
inline constexpr std::size_t OUTSIDE_CALLS_PER_TENANT = 16;
inline constexpr std::size_t OUTSIDE_CALLS_PER_CALLER = 8;
inline constexpr std::size_t OUTSIDE_CALLS_WAITING_PER_CALLER = 16;
inline constexpr std::size_t OUTSIDE_CALLS_WAITING_PER_TENANT = 64;
inline constexpr std::chrono::seconds OUTSIDE_CALL_WAIT{30};

struct OutsideCallSettings {
  std::size_t threads = OUTSIDE_CALL_THREADS;
  std::size_t running_per_tenant = OUTSIDE_CALLS_PER_TENANT;
  std::size_t running_per_caller = OUTSIDE_CALLS_PER_CALLER;
  std::size_t waiting_per_caller = OUTSIDE_CALLS_WAITING_PER_CALLER;
  std::size_t waiting_per_tenant = OUTSIDE_CALLS_WAITING_PER_TENANT;
};

std::shared_ptr<core::FairWorkPool> make_outside_calls(OutsideCallSettings settings = {});

}  // namespace td::api::state
