#pragma once
// The Tests of the spec at the released or the latest revision, read from
// the parsed spec tree of that revision (never from a table): the list,
// one Test with its monitors and newest runs, and a test's history per
// environment and day. Also the recording import, which reads nothing.

#include <cstdint>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/tests.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::tests {

struct RevisionTree {
  std::int64_t revision = 0;
  render::SharedSpecTree tree;  // never null
};

// The tree of the revision released to the taldrin-agent hosts.
td::Result<RevisionTree, ApiError> read_release_tree(store::Tx& tx, const auth::TenantAuth& auth);
// "latest": the head revision; otherwise the release.
td::Result<RevisionTree, ApiError> read_revision_tree(store::Tx& tx, const auth::TenantAuth& auth,
                                                      std::optional<api::TestRevision> choice);

common::HandlerAnswer list_tests(auth::TenantAuth& auth, const api::TestListQuery& query,
                                 const api::TestRevisionQuery& revision,
                                 const core::api::PageQuery& page);
common::HandlerAnswer get_test(auth::TenantAuth& auth, std::string_view name,
                               const api::TestRevisionQuery& revision);
common::HandlerAnswer get_test_history(auth::TenantAuth& auth, std::string_view name,
                                       const api::TestHistoryQuery& query);
// Stores nothing.
common::HandlerAnswer import_chrome_recording(const api::ChromeImportBody& body);

}  // namespace td::api::mgmt::tests
