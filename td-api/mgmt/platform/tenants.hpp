#pragma once
// The platform administrators' tenant API and the platform audit log:
// every operation runs the platform context first, then its own inputs,
// then one platform-scoped transaction that commits before the answer.
// Changes write their platform audit event in that transaction.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/platform.hpp"
#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-store/audit.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::platform {

// GET/PATCH/DELETE /api/v1/platform/tenants[/{id}] and
// GET /api/v1/platform/audit/events, tag "platform".
http::Router platform_routes(std::shared_ptr<state::AppState> state);

// 1 to 32 bytes of a-z, 0-9 and "-", beginning and ending with a letter or
// digit; else 422 tenant.invalid_slug.
td::Result<void, ApiError> check_tenant_slug(std::string_view slug);

// The stored limits (an object, else {}) with the patch applied in its key
// order (null removes a key), then checked as a whole: only agents,
// object_bytes, chat_bytes and api_rate, each a limit value of zero or
// more; else 422 tenant.invalid_limits.
td::Result<boost::json::object, ApiError> merge_tenant_limits(const boost::json::value& stored,
                                                              const boost::json::object& patch);

// The search text as an ILIKE pattern matching it literally anywhere.
std::string tenant_search_pattern(std::string_view q);

// A platform audit event of the caller: actor kind "user", its user id,
// the request's id and client address.
store::NewAuditEvent build_platform_audit_record(const auth::PlatformAuth& auth,
                                                 std::string_view action,
                                                 std::string_view object_kind,
                                                 const core::Uuid& object_id,
                                                 boost::json::value details);

}  // namespace td::api::mgmt::platform
