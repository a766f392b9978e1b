/*
 * Answers a request for a change set's impact with a grouped summary and a page of the impacted
 * agents. For a change set that is neither merged nor closed, the stored impact rows are first cut
 * to those the caller may see; the summary and the page are both built from that one set. A merged
 * or closed one is answered from its stored summary alone. The route at the end joins the handler
 * to its API description and schemas.
 */
#include "td-api/mgmt/change_sets/impact.hpp"

#include <algorithm>
#include <map>
#include <ranges>
#include <set>
#include <utility>
#include <vector>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/diff.hpp"
#include "td-api/mgmt/change_sets/descriptions.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::change_sets {

namespace {

namespace asio = boost::asio;

// A hash counts only at exactly 32 bytes and becomes 64 hex digits. Another length is shown as no
// hash rather than failing the request.
std::optional<std::string> hash_text(const std::optional<store::Bytes>& hash) {
  if (!hash || hash->size() != 32) return std::nullopt;
  return core::hex_encode(*hash);
}

// Labels whose value is not a string are dropped, and anything but a JSON object gives an empty
// map.
std::map<std::string, std::string> labels_map(const std::optional<boost::json::value>& labels) {
  std::map<std::string, std::string> out;
  if (!labels || !labels->is_object()) return out;
  for (const auto& [key, value] : labels->get_object())
    if (value.is_string()) out.emplace(key, value.get_string());
  return out;
}

// The stored summary of a merged or closed change set; zero counts when
// there is none or it does not read.
ImpactSummary stored_summary(const store::ChangeSetRecord& row) {
  if (!row.impact) return {};
  auto summary = core::from_json<ImpactSummary>(*row.impact, STORED_RESULT_READING);
  return summary ? std::move(*summary) : ImpactSummary{};
}

// The group keys of the request: the text split at every ","; absent is
// the empty text, one key whose value every agent shares.
std::vector<std::string> group_keys(const std::optional<std::string>& group_by) {
  std::vector<std::string> keys;
  const std::string text = group_by.value_or("");
  std::size_t start = 0;
  // Pieces are neither trimmed nor skipped when empty, unlike the state list of
  // `list_change_sets`: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
  for (;;) {
    const std::size_t comma = text.find(',', start);
    keys.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keys;
}

openapi::Operation describe_impact_operation() {
  using namespace openapi;
  openapi::Operation op{.id = "getChangeSetImpact"};
  const auto query = [](std::string name, Schema schema, std::optional<std::string> text) {
    return Parameter{.name = std::move(name),
                     .location = ParameterLocation::query,
                     .description = std::move(text),
                     .schema = std::move(schema)};
  };
  op.parameters = {
      Parameter{.name = "id",
                .location = ParameterLocation::path,
                .required = true,
                .description = "Change set uuid or number.",
                .schema = typed(Type::string)},
      query("group_by", typed(Type::string), std::nullopt),
  };
  add_page_query_parameters(op.parameters);
  Response ok;
  ok.description =
      "Impact summary and the impacted agents (paged). Approval\n"
      "requirements are on the change set. A merged or closed change set\n"
      "keeps only the summary of its last validation (`items` empty,\n"
      "`details_kept` false; schema.md `change_set_impact`).";
  // Copied before `ok` is moved into the responses below; after that move its description could no
  // longer be relied on.
  op.summary = ok.description;
  ok.content.set("application/json", Content{schema_ref("ImpactPage")});
  op.responses = {{"200", std::move(ok)}, {"404", response_ref(not_found_response().first)}};
  return op;
}

// Adds the schemas the operation refers to by name. The names given here must match the
// `schema_ref` texts, or the references in the description lead nowhere.
void collect_impact_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema agent;
  agent.properties.set("agent_id", typed(Type::string, "uuid"));
  agent.properties.set("host", typed(Type::string));
  // The empty text when the agent is gone, so no AgentKind reference.
  agent.properties.set("kind", typed(Type::string));
  // Both hashes may be null and are not required, in line with `hash_text`, which gives none for a
  // missing or odd-sized hash.
  agent.properties.set("before", or_null(Type::string));
  agent.properties.set("after", or_null(Type::string));
  agent.required = {"agent_id", "host", "kind"};

  // The summary's members at the top level, then the page of agents.
  ObjectSchema details;
  details.properties.set(
      "details_kept",
      with_text(typed(Type::boolean),
                "False for a merged or closed change set; only its summary remains."));
  details.properties.set("items", ArraySchema{schema_ref("ImpactAgent"), std::nullopt});
  details.properties.set("next_cursor", or_null(Type::string));
  details.required = {"details_kept", "items"};

  out.emplace_back("ImpactPage", AllOfSchema{{schema_ref("ImpactSummary"), std::move(details)}});
  add_impact_summary_schemas(out);
  out.emplace_back("ImpactAgent", std::move(agent));
  out.push_back(named_enum_schema<core::AgentKind>());
  add_problem_schemas(out);
}

}  // namespace

// Authorizes first, summarizes second and pages last. That order keeps hidden agents out of the
// counts and keeps the counts independent of the page asked for.
common::HandlerAnswer change_set_impact(auth::TenantAuth& auth, std::string_view ref,
                                        const ChangeSetImpactQuery& query,
                                        const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_change_set_by_ref(*tx, auth.tenant_id(), ref, false);
  if (!row) return std::unexpected(std::move(row.error()));

  // Returns before `group_by` and the cursor are looked at, so neither affects this answer.
  if (row->state == core::ChangeSetState::merged || row->state == core::ChangeSetState::closed) {
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return common::json_record_response(
        ImpactPage::of(stored_summary(*row), false, {}, std::nullopt));
  }

  auto rows = store::list_change_set_impact(*tx, auth.tenant_id(), row->id);
  if (!rows) return change_set_fail(ChangeSetError::store(std::move(rows.error())));
  auto visible = authorize_rows_by_distinct_id(auth, std::move(*rows));
  if (!visible) return std::unexpected(std::move(visible.error()));

  // Only the teams the caller belongs to name an owner.
  const std::set<core::Uuid> mine(auth.access.team_ids.begin(), auth.access.team_ids.end());
  // Agents of other teams still count in the summary; their team just has no slug in this map.
  const TeamSlugMap teams = build_team_slug_map(
      auth.teams | std::views::filter([&](const auto& team) { return mine.contains(team.id); }));

  std::vector<ImpactEntry> entries;
  entries.reserve(visible->size());
  for (const auto& r : *visible) {
    ImpactEntry entry;
    // Host and kind may be missing from a row; the empty text stands in, so the agent is still
    // counted and listed.
    entry.host = r.host_name.value_or("");
    entry.kind = r.kind ? std::string(core::enum_text(*r.kind)) : std::string();
    entry.version = r.version;
    entry.labels = labels_map(r.labels);
    entry.owner_team = r.owner_team_id;
    // The length check guards the copy: the digest is a fixed 32 bytes, and a longer value would
    // be written past its end.
    if (r.after_artifact && r.after_artifact->size() == 32) {
      core::Sha256Digest digest{};
      std::copy(r.after_artifact->begin(), r.after_artifact->end(), digest.begin());
      entry.artifact = digest;
    }
    entries.push_back(std::move(entry));
  }
  const auto keys = group_keys(query.group_by);
  // Takes all visible rows, not just one page, so the counts do not shrink as the caller pages on.
  ImpactSummary summary = summarize_impact(entries, teams, keys);

  auto after = common::decode_page_cursor(page.cursor);
  if (!after) return std::unexpected(std::move(after.error()));

  // Holds pointers into `visible`, which must stay unchanged until the items are built. Sorting
  // then moves only the id text and a pointer, not whole rows.
  std::vector<std::pair<std::string, const store::ChangeSetImpactRow*>> listed;
  for (const auto& r : *visible) {
    std::string id = r.agent_instance_id.to_string();
    // Strictly greater, because the id in the cursor was the last one already shown. The
    // comparison and the sort below both use the id's text; changing one alone would skip or
    // repeat agents.
    if (*after && !(id > **after)) continue;
    listed.emplace_back(std::move(id), &r);
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t limit = core::api::page_size(page);
  std::optional<std::string> next;
  // With a limit of 2 and ids a, b and c, a and b are kept and the cursor is made from b, so the
  // next call starts at c. Exactly 2 ids give no cursor.
  if (listed.size() > limit) {
    listed.resize(limit);
    next = common::encode_cursor_text(listed.back().first);
  }
  std::vector<ImpactAgent> items;
  items.reserve(listed.size());
  for (const auto& [id, r] : listed) {
    // Filled by position: the before and after hashes have the same type, so swapping them would
    // still compile.
    items.push_back({r->agent_instance_id, r->host_name.value_or(""),
                     r->kind ? std::string(core::enum_text(*r->kind)) : std::string(),
                     hash_text(r->before_artifact), hash_text(r->after_artifact)});
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(
      ImpactPage::of(std::move(summary), true, std::move(items), std::move(next)));
}

void add_change_set_impact_route(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.route(
      "GET", "/api/v1/change-sets/{id}/impact", describe_impact_operation(), "change-sets",
      collect_impact_schemas,
      common::handler_call<common::PathParam<"id">, common::QueryParams<ChangeSetImpactQuery>,
                           common::QueryParams<core::api::PageQuery>>(
          auth::tenant_context_step(state),
          [](auth::TenantAuth auth, common::PathParam<"id"> id,
             common::QueryParams<ChangeSetImpactQuery> query,
             common::QueryParams<core::api::PageQuery> page)
              -> asio::awaitable<common::HandlerAnswer> {
            // The lambda captures the coroutine's parameters by reference. They live in its frame,
            // and awaiting the call here keeps that frame alive until the work is done.
            co_return co_await blocking(
                auth, [&] { return change_set_impact(auth, id.value, query.value, page.value); });
          }));
}

}  // namespace td::api::mgmt::change_sets
