#pragma once
// Finding the connection a route's `{id}` names ("Connection uuid or
// name."), with its row locked when the handler changes it, and building
// the view every answer shows of a connection.

#include <span>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/mgmt/connections/records.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::connections {

// A text in any standard UUID form is looked up as an id only, any other
// text as a name. With `for_update` the row stays locked until the
// transaction ends, and the kind's own change lock is taken after it.
// 404 "not_found" "connection not found" when nothing matches.
td::Result<store::ConnectionRecord, ApiError> load_connection_by_name(store::Tx& tx,
                                                                      const core::Uuid& tenant_id,
                                                                      std::string_view text,
                                                                      bool for_update);

// The view of one connection; `runs` are rows read for the whole tenant
// (every held run and each connection's newest), of which the
// connection's own are used.
td::Result<ConnectionView, ApiError> build_connection_view(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ConnectionRecord& connection,
    std::span<const store::ConnectionRunRecord> runs);

// The same, reading the runs itself.
td::Result<ConnectionView, ApiError> load_connection_view(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ConnectionRecord& connection);

}  // namespace td::api::mgmt::connections
