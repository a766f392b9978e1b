#include "taldrin/serve.hpp"

#include <malloc.h>
#include <openssl/rand.h>
#include <signal.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "taldrin/applications.hpp"
#include "taldrin/backup.hpp"
#include "taldrin/commands.hpp"
#include "taldrin/database.hpp"
#include "taldrin/key_provider.hpp"
#include "taldrin/version.hpp"
#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/cache_listener.hpp"
#include "td-api/agent/serving_refresh.hpp"
#include "td-api/liveness/facts_writer.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/liveness/flusher.hpp"
#include "td-api/oidc/client.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/shutdown.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/blocking_executor.hpp"
#include "td-api/state/outside_calls.hpp"
#include "td-api/tls.hpp"
#include "td-api/wait/wake_loop.hpp"
#include "td-controllers/controller.hpp"
#include "td-controllers/registry.hpp"
#include "td-controllers/task.hpp"
#include "td-controllers/worker.hpp"
#include "td-core/duration.hpp"
#include "td-core/encoding.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-runner/check/answers.hpp"
#include "td-runner/check/pool.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-store/installation.hpp"
#include "td-store/secrets.hpp"

namespace td::taldrin {

namespace asio = boost::asio;
namespace app = td::api::app;
namespace server = td::api::server;
namespace state = td::api::state;
namespace store = td::store;

namespace {

// How long open requests get to finish after the signal, and what the
// stop after them (the last liveness marks, the background work, the
// embedded database) gets on top: the process ends by then whatever they do.
constexpr auto kDrainLimit = std::chrono::seconds(30);
constexpr auto kStopReserve = std::chrono::seconds(5);
constexpr auto kShutdownLimit = kDrainLimit + kStopReserve;
constexpr auto kCertificateReloadPeriod = std::chrono::seconds(30);
constexpr std::string_view kNotReadyReason = "missing or wrong secret key";

const log::Logger& serve_log() {
  static const log::Logger logger("taldrin::serve");
  return logger;
}

const log::Logger& tls_log() {
  static const log::Logger logger("taldrin::tls");
  return logger;
}

Failure store_failure(const store::StoreError& error) { return Failure(error.message); }

// The key provider (or none) and whether the replica may handle secrets. `probe` is set when Vault
// transit failed and the background retry should take over.
struct SecretsState {
  std::optional<KeyProvider> provider;
  bool ready = false;
  bool probe = false;
};

td::Result<SecretsState, Failure> check_deployment_key(const Config& config,
                                                       const store::StorePool& db) {
  auto keyring = read_deployment_keyring(config);
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  std::optional<std::string_view> text;
  if (*keyring) text = (*keyring)->text.view();

  SecretsState state;
  auto loaded = load_key_provider(text, config.secrets.transit);
  if (!loaded) {
    serve_log().error("the secret key file or key provider is invalid: the server is not ready",
                      {{"error", loaded.error().message}});
    return state;
  }
  if (!*loaded) {
    serve_log().error("no secret key: the server is not ready until one is configured");
    return state;
  }
  KeyProvider provider = std::move(**loaded);

  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  auto registered = secrets::register_deployment_keyring(*tx, *provider);
  if (!registered) {
    const auto& error = registered.error();
    if (error.kind == secrets::SecretsError::Kind::WrongKey || provider->transit() == nullptr) {
      serve_log().error("secret key check failed: the server is not ready",
                        {{"error", error.text()}});
      return state;
    }
    serve_log().error("Vault transit check failed: not ready until it succeeds",
                      {{"error", error.text()}});
    state.provider = std::move(provider);
    state.probe = true;
    return state;
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  state.provider = std::move(provider);
  state.ready = true;
  return state;
}

// The shard count is fixed by the first start.
Outcome fix_shard_count(Config& config, const store::StorePool& db) {
  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  auto stored = store::ensure_installation(*tx, config.controllers.shards);
  if (!stored) return std::unexpected(store_failure(stored.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  if (*stored != config.controllers.shards) {
    serve_log().warn("controllers.shards is fixed at init; using the stored value",
                     {{"stored", *stored}, {"configured", config.controllers.shards}});
    config.controllers.shards = *stored;
  }
  return {};
}

// Keys nobody has a copy of yet.
Outcome warn_of_unexported_keys(const store::StorePool& db) {
  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  auto keys = store::list_secret_keys(*tx);
  if (!keys) return std::unexpected(store_failure(keys.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  for (const auto& key : *keys) {
    if (!key.exported_at && !key.retired_at) {
      serve_log().warn(
          "the deployment key was never exported: run `taldrin secrets export-key` and store it safely");
      break;
    }
  }
  return {};
}

// Ends the process at `deadline` if it is still there: work that never
// returns (a blocking call that hangs, a request the drain gave up on)
// must not keep a stopping server up. The thread dies with the process
// when it ends in time.
void end_process_at(std::chrono::steady_clock::time_point deadline) {
  try {
    std::thread([deadline] {
      std::this_thread::sleep_until(deadline);
      serve_log().error(
          fmt::format("the shutdown did not finish within {}s; exiting", kShutdownLimit.count()));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error& e) {
    serve_log().warn("the shutdown runs without its deadline", {{"error", e.what()}});
  }
}

// An accept loop started on a strand of its own, so that it is cancelled
// where it runs; `ended` receives one message when it has returned.
struct ServerTask {
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> stop;
  std::shared_ptr<Ended> ended;
};

ServerTask start_accept_loop(const asio::any_io_executor& executor, server::Listener listener,
                             server::ListenerOptions options) {
  ServerTask task{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>(),
                  std::make_shared<ServerTask::Ended>(executor, 1)};
  asio::co_spawn(
      task.strand, server::run_accept_loop(std::move(listener), std::move(options)),
      asio::bind_cancellation_slot(task.stop->slot(), [ended = task.ended](std::exception_ptr) {
        ended->try_send(boost::system::error_code{});
      }));
  return task;
}

asio::awaitable<void> stop_accept_loop(ServerTask& task) {
  asio::post(task.strand, [stop = task.stop] { stop->emit(asio::cancellation_type::terminal); });
  co_await task.ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

// The listeners' connection limits from the `server` section; none may
// be zero.
Result<server::ConnectionLimits> connection_limits(const td::api::Server& srv) {
  for (auto [name, value] : {std::pair<std::string_view, std::uint32_t>{"header_timeout", srv.header_timeout},
                             {"body_timeout", srv.body_timeout},
                             {"body_min_rate", srv.body_min_rate},
                             {"idle_timeout", srv.idle_timeout},
                             {"max_header_bytes", srv.max_header_bytes},
                             {"max_concurrent_streams", srv.max_concurrent_streams},
                             {"write_timeout", srv.write_timeout},
                             {"max_unsent_bytes", srv.max_unsent_bytes}}) {
    if (value == 0) return fail(fmt::format("server.{} must be at least 1", name));
  }
  if (srv.max_buffered_body_bytes == 0)
    return fail("server.max_buffered_body_bytes must be at least 1");
  if (srv.max_unsent_total_bytes == 0)
    return fail("server.max_unsent_total_bytes must be at least 1");
  server::ConnectionLimits limits;
  limits.header_timeout = std::chrono::seconds(srv.header_timeout);
  limits.body_timeout = std::chrono::seconds(srv.body_timeout);
  limits.body_min_rate = srv.body_min_rate;
  limits.idle_timeout = std::chrono::seconds(srv.idle_timeout);
  limits.max_header_bytes = srv.max_header_bytes;
  limits.max_concurrent_streams = srv.max_concurrent_streams;
  limits.write_timeout = std::chrono::seconds(srv.write_timeout);
  limits.max_unsent_bytes = srv.max_unsent_bytes;
  // One budget for the bodies of every listener.
  limits.max_buffered_body_bytes = static_cast<std::size_t>(srv.max_buffered_body_bytes);
  limits.body_memory = server::BodyMemory::create(limits.max_buffered_body_bytes);
  // One bound for the unsent answers of every listener.
  limits.max_unsent_total_bytes = static_cast<std::size_t>(srv.max_unsent_total_bytes);
  limits.answer_memory = std::make_shared<server::AnswerMemory>(limits.max_unsent_total_bytes);
  return limits;
}

std::string revision_or_unknown() {
  std::string_view revision = source_revision();
  if (revision.find_first_not_of('0') == std::string_view::npos) return "";
  return std::string(revision);
}

// The controller and the operation worker of this replica. They start only
// once the replica can use the deployment key: a replica that cannot
// would hold shards whose tenants then get no background work, and take
// operations it cannot run, while the others would run them. Until then it
// takes no shard and no operation (the other replicas share them out).
class BackgroundWork {
 public:
  using Start = std::function<std::pair<td::controllers::BackgroundTask,
                                        td::controllers::BackgroundTask>()>;
  explicit BackgroundWork(Start start) : start_(std::move(start)) {}

  // Starts both unless they run already or shutdown began.
  void start() {
    std::lock_guard lock(mutex_);
    if (stopped_ || tasks_) return;
    tasks_.emplace(start_());
  }

  // No start from now on; stops what runs, the operation worker first.
  asio::awaitable<void> stop() {
    std::optional<std::pair<td::controllers::BackgroundTask, td::controllers::BackgroundTask>>
        tasks;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    if (!tasks) co_return;
    co_await tasks->second.stop();
    co_await tasks->first.stop();
  }

 private:
  Start start_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::optional<std::pair<td::controllers::BackgroundTask, td::controllers::BackgroundTask>>
      tasks_;
};

asio::awaitable<Outcome> serve(Config config, const Serve& args) {
  auto executor = co_await asio::this_coro::executor;

  // The listeners' bounds are checked before anything starts (the embedded
  // database above all): a value that cannot serve stops the start at once.
  const auto& srv = config.server;
  auto limits = connection_limits(srv);
  if (!limits) co_return std::unexpected(Failure(limits.error().message));
  if (auto shards = check_shard_count(config); !shards) co_return shards;

  // Database.
  auto started =
      start_database(config, args.no_migrate ? MigrationMode::RefusePending : MigrationMode::Apply);
  if (!started) co_return std::unexpected(std::move(started.error()));
  store::StorePool& db = started->db;

  // Shard count; egress networks.
  if (auto fixed = fix_shard_count(config, db); !fixed) co_return fixed;
  if (config.egress.own_networks) {
    auto own = td::api::collect_host_networks();
    td::api::add_own_networks(config.egress.deny, own);
  }

  // Deployment key.
  auto secrets_state = check_deployment_key(config, db);
  if (!secrets_state) co_return std::unexpected(std::move(secrets_state.error()));

  // Blob storage.
  auto blobs = td::api::blob::build_blob_store(config.blobs, td::api::blob::process_environment());
  if (!blobs) co_return std::unexpected(Failure(blobs.error().message, blobs.error().causes));
  if (config.blobs.backend == "fs") {
    serve_log().info("blob store: directory", {{"dir", config.blobs.dir.string()}});
  } else {
    serve_log().info("blob store: S3 bucket", {{"bucket", config.blobs.s3->bucket},
                                               {"region", config.blobs.s3->region},
                                               {"prefix", (*blobs)->prefix()}});
  }

  // OpenID Connect settings: a client secret file that does not read, or
  // is not UTF-8, stops serve before anything listens.
  if (auto oidc = td::api::oidc::oidc_settings_from(config.auth); !oidc)
    co_return std::unexpected(Failure(oidc.error().message));

  // Application state.
  auto hostname = process_env("HOSTNAME");
  auto blocking = std::make_shared<state::BlockingPool>(db.pool.settings().max_size);
  state::AppStateInputs inputs{db,
                               config,
                               make_instance_id(hostname),
                               started->embedded.has_value(),
                               revision_or_unknown(),
                               secrets_state->provider ? *secrets_state->provider : nullptr,
                               blocking,
                               std::move(*blobs),
                               state::make_outside_calls()};
  auto built = app::build_app_state(std::move(inputs));
  if (!built) co_return std::unexpected(Failure(built.error().message));
  std::shared_ptr<state::AppState> state = std::move(*built);
  // Every check of a user's script runs in a copy of this program that is
  // ended when the check passes its limits, one per thread of the script
  // check pool; the copies end with the pool. A check under way at
  // shutdown is answered as any other. No check runs in this process.
  state->script_checks = std::make_shared<td::runner::ScriptCheckPool>(
      td::runner::ScriptCheckPoolSettings{
          .program = {"/proc/self/exe", {std::string(td::runner::SCRIPT_CHECK_WORKER_ARGUMENT)}},
          .limits = {.workers = td::runner::default_script_check_workers()}});
  td::runner::check_scripts_only_through_answers();
  // Every management route has an access rule, or nothing is served.
  if (auto ruled = app::check_management_routes(state); !ruled)
    co_return std::unexpected(Failure(ruled.error().message));

  // Readiness.
  if (secrets_state->ready) {
    state->readiness.set("secret_key", {true, std::nullopt});
  } else {
    state->readiness.set("secret_key", {false, std::string(kNotReadyReason)});
  }

  // Keys never exported.
  if (auto warned = warn_of_unexported_keys(db); !warned) co_return warned;

  // Listeners: all bound before anything is served.
  // Buffers of 1 MiB and more (request bodies above all) are mapped each on
  // its own, so that the memory of one that goes returns to the system at
  // once: in the allocator's heaps, the buffers that bodies arriving on many
  // threads outgrow would stay resident beside the budget's bodies.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const bool shared_listener = srv.management_listen == srv.agent_listen;
  auto management_listener = server::Listener::bind(executor, srv.management_listen);
  if (!management_listener) co_return std::unexpected(Failure(management_listener.error().message));
  std::optional<server::Listener> agent_listener;
  if (!shared_listener) {
    auto bound = server::Listener::bind(executor, srv.agent_listen);
    if (!bound) co_return std::unexpected(Failure(bound.error().message));
    agent_listener.emplace(std::move(*bound));
  }
  std::optional<server::Listener> metrics_listener;
  if (srv.metrics_listen) {
    auto bound = server::Listener::bind(executor, *srv.metrics_listen);
    if (!bound) co_return std::unexpected(Failure(bound.error().message));
    metrics_listener.emplace(std::move(*bound));
  }

  // Scheduled backups.
  if (config.backup.schedule) {
    auto interval = td::core::parse_duration(*config.backup.schedule);
    if (!interval) co_return std::unexpected(Failure(interval.error().message));
    if (interval->to_chrono().count() == 0)
      co_return failure("backup.schedule must be longer than zero");
    ScheduledBackups backups{db, config, started->url, interval->to_chrono()};
    asio::co_spawn(executor,
                   run_scheduled_backups(std::move(backups), state::blocking_executor(*blocking)),
                   asio::detached);
  }

  // Background loops: the notification listener, the waiters' wake loop
  // and the liveness flusher, which starts with the first agent mark (the
  // controller and the operation worker start once the listeners are
  // bound, below). The wake loop subscribes before the listener starts.
  td::api::wait::start_waiter_wake_loop(executor, state->notifications, state->waiters);
  td::api::agent::start_agent_cache_listener(executor, state->notifications,
                                             state->credential_cache);
  td::api::agent::start_agent_serving_view(executor, state);
  state->facts_writer = td::api::liveness::make_facts_group_writer(state);
  auto liveness_flusher = td::api::liveness::start_liveness_flusher(executor, state);
  store::ListenerOptions notify_options;
  notify_options.connect_params = db.direct_options.params;
  notify_options.on_failure = [](std::string_view error) {
    static const log::Logger logger{std::string(store::notify_log_target)};
    logger.warn(store::notify_listener_failed_message, {{"error", error}});
  };
  auto notification_listener =
      std::make_unique<store::NotificationListener>(state->notifications, notify_options);

  // Applications.
  auto applications = build_applications(state);
  auto management_app = app::apply_server_layers(std::move(applications.management));
  auto agent_app = app::apply_server_layers(std::move(applications.agent));

  // TLS.
  std::shared_ptr<const td::api::TlsConfig> management_tls;
  std::shared_ptr<const td::api::TlsConfig> agent_tls;
  const auto tls_events = log_event_sink(tls_log());
  if (srv.tls_cert && srv.tls_key) {
    auto certs = td::api::CertStore::load(srv.tls_cert->string(), srv.tls_key->string());
    if (!certs) co_return std::unexpected(Failure(certs.error().message));
    asio::co_spawn(executor,
                   td::api::run_certificate_reload(*certs, kCertificateReloadPeriod, tls_events),
                   asio::detached);
    if (srv.management_tls) {
      auto tls = td::api::management_tls_config(*certs);
      if (!tls) co_return std::unexpected(Failure(tls.error().message));
      management_tls = std::move(*tls);
    }
    auto tls = td::api::agent_tls_config(*certs, srv.agent_client_auth_mode());
    if (!tls) co_return std::unexpected(Failure(tls.error().message));
    agent_tls = std::move(*tls);
    if (!srv.management_tls)
      serve_log().info("management listener serves plain HTTP (server.management_tls = false)");
  } else {
    serve_log().warn("no TLS certificate configured: listeners serve plain HTTP");
  }

  // Signals are taken over before the listeners announce themselves, so
  // that a SIGTERM sent once they are up always drains.
  asio::signal_set signals(executor);
  boost::system::error_code signal_error;
  signals.add(SIGTERM, signal_error);
  if (signal_error)
    co_return failure(fmt::format("registering SIGTERM: {}", signal_error.message()));
  signals.add(SIGINT, signal_error);
  if (signal_error)
    co_return failure(fmt::format("registering Ctrl-C: {}", signal_error.message()));

  // Shutdown handle and servers.
  auto shutdown = server::ShutdownHandle::create();
  const auto events = log_event_sink(serve_log());
  std::vector<ServerTask> servers;
  auto options = [&](td::api::http::Router router, std::vector<td::api::IpNetwork> proxies,
                     std::shared_ptr<const td::api::TlsConfig> tls) {
    server::ListenerOptions o;
    o.router = std::make_shared<const td::api::http::Router>(std::move(router));
    o.trusted_proxies = std::move(proxies);
    o.tls = std::move(tls);
    o.shutdown = shutdown;
    o.events = events;
    o.body_limit = app::AGENT_BODY_LIMIT;
    o.limits = *limits;
    return o;
  };
  // Agent routes read bodies before their caller is known: each gets its
  // own limit, and only so many are read at once.
  auto with_agent_bodies = [&](server::ListenerOptions o, std::size_t other_limit) {
    o.body_policy = td::api::agent::agent_body_policy(state->agent_body_gate, other_limit);
    return o;
  };
  // Sign-in bodies too are read before their caller is known; catalog
  // bundles only once their caller's right to import is checked.
  // The management callers' answers too are counted for the caller that
  // asks, in the bound of unsent answers.
  auto with_sign_in_bodies = [&](server::ListenerOptions o) {
    o.body_policy = app::management_body_policy(state, std::move(o.body_policy), o.body_limit);
    o.name_caller = app::management_caller_naming(state);
    return o;
  };
  // A body that the route takes none of (a GET's, a HEAD's) is dropped as
  // it arrives: no request holds one it does not read.
  auto kept_bodies = [](server::ListenerOptions o) {
    o.body_policy =
        server::discard_bodies_routes_do_not_take(o.router, std::move(o.body_policy), o.body_limit);
    return o;
  };
  if (shared_listener) {
    serve_log().info("listening (management and agents)", {{"addr", srv.management_listen}});
    servers.push_back(start_accept_loop(
        executor, std::move(*management_listener),
        kept_bodies(with_sign_in_bodies(with_agent_bodies(
            options(app::merge_apps(std::move(agent_app), std::move(management_app)),
                    srv.agent_proxy_from, agent_tls),
            app::AGENT_BODY_LIMIT)))));
  } else {
    serve_log().info("management listener", {{"addr", srv.management_listen}});
    servers.push_back(start_accept_loop(
        executor, std::move(*management_listener),
        kept_bodies(with_sign_in_bodies(options(std::move(management_app), {}, management_tls)))));
    serve_log().info("agent listener", {{"addr", srv.agent_listen}});
    servers.push_back(
        start_accept_loop(executor, std::move(*agent_listener),
                          kept_bodies(with_agent_bodies(
                              options(std::move(agent_app), srv.agent_proxy_from, agent_tls),
                              td::api::agent::NO_ROUTE_BODY_LIMIT))));
  }
  if (metrics_listener) {
    // Plain HTTP, no layers: a scraper's view of this replica.
    serve_log().info("metrics listener", {{"addr", *srv.metrics_listen}});
    servers.push_back(
        start_accept_loop(executor, std::move(*metrics_listener),
                          kept_bodies(options(app::build_metrics_app(state), {}, nullptr))));
  }

  // The controller and the operation worker, once the key check passed.
  auto controller_context = td::controllers::make_controller_context(state);
  auto operation_registry = std::make_shared<const td::controllers::OperationRegistry>(
      td::controllers::build_operation_registry(state));
  const std::size_t workers = std::max<std::size_t>(1, config.controllers.workers);
  auto background = std::make_shared<BackgroundWork>(
      [executor, controller_context, operation_registry, workers, held = state->held_shards] {
        auto controller = td::controllers::BackgroundTask::start(
            executor, [controller_context, held] {
              return td::controllers::run_controller(controller_context, held);
            });
        auto operation_worker = td::controllers::BackgroundTask::start(
            executor, [controller_context, operation_registry, workers] {
              return td::controllers::run_operation_claim_loop(controller_context,
                                                               operation_registry, workers);
            });
        return std::pair{std::move(controller), std::move(operation_worker)};
      });
  if (secrets_state->ready) {
    background->start();
  } else {
    serve_log().warn(
        "this replica takes no controller shard and no operation until its secret key check "
        "passes");
  }

  // Retry of a Vault transit check that failed: once it passes, the
  // replica is ready and takes its share of the background work.
  if (secrets_state->probe) {
    std::weak_ptr<state::AppState> weak = state;
    std::weak_ptr<BackgroundWork> work = background;
    KeyProviderProbe probe{db, state->keys,
                           [weak, work] {
                             if (auto s = weak.lock())
                               s->readiness.set("secret_key", {true, std::nullopt});
                             if (auto w = work.lock()) w->start();
                           },
                           state::blocking_executor(*blocking)};
    asio::co_spawn(executor, run_key_provider_probe(std::move(probe)), asio::detached);
  }

  // Wait for SIGTERM or Ctrl-C.
  auto [wait_error, signal_number] =
      co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal_number;
  if (wait_error) co_return failure(fmt::format("waiting for Ctrl-C: {}", wait_error.message()));

  // Shutdown.
  end_process_at(std::chrono::steady_clock::now() + kShutdownLimit);
  serve_log().info("shutting down: draining requests");
  for (auto& task : servers) co_await stop_accept_loop(task);
  bool drained = false;
  if (shutdown.use_count() == 1) {
    drained = co_await shutdown->drain(kDrainLimit);
    if (!drained)
      serve_log().warn(
          fmt::format("requests still running after {}s; closing them", kDrainLimit.count()));
  } else {
    serve_log().warn("a listener still holds the shutdown handle; requests are not drained");
  }
  // No request marks agents any more: write the last marks, then stop the
  // background work (it ends before the pool closes under it).
  co_await liveness_flusher->stop_and_flush();
  co_await background->stop();
  notification_listener.reset();
  // Waits for a connection fail from now on; the state's copy shares it.
  db.pool.close();
  Outcome stopped;
  if (started->embedded) stopped = stop_embedded_database(std::move(*started->embedded));
  if (!drained && stopped) {
    // What the drain gave up on may never return, and what it holds would
    // be waited for on the way out: the process ends here.
    serve_log().info("stopped with requests still running");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  co_return stopped;
}

}  // namespace

std::string make_instance_id(std::optional<std::string_view> hostname) {
  std::string host =
      hostname && td::core::is_valid_utf8(*hostname) ? std::string(*hostname) : "replica";
  unsigned char random[4];
  if (RAND_bytes(random, sizeof random) != 1) internal_error("the system's random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : random) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xF]);
  }
  return host + "-" + suffix;
}

server::EventSink log_event_sink(const log::Logger& logger) {
  return [logger](server::EventLevel level, std::string_view message,
                  std::initializer_list<server::EventField> fields) {
    std::vector<log::Field> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.emplace_back(std::string(f.name), f.value);
    switch (level) {
      case server::EventLevel::debug: logger.debug(message, std::move(out)); break;
      case server::EventLevel::info: logger.info(message, std::move(out)); break;
      case server::EventLevel::warn: logger.warn(message, std::move(out)); break;
      case server::EventLevel::error: logger.error(message, std::move(out)); break;
    }
  };
}

boost::asio::awaitable<Outcome> run_serve(const Config& config, const Serve& args) {
  co_return co_await serve(config, args);
}

}  // namespace td::taldrin
