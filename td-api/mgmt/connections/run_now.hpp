#pragma once
// Running a pulled connection now rather than at its next scheduled run:
// the request only queues the operation "connection.run" (or answers the
// one of that connection already queued or running); a worker performs
// the run through the kind's driver. Inventories run on each push, and
// Grafana Cloud connections only once they manage something.

#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/types/connection.hpp"

namespace td::api::mgmt::connections {

bool can_run_now(core::ConnectionKind kind, const boost::json::value& config);

// 202 with the operation and its Location.
common::HandlerAnswer run_connection(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::connections
