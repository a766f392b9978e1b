#include "td-store/agents_list.hpp"
#include "td-core/result.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

namespace td::store {
namespace {

constexpr std::string_view agent_host_join =
    "agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id";

std::string health_order(std::string_view x) {
  return "array_position(ARRAY['healthy', 'pending', 'degraded', 'not_reporting', 'failed']::text[], " +
         std::string(x) + ")";
}

std::string sync_order(std::string_view x) {
  return "array_position(ARRAY['in_sync', 'updating', 'out_of_sync', 'render_error']::text[], " +
         std::string(x) + ")";
}

// Versions order by their dot-separated parts as numbers (a part's leading
// digits, -1 without any), then by their text.
std::string version_order(std::string_view x) {
  std::string v(x);
  return "ROW(COALESCE((SELECT array_agg(COALESCE(substring(p.part FROM '^[0-9]+')::numeric, -1) "
         "ORDER BY p.n) FROM unnest(string_to_array(" +
         v + ", '.')) WITH ORDINALITY AS p(part, n)), ARRAY[]::numeric[]), " + v + ")";
}

std::string bigint_order(std::string_view x) { return "(" + std::string(x) + ")::bigint"; }
// A sort order that an index holds: the row's key expressions in the
// index's order, and the same keys made from a cursor's sort value (the
// text of the field's column). Equal rows of a key are in id order in both
// directions, NULL keys last; the indexes are in migration 028.
struct IndexedOrder {
  std::vector<std::string> keys;
  std::vector<std::string> (*cursor_keys)(const std::string& key);
  bool nullable = false;
};

std::vector<std::string> plain_key(const std::string& key) { return {key}; }
std::vector<std::string> kind_key(const std::string& key) {
  return {
      "array_position(ARRAY['alloy', 'elastic-agent', 'logstash', 'taldrin-agent', 'telegraf', "
      "'vector']::text[], " +
      key + ")"};
}
std::vector<std::string> health_key(const std::string& key) { return {health_order(key)}; }
std::vector<std::string> sync_key(const std::string& key) { return {sync_order(key)}; }
std::vector<std::string> version_key(const std::string& key) {
  return {"agent_version_key(" + key + ") COLLATE \"C\"", key};
}
std::vector<std::string> bigint_key(const std::string& key) { return {bigint_order(key)}; }

// In the order of agent_sort_fields; none: sorted by the statement.
const std::optional<IndexedOrder>& indexed_order(const PageSort& sort) {
  static const std::array<std::optional<IndexedOrder>, 8> orders = {
      IndexedOrder{{"a.external_id"}, plain_key},
      IndexedOrder{{"h.name"}, plain_key},
      IndexedOrder{{"agent_kind_rank(a.kind)"}, kind_key},
      IndexedOrder{{"agent_health_rank(a.health)"}, health_key},
      IndexedOrder{{"agent_sync_rank(a.sync)"}, sync_key},
      IndexedOrder{{"a.version_key", "a.version"}, version_key, true},
      IndexedOrder{{"a.applied_revision_id"}, bigint_key, true},
      std::nullopt,  // last_seen_at: see migration 028
  };
  static const std::optional<IndexedOrder> none;
  const auto index = static_cast<std::size_t>(sort.field - agent_sort_fields.data());
  return sort.field >= agent_sort_fields.data() && index < orders.size() ? orders[index] : none;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// "k1 DESC NULLS LAST, k2 DESC NULLS LAST, <tail>" over the given keys; keys
// that are never NULL leave the NULLs' place to the default, so that a
// descending order is also an ascending index read backwards (host names).
std::string order_by(const std::vector<std::string>& keys, bool descending, bool nullable,
                     std::string_view tail) {
  std::string out;
  for (const auto& key : keys)
    out += key + (descending ? " DESC" : "") + (nullable ? " NULLS LAST" : "") + ", ";
  return out + std::string(tail);
}

// The page by the index of its order: without a cursor one ordered scan;
// after a cursor the rest of the cursor's equal keys, then the keys after
// them, then the NULL keys, each an ordered scan of at most `limit` rows.
std::string indexed_page_sql(const IndexedOrder& order, const PageSort& sort,
                             const AgentQuery& query, QueryParts& parts,
                             const std::string& limit_ph) {
  const auto& continuation = query.continuation();
  if (continuation)
    parts.conditions.erase(parts.conditions.begin() +
                           static_cast<std::ptrdiff_t>(continuation->condition));
  const std::string where = join_where_conditions(parts);
  std::vector<std::string> key_columns;
  for (std::size_t i = 0; i < order.keys.size(); ++i)
    key_columns.push_back(order.keys[i] + " AS page_k" + std::to_string(i));
  auto branch = [&](int number, const std::string& condition) {
    return "(SELECT a.id AS page_id, " + page_sort_key_column(sort) + ", " +
           std::to_string(number) + " AS page_branch, " + joined(key_columns, ", ") + " FROM " +
           std::string(agent_host_join) + " WHERE " + where + condition + " ORDER BY " +
           order_by(order.keys, sort.descending, order.nullable, "a.id") + " LIMIT " + limit_ph +
           ")";
  };
  std::vector<std::string> branches;
  if (!continuation) {
    branches.push_back(branch(0, ""));
  } else if (!continuation->key) {
    branches.push_back(
        branch(0, " AND " + order.keys[0] + " IS NULL AND a.id > " + continuation->id));
  } else {
    const std::vector<std::string> cursor = order.cursor_keys(*continuation->key);
    std::vector<std::string> equal;
    for (std::size_t i = 0; i < cursor.size(); ++i)
      equal.push_back(order.keys[i] + " = " + cursor[i]);
    branches.push_back(
        branch(0, " AND " + joined(equal, " AND ") + " AND a.id > " + continuation->id));
    branches.push_back(branch(1, " AND (" + joined(order.keys, ", ") +
                                     (sort.descending ? ") < (" : ") > (") + joined(cursor, ", ") +
                                     ")"));
    if (order.nullable) branches.push_back(branch(2, " AND " + order.keys[0] + " IS NULL"));
  }
  std::vector<std::string> page_keys;
  for (std::size_t i = 0; i < order.keys.size(); ++i)
    page_keys.push_back("p.page_k" + std::to_string(i));
  const std::string page_order = order_by(page_keys, sort.descending, order.nullable, "p.page_id");
  std::string rows = "SELECT * FROM (" + joined(branches, " UNION ALL ") +
                     ") p ORDER BY p.page_branch, " + page_order + " LIMIT " + limit_ph;
  return "SELECT " + select_list<AgentPageRow>() + " FROM (" + rows +
         ") p JOIN agent_instance a ON a.id = p.page_id JOIN host h ON h.tenant_id = a.tenant_id "
         "AND h.id = a.host_id ORDER BY p.page_branch, " +
         page_order;
}

}  // namespace

const std::array<SortField, 8> agent_sort_fields = {
    SortField("external_id", "a.external_id"),
    SortField("host_name", "h.name"),
    SortField("kind", "a.kind::text"),
    SortField("health", "a.health::text", health_order),
    SortField("sync", "a.sync::text", sync_order),
    SortField("version", "a.version", version_order),
    SortField("applied_revision", "a.applied_revision_id", bigint_order),
    SortField("last_seen_at", "a.last_seen_at", timestamptz_sort_value),
};

td::Result<PageSort, std::string> resolve_agent_sort_column(std::optional<std::string_view> text) {
  return resolve_page_sort(text, agent_sort_fields, "a.id");
}

StoreResult<std::vector<AgentPageRow>> query_agent_page(Tx& tx, const PageSort& sort,
                                                        const AgentQuery& query,
                                                        std::int64_t limit) {
  QueryParts parts = query.parts();
  std::string limit_ph = push_query_arg(parts, limit);
  if (const auto& order = indexed_order(sort)) {
    return decode_rows<AgentPageRow>(
        tx.run(indexed_page_sql(*order, sort, query, parts, limit_ph), parts.args));
  }
  // The page is picked over the narrow sort values first; only its rows are
  // then read whole, so a sort over many agents carries no wide rows.
  const std::string column(sort.field->column);
  std::string sql =
      "SELECT " + select_list<AgentPageRow>() + " FROM (SELECT a.id AS page_id, " +
      page_sort_key_column(sort) + ", (" + column + ") IS NULL AS page_null, " +
      sort.field->order_expression(column) + " AS page_order FROM " + std::string(agent_host_join) +
      " WHERE " + join_where_conditions(parts) + " ORDER BY " + page_order_by_clause(sort) +
      " LIMIT " + limit_ph +
      ") p JOIN agent_instance a ON a.id = p.page_id JOIN host h ON h.tenant_id = a.tenant_id "
      "AND h.id = a.host_id ORDER BY p.page_null, p.page_order" +
      (sort.descending ? " DESC" : "") + ", p.page_id";
  return decode_rows<AgentPageRow>(tx.run(sql, parts.args));
}

StoreResult<std::vector<AgentPageRow>> list_agent_page_default_sort(Tx& tx, const AgentQuery& query,
                                                                    std::int64_t limit) {
  auto sort = resolve_agent_sort_column(std::nullopt);
  if (!sort) {
    std::fputs("default sort\n", stderr);
    std::abort();
  }
  return query_agent_page(tx, *sort, query, limit);
}

namespace {

// The condition over the tenant column of the counts (alias `c`) that
// means what `condition` means, when `condition` only names the agent's
// tenant: "(h.tenant_id = $n)" as a list starts, or the same compared with
// "$n::uuid" as a tenant-wide policy filter writes it, in any number of
// parentheses. `placeholders` gets the n.
std::optional<std::string> tenant_count_condition(std::string_view condition,
                                                  std::vector<std::size_t>& placeholders) {
  std::size_t open = 0;
  while (open < condition.size() && condition[open] == '(') ++open;
  std::size_t close = 0;
  while (close < condition.size() - open && condition[condition.size() - 1 - close] == ')')
    ++close;
  if (open == 0 || open != close) return std::nullopt;
  std::string_view inner = condition.substr(open, condition.size() - open - close);
  constexpr std::string_view column = "h.tenant_id = $";
  if (!inner.starts_with(column)) return std::nullopt;
  std::string_view rest = inner.substr(column.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || rest[0] == '0') return std::nullopt;
  std::string_view cast = rest.substr(digits);
  if (!cast.empty() && cast != "::uuid") return std::nullopt;
  placeholders.push_back(static_cast<std::size_t>(std::stoul(std::string(rest.substr(0, digits)))));
  return "(c.tenant_id = $" + std::string(rest.substr(0, digits)) + std::string(cast) + ")";
}

// The count as the sum of the tenant's agent counts (kept by the database
// as agents come and go), when the query has no condition but its tenant:
// every agent has its host in its own tenant, so the join drops none.
// None when any condition is another.
std::optional<std::string> agent_count_sql(const QueryParts& parts) {
  std::vector<std::string> conditions;
  std::vector<std::size_t> placeholders;
  for (const auto& condition : parts.conditions) {
    auto tenant = tenant_count_condition(condition, placeholders);
    if (!tenant) return std::nullopt;
    conditions.push_back(std::move(*tenant));
  }
  // Every bound value belongs to one of these conditions.
  std::sort(placeholders.begin(), placeholders.end());
  placeholders.erase(std::unique(placeholders.begin(), placeholders.end()), placeholders.end());
  if (placeholders.size() != parts.args.size()) return std::nullopt;
  for (std::size_t i = 0; i < placeholders.size(); ++i)
    if (placeholders[i] != i + 1) return std::nullopt;
  return "SELECT coalesce(sum(c.agents), 0)::bigint FROM agent_count c WHERE " +
         (conditions.empty() ? std::string("TRUE") : joined(conditions, " AND "));
}

}  // namespace

StoreResult<std::int64_t> count_agent_page(Tx& tx, const AgentQuery& query) {
  const QueryParts& parts = query.parts();
  const auto counted = agent_count_sql(parts);
  auto rows = tx.run(counted ? *counted
                             : "SELECT count(*) FROM " + std::string(agent_host_join) + " WHERE " +
                                   join_where_conditions(parts),
                     parts.args);
  if (!rows) return store_fail(std::move(rows.error()));
  if (rows->empty()) return store_fail(StoreError::database("query returned no rows"));
  return (*rows)[0].get<std::int64_t>(0);
}

StoreResult<std::vector<AgentRolloutTarget>> list_agent_rollout_targets(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& agents) {
  if (agents.empty()) return std::vector<AgentRolloutTarget>();
  auto rows = tx.query(
      "SELECT ra.agent_instance_id, ra.rollout_id, r.to_revision_id FROM rollout r "
      "JOIN rollout_assignment ra ON ra.tenant_id = r.tenant_id AND ra.rollout_id = r.id "
      "WHERE r.tenant_id = $1 AND r.state IN ('running', 'paused', 'halted') "
      "AND ra.agent_instance_id = ANY($2)",
      tenant, agents);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<AgentRolloutTarget> out;
  for (const auto& row : *rows) {
    auto agent = row.get<Uuid>("agent_instance_id");
    if (!agent) return store_fail(std::move(agent.error()));
    auto rollout = row.get<Uuid>("rollout_id");
    if (!rollout) return store_fail(std::move(rollout.error()));
    auto revision = row.get<std::int64_t>("to_revision_id");
    if (!revision) return store_fail(std::move(revision.error()));
    out.push_back({*agent, *rollout, *revision});
  }
  return out;
}

const std::array<std::string_view, agent_facet_count> agent_facet_expressions = {
    "a.kind::text",
    "a.health::text",
    "a.sync::text",
    "a.sync_reason",
    "a.version",
    "a.desired_revision_id::text",
    "a.applied_revision_id::text",
    "(a.approved_at IS NULL)::text",
};

namespace {

// The faceted fields as stored, in the order of agent_facet_expressions:
// grouped in their own types, turned into text once per group.
constexpr std::array<std::string_view, agent_facet_count> agent_facet_columns = {
    "a.kind",        "a.health",           "a.sync",
    "a.sync_reason", "a.version",          "a.desired_revision_id",
    "a.applied_revision_id", "(a.approved_at IS NULL)",
};

// The facets of few values share one grouping set: each agent then costs
// one hash lookup for all of them, and their counts are split per facet
// below. The others each group on their own.
constexpr std::array<bool, agent_facet_count> agent_facet_shared = {true,  true,  true,  true,
                                                                    false, false, false, true};

}  // namespace

StoreResult<std::vector<AgentFacetRow>> count_agent_facets(
    Tx& tx, const AgentQuery& query,
    const std::array<std::optional<std::string>, agent_facet_count>& filters) {
  const QueryParts& parts = query.parts();
  std::string values, columns, counts, shared, sets;
  for (std::size_t i = 0; i < agent_facet_count; ++i) {
    const std::string column(agent_facet_columns[i]);
    std::string others;
    for (std::size_t j = 0; j < agent_facet_count; ++j) {
      if (j == i || !filters[j]) continue;
      if (!others.empty()) others += " AND ";
      others += "(" + *filters[j] + ")";
    }
    if (i) {
      values += ", ";
      columns += ", ";
      counts += ", ";
    }
    values += agent_facet_expressions[i];
    columns += column;
    counts += others.empty() ? std::string("count(*)") : "count(*) FILTER (WHERE " + others + ")";
    std::string& group = agent_facet_shared[i] ? shared : sets;
    if (!group.empty()) group += ", ";
    group += agent_facet_shared[i] ? column : "(" + column + ")";
  }
  const std::string sql = "SELECT ARRAY[" + values + "]::text[] AS facet_values, GROUPING(" +
                          columns + ") AS facet_grouping, ARRAY[" + counts +
                          "]::bigint[] AS facet_counts FROM " + std::string(agent_host_join) +
                          " WHERE " + join_where_conditions(parts) + " GROUP BY GROUPING SETS ((" +
                          shared + "), " + sets + ")";
  auto rows = tx.run(sql, parts.args);
  if (!rows) return store_fail(std::move(rows.error()));
  // One row per faceted field and value: a row of the shared set adds its
  // counts to each of its facets' values.
  std::map<std::pair<std::size_t, std::optional<std::string>>, std::vector<std::int64_t>> sums;
  for (const auto& row : *rows) {
    auto v = row.get<std::vector<std::optional<std::string>>>("facet_values");
    if (!v) return store_fail(std::move(v.error()));
    auto g = row.get<std::int32_t>("facet_grouping");
    if (!g) return store_fail(std::move(g.error()));
    auto c = row.get<std::vector<std::int64_t>>("facet_counts");
    if (!c) return store_fail(std::move(c.error()));
    for (std::size_t i = 0; i < agent_facet_count; ++i) {
      if ((*g >> (agent_facet_count - 1 - i)) & 1) continue;
      auto& sum = sums[{i, i < v->size() ? (*v)[i] : std::nullopt}];
      if (sum.size() < c->size()) sum.resize(c->size());
      for (std::size_t j = 0; j < c->size(); ++j) sum[j] += (*c)[j];
    }
  }
  constexpr std::int32_t all_bits = (1 << agent_facet_count) - 1;
  std::vector<AgentFacetRow> out;
  out.reserve(sums.size());
  for (auto& [key, sum] : sums) {
    AgentFacetRow r;
    r.values.resize(agent_facet_count);
    r.values[key.first] = key.second;
    r.grouping = all_bits & ~(1 << (agent_facet_count - 1 - key.first));
    r.counts = std::move(sum);
    out.push_back(std::move(r));
  }
  return out;
}

StoreResult<std::vector<AgentGroupRow>> group_agent_page(
    Tx& tx, const AgentQuery& query, const std::vector<std::string>& key_expressions) {
  const QueryParts& parts = query.parts();
  std::string key = "ARRAY[";
  for (std::size_t i = 0; i < key_expressions.size(); ++i) {
    if (i) key += ", ";
    key += key_expressions[i];
  }
  key += "]::text[]";
  auto rows = tx.run("SELECT " + key + " AS k, count(*) AS count FROM " +
                         std::string(agent_host_join) + " WHERE " + join_where_conditions(parts) +
                         " GROUP BY 1 ORDER BY 2 DESC, 1",
                     parts.args);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<AgentGroupRow> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const auto& row : *rows) {
    auto k = row.get<std::vector<std::optional<std::string>>>("k");
    if (!k) return store_fail(std::move(k.error()));
    auto count = row.get<std::int64_t>("count");
    if (!count) return store_fail(std::move(count.error()));
    out.push_back({std::move(*k), *count});
  }
  return out;
}

}  // namespace td::store
