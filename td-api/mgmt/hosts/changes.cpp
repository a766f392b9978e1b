/*
 * Changes hosts through three entry points that share the label checks and the owner lookup. A
 * single update and the bulk label action both go through apply_host_patch, which runs one host in
 * its own transaction; the owner change by selector puts all matched hosts in one transaction. In
 * both transactions the writes, the reconcile notification and the audit events come before the
 * commit, and the tenant event is published only after it. An error before the commit returns
 * without committing.
 */
#include "td-api/mgmt/hosts/changes.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/hosts/hosts.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/selector.hpp"
#include "td-core/selector_sql.hpp"
#include "td-core/types/names.hpp"
#include "td-store/audit.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::mgmt::hosts {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// Matched exactly, including case. check_label_entries refuses these keys both for setting and for
// removal.
constexpr std::array<std::string_view, 7> BUILT_IN_KEYS = {
    "os", "arch", "owner", "browser", "host.name", "host.kind", "host.availability"};

// The limit is inclusive: 1000 ids pass, 1001 are refused. The published schema text for the ids
// names the same range.
constexpr std::size_t MAX_BULK_IDS = 1000;

// With json quoting the key is written as a JSON string, so os becomes "os" and special characters
// are escaped; bare inserts it unchanged.
std::string named_key(std::string_view key, KeyQuoting quoting) {
  if (quoting == KeyQuoting::bare) return std::string(key);
  return core::to_json_text(boost::json::value(key));
}

core::Diagnostic label_diagnostic(std::string path, std::string code, std::string message) {
  core::Diagnostic d;
  d.level = core::Level::schema;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  d.path = std::move(path);
  return d;
}

boost::json::value optional_text(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// A removal stays in the object as a null value, so the audit record shows it beside the labels
// that were set.
boost::json::object label_edits_json(const api::LabelEdits& edits) {
  boost::json::object out;
  for (const auto& [key, value] : edits) out[key] = optional_text(value);
  return out;
}

}  // namespace

bool is_built_in_label_key(std::string_view key) {
  return std::find(BUILT_IN_KEYS.begin(), BUILT_IN_KEYS.end(), key) != BUILT_IN_KEYS.end();
}

// Goes through all entries before it answers, so a caller sees every refused label at once. The
// chain of conditions gives at most one diagnostic per entry, which is also why path can be moved
// in each branch.
td::Result<void, ApiError> check_label_entries(
    std::string_view prefix, const std::map<std::string, std::optional<std::string>>& labels,
    KeyQuoting quoting) {
  std::vector<core::Diagnostic> found;
  for (const auto& [key, value] : labels) {
    std::string path = std::string(prefix) + "." + key;
    if (!core::validate_label_key(key))
      found.push_back(label_diagnostic(std::move(path), "label.invalid_key",
                                       "invalid label key " + named_key(key, quoting)));
    else if (is_built_in_label_key(key))
      found.push_back(label_diagnostic(std::move(path), "label.builtin",
                                       "label " + named_key(key, quoting) + " is built in"));
    else if (value && !core::is_valid_label_text(*value))
      found.push_back(label_diagnostic(std::move(path), "label.invalid_value",
                                       "invalid value of label " + named_key(key, quoting)));
  }
  if (found.empty()) return {};
  return std::unexpected(
      make_validation_error("label.invalid", "invalid labels", std::move(found)));
}

td::Result<void, ApiError> check_manual_labels(const api::LabelEdits& labels) {
  return check_label_entries("manual_labels", labels, KeyQuoting::bare);
}

// The result also serves as the "kind changes" flag in apply_host_patch: a patch that repeats the
// current kind yields none and does not by itself call for the role check.
std::optional<core::HostKind> filter_kind_change(const std::optional<core::HostKind>& requested,
                                                 std::string_view current) {
  if (!requested || core::enum_text(*requested) == current) return std::nullopt;
  return requested;
}

td::Result<core::Uuid, ApiError> require_owner_team(const std::optional<core::Uuid>& team,
                                                    std::string_view slug) {
  if (team) return *team;
  return std::unexpected(
      make_validation_error_with_detail("host.unknown_team", "no team " + std::string(slug), {}));
}

// Labels are checked before the transaction opens because they need no database. The host is then
// loaded, matched against If-Match, authorized, changed, read again and authorized again. Nothing
// is committed until the audit step near the end.
td::Result<std::pair<api::HostDetail, store::HostRecord>, ApiError> apply_host_patch(
    TenantAuth& auth, std::string_view reference, const api::HostPatch& patch,
    const http::Headers* if_match_from) {
  if (auto valid = check_manual_labels(patch.manual_labels); !valid)
    return std::unexpected(std::move(valid.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto host = find_host_by_id_or_name(*tx, auth, reference);
  if (!host) return std::unexpected(std::move(host.error()));
  // A null pointer skips the precondition; bulk_hosts passes one because its request carries ids
  // but no ETags.
  if (if_match_from) {
    if (auto matched = common::check_if_match_header(*if_match_from, host_etag(host->updated_at));
        !matched)
      return std::unexpected(std::move(matched.error()));
  }
  if (auto allowed = auth::authorize_or_forbid(auth, Action::host_operate, host_resource(*host));
      !allowed)
    return std::unexpected(std::move(allowed.error()));

  const auto kind = filter_kind_change(patch.kind, core::enum_text(host->kind));
  std::optional<core::HostAvailability> availability;
  // As with the kind, only a value that differs from the stored one counts as a change.
  if (patch.availability && *patch.availability != host->availability)
    availability = patch.availability;
  // The owner in a patch has three states: null clears it, a slug sets it, and neither keeps it.
  // Clearing a host without an owner or naming its present team also stays at keep.
  store::OwnerChange owner = store::OwnerChange::keep();
  if (patch.owner.is_null()) {
    if (host->owner_team_id) owner = store::OwnerChange::clear();
  } else if (patch.owner.value) {
    auto team = require_owner_team(access::find_principal_team_by_slug(auth, *patch.owner.value),
                                   *patch.owner.value);
    if (!team) return std::unexpected(std::move(team.error()));
    if (host->owner_team_id != *team) owner = store::OwnerChange::set(*team);
  }
  // Kind, availability and owner need the role check below, while a patch that only edits manual
  // labels goes on with the host_operate authorization alone.
  const bool record_change = kind || availability || owner.kind != store::OwnerChange::Kind::keep;
  if (record_change) {
    if (auto admin = auth::require_role_for_action(auth); !admin)
      return std::unexpected(std::move(admin.error()));
    if (auto updated =
            db(store::update_host(*tx, auth.tenant_id(), host->id, kind, availability, owner));
        !updated)
      return std::unexpected(std::move(updated.error()));
  }
  // Splits the edits into values to set and keys to remove: {"stage": "prod", "old": null} gives
  // set {stage: prod} and removed [old]. An empty map means no label write at all.
  if (!patch.manual_labels.empty()) {
    store::LabelMap set;
    std::vector<std::string> removed;
    for (const auto& [key, value] : patch.manual_labels) {
      if (value)
        set.emplace(key, *value);
      else
        removed.push_back(key);
    }
    if (auto patched =
            db(store::patch_host_labels(*tx, auth.tenant_id(), host->id, "manual", set, removed));
        !patched)
      return std::unexpected(std::move(patched.error()));
  }
  // Read again in the same transaction, so the row includes the writes above. The answer, the ETag
  // and the audit name come from this row.
  auto reloaded = db(store::find_host_by_id(*tx, auth.tenant_id(), host->id));
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) return std::unexpected(make_not_found_error("host"));
  store::HostRecord after = std::move(**reloaded);
  // Checked a second time against the changed host, still before the commit, so a caller cannot
  // complete a change that leaves the host outside what they may operate.
  if (auto allowed = auth::authorize_or_forbid(auth, Action::host_operate, host_resource(after));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Must be built before the commit step, which takes over the transaction.
  auto detail = build_host_detail(*tx, auth, after);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (auto notified = db(store::notify_reconcile(*tx, auth.tenant_id())); !notified)
    return std::unexpected(std::move(notified.error()));

  boost::json::object details;
  details["name"] = after.name;
  // Kind and availability are recorded only if they really changed, null otherwise; owner and
  // manual_labels record what the patch asked for.
  details["kind"] = kind ? boost::json::value(core::enum_text(*kind)) : boost::json::value(nullptr);
  details["availability"] = availability ? boost::json::value(core::enum_text(*availability))
                                         : boost::json::value(nullptr);
  details["owner"] = optional_text(patch.owner.value);
  details["manual_labels"] = label_edits_json(patch.manual_labels);
  // The audit event and the change are committed together. The transaction is moved away here, so
  // nothing after this line may use it.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "host.update", "host",
                                                     after.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Published after the commit, so a listener that reads the host at once finds the new state.
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), "agents", "host.updated",
                                   after.id);
  return std::pair{std::move(*detail), std::move(after)};
}

// The ETag is taken from the row read after the writes, so the client can use it in If-Match for
// its next update.
HandlerAnswer update_host(TenantAuth& auth, std::string_view reference,
                          const http::Headers& headers, const api::HostPatch& patch) {
  auto changed = apply_host_patch(auth, reference, patch, &headers);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return common::set_etag_header(common::json_record_response(changed->first),
                                 host_etag(changed->second.updated_at));
}

// Errors in the request itself fail the whole call, while the failure of one host becomes its item
// in a normal answer. Hosts changed before a failing one stay changed, since each has its own
// transaction.
HandlerAnswer bulk_hosts(TenantAuth& auth, const api::HostBulk& body) {
  if (body.ids.empty() || body.ids.size() > MAX_BULK_IDS)
    return std::unexpected(make_api_error_with_detail(
        400, "invalid_body", "ids must name 1 to " + std::to_string(MAX_BULK_IDS) + " objects"));
  // Checked once up front, so a bad label gives one error for the request instead of the same
  // error for each id.
  if (body.action == api::HostBulkAction::labels) {
    if (body.manual_labels.empty())
      return std::unexpected(
          make_api_error(400, "invalid_body", "manual_labels must not be empty"));
    if (auto valid = check_manual_labels(body.manual_labels); !valid)
      return std::unexpected(std::move(valid.error()));
  }
  api::BulkAnswer answer;
  answer.items.reserve(body.ids.size());
  api::HostPatch patch;
  patch.manual_labels = body.manual_labels;
  // Items follow the order of the ids. Repeated ids are not merged: each occurrence runs again and
  // gets its own item.
  for (const auto& id : body.ids) {
    const std::string reference = id.to_string();
    td::Result<void, ApiError> outcome;
    if (body.action == api::HostBulkAction::labels) {
      auto changed = apply_host_patch(auth, reference, patch, nullptr);
      if (!changed) outcome = std::unexpected(std::move(changed.error()));
    } else {
      outcome = forget_host(auth, reference);
    }
    // A null in the second field marks success; otherwise it holds the problem that the single
    // operation returned.
    answer.items.push_back(
        {id, outcome ? boost::json::value(nullptr)
                     : boost::json::value(serialize_problem_to_value(outcome.error()))});
  }
  return common::json_record_response(answer);
}

// Works as one unit: an error on any host returns before the commit, so no owner changes.
HandlerAnswer set_host_owners(TenantAuth& auth, const api::OwnerChange& body) {
  auto selector = core::parse_selector_expression(body.selector);
  if (!selector)
    return std::unexpected(
        make_validation_error_with_detail("host.invalid_selector", selector.error().message, {}));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto admin = auth::require_role_for_action(auth); !admin)
    return std::unexpected(std::move(admin.error()));
  // Stays empty when the request names no owner, which from here on means clearing.
  std::optional<core::Uuid> team;
  if (body.owner) {
    auto found =
        require_owner_team(access::find_principal_team_by_slug(auth, *body.owner), *body.owner);
    if (!found) return std::unexpected(std::move(found.error()));
    team = *found;
  }
  store::HostQuery query;
  // The tenant condition confines the selector to the caller's own tenant.
  query.where("h.tenant_id = {}", auth.tenant_id());
  query.where_labels_match(*selector);
  auto ids = db(store::list_host_ids(*tx, query));
  if (!ids) return std::unexpected(std::move(ids.error()));

  api::OwnersChanged answer;
  for (const auto& id : *ids) {
    auto host = db(store::find_host_by_id(*tx, auth.tenant_id(), id));
    if (!host) return std::unexpected(std::move(host.error()));
    // A host that was listed but is no longer found is skipped, not treated as an error.
    if (!*host) continue;
    const auto& row = **host;
    if (!team && !row.owner_team_id) continue;
    // The source matters as well as the team. A host that has the same team from inventory is
    // still updated, audited and listed, because the request stands for an admin's assignment.
    if (team && row.owner_team_id == team && row.owner_source == "admin") continue;
    const auto change = team ? store::OwnerChange::set(*team) : store::OwnerChange::clear();
    if (auto updated =
            db(store::update_host(*tx, auth.tenant_id(), id, std::nullopt, std::nullopt, change));
        !updated)
      return std::unexpected(std::move(updated.error()));
    boost::json::object details;
    details["name"] = row.name;
    details["owner"] = optional_text(body.owner);
    details["selector"] = body.selector;
    // One audit event per changed host, written in the same transaction; skipped hosts leave none.
    auto event = auth::build_audit_event(auth, "host.update", "host", id, std::move(details));
    if (auto appended = db(store::append_audit_event(*tx, auth.tenant_id(), event)); !appended)
      return std::unexpected(std::move(appended.error()));
    answer.hosts.push_back(row.name);
  }
  if (auto notified = db(store::notify_reconcile(*tx, auth.tenant_id())); !notified)
    return std::unexpected(std::move(notified.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // One event covers the whole batch, with the text "owners" in the place where a single update
  // sends the host id.
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), "agents", "host.updated",
                                   std::string_view("owners"));
  // Sorted by name, so the answer does not depend on the order in which the query returned the
  // ids.
  std::sort(answer.hosts.begin(), answer.hosts.end());
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::hosts
