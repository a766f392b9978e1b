/*
 * Turns the filters of list requests into SQL conditions for agent and host queries, and also
 * checks labels and finds a team by its slug. Filter values enter the SQL text as bound
 * placeholders, while column names are spliced in. The push functions add their condition to the
 * query at once; agent_list_column_sql binds its values but hands the conditions back, one slot
 * per field, for the caller to place.
 */
#include "td-api/common/filters.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "td-core/diagnostic.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/names.hpp"
#include "td-core/unicode.hpp"

namespace td::api::common {
namespace {

// Gives for example "a.version = ANY($1::text[])" when bind returns $1, so one parameter carries
// the whole list. An empty list means no filter and returns before anything is bound; ANY over an
// empty array would match no row.
template <class Rows>
std::optional<std::string> any_text_condition(store::ListQuery<Rows>& query, FixedSql<0> column,
                                              std::vector<std::string> values) {
  if (values.empty()) return std::nullopt;
  std::string placeholder = query.bind(store::Param(values));
  return std::string(column.text()) + " = ANY(" + placeholder + "::text[])";
}

bool is_built_in_label(std::string_view key) {
  return std::find(BUILT_IN_LABELS.begin(), BUILT_IN_LABELS.end(), key) != BUILT_IN_LABELS.end();
}

}  // namespace

std::vector<std::string_view> comma_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With <= the loop also visits the empty piece after a final comma, where substr still gets a
  // valid start. "a, ,b" gives "a" and "b", as the blank piece is dropped after trimming. The
  // results are views, so the text must outlive them.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = core::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

template <class Rows>
void push_any_text_filter(store::ListQuery<Rows>& query, FixedSql<0> column,
                          std::vector<std::string> values) {
  if (auto condition = any_text_condition(query, column, std::move(values)))
    query.where_assembled(std::move(*condition));
}

template <class Rows>
void push_text_search_filter(store::ListQuery<Rows>& query, std::optional<std::string_view> text,
                             std::initializer_list<FixedSql<0>> columns) {
  if (!text) return;
  std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty() || columns.size() == 0) return;
  const std::string placeholder = query.bind(store::Param(core::to_lower(trimmed)));
  std::string condition;
  // The columns share one placeholder, so the text is bound once. strpos looks for it literally,
  // so "%" and "_" are no wildcards as they would be with LIKE.
  for (const auto& column : columns) {
    if (!condition.empty()) condition += " OR ";
    condition += "strpos(lower(";
    condition += column.text();
    condition += "), ";
    condition += placeholder;
    condition += ") > 0";
  }
  query.where_assembled(std::move(condition));
}

// The template bodies live here, so other source files can link only against these instantiations;
// a further query type needs its own lines.
template void push_any_text_filter(store::AgentQuery&, FixedSql<0>, std::vector<std::string>);
template void push_any_text_filter(store::HostQuery&, FixedSql<0>, std::vector<std::string>);
template void push_text_search_filter(store::AgentQuery&, std::optional<std::string_view>,
                                      std::initializer_list<FixedSql<0>>);
template void push_text_search_filter(store::HostQuery&, std::optional<std::string_view>,
                                      std::initializer_list<FixedSql<0>>);

// An invalid selector returns before the search filter is added, so the query is left as it was. A
// blank selector counts as none.
td::Result<void, ApiError> parse_host_name_selector(const AgentFilterQuery& filter,
                                                    store::AgentQuery& query) {
  if (filter.selector) {
    std::string_view text = core::trim_white_space(*filter.selector);
    if (!text.empty()) {
      auto selector = core::parse_selector_expression(text);
      if (!selector)
        return std::unexpected(make_api_error(400, "selector.invalid", selector.error().message));
      query.where_labels_match(*selector);
    }
  }
  push_text_search_filter(query, filter.q, {"h.name", "a.external_id"});
  return {};
}

td::Result<AgentFilterConditions, ApiError> agent_list_column_sql(const AgentFilterQuery& filter,
                                                                  store::AgentQuery& query) {
  // All four lists are parsed before the first bind, so a refused list leaves no stray parameters
  // in the query. The first bad list in this order decides the error.
  auto kinds = enum_list_texts<core::AgentKind>(filter.kind);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  auto health = enum_list_texts<core::Health>(filter.health);
  if (!health) return std::unexpected(std::move(health.error()));
  auto sync = enum_list_texts<core::Sync>(filter.sync);
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto reasons = enum_list_texts<core::SyncReason>(filter.sync_reason);
  if (!reasons) return std::unexpected(std::move(reasons.error()));
  std::vector<std::string> versions;
  if (filter.version) {
    for (std::string_view piece : comma_pieces(*filter.version)) versions.emplace_back(piece);
  }

  // Bound in field order, so the placeholders are numbered in that order.
  AgentFilterConditions out;
  auto at = [&](AgentFilterField field) -> std::optional<std::string>& {
    return out[static_cast<std::size_t>(field)];
  };
  at(AgentFilterField::kind) = any_text_condition(query, "a.kind::text", std::move(*kinds));
  at(AgentFilterField::health) = any_text_condition(query, "a.health::text", std::move(*health));
  at(AgentFilterField::sync) = any_text_condition(query, "a.sync::text", std::move(*sync));
  at(AgentFilterField::sync_reason) =
      any_text_condition(query, "a.sync_reason", std::move(*reasons));
  at(AgentFilterField::version) = any_text_condition(query, "a.version", std::move(versions));
  if (filter.desired_revision)
    at(AgentFilterField::desired_revision) =
        "a.desired_revision_id = " + query.bind(store::Param(*filter.desired_revision));
  if (filter.applied_revision)
    at(AgentFilterField::applied_revision) =
        "a.applied_revision_id = " + query.bind(store::Param(*filter.applied_revision));
  // A value of false is a filter of its own: it keeps the approved agents, while an absent value
  // keeps both kinds.
  if (filter.pending_approval)
    at(AgentFilterField::pending_approval) =
        "(a.approved_at IS NULL) = " + query.bind(store::Param(*filter.pending_approval));
  return out;
}

// Collects the bad labels before refusing, in key order because the map is sorted. A label gets at
// most one diagnostic, from the first test it fails: key syntax, then built-in name, then value.
// With the prefix "labels" the key "env" is reported at "labels.env".
td::Result<void, ApiError> validate_label_filters(
    std::string_view prefix, const std::map<std::string, std::string>& labels) {
  std::vector<core::Diagnostic> found;
  for (const auto& [key, value] : labels) {
    core::Diagnostic d;
    d.level = core::Level::spec;
    d.severity = core::Severity::error;
    d.path = fmt::format("{}.{}", prefix, key);
    if (auto valid = core::validate_label_key(key); !valid) {
      d.code = "label.invalid_key";
      d.message = fmt::format("invalid label key {}", key);
    } else if (is_built_in_label(key)) {
      d.code = "label.builtin";
      d.message = fmt::format("label {} is built in", key);
    } else if (!core::is_valid_label_text(value)) {
      d.code = "label.invalid_value";
      d.message = fmt::format("invalid value of label {}", key);
    } else {
      continue;
    }
    found.push_back(std::move(d));
  }
  if (found.empty()) return {};
  return std::unexpected(
      make_validation_error("label.invalid", "invalid labels", std::move(found)));
}

// Looks only among the teams in auth, by exact comparison, so nullopt does not say that no such
// team exists.
std::optional<core::Uuid> find_principal_team_by_slug(const auth::TenantAuth& auth,
                                                      std::string_view slug) {
  for (const auto& team : auth.teams) {
    if (team.slug == slug) return team.id;
  }
  return std::nullopt;
}

}  // namespace td::api::common
