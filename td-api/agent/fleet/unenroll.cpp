// An agent being uninstalled forgets itself; an upgrading agent fetches
// the installation's copy of the upgrade signing key.

#include <filesystem>

#include <boost/json.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/fleet/handlers.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/file_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/log.hpp"
#include "td-store/agents.hpp"
#include "td-store/audit.hpp"

namespace td::api::agent::fleet {

namespace asio = boost::asio;

namespace {

const log::Logger& logger() {
  static const log::Logger logger("td_api::fleet");
  return logger;
}

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// Only `reason` of an object body is kept; anything unreadable is no
// reason at all.
boost::json::value unenroll_reason(std::string_view body) {
  auto value = core::read_json(body);
  if (!value) return nullptr;
  if (const auto* object = value->if_object())
    if (const auto* reason = object->if_contains("reason")) return *reason;
  return nullptr;
}

td::Result<void, ApiError> forget_agent(state::AppState& state, const store::AgentInstance& agent,
                                        boost::json::value reason) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  boost::json::object details;
  details["reason"] = std::move(reason);
  auto event = build_agent_audit_event(agent.id, "agent.forget", std::move(details));
  if (auto appended = store::append_audit_event(*tx, agent.tenant_id, event); !appended)
    return std::unexpected(db_error(appended.error()));
  if (auto deleted = store::delete_agent_instance(*tx, agent.tenant_id, agent.id); !deleted)
    return std::unexpected(db_error(deleted.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return {};
}

http::Response empty_not_found() {
  http::Response response;
  response.status = 404;
  return response;
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
http::Handler fleet_unenroll_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = decode_agent_request_body(request.headers, request.body);
    if (!body) co_return fleet_error_response(body.error());
    boost::json::value reason = unenroll_reason(*body);
    const std::string agent_id(request.path_param("agent_id").value_or(""));
    auto auth = co_await authenticate_fleet_agent(state, request, agent_id);
    if (!auth) co_return fleet_error_response(auth.error());
    const store::AgentInstance agent = auth->agent;
    auto forgotten = co_await state::run_blocking(
        *state->blocking, [&] { return forget_agent(*state, agent, std::move(reason)); });
    if (!forgotten) co_return fleet_error_response(forgotten.error());
    evict_agent_cache_entries(*state, agent.id);
    http::Response response;
    response.status = 200;
    co_return response;
  };
}
#pragma GCC diagnostic pop

http::Handler fleet_upgrade_key_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request&) -> asio::awaitable<http::Response> {
    const auto& configured = state->config.elastic.upgrade_pgp_key;
    if (!configured) co_return empty_not_found();
    const std::filesystem::path path = *configured;
    // Read on every request: a replaced key is served without a restart.
    // An exception of the read, or of the pool that runs it, is a failed
    // background read like any other.
    std::optional<td::Result<std::string, std::string>> key;
    try {
      key = co_await state::run_blocking(
          *state->blocking, [&]() -> td::Result<std::string, std::string> {
            try {
              auto bytes = core::read_whole_file(path);
              if (!bytes) return std::unexpected(bytes.error().message());
              return std::move(*bytes);
            } catch (...) {
              return std::unexpected(std::string("background task failed"));
            }
          });
    } catch (...) {
      key = std::unexpected(std::string("background task failed"));
    }
    if (!*key) {
      logger().warn("elastic.upgrade_pgp_key: " + key->error(), {{"path", path.string()}});
      co_return empty_not_found();
    }
    co_return http::text_response(200, std::move(**key), "text/plain");
  };
}

}  // namespace td::api::agent::fleet
