#pragma once
// Pushing an inventory connection's records: the pushed set replaces the
// connection's records through a run that applies within the connection's
// limits and is held for a decision above them; a dry run answers the
// effect alone and writes nothing.

#include <optional>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-store/connections.hpp"

namespace td::api::mgmt::connections {

struct PushQuery {
  std::optional<bool> dry_run;

  static constexpr auto describe() {
    return core::record<PushQuery>("PushQuery", {}, core::field("dry_run", &PushQuery::dry_run));
  }
};

// CSV when the Content-Type is visible ASCII, spaces and tabs only and
// begins with "text/csv" (exact case); every other body is JSON.
bool push_body_is_csv(const std::optional<std::string>& content_type);

// Kind other than inventory: 422 "connection.kind"; a disabled inventory:
// 409 "connection.disabled". The kind is tested first.
td::Result<void, ApiError> require_pushable_connection(const store::ConnectionRecord& connection);

// POST /api/v1/connections/{id}/push. Runs on the blocking pool.
common::HandlerAnswer push_inventory(auth::TenantAuth& auth, std::string_view id,
                                     const PushQuery& query, const common::RawBody& body);

}  // namespace td::api::mgmt::connections

TD_RECORD_EXTERN(td::api::mgmt::connections::PushQuery)
