#pragma once
// Target sets as the management API shows them: the Targets objects of the
// head revision with their current version, the uses that read them and,
// for callers who may run connections, their newest and held runs; one set
// with a filtered page of its current targets; its kept versions, one
// version, the difference of two versions by key, and its runs. Pushes are
// the connections API's (td-api/mgmt/connections/target_push.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/record/describe.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/targets.hpp"

namespace td::api::mgmt::targets {

// The query of a version diff.
struct DiffQuery {
  std::optional<std::int32_t> against;
  static constexpr auto describe() {
    return core::record<DiffQuery>("TargetDiffQuery", {}, core::field("against", &DiffQuery::against));
  }
};

// A set's definition in a spec tree.
struct TargetSetDefinition {
  std::string name;
  std::string owner;
  std::string path;
  const spec::Targets* spec = nullptr;
};

// Set name -> "<layer>/<use>" of every use whose `with` entry names the set
// by a `targets` text member; layers in path order, uses by name.
using TargetSetUses = std::map<std::string, std::vector<std::string>, std::less<>>;
TargetSetUses collect_target_set_uses(const spec::SpecTree& tree);

// "hosts" (no connection, or a hosts selector), "query" (an object to
// read) or "push", with the connection for the last two.
std::pair<std::string, std::optional<std::string>> resolve_target_source(
    const spec::TargetSource& source);

std::vector<TargetSetDefinition> collect_target_set_definitions(const spec::SpecTree& tree);
// 404 "target set not found".
td::Result<TargetSetDefinition, ApiError> find_target_set_definition(const spec::SpecTree& tree,
                                                                     std::string_view name);

// `q` lower-cased: in the key, address or name as stored, or in an
// attribute value lower-cased.
bool target_matches_query(const store::Endpoint& target, std::string_view lowered_q);

// The JSON forms.
boost::json::object target_json(const store::Endpoint& target);
boost::json::object target_set_version_json(const store::TargetSetVersion& version);

// The differences from `earlier` to `later` by key, keys in byte order (a
// key given twice in one list counts by its last occurrence).
struct TargetDiffLists {
  std::vector<store::Endpoint> added;
  std::vector<store::Endpoint> removed;
  std::vector<std::pair<store::Endpoint, store::Endpoint>> changed;  // before, after
};
TargetDiffLists diff_targets(const std::vector<store::Endpoint>& earlier,
                             const std::vector<store::Endpoint>& later);

// The target-set page: 500 without a limit, 0 counts as 1, at most 5000.
std::size_t target_page_limit(const std::optional<std::uint64_t>& limit);

common::HandlerAnswer list_target_sets(auth::TenantAuth& auth);
common::HandlerAnswer get_target_set(auth::TenantAuth& auth, std::string_view name,
                                     const api::TargetSetQuery& query);
common::HandlerAnswer list_target_set_versions(auth::TenantAuth& auth, std::string_view name);
common::HandlerAnswer get_target_set_version(auth::TenantAuth& auth, std::string_view name,
                                             std::int32_t version);
common::HandlerAnswer diff_target_set_versions(auth::TenantAuth& auth, std::string_view name,
                                               std::int32_t version, const DiffQuery& query);
common::HandlerAnswer list_target_set_runs(auth::TenantAuth& auth, std::string_view name);

}  // namespace td::api::mgmt::targets
