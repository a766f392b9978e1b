#pragma once
// The change-set handlers, each run on the blocking pool inside one
// tenant transaction: a write commits with its audit event and announces
// itself afterwards.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/message.hpp"
#include "td-api/mgmt/change_sets/records.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/page.hpp"

namespace td::api::mgmt::change_sets {

using common::HandlerAnswer;

HandlerAnswer list_change_sets(auth::TenantAuth& auth, const ChangeSetListQuery& query,
                               const core::api::PageQuery& page);
HandlerAnswer create_change_set(auth::TenantAuth& auth, const CreateBody& body);
HandlerAnswer get_change_set(auth::TenantAuth& auth, std::string_view ref);
HandlerAnswer update_change_set(auth::TenantAuth& auth, std::string_view ref,
                                const http::Headers& headers, const UpdateBody& body);
HandlerAnswer list_change_set_files(auth::TenantAuth& auth, std::string_view ref,
                                    const ChangeSetFilesQuery& query);
HandlerAnswer update_change_set_files(auth::TenantAuth& auth, std::string_view ref,
                                      const FilesBody& body);

}  // namespace td::api::mgmt::change_sets
