#pragma once
// The spec read routes (tag "spec"): revisions, one revision, the files of
// a revision, its archive, the diff between two revisions, the history of
// a file or object, and the JSON Schema of spec files. Every tenant route
// does its reads in one tenant transaction on the blocking pool and
// commits it before the answer; the schema document needs no caller.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::spec {

http::Router spec_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::spec
