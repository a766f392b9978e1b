#pragma once
// The Tests of the spec at the released or the latest revision, read from
// the parsed spec tree of that revision (never from a table): the list,
// one Test with its monitors and newest runs, and a test's history per
// environment and day. Also the recording import, which reads nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-api/mgmt/tests/list_index.hpp"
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

// One page of the tree's Tests in name order, after the name `after`:
// `q` (trimmed, case not minded) in the name or the description, `owner`
// exactly; each item names the Monitors of its Test. The list answer's
// JSON text and the number of its items.
struct TestListPage {
  std::string body;
  std::size_t items = 0;
};
TestListPage list_indexed_tests(const TestListIndex& index, std::int64_t revision,
                                const api::TestListQuery& query,
                                const std::optional<std::string>& after, std::size_t size);
// The same over the tree's cached index.
TestListPage list_tree_tests(const render::SharedSpecTree& tree, std::int64_t revision,
                             const api::TestListQuery& query,
                             const std::optional<std::string>& after, std::size_t size);

// The app a desktop Test drives, when it names or resolves one.
std::optional<std::string> test_app(const td::spec::Test& test);
// The summary of a Test: its list item, which its detail extends.
boost::json::object test_summary_json(const td::spec::SpecObjectFile& file,
                                      const td::spec::Test& test, boost::json::array monitors,
                                      std::int64_t revision);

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
