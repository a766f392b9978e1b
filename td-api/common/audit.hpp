#pragma once
// The last steps of a management request that changes a tenant: the
// request's audit event is appended to the tenant's hash chain in the
// handler's own transaction, which is then committed, so the change and
// its record last together or not at all; only after that commit is the
// change announced to every replica on the channel "td_events".
//
//   auto done = co_await record_audit_event(std::move(tx), auth, "host.forget",
//                                           "host", host_id, std::move(details));
//   if (!done) co_return std::unexpected(done.error());
//   co_await publish_tenant_event(*auth.state, auth.tenant_id(), "agents",
//                                 "host.forgotten", host_id);

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::common {

inline constexpr std::string_view CHANGE_EVENT_CHANNEL = "td_events";

using AuditResult = td::Result<void, ApiError>;

// Takes the transaction over and always ends it: committed with the
// appended event, or rolled back on any failure (the store error as its
// API answer).
AuditResult append_audit_and_commit(store::Tx tx, const auth::TenantAuth& auth,
                                    std::string_view action, std::string_view object_kind,
                                    const core::Uuid& object_id, boost::json::value details);

// The same from a handler: the work runs on the blocking pool.
boost::asio::awaitable<AuditResult> record_audit_event(store::Tx tx, const auth::TenantAuth& auth,
                                                       std::string_view action,
                                                       std::string_view object_kind,
                                                       const core::Uuid& object_id,
                                                       boost::json::value details);

// {"tenant","topic","kind","id","ts"} as compact JSON; ts in UTC with six
// fraction digits.
std::string change_event_payload(const core::Uuid& tenant_id, std::string_view topic,
                                 std::string_view kind, const core::Uuid& object_id,
                                 core::Timestamp ts);
std::string change_event_payload(const core::Uuid& tenant_id, std::string_view topic,
                                 std::string_view kind, std::string_view object_id,
                                 core::Timestamp ts);

// Announces a committed change on a pooled session outside any request
// transaction. A notification that cannot be sent is dropped: the
// request's answer does not depend on it.
void publish_tenant_event_now(const state::AppState& state, const core::Uuid& tenant_id,
                              std::string_view topic, std::string_view kind,
                              const core::Uuid& object_id);
// The same for an object known by its name (a Secret).
void publish_tenant_event_now(const state::AppState& state, const core::Uuid& tenant_id,
                              std::string_view topic, std::string_view kind,
                              std::string_view object_id);
// Announces a change with the transaction that makes it: the notification
// goes with COMMIT, in its round trip, and out only when the transaction
// commits, so it needs no session of its own and cannot be lost to a
// pool that has none free.
void publish_tenant_event_at_commit(store::Tx& tx, const core::Uuid& tenant_id,
                                    std::string_view topic, std::string_view kind,
                                    const core::Uuid& object_id);
boost::asio::awaitable<void> publish_tenant_event(const state::AppState& state,
                                                  const core::Uuid& tenant_id,
                                                  std::string_view topic, std::string_view kind,
                                                  const core::Uuid& object_id);

}  // namespace td::api::common
