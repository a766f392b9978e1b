/*
 * Moves a change set into review within one tenant transaction. submit_change_set loads the row
 * under a lock, checks that it is open, that the caller's digest matches and that the stored
 * validation passed for that digest, then judges the caller's rights, and only then marks the row,
 * appends the audit entry and commits. Rights are judged by the merge workflow when the
 * application state holds one, otherwise by authorize_change_set_effect, which compares the
 * overlay with the tree at the base revision and then goes through the stored impact rows. A step
 * that fails returns its error at once, so the later ones do not run.
 */
#include "td-api/mgmt/change_sets/submit.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/files.hpp"
#include "td-api/mgmt/change_sets/merge.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/review.hpp"
#include "td-authz/engine.hpp"
#include "td-core/encoding.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/spec_overlay.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::change_sets {

namespace {

// The most hosts handed to one authorization call: 4500 hosts make three calls, of 2000, 2000 and
// 500.
constexpr std::size_t HOST_BATCH = 2000;

// Looks only in auth.teams. A slug not listed there gives nullopt, which goes into the Secret's
// resource as it is, so the check still runs, but without a team id.
std::optional<core::Uuid> team_id_of(const auth::TenantAuth& auth, std::string_view slug) {
  for (const auto& team : auth.teams)
    if (team.slug == slug) return team.id;
  return std::nullopt;
}

// Keeps only string members: {"env":"prod","n":3} yields env=prod alone. An absent value or one
// that is not an object gives no labels rather than an error.
core::Labels labels_of(const std::optional<boost::json::value>& labels) {
  core::Labels out;
  if (!labels || !labels->is_object()) return out;
  for (const auto& [key, value] : labels->as_object())
    if (value.is_string()) out.emplace(std::string(key), std::string(value.as_string()));
  return out;
}

// The findings only add detail to a refusal, so a stored value that is absent, of another shape or
// unreadable gives an empty list and not an error of its own.
std::vector<core::Diagnostic> stored_findings(const std::optional<boost::json::value>& validation) {
  if (!validation || !validation->is_object()) return {};
  const auto* listed = validation->as_object().if_contains("diagnostics");
  if (listed == nullptr) return {};
  auto read = core::from_json<std::vector<core::Diagnostic>>(*listed);
  if (!read) return {};
  return std::move(*read);
}

// The hosts of the stored impact set, each once, by name.
td::Result<void, ApiError> authorize_impacted_hosts(const auth::TenantAuth& auth, store::Tx& tx,
                                                    const store::ChangeSetRecord& row) {
  auto rows = db(store::list_change_set_impact(tx, auth.tenant_id(), row.id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Keyed by host id, so a host reached by several impact rows is checked once, with the owner
  // team and labels of its first row; rows without a host id are left out. The pointers lead into
  // `rows`, which must stay unchanged while they are used.
  std::map<core::Uuid, const store::ChangeSetImpactRow*> hosts;
  for (const auto& impact : *rows)
    if (impact.host_id) hosts.try_emplace(*impact.host_id, &impact);
  std::vector<const store::ChangeSetImpactRow*> ordered;
  for (const auto& [id, impact] : hosts) ordered.push_back(impact);
  // The order decides which refused host the message names. Hosts with equal names, or with none
  // (sorted as empty), stay in id order, since the map yields them so and the sort is stable.
  std::ranges::stable_sort(ordered, {}, [](const store::ChangeSetImpactRow* impact) {
    return impact->host_name.value_or("");
  });

  for (std::size_t start = 0; start < ordered.size(); start += HOST_BATCH) {
    const std::size_t end = std::min(ordered.size(), start + HOST_BATCH);
    std::vector<authz::AuthzResource> batch;
    for (std::size_t i = start; i < end; ++i)
      batch.push_back(authz::AuthzResource::host(*ordered[i]->host_id, ordered[i]->owner_team_id,
                                                 labels_of(ordered[i]->labels)));
    // Two kinds of failure: the outer result carries an error of the check itself, while its value
    // lists the positions within this batch that were refused.
    auto refused =
        auth::check_authz_allowed_for_resource(auth, auth::Action::host_configure, batch);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (!refused->empty()) {
      // Positions count from the start of the batch, so `start` is added: position 3 of the second
      // batch is ordered[2003].
      const auto* host = ordered[start + refused->front()];
      return change_set_fail(
          ChangeSetError::denied("not allowed to change the config of host " +
                                 host->host_name.value_or(host->host_id->to_string())));
    }
  }
  return {};
}

}  // namespace

ChangeSetResult<void> check_change_set_digest(const store::ChangeSetRecord& row,
                                              std::string_view expected) {
  if (core::hex_encode(row.digest) != expected)
    return std::unexpected(ChangeSetError::digest_mismatch());
  return {};
}

ChangeSetResult<void> check_change_set_validated(const store::ChangeSetRecord& row) {
  // Editing after a validation makes its result stale, so a pass counts only while both digests
  // are equal. A row without a validated digest is refused too.
  const bool current = row.validated_digest && *row.validated_digest == row.digest;
  if (current && views::validation_ok_flag(row.validation) == true) return {};
  return std::unexpected(ChangeSetError::not_validated(stored_findings(row.validation)));
}

td::Result<void, ApiError> authorize_change_set_effect(const auth::TenantAuth& auth, store::Tx& tx,
                                                       const store::ChangeSetRecord& row) {
  const core::Uuid& tenant_id = auth.tenant_id();
  auto base_tree =
      db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx, tenant_id, row.base_revision_id));
  if (!base_tree) return std::unexpected(std::move(base_tree.error()));
  const td::spec::SpecTree* base = base_tree->get();
  auto overlay = db(store::select_change_set_file_contents(tx, tenant_id, row.id));
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  // Path order settles which refusal is reported when several files would be refused, whatever
  // order the store returns.
  std::ranges::sort(*overlay, {}, &store::OverlayContentEntry::path);

  // (name, owner slug) of every Secret before or after a change.
  std::set<std::pair<std::string, std::string>> secrets_changed;
  for (const auto& entry : *overlay) {
    // Up to two owners go to the path check: a file moved from owner red to blue passes both, an
    // added file only the new one, a deleted file only the old one.
    std::vector<std::optional<std::string>> owners;
    if (auto it = base->objects.find(entry.path); it != base->objects.end()) {
      const auto& object = it->second->object;
      owners.emplace_back(object.metadata.owner);
      // The side before the change counts as well, so deleting or renaming a Secret, or turning it
      // into another kind, needs the right to the old one.
      if (object.kind == core::SpecKind::Secret)
        secrets_changed.emplace(object.metadata.name, object.metadata.owner);
    }
    if (entry.content) {
      // A file that does not parse names no owner of its own.
      if (auto parsed = td::spec::parse_spec_file(entry.path, *entry.content)) {
        owners.emplace_back(parsed->object.metadata.owner);
        // The set merges equal pairs: an edit that keeps name and owner leaves one check, while a
        // new owner leaves two, and both must pass.
        if (parsed->object.kind == core::SpecKind::Secret)
          secrets_changed.emplace(parsed->object.metadata.name, parsed->object.metadata.owner);
      }
    }
    if (auto allowed = authorize_change_set_paths(auth, entry.path, owners); !allowed)
      return allowed;
  }
  // Runs once all paths have passed, so a refused path is reported ahead of a refused Secret, and
  // a Secret ahead of a host.
  for (const auto& [name, owner] : secrets_changed) {
    auto allowed =
        auth::check_authz_allowed(auth, auth::Action::secret_write,
                                  authz::AuthzResource::secret(name, team_id_of(auth, owner)));
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    if (!*allowed)
      return change_set_fail(ChangeSetError::denied("changing Secret " + name +
                                                    " needs secret-admin of its owner team"));
  }
  return authorize_impacted_hosts(auth, tx, row);
}

common::HandlerAnswer submit_change_set(auth::TenantAuth& auth, std::string_view ref,
                                        const SubmitBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  // The last argument asks for the row locked, which the checks below rely on.
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));
  // The lock holds until the commit, so no file write moves the digest
  // between these checks and the update.
  if (auto open = ensure_change_set_open(*row); !open)
    return change_set_fail(std::move(open.error()));
  if (auto same = check_change_set_digest(*row, body.digest); !same)
    return change_set_fail(std::move(same.error()));
  if (auto validated = check_change_set_validated(*row); !validated)
    return change_set_fail(std::move(validated.error()));
  // What the change set changes, judged now: the merge's check against the
  // current inventory decides which hosts it reaches. A server without the
  // merge workflow judges by the impact its last validation stored.
  if (const auto& merge = auth.state->change_set_merge) {
    if (auto allowed = merge->authorize_change(*tx, auth, *row); !allowed)
      return change_set_fail(std::move(allowed.error()));
  } else if (auto allowed = authorize_change_set_effect(auth, *tx, *row); !allowed) {
    // Already an ApiError, unlike the errors above, so it is returned without change_set_fail.
    return std::unexpected(std::move(allowed.error()));
  }

  if (auto marked = db(store::mark_change_set_in_review(*tx, tenant_id, row->id)); !marked)
    return std::unexpected(std::move(marked.error()));
  // Read again because `row` still holds the state from before the update; the transaction sees
  // its own uncommitted write.
  auto updated = db(store::select_change_set(*tx, tenant_id, row->id));
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return std::unexpected(make_not_found_error("change set"));
  auto record = summarize_change_set_validation(*tx, tenant_id, **updated);
  if (!record) return std::unexpected(std::move(record.error()));

  boost::json::object details;
  details["digest"] = body.digest;
  // Takes the transaction over, so that the review mark and the audit entry are committed
  // together; `tx` must not be used after this.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set.submit",
                                                     "change_set", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Comes after the commit, so that whoever reacts to the event can already read the new state.
  common::publish_tenant_event_now(*auth.state, tenant_id, "change-sets", "submitted", row->id);
  return common::json_record_response(*record);
}

}  // namespace td::api::mgmt::change_sets
