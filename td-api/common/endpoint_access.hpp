#pragma once
// The access rule of every management operation and the request layer that
// enforces it before the handler runs.
//
// Each operation id has one rule. Operations of the classes `action` and
// `delegated` are guarded at the door: the layer requires the action
// (`tenant.read` for `delegated`, whose handlers decide on their own list of
// actions) of the caller and leaves the caller's tenant context in the
// request for the handler's own extraction to reuse. The other classes pass
// the door; their handlers decide. The handlers keep their own checks.
//
// The rules fail closed: a management route whose operation has no id, or
// an id without a rule, stops the server's start (check_route_access).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/http/router.hpp"
#include "td-core/result.hpp"

namespace td::api::common {

enum class AccessClass { public_, personal, owner, action, filtered, delegated, platform };

struct EndpointAccess {
  AccessClass access = AccessClass::public_;
  // `action`: the one action; `delegated`: the actions its handler decides on.
  std::vector<auth::Action> actions;

  // The action the door requires, if any.
  std::optional<auth::Action> required_action() const;
};

// The rule of an operation id; none for an id the table does not list.
const EndpointAccess* endpoint_access_table(std::string_view operation_id);

// The operations that authenticate themselves and need no rule.
bool authenticates_itself(std::string_view operation_id);

// (method, route template) -> rule.
class RouteAccessMap {
 public:
  void insert(std::string method, std::string path, EndpointAccess rule);
  const EndpointAccess* find(std::string_view method, std::string_view path) const;
  std::size_t size() const { return rules_.size(); }

 private:
  struct Key {
    std::string method;
    std::string path;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  std::unordered_map<Key, EndpointAccess, KeyHash> rules_;
};

// Every route whose operation id the table lists, with its rule; the
// others get no entry.
RouteAccessMap build_route_access_map(const http::Router& routes);

// Fails, naming them, when a route's operation has no id or an id the
// table lacks (the operations that authenticate themselves excepted).
Result<void> check_route_access(const http::Router& routes);

// Resolves the caller's tenant context (the gate mark put first); the test
// seam of the layer.
using ContextResolver = std::function<boost::asio::awaitable<auth::ContextResult>(http::Request&)>;

// The request layer: for a guarded route, marks the required action,
// resolves the caller, answers a refused action with its problem answer and
// stores the context for the handler. A caller that cannot be resolved (no
// credentials, no tenant) passes on: the handler meets and answers the same
// failure.
http::Layer require_endpoint_access(std::shared_ptr<const RouteAccessMap> map,
                                    std::shared_ptr<state::AppState> state);
http::Layer require_endpoint_access(std::shared_ptr<const RouteAccessMap> map,
                                    ContextResolver resolve);

}  // namespace td::api::common
