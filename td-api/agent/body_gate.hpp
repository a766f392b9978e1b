#pragma once
// Bodies the agent listener reads before it knows who is calling: every
// agent handler authenticates after its body is in memory, so each route
// gets a limit that fits what its agents send, and only so many bodies
// still arriving are read at once (server/body_places.hpp: a body that
// arrives with its head needs no place, and one that dawdles gives its
// place up to one that keeps up); past that a request is refused.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-api/server/listener.hpp"

namespace td::api::agent {

struct AgentRoute;

struct AgentBodyLimits {
  std::size_t record = std::size_t{1} << 20;  // enroll, heartbeat, check-in, report
  // Telemetry, tap events, live views and exploration answers.
  std::size_t bulk = std::size_t{16} << 20;
  // Run results: their parts may sum to 64 MiB, and the form's part heads
  // and boundaries come on top, so the intake answers for its own limit.
  std::size_t results = (std::size_t{64} << 20) + (std::size_t{1} << 20);
  std::size_t upload_chunk = (std::size_t{4} << 20) + (std::size_t{64} << 10);
  std::size_t max_in_flight = 256;
};

class AgentBodyGate {
 public:
  // The routes are the agent listener's, as the assembly joins them.
  explicit AgentBodyGate(std::span<const AgentRoute> routes, AgentBodyLimits limits = {});

  // The body limit of the agent route that method and path name; none
  // when they name no agent route.
  std::optional<std::size_t> limit_for(std::string_view method, std::string_view path) const;
  // Whether that route's body-reading refusals are plain text (the
  // Telegraf heartbeat's) rather than problem documents.
  bool refuses_in_plain_text(std::string_view method, std::string_view path) const;
  // For an agent route, its limit and the reading places; for any other
  // path `other_limit` and no places (a listener shared with the
  // management API keeps its limit there; a 404 needs little).
  server::BodyAdmission admit(std::string_view method, std::string_view path,
                              std::size_t other_limit);

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;  // "{…}" matches any one segment
    std::size_t limit = 0;
    bool plain_text = false;
  };
  const Entry* entry_for(std::string_view method, std::string_view path) const;
  AgentBodyLimits limits_;
  std::vector<Entry> entries_;
  // Shared with the holds, which may outlive the gate.
  std::shared_ptr<server::BodyPlaces> places_;
};

inline constexpr std::size_t NO_ROUTE_BODY_LIMIT = std::size_t{64} << 10;

server::BodyPolicy agent_body_policy(std::shared_ptr<AgentBodyGate> gate,
                                     std::size_t other_limit = NO_ROUTE_BODY_LIMIT);

// The answers to the listener's refusals on agent routes, as problem
// documents: 413 "invalid_body" naming the route's limit, 503 "overloaded"
// when every place was held by a body that keeps up. A route whose
// refusals are plain text gets the 413's detail as its plain-text body.
ApiError body_too_large_error(std::size_t limit);
ApiError bodies_busy_error();
http::Layer agent_refusal_layer(std::shared_ptr<const AgentBodyGate> gate);

}  // namespace td::api::agent
