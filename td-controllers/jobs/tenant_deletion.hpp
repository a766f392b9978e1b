#pragma once
// Tenant deletion, the last stage of a "tenant.delete" operation: in one
// platform transaction, queue the tenant's blob prefix for deletion, purge
// every row of the tenant (with the service users that were members of it
// and of no other tenant), and append "tenant.delete" to the platform
// audit chain; after the commit, drop the tenant's cached data keys. A
// tenant that is already gone deletes nothing and is still audited.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/telemetry/store.hpp"
#include "td-controllers/context.hpp"
#include "td-store/operations.hpp"

namespace td::controllers {

inline constexpr std::string_view TENANT_DELETE_KIND = "tenant.delete";

// The problem object of a failed deletion (status 500, code "internal").
boost::json::value tenant_deletion_error(std::string_view message);

// Blocking: the whole deletion on the calling thread.
store::OperationOutcome delete_tenant_now(ControllerContext& context,
                                          const store::ClaimedOperation& operation);

boost::asio::awaitable<store::OperationOutcome> run_tenant_deletion(
    ControllerContext& context, const store::ClaimedOperation& operation);

// The handler of "tenant.delete": with a telemetry store, the tenant's
// series are deleted there first; when the store fails, the operation fails
// (503 "telemetry.unavailable") and the tenant's rows stay for the next
// try. Then the deletion above.
boost::asio::awaitable<store::OperationOutcome> purge_tenant_telemetry(
    std::shared_ptr<const api::telemetry::TelemetryStore> telemetry, ControllerContext& context,
    const store::ClaimedOperation& operation);

}  // namespace td::controllers
