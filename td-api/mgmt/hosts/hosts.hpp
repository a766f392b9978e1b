#pragma once
// The tenant's hosts as the management API shows them: one host addressed
// by id or name with its labels by source and its agents, the filtered
// list, and forgetting a host. A host the caller may not read is answered
// like one that does not exist (404 "host not found").
//
// A host's entity tag is host_etag of its updated_at: every change of the
// host moves updated_at, and heartbeats of its agents do not, so an
// If-Match taken from a read keeps matching while the host is unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-authz/engine.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/result.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::hosts {

// 24 lower-case hex digits of the SHA-256 of the timestamp as the JSON
// writer writes it (quotes included).
std::string host_etag(core::Timestamp updated_at);

// The host as the policies see it: id, owner team, the text members of its
// effective labels.
authz::AuthzResource host_resource(const store::HostRecord& host);
authz::AuthzResource host_resource(const store::HostPageRow& row);

// The tenant's host by id (a text that reads as a UUID is never a name) or
// by name in any letter case, when the caller may read it; else 404.
td::Result<store::HostRecord, ApiError> find_host_by_id_or_name(store::Tx& tx,
                                                                const auth::TenantAuth& auth,
                                                                std::string_view reference);

// The host with its label rows (the effective one of each key marked) and
// its agents' records.
td::Result<api::HostDetail, ApiError> build_host_detail(store::Tx& tx, const auth::TenantAuth& auth,
                                                        const store::HostRecord& host);

// The owner team's slug among the tenant context's teams; none otherwise.
std::optional<std::string> owner_slug(const auth::TenantAuth& auth,
                                      const std::optional<core::Uuid>& team);

api::Host host_from_list_row(const auth::TenantAuth& auth, store::HostPageRow row);

common::HandlerAnswer get_host(auth::TenantAuth& auth, std::string_view reference);

common::HandlerAnswer list_hosts(auth::TenantAuth& auth, const api::HostListQuery& query,
                                 const core::api::PageQuery& page);

// Forgets the host: its agents' credentials revoked (each announced on the
// cache channel at commit), the host deleted with its labels and agents,
// audited as "host.forget"; after the commit the agents' cached lookups are
// dropped and "host.forgotten" is published.
td::Result<void, ApiError> forget_host(auth::TenantAuth& auth, std::string_view reference);

}  // namespace td::api::mgmt::hosts
