#pragma once
// Conditions of list queries built from their query parameters, and the
// checks of label maps and owner teams that write handlers share.
//
// Column expressions are compile-time constants (store::FixedSql<0>); what
// the request says reaches a statement only as a bound value.
//
//   store::AgentQuery q;
//   q.where("h.tenant_id = {}", tenant);
//   if (auto done = parse_host_name_selector(filter, q); !done) return done.error();
//   auto fields = agent_list_column_sql(filter, q);
//   if (!fields) return fields.error();
//   for (auto& c : *fields) if (c) q.where_assembled(std::move(*c));

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-api/query_values.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/inventory_query.hpp"

namespace td::api::common {

// The pieces of a comma-separated parameter, each trimmed, empty ones left
// out.
std::vector<std::string_view> comma_pieces(std::string_view text);

// Each piece of a comma-separated parameter read as one of the enumeration's
// names and written back as its canonical text; the first piece that is none
// refuses the query (400 invalid_query), naming it as given.
template <core::TextEnum E>
td::Result<std::vector<std::string>, ApiError> enum_list_texts(
    const std::optional<std::string>& text) {
  std::vector<std::string> pieces;
  if (text) {
    for (std::string_view piece : comma_pieces(*text)) pieces.emplace_back(piece);
  }
  auto values = collect_query_values<E>(pieces);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::string> out;
  out.reserve(values->size());
  for (const E value : *values) out.emplace_back(core::enum_text(value));
  return out;
}

using store::FixedSql;

// "<column> = ANY($n::text[])" with the texts bound as one array; nothing
// (and nothing bound) for an empty list.
template <class Rows>
void push_any_text_filter(store::ListQuery<Rows>& query, FixedSql<0> column,
                          std::vector<std::string> values);

// One condition that holds when any of the columns contains the text,
// letter case ignored on both sides; nothing for an absent or blank text.
template <class Rows>
void push_text_search_filter(store::ListQuery<Rows>& query, std::optional<std::string_view> text,
                             std::initializer_list<FixedSql<0>> columns);

// The agent list's `selector` (over the host labels; 400 "selector.invalid"
// with the parser's message when it does not read) and `q` (over the host
// name and the agent id).
td::Result<void, ApiError> parse_host_name_selector(const AgentFilterQuery& filter,
                                                    store::AgentQuery& query);

// The agent list's per-field filters, always in this order, so that a facet
// count can leave out its own field's condition.
enum class AgentFilterField {
  kind,
  health,
  sync,
  sync_reason,
  version,
  desired_revision,
  applied_revision,
  pending_approval,
};
inline constexpr std::size_t AGENT_FILTER_FIELDS = 8;
using AgentFilterConditions = std::array<std::optional<std::string>, AGENT_FILTER_FIELDS>;

// Binds the values of the present fields into `query` and returns their
// conditions (not yet added to it). A piece of kind, health, sync or
// sync_reason that does not read is 400 "invalid_query" with the reader's
// message; the fields are read in that order and the first failure ends the
// call (values of earlier fields may already be bound: drop the query).
td::Result<AgentFilterConditions, ApiError> agent_list_column_sql(const AgentFilterQuery& filter,
                                                                  store::AgentQuery& query);

// The label keys that the system sets itself and a request may not set.
inline constexpr std::array<std::string_view, 7> BUILT_IN_LABELS = {
    "os", "arch", "owner", "browser", "host.name", "host.kind", "host.availability"};

// A label map a request sets: 422 "label.invalid" "invalid labels" with one
// diagnostic per bad entry, in key order, at "<prefix>.<key>".
td::Result<void, ApiError> validate_label_filters(std::string_view prefix,
                                                  const std::map<std::string, std::string>& labels);

// The id of the tenant's team with exactly this slug, whether or not the
// caller belongs to it.
std::optional<core::Uuid> find_principal_team_by_slug(const auth::TenantAuth& auth,
                                                      std::string_view slug);

extern template void push_any_text_filter(store::AgentQuery&, FixedSql<0>,
                                          std::vector<std::string>);
extern template void push_any_text_filter(store::HostQuery&, FixedSql<0>, std::vector<std::string>);
extern template void push_text_search_filter(store::AgentQuery&, std::optional<std::string_view>,
                                             std::initializer_list<FixedSql<0>>);
extern template void push_text_search_filter(store::HostQuery&, std::optional<std::string_view>,
                                             std::initializer_list<FixedSql<0>>);

}  // namespace td::api::common
