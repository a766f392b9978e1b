/*
 * Serves a tenant's audit log and its export sinks over HTTP: a filtered, paged event listing, and
 * list, create, update and delete for sinks. audit_routes binds the handlers to paths, permissions
 * and API descriptions; a handler opens a tenant transaction and returns the error of the first
 * step that fails. Changes to a sink and their own audit entry go into one transaction, which
 * append_audit_and_commit takes over and ends, so it must come last. Credentials are sealed under
 * the sink's id and wiped from the request, and targets are checked while no transaction is open.
 */
#include "td-api/mgmt/audit/routes.hpp"

#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/audit/sink_config.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/common/wipe.hpp"
#include "td-api/mgmt/secrets/schemas.hpp"
#include "td-api/mgmt/secrets/tenant_step.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/audit_events.hpp"
#include "td-core/api/audit_sinks.hpp"
#include "td-core/api/page.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/audit.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::audit {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// ---- events ---------------------------------------------------------------------------

http::Response empty_page() { return common::json_record_response(core::api::Page<AuditEvent>{}); }

// "CS-<n>" / "RO-<n>" with a whole signed 64-bit number after the prefix.
std::optional<std::int64_t> numbered(std::string_view text, std::string_view prefix) {
  // "CS-418" with the prefix "CS-" gives 418. Text that does not fit gives nullopt, which the
  // caller takes as a plain object id and not as an error. The prefix is case-sensitive, so
  // "cs-418" is a plain id.
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  // from_chars accepts a minus sign but no plus sign, so a plus is skipped by hand: "CS-+7" reads
  // as 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "CS-12x" parses 12 without an error but stops before the end, while a
  // number beyond 64 bits sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Turns a stored row into its API form: hashes as hex, the hashed form as base64, absent optionals
// left unset. The object's label and the actor's name are not set here; list_audit_events adds
// them, as the label needs a lookup for the whole page.
AuditEvent event_view(const store::AuditRow& row) {
  AuditEvent event;
  event.seq = row.seq;
  event.ts = row.ts;
  event.actor_kind = row.actor_kind;
  event.actor_id = row.actor_id;
  if (row.on_behalf_of) event.on_behalf_of = row.on_behalf_of->to_string();
  event.action = row.action;
  event.object_kind = row.object_kind;
  event.object_id = row.object_id;
  event.request_id = row.request_id;
  if (row.source_ip) event.source_ip = store::format_ip_address(*row.source_ip);
  event.details = row.details;
  event.hash = core::hex_encode(row.hash);
  if (row.prev_hash) event.prev_hash = core::hex_encode(*row.prev_hash);
  if (row.hashed_form) event.hashed_form = core::base64_encode(*row.hashed_form);
  return event;
}

// Builds one filter from the query, the page and the caller's rights, reads the rows, then looks
// up labels for the objects on that page. All reads share one transaction. The early empty pages
// return without a commit, which loses nothing because no step here writes.
HandlerAnswer list_audit_events(TenantAuth& auth, const AuditEventQuery& query,
                                const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::size_t size = core::api::page_size(page);
  auto before = common::parse_numeric_list_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));

  store::AuditEventFilter filter;
  filter.object_kind = query.object_kind;
  filter.action = query.action;
  filter.since = query.since;
  // Page cursors are made from a row's seq by the lambda further down, so the two places must
  // agree on a bare number. Another sort key would need both changed.
  filter.before_seq = *before;
  // The limit derives from the same size that finish_page_with_cursor gets below; give both the
  // same value, or the page's end and its next cursor no longer fit the rows read.
  filter.limit = static_cast<std::int64_t>(common::fetch_limit(size));

  // Who may be seen: an administrator anyone, others only themselves and
  // what was done on their behalf.
  auto admin =
      auth::check_authz_allowed(auth, Action::tenant_admin, authz::AuthzResource::tenant_object());
  // An error means that the check itself failed and ends the request. A plain "not allowed" is no
  // error: it only narrows the listing.
  if (!admin) return std::unexpected(std::move(admin.error()));
  if (*admin) {
    // Without an actor_id in the query this stays unset, and an administrator's listing is not
    // narrowed by actor.
    filter.actor = query.actor_id;
  } else {
    const std::string own = auth.principal.id().to_string();
    // Asking for another user's events gives an empty page, not a refusal. With no actor_id, or
    // with the caller's own, the filter is set to the caller, so this branch never leaves the
    // actor open.
    if (query.actor_id && *query.actor_id != own) return empty_page();
    filter.actor = own;
  }

  if (query.object_id) {
    // The text is used as given unless it turns out to be a change set or rollout number, in which
    // case the id found below replaces it.
    filter.object_id = query.object_id;
    // Audit rows are matched by object id, not by number. "CS-418" therefore looks up change set
    // 418 in this tenant and filters by its UUID; if there is no such change set, no event can
    // match and the page is empty.
    if (auto number = numbered(*query.object_id, "CS-")) {
      auto found = db(store::select_change_set_by_number(*tx, auth.tenant_id(), *number));
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return empty_page();
      filter.object_id = (*found)->id.to_string();
    } else if (auto rollout = numbered(*query.object_id, "RO-")) {
      auto found = db(store::select_rollout_by_number(*tx, auth.tenant_id(), *rollout));
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return empty_page();
      filter.object_id = (*found)->id.to_string();
    }
  }

  auto rows = db(store::list_audit_events(*tx, auth.tenant_id(), filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Takes the rows by move; from here on only page_rows may be used. The cursor text is the seq in
  // decimal, the form that parse_numeric_list_cursor reads back on the next request.
  auto page_rows = common::finish_page_with_cursor(
      std::move(*rows), size, [](const store::AuditRow& row) { return std::to_string(row.seq); });

  // Ids are collected by kind first, so that one call labels the whole page instead of one lookup
  // for each event.
  store::AuditObjectIds ids;
  // The map holds pointers into ids, so ids must stay in place while the loop below fills its
  // lists. The keys are the object_kind texts of the audit rows; a kind missing here gets no id
  // collected for a label.
  const std::map<std::string_view, std::vector<core::Uuid>*> lists = {
      {"change_set", &ids.change_sets},
      {"rollout", &ids.rollouts},
      {"host", &ids.hosts},
      {"agent", &ids.agents},
      {"team", &ids.teams}};
  for (const auto& row : page_rows.items) {
    auto list = lists.find(row.object_kind);
    if (list == lists.end()) continue;
    // An object id that is not a UUID is passed over for labels only; its event is still listed.
    if (auto id = core::Uuid::parse(row.object_id)) list->second->push_back(*id);
  }
  auto labels = db(store::select_audit_object_labels(*tx, auth.tenant_id(), ids));
  if (!labels) return std::unexpected(std::move(labels.error()));
  // Keyed by kind and id together, with the id as text. A label is found only if its id is spelled
  // exactly as in the audit row.
  std::map<std::pair<std::string, std::string>, std::string> label_of;
  for (auto& label : *labels)
    label_of.emplace(std::pair{std::move(label.kind), std::move(label.id)}, std::move(label.label));

  core::api::Page<AuditEvent> answer;
  answer.next_cursor = page_rows.next_cursor;
  for (const auto& row : page_rows.items) {
    AuditEvent event = event_view(row);
    // An event with no label keeps object_label unset, and the answer does not fail over it.
    if (auto it = label_of.find({row.object_kind, row.object_id}); it != label_of.end())
      event.object_label = it->second;
    event.actor_name = row.actor_name;
    answer.items.push_back(std::move(event));
  }
  // The commit comes before the answer is sent, so a failed commit gives an error and not a page.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

// ---- sinks ----------------------------------------------------------------------------

ApiError sink_not_found() { return make_not_found_error("audit sink"); }

// The tag covers what a client can change: the config and the credential, plus the id. Export
// progress (cursor_seq, last_attempt_at, last_error) is left out on purpose of stability: if it
// were in, each delivery would outdate the tag and a later If-Match would fail. The kind is left
// out too, as an update cannot change it.
std::string sink_etag(const store::AuditSinkRow& row) {
  boost::json::object tag;
  tag["id"] = row.id.to_string();
  tag["config"] = ordered_sink_config(row.config);
  // The credential enters by its id, or as null when there is none, so removing it changes the tag
  // while the secret itself plays no part.
  tag["credential"] =
      row.credential_id ? boost::json::value(row.credential_id->to_string()) : boost::json::value();
  return common::json_text_etag(core::to_json_text(tag));
}

// The head is passed in because the lag is relative to the tenant's newest seq, which the sink row
// does not hold. Callers read it once, in the same transaction as the row.
AuditSink sink_view(const store::AuditSinkRow& row, std::int64_t head) {
  AuditSink view;
  view.id = row.id;
  // Any stored kind other than "webhook" is shown as syslog, so a third kind needs its own case
  // here.
  view.kind = row.kind == "webhook" ? AuditSinkKind::webhook : AuditSinkKind::syslog;
  view.config = ordered_sink_config(row.config);
  // Clients learn only whether a credential is set, not its id or value.
  view.credential_set = row.credential_id.has_value();
  view.cursor_seq = row.cursor_seq;
  view.lag = audit_sink_lag(head, row.cursor_seq);
  view.last_attempt_at = row.last_attempt_at;
  view.last_error = row.last_error;
  view.created_at = row.created_at;
  return view;
}

// Body and ETag come from the same row, so the tag describes exactly the state the client
// receives.
http::Response sink_answer(const store::AuditSinkRow& row, std::int64_t head, int status) {
  return common::set_etag_header(common::json_record_response(sink_view(row, head), status),
                                 sink_etag(row));
}

// Create and update both refuse through this function, which keeps the error code the same for
// clients.
ApiError credential_refused() {
  return make_validation_error_with_detail("audit_sink.credential",
                                           "only webhook sinks take a credential", {});
}

// Seals the credential inside the caller's transaction and returns the id to store in the sink
// row. The caller's string is wiped on the way and must not be read afterwards.
td::Result<core::Uuid, ApiError> seal_credential(store::Tx& tx, const TenantAuth& auth,
                                                 const core::Uuid& sink_id,
                                                 std::string& credential) {
  // With no keys loaded there is nothing to seal with, and the request fails with the wrong-key
  // error. This return comes before the wipe below; the WipeOnExit of the calling handler covers
  // it.
  if (!auth.state->keys)
    return std::unexpected(
        convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));
  // The name includes the sink's id, so the id has to be final before this call.
  auto sealed = td::secrets::seal_tenant_value(
      tx, *auth.state->keys, auth.tenant_id(), "audit_sink/" + sink_id.to_string(),
      std::span(reinterpret_cast<const std::uint8_t*>(credential.data()), credential.size()));
  // Wiped before the result is checked, so that the plain text goes on failure as well as on
  // success.
  wipe(credential);
  if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
  return *sealed;
}

// Head and rows are read in one transaction, and one head serves for all lags, which makes the
// lags of different sinks comparable. A tenant without sinks gets an empty list.
HandlerAnswer list_audit_sinks(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = db(store::list_audit_sinks(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto head = db(store::read_audit_head_seq(*tx, auth.tenant_id()));
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  core::api::ItemList<AuditSink> answer;
  for (const auto& row : *rows) answer.items.push_back(sink_view(row, *head));
  return common::json_record_response(answer);
}

// Checks everything that needs no database first, then seals the credential, inserts the sink and
// writes the audit entry in one transaction. A failure in between leaves neither a sink nor a
// sealed value without its sink.
HandlerAnswer create_audit_sink(TenantAuth& auth, SinkCreate& body) {
  // Declared before the first check so that early returns, such as a refused config, wipe the
  // credential too.
  const WipeOnExit wipe_credential(body.credential);
  const std::string kind(core::enum_text(body.kind));
  // The target is checked (and resolved) before the transaction opens.
  auto config = check_sink_config(kind, body.config, auth.state->config.egress.deny);
  if (!config) return std::unexpected(std::move(config.error()));
  if (body.credential && body.kind != AuditSinkKind::webhook)
    return std::unexpected(credential_refused());
  if (body.start_after_seq && *body.start_after_seq < 0)
    return std::unexpected(make_validation_error_with_detail(
        "audit_sink.invalid_start", "start_after_seq must be at least 0", {}));

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The id is chosen here and not by the insert, because the credential is sealed under a name
  // that contains it.
  const core::Uuid id = core::Uuid::v7();
  auto head = db(store::read_audit_head_seq(*tx, auth.tenant_id()));
  if (!head) return std::unexpected(std::move(head.error()));
  // A start beyond the head is cut to the head. With the head at 100, a start_after_seq of 40
  // gives 40, 250 gives 100, and none gives 100, so a sink skips the existing events unless asked
  // for them; 0 starts at the beginning of the log.
  const std::int64_t cursor =
      body.start_after_seq && *body.start_after_seq <= *head ? *body.start_after_seq : *head;
  std::optional<core::Uuid> credential_id;
  if (body.credential) {
    auto sealed = seal_credential(*tx, auth, id, *body.credential);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    credential_id = *sealed;
  }
  auto row = db(store::create_audit_sink(
      *tx, auth.tenant_id(), id, store::NewAuditSink{kind, *config, credential_id, cursor}));
  if (!row) return std::unexpected(std::move(row.error()));
  // The audit entry records whether a credential was given, never its text. These details become
  // part of the log that sinks export.
  boost::json::object details;
  details["kind"] = kind;
  details["config"] = ordered_sink_config(row->config);
  details["credential"] = credential_id.has_value();
  details["cursor_seq"] = row->cursor_seq;
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "audit_sink.create",
                                                  "audit_sink", id, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // The head was read before this request's own entry was appended, so the lag in the answer does
  // not count the audit_sink.create event.
  return sink_answer(*row, *head, 201);
}

// The sink and its tag, checked against If-Match.
td::Result<store::AuditSinkRow, ApiError> find_matching_sink(store::Tx& tx, const TenantAuth& auth,
                                                             const core::Uuid& id,
                                                             const http::Headers& headers) {
  // The lookup is limited to the tenant, so another tenant's sink id answers 404 just like an
  // unknown one. That check comes before If-Match, since without a row there is no tag to compare.
  auto found = db(store::find_audit_sink_by_id(tx, auth.tenant_id(), id));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(sink_not_found());
  if (auto matched = common::check_if_match_header(headers, sink_etag(**found)); !matched)
    return std::unexpected(std::move(matched.error()));
  return std::move(**found);
}

HandlerAnswer update_audit_sink(TenantAuth& auth, const core::Uuid& id,
                                const http::Headers& headers, AuditSinkUpdate& body) {
  // Covers all returns below, including those taken before the credential is sealed.
  const WipeOnExit wipe_credential(body.credential.value);
  // A new target is resolved with no transaction open (name lookups can
  // take long): the stored kind is read first, and the sink is read and
  // matched again in the transaction that changes it.
  std::optional<boost::json::value> config;
  // Only a patch with a config needs this extra transaction. A patch of the credential alone goes
  // straight to the one that writes.
  if (body.config) {
    auto peek = auth::open_tenant_transaction(auth);
    if (!peek) return std::unexpected(std::move(peek.error()));
    auto current = find_matching_sink(*peek, auth, id, headers);
    if (!current) return std::unexpected(std::move(current.error()));
    // Ends the first transaction before check_sink_config runs; moving the check above this line
    // would hold the transaction through name lookups.
    if (auto done = db(peek->commit()); !done) return std::unexpected(std::move(done.error()));
    // The kind comes from the stored row because the patch carries none, and it decides which
    // config is valid.
    auto checked = check_sink_config(current->kind, *body.config, auth.state->config.egress.deny);
    if (!checked) return std::unexpected(std::move(checked.error()));
    config = std::move(*checked);
  }

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The match is repeated because another request may have changed the sink since the first read.
  // If-Match is then compared with the new tag, and a stale one stops the update instead of
  // overwriting the other change.
  auto found = find_matching_sink(*tx, auth, id, headers);
  if (!found) return std::unexpected(std::move(found.error()));
  // Refers into found, which must stay untouched: the old kind and credential id are still needed
  // below, after the row has been updated.
  const store::AuditSinkRow& before = *found;
  store::AuditSinkChange change;
  boost::json::object details;
  if (config) change.config = *config;
  // The credential has three cases. Absent from the patch: it is left alone. Null:
  // change_credential is set with no id, which removes it. A text: it is sealed and the new id is
  // stored. Without the flag, absent and null would look the same to the store.
  if (body.credential.present) {
    if (before.kind != "webhook") return std::unexpected(credential_refused());
    change.change_credential = true;
    if (body.credential.value) {
      auto sealed = seal_credential(*tx, auth, id, *body.credential.value);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      change.credential_id = *sealed;
      details["credential"] = "rotated";
    } else {
      details["credential"] = "removed";
    }
  }
  auto updated = db(store::update_audit_sink(*tx, auth.tenant_id(), id, change));
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Runs only for an explicit null on a sink that had a credential. The sealed value is deleted
  // after the update, when the sink row no longer names it.
  if (body.credential.is_null() && before.credential_id) {
    if (auto gone = db(store::delete_sealed_value(*tx, auth.tenant_id(), *before.credential_id));
        !gone)
      return std::unexpected(std::move(gone.error()));
  }
  if (config) details["config"] = *config;
  // The row is read again within the transaction, so the body and the ETag show what is now stored
  // and the client can use the tag for its next update.
  auto after = db(store::find_audit_sink_by_id(*tx, auth.tenant_id(), id));
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after) return std::unexpected(sink_not_found());
  auto head = db(store::read_audit_head_seq(*tx, auth.tenant_id()));
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "audit_sink.update",
                                                  "audit_sink", id, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  return sink_answer(**after, *head, 200);
}

// Takes no If-Match: a delete applies to whatever state the sink is in. Repeating it answers 404,
// because the row is gone.
HandlerAnswer delete_audit_sink(TenantAuth& auth, const core::Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto deleted = db(store::delete_audit_sink(*tx, auth.tenant_id(), id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (!*deleted) return std::unexpected(sink_not_found());
  // The store hands back the deleted row, the last place that names the sealed credential.
  // Removing both in one transaction leaves no secret behind for a sink that no longer exists.
  if (const auto& credential = (*deleted)->credential_id) {
    if (auto gone = db(store::delete_sealed_value(*tx, auth.tenant_id(), *credential)); !gone)
      return std::unexpected(std::move(gone.error()));
  }
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "audit_sink.delete",
                                                  "audit_sink", id, boost::json::object());
      !done)
    return std::unexpected(std::move(done.error()));
  return http::Response{.status = 204};
}

// ---- route descriptions ----------------------------------------------------------------

http::Operation operation(std::string id, std::string_view status, std::string description,
                          std::optional<std::string> schema = {}) {
  // Describes an operation by its one success answer; error answers are added by the caller.
  // Without a schema the answer has no content, as for a 204.
  http::Operation op{.id = std::move(id)};
  op.responses = {{std::string(status),
                   schema ? openapi::response_with(std::move(description), "application/json",
                                                   openapi::schema_ref(*schema))
                          : openapi::Response{.description = std::move(description)}}};
  return op;
}

// The sink's answer carries the tag an update's If-Match names.
void with_sink_etag(http::Operation& op, const std::string& status) {
  // The status must already be among the responses, since at() throws otherwise; call this after
  // operation() with the same status. A response held as a reference has no headers of its own and
  // is left as it is.
  auto* answer = std::get_if<openapi::Response>(&op.responses.at(status));
  if (answer != nullptr)
    answer->headers.emplace("ETag", openapi::Header{openapi::typed(openapi::Type::string)});
}

// One sink by id; an unknown one answers 404.
void on_sink(http::Operation& op) {
  // The id parameter belongs to the {id} in the route's path, so use this only for routes that
  // have one.
  op.parameters.push_back(openapi::id_parameter());
  op.responses.insert_or_assign("404",
                                openapi::response_ref(openapi::not_found_response().first));
}

// A sink's settings that do not hold: its kind, config, credential, start,
// or a target that egress.deny forbids.
openapi::Response refused_sink() {
  // The codes are written out by hand and must be kept in step with those the handlers and
  // check_sink_config return.
  return openapi::problem_response(
      "`audit_sink.invalid_kind`, `audit_sink.invalid_config`, `audit_sink.credential`,\n"
      "`audit_sink.invalid_start`: the sink's settings do not hold; `egress.denied`:\n"
      "its target resolves into a network that `egress.deny` forbids.");
}

// The filters of the event listing, then the shared page parameters.
std::vector<openapi::Parameter> audit_event_parameters() {
  using openapi::Type;
  // This is only the description; the values are read through AuditEventQuery. A new filter has to
  // be added in both places and in list_audit_events.
  std::vector<openapi::Parameter> parameters{
      openapi::query_parameter("object_kind", openapi::typed(Type::string)),
      openapi::query_parameter(
          "object_id", openapi::typed(Type::string),
          "The object's id, or the number of a change set or rollout (`CS-418`,\n"
          "`RO-17`), which matches the events of that object's id."),
      openapi::query_parameter(
          "actor_id", openapi::typed(Type::string),
          "A user's id: matches the user's actions and the assistant's on the\nuser's behalf."),
      openapi::query_parameter("action", openapi::typed(Type::string)),
      openapi::query_parameter("since", openapi::typed(Type::string, "date-time")),
  };
  openapi::add_page_query_parameters(parameters);
  return parameters;
}

openapi::Parameter idempotency_key_parameter() {
  return openapi::header_parameter(
      "Idempotency-Key", false, openapi::or_null(openapi::Type::string),
      "Kept 24 h per principal and tenant (see the API conventions).");
}

}  // namespace

// Each description is completed before it is moved into route(), so later changes to the same
// variable would have no effect. The state is shared by the permission steps of all routes.
http::Router audit_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  http::Operation events =
      operation("listAuditEvents", "200", "Audit events, newest first.", "AuditEventPage");
  events.summary = "Audit events, newest first.";
  events.parameters = audit_event_parameters();
  // Reading the tenant is enough here because list_audit_events itself narrows what a
  // non-administrator sees; the sink routes demand tenant_admin. Both parameter sets come from the
  // query string and reach the handler in the order named here.
  router.route("GET", "/api/v1/audit/events", std::move(events), "audit", schemas::audit_event_page,
               tenant_work<QueryParams<AuditEventQuery>, QueryParams<core::api::PageQuery>>(
                   gated_tenant_step(state, Action::tenant_read), list_audit_events));
  router.route("GET", "/api/v1/audit/sinks",
               operation("listAuditSinks", "200", "Export sinks.", "Items_AuditSink"), "audit",
               schemas::audit_sink_list,
               tenant_work<>(gated_tenant_step(state, Action::tenant_admin), list_audit_sinks));
  http::Operation create = operation("createAuditSink", "201", "Created.", "AuditSink");
  with_sink_etag(create, "201");
  create.parameters.push_back(idempotency_key_parameter());
  create.request_body = openapi::json_body("AuditSinkCreate");
  create.responses.emplace("422",
                           openapi::response_ref(openapi::validation_failed_response().first));
  // WipeOnExit in the handler clears only the parsed credential, while the raw request text holds
  // it as well; the outer wrapper is there for that copy.
  router.route("POST", "/api/v1/audit/sinks", std::move(create), "audit",
               schemas::audit_sink_create,
               // The target's name is looked up before the transaction.
               wiping_request_body(outside_work<JsonBody<SinkCreate>>(
                   gated_tenant_step(state, Action::tenant_admin), create_audit_sink)));
  http::Operation update = operation("updateAuditSink", "200", "Updated.", "AuditSink");
  with_sink_etag(update, "200");
  update.description = "Change the target or rotate the credential; the export cursor is kept.";
  // A merge patch; any content type is read as JSON.
  update.request_body = openapi::RequestBody{};
  update.request_body->content.set("application/merge-patch+json",
                                   openapi::Content{openapi::schema_ref("AuditSinkUpdate")});
  update.request_body->required = true;
  on_sink(update);
  update.parameters.push_back({.name = "If-Match",
                               .location = openapi::ParameterLocation::header,
                               .schema = openapi::typed(openapi::Type::string)});
  update.responses.emplace("412",
                           openapi::response_ref(openapi::precondition_failed_response().first));
  update.responses.emplace("422", refused_sink());
  // The extractors are listed in the order of update_audit_sink's parameters after auth: id,
  // headers, body. It runs as outside work for the same reason as the create route, as a new
  // target may need a name lookup.
  router.route(
      "PATCH", "/api/v1/audit/sinks/{id}", std::move(update), "audit", schemas::audit_sink_update,
      wiping_request_body(
          outside_work<PathParam<"id", core::Uuid>, RequestHeaders, JsonBody<AuditSinkUpdate>>(
              gated_tenant_step(state, Action::tenant_admin), update_audit_sink)));
  http::Operation remove = operation("deleteAuditSink", "204", "Deleted.");
  on_sink(remove);
  // A 204 has no body schema to register, so only the shared problem schemas for the error answers
  // are added.
  router.route("DELETE", "/api/v1/audit/sinks/{id}", std::move(remove), "audit",
               openapi::add_problem_schemas,
               tenant_work<PathParam<"id", core::Uuid>>(
                   gated_tenant_step(state, Action::tenant_admin), delete_audit_sink));
  return router;
}

}  // namespace td::api::mgmt::audit
