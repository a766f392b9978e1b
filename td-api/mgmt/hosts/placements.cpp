/*
 * Runs the placement computation, then turns its plans into an answer that names picked hosts only
 * where the caller may read them. Picks and stored names meet on a lower-cased name: the handler
 * lowers the picks for the SQL match against name_folded, and the map that build_placements_answer
 * looks up is keyed the same way. Host rows pass the SQL read filter first and a Cedar check
 * second, before any name reaches the answer.
 */
#include "td-api/mgmt/hosts/placements.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/hosts/hosts.hpp"
#include "td-core/api/page.hpp"
#include "td-core/text.hpp"
#include "td-store/inventory.hpp"

namespace td::api::mgmt::hosts {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// Folds only A to Z and leaves other bytes as they are, so "WEB-01" becomes "web-01" while
// accented letters keep their case. Picks and map keys must both go through it, or the lookup
// misses.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Sorting comes first because std::unique drops only adjacent duplicates. The comparison is by
// byte, so "WEB-01" and "web-01" would stay two names here.
std::vector<std::string> collect_picked_host_names(
    const std::vector<render::PlacementPlan>& plans) {
  std::vector<std::string> names;
  for (const auto& plan : plans)
    for (const auto& group : plan.groups)
      names.insert(names.end(), group.picked.begin(), group.picked.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The keys of `stored` must already be lower case. Since counts come from the plan, a group may
// show a count of 3 beside a single host.
std::vector<api::PlacementStatus> build_placements_answer(
    const std::vector<render::PlacementPlan>& plans,
    const std::map<std::string, std::string>& stored) {
  std::vector<api::PlacementStatus> out;
  out.reserve(plans.size());
  for (const auto& plan : plans) {
    api::PlacementStatus status;
    status.name = plan.name;
    status.owner = plan.owner;
    boost::json::object label;
    for (const auto& [key, value] : plan.label) label[key] = value;
    status.label = std::move(label);
    for (const auto& group : plan.groups) {
      api::PlacementGroup shown;
      shown.spread_value = group.spread_value;
      shown.count = group.wanted;
      shown.candidates = static_cast<std::int64_t>(group.eligible);
      for (const auto& name : group.picked)
        if (auto found = stored.find(ascii_lower(name)); found != stored.end())
          shown.hosts.push_back(found->second);
      status.groups.push_back(std::move(shown));
    }
    out.push_back(std::move(status));
  }
  return out;
}

HandlerAnswer list_placements(TenantAuth& auth, const PlacementService& service) {
  // Opened before the computation, so a failure here ends the request before any picks are
  // committed.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto plans = db(service.run(auth.state->db, auth.tenant_id()));
  if (!plans) return std::unexpected(std::move(plans.error()));
  const auto names = collect_picked_host_names(*plans);
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (const auto& name : names) lowered.push_back(ascii_lower(name));

  auto query = common::start_host_query_filter<store::HostRowsTag>(auth, Action::host_read);
  query.where("h.name_folded = ANY({}::text[])", lowered);
  auto sort = store::resolve_host_sort_column(std::nullopt);
  if (!sort) return std::unexpected(make_internal_error(sort.error()));
  // One more than the number of names keeps the limit at 1 rather than 0 when nothing was picked.
  auto rows =
      db(store::list_host_page(*tx, query, *sort, static_cast<std::int64_t>(names.size()) + 1));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  std::vector<authz::AuthzResource> resources;
  resources.reserve(rows->size());
  for (const auto& row : *rows) resources.push_back(host_resource(row));
  if (auto seen = common::check_sql_filter_rows_by_cedar(auth, Action::host_read, resources); !seen)
    return std::unexpected(std::move(seen.error()));
  std::map<std::string, std::string> stored;
  for (const auto& row : *rows) stored.emplace(ascii_lower(row.name), row.name);
  core::api::ItemList<api::PlacementStatus> answer;
  answer.items = build_placements_answer(*plans, stored);
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::hosts
