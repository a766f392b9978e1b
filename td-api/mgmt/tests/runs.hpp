#pragma once
// The kept runs of tests: a test's runs page by page, one run with the
// script it ran, and the content of one evidence item. Runs are matched to
// a Test by name only, so the runs of a test that left the spec stay
// readable.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/message.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/tests.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::mgmt::tests {

// The TestRun record of a run and its evidence rows (in index order).
boost::json::object test_run_json(const store::TestRunListRow& row,
                                  const std::vector<store::TestEvidence>& evidence);

// The run of the tenant under that id (any UUID text form); 404 "test run
// not found" for other texts and for runs of other tenants.
td::Result<store::TestRunListRow, ApiError> load_test_run(store::Tx& tx,
                                                          const auth::TenantAuth& auth,
                                                          std::string_view id);

// One page of the runs the filter picks (its test or monitor name), with
// the query's runner, result and trigger, newest first.
common::HandlerAnswer list_runs_page(auth::TenantAuth& auth, store::TestRunListFilter filter,
                                     const api::TestRunsQuery& query,
                                     const core::api::PageQuery& page);
common::HandlerAnswer list_test_runs(auth::TenantAuth& auth, std::string_view name,
                                     const api::TestRunsQuery& filter,
                                     const core::api::PageQuery& page);
common::HandlerAnswer get_test_run(auth::TenantAuth& auth, std::string_view id);
common::HandlerAnswer get_test_evidence(auth::TenantAuth& auth, std::string_view id,
                                        std::string_view idx, const http::Headers& headers);

// The one byte range of a Range header for content of `length` bytes:
// none is the whole content, an unsatisfiable range is an error.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
struct Unsatisfiable {
  friend bool operator==(const Unsatisfiable&, const Unsatisfiable&) = default;
};
td::Result<std::optional<ByteRange>, Unsatisfiable> parse_byte_range(
    std::optional<std::string_view> header, std::uint64_t length);

}  // namespace td::api::mgmt::tests
