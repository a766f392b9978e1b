#pragma once
// Starting a tap, POST /api/v1/agents/{id}/taps: the agent must be one the
// caller may tap (host.tap), of a kind that takes taps (through its
// Kubernetes connector, or served to Vector, Telegraf, Logstash and Alloy
// agents themselves), with tap.enabled in its kind's Settings; the request
// within the Settings' limits and, for a served tap, naming tap points of
// the agent's configuration. Stores one queued tap session, which the
// agent or its connector takes; audited as agent.tap.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::mgmt::taps {

inline constexpr std::size_t MAX_TAP_PATTERNS = 16;
inline constexpr std::size_t MAX_TAP_PATTERN_BYTES = 256;

// More than 16 patterns in all, or one that is empty, longer than 256 bytes
// or holds white space.
bool has_invalid_tap_pattern(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs);

// How long beyond its own seconds a session may wait to be taken: 30 s
// through a connector; 2 × pollInterval + 30 s for Vector and Alloy (30 s
// when that does not fit); 60 s for Telegraf and Logstash.
std::chrono::microseconds tap_pickup_grace(bool connector, core::AgentKind kind,
                                           const spec::SpecTree& tree);

void add_tap_start_route(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::taps
