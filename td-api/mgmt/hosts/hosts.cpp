/*
 * Answers the host routes for reading one host, listing hosts and forgetting one. Each handler
 * opens a tenant transaction, reads through it, commits and only then builds its response or
 * touches caches. Single hosts pass through find_host_by_id_or_name, which applies the read
 * policy, while the list filters in SQL and has the rows it got checked against the policies
 * again. Both ways describe a host to the policies through host_resource, so a change there
 * affects every decision made here. Errors travel up as ApiError values, and an early return
 * leaves before the commit.
 */
#include "td-api/mgmt/hosts/hosts.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/json/object.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-store/agents.hpp"
#include "td-store/credentials.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::mgmt::hosts {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;


}  // namespace

// An RFC 3339 text holds no character that JSON escapes, so adding the quotes by hand gives the
// same bytes as a JSON writer would.
std::string host_etag(core::Timestamp updated_at) {
  return common::json_text_etag("\"" + core::format_rfc3339(updated_at) + "\"");
}

// Must describe a host the same way as the overload for page rows; otherwise a host could show in
// the list and be refused when read alone, or the reverse.
authz::AuthzResource host_resource(const store::HostRecord& host) {
  return authz::AuthzResource::host(host.id, host.owner_team_id,
                                    render::labels_from_json(host.labels));
}

authz::AuthzResource host_resource(const store::HostPageRow& row) {
  return authz::AuthzResource::host(row.id, row.owner_team_id,
                                    render::labels_from_json(row.labels));
}

// Has three layers to unwrap: a database error, an empty optional when no row matches, and the
// record itself. Only a record that passes host_read leaves the function, so callers need no read
// check of their own.
td::Result<store::HostRecord, ApiError> find_host_by_id_or_name(store::Tx& tx,
                                                                const TenantAuth& auth,
                                                                std::string_view reference) {
  // The text's form picks the lookup. A text that parses as a UUID but matches no host ends in 404
  // and is not tried as a name.
  auto row = [&] {
    if (auto id = core::Uuid::parse(reference))
      return store::find_host_by_id(tx, auth.tenant_id(), *id);
    return store::find_host_by_name(tx, auth.tenant_id(), reference);
  }();
  if (!row) return std::unexpected(convert_db_error_to_api_error(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("host"));
  auto visible = auth::check_authz_allowed(auth, Action::host_read, host_resource(**row));
  // A failed policy evaluation is returned as its own error, apart from a denial, which looks like
  // a missing host.
  if (!visible) return std::unexpected(std::move(visible.error()));
  if (!*visible) return std::unexpected(make_not_found_error("host"));
  return std::move(**row);
}

// A team that is not among auth.teams gives the same empty result as no owner, so an empty slug
// does not prove that the host is unowned.
std::optional<std::string> owner_slug(const TenantAuth& auth,
                                      const std::optional<core::Uuid>& team) {
  if (!team) return std::nullopt;
  for (const auto& t : auth.teams)
    if (t.id == *team) return t.slug;
  return std::nullopt;
}

// Reads within the caller's transaction and leaves the commit to the caller. The host must already
// have passed the read check, as none is made here.
td::Result<api::HostDetail, ApiError> build_host_detail(store::Tx& tx, const TenantAuth& auth,
                                                        const store::HostRecord& host) {
  auto label_rows = db(store::list_host_label_sources(tx, auth.tenant_id(), host.id));
  if (!label_rows) return std::unexpected(std::move(label_rows.error()));
  auto agents = db(store::list_agent_instances_of_host(tx, auth.tenant_id(), host.id));
  if (!agents) return std::unexpected(std::move(agents.error()));

  api::HostDetail detail;
  detail.id = host.id;
  detail.name = host.name;
  detail.kind = host.kind;
  detail.availability = host.availability;
  detail.owner = owner_slug(auth, host.owner_team_id);
  detail.labels = host.labels;
  // Follows the team id and not the slug, so the source can be set while the owner slug is empty.
  if (host.owner_team_id) detail.owner_source = host.owner_source;

  // Null when the labels are not a JSON object; then no label row is marked effective.
  const auto* effective = host.labels.if_object();
  std::set<std::string> seen;
  for (auto& row : *label_rows) {
    auto source = core::enum_from_text<core::LabelSource>(row.source);
    // A source text the enum does not know fails the whole answer instead of dropping the row, so
    // a new source in the database needs its enum value first.
    if (!source) return std::unexpected(make_internal_error("unknown label source " + row.source));
    // True only for the first row of a key, so the order of the query's rows matters. This must
    // run before row.key is moved away below.
    bool first = seen.insert(row.key).second;
    const boost::json::value* held = effective ? effective->if_contains(row.key) : nullptr;
    // The first row must also agree with the stored labels. With rows env=prod, env=dev and labels
    // {"env":"prod"}, the first is marked and the second is not; with labels {"env":"dev"},
    // neither is.
    bool is_effective = first && held && held->is_string() && held->get_string() == row.value;
    detail.label_sources.push_back(
        {std::move(row.key), std::move(row.value), *source, is_effective});
  }

  std::vector<store::AgentPageRow> rows;
  rows.reserve(agents->size());
  for (auto& agent : *agents) {
    // Keeps the latest time over all agents. Agents never seen are skipped, so agents with none,
    // 10:00 and 09:00 give 10:00, and a host without seen agents keeps an empty value.
    if (agent.last_seen_at && (!detail.last_seen_at || *agent.last_seen_at > *detail.last_seen_at))
      detail.last_seen_at = agent.last_seen_at;
    store::AgentPageRow row;
    row.agent = std::move(agent);
    // Every row gets a copy of the same host fields, since the view loader takes agent rows that
    // carry their host's data with them.
    row.host_name = host.name;
    row.host_availability = host.availability;
    row.host_owner = host.owner_team_id;
    row.host_labels = host.labels;
    rows.push_back(std::move(row));
  }
  auto views = views::load_agent_instance_views(tx, auth, rows);
  if (!views) return std::unexpected(std::move(views.error()));
  detail.agents = std::move(*views);
  return detail;
}

api::Host host_from_list_row(const TenantAuth& auth, store::HostPageRow row) {
  api::Host host;
  host.id = row.id;
  host.name = std::move(row.name);
  host.kind = row.kind;
  host.availability = row.availability;
  host.owner = owner_slug(auth, row.owner_team_id);
  host.labels = std::move(row.labels);
  host.last_seen_at = row.last_seen_at;
  return host;
}

// The host and its details come from one transaction. The entity tag is made from the record that
// was read, not from a second lookup, so it belongs to the body it is sent with.
HandlerAnswer get_host(TenantAuth& auth, std::string_view reference) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto host = find_host_by_id_or_name(*tx, auth, reference);
  if (!host) return std::unexpected(std::move(host.error()));
  auto detail = build_host_detail(*tx, auth, *host);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::set_etag_header(common::json_record_response(*detail),
                                 host_etag(host->updated_at));
}

// Reads the selector, sort, cursor and kinds before opening a transaction, so malformed input is
// answered without one. The filter is then built up step by step and used for both the count and
// the page.
HandlerAnswer list_hosts(TenantAuth& auth, const api::HostListQuery& query,
                         const core::api::PageQuery& page) {
  auto read_selector = common::read_list_selector(query.selector);
  if (!read_selector) return std::unexpected(std::move(read_selector.error()));
  std::optional<core::Selector> selector = std::move(*read_selector);
  auto sort = store::resolve_host_sort_column(
      query.sort ? std::optional<std::string_view>(*query.sort) : std::nullopt);
  if (!sort) return std::unexpected(make_api_error_with_detail(400, "invalid_query", sort.error()));
  // This text goes into decoding the cursor here and into encoding the next one below; both need
  // the same form for a cursor to fit its sort.
  const std::string sort_text = common::format_sort_spec(*sort);
  auto cursor = common::decode_list_cursor_keys(page.cursor, sort_text);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto kinds = common::enum_list_texts<core::HostKind>(query.kind);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  const std::size_t size = core::api::page_size(page);

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto filter = common::start_host_query_filter<store::HostRowsTag>(auth, Action::host_read);
  if (selector) common::push_host_label_selector_sql(filter, *selector);
  common::push_text_search_filter(
      filter, query.q ? std::optional<std::string_view>(*query.q) : std::nullopt, {"h.name"});
  common::push_any_text_filter(filter, "h.kind::text", std::move(*kinds));

  api::HostPage answer;
  // Counted before the cursor condition is added, so the total covers all matching hosts on every
  // page and not just those still to come.
  auto total = db(store::count_host_page(*tx, filter));
  if (!total) return std::unexpected(std::move(total.error()));
  answer.total = *total;
  // The first page has no cursor and so no condition. Later pages continue after the sort key and
  // id of the last host shown; the id separates hosts with equal sort keys.
  if (*cursor) common::push_keyset_condition(filter, *sort, (*cursor)->key, (*cursor)->id);
  auto rows = db(store::list_host_page(*tx, filter, *sort,
                                       static_cast<std::int64_t>(common::fetch_limit(size))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // A row beyond the page size only proves that another page exists. With size 50 and 51 rows, the
  // last is dropped and the cursor points at the 50th; with exactly 50 rows there is no cursor.
  if (rows->size() > size) {
    rows->resize(size);
    answer.next_cursor =
        common::encode_page_cursor(sort_text, rows->back().sort_key, rows->back().id);
  }

  // Built while the rows are still whole, because the loop that fills the answer moves their
  // labels out.
  std::vector<authz::AuthzResource> resources;
  resources.reserve(rows->size());
  for (const auto& row : *rows) resources.push_back(host_resource(row));
  // A second check of the SQL filter's result against the policies. If it fails, the whole request
  // fails and no partial page is sent.
  if (auto seen = common::check_sql_filter_rows_by_cedar(auth, Action::host_read, resources); !seen)
    return std::unexpected(std::move(seen.error()));
  answer.items.reserve(rows->size());
  for (auto& row : *rows) answer.items.push_back(host_from_list_row(auth, std::move(row)));
  return common::json_record_response(answer);
}

// Does all database work in one transaction and the cache and event work after it, so nothing is
// announced for a host whose deletion did not commit.
td::Result<void, ApiError> forget_host(TenantAuth& auth, std::string_view reference) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto host = find_host_by_id_or_name(*tx, auth, reference);
  if (!host) return std::unexpected(std::move(host.error()));
  // The lookup has already hidden hosts the caller cannot read, so this check concerns callers who
  // can see the host but may lack the right to delete it.
  if (auto allowed = auth::authorize_or_forbid(auth, Action::host_delete, host_resource(*host));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Listed before the deletion, which takes the agents with it; their ids are still needed for
  // revoking, the audit entry and the cache.
  auto agents = db(store::list_agent_instances_of_host(*tx, auth.tenant_id(), host->id));
  if (!agents) return std::unexpected(std::move(agents.error()));
  boost::json::array agent_ids;
  // Keeps the ids for the eviction after the commit, as agent_ids is moved into the audit details.
  std::vector<core::Uuid> evicted;
  for (const auto& agent : *agents) {
    // Announced on the cache channel when the transaction commits.
    if (auto revoked = db(store::clear_credential_hash(*tx, store::CredentialOwner::agent_instance,
                                                       auth.tenant_id(), agent.id));
        !revoked)
      return std::unexpected(std::move(revoked.error()));
    agent_ids.emplace_back(agent.id.to_string());
    evicted.push_back(agent.id);
  }
  if (auto deleted = db(store::delete_host(*tx, auth.tenant_id(), host->id)); !deleted)
    return std::unexpected(std::move(deleted.error()));
  if (auto notified = db(store::notify_reconcile(*tx, auth.tenant_id())); !notified)
    return std::unexpected(std::move(notified.error()));
  boost::json::object details;
  // The audit entry keeps the name because the host's row is gone once this commits.
  details["name"] = host->name;
  details["agents"] = std::move(agent_ids);
  // Takes over the transaction and commits it together with the audit entry, so tx must not be
  // used after this.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "host.forget", "host",
                                                     host->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Evicting before the commit would let a concurrent request read the old row and fill the cache
  // again.
  for (const auto& id : evicted) agent::evict_agent_cache_entries(*auth.state, id);
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), "agents", "host.forgotten",
                                   host->id);
  return {};
}

}  // namespace td::api::mgmt::hosts
