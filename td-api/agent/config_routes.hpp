#pragma once
// The configuration endpoints whose fill steps exist in this program.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// GET /agent/v1/logstash/{token}/pipeline.conf: Logstash's remote loader
// sends no headers, so its credential is the path segment.
http::Handler logstash_pipeline_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent
