#pragma once
// The tenant's audit log and its export sinks:
//
//   GET    /api/v1/audit/events       listAuditEvents  newest first, paged by seq
//   GET    /api/v1/audit/sinks        listAuditSinks
//   POST   /api/v1/audit/sinks        createAuditSink
//   PATCH  /api/v1/audit/sinks/{id}   updateAuditSink  (If-Match)
//   DELETE /api/v1/audit/sinks/{id}   deleteAuditSink
//
// Each listed event carries the hash before it and the exact bytes hashed,
// so a reader can check the chain from the answer alone. A webhook's
// credential is sealed under "audit_sink/<id>" and never answered.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::audit {

http::Router audit_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::audit
