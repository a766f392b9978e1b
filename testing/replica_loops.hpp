#pragma once
// A server replica's background work in a test, and a database that goes
// away for a while.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "td-api/agent/cache_listener.hpp"
#include "td-api/agent/serving_refresh.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/pg/notify.hpp"
#include "testing/pg_fixture.hpp"

namespace td::testing {

// What `serve` runs beside the routes, on a thread of its own: the reader
// of the cache channel for the credential cache, the serving view kept in
// step from it, and the notification listener, which opens a lost session
// again after a tenth of a second.
class ReplicaLoops {
 public:
  explicit ReplicaLoops(const std::shared_ptr<api::state::AppState>& state)
      : work_(io_.get_executor()) {
    api::agent::start_agent_cache_listener(io_.get_executor(), state->notifications,
                                           state->credential_cache);
    api::agent::start_agent_serving_view(io_.get_executor(), state);
    store::ListenerOptions options;
    options.connect_params = state->db.direct_options.params;
    options.retry_pause = std::chrono::milliseconds(100);
    options.on_failure = [](std::string_view) {};
    listener_.emplace(state->notifications, options);
    thread_ = std::thread([this] { io_.run(); });
  }
  ReplicaLoops(const ReplicaLoops&) = delete;
  ReplicaLoops& operator=(const ReplicaLoops&) = delete;
  ~ReplicaLoops() {
    listener_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<store::NotificationListener> listener_;
  std::thread thread_;
};

// The database refuses every connection, and every open one is ended,
// until this is destroyed.
class DatabaseOutage {
 public:
  explicit DatabaseOutage(std::string name) : name_(std::move(name)) {
    admin_exec("postgres", "ALTER DATABASE \"" + name_ + "\" ALLOW_CONNECTIONS false");
    admin_exec("postgres",
               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
               "WHERE datname = '" + name_ + "' AND pid <> pg_backend_pid()");
  }
  DatabaseOutage(const DatabaseOutage&) = delete;
  DatabaseOutage& operator=(const DatabaseOutage&) = delete;
  ~DatabaseOutage() {
    admin_exec("postgres", "ALTER DATABASE \"" + name_ + "\" ALLOW_CONNECTIONS true");
  }

 private:
  std::string name_;
};

}  // namespace td::testing
