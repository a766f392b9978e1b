#pragma once
// The controller context: what the controller loop, its ticks and tenant
// passes, the operation worker and the jobs of one replica share. One per
// process, made by `serve` from the application state.
//
// The controller steps that later parts provide (rollouts, placement,
// reconcile, agent status, workloads, suite runs, the tenant and
// installation jobs) plug in through `steps`; a step left empty is not
// run. Their order within a pass is fixed by the pass, not by who fills
// them in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/blob/store.hpp"
#include "td-api/config/ip.hpp"
#include "td-api/controller_stats.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-core/log.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/notify.hpp"

namespace td::controllers {

using store::store_fail;
using store::StoreResult;
using store::Timestamp;
using td::core::Uuid;

struct ControllerContext;

// A step of a tenant's pass: its work for one tenant, in transactions of
// its own. The span is the step's; events of the step are logged in it.
// Errors carry their causes in the message ("outer: inner").
using TenantStep = std::function<boost::asio::awaitable<Result<void>>(
    ControllerContext&, const Uuid& tenant, const log::Span& span)>;
// The reconcile step: the tenant's number of render equivalence classes.
using ReconcileStep = std::function<boost::asio::awaitable<Result<std::uint64_t>>(
    ControllerContext&, const Uuid& tenant, const log::Span& span)>;
// Installation-wide work of the holder of shard 0.
using InstallationStep =
    std::function<boost::asio::awaitable<Result<void>>(ControllerContext&, const log::Span& span)>;

struct ControllerSteps {
  TenantStep rollout;
  TenantStep placement;
  ReconcileStep reconcile;
  TenantStep status;
  TenantStep workloads;
  TenantStep suite_runs;
  TenantStep tenant_jobs;  // only in passes of ticks whose jobs are due
  InstallationStep installation_jobs;
};

// The controller's periods; tests shorten them.
struct ControllerTiming {
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds liveness_check{2000};
  std::chrono::milliseconds heartbeat{60000};
  std::chrono::milliseconds reconnect_pause{2000};
  // Reconcile requests that arrive within this pause are served together.
  std::chrono::milliseconds reconcile_gather{200};
  // Jobs are due when more than this has passed since they last were.
  std::chrono::milliseconds jobs_interval{60000};
};

struct WorkerTiming {
  // The lease set at a claim and at each extension, and how often a run
  // extends it (shorter than the lease).
  std::chrono::seconds lease{300};
  std::chrono::milliseconds lease_extension{100000};
  std::chrono::milliseconds idle_wait{2000};
  std::chrono::milliseconds claim_failure_pause{2000};
  // How long a stopping worker's cancelled runs get to end before their
  // operations are given back to the queue.
  std::chrono::milliseconds stop_wait{2000};
};

struct ControllerContext {
  store::StorePool db;
  // Where blocking database work runs, so the runtime's threads only wait.
  std::shared_ptr<api::state::BlockingPool> blocking;
  // The application's outside-call threads, which the steps that wait on
  // outside parties (connection runs, audit deliveries, object storage,
  // the telemetry store) use instead of the blocking pool; null in
  // contexts built without an application (then they use the blocking
  // pool).
  std::shared_ptr<core::FairWorkPool> outside_calls;
  // This replica's identity: the controller's application name and the
  // claimant written to operations.
  std::string replica_id;
  store::NotificationHub notifications;
  std::shared_ptr<api::ControllerStats> stats = std::make_shared<api::ControllerStats>();
  std::int32_t shard_count = 1;
  // Live running operations per tenant across replicas; below 1 counts as 1.
  std::int64_t tenant_operation_limit = 2;
  // Null when the replica has no key provider.
  secrets::KeyManagerHandle keys;
  std::vector<api::IpNetwork> egress_deny;
  // The time limit of one audit sink delivery: a webhook's whole request,
  // or a syslog sink's connection, TLS handshake, writes and close.
  std::chrono::milliseconds audit_delivery_timeout{20000};
  // Trusted for suite notifications' destinations besides the system's roots.
  std::optional<std::filesystem::path> notification_ca_file;
  // Null when no blob store is configured.
  std::shared_ptr<api::blob::BlobStore> blob_store;
  ControllerSteps steps;
  ControllerTiming timing;
  WorkerTiming worker_timing;

  ControllerContext(store::StorePool db_, std::shared_ptr<api::state::BlockingPool> blocking_)
      : db(std::move(db_)), blocking(std::move(blocking_)) {}
};

// The context of a replica, from its application state (the shard count
// is the stored one, which `serve` put into the configuration).
std::shared_ptr<ControllerContext> make_controller_context(
    const std::shared_ptr<api::state::AppState>& state);

// `work()` for the tenant (empty: the server's own work) on the outside-call
// threads, its result back on the caller's executor; it waits for its turn
// as long as it takes. None when it could not run (its queue full, the
// server stopping). Its arguments are to be named objects
// (td-api/state/fair_work.hpp).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_outside_work(
    ControllerContext& context, const std::string& tenant, F&& work) {
  using R = std::invoke_result_t<F&>;
  if (!context.outside_calls)
    co_return std::optional<R>(
        co_await api::state::run_blocking(*context.blocking, [&] { return work(); }));
  const core::WorkFlow flow{tenant, "controller"};
  const auto deadline = core::FairWorkPool::Clock::time_point::max();
  auto job = [&](std::size_t) -> R { return work(); };
  auto ran = co_await api::state::run_fair_for(*context.outside_calls, flow, deadline, job);
  if (!ran) co_return std::nullopt;
  co_return std::optional<R>(std::move(*ran));
}

// An error's message with the step's label before it: "label: message".
std::string step_failure_text(std::string_view label, const Error& error);

}  // namespace td::controllers
