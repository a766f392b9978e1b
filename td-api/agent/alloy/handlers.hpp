#pragma once
// The Alloy agent endpoints, each a handler factory for the agent route
// list: the three methods of the remote-configuration service (errors in
// the service's own JSON form), the enrollment, the heartbeat and the tap
// intake (errors as problems).

#include <memory>
#include <optional>
#include <string>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::alloy {

http::Handler get_config_handler(const std::shared_ptr<state::AppState>& state);
http::Handler register_collector_handler(const std::shared_ptr<state::AppState>& state);
http::Handler unregister_collector_handler(const std::shared_ptr<state::AppState>& state);
http::Handler alloy_enroll_handler(const std::shared_ptr<state::AppState>& state);
http::Handler alloy_heartbeat_handler(const std::shared_ptr<state::AppState>& state);
http::Handler alloy_tap_handler(const std::shared_ptr<state::AppState>& state);

// The certificate and key a certificate-bound instance keeps on its host.
struct AlloyIdentityPaths {
  std::string cert_file;
  std::string key_file;
};
AlloyIdentityPaths alloy_identity_paths(const std::optional<std::string>& os);

}  // namespace td::api::agent::alloy
