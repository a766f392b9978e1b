#pragma once
// The application state: what every handler, request layer and background
// loop of one replica shares. Built once by `serve` before any listener
// serves; immutable afterwards except through the locks and counters of
// its members. Nothing in it is persisted: replicas coordinate through the
// database only.
//
// Members that belong to parts not built yet (the OpenID Connect
// settings, the connection runner) join this record with those parts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/artifact_cache.hpp"
#include "td-api/agent/credential_cache.hpp"
#include "td-api/agent/serving_view.hpp"
#include "td-api/blob/store.hpp"
#include "td-api/config.hpp"
#include "td-api/controller_stats.hpp"
#include "td-api/limits.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/metrics.hpp"
#include "td-api/observe.hpp"
#include "td-api/permits.hpp"
#include "td-api/shedding.hpp"
#include "td-api/telemetry/intake_state.hpp"
#include "td-api/telemetry/store.hpp"
#include "td-api/trust/crl.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-authz/engine.hpp"
#include "td-authz/platform.hpp"
#include "td-core/fair_work_pool.hpp"
#include "td-core/release.hpp"
#include "td-core/result.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::agent {
class AgentBodyGate;
}
namespace td::api::liveness {
class FactsGroupWriter;
}
namespace td::api::mgmt::change_sets {
class MergeService;
}
namespace td::api::mgmt::previews {
class ChangePreviewService;
}
namespace td::api::mgmt::hosts {
class PlacementService;
}

namespace td::wasm {
class WasmHost;
}
namespace td::runner {
class ScriptCheckPool;
}

namespace td::api::state {

inline constexpr std::string_view SERVER_VERSION = core::kReleaseVersion;

// Component name to whether it is ready, and why not. The readiness answer
// reads a copy; `serve` and the key-provider probe write "secret_key".
class ReadinessRegistry {
 public:
  struct Entry {
    bool ready = false;
    std::optional<std::string> reason;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void set(std::string component, Entry entry);
  // Ordered by component name.
  std::map<std::string, Entry> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

using api::Permits;

// Twice the parallel threads the machine offers (4 when unknown), but no
// more than half the blocking pool's threads (at least one): a tool run
// computes on a blocking thread, so the runs of every tenant together leave
// the other half to the transactions of every request.
std::size_t tool_permit_count(unsigned hardware_threads, std::size_t blocking_threads);

// Threads for blocking work (database transactions, file and Vault calls),
// so that the runtime's threads only wait on I/O. Every tenant shares them,
// so they serve tenants in turn and, within a tenant, callers in turn
// (td-core/fair_work_pool.hpp): a thread that comes free takes the next
// tenant's work, so another tenant's work waits at most for one piece of
// work per thread, however much one tenant queues. Work is queued for the
// flow of the request that asks (server/request_task.hpp); work asked
// outside requests (controllers, start-up, background loops) has the
// server's own flow. Nothing is refused: what waits, waits until a thread
// takes it. Asio stays out of this header.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs `work` on one of the pool's threads, in the turn of the current
  // request's flow; the caller resumes on its own executor when it has
  // returned.
  boost::asio::awaitable<void> run(std::function<void()> work) const;
  // The same in the turn of `flow`.
  boost::asio::awaitable<void> run_as(core::WorkFlow flow, std::function<void()> work) const;

  // Finishes the queued work and joins the threads; work handed over
  // afterwards runs on the thread that hands it over.
  void stop();

  std::size_t threads() const { return threads_; }

  struct Load {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  Load load() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::size_t threads_;
  std::unique_ptr<Impl> impl_;
};

// `work()` on the blocking pool, its result back on the caller's executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await pool.run([&] { work(); });
  } else {
    std::optional<R> out;
    co_await pool.run([&] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

// The telemetry store that agent telemetry is forwarded to, as checked at
// start-up; the forwarder reads it.
struct TelemetryTarget {
  std::string base_url;    // as configured, without trailing slashes
  std::string import_url;  // the base URL, then "/api/v1/import"
  std::optional<std::string> token;
};

// Checks the `telemetry` section: nothing without `url` (the token file is
// then not read); otherwise an http(s) base URL without user, password,
// query or fragment ("telemetry.url must be an HTTP(S) base URL without
// credentials, query or fragment"; the URL parser's message when it does
// not parse), and the token file read, trimmed and free of control
// characters other than tab ("failed to parse header value").
Result<std::optional<TelemetryTarget>> check_telemetry_settings(const Telemetry& telemetry);

struct AppState {
  store::StorePool db;
  Config config;
  store::NotificationHub notifications;
  // Null when the replica has no key provider (it then reports not ready).
  secrets::KeyManagerHandle keys;
  // The store `serve` built from the `blobs` section; null in states built
  // without one (tests). Its calls block: run them on `blocking`.
  std::shared_ptr<blob::BlobStore> blobs;
  std::shared_ptr<const authz::AuthzPackage> tenant_authz;
  std::shared_ptr<const authz::PlatformAuthzPackage> platform_authz;
  ReadinessRegistry readiness;
  std::optional<TelemetryTarget> telemetry;
  // Set when a telemetry store is configured: the forwarder, the history
  // queries and the series deletion.
  std::shared_ptr<telemetry::TelemetryStore> telemetry_store;
  // The report spacing and artifact topologies of the telemetry intake.
  std::shared_ptr<telemetry::IntakeState> telemetry_intake =
      std::make_shared<telemetry::IntakeState>();

  // Concurrent tool runs and telemetry batches (agent reports hold the
  // shedder's permits, below).
  Permits tool_permits;
  Permits telemetry_permits{16};
  // The tools' WebAssembly host, made at the first tool run that needs it
  // and then kept, and the catalog modules they fetched last (object key
  // and bytes, at most four, oldest first); both guarded by `tool_lock`.
  std::mutex tool_lock;
  std::shared_ptr<wasm::WasmHost> tool_wasm_host;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> tool_modules;

  std::shared_ptr<BlockingPool> blocking;
  // The script check workers and the queue in front of them, each tenant
  // and caller with a bounded share (td-runner/check/pool.hpp); `serve`
  // builds it. Null in states built without one (tests): checks then run
  // in the thread that asks for them. Awaited through
  // run_blocking_with_script_checks (state/script_checks.hpp).
  std::shared_ptr<runner::ScriptCheckPool> script_checks;
  // The threads that requests wait on outside parties with, shared out by
  // tenant and caller (td-api/state/outside_calls.hpp).
  std::shared_ptr<core::FairWorkPool> outside_calls;

  // The process's metric registry, the route durations recorded into it,
  // the shedding of agent heartbeats (512 report permits) and the
  // per-tenant request counts of the current second. Shared, so that the
  // layers using them keep them.
  MetricsRegistry& metrics = metrics_handle();
  std::shared_ptr<RouteMetrics> route_metrics = std::make_shared<RouteMetrics>(metrics);
  std::shared_ptr<ReportShedder> shedder = std::make_shared<ReportShedder>(metrics);
  std::shared_ptr<TenantRateTable> rate_table = std::make_shared<TenantRateTable>();
  // Trust anchors' revocation lists; build_app_state makes it with the
  // configured egress deny list.
  std::shared_ptr<CrlCache> crl_cache = std::make_shared<CrlCache>(default_egress_deny());

  // The long polls' wake-up points, and the agent liveness marks waiting
  // for the next flush.
  std::shared_ptr<wait::WaiterRegistry> waiters = std::make_shared<wait::WaiterRegistry>();
  std::shared_ptr<liveness::LivenessBatch> liveness = std::make_shared<liveness::LivenessBatch>();
  // Heartbeats that change only reported facts, written many at a time;
  // `serve` sets it (without it each heartbeat writes on its own).
  std::shared_ptr<liveness::FactsGroupWriter> facts_writer;
  // Which tenant and owner agent credentials belong to, for 30 seconds.
  std::shared_ptr<agent::AgentCredentialCache> credential_cache =
      std::make_shared<agent::AgentCredentialCache>();
  // What this replica's polling agents are served, for up to a second.
  std::shared_ptr<agent::AgentServingView> serving_view =
      std::make_shared<agent::AgentServingView>();
  // Rendered artifacts as deliveries read them (content-addressed, so
  // never stale).
  std::shared_ptr<agent::ArtifactCache> artifact_cache = std::make_shared<agent::ArtifactCache>();
  // Agent request bodies read before their caller is known.
  std::shared_ptr<agent::AgentBodyGate> agent_body_gate;
  // The merge of change sets, which the controllers provide; `serve` sets
  // it before the routes are built, and without it no merge route exists.
  std::shared_ptr<const mgmt::change_sets::MergeService> change_set_merge;
  // The check of a proposed change and the render inputs of a changed
  // tree, which the controllers provide; `serve` sets it before the routes
  // are built, and without it the previews that need it are not offered.
  std::shared_ptr<const mgmt::previews::ChangePreviewService> change_preview;
  // The placement computation, which the controllers provide; `serve` sets
  // it before the routes are built, and without it the placements view is
  // not offered.
  std::shared_ptr<const mgmt::hosts::PlacementService> placements;

  // The shards this replica's controller holds and its statistics; the
  // controller writes them, the readiness and metrics answers read them.
  std::shared_ptr<HeldShards> held_shards = std::make_shared<HeldShards>();
  std::shared_ptr<ControllerStats> controller_stats = std::make_shared<ControllerStats>();

  std::string instance_id;
  bool embedded_database = false;
  std::string version{SERVER_VERSION};
  std::string source_revision;  // 40 hexadecimal digits
  std::chrono::steady_clock::time_point started_at;
  std::chrono::system_clock::time_point built_at;
  // Where prepared setup executables are downloaded from when
  // `server.installer_dir` is not set.
  std::string installer_download_base{"https://releases.taldrin.dev"};
  // The event stream resolves its caller again after this long.
  std::chrono::seconds stream_recheck_interval{5};

  AppState(store::StorePool db_, std::size_t tool_permit_total)
      : db(std::move(db_)), tool_permits(tool_permit_total) {}
};

struct AppStateInputs {
  store::StorePool db;
  Config config;
  std::string instance_id;
  bool embedded_database = false;
  std::string source_revision;
  secrets::KeyManagerHandle keys;
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<blob::BlobStore> blobs;
  // Made with its default settings when not given.
  std::shared_ptr<core::FairWorkPool> outside_calls;
};

// Failures: the telemetry settings' message; "authorization package: {}";
// "platform package: {}".
Result<std::shared_ptr<AppState>> build_app_state(AppStateInputs inputs);

}  // namespace td::api::state
