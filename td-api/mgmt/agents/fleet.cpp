/*
 * Answers the reads that span the whole fleet: the paged list, the facet counts, the grouped
 * summary and the state history. Each opens one tenant transaction, starts a query that holds the
 * caller's `host_read` conditions, adds the request's filters where it has them, runs the store's
 * statements and commits before the answer is returned. An error on the way returns at once,
 * without a commit. The query object collects conditions and bound parameters as it goes, so the
 * order in which it is extended and used matters.
 */
#include "td-api/mgmt/agents/fleet.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/agent_instance.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-store/agents_status.hpp"

namespace td::api::mgmt::agents {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// In the order of the list's filters and of the facet statement.
constexpr std::array<std::string_view, store::agent_facet_count> FACET_NAMES = {"kind",
                                                                                "health",
                                                                                "sync",
                                                                                "sync_reason",
                                                                                "version",
                                                                                "desired_revision",
                                                                                "applied_revision",
                                                                                "pending_approval"};

// The commit comes first, so a commit that fails is reported as an error and never hidden behind a
// successful answer.
HandlerAnswer commit_and_answer(store::Tx& tx, const auto& record) {
  if (auto done = db(tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(record);
}

// The list's conditions beyond the caller's visibility: selector and free
// text added, the per-field filters bound and handed back.
td::Result<common::AgentFilterConditions, ApiError> filter_conditions(
    const api::AgentFilterQuery& filter, store::AgentQuery& query) {
  if (auto done = common::parse_host_name_selector(filter, query); !done)
    return std::unexpected(std::move(done.error()));
  // The field conditions are returned apart from the query because the callers differ: the list
  // adds them all, while the facet statement needs them one by one to leave out a field's own
  // filter.
  return common::agent_list_column_sql(filter, query);
}

}  // namespace

HandlerAnswer list_agents(TenantAuth& auth, const api::AgentSortQuery& sort_query,
                          const api::AgentFilterQuery& filter, const core::api::PageQuery& page) {
  auto sort = store::resolve_agent_sort_column(
      sort_query.sort ? std::optional<std::string_view>(*sort_query.sort) : std::nullopt);
  if (!sort) return std::unexpected(make_api_error_with_detail(400, "invalid_query", sort.error()));
  // The same text goes into the cursor when it is made and into its decoding here, which ties a
  // cursor to the sort order whose key it carries.
  const std::string sort_text = common::format_sort_spec(*sort);
  auto cursor = common::decode_list_cursor_keys(page.cursor, sort_text);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::size_t size = core::api::page_size(page);

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, Action::host_read);
  auto fields = filter_conditions(filter, query);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // An empty entry stands for a field the request does not filter by.
  for (auto& condition : *fields)
    if (condition) query.where_assembled(std::move(*condition));

  api::AgentInstancePage answer;
  // The total must be counted before the cursor's condition joins the query. Otherwise it would
  // shrink from page to page: with 120 matches and pages of 50, the second page would report 70.
  auto total = db(store::count_agent_page(*tx, query));
  if (!total) return std::unexpected(std::move(total.error()));
  answer.total = *total;
  if (*cursor) common::push_keyset_condition(query, *sort, (*cursor)->key, (*cursor)->id);
  auto rows = db(store::query_agent_page(*tx, *sort, query,
                                         static_cast<std::int64_t>(common::fetch_limit(size))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A row beyond the page size proves that another page follows. With a size of 50 and 51 rows,
  // the last is dropped and the cursor is made from the 50th, so the next page starts right after
  // it; with exactly 50 rows there is no cursor. The resize must come before `back()` is read.
  if (rows->size() > size) {
    rows->resize(size);
    answer.next_cursor =
        common::encode_page_cursor(sort_text, rows->back().sort_key, rows->back().agent.id);
  }

  std::vector<authz::AuthzResource> hosts;
  hosts.reserve(rows->size());
  for (const auto& row : *rows) hosts.push_back(views::agent_host_resource(row));
  // The rows were chosen by SQL conditions; their hosts are now checked against the Cedar policies
  // as well. A failed check fails the whole request instead of quietly shortening the page, which
  // would no longer agree with the total.
  if (auto seen = common::check_sql_filter_rows_by_cedar(auth, Action::host_read, hosts); !seen)
    return std::unexpected(std::move(seen.error()));

  // The views are loaded within the same transaction, so this has to happen before the commit.
  auto items = views::load_agent_instance_views(*tx, auth, *rows);
  if (!items) return std::unexpected(std::move(items.error()));
  answer.items = std::move(*items);
  return commit_and_answer(*tx, answer);
}

// Turns the rows of one statement with several groupings into a sorted list per field. A list's
// index is the field's position in FACET_NAMES.
std::vector<std::vector<api::FacetValue>> collect_facet_values(
    const std::vector<store::AgentFacetRow>& rows) {
  std::vector<std::vector<api::FacetValue>> out(store::agent_facet_count);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < store::agent_facet_count; ++i) {
      // As in SQL's GROUPING, the first field is the highest bit, and a set bit means the row is
      // not grouped by that field. With eight fields, `health` at index 1 is bit 6, so a row
      // grouped by health alone has 255 - 64 = 191.
      const int bit = static_cast<int>(store::agent_facet_count - 1 - i);
      if ((row.grouping >> bit) & 1) continue;
      // A null value means the agents have none for this field, such as no reason for being out of
      // sync; they get no entry.
      if (i >= row.values.size() || !row.values[i] || i >= row.counts.size()) continue;
      // Each field has its own count in the row. One below 1 means no agent with this value
      // matches the other filters, so it is not offered as a choice.
      if (row.counts[i] < 1) continue;
      out[i].push_back({*row.values[i], row.counts[i]});
    }
  }
  for (auto& values : out) {
    std::sort(values.begin(), values.end(), [](const api::FacetValue& a, const api::FacetValue& b) {
      // Ties are broken by value because std::sort does not keep the order of equal elements.
      // Counts b 5, a 5, c 9 come out as c, a, b.
      if (a.count != b.count) return a.count > b.count;
      return a.value < b.value;
    });
  }
  return out;
}

HandlerAnswer list_agent_facets(TenantAuth& auth, const api::AgentFilterQuery& filter) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, Action::host_read);
  auto fields = filter_conditions(filter, query);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The field conditions are passed beside the query and not added to it; once added, a field's
  // own filter would hide its other values.
  auto rows = db(store::count_agent_facets(*tx, query, *fields));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto lists = collect_facet_values(*rows);
  api::AgentFacets answer;
  // Each name is entered even when its list is empty, so clients find the same fields in each
  // answer.
  for (std::size_t i = 0; i < store::agent_facet_count; ++i)
    answer.facets.emplace(std::string(FACET_NAMES[i]), std::move(lists[i]));
  return commit_and_answer(*tx, answer);
}

namespace {

// The agent fields a summary groups by, before host label keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> GROUP_FIELDS = {{
    {"health", "a.health::text"},
    {"sync", "a.sync::text"},
    {"kind", "a.kind::text"},
    {"version", "a.version"},
    {"desired_revision", "a.desired_revision_id::text"},
    {"applied_revision", "a.applied_revision_id::text"},
}};

}  // namespace

HandlerAnswer agent_summary(TenantAuth& auth, const api::AgentSummaryQuery& request) {
  // The selector is parsed before the transaction opens, so a malformed one costs no database
  // work.
  auto read_selector = common::read_list_selector(request.selector);
  if (!read_selector) return std::unexpected(std::move(read_selector.error()));
  std::optional<core::Selector> selector = std::move(*read_selector);

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, Action::host_read);
  if (selector) common::push_host_label_selector_sql(query, *selector);
  // A filter that holds just the kind reuses the list's parsing and binding for it; the other
  // entries of the result stay unused.
  api::AgentFilterQuery kinds;
  kinds.kind = request.kind;
  auto fields = common::agent_list_column_sql(kinds, query);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto& kind = (*fields)[static_cast<std::size_t>(common::AgentFilterField::kind)])
    query.where_assembled(std::move(*kind));

  // Label keys are bound on the grouping statement's copy only.
  store::AgentQuery grouped = query;
  // The two lists run in parallel: the value of `expressions[i]` comes back as `row.key[i]` and is
  // named by `pieces[i]`. Each loop pass must therefore append to both or return.
  std::vector<std::string> pieces;
  std::vector<std::string> expressions;
  const std::string group_by = request.group_by.value_or("");
  for (std::string_view piece : common::comma_pieces(group_by)) {
    // Agent fields win over labels of the same name. `version` groups by the agent's version,
    // while `label.version` does not match the table and reaches the host label `version`.
    auto field = std::find_if(GROUP_FIELDS.begin(), GROUP_FIELDS.end(),
                              [&](const auto& entry) { return entry.first == piece; });
    if (field != GROUP_FIELDS.end()) {
      expressions.emplace_back(field->second);
    } else {
      std::string_view key = piece;
      if (key.starts_with("label.")) key.remove_prefix(6);
      if (!core::validate_label_key(key))
        return std::unexpected(make_api_error_with_detail(
            400, "invalid_query", "unknown group_by key " + std::string(piece)));
      // The label key is bound as a parameter, never pasted into the SQL text; the other
      // expressions are constants from GROUP_FIELDS. The cast to text makes `->>` look up a key
      // and not an array index. A host without the label yields null.
      expressions.push_back("(h.labels ->> " + grouped.bind(store::Param(std::string(key))) +
                            "::text)");
    }
    // The piece is kept as the caller wrote it, `label.` included, so the answer's keys match the
    // request.
    pieces.emplace_back(piece);
  }

  api::AgentSummary answer;
  auto total = db(store::count_agent_page(*tx, query));
  if (!total) return std::unexpected(std::move(total.error()));
  answer.total = *total;
  auto groups = db(store::group_agent_page(*tx, grouped, expressions));
  if (!groups) return std::unexpected(std::move(groups.error()));
  for (auto& row : *groups) {
    api::AgentGroup group;
    for (std::size_t i = 0; i < pieces.size() && i < row.key.size(); ++i)
      group.key.emplace(pieces[i], std::move(row.key[i]));
    group.count = row.count;
    answer.groups.push_back(std::move(group));
  }
  return commit_and_answer(*tx, answer);
}

HistoryWindow history_window(std::int64_t now_seconds, std::int64_t hours,
                             std::uint64_t retention_seconds) {
  // Retention is counted in whole days, at least one: 12 hours gives 0 and is raised to 1. The cap
  // is applied while the number is still unsigned, so a huge retention neither turns negative in
  // the cast nor overflows when multiplied back into seconds.
  const std::int64_t retention_days = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::min<std::uint64_t>(retention_seconds / 86'400, 1'000'000)));
  // The window is the shorter of retention and request. For 168 hours with 3 days of retention it
  // is min(259200, 604800) = 259200 seconds, which gives a step of 1800.
  const std::int64_t window = std::min(retention_days * 86'400, hours * 3'600);
  const std::int64_t step = std::max<std::int64_t>(1, window / 144);
  return {now_seconds - 144 * step, now_seconds, step};
}

HandlerAnswer agent_history(TenantAuth& auth, const api::AgentHistoryQuery& request) {
  const std::int64_t hours = request.hours.value_or(24);
  // Just these windows and fields are accepted, and the check precedes the transaction. The
  // windows are whole days, so dividing them by 144 leaves no remainder; 24 hours gives a step of
  // 600 seconds.
  if ((hours != 24 && hours != 72 && hours != 168) ||
      (request.field_name != "health" && request.field_name != "sync"))
    return std::unexpected(make_api_error(
        400, "invalid_query", "field must be health or sync; hours must be 24, 72 or 168"));

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The retention setting is read from the tenant's head spec tree, since status events older than
  // that cannot back a sample.
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, auth.tenant_id());
  if (!head) return std::unexpected(problem_from_service_error(ServiceError(head.error())));
  const auto retention =
      spec::retention_status_events_after(views::find_retention_settings(*head->tree));
  // Whole seconds keep the sample times computed here on the same grid as the window passed to the
  // statement.
  const auto now = std::chrono::floor<std::chrono::seconds>(core::now());
  const HistoryWindow window =
      history_window(now.time_since_epoch().count(), hours, retention.seconds);

  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, Action::host_read);
  auto counted = db(store::count_agent_states_over_time(*tx, query, window.start, window.end,
                                                        window.step, request.field_name));
  if (!counted) return std::unexpected(std::move(counted.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  const auto at = [](std::int64_t seconds) {
    return core::Timestamp(std::chrono::seconds(seconds));
  };
  std::map<core::Timestamp, std::map<std::string, std::int64_t>> samples;
  // Looking up a time creates an empty entry, so all 145 sample times appear in the answer even
  // where the statement returned no row.
  for (std::int64_t i = 0; i <= 144; ++i) samples[at(window.start + i * window.step)];
  // A row joins the sample whose time equals its own exactly; a time off the grid would add a
  // point of its own.
  for (auto& row : *counted) samples[row.ts][std::move(row.state)] = row.count;

  api::AgentHistory answer;
  answer.field_name = request.field_name;
  answer.start = at(window.start);
  answer.end = at(window.end);
  answer.step_seconds = window.step;
  answer.points.reserve(samples.size());
  // The map is ordered by time, so the points come out oldest first without a sort.
  for (auto& [ts, counts] : samples) answer.points.push_back({ts, std::move(counts)});
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::agents
