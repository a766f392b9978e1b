#pragma once
// Environments of the head revision: the list with the Suites and Monitors
// that name each one, and one environment with its values (secrets as
// references only), the online runners its selector matches and the Tests
// that declare one of its value names.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/describe.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::mgmt::targets {

struct EnvironmentListQuery {
  std::optional<std::string> q;
  std::optional<std::string> owner;
  static constexpr auto describe() {
    return core::record<EnvironmentListQuery>("EnvironmentListQuery", {},
                                              core::field("q", &EnvironmentListQuery::q),
                                              core::field("owner", &EnvironmentListQuery::owner));
  }
};

// The summary of the Environment object `file` at `revision`.
boost::json::object environment_summary_json(const spec::SpecTree& tree,
                                             const spec::SpecObjectFile& file,
                                             std::int64_t revision);

common::HandlerAnswer list_environments(auth::TenantAuth& auth, const EnvironmentListQuery& query,
                                        const core::api::PageQuery& page);
common::HandlerAnswer get_environment(auth::TenantAuth& auth, std::string_view name);

}  // namespace td::api::mgmt::targets
