#pragma once
// Pushing a target set's targets: the complete new list of a set whose
// source names a connection (and no Infoblox query), as JSON records or
// CSV, becomes a run of that connection, which must be an inventory. The
// run writes the set's next version within the limits and is held above
// them; a dry run answers the effect alone and writes nothing. The body
// has no limit of its own beyond the listener's; the set's `max` bounds
// the targets.

#include <optional>
#include <string>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/connections/push.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-store/connections.hpp"

namespace td::api::mgmt::connections {

// Where a set's targets come from. Push carries the connection's text.
struct TargetSetSource {
  enum class Kind { push, query, hosts, none };
  Kind kind = Kind::none;
  std::string connection;
};
TargetSetSource classify_target_set_source(const spec::TargetSource& source);

// "query" for a query source, "hosts" for every other that is no push.
std::string_view describe_target_set_source(const TargetSetSource& source);

// Kind other than inventory: 422 "targets.source" "connection <name> is of
// kind <kind>: targets are pushed through an inventory connection"; a
// disabled inventory: 409 "connection.disabled". The kind is tested first.
td::Result<void, ApiError> require_target_push_connection(
    const store::ConnectionRecord& connection);

// POST /api/v1/targets/{name}/push. Runs on the blocking pool.
common::HandlerAnswer push_targets(auth::TenantAuth& auth, std::string_view name,
                                   const PushQuery& query, const common::RawBody& body);

}  // namespace td::api::mgmt::connections
