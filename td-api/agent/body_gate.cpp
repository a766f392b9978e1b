/*
 * Builds a table of the agent routes once, in the constructor, and answers from it how large a
 * request's body may be, whether it counts against the reading places, and in what form its
 * refusal is written. The policy from agent_body_policy consults the table when a body is to be
 * admitted; agent_refusal_layer consults it again later, once a request has been marked refused.
 * Both find the route by method and path alone, through entry_for, so the limit enforced and the
 * limit named in the answer come from the same entry.
 */
#include "td-api/agent/body_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/routes.hpp"
#include "td-api/http/refusal.hpp"
#include "td-api/server/layers.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

namespace {

// The views point into `path`, which must outlive them. One leading slash is dropped and empty
// segments are kept: "/a//b/" gives "a", "", "b", "", while "" and "/" both give a single empty
// segment. A trailing slash therefore changes the segment count, and with it the match.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Compared with the whole route name. A route missing from this list and not singled out in the
// constructor gets the smaller record limit.
bool is_bulk_route(std::string_view name) {
  for (std::string_view bulk :
       {"telegrafTelemetry", "vectorTelemetry", "connectorVectorTelemetry", "telegrafTapMetrics",
        "vectorTapEvents", "logstashTapEvents", "alloyTapRecords", "taldrinAgentLivePost",
        "taldrinAgentExploreAnswer"})
    if (name == bulk) return true;
  return false;
}

}  // namespace

AgentBodyGate::AgentBodyGate(std::span<const AgentRoute> routes, AgentBodyLimits limits)
    : limits_(limits), places_(server::BodyPlaces::create(limits.max_in_flight)) {
  for (const auto& route : routes) {
    Entry entry;
    entry.method = std::string(route.method);
    for (auto segment : split_segments(route.path)) entry.segments.emplace_back(segment);
    // With the default limits an upload chunk may have 4194304 + 65536 = 4259840 bytes, and a
    // route that matches none of the names 1048576.
    entry.limit = route.name == "fleetUploadChunk"          ? limits_.upload_chunk
                  : route.name == "taldrinAgentPostResults" ? limits_.results
                  : is_bulk_route(route.name)               ? limits_.bulk
                                                            : limits_.record;
    entry.plain_text = route.name == "telegrafHeartbeat";
    entries_.push_back(std::move(entry));
  }
}

// The first match in route order wins, so of two patterns that fit the same path the earlier one
// sets the limit. The pointer refers into entries_ and is valid no longer than the gate.
const AgentBodyGate::Entry* AgentBodyGate::entry_for(std::string_view method,
                                                     std::string_view path) const {
  const auto segments = split_segments(path);
  for (const auto& entry : entries_) {
    if (entry.method != method || entry.segments.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < segments.size(); ++i) {
      const auto& pattern = entry.segments[i];
      // A segment opening with "{" takes any text but an empty one: "/x/{id}" matches "/x/7" but
      // neither "/x/" nor "/x/7/y". Other segments must be equal byte for byte.
      same = pattern.starts_with('{') ? !segments[i].empty() : pattern == segments[i];
    }
    if (same) return &entry;
  }
  return nullptr;
}

std::optional<std::size_t> AgentBodyGate::limit_for(std::string_view method,
                                                    std::string_view path) const {
  if (const auto* entry = entry_for(method, path)) return entry->limit;
  return std::nullopt;
}

bool AgentBodyGate::refuses_in_plain_text(std::string_view method, std::string_view path) const {
  const auto* entry = entry_for(method, path);
  return entry != nullptr && entry->plain_text;
}

server::BodyAdmission AgentBodyGate::admit(std::string_view method, std::string_view path,
                                           std::size_t other_limit) {
  server::BodyAdmission admission;
  auto limit = limit_for(method, path);
  if (!limit) {
    admission.limit = other_limit;
    return admission;
  }
  return server::admit_counted(places_, *limit);
}

// The policy shares ownership of the gate, so the gate lives as long as a copy of the policy does.
server::BodyPolicy agent_body_policy(std::shared_ptr<AgentBodyGate> gate, std::size_t other_limit) {
  return [gate = std::move(gate), other_limit](std::string_view method, std::string_view path) {
    return gate->admit(method, path, other_limit);
  };
}

ApiError body_too_large_error(std::size_t limit) {
  return make_api_error_with_detail(
      413, "invalid_body", "request body is larger than " + std::to_string(limit) + " bytes");
}

ApiError bodies_busy_error() {
  ApiError error =
      make_api_error(503, "overloaded", "too many request bodies are being read; try again later");
  error.retry_after = 1;
  return error;
}

http::Layer agent_refusal_layer(std::shared_ptr<const AgentBodyGate> gate) {
  return [gate = std::move(gate)](http::Handler next) -> http::Handler {
    return
        [gate, next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
          // Both refusals are answered ahead of `next`, so the handler does not run on a body that
          // was not read. A 413 on a path outside the agent routes falls through to `next`, which
          // answers it.
          if (request.refused == 413) {
            if (auto limit = gate->limit_for(request.method, request.path)) {
              ApiError refusal = body_too_large_error(*limit);
              // The listener says why when the limit was not the route's
              // (the budget of bodies in memory is smaller).
              if (const auto* why = request.extensions.get<http::RefusalDetail>();
                  why != nullptr && !why->text.empty())
                refusal.detail = why->text;
              if (gate->refuses_in_plain_text(request.method, request.path))
                co_return http::text_response(413, std::move(*refusal.detail));
              co_return server::api_error_response(std::move(refusal), request);
            }
          }
          // Unlike the 413, this is not tied to a route: a 503 on any path through this layer is
          // answered here.
          if (request.refused == 503) {
            // The listener says why when it knows (no room in memory, a
            // body its spill file lost).
            ApiError busy = bodies_busy_error();
            if (const auto* why = request.extensions.get<http::RefusalDetail>();
                why != nullptr && !why->text.empty())
              busy.detail = why->text;
            co_return server::api_error_response(std::move(busy), request);
          }
          co_return co_await next(request);
        };
  };
}

}  // namespace td::api::agent
