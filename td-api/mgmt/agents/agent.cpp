/*
 * Answers the read requests about one agent: its detail, status history, log lines, reported
 * components and rendered configs. Each handler opens a tenant transaction and first loads the
 * agent as the caller may see it; later queries use the loaded row, so a failed load ends the
 * request before they run. The transaction is committed before the JSON answer is returned, and a
 * failed commit becomes the answer instead. The paged lists check their cursor before they open a
 * transaction.
 */
#include "td-api/mgmt/agents/agent.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/common/views.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/previews/handlers.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/previews.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-render/lib.hpp"
#include "td-store/agents_status.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/fleet_agents.hpp"

namespace td::api::mgmt::agents {

namespace {

using auth::TenantAuth;
using common::HandlerAnswer;

// The record reaches the caller only if the commit succeeds, so a handler ends with this call and
// uses the transaction no further.
HandlerAnswer commit_and_answer(store::Tx& tx, const auto& record) {
  if (auto done = db(tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(record);
}

// An optional sign, then decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand. A minus after it
  // then fails the digit check: "+5" gives 5, "+-5" nothing. A sign alone and empty text are
  // refused by the length check, and a number too large by the error of from_chars.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::size_t digits_from = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() <= digits_from) return std::nullopt;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The instants a cursor may name: the years -9999 to 9999.
constexpr std::int64_t EARLIEST_CURSOR_SECOND = -377'705'023'201;
constexpr std::int64_t LATEST_CURSOR_SECOND = 253'402'207'200;
// The earliest instant the database holds (4714 BC): a cursor before it
// continues after every entry, as it would from there.
constexpr std::int64_t EARLIEST_STORED_SECOND = -210'866'803'200;

// A kind with a built-in renderer has the format that renderer names; the fixed choice below
// serves only kinds without one.
std::string_view format_of(core::AgentKind kind) {
  if (const auto* renderer = render::builtin_renderers().find(kind))
    return renderer->artifact_format();
  return kind == core::AgentKind::taldrin_agent ? "json" : "toml";
}

}  // namespace

// Copies what it can read from a failure's detail and leaves the rest of the record as it was. The
// error text and the diagnostics are independent: a detail without a usable list still sets
// render_error.
void apply_render_failure(const boost::json::value& detail, api::AgentInstance& record) {
  const auto* object = detail.if_object();
  if (!object) return;
  if (const auto* error = object->if_contains("error"); error && error->is_string())
    record.render_error = std::string(error->get_string());
  const auto* diagnostics = object->if_contains("diagnostics");
  if (!diagnostics || !diagnostics->is_array()) return;
  // Collected aside and assigned at the end, so the list is taken whole or not at all. If the
  // second of three entries cannot be read, render_diagnostics stays untouched.
  std::vector<core::Diagnostic> read;
  for (const auto& item : diagnostics->get_array()) {
    auto diagnostic = core::from_json<core::Diagnostic>(item);
    if (!diagnostic) return;
    read.push_back(std::move(*diagnostic));
  }
  record.render_diagnostics = std::move(read);
}

// Reads a position of the form "microseconds/id", so "1700000000000000/42" means 1,700,000,000
// seconds after the epoch and entry 42. A missing cursor is a success with an empty position,
// which differs from the error for a malformed one.
td::Result<std::optional<std::pair<core::Timestamp, std::int64_t>>, ApiError> decode_log_cursor(
    const std::optional<std::string>& cursor) {
  using Position = std::optional<std::pair<core::Timestamp, std::int64_t>>;
  auto text = common::decode_page_cursor(cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Position();
  const std::string_view whole = **text;
  // Split at the first slash; a second one would fall into the id part and fail there as a
  // non-digit.
  const auto slash = whole.find('/');
  if (slash == std::string_view::npos) return std::unexpected(common::invalid_cursor_error());
  const auto micros = signed_decimal(whole.substr(0, slash));
  const auto id = signed_decimal(whole.substr(slash + 1));
  if (!micros || !id) return std::unexpected(common::invalid_cursor_error());
  // The bounds are held in seconds and the cursor in microseconds. The larger product is about
  // 3.8e17, well within 64 bits.
  if (*micros < EARLIEST_CURSOR_SECOND * 1'000'000 || *micros > LATEST_CURSOR_SECOND * 1'000'000)
    return std::unexpected(common::invalid_cursor_error());
  // Raised only after the range check, so a cursor outside the permitted years is still refused
  // and not quietly moved.
  const std::int64_t stored = std::max(*micros, EARLIEST_STORED_SECOND * 1'000'000);
  return Position({core::Timestamp(std::chrono::microseconds(stored)), *id});
}

HandlerAnswer get_agent_detail(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The view loader works on a page of rows, so the single agent is passed as a page of one.
  std::vector<store::AgentPageRow> rows;
  rows.push_back(std::move(*row));
  auto views = views::load_agent_instance_views(*tx, auth, rows);
  if (!views) return std::unexpected(std::move(views.error()));
  if (views->empty()) return std::unexpected(make_internal_error("agent view missing"));
  api::AgentInstance record = std::move(views->back());
  // `rows` was handed over without a move and can still be read here. Only an agent in
  // render_error costs the extra query; having no recorded failure is fine and leaves the fields
  // unset.
  if (rows.back().agent.sync == core::Sync::render_error) {
    auto failure = db(store::find_newest_render_failure(*tx, auth.tenant_id(), record.id));
    if (!failure) return std::unexpected(std::move(failure.error()));
    if (*failure) apply_render_failure(**failure, record);
  }
  return commit_and_answer(*tx, record);
}

HandlerAnswer list_agent_events(TenantAuth& auth, std::string_view id,
                                const core::api::PageQuery& page) {
  auto before = common::parse_numeric_list_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::size_t size = core::api::page_size(page);
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto agent = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto rows = db(store::list_agent_status_events(
      *tx, auth.tenant_id(), agent->agent.id, *before,
      static_cast<std::int64_t>(common::fetch_limit(size))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  core::api::Page<api::AgentStatusEvent> answer;
  // The store is asked for more rows than the page holds, and a surplus only tells that another
  // page exists. With a size of 50 and 51 rows, 50 are kept and the cursor names the 50th. It must
  // be taken after the resize, or it would name the dropped row and the next page would miss it.
  if (rows->size() > size) {
    rows->resize(size);
    answer.next_cursor = common::encode_number_cursor(rows->back().id);
  }
  answer.items.reserve(rows->size());
  for (auto& row : *rows) {
    // An event without a detail is answered with JSON null.
    answer.items.push_back({row.ts, std::move(row.field), std::move(row.from_value),
                            std::move(row.to_value),
                            row.detail ? std::move(*row.detail) : boost::json::value()});
  }
  return common::json_record_response(answer);
}

HandlerAnswer list_agent_logs(TenantAuth& auth, std::string_view id,
                              const api::AgentLogQuery& query, const core::api::PageQuery& page) {
  auto before = decode_log_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto agent = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  const std::size_t size = core::api::page_size(page);
  store::AgentLogFilter filter;
  if (query.level) filter.level = std::string(core::enum_text(*query.level));
  filter.instance_key = query.instance_key;
  // Empty when no cursor was sent, which places no bound on the entries.
  filter.before = *before;
  auto rows = db(store::list_agent_log_entries(
      *tx, auth.tenant_id(), agent->agent.id, filter,
      static_cast<std::int64_t>(common::fetch_limit(size))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  // The text written here must keep the form decode_log_cursor reads. The time alone would not do,
  // since several entries can share an instant; the id tells them apart.
  auto kept = common::finish_page_with_cursor(std::move(*rows), size, [](const auto& row) {
    return common::time_and_id_cursor_text(row.ts, row.id);
  });
  core::api::Page<api::AgentLogEntry> answer;
  answer.next_cursor = std::move(kept.next_cursor);
  answer.items.reserve(kept.items.size());
  for (auto& row : kept.items) {
    // Attributes that are absent or not an object become an empty object, so clients find one type
    // in this field.
    answer.items.push_back(
        {row.ts, std::move(row.level), std::move(row.source), std::move(row.instance_key),
         std::move(row.message),
         row.attributes && row.attributes->is_object() ? std::move(row.attributes->as_object())
                                                       : boost::json::object()});
  }
  return common::json_record_response(answer);
}

// Returns the whole list without a cursor; the items are moved out of the rows before the commit,
// which no longer needs them.
HandlerAnswer list_agent_components(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto agent = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto rows = db(store::list_agent_components(*tx, auth.tenant_id(), agent->agent.id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  core::api::ItemList<api::AgentComponent> answer;
  answer.items.reserve(rows->size());
  for (auto& row : *rows) {
    auto& reported = row.reported;
    answer.items.push_back({std::move(reported.component_id), std::move(reported.unit_id),
                            std::move(reported.unit_type), std::move(reported.state),
                            std::move(reported.message), row.updated_at});
  }
  return commit_and_answer(*tx, answer);
}

HandlerAnswer get_agent_config(TenantAuth& auth, std::string_view id,
                               const api::AgentConfigQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  const store::AgentInstance& agent = row->agent;
  const ConfigWhich which = query.which.value_or(ConfigWhich::desired);
  // Anything other than desired and served falls through to the applied artifact, so a new value
  // of ConfigWhich would need its own branch.
  const std::optional<store::Bytes>& hash = which == ConfigWhich::desired ? agent.desired_artifact
                                            : which == ConfigWhich::served
                                                ? agent.served_artifact
                                                : agent.applied_artifact;
  // The agent has no artifact of this sort yet. The answer is the same 404 as for a hash whose
  // artifact is not stored.
  if (!hash) return std::unexpected(make_not_found_error("artifact"));
  auto artifact = store::fetch_artifact(*tx, auth.tenant_id(), *hash);
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  if (!*artifact) return std::unexpected(make_not_found_error("artifact"));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  // The stored artifact holds placeholders, never secret values; the kind's
  // display form shows them as references.
  RenderedArtifact answer;
  answer.artifact_hash = core::hex_encode(*hash);
  answer.revision = common::config_revision(agent, which);
  answer.agent_kind = agent.kind;
  answer.format = std::string(format_of(agent.kind));
  // A reference into the loaded artifact, whose bytes are viewed as text without a copy; the
  // artifact has to live until the content is built.
  const auto& stored = (*artifact)->content;
  // Must come before the secret references are moved into the answer below, as it reads them to
  // show the placeholders.
  answer.content = previews::artifact_preview_content(
      agent.kind, std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()),
      *answer.artifact_hash, (*artifact)->secret_refs);
  answer.secret_refs = std::move((*artifact)->secret_refs);
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::agents
