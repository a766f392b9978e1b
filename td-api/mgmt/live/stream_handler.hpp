#pragma once
// GET /api/v1/live-views/{id}/stream: the handshake (access, the first
// extension, the first look) and the stream's work against the database.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/live/frame_cache.hpp"
#include "td-api/mgmt/live/stream.hpp"
#include "td-core/uuid.hpp"

namespace td::api::mgmt::live {

// The stream's looks, pictures, extensions and re-checks, each in a short
// transaction of its own on the blocking pool.
std::shared_ptr<LiveViewSource> database_live_view_source(auth::TenantAuth auth,
                                                          const core::Uuid& view_id,
                                                          LiveFrameCache& cache);

boost::asio::awaitable<common::HandlerAnswer> stream_live_view(auth::TenantAuth auth,
                                                               core::Uuid view_id);

}  // namespace td::api::mgmt::live
