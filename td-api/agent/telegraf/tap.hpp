#pragma once
// The two tap endpoints of a Telegraf agent: the state its configuration
// polls (one line of line protocol; reading it starts a queued tap) and
// the tapped metrics its tap output posts. The intake answers 204 whatever
// happened to the metrics, so Telegraf never resends a batch it cannot
// store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "td-api/http/router.hpp"
#include "td-core/time.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::telegraf {

// The state line of the session body and its end; the line without a tap
// when there is no session.
std::string telegraf_tap_state_text(const std::optional<boost::json::value>& body,
                                    const std::optional<core::Timestamp>& ends_at,
                                    core::Timestamp now);

// GET /agent/v1/telegraf/tap/state
http::Handler telegraf_tap_state_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/telegraf/tap
http::Handler telegraf_tap_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::telegraf
